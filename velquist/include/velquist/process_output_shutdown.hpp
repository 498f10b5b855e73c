#pragma once
// A session's output: the events its pumps deliver, the error value that
// survives being broadcast, and the output-shutdown signal through which any
// party asks the pumps to stop and learns how the output ended.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "velquist/types.hpp"
#include "vorn_base/sync/channel.hpp"
#include "vorn_base/sync/latest.hpp"

namespace velquist {

enum class SessionStream : std::uint8_t { Stdout = 0, Stderr = 1 };

// One output event of a session.
struct AsyncProcessSessionEvent {
  enum class Kind : std::uint8_t {
    Chunk,      // bytes: one read's bytes, exactly as read
    Eof,        // the stream reached end of file
    Abandoned,  // given up: the read time after the child's exit ran out
    Error,      // reading failed: error_kind, os_code, message
  };
  Kind kind = Kind::Chunk;
  SessionStream stream = SessionStream::Stdout;
  std::string bytes;
  IoErrorKind error_kind = IoErrorKind::Other;
  std::optional<std::int32_t> os_code;
  std::string message;

  // A read's bytes on `s`, kept as they are.
  static AsyncProcessSessionEvent chunk(SessionStream s, std::string b) {
    return {Kind::Chunk, s, std::move(b), IoErrorKind::Other, std::nullopt, {}};
  }
  // The end of `s`.
  static AsyncProcessSessionEvent eof(SessionStream s) { return {Kind::Eof, s, {}, IoErrorKind::Other, std::nullopt, {}}; }
  // `s` given up on after the child's exit.
  static AsyncProcessSessionEvent abandoned(SessionStream s) {
    return {Kind::Abandoned, s, {}, IoErrorKind::Other, std::nullopt, {}};
  }
  // A failed read of `s`: the error's kind, code and text are copied.
  static AsyncProcessSessionEvent error(SessionStream s, const IoError& e) {
    return {Kind::Error, s, {}, e.kind, e.os_code, e.text()};
  }
};

// An error kind and a shared text: cheap to copy to every reader of a cell.
struct [[nodiscard]] SessionExitError {
  IoErrorKind kind = IoErrorKind::Other;
  std::shared_ptr<const std::string> message;

  // The error's kind and display text.
  [[nodiscard]] static SessionExitError from_io(const IoError& e) {
    return {e.kind, std::make_shared<const std::string>(e.text())};
  }
  // An I/O error of that kind and text (the OS code is not kept).
  [[nodiscard]] IoError into_io() const { return IoError::custom(kind, message ? *message : std::string()); }
};

// How a session's output ended: nothing while it is produced, then success
// or the first pump error.
using SessionOutputOutcome = std::optional<std::expected<void, SessionExitError>>;

class SessionOutputProducer;
class ShutdownOnDrop;

class SessionOutputShutdown {
 public:
  using EventSender = vorn_base::sync::Sender<AsyncProcessSessionEvent>;

  // The signal over a session's event sender, and the producer side that the
  // session's owner keeps.
  static std::pair<SessionOutputShutdown, SessionOutputProducer> make(EventSender events);

  // A guard that requests shutdown when it is destroyed.
  ShutdownOnDrop guard() const;
  // Asks the pumps to stop (also when already asked).
  void request() const { flag_->send(true); }
  // Whether anyone has asked; never waits.
  bool is_requested() const { return flag_->borrow(); }
  // Completes once shutdown is requested (or no one can request it any more).
  boost::asio::awaitable<void> requested() const;
  // Completes once the output outcome is known: success, Io with the stored
  // error, or NotRunning when the outcome can no longer be published.
  boost::asio::awaitable<std::expected<void, ProcessError>> wait() const;

 private:
  SessionOutputShutdown(std::shared_ptr<vorn_base::sync::LatestSender<bool>> flag,
                        vorn_base::sync::LatestReceiver<SessionOutputOutcome> outcome)
      : flag_(std::move(flag)), outcome_(std::move(outcome)) {}
  // The flag sender is shared by every clone; its cell has no other sender.
  std::shared_ptr<vorn_base::sync::LatestSender<bool>> flag_;
  vorn_base::sync::LatestReceiver<SessionOutputOutcome> outcome_;
};

// Held by a session's owner: the event sender, a clone of the signal and the
// sender of the outcome.
class SessionOutputProducer {
 public:
  SessionOutputShutdown::EventSender events;
  SessionOutputShutdown shutdown;
  vorn_base::sync::LatestSender<SessionOutputOutcome> outcome;
};

class ShutdownOnDrop {
 public:
  // Requests shutdown of `s` when this guard is destroyed.
  explicit ShutdownOnDrop(SessionOutputShutdown s) : s_(std::move(s)) {}
  ShutdownOnDrop(const ShutdownOnDrop&) = delete;
  ShutdownOnDrop& operator=(const ShutdownOnDrop&) = delete;
  ~ShutdownOnDrop() { s_.request(); }

 private:
  SessionOutputShutdown s_;
};

}  // namespace velquist
