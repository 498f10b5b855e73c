#include "vorn_service/ci/snapshot.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hosket_api/hash.hpp"
#include "git_workspace.hpp"

namespace vorn_service::ci::snapshot {
namespace {

using vorn_test::quoted;
using vorn_test::slurp;
using vorn_test::spit;

class CiSnapshot : public vorn_test::GitWorkspaceTest {
 protected:
  std::filesystem::path staging(const std::string& name = "staged") { return tmp_.path() / "staging" / name; }
  void SetUpStaging() { std::filesystem::create_directories(tmp_.path() / "staging"); }

  // The tree of the copy in `d` staged from scratch, on an index of the
  // test's own: the base commit read, every file added, the tree written.
  std::string staged_from_scratch(const std::filesystem::path& d) {
    return sh(d, "export GIT_INDEX_FILE=.git/scratch-index && git read-tree refs/vorn/base && "
                 "git add --all 2>/dev/null && git write-tree && rm .git/scratch-index");
  }

  // The tree digest of what git lists in `ws`, worked out here from the
  // workspace's own files.
  std::string expected_digest(const std::filesystem::path& ws) {
    std::vector<std::vector<std::string>> listed;
    std::string out;
    vorn_test::shell("cd " + quoted(ws) + " && git ls-files -z --cached --others --exclude-standard", &out);
    for (std::istringstream in(out); in;) {
      std::string path;
      if (!std::getline(in, path, '\0') || path.empty()) continue;
      std::vector<std::string> parts;
      for (std::istringstream p(path); p;) {
        std::string part;
        if (std::getline(p, part, '/')) parts.push_back(part);
      }
      listed.push_back(parts);
    }
    std::sort(listed.begin(), listed.end());
    std::string records;
    for (const auto& parts : listed) {
      std::string path;
      for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
      struct stat st {};
      if (::lstat((ws / path).c_str(), &st) != 0) continue;
      records += path + std::string(1, '\0');
      if (S_ISREG(st.st_mode)) {
        records += std::string((st.st_mode & 0111) ? "x" : "f") + std::string(1, '\0') +
                   hosket_api::hash::sha256_bytes(slurp(ws / path)).to_hex() + "\n";
      } else if (S_ISLNK(st.st_mode)) {
        records += std::string("link") + std::string(1, '\0') + std::filesystem::read_symlink(ws / path).string() +
                   "\n";
      }
    }
    return hosket_api::hash::sha256_bytes(records).to_hex();
  }
};

TEST_F(CiSnapshot, DirtyTreeIsCopiedDigestedAndCommitted) {
  const auto ws = repo();
  spit(ws / "a.txt", "hello\n");
  spit(ws / "a/b", "nested\n");
  spit(ws / "a-b", "dash\n");
  spit(ws / "run.sh", "#!/bin/sh\n");
  spit(ws / "secret.txt", "private\n");
  spit(ws / "gone.txt", "x\n");
  spit(ws / ".gitignore", "ignored.log\n");
  sh(ws, "chmod 755 run.sh && chmod 600 secret.txt && ln -s a dirlink && ln -s /etc/hostname outside && "
         "git add -A && git commit -q -m one && git branch -m feature/x");
  spit(ws / "a.txt", "changed\n");
  spit(ws / "untracked.txt", "new\n");
  spit(ws / "ignored.log", "noise\n");
  std::filesystem::remove(ws / "gone.txt");
  const std::string before_index = slurp(ws / ".git/index");
  SetUpStaging();

  auto receipt = snapshot(ws, staging(), std::nullopt);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  const auto d = staging();
  EXPECT_TRUE(receipt->dirty);
  EXPECT_EQ(receipt->branch, std::optional<std::string>("feature/x"));
  EXPECT_EQ(receipt->cloned_files + receipt->byte_copied_files, 7u);
  EXPECT_EQ(slurp(d / "a.txt"), "changed\n");
  EXPECT_EQ(slurp(d / "untracked.txt"), "new\n");
  EXPECT_FALSE(std::filesystem::exists(d / "ignored.log"));
  EXPECT_FALSE(std::filesystem::exists(d / "gone.txt"));
  EXPECT_EQ(std::filesystem::read_symlink(d / "dirlink"), "a");
  EXPECT_EQ(std::filesystem::read_symlink(d / "outside"), "/etc/hostname");
  struct stat st {};
  ASSERT_EQ(::stat((d / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((d / "secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The staged repository: HEAD on the branch at the synthetic commit, whose
  // parent is the workspace's HEAD.
  EXPECT_EQ(slurp(d / ".git/HEAD"), "ref: refs/heads/feature/x\n");
  EXPECT_EQ(slurp(d / ".git/refs/vorn/base"), receipt->sha + "\n");
  ASSERT_TRUE(receipt->commit);
  EXPECT_EQ(sh(d, "git rev-parse HEAD"), *receipt->commit + "\n");
  EXPECT_EQ(sh(d, "git log -1 --format='%P|%an|%cn|%ad|%s' --date=raw HEAD"),
            receipt->sha + "|vorn|vorn|1700000000 +0000|vorn: uncommitted work under test\n");
  EXPECT_EQ(sh(d, "git show --name-status --format= HEAD | sort"), "A\tuntracked.txt\nD\tgone.txt\nM\ta.txt\n");
  EXPECT_EQ(sh(d, "git status --porcelain"), "");
  // The workspace's own index was not touched.
  EXPECT_EQ(slurp(ws / ".git/index"), before_index);

  // The same tree again gives the same digest and the same commit.
  auto again = snapshot(ws, staging("again"), std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->tree_digest, receipt->tree_digest);
  EXPECT_EQ(again->commit, receipt->commit);
}

TEST_F(CiSnapshot, CleanDetachedTreeAndItsDigest) {
  const auto ws = repo();
  spit(ws / "a/b", "1");
  spit(ws / "a-b", "2");
  sh(ws, "chmod +x a-b && ln -s a/b l && git add -A && git commit -q -m one && git checkout -q --detach");
  SetUpStaging();
  auto receipt = snapshot(ws, staging(), std::nullopt);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_FALSE(receipt->dirty);
  EXPECT_FALSE(receipt->commit);
  EXPECT_FALSE(receipt->branch);
  EXPECT_EQ(slurp(staging() / ".git/HEAD"), receipt->sha + "\n");
  // Component order puts a/b before a-b.
  using hosket_api::hash::sha256_bytes;
  const std::string records = std::string("a/b\0f\0", 6) + sha256_bytes("1").to_hex() + "\n" +
                              std::string("a-b\0x\0", 6) + sha256_bytes("2").to_hex() + "\n" +
                              std::string("l\0link\0a/b\n", 11);
  EXPECT_EQ(receipt->tree_digest, sha256_bytes(records).to_hex());
}

TEST_F(CiSnapshot, HeadRefusals) {
  const auto ws = repo();
  std::filesystem::create_directories(ws / "sub");
  auto sub = head(ws / "sub");
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().text(), "workspace must be the Git checkout root");
  std::filesystem::create_directory_symlink(ws, tmp_.path() / "via-link");
  auto linked = head(tmp_.path() / "via-link");
  ASSERT_TRUE(linked.has_value()) << linked.error().text();
  EXPECT_EQ(linked->root, std::filesystem::canonical(ws));
  EXPECT_FALSE(linked->dirty);

  const auto empty = tmp_.path() / "empty";
  std::filesystem::create_directories(empty);
  sh(empty, "git init -q .");
  auto none = head(empty);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().text().starts_with("git rev-parse --verify HEAD^{commit} failed: ")) << none.error().text();
}

// A snapshot started from a git hook inherits GIT_DIR and GIT_INDEX_FILE
// pointing at the developer's repository; it must not write there.
TEST_F(CiSnapshot, HookEnvironmentDoesNotReachTheWorkspace) {
  const auto ws = repo();
  spit(ws / "f", "1");
  sh(ws, "git add f && git commit -q -m one");
  spit(ws / "f", "2");
  const auto git_dir = std::filesystem::canonical(ws / ".git");
  const std::string index = slurp(git_dir / "index");
  const std::string head_file = slurp(git_dir / "HEAD");
  const std::string branch = slurp(git_dir / "refs/heads/main");
  ::setenv("GIT_DIR", git_dir.c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (git_dir / "index").c_str(), 1);
  ::setenv("GIT_WORK_TREE", ws.c_str(), 1);
  SetUpStaging();
  auto receipt = snapshot(ws, staging(), std::nullopt);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_INDEX_FILE");
  ::unsetenv("GIT_WORK_TREE");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_TRUE(receipt->commit);
  EXPECT_EQ(slurp(git_dir / "index"), index);
  EXPECT_EQ(slurp(git_dir / "HEAD"), head_file);
  EXPECT_EQ(slurp(git_dir / "refs/heads/main"), branch);
}

TEST_F(CiSnapshot, PathBelowALinkIsRefused) {
  const auto ws = repo();
  const auto outside = tmp_.path() / "outside";
  spit(outside / "b", "outside content\n");
  spit(ws / "a/b", "tracked\n");
  sh(ws, "git add a/b && git commit -q -m one && rm -r a && ln -s " + quoted(outside) + " a");
  SetUpStaging();
  auto receipt = snapshot(ws, staging(), std::nullopt);
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().text(), "git listed an unsafe path");
  EXPECT_EQ(slurp(outside / "b"), "outside content\n");
  EXPECT_EQ(std::filesystem::directory_iterator(outside)->path().filename(), "b");
  EXPECT_FALSE(std::filesystem::exists(staging()));
}

TEST_F(CiSnapshot, OriginLosesCredentialsAndOddUrlsAreKeptOut) {
  const struct {
    const char* origin;
    std::optional<std::string> config_url;
  } cases[] = {
      {"https://user:tok3n@example.com/o/r.git?x=1", "https://example.com/o/r.git"},
      {"ssh://git@example.com/o/r.git", "ssh://example.com/o/r.git"},
      {"git@example.com:o/r.git", "git@example.com:o/r.git"},
      {"https://example.com/o\"r.git", std::nullopt},
  };
  SetUpStaging();
  int n = 0;
  for (const auto& c : cases) {
    const auto ws = repo("ws" + std::to_string(n));
    sh(ws, std::string("git remote add origin '") + c.origin + "'");
    const auto d = staging(std::to_string(n++));
    auto receipt = snapshot(ws, d, std::nullopt);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
    const std::string config = slurp(d / ".git/config");
    EXPECT_EQ(config.find("tok3n"), std::string::npos);
    if (c.config_url) {
      EXPECT_NE(config.find("\turl = " + *c.config_url + "\n"), std::string::npos) << config;
      EXPECT_EQ(receipt->origin, c.config_url);
    } else {
      EXPECT_EQ(config, "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
    }
  }
}

TEST_F(CiSnapshot, WorkspaceUrlIsPercentEncoded) {
  EXPECT_EQ(workspace_url("/tmp/my ws/%41#?x~_.-"), "file:///tmp/my%20ws/%2541%23%3Fx~_.-");
  // git fetches from exactly that directory.
  const auto ws = repo("my ws %41#x");
  SetUpStaging();
  auto receipt = snapshot(ws, staging(), std::nullopt);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
}

TEST_F(CiSnapshot, SubmodulesAndNonUtf8Names) {
  const auto lib = repo("lib");
  spit(lib / "inner.txt", "inner\n");
  sh(lib, "git add inner.txt && git commit -q -m lib");
  const auto ws = repo();
  sh(ws, "git -c protocol.file.allow=always submodule --quiet add " + quoted(lib) + " vendor/lib && git commit -q -m sub");
  std::vector<std::filesystem::path> paths;
  ASSERT_TRUE(tree_paths(ws, {}, paths).has_value());
  sort_by_components(paths);
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{".gitmodules", "vendor/lib/inner.txt"}));

  spit(ws / std::string("bad\xff.txt"), "x");
  paths.clear();
  auto listed = tree_paths(ws, {}, paths);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), "non-UTF-8 path in tree");
}

TEST_F(CiSnapshot, AnUntrackedNestedRepositoryIsListedThroughItsOwnGit) {
  const auto ws = repo();
  spit(ws / "top.txt", "top\n");
  const auto inner = ws / "inner";
  std::filesystem::create_directories(inner);
  sh(inner, "git init -q -b main . && echo inner > kept.txt && echo noise > skip.log && echo '*.log' > .gitignore && "
            "git add kept.txt .gitignore && git commit -q -m inner && echo new > fresh.txt");
  // git names the nested repository "inner/", with the slash.
  EXPECT_NE(sh(ws, "git ls-files -z --others --exclude-standard | tr '\\0' '\\n'").find("inner/\n"), std::string::npos);
  std::vector<std::filesystem::path> paths;
  auto listed = tree_paths(ws, {}, paths);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  sort_by_components(paths);
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"inner/.gitignore", "inner/fresh.txt", "inner/kept.txt",
                                                       "top.txt"}));
  SetUpStaging();
  auto receipt = snapshot(ws, staging(), std::nullopt);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_TRUE(receipt->dirty);
  EXPECT_EQ(slurp(staging() / "inner/kept.txt"), "inner\n");
  EXPECT_EQ(slurp(staging() / "inner/fresh.txt"), "new\n");
  EXPECT_FALSE(std::filesystem::exists(staging() / "inner/skip.log"));
  EXPECT_FALSE(std::filesystem::exists(staging() / "inner/.git"));
}

TEST_F(CiSnapshot, ASubmoduleIsSnapshottedFromItsWorkingCopy) {
  const auto lib = repo("lib");
  spit(lib / "inner.txt", "inner\n");
  sh(lib, "git add inner.txt && git commit -q -m lib");
  const auto ws = repo();
  sh(ws, "git -c protocol.file.allow=always submodule --quiet add " + quoted(lib) + " vendor/lib && git commit -q -m sub");
  SetUpStaging();
  auto receipt = snapshot(ws, staging(), std::nullopt);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_FALSE(receipt->dirty);
  EXPECT_FALSE(receipt->commit);
  EXPECT_EQ(slurp(staging() / "vendor/lib/inner.txt"), "inner\n");
  EXPECT_FALSE(std::filesystem::exists(staging() / "vendor/lib/.git"));
  using hosket_api::hash::sha256_bytes;
  const std::string records = std::string(".gitmodules\0f\0", 14) + sha256_bytes(slurp(ws / ".gitmodules")).to_hex() +
                              "\n" + std::string("vendor/lib/inner.txt\0f\0", 23) + sha256_bytes("inner\n").to_hex() +
                              "\n";
  EXPECT_EQ(receipt->tree_digest, sha256_bytes(records).to_hex());
}

TEST_F(CiSnapshot, ANamedPipeIsDigestedByItsPathAndNotCopied) {
  const auto ws = repo();
  spit(ws / "pipe", "was a file\n");
  sh(ws, "git add pipe && git commit -q -m pipe && rm pipe && mkfifo pipe");
  SetUpStaging();
  auto receipt = snapshot(ws, staging(), std::nullopt);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_TRUE(receipt->dirty);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(staging() / "pipe", ec)));
  EXPECT_EQ(receipt->tree_digest, hosket_api::hash::sha256_bytes(std::string("pipe\0", 5)).to_hex());
  // The staged commit records the path as gone.
  ASSERT_TRUE(receipt->commit);
  EXPECT_EQ(sh(staging(), "git show --name-status --format= HEAD"), "D\tpipe\n");
}

// A commit made in the workspace while the snapshot runs: a git in front of
// the real one commits when the snapshot reaches a given command.
TEST_F(CiSnapshot, HeadMovingDuringTheSnapshotFailsIt) {
  const auto ws = repo();
  spit(ws / "f", "1");
  sh(ws, "git add f && git commit -q -m one");
  std::string real_git = sh(ws, "command -v git");
  real_git.erase(real_git.find_last_not_of('\n') + 1);
  const auto bin = tmp_.path() / "bin";
  spit(bin / "git", "#!/bin/sh\n"
                    "case \" $* \" in *\" $MOVE_ON \"*)\n"
                    "  n=$(cat \"$MOVE_COUNT\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$MOVE_COUNT\"\n"
                    "  if [ \"$n\" = \"$MOVE_AT\" ]; then (cd \"$MOVE_WS\" && '" + real_git +
                        "' commit -q --allow-empty -m moved); fi;;\n"
                    "esac\n"
                    "exec '" + real_git + "' \"$@\"\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH");
  SetUpStaging();
  // The second reading of the workspace after the copy, and the fetch of
  // HEAD into the copy after it.
  const struct {
    const char* command;
    const char* at;
  } cases[] = {{"status", "2"}, {"fetch", "1"}};
  int n = 0;
  for (const auto& c : cases) {
    const auto count = tmp_.path() / fmt::format("count-{}", n);
    ::setenv("MOVE_ON", c.command, 1);
    ::setenv("MOVE_AT", c.at, 1);
    ::setenv("MOVE_COUNT", count.c_str(), 1);
    ::setenv("MOVE_WS", ws.c_str(), 1);
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    auto receipt = snapshot(ws, staging(fmt::format("moved-{}", n++)), std::nullopt);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(receipt.has_value()) << c.command;
    EXPECT_EQ(receipt.error().text(), "HEAD moved while the snapshot was taken") << c.command;
    EXPECT_EQ(slurp(count), std::string(c.at) + "\n") << c.command;  // the shim did reach the command
  }
  for (const char* v : {"MOVE_ON", "MOVE_AT", "MOVE_COUNT", "MOVE_WS"}) ::unsetenv(v);
}

TEST_F(CiSnapshot, AFileOfExactlyTheSizeBoundIsCopied) {
  const auto ws = repo();
  SetUpStaging();
  constexpr std::uint64_t kBound = 4096;
  const struct {
    std::uint64_t size;
    bool accepted;
  } cases[] = {{kBound - 1, true}, {kBound, true}, {kBound + 1, false}};
  int n = 0;
  for (const auto& c : cases) {
    spit(ws / "edge.bin", std::string(c.size, 'e'));
    auto receipt = snapshot(ws, staging(fmt::format("edge-{}", n++)), std::nullopt, kBound);
    EXPECT_EQ(receipt.has_value(), c.accepted) << c.size;
    if (receipt) {
      EXPECT_EQ(std::filesystem::file_size(staging(fmt::format("edge-{}", n - 1)) / "edge.bin"), c.size);
    } else {
      EXPECT_EQ(receipt.error().text(), "edge.bin is too large to snapshot");
    }
  }
}

TEST_F(CiSnapshot, OversizedFileIsRefused) {
  const auto ws = repo();
  sh(ws, "truncate -s 68719476737 big.bin");
  SetUpStaging();
  auto receipt = snapshot(ws, staging(), std::nullopt);
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().text(), "big.bin is too large to snapshot");
}

TEST_F(CiSnapshot, PullRequestBaseAndDepths) {
  // A bare origin reached by file URL holds main; the workspace branches off it.
  const auto origin = tmp_.path() / "origin.git";
  std::filesystem::create_directories(origin);
  sh(origin, "git init -q --bare -b main .");
  const auto ws = repo();
  sh(ws, "git remote add origin 'file://" + origin.string() + "' && git push -q origin main && "
         "git fetch -q origin && git remote set-head origin main && "
         "git checkout -q -b topic && git commit -q --allow-empty -m t1 && git commit -q --allow-empty -m t2 && "
         "git checkout -q main && for i in 1 2 3; do git commit -q --allow-empty -m m$i; done && "
         "git push -q origin main && git fetch -q origin && git checkout -q topic");
  auto base = base::BaseRef::of_workspace(ws);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->branch, "main");
  EXPECT_TRUE(base->is_valid());
  auto sha = head(ws);
  ASSERT_TRUE(sha.has_value());
  auto depths = base::Depths::of(ws, sha->sha, base);
  ASSERT_TRUE(depths.has_value()) << depths.error().text();
  EXPECT_EQ(*depths, (base::Depths{3, 4}));
  EXPECT_EQ(*base::Depths::of(ws, sha->sha, std::nullopt), base::Depths{});

  SetUpStaging();
  auto receipt = snapshot(ws, staging(), base);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  const auto d = staging();
  EXPECT_EQ(sh(d, "git rev-parse refs/remotes/origin/main"), base->sha + "\n");
  EXPECT_EQ(sh(d, "git merge-base HEAD refs/remotes/origin/main"), sh(ws, "git merge-base topic main"));
  EXPECT_FALSE(std::filesystem::exists(d / ".git/FETCH_HEAD"));
  // The fetch stopped at the merge base: 3 commits on the head side.
  EXPECT_EQ(sh(d, "git rev-list --count HEAD"), "3\n");

  // An unrelated history has no merge base.
  sh(ws, "git checkout -q --orphan lone && git commit -q --allow-empty -m lone");
  auto lone = head(ws);
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(*base::Depths::of(ws, lone->sha, base), base::Depths{});
}

TEST_F(CiSnapshot, BaseOfWorkspaceFallbacks) {
  const auto ws = repo();
  // No remote: the local main is the base.
  auto local = base::BaseRef::of_workspace(ws);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->branch, "main");
  sh(ws, "git branch -m trunk");
  EXPECT_FALSE(base::BaseRef::of_workspace(ws));
  // A remote HEAD with a bad branch name falls back to main.
  sh(ws, "git branch main && git update-ref refs/remotes/origin/-x HEAD && "
         "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/-x");
  auto fallback = base::BaseRef::of_workspace(ws);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->branch, "main");
  sh(ws, "git update-ref refs/remotes/origin/develop HEAD && "
         "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/develop");
  EXPECT_EQ(base::BaseRef::of_workspace(ws)->branch, "develop");
}

// The staged tree of every kind of change a workspace can hold. Each case
// starts from the same committed tree (with file times far in the past, so the
// workspace index holds settled stat data), changes it, and snapshots it. The
// digests and commits are pinned, and the synthetic commit's tree is checked
// against staging the copy from scratch: `read-tree` of the base commit,
// `add --all` and `write-tree` on an index of the test's own.
TEST_F(CiSnapshot, TheStagedTreeOfEveryKindOfChange) {
  const std::string base = R"sh(
printf 'keep\n' > keep.txt && printf 'before\n' > mod.txt && printf 'gone\n' > gone.txt &&
printf '#!/bin/sh\n' > run.sh && chmod 755 run.sh && printf 'echo\n' > plain.sh && chmod 644 plain.sh &&
mkdir -p dir && printf 'nested\n' > dir/nested.txt && ln -s keep.txt link && : > empty &&
printf '*.log\n/build/\n' > .gitignore && printf 'log\n' > tracked.log &&
printf 'a\r\nb\r\n' > crlf.txt && printf '$Id: 0123 $\n' > ident.txt &&
printf 'sp\n' > 'sp ace.txt' && printf 'tab\n' > "$(printf 'tab\there')" && printf 'nl\n' > "$(printf 'new\nline')" &&
printf 'bs\n' > 'back\slash' && printf 'q\n' > 'quo"te' && printf 'd\n' > ./-dash && printf 's\n' > 'star*' &&
printf 'c\n' > ':(top)colon' && printf 'e\n' > "$(printf 'caf\303\251.txt')" &&
find . -path ./.git -prune -o -exec touch -h -d @1600000000 {} + &&
git add -A && git add -f tracked.log && git commit -q -m base)sh";
  const std::string blind = "git config core.trustctime false && git config core.checkStat minimal && ";
  const std::string submodule =
      "git init -q -b main sub && (cd sub && printf 's\\n' > s.txt && git add s.txt && git commit -q -m s) && "
      "git -c advice.addEmbeddedRepo=false add sub && git commit -q -m sub";
  const struct {
    const char* name;
    const char* global_config;  // the user's ~/.gitconfig, when not empty
    std::string change;         // run in the workspace after the base commit
    bool dirty;
    int left_out;       // files whose staging skipped git's hashing: byte for byte HEAD's, nothing converts them
    const char* error;  // not empty: the snapshot fails with this text
    const char* digest;
    const char* commit;  // empty: no synthetic commit
  } cases[] = {
      {"clean", "", "", false, 0, "",
       "bf7893c7a5e0dd96ccabf7261032c40f9995bef656637fe0cbac9bae70b29a58", ""},
      {"modified", "", "printf 'after\\n' > mod.txt", true, 19, "",
       "f2cc047bdadc5faa84c224a01d99a32a407a939afded6b872a6c928863e3527a", "15e62d8fc1d4fb0c5093eda5837e779865593287"},
      {"deleted", "", "rm gone.txt", true, 19, "",
       "2cf5b16b7aca832152fbf3f78f5507135bfcdd6fe9f907c3ce6dafee4dca6f84", "a95c5d7c96ad0b188cb75841dacf3c28c3d6648a"},
      {"untracked", "", "printf 'new\\n' > new.txt && mkdir -p fresh/deep && printf 'deep\\n' > fresh/deep/x.txt",
       true, 20, "",
       "0d983cf5c2bd8942831c33a196b4fbd95984911b0f4093b2f5f54710902c0292", "76d8bfe176dea7a99405ac7e108a173d5927c132"},
      {"ignored", "", "printf x > noise.log && mkdir build && printf y > build/out", false, 0, "",
       "bf7893c7a5e0dd96ccabf7261032c40f9995bef656637fe0cbac9bae70b29a58", ""},
      {"tracked ignored file changed", "", "printf 'changed\\n' > tracked.log", true, 19, "",
       "a614629be07d70980bf7bb7563d8ff9a8b598c6857535dead0fbf2cfbe6e7f4e", "236fa1586e3c2a11a7d613f9e2e3310add25d477"},
      {"ignored file staged in the workspace", "", "printf 's\\n' > staged.log && git add -f staged.log", true, 20, "",
       "69f9feb06a1255be77232b9daa426374e10b2ec23bed0d196e5ed98b1d4fd74d", ""},
      {"execute bit gained", "", "chmod +x plain.sh", true, 19, "",
       "ba891df0eac858ffe8a489ff36d5e70be2d83dfdd11de974d00f6ad75d32976f", "41d72e0f4811a7627272030ed0914559706bdcca"},
      {"execute bit lost", "", "chmod -x run.sh", true, 19, "",
       "2bc8413f613315724b90d5d15a59946f370831235f9d710756d2dac1104b26f2", "a4dfcd1c02b3f6a50278a738b4476c247f289386"},
      {"owner-only mode", "", "chmod 600 keep.txt", false, 0, "",
       "bf7893c7a5e0dd96ccabf7261032c40f9995bef656637fe0cbac9bae70b29a58", ""},
      {"link retargeted", "", "ln -sfn dir link", true, 20, "",
       "a90acbd501f81360845e803241d1c728faa173b434432aa28542b194f8642755", "c259c64ac0ac1e5162d9c65b7ec3fb2901d52465"},
      {"file became a link", "", "rm keep.txt && ln -s mod.txt keep.txt", true, 19, "",
       "7f3b5809d194ff44255feb773914b43a2ccd4b9e6c79e1c1cc9159cbd60c4517", "2b060aaf60365e427ed10a14dab98fb130e2b255"},
      {"link became a file", "", "rm link && printf 'f\\n' > link", true, 20, "",
       "d15a749f3dd6adcac83dd4f161273b5e8d0b221c1d3d7f5c51efb5ec5b78fab9", "c7d85f72ad2b3241d6eea4872b7004cff7370b15"},
      {"file became a directory", "", "rm gone.txt && mkdir gone.txt && printf 'in\\n' > gone.txt/inner", true, 19, "",
       "38d9bb0afa1e0349eb459423227bfc7fa7b2ca58eee17f0f94628c3459afd6f5", "267fe0f7078a59c17a9495616cd249dbc2e048eb"},
      {"times changed, content not", "", "touch -d @1800000000 keep.txt mod.txt", false, 0, "",
       "bf7893c7a5e0dd96ccabf7261032c40f9995bef656637fe0cbac9bae70b29a58", ""},
      {"same size and time, unseen by status", "",
       blind + "printf 'BEFORE\\n' > mod.txt && touch -d @1600000000 mod.txt", false, 0, "",
       "7c0930d799ee0621404d50d90e80a08a3c695601d57cbc9f5a3cef52f656b313", ""},
      {"same size and time, dirty elsewhere", "",
       blind + "printf 'BEFORE\\n' > mod.txt && touch -d @1600000000 mod.txt && printf 'new\\n' > new.txt",
       true, 19, "",
       "40e927f014af1d4676d71f06fe909d821ea14ba5a99668ef64ce314d3c211868", "dec73939e702e2cf63894187aa04c2e62050e8d6"},
      {"racily clean entry", "",
       blind + "touch -d @1600000000 .git/index && printf 'BEFORE\\n' > mod.txt && touch -d @1600000000 mod.txt",
       true, 19, "",
       "7c0930d799ee0621404d50d90e80a08a3c695601d57cbc9f5a3cef52f656b313", "44353648b8aca94c7c387ca2bbe5d94c555dfb4b"},
      {"submodule unchanged", "", submodule, false, 0, "",
       "ae42e6df47da4aacbc5b2c54607061cfad9ff0cfbbd5de700e4e6b0fd577c3cb", ""},
      {"submodule moved and edited", "",
       submodule + " && (cd sub && git commit -q --allow-empty -m moved && printf 'edit\\n' > s.txt)", true, 20, "",
       "1b3048e8d0eb14170cb4e923605d692431705445e3d0d479602f4fa6407023f8", ""},
      {"submodule without a working copy", "",
       "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),nowc && git commit -q -m gitlink && "
       "printf 'after\\n' > mod.txt",
       true, 19, "",
       "f2cc047bdadc5faa84c224a01d99a32a407a939afded6b872a6c928863e3527a", "5b840315eb0a8307f699f8131d3c966d2df6ebc8"},
      {"untracked nested repository", "", "git init -q -b main inner && printf 'i\\n' > inner/i.txt", true, 20, "",
       "e09d81867565a51a0b9f89b8284f9d820652b5f93304a0e4ff03ad1c3b88e2a5", "bf3818b857c153ffd714f272a8aece2bb5157e99"},
      {"removed from the index only", "", "git rm -q --cached keep.txt", true, 20, "",
       "bf7893c7a5e0dd96ccabf7261032c40f9995bef656637fe0cbac9bae70b29a58", ""},
      {"staged change undone", "", "printf 'after\\n' > mod.txt && git add mod.txt && printf 'before\\n' > mod.txt",
       true, 20, "",
       "bf7893c7a5e0dd96ccabf7261032c40f9995bef656637fe0cbac9bae70b29a58", ""},
      {"emptied and filled", "", ": > keep.txt && printf 'full\\n' > empty", true, 18, "",
       "430181e4c0fbc015eddaeeefcfe7d292be43456356487055f4f461e4054f0598", "a8aca49e0e07d57c438e1a75773db956f70caa77"},
      {"odd names changed", "",
       R"sh(printf x > 'sp ace.txt' && printf x > "$(printf 'new\nline')" && printf x > ./-dash && )sh"
       R"sh(printf x > 'star*' && printf x > ':(top)colon' && printf x > 'back\slash' && printf x > 'quo"te' && )sh"
       R"sh(printf x > "$(printf 'caf\303\251.txt')" && printf x > "$(printf 'ctl\001byte')")sh",
       true, 12, "",
       "b6893e2998a6712f2221798f0b0fec69c8cdc5da17fcb7c1e7f3ac3da831e598", "e0c0c9231af1b0a72642c0a8548ace03e58ea122"},
      {"text=auto over CRLF in HEAD", "", "printf '* text=auto\\n' > .gitattributes && printf 'after\\n' > mod.txt",
       true, 0, "",
       "f45be2793b9c91faca6d991045a21c936dac9bd8bd14cf0d7ad04e87be2911e5", "5b9a980e982fca7dfa1f5532b652a6f2f4f2c286"},
      {"text attribute", "", "printf '*.txt text\\n' > .gitattributes", true, 12, "",
       "4a89c8265c9fe3658df048ebb94ec63586efc5d6fc83cedfb46254ab96e4ce6a", "3f75fe1b9ccc2345933416b64fd40220091da385"},
      {"eol attribute", "", "printf 'crlf.txt eol=lf\\n' > .gitattributes", true, 19, "",
       "c7a3d9f6dbc2b30995e6fd223336c8d9aef36d2e05fa35715fefce9f6fdc757c", "5a1e1a3c35857220eaa785776716be10f9db67d5"},
      {"ident attribute", "", "printf 'ident.txt ident\\n' > .gitattributes", true, 19, "",
       "daba1fc27c0f8e775c4a749a1bd67f8286fd51a5ef8fb6f4eabf132388227211", "4bd784dc6046211774bcc4baf979e498af21abff"},
      {"filter attribute", "[filter \"up\"]\n\tclean = tr a-z A-Z\n", "printf 'keep.txt filter=up\\n' > .gitattributes",
       true, 19, "",
       "f85ea262bc616324a832257ee734aa32b833558948b30b42f4dd35f93399037c", "495fdfbb8ffbda8724fb547d3b02ae095187f72f"},
      {"binary attribute", "", "printf 'crlf.txt binary\\n' > .gitattributes && printf 'after\\n' > mod.txt",
       true, 19, "",
       "d4c29098efad7881d90cb08ca05ad6fe4af725c064d7bdb1a984c8af4a4bc49a", "0576be9b57be4e2d4a9e868d598d8e0a9d980898"},
      {"working-tree encoding", "", "printf 'keep.txt working-tree-encoding=UTF-16\\n' > .gitattributes", true, 19,
       "git add --all failed: hint: The file 'keep.txt' is missing a byte order mark (BOM). Please use UTF-16BE or "
       "UTF-16LE (depending on the byte order) as working-tree-encoding.\nfatal: BOM is required in 'keep.txt' if "
       "encoded as UTF-16", "", ""},
      {"autocrlf true", "[core]\n\tautocrlf = true\n", "printf 'after\\n' > mod.txt", true, 0, "",
       "f2cc047bdadc5faa84c224a01d99a32a407a939afded6b872a6c928863e3527a", "15e62d8fc1d4fb0c5093eda5837e779865593287"},
      {"autocrlf input over a CRLF edit", "[core]\n\tautocrlf = input\n", "printf 'x\\r\\ny\\r\\n' > mod.txt",
       true, 0, "",
       "c715b267c100464ae8e1a9db7a9a98aa2746169aabf17803e3a002d96e301a47", "c85862738ba5bffe204bc4d6ce9ed5e3e9e6f929"},
      {"safecrlf", "[core]\n\tautocrlf = true\n\tsafecrlf = true\n", "printf 'after\\n' > mod.txt", true, 0,
       "git add --all failed: fatal: LF would be replaced by CRLF in -dash", "", ""},
      {"file mode not trusted", "[core]\n\tfilemode = false\n", "chmod +x plain.sh && printf 'after\\n' > mod.txt",
       true, 18, "",
       "940efa7bc80561f1917aa5fabea1d1751eeea080f2f264e5d8a894f26816f09d", "15e62d8fc1d4fb0c5093eda5837e779865593287"},
  };
  // A git in front of the real one counts the paths marked unchanged.
  std::string real_git = sh(tmp_.path(), "command -v git");
  real_git.erase(real_git.find_last_not_of('\n') + 1);
  const auto bin = tmp_.path() / "bin";
  spit(bin / "git", "#!/bin/sh\n"
                    "if [ \"$1 $2\" = 'update-index --assume-unchanged' ]; then echo $(($# - 3)) >> \"$MARK_LOG\"; fi\n"
                    "exec '" + real_git + "' \"$@\"\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH");
  SetUpStaging();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ws = repo(fmt::format("ws-{}", n));
    const auto d = staging(fmt::format("case-{}", n++));
    std::filesystem::remove(home_.path() / ".gitconfig");
    sh(ws, base);
    if (*c.global_config) spit(home_.path() / ".gitconfig", c.global_config);
    if (!c.change.empty()) sh(ws, c.change);
    const auto marks = tmp_.path() / fmt::format("marks-{}", n);
    ::setenv("MARK_LOG", marks.c_str(), 1);
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    auto receipt = snapshot(ws, d, std::nullopt);
    ::setenv("PATH", path.c_str(), 1);
    int left_out = 0;
    for (std::istringstream counts(slurp(marks)); counts;) {
      int k = 0;
      if (counts >> k) left_out += k;
    }
    EXPECT_EQ(left_out, c.left_out);
    if (*c.error) {
      ASSERT_FALSE(receipt.has_value());
      EXPECT_EQ(receipt.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
    EXPECT_EQ(receipt->dirty, c.dirty);
    EXPECT_EQ(receipt->tree_digest, c.digest);
    EXPECT_EQ(receipt->commit.value_or(""), c.commit);
    if (receipt->dirty) {
      EXPECT_EQ(sh(d, "git rev-parse 'HEAD^{tree}'"), staged_from_scratch(d));
    }
    // The staged index marks no entry as unchanged.
    EXPECT_EQ(sh(d, "git ls-files -v | cut -c1 | tr -d 'A-Z\\n'"), "");
  }
  std::filesystem::remove(home_.path() / ".gitconfig");
  ::unsetenv("MARK_LOG");
}

// Many entries of every kind, more than are copied at once, in directories
// deep and wide: the digest is the one worked out from the workspace's own
// files, every copy holds its file's bytes, and the synthetic commit is the
// copy staged from scratch.
TEST_F(CiSnapshot, ManyEntriesDigestAndStageAsOneByOne) {
  const auto ws = repo();
  std::vector<std::string> files;
  for (int i = 0; i < 600; ++i) {
    const std::string dir = i % 7 == 0 ? "" : fmt::format("d{}/e{}/", i % 5, i % 3);
    const std::string path = fmt::format("{}f{:03}{}", dir, i, i % 11 == 0 ? ".sh" : ".txt");
    // Sizes from empty to past the 128 KiB read-back piece.
    const std::size_t size = i % 50 == 0 ? 300'000 + i : static_cast<std::size_t>(i * 37 % 5000);
    std::string content(size, '\0');
    for (std::size_t k = 0; k < size; ++k) content[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    spit(ws / path, content);
    files.push_back(path);
  }
  sh(ws, "for f in $(git ls-files --others | grep '\\.sh$'); do chmod 755 \"$f\"; done && "
         "ln -s d1 top-link && ln -s f000.txt d1/e1/up-link && ln -s /nowhere dangling && "
         "git add -A && git commit -q -m many");
  // Dirty: some files changed, one gone, some new, one link retargeted.
  for (int i = 0; i < 600; i += 97) spit(ws / files[static_cast<std::size_t>(i)], fmt::format("changed {}\n", i));
  std::filesystem::remove(ws / files[5]);
  for (int i = 0; i < 20; ++i)
    spit(ws / fmt::format("d2/new{:02}.txt", i), std::string(static_cast<std::size_t>(i) * 999, 'n'));
  sh(ws, "ln -sfn d2 top-link");
  SetUpStaging();
  auto receipt = snapshot(ws, staging(), std::nullopt);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
  EXPECT_EQ(receipt->tree_digest, expected_digest(ws));
  EXPECT_EQ(receipt->cloned_files + receipt->byte_copied_files, 600u - 1 + 20);
  for (const auto& path : files) {
    if (!std::filesystem::exists(ws / path)) continue;
    ASSERT_EQ(slurp(staging() / path), slurp(ws / path)) << path;
  }
  ASSERT_TRUE(receipt->commit);
  EXPECT_EQ(sh(staging(), "git rev-parse 'HEAD^{tree}'"), staged_from_scratch(staging()));
  EXPECT_EQ(sh(staging(), "git status --porcelain"), "");
}

// A refusal met while copies of the entries before it are still on their
// way waits for them, and names the first refused path.
TEST_F(CiSnapshot, TheFirstFailureInPathOrderIsReported) {
  const auto ws = repo();
  for (int i = 0; i < 200; ++i) spit(ws / fmt::format("a/f{:03}", i), std::string(1000, 'a'));
  spit(ws / "m/big", std::string(5000, 'b'));
  for (int i = 0; i < 200; ++i) spit(ws / fmt::format("n/f{:03}", i), std::string(1000, 'n'));
  spit(ws / "z/bigger", std::string(9000, 'z'));
  SetUpStaging();
  auto receipt = snapshot(ws, staging(), std::nullopt, 4096);
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().text(), "m/big is too large to snapshot");
}

TEST(CiGitRunner, BranchRuleAndBaseValidity) {
  for (const std::string& ok : std::vector<std::string>{"release/2.x", "team:feature_1", "lock", "a.locks", std::string(200, 'a')})
    EXPECT_TRUE(base::valid_branch(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", std::string(201, 'a'), "-x", ".hidden", "a/.b", "a/", "/a", "a//b", "a..b",
                                "x.lock", "dir/x.lock", "a b", "caf\xc3\xa9"})
    EXPECT_FALSE(base::valid_branch(bad)) << bad;
  const std::string sha(40, 'a');
  EXPECT_TRUE((base::BaseRef{"main", sha}).is_valid());
  EXPECT_FALSE((base::BaseRef{"main", sha.substr(1)}).is_valid());
  EXPECT_FALSE((base::BaseRef{"main", sha + "a"}).is_valid());
  EXPECT_FALSE((base::BaseRef{"main", std::string(40, 'A')}).is_valid());
  EXPECT_FALSE((base::BaseRef{"a..b", sha}).is_valid());
}

TEST(CiGitRunner, ErrorsAndText) {
  vorn_test::TempDir dir;
  auto failed = git(dir.path(), {"rev-parse", "--verify", "--quiet", "nothing"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("git rev-parse --verify --quiet nothing failed: "));
  auto version = git(dir.path(), {"version"});
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*text("  \n"), "");
  EXPECT_EQ(text("\xff").error().text(), "git output is not UTF-8");
  for (const char* name : {"GIT_DIR", "GIT_INDEX_FILE", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                           "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "GIT_WORK_TREE", "GIT_COMMON_DIR"})
    EXPECT_TRUE(repository_local_variable(name)) << name;
  for (const char* name : {"HOME", "PATH", "GIT_AUTHOR_NAME", "GIT_SSH_COMMAND"})
    EXPECT_FALSE(repository_local_variable(name)) << name;
}

}  // namespace
}  // namespace vorn_service::ci::snapshot
