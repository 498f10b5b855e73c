// The argument list of an engine's `docker create`: golden lists for both
// storage modes, then the same lists run by the real Docker engine and the
// created containers proven against their intents; the init script's
// refusals in real containers; the control runner on real commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "vorn_service/ci/act_engine_observe.hpp"

namespace {

using namespace engine_test;
namespace create = ae::create;
using nlohmann::json;

// The name and target are repeated in the golden lists' cache mounts and have to be changed
// together with them.
const vr::ActEngineCacheVolume kCache{"vorn-ci-cache-v1", "/vorn/cache"};

// The options before the mounts, in exact order. Equal `--memory` and `--memory-swap` leave the
// container no swap. The quota is the share of a 100000 µs period: nano_cpus * 100000 / 10^9,
// which is nano_cpus / 10000.
std::vector<std::string> fixed_head(const vr::ActEngineIntent& i, const ae::ActEngineLimits& l) {
  const std::string m = std::to_string(l.memory_bytes);
  return {"create", "--pull", "never", "--name", i.engine_name(), "--privileged", "--read-only", "--entrypoint", "",
          "--cgroupns", "private", "--ipc", "private", "--network", "bridge", "--memory", m, "--memory-swap", m,
          "--cpu-period", "100000", "--cpu-quota", std::to_string(l.nano_cpus / 10000), "--pids-limit",
          std::to_string(l.pids), "--env", "DOCKER_TLS_CERTDIR=", "--env",
          "DOCKER_CONTAINERD_ROOT=/var/lib/docker/containerd/daemon", "--no-healthcheck", "--log-driver", "local",
          "--log-opt", "max-size=1m", "--log-opt", "max-file=2"};
}

// The end of the list: one `--label key=value` pair for each required label, the image pinned by
// digest, then the init command. Docker takes whatever follows the image as the container's
// command, so no option may come after it.
std::vector<std::string> tail_of(const vr::ActEngineIntent& i) {
  std::vector<std::string> t;
  // The labels are taken into a local first. A range-for straight over `*i.required_labels(...)`
  // could walk a temporary that is already destroyed.
  const auto labels = *i.required_labels(kRegistryId);
  for (const auto& [k, v] : labels) {
    t.emplace_back("--label");
    t.push_back(k + "=" + v);
  }
  t.push_back(std::string(pins().registry_host) + "/library/docker@" + i.engine_image_digest);
  for (const auto& e : create::engine_init_command()) t.push_back(e);
  return t;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CiEngineArguments, GoldenLists) {
  struct Case {
    const char* what;
    ae::ActEngineLimits limits;
    std::optional<vr::ActEngineCacheVolume> cache;
    std::vector<std::string> mounts;
  };
  // The modes differ in /var/lib/docker only: memory storage gives it a third tmpfs with the size
  // of the limit (2147483648 is 2 GiB), disk storage a volume with no source, which Docker creates
  // as an anonymous one. With disk storage the storage limit does not show in the arguments. A
  // cache adds one named volume mount at the end.
  const Case cases[] = {
      {"memory",
       kMemoryLimits,
       std::nullopt,
       {"--tmpfs", "/run:rw,nosuid,nodev,size=16777216", "--tmpfs", "/tmp:rw,nosuid,nodev,size=67108864", "--tmpfs",
        "/var/lib/docker:rw,exec,nosuid,nodev,size=2147483648"}},
      {"memory with cache",
       kMemoryLimits,
       kCache,
       {"--tmpfs", "/run:rw,nosuid,nodev,size=16777216", "--tmpfs", "/tmp:rw,nosuid,nodev,size=67108864", "--tmpfs",
        "/var/lib/docker:rw,exec,nosuid,nodev,size=2147483648", "--mount",
        "type=volume,source=vorn-ci-cache-v1,target=/vorn/cache"}},
      {"disk",
       kDiskLimits,
       std::nullopt,
       {"--tmpfs", "/run:rw,nosuid,nodev,size=16777216", "--tmpfs", "/tmp:rw,nosuid,nodev,size=67108864", "--mount",
        "type=volume,target=/var/lib/docker"}},
      {"disk with cache",
       kDiskLimits,
       kCache,
       {"--tmpfs", "/run:rw,nosuid,nodev,size=16777216", "--tmpfs", "/tmp:rw,nosuid,nodev,size=67108864", "--mount",
        "type=volume,target=/var/lib/docker", "--mount", "type=volume,source=vorn-ci-cache-v1,target=/vorn/cache"}},
  };
  for (const auto& c : cases) {
    // The intent and the arguments are made from the same limits, since create_arguments refuses
    // limits that differ from the intent's profile.
    auto i = intent(c.limits, 1, c.cache);
    auto args = create::create_arguments(i, kRegistryId, c.limits, pins().registry_host);
    ASSERT_TRUE(args) << c.what << ": " << args.error();
    EXPECT_EQ(*args, concat(concat(fixed_head(i, c.limits), c.mounts), tail_of(i))) << c.what;
  }
  // 2 CPUs give a quota of 200000 per 100000 µs.
  auto args = *create::create_arguments(intent(kMemoryLimits), kRegistryId, kMemoryLimits, pins().registry_host);
  // Index 22 is the value after `--cpu-quota`; an argument added or removed before it in the head
  // moves the index.
  EXPECT_EQ(args[22], "200000");
}

// The limits passed in must agree with those frozen in the intent's creation profile. One pid more
// is refused as a difference, and so is an intent without a profile, which has nothing to compare
// with.
TEST(CiEngineArguments, Refusals) {
  auto i = intent(kDiskLimits);
  auto other = kDiskLimits;
  other.pids += 1;
  EXPECT_EQ(create::create_arguments(i, kRegistryId, other, "r").error(), ae::kCreationDiffers);
  auto legacy = i;
  legacy.creation_profile.reset();
  EXPECT_EQ(create::create_arguments(legacy, kRegistryId, kDiskLimits, "r").error(), ae::kCreationDiffers);
  auto out = kDiskLimits;
  // Zero pids differ from the intent as well, yet the error is kInvalidLimits: the bounds are
  // judged before the comparison.
  out.pids = 0;
  EXPECT_EQ(create::create_arguments(i, kRegistryId, out, "r").error(), ae::kInvalidLimits);
  EXPECT_EQ(create::create_arguments(i, "not-a-uuid", kDiskLimits, "r").error(), "BadRow(\"act registry UUID\")");
}

class CiEngineDocker : public DockerRuntimeTest {};

// The golden lists, run by Docker with the engine-like local image in place
// of the pinned reference (which needs the registry), and with the test
// label added for the leak check.
TEST_F(CiEngineDocker, RealCreateIsProvenAgainstItsIntent) {
  const std::string image_id = engine_like_image();
  // An empty id means there is no image to run the lists with, so the test ends here.
  ASSERT_FALSE(image_id.empty());
  const std::string cache_name = kTestPrefix + "-cache";
  // The volume is made beforehand because one that Docker creates on its own for a `--mount` would
  // lack the test label.
  ASSERT_EQ(vorn_test::shell("docker volume create --label " + kTestLabel + " " + cache_name + " >/dev/null"), 0);
  struct Case {
    const char* fixture;
    ae::ActEngineLimits limits;
    std::optional<vr::ActEngineCacheVolume> cache;
  };
  const Case cases[] = {{"inspect_memory", kMemoryLimits, std::nullopt},
                        {"inspect_disk_cache", kDiskLimits, vr::ActEngineCacheVolume{cache_name, "/vorn/cache"}}};
  // The cases use 41 and 42, so each has an intent of its own. The container name comes from the
  // intent, and Docker refuses a second container of the same name.
  unsigned n = 40;
  for (const auto& c : cases) {
    auto i = intent(c.limits, ++n, c.cache);
    auto args = create::create_arguments(i, kRegistryId, c.limits, pins().registry_host);
    ASSERT_TRUE(args) << args.error();
    // The list ends with the image and the 10 items of the init command, so the image is 11 from
    // the end. A change in the command's length must be followed here.
    auto image_at = args->end() - 11;
    *image_at = "vorn-ci-engine-like:1";
    // The label goes before the image, because after it Docker would read it as part of the
    // command. The insert may invalidate `image_at`, so the image is replaced first.
    args->insert(image_at, {"--label", kTestLabel});
    auto created = run(create::docker_control(vorn_engine::DockerEngine::docker(), *args));
    ASSERT_TRUE(created) << created.error();
    // `docker create` prints the id with a line break, which has to go before the id is used as an
    // argument and compared.
    std::string id = ae::trimmed(*created);
    auto inspected = run(create::docker_control(vorn_engine::DockerEngine::docker(), {"container", "inspect", id}));
    ASSERT_TRUE(inspected) << inspected.error();
    json doc = json::parse(*inspected);
    // What Debian's engine shows here.
    EXPECT_EQ(doc[0]["HostConfig"].contains("Mounts"), c.cache.has_value() || c.limits.storage == ae::EngineStorage::Disk);
    // Both limits in the list are the same number, so Docker reports the memory limit as the sum
    // of memory and swap.
    EXPECT_EQ(doc[0]["HostConfig"]["MemorySwap"], c.limits.memory_bytes);
    EXPECT_TRUE(doc[0]["Config"]["Entrypoint"].is_null());
    // Only the image reference differs from an engine of the pinned image.
    doc[0]["Config"]["Image"] = ae::engine_image_reference(pins().registry_host, i.engine_image_digest);
    // The container defaults the image gives, as Docker reports them.
    json image_doc = json::parse(sh_out("docker image inspect " + image_id));
    const json& image_config = image_doc[0]["Config"];
    // An image may have no Env or User, or a null one. These then stay empty, where reading them
    // as an array or a string would throw.
    std::vector<std::string> image_env;
    if (image_config.contains("Env") && image_config["Env"].is_array())
      image_env = image_config["Env"].get<std::vector<std::string>>();
    std::string image_user;
    if (image_config.contains("User") && image_config["User"].is_string()) image_user = image_config["User"];
    // The proof pairs the intent's pinned digest with the id, environment and user of the local
    // image, which is the image the container really has.
    ae::manifest::VerifiedEngineImage proof{i.engine_image_digest, image_id, image_env, image_user};
    // The changed document is passed, not the raw output, since its image reference was replaced
    // above.
    auto observed = ae::observe::observe_engine(doc.dump(), i, kRegistryId, proof, c.limits, pins().registry_host);
    ASSERT_TRUE(observed) << c.fixture << ": " << observed.error();
    EXPECT_EQ(observed->engine_id, id);
    EXPECT_EQ(observed->name, i.engine_name());
    // When the variable names a directory, the inspected document is written there with the values
    // it was judged by, one file per case, named by `fixture`. The cache is null when the case has
    // none. When unset, nothing is written.
    if (const char* dir = std::getenv("VORN_CI_CAPTURE_DIR")) {
      json wrapper = {{"run_id", i.run_id}, {"image_id", image_id}, {"image_env", image_env}, {"image_user", image_user},
                      {"engine_image_digest", i.engine_image_digest},
                      {"cache", c.cache ? json(c.cache->name) : json()}, {"inspect", doc}};
      std::ofstream(std::string(dir) + "/" + c.fixture + ".json") << wrapper.dump(2) << "\n";
    }
  }
}

TEST_F(CiEngineDocker, InitScriptRefusesThisHost) {
  const std::string script(create::engine_init_script());
  struct Case {
    const char* what;
    std::vector<std::string> command;
    std::string message;
  };
  // In the first case `sh` is PID 1 itself, and the two words after the script are its `$0` and
  // `$1`. The case counts on a host with cgroup v1: on v2 a private namespace shows the root
  // `0::/`, which passes this check. In the second case an outer shell is PID 1, and its `exit $?`
  // makes it wait for the inner one and not be replaced by it.
  const Case cases[] = {
      {"as PID 1 in a private cgroup namespace on cgroup v1",
       {"sh", "-ec", script, "vorn-act-engine-init", "dockerd"},
       "engine init requires private cgroup v2 root"},
      {"not as PID 1",
       {"sh", "-c", "sh -ec \"$0\" vorn-act-engine-init dockerd; exit $?", script},
       "engine init requires PID 1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", "--rm", "--cgroupns", "private", "--network", "none", "--label", kTestLabel,
                                     vorn_test::test_image()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto out = run(vorn_engine::DockerEngine::docker().with_args(args).capture_async({1 << 20, std::chrono::seconds(60)}));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->status, 1) << c.what;
    // The whole of stderr is compared, so the script must stop at the refusal and print nothing
    // else.
    EXPECT_EQ(out->stderr, c.message + "\n") << c.what;
  }
}

// The init script's steps, run as PID 1 of a real container on cgroup files
// laid out under /tmp (the script's own text with only its two cgroup paths
// moved there), with a docker-init that shows what it was given and what the
// script wrote.
TEST_F(CiEngineDocker, InitScriptStepsOnLaidOutCgroupFiles) {
  std::string script(create::engine_init_script());
  // Replaces every occurrence, and goes on searching after the text just put in, so that a
  // replacement is not itself searched again.
  auto move_path = [&script](std::string_view from, std::string_view to) {
    for (auto at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
      script.replace(at, from.size(), to);
  };
  move_path("/proc/self/cgroup", "/tmp/f/self-cgroup");
  move_path("/sys/fs/cgroup", "/tmp/f/cg");
  // A path under /sys that the two moves do not cover would make the script touch the container's
  // real files; the test then stops here.
  ASSERT_EQ(script.find("/sys/"), std::string::npos);
  // Lays out what a private cgroup v2 root looks like: own cgroup `0::/`, three controllers,
  // process 1 in the root and nothing delegated yet. The stub docker-init prints its arguments,
  // then the two files the script writes, and exits 0 even if one cannot be read. The text ends in
  // `&&`, so what follows runs only on a complete layout.
  const std::string layout =
      "mkdir -p /tmp/f/cg /tmp/f/bin && cd / && "
      "printf '0::/\\n' > /tmp/f/self-cgroup && printf 'cpu memory pids\\n' > /tmp/f/cg/cgroup.controllers && "
      "printf '1\\n' > /tmp/f/cg/cgroup.procs && : > /tmp/f/cg/cgroup.subtree_control && "
      "printf '#!/bin/sh\\necho \"docker-init $*\"\\ncat /tmp/f/cg/init/cgroup.procs "
      "/tmp/f/cg/cgroup.subtree_control 2>/dev/null\\nexit 0\\n' > /tmp/f/bin/docker-init && chmod +x /tmp/f/bin/docker-init && ";
  struct Case {
    const char* what;
    std::string change;  // run after the layout, before the script
    int status;
    std::string out;
    std::string err;  // exact, or (with `err_has`) a part of it
    bool err_has = false;
  };
  // In the first case the output reads: the stub's arguments, `1` for the process moved into the
  // init group, and the three controllers written with a plus sign each. These are ordinary files,
  // so they keep the text written to them. A directory in a file's place makes writes to it fail:
  // for init/cgroup.procs the `1` is missing but the start goes on, for subtree_control the script
  // gives up. Cases with an empty `err` must fail without any message.
  const Case cases[] = {
      {"delegated on the first attempt", "", 0, "docker-init -- dockerd --x\n1\n +cpu +memory +pids\n", ""},
      {"a root cgroup of another namespace", "printf '0::/user.slice\\n' > /tmp/f/self-cgroup", 1, "",
       "engine init requires private cgroup v2 root\n"},
      {"an unreadable own cgroup", "rm /tmp/f/self-cgroup", 1, "", "self-cgroup", true},
      {"no controllers file", "rm /tmp/f/cg/cgroup.controllers", 1, "", ""},
      {"no controllers", ": > /tmp/f/cg/cgroup.controllers", 1, "", ""},
      {"a controller name with a capital", "printf 'cpu Memory\\n' > /tmp/f/cg/cgroup.controllers", 1, "", ""},
      {"a controller name that is a pattern", "printf 'cpu *\\n' > /tmp/f/cg/cgroup.controllers", 1, "", ""},
      {"a process line that is no number", "printf '1\\nabc\\n' > /tmp/f/cg/cgroup.procs", 1, "", ""},
      {"a move that fails is passed over, its error shown",
       "mkdir -p /tmp/f/cg/init/cgroup.procs", 0,
       "docker-init -- dockerd --x\n +cpu +memory +pids\n", "init/cgroup.procs", true},
      {"controllers never delegated",
       "rm /tmp/f/cg/cgroup.subtree_control && mkdir /tmp/f/cg/cgroup.subtree_control", 1, "",
       "private cgroup controllers unavailable\n"},
  };
  for (const auto& c : cases) {
    // The script text arrives as `$0` of the setup shell. `exec` replaces that shell, so the
    // script runs as PID 1, which it insists on, and the changed PATH makes it find the stub
    // docker-init first.
    std::string setup = layout + (c.change.empty() ? "" : c.change + " && ") +
                        "PATH=/tmp/f/bin:$PATH exec sh -ec \"$0\" vorn-act-engine-init dockerd --x";
    std::vector<std::string> args = {"run", "--rm", "--network", "none", "--label", kTestLabel,
                                     vorn_test::test_image(), "sh", "-c", setup, script};
    auto out = run(vorn_engine::DockerEngine::docker().with_args(args).capture_async({1 << 20, std::chrono::seconds(60)}));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->status, c.status) << c.what << ": " << out->stderr;
    // On a refusal the output is not compared; the status and stderr decide.
    if (c.status == 0) {
      EXPECT_EQ(out->stdout, c.out) << c.what;
    }
    // Here the message is that of the shell or a tool, whose wording varies, so only the file name
    // is looked for. None of the script's own "engine init" refusals may be among it.
    if (c.err_has) {
      EXPECT_NE(out->stderr.find(c.err), std::string::npos) << c.what << ": " << out->stderr;
      EXPECT_EQ(out->stderr.find("engine init"), std::string::npos) << c.what << ": " << out->stderr;
    } else {
      EXPECT_EQ(out->stderr, c.err) << c.what;
    }
  }
}

TEST_F(CiEngineDocker, ControlRunnerBounds) {
  auto sh = [](std::string script) {
    return std::vector<std::string>{"-c", std::move(script)};
  };
  // Runs `sh` in the place of docker, so each list starts with `-c` and the runner's handling of
  // output, status, size and time can be tried without the engine.
  auto shell = vorn_engine::DockerEngine::from_parts("sh", {});
  auto ok = run(create::docker_control(shell, sh("echo out; echo noise >&2")));
  ASSERT_TRUE(ok) << ok.error();
  // On success only stdout is returned; the noise on stderr is neither an error nor part of the
  // result.
  EXPECT_EQ(*ok, "out\n");
  EXPECT_EQ(run(create::docker_control(shell, sh("printf 'no such thing\\n' >&2; exit 1"))).error(),
            "Docker control refused: no such thing\n");
  // 2097153 is one byte more than 2 MiB (2097152), the limit that the error has to name.
  auto big = run(create::docker_control(shell, sh("head -c 2097153 /dev/zero")));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("2097152"), std::string::npos) << big.error();
  // Left alone this command would succeed after 31 seconds, so an error about the deadline shows
  // that the runner gave up sooner. The test takes as long as that deadline.
  auto slow = run(create::docker_control(shell, sh("sleep 31")));
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("deadline"), std::string::npos) << slow.error();
  // A real refusal of the Docker engine: an image that is not there.
  auto missing = run(create::docker_control(vorn_engine::DockerEngine::docker(),
                                            {"image", "inspect", kTestPrefix + "-missing:1"}));
  ASSERT_FALSE(missing);
  // Only the prefix is compared, because the rest is Docker's own text.
  EXPECT_TRUE(missing.error().starts_with(ae::kControlRefused)) << missing.error();
}

}  // namespace
