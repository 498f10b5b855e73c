#pragma once
// One `vorn daemon serve` of the test-only stand-in build (or another build), for the tests
// that start, kill and restart a real daemon on a temporary state directory.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn_test/support.hpp"

namespace engine_test {

using vorn_test::read_file;

// The daemon of `state`, its output appended to `log`; killed with SIGKILL
// when it goes out of scope, as a crash would end it.
class Daemon {
 public:
  Daemon(const std::filesystem::path& state, const std::filesystem::path& log, const char* program = VORN_STANDIN_BIN) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string dir = state.string();
    const char* argv[] = {program, "daemon", "serve", "--state-dir", dir.c_str(), nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits for the daemon to end (at most `bound`): its
  // wait status, or none when it is still running then.
  std::optional<int> terminate(std::chrono::seconds bound) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      ::usleep(20000);
    }
    return std::nullopt;
  }
  // Stops the daemon where it stands (SIGSTOP): its socket still takes
  // connections, but nothing is answered.
  void freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  // How the daemon stands, for a failure message: running, stopped, or how
  // it ended (an ended daemon is left to be reaped as before).
  std::string state() const {
    if (pid_ <= 0) return "not running";
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) return "unknown";
    if (info.si_pid == 0) return "running";
    const std::string status = std::to_string(info.si_status);
    switch (info.si_code) {
      case CLD_EXITED: return "exited with status " + status;
      case CLD_KILLED:
      case CLD_DUMPED: return "ended by signal " + status;
      case CLD_STOPPED: return "stopped by signal " + status;
      default: return "reported code " + std::to_string(info.si_code);
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace engine_test
