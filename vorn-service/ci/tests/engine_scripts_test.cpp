// The scripts that run inside an engine, run by busybox's shell in a plain
// container through the backend's own command layer: the act install with
// its archive cache (kept, corrupt, a program that is not the pinned one), the
// tool cache save, and the runner image load and reload with a stand-in
// inner docker.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "engine_test_support.hpp"
#include "vorn_service/ci/backend.hpp"

namespace {

using namespace engine_test;
namespace eng = vorn_service::ci::engine;

class CiEngineScripts : public DockerRuntimeTest {
 protected:
  void SetUp() override {
    DockerRuntimeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    box = kTestPrefix + "-scripts";
    ASSERT_EQ(start_box(box), 0);
    ASSERT_EQ(in_box("mkdir -p /vorn/cache /var/lib/docker/vorn-ci/bin /fixtures"), 0);
  }
  int in_box(const std::string& script, std::string* out = nullptr) {
    std::ofstream(dir.path() / "s") << script;
    vorn_test::shell("docker cp " + (dir.path() / "s").string() + " " + box + ":/s");
    if (out) out->clear();
    return vorn_test::shell("docker exec " + box + " sh -e /s 2>&1", out);
  }
  void put(const std::filesystem::path& host, const std::string& where) {
    ASSERT_EQ(vorn_test::shell("docker cp " + host.string() + " " + box + ":" + where), 0);
  }
  eng::Result<std::string> checked(const std::string& label, const std::string& script) {
    return run(docker.checked(label, {"exec", box, "sh", "-ec", script}, std::chrono::seconds(60)));
  }
  std::string box;
  vorn_test::TempDir dir;
  eng::DockerActBackend docker{vorn_engine::DockerEngine::docker()};
};

TEST_F(CiEngineScripts, ActInstallKeepsAndRepairsItsArchive) {
  // An act archive made here, already in the archive cache. The container
  // has no network, so every download fails.
  auto root = dir.path();
  std::filesystem::create_directories(root / "a");
  std::ofstream(root / "a/act") << "#!/bin/sh\necho act version 0.2.89-quor.2\n";
  ASSERT_EQ(vorn_test::shell("cd " + root.string() + " && chmod +x a/act && tar -C a -czf act.tgz act"), 0);
  const std::string archive_pin = sh_out("sha256sum " + (root / "act.tgz").string()).substr(0, 64);
  const std::string program_pin = sh_out("sha256sum " + (root / "a/act").string()).substr(0, 64);
  const eng::ActRelease release{"https://code.example/" + std::string(eng::kActReleasePath), archive_pin, program_pin};
  const std::string cached = "/vorn/cache/tools/act-0.2.89-quor.2-" + archive_pin + ".tgz";
  ASSERT_EQ(in_box("mkdir -p /vorn/cache/tools"), 0);
  put(root / "act.tgz", cached);
  std::string out;

  // A matching archive is used without a download: unpacked, checked, run.
  auto first = checked("act install", eng::act_install_script(release));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "act version 0.2.89-quor.2");
  // A program that is not the pinned one is refused after unpacking.
  auto other = release;
  other.program_sha256 = std::string(64, '3');
  EXPECT_FALSE(checked("act install", eng::act_install_script(other)));
  // A corrupt archive is fetched again; a failed download fails the install
  // and replaces nothing.
  ASSERT_EQ(in_box("echo junk > " + cached), 0);
  auto failed = checked("act install", eng::act_install_script(release));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("act install failed: ")) << failed.error();
  ASSERT_EQ(in_box("cat " + cached, &out), 0);
  EXPECT_EQ(out, "junk\n");
}

TEST_F(CiEngineScripts, ToolCacheSave) {
  // No tool volume: nothing to do.
  EXPECT_TRUE(checked("tool cache save", eng::save_toolcache_script()));
  std::string out;
  ASSERT_EQ(in_box("test ! -e /vorn/cache/toolcache"), 0);
  const std::string src = "/var/lib/docker/volumes/act-toolcache/_data";
  ASSERT_EQ(in_box("mkdir -p " + src + "/node/24.1.0/x64 " + src + "/go/1.2/x64 " + src + "/deep/tool/v1/bin && "
                   "echo n > " + src + "/node/24.1.0/x64/n && : > " + src + "/node/24.1.0/x64.complete && "
                   "echo g > " + src + "/go/1.2/x64/g && echo d > " + src + "/deep/tool/v1/bin/d && "
                   ": > " + src + "/deep/tool/v1/.complete"),
            0);
  EXPECT_TRUE(checked("tool cache save", eng::save_toolcache_script()));
  const std::string list = "cd /vorn/cache/toolcache && find . | sort";
  ASSERT_EQ(in_box(list, &out), 0);
  // The entry without a marker (go) is not saved; no temporary is left.
  EXPECT_EQ(out,
            ".\n./deep\n./deep/tool\n./deep/tool/v1\n./deep/tool/v1/.complete\n./deep/tool/v1/bin\n./deep/tool/v1/bin/d\n"
            "./node\n./node/24.1.0\n./node/24.1.0/x64\n./node/24.1.0/x64.complete\n./node/24.1.0/x64/n\n");
  std::string beside;
  ASSERT_EQ(in_box("ls -A /vorn/cache", &beside), 0);
  EXPECT_EQ(beside, "toolcache\n");
  // Saved entries are never overwritten: a second save changes nothing.
  ASSERT_EQ(in_box("echo changed > " + src + "/node/24.1.0/x64/n"), 0);
  EXPECT_TRUE(checked("tool cache save", eng::save_toolcache_script()));
  std::string again;
  ASSERT_EQ(in_box(list + " && cat node/24.1.0/x64/n", &again), 0);
  EXPECT_EQ(again, out + "n\n");
}

TEST_F(CiEngineScripts, ToolCacheSaveKeepsAnEarlierCopyAndSaysWhyAStepFailed) {
  const std::string src = "/var/lib/docker/volumes/act-toolcache/_data";
  const std::string dst = "/vorn/cache/toolcache";
  std::string out;
  // Another engine moved its copy of the entry into place first and has
  // not written the marker yet: that copy stays, and the save succeeds.
  ASSERT_EQ(in_box("mkdir -p " + src + "/node/24.1.0/x64 " + dst + "/node/24.1.0/x64 && echo mine > " + src +
                   "/node/24.1.0/x64/n && : > " + src + "/node/24.1.0/x64.complete && echo earlier > " + dst +
                   "/node/24.1.0/x64/n"),
            0);
  auto kept = checked("tool cache save", eng::save_toolcache_script());
  EXPECT_TRUE(kept) << kept.error();
  ASSERT_EQ(in_box("cat " + dst + "/node/24.1.0/x64/n && ls -A /vorn/cache", &out), 0);
  EXPECT_EQ(out, "earlier\ntoolcache\n");

  // A step that fails ends the save with its own message.
  ASSERT_EQ(in_box("mkdir -p " + src + "/broken/1.0/x64 && : > " + src + "/broken/1.0/x64.complete && : > " + dst +
                   "/broken"),
            0);
  auto failed = checked("tool cache save", eng::save_toolcache_script());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("tool cache save failed: ")) << failed.error();
  EXPECT_NE(failed.error().find(dst + "/broken"), std::string::npos) << failed.error();
  ASSERT_EQ(in_box("ls -A /vorn/cache", &out), 0);
  EXPECT_EQ(out, "toolcache\n");
}

// Engines are containers of their own, each with its own process ids, and
// all of them save into the one cache volume of the host: two that finished
// the same installs and save them at the same moment both succeed, and one
// whole copy of each entry is kept.
TEST_F(CiEngineScripts, EnginesSavingTheSameEntriesAtOnceBothSucceed) {
  const std::string volume = kTestPrefix + "-shared-cache";
  ASSERT_EQ(vorn_test::shell("docker volume create --label " + kTestLabel + " " + volume + " >/dev/null"), 0);
  const std::string engines[] = {kTestPrefix + "-saver-a", kTestPrefix + "-saver-b"};
  const std::string installs =
      "src=/var/lib/docker/volumes/act-toolcache/_data; for i in 1 2 3 4 5 6 7 8; do "
      "mkdir -p $src/tool$i/1.0/x64/bin $src/deep$i/tool/v1/bin; echo t$i > $src/tool$i/1.0/x64/bin/t; "
      ": > $src/tool$i/1.0/x64.complete; echo d$i > $src/deep$i/tool/v1/bin/d; : > $src/deep$i/tool/v1/.complete; "
      "done";
  for (const auto& e : engines) {
    ASSERT_EQ(start_box(e, "--mount type=volume,source=" + volume + ",target=/vorn/cache"), 0);
    ASSERT_EQ(vorn_test::shell("docker exec " + e + " sh -ec '" + installs + "'"), 0);
  }
  std::string expected = "toolcache\n";
  for (int i = 1; i <= 8; ++i)
    expected += fmt::format("./deep{0}/tool/v1/.complete\n./deep{0}/tool/v1/bin/d\n", i);
  for (int i = 1; i <= 8; ++i)
    expected += fmt::format("./tool{0}/1.0/x64.complete\n./tool{0}/1.0/x64/bin/t\n", i);
  auto save = [&](const std::string& engine) {
    return docker.checked("tool cache save", {"exec", engine, "sh", "-ec", eng::save_toolcache_script()},
                          std::chrono::seconds(60));
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(vorn_test::shell("docker exec " + engines[0] + " rm -rf /vorn/cache/toolcache"), 0);
    auto [a, b] = run(hae::join(save(engines[0]), save(engines[1])));
    EXPECT_TRUE(a) << a.error();
    EXPECT_TRUE(b) << b.error();
    std::string out;
    ASSERT_EQ(vorn_test::shell("docker exec " + engines[1] +
                                   " sh -ec 'cd /vorn/cache && ls -A && cd toolcache && find . -type f | sort'",
                               &out),
              0);
    EXPECT_EQ(out, expected);
  }
}

TEST_F(CiEngineScripts, RunnerImageLoadAndReload) {
  const std::string tag = "vorn/act-runner:0123456789ab";
  const std::string ref = "127.0.0.1:5055/ns/runner@sha256:" + std::string(64, 'c');
  EXPECT_EQ(eng::runner_tar(tag), "/vorn/cache/images/vorn-act-runner-0123456789ab.tar");
  // An inner docker that logs its commands; pull/save make the archive,
  // load reads it, inspect knows the tag once tagged or loaded.
  std::ofstream(dir.path() / "docker") << "#!/bin/sh\necho \"$*\" >> /fixtures/docker.log\n"
                                          "case \"$1\" in\n"
                                          "  load) [ -s \"$4\" ] && : > /fixtures/tagged ;;\n"
                                          "  pull) ;;\n"
                                          "  tag) : > /fixtures/tagged ;;\n"
                                          "  save) echo image > \"$5\" ;;\n"
                                          "  image) [ \"$2\" = rm ] && { rm -f /fixtures/tagged; exit 1; }; "
                                          "[ -e /fixtures/tagged ] ;;\n"
                                          "esac\n";
  ASSERT_EQ(vorn_test::shell("chmod +x " + (dir.path() / "docker").string()), 0);
  put(dir.path() / "docker", "/bin/docker");
  std::string out;
  // No archive yet: pulled, tagged, saved under a temporary name and moved.
  EXPECT_TRUE(checked("runner image", eng::load_runner_script(ref, tag)));
  ASSERT_EQ(in_box("cat /fixtures/docker.log; ls /vorn/cache/images", &out), 0);
  EXPECT_EQ(out.substr(0, out.find("save")),
            "pull -q --platform linux/amd64 " + ref + "\ntag " + ref + " " + tag + "\n");
  EXPECT_TRUE(out.ends_with("image inspect " + tag + "\nvorn-act-runner-0123456789ab.tar\n")) << out;
  // With the archive: loaded, no pull.
  ASSERT_EQ(in_box("rm /fixtures/docker.log /fixtures/tagged"), 0);
  EXPECT_TRUE(checked("runner image", eng::load_runner_script(ref, tag)));
  ASSERT_EQ(in_box("cat /fixtures/docker.log", &out), 0);
  EXPECT_EQ(out, "load -q -i /vorn/cache/images/vorn-act-runner-0123456789ab.tar\nimage inspect " + tag + "\n");
  // The reload deletes archive and image (a failing image rm included) and
  // pulls afresh.
  ASSERT_EQ(in_box("rm /fixtures/docker.log"), 0);
  EXPECT_TRUE(checked("runner image", eng::reload_runner_script(ref, tag)));
  ASSERT_EQ(in_box("head -2 /fixtures/docker.log", &out), 0);
  EXPECT_EQ(out, "image rm -f " + tag + "\npull -q --platform linux/amd64 " + ref + "\n");
  // A tag still missing at the end fails the script.
  ASSERT_EQ(in_box("rm -f /fixtures/tagged /vorn/cache/images/*; "
                   "sed -i 's/^  tag) .*/  tag) ;;/' /bin/docker"),
            0);
  auto failed = checked("runner image", eng::load_runner_script(ref, tag));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("runner image failed")) << failed.error();
}

}  // namespace
