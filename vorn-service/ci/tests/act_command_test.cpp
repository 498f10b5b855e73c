// Act's command line: golden argument lists, and a real docker exec into a
// busybox container whose "act" prints the argv and environment it got, so
// that awkward values are seen to arrive unchanged and secret values only
// through the environment.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_test_support.hpp"
#include "vorn_service/ci/act_command.hpp"
#include "vorn_service/ci/backend.hpp"

namespace {

using namespace engine_test;
namespace eng = vorn_service::ci::engine;
using Args = std::vector<std::string>;

// Every golden list maps the three ubuntu labels to this one tag, so args() has to put it whole
// after each `=`.
const std::string kTag = "vorn/act-runner:0123456789ab";
// The two literals join into a single argument. The colon that ends the first one separates the
// tool directories from the system ones; without it two directories would run together.
const std::string kPath =
    "PATH=/opt/hostedtoolcache/vorn-runner-tools/pwsh-7.6.6-gh-2.102.0/bin:/opt/acttoolcache/node/24.19.0/x64/bin:"
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games:/snap/bin";

// The base invocation that each test changes. Secrets, job, parameters and overlay_workflow keep
// their defaults, and the golden list of a plain run shows what those give: no extra arguments,
// and a workflow path outside the overlay.
eng::ActInvocation plain() {
  eng::ActInvocation inv;
  inv.event = "push";
  inv.workflow = ".github/workflows/ci.yml";
  inv.cache_namespace = "ns1";
  return inv;
}

// Builds the part of act's argument list that does not depend on secrets, job or parameters: 24
// items, from the event name to the third `-P` pair. Only the workflow path and the last directory
// of the cache-server path vary; extra arguments are expected after these 24.
Args fixed_act_args(const std::string& workflow_arg, const std::string& ns) {
  return {"push",
          "-W",
          workflow_arg,
          "--workflow-overlay",
          "/var/lib/docker/vorn-ci/overlay",
          "--eventpath",
          "/var/lib/docker/vorn-ci/event.json",
          "--json",
          "--pull=false",
          "--action-cache-path",
          "/vorn/cache/actions",
          "--use-new-action-cache",
          "--cache-server-path",
          "/vorn/cache/actcache/" + ns,
          "--artifact-server-path",
          "/var/lib/docker/vorn-ci/artifacts",
          "--env",
          kPath,
          "-P",
          "ubuntu-latest=" + kTag,
          "-P",
          "ubuntu-24.04=" + kTag,
          "-P",
          "ubuntu-22.04=" + kTag};
}

TEST(CiActCommand, GoldenListsOfAPlainRun) {
  auto inv = plain();
  Args act = inv.args(kTag);
  EXPECT_EQ(act.size(), 24u);
  EXPECT_EQ(act, fixed_act_args(".github/workflows/ci.yml", "ns1"));
  // Without secrets the exec list has 13 items: 3 for `exec -w` and its directory, 8 for four
  // `--env` pairs, then the container and the binary. Act's own arguments are not in it; the
  // caller appends them.
  Args exec = eng::act_exec("vorn-act-1", {});
  EXPECT_EQ(exec, (Args{"exec", "-w", "/var/lib/docker/vorn-ci/src", "--env", "HOME=/var/lib/docker/vorn-ci/home", "--env",
                        "XDG_CACHE_HOME=/var/lib/docker/vorn-ci/home/.cache", "--env",
                        "XDG_CONFIG_HOME=/var/lib/docker/vorn-ci/home/.config", "--env", "TMPDIR=/var/lib/docker/vorn-ci/tmp",
                        "vorn-act-1", "/var/lib/docker/vorn-ci/bin/act"}));

  // The rewritten workflow is read from the overlay; another namespace gets
  // its own cache-server directory and the same action cache.
  inv.overlay_workflow = true;
  inv.cache_namespace = "ns2";
  EXPECT_EQ(inv.args(kTag), fixed_act_args("/var/lib/docker/vorn-ci/overlay/.github/workflows/ci.yml", "ns2"));
}

TEST(CiActCommand, SecretsJobAndParametersInOrder) {
  auto inv = plain();
  inv.secrets = {{"API_TOKEN", "s3cr3t-value"}, {"OTHER", "another-value"}};
  inv.job = "build";
  // This PATH does not replace the fixed one: the expected list keeps the fixed `--env PATH=...`
  // in its place and has this one at the very end.
  inv.params.env["PATH"] = "/x";
  inv.params.inputs["name"] = "v";
  inv.params.matrix["os"] = "linux";
  Args act = inv.args(kTag);
  Args want = fixed_act_args(".github/workflows/ci.yml", "ns1");
  // The order is secrets, job, inputs, matrix, env. Inputs and env join key and value with `=`,
  // the matrix with a colon, and a secret gives its name alone.
  for (auto a : {"-s", "API_TOKEN", "-s", "OTHER", "-j", "build", "--input", "name=v", "--matrix", "os:linux", "--env",
                 "PATH=/x"})
    want.emplace_back(a);
  EXPECT_EQ(act, want);
  Args exec = eng::act_exec("vorn-act-1", inv.secrets);
  // 11 fixed items, two `--env NAME` pairs (4), then the container and the binary: 17. It must be
  // an ASSERT, because `begin() + 11` on a shorter list would be undefined.
  ASSERT_EQ(exec.size(), 17u);
  EXPECT_EQ(Args(exec.begin() + 11, exec.end()),
            (Args{"--env", "API_TOKEN", "--env", "OTHER", "vorn-act-1", "/var/lib/docker/vorn-ci/bin/act"}));
  // Both secret values contain "value" and no expected argument does, so one search over both
  // lists finds a leak of either.
  for (const auto& list : {act, exec})
    for (const auto& a : list) EXPECT_EQ(a.find("value"), std::string::npos) << a;
}

// The names go into `-s NAME` and `--env NAME`. An `=` would turn the latter into a name with a
// value, and a leading dash could be read as an option, so a name starts with a letter or
// underscore and goes on with letters, digits or underscores.
TEST(CiActCommand, SecretNames) {
  for (auto ok : {"A", "_x", "API_TOKEN_2"}) EXPECT_TRUE(eng::is_secret_name(ok)) << ok;
  for (auto bad : {"", "2A", "A=B", "A B", "-e", "A-B"}) EXPECT_FALSE(eng::is_secret_name(bad)) << bad;
}

// A busybox container with an "act" that prints each argument, then the
// environment it cares about, NUL-separated.
class CiActExec : public DockerRuntimeTest {
 protected:
  void SetUp() override {
    DockerRuntimeTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the fixture would go on to start a container.
    if (IsSkipped() || HasFatalFailure()) return;
    engine = kTestPrefix + "-actexec";
    ASSERT_EQ(start_box(engine), 0);
    auto script = dir.path() / "act";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is copied below. `\\0` reaches the shell's printf as `\0`, and `%s` prints a value
    // without interpreting it.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done\n"
                             "printf 'pwd=%s\\0HOME=%s\\0TMPDIR=%s\\0API_TOKEN=%s\\0' \"$(pwd)\" \"$HOME\" \"$TMPDIR\" "
                             "\"$API_TOKEN\"\n";
    // The src directory is made too, because act_exec names it as the working directory of the
    // `docker exec`. The chmod comes before the copy, as `docker cp` carries the file mode over.
    ASSERT_EQ(vorn_test::shell("chmod +x " + script.string() + " && docker exec " + engine +
                               " mkdir -p /var/lib/docker/vorn-ci/bin /var/lib/docker/vorn-ci/src && docker cp " +
                               script.string() + " " + engine + ":/var/lib/docker/vorn-ci/bin/act >/dev/null"),
              0);
  }
  std::string engine;
  vorn_test::TempDir dir;
};

TEST_F(CiActExec, AwkwardValuesArriveUnchanged) {
  // The `\\n` is a backslash and an n, so the value has no line break, but it does have what a
  // shell would expand, split or unquote.
  const std::string awkward = "a b $HOME `id` \"q\" 'q' \\n ;|&*";
  auto inv = plain();
  inv.secrets = {{"API_TOKEN", "tok $x `y` 'z'"}};
  inv.job = awkward;
  inv.params.inputs["msg"] = awkward;
  inv.params.env["E"] = awkward;
  Args act = inv.args(kTag);
  Args exec = eng::act_exec(engine, inv.secrets);
  // The exec list ends with the path of the binary, so everything appended here becomes the argv
  // of the "act" script.
  exec.insert(exec.end(), act.begin(), act.end());
  // The list names API_TOKEN without a value, and `docker exec --env NAME` then takes it from the
  // docker client's own environment, which is set here.
  auto docker = vorn_engine::DockerEngine::docker().with_args(exec).env("API_TOKEN", "tok $x `y` 'z'");
  for (const auto& a : docker.args()) EXPECT_EQ(a.find("tok "), std::string::npos) << a;
  auto out = rt->block_on(docker.capture_async(vorn_engine::CommandLimits{1 << 20, std::chrono::seconds(30)}));
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->status, 0) << out->stderr;
  Args got;
  // A view into the captured output, which has to live until the loop ends; each piece is copied
  // into `got`.
  std::string_view rest(out->stdout);
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    got.emplace_back(rest.substr(0, nul));
    // With no NUL left the whole rest is dropped. `npos + 1` would wrap to 0, remove nothing and
    // keep the loop running for ever.
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  // The script prints its arguments first and the four environment lines after them, so the order
  // is part of the comparison.
  Args want = act;
  for (auto e : {"pwd=/var/lib/docker/vorn-ci/src", "HOME=/var/lib/docker/vorn-ci/home", "TMPDIR=/var/lib/docker/vorn-ci/tmp",
                 "API_TOKEN=tok $x `y` 'z'"})
    want.emplace_back(e);
  EXPECT_EQ(got, want);
}

}  // namespace
