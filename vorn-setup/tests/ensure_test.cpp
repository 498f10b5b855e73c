// Preparation, ensure and adoption against the real engine: a busybox image
// pushed to the loopback registry of the test set-up and pulled back by its
// digest, or built from an inline Dockerfile on top of it.

#include "vorn_setup/ensure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_setup/docker_steps.hpp"
#include "vorn_setup/task.hpp"
#include "vorn_test/support.hpp"

namespace vorn_setup {
namespace {

namespace ae = hosket_api::async_engine;

using vorn_test::registry_port;

class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    repo_ = "127.0.0.1:" + registry_port() + "/vorn-setup-test-" + std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(vorn_test::push_pinned_test_image(repo_, pinned_));
    std::filesystem::create_directories(dir_ / "ws/src");
  }
  void TearDown() override {
    for (const auto& name : containers_) vorn_test::shell("docker rm -f -- " + name + " >/dev/null 2>&1");
    vorn_test::shell("docker image rm -f " + repo_ + ":1 " + pinned_ + " >/dev/null 2>&1");
    for (const auto& tag : tags_) vorn_test::shell("docker image rm -f " + tag + " >/dev/null 2>&1");
  }

  SetupPlan plan(const std::string& app) {
    const auto doc = dir_ / "setup.toml";
    std::ofstream(doc) << "version = 1\n[app]\n" << app
                       << "command = \"sleep 600\"\nworkdir = \"src\"\n[app.environment]\nGREETING = \"a,b\"\n"
                          "[[app.mount]]\nsource = \".\"\ntarget = \"/w\"\n[task.hello]\ncommand = \"echo hi\"\n";
    auto p = rt_.block_on(plan_setup(SetupPlanRequest{dir_ / "state", dir_ / "ws", doc.string(),
                                                      SetupAcquisitionPolicy::OnlineRefresh}));
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  std::expected<PreparedImage, SetupPrepareError> prepare(const SetupPlan& p, std::uint64_t budget = 1 << 20) {
    // Coroutine arguments are named: g++ 12 destroys some temporaries twice.
    auto [first_sender, rx] = ae::channel<vorn_engine::EngineEvent>(1024);
    EventSender tx = std::move(first_sender);  // every sender goes before the receiver
    const DockerSetupEngine engine(DockerEngine::docker());
    CancellationToken token;
    auto op = prepare_setup_image(engine, p, token, tx, budget, std::chrono::seconds(120));
    return rt_.block_on(std::move(op));
  }
  std::expected<SetupEnsureResult, SetupEnsureError> run(bool adopt, const SetupPlan& p, const PreparedImage& image) {
    auto [first_sender, rx] = ae::channel<vorn_engine::EngineEvent>(1024);
    EventSender tx = std::move(first_sender);  // every sender goes before the receiver
    SetupEnsureRequest request{dir_ / "ws", 1 << 20, std::chrono::seconds(60), &p, &image, {}, tx};
    const DockerSetupEngine engine(DockerEngine::docker());
    auto op = adopt ? adopt_setup_app(engine, std::move(request)) : ensure_setup_app(engine, std::move(request));
    auto r = rt_.block_on(std::move(op));
    if (r) containers_.push_back(r->container_name);
    return r;
  }

  vorn_test::TempDir dir_;
  ae::Runtime rt_ = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
  std::string repo_, pinned_;
  std::vector<std::string> containers_, tags_;
};

TEST_F(EnsureTest, PinnedImageIsEnsuredOnceThenVerifiedAndAdopted) {
  const SetupPlan p = plan("image = \"" + pinned_ + "\"\n");
  auto image = prepare(p);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->kind, PreparedImageKind::Pulled);
  EXPECT_EQ(image->reference, pinned_);
  auto first = run(false, p, *image);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created && first->started && first->running);
  EXPECT_EQ(first->container_name.size(), 78u);
  auto second = run(false, p, *image);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->container_id, first->container_id);
  EXPECT_FALSE(second->created || second->started);

  ASSERT_EQ(vorn_test::shell("docker stop -t 0 " + first->container_name + " >/dev/null"), 0);
  auto adopted = run(true, p, *image);
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_FALSE(adopted->running || adopted->started);
  auto restarted = run(false, p, *image);
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_TRUE(restarted->started && !restarted->created);
}

TEST_F(EnsureTest, DriftedContainerIsRefusedNotReplaced) {
  const SetupPlan p = plan("image = \"" + pinned_ + "\"\n");
  auto image = prepare(p);
  ASSERT_TRUE(image) << image.error().message();
  auto profile = derive_creation(p, dir_ / "ws", *image);
  ASSERT_TRUE(profile);
  const auto name = &profile->name;
  containers_.push_back(*name);
  // A container of the derived name and labels that some other hand made,
  // with another command.
  std::string labels;
  for (const auto& [k, v] : profile->labels) labels += " --label " + k + "=" + v;
  ASSERT_EQ(vorn_test::shell("docker create --name " + *name + labels + " " + pinned_ + " sleep 600 >/dev/null"), 0);
  for (bool adopt : {false, true}) {
    auto r = run(adopt, p, *image);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "existing container is not the expected Vorn-managed setup app");
  }
  std::string state;
  vorn_test::shell("docker inspect --format '{{.State.Status}}' " + *name, &state);
  EXPECT_EQ(state, "created\n");
}

TEST_F(EnsureTest, AdoptionNeverCreates) {
  const SetupPlan p = plan("image = \"" + pinned_ + "\"\n");
  auto image = prepare(p);
  ASSERT_TRUE(image);
  auto r = run(true, p, *image);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "existing container is not the expected Vorn-managed setup app");
}

// The container runtime refuses a mount on /proc only when the container
// starts, after its creation: the container that failed is removed again, so
// nothing unrecorded is left and the next ensure meets the same failure, not
// a leftover it cannot prove.
TEST_F(EnsureTest, CreatedContainerThatCannotStartIsRemoved) {
  SetupPlan p = plan("image = \"" + pinned_ + "\"\n");
  auto image = prepare(p);
  ASSERT_TRUE(image) << image.error().message();
  p.app.mounts[0].target = "/proc";
  p.app.workdir.reset();
  auto profile = derive_creation(p, dir_ / "ws", *image);
  ASSERT_TRUE(profile) << profile.error().message();
  containers_.push_back(profile->name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = run(false, p, *image);
    ASSERT_FALSE(r) << attempt;
    EXPECT_TRUE(r.error().message().starts_with("Docker container start failed: ")) << r.error().message();
    std::string left;
    vorn_test::shell("docker ps -aq --filter name=^/" + profile->name + "$", &left);
    EXPECT_EQ(left, "") << attempt;
  }
}

TEST_F(EnsureTest, InlineDockerfileBuildsOnTheClassicBuilder) {
  const SetupPlan p = plan("dockerfile = \"FROM " + pinned_ + "\\nRUN echo built > /built\\n\"\n");
  tags_.push_back("vorn-setup:" + p.content_sha256);
  auto image = prepare(p);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->kind, PreparedImageKind::Built);
  EXPECT_EQ(image->reference, "vorn-setup:" + p.content_sha256);
  auto r = run(false, p, *image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);
}

TEST_F(EnsureTest, PreparationFailuresAreReported) {
  SetupPlan p = plan("image = \"" + pinned_ + "\"\n");
  auto tiny = prepare(p, 1);
  ASSERT_FALSE(tiny);
  EXPECT_TRUE(tiny.error().message().starts_with("setup image engine transport: Docker CLI output exceeded 1 bytes"))
      << tiny.error().message();
  std::get<PlanPinnedImage>(p.app_source).image = "-" + pinned_;
  EXPECT_EQ(prepare(p).error().message(), "invalid setup image plan: pinned image is not canonical");
  std::get<PlanPinnedImage>(p.app_source).image = repo_ + "@sha256:" + std::string(64, '0');
  EXPECT_EQ(prepare(p).error().kind(), SetupPrepareError::Kind::Failed);
}

TEST(Creation, NamesFollowTheProfile) {
  SetupTmpfs t{"/tmp", true, 01777, SetupTmpfsSize{64, 'm'}, std::nullopt};
  EXPECT_EQ(tmpfs_docker_value(t), "/tmp:ro,size=64m,mode=1777");
  EXPECT_EQ(tmpfs_docker_value(SetupTmpfs{"/run", false, std::nullopt, std::nullopt, std::nullopt}), "/run");
  EXPECT_EQ(lexical_container_path("/a/./b/"), "/a/b");
  EXPECT_EQ(lexical_container_path("/a/../b"), "/a/../b");
  for (std::string_view bad : {"", "a/b", "/a/", "//a", "/a/../b", "/a\\b"}) EXPECT_FALSE(validate_container_path(bad)) << bad;
  for (std::string_view bad : {"a,b", "a\"b", "a\nb"}) EXPECT_FALSE(mount_text_safe(bad));
  EXPECT_FALSE(bounded_json(R"({"a":1,"a":2})"));
  EXPECT_FALSE(bounded_json(R"({"a":{"b":1,"b":2}})"));
  EXPECT_FALSE(bounded_json("1 2"));
  EXPECT_TRUE(bounded_json(R"({"a":{"b":1},"c":{"b":2}})"));
  // Names compare as decoded: an escape that spells a name already there is
  // the same name, an escaped quote or backslash is part of its name.
  EXPECT_FALSE(bounded_json(R"({"a":1,"\u0061":2})"));
  EXPECT_FALSE(bounded_json(R"({"a\"b":1,"a\"b":2})"));
  EXPECT_TRUE(bounded_json(R"({"a\\":1,"a":2,"a\"":3})"));
  EXPECT_EQ(login_shell_args("x")[2].size(), 65u);
}

// A plan of a pinned image and a prepared image that matches it, made
// without the engine: derivation and the refusals before any step need none.
struct Receipt {
  SetupPlan plan;
  PreparedImage image;
};
Receipt pinned_receipt(const vorn_test::TempDir& dir, ae::Runtime& rt) {
  std::filesystem::create_directories(dir / "ws");
  const std::string image = "127.0.0.1:5055/app@sha256:" + std::string(64, 'a');
  std::ofstream(dir / "setup.toml") << "version = 1\n[app]\nimage = \"" << image
                                    << "\"\n[[app.mount]]\nsource = \".\"\ntarget = \"/w\"\n";
  auto planned = rt.block_on(plan_setup(
      SetupPlanRequest{dir / "state", dir / "ws", (dir / "setup.toml").string(), SetupAcquisitionPolicy::OnlineRefresh}));
  EXPECT_TRUE(planned) << planned.error().message();
  return Receipt{*planned, PreparedImage{PreparedImageKind::Pulled, image, planned->content_sha256, image,
                                         "sha256:" + std::string(64, 'b')}};
}

// A plan travels as a receipt; a volume or socket target that docker would
// read as more than one mount option is refused before anything is created.
TEST(Creation, MountValuesDockerWouldSplitAreRefused) {
  vorn_test::TempDir dir;
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  const Receipt receipt = pinned_receipt(dir, rt);
  const SetupPlan* planned = &receipt.plan;
  const PreparedImage& prepared = receipt.image;
  ASSERT_TRUE(derive_creation(*planned, dir / "ws", prepared));
  const auto volume = [&](std::string target) {
    return SetupNamedVolume{"vol", std::move(target),
                            {{std::string(kLabelManaged), "v1"},
                             {std::string(kLabelContent), planned->content_sha256},
                             {std::string(kLabelContainer), "vol"}}};
  };
  SetupPlan with_volume = *planned;
  with_volume.named_volumes = {volume("/data")};
  EXPECT_TRUE(derive_creation(with_volume, dir / "ws", prepared));
  for (std::string target : {"/data\nx", "/data,readonly=false", "/da\"ta"}) {
    SetupPlan bad = *planned;
    bad.named_volumes = {volume(target)};
    auto derived = derive_creation(bad, dir / "ws", prepared);
    ASSERT_FALSE(derived) << target;
    EXPECT_EQ(derived.error().message(), "invalid setup ensure request: mount path cannot be represented safely by Docker");
    bad.named_volumes.clear();
    bad.host_docker_socket = SetupHostDockerSocket{target, std::nullopt, SetupHostDockerSocketSource::RunDockerSock, true};
    derived = derive_creation(bad, dir / "ws", prepared);
    ASSERT_FALSE(derived) << target;
    EXPECT_EQ(derived.error().message(), "invalid setup ensure request: mount path cannot be represented safely by Docker");
  }
}

// A directory below `top` whose canonical path is longer than the system
// allows (PATH_MAX), reached by a short path through a link: its metadata
// reads, its canonical form cannot be made. Built and removed through
// descriptors, as no path to its depths can be named whole.
class TooDeepForACanonicalPath {
 public:
  explicit TooDeepForACanonicalPath(const std::filesystem::path& top) : top_(top) {
    std::filesystem::create_directories(top_ / "deep");
    int fd = ::open((top_ / "deep").c_str(), O_RDONLY | O_DIRECTORY);
    std::string target = (top_ / "deep").string();
    for (int i = 0; i < kLevels; ++i) {
      fd = descend(fd);
      // The link's target must itself stay under the limit; two more levels
      // below it carry the canonical path past it.
      if (i < kLevels - 2) target += "/" + kSegment;
    }
    ::close(fd);
    std::filesystem::create_directory_symlink(target, top_ / "short");
    path_ = top_ / "short" / kSegment / kSegment;
  }
  ~TooDeepForACanonicalPath() {
    // Bottom-up, each level removed from its parent's descriptor.
    std::function<void(int)> clear = [&](int fd) {
      const int child = ::openat(fd, kSegment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (child >= 0) {
        clear(child);
        ::close(child);
        ::unlinkat(fd, kSegment.c_str(), AT_REMOVEDIR);
      }
    };
    const int fd = ::open((top_ / "deep").c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      clear(fd);
      ::close(fd);
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr int kLevels = 21;
  inline static const std::string kSegment = std::string(200, 'd');
  static int descend(int fd) {
    ::mkdirat(fd, kSegment.c_str(), 0700);
    const int next = ::openat(fd, kSegment.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    return next;
  }
  std::filesystem::path top_, path_;
};

// The workspace a request names is resolved again when the container is
// derived, and must still be the one the plan was made for: every way it can
// fail has its own text, and a directory swapped in under the path since
// planning is refused. A task's command is held to the same rule.
TEST(Creation, WorkspaceIsResolvedAgainAndMustStillBeThePlans) {
  vorn_test::TempDir dir;
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  // The plan is made through a link in the path, which is later moved.
  std::filesystem::create_directories(dir / "a/ws");
  std::filesystem::create_directories(dir / "b/ws");
  std::filesystem::create_directory_symlink(dir / "a", dir / "current");
  std::filesystem::create_directories(dir / "ws");
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directory_symlink(dir / "ws", dir / "ws-link");
  // The same document as the receipt's, planned through the link.
  const Receipt receipt = pinned_receipt(dir, rt);
  auto planned = rt.block_on(plan_setup(SetupPlanRequest{dir / "state", dir / "current/ws",
                                                         (dir / "setup.toml").string(),
                                                         SetupAcquisitionPolicy::OnlineRefresh}));
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_EQ(planned->workspace, std::filesystem::canonical(dir / "a/ws"));
  const PreparedImage prepared = receipt.image;
  const auto expected_name = setup_container_name(*planned, dir / "a/ws", prepared);
  ASSERT_TRUE(expected_name) << expected_name.error().message();
  const TooDeepForACanonicalPath deep(dir.path());

  struct Case {
    std::string label;
    std::filesystem::path workspace;
    std::string refusal;  // empty: accepted
    std::function<void()> before = [] {};
  };
  const std::vector<Case> cases = {
      {"through the link, as planned", dir / "current/ws", ""},
      {"repeated and trailing separators", std::filesystem::path((dir / "a").string() + "//ws/"), ""},
      {"relative", "a/ws", "workspace is not absolute"},
      {"missing", dir / "missing", "workspace is not a directory"},
      {"a file", dir / "file", "workspace is not a directory"},
      {"a link to a directory", dir / "ws-link", "workspace is not a directory"},
      {"longer than a canonical path may be", deep.path(), "workspace cannot be canonicalized"},
      {"another directory", dir / "ws", "workspace is not the plan's canonical workspace root"},
      // The last case moves the link: the same text now names another
      // directory, as when a workspace is swapped while its job runs.
      {"the planned path after its link moved", dir / "current/ws",
       "workspace is not the plan's canonical workspace root",
       [&] {
         std::filesystem::remove(dir / "current");
         std::filesystem::create_directory_symlink(dir / "b", dir / "current");
       }},
  };
  for (const auto& c : cases) {
    c.before();
    auto derived = derive_creation(*planned, c.workspace, prepared);
    auto named = setup_container_name(*planned, c.workspace, prepared);
    auto task = derive_task_command(c.workspace, "hello", *planned, prepared);
    ASSERT_FALSE(task) << c.label;
    if (c.refusal.empty()) {
      ASSERT_TRUE(derived) << c.label << ": " << derived.error().message();
      EXPECT_EQ(derived->name, *expected_name) << c.label;
      EXPECT_EQ(*named, *expected_name) << c.label;
      // Past the workspace check, the task is looked up (and absent).
      EXPECT_EQ(task.error().message(), "setup task is not declared by this plan") << c.label;
    } else {
      ASSERT_FALSE(derived) << c.label;
      EXPECT_EQ(derived.error().message(), "invalid setup ensure request: " + c.refusal) << c.label;
      EXPECT_FALSE(named) << c.label;
      EXPECT_EQ(task.error().message(), "invalid setup task request: " + c.refusal) << c.label;
    }
  }
}

// An engine that does not answer is a failed inspection, never an absent
// container: nothing is created and adoption does not report a missing one.
TEST(EnsureSteps, UnreachableEngineIsNeverAnAbsentContainer) {
  vorn_test::TempDir dir;
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  const Receipt receipt = pinned_receipt(dir, rt);
  for (bool adopt : {false, true}) {
    auto [first_sender, rx] = ae::channel<vorn_engine::EngineEvent>(16);
    EventSender tx = std::move(first_sender);
    SetupEnsureRequest request{dir / "ws", 1 << 20, std::chrono::seconds(30), &receipt.plan, &receipt.image, {}, tx};
    const DockerSetupEngine engine(DockerEngine::docker().env("DOCKER_HOST", "unix:///nonexistent"));
    auto op = adopt ? adopt_setup_app(engine, std::move(request)) : ensure_setup_app(engine, std::move(request));
    auto r = rt.block_on(std::move(op));
    ASSERT_FALSE(r);
    // Adoption reads a plain answer to its inspection as a protocol fault.
    EXPECT_EQ(r.error().message(), adopt ? "setup app ensure engine protocol: inspection returned a mutation response"
                                         : "Docker container inspect failed: private container observation failed");
  }
}

}  // namespace
}  // namespace vorn_setup
