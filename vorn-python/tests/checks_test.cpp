// The argument checks, the fixed failure texts, and in-process planning.

#include "vorn_native/checks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "vorn_test/support.hpp"
#include "vorn_test/tls_server.hpp"

namespace vorn_native::checks {
namespace {

using vorn_service::Error;

// Each row that expects a refusal names the text of the first check it fails, so the rows fix the
// order as well as the limits: workspace, locator, deadline, output limit, task name.
TEST(Checks, SetupInputInTheOrderMade) {
  const std::string ws = "/work/ws";
  const std::string loc = "setup.toml";
  // A want of std::nullopt means the input is accepted; otherwise it holds the exact refusal text.
  struct Case {
    std::string workspace, locator;
    std::uint64_t deadline;
    std::uint32_t limit;
    std::string task;
    Refusal want;
  };
  // Limits are tested from both sides: a workspace of 8192 bytes passes and 8193 fails, a task
  // name of 64 passes and 65 fails. The row with 300001 and 8388609 breaks two limits at once and
  // must report only the deadline. The explicit length 4 keeps the NUL inside "/w\0x"; built from
  // the bare literal, the string would end at "/w".
  const Case cases[] = {
      {ws, loc, 300000, 8388608, "Build_1", std::nullopt},
      {ws, loc, 1, 1, "a", std::nullopt},
      {"/w\xff", loc, 1, 1, "t", "workspace must be valid UTF-8"},
      {"", loc, 1, 1, "t", "workspace is empty or invalid"},
      {std::string(8193, 'a'), loc, 1, 1, "t", "workspace is empty or invalid"},
      {std::string(8192, 'a'), loc, 1, 1, "t", std::nullopt},
      {std::string("/w\0x", 4), loc, 1, 1, "t", "workspace is empty or invalid"},
      {ws, "", 1, 1, "t", "setup config locator is invalid"},
      {ws, loc, 0, 1, "t", "deadline_ms must be between 1 and 300000"},
      {ws, loc, 300001, 8388609, "t", "deadline_ms must be between 1 and 300000"},
      {ws, loc, 1, 8388609, "t", "output_limit must be between 1 and 8388608"},
      {ws, loc, 1, 0, "t", "output_limit must be between 1 and 8388608"},
      {ws, loc, 1, 1, "-t", "task_name is invalid"},
      {ws, loc, 1, 1, "", "task_name is invalid"},
      {ws, loc, 1, 1, std::string(65, 'a'), "task_name is invalid"},
      {ws, loc, 1, 1, std::string(64, 'a'), std::nullopt},
      {ws, loc, 1, 1, "a.b", "task_name is invalid"},
  };
  // The workspace is cut to 20 characters in the failure message so that the 8193-byte row stays
  // readable.
  for (const auto& c : cases) {
    EXPECT_EQ(validate_setup_task_input(c.workspace, c.locator, c.deadline, c.limit, c.task), c.want)
        << c.workspace.substr(0, 20) << " " << c.locator << " " << c.deadline << " " << c.limit << " " << c.task;
  }
  // A later check never hides an earlier one.
  EXPECT_EQ(validate_setup_prepare_input("", "", 0, 0), "workspace is empty or invalid");
}

// The path and stack rows go through the whole manifest check with otherwise valid arguments, so a
// refusal can come only from the value under test.
TEST(Checks, ManifestPathsAndStacks) {
  struct Case {
    std::string manifest;
    bool ok;
  };
  // Dots inside a component are fine, as in "a.b/c.d", but a component that is "." or ".." is
  // refused, as are empty components, a leading slash and a backslash. The longest accepted path
  // is 4096 bytes.
  const Case paths[] = {
      {"vorn.toml", true},        {"dir/vorn.toml", true},  {"a.b/c.d", true},        {"", false},
      {"/abs/vorn.toml", false},  {"a/../b", false},        {"./vorn.toml", false},   {"a//b", false},
      {"a/", false},              {"a\\b", false},          {std::string(4097, 'a'), false},
      {std::string(4096, 'a'), true}, {std::string("a\0b", 3), false}, {"..", false},
  };
  for (const auto& c : paths) {
    const auto got = validate_manifest_ensure_input("/ws", c.manifest, "stack", 1, 1);
    // The check returns a value only when it refuses, hence the negated flag.
    EXPECT_EQ(got.has_value(), !c.ok) << c.manifest.substr(0, 30);
    if (!c.ok) {
      EXPECT_EQ(got, "manifest must be a safe workspace-relative path") << c.manifest.substr(0, 30);
    }
  }
  // 128 characters is the longest accepted stack name; the refused list below holds 129.
  for (const std::string& stack : std::vector<std::string>{"web-1", "_x", "A9", std::string(128, 's')}) EXPECT_TRUE(valid_stack(stack)) << stack;
  for (const std::string& stack : std::vector<std::string>{"", "a.b", std::string(129, 's'), "a b"}) {
    EXPECT_EQ(validate_manifest_ensure_input("/ws", "vorn.toml", stack, 1, 1), "stack is invalid") << stack;
  }
  // The stack "all" gets past the stack check here, since the refusal is about the deadline that
  // is tested after it.
  EXPECT_EQ(validate_manifest_ensure_input("/ws", "vorn.toml", "all", 0, 1), "deadline_ms must be between 1 and 300000");
  // The path, stack and deadline are bad too, but the workspace's encoding is judged first. The
  // byte 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
  EXPECT_EQ(validate_manifest_ensure_input("/ws\xc3", "..", "", 0, 1), "workspace must be valid UTF-8");
}

TEST(Checks, SmallChecksAndPolicy) {
  EXPECT_EQ(job_id(0), "job_id must be positive");
  EXPECT_EQ(job_id(1), std::nullopt);
  // Pages stop at 64 while job logs go up to 256, so the two limits have separate checks and
  // texts.
  EXPECT_EQ(page_limit(0), "limit must be between 1 and 64");
  EXPECT_EQ(page_limit(65), "limit must be between 1 and 64");
  EXPECT_EQ(page_limit(64), std::nullopt);
  EXPECT_EQ(job_log_limit(257), "limit must be between 1 and 256");
  EXPECT_EQ(job_log_limit(256), std::nullopt);
  EXPECT_EQ(confirmed("setup_gc_apply", false), "setup_gc_apply requires confirm=True");
  EXPECT_EQ(confirmed("setup_gc_apply", true), std::nullopt);
  EXPECT_EQ(policy("online_refresh"), vorn_service::wire::SetupPolicy::Refresh);
  EXPECT_EQ(policy("offline_cache_only"), vorn_service::wire::SetupPolicy::Offline);
  // Policy words match exactly: a different case, a trailing space or an empty text all give the
  // one fixed refusal.
  for (std::string_view bad : {"Online_refresh", "", "online_refresh ", "OFFLINE_CACHE_ONLY"})
    EXPECT_EQ(policy(bad).error(), kPolicyRefused) << bad;
}

// The endpoint row carries a path and the Random row a reason, and neither may appear in the text.
// The ci row is the exception: its message is passed on after a fixed prefix.
TEST(Checks, ServiceErrorNamesOnlyTheKind) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {Error::io(vorn_base::IoError::from_errno(ECONNREFUSED)), "Vorn daemon is unavailable or did not respond in time"},
      {Error::deadline(), "Vorn daemon is unavailable or did not respond in time"},
      {Error::unauthorized(), "Vorn daemon authentication failed"},
      {Error(Error::Random{"CapacityExhausted"}), "Vorn daemon request failed"},
      {Error::endpoint_occupied("/secret/path"), "Vorn daemon endpoint is unavailable"},
      {Error::actor_closed(), "Vorn daemon request failed"},
      {Error::protocol("daemon error"), "Vorn daemon rejected the request"},
      {Error::ci("refused", "limit must be between 1 and 256"), "Vorn CI refused: limit must be between 1 and 256"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_error(c.error), c.text) << c.error.display();
}

TEST(Checks, CiCallRefusesWhatIsNoObjectOrNoTool) {
  vorn_test::TempDir dir;
  // NaN is not JSON, while [1] is valid JSON but not an object; both end in the same prefix. Only
  // the prefix is compared, which leaves the detail after it free to change.
  EXPECT_TRUE(ci_call(dir.path(), "vorn_ci_list", "{\"limit\": NaN}").error().starts_with("invalid arguments: "));
  EXPECT_TRUE(ci_call(dir.path(), "vorn_ci_list", "[1]").error().starts_with("invalid arguments: "));
  EXPECT_EQ(ci_call(dir.path(), "vorn_ci_nope", "{}").error(), "unknown CI tool vorn_ci_nope");
  // No daemon: the tool's own text, passed through.
  const auto listed = ci_call(dir.path(), "vorn_ci_list", "{}");
  // This must stop the test on success, because error() may be read only when the result holds no
  // value.
  ASSERT_FALSE(listed);
  EXPECT_FALSE(listed.error().empty());
}

// The digest is 64 hex characters, the length of a SHA-256. The single task t is what the cached
// plan's task names are compared with below.
const std::string kSetupDoc =
    "version = 1\n[app]\nimage = \"127.0.0.1:5055/app@sha256:" + std::string(64, 'a') +
    "\"\n[[app.mount]]\nsource = \".\"\ntarget = \"/w\"\n[task.t]\ncommand = \"true\"\n";

TEST(PlanSetup, OfflineNeedsACacheRecordThatARefreshWrites) {
  vorn_test::TempDir dir;
  std::filesystem::create_directories(dir / "ws");
  const auto doc = dir / "ws" / "setup.toml";
  // The temporary stream closes at the end of this statement, so the document is fully written
  // before planning reads it.
  std::ofstream(doc) << kSetupDoc;
  const auto state = dir / "state";
  // The last argument selects a refresh when true and cache-only planning when false. Nothing has
  // been planned in this state directory yet, so the offline call has no record to use.
  auto offline = native_plan_setup(state, dir / "ws", doc.string(), false);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().starts_with("setup acquisition: ")) << offline.error();
  // The second pass refreshes over the state left by the first and must succeed as well.
  for (int i = 0; i < 2; ++i) {
    auto fresh = native_plan_setup(state, dir / "ws", doc.string(), true);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->source_kind, vorn_setup::SetupSourceKind::LocalFile);
  }
  // These are the same arguments as the failed call above; only the refreshes in between make it
  // succeed.
  auto cached = native_plan_setup(state, dir / "ws", doc.string(), false);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cached->task_names, std::vector<std::string>{"t"});
  // What planning writes under the state directory is owner-only.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
    if (!entry.is_directory()) continue;
    const auto perms = entry.status().permissions();
    // The mask keeps the group and other bits: mode 0700 leaves none, while 0755 would leave 055
    // and fail.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << entry.path();
  }
}

TEST(PlanSetup, AnHttpsLocatorIsAnHttpsPlan) {
  vorn_test::Certificates certs;
  ASSERT_TRUE(certs.ok()) << "the openssl tool could not make the test certificates";
  vorn_test::TempDir dir;
  std::filesystem::create_directories(dir / "ws");
  vorn_test::TrustOnly trust(certs.ca());
  vorn_test::ScriptedServer server([](const std::string&) { return vorn_test::ok_response(kSetupDoc); },
                                   certs.server_ctx());
  // The port is known only once the server exists, so the locator is built after it.
  const std::string locator = "https://localhost:" + std::to_string(server.port()) + "/setup.toml";
  // The state directory is new and holds no cache record, so the plan has to be a refresh.
  auto plan = native_plan_setup(dir / "state", dir / "ws", locator, true);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->source_kind, vorn_setup::SetupSourceKind::Https);
}

}  // namespace
}  // namespace vorn_native::checks
