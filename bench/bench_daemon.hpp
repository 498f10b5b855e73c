#pragma once
// What the benchmarks against a real daemon share: the program users run
// (build/bin/vorn) serving a seeded state directory, reached through the
// daemon client on a one-worker runtime, and the loop that times a call and
// its bare baseline in turn.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "timing.hpp"
#include "vorn_service/client.hpp"

extern char** environ;

namespace vorn_bench {

// build/bin/vorn beside the running benchmark's build/bench folder.
inline std::filesystem::path vorn_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vorn";
}

// Starts `vorn daemon serve --state-dir STATE`, its output appended to `log`
// and `path_first`, when given, first on its PATH; its process id, or -1 when
// it could not be started.
inline pid_t spawn_daemon(const std::filesystem::path& vorn, const std::filesystem::path& state,
                          const std::string& log,
                          const std::optional<std::filesystem::path>& path_first = std::nullopt) {
  const std::string exe = vorn.string(), dir = state.string();
  const char* argv[] = {exe.c_str(), "daemon", "serve", "--state-dir", dir.c_str(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (path_first && entry.starts_with("PATH=")) entry = "PATH=" + path_first->string() + ":" + entry.substr(5);
    env_text.push_back(std::move(entry));
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, const_cast<char**>(argv), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reaps a daemon that was asked to shut down. It stops answering as soon as
// it stops accepting, but then still closes its spare CI engines (up to 20 s)
// and stops its actors: a kill before it has exited would leave those
// engines behind. One that has not exited after `limit` is killed.
inline void reap_after_shutdown(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(40)) {
  if (pid <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// `vorn daemon serve --state-dir STATE`, its output appended to `log`, and a
// client of it. Dropping it asks the daemon to shut down and reaps it.
class Daemon {
 public:
  Daemon(const std::filesystem::path& vorn, const std::filesystem::path& state, const std::filesystem::path& log)
      : log_(log.string()), pid_(spawn_daemon(vorn, state, log_)) {
    if (pid_ < 0) return;
    auto runtime = hosket_api::async_engine::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
    if (!runtime) return;
    runtime_.emplace(std::move(*runtime));
    client_.emplace(state);
    // Up to 30 s for a daemon that opens its registry on a loaded machine.
    for (int k = 0; k < 600 && !up_; ++k) {
      up_ = runtime_->block_on(client_->ping()).has_value();
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Daemon() {
    if (up_) (void)runtime_->block_on(client_->shutdown_and_wait(std::chrono::seconds(20)));
    client_.reset();
    runtime_.reset();
    if (up_) {
      reap_after_shutdown(pid_);
    } else if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Whether it answered a ping; runtime() and client() are usable only then.
  bool up() const { return up_; }
  hosket_api::async_engine::Runtime& runtime() { return *runtime_; }
  const vorn_service::client::Client& client() const { return *client_; }
  const std::string& log() const { return log_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::optional<hosket_api::async_engine::Runtime> runtime_;
  std::optional<vorn_service::client::Client> client_;
  bool up_ = false;
};

inline double elapsed_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Times `measured` and `bare` in turn, `calls` times each, after one warm-up
// call of both; the medians in milliseconds, or nothing when a call failed.
struct Medians {
  double measured = 0;
  double bare = 0;
};
inline std::optional<Medians> alternate(int calls, const std::function<bool()>& measured,
                                        const std::function<bool()>& bare) {
  std::vector<double> m, b;
  bool ok = measured() && bare();
  for (int i = 0; i < calls && ok; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ok = measured();
    m.push_back(elapsed_ms(t0));
    t0 = std::chrono::steady_clock::now();
    ok = ok && bare();
    b.push_back(elapsed_ms(t0));
  }
  if (!ok) return std::nullopt;
  return Medians{median_of(std::move(m)), median_of(std::move(b))};
}

}  // namespace vorn_bench
