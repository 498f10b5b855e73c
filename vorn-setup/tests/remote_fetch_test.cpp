// The HTTPS fetch of a setup document through the platform HTTP client,
// against a loopback TLS server whose certificate authority is made for the
// test and trusted only for its duration; nothing leaves the machine.

#include <fstream>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_setup/plan.hpp"
#include "vorn_test/support.hpp"
#include "vorn_test/tls_server.hpp"

namespace vorn_setup {
namespace {

namespace ae = hosket_api::async_engine;
using vorn_test::ok_response;

// The smallest document these tests plan with: an image pinned by a 64-digit digest, one mount and
// one task. The task is called t, which is the name the successful fetches look for in task_names.
// The tests stop at the plan, so nothing here asks for the image itself.
const std::string kDoc =
    "version = 1\n[app]\nimage = \"127.0.0.1:5055/app@sha256:" + std::string(64, 'a') +
    "\"\n[[app.mount]]\nsource = \".\"\ntarget = \"/w\"\n[task.t]\ncommand = \"true\"\n";

class RemoteFetch : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a machine without a usable openssl
  // tool reports that cause and not a string of TLS errors. The workspace is made in advance; the
  // state directory is left for the code under test.
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << "the openssl tool could not make the test certificates";
    std::filesystem::create_directories(dir_ / "ws");
  }

  // Each call makes a transport of its own, so between an online and an offline plan nothing
  // carries over but the state directory. The operation borrows the transport by reference, and
  // block_on finishes it before the transport goes out of scope.
  std::expected<SetupPlan, SetupPlanError> plan(const std::string& locator, SetupAcquisitionPolicy policy) {
    auto transport = HosketHttpTransport::create();
    EXPECT_TRUE(transport);
    SetupPlanRequest request{dir_ / "state", dir_ / "ws", locator, policy};
    auto op = plan_setup_with_transport(std::move(request), **transport);
    return rt_.block_on(std::move(op));
  }

  // The host is a name and not an address because a TLS client checks the certificate against the
  // host in the URL.
  static std::string url(const vorn_test::ScriptedServer& s, const std::string& path) {
    return "https://localhost:" + std::to_string(s.port()) + path;
  }

  vorn_test::Certificates certs_;
  vorn_test::TempDir dir_;
  ae::Runtime rt_ = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
};

TEST_F(RemoteFetch, DocumentIsFetchedCachedAndReusedOfflineWithoutItsSecret) {
  vorn_test::TrustOnly trust(certs_.ca());
  vorn_test::ScriptedServer server([](const std::string&) { return ok_response(kDoc); }, certs_.server_ctx());
  const std::string locator = url(server, "/setup.toml?token=s3cret-value&v=2");
  auto fresh = plan(locator, SetupAcquisitionPolicy::OnlineRefresh);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->source_kind, SetupSourceKind::Https);
  EXPECT_EQ(fresh->task_names, std::vector<std::string>{"t"});
  ASSERT_EQ(server.requests().size(), 1u);
  // The match runs to the end of the request line, so the query must reach the server whole, in
  // its order and with the secret in it.
  EXPECT_TRUE(server.requests()[0].starts_with("GET /setup.toml?token=s3cret-value&v=2 HTTP/1.1\r\n"));

  // The server is still up here and would answer, so the request count staying at one is what
  // shows that the offline plan came from the cache.
  auto offline = plan(locator, SetupAcquisitionPolicy::OfflineCacheOnly);
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_EQ(offline->content_sha256, fresh->content_sha256);
  EXPECT_EQ(server.requests().size(), 1u);

  // The secret of the query is in no cache record.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "state")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("s3cret-value"), std::string::npos) << entry.path();
  }
}

// The plan of a remote document without a transport of the caller's makes
// the platform client for its fetch.
TEST_F(RemoteFetch, PlanWithoutATransportFetchesThroughThePlatformClient) {
  vorn_test::TrustOnly trust(certs_.ca());
  vorn_test::ScriptedServer server([](const std::string&) { return ok_response(kDoc); }, certs_.server_ctx());
  auto op = plan_setup(SetupPlanRequest{dir_ / "state", dir_ / "ws", url(server, "/setup.toml"),
                                        SetupAcquisitionPolicy::OnlineRefresh});
  auto fresh = rt_.block_on(std::move(op));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->source_kind, SetupSourceKind::Https);
  EXPECT_EQ(fresh->task_names, std::vector<std::string>{"t"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /setup.toml HTTP/1.1\r\n"));
}

TEST_F(RemoteFetch, FailedFetchesAreRefusedAndCacheNothing) {
  vorn_test::TrustOnly trust(certs_.ca());
  // One byte over the limit, so this case sits right at the boundary.
  const std::string big(kMaxSetupBodyBytes + 1, '#');
  struct Case {
    std::string response;
    std::string message;
  };
  // The 302 case shows that a redirect is not followed: its own status is the one in the error.
  // The last body is within the size limit but has an empty app table, so the document is at fault
  // and not the response.
  const std::vector<Case> cases{
      {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\nContent-Length: 0\r\n\r\n",
       "setup acquisition: setup config HTTPS request returned status 302"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "setup acquisition: setup config HTTPS request returned status 404"},
      {ok_response(big), "setup acquisition: setup config HTTPS response was rejected"},
      {ok_response("version = 1\n[app]\n"), "setup acquisition: setup config document is invalid"},
  };
  for (const auto& c : cases) {
    // The handler holds the case by reference, which is sound because the server ends with the
    // loop iteration.
    vorn_test::ScriptedServer server([&](const std::string&) { return c.response; }, certs_.server_ctx());
    const std::string locator = url(server, "/s.toml");
    auto r = plan(locator, SetupAcquisitionPolicy::OnlineRefresh);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // The same locator is asked for offline while its server could still answer, so a refused
    // response that had been stored would show up here as a plan.
    auto offline = plan(locator, SetupAcquisitionPolicy::OfflineCacheOnly);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().message(), "setup acquisition: setup config cache is unavailable offline");
  }
}

TEST_F(RemoteFetch, UntrustedServerIsATransportFailure) {
  // The server presents the same certificate as in the other tests; the one thing that differs is
  // the authority the client trusts.
  vorn_test::TrustOnly trust(certs_.other_ca());
  vorn_test::ScriptedServer server([](const std::string&) { return ok_response(kDoc); }, certs_.server_ctx());
  auto r = plan(url(server, "/s.toml"), SetupAcquisitionPolicy::OnlineRefresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "setup acquisition: setup config HTTPS transport is unavailable");
}

}  // namespace
}  // namespace vorn_setup
