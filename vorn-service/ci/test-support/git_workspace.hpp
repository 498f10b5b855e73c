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

  vorn_test::TempDir home_;
  vorn_test::TempDir tmp_;
};

}  // namespace vorn_test
