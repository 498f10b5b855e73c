// What the GitHub proxy holds while large answers pass through it: thirty
// parallel 60 MiB answers from a loopback stand-in of the API, first left
// unread by the job and then read to their end, keep the process within a
// small bound of the memory it had before, and it comes back down after.

#include "vorn_service/github_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_test/loopback.hpp"

namespace {

namespace gp = vorn_service::github_proxy;
namespace ae = hosket_api::async_engine;
using namespace std::chrono_literals;

constexpr std::size_t kAnswers = 30;
constexpr std::uint64_t kAnswerBytes = 60ull << 20;
// What the proxy may add to the process, at its peak and once the answers
// are over. Buffering the answers whole would take 1800 MiB at least.
constexpr std::uint64_t kPeakBoundBytes = 128ull << 20;
constexpr std::uint64_t kAfterBoundBytes = 32ull << 20;

// A kilobyte field of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// The byte at `offset` of every answer.
char pattern(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

using vorn_test::send_all;

// The stand-in API: every request is answered with kAnswerBytes of the
// pattern, written from one small buffer, with a length for paths ending in
// "/sized" and chunked for the others. A thread per connection.
class BigUpstream {
 public:
  BigUpstream() : fd_(vorn_test::listen_loopback(port_, 128)), accepting_([this] { accept_loop(); }) {}
  ~BigUpstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    std::lock_guard lock(m_);
    for (auto& t : serving_) t.join();
    ::close(fd_);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(m_);
      serving_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    const std::string head = vorn_test::read_head(c);
    const bool sized = head.find("/sized ") != std::string::npos;
    std::string block(65536, '\0');
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nETag: \"big\"\r\n";
    out += sized ? fmt::format("Content-Length: {}\r\n\r\n", kAnswerBytes) : "Transfer-Encoding: chunked\r\n\r\n";
    bool ok = send_all(c, out);
    for (std::uint64_t at = 0; ok && at < kAnswerBytes && !stop_; at += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern(at + i);
      ok = sized ? send_all(c, block) : send_all(c, fmt::format("{:x}\r\n", block.size())) && send_all(c, block) &&
                                             send_all(c, "\r\n");
    }
    if (ok && !sized) send_all(c, "0\r\n\r\n");
    ::close(c);
  }

  std::uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

// One job connection: its request sent, then its answer read by hand.
struct Reader {
  int fd = -1;
  std::string head;
  bool head_done = false;
  bool chunked = false;
  std::string pending;        // bytes after the head not yet taken apart
  std::uint64_t body = 0;     // body bytes seen
  std::uint64_t chunk_left = 0;
  bool pattern_ok = true;
  bool ended = false;

  // Takes apart what has arrived; the body's bytes are checked and dropped.
  void take(std::string_view data) {
    if (!head_done) {
      head.append(data);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_done = true;
      pending = head.substr(end + 4);
      head.resize(end + 4);
      chunked = head.find("transfer-encoding: chunked") != std::string::npos;
    } else {
      pending.append(data);
    }
    for (;;) {
      if (!chunked) {
        body_bytes(pending);
        pending.clear();
        if (body == kAnswerBytes) ended = true;
        return;
      }
      if (chunk_left == 0) {
        const auto eol = pending.find("\r\n");
        if (eol == std::string::npos) return;
        const std::string line = pending.substr(0, eol);
        if (line.empty()) {  // the line end after a chunk
          pending.erase(0, 2);
          continue;
        }
        chunk_left = std::stoull(line, nullptr, 16);
        pending.erase(0, eol + 2);
        if (chunk_left == 0) {
          ended = true;
          return;
        }
      }
      const std::size_t n = std::min<std::uint64_t>(chunk_left, pending.size());
      if (n == 0) return;
      body_bytes(std::string_view(pending).substr(0, n));
      pending.erase(0, n);
      chunk_left -= n;
    }
  }
  void body_bytes(std::string_view data) {
    for (std::size_t i = 0; i < data.size() && pattern_ok; i += 4093)
      pattern_ok = data[i] == pattern(body + i);
    body += data.size();
  }
};

// Reads every reader until `done` holds for all of them or `deadline` passes.
template <class Done>
void pump(std::vector<Reader>& readers, Done done, std::chrono::steady_clock::time_point deadline) {
  static char buf[65536];
  for (;;) {
    std::vector<pollfd> polled;
    std::vector<Reader*> who;
    for (auto& r : readers)
      if (!done(r) && r.fd >= 0) {
        polled.push_back({r.fd, POLLIN, 0});
        who.push_back(&r);
      }
    if (polled.empty() || std::chrono::steady_clock::now() > deadline) return;
    if (::poll(polled.data(), polled.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      const ssize_t n = ::recv(polled[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(who[i]->fd);
        who[i]->fd = -1;
        continue;
      }
      who[i]->take(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
}

// The loopback port of a proxy's URL ("http://127.0.0.1:PORT/SECRET") and
// the path prefix its requests carry.
struct ProxyAddress {
  std::uint16_t port;
  std::string prefix;
};
ProxyAddress address_of(const std::string& url) {
  const auto colon = url.find(':', 5);
  const auto slash = url.find('/', colon);
  return {static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))), url.substr(slash)};
}

TEST(GithubProxyMemory, LargeAnswersStreamThroughWithinABound) {
#if defined(__SANITIZE_ADDRESS__)
  // The answers that start first stay unread until every head is in, and
  // under the sanitizer's slowdown that outlasts the proxy's bound on a peer
  // that does not read, which then rightly ends them.
  GTEST_SKIP() << "under AddressSanitizer the unread answers outlast the proxy's stall bound";
#endif
  BigUpstream upstream;
  ae::Runtime rt = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
  gp::ResponseCache cache;
  auto started = rt.block_on(gp::GithubApiProxy::start(upstream.base(), {}, cache, std::nullopt));
  ASSERT_TRUE(started) << started.error();
  const auto [port, prefix] = address_of(started->url());

  const std::uint64_t before = status_bytes("VmRSS");
  std::vector<Reader> readers(kAnswers);
  for (std::size_t i = 0; i < kAnswers; ++i) {
    Reader& r = readers[i];
    r.fd = vorn_test::connect_loopback(port);
    ASSERT_GE(r.fd, 0);
    // Half with a declared length, half chunked.
    const std::string path = fmt::format("/repos/o/r/zipball/{}{}", i, i % 2 == 0 ? "/sized" : "");
    ASSERT_TRUE(send_all(r.fd, fmt::format("GET {}{} HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n", prefix, path)));
  }

  // Every answer starts before its body has come in full...
  pump(readers, [](const Reader& r) { return r.head_done; }, std::chrono::steady_clock::now() + 120s);
  for (const auto& r : readers) {
    ASSERT_TRUE(r.head_done) << "no answer head within 120 s";
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 ")) << r.head;
    EXPECT_NE(r.head.find("x-vorn-cache: miss"), std::string::npos) << r.head;
  }
  // ...and a while unread holds back the rest upstream instead of in memory.
  std::this_thread::sleep_for(1s);
  const std::uint64_t unread = status_bytes("VmRSS");

  // Read to the end of each connection, which the proxy closes after its
  // answer.
  pump(readers, [](const Reader& r) { return r.fd < 0; }, std::chrono::steady_clock::now() + 300s);
  for (auto& r : readers) {
    EXPECT_TRUE(r.ended) << "an answer ended early after " << r.body << " bytes";
    EXPECT_EQ(r.body, kAnswerBytes);
    EXPECT_TRUE(r.pattern_ok);
    if (r.fd >= 0) ::close(r.fd);
  }
  EXPECT_EQ(cache.size(), 0u) << "answers over the entry limit are never cached";
  EXPECT_EQ(cache.held_bytes(), 0u);
  const std::uint64_t peak = status_bytes("VmHWM");
  // What the answers used goes back once the last of them has ended.
  std::uint64_t after = status_bytes("VmRSS");
  for (int i = 0; i < 100 && after >= before + kAfterBoundBytes; ++i) {
    std::this_thread::sleep_for(100ms);
    after = status_bytes("VmRSS");
  }
  std::fprintf(stderr, "memory: before %llu MiB, unread %llu MiB, peak %llu MiB, after %llu MiB\n",
               static_cast<unsigned long long>(before >> 20), static_cast<unsigned long long>(unread >> 20),
               static_cast<unsigned long long>(peak >> 20), static_cast<unsigned long long>(after >> 20));
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory figures are the sanitizer's own under AddressSanitizer; the answers were checked";
#else
  EXPECT_LT(peak, before + kPeakBoundBytes);
  EXPECT_LT(after, before + kAfterBoundBytes);
#endif
}

}  // namespace

namespace {

// Reads `fd` until its peer closes it or `deadline` passes; what came, and
// whether the end was seen.
std::pair<std::string, bool> read_to_end(int fd, std::chrono::steady_clock::time_point deadline, std::size_t keep) {
  std::string got;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    if (got.size() < keep) got.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), keep - got.size()));
  }
  return {got, false};
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The stall of a local user or a container on the bridge: connections that
// pipeline requests on a wrong path without reading, and connections that
// ask for a large answer and never read it, as many as the proxy holds.
// The task's own request is answered at once all the same: a refused
// request is its connection's last, and a connection whose answer cannot be
// written (its peer does not read) gives way at capacity like an idle one.
TEST(GithubProxyStall, PeersThatNeverReadDoNotHoldTheTasksRequest) {
#if defined(__SANITIZE_ADDRESS__)
  // The task's answer is held to a bound in time, and under the sanitizer
  // the proxy and its upstream run several times slower than they do.
  GTEST_SKIP() << "under AddressSanitizer the proxy is too slow for the bound this test holds it to";
#endif
  BigUpstream upstream;
  ae::Runtime rt = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
  gp::ResponseCache cache;
  auto started = rt.block_on(gp::GithubApiProxy::start(upstream.base(), {}, cache, std::nullopt));
  ASSERT_TRUE(started) << started.error();
  const auto [port, prefix] = address_of(started->url());
  constexpr int kCap = 64;  // the proxy's connections at most

  auto connect_small = [&] {
    const int fd = vorn_test::connect_loopback(port);
    const int small = 4096;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return fd;
  };
  std::vector<int> pipelined, unread;
  std::string wrong;
  for (int k = 0; k < 100; ++k) wrong += "GET /" + std::string(48, '0') + "/rate_limit HTTP/1.1\r\nHost: proxy\r\n\r\n";
  {
    // A refused request is its connection's last: one 404, then the end,
    // however many requests followed it.
    const int fd = connect_small();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, wrong));
    const auto [got, ended] = read_to_end(fd, std::chrono::steady_clock::now() + 30s, 1 << 20);
    EXPECT_TRUE(ended);
    EXPECT_EQ(count_of(got, "HTTP/1.1 404 "), 1u) << got.substr(0, 200);
    ::close(fd);
  }
  for (int i = 0; i < kCap; ++i) {
    const int fd = connect_small();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, wrong));
    pipelined.push_back(fd);
  }
  for (int i = 0; i < kCap; ++i) {
    const int fd = connect_small();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, fmt::format("GET {}/repos/o/r/zipball/stall{}/sized HTTP/1.1\r\nHost: proxy\r\n\r\n", prefix, i)));
    unread.push_back(fd);
  }

  // The task's requests, one after another while the attack holds: each is
  // answered, its head well within the proxy's bound for a stalled write
  // (so a connection gave way rather than timed out), and in full.
  for (int k = 0; k < 3; ++k) {
    const int fd = vorn_test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_all(fd, fmt::format("GET {}/repos/o/r/zipball/task{}/sized HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n",
                                         prefix, k)));
    Reader task;
    task.fd = fd;
    std::vector<Reader> one{task};
    pump(one, [](const Reader& r) { return r.head_done; }, asked + 120s);
    const auto answered = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(one[0].head_done) << "the task's request " << k << " got no answer in 120 s";
    std::fprintf(stderr, "task request %d: head after %lld ms\n", k,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()));
    EXPECT_TRUE(one[0].head.starts_with("HTTP/1.1 200 ")) << one[0].head;
    EXPECT_LT(answered, gp::kWriteStallBound / 2) << "the task waited for a stalled write to time out";
    pump(one, [](const Reader& r) { return r.fd < 0; }, std::chrono::steady_clock::now() + 120s);
    EXPECT_TRUE(one[0].ended);
    EXPECT_EQ(one[0].body, kAnswerBytes);
    if (one[0].fd >= 0) ::close(one[0].fd);
  }

  // The pipelining peers got one 404 at most (one that gave way before its
  // first request was read got none), and their connections ended.
  for (const int fd : pipelined) {
    const auto [got, ended] = read_to_end(fd, std::chrono::steady_clock::now() + 30s, 1 << 20);
    EXPECT_TRUE(ended);
    EXPECT_LE(count_of(got, "HTTP/1.1 404 "), 1u) << got.substr(0, 200);
    ::close(fd);
  }
  // Fresh connections still take the places of the stalled ones, and each
  // is answered.
  for (int i = 0; i < kCap; ++i) {
    const int fd = vorn_test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /nowhere HTTP/1.1\r\nHost: proxy\r\n\r\n"));
    const auto [got, ended] = read_to_end(fd, std::chrono::steady_clock::now() + 30s, 4096);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 ")) << i << ": " << got.substr(0, 100);
    EXPECT_TRUE(ended) << i;
    ::close(fd);
  }
  for (const int fd : unread) ::close(fd);
}
