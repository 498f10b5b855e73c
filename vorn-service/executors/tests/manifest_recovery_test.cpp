// The recovery contract: derived from an ensure, written and read back, the
// classification of an inspected container against it, and the proof of the
// recorded creation profile against a scripted engine.

#include "vorn_service/manifest_recovery.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/sqlite.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/registry_actor.hpp"
#include "vorn_service/registry_records.hpp"
#include "vorn_setup/plan.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::manifest_recovery {
namespace {

using executors::ManifestEnsureJobRequest;
using executors::SetupEnsureExecution;
using executors::SetupReconcileObserved;

// Exercises startup recovery of an autostart container in three stages. Plain calls derive a
// contract from an ensure, send it through its JSON text and classify inspected containers against
// it. The creation profile is then proved with AbsentEngine, whose list of asked commands shows
// how far the proof got. Last, whole recovery runs go through a real registry actor and
// ScriptedRecoveryExecutor, and the test compares both the executor calls and the event rows left
// in the database. In those runs the ensure has to be recorded before the manifest on disk is
// changed, because recovery measures the present manifest against that record.
const std::string kGeneration = "sha256:" + std::string(64, 'a');
const std::string kImage = "sha256:" + std::string(64, 'b');

// The result of an ensure of stack "web" with container "C". Stack, workspace and generation agree
// with the requests the tests build, so a test that wants a refusal changes one of them itself.
SetupEnsureExecution execution() {
  SetupEnsureExecution e;
  e.container = {"manifest-container:web:C", "C", "web", kGeneration, "/w"};
  e.image = {"manifest-image:" + kImage, "manifest-image:" + kImage, "web", kImage, "/w"};
  e.autostart = true;
  return e;
}

TEST(RecoveryContract, DerivedWrittenAndReadBack) {
  ManifestEnsureJobRequest request{"/w", "vorn.toml", "web", {}, 0};
  // The 12 is the job id, which comes back in the contract as the intent id "job-12".
  auto contract = manifest_recovery_contract(request, execution(), 12);
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->intent_id, "job-12");
  EXPECT_FALSE(contract->guest);
  const std::string text = registry_records::manifest_recovery_contract_json(*contract);
  // Compares the whole value, so a field lost or altered by the JSON writer or the parser fails
  // here.
  EXPECT_EQ(parse_manifest_recovery_contract(text), contract);

  request.manifest = "../vorn.toml";
  EXPECT_FALSE(manifest_recovery_contract(request, execution(), 12));
  // The manifest name is put back first, so that the stack, "db" against the "web" of the
  // execution, is the one remaining reason for the refusal below.
  request.manifest = "vorn.toml";
  request.stack = "db";
  EXPECT_FALSE(manifest_recovery_contract(request, execution(), 12));

  // Parses the good text anew on each call and replaces one key, so changes do not add up and a
  // refusal can be laid to that key.
  auto with = [&](const char* key, nlohmann::json value) {
    auto j = nlohmann::json::parse(text);
    j[key] = std::move(value);
    return j.dump();
  };
  EXPECT_FALSE(parse_manifest_recovery_contract(with("v", 1)));
  // The type counts as well as the value: 2.0 is dumped and read back as a float, and "2" in the
  // next line is a string.
  EXPECT_FALSE(parse_manifest_recovery_contract(with("v", 2.0)));
  EXPECT_FALSE(parse_manifest_recovery_contract(with("v", "2")));
  EXPECT_FALSE(parse_manifest_recovery_contract(with("guest", true)));
  // What follows "job-" may be empty but may not hold a letter, as "job-1a" shows.
  EXPECT_TRUE(parse_manifest_recovery_contract(with("intent_id", "job-")));
  EXPECT_FALSE(parse_manifest_recovery_contract(with("intent_id", "job-1a")));
  EXPECT_FALSE(parse_manifest_recovery_contract(with("manifest", "/abs")));
  EXPECT_FALSE(parse_manifest_recovery_contract("not json"));
}

TEST(RecoveryContract, ClassifiesOnlyTheExactContainer) {
  ManifestEnsureJobRequest request{"/w", "vorn.toml", "web", {}, 0};
  auto contract = *manifest_recovery_contract(request, execution(), 1);
  // The hash is the bare 64 digits, while the contract's generation carries "sha256:" in front.
  // The name has the leading slash that the engine puts before container names.
  SetupReconcileObserved o{"/C", kImage, "v1", std::string(64, 'a'), "C", false};
  EXPECT_EQ(classify_manifest_recovery_observation(contract, o), "stopped");
  o.running = true;
  EXPECT_EQ(classify_manifest_recovery_observation(contract, o), "running");
  // The unary plus turns each lambda into a plain function pointer. Without it the list would hold
  // four different closure types and the loop could not deduce an element type. The first change
  // takes away the slash, so "C" is refused where "/C" matched.
  for (auto change : {+[](SetupReconcileObserved& x) { x.name = "C"; }, +[](SetupReconcileObserved& x) { x.image = "x"; },
                      +[](SetupReconcileObserved& x) { x.setup_managed = "v2"; },
                      +[](SetupReconcileObserved& x) { x.setup_container = "D"; }}) {
    // Starts from the observation that was just classified as "running", so the one changed field
    // is what makes the result empty.
    SetupReconcileObserved other = o;
    change(other);
    EXPECT_FALSE(classify_manifest_recovery_observation(contract, other));
  }
}

// An ensure engine that answers every container inspection "no such
// container" and records the names it was asked about.
class AbsentEngine final : public vorn_setup::SetupEnsureEngine {
 public:
  executors::Async<std::expected<vorn_setup::SetupEnsureResponse, vorn_engine::CommandError>> stream(
      vorn_setup::SetupEnsureCommand command, vorn_engine::CommandLimits, std::optional<vorn_setup::CancellationToken>,
      vorn_engine::EventSender) const override {
    // Keeps the argument list docker would be given, which lets the test compare the exact command
    // and count the inspections.
    asked.push_back(vorn_setup::docker_args(command));
    vorn_engine::CommandResult absent;
    absent.status = 1;
    absent.stderr = "Error: No such container\n";
    co_return vorn_setup::SetupEnsureResponse{vorn_setup::SetupEnsureResponse::Kind::Absent, std::move(absent)};
  }
  // Mutable because stream is const in the interface but has to record its calls.
  mutable std::vector<std::vector<std::string>> asked;
};

// Recovery touches a container only once the plan's own creation profile
// names it: a name or image it would not create is refused before any
// inspection, and a container that does not prove is refused by adoption.
TEST(RecoveryProof, RefusesWhatThePlanWouldNotCreate) {
  namespace ae = hosket_api::async_engine;
  vorn_test::TempDir dir;
  std::filesystem::create_directories(dir / "ws");
  const std::string image = "127.0.0.1:5055/app@sha256:" + std::string(64, 'a');
  std::ofstream(dir / "setup.toml") << "version = 1\n[app]\nimage = \"" << image << "\"\n";
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  auto planned = rt.block_on(vorn_setup::plan_setup(vorn_setup::SetupPlanRequest{
      dir / "state", dir / "ws", (dir / "setup.toml").string(), vorn_setup::SetupAcquisitionPolicy::OnlineRefresh}));
  ASSERT_TRUE(planned) << planned.error().message();
  auto plan = std::make_shared<const vorn_setup::SetupPlan>(*planned);
  // The receipt from which the container name is derived. It uses kImage as the image identity,
  // the same value the first and third cases pass in, so the third case's name agrees with what
  // the proof works out.
  const vorn_setup::PreparedImage prepared{vorn_setup::PreparedImageKind::Pulled, image, plan->content_sha256, image,
                                           kImage};
  auto name = vorn_setup::setup_container_name(*plan, plan->workspace, prepared);
  ASSERT_TRUE(name) << name.error().message();
  struct Case {
    std::string image_identity;
    std::string container;
    std::string message;
    // Shows how far the proof went: 0 means it was refused before the engine was asked, 1 that the
    // name and the receipt held and the container itself was looked up.
    std::size_t inspections;
  };
  const Case cases[] = {
      {kImage, "vorn-setup-v2-other", "manifest recovery creation identity mismatch", 0},
      {"not-an-identity", *name, "invalid setup ensure request: prepared image receipt does not match plan", 0},
      {kImage, *name, "existing container is not the expected Vorn-managed setup app", 1},
  };
  for (const auto& c : cases) {
    // A fresh engine per case, so the count of inspections starts from zero.
    AbsentEngine engine;
    auto op = verify_recovery_profile(engine, plan, c.image_identity, c.container);
    auto proved = rt.block_on(std::move(op));
    ASSERT_FALSE(proved) << c.message;
    EXPECT_EQ(proved.error(), c.message);
    // An assertion that stops the test, because asked[0] is read below and would be out of range
    // on an empty list.
    ASSERT_EQ(engine.asked.size(), c.inspections) << c.message;
    if (c.inspections) {
      EXPECT_EQ(engine.asked[0], (std::vector<std::string>{"container", "inspect", "--format", "{{json .}}", "--", *name}));
    }
  }
}


// An executor that answers from a script and records what it was asked.
class ScriptedRecoveryExecutor final : public executors::ManifestRecoveryExecutor {
 public:
  bool proves = true;
  std::vector<std::optional<SetupReconcileObserved>> inspections;  // answered in turn
  std::vector<std::string> calls;
  executors::Async<Outcome<void>> verify_profile(std::shared_ptr<const vorn_setup::SetupPlan>, std::string,
                                                 std::string name) override {
    // Noted before the outcome is decided, so a refused proof still shows up in calls.
    calls.push_back("verify_profile " + name);
    if (!proves) co_return std::unexpected(std::string("existing container is not the expected one"));
    co_return Outcome<void>{};
  }
  executors::Async<Outcome<std::optional<SetupReconcileObserved>>> inspect(std::string name) override {
    calls.push_back("inspect " + name);
    // A script that has run out answers like an absent container. Starting a container does not
    // change the script either, so a row that expects a start must supply the running observation
    // that follows it.
    auto next = inspections.empty() ? std::nullopt : inspections.front();
    if (!inspections.empty()) inspections.erase(inspections.begin());
    co_return next;
  }
  executors::Async<Outcome<void>> start(std::string name) override {
    calls.push_back("start " + name);
    co_return Outcome<void>{};
  }
};

// One recovery run per row over a real registry holding a recorded ensure of
// the workspace's default stack: the stack is planned and authorized, then
// its creation profile proved, and only then is the container looked at.
TEST(RecoveryRun, StepsInTheirOrder) {
  namespace ae = hosket_api::async_engine;
  const std::string pinned = "127.0.0.1:5055/app@sha256:" + std::string(64, 'a');
  const std::string manifest = "[stack.web]\nimage = \"" + pinned + "\"\ndefault = true\n"
                               "[stack.web.mounts.src]\nsource = \".\"\ndestination = \"/w\"\n"
                               "[stack.db]\nimage = \"" + pinned + "\"\n";
  // The content hash stays empty here because the generation is known only after each row has been
  // planned; the loop fills it in.
  auto observed = [](bool running) {
    return std::optional(SetupReconcileObserved{"/C", kImage, "v1", "", "C", running});
  };
  struct Case {
    std::string what;
    // An empty text means that the file is removed.
    std::string manifest_now;  // the workspace's manifest at the daemon's start
    bool proves;
    std::vector<std::optional<SetupReconcileObserved>> inspections;
    std::vector<std::pair<std::string, std::string>> events;  // "intent" stands for the intent detail
    std::vector<std::string> calls;
  };
  std::string default_moved = manifest;
  // The 15 is the length of "default = true" with its newline. The text ends inside the [stack.db]
  // table, so the line appended next makes db the default in place of web.
  default_moved.replace(default_moved.find("default = true\n"), 15, "");
  default_moved += "default = true\n";
  // The first three rows are refused on the manifest alone, so their call lists are empty. The
  // absent container gets as far as the proof and is not inspected. The stopped one is inspected
  // twice, since the start has to be confirmed by a second look.
  const std::vector<Case> cases = {
      {"running container, default stack changed", default_moved, true, {observed(true)},
       {{"manifest.autostart.disabled", "intent"}, {"manifest.recovery.refused_policy", "default_stack_changed"}}, {}},
      {"generation changed", manifest + "[stack.web.mounts.more]\nsource = \".\"\ndestination = \"/x\"\n", true,
       {observed(false)},
       {{"manifest.autostart.disabled", "intent"}, {"manifest.recovery.refused_source", "generation_mismatch"}}, {}},
      {"manifest removed", "", true, {observed(false)},
       {{"manifest.autostart.disabled", "intent"}, {"manifest.recovery.refused_source", "unavailable_or_invalid"}}, {}},
      {"absent container", manifest, false, {std::nullopt},
       {{"manifest.recovery.refused_engine", "creation_profile_unproven"}}, {"verify_profile C"}},
      {"running exact container", manifest, true, {observed(true)},
       {{"manifest.recovery.already_running", "exact"}}, {"verify_profile C", "inspect C"}},
      {"stopped exact container", manifest, true, {observed(false), observed(true)},
       {{"manifest.recovery.started", "exact"}}, {"verify_profile C", "inspect C", "start C", "inspect C"}},
  };
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  for (const auto& c : cases) {
    vorn_test::TempDir dir;
    const auto ws = std::filesystem::canonical(dir.path()) / "ws";
    std::filesystem::create_directories(ws);
    std::ofstream(ws / "vorn.toml") << manifest;
    // The same context serves the planning here and the recovery later, so a changed generation
    // comes from the manifest and not from other inputs.
    const executors::ManifestPlanContext context{dir / "state", std::nullopt};
    auto planning = executors::manifest_stack_setup_plan_at(context, ws, "vorn.toml", "web", std::nullopt);
    auto planned = rt.block_on(std::move(planning));
    ASSERT_TRUE(planned) << planned.error();

    auto reg = vorn_registry::Registry::create_writer(dir / "registry.sqlite3", "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f21");
    ASSERT_TRUE(reg) << reg.error().display();
    auto [tx, rx] = ae::channel<registry_actor::DbCommand>(registry_actor::kChannelCapacity);
    registry_api::RegistryActor registry(tx);
    // The registry moves into the actor, and from here on it is reached through messages until the
    // actor has ended.
    auto serving = rt.spawn(registry_actor::registry_actor(std::move(*reg), std::move(rx)));
    SetupEnsureExecution e;
    // Takes the generation just planned instead of kGeneration, so the contract fits the manifest
    // until the file is rewritten below.
    e.container = {"manifest-container:web:C", "C", "web", planned->generation, ws.string()};
    e.image = {"manifest-image:" + kImage, "manifest-image:" + kImage, "web", kImage, ws.string()};
    e.autostart = true;
    ManifestEnsureJobRequest request{ws.string(), "vorn.toml", "web", {}, 0};
    auto contract = manifest_recovery_contract(request, e, 7);
    ASSERT_TRUE(contract) << contract.error();
    auto recording = registry.record_manifest_ensure(7, e, *contract);
    ASSERT_TRUE(rt.block_on(std::move(recording))) << c.what;

    // Done after the ensure is on record, as an edit made while the daemon was down would be.
    if (c.manifest_now.empty()) std::filesystem::remove(ws / "vorn.toml");
    else std::ofstream(ws / "vorn.toml", std::ios::trunc) << c.manifest_now;
    auto executor = std::make_shared<ScriptedRecoveryExecutor>();
    executor->proves = c.proves;
    executor->inspections = c.inspections;
    // Dropping the 7 characters of "sha256:" leaves the bare hash that an inspected container is
    // compared by.
    for (auto& o : executor->inspections)
      if (o) o->setup_content_sha256 = planned->generation.substr(7);
    auto run = recover_manifest_startup(context, executor, registry);
    auto ran = rt.block_on(std::move(run));
    ASSERT_TRUE(ran) << c.what;
    EXPECT_EQ(executor->calls, c.calls) << c.what;

    // Stop and join come before the database is opened, so the actor has finished its writes when
    // the rows are read.
    auto stopping = registry.stop();
    rt.block_on(std::move(stopping));
    auto joined = rt.block_on(serving.join());
    ASSERT_TRUE(joined) << c.what;
    auto db = hosket_api::sqlite::Connection::open_with_busy_timeout(dir / "registry.sqlite3", std::chrono::seconds(5));
    ASSERT_TRUE(db);
    // Leaves out the rows that recording the ensure writes, so what remains is the recovery's own.
    // The order by id makes the sequence part of the comparison.
    auto rows = db->query("SELECT kind, detail FROM events WHERE kind NOT IN ('manifest.recovery.contract', "
                          "'manifest.autostart.intent_recorded', 'manifest.ensure.succeeded') ORDER BY id",
                          {}, 100, 1 << 20);
    ASSERT_TRUE(rows);
    const std::string intent = registry_records::manifest_autostart_intent_detail(*contract);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& row : *rows) {
      std::string detail = std::get<std::string>(row[1]);
      // The intent detail is computed from this run's contract, so the table can name it by a
      // fixed word.
      got.emplace_back(std::get<std::string>(row[0]), detail == intent ? "intent" : detail);
    }
    EXPECT_EQ(got, c.events) << c.what;
  }
}

}  // namespace
}  // namespace vorn_service::manifest_recovery
