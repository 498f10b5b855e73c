// Engine creation's refusals before and after the ledger learns of the
// engine, against the real Docker engine and a real registry file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "engine_test_support.hpp"
#include "vorn_service/ci/act_engine_observe.hpp"
#include "vorn_service/ci/backend.hpp"

namespace {

using namespace engine_test;
namespace eng = vorn_service::ci::engine;

class CiCreate : public ::testing::Test {
 protected:
  void SetUp() override { VORN_REQUIRE_DOCKER(); }
  void TearDown() override {
    if (vorn_test::docker_answers()) remove_test_objects();
  }
  ae::Result<vr::ActEngineObservation> create(const vr::ActEngineIntent& i, double at) {
    return h.run(backend.create(*h.actor, i, std::string(kRegistryId), at));
  }
  ActorHarness h;
  eng::DockerActBackend backend{vorn_engine::DockerEngine::docker()};
};

TEST_F(CiCreate, RefusedBeforeTheLedger) {
  auto legacy = intent(kDiskLimits, 100);
  legacy.creation_profile.reset();
  EXPECT_EQ(create(legacy, 2e9).error(), ae::kLegacyIntent);
  auto unpinned = intent(kDiskLimits, 101);
  unpinned.engine_image_digest = "sha256:" + std::string(64, '9');
  EXPECT_EQ(create(unpinned, 2e9).error(), "no publisher proof for the engine image");
  auto early = intent(kDiskLimits, 102);
  EXPECT_EQ(create(early, early.created_at - 1).error(),
            "engine create: invalid engine config identity or observation time");
  EXPECT_EQ(create(early, std::numeric_limits<double>::quiet_NaN()).error(),
            "engine create: invalid engine config identity or observation time");
  for (const auto* i : {&legacy, &unpinned, &early}) EXPECT_FALSE(h.record(i->run_id)) << i->run_id;
}

// The engine image is looked up under a reference that cannot exist (an
// unroutable registry and an all-zero digest), whatever images this host
// holds: Docker's own refusal ends the creation.
TEST_F(CiCreate, MissingEngineImageFailsAfterBeginWithoutAContainer) {
  vorn_test::TempDir bin;
  const std::string missing = "127.0.0.1:9/vorn-missing/none@sha256:" + std::string(64, '0');
  std::ofstream(bin.path() / "docker") << "#!/bin/sh\n"
                                          "if [ \"$1\" = image ] && [ \"$2\" = inspect ]; then exec docker image inspect "
                                       << missing << "; fi\nexec docker \"$@\"\n";
  std::filesystem::permissions(bin.path() / "docker", std::filesystem::perms::owner_all);
  ASSERT_NE(vorn_test::shell("docker image inspect " + missing + " >/dev/null 2>&1"), 0);
  const eng::DockerActBackend missing_image{vorn_engine::DockerEngine::from_parts((bin.path() / "docker").string(), {})};
  auto i = intent(kMemoryLimits, 103);
  auto got = h.run(missing_image.create(*h.actor, i, std::string(kRegistryId), i.created_at + 1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("engine create: Docker control refused: ")) << got.error();
  EXPECT_EQ(h.record(i.run_id)->state, vr::ActEngineState::Pending);
  EXPECT_EQ(sh_out("docker ps -aq --filter name=^/" + i.engine_name() + "$"), "");
}

}  // namespace

namespace {

// With the pinned image present the whole creation runs for real up to the
// start, which this host refuses for a privileged container; the engine,
// registered before the start, is marked for cleanup and retired at once.
class CiCreatePinned : public CiCreate {
 protected:
  void SetUp() override {
    CiCreate::SetUp();
    if (IsSkipped()) return;
    VORN_REQUIRE_STANDIN_IMAGE();
  }
};

TEST_F(CiCreatePinned, StartFailureRetiresTheRegisteredEngine) {
  const std::string volume = kTestPrefix + "-cache";
  // The machine cache volume's ownership labels under a name of this test.
  auto machine = eng::CacheVolume::machine(kRegistryId, 1700000000.0);
  ASSERT_TRUE(machine) << machine.error();
  std::string labels;
  for (const auto& [k, v] : machine->labels) labels += " --label " + k + "=" + v;
  ASSERT_EQ(vorn_test::shell("docker volume create" + labels + " " + volume + " >/dev/null"), 0);
  struct Case {
    ae::ActEngineLimits limits;
    std::optional<vr::ActEngineCacheVolume> cache;
  };
  const Case cases[] = {{kMemoryLimits, std::nullopt}, {kDiskLimits, vr::ActEngineCacheVolume{volume, "/vorn/cache"}}};
  unsigned n = 110;
  for (const auto& c : cases) {
    auto i = intent(c.limits, n++, c.cache);
    const std::string filter = " --filter name=^/" + i.engine_name() + "$";
    auto got = create(i, i.created_at + 1);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("engine create: Docker control refused: ")) << got.error();
    auto r = h.record(i.run_id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, vr::ActEngineState::Terminal);
    EXPECT_EQ(sh_out("docker ps -aq" + filter), "");
  }
  vorn_test::shell("docker volume rm " + volume + " >/dev/null 2>&1");
}

// Where engines can start (the fake docker program starts a shadow for
// them): a creation that succeeds, files staged into the running engine,
// and its retirement, which takes the shadow with it.
TEST_F(CiCreatePinned, SucceedsAndStagesThroughTheFakeDocker) {
  ::setenv("VORN_FAKE_DOCKER_LABEL", kTestLabel.c_str(), 1);
  const eng::DockerActBackend fake{
      vorn_engine::DockerEngine::from_parts(fake_docker(), {})};
  auto i = intent(kMemoryLimits, 120);
  auto got = h.run(fake.create(*h.actor, i, std::string(kRegistryId), i.created_at + 1));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->name, i.engine_name());
  auto r = h.record(i.run_id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, vr::ActEngineState::Registered);
  EXPECT_EQ(r->engine_id, got->engine_id);

  vorn_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "source" / "sub");
  std::ofstream(dir.path() / "source" / "sub" / "b.txt") << "beta";
  std::ofstream(dir.path() / "event.json") << "{\"x\":1}";
  auto made = h.run(fake.checked("mkdir", {"exec", got->engine_id, "mkdir", "-p", "/var/lib/docker/vorn-ci/src"},
                                 std::chrono::seconds(10)));
  ASSERT_TRUE(made) << made.error();
  auto copied = h.run(fake.copy_tree(got->engine_id, "src", dir.path() / "source"));
  ASSERT_TRUE(copied) << copied.error();
  auto streamed = h.run(fake.stream_in(got->engine_id, "event copy", dir.path() / "event.json",
                                       "cat > /var/lib/docker/vorn-ci/event.json"));
  ASSERT_TRUE(streamed) << streamed.error();
  auto seen = h.run(fake.checked(
      "read", {"exec", got->name, "cat", "/var/lib/docker/vorn-ci/src/sub/b.txt", "/var/lib/docker/vorn-ci/event.json"},
      std::chrono::seconds(10)));
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, "beta{\"x\":1}");

  ASSERT_TRUE(h.send(reg::RequestCleanup{i.run_id, i.created_at + 2, vr::ActRunOutcome::Failed}));
  auto retired = h.run(fake.retire(*h.actor, std::string(kRegistryId), *h.record(i.run_id), eng::kRetireBudget));
  ASSERT_TRUE(retired) << retired.error();
  EXPECT_EQ(h.record(i.run_id)->state, vr::ActEngineState::Terminal);
  EXPECT_EQ(sh_out("docker ps -aq --filter label=" + kTestLabel), "");
}

}  // namespace

namespace {

// What `docker create` may answer that Docker does not normally say, through
// a `docker` that hands every other command to the real one: no id, an id
// in capitals, bytes that are not UTF-8, a container made with one option
// more than the intent's (its observation refuses it, and the container,
// proven ours by name and labels, is removed), and an id other than the
// container's (the inspection then shows another id, and nothing is
// registered), and an inspection whose "Id" is missing or not text (refused,
// and the container, no longer proven ours, is left for recovery).
TEST_F(CiCreatePinned, CreateAnswersThatProveNothing) {
  vorn_test::TempDir bin;
  const std::string other(64, 'e');
  std::ofstream(bin.path() / "docker")
      << "#!/usr/bin/env bash\n"
         "if [ \"$1\" = create ]; then\n"
         "  case $MODE in\n"
         "    no-id) echo created; exit 0 ;;\n"
         "    capitals) printf '%064d\\n' 0 | tr 0 A; exit 0 ;;\n"
         "    not-utf8) printf '\\xff\\xfe\\n'; exit 0 ;;\n"
         "    extra-option) shift; exec docker create --env EXTRA=1 \"$@\" ;;\n"
         "    other-id) shift; docker create \"$@\" >\"$STATE/real\" || exit 1; echo "
      << other
      << "; exit 0 ;;\n"
         "  esac\n"
         "fi\n"
         "if [ \"$1 $2\" = \"container inspect\" ]; then\n"
         "  case $MODE in\n"
         "    missing-id) docker \"$@\" | sed '/^        \"Id\": /d'; exit \"${PIPESTATUS[0]}\" ;;\n"
         "    mistyped-id) docker \"$@\" | sed 's/^        \"Id\": \"[0-9a-f]*\"/        \"Id\": 7/'; "
         "exit \"${PIPESTATUS[0]}\" ;;\n"
         "  esac\n"
         "fi\n"
         "if [ \"$1 $2 $3\" = \"container inspect "
      << other
      << "\" ]; then exec docker container inspect \"$(cat \"$STATE/real\")\"; fi\n"
         "exec docker \"$@\"\n";
  std::filesystem::permissions(bin.path() / "docker", std::filesystem::perms::owner_all);
  struct Case {
    const char* mode;
    std::string error;
    vr::ActEngineState state;
    bool left_behind;  // made but never proven, so the creation keeps its hands off
  };
  const Case cases[] = {
      {"no-id", "Docker create did not return an immutable ID", vr::ActEngineState::Pending, false},
      {"capitals", "Docker create did not return an immutable ID", vr::ActEngineState::Pending, false},
      {"not-utf8", "Docker create returned non-UTF8 ID", vr::ActEngineState::Pending, false},
      {"extra-option", std::string(ae::observe::kRefusal), vr::ActEngineState::Terminal, false},
      {"other-id", "Docker inspect changed created ID", vr::ActEngineState::Pending, true},
      {"missing-id", std::string(ae::observe::kNoEngineId), vr::ActEngineState::Pending, true},
      {"mistyped-id", std::string(ae::observe::kNoEngineId), vr::ActEngineState::Pending, true},
  };
  unsigned n = 140;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto docker = vorn_engine::DockerEngine::from_parts((bin.path() / "docker").string(), {})
                      .env("MODE", c.mode)
                      .env("STATE", bin.path().string());
    const eng::DockerActBackend answering(std::move(docker));
    auto i = intent(kMemoryLimits, n++);
    auto got = h.run(answering.create(*h.actor, i, std::string(kRegistryId), i.created_at + 1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "engine create: " + c.error);
    auto r = h.record(i.run_id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->engine_id, std::nullopt);
    const std::string filter = " --filter name=^/" + i.engine_name() + "$";
    if (c.left_behind) {
      // Never proven, so never removed by the creation: the test removes it.
      EXPECT_NE(sh_out("docker ps -aq" + filter), "");
      vorn_test::shell("docker rm -f -v " + i.engine_name() + " >/dev/null 2>&1");
    }
    EXPECT_EQ(sh_out("docker ps -aq" + filter), "");
  }
}

}  // namespace
