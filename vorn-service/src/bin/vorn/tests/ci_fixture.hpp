#pragma once
// Real git repositories in temp dirs for the offline CI verbs, and small
// script stand-ins for a local act program: the verbs scrub act's
// environment down to PATH, so each stand-in carries its behaviour in its
// own text.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "vorn_test/support.hpp"

namespace ci_test {

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

class CiRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Test", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "test@example.invalid", 1);
  }

  // Runs set-up shell commands in `dir`; fails the test on a non-zero exit.
  std::string sh(const std::filesystem::path& dir, const std::string& script) {
    std::string out;
    const int rc = vorn_test::shell("cd " + quoted(dir) + " && (" + script + ") 2>&1", &out);
    EXPECT_EQ(rc, 0) << script << "\n" << out;
    return out;
  }

  // A repository with one committed workflow, canonical path.
  std::filesystem::path repo(const std::string& name = "ws") {
    const auto dir = tmp_.path() / name;
    std::filesystem::create_directories(dir / ".github/workflows");
    cli_test::write_file(dir / ".github/workflows/ci.yml",
                         "on: [push, pull_request]\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
                         "      - run: echo hi\n",
                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    sh(dir, "git init -q -b main . && git add -A && git commit -q -m root");
    return std::filesystem::canonical(dir);
  }

  std::string head(const std::filesystem::path& dir) {
    auto out = sh(dir, "git rev-parse HEAD");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // An executable script at `path`.
  void script(const std::filesystem::path& path, const std::string& body) {
    cli_test::write_file(path, "#!/bin/sh\n" + body, std::filesystem::perms::owner_all);
  }

  vorn_test::TempDir home_;
  vorn_test::TempDir tmp_;
};

}  // namespace ci_test
