#pragma once
// The request framing of the per-job Docker proxy: request heads read line
// by line within a byte limit, chunked bodies handed to a sink (collected or
// relayed with their framing as read), and Content-Length bodies relayed or
// collected. Every line read is bounded, so a peer that never sends a line
// end cannot make the proxy buffer without limit. Responses are never framed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_base/io_error.hpp"

namespace vorn_service::docker_proxy {

using vorn_base::IoError;

// Request line, blank lines before it, header lines and the ending blank line;
// and the headers of one head. What a real client sends is a few kilobytes
// (a build's registry credentials the most); the bounds keep what 64
// connections of a job can hold below a few tens of MiB.
inline constexpr std::size_t kMaxHeadBytes = 262144;
inline constexpr std::size_t kMaxHeaders = 256;
// A JSON body held in memory, whatever its framing. A container's command
// line and environment must fit the kernel's argument limit (2 MiB) in the
// container anyway; this leaves room for their JSON escaping.
inline constexpr std::size_t kMaxCreateBodyBytes = 4194304;
// Chunk data moved at a time, and engine bytes relayed per read.
inline constexpr std::size_t kCopyPieceBytes = 65536;
// One chunk-size or trailer line, and all trailer lines of one body.
inline constexpr std::size_t kMaxChunkLineBytes = 65536;
inline constexpr std::size_t kMaxTrailerBytes = 65536;
// The largest Content-Length the engine takes.
inline constexpr std::uint64_t kMaxContentLength = 9223372036854775807ull;
// The job-side read buffer.
inline constexpr std::size_t kReaderBufferBytes = 8192;

// An I/O error of kind other with the text: a request the proxy cannot read.
[[nodiscard]] IoError framing_error(std::string_view text);
// A request beyond one of the bounds above: an I/O error of kind
// file-too-large with the text.
[[nodiscard]] IoError oversize_error(std::string_view text);
// Whether `e` is one of the two above rather than an error of the streams.
[[nodiscard]] bool is_framing_error(const IoError& e);

// Bytes held for request bodies being read and the documents read from
// them, shared by the proxies of one process and each job's own share of
// it: a request that would pass either is answered "busy", never buffered.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  // Takes `n` bytes when they fit; nothing otherwise.
  [[nodiscard]] bool take(std::size_t n);
  void give(std::size_t n);
  std::size_t held() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> held_{0};
};

// The refusal of a request that the budget cannot hold.
inline constexpr std::string_view kBusyText = "the daemon is reading too many request bodies at once";

// The whole process's budget, and each job's share of it.
inline constexpr std::size_t kDaemonBodyBudgetBytes = 256ull << 20;
inline constexpr std::size_t kJobBodyBudgetBytes = 64ull << 20;
[[nodiscard]] MemoryBudget& daemon_body_budget();

// What reading a request costs, charged as it grows; false when it may
// not grow further (and nothing was taken).
class Charge {
 public:
  virtual ~Charge() = default;
  [[nodiscard]] virtual bool take(std::size_t n) = 0;
};

namespace detail {
inline thread_local Charge* current_charge = nullptr;
}  // namespace detail

// The calling thread's current charge (see ChargeScope); none outside one.
inline Charge* current_charge() { return detail::current_charge; }

// Makes `charge` the calling thread's current one for its lifetime, so that
// the body readers below and the JSON reader charge what they hold.
class ChargeScope {
 public:
  explicit ChargeScope(Charge& charge) : previous_(detail::current_charge) { detail::current_charge = &charge; }
  ~ChargeScope() { detail::current_charge = previous_; }
  ChargeScope(const ChargeScope&) = delete;
  ChargeScope& operator=(const ChargeScope&) = delete;

 private:
  Charge* previous_;
};

// What one request holds of a job's share and of the daemon's budget,
// given back when it ends.
class BudgetHold final : public Charge {
 public:
  BudgetHold(MemoryBudget& job, MemoryBudget& daemon) : job_(job), daemon_(daemon) {}
  ~BudgetHold() override { release(); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  // Takes `n` more bytes from both, or nothing and marks the hold exhausted;
  // what was reserved is used first.
  [[nodiscard]] bool take(std::size_t n) override;
  // Takes, at once, what the request is known to need, so that a request
  // either has all of it or none: requests that each held a part and waited
  // for the rest would spend the budget between them and none could finish.
  [[nodiscard]] bool reserve(std::size_t n);
  void release();
  bool exhausted() const { return exhausted_; }
  std::size_t held() const { return held_; }
  // The most it held at once.
  std::size_t peak() const { return peak_; }

 private:
  MemoryBudget& job_;
  MemoryBudget& daemon_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::size_t reserved_ = 0;  // taken and not yet used
  bool exhausted_ = false;
};

// A buffered reader over a blocking stream descriptor (not owned).
class BufferedReader {
 public:
  explicit BufferedReader(int fd, std::size_t capacity = kReaderBufferBytes);

  // Through the next "\n", or to the end of the stream; empty at the end.
  // Stops after `max` bytes without a line end and sets `cut`.
  [[nodiscard]] std::expected<std::string, IoError> read_line(std::size_t max, bool& cut);
  // Up to `n` bytes, buffered bytes first; 0 at the end of the stream.
  [[nodiscard]] std::expected<std::size_t, IoError> read_some(char* out, std::size_t n);
  // Exactly `n` bytes; an early end is an unexpected-eof error.
  [[nodiscard]] std::expected<void, IoError> read_exact(char* out, std::size_t n);
  // Bytes read from the stream and not yet handed out.
  std::string_view buffered() const { return std::string_view(buf_).substr(pos_, len_ - pos_); }
  void consume_buffered() { pos_ = len_; }
  int fd() const { return fd_; }

 private:
  [[nodiscard]] std::expected<bool, IoError> fill();
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Writes all of `bytes` to a blocking stream, retrying interrupted writes.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view bytes);

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, values trimmed

  // The Content-Length (ASCII case ignored): a plain decimal number, the
  // same in every Content-Length header; 0 without one. A value that is not
  // plain digits fails with "malformed Content-Length", two that differ
  // with "two Content-Length headers that differ".
  [[nodiscard]] std::expected<std::uint64_t, IoError> content_length() const;
  // Whether the first Transfer-Encoding names "chunked".
  bool chunked() const;
  // The first value of a header (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // The request line and every header not named in `skip`, each ending in
  // "\r\n"; the blank line that ends a head is the caller's.
  std::string encode(const std::vector<std::string_view>& skip = {}) const;
};

// The next head; nothing at the end of the job's requests.
[[nodiscard]] std::expected<std::optional<Head>, IoError> read_head(BufferedReader& in);

// Receives a chunked body: its data, and (for a relay) its framing lines.
class ChunkWrite {
 public:
  virtual ~ChunkWrite() = default;
  [[nodiscard]] virtual std::expected<void, IoError> data(std::string_view bytes) = 0;
  [[nodiscard]] virtual std::expected<void, IoError> framing(std::string_view line) = 0;
};

// Collects the data into `body` up to kMaxCreateBodyBytes ("create body too
// large"), charging its growth to the thread's current charge, if any
// ("the daemon is reading too many request bodies at once").
class ChunkSink final : public ChunkWrite {
 public:
  explicit ChunkSink(std::string& body) : body_(body) {}
  [[nodiscard]] std::expected<void, IoError> data(std::string_view bytes) override;
  [[nodiscard]] std::expected<void, IoError> framing(std::string_view) override { return {}; }

 private:
  std::string& body_;
};

// Relays framing lines and data to a stream exactly as read.
class RelaySink final : public ChunkWrite {
 public:
  explicit RelaySink(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<void, IoError> data(std::string_view bytes) override { return write_all(fd_, bytes); }
  [[nodiscard]] std::expected<void, IoError> framing(std::string_view line) override { return write_all(fd_, line); }

 private:
  int fd_;
};

[[nodiscard]] std::expected<void, IoError> read_chunked(BufferedReader& in, ChunkWrite& sink);
// Copies exactly `length` bytes to `out` ("request body ended early").
[[nodiscard]] std::expected<void, IoError> relay_body(BufferedReader& in, int out, std::uint64_t length);
// Reads exactly `length` bytes ("create body too large" above the limit),
// charged to the thread's current charge, if any, before any is read.
[[nodiscard]] std::expected<std::string, IoError> collect_body(BufferedReader& in, std::uint64_t length);

}  // namespace vorn_service::docker_proxy
