/*
 * Blocks a capture read on its pipe and a cancellation socket together, so another thread can end
 * it. The reader owns one end from cancellation_pair, while CaptureWakers holds the other for
 * cancel_capture_reader to write to. Both waker slots share one lock.
 */
#include "velquist/platform/capture_reader.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "velquist/platform/spawn.hpp"

namespace velquist::platform {

// Takes no lock, so no other thread may still be using the wakers.
CaptureWakers::~CaptureWakers() {
  if (stdout_waker >= 0) ::close(stdout_waker);
  if (stderr_waker >= 0) ::close(stderr_waker);
}

void CaptureWakers::replace(bool stderr_stream, int fd) {
  std::lock_guard guard(lock);
  int& slot = stderr_stream ? stderr_waker : stdout_waker;
  if (slot >= 0) ::close(slot);
  slot = fd;
}

std::expected<size_t, IoError> CancelableCaptureReader::read(char* buf, size_t len) {
  // An empty buffer gives 0, just like end of file, even after cancellation.
  if (len == 0) return 0;
  constexpr short kEvents = POLLIN | POLLERR | POLLHUP;
  while (true) {
    struct pollfd fds[2] = {{pipe_.get(), kEvents, 0}, {cancel_.get(), kEvents, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // The wake byte is never consumed, so later reads fail too. Closing the waker also counts,
    // through POLLHUP.
    if (fds[1].revents != 0)
      return std::unexpected(IoError::custom(IoErrorKind::Interrupted, kCaptureReaderCancelled));
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(pipe_.get(), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    // Back to poll, which checks for cancellation again.
    if (errno == EAGAIN || errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<std::pair<UniqueFd, UniqueFd>, IoError> cancellation_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(IoError::from_errno(errno));
  UniqueFd reader(fds[0]), waker(fds[1]);
  if (auto r = set_nonblocking(waker.get()); !r) return std::unexpected(r.error());
  return std::pair{std::move(reader), std::move(waker)};
}

void capture_reader_done(CaptureWakers& wakers, bool stderr_stream) {
  wakers.replace(stderr_stream, -1);
}

void cancel_capture_reader(CaptureWakers& wakers) {
  // Held across the sends so that replace cannot close a waker whose number might then be reused.
  std::lock_guard guard(wakers.lock);
  const char one = 1;
  // MSG_NOSIGNAL: a reader that already closed its end must not raise SIGPIPE.
  if (wakers.stdout_waker >= 0) (void)::send(wakers.stdout_waker, &one, 1, MSG_NOSIGNAL);
  if (wakers.stderr_waker >= 0) (void)::send(wakers.stderr_waker, &one, 1, MSG_NOSIGNAL);
}

}  // namespace velquist::platform
