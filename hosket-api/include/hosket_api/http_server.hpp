#pragma once
// The bounded HTTP/1.1 server: one TCP listener, one task per connection (at
// most `max_connections` at once), each request's body read in full before
// the handler runs, and every size and time bounded by one validated
// `Limits` value. It knows nothing of routes or authentication. While every
// slot is taken, a connection waiting to be accepted takes the slot of the
// one that has waited longest for its peer (between requests, or still
// sending its request), so that idle sockets cannot hold the server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/http_server/body.hpp"
#include "hosket_api/http_server/diagnostics.hpp"
#include "hosket_api/http_server/header_map.hpp"
#include "hosket_api/http_server/target.hpp"
#include "vorn_base/io_error.hpp"

namespace hosket_api::http_server {

using vorn_base::IoError;
using vorn_base::IoErrorKind;
using body::ReadBudget;
using body::ServerBody;

inline constexpr std::uint64_t kGiB = 1073741824;
inline constexpr std::uint64_t kTiB = 1099511627776;
inline constexpr std::uint64_t kMiB = 1048576;

inline constexpr std::uint64_t kMaxConnections = 65536;
inline constexpr std::uint64_t kMaxRequestBodyBytes = kGiB;
inline constexpr std::uint64_t kMaxResponseBodyBytes = kGiB;
inline constexpr std::uint64_t kMaxFileResponseBytes = kTiB;
inline constexpr std::uint64_t kMinBodyChunkBytes = 1024;
inline constexpr std::uint64_t kMaxBodyChunkBytes = 65536;
inline constexpr std::uint64_t kMaxSseEventBytes = kMiB;
// The smallest read buffer the request parser works with.
inline constexpr std::uint64_t kMinReadBufferBytes = 8192;
inline constexpr std::uint64_t kMaxReadBufferBytes = kMiB;
inline constexpr std::uint64_t kMaxRequestHeaders = 1024;
inline constexpr std::uint64_t kMaxResponseHeaders = 1024;
inline constexpr std::uint64_t kMaxResponseHeaderBytes = kMiB;
inline constexpr std::chrono::seconds kMaxDuration{31536000};  // 365 days

inline constexpr std::string_view kInvalidLimitsMessage = "invalid HTTP server limits";

// Everything a server may spend. Defaults are the dashboard's values.
struct Limits {
  std::uint64_t max_connections = 64;
  std::uint64_t max_request_body_bytes = 65536;
  std::uint64_t max_response_body_bytes = 8 * kMiB;
  std::uint64_t max_file_response_bytes = 16 * kGiB;
  std::uint64_t body_chunk_bytes = 65536;
  std::uint64_t max_sse_event_bytes = 65536;
  std::uint64_t max_read_buffer_bytes = 32768;
  std::uint64_t max_request_headers = 100;
  std::uint64_t max_response_headers = 100;
  std::uint64_t max_response_header_bytes = 32768;
  std::chrono::nanoseconds header_read_timeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds body_read_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds handler_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds write_stall_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds connection_lifetime{std::chrono::seconds(43200)};

  // Every field within its range, else invalid-input "invalid HTTP server limits".
  [[nodiscard]] std::expected<void, IoError> validate() const;
};

// True when the header lines fit the response header count and byte limits
// (each line counted as name + value + 4 bytes).
bool headers_fit(const HeaderMap& headers, const Limits& limits);

// One request, read in full, as a handler receives it.
class Request {
 public:
  // The parts as read; the target text is the URI written out again.
  Request(std::string method, target::Uri uri, HeaderMap headers, std::string body);

  // The method as the client sent it (case kept).
  const std::string& method() const { return method_; }
  // The target re-serialised from its parsed form.
  const std::string& target() const { return target_; }
  // The parsed target.
  const target::Uri& uri() const { return uri_; }
  // Every header line as received, in order.
  const HeaderMap& headers() const { return headers_; }
  // The whole body, within the server's body limit.
  const std::string& body() const { return body_; }

  // The path without the query: "/" when an origin or absolute target has an
  // empty path, the empty text for an authority-form target.
  std::string_view path() const;
  // The text after the first "?", possibly empty; nothing without "?".
  std::optional<std::string_view> query() const { return uri_.query(); }
  // The query's name=value pairs; none without a query.
  target::QueryPairs query_pairs() const;
  // The first value of the header, matched without regard to case; nothing
  // when absent or when the name is not a valid header name.
  std::optional<std::string_view> header(std::string_view name) const;

 private:
  std::string method_;
  target::Uri uri_;
  std::string target_;
  HeaderMap headers_;
  std::string body_;
};

class Response {
 public:
  // A response with an in-memory body: "invalid final HTTP status" outside
  // 200..=599, "HTTP status does not permit response content" for 204, 205 and
  // 304 with a body (both invalid-input).
  [[nodiscard]] static std::expected<Response, IoError> create(std::uint16_t status, std::string body);
  // A response whose body is the byte stream of `source` (ServerBody::stream):
  // "invalid final HTTP status" outside 200..=599, "HTTP status does not
  // permit response content" for 204, 205 and 304.
  [[nodiscard]] static std::expected<Response, IoError> streamed(std::uint16_t status, body::ChunkSource source,
                                                   std::optional<std::uint64_t> length);
  // A 200 event stream ("content-type: text/event-stream", "cache-control:
  // no-cache"); the keepalive comment ":\n\n" follows each quiet period.
  // "invalid SSE keepalive" for a zero period or one over 365 days; must be
  // called inside the runtime.
  [[nodiscard]] static std::expected<Response, IoError> event_stream(body::EventSource source,
                                                       std::chrono::nanoseconds keepalive);
  // An answer of the server itself: the status, no headers, an empty body.
  static Response empty(std::uint16_t status);

  // Appends a header (a same-named one stays). Framing headers are refused
  // with invalid-input "HTTP framing header is transport-owned"; an invalid
  // name or value fails with kind other.
  [[nodiscard]] std::expected<Response, IoError> with_header(std::string_view name, std::string_view value) &&;

  // Makes this the connection's last answer: the server closes the
  // connection once it is written.
  void close_after() { close_after_ = true; }
  bool closes_after() const { return close_after_; }

  // The status it was made with (200 to 599 unless made by `empty`).
  std::uint16_t status() const { return status_; }
  // The headers added so far (the server adds the framing ones).
  const HeaderMap& headers() const { return headers_; }
  // The same, to change them in place; `with_header`'s checks do not apply.
  HeaderMap& headers() { return headers_; }
  // The body, for the server to send.
  ServerBody& body() { return body_; }

 private:
  Response(std::uint16_t status, ServerBody body) : status_(status), body_(std::move(body)) {}
  std::uint16_t status_;
  HeaderMap headers_;
  ServerBody body_;
  bool close_after_ = false;
};

// A bound socket address.
struct SocketAddr {
  std::string ip;
  std::uint16_t port = 0;
  // "IP:PORT", an IPv6 address in brackets.
  std::string to_string() const;
};

// A handler: called once per request on its own copy.
using Handler = std::function<async_engine::Async<Response>(Request)>;

class Server {
 public:
  // Validates the limits, then binds a TCP listener on "HOST:PORT" (port 0
  // picks one). Errors of the operating system pass through unchanged.
  static async_engine::Async<std::expected<Server, IoError>> bind(std::string address, Limits limits);

  // Takes over the listener.
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // The address the listener is bound to (the port picked for port 0).
  [[nodiscard]] std::expected<SocketAddr, IoError> local_addr() const;
  // The validated limits it was bound with.
  const Limits& limits() const;
  // The counters shared by the accept loop and the connections.
  std::shared_ptr<const diagnostics::Counters> counters() const;

  // Adds a header that every response of this server carries, replacing an
  // earlier one of that name; "server response headers exceed limits" when
  // the default headers no longer fit the limits.
  [[nodiscard]] std::expected<Server, IoError> with_response_header(std::string_view name, std::string_view value) &&;

  // Serves until the listener fails, returning that error. Dropping the task
  // that runs it drops every connection.
  async_engine::Async<IoError> serve(Handler handler) &&;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  static async_engine::Async<IoError> run(Server server, Handler handler);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hosket_api::http_server
