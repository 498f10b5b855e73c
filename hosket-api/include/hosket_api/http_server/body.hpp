#pragma once
// Response bodies of the HTTP server: bytes in memory, a slice of an open
// file, a stream of bytes made as it is sent, or a stream of server-sent
// events. The server pulls a body in data
// frames of at most its configured frame size.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hosket_api/async_engine.hpp"
#include "vorn_base/io_error.hpp"

namespace hosket_api::http_server {
struct Limits;
}

namespace hosket_api::http_server::body {

using vorn_base::IoError;

inline constexpr std::uint64_t kDefaultFrameBytes = 65536;

inline constexpr std::string_view kResponseLimitMessage = "HTTP response exceeds configured limit";
inline constexpr std::string_view kSseLimitMessage = "SSE event exceeds configured limit";
inline constexpr std::string_view kFileCapacityMessage = "HTTP file read capacity exhausted";
inline constexpr std::string_view kFileTruncatedMessage = "response file was truncated";
inline constexpr std::string_view kStreamShortMessage = "streamed response body ended before its length";

// One item of an event stream: the text of one event, or an error that ends
// the stream.
using EventItem = std::expected<std::string, IoError>;
// The source of an event stream: each call yields the next item, or nothing
// at the end of the stream. Called again only after the previous call
// completed; stopped by cancellation when the body is dropped.
using EventSource = std::function<async_engine::Async<std::optional<EventItem>>()>;

// One item of a byte stream: the next bytes, nothing at the end of the
// stream, or an error that ends it.
using ChunkItem = std::expected<std::optional<std::string>, IoError>;
// The source of a byte stream: each call yields the next item. Called again
// only after the previous call completed; dropped with the body, whether the
// body was sent whole or not.
using ChunkSource = std::function<async_engine::Async<ChunkItem>()>;

// A shared budget of concurrent blocking file reads: one permit per read in
// flight. Copies share the same permits.
class ReadBudget {
 public:
  // A new budget of `permits` permits.
  static ReadBudget create(std::size_t permits);
  // Takes a permit without waiting; false when none is free.
  bool try_acquire() const;
  // Gives a permit back.
  void release() const;
  std::size_t available() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Frames one event text: CR LF and lone CR become LF, every line becomes
// "data: LINE\n", and an empty line ends the event.
std::string frame_event(std::string_view text);

class ServerBody {
 public:
  // In-memory bytes.
  static ServerBody bytes(std::string data);
  // `length` bytes of an open file from its current position, after `prefix`.
  // The body takes ownership of the descriptor.
  static ServerBody file(int fd, std::uint64_t length, std::string prefix = {});
  // The bytes `source` yields, sent as they come. `length`, when known, is
  // their exact total: the response is framed by it, and a source that
  // yields more fails the body with the response limit's error, one that
  // ends short with kStreamShortMessage (unexpected-eof).
  static ServerBody stream(ChunkSource source, std::optional<std::uint64_t> length);
  // An event stream whose keepalive comment is sent after each quiet period.
  static ServerBody events(EventSource source, std::chrono::nanoseconds keepalive);

  // Takes over the body and what it owns (a file body's descriptor).
  ServerBody(ServerBody&&) noexcept;
  ServerBody& operator=(ServerBody&&) noexcept;
  ~ServerBody();

  // Applies the server's limits: the frame size, and the size bound of the
  // kind; "HTTP response exceeds configured limit" (invalid-data) on a breach.
  [[nodiscard]] std::expected<void, IoError> configure(const Limits& limits);
  // A file body reads under this budget from now on; other kinds ignore it.
  void set_read_budget(ReadBudget budget);

  // The exact length when known: memory and file bodies, a byte stream of a
  // given length; nothing for events.
  std::optional<std::uint64_t> size_hint() const;
  // Whether nothing is left to send: the body has ended, or one of known
  // length has nothing buffered or unread (other streams only once ended).
  bool is_end_stream() const;

  // The next data frame, valid until the next call; nothing at the end. An
  // error ends the body.
  async_engine::Async<std::expected<std::optional<std::string_view>, IoError>> next_frame();

 private:
  struct Impl;
  explicit ServerBody(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hosket_api::http_server::body
