#pragma once
// What the CI tool tests against a real daemon share: the test-only build of
// the program serving a temporary state directory (runners drained where
// runs must stay queued, no spare engine), the real daemon client on a real
// one-worker runtime as the MCP server builds it, git repositories in temp
// dirs, and the test-only `ci-tool` driver run as a child process.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "git_workspace.hpp"
#include "hosket_api/async_engine.hpp"
#include "standin_daemon.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_test/support.hpp"

namespace ci_tools_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the driver: what it printed (without the final newline) and its
// exit status.
struct ToolRun {
  std::string out;
  int status = -1;
  nlohmann::json value() const { return nlohmann::json::parse(out, nullptr, false); }
};

inline std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline ToolRun ci_tool(const fs::path& state, std::string_view name, std::string_view arguments) {
  ToolRun r;
  r.status = vorn_test::shell(std::string(VORN_CI_TOOL_BIN) + " --state-dir " + single_quoted(state.string()) +
                                      " " + single_quoted(name) + " " + single_quoted(arguments) + " 2>&1",
                                  &r.out);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

inline constexpr std::string_view kPassingWorkflow =
    "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo built-it\n";

// A listening socket at the daemon's socket path that takes connections and
// never answers one.
class SilentSocket {
 public:
  explicit SilentSocket(const fs::path& state) {
    auto endpoint = vorn_service::transport::endpoint(state);
    if (!endpoint) return;
    fs::create_directories(state);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (endpoint->address.size() >= sizeof addr.sun_path) return;
    std::copy(endpoint->address.begin(), endpoint->address.end(), addr.sun_path);
    path_ = endpoint->address;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  std::string path_;
  bool ok_ = false;
};

class CiToolsDaemon : public vorn_test::GitWorkspaceTest {
 protected:
  void SetUp() override {
    GitWorkspaceTest::SetUp();
    auto built = hosket_api::async_engine::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
    ASSERT_TRUE(built);
    rt.emplace(std::move(*built));
    // No spare: a resumed runner would otherwise begin one on the Docker engine.
    vorn_test::spit(state.path() / "config.toml", "[engine]\nspares = 0\n");
  }
  void TearDown() override {
    if (daemon) (void)run(client.shutdown_and_wait(10s));
    daemon.reset();
  }
  void start() {
    daemon.emplace(state.path(), log());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run(client.ping())) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the daemon did not answer\n" << vorn_test::read_file(log());
  }
  fs::path log() const { return logs.path() / "daemon.log"; }
  template <class T>
  T run(hosket_api::async_engine::Async<T> op) {
    return rt->block_on(std::move(op));
  }
  ToolRun tool(std::string_view name, std::string_view arguments) { return ci_tool(state.path(), name, arguments); }
  ToolRun tool(std::string_view name, const nlohmann::json& arguments) {
    const std::string text = arguments.dump();
    return ci_tool(state.path(), name, text);
  }

  // A repository with one committed workflow.
  fs::path workflow_repo(const std::string& name = "ws", std::string_view workflow = kPassingWorkflow) {
    const auto ws = repo(name);
    vorn_test::spit(ws / ".github" / "workflows" / "ci.yml", workflow);
    sh(ws, "git add -A && git commit -q -m ci");
    return ws;
  }

  vorn_test::TempDir state;
  vorn_test::TempDir logs;
  std::optional<hosket_api::async_engine::Runtime> rt;
  vorn_service::client::Client client{state.path()};
  std::optional<engine_test::Daemon> daemon;
};

}  // namespace ci_tools_test
