// The dashboard of a real daemon through its loopback port: the order of the
// checks, the security headers, sign-in and its hand-off page, sessions and
// the origin of writes, CI errors as statuses, the limits, the event stream,
// the start's failures, and that no token leaks; and, in the test's own
// process, the server ended under a CI runtime that goes on.

#include "vorn_service/ui/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dashboard_fixture.hpp"
#include "staged_submission.hpp"
#include "vorn_service/ci/events.hpp"
#include "vorn_service/ci/submit.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/ui/page.hpp"

namespace vorn_service::ci::ui {
namespace {

using ui_test::Answer;
using ui_test::Connection;
using ui_test::DashboardTest;
using namespace std::chrono_literals;
using A = wire::RunnerAction;
using R = wire::CiRequest;

const std::string kUnknownRun = "0123abcd-0000-4000-8000-00000000beef";

void expect_security_headers(const Answer& a) {
  EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << a.head;
  EXPECT_EQ(a.header("x-frame-options"), "DENY") << a.head;
  EXPECT_EQ(a.header("referrer-policy"), "no-referrer") << a.head;
  EXPECT_EQ(a.header("content-security-policy"), kContentSecurityPolicy) << a.head;
}

std::string source_of(const std::string& relative) {
  std::ifstream in(std::filesystem::path(VORN_UI_ASSETS) / relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Dashboard : public DashboardTest {
 protected:
  void SetUp() override { start(); }
  // A staged submission; identical ones join one run.
  wire::SubmitRequest submission(int n = 0, std::string workspace = "/home/dev/project") {
    return test_records::staged_submission(state(), std::move(workspace), ".github/workflows/ci.yml",
                                           static_cast<char>('a' + n));
  }
  // A submission to the (drained) runners.
  std::string submit(int n = 0) {
    auto done = run(client::ci_call(client(), R{R::Submit{submission(n)}}, reply::read_submit_reply));
    EXPECT_TRUE(done) << (done ? "" : done.error().display());
    return done ? done->run : std::string();
  }
  void drain() { ASSERT_TRUE(run(client::ci_runners(client(), A{A::Drain{}}))); }
  std::uint64_t limit() {
    auto r = run(client::ci_runners(client(), A{A::List{}}));
    return r ? r->runners.limit : 0;
  }
};

TEST_F(Dashboard, TheHostIsCheckedFirstEvenOnTheSignIn) {
  const std::string spent = target_of(link());
  for (std::optional<std::string> host :
       {std::optional<std::string>(std::nullopt), std::optional<std::string>("example.test:" + std::to_string(port)),
        std::optional<std::string>("127.0.0.1:" + std::to_string(port + 1)), std::optional<std::string>("127.0.0.1"),
        std::optional<std::string>("LOCALHOST:" + std::to_string(port)),
        std::optional<std::string>("[::1]:" + std::to_string(port)),
        std::optional<std::string>("localhost.:" + std::to_string(port))}) {
    for (const std::string& target : std::vector<std::string>{"/", "/?%zz", spent, "/nowhere"}) {
      const auto a = request("GET", target, {}, {}, host);
      EXPECT_EQ(a.status, 403) << host.value_or("(none)") << " " << target;
      EXPECT_EQ(a.body, "forbidden host");
      expect_security_headers(a);
    }
  }
  // The link was never looked at: it still signs in.
  EXPECT_EQ(request("GET", spent).status, 303);
  EXPECT_EQ(request("GET", "/", {}, {}, "localhost:" + std::to_string(port)).status, 401);
}

TEST_F(Dashboard, TheChecksGoInOrderTargetQueryRouteSessionOrigin) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case unsigned_cases[] = {
      {"GET", "http://evil.example/", 400, "request target must be a path"},
      {"GET", "*", 400, ""},
      {"GET", "/?%zz", 400, "malformed query"},
      {"GET", "/app.js?a=%ff", 400, "malformed query"},
      {"GET", "/nowhere", 404, "not found"},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 404, "not found"},
      {"DELETE", "/v1/runs", 405, "method not allowed"},
      {"GET", "/widget", 405, "method not allowed"},
      {"GET", "/v1/runs?limit=5&limit=6", 400, "duplicate parameter limit"},
      {"GET", "/v1/runs/not-a-uuid", 400, "invalid run ID"},
      {"GET", "/auth?token=nope", 401, std::string(kLinkSpent)},
      {"GET", "/auth?token=T&next=//x", 400, "next must be a local path"},
      {"GET", "/auth?token=T&next=%2F%5Cx", 400, "next must be a local path"},
      {"GET", "/auth?token=T&next=%2F%09%2Fx", 400, "next must be a local path"},
      {"GET", "/auth?token=T&next=%2F%0D%0ASet-Cookie:a=b", 400, "next must be a local path"},
      {"GET", "/auth?token=T&next=http://x", 400, "next must be a local path"},
      {"GET", "/auth?token=T&next=x", 400, "next must be a local path"},
      {"GET", "/", 401, std::string(kSignIn)},
      {"GET", "/v1/events", 401, std::string(kSignIn)},
      {"POST", "/v1/runs/" + kUnknownRun + "/cancel", 401, std::string(kSignIn)},
  };
  for (const auto& c : unsigned_cases) {
    const auto a = request(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << "\n" << a.head;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.target;
      EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
    }
    expect_security_headers(a);
  }
  // A session valid only in a second piece, an empty one, and none.
  const auto signed_in = session();
  const std::string token = signed_in.token();
  for (const std::string& bad : std::vector<std::string>{"Cookie: vorn_ui=", "Cookie: vorn_ui=x; vorn_ui=y", "Cookie: theme=dark"}) {
    EXPECT_EQ(request("GET", "/", {bad}).status, 401) << bad;
    EXPECT_EQ(request("GET", "/v1/runs", {bad, signed_in.key}).status, 401) << bad;
  }
  // Another page of this host can set a vorn_ui cookie of its own, which
  // the browser sends before the owner's when its path is longer: the
  // request is answered for the piece that names the session.
  for (const std::string& good : std::vector<std::string>{"Cookie: theme=dark; vorn_ui=" + token,
                                                          "Cookie: vorn_ui=x; vorn_ui=" + token,
                                                          "Cookie: vorn_ui=" + token + "; vorn_ui=x"}) {
    EXPECT_EQ(request("GET", "/", {good}).status, 200) << good;
    EXPECT_EQ(request("GET", "/v1/runs", {good, signed_in.key}).status, 200) << good;
  }
}

TEST_F(Dashboard, SignInRedirectsOnceAndTheHandOffPageKeepsTheCookie) {
  const auto first = link();
  const auto a = request("GET", target_of(first));
  EXPECT_EQ(a.status, 303);
  // No page key in the address: a browser keeps every address it showed.
  const std::string location = a.header("location");
  EXPECT_EQ(location, "/");
  EXPECT_EQ(a.body, "");
  const std::string set = a.header("set-cookie");
  EXPECT_TRUE(std::regex_match(set, std::regex("vorn_ui=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/"))) << set;
  expect_security_headers(a);
  const auto again = request("GET", target_of(first));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, kLinkSpent);

  // The path survives the link's encoding, "&", "#", "%" and "+" included.
  const auto deep = request("GET", target_of(link("/ci/runs/x?a=1&b#c%d+e")));
  EXPECT_EQ(deep.status, 303);
  EXPECT_EQ(deep.header("location"), "/ci/runs/x?a=1&b#c%d+e");

  // Opened from a page of another site: a page that sets the cookie and
  // moves on, with the target escaped for HTML.
  const auto handed = request("GET", target_of(link("/ci/runs/\"><x")), {"Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(handed.status, 200);
  EXPECT_EQ(handed.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(handed.header("set-cookie").starts_with("vorn_ui=")) << handed.head;
  EXPECT_TRUE(std::regex_search(handed.body,
                                std::regex("<meta http-equiv=\"refresh\" content=\"0;url=/ci/runs/&quot;&gt;&lt;x\">")))
      << handed.body;
  EXPECT_EQ(handed.body.find("\"><x"), std::string::npos);
  // It names its icon: the browser asks nothing more while it shows it.
  EXPECT_NE(handed.body.find("<link rel=\"icon\" href=\"data:,\">"), std::string::npos);
  expect_security_headers(handed);
  // Any other redemption keeps the redirect.
  EXPECT_EQ(request("GET", target_of(link()), {"Sec-Fetch-Site: none"}).status, 303);
}

// The page key is in no address: the signed-in page asks for it, with the
// cookie and the dashboard's own Origin, and gets it once; a second tab (or
// whoever takes the cookie later) gets nothing, and the key opens the API.
TEST_F(Dashboard, ThePageKeyIsHandedOnceToTheDashboardsOwnOrigin) {
  const auto a = request("GET", target_of(link()));
  ASSERT_EQ(a.status, 303);
  const std::string set = a.header("set-cookie");
  const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));
  const std::string own = "Origin: " + origin();
  struct Refusal {
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Refusal> refusals = {
      {{cookie}, 403},
      {{cookie, "Origin: null"}, 403},
      {{cookie, "Origin: http://127.0.0.1:1"}, 403},
      {{cookie, "Origin: " + origin() + "/"}, 403},
      {{own}, 401},
      {{"Cookie: vorn_ui=x", own}, 401},
  };
  for (const auto& r : refusals) {
    const auto got = request("POST", "/auth/key", r.headers);
    EXPECT_EQ(got.status, r.status) << ::testing::PrintToString(r.headers) << got.head;
    EXPECT_EQ(got.body.find("\"key\""), std::string::npos) << got.body;
  }
  EXPECT_EQ(request("GET", "/auth/key", {cookie, own}).status, 405);
  const auto handed = request("POST", "/auth/key", {"Cookie: vorn_ui=x; " + set.substr(0, set.find(';')), own});
  ASSERT_EQ(handed.status, 200) << handed.head;
  EXPECT_EQ(handed.header("content-type"), "application/json");
  EXPECT_EQ(handed.header("cache-control"), "no-store");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(handed.body, m, std::regex("\\{\"key\":\"([0-9a-f]{64})\"\\}"))) << handed.body;
  const std::string key = "x-vorn-key: " + m[1].str();
  EXPECT_EQ(request("GET", "/v1/runs", {cookie, key}).status, 200);
  // Asked again (a reload, another tab): no key, and nothing refused, the
  // page keeps the key it holds.
  const auto again = request("POST", "/auth/key", {cookie, own});
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(request("GET", "/v1/runs", {cookie, key}).status, 200) << "the handed key stays the session's";
}

TEST_F(Dashboard, PagesAreTheSourceFilesAndAnyOtherPathIsTheDashboard) {
  const std::string cookie = session().cookie;  // the pages want the cookie alone
  struct Case {
    std::string path, file, type;
  };
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/ci/runs/" + kUnknownRun, "index.html", "text/html; charset=utf-8"},
      {"/ci/anything", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "app.css", "text/css; charset=utf-8"},
      {"/shared.js", "shared.js", "text/javascript; charset=utf-8"},
      {"/widget/panel", "widget/panel.html", "text/html; charset=utf-8"},
      {"/widget/bubble", "widget/bubble.html", "text/html; charset=utf-8"},
      {"/widget/widget.js", "widget/widget.js", "text/javascript; charset=utf-8"},
      {"/widget/widget.css", "widget/widget.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto a = request("GET", c.path, {cookie});
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.header("content-type"), c.type) << c.path;
    EXPECT_EQ(a.header("cache-control"), "no-store");
    EXPECT_EQ(a.body, source_of(c.file)) << c.path;
    expect_security_headers(a);
  }
  // The page server alone: a path differing from an asset only in case is the dashboard.
  EXPECT_EQ(page::asset_for("/APP.JS").path, "/");
  EXPECT_EQ(page::asset_for("/widget/panel/").path, "/");
}

TEST_F(Dashboard, WritesNeedTheLoopbackOriginAndReadsDoNot) {
  const auto signed_in = session();
  const std::string& cookie = signed_in.cookie;
  drain();
  const std::string queued = submit();
  const auto before = limit();
  for (const std::string& bad : std::vector<std::string>{"", "Origin: null", "Origin: http://127.0.0.1:1", "Origin: https://127.0.0.1:" +
                                    std::to_string(port), "Origin: " + origin() + "/", "Origin: http://evil.example"}) {
    std::vector<std::string> h = {cookie, signed_in.key};
    if (!bad.empty()) h.push_back(bad);
    const auto cancel = request("POST", "/v1/runs/" + queued + "/cancel", h);
    EXPECT_EQ(cancel.status, 403) << bad;
    EXPECT_EQ(cancel.body, "cross-origin write refused");
    EXPECT_EQ(request("POST", "/v1/runners", h, R"({"action":"set_limit","limit":7})").status, 403);
    EXPECT_EQ(request("POST", "/v1/widget/toggle", h).status, 403);
  }
  auto still = run(client::ci_show(client(), queued, false));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->record.state, wire::RunState::Queued);
  EXPECT_EQ(limit(), before);
  // Reads need no origin, whatever the method.
  const auto listed = request("POST", "/v1/runners", {cookie, signed_in.key}, R"({"action":"list"})");
  EXPECT_EQ(listed.status, 200) << listed.body;
  const auto runs = request("GET", "/v1/runs", {cookie, signed_in.key});
  EXPECT_EQ(runs.status, 200);
  EXPECT_EQ(runs.header("content-type"), "application/json");
  EXPECT_EQ(runs.header("cache-control"), "no-store");
  EXPECT_TRUE(runs.body.starts_with("{\"runners\":")) << runs.body;  // keys in byte order
  // With the origin (either loopback name) the write reaches the runtime.
  const auto set = request("POST", "/v1/runners",
                           {cookie, signed_in.key, "Origin: http://localhost:" + std::to_string(port)},
                           R"({"action":"set_limit","limit":7})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(limit(), 7u);
  const auto cancel =
      request("POST", "/v1/runs/" + queued + "/cancel", {cookie, signed_in.key, "Origin: " + origin()}, "not json");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
}

// A browser sends the cookie to every port of 127.0.0.1, so another local
// user's server can receive it and replay it with any Host and Origin it
// likes. Alone it opens the pages, which hold nothing of the runs, and no
// API route nor the event stream; with the page key of its own session
// (which only the sign-in's redirect handed to the dashboard's pages) every
// route passes the session check.
TEST_F(Dashboard, AReplayedCookieAloneReachesNoApiRouteNorTheEventStream) {
  const auto mine = session();
  const auto other = session();
  drain();
  const std::string queued = submit();
  const auto before = limit();
  const std::string any_port_origin = "Origin: http://localhost:" + std::to_string(port);
  struct Route {
    std::string method, target, body;
  };
  const Route routes[] = {
      {"GET", "/v1/runs", ""},
      {"GET", "/v1/runs?limit=100", ""},
      {"GET", "/v1/runners", ""},
      {"GET", "/v1/runs/" + queued, ""},
      {"GET", "/v1/runs/" + queued + "/logs?since_seq=0", ""},
      {"GET", "/v1/runs/" + queued + "/report?tail=40", ""},
      {"GET", "/v1/events", ""},
      {"POST", "/v1/runners", R"({"action":"list"})"},
      {"POST", "/v1/runners", R"({"action":"prune_cache","older_than_secs":0})"},
      {"POST", "/v1/runners", R"({"action":"set_limit","limit":9})"},
      {"POST", "/v1/runs/" + queued + "/cancel", "{}"},
      {"POST", "/v1/runs/" + queued + "/retry", "{}"},
      {"POST", "/v1/widget/toggle", "{}"},
      {"POST", "/v1/widget/quit", "{}"},
      {"POST", "/v1/widget/open", R"({"path":"/"})"},
      {"POST", "/v1/widget/open-external", R"({"url":"https://github.com/x/y"})"},
  };
  const std::vector<std::vector<std::string>> replays = {
      {mine.cookie},
      {mine.cookie, any_port_origin},
      {mine.cookie, other.key, any_port_origin},
      {mine.cookie, "x-vorn-key: " + mine.token()},
      {mine.cookie, "x-vorn-key: "},
      {mine.key},
      {"Cookie: vorn_ui=" + mine.key_value(), mine.key},
  };
  for (const auto& r : routes) {
    for (const auto& headers : replays) {
      for (const std::optional<std::string>& host : {std::optional<std::string>(std::string()),
                                                    std::optional<std::string>("localhost:" + std::to_string(port))}) {
        const auto a = request(r.method, r.target, headers, r.body, host);
        EXPECT_EQ(a.status, 401) << r.method << " " << r.target << " with " << headers.front();
        EXPECT_EQ(a.body, kSignIn);
        expect_security_headers(a);
      }
    }
  }
  // Nothing was done.
  auto still = run(client::ci_show(client(), queued, false));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->record.state, wire::RunState::Queued);
  EXPECT_EQ(limit(), before);
  // The cookie alone still opens the pages.
  for (const std::string& page : std::vector<std::string>{"/", "/ci/runs/" + queued, "/app.js", "/shared.js", "/widget/panel", "/widget/widget.js"})
    EXPECT_EQ(request("GET", page, {mine.cookie}).status, 200) << page;
  // With its own key the same requests pass the session check.
  for (const auto& r : routes) {
    if (r.target == "/v1/events") continue;
    const auto a = request(r.method, r.target, {mine.cookie, mine.key, "Origin: " + origin()}, r.body);
    EXPECT_NE(a.status, 401) << r.method << " " << r.target << ": " << a.body;
  }
  Connection events(port);
  ASSERT_TRUE(events.send("GET /v1/events HTTP/1.1\r\nHost: " + host() + "\r\n" + other.cookie + "\r\n" + other.key +
                          "\r\n\r\n"));
  EXPECT_EQ(ui_test::parse_answer(events.read(30s, "\r\n\r\n")).status, 200);
}

// A connection gets no second request after a refusal or without a session;
// a signed-in one is kept alive.
TEST_F(Dashboard, ARefusalOrARequestWithoutASessionIsTheConnectionsLast) {
  const auto signed_in = session();
  const std::string api = signed_in.cookie + "\r\n" + signed_in.key + "\r\n";
  const auto ask = [&](const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers + "\r\n";
  };
  {
    Connection c(port);
    int status = 0;
    std::string body;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.send(ask("/v1/runs", api)));
      ASSERT_TRUE(c.answer(status, body));
      EXPECT_EQ(status, 200);
    }
    // The pages with the cookie alone are a session too.
    ASSERT_TRUE(c.send(ask("/", signed_in.cookie + "\r\n")));
    ASSERT_TRUE(c.answer(status, body));
    EXPECT_EQ(status, 200);
    // A refusal ends it, even with a session.
    ASSERT_TRUE(c.send(ask("/v1/runs/not-a-uuid", api) + ask("/v1/runs", api)));
    const auto rest = c.buffered + c.read(30s);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(ui_test::parse_answer(rest).status, 400);
    EXPECT_NE(rest.find("\r\nconnection: close\r\n"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("HTTP/1.1 200"), std::string::npos) << rest;
  }
  const std::string spent = target_of(link());
  const std::vector<std::pair<std::string, int>> unsigned_cases = {
      {ask("/", ""), 401},
      {ask("/v1/runs", signed_in.cookie + "\r\n"), 401},
      {ask("/nowhere", ""), 404},
      {ask(spent, ""), 303},
      {ask(spent, ""), 401},
      {"GET / HTTP/1.1\r\nHost: example.test\r\n\r\n", 403},
  };
  for (const auto& [first, status] : unsigned_cases) {
    Connection c(port);
    ASSERT_TRUE(c.send(first + ask("/v1/runs", api)));
    const auto rest = c.read(30s);
    EXPECT_TRUE(c.closed) << first;
    EXPECT_EQ(ui_test::parse_answer(rest).status, status) << first;
    EXPECT_EQ(rest.find("HTTP/1.1 200"), std::string::npos) << first << rest;
  }
}

// The server's own answers to a head it cannot take carry the headers every
// answer carries (its 414 is tested with the server itself, since here a
// target too long for it is first too long for the head); two Host headers
// are one too many.
TEST_F(Dashboard, TheServersOwnAnswersCarryTheSecurityHeaders) {
  const auto signed_in = session();
  const std::vector<std::pair<std::string, int>> cases = {
      {"NOT A REQUEST\r\n\r\n", 400},
      // The head buffer (32 KiB) ends a long target before its own limit would.
      {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n", 431},
      {"GET /v1/runs HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + host() + "\r\n" + signed_in.cookie + "\r\n" +
           signed_in.key + "\r\n\r\n",
       400},
      {"GET /v1/runs HTTP/1.1\r\nHost: " + host() + "\r\nHost: example.test\r\n" + signed_in.cookie + "\r\n" +
           signed_in.key + "\r\n\r\n",
       400},
  };
  for (const auto& [raw, status] : cases) {
    Connection c(port);
    ASSERT_TRUE(c.send(raw));
    const auto a = ui_test::parse_answer(c.read(30s));
    EXPECT_EQ(a.status, status) << raw.substr(0, 60);
    expect_security_headers(a);
  }
}

TEST_F(Dashboard, CiErrorsBecomeStatusesWithTheirJson) {
  const auto signed_in = session();
  const std::string cookie = signed_in.cookie + "\r\n" + signed_in.key;
  const std::string o = "Origin: " + origin();
  const auto missing = request("GET", "/v1/runs/" + kUnknownRun, {cookie});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("content-type"), "application/json");
  EXPECT_TRUE(missing.body.starts_with(R"({"code":"not_found","message":")")) << missing.body;
  const auto refused = request("POST", "/v1/runners", {cookie, o}, R"({"action":"set_limit","limit":0})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(refused.body.starts_with(R"({"code":")")) << refused.body;
  const auto quit = request("POST", "/v1/widget/quit", {cookie, o}, "{}");
  EXPECT_EQ(quit.status, 400);
  EXPECT_EQ(quit.body, R"({"code":"refused","message":"no widget is running"})");
  const auto body = request("POST", "/v1/widget/quit", {cookie, o}, R"({"force":true})");
  EXPECT_EQ(body.status, 400);
  EXPECT_TRUE(body.body.starts_with("unknown field `force`, expected no fields")) << body.body;
  EXPECT_EQ(body.header("content-type"), "text/plain; charset=utf-8");
  for (auto [code, status] : std::initializer_list<std::pair<const char*, int>>{
           {"refused", 400}, {"invalid_request", 400}, {"not_found", 404}, {"internal", 500}, {"error", 500}}) {
    const auto a = api_error(reply::ErrorReply{code, "m"});
    EXPECT_EQ(a.status(), status) << code;
  }
}

TEST_F(Dashboard, TheLimitsAreTheDashboardsAndABodyOverSixtyFourKiBIsRefused) {
  const auto l = limits();
  EXPECT_EQ(l.max_connections, 64u);
  EXPECT_EQ(l.max_request_body_bytes, 65536u);
  EXPECT_EQ(l.max_response_body_bytes, 8388608u);
  EXPECT_EQ(l.max_file_response_bytes, 17179869184u);
  EXPECT_EQ(l.body_chunk_bytes, 65536u);
  EXPECT_EQ(l.max_sse_event_bytes, 65536u);
  EXPECT_EQ(l.max_read_buffer_bytes, 32768u);
  EXPECT_EQ(l.max_request_headers, 100u);
  EXPECT_EQ(l.max_response_headers, 100u);
  EXPECT_EQ(l.max_response_header_bytes, 32768u);
  EXPECT_EQ(l.header_read_timeout, 10s);
  EXPECT_EQ(l.body_read_timeout, 30s);
  EXPECT_EQ(l.handler_timeout, 30s);
  EXPECT_EQ(l.write_stall_timeout, 30s);
  EXPECT_EQ(l.connection_lifetime, 43200s);
  EXPECT_TRUE(l.validate());

  const auto signed_in = session();
  const std::string cookie = signed_in.cookie + "\r\n" + signed_in.key;
  std::string body = R"({"action":"drain","x":")";
  body += std::string(65537 - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 65537u);
  const auto big = request("POST", "/v1/runners", {cookie, "Origin: " + origin()}, body);
  EXPECT_EQ(big.status, 413) << big.head;
  EXPECT_FALSE(run(client::ci_runners(client(), A{A::List{}}))->runners.drained);  // never routed
}

TEST_F(Dashboard, ItListensOnTheIpv4LoopbackOnly) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  bool found = false;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    if (st == "0A" && local.ends_with(wanted)) {
      EXPECT_EQ(local, std::string("0100007F") + wanted);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  std::ifstream tcp6("/proc/net/tcp6");
  while (std::getline(tcp6, line)) EXPECT_EQ(line.find(std::string(wanted) + " 00000000000000000000000000000000:0000 0A"), std::string::npos);
}

TEST_F(Dashboard, NoTokenReachesTheLogOrTheStateDirectory) {
  const auto granted = link();
  const auto link_token = granted.substr(granted.find("token=") + 6, 64);
  const auto a = request("GET", target_of(granted));
  ASSERT_EQ(a.status, 303);
  const std::string cookie = a.header("set-cookie");
  const std::string session_token = cookie.substr(8, 64);
  const auto handed = request("POST", "/auth/key", {"Cookie: vorn_ui=" + session_token, "Origin: " + origin()});
  ASSERT_EQ(handed.status, 200);
  const std::string key = handed.body.substr(8, 64);
  ASSERT_EQ(handed.body, "{\"key\":\"" + key + "\"}");
  EXPECT_EQ(request("GET", "/v1/runs", {"Cookie: vorn_ui=" + session_token, "x-vorn-key: " + key}).status, 200);
  const std::string text = vorn_test::read_file(log());
  EXPECT_EQ(text.find(link_token), std::string::npos);
  EXPECT_EQ(text.find(session_token), std::string::npos);
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_NE(text.find("vorn ci: dashboard listening on " + origin() + "\n"), std::string::npos);
  for (const auto& e : std::filesystem::recursive_directory_iterator(state())) {
    if (!e.is_regular_file()) continue;
    const std::string content = vorn_test::read_file(e.path());
    EXPECT_EQ(content.find(link_token), std::string::npos) << e.path();
    EXPECT_EQ(content.find(session_token), std::string::npos) << e.path();
    EXPECT_EQ(content.find(key), std::string::npos) << e.path();
  }
}

TEST_F(Dashboard, TheEventStreamFramesEachRunEventAndKeepsAlive) {
  const auto signed_in = session();
  const std::string cookie = signed_in.cookie + "\r\n" + signed_in.key;
  drain();
  Connection events(port);
  ASSERT_TRUE(events.send("GET /v1/events HTTP/1.1\r\nHost: " + host() + "\r\n" + cookie + "\r\n\r\n"));
  const auto head = events.read(30s, "\r\n\r\n");
  const auto a = ui_test::parse_answer(head);
  EXPECT_EQ(a.status, 200) << head;
  EXPECT_EQ(a.header("content-type"), "text/event-stream");
  EXPECT_EQ(a.header("cache-control"), "no-cache");
  expect_security_headers(a);
  const std::string run = submit();
  const auto got = events.read(30s, "\n\n");
  EXPECT_NE(got.find("data: {\"type\":\"run\",\"run\":\"" + run + "\",\"state\":\"queued\""), std::string::npos) << got;
  // Quiet for the keep-alive period: one comment frame.
  const auto quiet = events.read(25s, ":\n\n");
  EXPECT_NE(quiet.find(":\n\n"), std::string::npos) << quiet;
}

// What one event stream carried: the run events' texts in order, each
// resync's count, and how many run events came before the first resync.
struct Carried {
  std::vector<std::string> runs;
  std::vector<std::uint64_t> resyncs;
  std::size_t before_resync = 0;
};

Carried frames_of(const std::string& bytes) {
  Carried out;
  std::size_t at = 0;
  for (std::size_t end; (end = bytes.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string frame = bytes.substr(at, end - at);
    if (!frame.starts_with("data: ")) continue;
    const auto event = nlohmann::json::parse(frame.substr(6));
    if (event["type"] == "resync") {
      if (out.resyncs.empty()) out.before_resync = out.runs.size();
      out.resyncs.push_back(event["skipped"].get<std::uint64_t>());
    } else {
      out.runs.push_back(frame);
    }
  }
  return out;
}

// A reader whose window is the smallest the kernel grants falls behind
// while more events are published than the feed holds and the two kernels'
// buffers take together: when it reads on it gets what was on its way, one
// resync that counts exactly what it missed, and the rest. A reader beside
// it that keeps reading gets every event and no resync.
TEST_F(Dashboard, AStalledReaderGetsOneResyncWithTheExactCountWhenItReadsAgain) {
  const auto signed_in = session();
  const std::string cookie = signed_in.cookie + "\r\n" + signed_in.key;
  drain();
  const std::string ask = "GET /v1/events HTTP/1.1\r\nHost: " + host() + "\r\n" + cookie + "\r\n\r\n";
  Connection stalled(port, 1, 536);
  Connection steady(port);
  ASSERT_TRUE(stalled.send(ask));
  ASSERT_TRUE(steady.send(ask));
  std::string stalled_bytes = stalled.read(30s, "\r\n\r\n");
  std::string steady_bytes = steady.read(30s, "\r\n\r\n");
  ASSERT_EQ(ui_test::parse_answer(stalled_bytes).status, 200) << stalled_bytes;
  ASSERT_EQ(ui_test::parse_answer(steady_bytes).status, 200) << steady_bytes;
  // Identical submissions to the drained runners join one run, and each
  // join is published: more than the feed holds and the kernels' buffers
  // take. On loopback the daemon's kernel sizes a peer's send buffer from its
  // segment size (1.6 MB, some 375 of these events, at loopback's 64 KiB);
  // the stalled reader's small segments keep that to a few dozen. The
  // longest workspace makes each event about 4 KB.
  const std::string workspace = "/home/dev/" + std::string(wire::kMaxWorkspaceBytes - 10, 'w');
  auto first = run(client::ci_call(client(), R{R::Submit{submission(0, workspace)}}, reply::read_submit_reply));
  constexpr int kJoins = static_cast<int>(events::kFeedCapacity) + 600;
  ASSERT_TRUE(first) << first.error().display();
  std::atomic<bool> submitted{false};
  // The stalled reader takes up to 192 KiB every 10 s: that keeps the
  // daemon's writer inside the 30 s it allows a write that makes no
  // progress, and far behind the feed (the 600 events past its capacity are
  // some 2.4 MB), for submissions that take 8 s at rest, 40 s on a loaded
  // machine, or up to about two minutes. One receive a
  // tick is not enough: it frees one small window, while the daemon's kernel
  // wakes its writer only once a good part of its send buffer (a few hundred
  // KB) is free, so submissions that took past 30 s had the stream closed as
  // stalled before its resync.
  constexpr std::size_t kTrickleBytes = 192 * 1024;
  std::thread trickle([&] {
    for (int tick = 1; !submitted; ++tick) {
      std::this_thread::sleep_for(100ms);
      if (tick % 100 != 0) continue;
      const auto until = std::chrono::steady_clock::now() + 500ms;
      for (std::size_t taken = 0; taken < kTrickleBytes && std::chrono::steady_clock::now() < until;) {
        const std::string got = stalled.read_some();
        if (got.empty()) std::this_thread::sleep_for(1ms);
        taken += got.size();
        stalled_bytes += got;
      }
    }
  });
  std::thread reader([&] {
    // Until the submissions are done and the stream has gone quiet.
    while (true) {
      const std::string got = steady.read(500ms);
      steady_bytes += got;
      if (got.empty() && (submitted || steady.closed)) break;
    }
  });
  std::atomic<int> next{0}, joined{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 8; ++t)
    submitters.emplace_back([&] {
      auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
      for (int i; (i = next++) < kJoins;) {
        auto done = rt->block_on(client::ci_call(client(), R{R::Submit{submission(0, workspace)}}, reply::read_submit_reply));
        if (done && done->run == first->run && done->coalesced) ++joined;
      }
    });
  for (auto& t : submitters) t.join();
  submitted = true;
  reader.join();
  trickle.join();
  ASSERT_EQ(joined.load(), kJoins);
  const auto all = frames_of(ui_test::dechunked(steady_bytes.substr(steady_bytes.find("\r\n\r\n") + 4)));
  EXPECT_TRUE(all.resyncs.empty());
  ASSERT_EQ(all.runs.size(), static_cast<std::size_t>(kJoins) + 1);
  while (true) {
    const std::string got = stalled.read(1000ms);
    if (got.empty()) break;
    stalled_bytes += got;
  }
  const auto late = frames_of(ui_test::dechunked(stalled_bytes.substr(stalled_bytes.find("\r\n\r\n") + 4)));
  // Each time it reads again after falling behind it gets one resync; how
  // often the trickle lands while the feed still runs is the scheduler's
  // affair, so what is checked is that the counts leave nothing out.
  ASSERT_GE(late.resyncs.size(), 1u) << late.runs.size() << " run events";
  std::size_t skipped = 0;
  for (const auto n : late.resyncs) skipped += n;
  EXPECT_EQ(late.runs.size() + skipped, all.runs.size());
  // What was already on its way came first.
  EXPECT_GT(late.before_resync, 0u);
  EXPECT_LT(late.before_resync, late.runs.size());
}

class DashboardStart : public DashboardTest {};

TEST_F(DashboardStart, AnUnreadableConfigLeavesTheDaemonServingWithoutADashboard) {
  start("[ui\nenabled = true\n", false);
  for (int i = 0; i < 100 && vorn_test::read_file(log()).find("dashboard disabled") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(vorn_test::read_file(log()).find("vorn ci: dashboard disabled, config unreadable: "), std::string::npos)
      << vorn_test::read_file(log());
  auto granted = run(client::ci_ui_grant(client(), std::nullopt));
  ASSERT_FALSE(granted);
  EXPECT_NE(granted.error().display().find(
                "the dashboard is disabled; set `[ui] enabled = true` in <state>/config.toml and restart the daemon"),
            std::string::npos)
      << granted.error().display();
}

TEST_F(DashboardStart, APortInUseLeavesTheDaemonServingWithoutADashboard) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  start(fmt::format("[ui]\nenabled = true\nport = {}\n[widget]\nauto_launch = \"never\"\n", ntohs(a.sin_port)), false);
  for (int i = 0; i < 100 && vorn_test::read_file(log()).find("listener failed") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(vorn_test::read_file(log()).find("vorn ci: dashboard listener failed to start: "), std::string::npos)
      << vorn_test::read_file(log());
  EXPECT_FALSE(run(client::ci_ui_grant(client(), std::nullopt)));
  EXPECT_TRUE(run(client().ping()));
  ::close(taken);
}

TEST_F(DashboardStart, TheDashboardsStartTriesToLaunchTheWidgetWhenItsPolicyIsAlways) {
  vorn_test::TempDir bin;
  const auto calls = bin.path() / "calls";
  vorn_test::spit(bin.path() / "systemctl", "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\n");
  std::filesystem::permissions(bin.path() / "systemctl", std::filesystem::perms::owner_all);
  start("[ui]\nenabled = true\nport = 0\n[widget]\nauto_launch = \"always\"\n[engine]\nspares = 0\n", true,
        {"PATH=" + bin.path().string() + ":" + std::getenv("PATH")});
  for (int i = 0; i < 300 && !std::filesystem::exists(calls); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(vorn_test::read_file(calls), "--user start vorn-widget.service\n");
}

// Silent connections beyond the slots give way, the oldest first: the 65th
// is answered at once. The others are closed after the head time.
TEST_F(DashboardStart, SilentConnectionsGiveWayAndAreClosedAfterTheHeadTime) {
  start();
  std::vector<Connection> idle;
  for (int i = 0; i < 64; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().ok());
  }
  std::this_thread::sleep_for(1s);
  Connection newcomer(port);
  ASSERT_TRUE(newcomer.send("GET /auth HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(run(client().ping()));  // the daemon's own socket is not held up
  const auto answer = ui_test::parse_answer(newcomer.read(30s, "forbidden host"));
  EXPECT_EQ(answer.status, 403);
  (void)idle.front().read(30s);
  EXPECT_TRUE(idle.front().closed);
  for (auto& c : idle) {
    (void)c.read(30s);
    EXPECT_TRUE(c.closed);
  }
}

// A local process that keeps 64 peers asking without a session every 5 s
// and 2,000 sockets open that say nothing cannot lock the owner out: every
// peer's request is its connection's last, and the idle sockets give way.
TEST_F(DashboardStart, RefusedPeersAndTwoThousandIdleSocketsLeaveTheOwnerAnswered) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2400) GTEST_SKIP() << "this test needs 2,400 open files; the limit is " << files.rlim_cur;
  start();
  const auto signed_in = session();
  const std::string api = "GET /v1/runs HTTP/1.1\r\nHost: " + host() + "\r\n" + signed_in.cookie + "\r\n" +
                          signed_in.key + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, kept{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 64; ++i)
    peers.emplace_back([&, i] {
      // Each asks on its connection every 5 s, a new one when the old is closed.
      std::optional<Connection> c;
      for (int round = 0; !stop; ++round) {
        if (!c || c->closed) c.emplace(port);
        const std::string ask = "GET /v1/runs?limit=" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                                (round % 2 ? signed_in.cookie + "\r\n" : std::string()) + "\r\n";
        if (c->send(ask)) {
          const auto got = c->read(10s, "\r\n\r\n");
          (void)c->read(200ms);
          if (got.starts_with("HTTP/1.1 401")) ++refused;
          if (!c->closed) ++kept;
        }
        for (int t = 0; t < 50 && !stop; ++t) std::this_thread::sleep_for(100ms);
      }
    });
  std::this_thread::sleep_for(2s);
  std::vector<Connection> idle;
  idle.reserve(2000);
  for (int i = 0; i < 2000; ++i) idle.emplace_back(port);
  Connection owner(port);
  ASSERT_TRUE(owner.send(api));
  const auto answered = ui_test::parse_answer(owner.read(20s, "\r\n\r\n"));
  EXPECT_EQ(answered.status, 200) << answered.head;
  auto status = run(client().status());
  EXPECT_TRUE(status) << (status ? "" : status.error().display());
  // Once more, with the peers still at it.
  std::this_thread::sleep_for(6s);
  Connection again(port);
  ASSERT_TRUE(again.send(api));
  EXPECT_EQ(ui_test::parse_answer(again.read(20s, "\r\n\r\n")).status, 200);
  stop = true;
  for (auto& t : peers) t.join();
  EXPECT_GE(refused.load(), 64);
  EXPECT_EQ(kept.load(), 0);
}

// The server ended in the daemon's own process while its CI runtime goes on,
// as when the daemon stops: the sign-in state the runtime was handed is still
// the runtime's, and it still mints sign-in links.
TEST(DashboardInProcess, TheRuntimeKeepsItsSignInStateWhenTheServerEnds) {
  vorn_test::TempDir state;
  vorn_test::spit(state.path() / "config.toml",
                  "[ui]\nenabled = true\nport = 0\n[widget]\nauto_launch = \"never\"\n[engine]\nspares = 0\n");
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
  struct Seen {
    bool started = false;
    bool alive = false;
    bool granted = false;
  };
  const Seen seen = rt.block_on([](std::filesystem::path dir) -> ae::Async<Seen> {
    Seen out;
    auto runtime = runtime::CiRuntime::start(dir, std::nullopt, nullptr, 1);
    auto starting = start(runtime, dir);
    auto ui = co_await std::move(starting);
    out.started = ui.has_value();
    if (!ui) co_return out;
    std::weak_ptr<auth::Auth> signin = ui->handle.auth;
    ui->task.abort();
    (void)co_await ui->task.join();
    ui.reset();
    // The runtime's dashboard cell is its one holder left.
    out.alive = !signin.expired();
    if (!out.alive) co_return out;  // freed under the runtime: asking it would read freed memory
    auto granting = runtime.handle(R{R::UiGrant{std::nullopt}});
    out.granted = (co_await std::move(granting)).has_value();
    co_return out;
  }(state.path()));
  ASSERT_TRUE(seen.started);
  EXPECT_TRUE(seen.alive);
  EXPECT_TRUE(seen.granted);
}

}  // namespace
}  // namespace vorn_service::ci::ui
