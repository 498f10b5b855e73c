// `vorn registry`: the page verbs against the real daemon on a registry
// seeded here and against no daemon; the offline import of a legacy
// version-4 state directory built from that layout, and its reconciliation
// against the real Docker engine (and an engine that cannot be reached).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "registry_v4_docker.hpp"
#include "state_registry.hpp"
#include "vorn_core/resource_labels.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_test/legacy_v4.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace vr = vorn_registry;
using cli_test::run_vorn;
using nlohmann::json;

constexpr std::string_view kRegistryId = "3f0c2a1b-7d6e-4a5b-9c8d-1e2f3a4b5c6d";
// Points Docker at a socket path that does not exist, so the outcome does not depend on an engine
// on the host. The page test gives it to the daemon; the reconcile tests give it to the program
// itself.
const cli_test::Options kNoDocker{.env = {{"DOCKER_HOST", "unix:///nonexistent/docker.sock"}}};

// A state directory whose registry holds three resources and, among other
// events, three of the setup-ensure page.
void seed(const fs::path& state) {
  // The order of writes fixes what the page tests expect: the three setup events are appended
  // first and get cursors 1 to 3, and the resources are listed as c1, c2, c3. A failed ASSERT in
  // here returns from this lambda only, not from the calling test.
  cli_test::seed_state_registry(state, kRegistryId, [](vr::Immediate& tx) {
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(tx.put_resource(vr::Resource{"setup-container:c" + n, vr::ResourceKind::Container,
                                               "vorn-setup-c" + n, "setup", "g" + n, vr::ResourceScope::Machine, "/w",
                                               100.0, 150.5, vr::ResourceState::Active, vr::Retention::Warm}));
      ASSERT_TRUE(tx.append_event("setup.ensure.submitted", "job_id=" + n, 200.0 + i));
    }
    // Appended last, so it is the newest event. The events page must still begin at cursor 3,
    // which shows that events of other kinds are filtered out and not merely pushed off the page.
    ASSERT_TRUE(tx.append_event("other.kind", "not on the page", 300.0));
  });
}

TEST(RegistryPages, PagesFollowTheDaemonsCursors) {
  vorn_test::TempDir tmp;
  const fs::path state = tmp / "state";
  seed(state);
  cli_test::RealDaemon daemon(state, kNoDocker);
  ASSERT_TRUE(daemon.ready());
  const std::string sd = state.string();

  // Three resources with a limit of 2 leave one over, so `next` is 2, the value to pass as
  // `--after` for the rest. The whole line is compared, which pins the key order, the `100.0`
  // number form and the fact that scope and workspace are not shown.
  auto first = run_vorn({"registry", "resources", "--state-dir", sd, "--limit", "2"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "{\"action\":\"registry_resources\",\"next\":2,\"records\":["
            "{\"created_at\":100.0,\"generation\":\"g1\",\"id\":\"setup-container:c1\",\"kind\":\"container\","
            "\"last_used\":150.5,\"name\":\"vorn-setup-c1\",\"retention\":\"warm\",\"stack\":\"setup\","
            "\"state\":\"active\"},"
            "{\"created_at\":100.0,\"generation\":\"g2\",\"id\":\"setup-container:c2\",\"kind\":\"container\","
            "\"last_used\":150.5,\"name\":\"vorn-setup-c2\",\"retention\":\"warm\",\"stack\":\"setup\","
            "\"state\":\"active\"}]}\n");
  // A leading plus sign is accepted in a cursor. Resuming after 2 leaves only c3, and a page with
  // nothing behind it reports `next` as null, which is how a caller knows to stop.
  auto last = json::parse(run_vorn({"registry", "resources", "--state-dir", sd, "--after", "+2", "--json"}).out);
  EXPECT_TRUE(last["next"].is_null());
  ASSERT_EQ(last["records"].size(), 1U);
  EXPECT_EQ(last["records"][0]["id"], "setup-container:c3");
  // A cursor past the end is no error: it gives an empty page with a null `next`.
  auto beyond = run_vorn({"registry", "resources", "--state-dir", sd, "--after", "9"});
  EXPECT_EQ(beyond.out, "{\"action\":\"registry_resources\",\"next\":null,\"records\":[]}\n");

  // Events come newest first, unlike resources. The event times are 200 + i, so cursor 3 carries
  // 203.0 and cursor 2 carries 202.0; `next` is the cursor of the last record shown.
  auto events = run_vorn({"registry", "setup-ensure-events", "--state-dir", sd, "--limit", "2"});
  EXPECT_EQ(events.status, 0) << events.err;
  EXPECT_EQ(events.out,
            "{\"action\":\"setup_ensure_events\",\"next\":2,\"records\":["
            "{\"at\":203.0,\"cursor\":3,\"detail\":\"job_id=3\",\"kind\":\"setup.ensure.submitted\"},"
            "{\"at\":202.0,\"cursor\":2,\"detail\":\"job_id=2\",\"kind\":\"setup.ensure.submitted\"}]}\n");
  // For events `--after 2` means older than cursor 2, so only cursor 1 remains.
  auto rest = json::parse(run_vorn({"registry", "setup-ensure-events", "--state-dir", sd, "--after", "2"}).out);
  EXPECT_TRUE(rest["next"].is_null());
  ASSERT_EQ(rest["records"].size(), 1U);
  EXPECT_EQ(rest["records"][0]["cursor"], 1);
}

// A failed request exits with 1, where a usage fault exits with 2. Text form writes to stderr and
// leaves stdout empty; JSON form writes the error object to stdout. The action in that object is
// `registry_` plus the verb as typed, hyphens kept, so for the events verb it differs from the
// `setup_ensure_events` of a successful page.
TEST(RegistryPages, WithoutADaemonTheFailureNamesTheSubVerb) {
  vorn_test::TempDir tmp;
  const std::string sd = (tmp / "state").string();
  auto text = run_vorn({"registry", "setup-ensure-events", "--state-dir", sd});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "vorn registry setup-ensure-events: daemon unavailable or request failed\n");
  auto as_json = run_vorn({"registry", "setup-ensure-events", "--json", "--state-dir", sd});
  EXPECT_EQ(as_json.status, 1);
  EXPECT_EQ(as_json.out,
            "{\"action\":\"registry_setup-ensure-events\",\"error\":\"daemon unavailable or request failed\"}\n");
  auto resources = run_vorn({"registry", "resources", "--state-dir", sd, "--json"});
  EXPECT_EQ(resources.out,
            "{\"action\":\"registry_resources\",\"error\":\"daemon unavailable or request failed\"}\n");
  EXPECT_FALSE(fs::exists(sd)) << "a page verb never starts a daemon";
}

TEST(RegistryPages, UsageFaults) {
  // Covers an unknown verb, a byte that is not UTF-8, a missing or empty state directory, limits
  // of 0 and 65, a negative cursor, 18446744073709551616 (2^64, one more than 64 unsigned bits
  // hold), repeated options, an option of another verb, and an option without its value.
  // `reconcile-v4` without preview or apply also belongs here, whereas faults after that word exit
  // with 1, as ReconcileRefusals shows.
  const std::vector<std::vector<std::string>> cases = {
      {"registry"},
      {"registry", "resource", "--state-dir", "/s"},
      {"registry", "resources\xff", "--state-dir", "/s"},
      {"registry", "resources"},
      {"registry", "resources", "--state-dir", ""},
      {"registry", "resources", "--state-dir", "/s", "--limit", "0"},
      {"registry", "resources", "--state-dir", "/s", "--limit", "65"},
      {"registry", "resources", "--state-dir", "/s", "--after", "-1"},
      {"registry", "resources", "--state-dir", "/s", "--after", "18446744073709551616"},
      {"registry", "setup-ensure-events", "--state-dir", "/s", "--after", "1", "--after", "2"},
      {"registry", "setup-ensure-events", "--state-dir", "/s", "--workspace", "/w"},
      {"registry", "setup-ensure-events", "--state-dir", "/s", "--json", "--json"},
      {"registry", "setup-ensure-events", "--state-dir", "/s", "--limit"},
      {"registry", "reconcile-v4"},
  };
  for (const auto& args : cases) {
    // No daemon is started for these runs, so exit status 2 rather than 1 also shows that the
    // arguments are judged before any request is made. Stdout stays empty even where `--json` was
    // given.
    auto r = run_vorn(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("usage: vorn"), std::string::npos) << args.back();
    EXPECT_EQ(r.out, "");
  }
}

// ---- the Docker inspection of the reconciliation ------------------------------

using vorn_native::registry::read_inspection;
using vorn_registry::ResourceKind;

// Builds the result of a docker run that did finish, so read_inspection can be tested without
// Docker. The arguments are in the order status, stdout, stderr, while CommandResult takes the
// status last.
vorn_engine::RunResult ran(int status, std::string out, std::string err = "") {
  return vorn_engine::CommandResult{std::move(out), std::move(err), status};
}

TEST(OfflineInspect, ReadsTheThreeFields) {
  // The line holds id, name and a JSON object of labels, separated by tabs. The trailing `\r\n`
  // must not end up in the labels, and the slash before a container's name is kept.
  auto seen = read_inspection(ResourceKind::Container, ran(0, "abc\t/vorn-setup-a\t{\"k\":\"v\"}\r\n"));
  // There are two levels to check: the outer one is empty when the inspection failed, the inner
  // one when the resource does not exist.
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(**seen, (vorn_service::python_v4::PythonV4ObservedResource{"abc", "/vorn-setup-a", {{"k", "v"}}}));

  struct Case {
    const char* what;
    ResourceKind kind;
    vorn_engine::RunResult run;
    std::string_view error;  // empty: absent
  };
  // Absence and failure must stay apart, since a resource wrongly taken as absent would be
  // reported as missing. Exit status 1 does not decide it: a missing container and an unreachable
  // engine both give 1, and only the stderr text differs. The remaining rows split bad output in
  // two: a wrong field count, an empty id or bad UTF-8 is "invalid inspect", while a labels field
  // that is not an object of strings is "invalid inspect labels".
  const std::vector<Case> cases = {
      {"no such container", ResourceKind::Container, ran(1, "", "Error response from daemon: No such container: x"), ""},
      {"no such volume", ResourceKind::Volume, ran(1, "", "Error response from daemon: get x: no such volume"), ""},
      {"no such image", ResourceKind::Image, ran(1, "", "Error response from daemon: No such image: x:latest"), ""},
      {"no such network", ResourceKind::Network, ran(1, "", "Error response from daemon: network x not found"), ""},
      {"unreachable engine", ResourceKind::Container,
       ran(1, "", "Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?"),
       "inspect failed"},
      {"another exit status", ResourceKind::Volume, ran(125, ""), "inspect failed"},
      {"no run", ResourceKind::Image, std::unexpected(vorn_engine::CommandError::deadline_exceeded()),
       "inspect failed"},
      {"a fourth field", ResourceKind::Container, ran(0, "a\tb\t{}\textra\n"), "invalid inspect"},
      {"two fields", ResourceKind::Container, ran(0, "a\t{}\n"), "invalid inspect"},
      {"empty id", ResourceKind::Network, ran(0, "\tb\t{}\n"), "invalid inspect"},
      {"not UTF-8", ResourceKind::Volume, ran(0, "a\t\xff\t{}\n"), "invalid inspect"},
      {"null labels", ResourceKind::Container, ran(0, "a\t/b\tnull\n"), "invalid inspect labels"},
      {"a label that is no string", ResourceKind::Container, ran(0, "a\t/b\t{\"k\":null}\n"), "invalid inspect labels"},
      {"labels that are no JSON", ResourceKind::Container, ran(0, "a\t/b\t{k}\n"), "invalid inspect labels"},
  };
  for (const auto& c : cases) {
    auto got = read_inspection(c.kind, c.run);
    // An empty expected error means a successful inspection that holds no resource, so the outer
    // value must be set and the inner one empty.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_FALSE(*got) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
    }
  }
}

TEST(OfflineInspect, ABuilderIsAbsentWithoutRunningDocker) {
  // A program that cannot start would make any run "inspect failed".
  vorn_native::registry::OfflinePythonV4Docker docker(vorn_engine::DockerEngine::from_parts("/nonexistent/docker", {}));
  auto builder = docker.inspect(ResourceKind::Builder, "b");
  ASSERT_TRUE(builder);
  EXPECT_FALSE(*builder);
  // The counterpart to the builder: with the same engine a volume does need a run and fails, which
  // shows that the program path really cannot start.
  auto volume = docker.inspect(ResourceKind::Volume, "v");
  ASSERT_FALSE(volume);
  EXPECT_EQ(volume.error(), "inspect failed");
}

// ---- import-v4 and reconcile-v4 --------------------------------------------------

constexpr std::string_view kLegacyId = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Gives each test a legacy directory and a new state directory under one temporary directory;
// neither exists until a test or the program creates it. Docker volumes live outside that
// directory, so their names are collected in `volumes_` and removed at the end.
class LegacyCutover : public ::testing::Test {
 protected:
  void TearDown() override {
    // GoogleTest calls TearDown after a failed ASSERT in the test body too, so volumes do not
    // outlive a failed test. With `-f` a volume that was never created does no harm.
    for (const auto& v : volumes_) vorn_test::shell("docker volume rm -f " + v + " >/dev/null 2>&1");
  }
  fs::path legacy() const { return tmp / "legacy"; }
  fs::path state() const { return tmp / "state"; }
  // Passes `--yes` in every call, so a refusal seen through this helper comes from the directories
  // or the database and not from a missing confirmation.
  cli_test::Ran import(bool as_json = false) {
    std::vector<std::string> a{"registry", "import-v4", "--legacy-state-dir", legacy().string(), "--state-dir",
                               state().string(), "--yes"};
    if (as_json) a.push_back("--json");
    return run_vorn(a);
  }
  // A volume row and its use, as the legacy implementation recorded them.
  static std::vector<std::string> volume_rows(const std::string& name) {
    // Both rows share the id `manifest-volume:` plus the name, which is the id the reconciliation
    // prints in `verified` and `refusals`. The values are positional, so they must follow the
    // column order of the legacy tables.
    return {"INSERT INTO resources VALUES('manifest-volume:" + name + "','volume','" + name +
                "','app','g1','stack','/w',100,100,'active','warm')",
            "INSERT INTO resource_uses VALUES('manifest-volume:" + name + "','/w','app','g1',100,'active')"};
  }
  // The volume in Docker, labelled as the legacy registry's own.
  void create_owned_volume(const std::string& name) {
    // These values repeat those in volume_rows (app, g1, stack, /w, 100, warm) and the registry id
    // the import carries over. Change them together: the reconciliation compares Docker's labels
    // with the imported row.
    auto labels = vorn_core::ResourceLabels::make(std::string(kLegacyId), vorn_core::ResourceKind::volume, "app", "g1",
                                                  vorn_core::ResourceScope::stack, "/w", "100",
                                                  vorn_core::Retention::warm);
    ASSERT_TRUE(labels);
    std::string cmd = "docker volume create --label vorn-test=cli-registry";
    // Each label is wrapped in single quotes for the shell, so a label value must not itself
    // contain a single quote.
    for (const auto& [k, v] : labels->to_map()) cmd += " --label '" + k + "=" + v + "'";
    // Recorded before the volume is created, so that TearDown still covers it if the command fails
    // partway.
    volumes_.push_back(name);
    ASSERT_EQ(vorn_test::shell(cmd + " " + name + " >/dev/null"), 0);
  }
  // The Docker engine is shared by the whole host; the process id keeps test processes that run at
  // the same time from using each other's volumes.
  std::string unique(const std::string& what) const {
    return "vorn-v-clitest-" + std::to_string(::getpid()) + "-" + what;
  }

  vorn_test::TempDir tmp;
  std::vector<std::string> volumes_;
};

TEST_F(LegacyCutover, ImportThenReconcileAgainstDocker) {
  VORN_REQUIRE_DOCKER();
  const std::string mine = unique("kept");
  // Recorded in the legacy registry but absent from Docker at first. It is created only near the
  // end, to lift the one refusal that blocks the apply.
  const std::string gone = unique("gone");
  auto rows = volume_rows(mine);
  for (auto& r : volume_rows(gone)) rows.push_back(r);
  rows.push_back("INSERT INTO events(at,kind,detail) VALUES(100,'setup.ensure.submitted','x')");
  vorn_test::make_legacy_v4(legacy(), kLegacyId, rows);
  // Taken before the import, so that the comparison afterwards shows the source file unchanged
  // byte for byte.
  const std::string before = cli_test::read_file(legacy() / "registry.sqlite3");

  auto imported = import();
  ASSERT_EQ(imported.status, 0) << imported.err;
  // Each volume_rows call adds one resource and one use, hence 2 and 2, and the extra row gives
  // the 1 event. The 2 meta rows come from make_legacy_v4 itself.
  EXPECT_EQ(imported.out,
            "{\"action\":\"registry_import_v4\",\"reconciliation_required\":true,\"registry_id\":\"" +
                std::string(kLegacyId) +
                "\",\"source_preserved\":true,\"table_counts\":{\"events\":1,\"execution_sessions\":0,"
                "\"generations\":0,\"leases\":0,\"meta\":2,\"resource_uses\":2,\"resources\":2,"
                "\"volume_creation_intents\":0}}\n");
  EXPECT_EQ(cli_test::read_file(legacy() / "registry.sqlite3"), before);
  struct stat st {};
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  // No permission bit for group or others may be set: 0700 & 077 is 0 and passes, while 0750 & 077
  // is 050 and would fail.
  EXPECT_EQ(st.st_mode & 077, 0U);
  // Once only: the new registry is there now.
  EXPECT_EQ(import().status, 1);

  // Only one of the two recorded volumes exists from here on, so the preview must show one
  // verified and one missing.
  create_owned_volume(mine);
  const std::string sd = state().string();
  const std::string refusal = "missing:manifest-volume:" + gone;
  // A preview exits with 0 even when it lists refusals, because it only reports; the same refusal
  // makes the apply below exit with 1.
  auto preview = run_vorn({"registry", "reconcile-v4", "preview", "--state-dir", sd});
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.out, "{\"action\":\"registry_reconcile_v4_preview\",\"preview_only\":true,"
                         "\"reconciliation_cleared\":false,\"refusals\":[\"" +
                             refusal + "\"],\"verified\":[\"manifest-volume:" + mine + "\"]}\n");

  // An engine that cannot be reached shows nothing as missing.
  auto blind = run_vorn({"registry", "reconcile-v4", "preview", "--state-dir", sd}, kNoDocker);
  EXPECT_EQ(blind.status, 0);
  auto blind_report = json::parse(blind.out);
  EXPECT_EQ(blind_report["verified"], json::array());
  for (const auto& r : blind_report["refusals"]) EXPECT_TRUE(r.get<std::string>().starts_with("inspect_error:")) << r;

  // A blocked apply still prints its report on stdout and leaves the reconciliation flag set,
  // which is why the later apply can succeed on the same state directory.
  auto blocked = run_vorn({"registry", "reconcile-v4", "apply", "--state-dir", sd, "--apply", "--yes"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(json::parse(blocked.out)["refusals"], json::array({refusal}));
  EXPECT_EQ(json::parse(blocked.out)["reconciliation_cleared"], false);

  // With the missing volume in place nothing is refused, so the apply verifies both ids and clears
  // the flag. `--yes` and `--apply` are given in the other order here, which must make no
  // difference.
  create_owned_volume(gone);
  auto applied = run_vorn({"registry", "reconcile-v4", "apply", "--json", "--state-dir", sd, "--yes", "--apply"});
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  auto report = json::parse(applied.out);
  EXPECT_EQ(report["action"], "registry_reconcile_v4_apply");
  EXPECT_EQ(report["reconciliation_cleared"], true);
  EXPECT_EQ(report["preview_only"], false);
  EXPECT_EQ(report["verified"].size(), 2U);
  // Reconciled: the flag is gone, so there is nothing left to reconcile.
  EXPECT_EQ(run_vorn({"registry", "reconcile-v4", "preview", "--state-dir", sd}).err,
            "vorn registry reconcile-v4: reconciliation refused\n");
}

TEST_F(LegacyCutover, ImportRefusals) {
  // The source is a valid version-4 registry, so every refusal in the table below stems from the
  // arguments and not from the data.
  vorn_test::make_legacy_v4(legacy(), kLegacyId, {});
  const std::string l = legacy().string(), s = state().string();
  // A second name for the legacy directory: using it as the state directory must be refused just
  // as the same plain path is.
  fs::create_directory_symlink(legacy(), tmp / "link");
  const std::string text = "vorn registry import-v4: cutover refused\n";
  const std::string as_json = "{\"action\":\"registry_import_v4\",\"error\":\"cutover refused\"}\n";
  // `json_form` tells where the refusal is expected: as an object on stdout, or as text on stderr.
  struct Case {
    std::vector<std::string> args;
    bool json_form;
  };
  // Unlike the page verbs, faulty arguments exit with 1 here and print the same refusal as any
  // other cause. `--json` selects the JSON form even when a different argument, such as `--force`,
  // is what gets refused.
  const std::vector<Case> cases = {
      {{}, false},
      {{"--legacy-state-dir", l, "--state-dir", s}, false},
      {{"--legacy-state-dir", l, "--state-dir", s, "--json"}, true},
      {{"--json", "--legacy-state-dir", l, "--state-dir", s, "--yes", "--force"}, true},
      {{"--legacy-state-dir", l, "--state-dir", s, "--yes", "--yes"}, false},
      {{"--legacy-state-dir", l, "--state-dir"}, false},
      {{"--legacy-state-dir", "", "--state-dir", s, "--yes"}, false},
      {{"--legacy-state-dir", l, "--state-dir", l, "--yes"}, false},
      {{"--legacy-state-dir", l, "--state-dir", (tmp / "link").string(), "--yes"}, false},
      {{"--legacy-state-dir", (tmp / "none").string(), "--state-dir", s, "--yes"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"registry", "import-v4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_vorn(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(c.json_form ? r.out : r.err, c.json_form ? as_json : text) << testing::PrintToString(c.args);
  }
  // None of the refused calls may leave a registry behind, as an existing one would make a later
  // import refuse too.
  EXPECT_FALSE(fs::exists(state() / "registry.sqlite3"));

  // A legacy directory that others may read is refused.
  fs::permissions(legacy(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_EQ(import().err, text);
  // Back to owner-only access; otherwise the two database checks below would be refused for the
  // permissions and prove nothing.
  fs::permissions(legacy(), fs::perms::owner_all, fs::perm_options::replace);

  // Not version 4, then not a database at all: refused, the source untouched.
  vorn_test::run_sql(legacy() / "registry.sqlite3", {"UPDATE meta SET value='3' WHERE key='schema_version'"});
  EXPECT_EQ(import(true).out, as_json);
  cli_test::write_file(legacy() / "registry.sqlite3", std::string(8192, 'x'), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(import().err, text);
  EXPECT_EQ(cli_test::read_file(legacy() / "registry.sqlite3"), std::string(8192, 'x'));
  EXPECT_FALSE(fs::exists(state() / "registry.sqlite3"));
}

TEST_F(LegacyCutover, ReconcileRefusals) {
  // An existing but empty directory, in contrast to `s`, whose directory is never created in this
  // test.
  vorn_test::TempDir none;
  const std::string s = state().string();
  const std::string text = "vorn registry reconcile-v4: reconciliation refused\n";
  // Preview accepts neither `--yes` nor `--apply`, apply needs both, and the mode is
  // case-sensitive. All of these exit with 1 and the same text.
  const std::vector<std::vector<std::string>> cases = {
      {"preview"},
      {"preview", "--state-dir", s, "--yes"},
      {"preview", "--state-dir", s, "--apply"},
      {"apply", "--state-dir", s, "--apply"},
      {"apply", "--state-dir", s, "--yes"},
      {"Apply", "--state-dir", s, "--apply", "--yes"},
      {"apply\xff", "--state-dir", s, "--apply", "--yes"},
      {"preview", "--state-dir", s, "--bogus"},
      // A registry that was never imported has nothing to reconcile.
      {"preview", "--state-dir", none.path().string()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"registry", "reconcile-v4"};
    args.insert(args.end(), c.begin(), c.end());
    auto r = run_vorn(args, kNoDocker);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c);
    EXPECT_EQ(r.err, text) << testing::PrintToString(c);
  }
  // The refusal names the action `registry_reconcile_v4` without the `_preview` or `_apply` ending
  // that a report carries.
  auto as_json = run_vorn({"registry", "reconcile-v4", "preview", "--json", "--yes", "--state-dir", s}, kNoDocker);
  EXPECT_EQ(as_json.out, "{\"action\":\"registry_reconcile_v4\",\"error\":\"reconciliation refused\"}\n");
}

}  // namespace
