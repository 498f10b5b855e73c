// The stop of a retired container against the real engine and a real
// registry: between the last look and the stop, the proven container is
// renamed and another one with the same name and labels takes its place;
// the stop reaches the proven container by its id and leaves the newcomer
// running.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "job_retired_stop.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/registry_actor.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace ae = hosket_api::async_engine;
namespace fs = std::filesystem;
namespace vr = vorn_registry;

// The command's exit status and stderr are both dropped, so a failure shows up only as an
// unexpected, usually empty, text that the caller's comparison has to catch.
std::string sh(const std::string& cmd) {
  std::string out;
  vorn_test::shell(cmd + " 2>/dev/null", &out);
  return vorn_test::trimmed(out);
}

TEST(RetiredStop, ARenamedAndReplacedContainerIsNeverTheOneStopped) {
  VORN_REQUIRE_DOCKER();
  const std::string pid = std::to_string(::getpid());
  // The process id keeps runs on one engine apart: process 4321 uses vorn-setup-jobstoptest-4321
  // and the same name with -moved.
  const std::string n = "vorn-setup-jobstoptest-" + pid, moved = n + "-moved";
  const std::string digest(64, 'b'), workspace = "/work/ws";
  // Declared before the first container starts, so the removal also runs when an ASSERT returns
  // early. Both names are needed because after the swap each belongs to a different container.
  struct Cleanup {
    std::string a, b;
    ~Cleanup() { vorn_test::shell("docker rm -f " + a + " " + b + " >/dev/null 2>&1"); }
  } cleanup{n, moved};
  // Both containers get this same string, so labels cannot tell them apart. The digest is bare hex
  // here, while the registry row and the object carry it with a sha256: prefix.
  const std::string labels = " --label com.brannoc.vorn.setup-managed=v1 --label com.brannoc.vorn.setup-content-sha256=" +
                             digest + " --label com.brannoc.vorn.setup-container=" + n;
  ASSERT_EQ(vorn_test::shell("docker run -d --name " + n + labels + " " + vorn_test::test_image() + " sleep 600 >/dev/null"), 0);
  // Read before the swap, since afterwards the name leads to the other container. The length check
  // below also rejects the empty text of a failed inspect.
  const std::string original = sh("docker container inspect --format '{{.Id}}' " + n);
  ASSERT_EQ(original.size(), 64U);

  vorn_test::TempDir tmp;
  // The script calls the engine by this path, so its own rename and run do not pass through the
  // script again.
  const std::string real = sh("command -v docker");
  const fs::path shim = tmp / "docker", acted = tmp / "acted";
  {
    std::ofstream s(shim);
    // Only "container stop" triggers the swap; every command is then handed on with its arguments
    // unchanged. Exit 90 means the rename failed, 91 that the second container did not start.
    s << "#!/bin/sh\n"
      << "if [ \"$1 $2\" = \"container stop\" ]; then\n"
      << "  " << real << " rename " << n << " " << moved << " >/dev/null || exit 90\n"
      << "  " << real << " run -d --name " << n << labels << " " << vorn_test::test_image() << " sleep 600 >/dev/null || exit 91\n"
      << "  echo \"$@\" > " << acted.string() << "\n"
      << "fi\n"
      << "exec " << real << " \"$@\"\n";
  }
  fs::permissions(shim, fs::perms::owner_all);

  auto reg = vr::Registry::create_writer(tmp / "registry.sqlite3", "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
  ASSERT_TRUE(reg) << reg.error().display();
  {
    auto im = reg->begin_immediate();
    ASSERT_TRUE(im);
    const vr::Resource row{"setup-container:" + n, vr::ResourceKind::Container, n, "setup", "sha256:" + digest,
                           vr::ResourceScope::Machine, workspace, 100.0, 100.0, vr::ResourceState::Retired,
                           vr::Retention::Warm};
    ASSERT_TRUE(im->put_resource(row));
    // The use repeats the row's id and generation, so it belongs to the resource put just above in
    // the same transaction.
    ASSERT_TRUE(im->put_resource_use(
        vr::ResourceUse{row.id, workspace, "setup", row.generation, 100.0, vr::ResourceState::Retired}));
    ASSERT_TRUE(std::move(*im).commit());
  }
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  auto ch = ae::channel<vorn_service::registry_actor::DbCommand>(vorn_service::registry_actor::kChannelCapacity);
  vorn_service::registry_api::RegistryActor registry(ch.first);
  // The registry moves into the task here, so reg must not be used afterwards.
  auto serving = rt.spawn(vorn_service::registry_actor::registry_actor(std::move(*reg), std::move(ch.second)));

  const vorn_service::registry_api::ManagedObject object{"setup-container:" + n, n, "sha256:" + digest, workspace};
  auto stopped = rt.block_on(vorn_service::job_support::stop_retired_container(
      registry, object, vorn_engine::DockerEngine::from_parts(shim.string(), {})));
  // The name now names the running newcomer, so the last look says so.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "setup retired stop did not stop candidate");
  // The recorded arguments must end with the id as the last operand; a stop by name would end
  // differently.
  EXPECT_TRUE(sh("cat " + acted.string()).ends_with(" -- " + original)) << sh("cat " + acted.string());
  EXPECT_EQ(sh("docker container inspect --format '{{.State.Running}}' " + original), "false");
  EXPECT_NE(sh("docker container inspect --format '{{.Id}}' " + n), original);
  EXPECT_EQ(sh("docker container inspect --format '{{.State.Running}}' " + n), "true");

  rt.block_on(registry.stop());
  (void)rt.block_on(serving.join());
}

}  // namespace
