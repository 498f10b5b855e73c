// The Engine API client against a scripted server on a real Unix socket, and
// the resolution of the engine's socket from the environment and files.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "hosket_api/hash.hpp"
#include "vorn_engine/docker_api.hpp"
#include "vorn_test/support.hpp"

namespace {

using vorn_engine::ApiEndpointInputs;
using vorn_engine::DockerApi;
using vorn_engine::Teardown;
namespace docker_api = vorn_engine::docker_api;

// Runs before main and holds for the whole process: a write to a socket whose peer has closed then
// fails with EPIPE instead of ending the test run. The server passes MSG_NOSIGNAL itself, so this
// covers the client's writes.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Answers each connection, in order, with the next scripted response (raw
// bytes), then closes it; records every request it read.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(std::vector<std::string> responses) : responses_(std::move(responses)) {
    path_ = (dir_.path() / "engine.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns; the kernel queues it until serve() accepts.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down wakes a serve() still blocked in accept4, which then
  // returns. Without it the join could wait forever when a test makes fewer connections than it
  // scripted.
  ~ScriptedEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void serve() {
    for (const std::string& response : responses_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req = read_request(c);
      {
        std::lock_guard lock(m_);
        requests_.push_back(req);
      }
      std::size_t off = 0;
      // send() may take only part of a large reply, such as a 16 MiB body, so off tracks what is
      // left. A client that hangs up early makes send() fail, which ends this reply only.
      while (off < response.size()) {
        const ssize_t n = ::send(c, response.data() + off, response.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // SHUT_WR has marked the end of the reply, which the client must see where a head or body is
      // cut short. Reading on until the client closes keeps the connections one after another, in
      // script order.
      char sink[256];
      while (::read(c, sink, sizeof sink) > 0) {
      }
      ::close(c);
    }
  }
  static std::string read_request(int c) {
    std::string req;
    char buf[4096];
    std::size_t want = std::string::npos;
    // Until the blank line is found the full size is unknown and want stays npos. It is then fixed
    // once as head, 4 bytes of line ends and body: end at 100 with Content-Length: 20 gives 124. A
    // client that closes early ends the loop, and the partial request is returned.
    while (want == std::string::npos || req.size() < want) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      const auto end = req.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::size_t len = 0;
        // The match must lie before the blank line, so the same words inside a body do not count.
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return.
        const auto cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::stoul(req.substr(cl + 16));
        want = end + 4 + len;
      }
    }
    return req;
  }

  vorn_test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> responses_;
  // Guards requests_, which the server thread fills while a test may read it. responses_ needs no
  // lock: it is set before the thread starts and only read afterwards.
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string reply(int status, const std::string& body, const std::string& reason = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(DockerApiEncode, UnreservedPassOthersEscaped) {
  EXPECT_EQ(docker_api::encode("aZ09-._~"), "aZ09-._~");
  // The slash is escaped too, so an encoded value stays within one path segment or query value.
  EXPECT_EQ(docker_api::encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(docker_api::encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(docker_api::encode("{\"label\":[\"k=v\"]}"), "%7B%22label%22%3A%5B%22k%3Dv%22%5D%7D");
}

TEST(DockerApiTeardown, Summary) {
  Teardown t;
  // Containers, networks and volumes are printed even at 0. Images, objects already gone and
  // failures appear only when there are some, in that order.
  EXPECT_EQ(t.summary(), "removed 0 container(s), 0 network(s), 0 volume(s)");
  t.containers = 2;
  t.volumes = 1;
  t.failures = {"list networks: boom", "remove volumes v: HTTP 409 busy"};
  EXPECT_EQ(t.summary(),
            "removed 2 container(s), 0 network(s), 1 volume(s); 2 failure(s): list networks: boom; remove volumes "
            "v: HTTP 409 busy");
  t.already_gone = 3;
  EXPECT_EQ(t.summary(),
            "removed 2 container(s), 0 network(s), 1 volume(s); 3 already gone; 2 failure(s): list networks: boom; "
            "remove volumes v: HTTP 409 busy");
  t.images = 1;
  t.failures.clear();
  EXPECT_EQ(t.summary(), "removed 2 container(s), 0 network(s), 1 volume(s), 1 image(s); 3 already gone");
}

TEST(DockerApiRequest, HeadOfGetAndPost) {
  ScriptedEngine engine({reply(200, "{}"), reply(201, "{}")});
  DockerApi api(engine.path());
  auto got = api.get_json("/volumes/x");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(api.create_volume("v1", {{"b", "1"}, {"a", "2"}, {"b", "3"}}));
  auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].starts_with("GET /volumes/x HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("Host: docker\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].find("Content-Type"), std::string::npos);
  EXPECT_TRUE(reqs[1].starts_with("POST /volumes/create HTTP/1.1\r\n")) << reqs[1];
  EXPECT_NE(reqs[1].find("Content-Type: application/json\r\n"), std::string::npos);
  // Keys in ascending order; the later of two pairs with one key wins.
  const std::string body = R"({"Driver":"local","Labels":{"a":"2","b":"3"},"Name":"v1"})";
  EXPECT_TRUE(reqs[1].ends_with("\r\n\r\n" + body)) << reqs[1];
  EXPECT_NE(reqs[1].find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

TEST(DockerApiRequest, AnotherDiskUsageReportIsWaitedOut) {
  // The engine refuses a second concurrent disk-usage report with a 500; it
  // is asked again until it answers, and any other refusal is final.
  const std::string busy = R"({"message":"a disk usage operation is already running"})";
  // The replies are used up as 3, 1 and 1: the first call is refused twice and then answered, the
  // second gets boom and stops, the third has time for a single refusal. The total of 5 requests
  // checked below depends on that split.
  ScriptedEngine engine({reply(500, busy), reply(500, busy), reply(200, R"({"Volumes":[]})"),
                         reply(500, R"({"message":"boom"})"), reply(500, busy)});
  DockerApi api(engine.path());
  auto got = api.disk_usage("?type=volume", std::chrono::seconds(20));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, nlohmann::json::parse(R"({"Volumes":[]})"));
  auto other = api.disk_usage("?type=volume", std::chrono::seconds(20));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "GET /system/df?type=volume: HTTP 500");
  // Still busy when the wait is over: the refusal is the answer.
  auto late = api.disk_usage("?type=volume", std::chrono::milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(engine.requests().size(), 5u);
  for (const auto& r : engine.requests()) EXPECT_TRUE(r.starts_with("GET /system/df?type=volume HTTP/1.1\r\n")) << r;
}

TEST(DockerApiRequest, BodyFraming) {
  // 1A and 1a are both 26, the number of letters in each chunk, so hex digits of either case are
  // read and the extension after the semicolon is ignored. "gzip, chunked" still counts as
  // chunked; the chunks are joined but nothing is unpacked.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "1a;ext=1\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n0\r\n\r\n";
  ScriptedEngine engine({"HTTP/1.1 204 No Content\r\n\r\n", chunked,
                         "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nx",
                         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nabcde"});
  DockerApi api(engine.path());
  auto empty = api.request("GET", "/_ping");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
  auto c = api.request("GET", "/c");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->body, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // The declared length is 16 * 1024 * 1024 + 1, one byte over the largest body, yet only one byte
  // follows. The refusal therefore comes from the header, without waiting for the data.
  auto big = api.request("GET", "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "Docker API response too large");
  auto last = api.request("GET", "/twice");
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->body, "abc");
}

TEST(DockerApiRequest, ExactlyTheLargestBodyIsRead) {
  ScriptedEngine engine({"HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n" + std::string(16777216, 'y')});
  auto r = DockerApi(engine.path()).request("GET", "/max");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body.size(), 16777216u);
}

TEST(DockerApiRequest, ProtocolFailures) {
  // Replies go out in the order of the requests below: nothing at all, a bad status line, a head
  // without its blank line, a chunk size that is not hex, 3 of 10 promised bytes, a 500, and a
  // body that is not JSON. A request added or moved below needs its reply moved as well.
  ScriptedEngine engine({"", "garbage\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n",
                         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
                         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                         "HTTP/1.1 500 Internal\r\nContent-Length: 4\r\n\r\noops", "HTTP/1.1 200 OK\r\n"
                                                                                 "Content-Length: 4\r\n\r\nnope"});
  DockerApi api(engine.path());
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/closed", "malformed HTTP status line"},
      {"/garbage", "malformed HTTP status line"},
      {"/truncated", "truncated HTTP head"},
      {"/chunk", "malformed chunk size"},
  };
  for (const auto& c : cases) {
    auto r = api.request("GET", c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.text) << c.path;
  }
  auto short_body = api.request("GET", "/short");
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().kind, vorn_base::IoErrorKind::UnexpectedEof);
  auto status = api.get_json("/err");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "GET /err: HTTP 500");
  auto not_json = api.get_json("/nope");
  ASSERT_FALSE(not_json);
  EXPECT_FALSE(not_json.error().text().empty());
}

TEST(DockerApiRequest, ConnectFailures) {
  vorn_test::TempDir dir;
  auto missing = DockerApi((dir.path() / "none.sock").string()).request("GET", "/_ping");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, vorn_base::IoErrorKind::NotFound) << missing.error().text();
  auto empty = DockerApi("").request("GET", "/_ping");
  ASSERT_FALSE(empty);
}

TEST(DockerApiLabels, ListingsAreReadLeniently) {
  ScriptedEngine engine({reply(200, R"({"Volumes":null})"),
                         reply(200, R"([{"Id":"c1","Labels":null},{"Names":["x"]},{"Id":"c2","Labels":{"k":"v"}}])"),
                         reply(200, R"({"Volumes":[{"Name":"v1","Labels":{"a":"b"}}]})"), reply(404, "{}"),
                         reply(201, "{}"), reply(409, " in use \n")});
  DockerApi api(engine.path());
  auto none = api.labelled("volumes", "k", std::nullopt);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  auto containers = api.labelled_with_labels("containers", "k");
  ASSERT_TRUE(containers) << containers.error().text();
  // The entry without an Id is dropped, leaving 2 of 3, and null labels become an empty map, so a
  // caller can look labels up without a null check.
  ASSERT_EQ(containers->size(), 2u);
  EXPECT_EQ((*containers)[0].first, "c1");
  EXPECT_TRUE((*containers)[0].second.empty());
  EXPECT_EQ((*containers)[1].second.at("k"), "v");
  auto volumes = api.labelled("volumes", "a", "b");
  ASSERT_TRUE(volumes);
  EXPECT_EQ(*volumes, std::vector<std::string>{"v1"});
  EXPECT_EQ(api.volume_exists("v1").value(), false);
  // Only an expected status gives an answer: 404 means absent, while 201 is neither yes nor no and
  // becomes an error.
  auto odd = api.volume_exists("v1");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "volume inspect: HTTP 201");
  auto refused = api.create_volume("v2", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "volume create v2: HTTP 409 in use");

  auto reqs = engine.requests();
  EXPECT_TRUE(reqs[0].starts_with("GET /volumes?filters=%7B%22label%22%3A%5B%22k%22%5D%7D HTTP/1.1")) << reqs[0];
  EXPECT_TRUE(reqs[1].starts_with("GET /containers/json?all=1&filters=")) << reqs[1];
  EXPECT_TRUE(reqs[2].starts_with("GET /volumes?filters=%7B%22label%22%3A%5B%22a%3Db%22%5D%7D ")) << reqs[2];
  EXPECT_FALSE(api.labelled("plugins", "k", std::nullopt));
  EXPECT_EQ(api.labelled("plugins", "k", std::nullopt).error().text(), "unknown Docker object kind");
}

TEST(DockerApiTeardown, TalliesEveryRemoval) {
  const std::string id(64, 'a');
  // Eight replies serve eight requests: list containers, delete two (409, then 404), list networks
  // (500), list volumes, delete one (204), list images, delete one (200). A failed step does not
  // stop the rest: after the 500 for networks, volumes and images are still handled.
  ScriptedEngine engine({reply(200, R"([{"Id":")" + id + R"("},{"Id":"short"}])"), reply(409, "busy\n"),
                         reply(404, "{}"), reply(500, "{}"), reply(200, R"({"Volumes":[{"Name":"v"}]})"),
                         reply(204, ""), reply(200, R"([{"Id":"sha256:b"}])"), reply(200, "[]")});
  Teardown t = DockerApi(engine.path()).teardown_run("run-1");
  EXPECT_EQ(t.containers, 0u);
  EXPECT_EQ(t.already_gone, 1u) << "the 404 is counted apart";
  EXPECT_EQ(t.networks, 0u);
  EXPECT_EQ(t.volumes, 1u);
  ASSERT_EQ(t.failures.size(), 2u);
  // The id of 64 characters is cut to 12 in the message, while the DELETE request carries it in
  // full.
  EXPECT_EQ(t.failures[0], "remove containers aaaaaaaaaaaa: HTTP 409 busy");
  EXPECT_EQ(t.failures[1], "list networks: GET /networks?filters=" +
                               docker_api::encode(R"({"label":["com.brannoc.vorn.run=run-1"]})") + ": HTTP 500");
  auto reqs = engine.requests();
  EXPECT_TRUE(reqs[1].starts_with("DELETE /containers/" + id + "?force=1&v=1 HTTP/1.1")) << reqs[1];
  EXPECT_TRUE(reqs[2].starts_with("DELETE /containers/short?force=1&v=1 ")) << reqs[2];
  EXPECT_TRUE(reqs[5].starts_with("DELETE /volumes/v ")) << reqs[5];
  EXPECT_TRUE(reqs[6].starts_with("GET /images/json?filters=")) << reqs[6];
  // The colon of an image id is escaped for the path. For an image a 200 counts as removed, as the
  // 204 does for the volume.
  EXPECT_TRUE(reqs[7].starts_with("DELETE /images/sha256%3Ab?force=1 ")) << reqs[7];
  EXPECT_EQ(t.images, 1u);
  // An empty run id is turned down as a whole with a single failure, not with one for each kind of
  // object.
  EXPECT_EQ(DockerApi(engine.path()).teardown_run("").failures.size(), 1u);
}

// An object already gone when its removal arrives was not removed by this
// owner's teardown: it is counted and listed as already gone, not removed.
TEST(DockerApiTeardown, AnOwnedTeardownCountsOnlyWhatItRemoved) {
  const std::string labels = R"("Labels":{"com.brannoc.vorn.run":"run-1","com.brannoc.vorn.daemon":"d1"})";
  ScriptedEngine engine({reply(200, R"([{"Id":"gone",)" + labels + R"(},{"Id":"here",)" + labels + "}]"),
                         reply(404, "{}"), reply(204, ""), reply(200, "[]"), reply(200, R"({"Volumes":[]})"),
                         reply(200, "[]")});
  Teardown t = DockerApi(engine.path()).teardown_owned_run("run-1", "com.brannoc.vorn.daemon", "d1");
  EXPECT_EQ(t.containers, 1u);
  EXPECT_EQ(t.already_gone, 1u);
  EXPECT_EQ(t.summary(), "removed 1 container(s), 0 network(s), 0 volume(s); 1 already gone");
  EXPECT_TRUE(t.failures.empty()) << t.failures.front();
}

// ----------------------------------------------------------- resolution

class ResolveTest : public ::testing::Test {
 protected:
  ApiEndpointInputs inputs() {
    ApiEndpointInputs in;
    in.config_dir = dir_.path() / "docker-config";
    in.default_sockets = {dir_.path() / "var.sock", dir_.path() / "run.sock"};
    return in;
  }
  // A plain empty file can stand for a socket here, since resolve() accepts it without connecting.
  void touch(const std::filesystem::path& p) { std::ofstream(p) << ""; }
  void context(const std::string& name, const std::string& host) {
    // A context's directory is named by the SHA-256 hex of the context's name, as the docker
    // command stores it, so it can be found from the name alone.
    auto d = dir_.path() / "docker-config" / "contexts" / "meta" / hosket_api::hash::sha256_bytes(name).to_hex();
    std::filesystem::create_directories(d);
    std::ofstream(d / "meta.json") << R"({"Name":")" << name << R"(","Endpoints":{"docker":{"Host":")" << host
                                   << R"("}}})";
  }
  vorn_test::TempDir dir_;
};

TEST_F(ResolveTest, DockerHostDecidesAlone) {
  // This default socket exists during the whole test. A refused host must therefore give an error
  // and not fall back to it, and an empty host counts as set.
  touch(dir_.path() / "var.sock");
  auto in = inputs();
  in.docker_host = "tcp://127.0.0.1:2375";
  auto tcp = DockerApi::resolve(in);
  ASSERT_FALSE(tcp);
  EXPECT_NE(tcp.error().find("not a unix:// socket"), std::string::npos) << tcp.error();
  in.docker_host = "";
  EXPECT_FALSE(DockerApi::resolve(in));
  in.docker_host = "unix://";
  // The prefix alone resolves, to an empty path; the failure comes only when a request tries to
  // use it.
  auto bare = DockerApi::resolve(in);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->socket_path(), "");
  EXPECT_FALSE(bare->request("GET", "/_ping"));
  in.docker_host = "unix:///x/y.sock";
  EXPECT_EQ(DockerApi::resolve(in)->socket_path(), "/x/y.sock");
}

TEST_F(ResolveTest, DefaultSocketsSkipDanglingLinks) {
  auto in = inputs();
  EXPECT_FALSE(DockerApi::resolve(in));
  // The link itself exists but its target does not, so looking at the link alone would pick
  // var.sock. Following it makes resolve() move on to the second socket.
  std::filesystem::create_symlink(dir_.path() / "missing", dir_.path() / "var.sock");
  touch(dir_.path() / "run.sock");
  EXPECT_EQ(DockerApi::resolve(in)->socket_path(), (dir_.path() / "run.sock").string());
}

TEST_F(ResolveTest, ActiveContextIsFollowed) {
  touch(dir_.path() / "var.sock");
  context("rootless", "unix:///run/user/1000/docker.sock");
  context("remote", "ssh://me@box");
  auto in = inputs();
  in.docker_context = "rootless";
  EXPECT_EQ(DockerApi::resolve(in)->socket_path(), "/run/user/1000/docker.sock");
  in.docker_context = "remote";
  // var.sock exists here, so this failure and the next show that a chosen context that is unusable
  // or unknown does not give way to the default sockets.
  EXPECT_FALSE(DockerApi::resolve(in));
  in.docker_context = "nowhere";
  EXPECT_FALSE(DockerApi::resolve(in));
  in.docker_context = "default";
  EXPECT_EQ(DockerApi::resolve(in)->socket_path(), (dir_.path() / "var.sock").string());
  // Without DOCKER_CONTEXT the config's current context counts.
  in.docker_context.reset();
  std::ofstream(dir_.path() / "docker-config" / "config.json") << R"({"currentContext":"rootless"})";
  EXPECT_EQ(DockerApi::resolve(in)->socket_path(), "/run/user/1000/docker.sock");
}

}  // namespace
