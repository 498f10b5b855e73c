// The read-only GitHub proxy between a raw HTTP client and a loopback TLS
// server standing in for the API, with a certificate authority made by the
// openssl tool for the test.

#include "vorn_service/github_proxy.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "github_upstream.hpp"
#include "hosket_api/async_engine.hpp"
#include "vorn_test/loopback.hpp"
#include "vorn_test/support.hpp"
#include "vorn_test/tls_server.hpp"

namespace {

namespace gp = vorn_service::github_proxy;
namespace ae = hosket_api::async_engine;
using namespace std::chrono_literals;

// The stand-in API: a scripted TLS server with the test authority's
// certificate for localhost, which the proxy reaches by that name.
class Upstream {
 public:
  Upstream(SSL_CTX* ctx, vorn_test::ScriptedServer::Script script) : server_(std::move(script), ctx) {}
  std::string base() const { return fmt::format("https://localhost:{}", server_.port()); }
  // The requests it received, in order (the proxy forwards only requests
  // without a body, so each is its head).
  std::vector<std::string> heads() { return server_.requests(); }

 private:
  vorn_test::ScriptedServer server_;
};

std::string answer(int status, std::string_view body, std::string_view headers = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}", status, body.size(),
                     headers, body);
}

struct Reply {
  int status = 0;
  std::string head;  // lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const auto from = at + 4 + name.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// One request over a fresh connection to the proxy; reads to its close.
Reply request(std::uint16_t port, const std::string& method, const std::string& target,
              const std::string& headers = "") {
  const int fd = vorn_test::connect_loopback(port);
  Reply r;
  if (fd < 0) return r;
  const std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: proxy\r\n{}Connection: close\r\n\r\n", method, target, headers);
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = got.find("\r\n\r\n");
  if (got.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(got.substr(9, 3));
  r.head = got.substr(0, end + 2);
  for (char& c : r.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.body = got.substr(end + 4);
  return r;
}

constexpr const char* kToken = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";

class GithubProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.ok()) << "openssl could not make the test authority"; }

  // Starts a proxy on the shared cache; its path secret, port and log.
  struct Running {
    gp::GithubApiProxy proxy;
    std::uint16_t port;
    std::string prefix;  // "/" and the path secret
    ae::Receiver<std::string> log;
  };
  Running start(const std::string& base, std::optional<std::string> token) {
    auto [tx, rx] = ae::channel<std::string>(256);
    gp::GithubCredential cred{token, token ? gp::CredentialSource::SecretStore : gp::CredentialSource::None};
    auto p = rt_.block_on(gp::GithubApiProxy::start(base, cred, cache_, tx));
    EXPECT_TRUE(p) << (p ? "" : p.error());
    const std::string url = p->url();
    const auto colon = url.find(':', 5);
    const auto slash = url.find('/', colon);
    return Running{std::move(*p), static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))),
                   url.substr(slash), std::move(rx)};
  }
  std::vector<std::string> lines(Running& r) {
    std::vector<std::string> out;
    while (auto l = r.log.try_recv()) out.push_back(std::move(*l));
    return out;
  }

  vorn_test::Certificates certs_;
  vorn_test::TrustOnly trust_{certs_.ca()};
  ae::Runtime rt_ = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
  gp::ResponseCache cache_;
};

TEST_F(GithubProxyTest, RefusesWithoutForwarding) {
  Upstream up(certs_.server_ctx(), [](const std::string&) { return answer(200, "{}"); });
  auto r = start(up.base(), kToken);
  EXPECT_TRUE(r.proxy.url().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(r.prefix.size(), 49u);

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string message;
  };
  const std::string s = r.prefix;
  const std::string wrong = "/" + std::string(48, '0');
  const std::vector<Case> cases = {
      {"GET", s, 403, "endpoint is not on the read-only allowlist"},
      {"GET", s + "x/rate_limit", 404, "not found"},
      {"GET", wrong + "/rate_limit", 404, "not found"},
      {"GET", "/rate_limit", 404, "not found"},
      {"GET", "http://127.0.0.1" + s + "/rate_limit", 404, "not found"},
      {"POST", s + "/repos/o/r/issues", 403, "only GET and HEAD are forwarded; this proxy is read-only"},
      {"PUT", s + "/repos/o/r", 403, "only GET and HEAD are forwarded; this proxy is read-only"},
      {"PATCH", s + "/repos/o/r", 403, "only GET and HEAD are forwarded; this proxy is read-only"},
      {"DELETE", s + "/repos/o/r", 403, "only GET and HEAD are forwarded; this proxy is read-only"},
      {"GET", s + "/repos/o/r/contents/a/%2E%2E/b", 403, "path is not a canonical API path"},
      {"GET", s + "/repos//r", 403, "path is not a canonical API path"},
      {"GET", s + "/repos/o/r/./x", 403, "path is not a canonical API path"},
      {"GET", s + "/repos/o/r/tags/x", 403, "endpoint is not on the read-only allowlist"},
      {"GET", s + "/repos/o/r/git", 403, "endpoint is not on the read-only allowlist"},
      {"GET", s + "/repos/o/r/", 403, "endpoint is not on the read-only allowlist"},
      {"GET", s + "/search/code", 403, "endpoint is not on the read-only allowlist"},
  };
  for (const auto& c : cases) {
    const Reply reply = request(r.port, c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    EXPECT_NE(reply.body.find("\"message\":\"vorn github api proxy: " + c.message + "\""), std::string::npos)
        << reply.body;
    EXPECT_TRUE(reply.body.starts_with("{\"documentation_url\":")) << reply.body;
  }
  EXPECT_TRUE(up.heads().empty());
  const auto logged = lines(r);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "[github-api-proxy] POST /repos/o/r/issues -> 403 refused"),
            logged.end());
  for (const auto& l : logged) EXPECT_EQ(l.find(s.substr(1)), std::string::npos) << l;
}

// Peers that stall inside a request hold a connection each, up to the cap of
// 64; a further request takes the place of the one that has stalled the
// longest, so that stalled peers cannot hold the proxy, and is answered.
TEST_F(GithubProxyTest, StalledPeersHoldAtMostTheCapAndGiveWayOldestFirst) {
  auto r = start("https://127.0.0.1:1", std::nullopt);
  std::vector<int> stalled;
  for (int i = 0; i < 64; ++i) {
    const int fd = vorn_test::connect_loopback(r.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "GET /", 5, MSG_NOSIGNAL), 5);
    stalled.push_back(fd);
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first is the oldest
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(request(r.port, "POST", r.prefix + "/repos/o/r").status, 403);
  // The oldest stalled peer was closed; the others are held.
  pollfd first{stalled.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 10000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(stalled.front(), &byte, 1, 0), 0);
  int open = 0;
  for (std::size_t i = 1; i < stalled.size(); ++i) open += ::recv(stalled[i], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  EXPECT_EQ(open, 63);
  for (const int fd : stalled) ::close(fd);
}

TEST_F(GithubProxyTest, ForwardsReadsAndRevalidatesTheCache) {
  std::atomic<int> version{1};
  Upstream up(certs_.server_ctx(), [&](const std::string& head) {
    const std::string etag = fmt::format("\"v{}\"", version.load());
    if (head.find("if-none-match: " + etag) != std::string::npos || head.find("If-None-Match: " + etag) != std::string::npos)
      return answer(304, "", "ETag: " + etag + "\r\n");
    if (head.starts_with("GET /repos/o/r/releases"))
      return answer(200, "[1]", "Link: <BASE/repos/o/r/releases?page=2>; rel=\"next\"\r\nX-Private: no\r\n");
    return answer(200, fmt::format("body-v{}", version.load()),
                  "ETag: " + etag + "\r\nContent-Type: application/json\r\nX-RateLimit-Remaining: 59\r\nSet-Cookie: x\r\n");
  });
  auto r = start(up.base(), kToken);
  const std::string target = r.prefix + "/repos/o/r/git/refs/heads/main?per_page=5";

  const Reply miss = request(r.port, "GET", target);
  EXPECT_EQ(miss.status, 200);
  EXPECT_EQ(miss.body, "body-v1");
  EXPECT_EQ(miss.header("x-vorn-cache"), "miss");
  EXPECT_EQ(miss.header("etag"), "\"v1\"");
  EXPECT_EQ(miss.header("x-ratelimit-remaining"), "59");
  EXPECT_EQ(miss.header("set-cookie"), "");

  const Reply hit = request(r.port, "GET", target);
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, "body-v1");
  EXPECT_EQ(hit.header("x-vorn-cache"), "hit");

  // A changed answer replaces the entry.
  version = 2;
  const Reply changed = request(r.port, "GET", target);
  EXPECT_EQ(changed.body, "body-v2");
  EXPECT_EQ(changed.header("x-vorn-cache"), "miss");

  // The client's own conditional request bypasses the cache; 304 is relayed.
  const Reply own = request(r.port, "GET", target, "If-None-Match: \"v2\"\r\n");
  EXPECT_EQ(own.status, 304);
  EXPECT_EQ(own.header("x-vorn-cache"), "bypass");
  const Reply head = request(r.port, "HEAD", target);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("x-vorn-cache"), "bypass");

  const Reply paged = request(r.port, "GET", r.prefix + "/repos/o/r/releases");
  EXPECT_EQ(paged.header("x-vorn-cache"), "bypass");

  const auto heads = up.heads();
  ASSERT_EQ(heads.size(), 6u);
  EXPECT_TRUE(heads[0].starts_with("GET /repos/o/r/git/refs/heads/main?per_page=5 HTTP/1.1\r\n")) << heads[0];
  for (const auto& h : heads) {
    EXPECT_NE(h.find(std::string("authorization: Bearer ") + kToken), std::string::npos) << h;
    EXPECT_NE(h.find("user-agent: vorn-github-api-proxy"), std::string::npos) << h;
  }
  EXPECT_NE(heads[1].find("if-none-match: \"v1\""), std::string::npos) << heads[1];
  EXPECT_NE(heads[3].find("if-none-match: \"v2\""), std::string::npos) << heads[3];
  EXPECT_TRUE(heads[4].starts_with("HEAD ")) << heads[4];

  const auto logged = lines(r);
  const std::vector<std::string> want = {
      "[github-api-proxy] GET /repos/o/r/git/refs/heads/main -> 200 (cache miss)",
      "[github-api-proxy] GET /repos/o/r/git/refs/heads/main -> 200 (etag revalidated, cache hit)",
      "[github-api-proxy] GET /repos/o/r/git/refs/heads/main -> 200 (cache miss)",
      "[github-api-proxy] GET /repos/o/r/git/refs/heads/main -> 304 (cache bypass)",
      "[github-api-proxy] HEAD /repos/o/r/git/refs/heads/main -> 200 (cache bypass)",
      "[github-api-proxy] GET /repos/o/r/releases -> 200 (cache bypass)",
  };
  EXPECT_EQ(logged, want);
  for (const auto& l : logged) EXPECT_EQ(l.find(kToken), std::string::npos) << l;

  // Another credential never gets this credential's answers, nor its token.
  auto anon = start(up.base(), std::nullopt);
  const Reply other = request(anon.port, "GET", anon.prefix + "/repos/o/r/git/refs/heads/main?per_page=5");
  EXPECT_EQ(other.header("x-vorn-cache"), "miss");
  const std::string anon_head = up.heads().back();
  EXPECT_EQ(anon_head.find("authorization"), std::string::npos) << anon_head;
  EXPECT_EQ(anon_head.find("if-none-match"), std::string::npos) << anon_head;
}

TEST_F(GithubProxyTest, LinksPointBackThroughTheProxy) {
  std::string base_seen;
  Upstream* upp = nullptr;
  Upstream up(certs_.server_ctx(), [&](const std::string&) {
    return answer(200, "[]", "Link: <" + upp->base() + "/repos/o/r/releases?page=2>; rel=\"next\"\r\n");
  });
  upp = &up;
  auto r = start(up.base() + "/", kToken);
  const Reply paged = request(r.port, "GET", r.prefix + "/repos/o/r/releases");
  EXPECT_EQ(paged.header("link"), "<" + r.proxy.url() + "/repos/o/r/releases?page=2>; rel=\"next\"");
}

TEST_F(GithubProxyTest, UpstreamFailuresAndSettings) {
  const std::uint16_t closed_port = vorn_test::free_loopback_port();
  auto r = start(fmt::format("https://localhost:{}", closed_port), std::nullopt);
  const Reply down = request(r.port, "GET", r.prefix + "/rate_limit");
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(down.body.find("vorn github api proxy: upstream request failed (Other)"), std::string::npos) << down.body;
  EXPECT_EQ(lines(r), std::vector<std::string>{"[github-api-proxy] GET /rate_limit -> 502 upstream unreachable"});

  // The credential never travels in the clear to another host.
  auto plain = rt_.block_on(gp::GithubApiProxy::start("http://api.example.test", {}, cache_, std::nullopt));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), gp::kUpstreamBaseRefusal);
  EXPECT_TRUE(rt_.block_on(gp::GithubApiProxy::start("http://127.0.0.1:1", {}, cache_, std::nullopt)));
}

// The base is parsed as a URL and its host checked: plain http only when the
// host is the loopback interface, never a text that merely begins like one.
TEST(GithubProxy, UpstreamBase) {
  for (const auto& [base, kept] : std::vector<std::pair<std::string, std::string>>{
           {"https://api.github.com", "https://api.github.com"},
           {"https://api.github.com//", "https://api.github.com"},
           {"HTTPS://ghe.example.test/api/v3/", "HTTPS://ghe.example.test/api/v3"},
           {"http://127.0.0.1:1", "http://127.0.0.1:1"},
           {"http://127.9.9.9", "http://127.9.9.9"},
           {"http://localhost:8080/api", "http://localhost:8080/api"},
           {"http://LocalHost", "http://LocalHost"},
           {"http://[::1]:80", "http://[::1]:80"}})
    EXPECT_EQ(gp::checked_upstream_base(base), kept) << base;
  for (const std::string refused :
       {"http://127.0.0.1:1@192.0.2.2:80", "http://127.0.0.1@192.0.2.2", "http://localhost:x@192.0.2.2",
        "http://127.0.0.1.example.test", "http://127.0.0.1.5/x", "http://[::1].example.test", "http://localhost.example.test", "http://192.0.2.2", "http://0x7f.0.0.1",
        "http://2130706433", "http://[::ffff:192.0.2.2]", "https://user:secret@api.github.com",
        "https://api.github.com?x=1", "https://api.github.com#top", "ftp://127.0.0.1", "api.github.com",
        "//127.0.0.1", "https://", "http:///path", ""})
    EXPECT_EQ(gp::checked_upstream_base(refused), std::unexpected(std::string(gp::kUpstreamBaseRefusal))) << refused;
}

TEST(GithubProxy, TokensAndCredentials) {
  struct Case {
    std::string text;
    std::optional<std::string> token;
  };
  const std::string forty(40, 'a');
  const Case cases[] = {
      {"\n" + forty + "\n", forty},
      {" \xc2\xa0" + forty + "\t", forty},
      {std::string(19, 'a'), std::nullopt},
      {std::string(20, 'a'), std::string(20, 'a')},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), std::nullopt},
      {"gho_abc/defghijklmnopqrstu", std::nullopt},
      {"gho_abc defghijklmnopqrstu", std::nullopt},
      {"github_pat_A.b-c_0123456789", "github_pat_A.b-c_0123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(gp::plausible_token(c.text), c.token) << c.text;

  EXPECT_EQ(gp::GithubCredential{}.fingerprint(), "anonymous");
  const gp::GithubCredential cred{"abc", gp::CredentialSource::HostCommand};
  // The first 24 digits of SHA-256("abc").
  EXPECT_EQ(cred.fingerprint(), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(gp::describe(gp::CredentialSource::HostCommand), "`gh auth token` on the host");
  EXPECT_EQ(gp::describe(gp::CredentialSource::SecretStore), "the stored github_token secret");
  EXPECT_EQ(gp::describe(gp::CredentialSource::None), "none (anonymous, 60 requests/hour per IP)");
}

TEST(GithubProxy, Allowlist) {
  for (const std::string ok : {"/rate_limit", "/repos/o/r", "/repos/o/r/releases/latest", "/repos/o/r/releases/",
                               "/repos/o/r/branches", "/repos/o/r/contents/a/b.txt", "/repos/o/r/tags",
                               "/repos/o/r/commits/abc", "/repos/o/r/zipball/main", "/repos/o/r/tarball",
                               "/repos/o/r/git/refs/heads/main", "/repos/o/r/git/matching-refs/heads",
                               "/repos/o/r/git/trees/abc"})
    EXPECT_EQ(gp::check_request("GET", ok), std::nullopt) << ok;
  for (const std::string no : {"/repos/o", "/repos/o/r/tags/x", "/repos/o/r/git", "/repos/o/r/git/x", "/users/u",
                               "/orgs/o", "/rate_limit/", "/repos/o/r/issues"})
    EXPECT_EQ(gp::check_request("GET", no), "endpoint is not on the read-only allowlist") << no;
  for (const std::string bad : {"", "rate_limit", "/repos/o/r/contents/%2e%2E", "/a\\b", "/a b", "/a\x7f",
                                "/repos/o/r/contents/%2Fx", "/repos/o/r/contents/%5cx", "/repos/o/r/../r"})
    EXPECT_EQ(gp::check_request("HEAD", bad), "path is not a canonical API path") << bad;
}

}  // namespace
