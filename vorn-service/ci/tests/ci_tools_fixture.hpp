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
#include <string>

#include <nlohmann/json.hpp>

#include "standin_daemon_fixture.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_test/support.hpp"
#include "vorn_test/unix_socket.hpp"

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
    fd_ = vorn_test::listen_unix(endpoint->address);
    ok_ = fd_ >= 0;
    if (ok_) path_ = endpoint->address;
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

// The client's runtime has one worker, as the MCP server builds it.
class CiToolsDaemon : public vorn_test::StandinDaemonTest {
 protected:
  CiToolsDaemon() : StandinDaemonTest(1) {}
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
};

}  // namespace ci_tools_test
