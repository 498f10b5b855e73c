#pragma once
// Finding the threads a piece of code under test owns, by the names it gives
// them, and telling whether one still runs. Tests look at those threads
// only: the test process runs others (gtest's, a shared runtime's, one of an
// earlier test still being torn down) that come and go on their own.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace vorn_test {

// The threads of this process that carry the given name.
inline std::set<pid_t> threads_named(std::string_view name) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) out.insert(std::stoi(task.path().filename().string()));
  }
  return out;
}

// The threads named `name` that were not there before, once `count` of
// them are (or whatever came within 20 s, or more than `count` as soon as
// seen). A thread names itself as it starts, under the name of the thread
// that made it until then, so this waits for the names.
inline std::set<pid_t> new_threads_named(std::string_view name, const std::set<pid_t>& before, std::size_t count) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::set<pid_t> fresh;
  for (;;) {
    fresh.clear();
    for (pid_t tid : threads_named(name))
      if (!before.count(tid)) fresh.insert(tid);
    if (fresh.size() >= count || std::chrono::steady_clock::now() >= until) return fresh;
    std::this_thread::sleep_for(1ms);
  }
}

// The one thread named `name` that was not there before (0 when none came,
// -1 when several did).
inline pid_t new_thread_named(std::string_view name, const std::set<pid_t>& before) {
  const auto fresh = new_threads_named(name, before, 1);
  if (fresh.empty()) return 0;
  return fresh.size() == 1 ? *fresh.begin() : -1;
}

// Whether the thread still runs: it is listed and not exiting. A joined
// thread can stay listed for a moment after the join has returned while the
// kernel tears it down, but it is marked as exiting (PF_EXITING, in the
// flags field of its stat line) before the join can return.
inline bool thread_runs(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > line.size()) return false;
  std::istringstream fields(line.substr(name_end + 2));
  std::string skipped;
  for (int field = 3; field < 9; ++field) fields >> skipped;  // state .. tpgid
  unsigned long flags = 0;
  if (!(fields >> flags)) return false;
  constexpr unsigned long kExiting = 0x4;
  return (flags & kExiting) == 0;
}

// How many of the given threads still run.
inline std::size_t running(const std::set<pid_t>& tids) {
  std::size_t n = 0;
  for (pid_t tid : tids) n += thread_runs(tid) ? 1 : 0;
  return n;
}

}  // namespace vorn_test
