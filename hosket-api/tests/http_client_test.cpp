// The bounded HTTP client against scripted loopback servers, plain and TLS
// (with a certificate authority made by the openssl tool for the test).

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/curl_library.hpp"
#include "hosket_api/http.hpp"
#include "vorn_test/loopback.hpp"
#include "vorn_test/support.hpp"
#include "vorn_test/tls_server.hpp"

namespace http = hosket_api::http;
namespace ae = hosket_api::async_engine;
using namespace std::chrono_literals;
using vorn_base::IoErrorKind;

using vorn_test::Certificates;
using vorn_test::ok_response;
using vorn_test::ScriptedServer;
using vorn_test::TrustOnly;

namespace {

http::ClientLimits test_limits() {
  http::ClientLimits l;
  l.connect_timeout = 5s;
  l.total_timeout = 20s;
  l.read_timeout = 5s;
  l.max_request_bytes = 64;
  l.max_response_bytes = 32;
  l.max_headers = 8;
  l.max_header_bytes = 256;
  return l;
}

http::Client client(http::ClientLimits l = test_limits()) { return http::Client::create(l).value(); }

http::ClientRequest get(std::string url) { return {http::ClientMethod::Get, std::move(url), {}, {}}; }

struct BodyOutcome {
  bool head = false;
  std::string body;
  std::optional<vorn_base::IoError> error;
};

// One streamed GET read to its end on a runtime of its own.
BodyOutcome stream_whole(const http::Client& c, const std::string& url) {
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
  return rt.block_on([&]() -> ae::Async<BodyOutcome> {
    BodyOutcome out;
    auto response = co_await c.stream(get(url));
    if (!response) {
      out.error = response.error();
      co_return out;
    }
    out.head = true;
    for (;;) {
      auto piece = co_await response->next_chunk();
      if (!piece) {
        out.error = piece.error();
        break;
      }
      if (!*piece) break;
      out.body += **piece;
    }
    co_return out;
  }());
}

}  // namespace

TEST(HttpClient, LimitsAreCheckedWhenTheClientIsBuilt) {
  struct Case {
    const char* what;
    void (*change)(http::ClientLimits&);
    const char* error;
  };
  const Case cases[] = {
      {"33 redirects", [](http::ClientLimits& l) { l.max_redirects = 33; }, "HTTP redirect limit cannot exceed 32"},
      {"1025 headers", [](http::ClientLimits& l) { l.max_headers = 1025; }, "HTTP header count limit cannot exceed 1024"},
      {"zero read timeout", [](http::ClientLimits& l) { l.read_timeout = 0s; },
       "HTTP timeouts must be nonzero and at most 365 days"},
      {"365 days and 1 ns", [](http::ClientLimits& l) { l.total_timeout = 31536000s + 1ns; },
       "HTTP timeouts must be nonzero and at most 365 days"},
      {"32 redirects, 1024 headers, 365 days",
       [](http::ClientLimits& l) {
         l.max_redirects = 32;
         l.max_headers = 1024;
         l.connect_timeout = 31536000s;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    auto l = test_limits();
    c.change(l);
    auto r = http::Client::create(l);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
}

TEST(HttpClient, RequestsAreCheckedBeforeAnythingIsSent) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    http::ClientRequest request;
    const char* error;
  };
  const std::string url = "http://127.0.0.1:9/";
  H nine;
  for (int i = 0; i < 9; ++i) nine.emplace_back("x-" + std::to_string(i), "v");
  const Case cases[] = {
      {"GET with a body", {http::ClientMethod::Get, url, {}, "x"}, "only POST supports a request body"},
      {"POST body over the limit", {http::ClientMethod::Post, url, {}, std::string(65, 'b')}, "HTTP request exceeds limit"},
      {"URL over the limit", {http::ClientMethod::Get, url + std::string(8192, 'a'), {}, {}}, "HTTP request exceeds limit"},
      {"too many headers", {http::ClientMethod::Get, url, nine, {}}, "HTTP request exceeds limit"},
      {"not a URL", {http::ClientMethod::Get, "not a url", {}, {}}, "invalid HTTP URL"},
      {"ftp", {http::ClientMethod::Get, "ftp://127.0.0.1/x", {}, {}}, "HTTP URL scheme or embedded credentials rejected"},
      {"user", {http::ClientMethod::Get, "http://me@127.0.0.1/", {}, {}}, "HTTP URL scheme or embedded credentials rejected"},
      {"password", {http::ClientMethod::Get, "http://:pw@127.0.0.1/", {}, {}},
       "HTTP URL scheme or embedded credentials rejected"},
      {"Host", {http::ClientMethod::Get, url, H{{"Host", "x"}}, {}}, "HTTP framing and proxy headers are transport-owned"},
      {"Proxy-Authorization", {http::ClientMethod::Get, url, H{{"Proxy-Authorization", "x"}}, {}},
       "HTTP framing and proxy headers are transport-owned"},
      {"bad name", {http::ClientMethod::Get, url, H{{"bad name", "x"}}, {}}, "invalid HTTP request header name"},
      {"bad value", {http::ClientMethod::Get, url, H{{"x", "a\r\nInjected: 1"}}, {}}, "invalid HTTP request header value"},
      {"header bytes", {http::ClientMethod::Get, url, H{{"x", std::string(256, 'v')}}, {}},
       "HTTP request headers exceed limit"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    auto r = c.execute_blocking(tc.request);
    ASSERT_FALSE(r) << tc.what;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << tc.what;
    EXPECT_EQ(r.error().message, tc.error) << tc.what;
  }
}

TEST(HttpClient, ExchangesAndSizeLimits) {
  ScriptedServer server([](const std::string& req) -> std::string {
    if (req.starts_with("GET /ok ")) return ok_response("hello", "X-Thing: one\r\n");
    if (req.starts_with("POST /echo ")) return ok_response(req.substr(req.find("\r\n\r\n") + 4));
    if (req.starts_with("GET /redirect ")) return "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n";
    if (req.starts_with("GET /declared ")) return "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n";
    if (req.starts_with("HEAD /declared ")) return "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n";
    if (req.starts_with("GET /chunked "))
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'a') + "\r\n14\r\n" +
             std::string(20, 'b') + "\r\n0\r\n\r\n";
    if (req.starts_with("GET /headers ")) {
      std::string h;
      for (int i = 0; i < 9; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
      return "HTTP/1.1 200 OK\r\n" + h + "Content-Length: 0\r\n\r\n";
    }
    if (req.starts_with("GET /header-bytes "))
      return "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300, 'v') + "\r\nContent-Length: 0\r\n\r\n";
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  });
  auto c = client();

  auto ok = c.execute_blocking(get(server.base() + "/ok"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->header("x-THING").value(), "one");

  http::ClientRequest post{http::ClientMethod::Post, server.base() + "/echo", {{"X-Mine", "1"}}, "payload"};
  auto echoed = c.execute_blocking(post);
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->body, "payload");
  auto sent = server.requests().back();
  EXPECT_NE(sent.find("X-Mine: 1\r\n"), std::string::npos);
  EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << "no made-up content type";
  EXPECT_EQ(sent.find("Expect"), std::string::npos);

  auto redirect = c.execute_blocking(get(server.base() + "/redirect"));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302) << "a redirect limit of 0 hands the 3xx back";
  EXPECT_EQ(redirect->header("location").value(), "/ok");

  struct Case {
    const char* path;
    const char* error;
  };
  for (const auto& tc : {Case{"/declared", "HTTP response body exceeds limit"},
                         Case{"/chunked", "HTTP response body exceeds limit"},
                         Case{"/headers", "HTTP response header count exceeds limit"},
                         Case{"/header-bytes", "HTTP response headers exceed limit"}}) {
    auto r = c.execute_blocking(get(server.base() + tc.path));
    ASSERT_FALSE(r) << tc.path;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << tc.path;
    EXPECT_EQ(r.error().message, tc.error) << tc.path;
  }
  auto head = c.execute_blocking({http::ClientMethod::Head, server.base() + "/declared", {}, {}});
  EXPECT_TRUE(head) << "HEAD ignores the declared length";

  // The asynchronous form: the head comes back, the body breaks its limit.
  auto rt = ae::RuntimeBuilder::multi_thread().enable_drivers().build().value();
  rt.block_on([&]() -> ae::Async<void> {
    auto response = co_await c.execute(get(server.base() + "/chunked"));
    EXPECT_TRUE(response);
    if (!response) co_return;
    EXPECT_EQ(response->status(), 200);
    auto body = co_await std::move(*response).into_bytes();
    EXPECT_FALSE(body);
    if (!body) {
      EXPECT_EQ(body.error().message, "HTTP response body exceeds limit");
    }
    auto fine = co_await c.execute(get(server.base() + "/ok"));
    EXPECT_TRUE(fine);
    if (fine) {
      auto bytes = co_await std::move(*fine).into_bytes();
      EXPECT_EQ(bytes.value_or(""), "hello");
    }
  }());
}

TEST(HttpClient, RedirectPolicy) {
  ScriptedServer other([](const std::string&) { return ok_response("other"); });
  const std::string other_base = other.base();
  ScriptedServer server([&](const std::string& req) -> std::string {
    auto redirect = [](int status, const std::string& to) {
      return "HTTP/1.1 " + std::to_string(status) + " R\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
    };
    if (req.starts_with("POST /see-other ")) return redirect(303, "/landing");
    if (req.starts_with("GET /landing ")) return ok_response("landed");
    if (req.starts_with("POST /elsewhere ")) return redirect(307, other_base + "/x");
    if (req.starts_with("GET /elsewhere ")) return redirect(302, other_base + "/x");
    if (req.starts_with("GET /loop ")) return redirect(302, "/loop");
    if (req.starts_with("GET /long ")) return redirect(302, "/" + std::string(8200, 'l'));
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  });
  auto limits = test_limits();
  limits.max_redirects = 1;
  limits.max_header_bytes = 16384;
  auto c = client(limits);

  auto see_other = c.execute_blocking({http::ClientMethod::Post, server.base() + "/see-other",
                                       {{"Content-Type", "text/plain"}, {"X-Keep", "1"}}, "data"});
  ASSERT_TRUE(see_other) << see_other.error().message;
  EXPECT_EQ(see_other->body, "landed");
  auto second = server.requests().back();
  EXPECT_TRUE(second.starts_with("GET /landing ")) << second;
  EXPECT_EQ(second.find("Content-Type"), std::string::npos);
  EXPECT_NE(second.find("X-Keep: 1"), std::string::npos) << "same origin keeps the caller's headers";

  auto replay = c.execute_blocking({http::ClientMethod::Post, server.base() + "/elsewhere", {}, "data"});
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message, "HTTP redirect would replay POST across origins");

  auto cross = c.execute_blocking({http::ClientMethod::Get, server.base() + "/elsewhere", {{"Authorization", "t"}}, {}});
  ASSERT_TRUE(cross) << cross.error().message;
  EXPECT_EQ(cross->body, "other");
  EXPECT_EQ(other.requests().back().find("Authorization"), std::string::npos)
      << "another origin never sees the caller's headers";

  auto loop = c.execute_blocking(get(server.base() + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "HTTP redirect limit exceeded");
  auto long_location = c.execute_blocking(get(server.base() + "/long"));
  ASSERT_FALSE(long_location);
  EXPECT_EQ(long_location.error().message, "HTTP redirect URL exceeds limit");
}

TEST(HttpClient, TlsVerifiesPeerAndHostName) {
  Certificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
  ScriptedServer plain([](const std::string&) { return ok_response("plain"); });
  const std::string plain_base = plain.base();
  ScriptedServer tls(
      [&](const std::string& req) -> std::string {
        if (req.starts_with("GET /down "))
          return "HTTP/1.1 302 Found\r\nLocation: " + plain_base + "/\r\nContent-Length: 0\r\n\r\n";
        return ok_response("secure");
      },
      certs.server_ctx());
  const std::string good = "https://localhost:" + std::to_string(tls.port());
  auto limits = test_limits();
  limits.max_redirects = 1;
  auto c = client(limits);

  {
    TrustOnly trust(certs.ca());
    auto r = c.execute_blocking(get(good + "/"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "secure");

    auto down = c.execute_blocking(get(good + "/down"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, "HTTP redirect would downgrade HTTPS");

    const std::string wrong_host = tls.base() + "/?token=secret-query";  // 127.0.0.1 is not in the certificate
    auto mismatch = c.execute_blocking(get(wrong_host));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind, IoErrorKind::Other);
    EXPECT_EQ(mismatch.error().message.find("secret-query"), std::string::npos) << mismatch.error().message;

    // Streamed, the handshake and the body run on the runtime's loop, with
    // the same checks.
    for (int i = 0; i < 2; ++i) {
      const auto streamed = stream_whole(c, good + "/");
      EXPECT_FALSE(streamed.error) << streamed.error->message;
      EXPECT_EQ(streamed.body, "secure");
    }
    const auto streamed_mismatch = stream_whole(c, wrong_host);
    EXPECT_FALSE(streamed_mismatch.head);
    ASSERT_TRUE(streamed_mismatch.error);
    EXPECT_EQ(streamed_mismatch.error->kind, IoErrorKind::Other);
  }
  {
    TrustOnly trust(certs.other_ca());
    auto untrusted = c.execute_blocking(get(good + "/"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, IoErrorKind::Other);
    const auto streamed = stream_whole(client(limits), good + "/");
    EXPECT_FALSE(streamed.head);
    ASSERT_TRUE(streamed.error);
    EXPECT_EQ(streamed.error->kind, IoErrorKind::Other);
  }
}

TEST(HttpClient, TransportErrorsNeverCarryTheUrl) {
  // A port nobody listens on.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(vorn_test::free_loopback_port()) + "/private/path?key=hunter2";
  auto r = client().execute_blocking(get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("/private/path"), std::string::npos) << r.error().message;

  // A server that never answers: the read timeout, as timed-out.
  ScriptedServer silent([](const std::string&) {
    std::this_thread::sleep_for(2s);
    return std::string();
  });
  auto limits = test_limits();
  limits.read_timeout = 300ms;
  auto slow = client(limits).execute_blocking(get(silent.base() + "/?key=hunter2"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(slow.error().message.find("hunter2"), std::string::npos);
}

namespace {

// A loopback server that answers every request on a connection until the
// client closes it (or, with `one_each`, hangs up after the first answer
// without saying so), and counts the connections it accepted.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(bool one_each) : one_each_(one_each) { listener_.run([this] { loop(); }); }
  std::string base() const { return listener_.base(); }
  int accepted() const { return accepted_.load(); }
  // The request lines it has answered, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void loop() {
    std::vector<int> open;
    std::vector<std::string> pending;
    while (!listener_.stopping()) {
      std::vector<pollfd> p{{listener_.fd(), POLLIN, 0}};
      for (const int c : open) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          open.push_back(c);
          pending.emplace_back();
        }
      }
      for (std::size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        const std::size_t at = i - 1;
        char buf[4096];
        const ssize_t n = ::recv(open[at], buf, sizeof buf, 0);
        bool close_it = n <= 0;
        if (n > 0) pending[at].append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; !close_it && (end = pending[at].find("\r\n\r\n")) != std::string::npos;) {
          const std::string head = pending[at].substr(0, end);
          const std::string line = head.substr(0, head.find("\r\n"));
          const std::size_t length_at = head.find("Content-Length: ");
          const std::size_t body = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
          if (pending[at].size() < end + 4 + body) break;
          pending[at].erase(0, end + 4 + body);
          {
            std::lock_guard lock(m_);
            requests_.push_back(line);
          }
          const std::string answer = line.starts_with("HEAD") ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                                                              : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          (void)::send(open[at], answer.data(), answer.size(), MSG_NOSIGNAL);
          close_it = one_each_;
        }
        if (close_it) {
          ::close(open[at]);
          open[at] = -1;
        }
      }
      for (std::size_t i = open.size(); i-- > 0;)
        if (open[i] < 0) {
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (const int c : open) ::close(c);
  }

  bool one_each_;
  std::atomic<int> accepted_{0};
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  vorn_test::LoopbackListener listener_;
};

}  // namespace

// With keep_alive the exchanges to one origin share a connection; a kept
// connection the server has dropped is replaced, not reported as a failure;
// without it every exchange has a connection of its own.
TEST(HttpClient, KeptConnectionsAreReused) {
  struct Case {
    bool keep_alive;
    bool server_hangs_up;
    int connections;
  };
  const Case cases[] = {{true, false, 1}, {true, true, 4}, {false, false, 4}};
  for (const auto& c : cases) {
    KeepAliveServer server(c.server_hangs_up);
    auto limits = test_limits();
    limits.keep_alive = c.keep_alive;
    auto cl = client(limits);
    for (int i = 0; i < 4; ++i) {
      auto got = cl.execute_blocking(get(server.base() + "/x"));
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->status, 200);
    }
    EXPECT_EQ(server.accepted(), c.connections) << "keep_alive " << c.keep_alive << ", hang-ups " << c.server_hangs_up;
  }
}

// Streamed exchanges keep their connections as the others do, one after
// another on the runtime that asks: with keep_alive one connection carries
// them all, whatever each one's method was before it; a kept connection the
// server has dropped is replaced; without keep_alive each has its own.
TEST(HttpClient, StreamedExchangesKeepTheirConnections) {
  struct Case {
    bool keep_alive;
    bool server_hangs_up;
    int connections;
  };
  const Case cases[] = {{true, false, 1}, {true, true, 8}, {false, false, 8}};
  struct Step {
    http::ClientMethod method;
    const char* path;
    const char* line;
    const char* body;
  };
  const Step steps[] = {
      {http::ClientMethod::Post, "/a", "POST /a HTTP/1.1", "ok"}, {http::ClientMethod::Get, "/b", "GET /b HTTP/1.1", "ok"},
      {http::ClientMethod::Head, "/c", "HEAD /c HTTP/1.1", ""},   {http::ClientMethod::Get, "/d", "GET /d HTTP/1.1", "ok"},
  };
  for (const auto& c : cases) {
    KeepAliveServer server(c.server_hangs_up);
    auto limits = test_limits();
    limits.keep_alive = c.keep_alive;
    auto cl = client(limits);
    auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round) {
      for (const auto& step : steps) {
        const std::string body = rt.block_on([&]() -> ae::Async<std::string> {
          http::ClientRequest request{step.method, server.base() + step.path, {},
                                      step.method == http::ClientMethod::Post ? "x" : ""};
          auto response = co_await cl.stream(std::move(request));
          if (!response) co_return "failed: " + response.error().message;
          if (response->status() != 200) co_return "status " + std::to_string(response->status());
          auto bytes = co_await std::move(*response).into_bytes();
          co_return bytes ? *bytes : "failed: " + bytes.error().message;
        }());
        EXPECT_EQ(body, step.body) << step.line << ", keep_alive " << c.keep_alive;
        expected.push_back(step.line);
      }
    }
    EXPECT_EQ(server.requests(), expected) << "keep_alive " << c.keep_alive;
    EXPECT_EQ(server.accepted(), c.connections) << "keep_alive " << c.keep_alive << ", hang-ups " << c.server_hangs_up;
  }
}

namespace {

// This machine's own name when it resolves to a loopback address (through
// the system's resolver, not libcurl's shortcut for "localhost"), else "".
std::string loopback_host_name() {
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0 || std::string_view(name).empty() ||
      std::string_view(name) == "localhost")
    return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return "";
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  ::freeaddrinfo(found);
  return loopback ? name : "";
}

}  // namespace

// A host name libcurl resolves by itself, through a socket of its own that it
// opens and closes around the connection's, is waited for on the loop too:
// each exchange to the name, on a connection of its own, arrives.
TEST(HttpClient, StreamedExchangesToAResolvedName) {
  const std::string host = loopback_host_name();
  if (host.empty()) GTEST_SKIP() << "this machine's name does not resolve to a loopback address";
  KeepAliveServer server(true);
  const std::string base = "http://" + host + server.base().substr(server.base().rfind(':'));
  auto cl = client();
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  for (int i = 0; i < 4; ++i) {
    const std::string body = rt.block_on([&]() -> ae::Async<std::string> {
      auto response = co_await cl.stream(get(base + "/x"));
      if (!response) co_return "failed: " + response.error().message;
      auto bytes = co_await std::move(*response).into_bytes();
      co_return bytes ? *bytes : "failed: " + bytes.error().message;
    }());
    EXPECT_EQ(body, "ok");
  }
  EXPECT_EQ(server.accepted(), 4);
}

namespace {

// A loopback server whose answers come in two parts: the first at once, the
// second only when the test opens the gate. With `endless`, the second part
// is bytes without end, written until the peer goes; it then notes that.
class GatedServer {
 public:
  GatedServer(std::string first, std::string second, bool endless = false)
      : first_(std::move(first)), second_(std::move(second)), endless_(endless) {
    listener_.run([this] { loop(); });
  }
  std::string base() const { return listener_.base(); }
  void open() { gate_ = true; }
  // Whether a write failed because the peer went away, waiting up to `wait`.
  bool peer_left(std::chrono::milliseconds wait) const {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
      if (peer_left_) return true;
      std::this_thread::sleep_for(10ms);
    }
    return peer_left_;
  }
  std::uint64_t written() const { return written_; }

 private:
  bool send_all(int c, std::string_view s) {
    while (!s.empty()) {
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (listener_.stopping()) return false;
        continue;
      }
      const ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      written_ += static_cast<std::uint64_t>(n);
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void loop() {
    while (!listener_.stopping()) {
      const int c = listener_.accept();
      if (c < 0) continue;
      (void)vorn_test::read_head(c);
      const auto stopping = [this] { return listener_.stopping(); };
      bool ok = send_all(c, first_);
      while (ok && !gate_ && !stopping()) std::this_thread::sleep_for(5ms);
      if (ok && !stopping()) {
        do ok = send_all(c, second_);
        while (ok && endless_ && !stopping());
        if (!ok && !stopping()) peer_left_ = true;
      }
      ::close(c);
    }
  }

  std::string first_, second_;
  bool endless_;
  std::atomic<bool> gate_{false}, peer_left_{false};
  std::atomic<std::uint64_t> written_{0};
  vorn_test::LoopbackListener listener_;
};

}  // namespace

// A streamed exchange hands its response over once the head is in, and the
// body piece by piece as it comes, before the peer has sent it all.
TEST(HttpClient, StreamedBodiesArriveAsTheyCome) {
  GatedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Thing: one\r\n\r\nhello", "world");
  auto c = client();
  auto rt = ae::RuntimeBuilder::multi_thread().enable_drivers().build().value();
  rt.block_on([&]() -> ae::Async<void> {
    auto response = co_await c.stream(get(server.base() + "/x"));
    EXPECT_TRUE(response);
    if (!response) co_return;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("x-thing").value_or(""), "one");
    EXPECT_EQ(response->declared_length(), std::optional<std::uint64_t>(10));
    std::string body;
    while (body.size() < 5) {
      auto piece = co_await response->next_chunk();
      EXPECT_TRUE(piece && *piece);
      if (!piece || !*piece) co_return;
      body += **piece;
    }
    EXPECT_EQ(body, "hello") << "the first part arrives while the peer holds the rest back";
    server.open();
    for (;;) {
      auto piece = co_await response->next_chunk();
      EXPECT_TRUE(piece);
      if (!piece || !*piece) break;
      body += **piece;
    }
    EXPECT_EQ(body, "helloworld");
    // A copy of the client streams on the same thread; a body read whole.
    const http::Client copy = c;
    GatedServer again("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "0\r\n\r\n");
    again.open();
    auto whole = co_await copy.stream(get(again.base() + "/y"));
    EXPECT_TRUE(whole);
    if (whole) {
      auto bytes = co_await std::move(*whole).into_bytes();
      EXPECT_EQ(bytes.value_or("?"), "abc");
    }
  }());
}

// A reader that goes away stops the transfer at once; a reader that falls
// behind holds the peer back rather than the body in memory.
TEST(HttpClient, StreamedTransfersFollowTheirReader) {
  GatedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                     "4000\r\n" + std::string(0x4000, 'x') + "\r\n", /*endless=*/true);
  server.open();
  auto limits = test_limits();
  limits.max_response_bytes = 1ull << 40;
  auto c = client(limits);
  auto rt = ae::RuntimeBuilder::multi_thread().enable_drivers().build().value();
  rt.block_on([&]() -> ae::Async<void> {
    auto response = co_await c.stream(get(server.base() + "/endless"));
    EXPECT_TRUE(response);
    if (!response) co_return;
    auto piece = co_await response->next_chunk();
    EXPECT_TRUE(piece && *piece && !(*piece)->empty());
    // Unread, the transfer stops taking bytes: what the peer could write is
    // what the socket buffers and the stream's own bounded buffer take.
    std::uint64_t seen = 0;
    for (int i = 0; i < 50; ++i) {
      co_await ae::sleep(20ms);
      if (server.written() == seen && seen > 0) break;
      seen = server.written();
    }
    EXPECT_LT(server.written(), 64ull << 20);
    *response = http::Response();
  }());
  EXPECT_TRUE(server.peer_left(10s)) << "the transfer of a dropped response ends";
}

// A streamed exchange keeps the client's limits: the declared length and
// the head before it is handed over, the body's size as it comes, and the
// total deadline while the peer holds the body back.
TEST(HttpClient, StreamedExchangesKeepTheLimits) {
  GatedServer declared("HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n", "");
  GatedServer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'a') +
                          "\r\n14\r\n" + std::string(20, 'b') + "\r\n0\r\n\r\n",
                      "");
  GatedServer held("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "world");
  auto limits = test_limits();
  limits.total_timeout = 1s;
  auto c = client(limits);
  auto rt = ae::RuntimeBuilder::multi_thread().enable_drivers().build().value();
  rt.block_on([&]() -> ae::Async<void> {
    auto over = co_await c.stream(get(declared.base() + "/x"));
    EXPECT_FALSE(over);
    if (!over) {
      EXPECT_EQ(over.error().message, "HTTP response body exceeds limit");
    }
    auto grows = co_await c.stream(get(chunked.base() + "/x"));
    EXPECT_TRUE(grows);
    if (grows) {
      auto body = co_await std::move(*grows).into_bytes();
      EXPECT_FALSE(body);
      if (!body) {
        EXPECT_EQ(body.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(body.error().message, "HTTP response body exceeds limit");
      }
    }
    auto slow = co_await c.stream(get(held.base() + "/x"));
    EXPECT_TRUE(slow);
    if (slow) {
      auto body = co_await std::move(*slow).into_bytes();
      EXPECT_FALSE(body);
      if (!body) {
        EXPECT_EQ(body.error().kind, IoErrorKind::TimedOut);
      }
    }
    std::uint16_t closed_port = 0;
    {
      GatedServer gone("", "");
      closed_port = static_cast<std::uint16_t>(std::stoi(gone.base().substr(gone.base().rfind(':') + 1)));
    }
    auto refused = co_await c.stream(get("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
    EXPECT_FALSE(refused);
  }());
  declared.open();
  chunked.open();
  held.open();
}

namespace {

// A loopback server that reads each request's head and hands the connection
// to the test's script, one connection at a time; the script may keep the
// connection open until the server goes (`stopping`).
class PeerScript {
 public:
  using Script = std::function<void(int fd, const std::function<bool()>& stopping)>;
  explicit PeerScript(Script script) : script_(std::move(script)) {
    listener_.run([this] { loop(); });
  }
  std::string base() const { return listener_.base(); }

 private:
  void loop() {
    const std::function<bool()> stopping = [this] { return listener_.stopping(); };
    while (!listener_.stopping()) {
      const int c = listener_.accept();
      if (c < 0) continue;
      (void)vorn_test::read_head(c);
      script_(c, stopping);
      ::close(c);
    }
  }
  Script script_;
  vorn_test::LoopbackListener listener_;
};

// Holds the connection open, without a byte more, until the server goes.
void stay_silent(const std::function<bool()>& stopping) {
  while (!stopping()) std::this_thread::sleep_for(5ms);
}

namespace libcurl = hosket_api::curl_library;

// Whether libcurl is mapped into this process now.
bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

}  // namespace

// A streamed exchange ends, and says how, whatever the peer does to it: it
// half-closes or resets the connection in the middle of the body, falls
// silent before or after the head (the read timeout, not the total
// deadline), trickles its bytes slower than it may pause but never longer,
// or sends more than the limit without declaring a length.
TEST(HttpClient, StreamedExchangesEndHoweverThePeerBehaves) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n";
  struct Case {
    const char* name;
    PeerScript::Script script;
    bool head;
    std::optional<IoErrorKind> error;  // nothing: the body arrives whole
    std::string body;
  };
  const Case cases[] = {
      {"half-closed in the body",
       [&](int fd, const auto& stopping) {
         vorn_test::send_all(fd, head + "0123456789");
         ::shutdown(fd, SHUT_WR);
         stay_silent(stopping);
       },
       true, IoErrorKind::Other, "0123456789"},
      {"reset in the body",
       [&](int fd, const auto&) {
         vorn_test::send_all(fd, head + "0123456789");
         std::this_thread::sleep_for(50ms);
         const linger hard{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
       },
       true, IoErrorKind::Other, "0123456789"},
      {"silent after the head",
       [&](int fd, const auto& stopping) {
         vorn_test::send_all(fd, head + "0123456789");
         stay_silent(stopping);
       },
       true, IoErrorKind::TimedOut, "0123456789"},
      {"silent before the head", [&](int, const auto& stopping) { stay_silent(stopping); }, false,
       IoErrorKind::TimedOut, ""},
      {"a trickle within the read timeout",
       [&](int fd, const auto& stopping) {
         vorn_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
         for (char ch : std::string("abcd")) {
           std::this_thread::sleep_for(400ms);
           vorn_test::send_all(fd, std::string(1, ch));
         }
         stay_silent(stopping);
       },
       true, std::nullopt, "abcd"},
      {"more than the limit, its length undeclared",
       [&](int fd, const auto&) {
         vorn_test::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(40, 'z'));
       },
       true, IoErrorKind::InvalidData, ""},
  };
  auto limits = test_limits();
  limits.read_timeout = 1s;
  limits.total_timeout = 60s;
  auto c = client(limits);
  for (const auto& tc : cases) {
    PeerScript peer(tc.script);
    const auto out = stream_whole(c, peer.base() + "/x");
    EXPECT_EQ(out.head, tc.head) << tc.name;
    EXPECT_EQ(out.error.has_value(), tc.error.has_value()) << tc.name;
    if (out.error && tc.error) {
      EXPECT_EQ(out.error->kind, *tc.error) << tc.name << ": " << out.error->message;
      EXPECT_NE(out.error->message, "HTTP total deadline expired") << tc.name;
    }
    if (tc.body.size() || !tc.error) {
      EXPECT_EQ(out.body, tc.body) << tc.name;
    }
  }
}

// A reader that holds a transfer back until the peer has written all it
// will (and then stays, connection open) still gets every byte, in order:
// what waits in the socket when the transfer goes on comes without the peer
// sending anything more.
TEST(HttpClient, StreamedBodyWaitingInTheSocketComesAfterAPause) {
  constexpr std::size_t kBytes = 3 * 1024 * 1024;
  std::string body(kBytes, '\0');
  for (std::size_t i = 0; i < kBytes; ++i) body[i] = static_cast<char>('a' + i % 23);
  std::atomic<bool> all_written{false};
  PeerScript peer([&](int fd, const auto& stopping) {
    vorn_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBytes) + "\r\n\r\n" + body);
    all_written = true;
    stay_silent(stopping);
  });
  auto limits = test_limits();
  limits.max_response_bytes = kBytes;
  auto c = client(limits);
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
  const auto got = rt.block_on([&]() -> ae::Async<std::string> {
    std::string seen;
    auto response = co_await c.stream(get(peer.base() + "/x"));
    EXPECT_TRUE(response);
    if (!response) co_return seen;
    // Slow enough that the transfer pauses again and again with bytes left
    // in the socket, and the last of them sit there once the peer is done.
    for (int round = 0;; ++round) {
      if (round % 8 == 0) co_await ae::sleep(all_written ? 1ms : 20ms);
      auto piece = co_await response->next_chunk();
      EXPECT_TRUE(piece) << (piece ? "" : piece.error().message);
      if (!piece || !*piece) break;
      seen += **piece;
    }
    co_return seen;
  }());
  EXPECT_TRUE(all_written);
  EXPECT_EQ(got.size(), kBytes);
  EXPECT_TRUE(got == body) << "the body arrives whole and in order";
}

// Counts one streamed GET whose body is "hello".
ae::Async<void> count_hello(const http::Client* c, std::string url, std::atomic<int>* whole) {
  auto response = co_await c->stream(get(std::move(url)));
  if (!response) co_return;
  auto bytes = co_await std::move(*response).into_bytes();
  if (bytes && *bytes == "hello") ++*whole;
}

// One client streams on whichever runtime asks: one after another (the
// first gone before the second starts, and a current-thread one), and many
// exchanges at once on several workers, each with its own body.
TEST(HttpClient, StreamedExchangesRunOnTheRuntimeThatAsks) {
  PeerScript peer([](int fd, const auto&) {
    vorn_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  auto c = client();
  for (int i = 0; i < 2; ++i) {
    const auto out = stream_whole(c, peer.base() + "/x");
    EXPECT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.body, "hello");
  }
  {
    auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
    const auto body = rt.block_on([&]() -> ae::Async<std::string> {
      auto response = co_await c.stream(get(peer.base() + "/y"));
      if (!response) co_return "failed: " + response.error().message;
      auto bytes = co_await std::move(*response).into_bytes();
      co_return bytes.value_or("failed");
    }());
    EXPECT_EQ(body, "hello");
  }
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(4).enable_drivers().build().value();
  constexpr int kAtOnce = 12;
  std::atomic<int> whole{0};
  rt.block_on([&]() -> ae::Async<void> {
    std::vector<ae::Task<void>> tasks;
    for (int i = 0; i < kAtOnce; ++i) tasks.push_back(ae::spawn(count_hello(&c, peer.base() + "/z", &whole)));
    for (auto& t : tasks) (void)co_await t.join();
  }());
  EXPECT_EQ(whole.load(), kAtOnce);
}

// A streamed response may outlive the runtime that asked for it (and the
// client): dropped afterwards, mid-body, it stops its transfer and lets go of
// the connection.
TEST(HttpClient, AStreamedResponseOutlivesItsRuntime) {
  GatedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "4\r\nabcd\r\n", /*endless=*/true);
  server.open();
  auto limits = test_limits();
  limits.max_response_bytes = 1ull << 40;
  std::optional<http::Response> kept;
  {
    auto c = client(limits);
    auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
    kept = rt.block_on([&]() -> ae::Async<std::optional<http::Response>> {
      auto response = co_await c.stream(get(server.base() + "/endless"));
      if (!response) co_return std::nullopt;
      auto piece = co_await response->next_chunk();
      if (!piece || !*piece) co_return std::nullopt;
      co_return std::move(*response);
    }());
    ASSERT_TRUE(kept.has_value());
  }
  kept.reset();
  EXPECT_TRUE(server.peer_left(10s)) << "the transfer of the response dropped last ends";
}

// Once no client, handle or exchange holds libcurl, an idle point unmaps it,
// and the next use opens it again and works; within the quiet time, or with
// a lease held, it stays.
TEST(HttpClient, LibcurlClosesWhenIdleAndOpensAgainOnUse) {
  KeepAliveServer server(false);
  auto limits = test_limits();
  limits.keep_alive = true;
  {
    auto c = client(limits);
    ASSERT_TRUE(c.execute_blocking(get(server.base() + "/x")));
  }
  const auto before = libcurl::status();
  EXPECT_TRUE(before.open);
  EXPECT_EQ(before.leases, 0u);
  EXPECT_TRUE(libcurl::close_if_idle(1h).has_value()) << "the last lease went back moments ago";
  EXPECT_TRUE(libcurl::status().open);
  EXPECT_FALSE(libcurl::close_if_idle(0ms).has_value());
  EXPECT_FALSE(libcurl::status().open);
  EXPECT_FALSE(curl_mapped()) << "the library is unmapped, not only marked closed";

  for (int round = 0; round < 2; ++round) {
    {
      auto c = client(limits);
      auto got = c.execute_blocking(get(server.base() + "/again"));
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "ok");
      EXPECT_TRUE(curl_mapped());
      EXPECT_EQ(libcurl::status().opens, before.opens + 1 + round);
      // A lease held: the idle point leaves the library open.
      EXPECT_FALSE(libcurl::close_if_idle(0ms).has_value());
      EXPECT_TRUE(libcurl::status().open);
      EXPECT_GT(libcurl::status().leases, 0u);
    }
    if (round == 0) {
      EXPECT_FALSE(libcurl::close_if_idle(0ms).has_value());
      EXPECT_FALSE(curl_mapped());
    }
  }
  // On a runtime, the idle watch closes it once the quiet time has passed.
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  rt.block_on(libcurl::close_when_idle(20ms));
  EXPECT_FALSE(libcurl::status().open);
  EXPECT_FALSE(curl_mapped());
}

// What is alive across an idle point keeps libcurl open and goes on working:
// a client's kept connection, an exchange on the blocking pool whose client
// is gone, a streamed response whose client is gone.
TEST(HttpClient, HandlesAliveAcrossAnIdlePointKeepLibcurlOpen) {
  auto limits = test_limits();
  limits.keep_alive = true;
  {
    KeepAliveServer server(false);
    auto c = client(limits);
    ASSERT_TRUE(c.execute_blocking(get(server.base() + "/1")));
    EXPECT_FALSE(libcurl::close_if_idle(0ms).has_value());
    EXPECT_TRUE(libcurl::status().open);
    auto got = c.execute_blocking(get(server.base() + "/2"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(server.accepted(), 1) << "the pooled handle and its connection lived through the idle point";
  }
  // Without a pool of its own, nothing but the exchange holds the library.
  limits.keep_alive = false;
  const auto in_flight = [](const GatedServer& server) {
    for (int i = 0; i < 1000 && server.written() == 0; ++i) std::this_thread::sleep_for(5ms);
    return server.written() > 0;
  };
  auto rt = ae::RuntimeBuilder::multi_thread().enable_drivers().build().value();
  {
    GatedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "world");
    auto task = [&] {
      auto c = client(limits);
      return rt.spawn(c.execute(get(server.base() + "/blocking")));
    }();
    // The client is gone while its exchange waits for the rest of the body.
    ASSERT_TRUE(in_flight(server));
    EXPECT_FALSE(libcurl::close_if_idle(0ms).has_value());
    EXPECT_TRUE(libcurl::status().open);
    server.open();
    auto joined = rt.block_on(task.join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().message;
    auto body = rt.block_on(std::move(**joined).into_bytes());
    EXPECT_EQ(body.value_or("?"), "helloworld");
  }
  {
    GatedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "world");
    std::optional<http::Response> response;
    {
      auto c = client(limits);
      auto streamed = rt.block_on(c.stream(get(server.base() + "/streamed")));
      ASSERT_TRUE(streamed) << streamed.error().message;
      response.emplace(std::move(*streamed));
    }
    ASSERT_TRUE(in_flight(server));
    EXPECT_FALSE(libcurl::close_if_idle(0ms).has_value());
    EXPECT_TRUE(libcurl::status().open);
    server.open();
    auto body = rt.block_on(std::move(*response).into_bytes());
    EXPECT_EQ(body.value_or("?"), "helloworld");
    response.reset();
  }
  EXPECT_EQ(libcurl::status().leases, 0u);
  EXPECT_FALSE(libcurl::close_if_idle(0ms).has_value());
  EXPECT_FALSE(libcurl::status().open);
}
