// `vorn setup` end to end, as a person runs it: the real program, a real
// daemon on a temporary state directory, the real engine and an image pulled
// by digest from the loopback registry of the test set-up.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "cli_harness.hpp"
#include "verb_setup.hpp"
#include "vorn_service/client.hpp"
#include "vorn_test/support.hpp"

namespace {

using cli_test::Ran;
using cli_test::run_vorn;
using nlohmann::json;
using namespace std::chrono_literals;

using vorn_test::registry_port;
using vorn_test::trimmed;

class SetupVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    tag_ = "vorn-setup-verbs-" + std::to_string(::getpid());
    repo_ = "127.0.0.1:" + registry_port() + "/" + tag_;
    ASSERT_NO_FATAL_FAILURE(vorn_test::push_pinned_test_image(repo_, pinned_));
    ws_ = dir_ / "ws";
    std::filesystem::create_directories(ws_);
    cli_test::write_file(ws_ / "notes.txt", "kept\n", std::filesystem::perms::owner_all);
    state_ = (dir_ / "state").string();
    // The test's own name in the document keeps its content digest, and so
    // its container, apart from every other run.
    write_document("");
    start_daemon();
  }

  void TearDown() override {
    daemons_.clear();
    for (const auto& sha : digests_) {
      vorn_test::shell("docker ps -aq --filter label=com.brannoc.vorn.setup-content-sha256=" + sha +
                       " | xargs -r docker rm -f >/dev/null 2>&1");
      // The content tag and each state directory's own tag of the build.
      vorn_test::shell("docker image ls --format '{{.Repository}}:{{.Tag}}' --filter 'reference=vorn-setup:" + sha +
                       "*' | xargs -r docker image rm -f >/dev/null 2>&1");
    }
    if (!built_label_.empty())
      vorn_test::shell("docker image ls -aq --filter label=" + built_label_ + " | xargs -r docker image rm -f >/dev/null 2>&1");
    vorn_test::shell("docker image rm -f " + repo_ + ":1 " + pinned_ + " >/dev/null 2>&1");
    // Nothing of this test is left behind.
    for (const auto& sha : digests_) {
      std::string left;
      vorn_test::shell("docker ps -aq --filter label=com.brannoc.vorn.setup-content-sha256=" + sha, &left);
      EXPECT_EQ(left, "");
    }
  }

  void write_document(const std::string& extra) {
    config_ = (ws_ / "setup.toml").string();
    std::ofstream(config_) << "# " << tag_ << "\nversion = 1\n[app]\nimage = \"" << pinned_
                           << "\"\ncommand = \"sleep 600\"\n" << extra
                           << "[app.environment]\nGREETING = \"hello, from the app\"\n"
                              "[[app.mount]]\nsource = \".\"\ntarget = \"/work\"\nreadonly = true\n"
                              "[task.hello]\ncommand = \"echo task sees $(cat /work/notes.txt)\"\n"
                              "[task.greet]\ncommand = \"echo $GREETING\"\n"
                              "[task.broken]\ncommand = \"echo about to fail >&2; exit 3\"\n";
    auto plan = run_vorn({"setup", "plan", "--state-dir", state_, "--workspace", ws_.string(), "--config", config_,
                          "--refresh", "--json"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    digests_.push_back(json::parse(plan.out)["content_sha256"].get<std::string>());
  }

  // A daemon on `state_`; the verbs that follow go to it.
  void start_daemon(const cli_test::Options& o = {}) {
    daemons_.push_back(std::make_unique<cli_test::RealDaemon>(state_, o));
    ASSERT_TRUE(daemons_.back()->ready()) << "the daemon did not answer";
  }

  std::vector<std::string> job_args(const std::string& verb, const std::string& task = "") {
    std::vector<std::string> a{"setup", verb, "--state-dir", state_, "--workspace", ws_.string(), "--config", config_,
                               "--refresh", "--deadline-ms", "120000", "--output-limit", "1048576"};
    if (!task.empty()) a.insert(a.end(), {"--task", task});
    return a;
  }

  // Submits the job, waits for it to end and gives its state, error and log.
  struct Finished {
    std::string state;
    std::string error;
    std::string log;
  };
  Finished run_job(const std::string& verb, const std::string& task = "") { return wait_job(submit_job(verb, task)); }
  // Submits the job and gives its id.
  std::string submit_job(const std::string& verb, const std::string& task = "") {
    auto args = job_args(verb, task);
    args.push_back("--json");
    Ran submitted = run_vorn(args);
    EXPECT_EQ(submitted.status, 0) << submitted.err << submitted.out;
    if (submitted.status != 0) return "0";
    return std::to_string(json::parse(submitted.out)["job_id"].get<std::uint64_t>());
  }
  Finished wait_job(const std::string& id) {
    Finished f;
    for (int i = 0; i < 1200; ++i) {
      Ran s = run_vorn({"job", "status", "--state-dir", state_, "--job-id", id, "--json"});
      auto job = json::parse(s.out)["job"];
      f.state = job["state"].get<std::string>();
      if (f.state != "Queued" && f.state != "Running" && f.state != "Cancelling") {
        if (job["error"].is_string()) f.error = job["error"].get<std::string>();
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    Ran logs = run_vorn({"job", "logs", "--state-dir", state_, "--job-id", id, "--limit", "256", "--json"});
    EXPECT_EQ(logs.status, 0) << logs.err << logs.out;
    const json page = json::parse(logs.out);
    for (const auto& r : page["records"]) f.log += r["line"].get<std::string>() + "\n";
    return f;
  }

  json maintenance(const std::vector<std::string>& args) {
    Ran r = run_vorn(args);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    return r.status == 0 ? json::parse(r.out) : json();
  }

  // A document whose image is built from a Dockerfile that names this test
  // (so no other test's build shares its cache) and labels the image, so
  // that every image of it is found, dangling ones too.
  std::string write_built_document() {
    built_label_ = "vorn-test-built=" + tag_;
    std::ofstream(config_) << "# " << tag_ << "\nversion = 1\n[app]\ndockerfile = \"\"\"\nFROM " << pinned_
                           << "\nRUN echo " << tag_ << " > /built\nLABEL " << built_label_
                           << "\n\"\"\"\ncommand = \"sleep 600\"\n[task.hello]\ncommand = \"cat /built\"\n";
    auto plan = run_vorn({"setup", "plan", "--state-dir", state_, "--workspace", ws_.string(), "--config", config_,
                          "--refresh", "--json"});
    EXPECT_EQ(plan.status, 0) << plan.err;
    if (plan.status != 0) return "";
    const std::string sha = json::parse(plan.out)["content_sha256"].get<std::string>();
    digests_.push_back(sha);
    return sha;
  }
  // Every image built from this test's document: tagged, dangling or not.
  std::vector<std::string> built_images() {
    std::string out;
    vorn_test::shell("docker image ls -aq --no-trunc --filter label=" + built_label_ + " | sort -u", &out);
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (!trimmed(line).empty()) ids.push_back(trimmed(line));
    return ids;
  }
  // `setup done`, then every candidate collected, containers (stopped
  // first) before images; what the collection answered for each.
  std::vector<json> teardown() {
    const std::vector<std::string> where{"--state-dir", state_, "--workspace", ws_.string()};
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
      head.insert(head.end(), where.begin(), where.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    (void)maintenance(with({"setup", "done"}, {"--yes"}));
    json preview = maintenance(with({"gc", "preview"}, {"--json"}));
    std::vector<json> answers;
    for (const bool images : {false, true})
      for (const auto& c : preview["candidates"]) {
        const std::string id = c["id"], token = c["token"];
        if (id.starts_with("setup-image:") != images) continue;
        if (!images) (void)run_vorn(with({"setup", "stop-retired"}, {"--candidate", token, "--apply", "--yes"}));
        answers.push_back(maintenance(with({"gc", "apply"}, {"--candidate", token, "--apply", "--yes"})));
      }
    return answers;
  }

  vorn_test::TempDir dir_;
  std::filesystem::path ws_;
  std::string tag_, repo_, pinned_, state_, config_, built_label_;
  std::vector<std::string> digests_;
  std::vector<std::unique_ptr<cli_test::RealDaemon>> daemons_;
};

TEST_F(SetupVerbs, PrepareEnsureTasksThenReconcileAdoptAndDone) {
  Finished prepared = run_job("prepare");
  ASSERT_EQ(prepared.state, "Succeeded") << prepared.error << prepared.log;

  Finished ensured = run_job("ensure");
  ASSERT_EQ(ensured.state, "Succeeded") << ensured.error << ensured.log;
  std::string running;
  vorn_test::shell("docker ps -q --filter label=com.brannoc.vorn.setup-content-sha256=" + digests_[0], &running);
  EXPECT_NE(running, "");

  // A second ensure finds the same container and proves it.
  Finished again = run_job("ensure");
  ASSERT_EQ(again.state, "Succeeded") << again.error << again.log;
  std::string count;
  vorn_test::shell("docker ps -aq --filter label=com.brannoc.vorn.setup-content-sha256=" + digests_[0] + " | wc -l",
                   &count);
  EXPECT_EQ(trimmed(count), "1");

  Finished task = run_job("task", "hello");
  ASSERT_EQ(task.state, "Succeeded") << task.error << task.log;
  EXPECT_NE(task.log.find("task sees kept"), std::string::npos) << task.log;

  Finished app = run_job("app-task", "greet");
  ASSERT_EQ(app.state, "Succeeded") << app.error << app.log;
  EXPECT_NE(app.log.find("hello, from the app"), std::string::npos) << app.log;

  Finished broken = run_job("task", "broken");
  EXPECT_EQ(broken.state, "Failed");
  EXPECT_NE(broken.log.find("about to fail"), std::string::npos) << broken.log;

  json preview = maintenance({"setup", "reconcile", "preview", "--state-dir", state_, "--workspace", ws_.string()});
  ASSERT_EQ(preview["records"].size(), 1u) << preview.dump();
  EXPECT_EQ(preview["records"][0]["drift"], "matching_running");
  EXPECT_EQ(preview["next"], nullptr);
  EXPECT_EQ(preview["preview_only"], true);

  auto adopt = job_args("adopt");
  adopt.push_back("--yes");
  EXPECT_EQ(maintenance(adopt), (json{{"action", "setup_adopt"}, {"adopted", true}}));

  json done = maintenance({"setup", "done", "--state-dir", state_, "--workspace", ws_.string(), "--yes"});
  EXPECT_EQ(done["action"], "setup_done");
  EXPECT_GE(done["uses_completed"].get<std::uint64_t>(), 1u) << done.dump();
}

// The same workspace ensured from a second state directory derives the same
// container: that directory's ensure refuses it, naming it and whose it is,
// until it is adopted there explicitly.
TEST_F(SetupVerbs, AContainerOfAnotherStateDirectoryIsNotTakenOver) {
  ASSERT_EQ(run_job("ensure").state, "Succeeded");
  const std::string first_state = state_;
  const std::string first_id = maintenance({"daemon", "status", "--state-dir", state_, "--json"})["registry_id"];
  ASSERT_FALSE(first_id.empty());
  const std::string filter = "--filter label=com.brannoc.vorn.setup-content-sha256=" + digests_[0];
  std::string name, label;
  vorn_test::shell("docker ps -a " + filter + " --format '{{.Names}}'", &name);
  name = trimmed(name);
  ASSERT_FALSE(name.empty());
  vorn_test::shell("docker inspect --format '{{index .Config.Labels \"com.brannoc.vorn.registry\"}}' " + name, &label);
  EXPECT_EQ(trimmed(label), first_id);

  state_ = (dir_ / "other-state").string();
  start_daemon();
  Finished refused = run_job("ensure");
  EXPECT_EQ(refused.state, "Failed");
  EXPECT_EQ(refused.error, "container " + name + " belongs to another state directory (registry " + first_id +
                               "); it is not taken as this one's own")
      << refused.log;
  json records = maintenance({"setup", "reconcile", "preview", "--state-dir", state_, "--workspace", ws_.string()});
  EXPECT_EQ(records["records"], json::array()) << records.dump();
  std::string count;
  vorn_test::shell("docker ps -q " + filter + " | wc -l", &count);
  EXPECT_EQ(trimmed(count), "1");  // still running, and still the only one

  auto adopt = job_args("adopt");
  adopt.push_back("--yes");
  EXPECT_EQ(maintenance(adopt), (json{{"action", "setup_adopt"}, {"adopted", true}}));
  Finished adopted = run_job("ensure");
  EXPECT_EQ(adopted.state, "Succeeded") << adopted.error << adopted.log;
  // The first directory's own ensure still takes it as its own.
  state_ = first_state;
  EXPECT_EQ(run_job("ensure").state, "Succeeded");
}

TEST_F(SetupVerbs, RetiredContainerIsStoppedThenCollected) {
  ASSERT_EQ(run_job("ensure").state, "Succeeded");
  const std::string first = digests_[0];
  // Another document for the same workspace retires the first container.
  write_document("workdir = \".\"\n");
  ASSERT_EQ(run_job("ensure").state, "Succeeded");

  const vorn_service::client::Client client(state_);
  auto rt = hosket_api::async_engine::RuntimeBuilder::current_thread().enable_drivers().build().value();
  auto page = rt.block_on(client.setup_gc_preview(ws_, 0, 64));
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->candidates.size(), 1u);
  const std::string token = page->candidates[0].token;
  // Done makes the second container, and the image both use, candidates
  // too; the first one's token is the same.
  (void)maintenance({"setup", "done", "--state-dir", state_, "--workspace", ws_.string(), "--yes"});
  auto finished = rt.block_on(client.setup_gc_preview(ws_, 0, 64));
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(finished->candidates.size(), 3u);

  json stopped = maintenance({"setup", "stop-retired", "--state-dir", state_, "--workspace", ws_.string(),
                              "--candidate", token, "--apply", "--yes"});
  EXPECT_EQ(stopped, (json{{"action", "setup_stop_retired"}, {"already_stopped", false}, {"stopped", true}}));
  json again = maintenance({"setup", "stop-retired", "--state-dir", state_, "--workspace", ws_.string(),
                            "--candidate", token, "--apply", "--yes"});
  EXPECT_EQ(again["already_stopped"], true);

  auto removed = rt.block_on(client.setup_gc_apply(ws_, token, true));
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(removed->removed);
  std::string left;
  vorn_test::shell("docker ps -aq --filter label=com.brannoc.vorn.setup-content-sha256=" + first, &left);
  EXPECT_EQ(left, "");
  // The same token again names nothing the registry still offers.
  EXPECT_FALSE(rt.block_on(client.setup_gc_apply(ws_, token, true)));
}

TEST_F(SetupVerbs, MissingContainerIsReportedAndRepaired) {
  ASSERT_EQ(run_job("ensure").state, "Succeeded");
  vorn_test::shell("docker ps -aq --filter label=com.brannoc.vorn.setup-content-sha256=" + digests_[0] +
                   " | xargs -r docker rm -f >/dev/null");
  const vorn_service::client::Client client(state_);
  auto rt = hosket_api::async_engine::RuntimeBuilder::current_thread().enable_drivers().build().value();
  auto page = rt.block_on(client.setup_reconcile_preview(ws_, 0, 64));
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_EQ(page->records[0].drift, "missing");
  const std::string token = page->records[0].repair_token;
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> repair{"setup", "reconcile", "repair-missing", "--state-dir", state_, "--workspace",
                                        ws_.string(), "--candidate", token, "--apply", "--yes"};
  EXPECT_EQ(maintenance(repair),
            (json{{"action", "setup_reconcile_repair_missing"}, {"already_repaired", false}, {"repaired", true}}));
  EXPECT_EQ(maintenance(repair)["already_repaired"], true);
}

// The road from a running setup to nothing left in the engine, through the
// verbs alone: done, then the collection's candidates (the container, then
// the image built for it) stopped and removed.
TEST_F(SetupVerbs, DoneThenCollectionLeavesNothing) {
  // The build step names this test's tag: the builder's cache would otherwise
  // hand another test's identical step the same image, and the removal below
  // would only untag it.
  std::ofstream(config_) << "# " << tag_ << "\nversion = 1\n[app]\ndockerfile = \"\"\"\nFROM " << pinned_
                         << "\nRUN echo " << tag_ << " > /built\n\"\"\"\ncommand = \"sleep 600\"\n";
  auto plan = run_vorn({"setup", "plan", "--state-dir", state_, "--workspace", ws_.string(), "--config", config_,
                        "--refresh", "--json"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  const std::string sha = json::parse(plan.out)["content_sha256"].get<std::string>();
  digests_.push_back(sha);
  Finished ensured = run_job("ensure");
  ASSERT_EQ(ensured.state, "Succeeded") << ensured.error << ensured.log;
  std::string image;
  vorn_test::shell("docker image inspect --format '{{.Id}}' vorn-setup:" + sha, &image);
  image = trimmed(image);
  ASSERT_EQ(image.size(), 71u) << image;
  const std::vector<std::string> where{"--state-dir", state_, "--workspace", ws_.string()};
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), where.begin(), where.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  json done = maintenance(with({"setup", "done"}, {"--yes"}));
  EXPECT_EQ(done, (json{{"action", "setup_done"}, {"resources_completed", 2}, {"uses_completed", 2}}));
  json preview = maintenance(with({"gc", "preview"}, {"--json"}));
  ASSERT_EQ(preview["candidates"].size(), 2u) << preview.dump();
  EXPECT_EQ(preview["counts"]["protected_not_retired"], 0);
  const json container = preview["candidates"][0];
  const json built = preview["candidates"][1];
  EXPECT_TRUE(container["id"].get<std::string>().starts_with("setup-container:")) << preview.dump();
  EXPECT_EQ(built["id"], "setup-image:" + image);
  EXPECT_EQ(built["reason"], "finished_managed_setup_image");
  const std::string container_token = container["token"], image_token = built["token"];

  // The image goes only after its container: the engine refuses it before.
  Ran early = run_vorn(with({"gc", "apply"}, {"--candidate", image_token, "--apply", "--yes"}));
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(vorn_test::shell("docker image inspect vorn-setup:" + sha + " >/dev/null 2>&1"), 0);
  // An image has nothing to stop.
  EXPECT_EQ(run_vorn(with({"setup", "stop-retired"}, {"--candidate", image_token, "--apply", "--yes"})).status, 1);

  EXPECT_EQ(maintenance(with({"setup", "stop-retired"}, {"--candidate", container_token, "--apply", "--yes"})),
            (json{{"action", "setup_stop_retired"}, {"already_stopped", false}, {"stopped", true}}));
  EXPECT_EQ(maintenance(with({"gc", "apply"}, {"--candidate", container_token, "--apply", "--yes"})),
            (json{{"action", "gc_apply"}, {"reconciled_missing", false}, {"removed", true}}));
  EXPECT_EQ(maintenance(with({"gc", "apply"}, {"--candidate", image_token, "--apply", "--yes"})),
            (json{{"action", "gc_apply"}, {"reconciled_missing", false}, {"removed", true}}));

  // The engine holds nothing of it, and the registry offers nothing more.
  std::string left;
  vorn_test::shell("docker ps -aq --filter label=com.brannoc.vorn.setup-content-sha256=" + sha, &left);
  EXPECT_EQ(left, "");
  EXPECT_NE(vorn_test::shell("docker image inspect " + image + " >/dev/null 2>&1"), 0);
  json after = maintenance(with({"gc", "preview"}, {"--json"}));
  EXPECT_EQ(after["candidates"], json::array()) << after.dump();
  EXPECT_EQ(maintenance(with({"setup", "reconcile", "preview"}, {}))["records"], json::array());
}

// The tags of the image `id`, as the engine lists them.
std::vector<std::string> tags_of(const std::string& id) {
  std::string out;
  vorn_test::shell("docker image inspect --format '{{json .RepoTags}}' " + id, &out);
  const json tags = json::parse(trimmed(out), nullptr, false);
  return tags.is_array() ? tags.get<std::vector<std::string>>() : std::vector<std::string>{};
}

bool holds(const std::vector<std::string>& tags, const std::string& tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// A declared task with no ensure builds the image too: it is on record at
// once, so the workspace's completion and the collection reach it and leave
// no image behind.
TEST_F(SetupVerbs, ATaskAloneLeavesNoImageOnceDoneAndCollected) {
  const std::string sha = write_built_document();
  ASSERT_FALSE(sha.empty());
  ASSERT_EQ(built_images(), std::vector<std::string>{});
  Finished task = run_job("task", "hello");
  ASSERT_EQ(task.state, "Succeeded") << task.error << task.log;
  const auto images = built_images();
  ASSERT_EQ(images.size(), 1u);
  const std::string registry_id = maintenance({"daemon", "status", "--state-dir", state_, "--json"})["registry_id"];
  EXPECT_TRUE(holds(tags_of(images[0]), "vorn-setup:" + sha + "." + registry_id)) << images[0];

  json done = maintenance({"setup", "done", "--state-dir", state_, "--workspace", ws_.string(), "--yes"});
  EXPECT_EQ(done["resources_completed"], 1) << done.dump();
  json preview = maintenance({"gc", "preview", "--state-dir", state_, "--workspace", ws_.string(), "--json"});
  ASSERT_EQ(preview["candidates"].size(), 1u) << preview.dump();
  EXPECT_EQ(preview["candidates"][0]["id"], "setup-image:" + images[0]);
  EXPECT_EQ(teardown(), (std::vector<json>{json{{"action", "gc_apply"}, {"reconciled_missing", false}, {"removed", true}}}));
  EXPECT_EQ(built_images(), std::vector<std::string>{});
}

// An ensure and a task of one document submitted at once, as the first
// commands of the README do: their builds run one after the other, so one
// image is made, and the whole teardown road leaves none.
TEST_F(SetupVerbs, EnsureAndTaskAtOnceMakeOneImageAndTheTeardownLeavesNone) {
  const std::string sha = write_built_document();
  ASSERT_FALSE(sha.empty());
  const std::string ensure = submit_job("ensure");
  const std::string task = submit_job("task", "hello");
  Finished ensured = wait_job(ensure);
  Finished tasked = wait_job(task);
  ASSERT_EQ(ensured.state, "Succeeded") << ensured.error << ensured.log;
  ASSERT_EQ(tasked.state, "Succeeded") << tasked.error << tasked.log;
  EXPECT_EQ(built_images().size(), 1u);
  const auto answers = teardown();
  EXPECT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(a["removed"], true) << a.dump();
  EXPECT_EQ(built_images(), std::vector<std::string>{});
  std::string left;
  vorn_test::shell("docker ps -aq --filter label=com.brannoc.vorn.setup-content-sha256=" + sha, &left);
  EXPECT_EQ(left, "");
}

// Two state directories build one document: the content tag is the same
// for both, so the collection of one proves the image its own by its own
// tag and takes only that, leaving the other's image, tag and container.
TEST_F(SetupVerbs, TwoStateDirectoriesBuildingOneDocumentCollectOnlyTheirOwn) {
  const std::string sha = write_built_document();
  ASSERT_FALSE(sha.empty());
  ASSERT_EQ(run_job("ensure").state, "Succeeded");
  const std::string first_state = state_, first_config = config_;
  const auto first_ws = ws_;

  ws_ = dir_ / "other-ws";
  std::filesystem::create_directories(ws_);
  std::filesystem::copy_file(first_config, ws_ / "setup.toml");
  config_ = (ws_ / "setup.toml").string();
  state_ = (dir_ / "other-state").string();
  start_daemon();
  Finished other = run_job("ensure");
  ASSERT_EQ(other.state, "Succeeded") << other.error << other.log;
  const std::string other_id = maintenance({"daemon", "status", "--state-dir", state_, "--json"})["registry_id"];
  const std::string other_tag = "vorn-setup:" + sha + "." + other_id;
  std::string other_image;
  vorn_test::shell("docker image inspect --format '{{.Id}}' " + other_tag, &other_image);
  other_image = trimmed(other_image);
  ASSERT_EQ(other_image.size(), 71u) << other_image;
  const std::string filter = "--filter label=com.brannoc.vorn.setup-content-sha256=" + sha;
  std::string running;
  vorn_test::shell("docker ps -q " + filter + " | wc -l", &running);
  ASSERT_EQ(trimmed(running), "2");

  // The first directory's whole teardown road.
  const std::string other_state = state_, other_config = config_;
  const auto other_ws = ws_;
  state_ = first_state, config_ = first_config, ws_ = first_ws;
  const auto answers = teardown();
  EXPECT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(a["removed"], true) << a.dump();
  running.clear();
  vorn_test::shell("docker ps -q " + filter + " | wc -l", &running);
  EXPECT_EQ(trimmed(running), "1") << "the other directory's container runs on";
  EXPECT_TRUE(holds(tags_of(other_image), other_tag)) << "the other directory's image keeps its tag";
  EXPECT_EQ(built_images(), std::vector<std::string>{other_image});

  // And the other directory's road then leaves nothing.
  state_ = other_state, config_ = other_config, ws_ = other_ws;
  for (const auto& a : teardown()) EXPECT_EQ(a["removed"], true) << a.dump();
  EXPECT_EQ(built_images(), std::vector<std::string>{});
}

// A daemon killed while Docker holds its container create: the engine
// carries out a create it has received even when its client is gone, so the
// container appears with no daemon left to record it. The ensure put it on
// record before sending the create, so the next daemon knows it, and the
// workspace's completion and collection remove it. Only the killed daemon's
// `docker` is a wrapper: it hands its first container create to a process of
// its own that sends it, to the real engine, once the daemon is dead.
TEST_F(SetupVerbs, AContainerCreatedAfterTheDaemonWasKilledIsOnRecord) {
  std::string real;
  vorn_test::shell("command -v docker", &real);
  real = trimmed(real);
  ASSERT_FALSE(real.empty());
  const auto bin = dir_ / "bin";
  const auto held = dir_ / "create-held";
  std::filesystem::create_directories(bin);
  const std::string script =
      "#!/usr/bin/env bash\n"
      "real='" + real + "'\n"
      "if [ \"${1:-}\" = container ] && [ \"${2:-}\" = create ] && mkdir '" + held.string() + "' 2>/dev/null; then\n"
      "  setsid bash -c 'for i in $(seq 600); do [ -e \"$0\" ] && break; sleep 0.1; done; exec \"$@\"' '" +
      (held / "release").string() + "' \"$real\" \"$@\" </dev/null >/dev/null 2>&1 &\n"
      "  echo $$ >'" + (held / "client").string() + "'\n"
      "  exec sleep 120\n"
      "fi\n"
      "exec \"$real\" \"$@\"\n";
  cli_test::write_file(bin / "docker", script, std::filesystem::perms::owner_all);
  daemons_.clear();
  cli_test::Options o;
  o.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  start_daemon(o);

  const std::string job = submit_job("ensure");
  for (int i = 0; i < 600 && !std::filesystem::exists(held / "client"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(held / "client")) << "no container create was sent\n" << daemons_.back()->log();
  std::this_thread::sleep_for(100ms);  // the client has written its pid and waits
  daemons_.back()->kill_now();
  if (const int pid = std::atoi(vorn_test::read_file(held / "client").c_str()); pid > 0) ::kill(pid, SIGKILL);
  // Now the engine carries out the create that was sent before the kill.
  cli_test::write_file(held / "release", "", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string filter = "--filter label=com.brannoc.vorn.setup-content-sha256=" + digests_[0];
  std::string made;
  for (int i = 0; i < 300 && made.empty(); ++i) {
    vorn_test::shell("docker ps -aq " + filter, &made);
    made = trimmed(made);
    if (made.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(made.empty()) << "the held create never landed";

  daemons_.clear();
  start_daemon();
  json status = maintenance({"daemon", "status", "--state-dir", state_, "--json"});
  EXPECT_EQ(status["resources"], 1) << status.dump();
  json done = maintenance({"setup", "done", "--state-dir", state_, "--workspace", ws_.string(), "--yes"});
  EXPECT_EQ(done["resources_completed"], 1) << done.dump();
  const auto answers = teardown();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["removed"], true) << answers[0].dump();
  std::string left;
  vorn_test::shell("docker ps -aq " + filter, &left);
  EXPECT_EQ(left, "") << "the container nothing recorded is still there";
}

// The user's `sqlite3` reads the registry while the daemon writes it; the
// daemon then dies by SIGKILL, and every write it made is there after the
// restart: the reader never took the live daemon's log for its own to fold
// back and delete.
TEST_F(SetupVerbs, EveryWriteSurvivesAReaderBesideTheDaemonAndItsKill) {
  if (vorn_test::shell("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 program is not installed";
  const std::string db = state_ + "/registry.sqlite3";
  auto count = [&] {
    std::string out;
    vorn_test::shell("sqlite3 '" + db + "' 'select count(*) from resources; select count(*) from events'", &out);
    return trimmed(out);
  };
  ASSERT_EQ(run_job("ensure").state, "Succeeded");
  const std::string first = count();
  std::string check;
  vorn_test::shell("sqlite3 '" + db + "' 'pragma integrity_check'", &check);
  EXPECT_EQ(trimmed(check), "ok");
  // More writes after the reader: a second document for the workspace.
  write_document("workdir = \".\"\n");
  ASSERT_EQ(run_job("ensure").state, "Succeeded");
  const std::string second = count();
  EXPECT_NE(second, first);
  daemons_.back()->kill_now();
  daemons_.clear();
  start_daemon();
  EXPECT_EQ(count(), second) << "writes of the killed daemon were lost";
  json status = maintenance({"daemon", "status", "--state-dir", state_, "--json"});
  EXPECT_EQ(std::to_string(status["resources"].get<int>()), second.substr(0, second.find('\n')));
}

// `doctor` names a setup container with this registry's label that no
// record accounts for, and is silent about the one an ensure recorded.
TEST_F(SetupVerbs, DoctorNamesALabelledContainerNoRecordAccountsFor) {
  ASSERT_EQ(run_job("ensure").state, "Succeeded");
  const std::string id = maintenance({"daemon", "status", "--state-dir", state_, "--json"})["registry_id"];
  std::string recorded;
  vorn_test::shell("docker ps -a --filter label=com.brannoc.vorn.setup-content-sha256=" + digests_[0] +
                       " --format '{{.Names}}'",
                   &recorded);
  recorded = trimmed(recorded);
  ASSERT_FALSE(recorded.empty());
  Ran quiet = run_vorn({"doctor", "--state-dir", state_});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find(recorded), std::string::npos) << quiet.err;

  const std::string stray = tag_ + "-stray";
  ASSERT_EQ(vorn_test::shell("docker create --name " + stray + " --label com.brannoc.vorn.registry=" + id +
                             " --label com.brannoc.vorn.setup-managed=v1 --label com.brannoc.vorn.setup-content-sha256=" +
                             digests_[0] + " " + pinned_ + " sleep 600 >/dev/null"),
            0);
  Ran named = run_vorn({"doctor", "--state-dir", state_});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.err.find("container " + stray +
                           " carries this state directory's registry label but no record of its registry accounts for "
                           "it: setup done and the collection do not reach it; `docker container rm --force " +
                           stray + "` removes it\n"),
            std::string::npos)
      << named.err;
  EXPECT_EQ(named.err.find("container " + recorded), std::string::npos) << named.err;
}

// A build that fails says in the job list why it failed, not what Docker's
// client prints before it (the legacy builder's notice); the whole output
// stays in the job's log.
TEST_F(SetupVerbs, FailedBuildSaysWhyInTheJobList) {
  const std::string missing = tag_ + "-missing:1";
  std::ofstream(config_) << "# " << tag_ << "\nversion = 1\n[app]\ndockerfile = \"\"\"\nFROM " << missing
                         << "\nRUN true\n\"\"\"\n";
  Finished prepared = run_job("prepare");
  ASSERT_EQ(prepared.state, "Failed") << prepared.log;
  const std::string head = "Docker build failed: ";
  ASSERT_TRUE(prepared.error.starts_with(head)) << prepared.error;
  const std::string why = prepared.error.substr(head.size());
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  EXPECT_EQ(why.find("DEPRECATED"), std::string::npos) << why;
  EXPECT_EQ(why.find("buildx"), std::string::npos) << why;
  // It is Docker's own line: the pull of the missing base failed, for want
  // of the image or of the registry that would hold it.
  EXPECT_NE(prepared.log.find(why), std::string::npos) << why << "\n" << prepared.log;
  EXPECT_TRUE(why.find(tag_ + "-missing") != std::string::npos || why.find("docker.io") != std::string::npos) << why;
  Ran jobs = run_vorn({"jobs", "--state-dir", state_});
  ASSERT_EQ(jobs.status, 0) << jobs.err;
  EXPECT_NE(jobs.out.find("error: " + prepared.error.substr(0, 100)), std::string::npos) << jobs.out;
}

TEST_F(SetupVerbs, RefusalsAreTheVerbsOwn) {
  // A task that is not declared fails as a job; nothing is created.
  Finished undeclared = run_job("task", "nosuch");
  EXPECT_EQ(undeclared.state, "Failed");
  std::string any;
  vorn_test::shell("docker ps -aq --filter label=com.brannoc.vorn.setup-content-sha256=" + digests_[0], &any);
  EXPECT_EQ(any, "");
  // Adoption of a container that was never made.
  auto adopt = job_args("adopt");
  adopt.insert(adopt.end(), {"--yes", "--json"});
  Ran refused = run_vorn(adopt);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "{\"action\":\"setup_ensure\",\"error\":\"request failed\"}\n");
  // A done on a file path is refused by the canonical check.
  Ran done = run_vorn({"setup", "done", "--state-dir", state_, "--workspace", (ws_ / "notes.txt").string(), "--yes"});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, "vorn setup done: daemon unavailable or request failed\n");
  Ran repair = run_vorn({"setup", "reconcile", "repair-missing", "--state-dir", state_, "--workspace", ws_.string(),
                         "--candidate", "srm1-zz", "--apply", "--yes", "--json"});
  EXPECT_EQ(repair.status, 1);
  EXPECT_EQ(repair.out,
            "{\"action\":\"setup_reconcile_repair_missing\",\"error\":\"daemon unavailable or request failed\"}\n");
}

TEST(SetupVerbUsage, WrongFormsPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases{
      {"setup"},
      {"setup", "apply"},
      {"setup", "reconcile"},
      {"setup", "reconcile", "fix"},
      {"setup", "reconcile", "preview"},
      {"setup", "reconcile", "preview", "--state-dir", "s", "--workspace", "w", "--limit", "65"},
      {"setup", "done", "--state-dir", "s", "--workspace", "w"},
      {"setup", "stop-retired", "--state-dir", "s", "--workspace", "w", "--candidate", "t", "--yes"},
      {"setup", "adopt", "--state-dir", "s", "--workspace", "w", "--config", "c", "--refresh", "--deadline-ms", "1",
       "--output-limit", "1"},
      {"setup", "adopt", "--yes", "--state-dir", "s", "--workspace", "w", "--config", "c", "--refresh", "--deadline-ms",
       "1", "--output-limit", "1", "--yes"},
  };
  for (const auto& args : cases) {
    Ran r = run_vorn(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("usage"), std::string::npos) << args.back();
  }
}

// The option grammar of each setup parser: what it takes, what is a usage
// error, and the values it hands on.
TEST(SetupVerbUsage, EachParserTakesItsOwnOptions) {
  namespace sa = vorn_native::setup_args;
  using Args = std::vector<std::string>;
  const auto job = [](Args extra, std::string deadline = "1000", std::string limit = "1024") {
    Args a{"--state-dir", "s", "--workspace", "/w", "--config", "c.toml", "--refresh", "--deadline-ms", deadline,
           "--output-limit", limit};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const auto with = [](Args a, const std::string& option, const std::string& value) {
    const auto at = std::find(a.begin(), a.end(), option);
    *(at + 1) = value;
    return a;
  };
  enum Parser { Plan, Prepare, Ensure, Task };
  const auto parses = [](Parser p, const Args& a) {
    switch (p) {
      case Plan: return sa::parse_plan_arguments(a).has_value();
      case Prepare: return sa::parse_prepare_arguments(a).has_value();
      case Ensure: return sa::parse_ensure_arguments(a).has_value();
      case Task: return sa::parse_task_arguments(a).has_value();
    }
    return false;
  };
  const Args plan{"--state-dir", "s", "--workspace", "w", "--config", "anything", "--offline"};
  const struct {
    Parser parser;
    Args args;
    bool accepted;
  } cases[] = {
      {Ensure, job({}), true},
      {Ensure, job({}, "0"), false},
      {Ensure, job({}, "300001"), false},
      {Ensure, job({}, "+300000"), true},
      {Ensure, job({}, "1000", "8388608"), true},
      {Ensure, job({}, "1000", "8388609"), false},
      {Ensure, {"--state-dir", "s", "--workspace", "/w", "--config", "c.toml", "--refresh", "--output-limit", "1"}, false},
      {Ensure, {"--state-dir", "s", "--workspace", "/w", "--config", "c.toml", "--refresh", "--deadline-ms", "1"}, false},
      {Ensure, job({"--offline"}), false},
      {Ensure, job({"--refresh"}), false},
      {Ensure, with(job({}), "--refresh", "--json"), false},
      {Ensure, job({"--json", "--json"}), false},
      {Ensure, with(job({}), "--workspace", ""), false},
      {Ensure, with(job({}), "--workspace", std::string(8193, 'w')), false},
      {Ensure, with(job({}), "--state-dir", ""), false},
      {Prepare, with(job({}), "--state-dir", ""), true},
      {Prepare, with(job({}), "--workspace", ""), false},
      {Ensure, with(job({}), "--config", "ftp://example.com/x"), false},
      {Task, job({"--task", "a-1_B"}), true},
      {Task, job({"--task", std::string(65, 't')}), false},
      {Task, job({"--task", "-a"}), false},
      {Task, job({"--task", "_a"}), false},
      {Task, job({"--task", "a.b"}), false},
      {Task, job({}), false},
      {Task, with(job({"--task", "a"}), "--state-dir", ""), false},
      {Ensure, job({"--task", "a"}), false},
      {Plan, plan, true},
      {Plan, with(with(plan, "--workspace", ""), "--state-dir", ""), true},
      {Plan, with(plan, "--config", "ftp://not-a-locator"), true},
      {Plan, with(plan, "--config", "\xff"), false},
      {Plan, {"--state-dir", "s", "--workspace", "w", "--config", "c"}, false},
      {Plan, {"--state-dir", "s", "--workspace", "w", "--config", "c", "--offline", "--refresh"}, false},
      {Plan, {"--state-dir", "s", "--workspace", "w", "--config", "c", "--offline", "--deadline-ms", "1"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a.substr(0, 20) + "] ";
    EXPECT_EQ(parses(c.parser, c.args), c.accepted) << c.parser << ": " << line;
  }
  // The values handed on: the deadline as a duration, the task after the locator.
  const auto parsed = sa::parse_task_arguments(job({"--task", "hello", "--json"}, "+1500", "77"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->job.deadline, std::chrono::milliseconds(1500));
  EXPECT_EQ(parsed->job.output_limit, 77u);
  EXPECT_EQ(parsed->job.config_locator, "c.toml");
  EXPECT_EQ(parsed->task, "hello");
  EXPECT_TRUE(parsed->job.json);
  EXPECT_EQ(parsed->job.policy, vorn_setup::SetupAcquisitionPolicy::OnlineRefresh);
}

// The daemon reads a local locator in its own working directory, so a
// relative one is made absolute where the verb runs before it is sent; an
// absolute or HTTPS locator is sent as it was given.
TEST(SetupVerbConfig, RelativeLocatorIsResolvedWhereTheVerbRuns) {
  namespace wire = vorn_service::wire;
  vorn_test::TempDir dir;
  const auto state = dir / "state";
  const auto here = dir / "client";
  std::filesystem::create_directories(here);
  cli_test::FakeDaemon daemon(state, [](const wire::Request& r) -> std::optional<wire::ReplyWire> {
    if (r.operation() == wire::op::kSetupAdopt) {
      auto w = wire::reply_with_code(wire::code::kSetupAdopt);
      w.set_setup_adopted(true);
      return w;
    }
    auto w = wire::reply_with_code(wire::code::kJobAccepted);
    w.set_job_id(7);
    return w;
  });
  const std::string abs = (here / "abs.toml").string();
  const std::string url = "https://example.com/setup.toml?ref=1";
  const struct {
    std::string config;
    std::string sent;
  } locators[] = {
      {"setup.toml", (here / "setup.toml").string()},
      {"./env/setup.toml", (here / "./env/setup.toml").string()},
      {"../up.toml", (here / "../up.toml").string()},
      {abs, abs},
      {url, url},
  };
  const std::vector<std::vector<std::string>> verbs = {{"prepare"}, {"ensure"}, {"task", "--task", "hello"},
                                                       {"app-task", "--task", "hello"}, {"adopt", "--yes"}};
  for (const auto& verb : verbs) {
    for (const auto& c : locators) {
      std::vector<std::string> args{"setup", verb[0], "--state-dir", state.string(), "--workspace", "/work/ws",
                                    "--config", c.config, "--refresh", "--deadline-ms", "1000",
                                    "--output-limit", "1024", "--json"};
      args.insert(args.end(), verb.begin() + 1, verb.end());
      const auto before = daemon.requests().size();
      Ran r = run_vorn(args, {.cwd = here});
      EXPECT_EQ(r.status, 0) << verb[0] << " " << c.config << ": " << r.err << r.out;
      const auto seen = daemon.requests();
      ASSERT_EQ(seen.size(), before + 1) << verb[0] << " " << c.config;
      EXPECT_EQ(seen.back().setup_config(), c.sent) << verb[0] << " " << c.config;
    }
  }
}

TEST(SetupVerbUsage, NoDaemonIsAFailureOfTheVerb) {
  vorn_test::TempDir dir;
  const std::string state = (dir / "state").string();
  Ran done = run_vorn({"setup", "done", "--state-dir", state, "--workspace", dir.path().string(), "--yes", "--json"});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "{\"action\":\"setup_done\",\"error\":\"daemon unavailable or request failed\"}\n");
  Ran preview = run_vorn({"setup", "reconcile", "preview", "--state-dir", state, "--workspace", "w"});
  EXPECT_EQ(preview.status, 1);
  EXPECT_EQ(preview.err, "vorn setup reconcile preview: daemon unavailable or request failed\n");
}

}  // namespace
