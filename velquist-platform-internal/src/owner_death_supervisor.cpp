#include "owner_death_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "velquist/platform/pidfd.hpp"

namespace velquist::platform {

namespace {

// Children one supervisor watches at once; a registration beyond that fails
// with EAGAIN and its program is not executed.
constexpr int kMaxWatched = 4096;
// The size of the kernel's signal set (64 signals).
constexpr size_t kKernelSigsetBytes = 8;

// ---- the supervisor process ---------------------------------------------------------------
// It runs in a copy of a possibly threaded program: system calls only, and
// storage fixed before the fork.

// [0] the owner, [1] the registration socket, then one per watched child.
struct pollfd g_watch[kMaxWatched + 2];
int g_watched = 0;

bool owner_gone(int owner_fd) {
  struct pollfd p = {owner_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // readable, or poll itself failed
}

void answer(int reply_fd, int status) {
  while (::send(reply_fd, &status, sizeof status, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(reply_fd);
}

// One queued registration: its child's descriptor and its reply socket, or
// false when none is queued (or the socket has no writer left).
bool next_registration(int channel, int& child_fd, int& reply_fd, bool& closed) {
  for (;;) {
    char byte;
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) closed = true;
      return false;
    }
    int fds[2] = {-1, -1};
    int count = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t n_fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n_fds; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (count < 2) fds[count] = fd;
        else ::close(fd);
        ++count;
      }
    }
    if (count == 2 && (msg.msg_flags & MSG_CTRUNC) == 0) {
      child_fd = fds[0];
      reply_fd = fds[1];
      return true;
    }
    // Not a registration of ours: drop what came with it.
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
}

[[noreturn]] void kill_all_and_exit(int channel) {
  // No registration may queue unseen from here on: a late one fails.
  ::shutdown(channel, SHUT_RD);
  int child_fd, reply_fd;
  bool closed = false;
  while (next_registration(channel, child_fd, reply_fd, closed)) {
    // Through the descriptor: the pid may have been reaped and reused, the
    // descriptor still names the process that registered.
    pidfd_send_signal(child_fd, SIGKILL);
    answer(reply_fd, ESRCH);
    ::close(child_fd);
  }
  for (int i = 0; i < g_watched; ++i) pidfd_send_signal(g_watch[2 + i].fd, SIGKILL);
  ::_exit(0);
}

[[noreturn]] void supervise(int owner_fd, int channel) {
  // Hold nothing of the program's: its pipes must reach end of file when it
  // ends, and no directory stays busy.
  const int low = std::min(owner_fd, channel);
  const int high = std::max(owner_fd, channel);
  if (low > 0) ::close_range(0, static_cast<unsigned>(low) - 1, 0);
  if (high > low + 1) ::close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
  ::close_range(static_cast<unsigned>(high) + 1, ~0U, 0);
  (void)!::chdir("/");
  // Its own group: a signal to the program's group must not end supervision
  // (every signal stays blocked too; SIGKILL to it alone still ends it).
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "vq-owner-watch", 0, 0, 0);
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kMaxWatched + 8) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kMaxWatched + 8);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  g_watch[0] = {owner_fd, POLLIN, 0};
  g_watch[1] = {channel, POLLIN, 0};
  g_watched = 0;
  bool open = true;
  for (;;) {
    int r = ::poll(g_watch, static_cast<nfds_t>(2 + g_watched), -1);
    if (r < 0 && errno == EINTR) continue;
    // A supervisor that can no longer watch must not leave children behind.
    if (r < 0 || g_watch[0].revents != 0) kill_all_and_exit(channel);
    for (int i = 0; i < g_watched;) {
      struct pollfd& w = g_watch[2 + i];
      if (w.revents == 0) {
        ++i;
        continue;
      }
      ::close(w.fd);
      w = g_watch[2 + g_watched - 1];
      --g_watched;
    }
    if (open && g_watch[1].revents != 0) {
      int child_fd, reply_fd;
      bool closed = false;
      while (next_registration(channel, child_fd, reply_fd, closed)) {
        if (owner_gone(owner_fd)) {
          pidfd_send_signal(child_fd, SIGKILL);
          answer(reply_fd, ESRCH);
          ::close(child_fd);
          kill_all_and_exit(channel);
        }
        if (g_watched == kMaxWatched) {
          answer(reply_fd, EAGAIN);
          ::close(child_fd);
          continue;
        }
        g_watch[2 + g_watched] = {child_fd, POLLIN, 0};
        ++g_watched;
        answer(reply_fd, 0);
      }
      if (closed || (g_watch[1].revents & (POLLERR | POLLNVAL)) != 0) {
        // Nobody can register any more; watch the rest to their end.
        open = false;
        g_watch[1].fd = -1;
      }
    }
    if (!open && g_watched == 0) ::_exit(0);
  }
}

// ---- the owner's side -----------------------------------------------------------------------

struct Running {
  pid_t owner;
  pid_t pid;
  vorn_base::UniqueFd pidfd;    // the supervisor, readable once it has ended
  vorn_base::UniqueFd channel;  // our end of its registration socket
  pid_t creator;                // the process that started it
};

std::mutex g_mutex;
std::vector<Running> g_running;

bool still_running(const Running& r) {
  if (r.creator != ::getpid()) return false;  // inherited across a fork
  struct pollfd p = {r.pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Starts a supervisor for `owner` as a grandchild (the middle process exits
// at once), so that it is nobody's child to reap and never shows among the
// owner's children.
std::expected<Running, int> start_supervisor(pid_t owner) {
  vorn_base::UniqueFd owner_fd(pidfd_open(owner));
  if (!owner_fd) return std::unexpected(errno);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
  vorn_base::UniqueFd ours(pair[0]), theirs(pair[1]);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  vorn_base::UniqueFd report_read(report[0]), report_write(report[1]);

  // The copies run no handler of ours; the supervisor keeps every signal
  // blocked for good.
  sigset_t all, saved;
  std::memset(&all, 0xff, sizeof all);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved, kKernelSigsetBytes);
  // Raw forks: no atfork handlers and no locks in a copy of a threaded program.
  long middle = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (middle == 0) {
    long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) supervise(owner_fd.get(), theirs.get());
    const pid_t reported = pid > 0 ? static_cast<pid_t>(pid) : 0;
    (void)!::write(report_write.get(), &reported, sizeof reported);
    ::_exit(0);
  }
  const int clone_errno = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, kKernelSigsetBytes);
  if (middle < 0) return std::unexpected(clone_errno);
  report_write.reset();
  theirs.reset();
  owner_fd.reset();
  pid_t pid = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  while (::waitpid(static_cast<pid_t>(middle), nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof pid) || pid <= 0) return std::unexpected(EAGAIN);
  vorn_base::UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) return std::unexpected(errno);
  return Running{owner, pid, std::move(pidfd), std::move(ours), ::getpid()};
}

}  // namespace

std::expected<vorn_base::UniqueFd, int> owner_death_supervisor_channel(pid_t owner) {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_running, [](const Running& r) { return !still_running(r); });
  auto it = std::find_if(g_running.begin(), g_running.end(), [&](const Running& r) { return r.owner == owner; });
  if (it == g_running.end()) {
    auto started = start_supervisor(owner);
    if (!started) return std::unexpected(started.error());
    g_running.push_back(std::move(*started));
    it = std::prev(g_running.end());
  }
  // Our own copy, above the standard streams: another thread may replace the
  // supervisor while this child is still registering.
  int copy = ::fcntl(it->channel.get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(errno);
  return vorn_base::UniqueFd(copy);
}

int register_with_owner_death_supervisor(int channel) {
  int self = pidfd_open(static_cast<pid_t>(::syscall(SYS_getpid)));
  if (self < 0) return errno;
  int reply[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, reply) != 0) {
    int e = errno;
    ::close(self);
    return e;
  }
  char byte = 0;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  std::memset(control, 0, sizeof control);
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(2 * sizeof(int));
  const int fds[2] = {self, reply[1]};
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t sent;
  do {
    sent = ::sendmsg(channel, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const int send_errno = errno;
  ::close(self);
  ::close(reply[1]);
  if (sent < 0) {
    ::close(reply[0]);
    return send_errno == ECONNREFUSED || send_errno == ECONNRESET ? EPIPE : send_errno;
  }
  int status = 0;
  ssize_t got;
  do {
    got = ::recv(reply[0], &status, sizeof status, 0);
  } while (got < 0 && errno == EINTR);
  const int recv_errno = errno;
  ::close(reply[0]);
  if (got < 0) return recv_errno;
  if (got != static_cast<ssize_t>(sizeof status)) return EPIPE;  // it ended without an answer
  return status;
}

pid_t owner_death_supervisor_pid(pid_t owner) {
  std::lock_guard lock(g_mutex);
  for (const Running& r : g_running)
    if (r.owner == owner && still_running(r)) return r.pid;
  return 0;
}

}  // namespace velquist::platform
