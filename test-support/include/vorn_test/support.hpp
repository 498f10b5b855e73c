#pragma once
// Helpers for tests: a private temp directory that cleans itself up, a shell
// runner for set-up steps, and the Docker gate (skip outside CI when no engine
// answers; fail in CI, where the engine must be there).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vorn_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command for test set-up; returns its exit status and fills out
// with its standard output.
inline int shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p))
    if (out) out->append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// The locally imported busybox image that scripts/test-docker.sh builds.
inline std::string test_image() {
  const char* image = std::getenv("VORN_TEST_IMAGE");
  return image ? image : "vorn-test-busybox:1";
}

inline bool docker_answers() { return shell("docker info >/dev/null 2>&1") == 0; }

}  // namespace vorn_test

// Put first in a test that needs the Docker engine.
#define VORN_REQUIRE_DOCKER()                                                     \
  do {                                                                            \
    if (!::vorn_test::docker_answers()) {                                         \
      if (::vorn_test::in_ci()) FAIL() << "no Docker engine answers in CI";       \
      GTEST_SKIP() << "no Docker engine answers (run scripts/test-docker.sh up)"; \
    }                                                                             \
  } while (0)
