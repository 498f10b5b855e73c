// The per-job Docker proxy between a raw job socket and a small upstream of
// the test's own, written from the HTTP/1.1 contract: it reads each request
// (Content-Length or chunked), records it, and answers as the engine would
// for the few endpoints the proxy asks about (container and exec inspect),
// or with what the test scripted (a plain answer, a 101 switch or the
// raw-stream answer of a hijack, each followed by an echo of raw bytes).
// So framing and upgrade rules are checked without Docker.
#include "vorn_service/docker_proxy.hpp"
#include "vorn_service/docker_proxy_scope.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unix_socket_client.hpp"
#include "vorn_test/support.hpp"

// Named, not anonymous: the test files are built as one unit.
namespace docker_proxy_socket_test {

namespace dp = vorn_service::docker_proxy;
namespace runners = vorn_service::runners;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kRun = "r-sock";

int listen_unix(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using proxy_test::connect_unix;
using proxy_test::read_until;

struct Received {
  std::string method;
  std::string target;
  std::string head;  // request line and headers as sent
  std::string body;  // decoded
};

// What the upstream does after a scripted answer.
enum class Then { Frame, Echo };
struct Answer {
  std::string bytes;
  Then then = Then::Frame;
};

class Upstream {
 public:
  using Script = std::function<std::optional<Answer>(const Received&)>;

  explicit Upstream(std::filesystem::path path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    fd_ = listen_unix(path_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Upstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(m_);
      for (const int c : open_) ::shutdown(c, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }

  // The requests the job's connections brought: the test's all name an API
  // version, the proxy's own inspects do not.
  std::vector<Received> relayed() {
    std::lock_guard lock(m_);
    std::vector<Received> out;
    for (const auto& r : seen_)
      if (r.target.starts_with("/v")) out.push_back(r);
    return out;
  }
  std::string raw_after_switch() {
    std::lock_guard lock(m_);
    return raw_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(m_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Everything the connection sent, beyond what has been parsed.
  bool fill(int c, std::string& buf) {
    char tmp[4096];
    const ssize_t n = ::read(c, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<Received> next(int c, std::string& buf) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill(c, buf)) return std::nullopt;
    Received r;
    r.head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    const std::size_t sp1 = r.head.find(' ');
    const std::size_t sp2 = r.head.find(' ', sp1 + 1);
    r.method = r.head.substr(0, sp1);
    r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string lower = r.head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        std::size_t nl;
        while ((nl = buf.find("\r\n")) == std::string::npos)
          if (!fill(c, buf)) return std::nullopt;
        const std::size_t size = std::stoul(buf.substr(0, nl), nullptr, 16);
        buf.erase(0, nl + 2);
        while (buf.size() < size + 2)
          if (!fill(c, buf)) return std::nullopt;
        r.body += buf.substr(0, size);
        buf.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (const std::size_t at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
      const std::size_t n = std::stoul(lower.substr(at + 18));
      while (buf.size() < n)
        if (!fill(c, buf)) return std::nullopt;
      r.body = buf.substr(0, n);
      buf.erase(0, n);
    }
    return r;
  }

  static std::string json_answer(int status, const json& body) {
    const std::string text = body.dump();
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                       text.size(), text);
  }

  // The engine's answers to the proxy's own questions: containers whose
  // name starts with "mine" carry the run label; "gone" does not exist; an
  // exec belongs to the container its id names after "x-"; an image whose
  // name starts with "owned" carries an ownership label.
  static std::optional<std::string> inspect(const Received& r) {
    if (r.method != "GET") return std::nullopt;
    // The proxy's count of the job's running containers: none.
    if (r.target.starts_with("/containers/json?")) return json_answer(200, json::array());
    for (const std::string_view kind : {"/containers/", "/exec/", "/images/"}) {
      if (!r.target.starts_with(kind) || !r.target.ends_with("/json")) continue;
      const std::string id = r.target.substr(kind.size(), r.target.size() - kind.size() - 5);
      if (id.starts_with("gone")) return json_answer(404, {{"message", "No such object"}});
      if (kind == "/exec/") return json_answer(200, {{"ID", id}, {"ContainerID", id.substr(2)}});
      json labels = json::object();
      if (id.starts_with("mine")) labels[std::string(runners::kRunLabel)] = kRun;
      if (id.starts_with("owned")) labels["com.brannoc.vorn.workspace"] = "w";
      return json_answer(200, {{"Id", id}, {"Config", {{"Labels", labels}}}});
    }
    return std::nullopt;
  }

  void serve(int c) {
    std::string buf;
    for (;;) {
      auto r = next(c, buf);
      if (!r) break;
      {
        std::lock_guard lock(m_);
        seen_.push_back(*r);
      }
      if (auto own = inspect(*r)) {
        if (!dp::write_all(c, *own)) break;
        continue;
      }
      const Answer a = script_(*r).value_or(Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Then::Frame});
      if (!dp::write_all(c, a.bytes)) break;
      if (a.then == Then::Echo) {
        for (;;) {
          if (!buf.empty()) {
            {
              std::lock_guard lock(m_);
              raw_ += buf;
            }
            if (!dp::write_all(c, buf)) break;
            buf.clear();
          }
          if (!fill(c, buf)) break;
        }
        break;
      }
    }
    ::shutdown(c, SHUT_RDWR);
  }

  std::filesystem::path path_;
  Script script_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::vector<Received> seen_;
  std::string raw_;
};

struct Rig {
  vorn_test::TempDir dir;
  std::unique_ptr<Upstream> upstream;
  std::unique_ptr<dp::DockerProxy> proxy;
  std::shared_ptr<runners::Activity> activity = runners::Activity::starting_now();
  std::mutex notes_mutex;
  std::vector<std::string> notes;

  explicit Rig(Upstream::Script script = [](const Received&) { return std::nullopt; }) {
    upstream = std::make_unique<Upstream>(dir.path() / "engine.sock", std::move(script));
    dp::ProxySettings s;
    s.upstream = dir.path() / "engine.sock";
    s.run_id = std::string(kRun);
    s.labels = {{std::string(runners::kRunLabel), std::string(kRun)}};
    s.nano_cpus = 1'000'000'000;
    s.memory_limit = 268435456;
    s.activity = activity;
    // The run's containers of the engine's answers, as if this proxy had
    // made them.
    s.created = std::make_shared<dp::CreatedContainers>();
    for (const char* id : {"mine", "mine1", "mine2", "mine3"}) s.created->add(id);
    s.note_sink = [this](const std::string& n) {
      std::lock_guard lock(notes_mutex);
      notes.push_back(n);
    };
    proxy = std::move(dp::DockerProxy::start(dir.path() / "job.sock", std::move(s)).value());
  }
  int job() { return connect_unix(dir.path() / "job.sock"); }
  bool noted(std::string_view line) {
    std::lock_guard lock(notes_mutex);
    return std::find(notes.begin(), notes.end(), line) != notes.end();
  }
};

constexpr std::string_view kRefusedHead = "HTTP/1.1 500 Internal Server Error\r\n";
constexpr std::string_view kUnreadableHead = "HTTP/1.1 400 Bad Request\r\n";

std::string create_request(std::string_view version = "HTTP/1.1") {
  const std::string body = R"({"Image":"i","HostConfig":{"Binds":["/host/dir:/h"]}})";
  return fmt::format("POST /v1.41/containers/create {}\r\nHost: d\r\nContent-Length: {}\r\n\r\n{}", version,
                     body.size(), body);
}

// Requests whose body framing the engine could read another way are refused
// before a byte of them reaches it; the refusal is in the job's log.
TEST(DockerProxySocket, AmbiguousFramingIsRefusedBeforeTheEngine) {
  const std::string hidden = create_request();
  const std::string size_line = fmt::format("{:x}\r\n", hidden.size());
  struct Case {
    std::string request;
    std::string why;
  };
  const Case cases[] = {
      // A 1.0 request whose chunk data is a whole second request.
      {fmt::format("GET /v1.41/_ping HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
                   "Content-Length: {}\r\n\r\n{}{}\r\n0\r\n\r\n",
                   size_line.size(), size_line, hidden),
       "only HTTP/1.1 requests are served"},
      {"GET /_ping HTTP/1.0\r\n\r\n", "only HTTP/1.1 requests are served"},
      {"GET /_ping HTTP/2.0\r\n\r\n", "only HTTP/1.1 requests are served"},
      {fmt::format("POST /v1.41/build HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"),
       "Transfer-Encoding and Content-Length together are not served"},
      {"POST /v1.41/build HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "only the chunked Transfer-Encoding is served"},
      {"POST /v1.41/build HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "only the chunked Transfer-Encoding is served"},
      {"POST /v1.41/build HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
       "only the chunked Transfer-Encoding is served"},
      // Two lengths: the proxy and the engine could each take another one.
      {"POST /v1.41/volumes/create HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}",
       "two Content-Length headers that differ"},
      {"POST /v1.41/volumes/create HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}", "malformed Content-Length"},
      {"POST /v1.41/volumes/create HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\n{}", "malformed Content-Length"},
      {"POST /v1.41/volumes/create HTTP/1.1\r\nContent-Length: 0x2\r\n\r\n{}", "malformed Content-Length"},
  };
  for (const auto& c : cases) {
    Rig rig;
    const int fd = rig.job();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(dp::write_all(fd, c.request));
    const std::string reply = read_until(fd, "");
    ::close(fd);
    EXPECT_TRUE(reply.starts_with(kUnreadableHead)) << c.request << "\n" << reply;
    EXPECT_NE(reply.find("vorn docker proxy refused the request: " + c.why), std::string::npos) << reply;
    EXPECT_TRUE(rig.upstream->relayed().empty()) << c.request;
    EXPECT_TRUE(rig.noted("[vorn] docker proxy refused a request: " + c.why)) << c.why;
  }

  // One chunked coding alone, in any case, is read; a build's context (a
  // tar with its Dockerfile) reaches the engine whole once checked.
  std::string tar(512, '\0');
  const std::string dockerfile = "FROM a\n";
  tar.replace(0, 10, "Dockerfile");
  tar.replace(124, 11, fmt::format("{:011o}", dockerfile.size()));
  tar[156] = '0';
  tar.replace(257, 5, "ustar");
  tar += dockerfile + std::string(512 - dockerfile.size(), '\0') + std::string(1024, '\0');
  Rig rig;
  const int fd = rig.job();
  ASSERT_TRUE(dp::write_all(fd, fmt::format("POST /v1.41/build HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                            "{:x}\r\n{}\r\n0\r\n\r\n",
                                            tar.size(), tar)));
  EXPECT_NE(read_until(fd, "ok").find("200 OK"), std::string::npos);
  ::close(fd);
  const auto got = rig.upstream->relayed();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, tar);
}

// An attach or exec start switches to raw copying only when the engine's
// own answer switched the connection; after any other answer the next
// requests on it are still read, checked and rewritten.
TEST(DockerProxySocket, RawCopyingOnlyAfterTheEnginesSwitch) {
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: tcp\r\n";
  const std::string start_body = R"({"Detach":true})";
  const auto exec_start = [&](std::string_view id, std::string_view headers) {
    return fmt::format("POST /v1.41/exec/{}/start HTTP/1.1\r\nHost: d\r\n{}Content-Length: {}\r\n\r\n{}", id, headers,
                       start_body.size(), start_body);
  };
  // After these answers the connection stays framed.
  struct Framed {
    std::string request;
    std::string answer;
  };
  const Framed framed[] = {
      {exec_start("x-mine1", upgrade), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {exec_start("x-mine1", upgrade), "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"},
      {exec_start("x-mine1", upgrade), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {exec_start("x-mine1", ""), "HTTP/1.1 204 No Content\r\n\r\n"},
  };
  for (const auto& f : framed) {
    Rig rig([&](const Received& r) -> std::optional<Answer> {
      if (r.target.find("/start") != std::string::npos) return Answer{f.answer, Then::Frame};
      return std::nullopt;
    });
    const int fd = rig.job();
    ASSERT_TRUE(dp::write_all(fd, f.request));
    ASSERT_NE(read_until(fd, f.answer).find(f.answer), std::string::npos) << f.request;
    // The next requests on the same connection: a hidden host bind is
    // refused, and before it the list is narrowed.
    ASSERT_TRUE(dp::write_all(fd, "GET /v1.41/containers/json HTTP/1.1\r\nHost: d\r\n\r\n" + create_request()));
    const std::string rest = read_until(fd, "");
    ::close(fd);
    EXPECT_NE(rest.find("200 OK\r\nContent-Length: 2\r\n\r\nok"), std::string::npos) << rest;
    EXPECT_NE(rest.find("vorn docker proxy refused the container create: host bind mounts are not allowed (/host/dir)"),
              std::string::npos)
        << rest;
    const auto got = rig.upstream->relayed();
    ASSERT_EQ(got.size(), 2u) << f.answer;
    EXPECT_EQ(got[1].target, "/v1.41/containers/json?filters=%7B%22label%22%3A%5B%22com.brannoc.vorn.run%3Dr-sock%22%5D%7D");
    EXPECT_TRUE(rig.upstream->raw_after_switch().empty());
  }

  // After the engine's 101, or the raw-stream answer of a hijack, the
  // job's bytes go through as they are, both ways.
  const std::string switches[] = {
      "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\nConnection: Upgrade\r\n"
      "Upgrade: tcp\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n",
  };
  for (const auto& answer : switches) {
    Rig rig([&](const Received& r) -> std::optional<Answer> {
      if (r.target.find("/attach") != std::string::npos) return Answer{answer, Then::Echo};
      return std::nullopt;
    });
    const int fd = rig.job();
    ASSERT_TRUE(dp::write_all(
        fd, fmt::format("POST /v1.41/containers/mine2/attach?stream=1&stdin=1 HTTP/1.1\r\nHost: d\r\n{}\r\n", upgrade)));
    ASSERT_NE(read_until(fd, answer).find(answer), std::string::npos);
    const std::string raw = create_request();
    ASSERT_TRUE(dp::write_all(fd, raw));
    EXPECT_EQ(read_until(fd, raw), raw);
    ::close(fd);
    EXPECT_EQ(rig.upstream->raw_after_switch(), raw);
    EXPECT_GT(rig.activity->bytes.load(), answer.size());
  }
}

// Requests on a container or exec outside the run get the proxy's refusal
// and never reach the engine; the run's own, and names the engine does not
// know, go on.
TEST(DockerProxySocket, ContainerScopedRequestsReachOnlyTheRunsContainers) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string why;  // empty: relayed
  };
  const Case cases[] = {
      {"POST", "/v1.41/containers/theirs/start", "", "container theirs is not this run's"},
      {"GET", "/v1.41/containers/theirs/json", "", "container theirs is not this run's"},
      {"DELETE", "/v1.41/containers/theirs?force=1", "", "container theirs is not this run's"},
      {"POST", "/v1.41/containers/theirs/exec", R"({"Cmd":["id"]})", "container theirs is not this run's"},
      {"GET", "/v1.41/containers/theirs/logs?stdout=1", "", "container theirs is not this run's"},
      {"PUT", "/v1.41/containers/theirs/archive?path=/", "", "container theirs is not this run's"},
      {"DELETE", "/v1.41/containers/json", "", "container json is not this run's"},
      {"POST", "/v1.41/exec/x-theirs/start", R"({"Detach":true})", "exec x-theirs is not this run's"},
      {"POST", "/v1.41/containers/mine/start", R"({"Binds":["/host/dir:/h"]})",
       "a start body may not set host configuration"},
      {"POST", "/v1.23/containers/mine/start", "", "API version v1.23 is older than the proxy serves (1.24)"},
      {"POST", "/v1.41/containers/mine/update", R"({"NanoCpus":4000000000})",
       "update may not raise NanoCpus past the slot's 1000000000"},
      {"POST", "/v1.41/containers/mine/update", R"({"Memory":2147483648})",
       "update may not raise Memory past the slot's 268435456"},
      {"POST", "/v1.41/containers/mine/update", R"({"CpuQuota":400000,"CpuPeriod":100000})",
       "update may not raise the CPU quota past the slot's 1 CPUs"},
      {"POST", "/v1.41/containers/mine/update", R"({"nanocpus":4000000000})", "member nanocpus must be spelled NanoCpus"},
      {"POST", "/v1.41/containers/mine/exec", R"({"Cmd":["id"],"Privileged":true})", "privileged execs are not allowed"},
      {"POST", "/v1.41/containers/mine/start", "", ""},
      {"POST", "/v1.41/containers/mine/start", "{}", ""},
      {"POST", "/v1.41/containers/mine/update", R"({"NanoCpus":500000000,"Memory":134217728})", ""},
      {"POST", "/v1.41/containers/mine/exec", R"({"Cmd":["id"],"Privileged":false})", ""},
      {"POST", "/v1.41/exec/x-mine/start", R"({"Detach":true})", ""},
      {"POST", "/v1.41/containers/prune", "", ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    const int fd = rig.job();
    ASSERT_TRUE(dp::write_all(fd, fmt::format("{} {} HTTP/1.1\r\nHost: d\r\nContent-Length: {}\r\n\r\n{}", c.method,
                                              c.target, c.body.size(), c.body)));
    const std::string reply = read_until(fd, c.why.empty() ? "ok" : "");
    ::close(fd);
    const auto got = rig.upstream->relayed();
    if (c.why.empty()) {
      EXPECT_NE(reply.find("200 OK"), std::string::npos) << c.target << "\n" << reply;
      ASSERT_EQ(got.size(), 1u) << c.target;
      if (c.body.empty()) {
        EXPECT_EQ(got[0].body, "");
      } else {
        EXPECT_EQ(json::parse(got[0].body), json::parse(c.body)) << c.target;
      }
      continue;
    }
    EXPECT_TRUE(reply.starts_with(kRefusedHead)) << c.target << "\n" << reply;
    EXPECT_NE(reply.find("vorn docker proxy refused the request: " + c.why), std::string::npos) << reply;
    EXPECT_TRUE(got.empty()) << c.target << " reached the engine";
    EXPECT_TRUE(rig.noted("[vorn] docker proxy refused a request: " + c.why)) << c.why;
  }

  // A prune reaches only what carries the run's label.
  {
    Rig rig;
    const int fd = rig.job();
    ASSERT_TRUE(dp::write_all(fd, "POST /v1.41/volumes/prune HTTP/1.1\r\nHost: d\r\nContent-Length: 0\r\n\r\n"));
    (void)read_until(fd, "ok");
    ::close(fd);
    const auto got = rig.upstream->relayed();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/v1.41/volumes/prune?filters=%7B%22label%22%3A%5B%22com.brannoc.vorn.run%3Dr-sock%22%5D%7D");
  }

  // A container or exec the engine does not know gets the engine's kind of
  // answer from the proxy itself, and the connection goes on.
  for (const std::string_view target : {"/v1.41/containers/gone/json", "/v1.41/exec/gone2/json"}) {
    Rig rig;
    const int fd = rig.job();
    ASSERT_TRUE(dp::write_all(fd, fmt::format("GET {} HTTP/1.1\r\nHost: d\r\n\r\nGET /v1.41/_ping HTTP/1.1\r\n"
                                              "Host: d\r\n\r\n",
                                              target)));
    const std::string reply = read_until(fd, "ok");
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
    EXPECT_NE(reply.find("No such "), std::string::npos) << reply;
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    const auto got = rig.upstream->relayed();
    ASSERT_EQ(got.size(), 1u) << target;
    EXPECT_EQ(got[0].target, "/v1.41/_ping");
  }
}

// A create that names a container outside the run (volumes, namespaces) is
// refused; one naming the run's own goes on, rewritten.
TEST(DockerProxySocket, CreatesReachOnlyTheRunsContainers) {
  struct Case {
    std::string image;
    std::string host_config;
    std::string why;  // empty: relayed
    std::string body = {};  // the whole body, in place of one made of the image and the host config
  };
  const Case cases[] = {
      {"", "", "body is not a JSON object", "null"},
      {"gone-image", R"({"VolumesFrom":["theirs:ro"]})", "VolumesFrom theirs is not this run's container"},
      {"gone-image", R"({"PidMode":"container:theirs"})", "PidMode container: theirs is not this run's container"},
      {"gone-image", R"({"NetworkMode":"container:theirs"})", "NetworkMode container: theirs is not this run's container"},
      {"gone-image", R"({"IpcMode":"container:gone"})", "IpcMode container: gone is not this run's container"},
      {"owned-image", "{}", "image owned-image carries the ownership label com.brannoc.vorn.workspace"},
      {"gone-image", R"({"VolumesFrom":["mine3"],"PidMode":"container:mine3","NetworkMode":"container:mine3"})", ""},
      {"plain-image", "{}", ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    const int fd = rig.job();
    const std::string body =
        c.body.empty() ? fmt::format(R"({{"Image":"{}","HostConfig":{}}})", c.image, c.host_config) : c.body;
    ASSERT_TRUE(dp::write_all(fd, fmt::format("POST /v1.41/containers/create HTTP/1.1\r\nHost: d\r\n"
                                              "Content-Length: {}\r\n\r\n{}",
                                              body.size(), body)));
    const std::string reply = read_until(fd, c.why.empty() ? "ok" : "");
    ::close(fd);
    const auto got = rig.upstream->relayed();
    if (c.why.empty()) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(json::parse(got[0].body)["Labels"][std::string(runners::kRunLabel)], kRun);
      EXPECT_EQ(rig.activity->creates.load(), 1u);
      continue;
    }
    EXPECT_NE(reply.find("vorn docker proxy refused the container create: " + c.why), std::string::npos) << reply;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(rig.activity->creates.load(), 0u);
    EXPECT_TRUE(rig.noted("[vorn] docker proxy refused a container create: " + c.why));
  }
}

// Every request the proxy will not read or hold is answered, with its own
// status and a line in the job's log, before the connection closes; none
// of it reaches the engine, and a body past its bound is not read.
TEST(DockerProxySocket, UnreadableAndOversizeRequestsAreAnswered) {
  const std::string create = "POST /v1.41/containers/create HTTP/1.1\r\nHost: d\r\n";
  std::string many_headers = "GET /v1.41/_ping HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= dp::kMaxHeaders; ++i) many_headers += fmt::format("X-{}: v\r\n", i);
  // A body of empty objects takes about 32 times its size as a document.
  std::string empties = R"({"Image":"plain-image","Cmd":[)";
  while (empties.size() < 600'000) empties += "{},";
  empties += "{}]}";
  const std::string over = std::string(dp::kMaxCreateBodyBytes + 1, ' ');
  struct Case {
    std::string request;
    std::string_view status;
    std::string why;
  };
  const Case cases[] = {
      {"GET /v1.41/_ping HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", "400 Bad Request", "obsolete folded header line"},
      {"GET /v1.41/_ping HTTP/1.1\r\nX-A: one\r\n two: three\r\n\r\n", "400 Bad Request",
       "header name  two is not a token"},
      {"GET /v1.41/_ping HTTP/1.1\r\nX: " + std::string(dp::kMaxHeadBytes, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large", "request head too large"},
      {many_headers + "\r\n", "431 Request Header Fields Too Large",
       fmt::format("request head has more than {} headers", dp::kMaxHeaders)},
      // The head alone: the body is never asked for.
      {create + "Content-Length: 1073741824\r\n\r\n", "413 Content Too Large", "create body too large"},
      {create + "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", over.size()) + over + "\r\n0\r\n\r\n",
       "413 Content Too Large", "create body too large"},
      {create + "Content-Length: 3\r\n\r\n{}", "400 Bad Request", "request body ended early"},
      {create + fmt::format("Content-Length: {}\r\n\r\n{}", empties.size(), empties), "500 Internal Server Error",
       fmt::format("body: it would take more than {} bytes of memory to read", dp::document_allowance(empties.size()))},
      // A refused request whose body is past a JSON body's bound: answered
      // without waiting for the gigabyte.
      {"GET /v1.41/containers/json HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", "500 Internal Server Error",
       "GET /containers/json carries no body"},
  };
  for (const auto& c : cases) {
    Rig rig;
    const int fd = rig.job();
    ASSERT_GE(fd, 0);
    // A client that stops sending once the proxy stops reading: the rest is
    // not waited for.
    std::thread sending([fd, &c] {
      (void)dp::write_all(fd, c.request);
      ::shutdown(fd, SHUT_WR);
    });
    const std::string reply = read_until(fd, "");
    sending.join();
    ::close(fd);
    EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {}\r\n", c.status))) << c.why << "\n" << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.why;
    const bool create_body = c.status.starts_with("500") && c.why.starts_with("body:");
    EXPECT_NE(reply.find(fmt::format("vorn docker proxy refused the {}: {}", create_body ? "container create" : "request",
                                     c.why)),
              std::string::npos)
        << reply.substr(0, 400);
    EXPECT_TRUE(rig.upstream->relayed().empty()) << c.why;
    EXPECT_TRUE(rig.noted(fmt::format("[vorn] docker proxy refused a {}: {}", create_body ? "container create" : "request",
                                      c.why)))
        << c.why;
  }
}

// A refused build's context, however large, is still read to its end (it
// passes without being held), so that the client sees the refusal rather
// than a connection closed while it sends.
TEST(DockerProxySocket, RefusedStreamsAreReadToTheirEnd) {
  Rig rig;
  const int fd = rig.job();
  const std::string context(dp::kMaxCreateBodyBytes + (2u << 20), 't');
  bool sent = false;
  std::thread sending([&] {
    sent = static_cast<bool>(dp::write_all(fd, fmt::format("POST /v1.41/build?networkmode=host HTTP/1.1\r\nHost: d\r\n"
                                                          "Content-Type: application/x-tar\r\nContent-Length: {}\r\n\r\n",
                                                          context.size()) +
                                                  context));
  });
  const std::string reply = read_until(fd, "");
  sending.join();
  ::close(fd);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(reply.starts_with(kRefusedHead)) << reply;
  EXPECT_NE(reply.find("build network mode host is not allowed"), std::string::npos) << reply;
  EXPECT_TRUE(rig.upstream->relayed().empty());
}

// The proxy's own answers (here its "not found" for a container the engine
// does not know) keep the connection open for the next request, and close
// it when the client asked for that.
TEST(DockerProxySocket, OwnAnswersHonourConnectionClose) {
  Rig rig;
  const std::string gone = "GET /v1.41/containers/gone1/json HTTP/1.1\r\nHost: d\r\n";
  {
    const int fd = rig.job();
    ASSERT_TRUE(dp::write_all(fd, gone + "\r\n"));
    EXPECT_TRUE(read_until(fd, "gone1").starts_with("HTTP/1.1 404 Not Found\r\n"));
    ASSERT_TRUE(dp::write_all(fd, "GET /v1.41/_ping HTTP/1.1\r\nHost: d\r\n\r\n"));
    EXPECT_NE(read_until(fd, "ok").find("200 OK"), std::string::npos);
    ::close(fd);
  }
  for (const std::string_view connection : {"close", "Keep-Alive, Close"}) {
    const int fd = rig.job();
    // A request after it is not read.
    ASSERT_TRUE(dp::write_all(fd, gone + fmt::format("Connection: {}\r\n\r\n", connection) +
                                      "GET /v1.41/_ping HTTP/1.1\r\nHost: d\r\n\r\n"));
    const std::string reply = read_until(fd, "");
    char byte = 0;
    // The proxy closed its end: the read above ended there, not at its deadline.
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << connection;
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\nConnection: close\r\n")) << reply;
    EXPECT_NE(reply.find("No such container: gone1"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply;
  }
  EXPECT_EQ(rig.upstream->relayed().size(), 1u);
}

}  // namespace docker_proxy_socket_test
