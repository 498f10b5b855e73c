// Real daemons in temporary state directories, in child processes or on a
// thread of the test, reached through the real client: start-up, the second
// daemon, shutdown and restart, a killed daemon's socket, peers of another
// user, the connection cap, the maintenance pass, the job actor's answers,
// and the sweep of what earlier daemons' runs left in Docker.

#include "vorn_service/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "hosket_api/platform/fs.hpp"
#include "hosket_api/sqlite.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/daemon_serve.hpp"
#include "vorn_service/dispatch.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_service/registry_actor.hpp"
#include "vorn_service/registry_records.hpp"
#include "vorn_service/runner_sweep.hpp"
#include "vorn_service/runners.hpp"
#include "vorn_service/state_dir.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_test/support.hpp"
#include "vorn_test/unix_socket.hpp"

namespace vorn_service {
namespace {

namespace ae = hosket_api::async_engine;
using namespace std::chrono_literals;
using client::Client;

constexpr auto kStartLimit = 30s;

template <class T>
T run(ae::Async<T> op) {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) std::abort();
  return rt->block_on(std::move(op));
}

using vorn_test::read_file;

// Pings until the daemon answers or the limit passes.
bool answers_within(const std::filesystem::path& state_dir, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Client client(state_dir);
  while (std::chrono::steady_clock::now() < deadline) {
    if (run(client.ping())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// How the child becomes a daemon: the verb's own entry, or the service with
// no maintenance pass (so no census runs in the tests that do not need it).
enum class Entry { Verb, QuietService };

// A daemon in a forked child, its standard output and error in files.
class DaemonProcess {
 public:
  // `prepare` runs in the child once its output goes to the files (a mount
  // namespace of its own, say); the child ends with status 91 when it fails.
  DaemonProcess(const std::filesystem::path& state_dir, Entry entry, std::vector<std::string> extra = {},
                const std::function<bool()>& prepare = {})
      : out_(logs_ / "out"), err_(logs_ / "err") {
    std::vector<std::string> args{"--state-dir", state_dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ != 0) return;
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (prepare && !prepare()) ::_exit(91);
    if (entry == Entry::Verb) ::_exit(run_daemon_serve(args));
    auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
    if (!rt) ::_exit(90);
    auto service = Service::create(state_dir).with_release_version("0.1.11").with_maintenance_pass({});
    auto served = rt->block_on(std::move(service).serve());
    std::fprintf(stderr, "%s\n", served ? "served" : served.error().display().c_str());
    std::fflush(stderr);
    ::_exit(served ? 0 : 1);
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, waiting for it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The exit status, or -2 when the daemon is still running after `limit`
  // (it is killed then).
  int wait_within(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill_hard();
        return -2;
      }
      std::this_thread::sleep_for(20ms);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  vorn_test::TempDir logs_;
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A daemon on a thread of this process.
class InProcessDaemon {
 public:
  explicit InProcessDaemon(Service service) {
    thread_ = std::thread([this, service = std::move(service)]() mutable {
      auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
      result_ = rt->block_on(std::move(service).serve());
    });
  }
  ~InProcessDaemon() {
    if (thread_.joinable()) thread_.join();
  }
  std::expected<void, Error> join() {
    thread_.join();
    return result_;
  }

 private:
  std::expected<void, Error> result_;
  std::thread thread_;
};

bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return true;
}

int raw_connect(const std::string& path) { return vorn_test::connect_unix(path); }

// ---- lifecycle ---------------------------------------------------------------------

TEST(DaemonLifecycle, StartStatusSecondDaemonShutdownAndRestart) {
  vorn_test::TempDir base;
  const auto state = base.path() / "nested" / "state";
  std::string first_id;
  {
    DaemonProcess daemon(state, Entry::Verb);
    ASSERT_TRUE(answers_within(state, kStartLimit)) << daemon.err();
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(state / "registry.sqlite3"));

    Client client(state);
    auto version = run(client.daemon_version());
    ASSERT_TRUE(version) << version.error().display();
    EXPECT_EQ(*version, "0.1.11");
    auto status = run(client.status());
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_TRUE(is_uuid_v4(status->registry_id)) << status->registry_id;
    EXPECT_EQ(status->resources, 0u);
    first_id = status->registry_id;
    auto doctor = run(client.doctor());
    ASSERT_TRUE(doctor);
    EXPECT_EQ(doctor->daemon, "ready");
    EXPECT_EQ(doctor->registry, "ready");

    // The running daemon holds the registry's writer lock, so a second one
    // stops before it looks at the socket.
    DaemonProcess second(state, Entry::Verb);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("vorn daemon serve: Registry("), std::string::npos) << second.err();
    EXPECT_NE(second.err().find("vorn daemon serve: start-up failed while opening the registry " +
                                (state / "registry.sqlite3").string() + "; another daemon serves this state directory"),
              std::string::npos)
        << second.err();
    EXPECT_TRUE(run(client.ping())) << "the first daemon must still answer";

    auto stopped = run(client.shutdown_and_wait(30s));
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_EQ(daemon.out(), "daemon stopped\n");
    EXPECT_NE(daemon.err().find("vorn runners: "), std::string::npos) << daemon.err();
    EXPECT_FALSE(std::filesystem::exists(transport::endpoint(state)->address));
    auto gone = run(client.status());
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is<Error::Io>());
  }
  DaemonProcess again(state, Entry::QuietService);
  ASSERT_TRUE(answers_within(state, kStartLimit)) << again.err();
  auto status = run(Client(state).status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->registry_id, first_id) << "a restart keeps the registry";
  ASSERT_TRUE(run(Client(state).shutdown_and_wait(30s)));
  EXPECT_EQ(again.wait(), 0);
}

TEST(DaemonLifecycle, AKilledDaemonsSocketIsRetiredAtTheNextStart) {
  vorn_test::TempDir state;
  {
    DaemonProcess daemon(state.path(), Entry::QuietService);
    ASSERT_TRUE(answers_within(state.path(), kStartLimit)) << daemon.err();
    daemon.kill_hard();
  }
  const auto socket = transport::endpoint(state.path())->address;
  ASSERT_TRUE(std::filesystem::is_socket(socket)) << "SIGKILL leaves the socket file";
  auto dead = run(Client(state.path()).ping());
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().is<Error::Io>());

  DaemonProcess next(state.path(), Entry::QuietService);
  ASSERT_TRUE(answers_within(state.path(), kStartLimit)) << next.err();
  EXPECT_NE(next.err().find("vorn daemon serve: removed stale socket " + socket + " (no daemon was listening)\n"),
            std::string::npos)
      << next.err();
  ASSERT_TRUE(run(Client(state.path()).shutdown_and_wait(30s)));
  EXPECT_EQ(next.wait(), 0);
}

// The daemon's registry connection keeps SQLite's own locks, on the first
// start that creates the registry and on every later one that opens it: the
// user's `sqlite3` beside a live daemon finds it is not the last connection
// and leaves the write-ahead log where the daemon writes.
TEST(DaemonLifecycle, TheUsersSqliteBesideTheDaemonLeavesItsLogInPlace) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 program is not installed";
  vorn_test::TempDir state;
  const auto db = state.path() / std::string(kRegistryFileName);
  for (const char* start : {"creating", "opening"}) {
    SCOPED_TRACE(start);
    DaemonProcess daemon(state.path(), Entry::QuietService);
    ASSERT_TRUE(answers_within(state.path(), kStartLimit)) << daemon.err();
    const std::string reader = "sqlite3 '" + db.string() + "' 'pragma integrity_check' 2>&1";
    FILE* pipe = ::popen(reader.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_TRUE(read && std::string(line) == "ok\n") << line;
    EXPECT_TRUE(std::filesystem::exists(db.native() + "-wal")) << "the reader removed the live daemon's log";
    EXPECT_TRUE(std::filesystem::exists(db.native() + "-shm"));
    auto status = run(Client(state.path()).status());
    ASSERT_TRUE(status) << status.error().display();
    daemon.kill_hard();
  }
}

// The app-task sessions an earlier daemon left name their containers; a
// name is only a name. The next daemon ends what a task left running only in
// a container this registry records under that name and the engine shows
// with this registry's label, and it runs the script by the identity it
// inspected. The daemon's `docker` is a wrapper that writes down every
// command it is given, then runs the real one.
TEST(DaemonStartup, StaleSessionsEndTheirProcessesOnlyInProvenContainers) {
  VORN_REQUIRE_DOCKER();
  vorn_test::TempDir state, bin;
  const auto db = state.path() / std::string(kRegistryFileName);
  const std::string id = "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f21";
  const std::string stamp = "vorn-stale-" + std::to_string(::getpid());
  // Ours (recorded, labelled), another registry's (recorded under the
  // name, labelled for another registry), and one labelled ours that no
  // record names.
  const std::string ours = stamp + "-ours", foreign = stamp + "-foreign", unrecorded = stamp + "-unrecorded";
  auto start = [&](const std::string& name, const std::string& registry) {
    std::string out;
    return vorn_test::shell("docker run -d --name " + name + " --label vorn.test=" + stamp +
                                " --label com.brannoc.vorn.registry=" + registry + " " + vorn_test::test_image() +
                                " sleep 600",
                            &out);
  };
  struct Cleanup {
    std::string stamp;
    ~Cleanup() { vorn_test::shell("docker ps -aq --filter label=vorn.test=" + stamp + " | xargs -r docker rm -f >/dev/null 2>&1"); }
  } cleanup{stamp};
  ASSERT_EQ(start(ours, id), 0);
  ASSERT_EQ(start(foreign, "11111111-2222-4333-8444-555555555555"), 0);
  ASSERT_EQ(start(unrecorded, id), 0);
  std::string ours_id;
  vorn_test::shell("docker inspect --format '{{.Id}}' " + ours, &ours_id);
  while (!ours_id.empty() && ours_id.back() == '\n') ours_id.pop_back();
  {
    auto reg = vorn_registry::Registry::create_writer(db, id);
    ASSERT_TRUE(reg) << reg.error().display();
    auto tx = reg->begin_immediate();
    ASSERT_TRUE(tx);
    for (const auto& name : {ours, foreign})
      ASSERT_TRUE(tx->put_resource(vorn_registry::Resource{
          "setup-container:setup:" + name, vorn_registry::ResourceKind::Container, name, "setup", "sha256:x",
          vorn_registry::ResourceScope::Machine, "/w", 1.0, 1.0, vorn_registry::ResourceState::Active,
          vorn_registry::Retention::Pinned}));
    ASSERT_TRUE(std::move(*tx).commit());
    std::uint64_t job = 1;
    for (const auto& name : {ours, foreign, unrecorded})
      ASSERT_TRUE(registry_records::record_setup_app_task_session(*reg, "gone", job++, name,
                                                                  &registry_actor::system_wall_clock));
  }
  const auto log = bin.path() / "docker.log";
  std::string real;
  vorn_test::shell("command -v docker", &real);
  while (!real.empty() && real.back() == '\n') real.pop_back();
  std::ofstream(bin.path() / "docker") << ("#!/usr/bin/env bash\nprintf '%s\\n' \"$*\" >>'" + log.string() + "'\nexec '" + real + "' \"$@\"\n");
  std::filesystem::permissions(bin.path() / "docker", std::filesystem::perms::owner_all);
  const std::string path = bin.path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  DaemonProcess daemon(state.path(), Entry::QuietService, {},
                       [&path] { return ::setenv("PATH", path.c_str(), 1) == 0; });
  ASSERT_TRUE(answers_within(state.path(), kStartLimit)) << daemon.err();
  ASSERT_TRUE(run(Client(state.path()).shutdown_and_wait(30s)));
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();

  std::vector<std::string> execs;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("container exec")) execs.push_back(line.substr(0, line.find(" sh -c")));
  EXPECT_EQ(execs, (std::vector<std::string>{"container exec " + ours_id})) << read_file(log);
}

// A maintenance pass that is still running when the daemon shuts down (its
// docker stays silent) is not awaited without bound: the process ends
// within a few seconds of "daemon stopped", not when the pass gives up, and
// the next daemon can take the state directory.
TEST(DaemonLifecycle, BlockingWorkStillRunningDoesNotKeepAStoppedDaemon) {
  vorn_test::TempDir state, bin;
  const auto started = bin / "census-started";
  {
    std::ofstream script(bin / "docker");
    script << "#!/bin/sh\ncase \"$*\" in\n  *\"system df\"*) : > '" << started.string()
           << "'; exec sleep 60;;\nesac\nexit 1\n";
  }
  std::filesystem::permissions(bin / "docker", std::filesystem::perms::owner_all);
  const std::string path = bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  DaemonProcess daemon(state.path(), Entry::Verb, {}, [&] { return ::setenv("PATH", path.c_str(), 1) == 0; });
  ASSERT_TRUE(answers_within(state.path(), kStartLimit)) << daemon.err();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(started)) << "the maintenance pass did not start\n" << daemon.err();

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(Client(state.path()).shutdown_and_wait(30s)));
  EXPECT_EQ(daemon.wait_within(40s), 0) << daemon.err();
  // Awaited, the pass would have held the process until its census read
  // gave up, 30 s after it began.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  EXPECT_EQ(daemon.out(), "daemon stopped\n");
  DaemonProcess next(state.path(), Entry::QuietService);
  ASSERT_TRUE(answers_within(state.path(), kStartLimit)) << next.err();
  ASSERT_TRUE(run(Client(state.path()).shutdown_and_wait(30s)));
  EXPECT_EQ(next.wait(), 0);
}

TEST(DaemonLifecycle, SomethingElseAtTheSocketPathIsLeftAndRefused) {
  vorn_test::TempDir state;
  ::chmod(state.path().c_str(), 0700);
  // The endpoint's name depends on the registry file, whose absence is the
  // same before and after start-up only for the path, which is what matters.
  const auto path = transport::endpoint(state.path())->address;
  std::ofstream(path) << "not a socket";
  DaemonProcess daemon(state.path(), Entry::QuietService);
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_NE(daemon.err().find("EndpointOccupied"), std::string::npos) << daemon.err();
  EXPECT_EQ(read_file(path), "not a socket");
}

// Start-ups that cannot go on say what they were doing, on which path and
// what the user can do, within moments, and change nothing they refused.
TEST(DaemonStartup, RefusalsNameTheStepThePathAndTheWayOut) {
  namespace stdfs = std::filesystem;
  vorn_test::TempDir base;
  constexpr std::string_view kPrepare = "preparing the state directory";
  constexpr std::string_view kChecking = "checking the registry";
  struct Case {
    const char* name;
    std::function<bool(const stdfs::path& state)> make;
    std::string_view step;
    bool names_registry;  // else the state directory
    const char* says;
  };
  auto dir_with_mode = [](mode_t mode) {
    return [mode](const stdfs::path& state) { return stdfs::create_directory(state) && ::chmod(state.c_str(), mode) == 0; };
  };
  auto with_registry = [](const std::function<bool(const stdfs::path&)>& make_it) {
    return [make_it](const stdfs::path& state) {
      return stdfs::create_directory(state) && ::chmod(state.c_str(), 0700) == 0 && make_it(state / "registry.sqlite3");
    };
  };
  const Case cases[] = {
      {"shared", dir_with_mode(01777), kPrepare, false, "sticky bit"},
      {"open", dir_with_mode(0777), kPrepare, false, "every user may write to it"},
      {"open-parent/state",
       [](const stdfs::path& state) {
         return stdfs::create_directory(state.parent_path()) && ::chmod(state.parent_path().c_str(), 0777) == 0 &&
                stdfs::create_directory(state) && ::chmod(state.c_str(), 0700) == 0;
       },
       kPrepare, false, "above it, which has no sticky bit"},
      {"foreign",
       [](const stdfs::path& state) {
         auto other = vorn_test::other_user();
         return other && stdfs::create_directory(state) && ::chown(state.c_str(), *other, *other) == 0;
       },
       kPrepare, false, "owned by user 65534"},
      {"dangling", [](const stdfs::path& state) { return ::symlink("nowhere", state.c_str()) == 0; }, kPrepare, false,
       "link to nothing"},
      {"fifo", with_registry([](const stdfs::path& r) { return ::mkfifo(r.c_str(), 0600) == 0; }), kChecking, true,
       "is not a regular file"},
      {"directory", with_registry([](const stdfs::path& r) { return stdfs::create_directory(r); }), kChecking, true,
       "is not a regular file"},
  };
  for (const auto& c : cases) {
    const auto state = base.path() / c.name;
    if (!c.make(state)) {
      EXPECT_FALSE(vorn_test::other_user()) << c.name << " could not be made";
      continue;  // another user's directory needs root
    }
    struct stat before {};
    ::lstat(state.c_str(), &before);
    DaemonProcess daemon(state, Entry::Verb);
    ASSERT_EQ(daemon.wait_within(20s), 1) << c.name << ": " << daemon.err();
    const auto named = c.names_registry ? state / "registry.sqlite3" : state;
    EXPECT_NE(daemon.err().find(fmt::format("vorn daemon serve: start-up failed while {} {}", c.step, named.string())),
              std::string::npos)
        << c.name << ": " << daemon.err();
    EXPECT_NE(daemon.err().find(c.says), std::string::npos) << c.name << ": " << daemon.err();
    struct stat after {};
    ::lstat(state.c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    if (!c.names_registry && stdfs::is_directory(state)) {
      EXPECT_TRUE(stdfs::is_empty(state)) << c.name;
    }
    EXPECT_FALSE(stdfs::exists(base.path() / "nowhere")) << c.name;
  }
}

// Two first starts at once: one serves, the other says that another daemon
// took the state directory, whichever step it lost at.
TEST(DaemonStartup, TheLoserOfTwoSimultaneousFirstStartsSaysWhy) {
  for (int round = 0; round < 3; ++round) {
    vorn_test::TempDir base;
    const auto state = base.path() / "state";
    DaemonProcess a(state, Entry::QuietService);
    DaemonProcess b(state, Entry::QuietService);
    ASSERT_TRUE(answers_within(state, kStartLimit)) << a.err() << b.err();
    ASSERT_TRUE(run(Client(state).shutdown_and_wait(30s)));
    const int status_a = a.wait_within(30s);
    const int status_b = b.wait_within(30s);
    ASSERT_EQ(std::min(status_a, status_b), 0) << a.err() << b.err();
    const std::string loser = status_a == 0 ? b.err() : a.err();
    if (std::max(status_a, status_b) == 0) continue;  // the second start came after the first's shutdown
    EXPECT_NE(loser.find("vorn daemon serve: start-up failed while"), std::string::npos) << loser;
    EXPECT_NE(loser.find("another daemon"), std::string::npos) << loser;
  }
}

// What a first start killed in its first moments left beside the registry
// is removed by the next start.
TEST(DaemonStartup, LeftoversOfAKilledFirstStartAreSwept) {
  vorn_test::TempDir state;
  ::chmod(state.path().c_str(), 0700);
  const std::string leftovers[] = {".registry.sqlite3.creating-K1lled", ".registry.sqlite3.creating-K1lled-journal",
                                   ".registry.sqlite3.creating-K1lled-wal"};
  for (const auto& name : leftovers) std::ofstream(state / name) << "x";
  DaemonProcess daemon(state.path(), Entry::QuietService);
  ASSERT_TRUE(answers_within(state.path(), kStartLimit)) << daemon.err();
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(state / name)) << name;
  ASSERT_TRUE(run(Client(state.path()).shutdown_and_wait(30s)));
  EXPECT_EQ(daemon.wait(), 0);
}

// A state path too long for a socket puts it in the user's own cache
// folder, "~/.cache/vorn-<uid>", not under /tmp: there another user could
// make the folder first, and the sticky /tmp would keep it there. With that
// old name planted by another user the daemon starts and answers; a cache
// folder that is not the user's own is refused with its name, owner and the
// way out. Each runs in a mount namespace of its own, with a tmpfs on /tmp
// (and on the cache folder for the refusal), so nothing real is planted.
TEST(DaemonStartup, ALongStatePathsSocketIsInTheUsersCacheFolderNotTmp) {
  auto other = vorn_test::other_user();
  if (!other) GTEST_SKIP() << "making a directory of another user needs root";
  if (!vorn_test::private_mounts_available()) GTEST_SKIP() << "no private mount namespace and tmpfs here";
  const std::filesystem::path cache = hosket_api::platform::fs::account_cache_dir();
  ASSERT_FALSE(cache.empty());
  std::filesystem::create_directories(cache);
  const std::string uid = std::to_string(::geteuid());
  const std::string planted = "/tmp/vorn-" + uid;
  // Outside /tmp, so that this process sees the state directory as the
  // daemon in its namespace does.
  std::string base_template = (cache.parent_path() / "vorn-test-sock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base_template.data()), nullptr);
  const std::filesystem::path base = base_template;
  struct Remove {
    std::filesystem::path dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{base};
  const std::filesystem::path state = base / std::string(110, 's') / "state";
  std::filesystem::create_directories(state.parent_path());
  {
    DaemonProcess daemon(state, Entry::QuietService, {}, [&] {
      return vorn_test::enter_private_mount_namespace() && vorn_test::mount_tmpfs("/tmp", 4 << 20, "1777") &&
             ::mkdir(planted.c_str(), 0700) == 0 && ::chown(planted.c_str(), *other, *other) == 0;
    });
    ASSERT_TRUE(answers_within(state, kStartLimit)) << daemon.err();
    auto endpoint = transport::endpoint(state);
    ASSERT_TRUE(endpoint);
    EXPECT_TRUE(endpoint->address.starts_with((cache / ("vorn-" + uid)).string() + "/")) << endpoint->address;
    ASSERT_TRUE(run(Client(state).shutdown_and_wait(30s)));
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }
  const std::string own = (cache / ("vorn-" + uid)).string();
  const std::filesystem::path tmp_state = "/tmp/" + std::string(120, 's') + "/state";
  DaemonProcess refused(tmp_state, Entry::QuietService, {}, [&] {
    return vorn_test::enter_private_mount_namespace() && vorn_test::mount_tmpfs("/tmp", 4 << 20, "1777") &&
           vorn_test::mount_tmpfs(cache, 4 << 20, "0700") && ::mkdir(own.c_str(), 0700) == 0 &&
           ::chown(own.c_str(), *other, *other) == 0;
  });
  ASSERT_EQ(refused.wait_within(20s), 1) << refused.err();
  const std::string err = refused.err();
  EXPECT_NE(err.find("start-up failed while binding the socket " + own + "/"), std::string::npos) << err;
  EXPECT_NE(err.find(own + " belongs to user 65534"), std::string::npos) << err;
  EXPECT_NE(err.find("shorter state directory path"), std::string::npos) << err;
}

TEST(DaemonLifecycle, CapacityFlagsAreAppliedOrRefusedWithStatusTwo) {
  vorn_test::TempDir state;
  {
    DaemonProcess refused(state.path(), Entry::Verb, {"--runner-slots", "0"});
    EXPECT_EQ(refused.wait(), 2);
    EXPECT_EQ(refused.err(), "vorn daemon serve: `slots` must be a whole number in 1..=1024\n");
  }
  DaemonProcess daemon(state.path(), Entry::Verb, {"--runner-slots", "3", "--stall-seconds", "0"});
  ASSERT_TRUE(answers_within(state.path(), kStartLimit)) << daemon.err();
  ASSERT_TRUE(run(Client(state.path()).shutdown_and_wait(30s)));
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_NE(daemon.err().find("vorn runners: 3 runner slots x "), std::string::npos) << daemon.err();
  EXPECT_NE(daemon.err().find("stall teardown off"), std::string::npos) << daemon.err();
}

TEST(DaemonServeArguments, OnlyTheStateDirectoryAndTheSixFlagsEachOnce) {
  using Args = std::vector<std::string>;
  auto parsed = parse_daemon_serve_arguments(Args{"--runner-cpus", "1.5", "--state-dir", "/s", "--docker-proxy", "on"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->state_dir, "/s");
  EXPECT_EQ(parsed->capacity, (std::vector<std::pair<std::string, std::string>>{{"cpus", "1.5"},
                                                                                {"docker_proxy", "on"}}));
  for (const Args& bad : {Args{}, Args{"--state-dir"}, Args{"--state-dir", ""}, Args{"--runner-slots", "2"},
                          Args{"--state-dir", "/s", "--state-dir", "/t"},
                          Args{"--state-dir", "/s", "--runner-slots", "1", "--runner-slots", "2"},
                          Args{"--state-dir", "/s", "--json"}, Args{"--state-dir", "/s", "--runner-slots"}}) {
    EXPECT_FALSE(parse_daemon_serve_arguments(bad)) << ::testing::PrintToString(bad);
  }
}

// ---- peers -------------------------------------------------------------------------

TEST(DaemonPeers, AClientOfAnotherUserGetsNoService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  vorn_test::TempDir state;
  DaemonProcess daemon(state.path(), Entry::QuietService);
  ASSERT_TRUE(answers_within(state.path(), kStartLimit)) << daemon.err();
  const auto socket = transport::endpoint(state.path())->address;

  // Runs status as user 65534 and reports which error kind it got.
  auto status_as_nobody = [&]() -> std::string {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      auto got = run(Client(state.path()).status());
      std::string kind = got ? "served" : got.error().is<Error::Io>()           ? "io"
                                      : got.error().is<Error::Unauthorized>() ? "unauthorized"
                                                                              : got.error().display();
      (void)::write(pipe_fds[1], kind.data(), kind.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string kind;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) kind.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    return kind;
  };
  // The owner-only directory and socket keep it out.
  EXPECT_EQ(status_as_nobody(), "io");
  // With the file modes opened, the peer check refuses it.
  ::chmod(state.path().c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
  EXPECT_EQ(status_as_nobody(), "unauthorized");
  ASSERT_TRUE(run(Client(state.path()).status())) << "the owner is still served";
  ASSERT_TRUE(run(Client(state.path()).shutdown_and_wait(30s)));
  EXPECT_EQ(daemon.wait(), 0);
}

// A connection beyond the 32 served at once is neither closed nor reset: it
// waits its turn, and a client's request is answered once a connection ends.
TEST(DaemonPeers, TheThirtyThirdConnectionWaitsItsTurn) {
  vorn_test::TempDir state;
  InProcessDaemon daemon(Service::create(state.path()).with_maintenance_pass({}).with_release_version("r"));
  ASSERT_TRUE(answers_within(state.path(), kStartLimit));
  const auto socket = transport::endpoint(state.path())->address;
  std::vector<int> silent;
  for (std::size_t i = 0; i < kMaxConnectionTasks; ++i) {
    int fd = raw_connect(socket);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  int extra = raw_connect(socket);
  ASSERT_GE(extra, 0);
  pollfd p{extra, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 0) << "the extra connection waits, it is not closed";
  ::close(extra);

  // 40 clients ask meanwhile; two of the 32 go away, then the rest, and
  // every client is answered in turn.
  std::vector<std::expected<std::string, Error>> versions(40, std::unexpected(Error::deadline()));
  std::vector<std::thread> asking;
  for (auto& version : versions) asking.emplace_back([&] { version = run(Client(state.path()).daemon_version()); });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 2; ++i) {
    ::close(silent.back());
    silent.pop_back();
  }
  std::this_thread::sleep_for(200ms);
  for (int fd : silent) ::close(fd);
  for (auto& t : asking) t.join();
  for (const auto& version : versions) {
    ASSERT_TRUE(version) << version.error().display();
    EXPECT_EQ(*version, "r");
  }
  auto stopped = run(Client(state.path()).shutdown_and_wait(30s));
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_TRUE(daemon.join());
}

TEST(DaemonMaintenance, TheFirstPassRunsAtStartAndShutdownDoesNotWaitForThePeriod) {
  vorn_test::TempDir state;
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto started = std::chrono::steady_clock::now();
  InProcessDaemon daemon(Service::create(state.path())
                             .with_runner_sweep({})
                             .with_maintenance_pass([passes](const std::filesystem::path&) { ++*passes; }));
  ASSERT_TRUE(answers_within(state.path(), kStartLimit));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (passes->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(passes->load(), 1);
  auto version = run(Client(state.path()).daemon_version());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "") << "no release given";
  ASSERT_TRUE(run(Client(state.path()).shutdown_and_wait(30s)));
  EXPECT_TRUE(daemon.join());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(passes->load(), 1);
}

// ---- start-up order -------------------------------------------------------------------

// What the start-up steps left behind, in the order they ran, recorded by
// stand-ins for the sweep, the CI side and the maintenance pass. Manifest
// recovery is seen by its own trace: a recovery contract that cannot be
// read gives one "manifest.recovery.refused_contract" event in the registry.
class StartupTrace {
 public:
  void add(std::string step) {
    std::lock_guard lock(m_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(m_);
    return steps_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> steps_;
};

constexpr std::string_view kRefusedContract = "manifest.recovery.refused_contract";

// The events of recovery's refusal, read from the registry file beside the
// daemon that writes it.
std::int64_t refused_contracts(const std::filesystem::path& state_dir) {
  namespace sq = hosket_api::sqlite;
  auto db = sq::Connection::open_read_only_with_busy_timeout(state_dir / "registry.sqlite3", 5s);
  if (!db) return -1;
  const sq::Value kind{std::string(kRefusedContract)};
  auto rows = db->query("SELECT count(*) FROM events WHERE kind = ?", std::span(&kind, 1), 1, 4096);
  if (!rows || rows->size() != 1 || rows->front().empty()) return -1;
  const auto* count = std::get_if<std::int64_t>(&rows->front().front());
  return count ? *count : -1;
}

// The CI side's stand-in: at its start and when its spares are closed it
// asks the registry actor for the recovery events, which also shows that
// the actor serves then.
class RecordingCi : public dispatch::CiPort {
 public:
  // `refusal`, when given, is what the check of the engine manifests says.
  RecordingCi(std::shared_ptr<StartupTrace> trace, std::filesystem::path state_dir,
              std::optional<std::string> refusal = std::nullopt)
      : trace_(std::move(trace)), state_dir_(std::move(state_dir)), refusal_(std::move(refusal)) {}
  std::expected<void, std::string> load_manifests() override {
    const auto endpoint = transport::endpoint(state_dir_);
    std::error_code ec;
    const bool bound = endpoint && std::filesystem::exists(std::filesystem::symlink_status(endpoint->address, ec));
    trace_->add(bound ? "manifests: socket bound" : "manifests: no socket yet");
    if (refusal_) return std::unexpected(*refusal_);
    return {};
  }
  ae::Async<std::expected<void, std::string>> start(const registry_api::RegistryActor& registry, std::string,
                                                ae::CancellationToken) override {
    registry_ = registry;
    trace_->add("ci start: " + co_await recovery_seen());
    co_return std::expected<void, std::string>{};
  }
  ae::Async<void> close_engines() override { trace_->add("close spares: " + co_await recovery_seen()); }

 private:
  ae::Async<std::string> recovery_seen() {
    auto page = co_await registry_->setup_ensure_events(0, 64);
    if (!page) co_return "registry actor did not answer";
    const bool seen = std::ranges::any_of(page->events, [](const auto& e) { return e.kind == kRefusedContract; });
    co_return seen ? "recovery has run" : "recovery has not run";
  }
  std::shared_ptr<StartupTrace> trace_;
  std::filesystem::path state_dir_;
  std::optional<std::string> refusal_;
  std::optional<registry_api::RegistryActor> registry_;
};

// The engine manifests are checked once the registry is open and before
// the socket exists; the steps after run in this order: the sweep of earlier
// runs, the CI side's start (act engine recovery and the CI runtime) with
// the registry actor serving, manifest start-up recovery, the maintenance
// pass; at shutdown the spares close while the registry actor still serves.
TEST(DaemonStartup, TheStepsAfterTheRegistryRunInTheirOrder) {
  vorn_test::TempDir state;
  {
    auto seeded = vorn_registry::Registry::create_writer(state / "registry.sqlite3",
                                                         "6f1c3a52-8d4e-4b7a-9c21-0e5f6a7b8c9d");
    ASSERT_TRUE(seeded) << seeded.error().display();
    auto tx = seeded->begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->append_event("manifest.recovery.contract", "not a recovery contract", 1.0));
    ASSERT_TRUE(std::move(*tx).commit());
  }
  auto trace = std::make_shared<StartupTrace>();
  auto passes = std::make_shared<std::atomic<int>>(0);
  InProcessDaemon daemon(
      Service::create(state.path())
          .with_runner_sweep([trace](runners::Runners&) { trace->add("sweep"); })
          .with_ci(std::make_shared<RecordingCi>(trace, state.path()))
          .with_maintenance_pass([trace, passes](const std::filesystem::path& dir) {
            trace->add(fmt::format("maintenance: {} refusal(s) of recovery", refused_contracts(dir)));
            ++*passes;
          }));
  ASSERT_TRUE(answers_within(state.path(), kStartLimit));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (passes->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(run(Client(state.path()).shutdown_and_wait(30s)));
  EXPECT_TRUE(daemon.join());
  auto steps = trace->steps();
  ASSERT_GE(steps.size(), 5u) << fmt::format("{}", fmt::join(steps, " | "));
  EXPECT_EQ(std::vector(steps.begin(), steps.begin() + 4),
            (std::vector<std::string>{"manifests: no socket yet", "sweep", "ci start: recovery has not run",
                                      "maintenance: 1 refusal(s) of recovery"}));
  // The shutdown request closes them as well as the shutdown itself does.
  for (auto it = steps.begin() + 4; it != steps.end(); ++it) EXPECT_EQ(*it, "close spares: recovery has run");
}

// Refused engine manifests end the start with their text as an I/O error:
// no socket was bound, nothing after ran, and the registry is free again.
TEST(DaemonStartup, RefusedEngineManifestsEndTheStartBeforeTheSocket) {
  vorn_test::TempDir state;
  ::chmod(state.path().c_str(), 0700);
  auto trace = std::make_shared<StartupTrace>();
  InProcessDaemon daemon(Service::create(state.path())
                             .with_runner_sweep([trace](runners::Runners&) { trace->add("sweep"); })
                             .with_ci(std::make_shared<RecordingCi>(trace, state.path(), "engine manifest refused")));
  const auto result = daemon.join();
  ASSERT_FALSE(result);
  const auto* io = result.error().get<Error::Io>();
  ASSERT_NE(io, nullptr) << result.error().display();
  EXPECT_EQ(io->error.kind, vorn_base::IoErrorKind::Other);
  EXPECT_EQ(io->error.text(), "engine manifest refused");
  EXPECT_EQ(trace->steps(), std::vector<std::string>{"manifests: no socket yet"});
  EXPECT_FALSE(std::filesystem::exists(transport::endpoint(state.path())->address));
  EXPECT_TRUE(vorn_registry::Registry::open_writer(state / "registry.sqlite3"));
}

// ---- the job actor -------------------------------------------------------------------

TEST(ServiceJobs, TheJobActorAnswersTheViewAndRefusesAnUnknownJob) {
  vorn_test::TempDir state;
  InProcessDaemon daemon(Service::create(state.path()).with_maintenance_pass({}).with_runner_sweep({}));
  ASSERT_TRUE(answers_within(state.path(), kStartLimit));
  Client client(state.path());
  auto view = run(client.jobs());
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_TRUE(view->is_object() || view->is_array()) << view->dump();
  auto unknown = run(client.job_status(12345));
  ASSERT_FALSE(unknown) << "no job 12345 was submitted";
  // The handler's failure reply, which the client reads as no status reply.
  EXPECT_TRUE(unknown.error().is<Error::Protocol>()) << unknown.error().display();
  auto stopped = run(client.shutdown_and_wait(30s));
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_TRUE(daemon.join());
}

// ---- state directory ------------------------------------------------------------------

TEST(StateDir, FlagThenVariablesThenHome) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::optional<std::filesystem::path> given;
    Env env;
    std::filesystem::path expected;
  } cases[] = {
      {"/flag", {{"VORN_STATE_DIR", "/v"}}, "/flag"},
      {std::nullopt, {{"VORN_STATE_DIR", "/v"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/v"},
      {std::nullopt, {{"VORN_STATE_DIR", ""}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x/vorn"},
      {std::nullopt, {{"HOME", "/h"}}, "/h/.local/state/vorn"},
      {std::nullopt, {{"VORN_STATE_DIR", ""}, {"XDG_STATE_HOME", ""}, {"HOME", ""}}, "vorn"},
      {std::nullopt, {{"VORN_STATE_DIR", ""}, {"HOME", ""}}, ".local/state/vorn"},
      {std::nullopt, {}, "./.local/state/vorn"},
      {"", {{"HOME", "/h"}}, "/h/.local/state/vorn"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(state_dir::resolve(c.given, env), c.expected);
  }
}

// ---- the sweep ---------------------------------------------------------------------------

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = "vorn-sweep-" + std::to_string(::getpid()) + "-";
    ledger_ = runners::Runners::create(state_.path(), RunnerCapacity::defaults(2));
  }
  void TearDown() override {
    // Everything this test made carries the test label.
    vorn_test::shell("docker ps -aq --filter label=vorn-test=" + prefix_ + " | xargs -r docker rm -f >/dev/null 2>&1");
    vorn_test::shell("docker volume ls -q --filter label=vorn-test=" + prefix_ +
                     " | xargs -r docker volume rm -f >/dev/null 2>&1");
  }
  std::string run_id(int n) const { return ledger_->state_identity() + "-t" + std::to_string(::getpid()) + "-" + std::to_string(n); }
  std::string labels(const std::string& run, const std::string& daemon) const {
    return "--label vorn-test=" + prefix_ + " --label com.brannoc.vorn.run=" + run +
           " --label com.brannoc.vorn.daemon=" + daemon;
  }
  void write_ledger(const std::vector<runners::RunRecord>& records) {
    std::filesystem::create_directories(ledger_->ledger_path().parent_path());
    std::ofstream(ledger_->ledger_path()) << runners::ledger_text(records);
  }
  runners::RunRecord record(std::uint64_t job, const std::string& run, std::optional<std::string> container) {
    runners::RunRecord r;
    r.job_id = job;
    r.run = run;
    r.workspace = "/ws";
    r.stack = "app";
    r.task = "test";
    r.container = std::move(container);
    return r;
  }
  std::vector<std::string> sweep(const runner_sweep::SweepDocker* docker) {
    return runner_sweep::reap_orphaned_runs(*ledger_, docker, [](const std::string&) {});
  }

  vorn_test::TempDir state_;
  std::string prefix_;
  std::shared_ptr<runners::Runners> ledger_;
};

TEST_F(Sweep, TheScriptIsTheFixedText) { EXPECT_EQ(runner_sweep::kProcessEndingScript.size(), 493u); }

TEST_F(Sweep, ScriptCountsTakeTheFirstWordOfEachKind) {
  EXPECT_EQ(runner_sweep::script_counts("signalled=2 left=0\n"), (std::pair<std::string, std::string>{"2", "0"}));
  EXPECT_EQ(runner_sweep::script_counts("noise left=1 left=5"), (std::pair<std::string, std::string>{"?", "1"}));
  EXPECT_EQ(runner_sweep::script_counts(""), (std::pair<std::string, std::string>{"?", "?"}));
}

TEST_F(Sweep, WithoutDockerTheTeardownIsReportedAsSkippedAndTheLedgerCleared) {
  write_ledger({record(4, run_id(1), std::nullopt), record(5, run_id(2), "c1")});
  auto lines = sweep(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "reaped orphaned job 4 (app test in /ws): teardown skipped: no Docker API socket");
  EXPECT_EQ(lines[1],
            "reaped orphaned job 5 (app test in /ws): its container was not running; "
            "teardown skipped: no Docker API socket");
  EXPECT_EQ(read_file(ledger_->ledger_path()), runners::ledger_text({}));
}

// The processes are ended in the container whose labels were checked, by its
// full identity: a container that took the recorded name after the check
// is not the one the script runs in.
TEST_F(Sweep, TheProcessesAreEndedInTheContainerThatWasChecked) {
  struct Checked final : runner_sweep::SweepDocker {
    std::string identity, run;
    mutable std::vector<std::string> ended;
    std::optional<runner_sweep::InspectedContainer> inspect_container(const std::string&) const override {
      return runner_sweep::InspectedContainer{std::string(64, 'a'),
                                             {{std::string(runners::kRunLabel), run},
                                              {std::string(runners::kDaemonLabel), identity}}};
    }
    std::optional<std::string> end_processes(const std::string& id) const override {
      ended.push_back(id);
      return "signalled=1 left=0";
    }
    vorn_engine::Teardown teardown(const std::string&, const std::string&) const override { return {}; }
  } docker;
  docker.identity = ledger_->state_identity();
  docker.run = run_id(1);
  write_ledger({record(7, run_id(1), "c7")});
  const auto lines = sweep(&docker);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("reaped orphaned job 7 (app test in /ws): signalled 1 task process(es), 0 still "
                                   "running; "))
      << lines[0];
  EXPECT_EQ(docker.ended, std::vector<std::string>{std::string(64, 'a')});
}

TEST_F(Sweep, NoLedgerFileStillWritesAnEmptyOne) {
  EXPECT_TRUE(sweep(nullptr).empty());
  EXPECT_EQ(read_file(ledger_->ledger_path()), runners::ledger_text({}));
}

TEST_F(Sweep, OrphanedAndStrayRunsAreEndedAndRemovedOnlyWhenTheyAreOurs) {
  VORN_REQUIRE_DOCKER();
  auto docker = runner_sweep::docker_from_environment();
  ASSERT_TRUE(docker) << "no Docker API socket";
  const std::string identity = ledger_->state_identity();
  const std::string image = vorn_test::test_image();
  const std::string ours = prefix_ + "ours", foreign = prefix_ + "foreign";
  const std::string run_ours = run_id(1), run_gone = run_id(2), run_foreign = run_id(3), run_stray = run_id(4),
                    run_other_state = run_id(5);

  // A run's container with two task processes beside its idle keeper.
  ASSERT_EQ(vorn_test::shell("docker run -d --name " + ours + " " + labels(run_ours, identity) + " " + image +
                             " sleep 3600 >/dev/null"),
            0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(vorn_test::shell("docker exec -d " + ours + " sleep 1000"), 0);
  // A container under the recorded name that belongs to another state directory.
  ASSERT_EQ(vorn_test::shell("docker run -d --name " + foreign + " " + labels(run_foreign, "0000000000000000") +
                             " " + image + " sleep 3600 >/dev/null"),
            0);
  // A volume of the run whose container is already gone, a stray run's
  // volume, and one with our run label under another daemon label.
  ASSERT_EQ(vorn_test::shell("docker volume create " + labels(run_gone, identity) + " " + prefix_ + "gone >/dev/null"), 0);
  ASSERT_EQ(vorn_test::shell("docker volume create " + labels(run_stray, identity) + " " + prefix_ + "stray >/dev/null"), 0);
  ASSERT_EQ(vorn_test::shell("docker volume create " + labels(run_other_state, "ffffffffffffffff") + " " + prefix_ +
                             "other >/dev/null"),
            0);
  write_ledger({record(1, run_ours, ours), record(2, run_gone, prefix_ + "missing"), record(3, run_foreign, foreign)});

  auto lines = sweep(docker.get());
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "reaped orphaned job 1 (app test in /ws): signalled 2 task process(es), 0 still running; "
                      "removed 1 container(s), 0 network(s), 0 volume(s)");
  EXPECT_EQ(lines[1], "reaped orphaned job 2 (app test in /ws): its container was not running; "
                      "removed 0 container(s), 0 network(s), 1 volume(s)");
  EXPECT_EQ(lines[2], "reaped orphaned job 3 (app test in /ws): its container " + foreign +
                          " does not carry this run's labels, so it was left alone; "
                          "removed 0 container(s), 0 network(s), 0 volume(s)");
  EXPECT_EQ(lines[3], "reaped stray run " + run_stray + ": removed 0 container(s), 0 network(s), 1 volume(s)");

  std::string left;
  vorn_test::shell("docker ps -a --format '{{.Names}}' --filter label=vorn-test=" + prefix_, &left);
  EXPECT_EQ(left, foreign + "\n");
  left.clear();
  vorn_test::shell("docker volume ls -q --filter label=vorn-test=" + prefix_, &left);
  EXPECT_EQ(left, prefix_ + "other\n");
  EXPECT_EQ(read_file(ledger_->ledger_path()), runners::ledger_text({}));
}

}  // namespace
}  // namespace vorn_service
