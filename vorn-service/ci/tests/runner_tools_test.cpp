// The runner tools installer: its golden shape, its quoting through a real
// shell, and the script itself run in a busybox container with a stand-in
// curl that serves archives made here (fresh install, installed already,
// an archive that does not match its pin).
#include <gtest/gtest.h>

#include <fstream>

#include "engine_test_support.hpp"
#include "hosket_api/hash.hpp"
#include "vorn_service/ci/runner_tools.hpp"

namespace {

using namespace engine_test;
namespace rt = vorn_service::ci::engine::runner_tools;
namespace pins = vorn_service::ci::pins;

const std::string kPwshPin(64, '1'), kGhPin(64, '2');
const pins::RunnerToolsPins kPins{"https://releases.example", kPwshPin, kGhPin};
const std::string kTag = "vorn/act-runner:0123456789ab";

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(CiRunnerTools, GoldenCommandLine) {
  std::string line = rt::prepare_script(kTag, kPins);
  const std::string head =
      "docker run --rm --platform linux/amd64 --volume act-toolcache:/opt/hostedtoolcache --entrypoint bash " + kTag + " -ec '";
  ASSERT_TRUE(line.starts_with(head)) << line;
  EXPECT_TRUE(line.ends_with("'"));
  EXPECT_EQ(count(line, "@TOOLS_ID@"), 0u);
  EXPECT_EQ(count(line, "pwsh-7.6.6-gh-2.102.0"), 1u);
  EXPECT_NE(line.find("cache=/opt/hostedtoolcache/vorn-runner-tools/pwsh-7.6.6-gh-2.102.0\n"), std::string::npos);
  std::string script = rt::installer(kPins);
  EXPECT_TRUE(script.starts_with("set -euo pipefail\n"));
  EXPECT_NE(script.find("'https://releases.example/PowerShell/PowerShell/releases/download/v7.6.6/"
                        "powershell-7.6.6-linux-x64.tar.gz'"),
            std::string::npos);
  EXPECT_NE(script.find("'https://releases.example/cli/cli/releases/download/v2.102.0/gh_2.102.0_linux_amd64.tar.gz'"),
            std::string::npos);
  EXPECT_NE(script.find("echo \"" + kPwshPin + "  $install/powershell.tar.gz\" | sha256sum -c -"), std::string::npos);
  EXPECT_NE(script.find("echo \"" + kGhPin + "  $install/github-cli.tar.gz\" | sha256sum -c -"), std::string::npos);
  // Each single quote of the script stands as '\'' on the command line.
  ASSERT_GT(count(script, "'"), 0u);
  EXPECT_EQ(count(line, "'\\''"), count(script, "'"));
  EXPECT_EQ(rt::single_quoted_inside("it's"), "it'\\''s");
}

TEST(CiRunnerTools, ShellReceivesTheScriptUnquoted) {
  // The engine's shell runs the line; "docker" here writes its last argument.
  vorn_test::TempDir dir;
  auto out = dir.path() / "received";
  std::string line = rt::prepare_script(kTag, kPins);
  std::ofstream(dir.path() / "line") << "docker() { for a; do last=$a; done; printf '%s' \"$last\" > " << out.string()
                                     << "; }\n"
                                     << line << "\n";
  ASSERT_EQ(vorn_test::shell("sh -e " + (dir.path() / "line").string()), 0);
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, rt::installer(kPins));
}

// The installer run by busybox's shell in a container, with the tool volume
// a directory of the container and a curl that copies from /fixtures.
class CiRunnerToolsScript : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    box = kTestPrefix + "-tools";
    auto root = dir.path();
    std::filesystem::create_directories(root / "pwsh");
    std::filesystem::create_directories(root / "gh/gh_2.102.0_linux_amd64/bin");
    std::ofstream(root / "pwsh/pwsh") << "#!/bin/sh\necho PowerShell 7.6.6\n";
    std::ofstream(root / "gh/gh_2.102.0_linux_amd64/bin/gh") << "#!/bin/sh\necho gh version 2.102.0\n";
    std::ofstream(root / "curl") << "#!/bin/sh\n# curl -fsSL --retry 3 -o FILE URL\n"
                                    "[ -e /fixtures/offline ] && { echo offline >&2; exit 7; }\n"
                                    "cp \"/fixtures/$(basename \"$6\")\" \"$5\"\n";
    ASSERT_EQ(vorn_test::shell("cd " + root.string() + " && chmod +x pwsh/pwsh gh/gh_2.102.0_linux_amd64/bin/gh curl && "
                               "tar -C pwsh -czf powershell-7.6.6-linux-x64.tar.gz . && "
                               "tar -C gh -czf gh_2.102.0_linux_amd64.tar.gz gh_2.102.0_linux_amd64"),
              0);
    pwsh_pin = sha_of(root / "powershell-7.6.6-linux-x64.tar.gz");
    gh_pin = sha_of(root / "gh_2.102.0_linux_amd64.tar.gz");
    ASSERT_EQ(start_box(box), 0);
    ASSERT_EQ(vorn_test::shell("docker cp " + root.string() + " " +
                               box + ":/fixtures && docker exec " + box + " sh -c 'cp /fixtures/curl /bin/curl'"),
              0);
  }
  void TearDown() override {
    if (vorn_test::docker_answers()) remove_test_objects();
  }
  static std::string sha_of(const std::filesystem::path& p) {
    std::string out = sh_out("sha256sum " + p.string());
    return out.substr(0, 64);
  }
  // Runs the installer; its exit status, output in `out`.
  int install(const std::string& pwsh, const std::string& gh, std::string* out) {
    pins::RunnerToolsPins p{"https://releases.example", pwsh, gh};
    std::ofstream(dir.path() / "installer") << rt::installer(p);
    vorn_test::shell("docker cp " + (dir.path() / "installer").string() + " " + box + ":/installer");
    out->clear();
    return vorn_test::shell("docker exec " + box + " sh -e /installer 2>&1", out);
  }
  std::string box, pwsh_pin, gh_pin;
  vorn_test::TempDir dir;
};

TEST_F(CiRunnerToolsScript, InstallsOnceAndChecksPins) {
  const std::string gen = "/opt/hostedtoolcache/vorn-runner-tools/pwsh-7.6.6-gh-2.102.0";
  std::string out;
  // An archive that is not the pinned one stops the script before anything
  // reaches the generation directory.
  EXPECT_NE(install(std::string(64, '0'), gh_pin, &out), 0) << out;
  EXPECT_NE(vorn_test::shell("docker exec " + box + " sh -c 'test -e " + gen + "'"), 0);

  ASSERT_EQ(install(pwsh_pin, gh_pin, &out), 0) << out;
  EXPECT_TRUE(out.ends_with("github-cli.tar.gz: OK\nPowerShell 7.6.6\ngh version 2.102.0\n")) << out;
  EXPECT_EQ(sh_out("docker exec " + box + " sh -c 'cd " + gen + " && ls -A . bin && readlink bin/pwsh && readlink bin/gh'"),
            ".:\n.complete\nbin\ngithub-cli\npowershell\n\nbin:\ngh\npwsh\n../powershell/pwsh\n../github-cli/bin/gh\n");

  // Installed: nothing is downloaded (every download would fail now).
  vorn_test::shell("docker exec " + box + " sh -c 'touch /fixtures/offline'");
  ASSERT_EQ(install(pwsh_pin, gh_pin, &out), 0) << out;
  EXPECT_EQ(out, "PowerShell 7.6.6\ngh version 2.102.0\n");
  // Without the marker it installs again, over what is there.
  vorn_test::shell("docker exec " + box + " sh -c 'rm " + gen + "/.complete /fixtures/offline'");
  ASSERT_EQ(install(pwsh_pin, gh_pin, &out), 0) << out;
  EXPECT_EQ(vorn_test::shell("docker exec " + box + " sh -c 'test -e " + gen + "/.complete'"), 0);
}

}  // namespace
