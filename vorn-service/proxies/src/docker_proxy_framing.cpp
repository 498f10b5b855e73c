/*
 * Reads HTTP requests from a descriptor, moves their bodies on and bounds the size and memory they
 * may take. read_head leaves its BufferedReader at the first body byte, and Head tells whether the
 * body is chunked or has a length; read_chunked, relay_body or collect_body then takes it from
 * there. They must share that one reader, since it may already hold body bytes. Bodies kept in
 * memory are charged to the thread's current hold before their buffer grows; BudgetHold draws on a
 * job budget and a daemon budget together and gives back to both on release.
 */
#include "vorn_service/docker_proxy_framing.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "vorn_service/job_support.hpp"
#include "vorn_service/secret_store.hpp"
#include "vorn_base/text.hpp"

namespace vorn_service::docker_proxy {

namespace {

using vorn_base::IoErrorKind;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The text without trailing white space.
std::string_view trim_end(std::string_view s) {
  const std::string_view t = vorn_base::trim_white_space(s);
  // An empty result need not point into `s`, so it cannot serve for the offset below. Otherwise
  // leading white space is kept: "  GET " gives 2 + 3 = 5 characters.
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// An unsigned 64-bit number in `base`, with an optional leading "+".
std::optional<std::uint64_t> parse_number(std::string_view s, int base) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A line that the lossy conversion changes is refused. An empty string means that the stream has
// ended, as a blank line still carries its newline.
std::expected<std::string, IoError> text_line(BufferedReader& in, std::size_t max, bool& cut) {
  auto line = in.read_line(max, cut);
  if (line && job_support::lossy_utf8(*line) != *line)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return line;
}

}  // namespace

IoError framing_error(std::string_view text) { return IoError::custom(IoErrorKind::Other, std::string(text)); }
IoError oversize_error(std::string_view text) { return IoError::custom(IoErrorKind::FileTooLarge, std::string(text)); }
bool is_framing_error(const IoError& e) {
  // The stream's own errors carry the operating system's code; a line that
  // is not UTF-8 and an early end are the request's fault too.
  return !e.os_code && (e.kind == IoErrorKind::Other || e.kind == IoErrorKind::FileTooLarge ||
                        e.kind == IoErrorKind::InvalidData || e.kind == IoErrorKind::UnexpectedEof);
}

// The test and the addition must be one step, or two threads could both take the last of the room.
// A failed exchange reloads `now`, and the bound is tested again. With a capacity of 100 and 70
// held, 40 is refused because 70 > 60.
bool MemoryBudget::take(std::size_t n) {
  std::size_t now = held_.load();
  do {
    if (n > capacity_ || now > capacity_ - n) return false;
  } while (!held_.compare_exchange_weak(now, now + n));
  return true;
}
// Must match an earlier take: the subtraction is unchecked and would wrap.
void MemoryBudget::give(std::size_t n) { held_.fetch_sub(n); }
std::size_t MemoryBudget::held() const { return held_.load(); }

MemoryBudget& daemon_body_budget() {
  static MemoryBudget budget(kDaemonBodyBudgetBytes);
  return budget;
}

// Takes memory ahead of need, for later calls of take to spend. As take first spends what is
// already reserved, this tops the reserve up rather than adding to it: after reserve(100),
// reserve(150) charges 50 more and leaves 150 reserved.
bool BudgetHold::reserve(std::size_t n) {
  if (!take(n)) return false;
  reserved_ += n;
  return true;
}

// Spends the reserve first and draws only the rest from the budgets: with 60 reserved, take(100)
// charges 40. After one refusal `exhausted_` makes later calls fail unless the reserve covers
// them.
bool BudgetHold::take(std::size_t n) {
  const std::size_t used = std::min(n, reserved_);
  reserved_ -= used;
  n -= used;
  if (n == 0) return true;
  if (exhausted_) return false;
  if (!job_.take(n)) {
    exhausted_ = true;
    return false;
  }
  // Both budgets must carry the same `held_`, so the job's share goes back when the daemon's is
  // refused.
  if (!daemon_.take(n)) {
    job_.give(n);
    exhausted_ = true;
    return false;
  }
  held_ += n;
  peak_ = std::max(peak_, held_);
  return true;
}
void BudgetHold::release() {
  reserved_ = 0;
  if (held_ == 0) return;
  job_.give(held_);
  daemon_.give(held_);
  held_ = 0;
}

namespace {
// Charges `n` bytes to the thread's current hold, if any.
std::expected<void, IoError> charge(std::size_t n) {
  Charge* c = current_charge();
  if (c && !c->take(n)) return std::unexpected(framing_error(kBusyText));
  return {};
}
}  // namespace

BufferedReader::BufferedReader(int fd, std::size_t capacity) : fd_(fd), buf_(capacity, '\0') {}

// Overwrites the buffer, so it may be called only once all of it has been consumed. False means
// the end of the stream.
std::expected<bool, IoError> BufferedReader::fill() {
  pos_ = len_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    len_ = static_cast<std::size_t>(n);
    return n > 0;
  }
}

// The newline is kept in the result, and a last line that ends without one comes back with `cut`
// false. `cut` is set when `max` bytes hold no newline: with max 5, "abcdefg\n" gives "abcde", and
// the rest stays for the next read.
std::expected<std::string, IoError> BufferedReader::read_line(std::size_t max, bool& cut) {
  std::string line;
  cut = false;
  while (line.size() < max) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    const std::string_view avail = buffered().substr(0, max - line.size());
    const std::size_t nl = avail.find('\n');
    const std::size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    line.append(avail.substr(0, take));
    pos_ += take;
    if (nl != std::string_view::npos) return line;
  }
  cut = line.size() >= max;
  return line;
}

// Returns at most `n` bytes, perhaps fewer, and 0 at the end of the stream. Buffered bytes go out
// first, and the descriptor is read straight into `out` only when none are left, which keeps the
// bytes in order.
std::expected<std::size_t, IoError> BufferedReader::read_some(char* out, std::size_t n) {
  if (pos_ == len_) {
    // A large read bypasses the buffer.
    if (n >= buf_.size()) {
      for (;;) {
        const ssize_t r = ::read(fd_, out, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(IoError::from_errno(errno));
        return static_cast<std::size_t>(r);
      }
    }
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return 0;
  }
  const std::size_t take = std::min(n, len_ - pos_);
  std::copy_n(buf_.data() + pos_, take, out);
  pos_ += take;
  return take;
}

std::expected<void, IoError> BufferedReader::read_exact(char* out, std::size_t n) {
  while (n > 0) {
    auto got = read_some(out, n);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    out += *got;
    n -= *got;
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE; send also requires
    // `fd` to be a socket.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequal(n, name)) return v;
  return std::nullopt;
}

// A repeated header with the same value is accepted; one that differs is an error, since it would
// leave the end of the body in doubt. With no such header the result is 0.
std::expected<std::uint64_t, IoError> Head::content_length() const {
  std::optional<std::uint64_t> length;
  for (const auto& [n, v] : headers) {
    if (!ascii_iequal(n, "content-length")) continue;
    // One or more digits and nothing else, as the engine reads it: no sign,
    // no list of values, nothing past 2^63 - 1.
    const std::string_view digits = vorn_base::trim_white_space(v);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        ec != std::errc() || end != digits.data() + digits.size() || value > kMaxContentLength)
      return std::unexpected(framing_error("malformed Content-Length"));
    if (length && *length != value) return std::unexpected(framing_error("two Content-Length headers that differ"));
    length = value;
  }
  return length.value_or(0);
}

bool Head::chunked() const {
  const auto v = header("transfer-encoding");
  if (!v) return false;
  std::string lower(*v);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("chunked") != std::string::npos;
}

// Leaves out the blank line that ends a head, so the caller can append headers and must close it
// itself. Names in `skip` match in either case.
std::string Head::encode(const std::vector<std::string_view>& skip) const {
  std::string out = method + " " + target + " " + version + "\r\n";
  for (const auto& [n, v] : headers) {
    if (std::any_of(skip.begin(), skip.end(), [&](std::string_view s) { return ascii_iequal(n, s); })) continue;
    out += n;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  return out;
}

// An empty optional means that the stream ended before a request line, which is no error; an end
// after that line is one. Blank lines in front are passed over but count toward the bound.
std::expected<std::optional<Head>, IoError> read_head(BufferedReader& in) {
  std::size_t total = 0;
  bool cut = false;
  std::string line;
  for (;;) {
    // One byte more than is left may be read, so that a head of exactly the limit can be told from
    // a longer one. `total` is at most the limit here, so the subtraction cannot wrap.
    auto l = text_line(in, kMaxHeadBytes - total + 1, cut);
    if (!l) return std::unexpected(l.error());
    if (l->empty()) return std::optional<Head>();
    total += l->size();
    if (!vorn_base::trim_white_space(*l).empty()) {
      line = std::move(*l);
      break;
    }
    if (total > kMaxHeadBytes) return std::unexpected(oversize_error("request head too large"));
  }
  if (cut || total > kMaxHeadBytes) return std::unexpected(oversize_error("request head too large"));
  const std::string_view request = trim_end(line);
  const std::size_t sp1 = request.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::unexpected(framing_error("malformed request line"));
  Head head;
  head.method = request.substr(0, sp1);
  head.target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = request.substr(sp2 + 1);
  for (;;) {
    auto h = text_line(in, kMaxHeadBytes - total + 1, cut);
    if (!h) return std::unexpected(h.error());
    total += h->size();
    if (total > kMaxHeadBytes || cut) return std::unexpected(oversize_error("request head too large"));
    if (h->empty()) return std::unexpected(framing_error("truncated or oversized request head"));
    std::string_view text = *h;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) return std::optional<Head>(std::move(head));
    if (head.headers.size() >= kMaxHeaders)
      return std::unexpected(oversize_error(fmt::format("request head has more than {} headers", kMaxHeaders)));
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
      return std::unexpected(framing_error(text.front() == ' ' || text.front() == '\t' ? "obsolete folded header line"
                                                                                        : "malformed header"));
    head.headers.emplace_back(std::string(text.substr(0, colon)), std::string(vorn_base::trim_white_space(text.substr(colon + 1))));
  }
}

std::expected<void, IoError> ChunkSink::data(std::string_view bytes) {
  if (body_.size() + bytes.size() > kMaxCreateBodyBytes) return std::unexpected(oversize_error("create body too large"));
  // What the buffer takes as it grows (its capacity doubles) is charged.
  const std::size_t before = body_.capacity();
  // Doubling is capped at the body limit, and only growth is charged: with a capacity of 1000, 900
  // bytes held and 300 to add, the new capacity is max(1200, 2000) = 2000 and 1000 is charged. The
  // charge comes before reserve, so a refusal leaves the body as it was.
  const std::size_t after = std::max(before, std::min(kMaxCreateBodyBytes, std::max(body_.size() + bytes.size(), 2 * before)));
  if (after > before) {
    if (auto c = charge(after - before); !c) return c;
    body_.reserve(after);
  }
  body_.append(bytes);
  return {};
}

// Payload goes to sink.data and the lines around it to sink.framing, so a sink may keep either or
// both. A size line reaches the sink only after it has parsed.
std::expected<void, IoError> read_chunked(BufferedReader& in, ChunkWrite& sink) {
  std::string piece(kCopyPieceBytes, '\0');
  bool cut = false;
  for (;;) {
    auto size_line = text_line(in, kMaxChunkLineBytes, cut);
    if (!size_line) return std::unexpected(size_line.error());
    if (size_line->empty()) return std::unexpected(framing_error("chunked body ended early"));
    if (cut) return std::unexpected(framing_error("malformed chunk size"));
    std::string_view digits = vorn_base::trim_white_space(*size_line);
    // An extension after the semicolon is ignored: "1a;x=y" announces 0x1a = 26 bytes.
    digits = digits.substr(0, digits.find(';'));
    const auto size = parse_number(digits, 16);
    if (!size) return std::unexpected(framing_error("malformed chunk size"));
    if (auto w = sink.framing(*size_line); !w) return w;
    // A zero size ends the data. Trailer lines follow up to a blank one, which is passed to the
    // sink as well; each line and their sum are bounded.
    if (*size == 0) {
      std::size_t trailer = 0;
      for (;;) {
        auto t = text_line(in, kMaxChunkLineBytes, cut);
        if (!t) return std::unexpected(t.error());
        if (t->empty()) return std::unexpected(framing_error("chunked trailer ended early"));
        trailer += t->size();
        if (cut || trailer > kMaxTrailerBytes) return std::unexpected(framing_error("chunked trailer too large"));
        if (auto w = sink.framing(*t); !w) return w;
        if (vorn_base::trim_white_space(*t).empty()) return {};
      }
    }
    // A chunk goes through in pieces, so its announced size allocates nothing.
    for (std::uint64_t left = *size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyPieceBytes));
      if (auto r = in.read_exact(piece.data(), n); !r) return r;
      if (auto w = sink.data(std::string_view(piece).substr(0, n)); !w) return w;
      left -= n;
    }
    auto after = text_line(in, kMaxChunkLineBytes, cut);
    if (!after) return std::unexpected(after.error());
    if (auto w = sink.framing(*after); !w) return w;
  }
}

// Asks for no more than is left of the body, so bytes of a following request stay in the reader.
std::expected<void, IoError> relay_body(BufferedReader& in, int out, std::uint64_t length) {
  std::string piece(kCopyPieceBytes, '\0');
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyPieceBytes));
    auto got = in.read_some(piece.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(framing_error("request body ended early"));
    if (auto w = write_all(out, std::string_view(piece).substr(0, *got)); !w) return w;
    length -= *got;
  }
  return {};
}

std::expected<std::string, IoError> collect_body(BufferedReader& in, std::uint64_t length) {
  if (length > kMaxCreateBodyBytes) return std::unexpected(oversize_error("create body too large"));
  // The charge comes before the allocation. It is not given back here, even when the read fails;
  // that is left to the hold's release.
  if (auto c = charge(static_cast<std::size_t>(length)); !c) return std::unexpected(c.error());
  std::string body(static_cast<std::size_t>(length), '\0');
  if (auto r = in.read_exact(body.data(), body.size()); !r)
    return std::unexpected(r.error().kind == IoErrorKind::UnexpectedEof ? framing_error("request body ended early")
                                                                         : r.error());
  return body;
}

}  // namespace vorn_service::docker_proxy
