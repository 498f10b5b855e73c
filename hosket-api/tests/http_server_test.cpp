// The HTTP server over real loopback sockets, driven by a raw socket client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/http_server.hpp"
#include "vorn_test/loopback.hpp"

namespace hs = hosket_api::http_server;
namespace ae = hosket_api::async_engine;
using namespace std::chrono_literals;
using Counter = hs::diagnostics::Counter;

namespace {

// A running server on 127.0.0.1 with its own runtime; dropped at the end.
class TestServer {
 public:
  TestServer(hs::Limits limits, hs::Handler handler,
             std::vector<std::pair<std::string, std::string>> defaults = {})
      : rt_(ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value()) {
    auto server = rt_.block_on(hs::Server::bind("127.0.0.1:0", limits));
    EXPECT_TRUE(server) << (server ? "" : server.error().message);
    for (auto& [n, v] : defaults) server = std::move(*server).with_response_header(n, v);
    port_ = server->local_addr().value().port;
    counters_ = server->counters();
    task_ = rt_.spawn(std::move(*server).serve(std::move(handler)));
  }
  ~TestServer() { task_ = {}; }
  std::uint16_t port() const { return port_; }
  std::uint64_t count(Counter c) const { return hs::diagnostics::read(*counters_, c); }
  // Waits (generously) until a counter reaches a value.
  bool wait_count(Counter c, std::uint64_t at_least) const {
    for (int i = 0; i < 2000; ++i) {
      if (count(c) >= at_least) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  ae::Runtime rt_;
  ae::Task<hs::IoError> task_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const hs::diagnostics::Counters> counters_;
};

void send_all(int fd, std::string_view s) { (void)vorn_test::send_all(fd, s); }

// Reads until `done` says the bytes are complete, the peer closes, or `wait` passes.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done, bool* closed = nullptr,
                       std::chrono::milliseconds wait = 20s) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (closed) *closed = false;
  while (!done(got) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// One complete response with a Content-Length body (or none).
bool response_complete(const std::string& s) {
  auto end = s.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto cl = s.find("content-length: ");
  if (cl == std::string::npos || cl > end) return true;
  auto len = std::stoul(s.substr(cl + 16));
  return s.size() >= end + 4 + len;
}

std::string read_response(int fd, bool* closed = nullptr) { return read_until(fd, response_complete, closed); }
std::string read_to_close(int fd) {
  return read_until(fd, [](const std::string&) { return false; });
}

int status_of(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

hs::Handler echo_handler() {
  return [](hs::Request req) -> ae::Async<hs::Response> {
    co_return hs::Response::create(200, req.method() + " " + req.target() + " " + req.body()).value();
  };
}

hs::Limits small_limits() {
  hs::Limits l;
  l.max_request_body_bytes = 16;
  l.max_read_buffer_bytes = 8192;
  l.max_request_headers = 4;
  l.header_read_timeout = 2s;
  l.body_read_timeout = 300ms;
  l.handler_timeout = 300ms;
  l.write_stall_timeout = 300ms;
  return l;
}

}  // namespace

TEST(HttpServer, KeepAliveRequestsAndChunkedBodies) {
  TestServer server(small_limits(), echo_handler());
  int fd = vorn_test::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = read_response(fd);
  EXPECT_EQ(status_of(first), 200);
  EXPECT_NE(first.find("\r\ndate: "), std::string::npos);
  EXPECT_NE(first.find("GET /a?x=1 "), std::string::npos);
  send_all(fd, "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto second = read_response(fd);
  EXPECT_EQ(status_of(second), 200);
  EXPECT_NE(second.find("POST /b abcde"), std::string::npos) << second;
  ::close(fd);
  EXPECT_TRUE(server.wait_count(Counter::completed, 1));
  EXPECT_EQ(server.count(Counter::accepted), 1u);
}

TEST(HttpServer, EngineAnswersMalformedAndOversizedHeads) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"malformed", "NOT A REQUEST\r\n\r\n", 400},
      {"target too long", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"head over the buffer", "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", 431},
      {"too many fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", 431},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"two hosts, one empty", "GET / HTTP/1.1\r\nHost: a\r\nHost:\r\n\r\n", 400},
  };
  hs::Limits limits = small_limits();
  limits.max_read_buffer_bytes = 8192;
  for (const auto& c : cases) {
    hs::Limits l = limits;
    if (c.status == 414) l.max_read_buffer_bytes = hs::kMiB;
    // The server's own answers carry the headers every answer of it carries.
    TestServer server(l, echo_handler(), {{"x-frame-options", "DENY"}, {"referrer-policy", "no-referrer"}});
    int fd = vorn_test::connect_loopback(server.port());
    send_all(fd, c.request);
    auto got = read_to_close(fd);
    ::close(fd);
    EXPECT_EQ(status_of(got), c.status) << c.what << ": " << got.substr(0, 80);
    EXPECT_NE(got.find("content-length: 0"), std::string::npos) << c.what;
    EXPECT_NE(got.find("\r\nx-frame-options: DENY\r\n"), std::string::npos) << c.what << ": " << got;
    EXPECT_NE(got.find("\r\nreferrer-policy: no-referrer\r\n"), std::string::npos) << c.what;
    EXPECT_TRUE(server.wait_count(Counter::failed, 1)) << c.what;
  }
}

// A handler may make its answer the connection's last; the next request on
// that connection is never read.
TEST(HttpServer, AnAnswerMarkedLastClosesTheConnection) {
  TestServer server(small_limits(), [](hs::Request req) -> ae::Async<hs::Response> {
    auto r = hs::Response::create(req.target() == "/last" ? 403 : 200, req.target()).value();
    if (req.target() == "/last") r.close_after();
    co_return r;
  });
  int fd = vorn_test::connect_loopback(server.port());
  send_all(fd, "GET /kept HTTP/1.1\r\n\r\n");
  auto kept = read_response(fd);
  EXPECT_EQ(status_of(kept), 200);
  EXPECT_EQ(kept.find("connection: close"), std::string::npos) << kept;
  // Pipelined behind the last one: never answered.
  send_all(fd, "GET /last HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
  auto rest = read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(status_of(rest), 403);
  EXPECT_NE(rest.find("\r\nconnection: close\r\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("/after"), std::string::npos) << rest;
}

TEST(HttpServer, BodyLimitsAndSlowBodies) {
  TestServer server(small_limits(), echo_handler());
  // Over the limit by declared length, and by chunks that grow past it.
  for (std::string req : {std::string("POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n") + std::string(17, 'x'),
                          std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n") +
                              std::string(16, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n"}) {
    int fd = vorn_test::connect_loopback(server.port());
    send_all(fd, req);
    EXPECT_EQ(status_of(read_response(fd)), 413);
    ::close(fd);
  }
  EXPECT_EQ(server.count(Counter::body_rejected), 2u);

  // Exactly at the limit passes.
  int ok = vorn_test::connect_loopback(server.port());
  send_all(ok, "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'z'));
  EXPECT_EQ(status_of(read_response(ok)), 200);
  ::close(ok);

  // Broken chunking, and a body that ends early.
  int bad = vorn_test::connect_loopback(server.port());
  send_all(bad, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(status_of(read_response(bad)), 400);
  ::close(bad);
  int early = vorn_test::connect_loopback(server.port());
  send_all(early, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(early, SHUT_WR);
  EXPECT_EQ(status_of(read_response(early)), 400);
  ::close(early);
  EXPECT_EQ(server.count(Counter::body_rejected), 4u);

  // A body slower than the body read timeout.
  int slow = vorn_test::connect_loopback(server.port());
  send_all(slow, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_EQ(status_of(read_response(slow)), 408);
  ::close(slow);
  EXPECT_EQ(server.count(Counter::body_timed_out), 1u);
}

TEST(HttpServer, SlowHandlerGets504AndConnectionStaysUsable) {
  hs::Handler handler = [](hs::Request req) -> ae::Async<hs::Response> {
    if (req.path() == "/never") co_await ae::sleep(std::chrono::hours(24));
    co_return hs::Response::create(200, "fine").value();
  };
  TestServer server(small_limits(), handler);
  int fd = vorn_test::connect_loopback(server.port());
  send_all(fd, "GET /never HTTP/1.1\r\n\r\n");
  auto timed_out = read_response(fd);
  EXPECT_EQ(status_of(timed_out), 504);
  EXPECT_NE(timed_out.find("content-length: 0"), std::string::npos);
  send_all(fd, "GET /next HTTP/1.1\r\n\r\n");
  auto next = read_response(fd);
  EXPECT_EQ(status_of(next), 200);
  EXPECT_NE(next.find("fine"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(server.count(Counter::handler_timed_out), 1u);
}

TEST(HttpServer, DefaultHeadersWinAndHeaderLimitsGive500) {
  hs::Limits limits = small_limits();
  limits.max_response_headers = 100;
  hs::Handler handler = [](hs::Request req) -> ae::Async<hs::Response> {
    auto r = hs::Response::create(200, "x").value().with_header("x-frame", "handler").value();
    if (req.path() == "/many")
      for (int i = 0; i < 100; ++i) r = std::move(r).with_header("x-" + std::to_string(i), "v").value();
    co_return r;
  };
  TestServer server(limits, handler, {{"X-Frame", "first"}, {"x-frame", "server"}});
  int fd = vorn_test::connect_loopback(server.port());
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  auto plain = read_response(fd);
  EXPECT_NE(plain.find("x-frame: server\r\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("handler"), std::string::npos);
  EXPECT_EQ(plain.find("first"), std::string::npos);
  send_all(fd, "GET /many HTTP/1.1\r\n\r\n");
  auto many = read_response(fd);
  EXPECT_EQ(status_of(many), 500);
  EXPECT_NE(many.find("x-frame: server\r\n"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(server.count(Counter::response_rejected), 1u);
}

TEST(HttpServer, WithResponseHeaderRules) {
  auto rt = ae::RuntimeBuilder::multi_thread().enable_drivers().build().value();
  hs::Limits limits;
  limits.max_response_headers = 1;
  for (const char* name : {"Content-Length", "CONTENT-LENGTH"}) {
    auto server = rt.block_on(hs::Server::bind("127.0.0.1:0", limits)).value();
    auto r = std::move(server).with_response_header(name, "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "HTTP framing header is transport-owned");
  }
  auto server = rt.block_on(hs::Server::bind("127.0.0.1:0", limits)).value();
  auto one = std::move(server).with_response_header("x-a", "1").value();
  auto two = std::move(one).with_response_header("x-b", "1");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, vorn_base::IoErrorKind::InvalidInput);
  EXPECT_EQ(two.error().message, "server response headers exceed limits");

  limits.max_connections = 0;
  auto refused = rt.block_on(hs::Server::bind("127.0.0.1:0", limits));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid HTTP server limits");
}

// While the server works for every connection, a newcomer waits in the
// listen queue; once one of them waits for its peer instead, the newcomer
// takes its slot.
TEST(HttpServer, AtCapacityANewcomerWaitsWhileEveryConnectionIsServed) {
  hs::Limits limits = small_limits();
  limits.max_connections = 1;
  limits.header_read_timeout = 60s;
  limits.handler_timeout = 60s;
  std::atomic<bool> release{false};
  TestServer server(limits, [&release](hs::Request req) -> ae::Async<hs::Response> {
    while (req.target() == "/hold" && !release) co_await ae::sleep(10ms);
    co_return hs::Response::create(200, req.target()).value();
  });
  int first = vorn_test::connect_loopback(server.port());
  send_all(first, "GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(server.wait_count(Counter::accepted, 1));
  int second = vorn_test::connect_loopback(server.port());  // completes in the kernel's queue
  ASSERT_GE(second, 0);
  send_all(second, "GET /2 HTTP/1.1\r\n\r\n");
  bool closed = false;
  // Not a timing assertion: the server must stay silent for as long as the
  // first request is being answered, however long we look.
  auto nothing = read_until(second, [](const std::string& s) { return !s.empty(); }, &closed, 500ms);
  EXPECT_TRUE(nothing.empty()) << "no answer while the first request is served";
  EXPECT_FALSE(closed);
  EXPECT_EQ(server.count(Counter::accepted), 1u);
  release = true;
  EXPECT_EQ(status_of(read_response(first)), 200);
  // The first now waits for its next request: the second takes its slot.
  EXPECT_EQ(status_of(read_response(second)), 200);
  read_until(first, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.count(Counter::evicted), 1u);
  ::close(first);
  ::close(second);
}

// Idle sockets beyond the slots cannot hold the server: each newcomer closes
// the connection that has waited longest for its peer, silent ones and one
// that sent half a request alike, so a real request behind a crowd of them
// is answered.
TEST(HttpServer, IdleConnectionsGiveWayOldestFirst) {
  hs::Limits limits = small_limits();
  limits.max_connections = 4;
  limits.header_read_timeout = 60s;
  TestServer server(limits, echo_handler());
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(vorn_test::connect_loopback(server.port()));
    if (i == 1) send_all(idle.back(), "GET /half HTTP/1.1\r\nHost:");
    ASSERT_TRUE(server.wait_count(Counter::accepted, static_cast<std::uint64_t>(i) + 1));
  }
  // The fifth closes the first, the oldest.
  int fifth = vorn_test::connect_loopback(server.port());
  ASSERT_TRUE(server.wait_count(Counter::evicted, 1));
  bool closed = false;
  read_until(idle[0], [](const std::string&) { return false; }, &closed, 20s);
  EXPECT_TRUE(closed);
  for (int i = 1; i < 4; ++i) {
    read_until(idle[i], [](const std::string&) { return false; }, &closed, 100ms);
    EXPECT_FALSE(closed) << i;
  }
  // A crowd of silent sockets, then a request: answered.
  std::vector<int> crowd;
  for (int i = 0; i < 200; ++i) crowd.push_back(vorn_test::connect_loopback(server.port()));
  int real = vorn_test::connect_loopback(server.port());
  send_all(real, "GET /real HTTP/1.1\r\n\r\n");
  auto got = read_response(real);
  EXPECT_EQ(status_of(got), 200);
  EXPECT_NE(got.find("GET /real"), std::string::npos);
  EXPECT_GE(server.count(Counter::evicted), 200u);
  for (int fd : idle) ::close(fd);
  for (int fd : crowd) ::close(fd);
  ::close(fifth);
  ::close(real);
}

// An accept that fails for want of a descriptor ends serve with that error;
// it is not waited out.
TEST(HttpServer, AcceptOutOfDescriptorsEndsServe) {
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
  auto server = rt.block_on(hs::Server::bind("127.0.0.1:0", small_limits()));
  ASSERT_TRUE(server);
  const auto port = server->local_addr().value().port;
  auto task = rt.spawn(std::move(*server).serve(echo_handler()));
  // One whole exchange first, so that serve and the runtime under it have
  // made every descriptor of their own before the table is filled: the
  // only one left to want is the accept's.
  {
    const int warm = vorn_test::connect_loopback(port);
    send_all(warm, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    (void)read_to_close(warm);
    ::close(warm);
  }

  // The lowest free descriptor: every one below it is taken.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(client) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Any descriptor closed meanwhile is taken again.
  std::vector<int> fillers;
  for (int d; (d = ::dup(client)) >= 0;) fillers.push_back(d);
  const int dup_errno = errno;

  const sockaddr_in addr = vorn_test::loopback_address(port);
  const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int connect_errno = errno;
  auto ended = rt.block_on(ae::timeout(10s, task.join()));

  for (int d : fillers) ::close(d);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(client);

  EXPECT_EQ(dup_errno, EMFILE);
  ASSERT_EQ(connected, 0) << std::strerror(connect_errno);
  ASSERT_TRUE(ended) << "serve still accepting";
  ASSERT_TRUE(*ended);
  EXPECT_EQ((*ended)->os_code, EMFILE) << (*ended)->message;
}

TEST(HttpServer, IncompleteHeadClosesWithoutAnswer) {
  hs::Limits limits = small_limits();
  limits.header_read_timeout = 200ms;
  TestServer server(limits, echo_handler());
  int fd = vorn_test::connect_loopback(server.port());
  send_all(fd, "GET / HTTP/1.1\r\nHost: h\r\n");
  auto got = read_to_close(fd);
  EXPECT_TRUE(got.empty()) << got;
  ::close(fd);
  EXPECT_TRUE(server.wait_count(Counter::failed, 1));
}

TEST(HttpServer, ConnectionLifetimeExpires) {
  hs::Limits limits = small_limits();
  limits.header_read_timeout = 60s;
  limits.connection_lifetime = 300ms;
  TestServer server(limits, echo_handler());
  int fd = vorn_test::connect_loopback(server.port());
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_of(read_response(fd)), 200);
  bool closed = false;
  read_until(fd, [](const std::string&) { return false; }, &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(server.wait_count(Counter::expired, 1));
}

TEST(HttpServer, PeerThatStopsReadingIsCutOff) {
  hs::Limits limits = small_limits();
  limits.max_response_body_bytes = 64 * hs::kMiB;
  limits.write_stall_timeout = 300ms;
  hs::Handler handler = [](hs::Request) -> ae::Async<hs::Response> {
    co_return hs::Response::create(200, std::string(32 * hs::kMiB, 'x')).value();
  };
  TestServer server(limits, handler);
  int fd = vorn_test::connect_loopback(server.port());
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  // Never read: the server's writes stop moving and it gives up.
  EXPECT_TRUE(server.wait_count(Counter::failed, 1));
  ::close(fd);
}

TEST(HttpServer, EventStreamOverTheWire) {
  hs::Limits limits = small_limits();
  limits.max_sse_event_bytes = 8;
  limits.handler_timeout = 5s;
  hs::Handler handler = [](hs::Request) -> ae::Async<hs::Response> {
    auto n = std::make_shared<int>(0);
    hs::body::EventSource source = [n]() -> ae::Async<std::optional<hs::body::EventItem>> {
      int i = (*n)++;
      if (i == 0) co_return hs::body::EventItem("one\ntwo");
      if (i == 1) {
        co_await ae::sleep(150ms);
        co_return hs::body::EventItem("three");
      }
      co_return hs::body::EventItem(std::string(9, 'x'));  // over the limit: the stream fails
    };
    co_return hs::Response::event_stream(source, 50ms).value();
  };
  TestServer server(limits, handler);
  int fd = vorn_test::connect_loopback(server.port());
  send_all(fd, "GET /events HTTP/1.1\r\n\r\n");
  auto got = read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(status_of(got), 200);
  EXPECT_NE(got.find("transfer-encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("content-type: text/event-stream"), std::string::npos);
  auto one = got.find("data: one\ndata: two\n\n");
  auto keepalive = got.find(":\n\n", one);
  auto three = got.find("data: three\n\n");
  EXPECT_NE(one, std::string::npos) << got;
  EXPECT_NE(keepalive, std::string::npos) << got;
  EXPECT_NE(three, std::string::npos) << got;
  EXPECT_LT(keepalive, three);
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << "a failed stream is not ended cleanly";
}

// A byte stream goes out as its source yields it: framed by its length when
// it has one (and then ending short or running long fails the body, which
// ends the connection), chunked when it has none; a response that cannot
// carry a body refuses one.
TEST(HttpServer, ByteStreamOverTheWire) {
  hs::Limits limits = small_limits();
  limits.handler_timeout = 5s;
  limits.max_response_body_bytes = 64;
  // `pieces` pieces of "abc", each after a short wait; the length declared
  // for the path's case.
  hs::Handler handler = [](hs::Request req) -> ae::Async<hs::Response> {
    const std::string path(req.path());
    const int pieces = path == "/long-over-limit" ? 30 : 3;
    std::optional<std::uint64_t> length;
    if (path == "/sized") length = 9;
    if (path == "/short") length = 12;
    if (path == "/long") length = 6;
    auto n = std::make_shared<int>(0);
    hs::body::ChunkSource source = [n, pieces]() -> ae::Async<hs::body::ChunkItem> {
      const int i = (*n)++;
      if (i > pieces) co_return hs::body::ChunkItem(std::nullopt);
      co_await ae::sleep(20ms);
      co_return hs::body::ChunkItem(std::string(i == 1 ? "" : "abc"));  // an empty piece is skipped
    };
    co_return hs::Response::streamed(200, source, length).value();
  };
  TestServer server(limits, handler);
  struct Case {
    const char* path;
    const char* framing;
    const char* body;
    bool clean;
  };
  for (const auto& c : {Case{"/sized", "content-length: 9\r\n", "abcabcabc", true},
                        Case{"/chunked", "transfer-encoding: chunked\r\n", "3\r\nabc\r\n3\r\nabc\r\n3\r\nabc\r\n0\r\n\r\n", true},
                        Case{"/short", "content-length: 12\r\n", "abcabcabc", false},
                        Case{"/long", "content-length: 6\r\n", "abcabc", false},
                        Case{"/long-over-limit", "transfer-encoding: chunked\r\n", "", false}}) {
    int fd = vorn_test::connect_loopback(server.port());
    send_all(fd, std::string("GET ") + c.path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto got = read_to_close(fd);
    ::close(fd);
    EXPECT_EQ(status_of(got), 200) << c.path;
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.path;
    EXPECT_NE(got.substr(0, end + 2).find(c.framing), std::string::npos) << c.path << ": " << got;
    if (c.clean) {
      EXPECT_EQ(got.substr(end + 4), c.body) << c.path;
    } else {
      EXPECT_TRUE(got.substr(end + 4).starts_with(c.body)) << c.path << ": " << got;
      EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << c.path << " is not ended cleanly";
    }
  }
  EXPECT_EQ(hs::Response::streamed(204, {}, std::nullopt).error().message, "HTTP status does not permit response content");
  EXPECT_EQ(hs::Response::streamed(99, {}, 0).error().message, "invalid final HTTP status");
}

// A runtime dropped while a connection is stuck writing to a peer that never
// reads (a small receive window set before connecting): the connection's task
// is aborted at its wait, what every connection shares goes once, and the
// peer sees its connection end. Both answers a stalled page can hold: a big
// body and an endless event stream; and both ways a program ends: its serve
// task dropped first (and the runtime going on for a while, or not), or the
// runtime dropped under the task.
TEST(HttpServer, RuntimeDroppedUnderAStalledWriter) {
  struct Case {
    const char* what;
    bool stream;
    bool drop_task_first;
    std::chrono::milliseconds runs_on;
  };
  const Case cases[] = {
      {"big body, task dropped first", false, true, 0ms},
      {"big body, task dropped, the runtime going on", false, true, 300ms},
      {"big body, runtime dropped under the task", false, false, 0ms},
      {"event stream, task dropped first", true, true, 0ms},
      {"event stream, task dropped, the runtime going on", true, true, 300ms},
      {"event stream, runtime dropped under the task", true, false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hs::Limits limits = small_limits();
    limits.max_response_body_bytes = 64 * hs::kMiB;
    limits.handler_timeout = 5s;
    // Far longer than the test: the write is still blocked at the teardown.
    limits.write_stall_timeout = 600s;
    // Held by the handler only: gone once the server's shared state is.
    auto witness = std::make_shared<int>(0);
    std::weak_ptr<int> watched = witness;
    hs::Handler handler = [witness, stream = c.stream](hs::Request) -> ae::Async<hs::Response> {
      if (!stream) co_return hs::Response::create(200, std::string(32 * hs::kMiB, 'x')).value();
      hs::body::EventSource source = []() -> ae::Async<std::optional<hs::body::EventItem>> {
        co_return hs::body::EventItem(std::string(4000, 'e'));
      };
      co_return hs::Response::event_stream(source, 60s).value();
    };
    witness.reset();
    std::optional<ae::Runtime> rt(ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value());
    auto server = rt->block_on(hs::Server::bind("127.0.0.1:0", limits));
    ASSERT_TRUE(server);
    const auto port = server->local_addr().value().port;
    std::optional<ae::Task<hs::IoError>> task(rt->spawn(std::move(*server).serve(std::move(handler))));

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in addr = vorn_test::loopback_address(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    send_all(fd, "GET / HTTP/1.1\r\n\r\n");
    // The server has filled what the window and its send buffer take when
    // the bytes waiting here stop growing.
    int queued = -1;
    for (int still = 0, i = 0; still < 20 && i < 2000; ++i) {
      std::this_thread::sleep_for(10ms);
      int now = 0;
      ::ioctl(fd, FIONREAD, &now);
      still = now > 0 && now == queued ? still + 1 : 0;
      queued = now;
    }
    ASSERT_GT(queued, 0);

    if (c.drop_task_first) task.reset();
    std::this_thread::sleep_for(c.runs_on);
    rt.reset();
    task.reset();
    EXPECT_TRUE(watched.expired());
    bool closed = false;
    read_until(fd, [](const std::string&) { return false; }, &closed, 60s);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
}
