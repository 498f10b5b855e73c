#pragma once
// Real git repositories in temp dirs for the offline CI verbs (the CI
// library's own fixture), and small script stand-ins for a local act
// program: the verbs scrub act's environment down to PATH, so each stand-in
// carries its behaviour in its own text.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "git_workspace.hpp"
#include "cli_harness.hpp"

namespace ci_test {

using vorn_test::quoted;

class CiRepoTest : public vorn_test::GitWorkspaceTest {
 protected:
  // A repository with one committed workflow; its canonical path.
  std::filesystem::path repo(const std::string& name = "ws") {
    const auto dir = tmp_.path() / name;
    vorn_test::spit(dir / ".github/workflows/ci.yml",
                    "on: [push, pull_request]\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
                    "      - run: echo hi\n");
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
};

}  // namespace ci_test
