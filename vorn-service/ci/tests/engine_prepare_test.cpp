// Making an engine ready for act, preparing runs on it, running act and
// saving its tool cache, for real inside a stand-in engine: the backend's own
// docker exec commands go through the fake docker into the engine's shadow,
// where the stand-ins' switches pick the case (a slow or dead inner daemon,
// another architecture, corrupt downloads, a wrong runner image).
#include <gtest/gtest.h>

#include <fstream>

#include "engine_test_support.hpp"
#include "vorn_service/ci/act_jobs.hpp"
#include "vorn_service/ci/backend.hpp"
#include "vorn_service/ci/runner_image.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
namespace eng = vorn_service::ci::engine;
namespace cipins = vorn_service::ci::pins;

// The tests read this tree to see how far a preparation got: it is absent while the inner daemon
// has not answered, and bin/act appears only once an archive has been accepted.
const std::string kRoot = "/var/lib/docker/vorn-ci";
const std::string kState = "/var/lib/docker/vorn-standin/state";
const std::string kToolData = "/var/lib/docker/volumes/act-toolcache/_data";

class CiPrepare : public StandinEngineTest {
 protected:
  // An empty optional stands for having no recorded act release, which the preparation must
  // refuse.
  eng::Result<void> prepare_engine(std::optional<eng::ActRelease> act = eng::builtin_act_release()) {
    return run(backend.prepare_engine(engine, std::move(act)));
  }
  // Only the snapshot and the event are passed on; an overlay is picked up from beside the
  // snapshot, as run_dir / "overlay".
  eng::Result<void> prepare_run(const std::filesystem::path& run_dir) {
    return run(backend.prepare_run(engine, run_dir / "source", run_dir / "event.json"));
  }
  // A file of the stand-ins' state ("" when missing).
  std::string state(const std::string& file) { return sh("cat " + kState + "/" + file + " 2>/dev/null || :").out; }
  // The archive's own digest is part of its name, so an archive for another pin gets another file.
  // The name proves nothing about the content, which is why the tests also run sha256sum on it.
  static std::string act_archive() {
    return "/vorn/cache/tools/act-0.2.89-quor.2-" + std::string(cipins::act_release()->archive_sha256) + ".tgz";
  }
  static std::string act_url() {
    return std::string(cipins::act_release()->download_host) + "/" + std::string(eng::kActReleasePath);
  }
  static std::string tag() { return *cipins::runner_tag(); }
  // A run directory on the host: its snapshot with one file, its event.
  std::filesystem::path run_dir(const std::string& name) {
    // The run's name becomes the content of both files, without a trailing newline, so a test can
    // tell which run's inputs are in the engine. No overlay is made here; tests that need one add
    // it.
    auto d = dir.path() / name;
    std::filesystem::create_directories(d / "source" / "sub");
    std::ofstream(d / "source" / "sub" / "b.txt") << name;
    std::ofstream(d / "event.json") << "{\"run\":\"" << name << "\"}";
    return d;
  }
  eng::DockerActBackend backend{vorn_engine::DockerEngine::from_parts(fake_docker(), {})};
  vorn_test::TempDir dir;
};

TEST_F(CiPrepare, ReadyOnTheThirdProbeThenTakesActAndTheRunnerImageFromTheCache) {
  control("info_ok_after=3");
  const auto start = std::chrono::steady_clock::now();
  auto first = prepare_engine();
  ASSERT_TRUE(first) << first.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  // The count shows that probing stops at the first success, and the time bound above shows that
  // the probes are spaced out instead of following each other at once.
  EXPECT_EQ(state("info.count"), "3\n");
  EXPECT_EQ(state("downloads.log"), act_url() + "\n");
  // The commands are chained with &&, so a digest that does not match leaves the output empty and
  // fails the comparison. sha256sum -c needs the two spaces between digest and path.
  EXPECT_EQ(sh("echo '" + std::string(cipins::act_release()->archive_sha256) + "  " + act_archive() +
               "' | sha256sum -c - >/dev/null && cd " + kRoot + " && ls && bin/act --version")
                .out,
            "artifacts\nbin\nhome\noverlay\nsrc\ntmp\nact version 0.2.89-quor.2\n");
  EXPECT_EQ(sh("test -s " + eng::runner_tar(tag())).status, 0) << "the pulled runner image is saved on the cache volume";

  // The inner daemon forgets everything: the next preparation downloads
  // nothing and loads the saved image instead of pulling it.
  ASSERT_EQ(sh("rm -rf " + kState).status, 0);
  auto again = prepare_engine();
  ASSERT_TRUE(again) << again.error();
  // The log was deleted together with the state, so an empty result means that nothing was
  // downloaded since then.
  EXPECT_EQ(state("downloads.log"), "");
  std::string key = tag();
  for (char& c : key)
    if (c == '/' || c == ':') c = '-';
  EXPECT_EQ(sh("ls " + kState + "/images").out, key + "\n");
}

TEST_F(CiPrepare, InnerDaemonThatNeverAnswersFailsAfterAMinute) {
  control("dockerd_ready_ms=never");
  ::usleep(300000);  // the inner daemon takes its readiness back
  // The clock starts after the sleep, so the 300 ms do not count towards the 60 s checked below.
  // This test takes at least a minute by design.
  const auto start = std::chrono::steady_clock::now();
  auto got = prepare_engine();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "nested engine did not become ready within 60s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60s);
  // Nothing is created in the engine before its inner daemon has answered.
  EXPECT_NE(sh("test -e " + kRoot).status, 0);
}

TEST_F(CiPrepare, RefusedArchitectureOrReleaseBeforeAnyDownload) {
  // A copy of the built-in release in which only the archive digest differs, so the last case
  // below is refused for its release and not for its architecture.
  auto other = *eng::builtin_act_release();
  other.archive_sha256 = std::string(64, '0');
  struct Case {
    const char* arch;
    std::optional<eng::ActRelease> act;
    std::string error;
  };
  // The message names the architecture in every row, even where the release is absent or has
  // another digest.
  const Case cases[] = {
      {"aarch64", eng::builtin_act_release(), "engine architecture aarch64 does not match the recorded act artifact"},
      {"amd64", std::nullopt, "engine architecture amd64 does not match the recorded act artifact"},
      {"x86_64", other, "engine architecture x86_64 does not match the recorded act artifact"},
  };
  for (const auto& c : cases) {
    control(std::string("arch=") + c.arch);
    auto got = prepare_engine(c.act);
    ASSERT_FALSE(got) << c.arch;
    EXPECT_EQ(got.error(), c.error);
    // Both checks run in each round, on the same engine: a refusal must leave neither a download
    // nor an installed program for the next case to trip over.
    EXPECT_EQ(state("downloads.log"), "") << c.arch;
    EXPECT_NE(sh("test -e " + kRoot + "/bin/act").status, 0) << c.arch;
  }
}

TEST_F(CiPrepare, CorruptArchiveIsReplacedOnlyByADownloadThatMatches) {
  // The junk sits under the name that carries the right digest, so a preparation that went by the
  // name alone would unpack it.
  put(act_archive(), "junk");
  control("corrupt=act");
  auto failed = prepare_engine();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("act install failed: ")) << failed.error();
  // The old file is still there because a download has to match its digest before it takes the
  // cached archive's place.
  EXPECT_EQ(sh("cat " + act_archive()).out, "junk");
  EXPECT_NE(sh("test -e " + kRoot + "/bin/act").status, 0);

  control("corrupt=none");
  auto repaired = prepare_engine();
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(sh("echo '" + std::string(cipins::act_release()->archive_sha256) + "  " + act_archive() +
               "' | sha256sum -c - >/dev/null")
                .status,
            0);
  // One entry comes from the failed attempt and one from the repair, since the state is not
  // cleared in between.
  EXPECT_EQ(state("downloads.log"), act_url() + "\n" + act_url() + "\n");
}

TEST_F(CiPrepare, InstalledActOfAnotherVersionIsRefused) {
  control("act_version=0.2.88");
  // The error quotes the whole line that act printed, but gives only the version part of what was
  // expected.
  EXPECT_EQ(prepare_engine().error(), "installed act reports \"act version 0.2.88\", expected 0.2.89-quor.2");
}

TEST_F(CiPrepare, RunnerImageIsLoadedAgainOnceWhenItIsNotThePinnedOne) {
  struct Case {
    std::string switches;
    std::string error;  // empty: prepared
    std::string fetches;
  };
  // Two fetches are the first load plus a single reload. With wrong-once the second image passes
  // and the preparation succeeds; in the other rows it is still wrong, and the error is reported
  // without a third fetch.
  const Case cases[] = {
      {"image_inspect=wrong-once", "", "2\n"},
      {"image_inspect=wrong", "runner image is not the pinned one: imported image execution config differs from pinned config",
       "2\n"},
      {"image_inspect=two", "runner image is not the pinned one: expected exactly one imported image", "2\n"},
      {"image_inspect=none", "runner image is not the pinned one: expected exactly one imported image", "2\n"},
  };
  for (const auto& c : cases) {
    // The state and the saved archive both go, so each case starts its count at zero and has to
    // fetch the image itself.
    ASSERT_EQ(sh("rm -rf " + kState + " " + eng::runner_tar(tag())).status, 0);
    control(c.switches);
    auto got = prepare_engine();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.switches << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.switches;
      EXPECT_EQ(got.error(), c.error) << c.switches;
    }
    EXPECT_EQ(state("fetch.count"), c.fetches) << c.switches;
  }

  // A load script that fails is not followed by the reload, which would
  // have deleted the archive.
  ASSERT_EQ(sh("rm -rf " + kState).status, 0);
  put(eng::runner_tar(tag()), "junk");
  control("pull=fail");
  auto failed = prepare_engine();
  ASSERT_FALSE(failed);
  // This prefix marks a script that failed, unlike "runner image is not the pinned one", which
  // reports an image that was loaded but did not pass the inspection.
  EXPECT_TRUE(failed.error().starts_with("runner image failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("stand-in docker: pull failed by its switch"), std::string::npos) << failed.error();
  EXPECT_EQ(sh("cat " + eng::runner_tar(tag())).out, "junk");
}

TEST_F(CiPrepare, RunInputsToolCacheAndStorage) {
  auto ready = prepare_engine();
  ASSERT_TRUE(ready) << ready.error();
  // A tool saved by an earlier engine seeds the tool volume.
  put("/vorn/cache/toolcache/seeded/1.0/x64/f", "seed");
  // The marker stands beside the x64 directory. The save script takes an entry as finished only
  // when it has such a marker, so the seed has the shape a real save leaves.
  put("/vorn/cache/toolcache/seeded/1.0/x64.complete", "");

  // No overlay beside the snapshot: none is copied, and the run goes on.
  auto first = run_dir("first");
  auto prepared = prepare_run(first);
  ASSERT_TRUE(prepared) << prepared.error();
  // None of the three files ends in a newline, so their contents run together in the expected
  // text. ls -A adds nothing for an empty overlay, and would show hidden names such as .github.
  EXPECT_EQ(sh("cat " + kRoot + "/src/sub/b.txt " + kRoot + "/event.json " + kToolData + "/seeded/1.0/x64/f && ls -A " +
               kRoot + "/overlay")
                .out,
            "first{\"run\":\"first\"}seed");
  const std::string tools = kToolData + "/vorn-runner-tools/" + std::string(eng::kRunnerToolsId);
  EXPECT_EQ(sh("test -f " + tools + "/.complete && " + tools + "/bin/gh --version").out,
            "gh version 2.102.0 (2026-01-01)\n");
  // One line each for powershell and gh. They are fetched by the preparation of the run: after
  // preparing the engine alone, the log holds only the act archive.
  EXPECT_EQ(sh("grep -c 'powershell\\|gh_' " + kState + "/downloads.log").out, "2\n");

  // A regular file named overlay is not copied either.
  auto second = run_dir("second");
  std::ofstream(second / "overlay") << "not a directory";
  prepared = prepare_run(second);
  ASSERT_TRUE(prepared) << prepared.error();
  // The second snapshot has replaced the first one, and the overlay directory is still empty.
  EXPECT_EQ(sh("cat " + kRoot + "/src/sub/b.txt && ls -A " + kRoot + "/overlay").out, "second");

  // The runner tools go back to the cache volume, and a fresh tool volume
  // is seeded with them: no second download.
  auto saved = run(backend.save_toolcache(engine));
  ASSERT_TRUE(saved) << saved.error();
  // The save has to come before this removal, or the tools would be lost. Clearing the log makes
  // the empty log below mean no download for the third run.
  ASSERT_EQ(sh("rm -rf " + kToolData + " " + kState + "/downloads.log").status, 0);
  auto third = run_dir("third");
  std::filesystem::create_directories(third / "overlay" / ".github" / "workflows");
  std::ofstream(third / "overlay" / ".github" / "workflows" / "ci.yml") << "on: push\n";
  prepared = prepare_run(third);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(state("downloads.log"), "");
  EXPECT_EQ(sh("test -f " + tools + "/.complete && cat " + kRoot + "/overlay/.github/workflows/ci.yml").out, "on: push\n");

  // The engine's storage as df reports it, through the shadow.
  auto usage = run(backend.storage_usage(engine));
  ASSERT_TRUE(usage) << usage.error();
  auto direct = vorn_service::ci::storage::StorageUsage::parse_df(sh("df -Pk /var/lib/docker", false).out);
  ASSERT_TRUE(direct) << direct.error();
  // Without this check, two totals of zero would pass as equal.
  EXPECT_GT(usage->total, 0u);
  // Only the totals are compared, because used and free space can change between the two df calls.
  EXPECT_EQ(usage->total, direct->total);
}

// Act itself, the stand-in act installed by the preparation, on a
// workflow copied in with its overlay.
class CiPreparedRun : public CiPrepare {
 protected:
  void SetUp() override {
    CiPrepare::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so it has to be
    // checked here before the engine is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto ready = prepare_engine();
    ASSERT_TRUE(ready) << ready.error();
  }
  // Prepares a run of a workflow whose job "fail" fails, with `scenario`
  // for the stand-in act.
  void prepare(const std::string& scenario) {
    auto d = run_dir("run");
    const std::string workflow = "on: push\njobs:\n  ok:\n    runs-on: ubuntu-latest\n    steps:\n    - run: echo hello\n"
                                 "  fail:\n    runs-on: ubuntu-latest\n    steps:\n    - run: exit 3\n";
    // The workflow goes into both trees, since execute() asks for the overlay's copy while the
    // snapshot holds the same file.
    for (const char* tree : {"source", "overlay"}) {
      std::filesystem::create_directories(d / tree / ".github" / "workflows");
      std::ofstream(d / tree / ".github" / "workflows" / "ci.yml") << workflow;
    }
    std::ofstream(d / "source" / ".vorn-standin-act") << scenario;
    auto prepared = prepare_run(d);
    ASSERT_TRUE(prepared) << prepared.error();
  }
  // Executes act and reads every line.
  std::pair<eng::Result<eng::ExecEnd>, std::vector<eng::EngineLine>> execute() {
    eng::ActInvocation inv;
    inv.event = "push";
    inv.workflow = ".github/workflows/ci.yml";
    inv.overlay_workflow = true;
    inv.cache_namespace = "ns";
    // The coroutine gets only a pointer to the fixture's backend, which stays valid because run()
    // returns after the coroutine has finished.
    return run(read_all(&backend, engine, std::move(inv)));
  }
  static hae::Async<std::pair<eng::Result<eng::ExecEnd>, std::vector<eng::EngineLine>>> read_all(
      const eng::DockerActBackend* backend, std::string engine, eng::ActInvocation inv) {
    hae::CancellationSource never;
    auto lines = hae::channel<eng::EngineLine>(512);
    // Execution runs as its own task so that the lines are read while act produces them; awaiting
    // it first would stall once the 512 slots were full. The sender is moved in, so the loop below
    // ends when the execution lets go of it.
    auto running =
        hae::spawn(backend->execute(std::move(engine), std::move(inv), 600s, never.token(), std::move(lines.first)));
    std::vector<eng::EngineLine> seen;
    for (;;) {
      auto receiving = lines.second.recv();
      auto line = co_await std::move(receiving);
      if (!line) break;
      // Keep the first bytes only: a flood would fill the memory.
      if (line->text.size() > 200) line->text.resize(200);
      // Lines past the first 10,000 are still received and then dropped, because a reader that
      // stopped would hold up the execution. Tests can find text only within the first 200 bytes
      // of these kept lines.
      if (seen.size() < 10000) seen.push_back(std::move(*line));
    }
    auto joining = running.join();
    auto joined = co_await std::move(joining);
    // A join has two layers: the task itself may fail, and its value is the Result of execute. The
    // first kind is turned into an error of the second, so callers check one place.
    if (!joined) co_return std::pair{eng::Result<eng::ExecEnd>(std::unexpected(std::string("execute task failed"))), seen};
    co_return std::pair{std::move(*joined), std::move(seen)};
  }
};

TEST_F(CiPreparedRun, JobListFailedJobExitsOneAndItsToolsAreSaved) {
  prepare("");
  auto listed = run(backend.list(engine, ".github/workflows/ci.yml"));
  ASSERT_TRUE(listed) << listed.error();
  auto jobs = vorn_service::ci::model::parse_act_list(*listed);
  // This has to be fatal, because jobs[1] is read next.
  ASSERT_EQ(jobs.size(), 2u) << *listed;
  EXPECT_EQ(jobs[1].job_id, "fail");

  auto [end, lines] = execute();
  ASSERT_TRUE(end) << end.error();
  // A failed job is a normal end and not an error: the Result holds act's own exit status 1, not
  // the 3 of the failing step.
  EXPECT_EQ(*end, eng::ExecEnd{eng::Exited{1}});
  bool hello = false, failed = false;
  for (const auto& l : lines) {
    // The needle leaves out the closing quote, so the message may go on after hello.
    hello = hello || l.text.find("\"msg\":\"hello") != std::string::npos;
    failed = failed || l.text.find("\"jobResult\":\"failure\"") != std::string::npos;
  }
  EXPECT_TRUE(hello && failed);
  auto saved = run(backend.save_toolcache(engine));
  ASSERT_TRUE(saved) << saved.error();
  // The pattern matches both marker forms, .complete inside an entry and x64.complete beside it,
  // and standin-* leaves out the runner tools that the preparation put into the same volume.
  EXPECT_EQ(sh("cd /vorn/cache/toolcache && find standin-* -name '*complete' | sort").out,
            "standin-deep/2.0.0/x64/.complete\nstandin-tool/1.0.0/x64.complete\n");
}

TEST_F(CiPreparedRun, OutputPastOneGibibyteFailsWithTheLimit) {
  // The flood is 26,258,176 bytes over the limit of 1,073,741,824. With exit=0 act itself would
  // report success, so the error can come only from the limit.
  prepare("flood=1100000000\nexit=0\ncache=0\n");
  auto [end, lines] = execute();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().starts_with("Docker CLI output exceeded 1073741824 bytes")) << end.error();
  // Lines that were sent before the limit was reached still get to the reader.
  EXPECT_FALSE(lines.empty());
}

}  // namespace
