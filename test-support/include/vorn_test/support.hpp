#pragma once
// Helpers for tests: a private temp directory that cleans itself up, a shell
// runner for set-up steps, forked children in mount namespaces of their own
// (for small file systems), another local user, and the Docker gate (skip
// outside CI when no engine answers; fail in CI, where the engine must be
// there).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// Runs `body` in a forked child and returns its exit status (-1 when it
// died of a signal or could not be started).
inline int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves the calling process (a forked child) into a mount namespace of its
// own, so the mounts it makes are seen by no one else.
inline bool enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Whether children here may make private mount namespaces and mount tmpfs.
inline bool private_mounts_available() {
  TempDir dir;
  return in_child([&] {
           if (!enter_private_mount_namespace()) return 1;
           return ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") == 0 ? 0 : 1;
         }) == 0;
}

// Mounts a tmpfs of `bytes` at `dir` (inside a private mount namespace).
inline bool mount_tmpfs(const std::filesystem::path& dir, std::uint64_t bytes, const char* mode = "0755") {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=" + mode;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Writes `file` until about `leave` bytes remain free on its file system.
inline bool fill_leaving(const std::filesystem::path& file, std::uint64_t leave) {
  struct statvfs vfs {};
  if (::statvfs(file.parent_path().c_str(), &vfs) != 0) return false;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes < leave) return false;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(4096, 'x');
  std::uint64_t left = free_bytes - leave;
  bool ok = true;
  while (ok && left > 0) {
    const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    left -= ok ? n : 0;
  }
  ::close(fd);
  return ok;
}

// Another local user for the ownership cases: "nobody" (65534), which only a
// test running as root can hand files to; none otherwise.
inline std::optional<uid_t> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  return 65534;
}

// Pins the calling thread to the first processor it may use, as taskset
// would, and gives it back the whole set when it goes away.
class OneProcessor {
 public:
  OneProcessor() {
    CPU_ZERO(&all_);
    if (::sched_getaffinity(0, sizeof all_, &all_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &one);
        break;
      }
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() { restore(); }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  bool pinned() const { return pinned_; }
  // The processors the thread may use without the pin.
  int allowed() const { return CPU_COUNT(&all_); }
  void restore() {
    if (pinned_) ::sched_setaffinity(0, sizeof all_, &all_);
    pinned_ = false;
  }

 private:
  cpu_set_t all_;
  bool pinned_ = false;
};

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

// The port of the loopback image registry that scripts/test-docker.sh starts.
inline std::string registry_port() {
  const char* port = std::getenv("VORN_TEST_REGISTRY_PORT");
  return port ? port : "5055";
}

// A whole file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A command's output without its trailing newlines and spaces.
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Tags the test image as `reference` (a name in the loopback registry) and
// pushes it there. Gives the push's exit status and sets `digest` to the
// digest the registry answered ("sha256:" and 64 hex digits), or to nothing
// when it printed none.
inline int push_test_image(const std::string& reference, std::string* digest) {
  const int status = shell("docker tag " + test_image() + " " + reference + " && docker push " + reference +
                               " 2>&1 | sed -n 's/.*digest: \\(sha256:[0-9a-f]*\\).*/\\1/p'",
                           digest);
  *digest = trimmed(std::move(*digest));
  return status;
}

// Pushes the test image as `repo`:1 to the loopback registry and sets
// `pinned` to its pinned reference (`repo`, "@" and the digest). A push that
// fails or answers no digest fails the calling test; call it under
// ASSERT_NO_FATAL_FAILURE.
inline void push_pinned_test_image(const std::string& repo, std::string& pinned) {
  std::string digest;
  ASSERT_EQ(push_test_image(repo + ":1", &digest), 0);
  ASSERT_EQ(digest.size(), 71u) << "push to the test registry failed (run scripts/test-docker.sh up): " << digest;
  pinned = repo + "@" + digest;
}

}  // namespace vorn_test

// Put first in a test that needs the Docker engine.
#define VORN_REQUIRE_DOCKER()                                                     \
  do {                                                                            \
    if (!::vorn_test::docker_answers()) {                                         \
      if (::vorn_test::in_ci()) FAIL() << "no Docker engine answers in CI";       \
      GTEST_SKIP() << "no Docker engine answers (run scripts/test-docker.sh up)"; \
    }                                                                             \
  } while (0)
