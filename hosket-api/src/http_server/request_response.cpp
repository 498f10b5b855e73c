// Limits, requests and responses of the HTTP server.

#include <algorithm>
#include <array>
#include <limits>

#include "hosket_api/http_server.hpp"

namespace hosket_api::http_server {
namespace {

// Response header names that belong to the transport's framing.
constexpr std::array<std::string_view, 8> kFramingHeaders = {
    "te", "upgrade", "trailer", "connection", "keep-alive", "content-length", "proxy-connection",
    "transfer-encoding"};

IoError invalid_input(std::string_view message) {
  return IoError::custom(IoErrorKind::InvalidInput, std::string(message));
}

// Zero and negative durations are refused; kMaxDuration itself is accepted.
bool duration_ok(std::chrono::nanoseconds d) { return d > std::chrono::nanoseconds::zero() && d <= kMaxDuration; }

}  // namespace

// All bounds are inclusive. The body, file and response header limits have no lower bound, so 0 is
// valid there and allows only empty content or no headers. One bad field rejects the whole set,
// without saying which.
std::expected<void, IoError> Limits::validate() const {
  bool sizes = max_connections >= 1 && max_connections <= kMaxConnections &&
               max_request_body_bytes <= kMaxRequestBodyBytes && max_response_body_bytes <= kMaxResponseBodyBytes &&
               max_file_response_bytes <= kMaxFileResponseBytes && body_chunk_bytes >= kMinBodyChunkBytes &&
               body_chunk_bytes <= kMaxBodyChunkBytes && max_sse_event_bytes >= 1 &&
               max_sse_event_bytes <= kMaxSseEventBytes && max_read_buffer_bytes >= kMinReadBufferBytes &&
               max_read_buffer_bytes <= kMaxReadBufferBytes && max_request_headers >= 1 &&
               max_request_headers <= kMaxRequestHeaders && max_response_headers <= kMaxResponseHeaders &&
               max_response_header_bytes <= kMaxResponseHeaderBytes;
  bool durations = duration_ok(header_read_timeout) && duration_ok(body_read_timeout) &&
                   duration_ok(handler_timeout) && duration_ok(write_stall_timeout) &&
                   duration_ok(connection_lifetime);
  if (!sizes || !durations) return std::unexpected(invalid_input(kInvalidLimitsMessage));
  return {};
}

// Counts each header as it appears in HTTP/1.1, with 4 extra bytes for ": " and the closing CRLF.
// Name "etag" with a 3-byte value counts as 11. The checks before each addition keep a huge total
// from wrapping round to a small one that would fit.
bool headers_fit(const HeaderMap& headers, const Limits& limits) {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [name, value] : headers) {
    ++lines;
    std::uint64_t line = name.size() + value.size();
    if (line > kMax - 4) return false;
    line += 4;
    if (bytes > kMax - line) return false;
    bytes += line;
  }
  return lines <= limits.max_response_headers && bytes <= limits.max_response_header_bytes;
}

// target_ is built from the stored uri_, as the parameter has been moved from by then. Members are
// initialised in the order the class declares them, so uri_ must be declared before target_.
Request::Request(std::string method, target::Uri uri, HeaderMap headers, std::string body)
    : method_(std::move(method)),
      uri_(std::move(uri)),
      target_(uri_.to_string()),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

std::string_view Request::path() const {
  auto p = uri_.path();
  if (!p.empty()) return p;
  // A target with only an authority, as CONNECT uses, has no path at all, so it stays empty. Any
  // other target with an empty path is read as "/".
  if (uri_.scheme().empty() && !uri_.authority().empty()) return {};
  return "/";
}

target::QueryPairs Request::query_pairs() const {
  auto q = uri_.query();
  return q ? target::QueryPairs(*q) : target::QueryPairs();
}

// An invalid name gives the same answer as a missing header.
std::optional<std::string_view> Request::header(std::string_view name) const {
  if (!is_valid_header_name(name)) return std::nullopt;
  return headers_.get(name);
}

// Accepts final statuses only, so 1xx is refused. 204, 205 and 304 pass as long as the body is
// empty.
std::expected<Response, IoError> Response::create(std::uint16_t status, std::string body) {
  if (status < 200 || status > 599) return std::unexpected(invalid_input("invalid final HTTP status"));
  if ((status == 204 || status == 205 || status == 304) && !body.empty())
    return std::unexpected(invalid_input("HTTP status does not permit response content"));
  return Response(status, ServerBody::bytes(std::move(body)));
}

std::expected<Response, IoError> Response::streamed(std::uint16_t status, body::ChunkSource source,
                                                  std::optional<std::uint64_t> length) {
  if (status < 200 || status > 599) return std::unexpected(invalid_input("invalid final HTTP status"));
  // Unlike create, this refuses these statuses outright, because whether a source will yield any
  // bytes is not known in advance.
  if (status == 204 || status == 205 || status == 304)
    return std::unexpected(invalid_input("HTTP status does not permit response content"));
  return Response(status, ServerBody::stream(std::move(source), length));
}

Response Response::empty(std::uint16_t status) { return Response(status, ServerBody::bytes({})); }

std::expected<Response, IoError> Response::event_stream(body::EventSource source, std::chrono::nanoseconds keepalive) {
  if (keepalive <= std::chrono::nanoseconds::zero() || keepalive > kMaxDuration)
    return std::unexpected(invalid_input("invalid SSE keepalive"));
  // Fails here when there is no current runtime, so the caller gets an error now and not a
  // response whose events could not be driven.
  auto runtime = async_engine::RuntimeHandle::current();
  if (!runtime) return std::unexpected(IoError::custom(IoErrorKind::Other, runtime.error().text()));
  Response r(200, ServerBody::events(std::move(source), keepalive));
  r.headers_.append("content-type", "text/event-stream");
  r.headers_.append("cache-control", "no-cache");
  return r;
}

// Consumes the response and returns it, so calls can be chained on a temporary. Fields are
// appended, so using a name twice sends two lines. Every check runs before the append, so a
// refused header leaves the list unchanged.
std::expected<Response, IoError> Response::with_header(std::string_view name, std::string_view value) && {
  if (!is_valid_header_name(name)) return std::unexpected(IoError::custom(IoErrorKind::Other, "invalid HTTP header name"));
  // Lower-cased before the search because kFramingHeaders holds lower-case names; "Content-Length"
  // is refused just like "content-length".
  auto lname = lower_header_name(name);
  if (std::find(kFramingHeaders.begin(), kFramingHeaders.end(), lname) != kFramingHeaders.end())
    return std::unexpected(invalid_input("HTTP framing header is transport-owned"));
  if (!is_valid_header_value(value))
    return std::unexpected(IoError::custom(IoErrorKind::Other, "failed to parse header value"));
  headers_.append(lname, std::string(value));
  return std::move(*this);
}

std::string SocketAddr::to_string() const {
  // A colon in the address means IPv6, which needs brackets to set it apart from the port: "::1"
  // with port 8080 gives "[::1]:8080".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

}  // namespace hosket_api::http_server
