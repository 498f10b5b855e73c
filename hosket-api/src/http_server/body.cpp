// Response bodies: in-memory bytes, file slices, byte streams and
// server-sent events.

#include "hosket_api/http_server/body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hosket_api/http_server.hpp"

namespace hosket_api::http_server::body {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using vorn_base::IoErrorKind;
template <class T>
using Async = async_engine::Async<T>;

IoError invalid_data(std::string_view message) { return IoError::custom(IoErrorKind::InvalidData, std::string(message)); }

// Compares the step with the room left before time_point::max() instead of adding first, since
// signed overflow is undefined. A very long keepalive therefore becomes the latest possible
// deadline and not one in the past.
Clock::time_point saturating_after(Clock::time_point from, std::chrono::nanoseconds d) {
  auto step = std::chrono::duration_cast<Clock::duration>(d);
  if (step > Clock::time_point::max() - from) return Clock::time_point::max();
  return from + step;
}

// An open descriptor shared by a file body and the read in flight.
struct FileHandle {
  int fd;
  explicit FileHandle(int f) : fd(f) {}
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

using EventChannel = asio::experimental::channel<void(boost::system::error_code, std::optional<EventItem>)>;

// Reads the event source ahead of the body, one item at a time, so that a
// keepalive tick never cancels a source read halfway.
struct EventPump {
  // Capacity 1 lets one finished item wait in the channel. With that slot full, the pump suspends
  // in its next send, so a slow client holds back the source.
  explicit EventPump(const asio::any_io_executor& ex) : channel(ex, 1) {}
  EventChannel channel;
  asio::cancellation_signal stop;
};

// Holds a shared reference to the pump, so the channel outlives the body if this coroutine is
// still winding down. The end marker or error is sent on as well, which is how next_frame learns
// of it.
Async<void> pump_events(std::shared_ptr<EventPump> pump, EventSource source) {
  for (;;) {
    std::optional<EventItem> item = co_await source();
    // Must be worked out before the send, because item is moved from there.
    bool last = !item || !item->has_value();
    auto [ec] = co_await pump->channel.async_send(boost::system::error_code{}, std::move(item),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec || last) co_return;
  }
}

}  // namespace

struct ReadBudget::State {
  std::atomic<std::size_t> available;
  explicit State(std::size_t n) : available(n) {}
};

ReadBudget ReadBudget::create(std::size_t permits) {
  ReadBudget b;
  b.state_ = std::make_shared<State>(permits);
  return b;
}

// Never waits: false means that no permit was free at that moment. A failed exchange reloads
// current, so the loop tests for zero again and the count cannot drop below it.
bool ReadBudget::try_acquire() const {
  auto current = state_->available.load(std::memory_order_acquire);
  while (current > 0) {
    if (state_->available.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Must be paired with one successful try_acquire, as nothing caps the count at its starting value.
// A budget with no state is ignored.
void ReadBudget::release() const {
  if (state_) state_->available.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t ReadBudget::available() const { return state_->available.load(std::memory_order_acquire); }

// Starts a new data line at each CR, LF or CRLF, so line breaks in the text cannot end the event
// early. For example, "a\r\nb" becomes "data: a\ndata: b\n\n", and empty text becomes "data:
// \n\n".
std::string frame_event(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  auto start_line = [&] { out += "data: "; };
  start_line();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      // Skips the LF of a CRLF pair, which would otherwise count as a second line break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\n';
      start_line();
    } else if (c == '\n') {
      out += '\n';
      start_line();
    } else {
      out += c;
    }
  }
  out += "\n\n";
  return out;
}

enum class Kind { Memory, File, Stream, Events };

// State for all four kinds of body; kind decides which group of fields is in use. pos never passes
// data.size(), and once done is set next_frame reports only the end.
struct ServerBody::Impl {
  Kind kind = Kind::Memory;
  bool done = false;
  std::uint64_t frame = kDefaultFrameBytes;

  // In memory; also the buffered prefix of a file and the framed bytes of events.
  std::string data;
  std::size_t pos = 0;

  // File.
  std::shared_ptr<FileHandle> file;
  std::uint64_t file_left = 0;
  ReadBudget budget = ReadBudget::create(1);
  std::string file_frame;

  // Byte stream.
  ChunkSource chunks;
  std::optional<std::uint64_t> stream_length;
  std::uint64_t streamed = 0;
  // Stays 0 until configure runs, so before that a stream without a declared length fails on its
  // first non-empty chunk.
  std::uint64_t stream_limit = 0;

  // Events.
  EventSource source;
  std::chrono::nanoseconds keepalive{};
  Clock::time_point keepalive_due{};
  std::uint64_t event_limit = 65536;
  std::shared_ptr<EventPump> pump;
  std::optional<asio::steady_timer> timer;

  // The pump may still be waiting on its source, and its own reference keeps it alive. The signal
  // cancels that wait, and the closed channel makes any later send fail, which ends its loop.
  ~Impl() {
    if (pump) {
      pump->stop.emit(asio::cancellation_type::terminal);
      pump->channel.close();
    }
  }

  std::size_t buffered() const { return data.size() - pos; }
  // Hands out at most frame bytes as a view into data. With 10 bytes buffered and a frame of 4,
  // successive calls give 4, 4 and 2. The view dangles once data is replaced.
  std::string_view take_buffered() {
    auto n = std::min<std::uint64_t>(frame, buffered());
    std::string_view out(data.data() + pos, n);
    pos += n;
    return out;
  }
};

ServerBody::ServerBody(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerBody::ServerBody(ServerBody&&) noexcept = default;
ServerBody& ServerBody::operator=(ServerBody&&) noexcept = default;
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from body has a null impl_, so its other methods must not be called.
ServerBody::~ServerBody() = default;

ServerBody ServerBody::bytes(std::string data) {
  auto impl = std::make_unique<Impl>();
  impl->kind = Kind::Memory;
  impl->data = std::move(data);
  return ServerBody(std::move(impl));
}

// Takes ownership of fd. The prefix goes out first, then length bytes from the descriptor's
// current offset; length does not include the prefix.
ServerBody ServerBody::file(int fd, std::uint64_t length, std::string prefix) {
  auto impl = std::make_unique<Impl>();
  impl->kind = Kind::File;
  impl->data = std::move(prefix);
  impl->file = std::make_shared<FileHandle>(fd);
  impl->file_left = length;
  return ServerBody(std::move(impl));
}

ServerBody ServerBody::stream(ChunkSource source, std::optional<std::uint64_t> length) {
  auto impl = std::make_unique<Impl>();
  impl->kind = Kind::Stream;
  impl->chunks = std::move(source);
  impl->stream_length = length;
  return ServerBody(std::move(impl));
}

ServerBody ServerBody::events(EventSource source, std::chrono::nanoseconds keepalive) {
  auto impl = std::make_unique<Impl>();
  impl->kind = Kind::Events;
  impl->source = std::move(source);
  impl->keepalive = keepalive;
  // The first keepalive is counted from the creation of the body, not from the first next_frame
  // call.
  impl->keepalive_due = saturating_after(Clock::now(), keepalive);
  return ServerBody(std::move(impl));
}

// Call before the first next_frame, since it sets the frame size and the limits used there. Bodies
// whose size is known are refused here, before any byte is sent; unsized streams and events are
// checked as they arrive.
std::expected<void, IoError> ServerBody::configure(const Limits& limits) {
  impl_->frame = limits.body_chunk_bytes;
  switch (impl_->kind) {
    case Kind::Memory:
      if (impl_->buffered() > limits.max_response_body_bytes)
        return std::unexpected(invalid_data(kResponseLimitMessage));
      break;
    case Kind::File: {
      std::uint64_t prefix = impl_->buffered();
      if (prefix > limits.max_response_body_bytes) return std::unexpected(invalid_data(kResponseLimitMessage));
      // The first test keeps the sum from wrapping. The prefix alone must fit the in-memory limit,
      // while prefix and file together are held to the separate file limit.
      if (impl_->file_left > UINT64_MAX - prefix || prefix + impl_->file_left > limits.max_file_response_bytes)
        return std::unexpected(invalid_data(kResponseLimitMessage));
      break;
    }
    case Kind::Stream:
      impl_->stream_limit = limits.max_response_body_bytes;
      if (impl_->stream_length && *impl_->stream_length > impl_->stream_limit)
        return std::unexpected(invalid_data(kResponseLimitMessage));
      break;
    case Kind::Events:
      impl_->event_limit = limits.max_sse_event_bytes;
      break;
  }
  return {};
}

// Copies of a budget share one counter, so giving the same budget to many bodies caps their reads
// together. Without this call a file body has a private budget of one permit.
void ServerBody::set_read_budget(ReadBudget budget) {
  if (impl_->kind == Kind::File) impl_->budget = std::move(budget);
}

// For memory and file bodies this is what remains, so it shrinks as frames are taken. A stream
// reports its declared total throughout, and events have no known size.
std::optional<std::uint64_t> ServerBody::size_hint() const {
  switch (impl_->kind) {
    case Kind::Memory:
      return impl_->buffered();
    case Kind::File: {
      std::uint64_t prefix = impl_->buffered();
      return impl_->file_left > UINT64_MAX - prefix ? UINT64_MAX : prefix + impl_->file_left;
    }
    case Kind::Stream:
      return impl_->stream_length;
    case Kind::Events:
      return std::nullopt;
  }
  return std::nullopt;
}

bool ServerBody::is_end_stream() const {
  if (impl_->done) return true;
  switch (impl_->kind) {
    case Kind::Memory:
      return impl_->buffered() == 0;
    case Kind::File:
      return impl_->buffered() == 0 && impl_->file_left == 0;
    case Kind::Stream:
      // An empty stream_length never equals a number, so a stream of undeclared length ends only
      // through done.
      return impl_->buffered() == 0 && impl_->stream_length == impl_->streamed;
    case Kind::Events:
      return false;
  }
  return false;
}

namespace {

// Makes one read, repeated only if a signal interrupts it. The result may be shorter than want,
// and an empty string means end of file.
std::expected<std::string, IoError> read_once(const FileHandle& file, std::uint64_t want) {
  std::string buf(want, '\0');
  ssize_t n;
  do {
    n = ::read(file.fd, buf.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// One read on the blocking pool under a permit the caller has taken; the
// permit is given back when the read ends, even if nobody waits for it then.
Async<std::expected<std::string, IoError>> read_on_blocking_pool(std::shared_ptr<FileHandle> file,
                                                                 std::uint64_t want, ReadBudget budget) {
  // Gives the permit back once, after the read or when the read never runs.
  struct Permit {
    ReadBudget budget;
    ~Permit() { budget.release(); }
  };
  // The coroutine and the task each hold a reference, and the permit goes back when the last one
  // is dropped. If the waiting coroutine is destroyed, the task's copy keeps the permit taken
  // until the read is over.
  auto permit = std::make_shared<Permit>();
  permit->budget = std::move(budget);
  auto task = async_engine::launch_blocking([file, want, permit]() mutable {
    auto r = read_once(*file, want);
    permit.reset();
    return r;
  });
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(IoError::custom(IoErrorKind::Other, joined.error().text()));
  co_return std::move(*joined);
}

}  // namespace

// Yields the next piece, nullopt at the end, or an error, after which the body counts as finished.
// A returned view points into this body's buffers, so use it up before calling again or destroying
// the body.
Async<std::expected<std::optional<std::string_view>, IoError>> ServerBody::next_frame() {
  using Result = std::expected<std::optional<std::string_view>, IoError>;
  Impl& b = *impl_;
  if (b.done) co_return Result(std::nullopt);
  switch (b.kind) {
    case Kind::Memory:
      if (b.buffered() == 0) {
        b.done = true;
        co_return Result(std::nullopt);
      }
      co_return Result(b.take_buffered());

    case Kind::File: {
      if (b.buffered() > 0) co_return Result(b.take_buffered());
      if (b.file_left == 0) {
        b.done = true;
        co_return Result(std::nullopt);
      }
      auto want = std::min<std::uint64_t>(b.frame, b.file_left);
      // A full budget fails the body at once instead of queueing. On success the permit passes to
      // read_on_blocking_pool, so no path below may release it again.
      if (!b.budget.try_acquire()) {
        b.done = true;
        co_return std::unexpected(IoError::custom(IoErrorKind::WouldBlock, std::string(kFileCapacityMessage)));
      }
      auto got = co_await read_on_blocking_pool(b.file, want, b.budget);
      if (!got) {
        b.done = true;
        co_return std::unexpected(got.error());
      }
      // The file ended while file_left was still above zero, so the promised length cannot be met.
      // Reporting a normal end would hide the cut.
      if (got->empty()) {
        b.done = true;
        co_return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, std::string(kFileTruncatedMessage)));
      }
      // Subtracts what was read, not what was asked for, so a short read is made up by later
      // calls.
      b.file_left -= got->size();
      b.file_frame = std::move(*got);
      co_return Result(std::string_view(b.file_frame));
    }

    case Kind::Stream: {
      if (b.buffered() > 0) co_return Result(b.take_buffered());
      for (;;) {
        ChunkItem item = co_await b.chunks();
        if (!item) {
          b.done = true;
          co_return std::unexpected(item.error());
        }
        if (!*item) {
          b.done = true;
          // With a declared length of 10 and only 8 bytes streamed, the end of the source is an
          // error and not a normal finish.
          if (b.stream_length && b.streamed != *b.stream_length)
            co_return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, std::string(kStreamShortMessage)));
          co_return Result(std::nullopt);
        }
        std::string& piece = **item;
        if (piece.empty()) continue;
        const std::uint64_t bound = b.stream_length ? *b.stream_length : b.stream_limit;
        // streamed never exceeds bound, so the subtraction cannot wrap. With a length of 10 and 8
        // already streamed, a 3-byte piece is refused because only 2 remain. The whole piece is
        // dropped, not trimmed.
        if (piece.size() > bound - b.streamed) {
          b.done = true;
          co_return std::unexpected(invalid_data(kResponseLimitMessage));
        }
        b.streamed += piece.size();
        // A piece larger than one frame stays in data, and the buffered check at the top serves
        // the rest before the source is asked again.
        b.data = std::move(piece);
        b.pos = 0;
        co_return Result(b.take_buffered());
      }
    }

    case Kind::Events: {
      if (b.buffered() > 0) co_return Result(b.take_buffered());
      auto ex = co_await asio::this_coro::executor;
      // Started on the first call because only then is an executor at hand. The source moves into
      // the pump, so this must happen only once.
      if (!b.pump) {
        b.pump = std::make_shared<EventPump>(ex);
        asio::co_spawn(ex, pump_events(b.pump, std::move(b.source)),
                       asio::bind_cancellation_slot(b.pump->stop.slot(), asio::detached));
      }
      if (!b.timer) b.timer.emplace(ex);
      b.timer->expires_at(b.keepalive_due);
      // Whichever finishes first cancels the other. A cancelled receive leaves the pump and its
      // source read running. as_tuple turns errors into values, because || would otherwise treat a
      // thrown error as a loss and go on waiting for the other side.
      auto outcome = co_await (b.pump->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               b.timer->async_wait(asio::as_tuple(asio::use_awaitable)));
      b.data.clear();
      b.pos = 0;
      if (outcome.index() == 1) {
        // A line starting with a colon is a comment in the event stream format, so clients ignore
        // it while the connection still sees traffic.
        b.data = ":\n\n";
        b.keepalive_due = saturating_after(Clock::now(), b.keepalive);
        co_return Result(b.take_buffered());
      }
      auto [ec, item] = std::move(std::get<0>(outcome));
      if (ec || !item) {
        b.done = true;
        co_return Result(std::nullopt);
      }
      if (!item->has_value()) {
        b.done = true;
        co_return std::unexpected(item->error());
      }
      const std::string& text = **item;
      // Measures the text before framing, so the added "data: " prefixes do not count. Text of
      // exactly event_limit bytes passes.
      if (text.size() > b.event_limit) {
        b.done = true;
        co_return std::unexpected(invalid_data(kSseLimitMessage));
      }
      b.data = frame_event(text);
      // Each event pushes the deadline back, so keepalives go out only after a full quiet
      // interval.
      b.keepalive_due = saturating_after(Clock::now(), b.keepalive);
      co_return Result(b.take_buffered());
    }
  }
  co_return Result(std::nullopt);
}

}  // namespace hosket_api::http_server::body
