#include "velquist/platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include "velquist/platform/pidfd.hpp"
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "owner_death_supervisor.hpp"

extern char** environ;

namespace velquist::platform {

namespace {

// The search path used when neither the child's nor our own environment has one.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";
// The size of the kernel's signal set (64 signals).
constexpr size_t kKernelSigsetBytes = 8;

// Everything the child needs, prepared in the parent: the child runs on a
// shared address space until it executes the program, so it may not allocate
// or take locks, only make system calls.
struct ChildPlan {
  std::vector<std::string> candidates;  // paths to try with execve, in order
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // descriptor to become 0, 1, 2; -1 keeps the inherited one
  int error_fd = -1;            // write end of the close-on-exec error pipe
  int supervisor_fd = -1;       // registration socket of the owner-death supervisor
  ChildConfig config;
};

void report_child_error(int error_fd, int err) {
  // A short write leaves the parent with an unexpected length, which it
  // reports as a failure too; nothing better is possible here.
  const char* p = reinterpret_cast<const char*>(&err);
  size_t left = sizeof err;
  while (left > 0) {
    ssize_t n = ::write(error_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void child_fail(const ChildPlan& plan, int err) {
  report_child_error(plan.error_fd, err);
  ::_exit(127);
}

// Closes every descriptor from 3 up, except keep.
int close_descriptors_from_3_except(int keep) {
  auto close_span = [](unsigned first, unsigned last) -> int {
    if (first > last) return 0;
    if (::close_range(first, last, 0) == 0) return 0;
    if (errno != ENOSYS) return errno;
    // Kernels before close_range: every descriptor we open is close-on-exec,
    // so only foreign ones could remain; close a generous span of them.
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
    return 0;
  };
  if (keep < 3) return close_span(3, ~0U);
  if (int e = close_span(3, static_cast<unsigned>(keep) - 1)) return e;
  return close_span(static_cast<unsigned>(keep) + 1, ~0U);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Signal dispositions: caught signals must not run the parent's handlers
  // here, and an ignored SIGPIPE would survive exec and break pipelines.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool ignored = old.sa_handler == SIG_IGN && (old.sa_flags & SA_SIGINFO) == 0;
    if (sig == SIGPIPE || (!ignored && old.sa_handler != SIG_DFL)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }

  for (int target = 0; target < 3; ++target) {
    int src = plan.stdio[target];
    if (src < 0) continue;
    if (::dup2(src, target) < 0) child_fail(plan, errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan, errno);
  if (plan.config.create_process_group && ::setpgid(0, 0) != 0) child_fail(plan, errno);
  if (plan.config.priority &&
      ::setpriority(PRIO_PROCESS, 0, *plan.config.priority) != 0)
    child_fail(plan, errno);
  if (plan.config.bind_to_owner) {
    if (int e = register_with_owner_death_supervisor(plan.supervisor_fd)) child_fail(plan, e);
  }
  if (int e = close_descriptors_from_3_except(plan.error_fd)) child_fail(plan, e);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = ENOENT;
  bool saw_eacces = false;
  for (const std::string& path : plan.candidates) {
    ::execve(path.c_str(), plan.argv.data(), plan.envp.data());
    err = errno;
    if (err == EACCES) {
      saw_eacces = true;
      continue;
    }
    if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENAMETOOLONG ||
        err == ELOOP || err == ENODEV || err == ETIMEDOUT)
      continue;
    break;
  }
  if (saw_eacces && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  child_fail(plan, err);
}

// vfork keeps the start cheap for a large parent; the sanitizers cannot
// follow a child that shares their shadow memory, so their builds fork.
__attribute__((noinline)) pid_t start_child(const ChildPlan& plan) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  pid_t pid = ::fork();
#else
  pid_t pid = ::vfork();
#endif
  if (pid == 0) run_child(plan);
  return pid;
}

bool has_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Moves a descriptor that landed on 0, 1 or 2 (the parent had closed one of
// its standard streams) above them, so that the child's dup2 calls cannot
// overwrite one source with another.
std::expected<void, IoError> lift_above_stdio(UniqueFd& fd) {
  if (!fd.valid() || fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(IoError::from_errno(errno));
  fd.reset(moved);
  return {};
}

std::expected<void, IoError> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (auto r = lift_above_stdio(read_end); !r) return r;
  return lift_above_stdio(write_end);
}

std::vector<std::string> exec_candidates(const std::string& program, const char* search_path) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  std::string_view path = search_path ? std::string_view(search_path) : kDefaultSearchPath;
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string_view dir = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    std::string candidate(dir.empty() ? "." : dir);
    candidate += '/';
    candidate += program;
    out.push_back(std::move(candidate));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  if (!command.env_clear)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : command.env) {
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (std::string& existing : env) {
      if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
          existing[name.size()] == '=') {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  return env;
}

const char* env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.c_str() + name.size() + 1;
  return nullptr;
}

IoError invalid_command(const char* what) {
  return IoError::custom(IoErrorKind::InvalidInput, what);
}

}  // namespace

Command shell_command(const std::string& text) {
  Command command("/bin/sh");
  command.arg("-lc").arg(text);
  return command;
}

void configure_process_command(Command& command, std::optional<std::int32_t> priority,
                               bool create_process_group) {
  command.child.priority = priority;
  command.child.create_process_group = create_process_group;
  command.child.bind_to_owner = false;
  command.child.owner_pid = 0;
}

void configure_process_command_for_bounded_owner_death(Command& command,
                                                       std::optional<std::int32_t> priority,
                                                       bool create_process_group) {
  command.child.priority = priority;
  command.child.create_process_group = create_process_group;
  command.child.bind_to_owner = true;
  command.child.owner_pid = ::getpid();
}

void configure_command(Command& command, bool create_process_group, bool bind_to_owner,
                       std::optional<std::int32_t> priority) {
  command.child.create_process_group = create_process_group;
  command.child.priority = priority;
  command.child.bind_to_owner = bind_to_owner;
  command.child.owner_pid = bind_to_owner ? ::getpid() : 0;
}

std::int32_t exit_code_from_status(int raw_status) {
  if (WIFEXITED(raw_status)) return WEXITSTATUS(raw_status);
  if (WIFSIGNALED(raw_status)) return -WTERMSIG(raw_status);
  return -1;
}

std::expected<SpawnedChild, IoError> spawn(const Command& command) {
  if (command.program.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  if (has_zero_byte(command.program)) return std::unexpected(invalid_command("program contains a zero byte"));
  for (const auto& a : command.args)
    if (has_zero_byte(a)) return std::unexpected(invalid_command("argument contains a zero byte"));
  for (const auto& [name, value] : command.env)
    if (name.empty() || name.find('=') != std::string::npos || has_zero_byte(name) ||
        has_zero_byte(value))
      return std::unexpected(invalid_command("environment variable name or value is invalid"));
  if (command.child.priority && (*command.child.priority < kMinNice || *command.child.priority > kMaxNice))
    return std::unexpected(IoError::custom(
        IoErrorKind::InvalidInput,
        fmt::format("nice value {} is outside {}..={}", *command.child.priority, kMinNice, kMaxNice)));
  std::string cwd;
  if (command.current_dir) {
    cwd = command.current_dir->string();
    if (has_zero_byte(cwd)) return std::unexpected(invalid_command("working directory contains a zero byte"));
  }

  ChildPlan plan;
  plan.config = command.child;
  plan.cwd = command.current_dir ? cwd.c_str() : nullptr;

  std::vector<std::string> env = child_environment(command);
  const char* search_path = env_lookup(env, "PATH");
  if (search_path == nullptr) search_path = ::getenv("PATH");
  plan.candidates = exec_candidates(command.program, search_path);

  std::string argv0 = command.program;
  plan.argv.push_back(argv0.data());
  std::vector<std::string> args = command.args;
  for (std::string& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (std::string& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  // The parent's ends (kept) and the child's ends (closed after the spawn).
  SpawnedChild out;
  UniqueFd child_ends[3];
  UniqueFd null_fd;
  const StdioMode modes[3] = {command.stdin, command.stdout, command.stderr};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case StdioMode::Inherit: break;
      case StdioMode::Null:
        if (!null_fd.valid()) {
          null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd.valid()) return std::unexpected(IoError::from_errno(errno));
          if (auto r = lift_above_stdio(null_fd); !r) return std::unexpected(r.error());
        }
        plan.stdio[i] = null_fd.get();
        break;
      case StdioMode::Piped: {
        UniqueFd r, w;
        if (auto made = make_pipe(r, w); !made) return std::unexpected(made.error());
        if (i == 0) {
          child_ends[i] = std::move(r);
          out.stdin_fd = std::move(w);
        } else {
          child_ends[i] = std::move(w);
          (i == 1 ? out.stdout_fd : out.stderr_fd) = std::move(r);
        }
        plan.stdio[i] = child_ends[i].get();
        break;
      }
    }
  }

  UniqueFd error_read, error_write;
  if (auto made = make_pipe(error_read, error_write); !made) return std::unexpected(made.error());
  plan.error_fd = error_write.get();
  UniqueFd supervisor;
  if (plan.config.bind_to_owner) {
    auto channel = owner_death_supervisor_channel(plan.config.owner_pid);
    if (!channel) return std::unexpected(IoError::from_errno(channel.error()));
    supervisor = std::move(*channel);
    plan.supervisor_fd = supervisor.get();
  }

  // No handler may run in the child while it shares our memory, not even the
  // C library's internal ones, which pthread_sigmask would leave open.
  sigset_t all, saved;
  std::memset(&all, 0xff, sizeof all);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved, kKernelSigsetBytes);
  pid_t pid = start_child(plan);
  int spawn_errno = pid < 0 ? errno : 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, kKernelSigsetBytes);

  error_write.reset();
  for (auto& end : child_ends) end.reset();
  null_fd.reset();
  if (pid < 0) return std::unexpected(IoError::from_errno(spawn_errno));

  int child_err = 0;
  size_t got = 0;
  char* buf = reinterpret_cast<char*>(&child_err);
  while (got < sizeof child_err) {
    ssize_t n = ::read(error_read.get(), buf + got, sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != 0) {
    // The child failed before exec; it exits at once, reap it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != sizeof child_err || child_err == 0) child_err = EIO;
    return std::unexpected(IoError::from_errno(child_err));
  }

  // The pid cannot be reused before we reap it, so this names our child.
  UniqueFd pidfd(platform::pidfd_open(pid));
  if (pidfd.valid() && pidfd.get() <= 2) (void)lift_above_stdio(pidfd);
  out.child = ChildProcess(pid, std::move(pidfd));
  return out;
}

std::expected<SpawnedChild, IoError> spawn_session_child(const Command& command) {
  if (!command.admission) return spawn(command);
  auto permit = command.admission->admit();
  if (!permit) return std::unexpected(permit.error());
  auto spawned = spawn(command);
  permit->reset();
  return spawned;
}

std::expected<void, IoError> unix_signal_process_group(std::int32_t pgid, GroupSignal signal) {
  int signo = SIGKILL;
  switch (signal) {
    case GroupSignal::Interrupt: signo = SIGINT; break;
    case GroupSignal::Terminate: signo = SIGTERM; break;
    case GroupSignal::Kill: signo = SIGKILL; break;
  }
  // killpg(0) would signal our own group; there is no such child group.
  if (pgid <= 0) return std::unexpected(IoError::from_errno(ESRCH));
  if (::killpg(pgid, signo) == -1) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(IoError::from_errno(errno));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

int last_errno() { return errno; }

}  // namespace velquist::platform
