// The setup steps against an in-memory engine: what preparation, ensure,
// adoption and the task runs ask Docker, and how they read its answers, with
// every answer scripted and no Docker engine. The Docker adapter's own
// behaviour is covered by the real-engine tests.

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_setup/ensure.hpp"
#include "vorn_setup/plan.hpp"
#include "vorn_setup/prepare.hpp"
#include "vorn_setup/task.hpp"
#include "vorn_test/support.hpp"

namespace vorn_setup {
namespace {

namespace ae = hosket_api::async_engine;
using json = nlohmann::json;
using EnsureAnswer = std::expected<SetupEnsureResponse, CommandError>;
using Kind = SetupEnsureResponse::Kind;

// Wraps a value that is already known as an awaitable operation. The parameter is taken by value,
// so it lives in the coroutine's frame until the result is collected, however late that is.
template <class T>
Async<T> ready(T value) {
  co_return value;
}

// Sets the three parts of a command's outcome that the scripts vary; whatever else CommandResult
// holds keeps its default.
CommandResult result(std::int32_t status, std::string out, std::string err = {}) {
  CommandResult r;
  r.status = status;
  r.stdout = std::move(out);
  r.stderr = std::move(err);
  return r;
}

// The failure a command gets when its script has run out. Several tables below leave a command
// unscripted on purpose and expect this text in the resulting message, so it doubles as the case
// of a Docker client that cannot be started.
CommandError unscripted() {
  return CommandError::spawn(vorn_base::IoError::custom(vorn_base::IoErrorKind::Other, "unscripted command"));
}

// One command as the engine got it.
struct Received {
  std::vector<std::string> args;
  CommandLimits limits;
  bool cancelled = false;  // whether the run's cancellation had fired
};

// The commands' name: the first two arguments, or the first of "build" and
// "run".
std::string key_of(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  // For example image pull -- REF is filed under "image pull", while build --provenance=false is
  // filed under "build", since its second word is a flag and no part of the name. A lone word is
  // its own name.
  if (args[0] == "build" || args[0] == "run" || args.size() < 2) return args[0];
  return args[0] + " " + args[1];
}

// An in-memory engine behind all four setup engine interfaces. Answers are
// scripted per command name and taken in order; every command is recorded.
// A command nobody scripted is answered with a spawn failure.
class ScriptedEngine final : public SetupImageEngine,
                             public SetupEnsureEngine,
                             public SetupTaskEngine,
                             public SetupAppTaskEngine {
 public:
  // Answers of one name queue up and are handed out first in, first out, so a command that runs
  // twice, such as the exec and the stop of an app task, is scripted by two calls in that order.
  void answer(const std::string& key, RunResult r) { runs_[key].push_back(std::move(r)); }
  // Ensure steps have a map of their own because their answer type differs. The two maps do not
  // see each other: an "image inspect" scripted with answer serves the preparation, and one
  // scripted with answer_step serves the ensure, even when one engine plays both parts.
  void answer_step(const std::string& key, EnsureAnswer a) { steps_[key].push_back(std::move(a)); }
  // Runs `then` while the engine serves a command of that name.
  void during(const std::string& key, std::function<void()> then) { during_[key] = std::move(then); }
  const std::vector<Received>& received() const { return received_; }
  // The names of the commands in the order they arrived, for tests that care about the sequence of
  // steps and not about each argument.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& r : received_) out.push_back(key_of(r.args));
    return out;
  }

  // The command is recorded and its answer taken when stream is called, not when the returned
  // operation is awaited. The event sender is ignored, so a scripted command produces no events.
  Async<RunResult> stream(SetupImageCommand command, CommandLimits limits, std::optional<CancellationToken> cancel,
                          EventSender) const override {
    return ready(run(docker_args(command), limits, cancel));
  }
  // Does the work of run for the other answer type. Hooks set with during are not looked at here,
  // so they fire for the image and task commands but not for ensure steps.
  Async<EnsureAnswer> stream(SetupEnsureCommand command, CommandLimits limits,
                             std::optional<CancellationToken> cancel, EventSender) const override {
    const auto args = docker_args(command);
    record(args, limits, cancel);
    // Indexing the map creates an empty queue for a name nobody scripted, which then counts as
    // having no answer left.
    auto& queue = steps_[key_of(args)];
    if (queue.empty()) return ready(EnsureAnswer(std::unexpected(unscripted())));
    EnsureAnswer a = std::move(queue.front());
    queue.pop_front();
    return ready(std::move(a));
  }
  Async<RunResult> stream(SetupTaskCommand command, CommandLimits limits, std::optional<CancellationToken> cancel,
                          EventSender) const override {
    return ready(run(command.docker_args(), limits, cancel));
  }
  // The command is a variant, the exec or the stop that may follow it. Both are filed under
  // "container exec", so a test tells them apart by position and arguments.
  Async<RunResult> stream(SetupAppTaskCommand command, CommandLimits limits, std::optional<CancellationToken> cancel,
                          EventSender) const override {
    return ready(run(std::visit([](const auto& c) { return c.docker_args(); }, command), limits, cancel));
  }

 private:
  void record(const std::vector<std::string>& args, CommandLimits limits,
              const std::optional<CancellationToken>& cancel) const {
    // The cancellation is sampled at this moment, so the record tells what the command faced when
    // it arrived and does not change if the token fires later. A missing token counts as not
    // cancelled.
    received_.push_back(Received{args, limits, cancel && cancel->is_cancelled()});
  }
  // The order matters: the command is recorded, then the hook runs, then the answer is taken. A
  // hook therefore acts while the command is being served, before the caller has its result, and
  // it fires even for a command that has no answer.
  RunResult run(std::vector<std::string> args, CommandLimits limits, const std::optional<CancellationToken>& cancel) const {
    record(args, limits, cancel);
    if (auto hook = during_.find(key_of(args)); hook != during_.end()) hook->second();
    auto& queue = runs_[key_of(args)];
    if (queue.empty()) return std::unexpected(unscripted());
    RunResult r = std::move(queue.front());
    queue.pop_front();
    return r;
  }

  // The engine interfaces declare stream as const, yet serving a command uses up an answer and
  // adds a record, so these three members are mutable. The hooks are merely looked up and need not
  // be.
  mutable std::map<std::string, std::deque<RunResult>> runs_;
  mutable std::map<std::string, std::deque<EnsureAnswer>> steps_;
  mutable std::vector<Received> received_;
  std::map<std::string, std::function<void()>> during_;
};

// The image digest, the image's identity and the container's id use three different letters, so a
// value that ends up in the wrong place fails a comparison and does not pass by chance.
const std::string kImage = "127.0.0.1:5055/app@sha256:" + std::string(64, 'a');
const std::string kImageId = "sha256:" + std::string(64, 'b');
const std::string kContainerId = std::string(64, 'c');

class StepsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / "ws"); }

  // Writes a document and plans it through the real planner. The app text is pasted into the [app]
  // table and must end with a newline, because the [[app.mount]] header follows it directly. Each
  // call overwrites the same setup.toml. Every plan gets one mount at /w and one task named hello,
  // which later tests rely on.
  SetupPlan plan(const std::string& app, std::optional<std::filesystem::path> workspace = std::nullopt) {
    std::ofstream(dir_ / "setup.toml") << "version = 1\n[app]\n" << app << "[[app.mount]]\nsource = \".\"\ntarget = \"/w\"\n"
                                       << "[task.hello]\ncommand = \"echo hi\"\n";
    // Planning runs in full here, and no engine is passed to it, so a test's engine records
    // nothing until the step under test begins.
    auto planned = rt_.block_on(plan_setup(SetupPlanRequest{dir_ / "state", workspace.value_or(dir_ / "ws"),
                                                            (dir_ / "setup.toml").string(),
                                                            SetupAcquisitionPolicy::OnlineRefresh}));
    EXPECT_TRUE(planned) << planned.error().message();
    return *planned;
  }
  SetupPlan pinned() { return plan("image = \"" + kImage + "\"\n"); }
  // What preparing a pinned plan has to produce. The ensure and task tests use it directly and so
  // skip the preparation, whose result PinnedImageIsPulledThenItsIdentityRead compares with this
  // same value.
  PreparedImage image_of(const SetupPlan& p) {
    return PreparedImage{PreparedImageKind::Pulled, kImage, p.content_sha256, kImage, kImageId};
  }
  // The pinned plan, the image prepared for it, and the container profile
  // derived from both for the test's workspace.
  struct PinnedProfile {
    SetupPlan plan;
    PreparedImage image;
    std::expected<DerivedEnsure, SetupEnsureError> profile;
  };
  PinnedProfile pinned_profile() {
    SetupPlan p = pinned();
    PreparedImage image = image_of(p);
    // The profile must be derived before the return statement moves the plan and the image away.
    auto profile = derive_creation(p, dir_ / "ws", image);
    return {std::move(p), std::move(image), std::move(profile)};
  }

  // An empty owner_registry means a build gets no registry tag of its own. The budget is in bytes
  // of output, and one budget covers the pull or build together with the inspection after it.
  std::expected<PreparedImage, SetupPrepareError> prepare(const ScriptedEngine& engine, const SetupPlan& p,
                                                          std::uint64_t budget, CancellationToken token = {},
                                                          std::string owner_registry = {}) {
    auto [first_sender, rx] = ae::channel<vorn_engine::EngineEvent>(16);
    EventSender tx = std::move(first_sender);  // every sender goes before the receiver
    auto op = prepare_setup_image(engine, p, token, tx, budget, std::chrono::seconds(60), std::move(owner_registry));
    return rt_.block_on(std::move(op));
  }
  std::expected<SetupEnsureResult, SetupEnsureError> ensure(const ScriptedEngine& engine, bool adopt, const SetupPlan& p,
                                                            const PreparedImage& image, std::uint64_t budget = 1 << 20,
                                                            CancellationToken token = {},
                                                            std::optional<std::filesystem::path> workspace = std::nullopt) {
    auto [first_sender, rx] = ae::channel<vorn_engine::EngineEvent>(16);
    EventSender tx = std::move(first_sender);  // every sender goes before the receiver
    // The request holds plain pointers to the plan and the image, so both have to outlive the
    // operation. They do, because block_on returns only once it has finished.
    SetupEnsureRequest request{workspace.value_or(dir_ / "ws"), budget, std::chrono::seconds(60), &p, &image, token, tx};
    // One helper drives both entry points, so a test can put the same container before an ensure,
    // which may create and start, and before an adoption, which may do neither.
    auto op = adopt ? adopt_setup_app(engine, std::move(request)) : ensure_setup_app(engine, std::move(request));
    return rt_.block_on(std::move(op));
  }

  // The runtime is declared after the directory and is therefore destroyed first, so nothing it
  // runs can outlast the files.
  vorn_test::TempDir dir_;
  ae::Runtime rt_ = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
};

// ---- preparation -------------------------------------------------------------------

TEST(StableIdentity, OnlyOneCanonicalIdentity) {
  const std::string id = "sha256:" + std::string(64, 'e');
  struct Case {
    std::string bytes;
    bool stable;
  };
  // White space around the identity is tolerated, as the command line client ends its output with
  // a newline. Upper-case digits, 63 digits, two identities, empty output and a stray byte that is
  // not valid text are each refused, even though some of them contain a good identity.
  const Case cases[] = {
      {id, true},
      {"\n " + id + "\n", true},
      {"sha256:" + std::string(64, 'E'), false},
      {"sha256:" + std::string(63, 'e'), false},
      {id + "\n" + id, false},
      {"", false},
      {id + "\xff", false},
  };
  for (const auto& c : cases) {
    auto got = stable_identity(c.bytes);
    EXPECT_EQ(got.has_value(), c.stable) << c.bytes;
    if (got) {
      // The result is the trimmed identity, so the second case gives back the same string as the
      // first.
      EXPECT_EQ(*got, id);
    }
  }
}

TEST_F(StepsTest, PinnedImageIsPulledThenItsIdentityRead) {
  const SetupPlan p = pinned();
  ScriptedEngine engine;
  engine.answer("image pull", result(0, "pulled\n"));
  engine.answer("image inspect", result(0, kImageId + "\n"));
  auto prepared = prepare(engine, p, 1000);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(*prepared, image_of(p));
  ASSERT_EQ(engine.received().size(), 2u);
  // The double dash ends Docker's options, so whatever follows it is read as a reference and not
  // as a flag.
  EXPECT_EQ(engine.received()[0].args, (std::vector<std::string>{"image", "pull", "--", kImage}));
  EXPECT_EQ(engine.received()[1].args,
            (std::vector<std::string>{"image", "inspect", "--format", "{{.Id}}", "--", kImage}));
  // One budget for both steps: the inspection gets what the pull left.
  EXPECT_EQ(engine.received()[0].limits.max_bytes, 1000u);
  // The pull printed "pulled" and a newline, 7 bytes, so 993 of the 1000 are left.
  EXPECT_EQ(engine.received()[1].limits.max_bytes, 1000u - 7u);
}

TEST_F(StepsTest, InlineDockerfileIsBuiltInItsAssetDirectory) {
  // The doubled backslash leaves an escape for the TOML parser to turn into the newline, so the
  // Dockerfile's text is one line, FROM scratch.
  const SetupPlan p = plan("dockerfile = \"FROM scratch\\n\"\n");
  ASSERT_TRUE(p.asset_root);
  // The tag follows from the content hash alone, so the same document gives the same tag in any
  // state directory. That is why a registry needs a tag of its own.
  const std::string tag = "vorn-setup:" + p.content_sha256;
  ScriptedEngine engine;
  engine.answer("build", result(0, ""));
  engine.answer("image inspect", result(0, kImageId));
  auto prepared = prepare(engine, p, 1000);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->kind, PreparedImageKind::Built);
  EXPECT_EQ(prepared->reference, tag);
  // The Dockerfile and the context are given as relative paths, so the command depends on being
  // run in the right directory and its arguments name no staged copy.
  EXPECT_EQ(engine.received()[0].args,
            (std::vector<std::string>{"build", "--provenance=false", "--tag", tag, "--file", "Dockerfile", "."}));

  // A build for a registry carries that registry's own tag too, and its
  // identity is read through that tag: another state directory's build of
  // the same document moves only the shared one.
  const std::string registry = "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f21";
  ScriptedEngine owned;
  owned.answer("build", result(0, ""));
  owned.answer("image inspect", result(0, kImageId));
  auto built = prepare(owned, p, 1000, {}, registry);
  ASSERT_TRUE(built) << built.error().message();
  // The reference reported to the caller stays the shared tag, though the identity below is read
  // through the registry's.
  EXPECT_EQ(built->reference, tag);
  EXPECT_EQ(owned.received()[0].args, (std::vector<std::string>{"build", "--provenance=false", "--tag", tag, "--tag",
                                                                tag + "." + registry, "--file", "Dockerfile", "."}));
  EXPECT_EQ(owned.received()[1].args,
            (std::vector<std::string>{"image", "inspect", "--format", "{{.Id}}", "--", tag + "." + registry}));
  // Only a canonical lower-case identifier makes a tag.
  for (const char* bad : {"", "0B3C6A7E-1F2D-4C5B-9A8E-7D6C5B4A3F21", "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f2",
                          "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f2:", "0b3c6a7e1f2d-4c5b-9a8e-7d6c5b4a3f21-"})
    EXPECT_EQ(owner_image_tag(tag, bad), std::nullopt) << bad;

  // The build reads a staged copy, which is gone once the preparation has
  // returned, whether the build and the inspection succeeded or not.
  const auto copies = [&] {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // The error_code forms keep a missing build-contexts directory from throwing; it lists as
    // empty, which is what the checks want when no copy is left.
    for (std::filesystem::directory_iterator it(p.asset_root->parent_path().parent_path() / "build-contexts", ec), end;
         !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    return out;
  };
  // Two preparations have already succeeded by now, so this covers their copies as well.
  EXPECT_TRUE(copies().empty());
  struct Case {
    std::string name;
    std::optional<RunResult> build, inspect;  // unscripted when absent
    bool prepared;
  };
  // Each row stops the preparation at a different point. Where the build fails, the inspection is
  // left unscripted because it should not be reached; in the last row it is unscripted so that it
  // is reached and cannot run. The staged copy has to be gone in every row.
  const Case cases[] = {
      {"both succeed", result(0, ""), result(0, kImageId), true},
      {"the build fails", result(1, "", "no"), std::nullopt, false},
      {"the inspection fails", result(0, ""), result(1, "", "no such image"), false},
      {"the inspection cannot run", result(0, ""), std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScriptedEngine staged;
    // Set from inside the hook, so the later check for 1 proves two things: that the build ran,
    // and that exactly one copy existed at that time. Had the hook not fired, the count would
    // still be 0.
    std::size_t during_build = 0;
    staged.during("build", [&] {
      const auto held = copies();
      during_build = held.size();
      // Guards the index into the list; any other count is reported by the check after the
      // preparation.
      if (held.size() == 1) {
        EXPECT_TRUE(std::filesystem::exists(held[0] / "context" / "Dockerfile")) << c.name;
      }
    });
    if (c.build) staged.answer("build", *c.build);
    if (c.inspect) staged.answer("image inspect", *c.inspect);
    auto got = prepare(staged, p, 1000);
    EXPECT_EQ(got.has_value(), c.prepared) << c.name;
    EXPECT_EQ(during_build, 1u) << c.name;
    EXPECT_TRUE(copies().empty()) << c.name;
  }

  // Assets that changed after planning are never built.
  std::ofstream(*p.asset_root / "Dockerfile", std::ios::app) << "RUN true\n";
  // This engine has no script, and the empty record shows that the changed assets were noticed
  // before Docker was asked for anything.
  ScriptedEngine untouched;
  auto changed = prepare(untouched, p, 1000);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), SetupPrepareError::Kind::AssetsChanged);
  EXPECT_TRUE(untouched.received().empty());
}

TEST_F(StepsTest, PreparationRefusalsAndFailures) {
  const SetupPlan good = pinned();
  // The plan is altered after planning, so it is the preparation's own check that has to refuse
  // it. The hash below is treated the same way: 64 characters, the right length, but in upper
  // case.
  SetupPlan dash = good;
  std::get<PlanPinnedImage>(dash.app_source).image = "-" + kImage;
  SetupPlan hash = good;
  hash.content_sha256 = std::string(64, 'A');
  // The commands field counts what reached the engine. It tells a plan refused up front, with 0,
  // from a failed first step, with 1, and a failed second step, with 2.
  struct Case {
    std::string name;
    const SetupPlan* plan;
    std::vector<std::pair<std::string, RunResult>> script;
    std::uint64_t budget;
    std::string message;
    std::size_t commands;
  };
  const std::string unstable_out = "not an identity";
  // A failed command is described by its standard error, trimmed, or by its standard output if
  // standard error is empty. In "budget", 6 bytes of output exceed a budget of 5. In "budget
  // across steps" the pull uses 4 of 20 bytes, so the inspection has 16 for an identity of 71
  // characters, and the error names the 16. "transport" scripts nothing, so its pull fails to
  // start.
  const std::vector<Case> cases = {
      {"dash", &dash, {}, 1000, "invalid setup image plan: pinned image is not canonical", 0},
      {"hash", &hash, {}, 1000, "invalid setup image plan: content hash is not canonical sha256 hex", 0},
      {"pull status", &good, {{"image pull", result(1, "out", " denied \n")}}, 1000, "Docker image pull failed: denied", 1},
      {"pull stdout", &good, {{"image pull", result(1, "only stdout")}}, 1000, "Docker image pull failed: only stdout", 1},
      {"inspect status",
       &good,
       {{"image pull", result(0, "")}, {"image inspect", result(1, "", "no such image")}},
       1000,
       "Docker image inspect failed: no such image",
       2},
      {"unstable",
       &good,
       {{"image pull", result(0, "")}, {"image inspect", result(0, unstable_out + "\n")}},
       1000,
       "Docker did not return a stable image identity for " + kImage + ": \"not an identity\"",
       2},
      {"budget", &good, {{"image pull", result(0, "123456")}}, 5,
       "setup image engine transport: " + CommandError::output_limit_exceeded(5).text(), 1},
      {"budget across steps",
       &good,
       {{"image pull", result(0, "1234")}, {"image inspect", result(0, kImageId)}},
       20,
       "setup image engine transport: " + CommandError::output_limit_exceeded(16).text(),
       2},
      {"cancelled", &good, {{"image pull", std::unexpected(CommandError::cancelled())}}, 1000,
       "setup image preparation was cancelled", 1},
      {"deadline", &good, {{"image pull", std::unexpected(CommandError::deadline_exceeded())}}, 1000,
       "setup image preparation exceeded its deadline", 1},
      {"transport", &good, {}, 1000, "setup image engine transport: " + unscripted().text(), 1},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine;
    // Copies each answer into the engine, so the table stays intact and every case starts with an
    // engine that has recorded nothing.
    for (const auto& [key, answer] : c.script) engine.answer(key, answer);
    auto prepared = prepare(engine, *c.plan, c.budget);
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error().message(), c.message) << c.name;
    EXPECT_EQ(engine.received().size(), c.commands) << c.name;
  }
}

TEST_F(StepsTest, CancelledPreparationStartsNothing) {
  const SetupPlan p = pinned();
  ae::CancellationSource source;
  // Cancelled before the preparation begins. The table above has the other path, where the engine
  // itself reports the cancellation after one command.
  source.cancel();
  ScriptedEngine engine;
  auto prepared = prepare(engine, p, 1000, source.token());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "setup image preparation was cancelled");
  EXPECT_TRUE(engine.received().empty());
}

// ---- ensure and adoption ----------------------------------------------------------------

const std::string kVolumePath = "/var/lib/docker/volumes/v/_data";

// The image's side of the comparison with a container. Its PATH and its command sh are the same
// values that container_document puts in for what a container inherits, so the two documents have
// to be changed together.
json image_document(const DerivedEnsure& p) {
  return json{{"Id", p.image_id},
              {"Config",
               {{"Env", json::array({"PATH=/usr/bin:/bin"})},
                {"Cmd", json::array({"sh"})},
                {"Entrypoint", nullptr},
                {"User", ""},
                {"WorkingDir", ""}}}};
}

// The labels come from the plan, and the mount point is the path that container_document gives as
// the source of a volume mount. If either differed, the two reports would no longer describe the
// same volume.
json volume_document(const SetupNamedVolume& v) {
  return json{{"Name", v.name}, {"Driver", "local"}, {"Scope", "local"}, {"Options", nullptr},
              {"Labels", v.labels}, {"Mountpoint", kVolumePath}};
}

// What Docker reports for a container created from `p`, exactly.
json container_document(const DerivedEnsure& p, bool running) {
  // The environment starts with the image's own PATH, followed by what the profile adds, because a
  // container reports both in one list.
  json env = json::array({"PATH=/usr/bin:/bin"});
  for (const auto& [k, v] : p.environment) env.push_back(k + "=" + v);
  json mounts = json::array();
  json requested = json::array();
  // A mount appears twice in Docker's report: in Mounts as it took effect, and in
  // HostConfig.Mounts as it was requested. The first says RW and the second ReadOnly, so the flag
  // is inverted in one of them.
  for (const auto& m : p.mounts) {
    mounts.push_back({{"Type", "bind"}, {"Source", m.source}, {"Destination", m.target}, {"RW", !m.read_only},
                      {"Propagation", "rprivate"}});
    requested.push_back({{"Type", "bind"}, {"Source", m.source}, {"Target", m.target}, {"ReadOnly", m.read_only}});
  }
  // For a volume the two lists differ in their source as well: the effective mount gives the path
  // on the host, the requested one gives the volume's name.
  for (const auto& v : p.volumes) {
    mounts.push_back({{"Type", "volume"}, {"Name", v.name}, {"Source", kVolumePath}, {"Destination", v.target},
                      {"RW", true}, {"Driver", "local"}});
    requested.push_back({{"Type", "volume"}, {"Source", v.name}, {"Target", v.target}});
  }
  // A profile with a command runs it through a login shell. Without one the container shows the
  // image's own command, here sh.
  const json cmd = p.command ? json(login_shell_args(*p.command)) : json::array({"sh"});
  return json{
      {"Id", kContainerId},
      {"Image", p.image_id},
      {"Name", "/" + p.name},
      {"State", {{"Running", running}}},
      {"Config",
       {{"Labels", p.labels},
        {"Tty", false},
        {"OpenStdin", false},
        {"StdinOnce", false},
        {"AttachStdin", false},
        {"Env", env},
        {"Cmd", cmd},
        {"Entrypoint", nullptr},
        {"User", ""},
        {"WorkingDir", p.workdir.value_or("")}}},
      {"HostConfig",
       {{"Privileged", false},
        {"NetworkMode", "bridge"},
        {"Binds", nullptr},
        {"VolumesFrom", nullptr},
        {"DeviceRequests", nullptr},
        {"SecurityOpt", nullptr},
        {"GroupAdd", nullptr},
        {"DeviceCgroupRules", nullptr},
        {"ReadonlyRootfs", false},
        {"PublishAllPorts", false},
        {"AutoRemove", false},
        {"CgroupnsMode", "private"},
        {"RestartPolicy", {{"Name", "no"}, {"MaximumRetryCount", 0}}},
        {"PidMode", ""},
        {"UTSMode", ""},
        {"UsernsMode", ""},
        {"IpcMode", "private"},
        {"Mounts", requested},
        {"VolumeDriver", ""},
        {"Tmpfs", nullptr},
        {"Devices", nullptr},
        {"CapAdd", nullptr},
        {"CapDrop", nullptr},
        {"PortBindings", json::object()}}},
      {"Mounts", mounts},
  };
}

// The three helpers build the answers an ensure step can give. This one is an inspection that
// found its object, with the document as standard output.
EnsureAnswer inspected(const json& document) { return SetupEnsureResponse{Kind::Inspected, result(0, document.dump())}; }
// Used for mutations, and for image and volume inspections, which report through their status
// alone and have no kind for a missing object.
EnsureAnswer completed(CommandResult r) { return SetupEnsureResponse{Kind::Completed, std::move(r)}; }
// Absence carries a non-zero status. An absent answer with status 0 contradicts itself and is
// refused as a protocol error in EnsureAnswersItCannotTrust.
EnsureAnswer absent() { return SetupEnsureResponse{Kind::Absent, result(1, "", "Error: No such container: x\n")}; }

// One text serves every mismatch and does not say what differed, so the tests that expect it name
// the tampered field in their own failure output.
const std::string kNotExpected = "existing container is not the expected Vorn-managed setup app";

// A job names its workspace by a path. When another directory comes to
// stand under that path while the job runs (here a link in the path is moved
// during the image pull), the ensure refuses it before any container step,
// and so does adoption.
TEST_F(StepsTest, WorkspaceSwappedWhileTheJobRunsIsRefused) {
  std::filesystem::create_directories(dir_ / "one/ws");
  std::filesystem::create_directories(dir_ / "two/ws");
  std::filesystem::create_directory_symlink(dir_ / "one", dir_ / "current");
  const std::filesystem::path named = dir_ / "current/ws";
  const SetupPlan p = plan("image = \"" + kImage + "\"\n", named);
  // The plan keeps the resolved directory and not the path it was given. Moving the link later
  // therefore leaves the plan pointing at one/ws while the job's path leads to two/ws, and that
  // difference is what gets refused.
  ASSERT_EQ(p.workspace, std::filesystem::canonical(dir_ / "one/ws"));
  for (bool swapped : {false, true}) {
    // The link is put back to the first directory at the start of each round. The unswapped round
    // comes first as the control: it shows that the pipeline does get to a container step when
    // nothing moved.
    std::filesystem::remove(dir_ / "current");
    std::filesystem::create_directory_symlink(dir_ / "one", dir_ / "current");
    ScriptedEngine engine;
    engine.answer("image pull", result(0, "pulled\n"));
    engine.answer("image inspect", result(0, kImageId + "\n"));
    if (swapped)
      engine.during("image pull", [&] {
        // Runs while the pull is being served, after the pipeline has been given the path, which
        // is the window the test is about.
        std::filesystem::remove(dir_ / "current");
        std::filesystem::create_directory_symlink(dir_ / "two", dir_ / "current");
      });
    auto [first_events, events_rx] = ae::channel<vorn_engine::EngineEvent>(16);
    auto [first_log, log_rx] = ae::channel<std::string>(16);
    EventSender events = std::move(first_events);  // every sender goes before the receiver
    LogSender log = std::move(first_log);
    // The one engine is passed twice, for preparing the image and for ensuring the container, so a
    // single record holds the steps of both in order.
    auto op = execute_setup_ensure_pipeline(engine, engine, named, p, ae::Deadline::after(std::chrono::seconds(60)),
                                            1 << 20, 1 << 20, {}, events, log);
    auto ensured = rt_.block_on(std::move(op));
    ASSERT_FALSE(ensured);
    if (!swapped) {
      // Unswapped, the ensure goes on to its first container step (which
      // this engine leaves unanswered).
      EXPECT_EQ(engine.keys(), (std::vector<std::string>{"image pull", "image inspect", "container inspect"}));
      continue;
    }
    EXPECT_EQ(ensured.error(), "invalid setup ensure request: workspace is not the plan's canonical workspace root");
    EXPECT_EQ(engine.keys(), (std::vector<std::string>{"image pull", "image inspect"}));
    const PreparedImage image = image_of(p);
    ScriptedEngine untouched;
    // The link still leads to the second directory at this point, so adoption meets the same
    // mismatch. It refuses without sending a command.
    auto adopted = ensure(untouched, true, p, image, 1 << 20, {}, named);
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().message(),
              "invalid setup ensure request: workspace is not the plan's canonical workspace root");
    EXPECT_TRUE(untouched.keys().empty());
  }
}

// The pipeline's two budgets are halves of one output limit: a step over
// either names the whole limit and how it is split, not only the half.
TEST_F(StepsTest, OutputOverABudgetNamesTheWholeLimitAndItsSplit) {
  std::filesystem::create_directories(dir_ / "ws");
  const SetupPlan p = plan("image = \"" + kImage + "\"\n", dir_ / "ws");
  // The 1000 in the note is the sum of the two budgets of 500 that the pipeline is called with
  // below.
  const std::string note =
      " (the ensure's output limit of 1000 bytes is split: 500 for preparing the image, 500 for ensuring the "
      "container; each step may use what its part has left, standard output and standard error together)";
  // Over the preparation's half, over what the pull left of it for the
  // inspection (the number is what that step had), and over the ensure's.
  const struct {
    // The pull's output decides which limit breaks. With 501 bytes the pull itself is over 500.
    // With 450 it leaves 50, too few for the 72 bytes of the identity and its newline. With 7
    // bytes the preparation fits, and the container inspection's 501 bytes exceed the ensure's
    // 500.
    std::string pulled;
    std::string exceeded;
  } cases[] = {{std::string(501, 'x'), "500"}, {std::string(450, 'x'), "50"}, {"pulled\n", "500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pulled.size());
    ScriptedEngine engine;
    engine.answer("image pull", result(0, c.pulled));
    engine.answer("image inspect", result(0, kImageId + "\n"));
    // Reached in the third case only. The bytes are on standard error, which shows that it counts
    // against the budget like standard output.
    engine.answer_step("container inspect", completed(result(1, "", std::string(501, 'e'))));
    auto [first_events, events_rx] = ae::channel<vorn_engine::EngineEvent>(16);
    auto [first_log, log_rx] = ae::channel<std::string>(16);
    EventSender events = std::move(first_events);
    LogSender log = std::move(first_log);
    auto op = execute_setup_ensure_pipeline(engine, engine, dir_ / "ws", p, ae::Deadline::after(std::chrono::seconds(60)),
                                            500, 500, {}, events, log);
    auto ensured = rt_.block_on(std::move(op));
    ASSERT_FALSE(ensured);
    // Just the end of the message is compared, because its beginning depends on whether the
    // preparation or the ensure was over.
    EXPECT_TRUE(ensured.error().ends_with("Docker CLI output exceeded " + c.exceeded + " bytes" + note))
        << ensured.error();
  }
  // Any other failure keeps its own text.
  ScriptedEngine engine;
  // A pull that fails within its budget. The search below is for a phrase of the note, so the test
  // notices the note being added to an unrelated failure.
  engine.answer("image pull", result(1, "", "denied\n"));
  auto [first_events, events_rx] = ae::channel<vorn_engine::EngineEvent>(16);
  auto [first_log, log_rx] = ae::channel<std::string>(16);
  EventSender events = std::move(first_events);
  LogSender log = std::move(first_log);
  auto op = execute_setup_ensure_pipeline(engine, engine, dir_ / "ws", p, ae::Deadline::after(std::chrono::seconds(60)),
                                          500, 500, {}, events, log);
  auto ensured = rt_.block_on(std::move(op));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().find("is split"), std::string::npos) << ensured.error();
}

TEST_F(StepsTest, AbsentContainerIsCreatedProvedAndStarted) {
  // The plan is not const because the volume is added by hand after planning; the document that
  // plan() writes declares none.
  SetupPlan p = pinned();
  // The three labels mark the volume as managed, tie it to this content and name the container.
  // The proof compares them with what Docker reports, so volume_document hands back the same set.
  const SetupNamedVolume volume{"vol", "/data",
                                {{std::string(kLabelManaged), "v1"},
                                 {std::string(kLabelContent), p.content_sha256},
                                 {std::string(kLabelContainer), "vol"}}};
  p.named_volumes = {volume};
  const PreparedImage image = image_of(p);
  auto profile = derive_creation(p, dir_ / "ws", image);
  ASSERT_TRUE(profile) << profile.error().message();
  ScriptedEngine engine;
  // The script follows the order of the steps. Container and volume are each inspected twice:
  // first to find out whether they exist, and again after the creation to prove what was made. The
  // first volume inspection fails with status 1, which is how a missing volume shows and why a
  // create follows.
  engine.answer_step("container inspect", absent());
  engine.answer_step("volume inspect", completed(result(1, "", "no such volume")));
  engine.answer_step("volume create", completed(result(0, "vol\n")));
  engine.answer_step("container create", completed(result(0, kContainerId + "\n")));
  // Reported as not running, since the proof comes between the creation and the start.
  engine.answer_step("container inspect", inspected(container_document(*profile, false)));
  engine.answer_step("image inspect", completed(result(0, image_document(*profile).dump())));
  engine.answer_step("volume inspect", completed(result(0, volume_document(volume).dump())));
  engine.answer_step("container start", completed(result(0, profile->name + "\n")));
  auto ensured = ensure(engine, false, p, image);
  ASSERT_TRUE(ensured) << ensured.error().message();
  // The three flags at the end are all true: this ensure created the container, started it and
  // leaves it running.
  EXPECT_EQ(*ensured, (SetupEnsureResult{profile->name, kContainerId, kImageId, true, true, true}));
  EXPECT_EQ(engine.keys(), (std::vector<std::string>{"container inspect", "volume inspect", "volume create",
                                                     "container create", "container inspect", "image inspect",
                                                     "volume inspect", "container start"}));
  const auto& got = engine.received();
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"container", "inspect", "--format", "{{json .}}", "--", profile->name}));
  // The labels are expected in the order container, content, managed, which is not the order in
  // which the volume above lists them. Arguments that came in another order would fail here.
  EXPECT_EQ(got[2].args, (std::vector<std::string>{"volume", "create", "--label", std::string(kLabelContainer) + "=vol",
                                                   "--label", std::string(kLabelContent) + "=" + p.content_sha256,
                                                   "--label", std::string(kLabelManaged) + "=v1", "--", "vol"}));
  EXPECT_EQ(got[3].args, profile->create_args());
  // The container gets a private cgroup namespace whatever the engine's
  // default is: the verification requires one.
  const auto& create = got[3].args;
  const auto cgroupns = std::find(create.begin(), create.end(), "--cgroupns");
  ASSERT_NE(cgroupns, create.end());
  // The option's value is read in the next statement, so there has to be an argument after the
  // option.
  ASSERT_NE(cgroupns + 1, create.end());
  EXPECT_EQ(*(cgroupns + 1), "private");
  // The container is created from the image's identity and not from its reference, so a tag moved
  // in the meantime cannot change what it runs. The identity comes last because this profile has
  // no command of its own.
  EXPECT_EQ(create.back(), image.image_id);
  EXPECT_EQ(got[7].args, (std::vector<std::string>{"container", "start", "--", profile->name}));
  // Inspections are bounded by the inspection cap, mutations by the budget.
  EXPECT_EQ(got[0].limits.max_bytes, kMaxInspectBytes);
  EXPECT_GT(got[3].limits.max_bytes, kMaxInspectBytes);
}

TEST_F(StepsTest, ExistingContainerIsProvedAndStartedOnlyWhenStopped) {
  const auto [p, image, profile] = pinned_profile();
  ASSERT_TRUE(profile);
  // The four combinations of a running or stopped container with an ensure or an adoption. The
  // start is scripted in all of them, and an answer nobody asks for is simply left over, so the
  // list of commands is what shows whether a start took place.
  for (bool running : {true, false}) {
    for (bool adopt : {false, true}) {
      ScriptedEngine engine;
      engine.answer_step("container inspect", inspected(container_document(*profile, running)));
      engine.answer_step("image inspect", completed(result(0, image_document(*profile).dump())));
      engine.answer_step("container start", completed(result(0, "")));
      auto got = ensure(engine, adopt, p, image);
      ASSERT_TRUE(got) << got.error().message();
      // Of the four, only the ensure of a stopped container starts it. Adoption leaves a stopped
      // container stopped.
      const bool starts = !running && !adopt;
      // The first flag is false, as nothing was created. The last one is true after an ensure,
      // which starts what was stopped, while an adoption reports the state it found.
      EXPECT_EQ(*got, (SetupEnsureResult{profile->name, kContainerId, kImageId, false, starts, adopt ? running : true}));
      std::vector<std::string> keys{"container inspect", "image inspect"};
      if (starts) keys.push_back("container start");
      EXPECT_EQ(engine.keys(), keys) << running << adopt;
    }
  }
}

// Anything of the existing container that its creation would not have made
// refuses it; nothing is created, started or replaced.
TEST_F(StepsTest, DriftedConfigurationIsRefused) {
  const auto [p, image, profile] = pinned_profile();
  ASSERT_TRUE(profile);
  // Unaltered, this document is accepted, as the test before this one shows. Each refusal below is
  // therefore due to the one value that was changed.
  const json base = container_document(*profile, true);
  // Each entry is a JSON pointer and the value put in its place. Index 0 of the mount lists exists
  // because every plan of this fixture mounts the workspace. The list covers values that widen
  // what the container may reach, such as Privileged or a host network, and harmless-looking ones,
  // such as Tty or a working directory, which are refused just the same.
  const std::vector<std::pair<std::string, json>> drifts = {
      {"/Image", "sha256:" + std::string(64, 'd')},
      {"/Name", "/other"},
      {"/Config/Labels/" + std::string(kLabelProfile), "v2:other"},
      {"/Config/Tty", true},
      {"/Config/Env", json::array({"PATH=/usr/bin:/bin", "EXTRA=1"})},
      {"/Config/Cmd", json::array({"other"})},
      {"/Config/User", "root"},
      {"/Config/WorkingDir", "/elsewhere"},
      {"/HostConfig/Privileged", true},
      {"/HostConfig/NetworkMode", "host"},
      {"/HostConfig/Binds", json::array({"/:/host"})},
      {"/HostConfig/RestartPolicy/Name", "always"},
      {"/HostConfig/CapAdd", json::array({"SYS_ADMIN"})},
      {"/HostConfig/PidMode", "host"},
      {"/HostConfig/PortBindings", json{{"22/tcp", json::array({json{{"HostIp", ""}, {"HostPort", "22"}}})}}},
      {"/HostConfig/Tmpfs", json{{"/tmp", ""}}},
      {"/Mounts/0/RW", false},
      {"/Mounts/0/Source", "/"},
      {"/HostConfig/Mounts/0/Target", "/x"},
  };
  for (bool adopt : {false, true}) {
    for (const auto& [pointer, value] : drifts) {
      json drifted = base;
      drifted[json::json_pointer(pointer)] = value;
      ScriptedEngine engine;
      engine.answer_step("container inspect", inspected(drifted));
      // Scripted for every drift, so no refusal can come from a missing answer.
      engine.answer_step("image inspect", completed(result(0, image_document(*profile).dump())));
      auto got = ensure(engine, adopt, p, image);
      ASSERT_FALSE(got) << pointer;
      EXPECT_EQ(got.error().message(), kNotExpected) << pointer;
      // Every command that ran has to be an inspection. How many ran is left open, as the check
      // does not count them.
      for (const auto& key : engine.keys()) EXPECT_TRUE(key.ends_with("inspect")) << pointer << " ran " << key;
    }
  }
}

// The image's own command is read only when the profile runs it: a profile
// with its own command is proved whatever the image's "Cmd" holds.
TEST_F(StepsTest, ImageCommandIsReadOnlyWhenTheProfileHasNone) {
  // The two rounds differ in a single line of the document, the app's command, while the image's
  // broken Cmd is the same in both.
  for (bool own_command : {true, false}) {
    SetupPlan p = own_command ? plan("image = \"" + kImage + "\"\ncommand = \"serve\"\n") : pinned();
    const PreparedImage image = image_of(p);
    auto profile = derive_creation(p, dir_ / "ws", image);
    ASSERT_TRUE(profile) << profile.error().message();
    json image_doc = image_document(*profile);
    // A number is no valid command list, so any attempt to read it has to fail. With a command of
    // its own the profile still passes; without one the container depends on this value and is
    // refused.
    image_doc[json::json_pointer("/Config/Cmd")] = 7;
    ScriptedEngine engine;
    engine.answer_step("container inspect", inspected(container_document(*profile, false)));
    engine.answer_step("image inspect", completed(result(0, image_doc.dump())));
    engine.answer_step("container start", completed(result(0, "")));
    auto got = ensure(engine, false, p, image);
    if (own_command) {
      ASSERT_TRUE(got) << got.error().message();
      // The container was reported as stopped, so a start is further evidence that the proof was
      // passed.
      EXPECT_TRUE(got->started);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), kNotExpected);
    }
  }
}

TEST_F(StepsTest, EnsureAnswersItCannotTrust) {
  const auto [p, image, profile] = pinned_profile();
  ASSERT_TRUE(profile);
  // The container's report without its Id. It is served with status 1 in "present but 1", and the
  // error is about the missing id: an Inspected answer is judged by its document there and not by
  // its status.
  json no_id = container_document(*profile, true);
  no_id.erase("Id");
  const auto incomplete = [](std::string detail) {
    return "setup app ensure engine transport: " + CommandError::incomplete(std::move(detail)).text();
  };
  struct Case {
    std::string name;
    bool adopt;
    std::vector<std::pair<std::string, EnsureAnswer>> script;
    std::string message;
  };
  // An inspection answered with Completed is a failed observation when its status is not 0, and a
  // protocol error when it is 0. "created another" has the create print one id and the inspection
  // report a different one. It ends in a refusal with no removal, since the container found is not
  // known to be the ensure's own. "start fails" concerns a container that already existed, so that
  // one is not removed either.
  const std::vector<Case> cases = {
      {"unreachable", false, {{"container inspect", completed(result(1, "", "Cannot connect"))}},
       "Docker container inspect failed: private container observation failed"},
      {"mutation answer", true, {{"container inspect", completed(result(0, "{}"))}},
       "setup app ensure engine protocol: inspection returned a mutation response"},
      {"absent but 0", false, {{"container inspect", SetupEnsureResponse{Kind::Absent, result(0, "")}}},
       "setup app ensure engine protocol: absent inspection has a successful result"},
      {"present but 1", false, {{"container inspect", SetupEnsureResponse{Kind::Inspected, result(1, no_id.dump())}}},
       incomplete("missing container ID")},
      {"not json", false, {{"container inspect", SetupEnsureResponse{Kind::Inspected, result(0, "{")}}},
       incomplete("invalid bounded container observation")},
      {"adopt absent", true, {{"container inspect", absent()}}, kNotExpected},
      {"create fails", false,
       {{"container inspect", absent()}, {"container create", completed(result(125, "", "Conflict. \n"))}},
       "Docker container create failed: Conflict."},
      {"create without id", false,
       {{"container inspect", absent()}, {"container create", completed(result(0, "created\n"))}},
       "setup app ensure engine protocol: container create did not return an ID"},
      {"created another", false,
       {{"container inspect", absent()},
        {"container create", completed(result(0, std::string(64, 'f')))},
        {"container inspect", inspected(container_document(*profile, false))}},
       kNotExpected},
      {"image not inspectable", false,
       {{"container inspect", inspected(container_document(*profile, true))},
        {"image inspect", completed(result(1, "", "no such image"))}},
       "setup app ensure engine protocol: private image configuration inspect failed"},
      {"start fails", false,
       {{"container inspect", inspected(container_document(*profile, false))},
        {"image inspect", completed(result(0, image_document(*profile).dump()))},
        {"container start", completed(result(1, "", "cannot start"))}},
       "Docker container start failed: cannot start"},
      {"cancelled", false, {{"container inspect", std::unexpected(CommandError::cancelled())}},
       "setup app ensure was cancelled"},
      {"deadline", true, {{"container inspect", std::unexpected(CommandError::deadline_exceeded())}},
       "setup app ensure exceeded its deadline"},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine;
    for (const auto& [key, answer] : c.script) engine.answer_step(key, answer);
    auto got = ensure(engine, c.adopt, p, image);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    // The scripts are exactly as long as the runs. Equal counts mean that each answer was used and
    // that no further command, such as a removal, followed the failure.
    EXPECT_EQ(engine.received().size(), c.script.size()) << c.name;
  }
}

// A container the ensure created, proved by its id and then could not prove
// or start is removed again, under bounds and a cancellation of its own; the
// first failure is what the ensure reports.
TEST_F(StepsTest, CreatedContainerThatFailsIsRemoved) {
  const auto [p, image, profile] = pinned_profile();
  ASSERT_TRUE(profile);
  // A container that the ensure made itself but whose report does not fit its profile: the private
  // cgroup namespace that was asked for comes back as host.
  json host_cgroup = container_document(*profile, false);
  host_cgroup["HostConfig"]["CgroupnsMode"] = "host";
  // Every case shares its first three steps: no container is there, one is created, and its
  // inspection shows the id that the create printed. That match is what entitles the ensure to
  // remove the container later.
  const auto created = [&](const json& document, std::vector<std::pair<std::string, EnsureAnswer>> rest) {
    std::vector<std::pair<std::string, EnsureAnswer>> script = {
        {"container inspect", absent()},
        {"container create", completed(result(0, kContainerId + "\n"))},
        {"container inspect", inspected(document)}};
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
  };
  const EnsureAnswer image_ok = completed(result(0, image_document(*profile).dump()));
  const EnsureAnswer removed = completed(result(0, kContainerId + "\n"));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, EnsureAnswer>> script;
    std::string message;
  };
  // The failure comes at a different point in each case: the start, the comparison, or the image
  // inspection within the proof. In the last case the removal fails as well, and its "busy" must
  // not take the place of the start's error.
  const std::vector<Case> cases = {
      {"start fails",
       created(container_document(*profile, false),
               {{"image inspect", image_ok}, {"container start", completed(result(1, "", "cannot start"))},
                {"container rm", removed}}),
       "Docker container start failed: cannot start"},
      {"not the expected configuration",
       created(host_cgroup, {{"image inspect", image_ok}, {"container rm", removed}}), kNotExpected},
      {"cancelled during the proof",
       created(container_document(*profile, false),
               {{"image inspect", std::unexpected(CommandError::cancelled())}, {"container rm", removed}}),
       "setup app ensure was cancelled"},
      {"removal fails too",
       created(container_document(*profile, false),
               {{"image inspect", image_ok}, {"container start", completed(result(1, "", "cannot start"))},
                {"container rm", completed(result(1, "", "busy"))}}),
       "Docker container start failed: cannot start"},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine;
    for (const auto& [key, answer] : c.script) engine.answer_step(key, answer);
    auto got = ensure(engine, false, p, image);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    // Fatal, because the next line takes the last record and so needs at least one.
    ASSERT_EQ(engine.received().size(), c.script.size()) << c.name;
    const auto& remove = engine.received().back();
    // The removal names the container by its id and not by its name, so it cannot hit another
    // container that has come to bear that name. With --volumes Docker also removes the
    // container's anonymous volumes; named ones stay.
    EXPECT_EQ(remove.args, (std::vector<std::string>{"container", "rm", "--force", "--volumes", "--", kContainerId}))
        << c.name;
    // The limit is a constant of its own and not what the steps before it left over, so an ensure
    // that has used up its budget can still clean up.
    EXPECT_EQ(remove.limits.max_bytes, kRemoveOutputLimit) << c.name;
    EXPECT_FALSE(remove.cancelled) << c.name;
  }
}

TEST_F(StepsTest, EnsureBudgetIsSharedByItsSteps) {
  const auto [p, image, profile] = pinned_profile();
  ASSERT_TRUE(profile);
  const std::string document = container_document(*profile, true).dump();
  // The inspection fits, the image inspection does not fit what is left.
  const std::uint64_t budget = document.size() + 10;
  ScriptedEngine engine;
  engine.answer_step("container inspect", inspected(container_document(*profile, true)));
  engine.answer_step("image inspect", completed(result(0, image_document(*profile).dump())));
  auto got = ensure(engine, false, p, image, budget);
  ASSERT_FALSE(got);
  // The ensure names its whole budget here and not the 10 bytes that the step had. The preparation
  // does it differently: its error names what was left for the step.
  EXPECT_EQ(got.error().message(),
            "setup app ensure engine transport: " + CommandError::output_limit_exceeded(budget).text());
  ASSERT_EQ(engine.received().size(), 2u);
  // An inspection gets the smaller of the inspection cap and the rest of the budget. Here that is
  // the rest.
  EXPECT_EQ(engine.received()[1].limits.max_bytes, 10u);

  // Serves both refusals that follow, the zero budget and the token that had already fired. The
  // check at the end shows that neither of them sent a command.
  ScriptedEngine none;
  got = ensure(none, false, p, image, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid setup ensure request: output budget is zero");
  ae::CancellationSource source;
  source.cancel();
  got = ensure(none, true, p, image, 1 << 20, source.token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "setup app ensure was cancelled");
  EXPECT_TRUE(none.received().empty());
}

// ---- tasks ------------------------------------------------------------------------------------

TEST_F(StepsTest, DeclaredTaskRunsInAFreshContainer) {
  const SetupPlan p = pinned();
  const PreparedImage image = image_of(p);
  // Derived once and used for every case, because the command depends on the plan, the image and
  // the workspace, not on how the run ends.
  auto command = derive_task_command(dir_ / "ws", "hello", p, image);
  ASSERT_TRUE(command) << command.error().message();
  struct Case {
    std::string name;
    RunResult answer;
    // Empty when the run is expected to succeed; otherwise the full text of the error.
    std::optional<std::string> message;
  };
  // In "over the limit" the task exits with 0 but prints 101 bytes against a limit of 100, and
  // that alone makes the run fail. In "exit" the error gives the status and the trimmed standard
  // error.
  const std::vector<Case> cases = {
      {"ok", result(0, "hi\n"), std::nullopt},
      {"exit", result(3, "", "boom\n"), "declared setup task exited with 3: boom"},
      {"over the limit", result(0, std::string(101, 'x')),
       "setup task engine transport: " + CommandError::output_limit_exceeded(100).text()},
      {"deadline", std::unexpected(CommandError::deadline_exceeded()), "setup task exceeded its deadline"},
      {"cancelled", std::unexpected(CommandError::cancelled()), "setup task was cancelled"},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine;
    engine.answer("run", c.answer);
    auto [first_sender, rx] = ae::channel<vorn_engine::EngineEvent>(16);
    EventSender tx = std::move(first_sender);  // every sender goes before the receiver
    CommandLimits limits{100, std::chrono::seconds(10)};
    CancellationToken token;
    auto op = run_setup_task(engine, *command, limits, token, tx);
    auto error = rt_.block_on(std::move(op));
    // run_setup_task returns an optional error, so success is the empty value. Turning it into an
    // optional message lets a single comparison cover both outcomes.
    EXPECT_EQ(error ? std::optional(error->message()) : std::nullopt, c.message) << c.name;
    ASSERT_EQ(engine.received().size(), 1u);
    EXPECT_EQ(engine.received()[0].args, command->docker_args());
  }
}

// The refusals come in their fixed order: a guest plan is refused before
// anything else of it is looked at.
TEST_F(StepsTest, TaskCommandRefusalsComeInOrder) {
  const SetupPlan base = pinned();
  const PreparedImage image = image_of(base);
  const std::string kGuest = "invalid setup task request: macOS guests require a bounded SSH task transport";
  struct Case {
    std::string name;
    // Applied to a fresh copy of the base plan, so one case's damage does not carry over to the
    // next.
    std::function<void(SetupPlan&)> change;
    std::string task;
    std::string message;
  };
  // The second and third cases have two faults each, a guest plan with a bad hash or a bad task
  // name, and expect the guest's message; these are the ones that fix the order. In the last case
  // the name "other" is well formed, so the refusal is about the plan not declaring it.
  const std::vector<Case> cases = {
      {"guest", [](SetupPlan& p) { p.macos_guest.emplace(); }, "hello", kGuest},
      {"guest before the hash", [](SetupPlan& p) { p.macos_guest.emplace(); p.content_sha256 = "x"; }, "hello", kGuest},
      {"guest before the name", [](SetupPlan& p) { p.macos_guest.emplace(); }, "-bad", kGuest},
      {"hash", [](SetupPlan& p) { p.content_sha256 = "x"; }, "hello",
       "invalid setup task request: plan content hash is not canonical"},
      {"name", [](SetupPlan&) {}, "-bad", "invalid setup task request: task name is invalid"},
      {"undeclared", [](SetupPlan&) {}, "other", "setup task is not declared by this plan"},
  };
  for (const auto& c : cases) {
    SetupPlan p = base;
    c.change(p);
    auto command = derive_task_command(dir_ / "ws", c.task, p, image);
    ASSERT_FALSE(command) << c.name;
    EXPECT_EQ(command.error().message(), c.message) << c.name;
  }
}

// An app task whose exec client broke off is followed by the stop step, with
// its own bounds and a cancellation the job's does not reach.
TEST_F(StepsTest, BrokenOffAppTaskIsStopped) {
  const SetupAppTaskRun run{"vorn-setup-v2-x", "token1", {"A=1"}, "make"};
  // The stop is built from the container and the token of the run. The test compares its arguments
  // with the second command, so the stop has to address the same task in the same container.
  const SetupAppTaskStop stop{run.container, run.token};
  struct Case {
    std::string name;
    RunResult exec;
    std::optional<RunResult> stop;
    std::optional<std::string> message;
  };
  const std::string closed = CommandError::consumer_closed().text();
  // A stop follows when the client's connection broke or the run was cancelled, because the
  // processes in the container may then still be running. After an ordinary exit, or when the exec
  // could not be started, there is nothing to stop. A successful stop adds its note to the first
  // error; a failed one leaves that error as it was.
  const std::vector<Case> cases = {
      {"ok", result(0, ""), std::nullopt, std::nullopt},
      {"exit", result(2, "", "failed\n"), std::nullopt, "declared setup task exited with 2: failed"},
      {"never started", std::unexpected(unscripted()), std::nullopt, "setup task engine transport: " + unscripted().text()},
      {"stopped", std::unexpected(CommandError::consumer_closed()), result(0, "vorn: task processes exited after SIGINT\n"),
       "setup task engine transport: " + closed + "; vorn stopped the task's processes in the container"},
      {"stop failed", std::unexpected(CommandError::consumer_closed()), result(1, "", "survived"),
       "setup task engine transport: " + closed},
      {"cancelled", std::unexpected(CommandError::cancelled()), result(0, ""),
       "setup task was cancelled; vorn stopped the task's processes in the container"},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine;
    engine.answer("container exec", c.exec);
    // Goes into the same queue as the exec's answer and is therefore served second.
    if (c.stop) engine.answer("container exec", *c.stop);
    ae::CancellationSource job;
    // The job's token has fired before the run begins. The scripted engine serves the exec all the
    // same, so what this arranges is the check further down: the stop's record must show a token
    // that has not fired.
    job.cancel();
    auto [first_sender, rx] = ae::channel<vorn_engine::EngineEvent>(16);
    EventSender tx = std::move(first_sender);  // every sender goes before the receiver
    CommandLimits limits{1000, std::chrono::seconds(10)};
    auto op = run_setup_app_task(engine, run, limits, job.token(), tx);
    auto error = rt_.block_on(std::move(op));
    EXPECT_EQ(error ? std::optional(error->message()) : std::nullopt, c.message) << c.name;
    const auto& got = engine.received();
    // Fatal, because the second record is read below whenever a stop was scripted.
    ASSERT_EQ(got.size(), c.stop ? 2u : 1u) << c.name;
    EXPECT_EQ(got[0].args, run.docker_args());
    // The checks below are about the stop, so cases without one end here.
    if (!c.stop) continue;
    EXPECT_EQ(got[1].args, stop.docker_args());
    EXPECT_EQ(got[1].limits.max_bytes, kStopOutputLimit);
    EXPECT_EQ(got[1].limits.deadline, std::chrono::nanoseconds(kStopTimeLimit));
    EXPECT_FALSE(got[1].cancelled) << c.name;
  }
}

// The stop script itself, run by a real shell against real processes that
// carry a task token, in a PID namespace of their own: the script looks at
// every process it can see, and the namespace ends whatever is left.
TEST(StopScript, EndsExactlyTheTokensProcesses) {
  // Making a PID namespace takes rights that not every machine or container grants, so a trial run
  // decides whether the test can take place at all.
  if (vorn_test::shell("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private PID namespace here (unshare -p)";
  vorn_test::TempDir dir;
  std::ofstream(dir / "stop.sh") << kStopScript;
  const std::string token = "vorn-test-token";
  const std::string stop = "sh " + (dir / "stop.sh").string() + " " + token + " 1";
  // The task: a shell that ignores `traps` and waits on a child that inherits
  // them; the stop script starts once the task carries its token.
  const auto run = [&](std::optional<std::string_view> traps) {
    std::string scenario;
    if (traps) {
      // The task starts in the background with the token in its environment. The loop then reads
      // that process's environ, whose entries end in NUL bytes, as lines and looks for the token
      // as a whole line. Without the wait the script could run before the new shell has its own
      // environment and would find no task. It gives up after 200 rounds of 0.05 seconds, about 10
      // seconds.
      scenario = "VORN_TASK_TOKEN=" + token + " sh -c \"" + std::string(*traps) +
                 " sleep 30 & wait\" >/dev/null 2>&1 & i=0; until tr '\\000' '\\n' 2>/dev/null </proc/$!/environ | "
                 "grep -qxF VORN_TASK_TOKEN=" + token + " || [ $i -ge 200 ]; do sleep 0.05; i=$((i+1)); done; ";
    }
    // The stop script comes last, so its exit status becomes the scenario's. The task's own output
    // goes to /dev/null, which leaves the script's line as all there is to compare.
    std::ofstream(dir / "scenario.sh") << scenario << stop << "\n";
    std::string out;
    const int status = vorn_test::shell("unshare -p -f --mount-proc sh " + (dir / "scenario.sh").string() + " 2>/dev/null", &out);
    return std::pair{status, out};
  };
  EXPECT_EQ(run(std::nullopt), (std::pair{0, std::string("vorn: no task processes were left in the container\n")}));
  // A signal ignored with an empty trap stays ignored in the programs the shell starts, so the
  // sleeping child withstands it as well. With INT ignored the script has to go on to SIGTERM;
  // with TERM ignored too, only SIGKILL is left, which no process can ignore.
  EXPECT_EQ(run("trap '' INT;"), (std::pair{0, std::string("vorn: task processes exited after SIGTERM\n")}));
  EXPECT_EQ(run("trap '' INT TERM;"), (std::pair{0, std::string("vorn: task processes were killed after SIGKILL\n")}));
}

// A process whose environ the script may not read (here: the namespace's
// first process, root's, read by a script running as nobody) is passed
// over without a word: the script's standard error stays empty, so the
// failure detail of a stop is the script's own line and not the shell's
// complaint about a file it could not open.
TEST(StopScript, AnUnreadableProcessLeavesNothingOnStandardError) {
  if (vorn_test::shell("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private PID namespace here (unshare -p)";
  // Changing to another user takes root. Without that the script would run as the same user as the
  // other processes and could read them all, so there would be nothing to test.
  if (::geteuid() != 0 || vorn_test::shell("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "running the script as another user needs root and setpriv";
  vorn_test::TempDir dir;
  std::ofstream(dir / "stop.sh") << kStopScript;
  // The other user has to be able to enter the directory and read the script. The file for
  // standard error is opened by the scenario's own shell before setpriv changes the user.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(dir / "stop.sh", std::filesystem::perms::all);
  const auto err = dir / "stop.err";
  // The script's status is saved first, because the kill after it would overwrite it. $! still
  // means the sleep, since the stop script ran in the foreground. The saved status is what the
  // scenario exits with.
  std::ofstream(dir / "scenario.sh") << "sleep 30 & setpriv --reuid=65534 --regid=65534 --clear-groups sh "
                                     << (dir / "stop.sh").string() << " vorn-test-token 1 2>" << err.string()
                                     << "\nstatus=$?; kill $!; exit $status\n";
  std::string out;
  const int status = vorn_test::shell("unshare -p -f --mount-proc sh " + (dir / "scenario.sh").string(), &out);
  EXPECT_EQ(status, 0);
  // The script still does its whole job as the other user: it finds no process with the token and
  // says so, with status 0.
  EXPECT_EQ(out, "vorn: no task processes were left in the container\n");
  std::ifstream in(err);
  std::stringstream text;
  // Copying an empty file this way sets the stream's fail bit, but its text is still the empty
  // string that the check expects.
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "") << "the shell's complaints reached standard error";
}

}  // namespace
}  // namespace vorn_setup
