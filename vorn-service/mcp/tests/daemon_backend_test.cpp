// The backend over the daemon client against real peers: the stand-in
// daemon restarted between two calls (no connection is kept), a daemon of
// another local user (the peer check), and a socket that accepts and never
// answers (the client's deadline), each answered with the one daemon text.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "hosket_api/async_engine.hpp"
#include "standin_daemon.hpp"
#include "vorn_service/mcp/backend.hpp"
#include "vorn_service/mcp/call.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_test/support.hpp"
#include "vorn_test/unix_socket.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ae = hosket_api::async_engine;

// `vorn-standin daemon serve` on a state directory, its output dropped;
// killed when dropped.
struct ServingDaemon : engine_test::Daemon {
  explicit ServingDaemon(const std::filesystem::path& state) : engine_test::Daemon(state, "/dev/null") {}
};

// The order of the members matters: the client is built from the path of state, so state must come
// first, and it is destroyed last. This client only watches and stops the daemon; the backend
// under test is made separately in each test.
struct Fixture {
  vorn_test::TempDir state;
  ae::Runtime runtime = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  vorn_service::client::Client client{state.path()};

  // Up to 600 tries with 50 ms between them, so about 30 s of waiting plus the time of the pings
  // themselves.
  bool wait_until_answering() {
    for (int i = 0; i < 600; ++i) {
      if (runtime.block_on(client.ping())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void stop() { (void)runtime.block_on(client.shutdown_and_wait(20s)); }
};

std::string answer_text(const json& result) { return result["content"][0]["text"].get<std::string>(); }

TEST(DaemonBackend, TwoCallsInARowSurviveARestartBetweenThem) {
  Fixture f;
  // Built before any daemon runs and used in all three phases, so the constructor must not need a
  // peer and no call may depend on a connection left by an earlier one.
  const vorn_service::mcp::backend::DaemonBackend backend(f.state.path(), f.runtime);
  std::string registry_id;
  {
    ServingDaemon daemon(f.state.path());
    ASSERT_TRUE(f.wait_until_answering());
    auto status = backend.status();
    ASSERT_TRUE(status) << status.error().display();
    // Kept for the comparison after the restart: the second daemon on the same directory must
    // report the same registry.
    registry_id = status->registry_id;
    f.stop();
  }
  // With nobody listening, status fails, while doctor still succeeds and reports the missing
  // daemon in its value.
  EXPECT_FALSE(backend.status());
  EXPECT_EQ(backend.doctor()->daemon, "unavailable");
  ServingDaemon again(f.state.path());
  ASSERT_TRUE(f.wait_until_answering());
  auto status = backend.status();
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->registry_id, registry_id);
  auto doctor = vorn_service::mcp::call_tool(json{{"name", "vorn_doctor"}}, backend);
  EXPECT_EQ(doctor["isError"], false);
  EXPECT_EQ(doctor["structuredContent"]["daemon"], "ready");
  f.stop();
}

// A listener at the daemon's socket path that accepts and never answers.
class Listener {
 public:
  // An early return leaves ok_ false and path_ empty, so the destructor has nothing to close or
  // unlink. The path is stored before listening starts, so it is also unlinked if listening fails.
  explicit Listener(const std::filesystem::path& state) {
    const auto endpoint = vorn_service::transport::endpoint(state);
    if (!endpoint) return;
    path_ = endpoint->address;
    fd_ = vorn_test::listen_unix(path_);
    ok_ = fd_ >= 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and unlink the same path a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  bool ok_ = false;
};

// Nothing in Listener reads or replies. The kernel completes connections to a listening socket by
// itself, so the client gets through its connect and then waits for a reply that never comes.
TEST(DaemonBackend, ASilentDaemonEndsWithinTheDeadlineWithTheOneText) {
  Fixture f;
  Listener silent(f.state.path());
  ASSERT_TRUE(silent.ok());
  const vorn_service::mcp::backend::DaemonBackend backend(f.state.path(), f.runtime);
  const auto started = std::chrono::steady_clock::now();
  const json status = vorn_service::mcp::call_tool(json{{"name", "vorn_status"}}, backend);
  EXPECT_EQ(answer_text(status), "native Vorn daemon request failed");
  // The client's own allowances bound it: connect, write and a 3 s reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // Silence counts as a daemon that is not available, so doctor still answers with a report. The
  // test with another user's daemon expects an error from the same tool.
  const json doctor = vorn_service::mcp::call_tool(json{{"name", "vorn_doctor"}}, backend);
  EXPECT_EQ(doctor["structuredContent"]["daemon"], "unavailable");
}

TEST(DaemonBackend, ADaemonOfAnotherUserHearsNothing) {
  const auto other = vorn_test::other_user();
  if (!other) GTEST_SKIP() << "no second local user can be made here (the test needs root to act as uid 65534)";
  Fixture f;
  ::chmod(f.state.path().c_str(), 0777);
  // Worked out before the fork, so the child listens on exactly the path the backend will look
  // for.
  const std::string path = vorn_service::transport::endpoint(f.state.path())->address;
  // The first pipe tells the parent that the child is listening; the second carries one letter for
  // each connection.
  int ready[2];
  int verdict_pipe[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(verdict_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. The child leaves through _exit, so it runs no destructors or exit handlers of the
    // test process it was copied from.
    if (::setgid(*other) != 0 || ::setuid(*other) != 0) ::_exit(10);
    const int fd = vorn_test::listen_unix(path, 4);
    if (fd < 0) ::_exit(11);
    (void)::write(ready[1], "r", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) ::_exit(12);
      char buf[64];
      // recv gives 0 only if the peer closed without sending a byte, which is the wanted 'q'.
      // Received bytes and a recv error both give 'b' and fail the test.
      const char verdict = ::recv(c, buf, sizeof buf, 0) == 0 ? 'q' : 'b';
      (void)::write(verdict_pipe[1], &verdict, 1);
      ::close(c);
    }
  }
  char r = 0;
  // Waits for the child's letter, since a call made before the socket exists would fail for the
  // wrong reason.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  const vorn_service::mcp::backend::DaemonBackend backend(f.state.path(), f.runtime);
  for (const char* tool : {"vorn_status", "vorn_doctor", "vorn_jobs"}) {
    const json result = vorn_service::mcp::call_tool(json{{"name", tool}}, backend);
    EXPECT_EQ(result["isError"], true) << tool;
    EXPECT_EQ(answer_text(result), "native Vorn daemon request failed") << tool;
    char verdict = 0;
    // Blocks until the child has judged this call's connection. One letter is read per tool, which
    // pairs verdicts with tools as long as each call makes one connection.
    ASSERT_EQ(::read(verdict_pipe[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'q') << tool << ": the other user's listener received request bytes";
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::unlink(path.c_str());
  for (int fd : {ready[0], ready[1], verdict_pipe[0], verdict_pipe[1]}) ::close(fd);
}

TEST(DaemonBackend, WithoutStateDirTheServerAndTheVerbsFindTheSameDaemon) {
  vorn_test::TempDir parent;
  Fixture f;
  // The directory must be named vorn: the first environment below gives only the parent as
  // XDG_STATE_HOME, and the programs have to add that name themselves.
  const std::filesystem::path state = parent.path() / "vorn";
  std::filesystem::create_directories(state);
  ServingDaemon daemon(state);
  // The fixture's own client points at its own temporary directory, so this test needs a second
  // client and its own waiting loop, and borrows just the runtime.
  vorn_service::client::Client client(state);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = f.runtime.block_on(client.ping()).has_value();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up);
  // printf repeats its format for each argument, so the two requests go out as two lines and then
  // the input ends. The trailing pipe is completed by the command added below.
  const std::string session =
      "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}' "
      "'{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"vorn_status\"}}' | ";
  // The first environment leaves only the XDG path to go by. The second sets XDG_STATE_HOME to a
  // directory that does not exist, so the daemon can be found only through VORN_STATE_DIR.
  for (const std::string& env : {"env -u VORN_STATE_DIR XDG_STATE_HOME=" + parent.path().string(),
                                "env VORN_STATE_DIR=" + state.string() + " XDG_STATE_HOME=/nonexistent"}) {
    std::string out;
    ASSERT_EQ(vorn_test::shell(session + env + " " + VORN_BIN + " mcp 2>&1", &out), 0) << env;
    // The reply to request 2 must begin like a status record. Its text is JSON inside a JSON
    // string, hence the escaped quotes; the fixed failure text would not match.
    EXPECT_NE(out.find(R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"leases\")"), std::string::npos)
        << env << "\n" << out;
    std::string jobs;
    EXPECT_EQ(vorn_test::shell(env + " " + VORN_BIN + " jobs --json 2>&1", &jobs), 0) << env << "\n" << jobs;
  }
  (void)f.runtime.block_on(client.shutdown_and_wait(20s));
}

}  // namespace
