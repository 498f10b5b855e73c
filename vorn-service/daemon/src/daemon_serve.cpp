#include "vorn_service/daemon_serve.hpp"

#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/platform/fs.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_registry/writer_lock_probe.hpp"
#include "vorn_service/capacity.hpp"
#include "vorn_service/process_hold.hpp"
#include "vorn_service/state_dir.hpp"
#include "vorn_service/service.hpp"

namespace vorn_service {

namespace ae = hosket_api::async_engine;

namespace {

struct CapacityFlag {
  std::string_view flag;
  std::string_view key;
};
constexpr CapacityFlag kCapacityFlags[] = {
    {"--runner-slots", "slots"},          {"--runner-cpus", "cpus"},
    {"--runner-memory", "memory"},        {"--control-slots", "control_slots"},
    {"--stall-seconds", "stall_seconds"}, {"--docker-proxy", "docker_proxy"},
};

constexpr int kExitFailure = 1;
// How long a start waits for a daemon of the same state directory that is
// ending, and how often it looks.
constexpr std::chrono::seconds kEndingDaemonWait{30};
constexpr std::chrono::milliseconds kEndingDaemonPoll{50};
// How long the end of the process waits for blocking work that shutdown
// does not await; well inside the wait of 'daemon stop'.
constexpr std::chrono::seconds kBlockingWorkEndLimit{5};
constexpr int kExitUsage = 2;

void fail_line(std::string_view text) {
  std::fputs(fmt::format("vorn daemon serve: {}\n", text).c_str(), stderr);
}

// The process's hold on the state directory (none when the directory cannot
// be prepared: the start-up then reports that itself). A holder whose
// registry is still open is a running daemon: the start-up goes on and
// fails on its registry as a second daemon should. A holder that has let
// its registry go is a daemon that is ending; it is waited for, a bounded
// time.
std::expected<std::optional<hosket_api::platform::fs::OwnedFileLock>, std::string> hold_state_directory(
    const std::filesystem::path& state_dir) {
  namespace pfs = hosket_api::platform::fs;
  if (!pfs::ensure_owner_private_directory(state_dir)) return std::optional<pfs::OwnedFileLock>{};
  const auto give_up = std::chrono::steady_clock::now() + kEndingDaemonWait;
  for (;;) {
    auto hold = process_hold::try_hold(state_dir);
    if (!hold) return std::unexpected(fmt::format("cannot lock the state directory {}: {}", state_dir.string(), hold.error().text()));
    if (*hold) return std::move(*hold);
    const auto registry = state_dir / std::string(kRegistryFileName);
    std::error_code ec;
    if (std::filesystem::exists(registry, ec)) {
      // Only looked at, never taken: a daemon that holds the directory and
      // is just opening its registry must not find the lock taken by this
      // look, or it would give up its own start.
      auto writer = vorn_registry::writer_lock_held(registry);
      if (!writer) {
        // No lock table to read here: take the lock for a moment instead.
        auto taken = vorn_registry::acquire_writer_lock(registry);
        writer = !taken && taken.error().kind == vorn_registry::ErrorKind::WriterAlreadyHeld;
      }
      if (*writer) return std::optional<pfs::OwnedFileLock>{};
    }
    if (std::chrono::steady_clock::now() >= give_up)
      return std::unexpected(fmt::format(
          "a daemon that is stopping still holds the state directory {}; start again once it has ended",
          state_dir.string()));
    std::this_thread::sleep_for(kEndingDaemonPoll);
  }
}

// SIGTERM, what a service manager sends to stop the daemon (and what a
// logout or a machine shutdown sends to every process), asks for the same
// orderly shutdown as `vorn daemon stop`: connections drain, the CI spares
// are retired, the actors stop and the registry is closed. The handler only
// writes a byte to a pipe; a thread of the watch reads it and cancels the
// service's shutdown source. A second SIGTERM changes nothing more.
std::atomic<int> g_termination_pipe{-1};

extern "C" void on_termination(int) {
  const int saved = errno;
  const int fd = g_termination_pipe.load();
  if (fd >= 0) (void)!::write(fd, "t", 1);
  errno = saved;
}

class TerminationWatch {
 public:
  explicit TerminationWatch(ae::CancellationSource shutdown) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
    thread_ = std::thread([fd = read_end_, shutdown = std::move(shutdown)] {
      char byte = 0;
      for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte != 't') return;
        shutdown.cancel();
      }
    });
    g_termination_pipe.store(write_end_);
    struct sigaction action {};
    action.sa_handler = on_termination;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGTERM, &action, &previous_) == 0;
  }
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;
  ~TerminationWatch() {
    if (installed_) ::sigaction(SIGTERM, &previous_, nullptr);
    g_termination_pipe.store(-1);
    if (thread_.joinable()) {
      (void)!::write(write_end_, "q", 1);
      thread_.join();
    }
    for (int fd : {read_end_, write_end_})
      if (fd >= 0) ::close(fd);
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  std::thread thread_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

// Ending the runtime waits for the blocking work still running. Shutdown
// awaits what must finish (connections, jobs, the registry's last writes)
// before serve returns; what it does not await (a CI run's file work, whose
// record the next start closes, or a maintenance pass) is given a bounded
// time, and whatever still runs then ends with the process, so the daemon
// is gone soon after it said so and its state directory is free again.
void end_runtime_within(ae::Runtime runtime, std::chrono::seconds limit, int status) {
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread ender([rt = std::move(runtime), &ended]() mutable {
    { auto ending = std::move(rt); }
    ended.set_value();
  });
  if (done.wait_for(limit) == std::future_status::ready) {
    ender.join();
    return;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

std::optional<DaemonServeOptions> parse_daemon_serve_arguments(std::span<const std::string> args) {
  DaemonServeOptions options;
  bool have_state_dir = false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return std::nullopt;  // a flag without its value
    const std::string& value = args[i + 1];
    if (flag == "--state-dir") {
      if (have_state_dir || value.empty()) return std::nullopt;
      options.state_dir = value;
      have_state_dir = true;
      continue;
    }
    const CapacityFlag* known = nullptr;
    for (const auto& f : kCapacityFlags)
      if (flag == f.flag) known = &f;
    if (!known) return std::nullopt;
    for (const auto& [key, v] : options.capacity)
      if (key == known->key) return std::nullopt;  // given twice
    options.capacity.emplace_back(std::string(known->key), value);
  }
  if (!have_state_dir) return std::nullopt;
  return options;
}

int run_daemon_serve(std::span<const std::string> args_after_serve, std::shared_ptr<dispatch::CiPort> ci) {
#if defined(__GLIBC__)
  // Few heaps for all threads, set before any of them starts: the daemon's
  // threads mostly wait, and an arena of its own for each thread of the
  // blocking pool keeps its pages long after the work that used them. Four,
  // so that the threads reading the stored runs at start do not queue for
  // one heap.
  (void)::mallopt(M_ARENA_MAX, 4);
#endif
  // A client that goes away mid-reply must be an I/O error, not the end of
  // the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_daemon_serve_arguments(args_after_serve);
  if (!options) return kExitUsage;

  // Declared before the runtime, so it is released only after the runtime
  // has ended every task and blocking job.
  std::optional<hosket_api::platform::fs::OwnedFileLock> hold;
  if (auto held = hold_state_directory(options->state_dir); !held) {
    fail_line(held.error());
    return kExitFailure;
  } else {
    hold = std::move(*held);
  }

  auto runtime = ae::RuntimeBuilder::multi_thread().worker_threads(kDaemonWorkerThreads).enable_drivers().build();
  if (!runtime) {
    fail_line(runtime.error().text());
    return kExitFailure;
  }

  auto service = Service::create(options->state_dir).with_release_version(VORN_RELEASE);
  if (!options->capacity.empty()) {
    auto capacity = RunnerCapacity::load(options->state_dir);
    if (!capacity) {
      fail_line(capacity.error());
      return kExitUsage;
    }
    for (const auto& [key, value] : options->capacity) {
      if (auto set = capacity->set(key, value); !set) {
        fail_line(set.error());
        return kExitUsage;
      }
    }
    service = std::move(service).with_capacity(*capacity);
  }
  if (ci) service = std::move(service).with_ci(std::move(ci));

  auto served = [&] {
    const TerminationWatch termination(service.shutdown_source());
    return runtime->block_on(std::move(service).serve());
  }();
  if (!served) {
    fail_line(served.error().display());
    end_runtime_within(std::move(*runtime), kBlockingWorkEndLimit, kExitFailure);
    return kExitFailure;
  }
  std::fputs("daemon stopped\n", stdout);
  std::fflush(stdout);
  end_runtime_within(std::move(*runtime), kBlockingWorkEndLimit, 0);
  return 0;
}

}  // namespace vorn_service
