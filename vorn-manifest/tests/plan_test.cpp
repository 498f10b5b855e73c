// Runtime pieces and stack plans over real workspaces in a temp dir.

#include "vorn_manifest/plan.hpp"

#include "planning_steps.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_test/support.hpp"

namespace vorn_manifest {
namespace {

namespace ae = hosket_api::async_engine;
// Pinned by a full-length digest and without a tag. The registry port adds a colon that must not
// be taken for one.
const std::string kImage = "127.0.0.1:5055/app@sha256:" + std::string(64, 'a');

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so a plan made right after sees the full text.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PathRules, ContainerAndRelativePaths) {
  for (std::string ok : {"/", "/a", "/a/b.c"}) EXPECT_TRUE(normalized_container_path(ok)) << ok;
  // The root may end in a slash, but "/a/" may not. Commas, quotes and newlines are refused along
  // with empty, "." and ".." segments, and the long case is 4097 characters with its slash.
  for (std::string bad : std::vector<std::string>{"", "a", "/a/", "/a//b", "/./a", "/a/..", "/a,b",
                                                 "/" + std::string(4096, 'a'), "/a\nb", "/a\"b"})
    EXPECT_FALSE(normalized_container_path(bad)) << bad;
  // A comma is fine in a workspace path, unlike in a container path.
  for (std::string ok : {"a/b/vorn.toml", "a,b"}) EXPECT_TRUE(safe_manifest_relative_path(ok)) << ok;
  // Backslashes are refused outright, so "a\b" cannot pass as one odd file name.
  for (std::string bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "a\\b"})
    EXPECT_FALSE(safe_manifest_relative_path(bad)) << bad;
}

TEST(Tmpfs, OptionsAndRefusals) {
  // Builds a stack with one tmpfs entry. The target is the text before the first colon, so "/t:ro"
  // gives "/t", while the full spec is kept for the option parser.
  auto parse = [](std::string spec) {
    vorn_core::manifest::Stack s;
    const std::string target = spec.substr(0, spec.find(':'));
    s.tmpfs.push_back({spec, target, true});
    return manifest_tmpfs(s);
  };
  auto ok = parse("/t:ro,size=64m,noexec,mode=1777");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->front().read_only);
  // Size stays a number and a unit, 64 and 'm', and is not turned into bytes. Mode is read as
  // octal: 1777 becomes 01777, which is 1023 in decimal.
  EXPECT_EQ(ok->front().size, (vorn_setup::SetupTmpfsSize{64, 'm'}));
  EXPECT_EQ(ok->front().exec, false);
  EXPECT_EQ(ok->front().mode, 01777u);
  // A bare "64" lacks a unit, while "0m" and "m" have one but no usable number. Mode fails on the
  // digit 8 and on five digits. The trailing comma in "ro," leaves an empty option, which counts
  // as unsupported.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"/t:ro,rw", "manifest tmpfs mode is repeated"},
      {"/t:exec,noexec", "manifest tmpfs exec option is repeated"},
      {"/t:size=64", "manifest tmpfs size has an unsupported unit"},
      {"/t:size=0m", "manifest tmpfs size is invalid"},
      {"/t:size=m", "manifest tmpfs size is invalid"},
      {"/t:mode=8", "manifest tmpfs mode must be 1-4 octal digits"},
      {"/t:mode=17777", "manifest tmpfs mode must be 1-4 octal digits"},
      {"/t:ro,", "manifest tmpfs uses an unsupported option; supported options are ro, rw, size=N{b,k,m,g}, exec, noexec, "
                 "and mode=OCTAL"},
  };
  for (const auto& [spec, message] : refusals) EXPECT_EQ(parse(spec).error(), message) << spec;
}

// A volume's name decides which data a stack finds again, so each scope must change its name with
// exactly the inputs it depends on.
TEST(Volumes, DeterministicNamesPerScope) {
  vorn_core::manifest::Stack s;
  s.name = "web";
  using Scope = vorn_core::manifest::VolumeScope;
  s.volumes = {{"a", std::nullopt, Scope::Spec}, {"b", std::nullopt, Scope::Stack}, {"c", std::nullopt, Scope::Machine}};
  // The three calls vary one input at a time: one to two changes the generation, two to elsewhere
  // changes the workspace.
  auto one = manifest_named_volumes(s, "/w1", "sha256:1");
  auto two = manifest_named_volumes(s, "/w1", "sha256:2");
  auto elsewhere = manifest_named_volumes(s, "/w2", "sha256:2");
  ASSERT_TRUE(one && two && elsewhere);
  EXPECT_TRUE((*one)[0].name.starts_with("vorn-v-spec-"));
  // The prefix is followed by 24 characters, a fixed length whatever the inputs are.
  EXPECT_EQ((*one)[0].name.size(), std::string("vorn-v-spec-").size() + 24);
  EXPECT_NE((*one)[0].name, (*two)[0].name);        // spec follows the generation
  EXPECT_EQ((*one)[1].name, (*two)[1].name);        // stack keeps its name
  EXPECT_NE((*two)[1].name, (*elsewhere)[1].name);  // ... per workspace
  EXPECT_EQ((*two)[2].name, (*elsewhere)[2].name);  // machine ignores the workspace
  // With no destination declared, the volume is mounted at /vorn/ plus its name.
  EXPECT_EQ((*one)[0].destination, "/vorn/a");
  EXPECT_EQ((*one)[0].labels.at("com.brannoc.vorn.setup-container"), (*one)[0].name);

  // This explicit target equals the default one of volume "a", so duplicates are found after
  // defaults are filled in.
  s.volumes.push_back({"d", "/vorn/a"});
  EXPECT_EQ(manifest_named_volumes(s, "/w", "sha256:1").error(), "manifest volume target is unsafe or duplicated");
}

TEST(RuntimeGeneration, TmpfsOrderIgnoredMountOrderCounts) {
  vorn_setup::SetupTmpfs a, b;
  a.target = "/a";
  b.target = "/b";
  std::vector<vorn_setup::SetupTmpfs> t1 = {a, b}, t2 = {b, a};
  // m2 holds the same mounts as m1 in reverse. It can copy from m1 because declarators in one
  // statement are initialised from left to right.
  std::vector<vorn_core::setup::WorkspaceMount> m1 = {{".", "/w", false}, {"x", "/x", true}}, m2 = {m1[1], m1[0]};
  // Reordering tmpfs entries must not give a new runtime, while reordering mounts must.
  EXPECT_EQ(manifest_runtime_generation("g", m1, {}, {}, t1, {}, {}), manifest_runtime_generation("g", m1, {}, {}, t2, {}, {}));
  EXPECT_NE(manifest_runtime_generation("g", m1, {}, {}, t1, {}, {}), manifest_runtime_generation("g", m2, {}, {}, t1, {}, {}));
}

TEST(PinnedImages, Rules) {
  EXPECT_TRUE(valid_manifest_pinned_image(kImage));
  EXPECT_FALSE(valid_manifest_pinned_image("app:1"));
  // A digest needs an image name before it, and its hex digits must be lowercase.
  EXPECT_FALSE(valid_manifest_pinned_image("@sha256:" + std::string(64, 'a')));
  EXPECT_FALSE(valid_manifest_pinned_image("app@sha256:" + std::string(64, 'A')));
  EXPECT_FALSE(valid_manifest_pinned_image("a b@sha256:" + std::string(64, 'a')));
  // The reference appears three times in the message, so that both the suggested FROM line and the
  // inspect command can be copied as they stand.
  EXPECT_EQ(unpinned_dockerfile_image_message("Dockerfile", "base:1"),
            "manifest Dockerfile external images must be immutable digest-pinned: Dockerfile uses base:1. Pin it as "
            "`FROM base:1@sha256:<digest>` (find the digest with `docker buildx imagetools inspect base:1`)");
}

// Plans manifests from a real workspace. Its tests set proxy_dir before calling plan when they
// want one; otherwise the request carries none.
class PlanTest : public ::testing::Test {
 protected:
  vorn_test::TempDir ws, state;
  // Planning is asynchronous. The tests wait for it with block_on, so one worker thread is enough.
  ae::Runtime runtime = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  // The daemon's per-job proxy directory, when it runs its proxy.
  std::optional<std::filesystem::path> proxy_dir;

  // Replaces the manifest in the workspace and plans one stack of it. Other workspace files stay
  // between calls, so a test can change a Dockerfile or context file and plan again. With
  // with_state false the request has no state directory.
  Outcome<ManifestRuntimePlan> plan(std::string manifest_text, std::string stack = "web",
                                    std::optional<std::string> task = std::nullopt, bool with_state = true) {
    write(ws / "vorn.toml", manifest_text);
    ManifestPlanRequest r{ws.path(), "vorn.toml", std::move(stack), std::move(task),
                          with_state ? std::optional(state.path()) : std::nullopt, proxy_dir};
    return runtime.block_on(manifest_stack_plan(std::move(r)));
  }
};

// The extra text goes before the first subtable, so it may start with plain keys of [stack.web]
// and then open tables of its own. A plain key placed after such a table header would belong to
// that table.
std::string image_stack(const std::string& extra = "") {
  return "[stack.web]\nimage = \"" + kImage + "\"\ndefault = true\n" + extra +
         "[stack.web.mounts.src]\nsource = \".\"\ndestination = \"/w\"\n"
         "[task.hello]\nstack = \"web\"\ncmd = \"echo hi\"\n";
}

TEST_F(PlanTest, ImageStackPlansDeterministically) {
  // Makes the src directory that the workdir below points to.
  write(ws / "src/a.txt", "a");
  auto a = plan(image_stack("workdir = \"/w/src\"\ntmpfs = [\"/tmp:size=8m\"]\n"), "web", "hello");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->default_stack);
  // The container path is translated through the mount: "." is mounted at /w, so /w/src becomes
  // "src" in the workspace.
  EXPECT_EQ(a->setup.app.workdir, "src");
  // The stack declares no command, so the keep-alive command takes its place.
  EXPECT_EQ(a->setup.app.command, std::string(kKeepAliveCommand));
  EXPECT_EQ(a->setup.task_names, std::vector<std::string>{"hello"});
  // The generation is "sha256:" and the digest. Dropping those seven characters must leave the
  // setup's own content hash.
  EXPECT_EQ(a->setup.content_sha256, a->generation.substr(7));
  auto b = plan(image_stack("workdir = \"/w/src\"\ntmpfs = [\"/tmp:size=8m\"]\n"), "web", "hello");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->generation, b->generation);
  // Only the workdir differs from the first plan, and that must be enough for a new generation.
  auto c = plan(image_stack("workdir = \"/w\"\ntmpfs = [\"/tmp:size=8m\"]\n"), "web", "hello");
  ASSERT_TRUE(c);
  EXPECT_NE(a->generation, c->generation);
}

TEST_F(PlanTest, Refusals) {
  std::filesystem::create_directories(ws / "dir");
  std::string crowded_env = "[stack.web.env]\n";
  // Writes 129 harmless variables, V0 to V128, so their number is what gets the environment
  // refused.
  for (int i = 0; i < 129; ++i) crowded_env += "V" + std::to_string(i) + " = \"1\"\n";
  // Each row holds the manifest, the stack, the task and the exact message. Manifests without a
  // mount table are enough where the refusal comes from the image, the environment or an uncovered
  // workdir.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>, std::string>> cases = {
      {image_stack(), "db", std::nullopt, "selected manifest stack does not exist"},
      {image_stack(), "web", "nope", "selected manifest task does not exist"},
      {"[stack.web]\nimage = \"app:1\"\n", "web", std::nullopt,
       "selected manifest stack must use an immutable digest-pinned image"},
      {"[stack.web]\nimage = \"" + kImage + "\"\ndockerfile = \"Dockerfile\"\n", "web", std::nullopt,
       "manifest Dockerfile build cannot also set image"},
      {"[stack.web]\nimage = \"" + kImage + "\"\n[stack.web.mounts.s]\nsource = \"/etc\"\ndestination = \"/e\"\n", "web",
       std::nullopt, "declared manifest mount source escapes workspace; a bind source must be inside the workspace (the "
                     "only host path accepted is the Docker socket, /var/run/docker.sock or /run/docker.sock). Move the "
                     "data under the workspace or declare a Vorn-managed [stack.NAME.volumes] entry instead"},
      {"[stack.web]\nimage = \"" + kImage + "\"\nworkdir = \"/elsewhere\"\n", "web", std::nullopt,
       "manifest workdir is not covered by a declared workspace mount"},
      {"[stack.web]\nimage = \"" + kImage + "\"\n" + crowded_env, "web", std::nullopt,
       "selected manifest stack has unsafe environment data"},
  };
  for (const auto& [text, stack, task, message] : cases) {
    auto r = plan(text, stack, task);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), message);
  }
  // The link's name is a valid relative path, but its target lies outside the workspace. This
  // refusal therefore needs the path resolved, while "../vorn.toml" is refused for its text.
  std::filesystem::create_symlink("/etc/hostname", ws / "link.toml");
  ManifestPlanRequest escape{ws.path(), "link.toml", "web", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(runtime.block_on(manifest_stack_plan(escape)).error(), "manifest path escapes selected workspace");
  ManifestPlanRequest dotdot{ws.path(), "../vorn.toml", "web", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(runtime.block_on(manifest_stack_plan(dotdot)).error(), "manifest path must be a safe workspace-relative path");
}

TEST_F(PlanTest, DockerfileStackMaterialisesOnlySelectedContext) {
  // The Dockerfile copies app alone, so app is the selected context and secret.txt must stay out
  // of the stored assets.
  write(ws / "Dockerfile", "FROM base@sha256:" + std::string(64, 'b') + "\nCOPY app /app\n");
  write(ws / "app/run.sh", "echo");
  write(ws / "secret.txt", "not selected");
  const std::string text = "[stack.web]\ndockerfile = \"Dockerfile\"\n";
  // A build context has to be copied somewhere, so a Dockerfile stack cannot be planned without a
  // state directory, unlike an image stack.
  auto without_state = plan(text, "web", std::nullopt, false);
  EXPECT_EQ(without_state.error(), "manifest Dockerfile build requires daemon-owned state materialization");
  auto p = plan(text);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->setup.asset_root);
  EXPECT_TRUE(std::filesystem::exists(*p->setup.asset_root / "app/run.sh"));
  EXPECT_FALSE(std::filesystem::exists(*p->setup.asset_root / "secret.txt"));
  // The same manifest is now refused, because the external base image has a tag and no digest.
  write(ws / "Dockerfile", "FROM base:1\n");
  EXPECT_EQ(plan(text).error(), unpinned_dockerfile_image_message("Dockerfile", "base:1"));
}

TEST(JobCaches, ActToolCacheKeptUnlessNamed) {
  vorn_core::manifest::JobCache own;
  own.name = "deps";
  own.volume = "deps";
  // Copies the ordinary cache and points it at the tool cache volume under another name, "tools".
  // Matching must therefore go by volume.
  vorn_core::manifest::JobCache named = own;
  named.name = "tools";
  named.volume = "act-toolcache";
  // The full rule expected when the planner adds the tool cache itself. Cases compare whole
  // objects, so a change to any default here must be made in both places.
  vorn_core::manifest::JobCache toolcache;
  toolcache.name = "act-toolcache";
  toolcache.volume = "act-toolcache";
  toolcache.replicas = 4;
  toolcache.mode = "exclusive";
  toolcache.scope = "machine";
  struct Case {
    std::vector<vorn_core::manifest::JobCache> declared;
    bool socket;
    std::vector<vorn_core::manifest::JobCache> rules;
  };
  // Without the socket even a declared cache gives no rules. With it, the built-in rule goes after
  // the declared ones, unless one of them already uses that volume; then the list stays as
  // declared, in its order.
  const std::vector<Case> cases = {
      {{own}, false, {}},
      {{}, true, {toolcache}},
      {{own}, true, {own, toolcache}},
      {{named, own}, true, {named, own}},
  };
  for (const auto& c : cases) {
    vorn_core::manifest::Stack stack;
    stack.job_caches = c.declared;
    EXPECT_EQ(manifest_job_caches(stack, c.socket), c.rules) << c.declared.size() << " " << c.socket;
  }
}

TEST_F(PlanTest, SocketStackPlansTheActToolCache) {
  // Planning a socket bind needs the host's socket to exist.
  if (!std::filesystem::exists("/var/run/docker.sock")) GTEST_SKIP() << "no /var/run/docker.sock on this host";
  auto p = plan(image_stack("[stack.web.mounts.docker]\nsource = \"/var/run/docker.sock\"\ndestination = "
                            "\"/var/run/docker.sock\"\n"));
  ASSERT_TRUE(p) << p.error();
  // The manifest declares no job cache, so the single rule was added because of the socket mount.
  ASSERT_EQ(p->job_caches.size(), 1u);
  EXPECT_EQ(p->job_caches[0].volume, "act-toolcache");
  EXPECT_EQ(p->job_caches[0].scope, "machine");
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A failed stat
// gives 0, so a missing path cannot pass for a 0700 directory.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each plan makes the proxy directory 0700 again, and its folder in the
// shared /tmp too; it is handed on as text.
TEST(ProxyDir, MadePrivateForEachPlanAndHandedOnAsText) {
  using Got = Outcome<std::optional<std::string>>;
  // Success with no directory, which is not the same as an error.
  const Got none{std::optional<std::string>{}};
  vorn_test::TempDir state;
  const auto dp = state.path() / "dp";
  // Three ways to get no directory: no state directory, the last argument set, or no proxy
  // directory given. The check after them shows that none of these calls created dp.
  EXPECT_EQ(manifest_docker_proxy_dir(std::nullopt, dp, false), none);
  EXPECT_EQ(manifest_docker_proxy_dir(state.path(), dp, true), none);
  EXPECT_EQ(manifest_docker_proxy_dir(state.path(), std::nullopt, false), none);
  EXPECT_FALSE(std::filesystem::exists(dp)) << "nothing is made without a proxy directory to hand on";

  EXPECT_EQ(manifest_docker_proxy_dir(state.path(), dp, false), Got(std::optional<std::string>(dp.string())));
  EXPECT_EQ(mode_of(dp), 0700u);
  ::chmod(dp.c_str(), 0755);
  // The directory was loosened to 0755 in between, so this call must repair an existing directory
  // and not just create a missing one.
  EXPECT_TRUE(manifest_docker_proxy_dir(state.path(), dp, false));
  EXPECT_EQ(mode_of(dp), 0700u);

  // The byte 0xff cannot occur in UTF-8. A path holding it is valid on Linux but cannot be handed
  // on as text, so it is an error and not an empty result.
  const auto odd = state.path() / "dp-\xff";
  EXPECT_EQ(manifest_docker_proxy_dir(state.path(), odd, false),
            Got(std::unexpected(std::string("docker proxy directory is not UTF-8"))));

  // The fallback for long state paths: a folder of the user's in /tmp.
  ASSERT_EQ(std::filesystem::temp_directory_path(), "/tmp");
  // The assertion above makes sure this folder lies directly in /tmp, which is the layout the
  // fallback rule is about.
  vorn_test::TempDir folder;
  const auto fallback = folder.path() / "dp-0123";
  ::chmod(folder.path().c_str(), 0755);
  EXPECT_TRUE(manifest_docker_proxy_dir(state.path(), fallback, false));
  // Both levels end up private: the 0755 folder is tightened and the new directory inside it is
  // made 0700.
  EXPECT_EQ(mode_of(folder.path()), 0700u);
  EXPECT_EQ(mode_of(fallback), 0700u);
  ::chmod(folder.path().c_str(), 0777);
  // The folder is now 0777. Unlike 0755, this is refused and not repaired, since other users could
  // already have put entries in it.
  auto shared = manifest_docker_proxy_dir(state.path(), fallback, false);
  ASSERT_FALSE(shared);
  EXPECT_TRUE(shared.error().starts_with("docker proxy directory unavailable: ")) << shared.error();
  EXPECT_EQ(mode_of(folder.path()), 0777u) << "a folder every user may write to is never taken over";
}

TEST_F(PlanTest, ASocketStackHandsItsBindThePrivateProxyDirectory) {
  if (!std::filesystem::exists("/var/run/docker.sock")) GTEST_SKIP() << "no /var/run/docker.sock on this host";
  const std::string socket_stack = image_stack(
      "[stack.web.mounts.docker]\nsource = \"/var/run/docker.sock\"\ndestination = \"/var/run/docker.sock\"\n");
  // The directory exists beforehand with mode 0750, so the 0700 seen afterwards must come from
  // planning.
  proxy_dir = state.path() / "dp";
  std::filesystem::create_directory(*proxy_dir);
  ::chmod(proxy_dir->c_str(), 0750);
  auto p = plan(socket_stack);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->setup.host_docker_socket);
  EXPECT_EQ(p->setup.host_docker_socket->docker_proxy_dir, std::optional<std::string>(proxy_dir->string()));
  EXPECT_EQ(mode_of(*proxy_dir), 0700u);
  // 0xfe is another byte that UTF-8 does not use. The error must come out of the whole plan
  // unchanged, not be dropped as if no proxy were set.
  proxy_dir = state.path() / "dp-\xfe";
  auto odd = plan(socket_stack);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "docker proxy directory is not UTF-8");
}

TEST_F(PlanTest, ConvergeTakesOnlyNamesARequestMayCarry) {
  struct Case {
    std::string stack;
    std::string error;  // empty: listed
  };
  const std::vector<Case> cases = {
      {"web", ""},
      {"-x_2", ""},
      {"\\u001b]0;owned\\u0007", "manifest stack \"\\u{1b}]0;owned\\u{7}\" cannot be converged: a stack name must be "
                                   "1-128 bytes of ASCII letters, digits, '-' and '_'"},
      {"my stack", "manifest stack \"my stack\" cannot be converged: a stack name must be 1-128 bytes of ASCII "
                   "letters, digits, '-' and '_'"},
  };
  for (const auto& c : cases) {
    // Quoting the key lets TOML accept names with spaces or control characters, so the refusal
    // comes from the name rule and not from the parser.
    write(ws / "vorn.toml", "[stack.\"" + c.stack + "\"]\nimage = \"" + kImage + "\"\n");
    auto names = manifest_converge_stack_names(ws.path(), "vorn.toml");
    if (c.error.empty()) {
      ASSERT_TRUE(names) << names.error();
      EXPECT_EQ(names->size(), 1u);
    } else {
      ASSERT_FALSE(names) << c.stack;
      EXPECT_EQ(names.error(), c.error);
      // A raw escape byte in the message could drive the terminal that prints it.
      EXPECT_EQ(names.error().find('\x1b'), std::string::npos);
    }
  }
}

TEST_F(PlanTest, RuntimeGenerationHashesTheTranslatedWorkdir) {
  // Two container paths of one workspace directory start the app in the same
  // place, so they give one runtime.
  const std::string mounts = "[stack.web.mounts.other]\nsource = \".\"\ndestination = \"/v\"\n";
  // The workspace root is mounted at both /w and /v, so /w/src and /v/src both translate to "src".
  // Hashing the container path as written would give two generations for one runtime.
  auto w = plan(image_stack("workdir = \"/w/src\"\n" + mounts));
  auto v = plan(image_stack("workdir = \"/v/src\"\n" + mounts));
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(w->setup.app.workdir, v->setup.app.workdir);
  EXPECT_EQ(w->generation, v->generation);
  // The same mounts with the workdir at the workspace root, so the difference comes from the
  // translated directory.
  auto elsewhere = plan(image_stack("workdir = \"/w\"\n" + mounts));
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_NE(w->generation, elsewhere->generation);
}

TEST_F(PlanTest, RefusedContextsSayWhyAndStoreWhatTheCollectorAllows) {
  // Copying "." selects the whole workspace, so each odd file added below becomes part of the
  // context.
  write(ws / "Dockerfile", "FROM base@sha256:" + std::string(64, 'b') + "\nCOPY . /app\n");
  const std::string text = "[stack.web]\ndockerfile = \"Dockerfile\"\n";
  // A file over the store's own setup-file bound but inside the collector's
  // is built like any other.
  write(ws / "data.bin", std::string(300 * 1024, 'x'));
  // The file is 300 * 1024 = 307200 bytes and must arrive in the asset root at full size.
  auto big = plan(text);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(std::filesystem::file_size(*big->setup.asset_root / "data.bin"), 300u * 1024);
  std::filesystem::remove(ws / "data.bin");

  // Opening a pipe for reading can block until a writer appears, so it has to be refused by its
  // type before any read.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(plan(text).error(),
            "manifest Dockerfile context was refused: build context entry \"pipe\" is not a file, directory or link");
  // Removed so that the next plan reaches the size check and does not stop at the pipe again.
  std::filesystem::remove(ws / "pipe");

  // 17 MiB, a sparse file: its size alone refuses it.
  { std::ofstream(ws / "huge.bin", std::ios::binary); }
  // 17 << 20 is 17825792 bytes, one MiB over the bound of 16777216. Resizing writes no data, which
  // keeps the test quick.
  std::filesystem::resize_file(ws / "huge.bin", 17u << 20);
  EXPECT_EQ(plan(text).error(),
            "manifest Dockerfile context was refused: build context exceeds its file size bound (\"huge.bin\" is "
            "17825792 bytes, at most 16777216)");
}

}  // namespace
}  // namespace vorn_manifest
