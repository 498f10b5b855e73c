// `vorn gc`: setup-container collection through the real daemon and the real
// Docker engine (tokens that go stale, a running or relabelled container
// left alone, a container already gone reconciled, an engine that cannot be
// reached leaving the registry as it was, a removal or stop reaching only
// the container that was proven); the unmanaged forms' argument
// rules, their census refusal and the apply's summary; usage faults.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "state_registry.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace vr = vorn_registry;
namespace wire = vorn_service::wire;
using cli_test::run_vorn;
using nlohmann::json;

constexpr std::string_view kRegistryId = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
// Has the length of a SHA-256 in hex. Both the registry row and the container's content label are
// built from it, which is what makes the two match.
const std::string kDigest(64, 'c');
// Marks the containers these tests create. It is not one of the product's own labels, so a
// container carrying it alone counts as unmanaged.
const std::string kTestLabel = "vorn-test=cli-gc";
// Names a socket that does not exist, so engine requests fail even on a machine where Docker runs.
const cli_test::Options kNoDocker{.env = {{"DOCKER_HOST", "unix:///nonexistent/docker.sock"}}};

// Gives the command's output without trailing newlines. The exit status and standard error are
// dropped, so a failed command reads as an empty string; exists() and the checks for a removed
// container rely on that.
std::string sh(const std::string& cmd) {
  std::string out;
  vorn_test::shell(cmd + " 2>/dev/null", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class SetupCollection : public ::testing::Test {
 protected:
  // The containers live in the engine and outlast the temporary directory, so they are removed by
  // name. Force covers the running ones, and a name that was never created or is already gone does
  // no harm because the status is ignored.
  void TearDown() override {
    for (const auto& n : names_) vorn_test::shell("docker rm -f " + n + " >/dev/null 2>&1");
  }
  // The name is recorded before the container exists, so cleanup reaches it even when a test stops
  // halfway. The process id keeps parallel runs apart. The result is a copy, as a later push_back
  // may move the vector's strings.
  std::string name(const std::string& what) {
    names_.push_back("vorn-setup-clitest-" + std::to_string(::getpid()) + "-" + what);
    return names_.back();
  }
  // A retired setup container row of the workspace and its retired use.
  void seed(const fs::path& state, const std::vector<std::string>& names) {
    // The rows are written straight into the state directory, and each test does this before it
    // starts a daemon on that directory.
    cli_test::seed_state_registry(state, kRegistryId, [&](vr::Immediate& tx) {
      for (const auto& n : names) {
        // The generation is the digest of the container's content label with "sha256:" in front.
        // The preview shows this same value for the candidate.
        const vr::Resource row{"setup-container:" + n, vr::ResourceKind::Container, n, "setup", "sha256:" + kDigest,
                               vr::ResourceScope::Machine, workspace, 100.0, 100.0, vr::ResourceState::Retired,
                               vr::Retention::Warm};
        ASSERT_TRUE(tx.put_resource(row));
        // The use points back to the row by id and generation and is retired like the row itself,
        // so nothing in the registry still claims the container.
        ASSERT_TRUE(tx.put_resource_use(vr::ResourceUse{row.id, workspace, "setup", row.generation, 100.0,
                                                        vr::ResourceState::Retired}));
      }
    });
  }
  // The container as the setup executor labels it (`digest` differs for a
  // relabelled one).
  void create(const std::string& n, bool running = false, const std::string& digest = kDigest) {
    // A created container stays stopped, while one started with run -d sleeps for 600 seconds,
    // long enough to be found running when the daemon inspects it.
    const std::string cmd = "docker " + std::string(running ? "run -d" : "create") + " --name " + n + " --label " +
                            kTestLabel + " --label com.brannoc.vorn.setup-managed=v1" +
                            " --label com.brannoc.vorn.setup-content-sha256=" + digest +
                            " --label com.brannoc.vorn.setup-container=" + n + " " + vorn_test::test_image() +
                            " sleep 600 >/dev/null";
    ASSERT_EQ(vorn_test::shell(cmd), 0) << cmd;
  }
  // Docker reports a container's name with a leading slash. A container that is missing gives an
  // empty string, which differs from it.
  static bool exists(const std::string& n) { return sh("docker container inspect --format '{{.Name}}' " + n) == "/" + n; }

  // The tokens of the preview, by container name.
  std::map<std::string, std::string> tokens(const std::string& sd, const cli_test::Options& o = {}) {
    std::map<std::string, std::string> out;
    auto r = run_vorn({"gc", "preview", "--state-dir", sd, "--workspace", workspace}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // A failed preview has already been recorded as a test failure. Returning here keeps
    // json::parse from throwing on output that is no JSON, and the empty map then fails the
    // callers' size checks.
    if (r.status != 0) return out;
    const json page = json::parse(r.out);
    for (const auto& c : page["candidates"])
      out[c["name"].get<std::string>()] = c["token"].get<std::string>();
    return out;
  }
  // Both --apply and --yes are given because leaving out either one is a usage fault, which would
  // end the command before the daemon is asked.
  cli_test::Ran apply(const std::string& sd, const std::string& token, const cli_test::Options& o = {}) {
    return run_vorn({"gc", "apply", "--state-dir", sd, "--workspace", workspace, "--candidate", token, "--apply",
                     "--yes"},
                    o);
  }

  vorn_test::TempDir tmp;
  // Serves as a key in the registry rows and on the command line; the tests create no such
  // directory.
  std::string workspace = "/work/ws";
  std::vector<std::string> names_;
};

// Four rows are seeded but three containers created: "vanished" has a row and no container. Each
// token then meets a different finding at apply time, although the preview offered all four alike.
TEST_F(SetupCollection, PreviewThenApplyReinspectsEachCandidate) {
  VORN_REQUIRE_DOCKER();
  const std::string stopped = name("stopped"), running = name("running"), relabelled = name("relabelled"),
                    vanished = name("vanished");
  const fs::path state = tmp / "state";
  seed(state, {stopped, running, relabelled, vanished});
  create(stopped);
  create(running, true);
  create(relabelled, false, std::string(64, 'e'));
  cli_test::RealDaemon daemon(state);
  ASSERT_TRUE(daemon.ready());
  const std::string sd = state.string();

  auto page = run_vorn({"gc", "preview", "--state-dir", sd, "--workspace", workspace, "--limit", "1"});
  ASSERT_EQ(page.status, 0) << page.err;
  const auto first = json::parse(page.out);
  EXPECT_EQ(first["action"], "gc_preview");
  EXPECT_EQ(first["next"], 1);
  EXPECT_EQ(first["preview_only"], true);
  // The seeded rows are all retired and have neither a session nor a lease, so no ground for
  // protection counts anything.
  EXPECT_EQ(first["counts"], (json{{"excluded_unmanaged", 0}, {"protected_ambiguous_use", 0}, {"protected_lease", 0},
                                   {"protected_not_retired", 0}, {"protected_session", 0}}));
  ASSERT_EQ(first["candidates"].size(), 1U);
  EXPECT_EQ(first["candidates"][0]["reason"], "retired_managed_setup_container");
  EXPECT_EQ(first["candidates"][0]["generation"], "sha256:" + kDigest);
  // Without --limit the preview lists all four candidates. These tokens are taken once and used
  // below, so each apply works on what the preview saw earlier.
  auto token = tokens(sd);
  ASSERT_EQ(token.size(), 4U);

  // Running or no longer the candidate's own: refused, left as it was.
  const std::string failure = "vorn gc preview: daemon unavailable or request failed\n";
  EXPECT_EQ(apply(sd, token[running]).err, failure);
  EXPECT_EQ(sh("docker container inspect --format '{{.State.Running}}' " + running), "true");
  // The row was seeded with the digest of c's and this container is labelled with e's, so it no
  // longer counts as the candidate's own, although its name matches.
  EXPECT_EQ(apply(sd, token[relabelled]).status, 1);
  EXPECT_TRUE(exists(relabelled));

  auto removed = apply(sd, token[stopped]);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "{\"action\":\"gc_apply\",\"reconciled_missing\":false,\"removed\":true}\n");
  EXPECT_FALSE(exists(stopped));
  // The token went stale with the removal.
  auto again = run_vorn({"gc", "apply", "--json", "--state-dir", sd, "--workspace", workspace, "--candidate",
                         token[stopped], "--apply", "--yes"});
  // With --json the failure is an object on standard output. Its action reads gc_preview for an
  // apply as well.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "{\"action\":\"gc_preview\",\"error\":\"daemon unavailable or request failed\"}\n");

  // The engine answers and knows no such container, so the registry is brought in line and nothing
  // is removed. That is why the two flags are the reverse of those for the stopped container.
  auto reconciled = apply(sd, token[vanished]);
  EXPECT_EQ(reconciled.out, "{\"action\":\"gc_apply\",\"reconciled_missing\":true,\"removed\":false}\n");

  // A token of another workspace or a forged one names no candidate.
  EXPECT_EQ(run_vorn({"gc", "apply", "--state-dir", sd, "--workspace", "/other", "--candidate", token[running],
                      "--apply", "--yes"})
                .status,
            1);
  EXPECT_EQ(apply(sd, "sgc1-zz").err, failure);
  EXPECT_EQ(apply(sd, "sgc1-610062006300").status, 1);  // well formed, names nothing
  // Removal and reconciliation each took one candidate out of the registry, 4 - 2 = 2, and the two
  // refused ones are still offered.
  auto left = tokens(sd);
  EXPECT_EQ(left.size(), 2U);
  EXPECT_TRUE(left.contains(running) && left.contains(relabelled));
}

TEST_F(SetupCollection, AnUnreachableEngineIsNeverReadAsAbsent) {
  VORN_REQUIRE_DOCKER();
  const std::string gone = name("unreached");
  const fs::path state = tmp / "state";
  seed(state, {gone});
  // The dead socket is given to the daemon and not to the verb, because it is the daemon that
  // inspects the container. The preview below still lists the candidate, so listing needs no
  // engine.
  cli_test::RealDaemon daemon(state, kNoDocker);
  ASSERT_TRUE(daemon.ready());
  const std::string sd = state.string();
  auto token = tokens(sd);
  ASSERT_EQ(token.size(), 1U);
  // No container of this name was created, so an engine that answered would lead to
  // reconciliation, as with "vanished" above. A failed inspection must not be taken for the same
  // finding.
  EXPECT_EQ(apply(sd, token[gone]).status, 1);
  // Still offered: nothing was reconciled as missing.
  EXPECT_EQ(tokens(sd), token);
}

TEST_F(SetupCollection, AnEngineThatStopsBeforeTheRemovalLeavesEverything) {
  VORN_REQUIRE_DOCKER();
  const std::string kept = name("halfway");
  const fs::path state = tmp / "state";
  seed(state, {kept});
  create(kept);
  // The daemon's `docker` answers the inspections and then, for the
  // removal, as an engine that has gone away.
  const fs::path bin = tmp / "bin";
  fs::create_directories(bin);
  // The path of the real docker is looked up now, with the test's own PATH, and written into the
  // script in full. A bare "docker" there would find the script again and loop.
  cli_test::write_file(bin / "docker",
                       "#!/bin/sh\n"
                       "if [ \"$1 $2\" = \"container rm\" ]; then\n"
                       "  echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock.' >&2; exit 1\n"
                       "fi\n"
                       "exec " + sh("command -v docker") + " \"$@\"\n",
                       fs::perms::owner_all);
  // The script's directory comes first, so the daemon's docker calls reach it before the real one.
  // The fallback serves an environment that has no PATH.
  const char* path = std::getenv("PATH");
  cli_test::RealDaemon daemon(state, {.env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}});
  ASSERT_TRUE(daemon.ready());
  const std::string sd = state.string();
  auto token = tokens(sd);
  ASSERT_EQ(token.size(), 1U);
  // The failed removal changes neither side: the container is still there, and the unchanged token
  // shows that the row still stands as it did.
  EXPECT_EQ(apply(sd, token[kept]).status, 1);
  EXPECT_TRUE(exists(kept));
  EXPECT_EQ(tokens(sd), token);
}

// Between the last inspection and the act, the candidate's container is
// renamed and another one, carrying the same name and labels, takes its
// place: the removal and the stop reach the container that was proven,
// never the newcomer the name now resolves to.
TEST_F(SetupCollection, ARenamedAndReplacedContainerIsNeverTheOneActedOn) {
  VORN_REQUIRE_DOCKER();
  struct Case {
    const char* what;
    const char* verb;  // the engine command the swap is made in front of
    bool running;
  };
  // Removal is tried on a stopped container and stop on a running one. Each case has its own
  // names, state directory and script directory, so the second starts from a fresh registry and an
  // unused marker.
  for (const Case& c : {Case{"rm", "container rm", false}, Case{"stop", "container stop", true}}) {
    SCOPED_TRACE(c.what);
    const std::string n = name(std::string("swap") + c.what);
    // Registered like the first name, because after the swap two containers exist and teardown has
    // to remove both.
    const std::string moved = name(std::string("swapped") + c.what);
    const fs::path state = tmp / (std::string("state-") + c.what);
    seed(state, {n});
    create(n, c.running);
    // Taken before the swap, since afterwards the name leads to the newcomer. The length check
    // also catches a failed inspection, whose empty string would spoil the comparisons below.
    const std::string original = sh("docker container inspect --format '{{.Id}}' " + n);
    ASSERT_EQ(original.size(), 64U);
    const std::string real = sh("command -v docker");
    const fs::path bin = tmp / (std::string("bin-") + c.what);
    fs::create_directories(bin);
    const std::string labels = " --label " + kTestLabel + " --label com.brannoc.vorn.setup-managed=v1" +
                               " --label com.brannoc.vorn.setup-content-sha256=" + kDigest +
                               " --label com.brannoc.vorn.setup-container=" + n;
    // At the first matching command the script writes its marker, renames the proven container,
    // starts the newcomer under the old name, notes the arguments it was given and then runs the
    // real command with them unchanged. The marker keeps a repeated command from swapping again.
    // Status 90 means that the rename failed, 91 that the newcomer could not be started.
    cli_test::write_file(bin / "docker",
                         "#!/bin/sh\n"
                         "if [ \"$1 $2\" = \"" + std::string(c.verb) + "\" ] && [ ! -e " + (bin / "swapped").string() +
                             " ]; then\n"
                             "  : > " + (bin / "swapped").string() + "\n"
                             "  " + real + " rename " + n + " " + moved + " >/dev/null || exit 90\n"
                             "  " + real + " run -d --name " + n + labels + " " + vorn_test::test_image() +
                             " sleep 600 >/dev/null || exit 91\n"
                             "  echo \"$@\" > " + (bin / "acted").string() + "\n"
                             "fi\n"
                             "exec " + real + " \"$@\"\n",
                         fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    cli_test::RealDaemon daemon(state, {.env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}});
    ASSERT_TRUE(daemon.ready());
    const std::string sd = state.string();
    auto token = tokens(sd);
    ASSERT_EQ(token.size(), 1U);
    // Both verbs take the same token from the preview. The stop's own result is set aside, because
    // the checks that follow ask the engine which container was reached.
    if (std::string_view(c.what) == "rm") {
      auto removed = apply(sd, token[n]);
      EXPECT_EQ(removed.status, 0) << removed.err;
    } else {
      (void)run_vorn({"setup", "stop-retired", "--state-dir", sd, "--workspace", workspace, "--candidate", token[n],
                      "--apply", "--yes"});
    }
    // The command named the proven container by its full id.
    EXPECT_EQ(sh("cat " + (bin / "acted").string()).ends_with(" -- " + original), true)
        << sh("cat " + (bin / "acted").string());
    // The newcomer is untouched: still there, and still running.
    EXPECT_TRUE(exists(n));
    // A different id under the old name proves that the swap took place; without it the other
    // checks could pass on an unswapped container.
    EXPECT_NE(sh("docker container inspect --format '{{.Id}}' " + n), original);
    EXPECT_EQ(sh("docker container inspect --format '{{.State.Running}}' " + n), "true");
    // The original is looked up by id, as its name has changed. After a stop it still exists and
    // is not running; after a removal the inspection fails and sh() gives an empty string.
    if (c.running) EXPECT_EQ(sh("docker container inspect --format '{{.State.Running}}' " + original), "false");
    else EXPECT_EQ(sh("docker container inspect --format '{{.Id}}' " + original), "");
  }
}

// These commands are well formed, so they end with status 1 and not with the usage status 2. The
// state directory's path is made up but not created, which lets the last check show that no
// command made it.
TEST(GcVerbs, WithoutADaemon) {
  vorn_test::TempDir tmp;
  const std::string sd = (tmp / "state").string();
  auto preview = run_vorn({"gc", "preview", "--state-dir", sd, "--workspace", "/w"});
  EXPECT_EQ(preview.status, 1);
  EXPECT_EQ(preview.err, "vorn gc preview: daemon unavailable or request failed\n");
  // The token "t" gets past the argument rules, so a token's form is no usage matter and the fault
  // reported is the daemon's absence.
  auto as_json = run_vorn({"gc", "apply", "--state-dir", sd, "--workspace", "/w", "--candidate", "t", "--apply",
                           "--yes", "--json"});
  EXPECT_EQ(as_json.status, 1);
  EXPECT_EQ(as_json.out, "{\"action\":\"gc_preview\",\"error\":\"daemon unavailable or request failed\"}\n");
  auto unmanaged = run_vorn({"gc", "--unmanaged", "--state-dir", sd, "--apply", "--yes"});
  EXPECT_EQ(unmanaged.status, 1);
  EXPECT_EQ(unmanaged.err, "vorn gc --unmanaged --apply: daemon unavailable or request failed\n");
  EXPECT_FALSE(fs::exists(sd)) << "no form starts a daemon";
}

TEST(GcVerbs, UsageFaults) {
  // The limits 0 and 65 lie outside the accepted range. A repeated option is a fault even when the
  // second one is written with an equals sign, and so are an empty workspace or include and a
  // candidate that is not UTF-8. Leaving out either --apply or --yes is refused as well.
  const std::vector<std::vector<std::string>> cases = {
      {"gc"},
      {"gc", "--apply", "--unmanaged"},
      {"gc", "previews", "--state-dir", "/s", "--workspace", "/w"},
      {"gc", "preview"},
      {"gc", "preview", "--state-dir", "/s"},
      {"gc", "preview", "--workspace", "/w"},
      {"gc", "preview", "--state-dir", "/s", "--workspace", ""},
      {"gc", "preview", "--state-dir", "/s", "--workspace", "/w", "--limit", "0"},
      {"gc", "preview", "--state-dir", "/s", "--workspace", "/w", "--limit", "65"},
      {"gc", "preview", "--state-dir", "/s", "--workspace", "/w", "--after", "x"},
      {"gc", "preview", "--state-dir", "/s", "--workspace", "/w", "--state-dir", "/t"},
      {"gc", "preview", "--state-dir", "/s", "--workspace", "/w", "--state-dir=/t"},
      {"gc", "apply", "--state-dir", "/s", "--workspace", "/w", "--candidate", "t", "--apply"},
      {"gc", "apply", "--state-dir", "/s", "--workspace", "/w", "--candidate", "t", "--yes"},
      {"gc", "apply", "--state-dir", "/s", "--workspace", "/w", "--apply", "--yes"},
      {"gc", "apply", "--state-dir", "/s", "--workspace", "/w", "--candidate", "\xff", "--apply", "--yes"},
      {"gc", "--unmanaged", "--ttl-seconds", "-1"},
      {"gc", "--unmanaged", "--ttl-seconds", "soon"},
      {"gc", "--unmanaged", "--ttl-seconds", "1", "--ttl-seconds", "2"},
      {"gc", "--unmanaged", "--include", ""},
      {"gc", "--unmanaged", "--include"},
      {"gc", "--unmanaged", "--state-dir", "/s", "--state-dir", "/t"},
      {"gc", "--unmanaged", "--workspace", "/w"},
      {"gc", "--unmanaged", "--unmanaged"},
  };
  for (const auto& args : cases) {
    auto r = run_vorn(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage: vorn"), std::string::npos) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  // The confirmation is asked for before anything else is done.
  auto unconfirmed = run_vorn({"gc", "--unmanaged", "--apply", "--include", "x"}, kNoDocker);
  EXPECT_EQ(unconfirmed.status, 2);
  EXPECT_EQ(unconfirmed.err, "vorn gc --unmanaged --apply: pass --yes to confirm the removal\n");
}

TEST(GcVerbs, AnIncompleteCensusProposesNothing) {
  vorn_test::TempDir tmp;
  for (bool as_json : {false, true}) {
    // --yes without --apply is still a preview, so it raises no usage fault and the census is
    // attempted.
    std::vector<std::string> args{"gc", "--unmanaged", "--yes", "--state-dir", tmp.path().string()};
    if (as_json) args.push_back("--json");
    // Here the dead socket goes to the verb itself, since the test starts no daemon. Both output
    // forms must refuse alike: status 1, nothing on standard output, and the reasons on standard
    // error.
    auto r = run_vorn(args, kNoDocker);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The text between the two fixed parts carries the cause, which the test leaves open.
    EXPECT_TRUE(r.err.starts_with("gc --unmanaged: partial: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("gc --unmanaged: the census was incomplete, so nothing is proposed\n")) << r.err;
  }
}

TEST(GcVerbs, UnmanagedPreviewOfThisMachine) {
  VORN_REQUIRE_DOCKER();
  vorn_test::TempDir tmp;
  const std::string c = "vorn-clitest-unlabelled-" + std::to_string(::getpid());
  // The container carries the test label and none of the product's, which makes it unmanaged. It
  // is created but not started, and the preview classes it as a stopped container.
  ASSERT_EQ(vorn_test::shell("docker create --name " + c + " --label " + kTestLabel + " " + vorn_test::test_image() +
                             " true >/dev/null"),
            0);
  const std::string id = sh("docker container inspect --format '{{.Id}}' " + c);
  const std::string sd = (tmp / "state").string();
  // An age limit of 0 lets a container made a moment ago qualify; the text form below leaves the
  // limit out and must not list it.
  auto preview = run_vorn({"gc", "--unmanaged", "--state-dir", sd, "--ttl-seconds", "0", "--json"});
  EXPECT_EQ(preview.status, 0) << preview.err;
  const auto plan = json::parse(preview.out);
  EXPECT_EQ(plan["action"], "gc_unmanaged_preview");
  EXPECT_EQ(plan["apply_available"], true);
  bool listed = false;
  // The machine may hold other candidates, so the whole list is searched for this id together with
  // its class, and no count is checked.
  for (const auto& cand : plan["candidates"]) listed |= cand["id"] == id && cand["class"] == "stopped-container";
  EXPECT_TRUE(listed) << preview.out;
  // Younger than the default age: not proposed, and the text form says why
  // nothing would go when nothing else qualifies either.
  auto text = run_vorn({"gc", "--unmanaged", "--state-dir", sd});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("gc --unmanaged (preview)\n")) << text.out;
  EXPECT_EQ(text.out.find(id), std::string::npos);
  vorn_test::shell("docker rm -f " + c + " >/dev/null 2>&1");
  EXPECT_FALSE(fs::exists(sd)) << "the preview changes nothing";
}

TEST(GcVerbs, UnmanagedApplyPrintsTheDaemonsSummary) {
  vorn_test::TempDir tmp;
  const fs::path state = tmp / "state";
  cli_test::FakeDaemon daemon(state, [](const wire::Request& r) -> std::optional<wire::ReplyWire> {
    auto w = wire::reply_with_code(wire::code::kUnmanagedApply);
    w.set_unmanaged_planned(3);
    w.set_unmanaged_removed(2);
    w.set_unmanaged_removed_bytes(1536);
    w.set_unmanaged_failed(1);
    w.add_unmanaged_failures("abc: docker exited with 1");
    // Two includes select the refused answer, so one handler serves both calls below: the first
    // sends none, the second sends a and b.
    if (r.unmanaged_include_size() == 2) w.set_unmanaged_refused("stopped after 1024 removals; re-run to continue");
    return w;
  });
  const std::string sd = state.string();
  // A single failed object leaves the status at 0, whereas the refusal in the second call turns it
  // to 1. The 1536 bytes are printed as 1536 / 1024 = 1.5KiB.
  auto text = run_vorn({"gc", "--unmanaged", "--state-dir", sd, "--apply", "--yes", "--ttl-seconds", "1.5"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "gc --unmanaged --apply\nplanned: 3\nremoved: 2 objects, 1.5KiB\nfailed:  abc: docker exited with 1\n");
  auto as_json = run_vorn(
      {"gc", "--unmanaged", "--state-dir", sd, "--apply", "--yes", "--json", "--include", "a", "--include", "b"});
  EXPECT_EQ(as_json.status, 1);
  EXPECT_EQ(as_json.out,
            "{\"action\":\"gc_unmanaged_apply\",\"failed\":1,\"failures\":[\"abc: docker exited with 1\"],"
            "\"planned\":3,\"refused\":\"stopped after 1024 removals; re-run to continue\",\"removed\":2,"
            "\"removed_bytes\":1536}\n");
  // The refusal goes to standard error even with --json, in addition to its field in the object.
  EXPECT_EQ(as_json.err, "gc --unmanaged: stopped after 1024 removals; re-run to continue\n");
  const auto seen = daemon.requests();
  ASSERT_EQ(seen.size(), 2U);
  // The 1.5 seconds given on the command line travel as whole seconds, with the fraction cut off.
  EXPECT_EQ(seen[0].unmanaged_ttl_seconds(), 1U);
  EXPECT_TRUE(seen[0].gc_confirm());
  // The second call gave no --ttl-seconds, and the field reads 0. The includes arrive in the order
  // in which they were typed.
  EXPECT_EQ(seen[1].unmanaged_ttl_seconds(), 0U);
  EXPECT_EQ(seen[1].unmanaged_include(0), "a");
  EXPECT_EQ(seen[1].unmanaged_include(1), "b");
}

}  // namespace
