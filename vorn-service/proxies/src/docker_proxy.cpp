#include "vorn_service/docker_proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_service/docker_proxy_scope.hpp"
#include "vorn_service/job_support.hpp"
#include "vorn_service/secret_store.hpp"
#include "vorn_base/text.hpp"

namespace vorn_service::docker_proxy {

namespace {

using json = nlohmann::json;
using vorn_base::IoErrorKind;

constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Connection {
  int job = -1;
  int engine = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

std::uint64_t now_ms() { return runners::wall_clock_ms(); }

// A request the proxy answers itself with the 500 JSON reply: the error of
// kind permission-denied whose message is the reply's body.
IoError refusal(std::string message) {
  return IoError::custom(IoErrorKind::PermissionDenied, json{{"message", std::move(message)}}.dump(
                                                            -1, ' ', false, json::error_handler_t::replace));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The path the engine's router will see: the target's path, percent-decoded,
// without its version segment. Anything the router could read another way
// (absolute or authority form, encoded separators, dot segments, empty
// segments, control bytes) is refused.
std::expected<std::string, std::string_view> routed_path(std::string_view target) {
  if (!target.starts_with('/')) return std::unexpected("only origin-form targets are served");
  const std::string_view raw = target.substr(0, target.find('?'));
  const std::string raw_lower = lower(raw);
  const auto not_canonical = []() -> std::expected<std::string, std::string_view> {
    return std::unexpected("the target is not a canonical API path");
  };
  if (raw_lower.find("%2f") != std::string::npos || raw_lower.find("%5c") != std::string::npos) return not_canonical();
  std::string path;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      path += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      path += raw[i];
    }
  }
  if (path.find("//") != std::string::npos || path.find('\\') != std::string::npos) return not_canonical();
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '?' || c == '#') return not_canonical();
  for (std::string_view rest = std::string_view(path).substr(1);;) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") return not_canonical();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return api_path(path);
}

// The engine's hijacking endpoints, after which a connection may carry raw streams.
bool may_upgrade(std::string_view path) {
  std::vector<std::string_view> seg;
  for (std::string_view rest = path.substr(1);;) {
    const std::size_t slash = rest.find('/');
    seg.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (seg.size() != 3 || seg[1].empty()) return false;
  return (seg[0] == "containers" && seg[2] == "attach") || (seg[0] == "exec" && seg[2] == "start");
}

bool asks_upgrade(const Head& head) {
  for (const auto& [n, v] : head.headers)
    if (ascii_iequal(n, "upgrade")) return true;
  const auto c = head.header("connection");
  return c && lower(*c).find("upgrade") != std::string::npos;
}

std::size_t header_count(const Head& head, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(head.headers.begin(), head.headers.end(), [&](const auto& h) { return ascii_iequal(h.first, name); }));
}

// Why a head is not relayed as framed: the engine reads a body's framing
// another way for an older HTTP version, for a request that gives both a
// Transfer-Encoding and a Content-Length, and for a coding other than
// chunked, so a second request could ride inside the first one's body.
std::optional<std::string_view> framing_refusal(const Head& head) {
  if (head.version != "HTTP/1.1") return "only HTTP/1.1 requests are served";
  const std::size_t codings = header_count(head, "transfer-encoding");
  if (codings == 0) return std::nullopt;
  if (header_count(head, "content-length") > 0) return "Transfer-Encoding and Content-Length together are not served";
  if (codings > 1 || !ascii_iequal(*head.header("transfer-encoding"), "chunked"))
    return "only the chunked Transfer-Encoding is served";
  return std::nullopt;
}

// What the response side must know of each thing it answers, in the order
// the requests came: an engine response (with whether it answers a HEAD,
// and whether the engine may switch the connection to raw streams), or a
// reply of the proxy's own after which the connection closes.
struct Pending {
  enum class Kind { Engine, Reply, End };
  Kind kind = Kind::End;
  bool head = false;
  bool hijack = false;
  std::string reply;
};

// What became of the last hijacking request: still waiting for the engine's
// answer, answered without a switch, switched to raw streams, or the
// response side has ended.
enum class Verdict { Waiting, Framed, Switched, Ended };

// The two sides of one connection meet here. `wake` (an eventfd) is
// signalled with every push, so that the response side can wait for the
// next request and for the engine at once.
struct Exchange {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Pending> queue;
  Verdict verdict = Verdict::Framed;
  bool response_ended = false;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~Exchange() { close_fd(wake); }

  // False when the response side has ended and nobody will answer.
  bool push(Pending p) {
    {
      std::lock_guard lock(m);
      if (response_ended) return false;
      queue.push_back(std::move(p));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    return true;
  }
  std::optional<Pending> try_pop() {
    std::lock_guard lock(m);
    if (queue.empty()) return std::nullopt;
    Pending p = std::move(queue.front());
    queue.pop_front();
    return p;
  }
  void drain_wake() {
    std::uint64_t n = 0;
    (void)!::read(wake, &n, sizeof n);
  }
  void decide(Verdict v) {
    std::lock_guard lock(m);
    verdict = v;
    cv.notify_all();
  }
  Verdict wait_decided() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return verdict != Verdict::Waiting || response_ended; });
    return verdict == Verdict::Waiting ? Verdict::Ended : verdict;
  }
  void ended() {
    std::lock_guard lock(m);
    response_ended = true;
    if (verdict == Verdict::Waiting) verdict = Verdict::Ended;
    cv.notify_all();
  }
};

// The context of one connection's request side.
struct RequestSide {
  BufferedReader& in;
  int engine;
  const ProxySettings& settings;
  Exchange& exchange;
};

// A request the proxy refuses; also a line in the job's log.
IoError refuse_request(const ProxySettings& settings, std::string_view why) {
  const std::string text = job_support::lossy_utf8(why);
  note(settings.note_sink, fmt::format("[vorn] docker proxy refused a request: {}", text));
  return refusal(fmt::format("vorn docker proxy refused the request: {}", text));
}

// The whole body of a request, within the create body limit.
std::expected<std::string, IoError> collect(BufferedReader& in, const Head& head) {
  if (head.chunked()) {
    std::string body;
    ChunkSink sink(body);
    if (auto r = read_chunked(in, sink); !r) return std::unexpected(r.error());
    return body;
  }
  auto n = head.content_length();
  if (!n) return std::unexpected(n.error());
  return collect_body(in, *n);
}

std::expected<void, IoError> send_collected(RequestSide& side, const Head& head, std::string_view body) {
  (void)side.exchange.push(Pending{Pending::Kind::Engine, head.method == "HEAD", false, {}});
  return write_all(side.engine, head.encode({"content-length", "transfer-encoding"}) +
                                    fmt::format("Content-Length: {}\r\n\r\n", body.size()) + std::string(body));
}

std::expected<void, IoError> handle_create(RequestSide& side, Head head, std::string_view kind) {
  const ProxySettings& settings = side.settings;
  auto body = collect(side.in, head);
  if (!body) return std::unexpected(body.error());
  const auto refuse = [&](std::string why) {
    why = job_support::lossy_utf8(why);
    note(settings.note_sink, fmt::format("[vorn] docker proxy refused a {} create: {}", kind, why));
    return std::unexpected(refusal(fmt::format("vorn docker proxy refused the {} create: {}", kind, why)));
  };
  auto rewritten = rewrite_create(kind, *body, settings);
  if (!rewritten) return refuse(rewritten.error().message);
  if (kind == "container") {
    auto reach = create_reach(*body, settings);
    if (!reach) return refuse(fmt::format("could not check what it names ({})", reach.error().message));
    if (*reach) return refuse(**reach);
  }
  if (settings.activity) settings.activity->creates.fetch_add(1);
  if (kind == "container" && !settings.name_suffix.empty()) {
    const std::size_t q = head.target.find('?');
    if (q != std::string::npos) {
      auto pairs = parse_query(std::string_view(head.target).substr(q + 1));
      const std::string tail = "-" + settings.name_suffix;
      bool changed = false;
      for (auto& [k, v] : pairs)
        if (k == "name" && !v.empty() && !v.ends_with(tail)) {
          v += tail;
          changed = true;
        }
      if (changed) head.target = join_query(std::string_view(head.target).substr(0, q), pairs);
    }
  }
  return send_collected(side, head, *rewritten);
}

std::expected<void, IoError> narrow_list(Head& head, const ProxySettings& settings) {
  const std::size_t q = head.target.find('?');
  const std::string path = head.target.substr(0, q);
  auto pairs = q == std::string::npos ? std::vector<std::pair<std::string, std::string>>{}
                                      : parse_query(std::string_view(head.target).substr(q + 1));
  const std::string run_label = std::string(runners::kRunLabel) + "=" + settings.run_id;
  const auto found = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "filters"; });
  json filters = json{{"label", json::array({run_label})}};
  if (found != pairs.end() && !vorn_base::trim_white_space(found->second).empty()) {
    try {
      filters = json::parse(found->second);
    } catch (const json::parse_error&) {
      return std::unexpected(framing_error("malformed container list filters"));
    }
    if (!filters.is_object()) return std::unexpected(framing_error("malformed container list filters"));
    json& label = filters["label"];
    if (label.is_array()) label.push_back(run_label);
    else if (label.is_object()) label[run_label] = true;
    else label = json::array({run_label});
  }
  std::string text = filters.dump(-1, ' ', false, json::error_handler_t::replace);
  if (found != pairs.end()) found->second = std::move(text);
  else pairs.emplace_back("filters", std::move(text));
  head.target = join_query(path, pairs);
  return {};
}

// Refuses a request on a container or exec outside the run; one the engine
// does not know goes on, for the engine to answer.
std::expected<void, IoError> check_scope(const Scope& scope, const ProxySettings& settings) {
  const bool exec = scope.kind == Scope::Kind::Exec;
  auto owner = exec ? exec_ownership(settings, scope.id) : container_ownership(settings, scope.id);
  if (!owner)
    return std::unexpected(refuse_request(
        settings, fmt::format("could not check {} {} ({})", exec ? "exec" : "container", scope.id, owner.error().message)));
  if (*owner == Ownership::Foreign)
    return std::unexpected(
        refuse_request(settings, fmt::format("{} {} is not this run's", exec ? "exec" : "container", scope.id)));
  return {};
}

// A container request whose body is read whole and checked before it goes
// on: start (no host configuration), update (no ceiling past the slot's),
// exec create (not privileged).
std::expected<bool, IoError> handle_checked_body(RequestSide& side, const Head& head, const Scope& scope) {
  if (head.method != "POST" || scope.kind != Scope::Kind::Container) return false;
  std::optional<std::string> (*check)(std::string_view, const ProxySettings&) = nullptr;
  if (scope.verb == "start")
    check = [](std::string_view body, const ProxySettings&) { return start_refusal(body); };
  else if (scope.verb == "update")
    check = [](std::string_view body, const ProxySettings& s) { return update_refusal(body, s); };
  else if (scope.verb == "exec")
    check = [](std::string_view body, const ProxySettings&) { return exec_create_refusal(body); };
  else
    return false;
  auto body = collect(side.in, head);
  if (!body) return std::unexpected(body.error());
  if (auto why = check(*body, side.settings)) return std::unexpected(refuse_request(side.settings, *why));
  if (auto w = send_collected(side, head, *body); !w) return std::unexpected(w.error());
  return true;
}

// The job's bytes to the engine, raw, once the engine has switched the
// connection (bytes already buffered first).
std::expected<void, IoError> copy_raw(BufferedReader& in, int engine) {
  if (auto w = write_all(engine, in.buffered()); !w) return w;
  in.consume_buffered();
  std::string buf(kCopyPieceBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(in.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return {};
    if (auto w = write_all(engine, std::string_view(buf).substr(0, static_cast<std::size_t>(n))); !w) return w;
  }
}

std::expected<void, IoError> forward_requests(RequestSide& side) {
  const ProxySettings& settings = side.settings;
  for (;;) {
    auto read = read_head(side.in);
    if (!read) return std::unexpected(read.error());
    if (!*read) return {};
    Head head = std::move(**read);
    if (settings.activity) {
      settings.activity->requests.fetch_add(1);
      settings.activity->last_ms.store(now_ms());
    }
    if (const auto why = framing_refusal(head)) return std::unexpected(refuse_request(settings, *why));
    auto path = routed_path(head.target);
    if (!path) return std::unexpected(refuse_request(settings, path.error()));
    const bool upgrade = asks_upgrade(head);
    const bool hijack = head.method == "POST" && may_upgrade(*path);
    if (upgrade && !may_upgrade(*path))
      return std::unexpected(refuse_request(settings, "Upgrade is only served on attach and exec"));

    if (head.method == "POST") {
      std::string_view kind;
      if (*path == "/containers/create") kind = "container";
      else if (*path == "/volumes/create") kind = "volume";
      else if (*path == "/networks/create") kind = "network";
      if (!kind.empty()) {
        if (auto r = handle_create(side, std::move(head), kind); !r) return r;
        continue;
      }
    }
    if ((head.method == "GET" && *path == "/containers/json") || (head.method == "POST" && *path == "/containers/prune"))
      if (auto r = narrow_list(head, settings); !r) return r;
    if (const auto scope = request_scope(head.method, *path)) {
      if (auto r = check_scope(*scope, settings); !r) return r;
      auto handled = handle_checked_body(side, head, *scope);
      if (!handled) return std::unexpected(handled.error());
      if (*handled) continue;
    }

    if (hijack) side.exchange.decide(Verdict::Waiting);
    (void)side.exchange.push(Pending{Pending::Kind::Engine, head.method == "HEAD", hijack, {}});
    if (auto w = write_all(side.engine, head.encode() + "\r\n"); !w) return w;
    if (head.chunked()) {
      RelaySink relay(side.engine);
      if (auto r = read_chunked(side.in, relay); !r) return r;
    } else {
      auto n = head.content_length();
      if (!n) return std::unexpected(n.error());
      if (auto r = relay_body(side.in, side.engine, *n); !r) return r;
    }
    if (!hijack) continue;
    // Raw copying only once the engine's own answer has switched the
    // connection; any other answer leaves the requests framed and checked.
    switch (side.exchange.wait_decided()) {
      case Verdict::Switched: return copy_raw(side.in, side.engine);
      case Verdict::Framed: continue;
      case Verdict::Waiting:
      case Verdict::Ended: return {};
    }
  }
}

// The engine's side of one connection: each response is read as framed (its
// head, then a Content-Length, chunked or close-delimited body) and relayed
// as read, so that the proxy knows where each one ends and whether the
// engine switched the connection. Writes are gathered and sent before the
// next read that would wait.
class ResponseRelay {
 public:
  ResponseRelay(int engine, int job, const std::shared_ptr<Activity>& activity)
      : in_(engine, kCopyPieceBytes), job_(job), activity_(activity) {}

  enum class Outcome { Framed, Switched, Ended };

  // One response (with any interim 1xx ones before it) to the request `p`.
  Outcome relay(const Pending& p) {
    for (;;) {
      auto head = read_response_head();
      if (!head) return Outcome::Ended;
      const int status = head->status;
      if (!send(head->bytes)) return Outcome::Ended;
      if (status == 101) return p.hijack ? Outcome::Switched : Outcome::Ended;
      if (status >= 100 && status < 200) continue;
      if (p.hijack && status == 200 && !head->chunked && !head->length) return Outcome::Switched;
      if (p.head || status == 204 || status == 304) return flush() ? Outcome::Framed : Outcome::Ended;
      if (head->chunked) return relay_chunked() && flush() ? Outcome::Framed : Outcome::Ended;
      if (head->length) return copy(*head->length) && flush() ? Outcome::Framed : Outcome::Ended;
      pump();
      return Outcome::Ended;
    }
  }

  // Everything the engine sends from here on, as it comes.
  void pump() {
    if (!send(in_.buffered())) return;
    in_.consume_buffered();
    if (!flush()) return;
    std::string buf(kCopyPieceBytes, '\0');
    for (;;) {
      const ssize_t n = ::read(in_.fd(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      note_read();
      if (!send(std::string_view(buf).substr(0, static_cast<std::size_t>(n))) || !flush()) return;
    }
  }

  bool write_now(std::string_view bytes) { return send(bytes) && flush(); }
  bool has_buffered() const { return !in_.buffered().empty(); }

 private:
  struct ResponseHead {
    std::string bytes;
    int status = 0;
    bool chunked = false;
    std::optional<std::uint64_t> length;
  };

  void note_read() {
    if (activity_) activity_->last_ms.store(now_ms());
  }

  // Before a read that would wait, what is gathered goes out.
  bool before_read() {
    if (!in_.buffered().empty()) return true;
    return flush();
  }

  std::optional<std::string> line(std::size_t max) {
    if (!before_read()) return std::nullopt;
    bool cut = false;
    auto l = in_.read_line(max, cut);
    if (!l || l->empty() || cut) return std::nullopt;
    note_read();
    return std::move(*l);
  }

  std::optional<ResponseHead> read_response_head() {
    ResponseHead head;
    auto status_line = line(kMaxHeadBytes);
    if (!status_line) return std::nullopt;
    head.bytes = *status_line;
    // "HTTP/1.1 200 OK"
    const std::size_t sp = status_line->find(' ');
    if (sp == std::string::npos || status_line->size() < sp + 4) return std::nullopt;
    const auto code = std::string_view(*status_line).substr(sp + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    bool have_length = false;
    for (;;) {
      if (head.bytes.size() > kMaxHeadBytes) return std::nullopt;
      auto h = line(kMaxHeadBytes - head.bytes.size() + 1);
      if (!h) return std::nullopt;
      head.bytes += *h;
      std::string_view text = *h;
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
      if (text.empty()) return head;
      const std::size_t colon = text.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string_view name = text.substr(0, colon);
      const std::string_view value = vorn_base::trim_white_space(text.substr(colon + 1));
      if (ascii_iequal(name, "transfer-encoding")) {
        head.chunked = lower(value).find("chunked") != std::string::npos;
      } else if (ascii_iequal(name, "content-length") && !have_length) {
        have_length = true;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        head.length = n;
      }
    }
  }

  bool copy(std::uint64_t n) {
    while (n > 0) {
      if (!before_read()) return false;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, kCopyPieceBytes));
      if (out_.size() + want > out_.capacity()) out_.reserve(out_.size() + want);
      const std::size_t at = out_.size();
      out_.resize(at + want);
      auto got = in_.read_some(out_.data() + at, want);
      if (!got || *got == 0) return false;
      out_.resize(at + *got);
      note_read();
      n -= *got;
      if (out_.size() >= kCopyPieceBytes && !flush()) return false;
    }
    return true;
  }

  bool relay_chunked() {
    for (;;) {
      auto size_line = line(kMaxChunkLineBytes);
      if (!size_line) return false;
      if (!send(*size_line)) return false;
      std::string_view digits = vorn_base::trim_white_space(*size_line);
      digits = digits.substr(0, digits.find(';'));
      std::uint64_t size = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
      if (size == 0) {
        for (;;) {
          auto trailer = line(kMaxChunkLineBytes);
          if (!trailer || !send(*trailer)) return false;
          if (vorn_base::trim_white_space(*trailer).empty()) return true;
        }
      }
      if (!copy(size)) return false;
      auto after = line(kMaxChunkLineBytes);
      if (!after || !send(*after)) return false;
    }
  }

  bool send(std::string_view bytes) {
    out_.append(bytes);
    return out_.size() < kCopyPieceBytes || flush();
  }

  bool flush() {
    if (out_.empty()) return true;
    if (activity_) activity_->bytes.fetch_add(out_.size());
    const bool ok = static_cast<bool>(write_all(job_, out_));
    out_.clear();
    return ok;
  }

  BufferedReader in_;
  int job_;
  std::shared_ptr<Activity> activity_;
  std::string out_;
};

// The response side of one connection, on its own thread: the engine's
// responses in the order of the requests, and the proxy's own reply where
// it refused one. Between requests it watches the engine too, so that an
// engine that closes the connection is seen at once, and anything it sends
// unasked is still relayed.
void answer(int engine, int job, const std::shared_ptr<Activity>& activity, Exchange& exchange) {
  ResponseRelay relay(engine, job, activity);
  for (;;) {
    std::optional<Pending> p = exchange.try_pop();
    if (!p && relay.has_buffered()) p = Pending{Pending::Kind::Engine, false, false, {}};
    if (!p) {
      pollfd ready[2] = {{exchange.wake, POLLIN, 0}, {engine, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready[0].revents & POLLIN) {
        exchange.drain_wake();
        continue;
      }
      if (!(ready[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char byte = 0;
      const ssize_t n = ::recv(engine, &byte, 1, MSG_PEEK);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the engine closed the connection
      p = Pending{Pending::Kind::Engine, false, false, {}};
    }
    if (p->kind == Pending::Kind::End) {
      relay.pump();
      break;
    }
    if (p->kind == Pending::Kind::Reply) {
      (void)relay.write_now(p->reply);
      ::shutdown(job, SHUT_RDWR);
      break;
    }
    const auto outcome = relay.relay(*p);
    if (outcome == ResponseRelay::Outcome::Switched) {
      exchange.decide(Verdict::Switched);
      relay.pump();
      break;
    }
    if (outcome == ResponseRelay::Outcome::Ended) {
      // Nothing more can be answered on this connection: the job is told.
      ::shutdown(job, SHUT_RDWR);
      break;
    }
    if (p->hijack) exchange.decide(Verdict::Framed);
  }
  exchange.ended();
}

void serve_connection(int job, int engine, const std::shared_ptr<const ProxySettings>& settings) {
  int resp_job = ::fcntl(job, F_DUPFD_CLOEXEC, 0);
  int resp_engine = ::fcntl(engine, F_DUPFD_CLOEXEC, 0);
  if (resp_job < 0 || resp_engine < 0) {
    close_fd(resp_job);
    close_fd(resp_engine);
    return;
  }
  auto exchange = std::make_shared<Exchange>();
  if (exchange->wake < 0) {
    close_fd(resp_job);
    close_fd(resp_engine);
    return;
  }
  std::thread response;
  try {
    response = std::thread([resp_job, resp_engine, settings, exchange]() mutable {
      name_thread(kRespThreadName);
      answer(resp_engine, resp_job, settings->activity, *exchange);
      ::shutdown(resp_job, SHUT_WR);
      close_fd(resp_job);
      close_fd(resp_engine);
    });
  } catch (const std::system_error&) {
    close_fd(resp_job);
    close_fd(resp_engine);
    return;
  }
  BufferedReader in(job);
  RequestSide side{in, engine, *settings, *exchange};
  auto r = forward_requests(side);
  if (!r && r.error().kind == IoErrorKind::PermissionDenied) {
    const std::string& body = r.error().message;
    const std::string reply = fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                          body.size(), body);
    // The reply follows the responses of the requests before it; when the
    // response side has already ended, nobody else writes to the job.
    if (!exchange->push(Pending{Pending::Kind::Reply, false, false, reply})) {
      (void)write_all(job, reply);
      ::shutdown(job, SHUT_RDWR);
    }
  }
  (void)exchange->push(Pending{});
  ::shutdown(engine, SHUT_WR);
  response.join();
}

int connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct DockerProxy::Shared : std::enable_shared_from_this<DockerProxy::Shared> {
  std::atomic<bool> stop{false};
  std::mutex m;
  std::map<std::uint64_t, Connection> connections;
  // The thread of every connection not yet joined, and those of them that
  // have finished serving; both under m.
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> ended;
  std::uint64_t next_id = 0;
  std::shared_ptr<const ProxySettings> settings;
  int listener = -1;

  void turn_away(int job) {
    (void)write_all(job, kBadGateway);
    ::close(job);
  }

  // Joins the threads of the connections that have ended (each is past its
  // last use of the proxy, so the join returns at once).
  void join_ended() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(m);
      for (const std::uint64_t id : ended) {
        if (auto it = threads.find(id); it != threads.end()) {
          done.push_back(std::move(it->second));
          threads.erase(it);
        }
      }
      ended.clear();
    }
    for (auto& t : done) t.join();
  }

  // Joins every connection thread left; called once the accept loop has
  // ended, so no new one starts.
  void join_all() {
    std::map<std::uint64_t, std::thread> left;
    {
      std::lock_guard lock(m);
      left.swap(threads);
      ended.clear();
    }
    for (auto& [id, t] : left) t.join();
  }

  void accept_loop() {
    name_thread(kAcceptThreadName);
    while (!stop.load()) {
      join_ended();
      // Waiting in poll rather than sleeping takes a connection the moment it
      // arrives, and still looks at the stop flag at least every kAcceptPoll.
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(kAcceptPoll.count())) <= 0) continue;
      int job = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (job < 0) {
        std::this_thread::sleep_for(kAcceptPoll);
        continue;
      }
      {
        std::lock_guard lock(m);
        if (connections.size() >= kMaxConnections) {
          turn_away(job);
          continue;
        }
      }
      int engine = connect_unix(settings->upstream);
      if (engine < 0) {
        turn_away(job);
        continue;
      }
      Connection second{::fcntl(job, F_DUPFD_CLOEXEC, 0), ::fcntl(engine, F_DUPFD_CLOEXEC, 0)};
      if (second.job < 0 || second.engine < 0) {
        close_fd(second.job);
        close_fd(second.engine);
        ::close(job);
        ::close(engine);
        continue;
      }
      std::uint64_t id = 0;
      {
        std::lock_guard lock(m);
        id = ++next_id;
        connections.emplace(id, second);
      }
      const auto finished = [this, id] {
        std::lock_guard lock(m);
        if (auto it = connections.find(id); it != connections.end()) {
          close_fd(it->second.job);
          close_fd(it->second.engine);
          connections.erase(it);
        }
        ended.push_back(id);
      };
      try {
        // A connection ends when either side closes it; stopping the proxy
        // shuts every tracked connection down, which ends its thread, and
        // then joins it. Registered under the lock that `finished` takes, so
        // the thread is in `threads` before it can report its end.
        std::lock_guard lock(m);
        threads.emplace(id, std::thread([job, engine, self = shared_from_this(), finished] {
          name_thread(kConnThreadName);
          serve_connection(job, engine, self->settings);
          ::close(job);
          ::close(engine);
          finished();
        }));
      } catch (const std::system_error&) {
        finished();
        ::close(job);
        ::close(engine);
      }
    }
    ::close(listener);
    listener = -1;
  }

};

std::expected<std::unique_ptr<DockerProxy>, IoError> DockerProxy::start(const std::filesystem::path& path,
                                                                        ProxySettings settings) {
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "socket path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  const auto fail = [fd] {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  };
  // The socket inode's mode becomes the bound file's, so the file is
  // owner-only from the moment it exists, not only after the chmod below.
  if (::fchmod(fd, 0600) != 0) return fail();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) return fail();
  if (::chmod(path.c_str(), 0600) != 0) return fail();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();

  auto shared = std::make_shared<Shared>();
  shared->settings = std::make_shared<const ProxySettings>(std::move(settings));
  shared->listener = fd;
  std::unique_ptr<DockerProxy> proxy(new DockerProxy());
  proxy->socket_path_ = path;
  proxy->shared_ = shared;
  try {
    proxy->accept_thread_ = std::thread([shared] { shared->accept_loop(); });
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(IoError::custom(IoErrorKind::Other, e.what()));
  }
  return proxy;
}

void DockerProxy::stop() {
  if (!shared_) return;
  shared_->stop.store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(shared_->m);
    for (auto& [id, c] : shared_->connections) {
      ::shutdown(c.job, SHUT_RDWR);
      ::shutdown(c.engine, SHUT_RDWR);
      close_fd(c.job);
      close_fd(c.engine);
    }
    shared_->connections.clear();
  }
  shared_->join_all();
  ::unlink(socket_path_.c_str());
}

DockerProxy::~DockerProxy() { stop(); }

}  // namespace vorn_service::docker_proxy
