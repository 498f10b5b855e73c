#include "hosket_api/http.hpp"

#include "hosket_api/curl_library.hpp"

#include <openssl/x509.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "vorn_base/sync/notify.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_base/text.hpp"

namespace hosket_api::http {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

// Request header names that the transport owns: the caller may not set them.
constexpr std::array<std::string_view, 9> kTransportOwnedHeaders = {
    "te", "host", "expect", "upgrade", "trailer", "connection", "content-length", "transfer-encoding",
    "proxy-authorization"};

constexpr std::array<long, 5> kRedirectStatuses = {301, 302, 303, 307, 308};

IoError timed_out(std::string_view message) {
  return IoError::custom(IoErrorKind::TimedOut, std::string(message));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_utf8(std::string_view s) { return vorn_base::is_utf8(s); }

namespace libcurl = hosket_api::curl_library;

// --- URLs -------------------------------------------------------------------

struct UrlDeleter {
  void operator()(CURLU* u) const { libcurl::opened().url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (libcurl::opened().url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  libcurl::opened().free(out);
  return s;
}

// A parsed absolute URL; nothing when it does not parse.
UrlHandle parse_url(std::string_view text) {
  UrlHandle u(libcurl::opened().url());
  if (!u) return nullptr;
  std::string copy(text);
  if (libcurl::opened().url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  return u;
}

// The location resolved against the current URL; nothing when it is not a URL.
UrlHandle resolve_url(CURLU* base, std::string_view location) {
  UrlHandle u(libcurl::opened().url_dup(base));
  if (!u) return nullptr;
  std::string copy(location);
  if (libcurl::opened().url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  return u;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string scheme_of(CURLU* u) { return lower(url_part(u, CURLUPART_SCHEME).value_or("")); }

bool same_origin(CURLU* a, CURLU* b) {
  return scheme_of(a) == scheme_of(b) &&
         lower(url_part(a, CURLUPART_HOST).value_or("")) == lower(url_part(b, CURLUPART_HOST).value_or("")) &&
         url_part(a, CURLUPART_PORT, CURLU_DEFAULT_PORT) == url_part(b, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// --- one transfer -----------------------------------------------------------

}  // namespace

// Idle transfer handles; each keeps the connections its last exchange left
// open, so the next exchange to the same origin skips the connect (and the
// TLS handshake). At most kIdle wait; more are closed.
class ConnectionPool {
 public:
  static constexpr std::size_t kIdle = 8;
  ~ConnectionPool() {
    for (CURL* c : idle_) libcurl::opened().easy_cleanup(c);
  }
  CURL* take() {
    {
      std::lock_guard lock(m_);
      if (!idle_.empty()) {
        CURL* c = idle_.back();
        idle_.pop_back();
        // Options back to their defaults; the open connections stay.
        libcurl::opened().easy_reset(c);
        return c;
      }
    }
    return libcurl::opened().easy_init();
  }
  void give(CURL* c) {
    {
      std::lock_guard lock(m_);
      if (idle_.size() < kIdle) {
        idle_.push_back(c);
        return;
      }
    }
    libcurl::opened().easy_cleanup(c);
  }

 private:
  // Declared first, so the library outlives the idle handles.
  libcurl::Lease lease_ = libcurl::Lease::joined();
  std::mutex m_;
  std::vector<CURL*> idle_;
};

namespace {

// A transfer handle for one exchange: the pool's when there is one (given
// back at the end), else a handle of its own.
class PooledEasy {
 public:
  explicit PooledEasy(ConnectionPool* pool)
      : pool_(pool), easy_(pool ? pool->take() : libcurl::opened().easy_init()) {}
  ~PooledEasy() {
    if (!easy_) return;
    if (pool_) pool_->give(easy_);
    else libcurl::opened().easy_cleanup(easy_);
  }
  PooledEasy(const PooledEasy&) = delete;
  PooledEasy& operator=(const PooledEasy&) = delete;
  explicit operator bool() const { return easy_ != nullptr; }
  CURL* get() const { return easy_; }

 private:
  ConnectionPool* pool_;
  CURL* easy_;
};
struct ListDeleter {
  void operator()(curl_slist* l) const { libcurl::opened().slist_free_all(l); }
};

// What the callbacks of one transfer collect and decide.
struct Transfer {
  const ClientLimits* limits = nullptr;
  bool head_request = false;
  bool follow_redirects = false;

  std::uint16_t status = 0;
  HeaderMap headers;
  std::uint64_t header_lines = 0;
  std::uint64_t header_bytes = 0;
  bool headers_over_bytes = false;
  bool headers_done = false;
  std::optional<IoError> head_error;  // the exchange fails
  bool dropping_body = false;         // a redirect that will be followed

  std::string body;
  std::optional<IoError> body_error;  // the response exists, its body failed

  Clock::time_point last_activity;
  bool connected = false;  // the connection (and TLS) is up
  bool read_timed_out = false;
  curl_off_t last_up = 0;
  bool https = false;
  CURL* easy = nullptr;
};

// Optional white space around a header value: spaces and tabs.
std::string trim(std::string_view s) { return std::string(vorn_base::trim_bytes(s, " \t")); }

// Decides at the end of a final response head; false aborts the transfer.
bool finish_head(Transfer& t) {
  const auto& limits = *t.limits;
  if (t.header_lines > limits.max_headers) {
    t.head_error = invalid("HTTP response header count exceeds limit");
    return false;
  }
  if (t.headers_over_bytes) {
    t.head_error = invalid("HTTP response headers exceed limit");
    return false;
  }
  t.headers_done = true;
  if (!t.head_request) {
    if (auto cl = t.headers.get("content-length")) {
      std::uint64_t n = 0;
      auto text = trim(*cl);
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      bool overflow = ec == std::errc::result_out_of_range;
      if (overflow || (ec == std::errc{} && ptr == text.data() + text.size() && n > limits.max_response_bytes)) {
        t.head_error = invalid("HTTP response body exceeds limit");
        return false;
      }
    }
  }
  if (t.follow_redirects &&
      std::find(kRedirectStatuses.begin(), kRedirectStatuses.end(), t.status) != kRedirectStatuses.end() &&
      t.headers.contains("location"))
    t.dropping_body = true;
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  t.last_activity = Clock::now();
  if (t.headers_done) return n;  // trailers are skipped
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one, too) starts afresh.
    t.headers.clear();
    t.header_lines = 0;
    t.header_bytes = 0;
    t.headers_over_bytes = false;
    auto sp = line.find(' ');
    unsigned code = 0;
    if (sp != std::string_view::npos) std::from_chars(line.data() + sp + 1, line.data() + line.size(), code);
    t.status = static_cast<std::uint16_t>(code);
    return n;
  }
  if (line.empty()) {
    if (t.status >= 100 && t.status < 200) return n;  // an interim head; the final one follows
    return finish_head(t) ? n : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) return n;  // folded line
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto name = line.substr(0, colon);
  auto value = trim(line.substr(colon + 1));
  ++t.header_lines;
  if (t.header_lines > t.limits->max_headers) {
    t.head_error = invalid("HTTP response header count exceeds limit");
    return 0;
  }
  if (!t.headers_over_bytes) {
    t.header_bytes += name.size() + value.size();
    if (t.header_bytes > t.limits->max_header_bytes) {
      // Keep counting lines so that a count breach is still reported first,
      // but buffer nothing more.
      t.headers_over_bytes = true;
      t.headers.clear();
    } else {
      t.headers.append(name, std::move(value));
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t.last_activity = Clock::now();
  if (t.dropping_body) return CURL_WRITEFUNC_ERROR;
  if (n > t.limits->max_response_bytes - t.body.size()) {
    t.body_error = invalid("HTTP response body exceeds limit");
    return CURL_WRITEFUNC_ERROR;
  }
  t.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  auto now = Clock::now();
  // Once up, the connection stays up for the rest of the transfer.
  if (!t.connected) {
    curl_off_t connected = 0;
    libcurl::opened().easy_getinfo(t.easy, t.https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
    t.connected = connected != 0;
  }
  // The connect timeout bounds the connection; the read timeout starts once
  // it is up, and moving request bytes counts as activity too.
  if (!t.connected || ulnow != t.last_up) {
    t.last_up = ulnow;
    t.last_activity = now;
    return 0;
  }
  if (now - t.last_activity > t.limits->read_timeout) {
    t.read_timed_out = true;
    return 1;
  }
  return 0;
}

// The transport error of a failed transfer: timed-out for a timeout, else
// other; libcurl's detail is kept only when it does not hold the URL.
IoError transport_error(CURLcode code, bool timeout, const char* detail, std::string_view url) {
  std::string message = libcurl::opened().easy_strerror(code);
  std::string_view d(detail ? detail : "");
  auto q = url.find('?');
  bool leaks = d.find(url) != std::string_view::npos ||
               (q != std::string_view::npos && q + 1 < url.size() && d.find(url.substr(q + 1)) != std::string_view::npos);
  auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    auto rest = url.substr(scheme_end + 3);
    auto slash = rest.find('/');
    if (slash != std::string_view::npos && rest.size() - slash > 1 && d.find(rest.substr(slash)) != std::string_view::npos)
      leaks = true;
  }
  if (!d.empty() && !leaks && d != message) message += ": " + std::string(d);
  bool is_timeout = timeout || code == CURLE_OPERATION_TIMEDOUT;
  return IoError::custom(is_timeout ? IoErrorKind::TimedOut : IoErrorKind::Other, std::move(message));
}

struct Attempt {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
  std::optional<IoError> body_error;
};

struct TrustStore {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};

// The system trust store as OpenSSL defines it: its default bundle and
// directory, which SSL_CERT_FILE and SSL_CERT_DIR replace.
TrustStore system_trust_store() {
  TrustStore store;
  if (const char* f = std::getenv(X509_get_default_cert_file_env()); f && *f) store.ca_file = f;
  if (const char* d = std::getenv(X509_get_default_cert_dir_env()); d && *d) store.ca_dir = d;
  return store;
}

// A request checked against the limits, with what its transfer reads while
// it runs: the parsed URL and the header lines.
struct Prepared {
  UrlHandle url;
  std::unique_ptr<curl_slist, ListDeleter> list;
  bool https = false;
};

std::expected<Prepared, IoError> prepare(const ClientLimits& limits, const ClientRequest& request) {
  // 1-2: sizes and the body rule, before anything else.
  if (request.url.size() > limits.max_url_bytes || request.body.size() > limits.max_request_bytes ||
      request.headers.size() > limits.max_headers)
    return std::unexpected(invalid("HTTP request exceeds limit"));
  if (!request.body.empty() && request.method != ClientMethod::Post)
    return std::unexpected(invalid("only POST supports a request body"));

  // 3: the URL.
  Prepared p;
  p.url = parse_url(request.url);
  if (!p.url) return std::unexpected(invalid("invalid HTTP URL"));
  auto scheme = scheme_of(p.url.get());
  bool has_user = !url_part(p.url.get(), CURLUPART_USER).value_or("").empty();
  bool has_password = !url_part(p.url.get(), CURLUPART_PASSWORD).value_or("").empty();
  if ((scheme != "http" && scheme != "https") || has_user || has_password)
    return std::unexpected(invalid("HTTP URL scheme or embedded credentials rejected"));
  p.https = scheme == "https";

  // 4: the caller's headers.
  auto add = [&](const std::string& line) {
    curl_slist* next = libcurl::opened().slist_append(p.list.get(), line.c_str());
    if (next) {
      (void)p.list.release();
      p.list.reset(next);
    }
    return next != nullptr;
  };
  std::uint64_t header_sum = 0;
  bool caller_content_type = false;
  std::string line;
  for (const auto& [name, value] : request.headers) {
    header_sum += name.size() + value.size();
    if (header_sum > limits.max_header_bytes) return std::unexpected(invalid("HTTP request headers exceed limit"));
    if (!http_server::is_valid_header_name(name)) return std::unexpected(invalid("invalid HTTP request header name"));
    const auto owned = [&](std::string_view transport) { return equal_ignoring_case(name, transport); };
    if (std::any_of(kTransportOwnedHeaders.begin(), kTransportOwnedHeaders.end(), owned))
      return std::unexpected(invalid("HTTP framing and proxy headers are transport-owned"));
    if (!http_server::is_valid_header_value(value)) return std::unexpected(invalid("invalid HTTP request header value"));
    if (equal_ignoring_case(name, "content-type")) caller_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    line.assign(name);
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!add(line)) return std::unexpected(IoError::custom(IoErrorKind::Other, "failed to build HTTP request"));
  }
  // libcurl's own defaults that would change what a POST sends: no Expect
  // round trip, no made-up content type. Other methods get neither.
  if (request.method == ClientMethod::Post) {
    add("Expect:");
    if (!caller_content_type) add("Content-Type:");
  }
  return p;
}

// Every option of one transfer on `c`: the URL, the limits, TLS, the
// header and body callbacks over `t`, and the time left.
void configure(CURL* c, const ClientLimits& limits, const ClientRequest& request, Prepared& p, Transfer& t,
               char* errbuf, std::chrono::milliseconds left, bool reuse) {
  auto connect_ms = std::chrono::ceil<std::chrono::milliseconds>(limits.connect_timeout).count();
  auto store = system_trust_store();
  libcurl::opened().easy_setopt(c, CURLOPT_CURLU, p.url.get());
  libcurl::opened().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  libcurl::opened().easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  libcurl::opened().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  libcurl::opened().easy_setopt(c, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
  libcurl::opened().easy_setopt(c, CURLOPT_FRESH_CONNECT, reuse ? 0L : 1L);
  libcurl::opened().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  libcurl::opened().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(std::min<long long>(connect_ms, LONG_MAX)));
  libcurl::opened().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left.count(), LONG_MAX)));
  libcurl::opened().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  libcurl::opened().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  libcurl::opened().easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (store.ca_file) libcurl::opened().easy_setopt(c, CURLOPT_CAINFO, store.ca_file->c_str());
  if (store.ca_dir) libcurl::opened().easy_setopt(c, CURLOPT_CAPATH, store.ca_dir->c_str());
  libcurl::opened().easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  libcurl::opened().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  libcurl::opened().easy_setopt(c, CURLOPT_HTTPHEADER, p.list.get());
  libcurl::opened().easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  libcurl::opened().easy_setopt(c, CURLOPT_HEADERDATA, &t);
  libcurl::opened().easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  libcurl::opened().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  libcurl::opened().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  libcurl::opened().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  libcurl::opened().easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  switch (request.method) {
    case ClientMethod::Get:
      libcurl::opened().easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case ClientMethod::Head:
      libcurl::opened().easy_setopt(c, CURLOPT_NOBODY, 1L);
      break;
    case ClientMethod::Post:
      libcurl::opened().easy_setopt(c, CURLOPT_POST, 1L);
      libcurl::opened().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      libcurl::opened().easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      break;
  }
}

// What a finished transfer failed with, if anything: before its head the
// exchange fails, after it the body does (in `body_error`).
std::optional<IoError> conclude(Transfer& t, CURLcode code, const char* errbuf, const std::string& url,
                                Clock::time_point deadline, bool dropping_body) {
  if (t.head_error) return t.head_error;
  if (code != CURLE_OK && !(dropping_body && code == CURLE_WRITE_ERROR)) {
    if (!t.headers_done) return transport_error(code, t.read_timed_out, errbuf, url);
    if (!t.body_error) {
      if (code == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline)
        t.body_error = timed_out("HTTP total deadline expired");
      else
        t.body_error = transport_error(code, t.read_timed_out, errbuf, url);
    }
  }
  if (!t.headers_done) return IoError::custom(IoErrorKind::Other, "HTTP response ended before its head");
  return std::nullopt;
}

std::expected<Attempt, IoError> execute_once(const ClientLimits& limits, const ClientRequest& request,
                                             Clock::time_point deadline, bool follow_redirects,
                                             ConnectionPool* pool) {
  auto prepared = prepare(limits, request);
  if (!prepared) return std::unexpected(prepared.error());

  // 6: the time left.
  auto now = Clock::now();
  if (now >= deadline) return std::unexpected(timed_out("HTTP total deadline expired"));
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);

  PooledEasy easy(pool);
  if (!easy) return std::unexpected(IoError::custom(IoErrorKind::Other, "failed to build HTTP client"));
  CURL* c = easy.get();

  Transfer t;
  t.limits = &limits;
  t.head_request = request.method == ClientMethod::Head;
  t.follow_redirects = follow_redirects;
  t.last_activity = now;
  t.https = prepared->https;
  t.easy = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  configure(c, limits, request, *prepared, t, errbuf, left, pool != nullptr);

  CURLcode code = libcurl::opened().easy_perform(c);
  if (auto failed = conclude(t, code, errbuf, request.url, deadline, t.dropping_body)) return std::unexpected(*failed);
  Attempt a;
  a.status = t.status;
  a.headers = std::move(t.headers);
  if (!t.dropping_body) {
    a.body = std::move(t.body);
    a.body_error = std::move(t.body_error);
  }
  return a;
}

bool valid_duration(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero() || d > kMaxTimeout) return false;
  auto now = Clock::now();
  return std::chrono::duration_cast<Clock::duration>(d) <= Clock::time_point::max() - now;
}

}  // namespace

IoError invalid(std::string_view message) { return IoError::custom(IoErrorKind::InvalidData, std::string(message)); }

std::expected<Client, IoError> Client::create(const ClientLimits& limits) {
  if (limits.max_redirects > kMaxRedirectsLimit) return std::unexpected(invalid("HTTP redirect limit cannot exceed 32"));
  if (limits.max_headers > kMaxHeadersLimit)
    return std::unexpected(invalid("HTTP header count limit cannot exceed 1024"));
  if (!valid_duration(limits.connect_timeout) || !valid_duration(limits.total_timeout) ||
      !valid_duration(limits.read_timeout))
    return std::unexpected(invalid("HTTP timeouts must be nonzero and at most 365 days"));
  // The client's own hold on the library (its streams' slot keeps it) is
  // joined to this one while it is built.
  auto lease = libcurl::Lease::take();
  if (!lease) return std::unexpected(IoError::custom(IoErrorKind::Other, lease.error()));
  return Client(limits);
}

Client::Client(const ClientLimits& limits)
    : limits_(limits),
      pool_(limits.keep_alive ? std::make_shared<ConnectionPool>() : nullptr),
      streams_(std::make_shared<StreamSlot>()) {}

namespace {

struct Exchange {
  Attempt attempt;
  Clock::time_point deadline;
};

std::expected<Exchange, IoError> run_exchange(const ClientLimits& limits, ClientRequest request,
                                              ConnectionPool* pool) {
  // The exchange may run after its client is gone: it holds the library itself.
  auto lease = libcurl::Lease::take();
  if (!lease) return std::unexpected(IoError::custom(IoErrorKind::Other, lease.error()));
  auto now = Clock::now();
  if (std::chrono::duration_cast<Clock::duration>(limits.total_timeout) > Clock::time_point::max() - now)
    return std::unexpected(invalid("HTTP deadline cannot be represented"));
  auto deadline = now + std::chrono::duration_cast<Clock::duration>(limits.total_timeout);
  std::uint32_t followed = 0;
  for (;;) {
    auto attempt = execute_once(limits, request, deadline, limits.max_redirects > 0, pool);
    if (!attempt) return std::unexpected(attempt.error());
    auto status = attempt->status;
    auto location = attempt->headers.get("location");
    bool redirect = limits.max_redirects > 0 &&
                    std::find(kRedirectStatuses.begin(), kRedirectStatuses.end(), status) != kRedirectStatuses.end() &&
                    location.has_value();
    if (!redirect) return Exchange{std::move(*attempt), deadline};
    if (followed >= limits.max_redirects) return std::unexpected(invalid("HTTP redirect limit exceeded"));
    if (location->size() > limits.max_url_bytes) return std::unexpected(invalid("HTTP redirect URL exceeds limit"));
    auto current = parse_url(request.url);
    if (!current || !is_utf8(*location)) return std::unexpected(invalid("invalid HTTP redirect URL"));
    auto next = resolve_url(current.get(), *location);
    if (!next) return std::unexpected(invalid("invalid HTTP redirect URL"));
    auto next_text = url_part(next.get(), CURLUPART_URL);
    if (!next_text) return std::unexpected(invalid("invalid HTTP redirect URL"));
    if (scheme_of(current.get()) == "https" && scheme_of(next.get()) != "https")
      return std::unexpected(invalid("HTTP redirect would downgrade HTTPS"));
    bool post = request.method == ClientMethod::Post;
    if (!same_origin(current.get(), next.get())) {
      if (post && (status == 307 || status == 308))
        return std::unexpected(invalid("HTTP redirect would replay POST across origins"));
      request.headers.clear();
    }
    if (post && (status == 301 || status == 302 || status == 303)) {
      request.method = ClientMethod::Get;
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) {
        return equal_ignoring_case(h.first, "content-type") || equal_ignoring_case(h.first, "content-encoding");
      });
    }
    request.url = std::move(*next_text);
    ++followed;
  }
}

}  // namespace

std::expected<BlockingResponse, IoError> Client::execute_blocking(ClientRequest request) const {
  auto exchange = run_exchange(limits_, std::move(request), pool_.get());
  if (!exchange) return std::unexpected(exchange.error());
  if (exchange->attempt.body_error) return std::unexpected(*exchange->attempt.body_error);
  BlockingResponse out;
  out.status = exchange->attempt.status;
  out.headers = std::move(exchange->attempt.headers);
  out.body = std::move(exchange->attempt.body);
  return out;
}

async_engine::Async<std::expected<Response, IoError>> Client::execute(ClientRequest request) const {
  return run(limits_, std::move(request), pool_);
}

async_engine::Async<std::expected<Response, IoError>> Client::run(ClientLimits limits, ClientRequest request,
                                                                  std::shared_ptr<ConnectionPool> pool) {
  // libcurl's transfer blocks; it runs on the blocking pool.
  auto task = async_engine::launch_blocking([limits, request = std::move(request), pool = std::move(pool)]() mutable {
    return run_exchange(limits, std::move(request), pool.get());
  });
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(IoError::custom(IoErrorKind::Other, joined.error().text()));
  auto& exchange = *joined;
  if (!exchange) co_return std::unexpected(exchange.error());
  Response response;
  response.status_ = exchange->attempt.status;
  response.headers_ = std::move(exchange->attempt.headers);
  response.body_ = std::move(exchange->attempt.body);
  response.body_error_ = std::move(exchange->attempt.body_error);
  response.deadline_ = exchange->deadline;
  co_return response;
}

// --- streamed exchanges -------------------------------------------------------

// One streamed exchange. Its driver alone touches the transfer (the handle,
// the callbacks' state in `t`), under the driver's lock; what the reader sees
// goes through the transfer's own lock: the head once it is done, the pieces
// of the body, the end.
struct StreamTransfer {
  libcurl::Lease lease = libcurl::Lease::joined();  // first: outlives the handle
  ClientLimits limits;
  ClientRequest request;
  Prepared prepared;
  Transfer t;
  CURL* easy = nullptr;  // given back to the driver when the exchange ends
  char errbuf[CURL_ERROR_SIZE] = {0};
  Clock::time_point deadline{};
  bool head_signalled = false;  // driver only
  bool active = false;          // driver only: in the multi handle

  std::mutex m;
  std::deque<std::string> chunks;  // body pieces the reader has not taken
  std::size_t queued = 0;          // their bytes
  std::uint64_t delivered = 0;     // body bytes taken from the transfer
  bool paused = false;             // the transfer waits for the reader
  bool head_ready = false;
  bool finished = false;
  bool reader_gone = false;
  std::optional<IoError> failure;  // before the head: the exchange; after: the body
  vorn_base::sync::Notify ready;   // the reader looks again

  ~StreamTransfer() {
    if (easy) libcurl::opened().easy_cleanup(easy);
  }
};

namespace {

// Takes a body piece into the reader's queue, or pauses the transfer while
// the queue is full; an abandoned exchange ends here.
std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& st = *static_cast<StreamTransfer*>(user);
  const std::size_t n = size * count;
  st.t.last_activity = Clock::now();
  {
    std::lock_guard lock(st.m);
    if (st.reader_gone) return CURL_WRITEFUNC_ERROR;
    if (n > st.limits.max_response_bytes - st.delivered) {
      st.t.body_error = invalid("HTTP response body exceeds limit");
      return CURL_WRITEFUNC_ERROR;
    }
    if (st.queued >= kStreamBufferBytes) {
      // libcurl hands the same bytes again once the transfer goes on.
      st.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    st.chunks.emplace_back(data, n);
    st.queued += n;
    st.delivered += n;
  }
  st.ready.notify();
  return n;
}

// The read timeout of a streamed exchange counts only time that its peer is
// silent: a transfer paused for its reader is not waiting on the peer.
int on_stream_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
  auto& st = *static_cast<StreamTransfer*>(user);
  bool paused = false;
  {
    std::lock_guard lock(st.m);
    if (st.reader_gone) return 1;
    paused = st.paused;
  }
  if (paused) st.t.last_activity = Clock::now();
  return on_progress(&st.t, down_total, down_now, up_total, up_now);
}

}  // namespace

// The driver of a client's streamed exchanges on one runtime: one libcurl
// multi handle that carries all of them on the runtime's own event loop.
// libcurl tells which sockets it waits on and when it next needs the time;
// the loop watches those sockets and that instant and calls libcurl back
// when one of them comes, so an exchange costs no thread of its own and no
// hand-off between threads. Each transfer pauses while its reader is behind,
// so that a slow or absent reader costs no more than kStreamBufferBytes of
// memory.
//
// Every call into libcurl is made under the driver's lock, on whichever
// thread needs it: the asking coroutine starts its exchange itself, a reader
// resumes or stops its own transfer, and the loop's handlers carry on what
// the sockets and the timer bring. The connections libcurl keeps stay
// registered with the loop from when they are opened until libcurl closes
// them, so that a kept connection costs no registration per exchange.
class StreamDriver : public std::enable_shared_from_this<StreamDriver> {
 public:
  static std::expected<std::shared_ptr<StreamDriver>, IoError> start(async_engine::detail::RuntimeCore& core) {
    CURLM* multi = libcurl::opened().multi_init();
    if (!multi) return std::unexpected(IoError::custom(IoErrorKind::Other, "failed to build HTTP client"));
    auto driver = std::shared_ptr<StreamDriver>(
        new StreamDriver(async_engine::detail::core_loop(core), async_engine::detail::core_executor(core), multi));
    libcurl::opened().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &StreamDriver::on_socket);
    libcurl::opened().multi_setopt(multi, CURLMOPT_SOCKETDATA, driver.get());
    libcurl::opened().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &StreamDriver::on_timer);
    libcurl::opened().multi_setopt(multi, CURLMOPT_TIMERDATA, driver.get());
    return driver;
  }

  // Runs where the last holder lets go, on any thread: no handler of the
  // driver runs then (each holds the driver while it runs).
  ~StreamDriver() {
    for (auto& st : active_) {
      end(*st, IoError::custom(IoErrorKind::Other, "HTTP client closed"));
      libcurl::opened().multi_remove_handle(multi_, st->easy);
      st->active = false;
    }
    active_.clear();
    for (CURL* easy : idle_) libcurl::opened().easy_cleanup(easy);
    idle_.clear();
    // Closes the kept connections, through close_socket, while their
    // watches are still there.
    libcurl::opened().multi_cleanup(multi_);
    // What is left is libcurl's own sockets' copies.
    for (auto& [fd, watch] : watches_) watch->close();
    watches_.clear();
    timer_.cancel();
  }
  StreamDriver(const StreamDriver&) = delete;
  StreamDriver& operator=(const StreamDriver&) = delete;

  // The event loop the driver runs on.
  const void* loop() const { return loop_.get(); }

  // A transfer handle for a new exchange, with its options at their
  // defaults: one an earlier exchange left, or a new one.
  CURL* take_easy() {
    CURL* easy = nullptr;
    {
      std::lock_guard lock(m_);
      if (!idle_.empty()) {
        easy = idle_.back();
        idle_.pop_back();
      }
    }
    if (!easy) return libcurl::opened().easy_init();
    libcurl::opened().easy_reset(easy);
    return easy;
  }

  // Starts the exchange at once, on the calling thread.
  void submit(const std::shared_ptr<StreamTransfer>& st) {
    std::lock_guard lock(m_);
    if (libcurl::opened().multi_add_handle(multi_, st->easy) != CURLM_OK) {
      end(*st, IoError::custom(IoErrorKind::Other, "failed to build HTTP client"));
      return;
    }
    st->active = true;
    if (active_.empty()) next_tick_ = Clock::now() + kTick;
    active_.push_back(st);
    settle();
  }

  // The reader has made room: the transfer goes on.
  void resume(StreamTransfer& st) {
    std::lock_guard lock(m_);
    if (!st.active) return;
    {
      std::lock_guard transfer(st.m);
      st.paused = false;
    }
    st.t.last_activity = Clock::now();
    // May hand the held bytes to the body callback at once, which may pause
    // the transfer again.
    libcurl::opened().easy_pause(st.easy, CURLPAUSE_CONT);
    settle();
  }

  // The reader has gone: the transfer stops.
  void abandon(StreamTransfer& st) {
    std::lock_guard lock(m_);
    if (!st.active) return;
    for (std::size_t i = 0; i < active_.size(); ++i) {
      if (active_[i].get() != &st) continue;
      drop(i);
      break;
    }
    settle();
  }

  // The socket callbacks of every transfer handle the driver runs; see
  // open_socket and close_socket.
  void own_sockets(CURL* easy) {
    libcurl::opened().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &StreamDriver::open_socket);
    libcurl::opened().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    libcurl::opened().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &StreamDriver::close_socket);
    libcurl::opened().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  }

 private:
  // One socket libcurl waits on, and the directions it waits for: the
  // socket itself when the driver opened it for libcurl, else a copy.
  struct Watch {
    Watch(const asio::any_io_executor& ex, curl_socket_t fd, bool owned) : descriptor(ex), fd(fd), owned(owned) {}
    // Stops watching and closes what is watched.
    void close() {
      if (gone) return;
      gone = true;
      boost::system::error_code ignored;
      descriptor.close(ignored);
    }
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    // Opened through open_socket: watched until libcurl closes it.
    bool owned;
    int want = 0;  // CURL_POLL_IN / _OUT bits
    bool waiting_in = false;
    bool waiting_out = false;
    bool writable_watched = false;  // the loop watches it for writing too
    bool gone = false;
  };

  StreamDriver(std::shared_ptr<void> loop, asio::any_io_executor ex, CURLM* multi)
      : loop_(std::move(loop)), ex_(std::move(ex)), timer_(ex_), multi_(multi) {}

  // libcurl's callbacks (under the lock, inside a call into libcurl): they
  // only note what libcurl wants; the calls back into libcurl come after it
  // has returned.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& self = *static_cast<StreamDriver*>(user);
    auto it = self.watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self.watches_.end()) return 0;
      if (it->second->owned) {
        // A kept connection stays registered, unwanted, until it closes.
        it->second->want = 0;
        return 0;
      }
      it->second->close();
      self.watches_.erase(it);
      return 0;
    }
    if (it == self.watches_.end()) {
      // A socket libcurl made itself (its name resolver's) may be closed by
      // libcurl at any time and its number used again by anyone: the loop
      // watches a copy of its own, so that letting go of the watch never
      // touches what another socket of that number is registered as.
      auto w = std::make_shared<Watch>(self.ex_, fd, false);
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;  // libcurl fails the transfers on this socket
      boost::system::error_code ec;
      w->descriptor.assign(copy, ec);
      if (ec) {
        ::close(copy);
        return -1;
      }
      it = self.watches_.emplace(fd, std::move(w)).first;
    }
    it->second->want = what;
    self.changed_.push_back(fd);
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& self = *static_cast<StreamDriver*>(user);
    if (timeout_ms < 0) self.curl_due_.reset();
    else self.curl_due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }
  // A connection's socket, made as libcurl would make it and registered with
  // the loop for as long as it is open.
  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto& self = *static_cast<StreamDriver*>(user);
    const curl_socket_t fd = ::socket(addr->family, addr->socktype, addr->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    // A socket of the same number that libcurl closed by itself (not a
    // connection's) is watched no more.
    if (auto it = self.watches_.find(fd); it != self.watches_.end()) {
      it->second->close();
      self.watches_.erase(it);
    }
    auto w = std::make_shared<Watch>(self.ex_, fd, true);
    boost::system::error_code ec;
    w->descriptor.assign(fd, ec);
    // Unregistered, it is watched as any other socket libcurl names.
    if (!ec) self.watches_.emplace(fd, std::move(w));
    return fd;
  }
  static int close_socket(void* user, curl_socket_t fd) {
    auto& self = *static_cast<StreamDriver*>(user);
    auto it = self.watches_.find(fd);
    if (it == self.watches_.end()) return ::close(fd);
    auto w = std::move(it->second);
    self.watches_.erase(it);
    // Its waits end as aborted.
    w->close();
    return w->owned ? 0 : ::close(fd);
  }

  static void end(StreamTransfer& st, std::optional<IoError> failure) {
    {
      std::lock_guard lock(st.m);
      // A head that broke a limit is no head: the exchange fails.
      if (st.t.headers_done && !st.t.head_error) st.head_ready = true;
      if (failure && !st.failure) st.failure = std::move(failure);
      st.finished = true;
    }
    st.ready.notify();
  }

  // Takes the transfer out of the multi handle and keeps its handle for the
  // next exchange.
  void drop(std::size_t i) {
    StreamTransfer& st = *active_[i];
    libcurl::opened().multi_remove_handle(multi_, st.easy);
    st.active = false;
    if (idle_.size() < kIdleHandles) idle_.push_back(st.easy);
    else libcurl::opened().easy_cleanup(st.easy);
    st.easy = nullptr;
    active_[i] = std::move(active_.back());
    active_.pop_back();
  }

  // After every call into libcurl: the heads that came, the transfers that
  // ended, the sockets and the instant to watch next. libcurl's asking to be
  // called again at once is served here, a few rounds at most, before the
  // loop's other work.
  void settle() {
    for (int round = 0;; ++round) {
      for (auto& st : active_) {
        if (st->head_signalled || !st->t.headers_done || st->t.head_error) continue;
        st->head_signalled = true;
        {
          std::lock_guard lock(st->m);
          st->head_ready = true;
        }
        st->ready.notify();
      }
      int left = 0;
      while (CURLMsg* msg = libcurl::opened().multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        for (std::size_t i = 0; i < active_.size(); ++i) {
          if (active_[i]->easy != easy) continue;
          StreamTransfer& st = *active_[i];
          auto failed = conclude(st.t, code, st.errbuf, st.request.url, st.deadline, false);
          end(st, failed ? failed : st.t.body_error);
          drop(i);
          break;
        }
      }
      const bool due = curl_due_ && *curl_due_ <= Clock::now();
      if (!due || round >= kInlineRounds) break;
      curl_due_.reset();
      int running = 0;
      libcurl::opened().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    // Swapped, so that both keep their room for the next time.
    watching_.swap(changed_);
    for (curl_socket_t fd : watching_) watch(fd);
    watching_.clear();
    arm();
  }

  // Waits for what libcurl wants of the socket. Setting a wait has the
  // loop look at the socket's state afresh, so a socket that is ready
  // already (bytes libcurl left unread, an answer that came before the wait)
  // ends its wait at the loop's next turn.
  void watch(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    auto w = it->second;
    const bool in = (w->want & CURL_POLL_IN) && !w->waiting_in;
    const bool out = (w->want & CURL_POLL_OUT) && !w->waiting_out;
    if (w->writable_watched && !(w->want & CURL_POLL_OUT) && !w->waiting_in && !w->waiting_out && in) {
      // Once connected, a kept connection is watched for reading alone:
      // registered for writing too, every wait to read would end at once
      // with the socket's being writable.
      boost::system::error_code ec;
      const int native = w->descriptor.release();
      w->descriptor.assign(native, ec);
      if (ec) {
        w->gone = true;
        return;
      }
      w->writable_watched = false;
    }
    if (in) wait_once(w, asio::posix::descriptor_base::wait_read, &Watch::waiting_in, CURL_POLL_IN, CURL_CSELECT_IN);
    if (out) {
      w->writable_watched = true;
      wait_once(w, asio::posix::descriptor_base::wait_write, &Watch::waiting_out, CURL_POLL_OUT, CURL_CSELECT_OUT);
    }
  }

  // One wait for the socket to be ready in one direction (`poll` of
  // libcurl's wants, `select` of what it is told): once it is, libcurl
  // carries on with it, if it still wants that direction.
  void wait_once(const std::shared_ptr<Watch>& w, asio::posix::descriptor_base::wait_type type, bool Watch::*waiting,
                 int poll, int select) {
    (*w).*waiting = true;
    w->descriptor.async_wait(type, [weak = weak_from_this(), w, waiting, poll, select](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->m_);
      (*w).*waiting = false;
      if (ec || w->gone) return;
      if (w->want & poll) self->act(w, select);
    });
  }

  void act(const std::shared_ptr<Watch>& w, int events) {
    int running = 0;
    libcurl::opened().multi_socket_action(multi_, w->fd, events, &running);
    // Still watched: wait again for what it still wants.
    if (!w->gone) changed_.push_back(w->fd);
    settle();
  }

  // The timer: libcurl's next instant, the nearest deadline and read
  // timeout, and while exchanges run, a tick a second so that every
  // transfer's read timeout is looked at even while its peer is silent. It
  // is moved only to come sooner: one that comes early finds nothing due
  // and is set again, so an exchange that starts and ends within the time
  // already set costs no change of the loop's timer.
  void arm() {
    std::optional<Clock::time_point> at = curl_due_;
    for (const auto& st : active_)
      if (!at || st->deadline < *at) at = st->deadline;
    if (!active_.empty()) {
      const auto look = next_look();
      if (!at || look < *at) at = look;
    }
    if (!at || (timer_at_ && *timer_at_ <= *at)) return;
    timer_at_ = *at;
    timer_.expires_at(*at);
    timer_.async_wait([weak = weak_from_this(), at = *at](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->m_);
      if (self->timer_at_ != at) return;
      self->timer_at_.reset();
      self->expired();
    });
  }

  // The next look at every transfer: the tick, or sooner the instant a
  // silent peer's read timeout runs out.
  Clock::time_point next_look() const {
    auto at = next_tick_;
    for (const auto& st : active_) {
      const auto silent_until = st->t.last_activity +
                                std::chrono::duration_cast<Clock::duration>(st->limits.read_timeout) +
                                std::chrono::milliseconds(1);
      // One already looked past waits for the tick (a transfer whose
      // progress callback did not run then).
      if (silent_until > last_look_) at = std::min(at, silent_until);
    }
    return at;
  }

  void expired() {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < active_.size();) {
      StreamTransfer& st = *active_[i];
      if (now >= st.deadline) {
        if (st.t.headers_done && !st.t.body_error) st.t.body_error = timed_out("HTTP total deadline expired");
        end(st, st.t.headers_done ? st.t.body_error : timed_out("HTTP total deadline expired"));
        drop(i);
        continue;
      }
      ++i;
    }
    int running = 0;
    if (!active_.empty() && now >= next_look()) {
      // Every transfer, with its progress callback (and read timeout).
      next_tick_ = now + kTick;
      last_look_ = now;
      curl_due_.reset();
      libcurl::opened().multi_socket_all(multi_, &running);
    } else if (curl_due_ && now >= *curl_due_) {
      curl_due_.reset();
      libcurl::opened().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    settle();
  }

  static constexpr auto kTick = std::chrono::seconds(1);
  static constexpr int kInlineRounds = 4;
  static constexpr std::size_t kIdleHandles = 8;

  // First, so that it goes last: the loop the timer and the sockets'
  // watches belong to.
  std::shared_ptr<void> loop_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  // Before the multi handle, so that the library outlives it.
  libcurl::Lease lease_ = libcurl::Lease::joined();
  CURLM* multi_;
  // Everything below, and every call into libcurl, under the lock.
  std::mutex m_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<curl_socket_t> changed_;
  std::vector<curl_socket_t> watching_;
  std::vector<std::shared_ptr<StreamTransfer>> active_;
  std::vector<CURL*> idle_;
  std::optional<Clock::time_point> curl_due_;
  Clock::time_point next_tick_{};
  Clock::time_point last_look_{};
  std::optional<Clock::time_point> timer_at_;
};

// The driver of a client and its copies, started on the first streamed
// exchange on a runtime (and again when the client streams on another).
struct StreamSlot {
  libcurl::Lease lease = libcurl::Lease::joined();  // the client's hold on the library
  std::mutex m;
  std::shared_ptr<StreamDriver> driver;
};

void Response::Stream::stop() {
  if (!transfer_) return;
  {
    std::lock_guard lock(transfer_->m);
    transfer_->reader_gone = true;
    transfer_->chunks.clear();
    transfer_->queued = 0;
  }
  driver_->abandon(*transfer_);
  transfer_.reset();
  driver_.reset();
}

Response::Stream::~Stream() { stop(); }

Response::Stream& Response::Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    stop();
    driver_ = std::move(other.driver_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

std::optional<std::uint64_t> Response::declared_length() const {
  const auto cl = headers_.get("content-length");
  if (!cl) return std::nullopt;
  const std::string text = trim(*cl);
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

async_engine::Async<std::expected<Response, IoError>> Client::stream(ClientRequest request) const {
  using Result = std::expected<Response, IoError>;
  const auto now = Clock::now();
  if (std::chrono::duration_cast<Clock::duration>(limits_.total_timeout) > Clock::time_point::max() - now)
    co_return std::unexpected(invalid("HTTP deadline cannot be represented"));
  auto st = std::make_shared<StreamTransfer>();
  st->limits = limits_;
  st->deadline = now + std::chrono::duration_cast<Clock::duration>(limits_.total_timeout);
  auto prepared = prepare(st->limits, request);
  if (!prepared) co_return std::unexpected(prepared.error());
  st->prepared = std::move(*prepared);
  st->request = std::move(request);

  // The exchange runs on the loop of the runtime that asks for it.
  const auto core = async_engine::detail::current_core();
  if (!core) co_return std::unexpected(IoError::custom(IoErrorKind::Other, async_engine::NoRuntime::kText));
  std::shared_ptr<StreamDriver> driver;
  {
    std::lock_guard lock(streams_->m);
    if (!streams_->driver || streams_->driver->loop() != async_engine::detail::core_loop(*core).get()) {
      auto started = StreamDriver::start(*core);
      if (!started) co_return std::unexpected(started.error());
      streams_->driver = std::move(*started);
    }
    driver = streams_->driver;
  }
  st->easy = driver->take_easy();
  if (!st->easy) co_return std::unexpected(IoError::custom(IoErrorKind::Other, "failed to build HTTP client"));
  st->t.limits = &st->limits;
  st->t.head_request = st->request.method == ClientMethod::Head;
  st->t.last_activity = now;
  st->t.https = st->prepared.https;
  st->t.easy = st->easy;
  configure(st->easy, st->limits, st->request, st->prepared, st->t, st->errbuf,
            std::chrono::ceil<std::chrono::milliseconds>(limits_.total_timeout), limits_.keep_alive);
  libcurl::opened().easy_setopt(st->easy, CURLOPT_WRITEFUNCTION, &on_stream_body);
  libcurl::opened().easy_setopt(st->easy, CURLOPT_WRITEDATA, st.get());
  libcurl::opened().easy_setopt(st->easy, CURLOPT_XFERINFOFUNCTION, &on_stream_progress);
  libcurl::opened().easy_setopt(st->easy, CURLOPT_XFERINFODATA, st.get());
  driver->own_sockets(st->easy);

  // From here the response owns the exchange: dropping it, or this
  // coroutine while it waits, stops the transfer.
  Response response;
  response.stream_ = Response::Stream(driver, st);
  driver->submit(st);
  for (;;) {
    {
      std::lock_guard lock(st->m);
      if (st->head_ready) break;
      if (st->finished) co_return std::unexpected(st->failure.value_or(invalid("HTTP response ended before its head")));
    }
    co_await st->ready.wait();
  }
  // The head is complete and the driver no longer reads or changes it.
  response.status_ = st->t.status;
  response.headers_ = std::move(st->t.headers);
  co_return Result(std::move(response));
}

async_engine::Async<std::expected<std::optional<std::string>, IoError>> Response::next_chunk() {
  using Result = std::expected<std::optional<std::string>, IoError>;
  if (!stream_) {
    if (failed_) co_return std::unexpected(invalid("HTTP response body is in a failed state"));
    if (body_taken_) co_return Result(std::nullopt);
    body_taken_ = true;
    if (Clock::now() >= deadline_) co_return std::unexpected(timed_out("HTTP total deadline expired"));
    if (body_error_) co_return std::unexpected(*body_error_);
    if (body_.empty()) co_return Result(std::nullopt);
    co_return Result(std::move(body_));
  }
  StreamTransfer& st = stream_.transfer();
  for (;;) {
    bool resume = false;
    std::optional<Result> out;
    {
      std::lock_guard lock(st.m);
      if (!st.chunks.empty()) {
        std::string piece = std::move(st.chunks.front());
        st.chunks.pop_front();
        st.queued -= piece.size();
        // Going on once half the room is free spares a pause per piece.
        if (st.paused && st.queued <= kStreamBufferBytes / 2) resume = true;
        out.emplace(std::move(piece));
      } else if (st.finished) {
        if (st.failure) out.emplace(std::unexpected(*st.failure));
        else out.emplace(std::nullopt);
      }
    }
    if (resume) stream_.driver().resume(st);
    if (out) co_return std::move(*out);
    co_await st.ready.wait();
  }
}

async_engine::Async<std::expected<std::string, IoError>> Response::into_bytes() && {
  return read_body(std::move(*this));
}

async_engine::Async<std::expected<std::string, IoError>> Response::read_body(Response response) {
  if (response.stream_) {
    std::string body;
    for (;;) {
      auto piece = co_await response.next_chunk();
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) co_return body;
      body += **piece;
    }
  }
  if (response.failed_) co_return std::unexpected(invalid("HTTP response body is in a failed state"));
  if (Clock::now() >= response.deadline_) co_return std::unexpected(timed_out("HTTP total deadline expired"));
  if (response.body_error_) co_return std::unexpected(*response.body_error_);
  co_return std::move(response.body_);
}

}  // namespace hosket_api::http
