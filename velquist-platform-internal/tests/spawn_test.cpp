/*
 * Starts real programs through vp::spawn and checks what the child sees, how a failed start is
 * reported and what becomes of children later. Many tests build a Command and pass it to run,
 * which drains both output pipes, reaps the child and returns its output and exit code; the others
 * hold the spawned child themselves, to signal it or let its owner die. The owner-death tests that
 * run in this process share its supervisor, so watches left by one can still be there in the next.
 */
#include "velquist/platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include "velquist/platform/pidfd.hpp"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velquist/platform/exact_trace.hpp"
#include "velquist/platform/platform_child.hpp"
#include "vorn_test/support.hpp"

namespace vp = velquist::platform;

namespace {

// Reads to end of file, which a pipe reaches only when every copy of its write end is closed,
// those of grandchildren included. An error other than EINTR also ends the loop and returns what
// has arrived so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Ran {
  std::string out;
  std::string err;
  // Stays -1 when the spawn or the wait fails.
  int code = -1;
};

// Spawns with both outputs piped and runs the child to its end.
Ran run(vp::Command command) {
  command.stdout = vp::StdioMode::Piped;
  command.stderr = vp::StdioMode::Piped;
  auto spawned = vp::spawn(command);
  EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error().text());
  // EXPECT_TRUE records a failure but does not leave the function, so this return keeps the code
  // below from using a child that was not started.
  if (!spawned) return {};
  Ran r;
  // Both pipes are drained at the same time. Read one after the other, a child that fills the
  // second pipe would block on its write, never close the first, and leave the test hanging.
  std::thread err_reader([&] { r.err = read_all(spawned->stderr_fd.get()); });
  r.out = read_all(spawned->stdout_fd.get());
  // The thread writes r.err through a reference, so it must be done before r is returned.
  err_reader.join();
  auto status = spawned->child.wait();
  EXPECT_TRUE(status.has_value());
  r.code = status ? vp::exit_code_from_status(*status) : -1;
  return r;
}

vp::Command sh(const std::string& script) {
  vp::Command c("/bin/sh");
  c.arg("-c").arg(script);
  return c;
}

// True once the process has exited (a zombie counts), within the deadline.
bool exits_within(pid_t pid, std::chrono::milliseconds deadline) {
  int fd = vp::pidfd_open(pid);
  // ESRCH means the process is already gone and reaped, which counts as exited; any other failure
  // to open counts as not exited.
  if (fd < 0) return errno == ESRCH;
  struct pollfd p = {fd, POLLIN, 0};
  // A pidfd becomes readable when its process ends, and this works for processes that are not our
  // children, where waitpid would not. A timeout gives 0 and an error -1, so both come back as
  // false.
  int r = ::poll(&p, 1, static_cast<int>(deadline.count()));
  ::close(fd);
  return r == 1;
}

}  // namespace

TEST(Spawn, RunsProgramWithArgumentsEnvironmentAndDirectory) {
  vorn_test::TempDir dir;
  // After -c and the script, the first argument becomes $0 and the next $1, hence the extra "sh"
  // below. The space in "first arg" shows that arguments reach the program unsplit.
  vp::Command c = sh("printf '%s|%s|%s' \"$1\" \"$ONLY\" \"$(pwd)\"; printf e >&2; exit 3");
  c.arg("sh").arg("first arg");
  c.env_clear = true;
  c.set_env("ONLY", "old").set_env("ONLY", "new");
  c.current_dir = dir.path();
  Ran r = run(c);
  // The temporary path may lead through a symbolic link, while pwd, with no PWD inherited, prints
  // the resolved one.
  EXPECT_EQ(r.out, "first arg|new|" + std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(r.err, "e");
  EXPECT_EQ(r.code, 3);
}

TEST(Spawn, ClearedEnvironmentHoldsOnlyTheGivenPairs) {
  // Runs env directly, since a shell in between could add variables of its own, such as PWD.
  vp::Command c("/usr/bin/env");
  c.env_clear = true;
  c.set_env("A", "1").set_env("B", "2").set_env("A", "3");
  // A was set twice but is listed once, with its last value.
  EXPECT_EQ(run(c).out, "A=3\nB=2\n");
}

TEST(Spawn, FindsProgramThroughSearchPath) {
  vp::Command c("echo");
  c.arg("found");
  EXPECT_EQ(run(c).out, "found\n");
}

TEST(Spawn, StartFailuresAreOperatingSystemErrors) {
  vorn_test::TempDir dir;
  // The content is a valid script, so the missing execute bit is all that can make this start
  // fail.
  const auto not_exec = dir / "not-exec";
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  ::chmod(not_exec.c_str(), 0644);

  struct Case {
    const char* name;
    vp::Command command;
    int err;
    vp::IoErrorKind kind;
  };
  vp::Command missing("/nonexistent/program");
  vp::Command missing_in_path("vorn-no-such-program-anywhere");
  vp::Command bad_dir("/bin/true");
  bad_dir.current_dir = dir / "missing-dir";
  vp::Command no_exec(not_exec.string());
  vp::Command dead_owner("/bin/true");
  // A pid that is certainly not in use: a child we started and reaped.
  {
    auto s = vp::spawn(vp::Command("/bin/true"));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->child.wait().has_value());
    dead_owner.child.owner_pid = s->child.pid();
  }
  // Binding to an owner that is already dead must fail the spawn; the child would otherwise run
  // with nobody whose death could end it.
  dead_owner.child.bind_to_owner = true;
  Case cases[] = {
      {"missing program", missing, ENOENT, vp::IoErrorKind::NotFound},
      {"missing in PATH", missing_in_path, ENOENT, vp::IoErrorKind::NotFound},
      {"bad working directory", bad_dir, ENOENT, vp::IoErrorKind::NotFound},
      {"not executable", no_exec, EACCES, vp::IoErrorKind::PermissionDenied},
      {"owner gone", dead_owner, ESRCH, vp::IoErrorKind::Other},
  };
  for (Case& c : cases) {
    auto r = vp::spawn(c.command);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().os_code, c.err) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // The text must equal the plain errno text, with nothing added about the step that failed.
    EXPECT_EQ(r.error().text(), vp::IoError::from_errno(c.err).text()) << c.name;
  }
  EXPECT_EQ(vp::IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
}

TEST(Spawn, RefusesZeroBytesInsteadOfCuttingTheCommand) {
  vp::Command c("/bin/echo");
  // The length is given because the constructor would otherwise stop at the zero byte and hold
  // just "a". exec takes zero-terminated strings, so echo would likewise be handed only "a".
  c.arg(std::string("a\0b", 3));
  auto r = vp::spawn(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, vp::IoErrorKind::InvalidInput);
}

TEST(Spawn, ChildKeepsOnlyItsStandardStreams) {
  // A descriptor without close-on-exec, as a careless library would leave it.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 77 would pass through exec unless the
  // spawn closes it.
  ASSERT_EQ(::dup2(fd, 77), 77);
  ::close(fd);
  Ran r = run(sh("ls /proc/$$/fd | sort -n | tr '\\n' ' '"));
  ::close(77);
  // 0, 1, 2 and the directory ls itself has open; never 77.
  EXPECT_EQ(r.out.find("77"), std::string::npos) << r.out;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("0 1 2 ", 0), 0u) << r.out;
}

TEST(Spawn, ChildStartsWithDefaultSigpipeAndEmptyMask) {
  struct sigaction ignore {}, old_pipe {};
  // Ignored signals and the blocked mask both survive exec, so the child would inherit the two
  // settings made here unless the spawn resets them.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The child reads its own status: were the shell to fork grep and let it
  // read the shell's, it could catch the shell blocking every signal around
  // that fork.
  Ran r = run(sh("exec grep -E '^(SigBlk|SigIgn)' /proc/self/status"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // The parent's mask and SIGPIPE handling are already restored here, so a failed ASSERT that
  // leaves the test early cannot carry them into later tests.
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  // SIGPIPE is signal 13: bit 0x1000 of the ignored set.
  auto at = r.out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // "SigIgn:" and the tab take 8 characters; the 16 hexadecimal digits of the mask follow.
  unsigned long long ignored = std::stoull(r.out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(Spawn, ProcessGroupAndPriorityAreSetBeforeExec) {
  vp::Command c("/bin/sh");
  // Prints the niceness, then the process group, which is field 5 of the stat line, then the
  // shell's own pid. Cutting at spaces works because the program name in field 2, "(sh)", contains
  // none.
  c.arg("-c").arg("nice; cut -d' ' -f5 /proc/$$/stat; echo $$");
  vp::configure_process_command(c, 7, true);
  Ran r = run(c);
  std::istringstream lines(r.out);
  std::string nice, pgid, pid;
  lines >> nice >> pgid >> pid;
  EXPECT_EQ(nice, "7");
  // A group id equal to the pid means the child leads a group of its own.
  EXPECT_EQ(pgid, pid);
}

TEST(Spawn, RefusedPriorityFailsTheSpawn) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may raise its priority";
  vp::Command c("/bin/true");
  // Going below the current nice value normally needs privilege. The refusal must come back as the
  // spawn's error, not leave the program running at another priority.
  c.child.priority = -5;
  auto r = vp::spawn(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, vp::IoErrorKind::PermissionDenied);
}

TEST(Spawn, ShellCommandRunsTextAsLoginShellScript) {
  // With no argument after the script, $0 is the name the shell itself was started under.
  EXPECT_EQ(run(vp::shell_command("echo $0")).out, "/bin/sh\n");
}

TEST(Spawn, NullAndInheritedStreams) {
  vp::Command c = sh("cat; echo done");
  // cat meets end of file at once on the null device; on an inherited terminal it would wait for
  // input.
  c.stdin = vp::StdioMode::Null;
  EXPECT_EQ(run(c).out, "done\n");
}

TEST(ChildProcess, CachesStatusAndNeverSignalsAfterReaping) {
  auto s = vp::spawn(sh("exit 4"));
  ASSERT_TRUE(s.has_value());
  auto status = s->child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(vp::exit_code_from_status(*status), 4);
  EXPECT_TRUE(s->child.reaped());
  // The pid is free for reuse now: these must not send anything.
  EXPECT_TRUE(s->child.kill().has_value());
  EXPECT_TRUE(s->child.signal_group(SIGKILL).has_value());
  // The kernel hands out an exit status only once, so this one must be the status kept from the
  // first wait.
  auto again = s->child.try_wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, status);
}

TEST(ChildProcess, ExitCodesOfSignalsAreNegated) {
  auto s = vp::spawn(vp::Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->child.kill().has_value());
  auto status = s->child.wait();
  ASSERT_TRUE(status.has_value());
  // SIGKILL is signal 9, so the code is -9 and cannot be mistaken for a normal exit code, which
  // runs from 0 to 255.
  EXPECT_EQ(vp::exit_code_from_status(*status), -9);
  EXPECT_EQ(vp::exit_code_from_status(0), 0);
}

TEST(GroupSignal, SignalsWholeGroupAndReportsMissingGroup) {
  // The shell prints the pid of its background sleep and then waits, so the group has two members
  // when it is signalled.
  vp::Command c = sh("sleep 30 & echo $!; wait");
  // Makes the child's pid the id of a new group, which the signal below relies on. The sleep joins
  // that group because a non-interactive shell gives its background jobs none of their own.
  c.child.create_process_group = true;
  c.stdout = vp::StdioMode::Piped;
  auto s = vp::spawn(c);
  ASSERT_TRUE(s.has_value());
  char buf[32] = {};
  // Blocks until the echo, so the sleep exists before the group is killed. The zeroed buffer and
  // the one byte held back leave a terminator for atoi.
  ASSERT_GT(::read(s->stdout_fd.get(), buf, sizeof buf - 1), 0);
  pid_t grandchild = std::atoi(buf);
  ASSERT_TRUE(vp::unix_signal_process_group(s->child.pid(), vp::GroupSignal::Kill).has_value());
  ASSERT_TRUE(s->child.wait().has_value());
  // The sleep is a grandchild, which we cannot wait for; its end is watched through a pidfd.
  EXPECT_TRUE(exits_within(grandchild, std::chrono::seconds(10)));

  // A group whose only member has been reaped no longer exists.
  vp::Command lone("/bin/true");
  lone.child.create_process_group = true;
  auto l = vp::spawn(lone);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(l->child.wait().has_value());
  auto gone = vp::unix_signal_process_group(l->child.pid(), vp::GroupSignal::Kill);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().os_code, ESRCH);
  // Group 0 would be our own group: refused, nothing sent.
  auto own = vp::unix_signal_process_group(0, vp::GroupSignal::Interrupt);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().os_code, ESRCH);
}

// Every child an owner bound to itself, from several threads at once, dies
// with that owner; one supervisor serves them all.
TEST(OwnerDeath, ChildrenDieWithTheirOwner) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  // This branch must end in _exit: returning would run the rest of the test program a second time
  // in the forked copy.
  if (owner == 0) {
    // The owner: binds long children to itself, reports their pids and its
    // supervisor's, dies.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          vp::Command c("/bin/sleep");
          c.arg("60");
          vp::configure_process_command_for_bounded_owner_death(c, std::nullopt, true);
          auto s = vp::spawn(c);
          // A failed spawn is reported as -1, which the parent's check for a positive pid turns
          // into a test failure. Writes this small to a pipe are atomic, so pids from different
          // threads do not mix.
          pid_t child = s ? s->child.pid() : -1;
          (void)!::write(report[1], &child, sizeof child);
        }
      });
    // Joining first puts all 4 * 3 = 12 child pids into the pipe ahead of the supervisor's, the
    // order in which the parent reads them.
    for (auto& t : threads) t.join();
    pid_t supervisor = vp::owner_death_supervisor_pid(::getpid());
    (void)!::write(report[1], &supervisor, sizeof supervisor);
    ::_exit(0);
  }
  ::close(report[1]);
  // The parent has closed its own write end, so it does not itself hold off end of file should the
  // owner die before reporting everything.
  std::vector<pid_t> children(kThreads * kPerThread);
  for (pid_t& child : children) {
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ASSERT_GT(child, 0);
  }
  pid_t supervisor = 0;
  ASSERT_EQ(::read(report[0], &supervisor, sizeof supervisor), static_cast<ssize_t>(sizeof supervisor));
  ::close(report[0]);
  ASSERT_GT(supervisor, 0);
  int status = 0;
  // Reaping the owner makes sure it is dead before its children are given their 10 seconds to
  // follow.
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  for (pid_t child : children) EXPECT_TRUE(exits_within(child, std::chrono::seconds(10))) << child;
  EXPECT_TRUE(exits_within(supervisor, std::chrono::seconds(10)));
}

namespace {

// The supervisor's descriptors, by what they are.
std::map<std::string, int> descriptor_kinds(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  // With ec, a process that cannot be opened gives an empty map instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec) continue;  // closed while we looked
    // A socket's link text carries its own number, so sockets are counted under one key. Pidfds
    // share a single text, "anon_inode:[pidfd]", and add up by themselves.
    ++kinds[target.starts_with("socket:") ? "socket" : target];
  }
  return kinds;
}

// The supervisor answers a registration and then closes the answer's socket,
// and the child may exec and our spawn return in between: its descriptors are
// read again until that socket is gone.
std::map<std::string, int> settled_descriptor_kinds(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto kinds = descriptor_kinds(pid);
  // operator[] adds a zero entry when there is no socket, so the returned map has that key in
  // either case. At the deadline the last reading is returned as it is, and the caller's count
  // then fails.
  while (kinds["socket"] > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kinds = descriptor_kinds(pid);
  }
  return kinds;
}

}  // namespace

TEST(OwnerDeath, SupervisorHoldsOnlyItsWatchesAndOutlivesTheChild) {
  vp::Command c("/bin/sleep");
  c.arg("60");
  // Gives the spawn a pipe that the supervisor could wrongly keep open, which would hold back end
  // of file for the reader.
  c.stdout = vp::StdioMode::Piped;
  vp::configure_process_command_for_bounded_owner_death(c, std::nullopt, true);
  auto s = vp::spawn(c);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  const pid_t supervisor = vp::owner_death_supervisor_pid(::getpid());
  ASSERT_GT(supervisor, 0);
  // The owner, the child and its registration socket: nothing of the
  // program's, no pipe. Earlier tests' children may still be watched until
  // the supervisor sees them end, so the pidfds count at least two.
  auto kinds = settled_descriptor_kinds(supervisor);
  EXPECT_EQ(kinds["socket"], 1);
  EXPECT_GE(kinds["anon_inode:[pidfd]"], 2);
  // Sockets and pidfds are the two kinds allowed; a pipe or an open file would show up as a third
  // key.
  EXPECT_EQ(kinds.size(), 2u);
  ASSERT_TRUE(s->child.kill().has_value());
  ASSERT_TRUE(s->child.wait().has_value());
  // It stays for the next child and serves it.
  EXPECT_FALSE(exits_within(supervisor, std::chrono::milliseconds(200)));
  auto next = vp::spawn(c);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  // The same pid shows that the second spawn used the running supervisor and did not start
  // another.
  EXPECT_EQ(vp::owner_death_supervisor_pid(::getpid()), supervisor);
  ASSERT_TRUE(next->child.kill().has_value());
  ASSERT_TRUE(next->child.wait().has_value());
}

// A supervisor that was killed is noticed and replaced by the next bound
// spawn, instead of every later spawn failing against its closed socket.
TEST(OwnerDeath, KilledSupervisorIsReplaced) {
  vp::Command c("/bin/sleep");
  c.arg("60");
  vp::configure_process_command_for_bounded_owner_death(c, std::nullopt, true);
  auto first = vp::spawn(c);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const pid_t supervisor = vp::owner_death_supervisor_pid(::getpid());
  ASSERT_GT(supervisor, 0);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  // Waits for the death to take effect, since kill returns before that and the next spawn might
  // still reach the old supervisor.
  ASSERT_TRUE(exits_within(supervisor, std::chrono::seconds(10)));
  auto second = vp::spawn(c);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  const pid_t replacement = vp::owner_death_supervisor_pid(::getpid());
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, supervisor);
  // Ends both children here, the one bound through the killed supervisor included, so no sleep
  // runs on for its 60 seconds.
  for (auto* s : {&*first, &*second}) {
    ASSERT_TRUE(s->child.kill().has_value());
    ASSERT_TRUE(s->child.wait().has_value());
  }
}

namespace {

// Counts calls to admit and the permits still held, and can be told to refuse. The permits point
// back into this object, so it must outlive them.
class CountingAdmission : public vp::SpawnAdmitter {
 public:
  explicit CountingAdmission(bool refuse) : refuse_(refuse) {}
  std::expected<vp::SpawnPermit, vp::IoError> admit() override {
    // Counted before the refusal, so refused requests are included.
    ++admitted;
    if (refuse_) return std::unexpected(vp::IoError::custom(vp::IoErrorKind::WouldBlock, "no slot"));
    auto* counter = &live_permits;
    ++live_permits;
    // The deleter lowers the count when the permit is released. The allocated int carries no
    // information; it gives the permit a pointer to own.
    return vp::SpawnPermit(new int(0), [counter](void* p) {
      --*counter;
      delete static_cast<int*>(p);
    });
  }
  std::atomic<int> admitted{0};
  std::atomic<int> live_permits{0};

 private:
  bool refuse_;
};

}  // namespace

TEST(SessionSpawn, AdmissionGatesAndPermitLastsOnlyAcrossTheSpawn) {
  auto gate = std::make_shared<CountingAdmission>(false);
  vp::Command spec("/bin/echo");
  spec.args = {"hi"};
  spec.stdin = vp::StdioMode::Null;
  spec.stdout = vp::StdioMode::Piped;
  spec.stderr = vp::StdioMode::Inherit;
  spec.spawn_admission(gate);
  auto s = vp::spawn_session_child(spec);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(gate->admitted, 1);
  // The permit is released by the time the call returns, even though the child has not been waited
  // for yet, so a slot limits starts and not running children.
  EXPECT_EQ(gate->live_permits, 0);
  // Only a piped stream gives the parent a descriptor; Null and Inherit leave it invalid.
  EXPECT_FALSE(s->stdin_fd.valid());
  EXPECT_FALSE(s->stderr_fd.valid());
  EXPECT_EQ(read_all(s->stdout_fd.get()), "hi\n");
  ASSERT_TRUE(s->child.wait().has_value());

  auto refusing = std::make_shared<CountingAdmission>(true);
  spec.spawn_admission(refusing);
  auto refused = vp::spawn_session_child(spec);
  ASSERT_FALSE(refused.has_value());
  // The gate's own error reaches the caller unchanged.
  EXPECT_EQ(refused.error().text(), "no slot");
}

TEST(PlatformChild, EmergencySignalsNeverSendAnything) {
  struct Case {
    bool group;
    bool ok;
    vp::IoErrorKind kind;
  };
  // Without a group, the soft termination succeeds with nothing to do, and the kind in that row is
  // not looked at. With a group it fails with BrokenPipe. kill fails in both rows.
  for (Case c : {Case{false, true, vp::IoErrorKind::Other}, Case{true, false, vp::IoErrorKind::BrokenPipe}}) {
    vp::PlatformEmergencySignal sig(false, c.group);
    auto soft = sig.terminate_group_soft();
    EXPECT_EQ(soft.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(soft.error().kind, c.kind);
      EXPECT_EQ(soft.error().text(), "child process launch identity is no longer available");
    }
    auto k = sig.kill();
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().kind, vp::IoErrorKind::BrokenPipe);
    EXPECT_FALSE(sig.cpu_time().has_value());
  }
  // With the first argument true the calls still fail, but with texts that name the missing signal
  // handle.
  vp::PlatformEmergencySignal held(true, true);
  EXPECT_EQ(held.kill().error().text(), "macOS has no race-free out-of-band async child signal handle");
  EXPECT_EQ(held.terminate_group_soft().error().text(), "macOS has no race-free async process-group signal handle");

  auto s = vp::spawn(vp::Command("/bin/sleep").arg("30"));
  ASSERT_TRUE(s.has_value());
  vp::PlatformChild child(std::move(*s), false);
  ASSERT_TRUE(child.id().has_value());
  // Unlike the emergency signals above, this one does reach the child. It does not reap it, so the
  // wait below is still needed.
  ASSERT_TRUE(vp::PlatformLifecycle::start_kill(child).has_value());
  auto status = child.child().wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(vp::exit_code_from_status(*status), -9);
}

TEST(ExactTrace, IsUnavailable) {
  // Even with a program that exists, the call must report Unsupported, with exactly the text
  // below.
  auto r = vp::start_exact_trace(vp::Command("/bin/true"), nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, vp::IoErrorKind::Unsupported);
  EXPECT_EQ(r.error().text(), "exact recursive events require an entitled Endpoint Security provider");
}
