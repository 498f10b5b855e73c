// The local-socket endpoint on Linux: raw socket calls for the steps whose
// order, flags and errors matter (close-on-exec, non-blocking connect and
// probe, SO_PEERCRED), and the runtime's event loop for waiting.

#include "hosket_api/platform/ipc.hpp"
#include "vorn_base/unique_fd.hpp"
#include "vorn_base/utf8.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "hosket_api/platform/fs.hpp"

#include <cerrno>
#include <cstring>

namespace hosket_api::platform::ipc {

namespace ae = hosket_api::async_engine;
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

IoError os_error(int err) { return IoError::from_errno(err); }

IoError last_error() { return os_error(errno); }

// A cancelled wait unwinds the calling coroutine instead of turning into an
// error value, so that time-outs and aborted tasks see the cancellation.
void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Asio's eof is not a system error, so its value must not be read as an errno; it gets its own
// kind before the general conversion.
IoError from_asio(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return IoError::custom(IoErrorKind::UnexpectedEof, "unexpected end of file");
  return os_error(ec.value());
}

using Fd = vorn_base::UniqueFd;

// Builds the address only after name() has accepted the length, which is what bounds the memcpy.
// The structure starts zeroed, so the bytes after the path are NUL.
std::expected<sockaddr_un, IoError> socket_address(std::string_view address) {
  auto checked = name(address);
  if (!checked) return std::unexpected(checked.error());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.data(), address.size());
  return sa;
}

// Counts the header before sun_path, the path and one terminating NUL: with sun_path at offset 2,
// a 10-byte path gives 2 + 10 + 1 = 13.
socklen_t address_length(std::string_view address) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
}

std::expected<Fd, IoError> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  return Fd(fd);
}

// Returns null and fills *err when no runtime is current, so callers can hand back an error value
// like any other failure.
std::shared_ptr<ae::detail::RuntimeCore> runtime_or_error(IoError* err) {
  auto core = ae::detail::current_core();
  if (!core) *err = IoError::custom(IoErrorKind::Other, ae::NoRuntime::kText);
  return core;
}

}  // namespace

// Returns the same view it was given, not a copy, so the result lives only as long as the caller's
// string. An embedded NUL is refused because the kernel would take the path to end there.
std::expected<std::string_view, IoError> name(std::string_view address) {
  if (address.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "filesystem paths cannot contain interior nuls"));
  if (address.empty() || address.size() > kSocketAddressPathBytes)
    return std::unexpected(IoError::custom(
        IoErrorKind::InvalidInput,
        fmt::format("socket path must be 1 to {} bytes long", kSocketAddressPathBytes)));
  return address;
}

// lstat looks at the name itself, so a dangling link counts as existing. Failures other than
// ENOENT, such as a denied search of the parent, are errors and not a "no".
std::expected<bool, IoError> Endpoint::target_exists() const {
  struct stat st;
  if (::lstat(address.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

// A file that is already gone counts as success, so retiring twice does no harm.
std::expected<void, IoError> Endpoint::retire() const {
  if (::unlink(address.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(last_error());
}

// Answers true only on evidence that nobody listens: the file is missing, or the connect is
// refused. A bad address, a failed socket call or an error such as EACCES gives false, so that
// doubt is not taken for staleness.
bool Endpoint::is_stale() const {
  auto sa = socket_address(address);
  if (!sa) return false;
  auto sock = new_socket();
  if (!sock) return false;
  // Non-blocking: a live listener whose queue is full answers EAGAIN at once
  // instead of holding the daemon's start-up.
  if (::connect(sock->get(), reinterpret_cast<const sockaddr*>(&*sa), address_length(address)) == 0) return false;
  int err = errno;
  return err == ENOENT || err == ECONNREFUSED;
}

std::optional<std::string> EndpointAddressCandidates::select() && {
  if (!path_candidate) return std::nullopt;
  return vorn_base::lossy_utf8(path_candidate->native());
}

std::vector<std::uint8_t> endpoint_scope_bytes(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// Uses the effective uid in decimal, the same form as AsyncStream::peer_identity, so the two
// strings can be compared.
std::string current_user_id() { return std::to_string(::geteuid()); }

// Creates the parent if needed, then checks whatever is there, whether new or old. It makes at
// most two levels: for a/b/sock with neither directory present, b fails with ENOENT, a is made,
// then b is tried again.
std::expected<void, IoError> prepare_owner_private_parent(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "IPC endpoint has no parent"));
  int made = ::mkdir(parent.c_str(), 0700);
  if (made != 0 && errno == ENOENT && parent.has_parent_path()) {
    // A fresh home has no cache folder yet for the per-user folder inside.
    if (::mkdir(parent.parent_path().c_str(), 0700) == 0 || errno == EEXIST) made = ::mkdir(parent.c_str(), 0700);
  }
  // errno belongs to the last mkdir that ran, so a failure to make the grandparent is the one
  // reported. EEXIST passes, since the checks below decide whether the existing directory will do.
  if (made != 0 && errno != EEXIST) return std::unexpected(last_error());
  struct stat st;
  // lstat, so that a link to a directory fails the S_ISDIR check instead of being judged by its
  // target.
  if (::lstat(parent.c_str(), &st) != 0) return std::unexpected(last_error());
  // A directory that someone else made first is never used, but the
  // refusal names it, its owner and the way out, because another local user
  // can place it to keep this one's daemon from starting.
  auto refused = [&](std::string_view text, std::string detail) {
    return std::unexpected(IoError::custom(
        IoErrorKind::PermissionDenied,
        fmt::format("{}: {} {}; it is not used: remove it or have it removed, or place the endpoint elsewhere", text,
                    parent.string(), detail)));
  };
  if (!S_ISDIR(st.st_mode))
    return refused("IPC endpoint parent is not a real directory", "is a link or a file");
  if (st.st_uid != ::geteuid())
    return refused("IPC endpoint parent is not owned by the current user",
                   fmt::format("belongs to user {}, the current user is {}", st.st_uid, ::geteuid()));
  // All nine permission bits must match exactly: 0750 is refused, and so is 0500. Set-id and
  // sticky bits are outside the mask, though the message prints them.
  if ((st.st_mode & 0777) != 0700)
    return refused("IPC endpoint parent is not owner-private", fmt::format("has mode {:04o}", st.st_mode & 07777));
  return {};
}

std::expected<void, IoError> ensure_owner_private_directory(const std::filesystem::path& path) {
  return hosket_api::platform::fs::ensure_owner_private_directory(path);
}

std::expected<bool, IoError> owner_private_directory(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  // Tests the group and other bits alone: 0700 and 0500 give true, 0710 gives false.
  return (st.st_mode & 077) == 0;
}

// ------------------------------------------------------------------ stream

struct AsyncStream::Impl {
  Local::socket socket;
  explicit Impl(asio::any_io_executor ex) : socket(std::move(ex)) {}
};

AsyncStream::AsyncStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AsyncStream::AsyncStream(AsyncStream&&) noexcept = default;
AsyncStream& AsyncStream::operator=(AsyncStream&&) noexcept = default;
AsyncStream::~AsyncStream() = default;

namespace {

// Retry pause for a connect that met a full listener queue.
constexpr std::chrono::milliseconds kConnectRetryPause{5};

// Wraps a connected or connecting descriptor in a socket on a strand of its own. It needs a
// current runtime and fails without one.
std::expected<std::unique_ptr<AsyncStream::Impl>, IoError> adopt(Fd fd) {
  IoError err;
  auto core = runtime_or_error(&err);
  if (!core) return std::unexpected(err);
  auto impl = std::make_unique<AsyncStream::Impl>(ae::detail::core_new_strand(*core));
  boost::system::error_code ec;
  impl->socket.assign(Local(), fd.get(), ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  // Given up only after assign has succeeded. Released earlier, a failed assign would leak the
  // descriptor; not released at all, it would have two owners and be closed twice.
  fd.release();
  return impl;
}

}  // namespace

ae::Async<std::expected<AsyncStream, IoError>> AsyncStream::connect(const Endpoint& endpoint) {
  // Copied before the first suspension, so retries do not depend on the caller's Endpoint.
  std::string address = endpoint.address;
  auto sa = socket_address(address);
  if (!sa) co_return std::unexpected(sa.error());
  for (;;) {
    // Each attempt starts with a fresh socket; the one that met EAGAIN is dropped at the end of
    // its round.
    auto sock = new_socket();
    if (!sock) co_return std::unexpected(sock.error());
    if (::connect(sock->get(), reinterpret_cast<const sockaddr*>(&*sa), address_length(address)) == 0) {
      auto impl = adopt(std::move(*sock));
      if (!impl) co_return std::unexpected(impl.error());
      co_return AsyncStream(std::move(*impl));
    }
    int err = errno;
    if (err == EAGAIN) {
      // The listener's queue is full: nothing was started; try again shortly
      // (the caller's deadline bounds the whole connect).
      co_await ae::sleep(kConnectRetryPause);
      continue;
    }
    if (err != EINPROGRESS) co_return std::unexpected(os_error(err));
    auto impl = adopt(std::move(*sock));
    if (!impl) co_return std::unexpected(impl.error());
    auto [ec] = co_await (*impl)->socket.async_wait(Local::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    rethrow_if_aborted(ec);
    if (ec) co_return std::unexpected(os_error(ec.value()));
    // Becoming writable only means that the attempt has finished, well or badly. SO_ERROR holds
    // the outcome, with 0 for a connection that was made.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt((*impl)->socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
      co_return std::unexpected(last_error());
    if (so_error != 0) co_return std::unexpected(os_error(so_error));
    co_return AsyncStream(std::move(*impl));
  }
}

// For a non-empty buffer, 0 means the peer has closed its side. An empty buffer also gives 0, at
// once and without touching the socket, so that 0 says nothing about the peer.
ae::Async<std::expected<std::size_t, IoError>> AsyncStream::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  auto [ec, n] = co_await impl_->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  rethrow_if_aborted(ec);
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return n;
}

// Completes when all bytes are sent or an error stops it. After an error or a cancellation part of
// the data may already have gone out, and the count is not reported, so the same bytes cannot
// simply be sent again.
ae::Async<std::expected<void, IoError>> AsyncStream::write_all(std::span<const std::uint8_t> bytes) {
  // Asio sends on stream sockets with MSG_NOSIGNAL: a peer that went away
  // gives broken-pipe, never SIGPIPE.
  auto [ec, n] = co_await asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  rethrow_if_aborted(ec);
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return std::expected<void, IoError>{};
}

// Has three good outcomes: a count for data, 0 for end of stream, and an empty optional when
// nothing is waiting yet. Callers must keep the last two apart.
std::expected<std::optional<std::size_t>, IoError> AsyncStream::try_read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return std::optional<std::size_t>(0);
  for (;;) {
    const ssize_t n = ::recv(impl_->socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return std::unexpected(last_error());
  }
}

// Sends what the socket buffer takes now and returns that count, which may be 0. If 10 bytes are
// offered, 4 are taken and the next send would block, the result is 4 and the caller goes on from
// offset 4.
std::expected<std::size_t, IoError> AsyncStream::try_write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL as asio sends: a peer that went away gives broken-pipe.
    const ssize_t n = ::send(impl_->socket.native_handle(), bytes.data() + done, bytes.size() - done,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n == 0) break;
    return std::unexpected(last_error());
  }
  return done;
}

namespace {

// The kernel's record of the process at the other end of a connected socket.
std::expected<ucred, IoError> peer_credentials(int socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // For a Unix stream socket the kernel records these credentials when the connection is set up,
  // so they do not follow a later change of uid in the peer.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(last_error());
  return cred;
}

}  // namespace

std::expected<uid_t, IoError> AsyncStream::peer_uid() const {
  auto cred = peer_credentials(impl_->socket.native_handle());
  if (!cred) return std::unexpected(cred.error());
  return cred->uid;
}

std::expected<std::string, IoError> AsyncStream::peer_identity() const {
  auto uid = peer_uid();
  if (!uid) return std::unexpected(uid.error());
  return std::to_string(*uid);
}

// ---------------------------------------------------------------- listener

struct AsyncListener::Impl {
  Local::acceptor acceptor;
  std::filesystem::path path;
  // Identity of the socket file as read just after bind; the destructor compares both numbers,
  // since an inode number is unique only within its device.
  dev_t dev = 0;
  ino_t ino = 0;
  Impl(asio::any_io_executor ex, std::filesystem::path p) : acceptor(std::move(ex)), path(std::move(p)) {}
  ~Impl() {
    boost::system::error_code ec;
    acceptor.close(ec);
    // Remove the socket file only while it is still the one bound here, so
    // a listener never deletes another process's socket at the same path.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
  }
};

AsyncListener::AsyncListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AsyncListener::AsyncListener(AsyncListener&&) noexcept = default;
AsyncListener& AsyncListener::operator=(AsyncListener&&) noexcept = default;
AsyncListener::~AsyncListener() = default;

const std::filesystem::path& AsyncListener::path() const { return impl_->path; }

// Order matters here: the private parent comes first, then bind, then the file's identity, and
// only then the Impl that will clean up. The runtime is looked up before bind, so a missing one
// leaves no socket file behind.
std::expected<AsyncListener, IoError> AsyncListener::bind_owner_only(const std::filesystem::path& path) {
  if (auto parent = prepare_owner_private_parent(path); !parent) return std::unexpected(parent.error());
  const std::string address = path.native();
  auto sa = socket_address(address);
  if (!sa) return std::unexpected(sa.error());
  IoError err;
  auto core = runtime_or_error(&err);
  if (!core) return std::unexpected(err);
  auto sock = new_socket();
  if (!sock) return std::unexpected(sock.error());
  if (::bind(sock->get(), reinterpret_cast<const sockaddr*>(&*sa), address_length(address)) != 0)
    return std::unexpected(last_error());  // EADDRINUSE when a file is there; it is left as it is
  struct stat st;
  if (::lstat(address.c_str(), &st) != 0) {
    // No Impl exists yet to remove the file that bind has just made, so it is unlinked by hand,
    // after the error is saved because unlink may change errno.
    IoError e = last_error();
    ::unlink(address.c_str());
    return std::unexpected(e);
  }
  // From here on each early return destroys impl, which removes the socket file if its device and
  // inode still match.
  auto impl = std::make_unique<Impl>(ae::detail::core_new_strand(*core), path);
  impl->dev = st.st_dev;
  impl->ino = st.st_ino;
  if (::listen(sock->get(), kListenBacklog) != 0) return std::unexpected(last_error());  // impl removes the file
  // bind gives the file a mode that depends on the umask. Until this call narrows it, the 0700
  // parent is what keeps other ordinary users from reaching the socket.
  if (::chmod(address.c_str(), 0600) != 0) return std::unexpected(last_error());
  boost::system::error_code ec;
  impl->acceptor.assign(Local(), sock->get(), ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  // The acceptor now owns the descriptor; without the release it would be closed a second time
  // when sock goes out of scope.
  sock->release();
  return AsyncListener(std::move(impl));
}

ae::Async<std::expected<AsyncStream, IoError>> AsyncListener::accept() {
  for (;;) {
    // Tries first and waits only when the queue is empty, which works because the listening socket
    // is non-blocking. The flags are given again because on Linux an accepted socket does not
    // inherit them.
    int fd = ::accept4(impl_->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      auto impl = adopt(Fd(fd));
      if (!impl) co_return std::unexpected(impl.error());
      co_return AsyncStream(std::move(*impl));
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::unexpected(os_error(e));
    // Readiness is only a hint: the pending connection may be gone by the time this resumes, so
    // the loop calls accept4 again and waits once more on EAGAIN.
    auto [ec] = co_await impl_->acceptor.async_wait(Local::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    rethrow_if_aborted(ec);
    if (ec) co_return std::unexpected(os_error(ec.value()));
  }
}

}  // namespace hosket_api::platform::ipc
