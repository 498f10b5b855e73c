#pragma once
// Cancellable pipe readers: a reader blocks in poll on its pipe and on one end
// of a socket pair; one byte written to the other end (the waker) makes the
// reader give up at once, even while the pipe still holds data.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <mutex>

#include "velquist/platform/io_error.hpp"
#include "velquist/platform/unique_fd.hpp"

namespace velquist::platform {

// The wakers of one process's two capture readers (standard output, standard
// error): the write ends of their cancellation socket pairs, -1 when absent.
struct CaptureWakers {
  std::mutex lock;
  int stdout_waker = -1;
  int stderr_waker = -1;

  CaptureWakers() = default;
  CaptureWakers(const CaptureWakers&) = delete;
  CaptureWakers& operator=(const CaptureWakers&) = delete;
  ~CaptureWakers();

  // Under the lock: replaces one stream's waker (closing the previous one)
  // and takes ownership of fd.
  void replace(bool stderr_stream, int fd);
};

// The text of the error a cancelled read ends with (kind interrupted).
inline constexpr const char* kCaptureReaderCancelled = "capture reader cancelled";

class CancelableCaptureReader {
 public:
  // pipe: the non-blocking read end of a pipe; cancel: the reader's end of the
  // cancellation socket pair. Both are owned from here on.
  CancelableCaptureReader(UniqueFd pipe, UniqueFd cancel)
      : pipe_(std::move(pipe)), cancel_(std::move(cancel)) {}

  // Up to buf.size() bytes; 0 at end of file; an interrupted-kind error with
  // the text above once cancelled (cancellation wins over pending data).
  [[nodiscard]] std::expected<size_t, IoError> read(char* buf, size_t len);

  // Closes the pipe and the cancellation end.
  void close() {
    pipe_.reset();
    cancel_.reset();
  }

 private:
  UniqueFd pipe_;
  UniqueFd cancel_;
};

// A cancellation socket pair: first the reader's end, second the waker (the
// waker is non-blocking so that cancelling never blocks). Both close-on-exec.
[[nodiscard]] std::expected<std::pair<UniqueFd, UniqueFd>, IoError> cancellation_pair();

// Closes that stream's waker (standard error when stderr_stream) and marks it
// absent.
void capture_reader_done(CaptureWakers& wakers, bool stderr_stream);

// Wakes both readers: one byte to each present waker; errors are ignored.
void cancel_capture_reader(CaptureWakers& wakers);

}  // namespace velquist::platform
