// Collection and generation digests over real directories in a temp dir.

#include "vorn_generation/generation.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace vorn_generation {
namespace {

namespace fsys = std::filesystem;
using collector::CollectorError;
using collector::ContextLimits;
using vorn_core::manifest::Manifest;
using vorn_core::manifest::Stack;

constexpr ContextLimits kLimits = collector::kManifestContextLimits;
// A well-formed digest of 71 characters, the prefix of 7 and 64 hex digits. The byte counts behind
// the size limits below rest on this length.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Creates missing parents and replaces an existing file. The temporary stream is destroyed at the
// end of the statement, so the bytes are flushed and the file closed before the next collection
// reads it. Binary mode keeps the text byte for byte.
void write(const fsys::path& path, const std::string& text) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

Manifest manifest_at(const fsys::path& root) {
  Manifest m;
  m.roots = vorn_core::manifest::ManifestRoots::make("workspace manifest", root.string(), root.string());
  return m;
}

// Returns a fresh minimal stack on each call, so a test can change one field and compare the
// result with an untouched one.
Stack docker_stack() {
  Stack s;
  s.name = "web";
  s.dockerfile = "Dockerfile";
  return s;
}

// The one outside image of the fixture's Dockerfile: its reference as written after FROM, no
// platform, and the digest it resolved to. The reference has to follow the FROM line, since
// resolved images are matched against those the Dockerfile names.
std::vector<ExternalImageIdentity> base_pin() { return {{"base@" + kDigest, std::nullopt, kDigest}}; }

// A small build context whose Dockerfile copies only src. That leaves unrelated.txt unselected,
// and the ignore rule matches no file until a test adds a .tmp file under src.
struct Workspace {
  vorn_test::TempDir dir;
  Workspace() {
    write(dir / "Dockerfile", "FROM base@" + kDigest + "\nCOPY src /src\n");
    write(dir / "src/a.txt", "a");
    write(dir / "src/b/c.txt", "c");
    write(dir / "unrelated.txt", "u");
    write(dir / ".dockerignore", "src/*.tmp\n");
  }
  // Digests the directory as it is on disk at the moment of the call. A failure is recorded as a
  // test failure and gives an empty string, so the caller's comparisons go on without
  // dereferencing an error.
  std::string generation(const Stack& stack = docker_stack()) const {
    auto g = stack_generation(manifest_at(dir.path()), stack, dir.path(), kLimits, base_pin());
    EXPECT_TRUE(g) << (g ? "" : g.error().message());
    return g ? *g : std::string();
  }
};

TEST(Collector, SelectsReadsAndRefuses) {
  Workspace w;
  auto seen = collector::collect_context(w.dir.path(), std::string("Dockerfile"), kLimits);
  ASSERT_TRUE(seen) << seen.error().message();
  std::vector<std::string> paths;
  for (const auto& e : seen->entries) paths.push_back(e.path);
  // Entries come in byte order of their paths ('.' before 'D' before 's'), and directories are
  // entries of their own. The Dockerfile and the ignore file are present though no COPY names
  // them; unrelated.txt is absent.
  EXPECT_EQ(paths, (std::vector<std::string>{".dockerignore", "Dockerfile", "src", "src/a.txt", "src/b", "src/b/c.txt"}));
  EXPECT_EQ(seen->entries[3].content, "a");

  // Without a Dockerfile the context is empty, even though the directory holds files.
  auto none = collector::collect_context(w.dir.path(), std::nullopt, kLimits);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty());

  // A parent step, an absolute path, an empty component, a colon and a backslash: each is refused
  // as Invalid, and the error carries the path exactly as given.
  for (std::string bad : {"../Dockerfile", "/abs/Dockerfile", "a//b", "a:b", "a\\b"}) {
    auto r = collector::collect_context(w.dir.path(), bad, kLimits);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), CollectorError::Kind::Invalid) << bad;
    EXPECT_EQ(r.error().text(), bad);
  }
}

TEST(Collector, BoundsLinksAndSpecialFiles) {
  Workspace w;
  // 9 entries in the tree: exactly that many passes, one fewer does not.
  ContextLimits exact = kLimits;
  // The tree holds 7 entries: the two Docker files, unrelated.txt, src, src/a.txt, src/b and
  // src/b/c.txt. Just 6 of them are selected, so the refusal at a limit of 6 shows that unselected
  // entries count too.
  exact.max_entries = 7;
  EXPECT_TRUE(collector::collect_context(w.dir.path(), std::string("Dockerfile"), exact));
  exact.max_entries = 6;
  auto over = collector::collect_context(w.dir.path(), std::string("Dockerfile"), exact);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "entry count");

  ContextLimits shallow = kLimits;
  // The deepest file, src/b/c.txt, lies two directories below the root, so a depth of 2 passes and
  // 1 is refused.
  shallow.max_depth = 2;
  EXPECT_TRUE(collector::collect_context(w.dir.path(), std::string("Dockerfile"), shallow));
  shallow.max_depth = 1;
  EXPECT_EQ(collector::collect_context(w.dir.path(), std::string("Dockerfile"), shallow).error().text(), "depth");

  // No COPY selects this file, yet its name alone refuses the collection. It is removed again so
  // that the later steps can succeed.
  write(w.dir / "x:y", "");
  EXPECT_EQ(collector::collect_context(w.dir.path(), std::string("Dockerfile"), kLimits).error().text(), "x:y");
  fsys::remove(w.dir / "x:y");

  // The link is recorded with its target text and is not followed, even though it points outside
  // the workspace.
  fsys::create_symlink("/etc/passwd", w.dir / "src/out");
  auto linked = collector::collect_context(w.dir.path(), std::string("Dockerfile"), kLimits);
  ASSERT_TRUE(linked);
  auto link = std::find_if(linked->entries.begin(), linked->entries.end(), [](auto& e) { return e.path == "src/out"; });
  ASSERT_NE(link, linked->entries.end());
  EXPECT_EQ(link->kind, ContextEntry::Kind::Link);
  EXPECT_EQ(link->target, "/etc/passwd");

  // A Unix socket: harmless unselected, refused selected.
  const fsys::path sock = w.dir / "sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding creates the socket's file in the directory. Closing the descriptor does not remove it,
  // so it stays in the tree for the rest of the test.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(collector::collect_context(w.dir.path(), std::string("Dockerfile"), kLimits));
  write(w.dir / "Dockerfile", "FROM base@" + kDigest + "\nCOPY sock /s\n");
  auto refused = collector::collect_context(w.dir.path(), std::string("Dockerfile"), kLimits);
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CollectorError::Kind::Unsupported);

  // Stops selecting the socket, which would otherwise refuse the collections below before their
  // size limits are reached.
  write(w.dir / "Dockerfile", "FROM base@" + kDigest + "\nCOPY src /src\n");
  write(w.dir / "src/a.txt", std::string(300, 'a'));
  ContextLimits small = kLimits;
  // The Dockerfile takes 96 bytes and fits; src/a.txt with its 300 does not.
  small.max_file_bytes = 200;
  auto big = collector::collect_context(w.dir.path(), std::string("Dockerfile"), small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "file size");
  small = kLimits;
  // The Dockerfile's 96 bytes and the ignore file's 10 make 106, which leaves 94 for the 300 of
  // src/a.txt. This refusal is of kind Io.
  small.max_total_bytes = 200;  // the Dockerfile and the ignore file fit, the rest not
  auto total = collector::collect_context(w.dir.path(), std::string("Dockerfile"), small);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind(), CollectorError::Kind::Io);

  // An ignore file past its bound is refused by its size, naming it; one
  // of too many rules by its rule count.
  write(w.dir / ".dockerignore", std::string(dockerfile::kMaxIgnoreBytes + 1, '#'));
  // The file is one long comment line without a rule, so its size is the one thing that can refuse
  // it.
  auto large = collector::collect_context(w.dir.path(), std::string("Dockerfile"), kLimits);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(),
            "build context exceeds its ignore file size bound (\".dockerignore\" is 1048577 bytes, at most 1048576)");
  std::string rules;
  // 10,001 rules of 2 bytes make 20,002 bytes, far below the size bound, so the rule count is what
  // trips.
  for (int i = 0; i < 10'001; ++i) rules += "x\n";
  write(w.dir / ".dockerignore", rules);
  auto many = collector::collect_context(w.dir.path(), std::string("Dockerfile"), kLimits);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(),
            "build context: Dockerfile analysis limit exceeded: ignore rules: \".dockerignore\" holds 10001 rules, at most "
            "10000");
}

// Each build input changed alone changes the generation; nothing else does.
TEST(Generation, ChangesExactlyWithBuildInputs) {
  Workspace w;
  const std::string base = w.generation();
  EXPECT_EQ(w.generation(), base);  // nothing changed

  const std::vector<std::pair<std::string, std::function<void()>>> unchanged = {
      {"unselected file", [&] { write(w.dir / "unrelated.txt", "changed"); }},
      {"ignored file", [&] { write(w.dir / "src/x.tmp", "tmp"); }},
  };
  // The changes stay on disk and add up, so the second round has both of them in place.
  for (const auto& [name, change] : unchanged) {
    change();
    EXPECT_EQ(w.generation(), base) << name;
  }
  Stack same = docker_stack();
  same.workdir = "/w";
  same.is_default = true;
  EXPECT_EQ(w.generation(same), base) << "workdir and default";

  // Each change is compared with the state just before it. Against the first digest, a change
  // without effect would go unnoticed, hidden by the earlier ones.
  std::string previous = base;
  // The order matters, as the steps build on each other. The ignore file gains just a comment
  // line, which selects nothing differently, so its own bytes must count.
  const std::vector<std::pair<std::string, std::function<void()>>> changed = {
      {"selected byte", [&] { write(w.dir / "src/a.txt", "b"); }},
      {"executable bit", [&] { fsys::permissions(w.dir / "src/a.txt", fsys::perms::owner_exec, fsys::perm_options::add); }},
      {"dir becomes file", [&] { fsys::remove_all(w.dir / "src/b"); write(w.dir / "src/b", ""); }},
      {"ignore file", [&] { write(w.dir / ".dockerignore", "src/*.tmp\n#\n"); }},
      {"dockerfile", [&] { write(w.dir / "Dockerfile", "FROM base@" + kDigest + "\nCOPY src /src\nRUN true\n"); }},
  };
  for (const auto& [name, change] : changed) {
    change();
    const std::string now = w.generation();
    EXPECT_NE(now, previous) << name;
    previous = now;
  }

  Stack env = docker_stack();
  env.env = {{"A", "1"}};
  EXPECT_NE(w.generation(env), previous) << "stack declaration";
  // The reference stays the same and only the resolved digest differs, so the digest enters the
  // generation on its own.
  auto other_digest = stack_generation(manifest_at(w.dir.path()), docker_stack(), w.dir.path(), kLimits,
                                       {{"base@" + kDigest, std::nullopt, "sha256:" + std::string(64, 'b')}});
  ASSERT_TRUE(other_digest);
  EXPECT_NE(*other_digest, previous) << "resolved digest";
}

TEST(Generation, OrderAndLocationDoNotMatter) {
  Workspace a, b;
  EXPECT_EQ(a.generation(), b.generation());  // same content elsewhere

  Stack one = docker_stack(), two = docker_stack();
  // Both stacks declare the same things in opposite order. Volume v1 without a target equals v1 at
  // /vorn/v1, so the place where it is mounted counts, not whether it was spelled out.
  one.volumes = {{"v1", std::nullopt}, {"v2", "/data"}};
  two.volumes = {{"v2", "/data"}, {"v1", "/vorn/v1"}};
  one.env = {{"A", "1"}, {"B", "2"}};
  two.env = {{"B", "2"}, {"A", "1"}};
  one.tmpfs = {{"/a:ro", "/a", false}, {"/b", "/b", true}};
  two.tmpfs = {{"/b", "/b", true}, {"/a:ro", "/a", false}};
  EXPECT_EQ(a.generation(one), a.generation(two));

  Stack guest = docker_stack();
  // A guest with default values is enough: its presence alone changes the generation.
  guest.guest = vorn_core::manifest::Guest{};
  EXPECT_NE(a.generation(guest), a.generation());
}

TEST(Generation, ResolvedImagesMustMatchExactly) {
  Stack image;
  image.name = "app";
  image.image = "img@" + kDigest;
  ContextObservation empty;
  const Manifest m;
  auto ok = stack_generation_from_context(m, image, empty, {{*image.image, std::nullopt, kDigest}});
  ASSERT_TRUE(ok);
  // The content digest takes no resolved images, and the generation must not fall back to it.
  EXPECT_NE(*ok, *content_digest(image, empty));

  using K = StackGenerationError::Kind;
  // Each list departs from the accepted one in one respect. The first has the right reference
  // under another platform, which is both a missing and an unexpected image; the missing one is
  // reported.
  const std::vector<std::pair<std::vector<ExternalImageIdentity>, K>> refusals = {
      {{{*image.image, "linux/amd64", kDigest}}, K::MissingImage},
      {{{*image.image, std::nullopt, kDigest}, {*image.image, std::nullopt, kDigest}}, K::DuplicateImage},
      {{{*image.image, std::nullopt, kDigest}, {"other@" + kDigest, std::nullopt, kDigest}}, K::UnexpectedImage},
      {{{*image.image, std::nullopt, std::nullopt}}, K::UndigestedImage},
      {{{*image.image, std::nullopt, "sha256:" + std::string(63, 'a')}}, K::InvalidDigest},
  };
  for (const auto& [resolved, kind] : refusals) {
    auto r = stack_generation_from_context(m, image, empty, resolved);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind);
  }
  // Upper-case hex digits are accepted in a resolved digest.
  auto upper = stack_generation_from_context(m, image, empty, {{*image.image, std::nullopt, "sha256:" + std::string(64, 'A')}});
  EXPECT_TRUE(upper);

  // A Dockerfile naming one image twice needs it once; with two platforms, twice.
  ContextObservation twice{"/", {ContextEntry::file("Dockerfile", "FROM b@" + kDigest + "\nFROM b@" + kDigest + "\n")}};
  EXPECT_TRUE(stack_generation_from_context(m, docker_stack(), twice, {{"b@" + kDigest, std::nullopt, kDigest}}));
  ContextObservation platforms{"/", {ContextEntry::file("Dockerfile", "FROM --platform=x b@" + kDigest + "\nFROM --platform=y b@" + kDigest + "\n")}};
  // Reference and platform together identify an image, so the entry for x does not cover y.
  EXPECT_FALSE(stack_generation_from_context(m, docker_stack(), platforms, {{"b@" + kDigest, "x", kDigest}}));
  EXPECT_TRUE(stack_generation_from_context(m, docker_stack(), platforms,
                                            {{"b@" + kDigest, "x", kDigest}, {"b@" + kDigest, "y", kDigest}}));
}

}  // namespace
}  // namespace vorn_generation
