#pragma once
// Shared pieces of the engine tests: intents, limits and the stand-in pins.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine_registry_harness.hpp"
#include "vorn_registry/act_records.hpp"
#include "vorn_service/ci/act_engine_cache.hpp"
#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/pins.hpp"

namespace engine_test {

inline constexpr std::string_view kRegistryId = "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f21";

inline vr::ActEngineIntent intent(const ae::ActEngineLimits& limits, unsigned n = 1,
                                  std::optional<vr::ActEngineCacheVolume> cache = std::nullopt,
                                  std::string run = "") {
  vr::ActEngineIntent i = intent_without_profile(run.empty() ? run_id(n) : run);
  auto p = ae::cache::creation_profile_with_cache(limits, cache);
  if (!p) ADD_FAILURE() << p.error();
  else i.creation_profile = *p;
  return i;
}

}  // namespace engine_test

#include <sstream>

#include "runtime_test.hpp"
#include "vorn_core/resource_labels.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/ci/act_engine_registry.hpp"
#include "vorn_service/ci/backend.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_test/support.hpp"

namespace engine_test {

// The registry harness on a registry file in a temporary folder of its own.
struct ActorHarnessFolder {
  vorn_test::TempDir dir;
};
class ActorHarness : public ActorHarnessFolder, public RegistryHarness {
 public:
  ActorHarness() : RegistryHarness(dir.path() / "registry.sqlite3", kRegistryId) {}
  // The actor over a registry opened elsewhere (a daemon's).
  explicit ActorHarness(vr::Registry r) : RegistryHarness(std::move(r), dir.path() / "registry.sqlite3") {}
};

// What Docker would show of the engine of `intent`.
inline vr::ActEngineObservation observation(const vr::ActEngineIntent& intent, char id_digit = '7') {
  auto labels = intent.required_labels(kRegistryId);
  if (!labels) std::abort();
  return {intent.engine_name(), std::string(64, id_digit), intent.engine_image_digest, *labels};
}

inline std::string registry_error(const vorn_service::registry_api::Reply<reg::ActRegistryReply>& r) {
  return r ? std::string("no error") : r.error().display();
}

}  // namespace engine_test

namespace engine_test {

// Docker objects of one test process: a unique prefix and the test label.
inline const std::string kTestPrefix = "vorn-ci-t" + std::to_string(::getpid());
inline const std::string kTestLabel = "com.brannoc.vorn.test=" + kTestPrefix;

inline std::string sh_out(const std::string& cmd) {
  std::string out;
  vorn_test::shell(cmd, &out);
  return out;
}

// Removes every container and volume of the test label and checks none is
// left.
inline void remove_test_objects() {
  const std::string f = " --filter label=" + kTestLabel;
  // Engines carry only their own labels; this process's run ids start with
  // its pid (and so do their shadows' names).
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08x", static_cast<unsigned>(::getpid()));
  for (const char* kind : {"act", "shadow"})
    vorn_test::shell(std::string("docker ps -aq --filter name=^/vorn-") + kind + "-" + pid +
                     " | xargs -r docker rm -f -v >/dev/null 2>&1");
  vorn_test::shell("docker ps -aq" + f + " | xargs -r docker rm -f -v >/dev/null 2>&1");
  vorn_test::shell("docker volume ls -q" + f + " | xargs -r docker volume rm -f >/dev/null 2>&1");
  EXPECT_EQ(sh_out("docker ps -aq" + f) + sh_out("docker volume ls -q" + f), "") << "objects left behind";
}

// The machine-wide CI cache volume that the first engine on a host makes,
// labelled with the registry id of the daemon it belongs to. Every engine on
// the Docker host mounts it, other tests' engines too, so a test may remove
// it only when no other test could be about to mount it: each test whose
// engines may make or mount it holds a shared lock on one file of the host
// while it runs and notes there the registry ids it runs engines under. The
// last test to finish, alone on the lock, removes the volume when it carries
// one of the noted ids; a volume of any other registry (a user's daemon)
// stays where it is.
class MachineCacheUse {
 public:
  MachineCacheUse() {
    fd_ = ::open(kLockFile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ >= 0 && ::flock(fd_, LOCK_SH) != 0) close();
  }
  MachineCacheUse(const MachineCacheUse&) = delete;
  MachineCacheUse& operator=(const MachineCacheUse&) = delete;
  ~MachineCacheUse() { release(); }

  // Notes that engines of `registry_id` may make the volume.
  void owner(std::string_view registry_id) {
    ASSERT_GE(fd_, 0) << "cannot lock " << kLockFile;
    const std::string line = std::string(registry_id) + "\n";
    ASSERT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size())) << kLockFile;
  }

  // Ends this test's use; the last one removes a volume of a noted id.
  void release() {
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) remove_noted();
    close();
  }

 private:
  static constexpr const char* kLockFile = "/tmp/vorn-test-ci-cache-v1.lock";

  void remove_noted() {
    std::string noted;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      noted.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    if (noted.empty() || !vorn_test::docker_answers()) return;
    const std::string volume(vorn_service::ci::engine::kCacheVolumeName);
    std::string owner;
    if (vorn_test::shell("docker volume inspect --format '{{index .Labels \"" + std::string(vorn_core::kLabelRegistry) +
                             "\"}}' " + volume + " 2>/dev/null",
                         &owner) != 0) {
      (void)::ftruncate(fd_, 0);  // no volume: nothing is owed
      return;
    }
    while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
    std::istringstream lines(noted);
    bool ours = false;
    for (std::string id; std::getline(lines, id) && !ours;) ours = !id.empty() && id == owner;
    // In use by an engine of someone who does not take the lock: it stays,
    // and so do the notes, for the next test to finish.
    if (ours && vorn_test::shell("docker volume rm " + volume + " >/dev/null 2>&1") != 0) return;
    (void)::ftruncate(fd_, 0);
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

// A local image that declares the data-root volume as the engine image
// does, made from the test busybox image; its id.
inline std::string engine_like_image() {
  static const std::string id = [] {
    const std::string tag = "vorn-ci-engine-like:1";
    vorn_test::shell("printf 'FROM " + vorn_test::test_image() + "\nVOLUME /var/lib/docker\n' | docker build -q -t " +
                     tag + " - >/dev/null 2>&1");
    std::string out = sh_out("docker image inspect --format '{{.Id}}' " + tag);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }();
  return id;
}

}  // namespace engine_test

namespace engine_test {

// The stand-in engine image, put into the loopback registry blob by blob and
// pulled from it by digest, as a pinned engine image arrives on a real host.
// False (with the reason in `why`) when the registry does not answer.
inline bool pull_standin_image(std::string* why = nullptr) {
  static const std::string failure = [] {
    const std::string host(pins().registry_host);
    std::string out;
    if (vorn_test::shell(std::string("bash ") + VORN_CI_STANDIN_TOOLS + "/push-image.sh " + VORN_CI_STANDIN_DIR + " " +
                             host + " 2>&1",
                         &out) != 0)
      return "the loopback registry " + host + " did not take the stand-in engine image: " + out;
    const std::string reference = ae::engine_image_reference(host, pins().manifest_digest);
    if (vorn_test::shell("docker pull -q " + reference + " 2>&1", &out) != 0)
      return "docker could not pull " + reference + ": " + out;
    return std::string();
  }();
  if (why) *why = failure;
  return failure.empty();
}

}  // namespace engine_test

// Skips outside CI, fails under CI, when the stand-in engine image cannot be
// had from the loopback registry.
#define VORN_REQUIRE_STANDIN_IMAGE()                                        \
  do {                                                                      \
    std::string why_;                                                       \
    if (!engine_test::pull_standin_image(&why_)) {                          \
      if (::vorn_test::in_ci()) FAIL() << why_;                              \
      GTEST_SKIP() << why_ << " (start it with scripts/test-docker.sh up)"; \
    }                                                                       \
  } while (0)


namespace engine_test {

// A busybox container of the test label that sleeps, standing in for an
// engine where a test only needs a shell; extra `docker run` options go
// before the image. The shell status of `docker run`.
inline int start_box(const std::string& name, const std::string& options = "") {
  return vorn_test::shell("docker run -d --name " + name + " --label " + kTestLabel + " --network none " + options +
                          (options.empty() ? "" : " ") + vorn_test::test_image() + " sleep 300 >/dev/null");
}

// `s` as one single-quoted shell word.
inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The test-only docker program that starts a shadow for an engine.
inline std::string fake_docker() {
  static const std::string path = (std::filesystem::path(VORN_CI_STANDIN_TOOLS) / "fake-docker").string();
  return path;
}

// A test that needs the Docker engine and a runtime of its own; whatever it
// labelled as a test object is removed afterwards.
class DockerRuntimeTest : public RuntimeTest {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    RuntimeTest::SetUp();
  }
  void TearDown() override {
    if (vorn_test::docker_answers()) remove_test_objects();
  }
};

struct Outcome {
  int status = -1;
  std::string out;
};

// An engine of the stand-in image with a cache volume of its own, started
// through the fake docker, so that every exec lands in its shadow; the test
// build's stand-in pins name the runner image, act's release and the runner
// tools it prepares.
class StandinEngineTest : public DockerRuntimeTest {
 protected:
  void SetUp() override {
    DockerRuntimeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VORN_REQUIRE_STANDIN_IMAGE();
    static unsigned serial = 0;
    char name[64];
    std::snprintf(name, sizeof name, "vorn-act-%08x-standin-%u", static_cast<unsigned>(::getpid()), ++serial);
    engine = name;
    cache = kTestPrefix + "-standin-cache-" + std::to_string(serial);
    ::setenv("VORN_FAKE_DOCKER_LABEL", kTestLabel.c_str(), 1);
    const std::string image = ae::engine_image_reference(pins().registry_host, pins().manifest_digest);
    ASSERT_EQ(vorn_test::shell("docker volume create --label " + kTestLabel + " " + cache + " >/dev/null"), 0);
    ASSERT_EQ(vorn_test::shell("docker create --name " + engine + " --label " + kTestLabel +
                               " --network none --tmpfs /run:rw,nosuid,nodev,size=67108864"
                               " --tmpfs /tmp:rw,nosuid,nodev,size=67108864"
                               " --mount type=volume,source=" + cache + ",target=/vorn/cache " + image +
                               " >/dev/null"),
              0);
    ASSERT_EQ(vorn_test::shell(fake_docker() + " start " + engine + " >/dev/null"), 0);
    namespace cipins = vorn_service::ci::pins;
    ASSERT_TRUE(cipins::runner_image() && cipins::act_release() && cipins::runner_tools()) << "stand-in pins incomplete";
  }
  // A shell script in the engine; standard error joins standard output
  // when `both` is set.
  Outcome sh(const std::string& script, bool both = true) {
    Outcome r;
    r.status = vorn_test::shell(
        fake_docker() + " exec " + engine + " sh -ec " + shell_quote(script) + (both ? " 2>&1" : ""), &r.out);
    return r;
  }
  // The stand-ins' switches (KEY=VALUE lines), replacing earlier ones.
  void control(const std::string& lines) {
    ASSERT_EQ(sh("mkdir -p /var/lib/docker/vorn-standin && printf '%s\\n' " + shell_quote(lines) +
                 " >/var/lib/docker/vorn-standin/control")
                  .status,
              0);
  }
  // Writes `text` to `path` inside the engine.
  void put(const std::string& path, const std::string& text) {
    ASSERT_EQ(
        sh("mkdir -p \"$(dirname " + shell_quote(path) + ")\" && printf '%s' " + shell_quote(text) + " >" + shell_quote(path))
            .status,
        0);
  }
  std::string engine;
  std::string cache;
};

}  // namespace engine_test
