#pragma once
// Runs the real `vorn` program as a child, the way a person runs it: given
// arguments, extra or removed environment variables and standard input, it
// returns the exit status and both outputs. Also a small daemon stand-in that
// speaks the real protocol on a state directory's socket, for the answers a
// real daemon cannot be made to give (another release, a scripted job).
//
// g++ 12 at -O2 reports false array-bounds faults on braced argument vectors.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
// Options are given with designated initializers naming only what a test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_service/wire.hpp"

extern char** environ;

namespace cli_test {

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct Options {
  // Set (value) or remove (nullopt) variables of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::optional<std::filesystem::path> cwd;
};

inline std::vector<std::string> environment_with(const Options& o) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : o.env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

inline Ran run_program(const std::string& program, const std::vector<std::string>& args, const Options& o = {}) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_strings = environment_with(o);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The input is small; a child that does not read it gets EPIPE, not us.
  ::signal(SIGPIPE, SIG_IGN);
  if (!o.stdin_text.empty()) (void)!::write(in_pipe[1], o.stdin_text.data(), o.stdin_text.size());
  ::close(in_pipe[1]);
  Ran r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

inline Ran run_vorn(const std::vector<std::string>& args, const Options& o = {}) {
  return run_program(VORN_BIN, args, o);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

inline void write_file(const std::filesystem::path& p, const std::string& text, std::filesystem::perms mode) {
  if (FILE* f = std::fopen(p.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::filesystem::permissions(p, mode);
}

// A daemon stand-in on the socket of a state directory: every request is
// answered by `handler` (nothing: the connection is closed unanswered).
// The requests it saw are kept for the test to look at.
class FakeDaemon {
 public:
  using Handler = std::function<std::optional<vorn_service::wire::ReplyWire>(const vorn_service::wire::Request&)>;

  FakeDaemon(const std::filesystem::path& state_dir, Handler handler)
      : state_(std::make_shared<State>()),
        runtime_(hosket_api::async_engine::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value()) {
    state_->handler = std::move(handler);
    const auto endpoint = vorn_service::transport::endpoint(state_dir).value();
    auto listener = runtime_.block_on(bind(endpoint.address));
    EXPECT_TRUE(listener.has_value());
    task_ = runtime_.spawn(serve(std::move(listener.value()), state_));
  }
  ~FakeDaemon() { task_.abort(); }

  std::vector<vorn_service::wire::Request> requests() const {
    std::lock_guard lock(state_->m);
    return state_->seen;
  }
  std::size_t count(std::uint32_t operation) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.operation() == operation;
    return n;
  }

  // A version reply with the given release.
  static vorn_service::wire::ReplyWire version(const std::string& release) {
    auto r = vorn_service::wire::reply_with_code(vorn_service::wire::code::kVersion);
    r.set_daemon_version(release);
    return r;
  }
  static vorn_service::wire::ReplyWire status_reply() {
    auto r = vorn_service::wire::reply_with_code(vorn_service::wire::code::kStatus);
    r.set_registry_id("11111111-2222-4333-8444-555555555555");
    r.set_schema_version(5);
    r.set_resources(3);
    r.set_leases(1);
    r.set_sessions(2);
    return r;
  }

 private:
  struct State {
    std::mutex m;
    Handler handler;
    std::vector<vorn_service::wire::Request> seen;
  };

  // The listener must be made inside the runtime.
  static hosket_api::async_engine::Async<std::expected<vorn_service::transport::LocalListener, vorn_base::IoError>> bind(
      std::string path) {
    co_return vorn_service::transport::LocalListener::bind_owner_only(path);
  }

  static hosket_api::async_engine::Async<void> serve(vorn_service::transport::LocalListener listener,
                                                     std::shared_ptr<State> state) {
    for (;;) {
      auto accepted = co_await listener.accept();
      if (!accepted) co_return;
      auto stream = std::move(*accepted);
      auto frame = co_await vorn_service::transport::read_frame_within(stream, std::chrono::seconds(3));
      if (!frame) continue;
      auto request = vorn_service::wire::decode_request(frame->payload);
      std::optional<vorn_service::wire::ReplyWire> reply;
      if (request) {
        std::lock_guard lock(state->m);
        state->seen.push_back(*request);
        reply = state->handler(*request);
      } else {
        reply = vorn_service::wire::reply_with_code(vorn_service::wire::code::kFailed);
      }
      if (!reply) {
        { auto unanswered = std::move(stream); }
        continue;
      }
      (void)co_await vorn_service::transport::write_frame(
          stream,
          hosket_api::daemon_frame_v1::DaemonFrame::response_to(*frame, vorn_service::wire::encode_reply(*reply)),
          std::chrono::seconds(3));
    }
  }

  std::shared_ptr<State> state_;
  hosket_api::async_engine::Runtime runtime_;
  hosket_api::async_engine::Task<void> task_;
};

// The real daemon, `vorn daemon serve`, as a child on a state directory, its
// output in a file beside that directory (STATE-daemon.log); ready once it
// answers a ping. Stopped through its socket when the test ends (killed if it
// does not go).
class RealDaemon {
 public:
  explicit RealDaemon(const std::filesystem::path& state_dir, const Options& o = {})
      : state_dir_(state_dir), log_(state_dir.string() + "-daemon.log") {
    const std::string program = VORN_BIN;
    std::vector<std::string> args{program, "daemon", "serve", "--state-dir", state_dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_strings = environment_with(o);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    auto rt = hosket_api::async_engine::RuntimeBuilder::current_thread().enable_drivers().build();
    const vorn_service::client::Client client(state_dir_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (rt->block_on(client.ping())) {
        ready_ = true;
        break;
      }
      ::usleep(50'000);
    }
    EXPECT_TRUE(ready_) << read_file(log_);
  }
  ~RealDaemon() {
    if (pid_ <= 0) return;
    auto rt = hosket_api::async_engine::RuntimeBuilder::current_thread().enable_drivers().build();
    const vorn_service::client::Client client(state_dir_);
    if (!rt || !rt->block_on(client.shutdown_and_wait(std::chrono::seconds(20)))) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RealDaemon(const RealDaemon&) = delete;
  RealDaemon& operator=(const RealDaemon&) = delete;
  bool ready() const { return ready_; }
  std::string log() const { return read_file(log_); }
  // Kills the daemon with SIGKILL, as a crash or the OOM killer would.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path state_dir_, log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace cli_test
