#pragma once
// Helpers for the blocking runner's tests: environment overrides that undo
// themselves, and checks on processes outside our own children.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "velquist/platform/pidfd.hpp"

namespace runner_test {

// Sets (or unsets) one environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// True once the process has exited (a zombie counts), within the deadline.
inline bool exits_within(pid_t pid, std::chrono::milliseconds deadline) {
  int fd = velquist::platform::pidfd_open(pid);
  if (fd < 0) return true;  // no such process any more
  struct pollfd p = {fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(deadline.count()));
  ::close(fd);
  return r == 1;
}

// The children of this process, the zombies (exited, not yet reaped) or the
// live ones.
inline std::set<pid_t> children(bool zombies) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z') == zombies) out.insert(pid);
    }
  }
  return out;
}

// The live (not zombie) children of this process.
inline std::set<pid_t> live_children() { return children(false); }

// Waits until the set of live children is back to (a subset of) before.
inline bool children_back_to(const std::set<pid_t>& before, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    bool extra = false;
    for (pid_t p : live_children())
      if (!before.count(p)) extra = true;
    if (!extra) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace runner_test
