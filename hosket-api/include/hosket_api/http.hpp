#pragma once
// The bounded outbound HTTP/1.1 client with TLS. Every exchange is bounded by
// size (URL, request body, header count and bytes, response body), by time
// (connect, read, one total deadline over all attempts and the body) and by a
// redirect policy that the client applies itself. Peer certificates and host
// names are always verified (TLS 1.2 or later); transport errors never carry
// the URL.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/http_server/header_map.hpp"
#include "vorn_base/io_error.hpp"

namespace hosket_api::http {

using vorn_base::IoError;
using vorn_base::IoErrorKind;
using HeaderMap = http_server::HeaderMap;

inline constexpr std::uint32_t kMaxRedirectsLimit = 32;
inline constexpr std::uint32_t kMaxHeadersLimit = 1024;
inline constexpr std::chrono::seconds kMaxTimeout{31536000};  // 365 days

struct ClientLimits {
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds total_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds read_timeout{std::chrono::seconds(10)};
  std::uint64_t max_request_bytes = 0;
  std::uint64_t max_url_bytes = 8192;
  std::uint64_t max_response_bytes = 1048576;
  std::uint64_t max_header_bytes = 16384;
  std::uint32_t max_headers = 64;
  std::uint32_t max_redirects = 0;
  // Whether a connection is kept open after an exchange for the next one to
  // the same origin (TLS peers still verified). Off: every exchange opens a
  // connection of its own and closes it.
  bool keep_alive = false;
};

// The client's idle transfer handles, each with the connections it keeps.
class ConnectionPool;
// What carries a client's streamed exchanges on a runtime's event loop, and
// one of them.
class StreamDriver;
struct StreamTransfer;
struct StreamSlot;

// Body bytes a streamed exchange holds in memory at most before it pauses
// the transfer, so that a reader that falls behind holds the peer back
// instead of filling memory.
inline constexpr std::size_t kStreamBufferBytes = 262144;

enum class ClientMethod { Get, Head, Post };

struct ClientRequest {
  ClientMethod method = ClientMethod::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// invalid-data with the given message: the error of every broken limit.
[[nodiscard]] IoError invalid(std::string_view message);

// A response whose body has been read in full within the limits.
struct BlockingResponse {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;

  // The first value of the header, matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

// The response of an asynchronous exchange: status and headers, and the
// body, which `into_bytes` hands over whole, or `next_chunk` piece by piece,
// within the body limit and the exchange's total deadline. Dropping a
// streamed response stops its transfer.
class Response {
 public:
  // The final status (after the redirects followed).
  std::uint16_t status() const { return status_; }
  // The final answer's headers, in order.
  const HeaderMap& headers() const { return headers_; }
  // The first value of the header, matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  // The body length that the answer's content-length declares, when it
  // declares one as a plain number.
  std::optional<std::uint64_t> declared_length() const;

  // The whole body; fails when the body broke a limit, the transport failed
  // while it was read, or the total deadline has passed.
  async_engine::Async<std::expected<std::string, IoError>> into_bytes() &&;
  // The next piece of the body, nothing at its end; fails as `into_bytes`
  // does, and that ends the body. A response read whole hands its body over
  // as one piece.
  async_engine::Async<std::expected<std::optional<std::string>, IoError>> next_chunk();

 private:
  friend class Client;
  static async_engine::Async<std::expected<std::string, IoError>> read_body(Response response);
  std::uint16_t status_ = 0;
  HeaderMap headers_;
  std::string body_;
  std::optional<IoError> body_error_;
  std::chrono::steady_clock::time_point deadline_{};
  bool failed_ = false;
  bool body_taken_ = false;

  // A streamed exchange, its transfer and the driver that carries it;
  // dropping it stops the transfer.
  class Stream {
   public:
    Stream() = default;
    Stream(std::shared_ptr<StreamDriver> driver, std::shared_ptr<StreamTransfer> transfer)
        : driver_(std::move(driver)), transfer_(std::move(transfer)) {}
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&& other) noexcept;
    ~Stream();
    explicit operator bool() const { return transfer_ != nullptr; }
    StreamDriver& driver() const { return *driver_; }
    StreamTransfer& transfer() const { return *transfer_; }

   private:
    void stop();
    std::shared_ptr<StreamDriver> driver_;
    std::shared_ptr<StreamTransfer> transfer_;
  };
  Stream stream_;
};

class Client {
 public:
  // Checks the limits: "HTTP redirect limit cannot exceed 32", "HTTP header
  // count limit cannot exceed 1024", "HTTP timeouts must be nonzero and at most
  // 365 days" (all invalid-data).
  [[nodiscard]] static std::expected<Client, IoError> create(const ClientLimits& limits);

  // The checked limits it was created with.
  const ClientLimits& limits() const { return limits_; }

  // One exchange with the client's redirect policy, run on the blocking pool.
  async_engine::Async<std::expected<Response, IoError>> execute(ClientRequest request) const;

  // The same exchange on the calling thread, body included.
  [[nodiscard]] std::expected<BlockingResponse, IoError> execute_blocking(ClientRequest request) const;

  // One exchange whose response is handed over as soon as its head has
  // come, its body then read as it arrives (`next_chunk`). At most
  // kStreamBufferBytes of the body wait in memory: while the reader is
  // behind, the transfer pauses. The answer is the first one, as it came (no
  // redirect is followed). The streamed exchanges of a client, and of its
  // copies, run on the event loop of the runtime that asks for them, with
  // no thread of their own; those on one runtime share its connections.
  async_engine::Async<std::expected<Response, IoError>> stream(ClientRequest request) const;

 private:
  explicit Client(const ClientLimits& limits);
  static async_engine::Async<std::expected<Response, IoError>> run(ClientLimits limits, ClientRequest request,
                                                                   std::shared_ptr<ConnectionPool> pool);
  ClientLimits limits_;
  std::shared_ptr<ConnectionPool> pool_;  // only with keep_alive
  std::shared_ptr<StreamSlot> streams_;
};

}  // namespace hosket_api::http
