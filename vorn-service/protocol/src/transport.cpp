#include "vorn_service/transport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "hosket_api/hash.hpp"
#include "hosket_api/platform/fs.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_service/state_dir.hpp"

namespace vorn_service::transport {
namespace {

namespace ipc = hosket_api::platform::ipc;
using vorn_base::IoError;
using vorn_base::IoErrorKind;
using hosket_api::daemon_frame_v1::DaemonFrameCodec;
namespace ae = hosket_api::async_engine;

constexpr std::string_view kSocketFile = "vorn-rs.sock";
constexpr std::string_view kEndpointNamePrefix = "com.brannoc.vorn.";
constexpr std::size_t kFallbackNameDigits = 32;

void append_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::expected<void, IoError> check_socket_name(const std::string& address) {
  if (address.size() > kMaxSocketPathBytes)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "socket path too long"));
  if (auto name = ipc::name(address); !name) return std::unexpected(name.error());
  return {};
}

}  // namespace

// ---- the local socket --------------------------------------------------------

Async<std::expected<LocalStream, IoError>> connect(Endpoint endpoint) {
  const ipc::Endpoint socket{std::move(endpoint.address)};
  co_return co_await LocalStream::connect(socket);
}

// ---- endpoint ----------------------------------------------------------------

namespace {

// The endpoint, its name left empty unless `with_name`. A client only needs
// the path, and the name's hash is worked out only when asked for or when the
// path needs its short fallback: a process's first hash pays the hash
// library's probe of the CPU, which costs a short-lived client more than the
// rest of its endpoint.
std::expected<Endpoint, Error> locate(const std::filesystem::path& state_dir, bool with_name) {
  const std::string user = current_user_id();
  std::string seed = user;
  seed.push_back('\0');
  auto identity = hosket_api::platform::fs::path_identity(state_dir / kRegistryFileName);
  if (identity) {
    append_le64(seed, static_cast<std::uint64_t>(identity->device));
    append_le64(seed, identity->inode);
  } else if (identity.error().kind == IoErrorKind::NotFound) {
    seed.append(state_dir.native());
  } else {
    return std::unexpected(Error::io(identity.error()));
  }
  std::filesystem::path socket = state_dir / kSocketFile;
  const bool fallback = socket.native().size() > kMaxSocketPathBytes;
  std::string digest;
  if (with_name || fallback) digest = hosket_api::hash::blake3_bytes(std::string_view(seed)).to_hex();
  // The fallback lies in the user's own cache folder: a name in the shared
  // /tmp could be taken first by another user, and kept (the sticky /tmp
  // lets no one else remove it).
  if (fallback) {
    const auto cache = hosket_api::platform::fs::account_cache_dir();
    if (cache.empty())
      return std::unexpected(Error::io(IoError::custom(IoErrorKind::NotFound,
                                                       "the state directory's socket path is too long and the user's "
                                                       "account names no home directory for a shorter one")));
    socket = cache / fmt::format("vorn-{}", user) / fmt::format("{}.sock", digest.substr(0, kFallbackNameDigits));
  }
  // Socket paths are handed around as text.
  Endpoint ep{vorn_base::lossy_utf8(socket.native()),
              with_name ? fmt::format("{}{}", kEndpointNamePrefix, digest) : std::string()};
  if (auto name = check_socket_name(ep.address); !name) return std::unexpected(Error::io(name.error()));
  return ep;
}

}  // namespace

std::expected<Endpoint, Error> endpoint(const std::filesystem::path& state_dir) { return locate(state_dir, true); }

std::expected<void, Error> retire_stale_socket(const Endpoint& endpoint) {
  const ipc::Endpoint socket{endpoint.address};
  struct stat st {};
  if (::lstat(endpoint.address.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !socket.is_stale())
    return std::unexpected(Error::endpoint_occupied(endpoint.address));
  if (auto retired = socket.retire(); !retired) return std::unexpected(Error::io(retired.error()));
  std::fprintf(stderr, "vorn daemon serve: removed stale socket %s (no daemon was listening)\n",
               endpoint.address.c_str());
  return {};
}

// ---- frames ----------------------------------------------------------------

Async<std::expected<DaemonFrame, Error>> read_frame_within(LocalStream& stream, Duration limit) {
  const auto deadline = ae::Deadline::after(limit);
  const DaemonFrameCodec codec;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> chunk(kReadChunkBytes);
  for (;;) {
    if (buffer.size() > kMaxFrameBytes) co_return std::unexpected(Error::protocol("frame too large"));
    auto decoded = codec.decode(std::span<const std::uint8_t>(buffer));
    if (!decoded) co_return std::unexpected(Error::protocol("bad frame"));
    if (*decoded) {
      if ((*decoded)->consumed > kMaxFrameBytes) co_return std::unexpected(Error::protocol("frame too large"));
      co_return std::move((*decoded)->frame);
    }
    // Bytes that are there already are taken without arming the deadline:
    // a request has nearly always arrived by the time its connection is
    // accepted, and the timer with its child task cost more than the read.
    auto ready = stream.try_read(chunk);
    if (!ready) co_return std::unexpected(Error::io(ready.error()));
    std::size_t got = 0;
    if (*ready) {
      got = **ready;
    } else {
      auto n = co_await ae::timeout_at(deadline, stream.read(chunk));
      if (!n) co_return std::unexpected(Error::deadline());
      if (!*n) co_return std::unexpected(Error::io(n->error()));
      got = **n;
    }
    if (got == 0) co_return std::unexpected(Error::protocol("eof"));
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
}

Async<std::expected<void, Error>> write_frame(LocalStream& stream, const DaemonFrame& frame, Duration limit) {
  auto bytes = DaemonFrameCodec{}.encode(frame);
  if (!bytes) co_return std::unexpected(Error::protocol("frame encode"));
  if (bytes->size() > kMaxFrameBytes) co_return std::unexpected(Error::protocol("frame too large"));
  // A frame that fits the socket's buffer now (any reply of a few hundred
  // bytes) is written without the deadline's timer; the rest waits for room.
  auto now = stream.try_write(std::span<const std::uint8_t>(*bytes));
  if (!now) co_return std::unexpected(Error::io(now.error()));
  if (*now == bytes->size()) co_return std::expected<void, Error>{};
  const auto rest = std::span<const std::uint8_t>(*bytes).subspan(*now);
  auto written = co_await ae::timeout(limit, stream.write_all(rest));
  if (!written) co_return std::unexpected(Error::deadline());
  if (!*written) co_return std::unexpected(Error::io(written->error()));
  co_return std::expected<void, Error>{};
}

DaemonFrame request_frame(std::string payload) {
  DaemonFrame f;
  f.envelope_version = 1;
  f.kind = hosket_api::daemon_frame_v1::kKindRequest;
  f.payload_protocol = kPayloadProtocol;
  f.payload = std::move(payload);
  f.request_id = kRequestId;
  f.payload_encoding = kPayloadEncoding;
  return f;
}

std::expected<wire::Reply, Error> decode_response_frame(const DaemonFrame& frame, std::uint64_t request_id) {
  if (frame.request_id != request_id || frame.kind != hosket_api::daemon_frame_v1::kKindResponse ||
      frame.payload_protocol != kPayloadProtocol || frame.payload_encoding != kPayloadEncoding)
    return std::unexpected(Error::protocol("response frame"));
  auto reply = wire::decode_reply(frame.payload);
  if (!reply) return std::unexpected(Error::protocol("reply decode"));
  if (reply->code() == wire::code::kUnsupportedProtocol) return std::unexpected(Error::protocol("unsupported protocol"));
  if (reply->code() == wire::code::kUnknownOperation) return std::unexpected(Error::protocol("unknown operation"));
  auto typed = wire::reply_from_wire(*reply);
  if (!typed) return std::unexpected(Error::protocol("daemon error"));
  return std::move(*typed);
}

std::optional<std::string> daemon_version_mismatch(const std::filesystem::path& state_dir,
                                                   std::string_view client_version,
                                                   std::string_view daemon_version) {
  if (client_version == daemon_version) return std::nullopt;
  const std::string daemon =
      daemon_version.empty() ? std::string("an older vorn (0.1.5 or earlier, which does not report its version)")
                             : fmt::format("vorn {}", daemon_version);
  return fmt::format(
      "the vorn daemon for {0} is {1}, but this client is vorn {2}; a daemon from another release can misread "
      "this client's requests. Stop it with `vorn daemon stop --state-dir {0}` (this also cancels any job it is "
      "running for another session), then retry: a matching daemon starts on demand",
      state_dir.string(), daemon, client_version);
}

std::string uuid(std::span<const std::uint8_t> bytes) {
  std::uint8_t b[16];
  std::copy_n(bytes.begin(), 16, b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

// ---- time per operation -----------------------------------------------------

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Quick operations: one actor answer or one bounded probe (the doctor needs
// at most 0.5 s + 1.5 s).
constexpr milliseconds kQuickBudget{2500};
// Room the client leaves for the reply frame after the handler's budget.
constexpr milliseconds kReplyMargin{500};
// Shutdown waits up to 20 s for the CI spare engines.
constexpr milliseconds kShutdownBudget{22500};
// A collection apply: two inspections and one removal of 5 s each, plus
// registry lookups and the finalization.
constexpr seconds kCollectionApplyBudget{20};
// Stopping a retired container: two inspections, a stop of up to 150 s (a
// guest's 120 s grace period) and a last inspection.
constexpr seconds kRetiredStopBudget{170};
// Adoption runs the setup within its own deadline (at most 300 s).
constexpr seconds kAdoptOverhead{10};
constexpr milliseconds kMaxSetupDeadline{300'000};
// The reconcile preview inspects each candidate of its page (at most 64).
constexpr seconds kReconcileInspection{5};
constexpr std::uint32_t kMaxPage = 64;
// The reconcile repair: one inspection plus registry commands.
constexpr seconds kReconcileRepairBudget{15};
// The unmanaged apply removes objects one docker run at a time.
constexpr seconds kUnmanagedApplyBudget{600};
// The longest CI request (retry, report, cache work).
constexpr seconds kCiBudget{600};

}  // namespace

Duration operation_budget(const wire::Request& r) {
  if (r.protocol_version() != wire::kProtocolVersion) return kQuickBudget;
  switch (r.operation()) {
    case wire::op::kShutdown: return kShutdownBudget;
    case wire::op::kSetupGcApply:
    case wire::op::kManifestVolumeGcApply:
    case wire::op::kManifestVolumeReleaseApply: return kCollectionApplyBudget;
    case wire::op::kSetupRetiredStop: return kRetiredStopBudget;
    case wire::op::kSetupAdopt:
      return std::min<Duration>(milliseconds(r.setup_deadline_ms() > 300'000 ? 300'000 : r.setup_deadline_ms()),
                                kMaxSetupDeadline) +
             kAdoptOverhead;
    case wire::op::kSetupReconcilePreview:
      return kQuickBudget + kReconcileInspection * std::clamp<std::uint32_t>(r.diagnostic_limit(), 1, kMaxPage);
    case wire::op::kSetupReconcileRepair: return kReconcileRepairBudget;
    case wire::op::kUnmanagedApply: return kUnmanagedApplyBudget;
    case wire::op::kCi: return kCiBudget;
    default: return kQuickBudget;
  }
}

Duration reply_allowance(const wire::Request& request) { return operation_budget(request) + kReplyMargin; }

// ---- one client exchange ----------------------------------------------------

Async<std::expected<wire::Reply, Error>> exchange(const std::filesystem::path& state_dir, const wire::Request& request,
                                                  Duration allowance) {
  auto ep = locate(state_dir, false);
  if (!ep) co_return std::unexpected(ep.error());
  auto connected = co_await ae::timeout(kConnectLimit, connect(*ep));
  if (!connected) co_return std::unexpected(Error::deadline());
  if (!*connected) co_return std::unexpected(Error::io(connected->error()));
  LocalStream stream = std::move(**connected);
  auto peer = stream.peer_identity();
  if (!peer) co_return std::unexpected(Error::io(peer.error()));
  if (peer->empty() || *peer != current_user_id()) co_return std::unexpected(Error::unauthorized());
  auto written = co_await write_frame(stream, request_frame(wire::encode_request(request)), kFrameWriteLimit);
  if (!written) co_return std::unexpected(written.error());
  auto frame = co_await read_frame_within(stream, allowance);
  if (!frame) co_return std::unexpected(frame.error());
  co_return decode_response_frame(*frame, kRequestId);
}

}  // namespace vorn_service::transport
