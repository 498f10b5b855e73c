#include "owner_death_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velquist::platform {

namespace {

// Exit status of a supervisor that could not be set up.
constexpr int kSupervisorSetupFailedExit = 127;

[[noreturn]] void report_and_exit(int status_fd, int err) {
  report_supervisor_status(status_fd, err == 0 ? EIO : err);
  ::_exit(kSupervisorSetupFailedExit);
}

int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

void report_supervisor_status(int status_fd, int status) {
  const char* p = reinterpret_cast<const char*>(&status);
  size_t left = sizeof status;
  while (left > 0) {
    ssize_t n = ::write(status_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void owner_death_supervisor(pid_t owner, int status_fd) {
  // Hold nothing of the program's: its pipes must reach end of file when it
  // ends, whatever the supervisor does.
  if (status_fd > 0 && ::close_range(0, static_cast<unsigned>(status_fd) - 1, 0) != 0)
    report_and_exit(status_fd, errno);
  if (::close_range(static_cast<unsigned>(status_fd) + 1, ~0U, 0) != 0)
    report_and_exit(status_fd, errno);

  pid_t supervised = ::getppid();
  int owner_fd = open_pidfd(owner);
  if (owner_fd < 0) report_and_exit(status_fd, errno);
  int supervised_fd = open_pidfd(supervised);
  if (supervised_fd < 0) report_and_exit(status_fd, errno);
  if (::kill(owner, 0) != 0 && errno == ESRCH) report_and_exit(status_fd, ESRCH);

  // Readiness is the end of the pipe, so that the child waits for one wake-up
  // only, and finds the supervisor holding nothing but its two watches.
  ::close(status_fd);

  // Every signal stays blocked (the child blocked them before forking us): a
  // signal meant for the program's group must not end the supervision early;
  // SIGKILL still does.
  struct pollfd fds[2] = {{owner_fd, POLLIN, 0}, {supervised_fd, POLLIN, 0}};
  int r;
  do {
    r = ::poll(fds, 2, -1);
  } while (r < 0 && errno == EINTR);
  bool owner_gone = r < 0 || (fds[0].revents != 0);
  bool supervised_gone = r >= 0 && fds[1].revents != 0;
  if (owner_gone && !supervised_gone) {
    // Through the pidfd: the supervised pid may already have been reaped and
    // reused, the pidfd still names the process we watched.
    ::syscall(SYS_pidfd_send_signal, supervised_fd, SIGKILL, nullptr, 0);
  }
  ::close(owner_fd);
  ::close(supervised_fd);
  ::_exit(0);
}

int install_owner_death_supervisor(pid_t owner) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  // A raw fork: no atfork handlers and no locks, since we may be running on
  // the parent's memory (vfork) or in a child of a threaded process.
  long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return e;
  }
  if (pid == 0) {
    ::close(fds[0]);
    owner_death_supervisor(owner, fds[1]);
  }
  ::close(fds[1]);
  // The supervisor writes a 4-byte errno when it cannot watch, and closes the
  // pipe without a word once it watches both processes.
  int status = 0;
  size_t got = 0;
  char* buf = reinterpret_cast<char*>(&status);
  int result = 0;
  for (;;) {
    ssize_t n = ::read(fds[0], buf + got, sizeof status - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof status) {
      result = status == 0 ? EIO : status;
      break;
    }
  }
  ::close(fds[0]);
  if (result != 0) return result;
  if (got != 0) return EPIPE;  // a report cut short
  // End of file without a report: ready, unless the supervisor died first.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno;
  if (info.si_pid != 0) return EPIPE;
  return 0;
}

}  // namespace velquist::platform
