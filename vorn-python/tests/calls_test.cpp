// The daemon call bridge: every row once against a real daemon (the
// test-only stand-in build), the failures a real daemon never gives through
// a frame-level fake endpoint, and the checks made before any contact.

#include "vorn_native/calls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "standin_daemon.hpp"
#include "vorn_service_test/scripted_daemon.hpp"
#include "vorn_test/support.hpp"

namespace vorn_native::calls {
namespace {

using namespace std::chrono_literals;

// `vorn daemon serve` of the stand-in build on a temporary state directory
// (the CI tests' daemon child), asked to shut down after the test and killed
// if it is still there.
class AgainstADaemon : public ::testing::Test {
 protected:
  // Makes the directories, starts the daemon and then polls, because a started process is not yet
  // one that answers. If it never does, its log becomes the failure message.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::permissions(dir_ / "state", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "ws");
    daemon_.emplace(state(), dir_ / "daemon.log");
    ASSERT_TRUE(ready()) << vorn_test::read_file(dir_ / "daemon.log");
  }
  // Runs after a failed SetUp as well, so the optional may be empty here.
  void TearDown() override {
    if (daemon_) {
      auto rt = hosket_api::async_engine::RuntimeBuilder::current_thread().enable_drivers().build();
      // The result is ignored on purpose: the daemon may already be gone, and the reset below
      // follows in either case.
      if (rt) (void)rt->block_on(client::Client(state()).shutdown_and_wait(30s));
    }
    daemon_.reset();
  }
  // True once the daemon answers a status request.
  bool ready() const {
    // Up to 600 tries with pauses of 50 ms make 30 seconds of sleep, plus the time the status
    // calls take themselves.
    for (int i = 0; i < 600; ++i) {
      if (vorn_native::calls::status(state())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::filesystem::path state() const { return dir_ / "state"; }
  std::filesystem::path ws() const { return dir_ / "ws"; }

  // Must stay ahead of daemon_: members are destroyed in reverse order, so the directory outlives
  // the daemon that works in it.
  vorn_test::TempDir dir_;
  std::optional<engine_test::Daemon> daemon_;
};

// One test walks through the whole table in order, since the later steps use the job ids returned
// by the earlier ones and all share one daemon.
TEST_F(AgainstADaemon, EveryRowOnce) {
  auto s = vorn_native::calls::status(state());
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_FALSE(s->registry_id.empty());
  auto d = doctor(state());
  ASSERT_TRUE(d) << d.error().display();
  // doctor succeeds even when no daemon answers, so success alone proves nothing; the field has to
  // be looked at.
  EXPECT_NE(d->daemon, "unavailable");
  auto jobs = jobs_json(state());
  ASSERT_TRUE(jobs) << jobs.error().display();
  // Parsing and dumping again must change nothing, which shows that the text is already compact
  // and sorted.
  EXPECT_EQ(nlohmann::json::parse(*jobs).dump(), *jobs);

  // 64 is the largest limit the client accepts for these pages.
  EXPECT_TRUE(registry_resources(state(), 0, 64));
  EXPECT_TRUE(setup_ensure_events(state(), 0, 64));
  auto gc = setup_gc_preview(state(), ws(), 0, 64);
  ASSERT_TRUE(gc) << gc.error().display();
  // A fresh state directory has nothing to collect, so the page must be empty and not merely
  // present.
  EXPECT_TRUE(gc->candidates.empty());
  EXPECT_TRUE(setup_reconcile_preview(state(), ws(), 0, 64));
  EXPECT_TRUE(manifest_volume_gc_preview(state(), ws(), 0, 64));
  EXPECT_TRUE(manifest_volume_release_preview(state(), ws(), 0, 64));
  auto done = setup_done(state(), ws());
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->uses, 0u);

  // Tokens that are none of a preview's go nowhere.
  EXPECT_TRUE(setup_gc_apply(state(), ws(), "x").error().is_protocol("invalid setup gc candidate"));
  EXPECT_TRUE(setup_stop_retired(state(), ws(), "x").error().is_protocol("invalid setup retired stop request"));
  EXPECT_TRUE(setup_reconcile_repair_missing(state(), ws(), "x")
                  .error()
                  .is_protocol("invalid setup reconcile repair candidate"));
  EXPECT_TRUE(manifest_volume_gc_apply(state(), ws(), "x").error().is_protocol("invalid manifest volume gc candidate"));
  EXPECT_TRUE(manifest_volume_release_apply(state(), ws(), "x")
                  .error()
                  .is_protocol("invalid manifest volume release candidate"));

  // Submissions answer once queued; the jobs then run (and fail) on their own.
  const auto doc = ws() / "setup.toml";
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before any job can read it.
  std::ofstream(doc) << "not a setup document\n";
  using P = wire::SetupPolicy;
  // The braces fill the request in field order: workspace, config, policy, deadline, output limit.
  // The task requests put the task name before the deadline.
  auto prepared = submit_setup_prepare(state(), {ws(), doc.string(), P::Refresh, 5s, 4096});
  ASSERT_TRUE(prepared) << prepared.error().display();
  auto task = submit_setup_task(state(), {ws(), doc.string(), P::Refresh, "t", 5s, 4096});
  ASSERT_TRUE(task) << task.error().display();
  // Two submissions must give two jobs, even for the same workspace and document.
  EXPECT_NE(*task, *prepared);
  EXPECT_TRUE(submit_setup_ensure(state(), {ws(), doc.string(), P::Refresh, 5s, 4096}));
  EXPECT_TRUE(submit_setup_app_task(state(), {ws(), doc.string(), P::Refresh, "t", 5s, 4096}));
  // The manifest named here is never written to the workspace; the answer only says that the job
  // was queued.
  EXPECT_TRUE(submit_manifest_ensure(state(), {ws(), "vorn.toml", "web", 5s, 4096}));
  EXPECT_TRUE(submit_manifest_converge(state(), {ws(), "vorn.toml", 5s, 4096}));
  EXPECT_TRUE(submit_manifest_app_task(state(), {ws(), "vorn.toml", "web", "t", 5s, 4096}));

  // Asks by the returned id, which proves that the number is a real job id and not just a success
  // flag.
  auto js = job_status(state(), *prepared);
  ASSERT_TRUE(js) << js.error().display();
  EXPECT_EQ(js->id, *prepared);
  EXPECT_TRUE(job_logs(state(), *prepared, 0, 64));
  // A job that already ended is refused; one still queued is cancelled.
  auto cancelled = cancel_job(state(), *task);
  // Either outcome is right, because the job runs on its own and may have ended by now. The error
  // is displayed only if the check fails, when the result does hold one.
  EXPECT_TRUE(cancelled || cancelled.error().is_protocol("daemon error")) << cancelled.error().display();
  auto adopted = setup_adopt(state(), {ws(), doc.string(), P::Refresh, 5s, 4096, true});
  // The document is no setup: the daemon refuses the adoption as a whole.
  ASSERT_FALSE(adopted);
  // It must be the daemon's answer; an Io or Deadline error would also be a failure but would not
  // show a refusal.
  EXPECT_TRUE(adopted.error().is<Error::Protocol>()) << adopted.error().display();
}

// ---- what only a fake endpoint gives ------------------------------------------------------

TEST(FakeEndpoint, AReplyOfAnotherKindIsTheRowsText) {
  vorn_test::TempDir dir;
  // Each request is answered with a status code, which none of the five calls below expects. Each
  // must name its own row in the error, so a mix-up between rows would show.
  vorn_service_test::ScriptedDaemon peer(dir.path(), vorn_service_test::answer_code(wire::code::kStatus));
  EXPECT_TRUE(job_status(dir.path(), 1).error().is_protocol("unexpected job status response"));
  EXPECT_TRUE(cancel_job(dir.path(), 1).error().is_protocol("unexpected job cancel response"));
  EXPECT_TRUE(doctor(dir.path()).error().is_protocol("unexpected doctor response"));
  EXPECT_TRUE(setup_done(dir.path(), dir.path()).error().is_protocol("unexpected setup done response"));
  EXPECT_TRUE(jobs_json(dir.path()).error().is_protocol("unexpected jobs response"));
}

TEST(FakeEndpoint, RefusalsCarryNoDetail) {
  vorn_test::TempDir dir;
  {
    // The inner block ends this endpoint before the next one is set up on the same directory.
    vorn_service_test::ScriptedDaemon peer(dir.path(), vorn_service_test::answer_code(wire::code::kFailed));
    EXPECT_TRUE(vorn_native::calls::status(dir.path()).error().is_protocol("daemon error"));
    EXPECT_TRUE(registry_resources(dir.path(), 0, 1).error().is_protocol("daemon error"));
  }
  vorn_service_test::ScriptedDaemon peer(dir.path(),
                                         vorn_service_test::answer_code(wire::code::kUnknownOperation));
  // An operation the daemon does not know keeps a text of its own and is not folded into "daemon
  // error".
  EXPECT_TRUE(vorn_native::calls::status(dir.path()).error().is_protocol("unknown operation"));
}

TEST(FakeEndpoint, SilenceIsADeadlineAndTheDoctorsUnavailableReport) {
  vorn_test::TempDir dir;
  // The peer accepts and says nothing. Connections are served side by side, so one that is still
  // held open by the first call does not keep out the next.
  vorn_service_test::ScriptedDaemon peer(dir.path(), vorn_service_test::silence(),
                                         vorn_service_test::ScriptedDaemon::Connections::Concurrent);
  const auto start = std::chrono::steady_clock::now();
  auto s = vorn_native::calls::status(dir.path());
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is<Error::Deadline>()) << s.error().display();
  // Only a lower bound is tested, which shows that the call did wait before giving up; an upper
  // bound would fail on a slow machine.
  EXPECT_GE(spent, 2900ms);
  auto d = doctor(dir.path());
  ASSERT_TRUE(d);
  // The same silence that makes status fail is a normal result for doctor: it returns the report
  // for an unavailable daemon.
  EXPECT_EQ(*d, client::DoctorReport::daemon_unavailable());
}

TEST(FakeEndpoint, JobsViewIsWrittenAgainWithSortedKeys) {
  vorn_test::TempDir dir;
  auto view = [](std::string text) {
    // text is captured by value because the handler runs after view has returned.
    return [text](int fd) {
      (void)vorn_service_test::read_request(fd);
      auto reply = wire::reply_with_code(wire::code::kJobsView);
      reply.set_jobs_json(text);
      vorn_service_test::send_all(fd, vorn_service_test::reply_bytes(reply));
    };
  };
  {
    // The input has stray spaces, a line break and unsorted keys at two levels, so the expected
    // text shows that nested objects are sorted too while the array keeps its order.
    vorn_service_test::ScriptedDaemon peer(dir.path(), view(" { \"b\" : 1 ,\n \"a\": [ 2, {\"z\":0,\"y\":1} ] } "));
    auto jobs = jobs_json(dir.path());
    ASSERT_TRUE(jobs) << jobs.error().display();
    EXPECT_EQ(*jobs, R"({"a":[2,{"y":1,"z":0}],"b":1})");
  }
  vorn_service_test::ScriptedDaemon peer(dir.path(), view("{not json"));
  // Broken JSON must come back as an error value and must not escape as an exception.
  EXPECT_TRUE(jobs_json(dir.path()).error().is_protocol("malformed jobs view"));
}

// ---- checks made before any contact ---------------------------------------------------------

TEST(LocalChecks, RefusedBeforeAnyConnection) {
  vorn_test::TempDir dir;
  // The endpoint is there only to count connections. It would answer each request with a failure,
  // so a check that came too late would also show a different text.
  vorn_service_test::ScriptedDaemon peer(dir.path(), vorn_service_test::answer_code(wire::code::kFailed));
  const Path ws = dir.path();
  // The calls return different Result types; err reduces each to an optional error so that they
  // fit one table.
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> call;
    std::string text;
  };
  auto err = [](auto r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  // The byte 0xff cannot occur in UTF-8, so this path cannot be put into a request as text.
  const Path bad_ws = std::string("/w\xff");
  // The limits sit just outside the range 1 to 64. Rows with an empty workspace use a valid limit
  // of 1, so that only the workspace can be refused.
  const Case cases[] = {
      {"registry 0", [&] { return err(registry_resources(ws, 0, 0)); }, "invalid registry page limit"},
      {"registry 65", [&] { return err(registry_resources(ws, 0, 65)); }, "invalid registry page limit"},
      {"events 65", [&] { return err(setup_ensure_events(ws, 0, 65)); }, "invalid registry page limit"},
      {"gc preview 0", [&] { return err(setup_gc_preview(ws, ws, 0, 0)); }, "invalid registry page limit"},
      {"gc preview empty", [&] { return err(setup_gc_preview(ws, "", 0, 1)); }, "invalid setup gc preview workspace"},
      {"reconcile empty", [&] { return err(setup_reconcile_preview(ws, "", 0, 1)); },
       "invalid setup reconcile preview workspace"},
      {"volume empty", [&] { return err(manifest_volume_gc_preview(ws, "", 0, 1)); },
       "invalid manifest volume gc preview workspace"},
      {"release empty", [&] { return err(manifest_volume_release_preview(ws, "", 0, 1)); },
       "invalid manifest volume release preview workspace"},
      {"apply empty", [&] { return err(setup_gc_apply(ws, "", "sgc1-00")); }, "invalid setup gc apply request"},
      {"setup not utf-8",
       [&] { return err(submit_setup_prepare(ws, {bad_ws, "setup.toml", wire::SetupPolicy::Refresh, 1s, 1})); },
       "setup workspace is not UTF-8"},
      {"manifest not utf-8", [&] { return err(submit_manifest_converge(ws, {bad_ws, "vorn.toml", 1s, 1})); },
       "manifest workspace is not UTF-8"},
      {"done missing", [&] { return err(setup_done(ws, ws / "missing")); },
       "setup done workspace cannot be canonicalized"},
  };
  for (const auto& c : cases) {
    auto e = c.call();
    // Stops here if the call succeeded, since the next line reads the error.
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(e->is_protocol(c.text)) << c.name << ": " << e->display();
  }
  // An existing path that is a plain file passes canonicalization and must be caught by a separate
  // test for a directory.
  std::ofstream(dir / "file") << "x";
  EXPECT_TRUE(setup_done(ws, dir / "file").error().is_protocol("setup done workspace is not a directory"));
  // The proof for the whole test: not one of the refused calls got as far as the socket.
  EXPECT_EQ(peer.connections(), 0);
}

TEST(LocalChecks, SetupDoneSendsTheCanonicalPath) {
  vorn_test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // Declared before the peer, along with sent, so that both outlive the handler that refers to
  // them.
  std::mutex m;
  std::string sent;
  vorn_service_test::ScriptedDaemon peer(dir.path(), [&](int fd) {
    const std::string bytes = vorn_service_test::read_request(fd);
    auto decoded = hosket_api::daemon_frame_v1::DaemonFrameCodec{}.decode(bytes);
    // If the frame or the request cannot be decoded, sent stays empty and the comparison at the
    // end fails, while the reply still goes out and the call does not hang.
    if (decoded && *decoded) {
      auto request = wire::decode_request((*decoded)->frame.payload);
      std::lock_guard lock(m);
      if (request) sent = request->workspace();
    }
    auto reply = wire::reply_with_code(wire::code::kSetupDone);
    vorn_service_test::send_all(fd, vorn_service_test::reply_bytes(reply));
  });
  auto done = setup_done(dir.path(), dir / "link");
  ASSERT_TRUE(done) << done.error().display();
  // The handler does not run on this thread, which was blocked in setup_done, so the text is read
  // under the same lock.
  std::lock_guard lock(m);
  // Compares with the canonical form of the target, because the temporary directory may itself lie
  // behind a symbolic link.
  EXPECT_EQ(sent, std::filesystem::canonical(dir / "real").string());
}

}  // namespace
}  // namespace vorn_native::calls
