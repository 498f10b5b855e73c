#pragma once
// Real git repositories in temp dirs for the CI preparation tests: each test
// gets an empty HOME, no system git config and a fixed identity and date for
// its set-up commits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "vorn_test/support.hpp"

namespace vorn_test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Each test gets an empty HOME and no system git config, and git's identity
// for the set-up commits comes from the environment.
class GitWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Test", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "test@example.invalid", 1);
    ::setenv("GIT_AUTHOR_DATE", "@1700000000 +0000", 1);
    ::setenv("GIT_COMMITTER_DATE", "@1700000000 +0000", 1);
  }

  // Runs set-up shell commands in `dir`; fails the test on a non-zero exit.
  std::string sh(const std::filesystem::path& dir, const std::string& script) {
    std::string out;
    const int rc = vorn_test::shell("cd " + quoted(dir) + " && (" + script + ") 2>&1", &out);
    EXPECT_EQ(rc, 0) << script << "\n" << out;
    return out;
  }

  std::filesystem::path repo(const std::string& name = "ws") {
    const auto dir = tmp_.path() / name;
    std::filesystem::create_directories(dir);
    sh(dir, "git init -q -b main . && git commit -q --allow-empty -m root");
    return dir;
  }

  // A repository with one committed workflow, .github/workflows/ci.yml, of
  // one job with one step.
  std::filesystem::path workflow_repo() {
    const auto ws = repo();
    vorn_test::spit(ws / ".github" / "workflows" / "ci.yml",
                    "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: true\n");
    sh(ws, "git add -A && git commit -q -m ci");
    return ws;
  }

  // A submodule "sub" added to the repository `ws` and committed; then, in
  // the submodule and in `ws` alike, every kind of program a repository's
  // configuration can name is set to a spy that appends a line to `spied`:
  // filter drivers (clean, smudge, a long-running process) on the files'
  // attributes, a diff textconv and external diff, the fsmonitor hook, every
  // hook (the default hooks folder of `ws`, core.hooksPath in the
  // submodule), a credential helper, an ssh command, an askpass program, a
  // pager, editors, a signing program with signing and signature checks on,
  // an alternate-refs command and an upload-pack hook. Every file's times
  // then change, so that reading the working tree would compare contents.
  std::filesystem::path submodule_with_every_program(const std::filesystem::path& ws,
                                                    const std::filesystem::path& spied) {
    const auto spy = tmp_.path() / "spy.sh";
    spit(spy, "#!/bin/sh\necho \"$0 $*\" >> " + quoted(spied) + "\ncat\n");
    std::filesystem::permissions(spy, std::filesystem::perms::owner_all);
    const auto hooks = tmp_.path() / "spy-hooks";
    for (const char* hook :
         {"applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit", "prepare-commit-msg",
          "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge", "pre-push", "pre-receive", "update",
          "proc-receive", "post-receive", "post-update", "reference-transaction", "push-to-checkout", "pre-auto-gc",
          "post-rewrite", "sendemail-validate", "fsmonitor-watchman", "p4-changelist", "p4-prepare-changelist",
          "p4-post-changelist", "p4-pre-submit", "post-index-change"}) {
      spit(hooks / hook, "#!/bin/sh\necho \"hook $0 $*\" >> " + quoted(spied) + "\n");
      std::filesystem::permissions(hooks / hook, std::filesystem::perms::owner_all);
    }
    const auto source = tmp_.path() / "sub-source";
    std::filesystem::create_directories(source);
    spit(source / ".gitattributes", "*.txt filter=subspy diff=subspy\n*.dat filter=subproc\n");
    spit(source / "watched.txt", "watched\n");
    spit(source / "data.dat", "data\n");
    sh(source, "git init -q -b main . && git add -A && git commit -q -m sub");
    sh(ws, "git -c protocol.file.allow=always submodule add -q " + quoted(source) + " sub && git commit -q -m sub");
    spit(ws / ".gitattributes", "*.txt filter=spy diff=spy\n*.dat filter=proc\n");
    spit(ws / "top.txt", "top\n");
    sh(ws, "git add -A && git commit -q -m attributes");
    const std::string program = spy.string();
    for (const auto& repo : {ws, ws / "sub"}) {
      // The submodule's drivers have names of their own.
      const std::string spy_name = repo == ws ? "spy" : "subspy";
      const std::string process_name = repo == ws ? "proc" : "subproc";
      std::string config;
      for (const auto& [key, value] : std::initializer_list<std::pair<std::string, std::string>>{
               {"filter." + spy_name + ".clean", program + " clean"},
               {"filter." + spy_name + ".smudge", program + " smudge"},
               {"filter." + spy_name + ".required", "true"},
               {"filter." + process_name + ".process", program + " process"},
               {"diff." + spy_name + ".textconv", program + " textconv"},
               {"diff.external", program + " external"},
               {"core.fsmonitor", program},
               {"credential.helper", "!" + program + " credential"},
               {"core.sshCommand", program + " ssh"},
               {"core.askPass", program},
               {"core.pager", program + " pager"},
               {"core.editor", program + " editor"},
               {"sequence.editor", program + " sequence"},
               {"gpg.program", program},
               {"commit.gpgSign", "true"},
               {"log.showSignature", "true"},
               {"core.alternateRefsCommand", program + " alternate"},
               {"uploadpack.packObjectsHook", program + " pack"},
           })
        config += "git config " + key + " '" + value + "' && ";
      if (repo != ws) config += "git config core.hooksPath " + quoted(hooks) + " && ";
      sh(repo, config + "true");
    }
    sh(ws, "for h in " + quoted(hooks) + "/*; do cp \"$h\" \"$(git rev-parse --git-path hooks)/\"; done");
    sh(ws, "find . -path ./.git -prune -o -type f -exec touch -d @1800000000 {} +");
    return ws / "sub";
  }

  vorn_test::TempDir home_;
  vorn_test::TempDir tmp_;
};

}  // namespace vorn_test
