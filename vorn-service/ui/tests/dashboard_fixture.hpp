/*
 * Launches the daemon binary as a child process on a temporary state directory, learns its port
 * from the log it writes, and talks to it through the client library and through hand-built
 * HTTP/1.1 text. A test calls start first, because the base URL and raw requests depend on the
 * port found there; TearDown stops the child. Signing in takes two HTTP steps: a link granted by
 * the daemon is redeemed for a cookie, and the cookie then buys the page key. Raw answers are
 * split into status, head and body, and streamed bodies can be unwrapped from their chunks.
 */
#pragma once
// A real daemon of the stand-in build with its dashboard on, and a raw HTTP
// client for its loopback port that can send what no browser would.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/client.hpp"
#include "git_workspace.hpp"
#include "loopback_connection.hpp"
#include "vorn_test/support.hpp"

// POSIX leaves this declaration to the program; start copies the list into the child's
// environment.
extern char** environ;

namespace ui_test {

namespace ae = hosket_api::async_engine;
using namespace std::chrono_literals;

// Port 0 lets the kernel pick a free port, so daemons running side by side do not collide; the
// real number is read from the log.
inline constexpr std::string_view kConfig =
    "[ui]\nenabled = true\nport = 0\n[widget]\nauto_launch = \"never\"\n[engine]\nspares = 0\n";

using vorn_test_support::Connection;

// One parsed answer.
struct Answer {
  // Stays 0 when too little arrived to hold a status line, so a status expectation fails instead
  // of the parser throwing.
  int status = 0;
  std::string head;
  std::string body;
  // The first value of the header (name in lower case), or empty.
  std::string header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      // On the last header line end is npos; the length is then still huge and substr cuts it to
      // what is left, and the loop ends after that line.
      const auto end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string key = line.substr(0, colon);
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) {
          auto value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          return value;
        }
      }
      at = end;
    }
    return {};
  }
  // A header sent with an empty value counts as absent, since header() gives an empty string for
  // both.
  bool has_header(std::string_view name) const { return !header(name).empty(); }
};

inline Answer parse_answer(const std::string& raw) {
  Answer a;
  const auto split = raw.find("\r\n\r\n");
  a.head = raw.substr(0, split);
  if (split != std::string::npos) a.body = raw.substr(split + 4);
  // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 303 See Other" yields 303. The size check matters
  // because substr throws when it starts past the end.
  if (a.head.size() > 12) a.status = std::atoi(a.head.substr(9, 3).c_str());
  return a;
}

// The payload of the whole chunks of a chunked body (an event stream's),
// as far as it has arrived.
inline std::string dechunked(std::string_view body) {
  std::string out;
  while (true) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    const std::size_t size = std::strtoull(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
    // A chunk counts only once its closing CRLF is here: "5\r\nhello\r\n" has eol 1 and needs
    // 1+2+5+2 = 10 bytes. Size 0 is the final chunk, or a size line that is no hex number.
    if (size == 0 || body.size() < eol + 2 + size + 2) break;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size + 2);
  }
  return out;
}

class DashboardTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Starts the daemon on a fresh config.toml and waits for the dashboard's
  // line (or, with `expect_dashboard` false, for the daemon to answer).
  void start(std::string_view config = kConfig, bool expect_dashboard = true,
             const std::vector<std::string>& env_extra = {}) {
    vorn_test::spit(state_.path() / "config.toml", std::string(config));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so stderr is duplicated from descriptor 1
    // after that already points at the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string dir = state_.path().string();
    const char* argv[] = {VORN_STANDIN_BIN, "daemon", "serve", "--state-dir", dir.c_str(), nullptr};
    std::vector<std::string> env_text;
    // A variable given again replaces the inherited one.
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      // Comparing up to and including "=" keeps a name from matching a longer one: "PATH=" is not
      // the start of "PATHEXT=".
      for (const auto& x : env_extra) replaced |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& e : env_extra) env_text.push_back(e);
    std::vector<char*> envp;
    // The pointers are taken once env_text is complete; a later push_back could move the strings
    // and leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, VORN_STANDIN_BIN, &actions, nullptr, const_cast<char**>(argv), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The closing newline is part of the match, so a half-written line cannot pass for a shorter
    // port number.
    const std::regex line("vorn ci: dashboard listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = vorn_test::read_file(log());
      std::smatch m;
      if (expect_dashboard && std::regex_search(text, m, line)) {
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        return;
      }
      if (!expect_dashboard && run(client().ping())) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the daemon did not start its dashboard\n" << vorn_test::read_file(log());
  }
  // Asks for an orderly shutdown, then kills whatever the outcome. A child that has already exited
  // is still unreaped, so its pid cannot have been reused, and waitpid collects it.
  void stop() {
    // Makes a second call harmless, and keeps kill from getting -1, which addresses every process
    // the user may signal.
    if (pid_ <= 0) return;
    (void)run(client().shutdown_and_wait(20s));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  template <class T>
  T run(ae::Async<T> op) {
    // Built on first use and kept for later calls. Nothing guards rt_, so a test's helper threads
    // need runtimes of their own.
    if (!rt_) rt_.emplace(std::move(*ae::RuntimeBuilder::current_thread().enable_drivers().build()));
    return rt_->block_on(std::move(op));
  }
  vorn_service::client::Client client() const { return vorn_service::client::Client(state_.path()); }
  std::filesystem::path log() const { return logs_.path() / "daemon.log"; }
  const std::filesystem::path& state() const { return state_.path(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://" + host(); }

  // A sign-in link for `path` from the daemon.
  std::string link(std::optional<std::string> path = std::nullopt) {
    auto granted = run(vorn_service::ci::client::ci_ui_grant(client(), std::move(path)));
    EXPECT_TRUE(granted) << (granted ? "" : granted.error().display());
    // A failed grant is recorded without ending the test; target_of would throw on the empty
    // string returned here.
    return granted ? granted->url : std::string();
  }
  // The target of a link ("/auth?token=…&next=…").
  std::string target_of(const std::string& url) const { return url.substr(origin().size()); }

  // One request on its own connection, closed after the answer.
  Answer request(const std::string& method, const std::string& target, std::vector<std::string> headers = {},
                 const std::string& body = {}, std::optional<std::string> host_header = std::string()) {
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    // No value sends no Host line, the default empty string sends the right one, and other text
    // goes out as given.
    if (host_header) raw += "Host: " + (host_header->empty() ? host() : *host_header) + "\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    Connection c(port);
    EXPECT_TRUE(c.ok());
    c.send(raw);
    return parse_answer(c.read(30s));
  }
  // A fresh session, as its pages hold it: the cookie of the sign-in, and
  // the page key that the signed-in page asks for once.
  struct SignedIn {
    std::string cookie;  // "Cookie: vorn_ui=TOKEN"
    std::string key;     // "x-vorn-key: KEY"
    std::string token() const { return cookie.substr(std::string_view("Cookie: vorn_ui=").size()); }
    std::string key_value() const { return key.substr(std::string_view("x-vorn-key: ").size()); }
  };
  SignedIn session() {
    const auto a = request("GET", target_of(link()));
    EXPECT_EQ(a.status, 303) << a.head;
    const auto set = a.header("set-cookie");
    // Only the name and value before the first ";" go back to the server; the attributes are for
    // the browser.
    const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));
    const auto k = request("POST", "/auth/key", {cookie, "Origin: " + origin()});
    EXPECT_EQ(k.status, 200) << k.head;
    const auto at = k.body.find("\"key\":\"");
    EXPECT_NE(at, std::string::npos) << k.body;
    // The marker is 7 characters long and the key is the 64 after it. The daemon hands a session
    // its key once, so a test must keep this result.
    return SignedIn{cookie, "x-vorn-key: " + (at == std::string::npos ? std::string() : k.body.substr(at + 7, 64))};
  }

  std::uint16_t port = 0;

 private:
  vorn_test::TempDir state_;
  vorn_test::TempDir logs_;
  pid_t pid_ = -1;
  std::optional<ae::Runtime> rt_;
};

}  // namespace ui_test
