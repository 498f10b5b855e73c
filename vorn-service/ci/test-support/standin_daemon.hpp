#pragma once
// One `vorn daemon serve` of the test-only stand-in build (or another build), for the tests
// that start, kill and restart a real daemon on a temporary state directory.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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
  // The daemon runs in a process group of its own and ends with the thread
  // that started it. In the test's group it would share whatever happens to
  // that group: a test daemon stopped with SIGSTOP (freeze) is sent SIGHUP
  // and SIGCONT by the kernel when the group becomes orphaned (its last
  // member with a parent outside the group ends), and it would die of that
  // in the middle of the test. Its own group has its parent, the test,
  // outside it, so it is never orphaned while the test runs; the parent-death
  // signal keeps an interrupted suite from leaving it behind.
  Daemon(const std::filesystem::path& state, const std::filesystem::path& log, const char* program = VORN_STANDIN_BIN) {
    const std::string dir = state.string();
    const std::string log_path = log.string();
    const char* argv[] = {program, "daemon", "serve", "--state-dir", dir.c_str(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to the exec.
      const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      ::execve(program, const_cast<char**>(argv), environ);
      ::_exit(127);
    }
    // The parent sets the group too, so that it holds before any signal the
    // test sends to the daemon.
    if (pid_ > 0) (void)::setpgid(pid_, pid_);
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
  // Whether the daemon still runs; one that ended is reaped here, and its
  // pid forgotten, so that no later kill can reach a process that took the
  // number over.
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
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
