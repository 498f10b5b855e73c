// The HTTP/1.1 server: accept loop, connection tasks and per-request dispatch.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "hosket_api/http_server.hpp"
#include "hosket_api/http_server/transport.hpp"

namespace hosket_api::http_server {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using diagnostics::Counter;
template <class T>
using Async = async_engine::Async<T>;

// Longest request target; a longer one is answered 414.
constexpr std::size_t kMaxTargetBytes = 65534;
// After an error answer the server reads and discards what the peer still
// sends, for at most this long and this many bytes, so that closing the
// socket does not reset the connection before the answer is read.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1048576;
// While every slot is being served, how often the accept loop looks again
// for a connection that ended or began to wait for its peer.
constexpr auto kCapacityRecheck = std::chrono::milliseconds(50);

Clock::time_point saturating_after(std::chrono::nanoseconds d) {
  auto now = Clock::now();
  auto step = std::chrono::duration_cast<Clock::duration>(d);
  if (step > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + step;
}

IoError io_error(const ErrorCode& ec) {
  if (ec.category() == asio::error::get_system_category() || ec.category() == boost::system::system_category())
    return IoError::from_errno(ec.value());
  return IoError::custom(IoErrorKind::Other, ec.message());
}

// Accept errors after which the listener is still good: a connection that
// went away in the backlog, an interrupted call, a network error of the
// pending connection.
bool accept_retryable(int err) {
  switch (err) {
    case ECONNABORTED: case EPROTO: case EINTR: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ECONNRESET: case ETIMEDOUT:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// The "date" header value, formatted once per second per thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

// The request parser: the head into method, target and header map, the body
// into one string; the field count bounded.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(std::uint64_t max_fields) : max_fields_(max_fields) {}

  std::string method;
  std::string target;
  int version = 11;
  HeaderMap headers;
  std::string body;
  bool too_many_fields = false;
  bool target_too_long = false;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method_text, boost::beast::string_view target_text,
                       int v, boost::beast::error_code& ec) override {
    if (target_text.size() > kMaxTargetBytes) {
      target_too_long = true;
      ec = bhttp::error::bad_target;
      return;
    }
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    if (++fields_ > max_fields_) {
      too_many_fields = true;
      ec = bhttp::error::header_limit;
      return;
    }
    headers.append(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
    if (length) body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(boost::beast::string_view s, boost::beast::error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, boost::beast::error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::uint64_t max_fields_;
  std::uint64_t fields_ = 0;
};

// What every connection of one server shares.
struct Shared {
  Limits limits;
  std::shared_ptr<diagnostics::Counters> counters;
  std::shared_ptr<const HeaderMap> defaults;
  ReadBudget budget;
  Handler handler;
};

enum class Fill { Data, Eof, TimedOut, Full, Error };

// What the accept loop sees of one connection: since when it has been
// waiting for its peer (for a request, the rest of one, or the end of a
// closing exchange), or 0 while the server is working for it.
struct Slot {
  std::atomic<Clock::rep> waiting_since{0};
  void waiting() { waiting_since.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count())); }
  void serving() { waiting_since.store(0); }
  void waiting_at(Clock::time_point since) {
    waiting_since.store(std::max<Clock::rep>(1, since.time_since_epoch().count()));
  }
};
enum class Outcome { Completed, Failed };

// One connection's socket, read buffer and the one timer that bounds its
// reads (header and body deadlines) and stalled writes.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, const asio::any_io_executor& ex, const Limits& limits)
      : sock(std::move(s)), strand(ex), timer(ex), buf(limits.max_read_buffer_bytes), stall(limits.write_stall_timeout) {}

  tcp::socket sock;
  asio::any_io_executor strand;
  asio::steady_timer timer;
  bool timed_out = false;
  std::uint64_t generation = 0;
  std::vector<char> buf;
  std::size_t begin = 0;
  std::size_t end = 0;
  // The write-progress guard's deadline, armed while a write cannot move.
  std::chrono::nanoseconds stall;
  std::optional<Clock::time_point> stall_deadline;
  Clock::time_point stall_since{};
  // What the accept loop sees of this connection: a write that cannot move
  // waits for its peer to read, as a read waits for it to send, so a peer
  // that sends requests and never reads the answers is the first to give
  // way at capacity like one that sends nothing.
  std::shared_ptr<Slot> slot;

  // Cancels the socket's operations at `deadline` unless disarmed first.
  void arm(Clock::time_point deadline) {
    timed_out = false;
    timer.expires_at(deadline);
    auto gen = ++generation;
    timer.async_wait(asio::bind_executor(strand, [self = shared_from_this(), gen](ErrorCode ec) {
      if (ec || gen != self->generation) return;
      self->timed_out = true;
      ErrorCode ignored;
      self->sock.cancel(ignored);
    }));
  }
  void disarm() {
    ++generation;
    timer.cancel();
  }

  std::string_view buffered() const { return {buf.data() + begin, end - begin}; }

  // Reads more bytes into the buffer before `deadline`.
  Async<Fill> fill(Clock::time_point deadline) {
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == buf.size()) co_return Fill::Full;
    ErrorCode ec;
    std::size_t n = sock.read_some(asio::buffer(buf.data() + end, buf.size() - end), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (Clock::now() >= deadline) co_return Fill::TimedOut;
      arm(deadline);
      auto [ec2, n2] = co_await sock.async_read_some(asio::buffer(buf.data() + end, buf.size() - end),
                                                      asio::as_tuple(asio::use_awaitable));
      bool late = timed_out;
      disarm();
      if (late) co_return Fill::TimedOut;
      if (ec2 == asio::error::operation_aborted) throw boost::system::system_error(ec2);
      ec = ec2;
      n = n2;
    }
    if (ec == asio::error::eof) co_return Fill::Eof;
    if (ec) co_return Fill::Error;
    end += n;
    co_return Fill::Data;
  }

  // Writes every byte of `buffers` under the write-progress guard: a write
  // that cannot move for the stall duration fails with the stall error.
  Async<std::expected<void, IoError>> write_all(std::vector<asio::const_buffer> buffers) {
    std::size_t first = 0;
    while (first < buffers.size()) {
      if (buffers[first].size() == 0) {
        ++first;
        continue;
      }
      if (stall_deadline && Clock::now() >= *stall_deadline) co_return std::unexpected(transport::stalled());
      ErrorCode ec;
      std::size_t n = sock.write_some(std::span(buffers).subspan(first), ec);
      if (!ec && n > 0) {
        stall_deadline.reset();
        while (n > 0) {
          auto take = std::min(n, buffers[first].size());
          buffers[first] += take;
          n -= take;
          if (buffers[first].size() == 0) ++first;
        }
        continue;
      }
      if (!ec) co_return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(io_error(ec));
      if (!stall_deadline) {
        stall_since = Clock::now();
        stall_deadline = saturating_after(stall);
      }
      arm(*stall_deadline);
      // Waiting since the write stopped moving.
      const bool marked = slot && slot->waiting_since.load() == 0;
      if (marked) slot->waiting_at(stall_since);
      auto [ec2] = co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (marked) slot->serving();
      bool late = timed_out;
      disarm();
      if (late) co_return std::unexpected(transport::stalled());
      if (ec2 == asio::error::operation_aborted) throw boost::system::system_error(ec2);
      if (ec2) co_return std::unexpected(io_error(ec2));
    }
    co_return std::expected<void, IoError>{};
  }

  std::expected<void, IoError> flush() {
    if (stall_deadline && Clock::now() >= *stall_deadline) return std::unexpected(transport::stalled());
    stall_deadline.reset();
    return {};
  }

  // Ends the sending side and, after an error answer, lets the peer's
  // remaining bytes drain for a moment before the socket closes.
  Async<void> close(bool linger) {
    ErrorCode ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    if (linger) {
      auto deadline = Clock::now() + kLingerTime;
      std::size_t drained = 0;
      while (drained < kLingerBytes) {
        begin = end = 0;
        auto r = co_await fill(deadline);
        if (r != Fill::Data) break;
        drained += end;
      }
    }
    sock.close(ignored);
  }
};

// The status line and headers of a response; `length` is the body length for
// Content-Length framing, nothing for chunked (or close-delimited) framing.
std::string response_head(std::uint16_t status, const HeaderMap& headers, std::optional<std::uint64_t> length,
                          bool chunked, bool keep_alive, int version) {
  std::string head;
  head.reserve(256);
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!headers.contains("date")) {
    head += "date: ";
    head += http_date();
    head += "\r\n";
  }
  bool no_content = status == 204 || status == 304;
  if (length && !no_content) {
    head += "content-length: ";
    head += std::to_string(*length);
    head += "\r\n";
  } else if (chunked) {
    head += "transfer-encoding: chunked\r\n";
  }
  if (!keep_alive) head += "connection: close\r\n";
  else if (version == 10) head += "connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

std::vector<asio::const_buffer> one_buffer(std::string_view s) { return {asio::buffer(s.data(), s.size())}; }

class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, std::shared_ptr<Conn> conn, std::shared_ptr<Slot> slot)
      : s_(std::move(shared)), c_(std::move(conn)), slot_(std::move(slot)) {}

  Async<Outcome> run() {
    for (;;) {
      slot_->waiting();
      RequestParser p(s_->limits.max_request_headers);
      p.header_limit(static_cast<std::uint32_t>(s_->limits.max_read_buffer_bytes));
      p.body_limit(s_->limits.max_request_body_bytes);
      p.eager(false);

      // The head, within the header read timeout.
      auto head_deadline = saturating_after(s_->limits.header_read_timeout);
      bool body_too_large = false;
      for (;;) {
        if (c_->end > c_->begin) {
          boost::beast::error_code ec;
          auto data = c_->buffered();
          std::size_t n = p.put(asio::buffer(data.data(), data.size()), ec);
          c_->begin += n;
          if (!ec && p.is_header_done()) break;
          if (ec == bhttp::error::body_limit) {
            body_too_large = true;
            break;
          }
          if (ec && ec != bhttp::error::need_more) {
            std::uint16_t status = p.target_too_long                                    ? 414
                                   : (p.too_many_fields || ec == bhttp::error::header_limit) ? 431
                                                                                        : 400;
            co_await answer_and_close(status);
            co_return Outcome::Failed;
          }
        }
        bool idle = c_->end == c_->begin && !p.got_some();
        auto r = co_await c_->fill(head_deadline);
        if (r == Fill::Data) continue;
        if (r == Fill::Full) {
          co_await answer_and_close(431);
          co_return Outcome::Failed;
        }
        if (r == Fill::Eof && idle) {
          co_await c_->close(false);
          co_return Outcome::Completed;
        }
        co_await c_->close(false);
        co_return Outcome::Failed;
      }

      int version = p.version;
      bool keep_alive = !body_too_large && p.keep_alive();

      std::optional<Response> answer;
      if (body_too_large) {
        diagnostics::increment(*s_->counters, Counter::body_rejected);
        answer = Response::empty(413);
      }

      auto uri = target::Uri::parse(p.target);
      // A request names one host: with two, which one it meant is anyone's guess.
      if (!answer && (!uri || p.headers.get_all("host").size() > 1)) {
        co_await answer_and_close(400);
        co_return Outcome::Failed;
      }
      bool head_method = p.method == "HEAD";

      if (!answer) {
        if (version >= 11 && !p.is_done()) {
          auto expect = p.headers.get("expect");
          if (expect && lower_header_name(*expect) == "100-continue") {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!co_await c_->write_all(one_buffer(kContinue))) {
              co_await c_->close(false);
              co_return Outcome::Failed;
            }
          }
        }
        // The body, within the body read timeout.
        auto body_deadline = saturating_after(s_->limits.body_read_timeout);
        p.eager(true);
        while (!p.is_done() && !answer) {
          if (c_->end > c_->begin) {
            boost::beast::error_code ec;
            auto data = c_->buffered();
            std::size_t n = p.put(asio::buffer(data.data(), data.size()), ec);
            c_->begin += n;
            if (!ec) continue;
            if (ec != bhttp::error::need_more) {
              diagnostics::increment(*s_->counters, Counter::body_rejected);
              answer = Response::empty(ec == bhttp::error::body_limit ? 413 : 400);
              break;
            }
          }
          auto r = co_await c_->fill(body_deadline);
          if (r == Fill::Data) continue;
          if (r == Fill::TimedOut) {
            diagnostics::increment(*s_->counters, Counter::body_timed_out);
            answer = Response::empty(408);
          } else {
            diagnostics::increment(*s_->counters, Counter::body_rejected);
            answer = Response::empty(400);
          }
        }
        if (answer) keep_alive = false;
      }

      slot_->serving();
      if (!answer) {
        Request request(std::move(p.method), std::move(*uri), std::move(p.headers), std::move(p.body));
        Handler handler = s_->handler;
        auto produced = co_await async_engine::timeout_at(
            async_engine::Deadline::at(saturating_after(s_->limits.handler_timeout)), handler(std::move(request)));
        if (produced) {
          answer.emplace(std::move(*produced));
        } else {
          diagnostics::increment(*s_->counters, Counter::handler_timed_out);
          answer = Response::empty(504);
        }
      }

      auto ok = co_await respond(std::move(*answer), head_method, version, keep_alive);
      if (!ok) {
        co_await c_->close(false);
        co_return Outcome::Failed;
      }
      if (!keep_alive) {
        const bool linger = c_->end > c_->begin || !p.is_done();
        if (linger) slot_->waiting();
        co_await c_->close(linger);
        co_return Outcome::Completed;
      }
    }
  }

 private:
  // The server's own answer to a request head it could not take: the status,
  // the headers every answer carries, an empty body, and the connection
  // closes.
  Async<void> answer_and_close(std::uint16_t status) {
    slot_->serving();
    auto head = response_head(status, *s_->defaults, 0, false, false, 11);
    (void)co_await c_->write_all(one_buffer(head));
    slot_->waiting();
    co_await c_->close(true);
  }

  // Checks, completes and writes one response; false when the connection failed.
  Async<bool> respond(Response response, bool head_method, int version, bool& keep_alive) {
    const Limits& limits = s_->limits;
    if (response.closes_after()) keep_alive = false;
    if (!headers_fit(response.headers(), limits) || !response.body().configure(limits)) {
      diagnostics::increment(*s_->counters, Counter::response_rejected);
      response = Response::empty(500);
      (void)response.body().configure(limits);
    }
    response.body().set_read_budget(s_->budget);
    if (!s_->defaults->empty()) {
      for (const auto& [name, value] : *s_->defaults) response.headers().remove(name);
      for (const auto& [name, value] : *s_->defaults) response.headers().append(name, value);
      if (!headers_fit(response.headers(), limits)) {
        diagnostics::increment(*s_->counters, Counter::response_rejected);
        response = Response::empty(500);
        (void)response.body().configure(limits);
        response.headers() = *s_->defaults;
      }
    }

    auto& body = response.body();
    auto length = body.size_hint();
    bool chunked = !length && version >= 11;
    if (!length && version < 11) keep_alive = false;  // the end of the body is the end of the connection
    auto head = response_head(response.status(), response.headers(), length, chunked, keep_alive, version);
    bool no_body = head_method || response.status() == 204 || response.status() == 304;

    if (no_body) {
      auto w = co_await c_->write_all(one_buffer(head));
      co_return w.has_value() && c_->flush().has_value();
    }

    // A body of known length goes out with its head in one write when it is
    // ready at once; an event stream's head goes out before its first event.
    bool head_sent = false;
    if (chunked) {
      if (!co_await c_->write_all(one_buffer(head))) co_return false;
      head_sent = true;
    }
    for (;;) {
      auto frame = co_await body.next_frame();
      if (!frame) co_return false;  // the body failed: the connection ends
      std::vector<asio::const_buffer> out;
      out.reserve(4);
      if (!head_sent) out.push_back(asio::buffer(head));
      head_sent = true;
      std::string chunk_head;
      if (!*frame) {
        static constexpr std::string_view kLastChunk = "0\r\n\r\n";
        if (chunked) out.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
        if (!out.empty() && !co_await c_->write_all(std::move(out))) co_return false;
        co_return c_->flush().has_value();
      }
      auto data = **frame;
      if (chunked) {
        chunk_head = fmt::format("{:x}\r\n", data.size());
        out.push_back(asio::buffer(chunk_head));
        out.push_back(asio::buffer(data.data(), data.size()));
        out.push_back(asio::buffer("\r\n", 2));
      } else {
        out.push_back(asio::buffer(data.data(), data.size()));
      }
      if (!co_await c_->write_all(std::move(out))) co_return false;
    }
  }

  std::shared_ptr<Shared> s_;
  std::shared_ptr<Conn> c_;
  std::shared_ptr<Slot> slot_;
};

// One connection task: serves requests until the connection ends, within the
// connection's lifetime, and reports its id when it is gone.
Async<void> connection_task(std::shared_ptr<Shared> shared, tcp::socket socket, std::shared_ptr<Slot> slot,
                            std::uint64_t id, async_engine::Sender<std::uint64_t> finished) {
  struct Report {
    async_engine::Sender<std::uint64_t>& finished;
    std::uint64_t id;
    ~Report() { (void)finished.try_send(id); }
  } report{finished, id};
  auto& counters = *shared->counters;
  try {
    auto ex = co_await asio::this_coro::executor;
    ErrorCode ignored;
    socket.non_blocking(true, ignored);
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(std::move(socket), ex, shared->limits);
    conn->slot = slot;
    Connection connection(shared, conn, std::move(slot));
    auto lifetime = std::chrono::duration_cast<Clock::duration>(shared->limits.connection_lifetime);
    bool bounded = lifetime <= Clock::time_point::max() - Clock::now();
    Outcome outcome;
    if (bounded) {
      auto r = co_await async_engine::timeout_at(async_engine::Deadline::at(Clock::now() + lifetime), connection.run());
      if (!r) {
        diagnostics::increment(counters, Counter::expired);
        conn->disarm();
        conn->sock.close(ignored);
        co_return;
      }
      outcome = *r;
    } else {
      outcome = co_await connection.run();
    }
    conn->disarm();
    diagnostics::increment(counters, outcome == Outcome::Completed ? Counter::completed : Counter::failed);
  } catch (...) {
    diagnostics::increment(counters, Counter::aborted);
    throw;
  }
}

// A connection task with what the accept loop sees of it.
struct Live {
  async_engine::Task<void> task;
  std::shared_ptr<Slot> slot;
};

// True when a connection waits in the listener's queue.
bool queue_waiting(tcp::acceptor& acceptor) {
  pollfd p{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Closes the connection that has waited longest for its peer; false when
// the server is working for every one of them.
bool evict_longest_waiting(std::unordered_map<std::uint64_t, Live>& live, diagnostics::Counters& counters) {
  auto oldest = live.end();
  Clock::rep since = 0;
  for (auto it = live.begin(); it != live.end(); ++it) {
    const auto w = it->second.slot->waiting_since.load();
    if (w != 0 && (oldest == live.end() || w < since)) {
      oldest = it;
      since = w;
    }
  }
  if (oldest == live.end()) return false;
  live.erase(oldest);  // dropping its task aborts it, which closes the socket
  diagnostics::increment(counters, Counter::evicted);
  return true;
}

}  // namespace

struct Server::Impl {
  Impl(tcp::acceptor a, Limits l)
      : acceptor(std::move(a)),
        limits(l),
        counters(std::make_shared<diagnostics::Counters>()),
        defaults(std::make_shared<HeaderMap>()),
        budget(ReadBudget::create(static_cast<std::size_t>(l.max_connections))) {
    for (auto& c : *counters) c.store(0);
  }
  tcp::acceptor acceptor;
  Limits limits;
  std::shared_ptr<diagnostics::Counters> counters;
  std::shared_ptr<const HeaderMap> defaults;
  ReadBudget budget;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Async<std::expected<Server, IoError>> Server::bind(std::string address, Limits limits) {
  if (auto ok = limits.validate(); !ok) co_return std::unexpected(ok.error());
  auto ex = co_await asio::this_coro::executor;
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    co_return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "invalid socket address"));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec && rec != asio::error::host_not_found && rec != asio::error::host_not_found_try_again &&
      rec != asio::error::no_data)
    co_return std::unexpected(io_error(rec));
  if (rec || endpoints.empty())
    co_return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "could not resolve to any address"));
  std::optional<IoError> last;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(ex);
    ErrorCode ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = io_error(ec);
      continue;
    }
    co_return Server(std::make_unique<Impl>(std::move(acceptor), limits));
  }
  co_return std::unexpected(*last);
}

std::expected<SocketAddr, IoError> Server::local_addr() const {
  ErrorCode ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  return SocketAddr{ep.address().to_string(), ep.port()};
}

const Limits& Server::limits() const { return impl_->limits; }

std::shared_ptr<const diagnostics::Counters> Server::counters() const { return impl_->counters; }

std::expected<Server, IoError> Server::with_response_header(std::string_view name, std::string_view value) && {
  auto scratch = Response::empty(200);
  auto checked = std::move(scratch).with_header(name, value);
  if (!checked) return std::unexpected(checked.error());
  const auto& [lname, lvalue] = *checked->headers().begin();
  // Copy first when someone else still shares the map.
  auto map = std::make_shared<HeaderMap>(*impl_->defaults);
  map->insert(lname, lvalue);
  if (!headers_fit(*map, impl_->limits))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "server response headers exceed limits"));
  impl_->defaults = std::move(map);
  return std::move(*this);
}

Async<IoError> Server::serve(Handler handler) && { return run(std::move(*this), std::move(handler)); }

Async<IoError> Server::run(Server server, Handler handler) {
  auto impl = std::move(server.impl_);
  auto shared = std::make_shared<Shared>(
      Shared{impl->limits, impl->counters, impl->defaults, impl->budget, std::move(handler)});
  auto max = static_cast<std::size_t>(impl->limits.max_connections);
  // Evicted connections report their end too, after they left the map.
  auto [finished_tx, finished_rx] = async_engine::channel<std::uint64_t>(2 * max);
  // Dropping this map, when serve ends or its task is aborted, aborts every
  // connection task.
  std::unordered_map<std::uint64_t, Live> live;
  std::uint64_t next_id = 0;
  for (;;) {
    while (auto done = finished_rx.try_recv()) live.erase(*done);
    if (live.size() >= max) {
      // At capacity a connection in the listen queue takes the slot of the
      // one that has waited longest for its peer. While the server works for
      // every connection, the queue waits until one ends.
      if (!(queue_waiting(impl->acceptor) && evict_longest_waiting(live, *impl->counters))) {
        auto done = co_await async_engine::timeout(kCapacityRecheck, finished_rx.recv());
        if (done && *done) live.erase(**done);
        std::erase_if(live, [](const auto& entry) { return entry.second.task.is_finished(); });
        continue;
      }
    }
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (accept_retryable(ec.value())) continue;
      // Anything else, running out of descriptors among it, ends the server
      // and with it every connection.
      co_return io_error(ec);
    }
    diagnostics::increment(*impl->counters, Counter::accepted);
    auto id = next_id++;
    auto slot = std::make_shared<Slot>();
    slot->waiting();
    live.emplace(id, Live{async_engine::spawn(connection_task(shared, std::move(socket), slot, id, finished_tx)), slot});
  }
}

}  // namespace hosket_api::http_server
