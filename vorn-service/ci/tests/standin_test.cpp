// The test-only stand-ins inside the engine keep their contracts: the inner
// daemon's readiness, the inner docker's image commands and inspection, the
// downloads of wget and curl against the stand-in pins, and the fake act's
// argument check, line forms, modes and local mode. Each runs in a real
// shadow container that the fake docker program starts for an engine made
// from the stand-in engine image.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "vorn_service/ci/act_jobs.hpp"
#include "vorn_service/ci/act_log.hpp"

namespace {

using namespace engine_test;
namespace cipins = vorn_service::ci::pins;
using nlohmann::json;

// The run root inside the engine. The fixture makes its directories and golden() builds act's
// paths from the same constant, so the arguments and the layout cannot drift apart.
constexpr std::string_view kRoot = "/var/lib/docker/vorn-ci";
constexpr std::string_view kActUrlPath = "/brannoc/quor/releases/download/v0.2.89-quor.2/act_Linux_x86_64.tar.gz";
constexpr std::string_view kPwshUrlPath = "/PowerShell/PowerShell/releases/download/v7.6.6/powershell-7.6.6-linux-x64.tar.gz";
constexpr std::string_view kGhUrlPath = "/cli/cli/releases/download/v2.102.0/gh_2.102.0_linux_amd64.tar.gz";
// The exit status by which the fake act reports a call that breaks its contract. It differs from
// the job failure (1) and from the forced exit (5) used below, so a mismatch cannot pass for
// either.
constexpr int kMismatch = 86;

// The reference ends in "@sha256:" and 64 hex digits. Adding 8 to the position of the '@' skips
// "@sha256:", and the next 12 digits become the tag, so the tag changes whenever the pinned digest
// does.
std::string runner_tag() {
  const auto ref = std::string(cipins::runner_image()->reference);
  return "vorn/act-runner:" + ref.substr(ref.rfind('@') + 8, 12);
}

// Skips just the '@' and so keeps the "sha256:" prefix, the form in which docker image inspect
// shows a digest. The release-program test strips that prefix again.
std::string runner_digest() {
  const auto ref = std::string(cipins::runner_image()->reference);
  return ref.substr(ref.rfind('@') + 1);
}

// The stand-in engine with the run root made, as a prepared engine has it.
class Standin : public StandinEngineTest {
 protected:
  // A skip or a fatal failure in the base SetUp merely returns from that function, so it has to be
  // checked here. Otherwise the shell command below would run without a working engine and hide
  // the real cause.
  void SetUp() override {
    StandinEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(sh("for d in bin src overlay artifacts home/.cache home/.config tmp; do mkdir -p " +
                 std::string(kRoot) + "/$d; done")
                  .status,
              0);
  }
};

TEST_F(Standin, InnerDaemonReadinessArchitectureAndProbes) {
  control("dockerd_ready_ms=never");
  ::usleep(300000);
  auto refused = sh("docker info");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("Cannot connect to the Docker daemon"), std::string::npos) << refused.out;
  // With info_ok_after=3 the first two calls fail and the third succeeds. The four calls below
  // walk over that edge, and the fourth shows that the daemon stays ready once it has answered.
  control("dockerd_ready_ms=0\ninfo_ok_after=3");
  ::usleep(300000);
  EXPECT_NE(sh("docker info").status, 0);
  EXPECT_NE(sh("docker info").status, 0);
  EXPECT_EQ(sh("docker info >/dev/null").status, 0);
  EXPECT_EQ(sh("docker info >/dev/null").status, 0);
  // The machine name follows the arch setting, while the system name stays Linux under it. A
  // caller's architecture check can therefore be made to fail on its own.
  EXPECT_EQ(sh("uname -m").out, "x86_64\n");
  control("arch=aarch64");
  EXPECT_EQ(sh("uname -m").out, "aarch64\n");
  EXPECT_EQ(sh("uname -s").out, "Linux\n");
  // Besides printing the name, creating a volume must make its _data directory at docker's usual
  // place, because later tests read and write the volume through that path.
  EXPECT_EQ(sh("docker volume create act-toolcache && test -d /var/lib/docker/volumes/act-toolcache/_data").out,
            "act-toolcache\n");
  auto other = sh("docker ps");
  EXPECT_EQ(other.status, 125);
  EXPECT_NE(other.out.find("unsupported command"), std::string::npos) << other.out;
}

TEST_F(Standin, DownloadsServeThePinnedArchivesOnly) {
  const std::string act_url = std::string(cipins::act_release()->download_host) + std::string(kActUrlPath);
  const std::string tools = std::string(cipins::runner_tools()->download_host);
  // One chain checks both act pins: the digest of the archive as downloaded and the digest of the
  // program unpacked from it. The expected text relies on sha256sum printing the digest, two
  // spaces and the file name, in the order of the commands.
  auto act = sh("cd /tmp && wget -q -O a.tgz " + shell_quote(act_url) + " && sha256sum a.tgz && tar -xzf a.tgz act && " +
                    "sha256sum act && bash act --version",
                false);
  ASSERT_EQ(act.status, 0) << act.out;
  EXPECT_EQ(act.out, std::string(cipins::act_release()->archive_sha256) + "  a.tgz\n" +
                         std::string(cipins::act_release()->program_sha256) + "  act\nact version 0.2.89-quor.2\n");
  // Covers both ways of taking curl's output, a file named by -o and a redirected standard output.
  // Both must give the exact archive bytes.
  auto pwsh = sh("curl -fsSL --retry 3 -o /tmp/p.tgz " + shell_quote(tools + std::string(kPwshUrlPath)) +
                 " && curl -fsSL " + shell_quote(tools + std::string(kGhUrlPath)) + " >/tmp/g.tgz && sha256sum /tmp/p.tgz /tmp/g.tgz");
  EXPECT_EQ(pwsh.out, std::string(cipins::runner_tools()->pwsh_sha256) + "  /tmp/p.tgz\n" +
                          std::string(cipins::runner_tools()->gh_sha256) + "  /tmp/g.tgz\n");
  // A URL outside the pinned set must fail, even on the right host and one suffix away from a
  // served path. The line after the next does the same for a foreign host through curl.
  auto other = sh("wget -q -O /tmp/x " + shell_quote(act_url + ".sig"));
  EXPECT_NE(other.status, 0);
  EXPECT_NE(sh("curl -fsSL -o /tmp/x https://example.invalid/x").status, 0);
  // The corrupted download still exits with 0, as a damaged transfer can in practice. The digest
  // is what gives it away, so a caller that looked at the exit status alone would accept it.
  control("corrupt=act");
  auto corrupt = sh("wget -q -O /tmp/c.tgz " + shell_quote(act_url) + " && sha256sum /tmp/c.tgz", false);
  EXPECT_EQ(corrupt.status, 0);
  EXPECT_EQ(corrupt.out.find(cipins::act_release()->archive_sha256), std::string::npos) << corrupt.out;
  // The log counts requests, refused ones included: act, PowerShell and gh make three, the ".sig"
  // URL and the foreign host two more, and the corrupted act the sixth. A download added above
  // changes this number.
  EXPECT_EQ(sh("grep -c . /var/lib/docker/vorn-standin/state/downloads.log").out, "6\n");
}

TEST_F(Standin, InnerDockerRunnerImageMatchesItsPins) {
  const std::string tag = runner_tag();
  const std::string ref = std::string(cipins::runner_image()->reference);
  // The prefix "vorn/act-runner:" is 16 characters long, so substr(16) leaves the 12 digest digits
  // for the archive's file name.
  const std::string archive = "/vorn/cache/images/vorn-act-runner-" + tag.substr(16) + ".tar";
  // Before anything is pulled or loaded the tag must be unknown. Then a well-formed reference with
  // another digest is refused, which shows that pull checks the reference and not just its shape.
  EXPECT_NE(sh("docker image inspect " + tag).status, 0);
  EXPECT_NE(sh("docker pull -q --platform linux/amd64 127.0.0.1:1/other@sha256:" + std::string(64, '1')).status, 0);
  // The chain walks the whole cache path: pull by digest, tag, save, remove, and load from the
  // archive. The negated inspect proves that the tag is gone before the load, so the load alone
  // can bring it back. Pull and remove are silenced, which leaves the load's line as the entire
  // output.
  auto saved = sh("mkdir -p /vorn/cache/images && docker pull -q --platform linux/amd64 " + ref + " >/dev/null && " +
                  "docker tag " + ref + " " + tag + " && docker save --platform linux/amd64 -o " + archive + " " +
                  tag + " && docker image rm -f " + tag + " >/dev/null && ! docker image inspect " + tag +
                  " >/dev/null 2>&1 && docker load -q -i " + archive);
  ASSERT_EQ(saved.status, 0) << saved.out;
  EXPECT_EQ(saved.out, "Loaded image: " + tag + "\n");
  EXPECT_NE(sh("echo broken >/tmp/bad.tar && docker load -q -i /tmp/bad.tar").status, 0);

  // The expected values come from the pinned manifest and config texts themselves, so a changed
  // pin needs no edit to the comparisons below.
  const json manifest = json::parse(cipins::runner_image()->manifest);
  const json config = json::parse(cipins::runner_image()->config);
  // Uses EXPECT and not ASSERT because a fatal assertion cannot stand in a function that returns a
  // value. If the output is not JSON, parse throws and the test fails there.
  auto inspect = [&] {
    auto r = sh("docker image inspect " + tag, false);
    EXPECT_EQ(r.status, 0);
    return json::parse(r.out);
  };
  // Kept whole as the reference answer: after the reload further down, the inspection must equal
  // it field for field.
  const json right = inspect();
  ASSERT_EQ(right.size(), 1u);
  const json& i = right[0];
  // Two digests are in play. The image ID is the digest of the config, whereas the descriptor
  // carries the digest of the manifest, the one named in the reference, with the manifest's length
  // in bytes as its size.
  EXPECT_EQ(i["Id"], std::string(cipins::runner_image()->config_digest));
  EXPECT_EQ(i["Descriptor"]["digest"], runner_digest());
  EXPECT_EQ(i["Descriptor"]["mediaType"], manifest["mediaType"]);
  EXPECT_EQ(i["Descriptor"]["size"], cipins::runner_image()->manifest.size());
  EXPECT_EQ(i["RootFS"]["Type"], "layers");
  EXPECT_EQ(i["RootFS"]["Layers"], config["rootfs"]["diff_ids"]);
  EXPECT_EQ(i["Config"]["Env"], config["config"]["Env"]);
  EXPECT_EQ(i["Config"]["Cmd"], config["config"]["Cmd"]);
  // The absent key is tested with contains() first, since operator[] on a const json object needs
  // the key to exist. Inspection must then show the missing entrypoint as null.
  EXPECT_FALSE(config["config"].contains("Entrypoint"));
  EXPECT_TRUE(i["Config"]["Entrypoint"].is_null());
  EXPECT_EQ(i["Config"]["User"], config["config"]["User"]);
  EXPECT_EQ(i["Config"]["WorkingDir"], config["config"]["WorkingDir"]);
  EXPECT_TRUE(i["Config"]["Volumes"].is_null());
  // This exact PATH returns in golden(), where the runner tools directory is put in front of it.
  // If the image's PATH changes, both places must follow.
  EXPECT_EQ(config["config"]["Env"][0], "PATH=/opt/acttoolcache/node/24.19.0/x64/bin:/usr/local/sbin:/usr/local/bin:"
                                        "/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games:/snap/bin");

  // The settings from here on make inspection lie in different ways: a wrong Cmd, two entries,
  // then an empty list. Each one is a separate answer that a caller checking the image has to tell
  // from the right one.
  control("image_inspect=wrong");
  EXPECT_NE(inspect()[0]["Config"]["Cmd"], config["config"]["Cmd"]);
  control("image_inspect=two");
  EXPECT_EQ(inspect().size(), 2u);
  control("image_inspect=none");
  EXPECT_EQ(inspect(), json::array());
  // Wrong until the image is fetched a second time: the reload path.
  control("image_inspect=wrong-once");
  // The count of fetches lives in a state file that the work above may already have raised.
  // Removing it makes the next load the first one, which must look wrong, and the load after it
  // the second, which must look right.
  ASSERT_EQ(sh("rm -f /var/lib/docker/vorn-standin/state/fetch.count").status, 0);
  ASSERT_EQ(sh("docker load -q -i " + archive).status, 0);
  EXPECT_NE(inspect()[0]["Config"]["Cmd"], config["config"]["Cmd"]);
  ASSERT_EQ(sh("docker load -q -i " + archive).status, 0);
  EXPECT_EQ(inspect(), right);
  // The same archive loaded well a moment ago, so this failure comes from the setting alone.
  control("load=fail");
  EXPECT_NE(sh("docker load -q -i " + archive).status, 0);

  // A runner container: bash, the tool volume at /opt/hostedtoolcache.
  auto run = sh("docker volume create act-toolcache >/dev/null && docker run --rm --platform linux/amd64 --volume "
                "act-toolcache:/opt/hostedtoolcache --entrypoint bash " + tag +
                " -ec 'echo \"$BASH_VERSION\" | cut -c1; echo \"it'\\''s\" > /opt/hostedtoolcache/mark' && "
                "cat /var/lib/docker/volumes/act-toolcache/_data/mark");
  EXPECT_EQ(run.status, 0) << run.out;
  // The "5" is the major version of the bash inside the container. The second line is read back
  // through the volume's directory in the engine, outside the container, which proves that the
  // mount and the volume are the same place. Its apostrophe shows that the quoting survives each
  // shell on the way.
  EXPECT_EQ(run.out, "5\nit's\n");
  // A run without the expected platform, volume and entrypoint arguments is refused even though
  // the image is loaded.
  EXPECT_NE(sh("docker run --rm " + tag + " true").status, 0);
}

// The fake act's run, with the workflow of the repository under test.
class StandinAct : public Standin {
 protected:
  void SetUp() override {
    Standin::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string act_url = std::string(cipins::act_release()->download_host) + std::string(kActUrlPath);
    ASSERT_EQ(sh("cd /tmp && wget -q -O a.tgz " + shell_quote(act_url) + " && tar -xzf a.tgz -C " + std::string(kRoot) +
                 "/bin act && echo '{}' >" + std::string(kRoot) + "/event.json")
                  .status,
              0);
    put(std::string(kRoot) + "/src/.github/workflows/ci.yml", kWorkflow);
    // The overlay holds the workflow with its end-of-step trap.
    std::string overlay = kWorkflow;
    // The 15 is the length of "run: echo hello". The replacement is escaped for C++, for YAML and
    // for the shell in turn: the four backslashes before 036 reach YAML as two and the shell as
    // one, and there printf turns \036 into the record separator byte. A single step gets this
    // trap, which fixes the marker count in the line-form test.
    overlay.replace(overlay.find("run: echo hello"), 15,
                    "run: \"trap 'printf \\\"\\\\036vorn:eol\\\\n\\\" >&2 || :' EXIT; echo hello\"");
    put(std::string(kRoot) + "/overlay/.github/workflows/ci.yml", overlay);
  }
  // Each job is there for one outcome. The build job passes, and its second step prints the
  // parameter X and then text without a final newline. The mac job asks for a label that no -P
  // option maps. The fail job waits for build, stops at exit 3, and has a further step that must
  // not run.
  static constexpr const char* kWorkflow = R"(name: CI
on: push
jobs:
  build:
    name: Build it
    runs-on: ubuntu-latest
    steps:
    - run: echo hello
    - name: params
      run: |
        printf 'X=%s\n' "$X"
        printf partial
  mac:
    runs-on: macos-latest
    steps:
    - run: echo never
  fail:
    needs: build
    runs-on: ubuntu-22.04
    steps:
    - run: exit 3
    - run: echo skipped
)";
  // The docker arguments up to act's program, then act's 24 fixed ones.
  static std::vector<std::string> golden(const std::vector<std::string>& secrets, const std::string& engine) {
    const std::string r(kRoot);
    std::vector<std::string> a{"exec", "-w", r + "/src", "--env", "HOME=" + r + "/home", "--env",
                               "XDG_CACHE_HOME=" + r + "/home/.cache", "--env",
                               "XDG_CONFIG_HOME=" + r + "/home/.config", "--env", "TMPDIR=" + r + "/tmp"};
    // Secrets are passed to docker by name alone, so docker takes each value from its own
    // environment and the value stays out of the argument list. The -s options at the end name
    // them to act in the same way.
    for (const auto& s : secrets) a.insert(a.end(), {"--env", s});
    a.insert(a.end(), {engine, r + "/bin/act"});
    const std::string tag = runner_tag();
    // The three ubuntu labels map to the same image tag. The order of these arguments is part of
    // the contract that the fake act checks, and the tests append job selection and parameters
    // after them.
    a.insert(a.end(),
             {"push", "-W", r + "/overlay/.github/workflows/ci.yml", "--workflow-overlay", r + "/overlay",
              "--eventpath", r + "/event.json", "--json", "--pull=false", "--action-cache-path", "/vorn/cache/actions",
              "--use-new-action-cache", "--cache-server-path", "/vorn/cache/actcache/ns-1", "--artifact-server-path",
              r + "/artifacts", "--env",
              "PATH=/opt/hostedtoolcache/vorn-runner-tools/pwsh-7.6.6-gh-2.102.0/bin:/opt/acttoolcache/node/24.19.0/"
              "x64/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games:/snap/bin",
              "-P", "ubuntu-latest=" + tag, "-P", "ubuntu-24.04=" + tag, "-P", "ubuntu-22.04=" + tag});
    for (const auto& s : secrets) a.insert(a.end(), {"-s", s});
    return a;
  }
  // Runs the fake docker with `args`; `env` goes before it on the command
  // line; standard error goes to `err` when given.
  Outcome docker(const std::vector<std::string>& args, const std::string& env = "", std::string* err = nullptr) {
    std::string cmd = env + " " + fake_docker();
    for (const auto& a : args) cmd += " " + shell_quote(a);
    // The directory holds the captured standard error and is removed when this object goes out of
    // scope, so the file has to be read before the function returns.
    vorn_test::TempDir dir;
    const auto err_file = dir.path() / "stderr";
    cmd += " 2>" + err_file.string();
    Outcome r;
    r.status = vorn_test::shell(cmd, &r.out);
    if (err) {
      std::ifstream in(err_file, std::ios::binary);
      err->assign(std::istreambuf_iterator<char>(in), {});
    }
    return r;
  }
};

// First a full set of arguments must be accepted, then the job listing, and finally a table of
// calls that each break one rule must be refused.
TEST_F(StandinAct, ChecksItsArgumentsAndEnvironment) {
  auto args = golden({"MY_TOKEN"}, engine);
  // The single quotes are for the host shell that docker() uses: they keep "$here" literal inside
  // the assigned value.
  const std::string secret_env = "MY_TOKEN='not $here'";
  // Holds a dollar sign, backquotes and both kinds of quote, so any shell on the way that expanded
  // or split the value would change what the step prints.
  const std::string value = "a $b `c` \"d\" 'e' f";
  auto with = [&](std::vector<std::string> extra) {
    auto a = args;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::string err;
  // These extras follow the one accepted order: -j, then --input, --matrix and --env, with the
  // keys sorted within an option. The table below breaks that order in several ways.
  auto ok = docker(with({"-j", "build", "--input", "a=1", "--input", "b=2", "--matrix", "os:x", "--env", "X=" + value}),
                   secret_env, &err);
  EXPECT_EQ(ok.status, 0) << err;
  EXPECT_NE(ok.out.find("\"msg\":\"X=a $b `c` \\\"d\\\" 'e' f\\n\""), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("\"jobID\":\"fail\""), std::string::npos) << "-j selects one job";

  // Listing uses the same four directory variables but no secrets, and it names the workflow
  // relative to the source directory, with the overlay given beside it.
  auto list = docker({"exec", "-w", std::string(kRoot) + "/src", "--env", "HOME=" + std::string(kRoot) + "/home",
                      "--env", "XDG_CACHE_HOME=" + std::string(kRoot) + "/home/.cache", "--env",
                      "XDG_CONFIG_HOME=" + std::string(kRoot) + "/home/.config", "--env",
                      "TMPDIR=" + std::string(kRoot) + "/tmp", engine, std::string(kRoot) + "/bin/act", "-l", "-W",
                      ".github/workflows/ci.yml", "--workflow-overlay", std::string(kRoot) + "/overlay"});
  EXPECT_EQ(list.status, 0);
  auto declared = vorn_service::ci::model::parse_act_list(list.out);
  // The three jobs of kWorkflow. The last one listed is in stage 1 because it needs build, while
  // jobs without needs are in stage 0.
  ASSERT_EQ(declared.size(), 3u) << list.out;
  EXPECT_EQ(declared[0].job_id, "build");
  EXPECT_EQ(declared[0].name, "Build it");
  EXPECT_EQ(declared[2].stage, 1u);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string env;
  };
  // Without an argument (and the "--env" before it).
  auto without = [&](std::string_view arg) {
    // Removes one element, or two when "--env" stands before it: "--json" goes alone, "HOME=..."
    // takes its "--env" along. The argument must be present, as the result of the search is used
    // unchecked.
    auto a = args;
    auto at = std::find(a.begin(), a.end(), arg);
    if (at != a.begin() && *(at - 1) == "--env") --at;
    a.erase(at, at + (*at == "--env" ? 2 : 1));
    return a;
  };
  // With the last occurrence of an argument replaced.
  auto replaced = [&](std::string_view from, std::string to) {
    auto a = args;
    *std::find(a.rbegin(), a.rend(), from) = std::move(to);
    // Searching from the back matters for the secret: MY_TOKEN first occurs among docker's own
    // arguments and again after -s, and the case is about the latter. The argument must be present
    // here too.
    return a;
  };
  // Each case departs from the accepted call in a single respect, so a mismatch can be put down to
  // that one rule.
  const Case cases[] = {
      {"no --json", without("--json"), secret_env},
      {"another runner tag", replaced("ubuntu-24.04=" + runner_tag(), "ubuntu-24.04=vorn/act-runner:000000000000"),
       secret_env},
      {"a secret not in the environment", args, ""},
      {"a secret with its value", replaced("MY_TOKEN", "MY_TOKEN=x"), secret_env},
      {"no HOME", without("HOME=" + std::string(kRoot) + "/home"), secret_env},
      {"parameters out of key order", with({"--env", "B=1", "--env", "A=2"}), secret_env},
      {"parameters out of option order", with({"--env", "A=1", "--input", "a=1"}), secret_env},
      {"-j after the parameters", with({"--input", "a=1", "-j", "build"}), secret_env},
      {"a trailing argument", with({"extra"}), secret_env},
      {"a missing workflow", replaced(std::string(kRoot) + "/overlay/.github/workflows/ci.yml",
                                      std::string(kRoot) + "/overlay/none.yml"),
       secret_env},
  };
  for (const auto& c : cases) {
    std::string e;
    auto r = docker(c.args, c.env, &e);
    // The status alone could come from elsewhere, so the message on standard error is checked
    // along with it.
    EXPECT_EQ(r.status, kMismatch) << c.what << ": " << e;
    EXPECT_NE(e.find("stand-in act: contract mismatch: "), std::string::npos) << c.what << ": " << e;
  }
}

TEST_F(StandinAct, JsonRunEmitsEveryLineForm) {
  // The fake act reads this file from the source directory. With forms=all it emits extra jobs and
  // odd lines besides the jobs of the workflow.
  put(std::string(kRoot) + "/src/.vorn-standin-act", "forms=all\n");
  std::string err;
  auto r = docker(golden({"MY_TOKEN"}, engine), "MY_TOKEN=hunter2-secret", &err);
  EXPECT_EQ(r.status, 1) << err;  // the job "fail" failed
  // Warnings arrive on standard error and so stay out of the JSON stream. Standard output carries
  // the secret's value in clear and a byte that no valid UTF-8 text contains, for the benefit of
  // tests of masking and decoding.
  EXPECT_NE(err.find("level=warning"), std::string::npos) << err;
  EXPECT_NE(r.out.find("printed secret: hunter2-secret"), std::string::npos);
  EXPECT_NE(r.out.find("\xff"), std::string::npos);

  vorn_service::ci::model::ActParser parser;
  std::size_t longest = 0, marker_only = 0, seq = 0, pos = 0;
  // Splits by hand so that a last line without a newline still counts. In that case end is the
  // size of the output, pos moves one past it, and the loop stops. Lines are numbered from 1.
  while (pos < r.out.size()) {
    auto end = r.out.find('\n', pos);
    if (end == std::string::npos) end = r.out.size();
    const std::string_view line(r.out.data() + pos, end - pos);
    longest = std::max(longest, line.size());
    // The parser returns false for a line that held nothing but an end-of-step marker.
    if (!parser.feed(++seq, line)) ++marker_only;
    pos = end + 1;
  }
  // At least one line must exceed 64 KiB, so that readers with a fixed line buffer of that size
  // are put to the test.
  EXPECT_GT(longest, 65536u);
  EXPECT_EQ(marker_only, 2u);  // the trapped step's own marker, and the forms' one
  const auto& tree = parser.tree();
  // Lines that are not proper records are counted and passed over, and the jobs after them are
  // still built.
  EXPECT_GE(tree.malformed_lines, 3u);
  // Maps each job's key to a pointer into the parser's tree. The pointers hold because nothing is
  // fed to the parser after this. A job with a name is keyed by the name ("Build it"), one without
  // by its ID ("fail").
  std::map<std::string, const vorn_service::ci::model::Job*> jobs;
  for (const auto& g : tree.groups)
    for (const auto& j : g.jobs) jobs[j.key] = &j;
  std::string keys;
  for (const auto& [k, _] : jobs) keys += k + "|";
  // Stops here if a main job is absent, because operator[] on the map would insert a null pointer
  // that the next lines would follow.
  ASSERT_TRUE(jobs.contains("Build it") && jobs.contains("fail") && jobs.contains("mac")) << keys;
  using C = vorn_service::ci::model::ItemConclusion;
  EXPECT_EQ(jobs["Build it"]->conclusion, C::Success);
  EXPECT_EQ(jobs["fail"]->conclusion, C::Failure);
  EXPECT_EQ(jobs["mac"]->conclusion, C::Unsupported);
  EXPECT_EQ(jobs["Mac forms"]->conclusion, C::Unsupported);
  EXPECT_EQ(jobs["Unsupported"]->conclusion, C::Unsupported);
  // A matrix job has one entry for each combination, told apart by the values in its key. A job of
  // a reused workflow carries its caller's name before the slash.
  EXPECT_TRUE(jobs.contains("matrix (18, ubuntu)") && jobs.contains("matrix (20, ubuntu)")) << r.out;
  EXPECT_TRUE(jobs.contains("caller/reused"));
  EXPECT_EQ(jobs["caller/reused"]->conclusion, C::Skipped);
  std::set<std::string> stages;
  for (const auto& s : jobs["Build it"]->sections) stages.insert(s.stage);
  EXPECT_EQ(stages, (std::set<std::string>{"Setup", "Main", "Complete"}));
  const auto& failed = jobs["fail"]->sections;
  // Step IDs count from 0, so this is the "exit 3" step. The count of Main sections below then
  // shows that the second step left no section at all.
  auto step = std::find_if(failed.begin(), failed.end(), [](const auto& s) { return s.id == "0"; });
  ASSERT_NE(step, failed.end());
  EXPECT_EQ(step->exit_code, 3);
  EXPECT_EQ(step->conclusion, C::Failure);
  EXPECT_EQ(std::count_if(failed.begin(), failed.end(), [](const auto& s) { return s.stage == "Main"; }), 1)
      << "the step after a failure does not run";

  // Cache work for the tool-cache save: two complete entries, one partial,
  // and the run's cache-server directory.
  EXPECT_EQ(sh("cd /var/lib/docker/volumes/act-toolcache/_data && find . -name '*complete' | sort && "
               "cat /vorn/cache/actcache/ns-1/standin-entry")
                .out,
            "./standin-deep/2.0.0/x64/.complete\n./standin-tool/1.0.0/x64.complete\nstand-in cache entry\n");
}

TEST_F(StandinAct, Modes) {
  auto args = golden({}, engine);
  // The forced exit status must come back unchanged through docker exec, and cache=0 must keep the
  // fake act from writing its tool entries into the volume.
  put(std::string(kRoot) + "/src/.vorn-standin-act", "exit=5\ncache=0\n");
  EXPECT_EQ(docker(args).status, 5);
  EXPECT_NE(sh("test -e /var/lib/docker/volumes/act-toolcache/_data/standin-tool").status, 0);

  // A flood of output, counted on the host. Its size is the scenario's
  // (1 GiB and more in the backend's output-limit test); a small one keeps
  // this test quick, as docker exec streams some 30 MB/s here.
  put(std::string(kRoot) + "/src/.vorn-standin-act", "flood=20000000\nexit=0\n");
  // Built by hand because docker() would collect the output in memory, while here it goes straight
  // into wc. The status of the pipeline is that of wc, so the byte count is the evidence.
  std::string cmd = fake_docker();
  for (const auto& a : args) cmd += " " + shell_quote(a);
  std::string count;
  ASSERT_EQ(vorn_test::shell(cmd + " | wc -c", &count), 0);
  EXPECT_GT(std::stoull(count), 20000000ull);

  // A stalled act that ignores SIGTERM keeps running; SIGKILL ends it.
  put(std::string(kRoot) + "/src/.vorn-standin-act", "stall=1\nignore_term=1\n");
  // Runs in the background with its output thrown away, so the host shell returns at once while
  // act stalls.
  ASSERT_EQ(vorn_test::shell(cmd + " >/dev/null 2>&1 &"), 0);
  // The pattern is split so that this script's own command line does not
  // match it.
  const std::string pid_of = "for p in /proc/[0-9]*; do [ ${p#/proc/} = $$ ] && continue; "
                             "grep -q -- \"--event\"\"path\" $p/cmdline 2>/dev/null && { echo ${p#/proc/}; break; }; done";
  std::string pid;
  // The search goes through the command lines under /proc until one contains the event path
  // option. It tries up to 50 times with pauses of 100 ms, about five seconds, because the process
  // needs a moment to appear.
  for (int i = 0; i < 50 && pid.empty(); ++i) {
    ::usleep(100000);
    pid = vorn_test::trimmed(sh(pid_of).out);
  }
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(sh("kill -TERM " + pid).status, 0);
  ::usleep(500000);
  // Signal 0 delivers nothing and merely tests that the process exists. The half second before it
  // gives an act that did react to SIGTERM time to end.
  EXPECT_EQ(sh("kill -0 " + pid).status, 0) << "SIGTERM was not ignored";
  ASSERT_EQ(sh("kill -KILL " + pid).status, 0);
}

// The stand-in pins of what runs inside an engine live only in the
// test-only pins target, never in the program users run.
TEST(StandinPins, AbsentFromTheReleaseProgram) {
  std::ifstream in(VORN_BIN, std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), {});
  // An unreadable or empty file would satisfy each "not found" check below, so it has to fail
  // here.
  ASSERT_GT(program.size(), 0u) << VORN_BIN;
  ASSERT_TRUE(cipins::runner_image() && cipins::act_release() && cipins::runner_tools());
  const std::string digests[] = {runner_digest(),
                                  std::string(cipins::runner_image()->config_digest),
                                  std::string(cipins::act_release()->archive_sha256),
                                  std::string(cipins::act_release()->program_sha256),
                                  std::string(cipins::runner_tools()->pwsh_sha256),
                                  std::string(cipins::runner_tools()->gh_sha256)};
  for (std::string d : digests) {
    // The prefix is dropped because the program might hold a digest as bare hex. The length check
    // makes sure that a complete digest is searched for.
    if (d.starts_with("sha256:")) d.erase(0, 7);
    ASSERT_EQ(d.size(), 64u);
    EXPECT_EQ(program.find(d), std::string::npos) << d;
  }
  EXPECT_EQ(program.find(cipins::runner_image()->manifest), std::string::npos);
}

// The local mode of `vorn act plan`: a copy of the fake act with its
// control file in a private directory.
TEST(StandinActLocal, AnswersAndRecordsItsEnvironment) {
  vorn_test::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  // The fake act needs its workflow helper beside it, and in this mode it also takes its control
  // file from that directory and leaves its env-list there. Copying both keeps these files out of
  // the source tree.
  for (const char* f : {"act", "vorn-standin-workflow"})
    std::filesystem::copy_file(std::filesystem::path(VORN_CI_STANDIN_DIR) / "act" / f, bin / f);
  const auto ws = dir.path() / "ws";
  std::filesystem::create_directories(ws / ".github" / "workflows");
  std::ofstream(ws / ".github" / "workflows" / "ci.yml") << "on: push\njobs:\n  lint: {runs-on: ubuntu-latest}\n"
                                                            "  test: {needs: lint, runs-on: ubuntu-latest}\n";
  const std::string act = (bin / "act").string();
  const std::string wf = (ws / ".github" / "workflows" / "ci.yml").string();
  // Rewrites the control file on each call, so no setting carries over to the next one. The prefix
  // goes before "env -i", which clears the environment down to the three variables given, so what
  // act records can be predicted.
  auto run = [&](const std::string& control, const std::string& args, const std::string& prefix = "") {
    std::ofstream(bin / "act.control") << control;
    Outcome r;
    r.status = vorn_test::shell("cd " + shell_quote(dir.path().string()) + " && " + prefix +
                                    " env -i PATH=/usr/bin:/bin HOME=/h LC_ALL=C " + shell_quote(act) + " " + args + " 2>/dev/null",
                                &r.out);
    return r;
  };
  const std::string list = "-l -C " + shell_quote(ws.string()) + " -W " + shell_quote(wf) + " --secret GITHUB_TOKEN=";
  EXPECT_EQ(run("", "--version").out, "act version 0.2.89-quor.2\n");
  EXPECT_EQ(run("version=9.9\n", "--version").out, "act version 9.9\n");
  auto listed = run("", list);
  ASSERT_EQ(listed.status, 0);
  auto jobs = vorn_service::ci::model::parse_act_list(listed.out);
  ASSERT_EQ(jobs.size(), 2u) << listed.out;
  EXPECT_EQ(jobs[1].job_id, "test");
  // The recorded working directory must be the one the command changed to, not the workspace given
  // by -C.
  std::ifstream env_file(bin / "env-list");
  const std::string env((std::istreambuf_iterator<char>(env_file)), {});
  EXPECT_NE(env.find("cwd=" + dir.path().string() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("HOME=/h\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LC_ALL=C\n"), std::string::npos) << env;

  // The two floods are one byte more than 1 MiB and one byte more than 4 KiB, the smallest outputs
  // that go over those sizes.
  EXPECT_EQ(run("list_mode=flood\n", list).out.size(), 1048577u);
  EXPECT_EQ(run("version_mode=flood\n", "--version").out.size(), 4097u);
  EXPECT_NE(run("version_mode=non-utf8\n", "--version").out.find("\xff"), std::string::npos);
  EXPECT_EQ(run("list_mode=fail\n", list).status, 1);
  // The same listing without -C and without the empty GITHUB_TOKEN secret is a contract mismatch,
  // so local mode checks its arguments too.
  EXPECT_EQ(run("", "-l -W " + shell_quote(wf)).status, kMismatch);
  // The timeout program reports 124 when it had to end the command, which shows that the fake act
  // really hung.
  EXPECT_EQ(run("version_mode=hang\n", "--version", "timeout 1").status, 124);
}

}  // namespace
