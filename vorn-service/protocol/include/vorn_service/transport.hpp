#pragma once
// What the daemon client and the daemon share besides the records: where the
// daemon listens (`endpoint`), clearing a dead socket (`retire_stale_socket`),
// one frame read or written within a time limit, the client's decoding of a
// reply frame, the version-mismatch text, identifier texts, the time each
// operation may take, and the minimal one-request exchange of a client.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/daemon_frame_v1.hpp"
#include "hosket_api/platform/ipc.hpp"
#include "vorn_service/transport_error.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::transport {

template <class T>
using Async = hosket_api::async_engine::Async<T>;
using hosket_api::daemon_frame_v1::DaemonFrame;
using Duration = std::chrono::steady_clock::duration;

// The whole encoded frame, header included, in both directions.
inline constexpr std::size_t kMaxFrameBytes = 1'048'576;
// One read from the socket.
inline constexpr std::size_t kReadChunkBytes = 4096;
// The daemon's limits for reading the request and writing the reply; the
// client's for connecting and writing the request.
inline constexpr std::chrono::seconds kFrameReadLimit{3};
inline constexpr std::chrono::seconds kFrameWriteLimit{3};
inline constexpr std::chrono::seconds kConnectLimit{3};
// The payload protocol word: "VRN" and protocol version 1.
inline constexpr std::uint32_t kPayloadProtocol = 0x56524E01;
inline constexpr std::int32_t kPayloadEncoding = 0;
// One request per connection, so every request frame carries this id.
inline constexpr std::uint64_t kRequestId = 1;
// Socket paths longer than this cannot be bound; the endpoint falls back to
// a short path in the user's own cache folder ("~/.cache/vorn-{uid}").
inline constexpr std::size_t kMaxSocketPathBytes = hosket_api::platform::ipc::kMaxEndpointPathBytes;

// The daemon socket: its file-system path and the name derived from the user
// and the registry file.
struct Endpoint {
  std::string address;  // the socket path
  std::string name;     // "com.brannoc.vorn." and 64 hex digits
  bool operator==(const Endpoint&) const = default;
};

// The current effective user id as decimal text.
using hosket_api::platform::ipc::current_user_id;

// The endpoint of the daemon for this user and the registry file of
// `state_dir` (or the state directory itself while there is no registry file).
[[nodiscard]] std::expected<Endpoint, Error> endpoint(const std::filesystem::path& state_dir);

// Removes the socket file at the endpoint when nobody listens on it and says
// so on standard error; EndpointOccupied when a daemon listens there, the path
// is not a socket or cannot be inspected.
[[nodiscard]] std::expected<void, Error> retire_stale_socket(const Endpoint& endpoint);

// The daemon socket's stream and listener are the platform's local-socket
// endpoint: close-on-exec descriptors, writes that never raise SIGPIPE, an
// owner-only listener that removes its own socket file when dropped.
// Dropping a stream closes the connection.
using LocalStream = hosket_api::platform::ipc::AsyncStream;
using LocalListener = hosket_api::platform::ipc::AsyncListener;

// Connects to the endpoint's path; no time limit of its own.
Async<std::expected<LocalStream, vorn_base::IoError>> connect(Endpoint endpoint);

// Reads exactly one frame within `limit` (fixed when the read starts):
// Protocol "frame too large" past 1 MiB, "bad frame" for a codec error, "eof"
// when the peer closes first; Io for a read error; Deadline.
Async<std::expected<DaemonFrame, Error>> read_frame_within(LocalStream& stream, Duration limit);

// Encodes and writes one frame within `limit`: Protocol "frame encode" or
// "frame too large" before anything is written; Io; Deadline.
Async<std::expected<void, Error>> write_frame(LocalStream& stream, const DaemonFrame& frame, Duration limit);

// The request frame of one request: envelope version 1, kind request, the
// payload protocol word, request id 1, everything else default.
DaemonFrame request_frame(std::string payload);

// The client's decoding of a reply frame: the frame must answer `request_id`
// as a response of this protocol ("response frame"), its payload must be a
// ReplyWire ("reply decode"); code 1 is "unsupported protocol", code 2
// "unknown operation", every code without a reply kind "daemon error".
[[nodiscard]] std::expected<wire::Reply, Error> decode_response_frame(const DaemonFrame& frame, std::uint64_t request_id);

// Nothing when the versions are equal, else the text that tells the user to
// stop the daemon of the other release.
std::optional<std::string> daemon_version_mismatch(const std::filesystem::path& state_dir,
                                                   std::string_view client_version,
                                                   std::string_view daemon_version);

// The first 16 bytes as a version-4 UUID text (36 characters). The caller
// passes at least 16 secure random bytes.
std::string uuid(std::span<const std::uint8_t> bytes);

// How long the daemon's handler may spend on a request between reading it
// and starting to write the reply. Operations that run long inside the
// connection (stops with a grace period, adoption, collection) get budgets
// that cover their own internal limits.
Duration operation_budget(const wire::Request& request);

// How long a client waits for the reply after writing the request: the
// handler's budget plus room for writing the reply. Always longer than the
// handler may take, so a reply the daemon sends is never discarded.
Duration reply_allowance(const wire::Request& request);

// One exchange as a client: resolve the endpoint, connect (3 s), check that
// the peer is this user (Unauthorized otherwise, before anything is
// written), write the request frame (3 s), read one reply frame within
// `allowance` and decode it. The connection is closed on every path.
Async<std::expected<wire::Reply, Error>> exchange(const std::filesystem::path& state_dir,
                                                  const wire::Request& request, Duration allowance);

}  // namespace vorn_service::transport
