// The census and the opt-in removal against the real Docker engine. Every
// object is named with this run's prefix and carries the suite's label, and
// the fixture removes all of them. A census sees the whole machine, so the
// assertions look only at this run's objects, and removals run on a census
// narrowed to them: nothing another test left behind is ever removed here.

#include <unistd.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorn_engine/doctor.hpp"
#include "vorn_service/unmanaged.hpp"
#include "vorn_test/support.hpp"
#include "vorn_base/text.hpp"

namespace vorn_service::unmanaged {
namespace {

namespace cu = vorn_core::unmanaged;
using vorn_engine::DockerEngine;

constexpr const char* kSuiteLabel = "vorn-test.suite";
constexpr const char* kRegistry = "dockerb-test-registry";
// Objects made by the test are seconds old; a TTL of 0 makes them eligible.
constexpr double kTtl = 0.0;
constexpr int kCensusAttempts = 5;

class UnmanagedDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    std::random_device rd;
    prefix_ = fmt::format("vorn-dockerb-{}-{:08x}", ::getpid(), rd());
  }

  void TearDown() override {
    if (prefix_.empty()) return;
    const std::string filter = fmt::format("--filter label={}={}", kSuiteLabel, prefix_);
    vorn_test::shell(fmt::format("docker ps -aq {} | xargs -r docker rm -f >/dev/null 2>&1", filter));
    vorn_test::shell(fmt::format("docker volume ls -q {} | xargs -r docker volume rm -f >/dev/null 2>&1", filter));
    vorn_test::shell(fmt::format("docker image ls -aq {} | xargs -r docker rmi -f >/dev/null 2>&1", filter));
    std::string left;
    vorn_test::shell(
        fmt::format("docker ps -aq {0}; docker volume ls -q {0}; docker image ls -aq {0}", filter), &left);
    EXPECT_EQ(left, "") << "objects of this test were left behind";
  }

  std::string sh(const std::string& command) {
    std::string out;
    const int rc = vorn_test::shell(command + " 2>/dev/null", &out);
    EXPECT_EQ(rc, 0) << command;
    return std::string(vorn_base::trim_line_ends(out));
  }

  std::string vorn_labels() const {
    return fmt::format(
        "--label com.brannoc.vorn.registry={} --label com.brannoc.vorn.kind=container "
        "--label com.brannoc.vorn.stack=s --label com.brannoc.vorn.generation=g "
        "--label com.brannoc.vorn.scope=stack --label com.brannoc.vorn.workspace=/w "
        "--label com.brannoc.vorn.created=1",
        kRegistry);
  }
  std::string suite_label() const { return fmt::format("--label {}={}", kSuiteLabel, prefix_); }

  std::string create_container(const std::string& name, const std::string& labels) {
    return sh(fmt::format("docker create --name {}-{} {} {} {} sleep 300", prefix_, name, suite_label(), labels,
                          vorn_test::test_image()));
  }
  std::string create_volume(const std::string& name, const std::string& labels) {
    return sh(fmt::format("docker volume create {} {} {}-{}", suite_label(), labels, prefix_, name));
  }

  // An untagged (dangling) image committed from a container, with the
  // suite's label and any further LABEL instructions.
  std::string commit_image(const std::string& container, const std::string& extra_label = "") {
    const std::string extra = extra_label.empty() ? "" : fmt::format(" --change 'LABEL {}'", extra_label);
    return sh(fmt::format("docker commit --change 'LABEL {}={}'{} {}", kSuiteLabel, prefix_, extra, container));
  }

  // A complete census: another test's volume vanishing between the listing
  // and the inspection makes one incomplete, so try again a few times.
  UnmanagedCensus complete_census(const DockerEngine& engine) {
    UnmanagedCensus c;
    for (int i = 0; i < kCensusAttempts; ++i) {
      c = unmanaged_census(engine, std::string(kRegistry), kTtl);
      if (c.failures.empty()) break;
    }
    EXPECT_TRUE(c.failures.empty()) << (c.failures.empty() ? "" : c.failures.front());
    return c;
  }

  // The census narrowed to this run's objects.
  UnmanagedCensus mine(UnmanagedCensus c, const std::vector<std::string>& ids) {
    std::erase_if(c.artifacts, [&](const ObservedArtifact& a) { return std::ranges::find(ids, a.id) == ids.end(); });
    c.summary = cu::census(c.artifacts, std::string(kRegistry), kTtl);
    return c;
  }

  static const ObservedArtifact* find(const UnmanagedCensus& c, const std::string& id) {
    for (const auto& a : c.artifacts)
      if (a.id == id) return &a;
    return nullptr;
  }

  bool exists(const std::string& kind, const std::string& id) {
    return vorn_test::shell(fmt::format("docker {} inspect -- {} >/dev/null 2>&1", kind, id)) == 0;
  }

  std::string prefix_;
};

TEST_F(UnmanagedDocker, CensusTellsUnlabelledFromLabelledAndPlansOnlyWhatIsFree) {
  const std::string plain = create_container("plain", "");
  const std::string owned = create_container("owned", vorn_labels());
  const std::string running = create_container("running", "");
  sh("docker start " + running);
  const std::string plain_volume = create_volume("vol", "");
  const std::string owned_volume = create_volume("owned-vol", vorn_labels());
  const std::string dangling = commit_image(plain);
  const std::string partly_labelled = commit_image(plain, "com.brannoc.vorn.stack=s");
  const std::vector<std::string> ids = {plain, owned, running, plain_volume, owned_volume, dangling, partly_labelled};

  const UnmanagedCensus all = complete_census(DockerEngine::docker());
  for (const auto& id : ids) ASSERT_NE(find(all, id), nullptr) << id;

  std::vector<std::string> unlabelled;
  for (const auto& a : mine(all, ids).artifacts)
    if (cu::classify_ownership(a.labels, std::string(kRegistry)) == cu::Ownership::Unlabelled)
      unlabelled.push_back(a.id);
  std::vector<std::string> expected = {dangling, plain, running, plain_volume};
  std::ranges::sort(unlabelled);
  std::ranges::sort(expected);
  EXPECT_EQ(unlabelled, expected);
  EXPECT_TRUE(find(all, dangling)->dangling);
  EXPECT_TRUE(find(all, partly_labelled)->dangling);
  EXPECT_EQ(cu::classify_ownership(find(all, partly_labelled)->labels, std::string(kRegistry)),
            cu::Ownership::IncompleteLabels);
  EXPECT_TRUE(find(all, running)->in_use);
  EXPECT_FALSE(find(all, plain)->in_use);
  EXPECT_EQ(find(all, owned)->labels.at("vorn-test.suite"), prefix_);
  EXPECT_EQ(find(all, owned_volume)->labels.at("com.brannoc.vorn.registry"), kRegistry);
  EXPECT_TRUE(find(all, plain_volume)->age.has_value());

  // Opting every object in still plans neither the labelled ones nor the
  // running container.
  const UnmanagedCensus narrowed = mine(all, ids);
  const Plan p = cu::plan(narrowed.artifacts, std::string(kRegistry), ids, kTtl);
  std::vector<std::string> planned;
  for (const auto& c : p.candidates) planned.push_back(c.id);
  EXPECT_EQ(planned, (std::vector<std::string>{plain, dangling, plain_volume}));
  std::vector<cu::CensusBucket> buckets;
  for (const auto& b : narrowed.summary.buckets) buckets.push_back(b.bucket);
  EXPECT_EQ(buckets, (std::vector<cu::CensusBucket>{cu::CensusBucket::OwnedByThisRegistry,
                                                     cu::CensusBucket::IncompleteLabels, cu::CensusBucket::InUse}));
}

TEST_F(UnmanagedDocker, RemovalReinspectsAndSkipsWhatChangedInBetween) {
  const std::string removable = create_container("removable", "");
  const std::string started_later = create_container("started", "");
  const std::string volume = create_volume("relabelled", "");
  const std::string named = create_volume("named", "");
  const std::string image = commit_image(removable);
  const std::vector<std::string> ids = {removable, started_later, volume, named, image};
  const UnmanagedCensus census = mine(complete_census(DockerEngine::docker()), ids);
  ASSERT_EQ(census.artifacts.size(), 5u);

  // After the census: one container starts, and the volume is replaced by one
  // of the same name that carries the system's labels.
  sh("docker start " + started_later);
  sh("docker volume rm " + volume);
  create_volume("relabelled", vorn_labels());

  const UnmanagedApplyOutcome out =
      apply_plan(DockerEngine::docker(), census, std::string(kRegistry), {volume, named}, kTtl);
  EXPECT_FALSE(out.refused.has_value());
  EXPECT_EQ(out.removed, 3u);
  EXPECT_EQ(out.failures,
            (std::vector<std::string>{started_later + ": changed since the census, so it was not removed",
                                      volume + ": changed since the census, so it was not removed"}));
  EXPECT_FALSE(exists("container", removable));
  EXPECT_FALSE(exists("volume", named));
  EXPECT_FALSE(exists("image", image));
  EXPECT_TRUE(exists("container", started_later));
  EXPECT_TRUE(exists("volume", volume));
}

TEST_F(UnmanagedDocker, UnreachableEngineFailsTheCensusAndRemovesNothing) {
  const std::string container = create_container("stays", "");
  const DockerEngine unreachable = DockerEngine::docker().env("DOCKER_HOST", "unix:///nonexistent");

  const UnmanagedCensus c = unmanaged_census(unreachable, std::nullopt, kTtl);
  EXPECT_EQ(c.failures, (std::vector<std::string>{"docker system df -v exited with 1"}));
  EXPECT_TRUE(c.artifacts.empty());
  EXPECT_TRUE(c.summary.incomplete);

  const UnmanagedApplyOutcome out = unmanaged_gc_apply(unreachable, std::nullopt, {container}, kTtl);
  EXPECT_EQ(out.refused,
            "the census was incomplete, so nothing was removed; an unreadable census is never a reason to delete");
  EXPECT_EQ(out.removed, 0u);
  EXPECT_TRUE(out.failures.empty());
  EXPECT_TRUE(exists("container", container));

  // A re-inspection that cannot reach the engine never lets a removal through.
  const PlanCandidate candidate{container, cu::CensusCategory::StoppedContainer, 0};
  auto recheck = recheck_candidate(unreachable, candidate, std::nullopt);
  ASSERT_FALSE(recheck.has_value());
  EXPECT_TRUE(recheck.error().starts_with(container + ": re-inspection failed: docker exited with "));

  // The probe's own 1.5 s bound is a figure of the machine's load, not of
  // the engine, so the real CLI's answers are judged under a roomy one.
  const auto probe = [](const DockerEngine& engine) {
    return vorn_engine::doctor_report(engine.with_args(vorn_engine::doctor_probe_args())
                                          .capture(vorn_engine::CommandLimits{vorn_engine::kDoctorProbeBytes, std::chrono::seconds(60)}));
  };
  EXPECT_EQ(probe(unreachable).status, vorn_engine::EngineStatus::Unavailable);
  const auto ready = probe(DockerEngine::docker());
  EXPECT_EQ(ready.status, vorn_engine::EngineStatus::Ready);
  EXPECT_TRUE(ready.server_version.has_value());
}

}  // namespace
}  // namespace vorn_service::unmanaged
