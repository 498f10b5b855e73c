#include "vorn_service/docker_proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
std::expected<std::string, IoError> routed_path(std::string_view target) {
  if (!target.starts_with('/')) return std::unexpected(refusal("vorn docker proxy refused the request: only origin-form targets are served"));
  const std::string_view raw = target.substr(0, target.find('?'));
  const std::string raw_lower = lower(raw);
  const auto not_canonical = [] {
    return std::unexpected(refusal("vorn docker proxy refused the request: the target is not a canonical API path"));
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

// The engine's hijacking endpoints, after which a connection carries raw streams.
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

std::expected<void, IoError> write_head_and_body(int engine, const std::string& head, std::string_view body) {
  return write_all(engine, head + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + std::string(body));
}

std::expected<void, IoError> handle_create(BufferedReader& in, int engine, const ProxySettings& settings, Head head,
                                           std::string_view kind) {
  std::string body;
  if (head.chunked()) {
    ChunkSink sink(body);
    if (auto r = read_chunked(in, sink); !r) return r;
  } else {
    auto n = head.content_length();
    if (!n) return std::unexpected(n.error());
    auto got = collect_body(in, *n);
    if (!got) return std::unexpected(got.error());
    body = std::move(*got);
  }
  auto rewritten = rewrite_create(kind, body, settings);
  if (!rewritten) {
    const std::string why = job_support::lossy_utf8(rewritten.error().message);
    note(settings.note_sink, fmt::format("[vorn] docker proxy refused a {} create: {}", kind, why));
    return std::unexpected(refusal(fmt::format("vorn docker proxy refused the {} create: {}", kind, why)));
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
  return write_head_and_body(engine, head.encode({"content-length", "transfer-encoding"}), *rewritten);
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

std::expected<void, IoError> forward_requests(BufferedReader& in, int engine, const ProxySettings& settings) {
  for (;;) {
    auto read = read_head(in);
    if (!read) return std::unexpected(read.error());
    if (!*read) return {};
    Head head = std::move(**read);
    if (settings.activity) {
      settings.activity->requests.fetch_add(1);
      settings.activity->last_ms.store(now_ms());
    }
    auto path = routed_path(head.target);
    if (!path) return std::unexpected(path.error());
    const bool upgrade = asks_upgrade(head);
    if (upgrade && !may_upgrade(*path))
      return std::unexpected(
          refusal("vorn docker proxy refused the request: Upgrade is only served on attach and exec"));

    if (head.method == "POST") {
      std::string_view kind;
      if (*path == "/containers/create") kind = "container";
      else if (*path == "/volumes/create") kind = "volume";
      else if (*path == "/networks/create") kind = "network";
      if (!kind.empty()) {
        if (auto r = handle_create(in, engine, settings, std::move(head), kind); !r) return r;
        continue;
      }
    }
    if (head.method == "GET" && *path == "/containers/json")
      if (auto r = narrow_list(head, settings); !r) return r;

    if (auto w = write_all(engine, head.encode() + "\r\n"); !w) return w;
    if (head.chunked()) {
      RelaySink relay(engine);
      if (auto r = read_chunked(in, relay); !r) return r;
    } else {
      auto n = head.content_length();
      if (!n) return std::unexpected(n.error());
      if (auto r = relay_body(in, engine, *n); !r) return r;
    }
    if (upgrade) {
      if (auto w = write_all(engine, in.buffered()); !w) return w;
      in.consume_buffered();
      char buf[kCopyPieceBytes];
      for (;;) {
        const ssize_t n = ::read(in.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        if (n == 0) return {};
        if (auto w = write_all(engine, std::string_view(buf, static_cast<std::size_t>(n))); !w) return w;
      }
    }
  }
}

// Engine bytes to the job, as they come; `job_lock` keeps whole writes apart
// from the refusal reply.
void pump(int engine, int job, const std::shared_ptr<Activity>& activity, std::mutex& job_lock) {
  std::string buf(kCopyPieceBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(engine, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (activity) {
      activity->bytes.fetch_add(static_cast<std::uint64_t>(n));
      activity->last_ms.store(now_ms());
    }
    std::lock_guard lock(job_lock);
    if (!write_all(job, std::string_view(buf).substr(0, static_cast<std::size_t>(n)))) return;
  }
}

void serve_connection(int job, int engine, const std::shared_ptr<const ProxySettings>& settings) {
  int resp_job = ::fcntl(job, F_DUPFD_CLOEXEC, 0);
  int resp_engine = ::fcntl(engine, F_DUPFD_CLOEXEC, 0);
  if (resp_job < 0 || resp_engine < 0) {
    close_fd(resp_job);
    close_fd(resp_engine);
    return;
  }
  auto job_lock = std::make_shared<std::mutex>();
  std::thread response;
  try {
    response = std::thread([resp_job, resp_engine, settings, job_lock]() mutable {
      name_thread(kRespThreadName);
      pump(resp_engine, resp_job, settings->activity, *job_lock);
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
  auto r = forward_requests(in, engine, *settings);
  if (!r && r.error().kind == IoErrorKind::PermissionDenied) {
    const std::string& body = r.error().message;
    std::lock_guard lock(*job_lock);
    (void)write_all(job, fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                     body.size(), body));
    ::shutdown(job, SHUT_RDWR);
  }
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
