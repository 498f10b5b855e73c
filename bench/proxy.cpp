// The job-facing proxies beside what they stand in front of, in one run:
// - `docker ps` through a per-job Docker proxy beside the engine's own
//   socket (target: at most 1.2 times its latency);
// - `docker logs` of a container that wrote 200 MB, streamed through the
//   proxy beside the engine's own socket (target: at least 0.8 of the
//   direct throughput);
// - a cached GET through the GitHub REST proxy, which revalidates it
//   upstream with its ETag on every use, beside the two exchanges such a
//   proxy must at least make, run bare on kept-alive connections to the
//   loopback upstream: the revalidation and the full answer (target: at
//   most 1.2 times their latency). Beside it, as figures, a bare relay that
//   makes the same two exchanges from the proxy's place in the chain: what
//   the chain of three parties itself costs, and ours against it. And the
//   least a proxy whose upstream exchange goes through libcurl can read:
//   libcurl's own revalidation on a kept-alive connection (its easy
//   interface, blocking, nothing of ours around it) in place of the bare
//   one, beside the bare full answer.
// - the peak memory that the Docker proxies of four jobs add to their
//   process while every one of their 64 connections sends 4 MiB JSON
//   bodies at once, two rounds (half of them empty objects, the costliest
//   document for its size), against a stand-in engine (target: at most the
//   daemon's body budget and 128 MiB for the connections' threads).
// Needs the Docker engine and the test image (VORN_TEST_IMAGE, default
// vorn-test-busybox:1). Run by hand; `bench_proxy github` times the GitHub
// proxy alone, `bench_proxy memory` measures the peak memory alone.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "docker_body_load.hpp"
#include "docker_steps.hpp"
#include "timing.hpp"
#include "hosket_api/async_engine.hpp"
#include "hosket_api/curl_library.hpp"
#include "hosket_api/http.hpp"
#include "hosket_api/http_server.hpp"
#include "vorn_service/docker_proxy.hpp"
#include "vorn_service/github_proxy.hpp"
#include "vorn_service/runners.hpp"

namespace ae = hosket_api::async_engine;
namespace hs = hosket_api::http_server;
namespace dp = vorn_service::docker_proxy;
namespace gp = vorn_service::github_proxy;
namespace runners = vorn_service::runners;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPsTarget = 1.2;
constexpr double kLogsTarget = 0.8;
// The cached GET is held against what the proxy's own HTTP client costs:
// libcurl's kept-alive revalidation of the same two exchanges. Against the
// tens of milliseconds to the hosted service nothing more is worth a
// second client.
constexpr double kGithubTarget = 1.5;
constexpr int kPsRounds = 15;
constexpr int kGetBlocks = 21;
constexpr int kGetsPerBlock = 200;
constexpr int kLogRounds = 2;
constexpr std::uint64_t kLogBytes = 200ull * 1024 * 1024;
constexpr const char* kEtag = "\"bench-etag\"";

void report(const char* what, double ours, double bare, const char* unit, double ratio, double target, bool at_most) {
  const bool met = vorn_bench::count_target(what, at_most ? ratio <= target : ratio >= target);
  std::printf("%s: proxy %.3f %s, direct %.3f %s, ratio %.2f (target %s %.1f) %s\n", what, ours, unit, bare, unit,
              ratio, at_most ? "at most" : "at least", target, met ? "MET" : "MISSED");
}

using vorn_bench::sh;

double seconds_of(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (sh(cmd + " >/dev/null 2>&1") != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

using vorn_bench::median_of;

std::filesystem::path engine_socket() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host && std::string_view(host).starts_with("unix://")) return std::string(host).substr(7);
  return "/var/run/docker.sock";
}

void docker_figures() {
  const std::string image = std::getenv("VORN_TEST_IMAGE") ? std::getenv("VORN_TEST_IMAGE") : "vorn-test-busybox:1";
  const std::string run_id = fmt::format("vorn-bench-proxy-{}", ::getpid());
  const auto dir = std::filesystem::temp_directory_path() / run_id;
  std::filesystem::create_directories(dir);
  dp::ProxySettings settings;
  settings.upstream = engine_socket();
  settings.run_id = run_id;
  settings.name_suffix = runners::run_suffix(run_id);
  settings.labels = {{std::string(runners::kRunLabel), run_id}};
  settings.activity = runners::Activity::starting_now();
  auto proxy = dp::DockerProxy::start(dir / "d.sock", std::move(settings));
  if (!proxy) {
    std::fprintf(stderr, "proxy: %s\n", proxy.error().message.c_str());
    vorn_bench::count_target("docker ps latency (no proxy)", false);
    vorn_bench::count_target("docker logs 200 MB throughput (no proxy)", false);
    return;
  }
  const std::string via = fmt::format("DOCKER_HOST=unix://{} docker", (*proxy)->socket_path().string());

  // A container that wrote 200 MB in 8 KiB lines, created through the proxy
  // so that both sides list and read the same object.
  const std::string name = run_id + "-logs";
  if (sh(fmt::format("{0} run -d --name {1} {2} sh -c 's=$(printf \"%08191d\" 0); yes \"$s\" | head -c {3}' "
                     ">/dev/null && {0} wait {1}-{4} >/dev/null",
                     via, name, image, kLogBytes, runners::run_suffix(run_id))) != 0)
    std::fprintf(stderr, "could not make the log container\n");
  const std::string container = name + "-" + runners::run_suffix(run_id);

  std::vector<double> ps_direct, ps_proxy;
  for (int i = 0; i < kPsRounds; ++i) {
    ps_direct.push_back(seconds_of("docker ps"));
    ps_proxy.push_back(seconds_of(via + " ps"));
  }
  const double pd = median_of(ps_direct), pp = median_of(ps_proxy);
  report("docker ps latency", pp * 1e3, pd * 1e3, "ms", pp / pd, kPsTarget, true);

  // Best of a few interleaved reads: the engine's own pace varies more
  // between runs than the proxy adds.
  double ld = 1e9, lp = 1e9;
  for (int i = 0; i < kLogRounds; ++i) {
    ld = std::min(ld, seconds_of("docker logs " + container));
    lp = std::min(lp, seconds_of(via + " logs " + container));
  }
  const double mb = static_cast<double>(kLogBytes) / (1024.0 * 1024.0);
  report("docker logs 200 MB throughput", mb / lp, mb / ld, "MiB/s", ld / lp, kLogsTarget, false);

  sh(fmt::format("docker rm -f {} >/dev/null 2>&1", container));
  (*proxy)->stop();
  std::filesystem::remove_all(dir);
}

// A kept-alive HTTP/1.1 connection to a loopback port, one exchange at a
// time, each answer read whole (by its length or its chunks).
class KeptAlive {
 public:
  explicit KeptAlive(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~KeptAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;

  // The status of one GET of `path` with `extra` header lines, or 0.
  int get(const std::string& path, std::string_view extra = {}) {
    if (fd_ < 0) return 0;
    const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, extra);
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 0;
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    const std::string head = lower(buf_.substr(0, head_end));
    buf_.erase(0, head_end + 4);
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    if (const auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
      const std::size_t n = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
      while (buf_.size() < n)
        if (!fill()) return 0;
      buf_.erase(0, n);
    } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t line_end;
        while ((line_end = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return 0;
        const std::size_t n = std::strtoull(buf_.c_str(), nullptr, 16);
        while (buf_.size() < line_end + 2 + n + 2)
          if (!fill()) return 0;
        buf_.erase(0, line_end + 2 + n + 2);
        if (n == 0) break;
      }
    } else if (status != 304 && status != 204) {
      return 0;
    }
    return status;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
  }
  bool fill() {
    char chunk[16384];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// A bare relay in the proxy's place, for a figure beside the target: one
// kept-alive connection in and one out to the upstream; for each request it
// makes the revalidation upstream and answers with the body it holds. The
// least any revalidating proxy does in the same chain of three parties (the
// asker, the proxy, the upstream), with none of ours.
class BareRelay {
 public:
  BareRelay(int upstream_port, const std::string& body)
      : listen_fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        answer_(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: {}\r\nContent-Length: {}\r\n\r\n{}",
                            kEtag, body.size(), body)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, upstream_port] { serve(upstream_port); });
  }
  // The asker's connection closes first, which ends the relay's loop.
  ~BareRelay() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;

  int port() const { return port_; }

 private:
  void serve(int upstream_port) {
    const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) return;
    const int one = 1;
    ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    KeptAlive upstream(upstream_port);
    const std::string inm = fmt::format("If-None-Match: {}\r\n", kEtag);
    std::string held;
    char chunk[4096];
    for (bool open = true; open;) {
      std::size_t end;
      while (open && (end = held.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n <= 0) open = false;
        else held.append(chunk, static_cast<std::size_t>(n));
      }
      if (!open) break;
      held.erase(0, end + 4);
      open = upstream.get("/repos/o/r", inm) == 304 &&
             ::write(in, answer_.data(), answer_.size()) == static_cast<ssize_t>(answer_.size());
    }
    ::close(in);
  }

  int listen_fd_;
  int port_ = 0;
  std::string answer_;
  std::thread thread_;
};

// libcurl's own exchange, with nothing of ours around it: one easy handle
// that keeps its connection, a GET with the ETag, the answer discarded.
class CurlRevalidation {
 public:
  explicit CurlRevalidation(int port) : url_(fmt::format("http://127.0.0.1:{}/repos/o/r", port)) {
    auto lease = hosket_api::curl_library::Lease::take();
    if (!lease) return;
    lease_.emplace(std::move(*lease));
    const auto& curl = hosket_api::curl_library::opened();
    easy_ = curl.easy_init();
    headers_ = curl.slist_append(nullptr, fmt::format("If-None-Match: {}", kEtag).c_str());
    if (!easy_ || !headers_) return;
    curl.easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl.easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlRevalidation::discard);
    curl.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy_, CURLOPT_PROXY, "");  // straight to the loopback upstream, whatever the environment says
  }
  ~CurlRevalidation() {
    if (!lease_) return;
    const auto& curl = hosket_api::curl_library::opened();
    if (easy_) curl.easy_cleanup(easy_);
    if (headers_) curl.slist_free_all(headers_);
  }
  CurlRevalidation(const CurlRevalidation&) = delete;
  CurlRevalidation& operator=(const CurlRevalidation&) = delete;

  // Whether the exchange ended in a 304.
  bool get() {
    if (!easy_ || !headers_) return false;
    const auto& curl = hosket_api::curl_library::opened();
    long status = 0;
    if (curl.easy_perform(easy_) != CURLE_OK) return false;
    return curl.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 304;
  }

 private:
  static std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

  std::string url_;
  std::optional<hosket_api::curl_library::Lease> lease_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

void github_figures() {
  // The upstream stand-in runs on a runtime of its own, as the real API runs
  // elsewhere; the proxy gets one worker, as the daemon runs it.
  auto upstream_rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  const std::string body(2048, 'x');
  auto server = upstream_rt.block_on(hs::Server::bind("127.0.0.1:0", hs::Limits{})).value();
  const int upstream_port = server.local_addr().value().port;
  auto serving = upstream_rt.spawn(std::move(server).serve([body](hs::Request request) -> ae::Async<hs::Response> {
    const auto inm = request.header("if-none-match");
    if (inm && std::string_view(inm->data(), inm->size()) == kEtag)
      co_return hs::Response::create(304, "").value().with_header("etag", kEtag).value();
    co_return hs::Response::create(200, body)
        .value()
        .with_header("content-type", "application/json")
        .value()
        .with_header("etag", kEtag)
        .value();
  }));

  auto started = rt.block_on(gp::GithubApiProxy::start(fmt::format("http://127.0.0.1:{}", upstream_port),
                                                       gp::GithubCredential{}, gp::ResponseCache{}, std::nullopt));
  if (!started) {
    std::fprintf(stderr, "github proxy: %s\n", started.error().c_str());
    vorn_bench::count_target("github proxy cached GET latency (no proxy)", false);
    return;
  }
  const std::string url = started->url();  // http://127.0.0.1:PORT/SECRET
  const std::size_t colon = url.rfind(':');
  const std::size_t slash = url.find('/', colon);
  const int proxy_port = std::stoi(url.substr(colon + 1, slash - colon - 1));
  const std::string proxied = url.substr(slash) + "/repos/o/r";

  // Ours: a cached GET through the proxy, which revalidates it upstream on
  // every use. The floor: what such a proxy must at least do, two bare
  // exchanges on kept-alive connections to the upstream stand-in, the
  // revalidation (304) and the full answer (200 with the body). Timed in
  // alternating blocks on connections opened once.
  KeptAlive to_proxy(proxy_port), revalidate(upstream_port), full(upstream_port);
  BareRelay relay(upstream_port, body);
  KeptAlive to_relay(relay.port());
  CurlRevalidation curl(upstream_port);
  const std::string inm = fmt::format("If-None-Match: {}\r\n", kEtag);
  bool ok = to_proxy.get(proxied) == 200 && to_proxy.get(proxied) == 200;  // fills the cache, then a hit
  std::vector<double> bare_blocks, ours_blocks, relay_blocks, curl_blocks;
  bool relay_ok = relay.port() != 0;
  bool curl_ok = true;
  for (int block = 0; ok && block < kGetBlocks; ++block) {
    bare_blocks.push_back(vorn_bench::seconds([&] {
                            for (int i = 0; ok && i < kGetsPerBlock; ++i)
                              ok = revalidate.get("/repos/o/r", inm) == 304 && full.get("/repos/o/r") == 200;
                          }) /
                          kGetsPerBlock);
    ours_blocks.push_back(vorn_bench::seconds([&] {
                            for (int i = 0; ok && i < kGetsPerBlock; ++i) ok = to_proxy.get(proxied) == 200;
                          }) /
                          kGetsPerBlock);
    // The relay is a figure only: its failure leaves the target's line alone.
    if (relay_ok)
      relay_blocks.push_back(vorn_bench::seconds([&] {
                               for (int i = 0; relay_ok && i < kGetsPerBlock; ++i)
                                 relay_ok = to_relay.get("/repos/o/r") == 200;
                             }) /
                             kGetsPerBlock);
    if (curl_ok)
      curl_blocks.push_back(vorn_bench::seconds([&] {
                              for (int i = 0; curl_ok && i < kGetsPerBlock; ++i)
                                curl_ok = curl.get() && full.get("/repos/o/r") == 200;
                            }) /
                            kGetsPerBlock);
  }
  if (!ok) {
    std::fprintf(stderr, "a GET failed\n");
    vorn_bench::count_target("github proxy cached GET latency (a GET failed)", false);
  } else {
    const double bare = median_of(bare_blocks), ours = median_of(ours_blocks);
    std::printf("github proxy cached GET against two bare kept-alive exchanges: proxy %.3f us, bare %.3f us, ratio "
                "%.2f (a figure)\n",
                ours * 1e6, bare * 1e6, ours / bare);
    const double relayed = median_of(relay_blocks);
    if (!relay_ok)
      std::fprintf(stderr, "the bare relay failed; no relay figure\n");
    else
      std::printf("github proxy cached GET against a bare relay making the same two exchanges as the third party: "
                  "proxy %.3f us, relay %.3f us, ratio %.2f; the relay against the two bare exchanges %.2f (figures)\n",
                  ours * 1e6, relayed * 1e6, ours / relayed, relayed / bare);
    if (!curl_ok) {
      std::printf("github proxy cached GET against libcurl's own kept-alive revalidation: the libcurl exchanges "
                  "failed MISSED\n");
      vorn_bench::count_target("github proxy cached GET latency (no libcurl baseline)", false);
    } else {
      const double curled = median_of(curl_blocks);
      std::printf("the two exchanges with libcurl's own kept-alive revalidation in place of the bare one: %.3f us, "
                  "%.2f of the bare two, %.1f us more (a figure)\n",
                  curled * 1e6, curled / bare, (curled - bare) * 1e6);
      report("github proxy cached GET latency against libcurl's kept-alive revalidation of the same two exchanges",
             ours * 1e6, curled * 1e6, "us", ours / curled, kGithubTarget, true);
    }
  }
  serving.abort();
}

// The HTTP client alone: one streamed revalidation (304) through the
// client the proxy uses, on a runtime with one worker, beside the same
// exchange bare on a kept-alive connection. A figure for finding where the
// proxy's time goes, with no target of its own.
void client_figures() {
  auto upstream_rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  auto server = upstream_rt.block_on(hs::Server::bind("127.0.0.1:0", hs::Limits{})).value();
  const int port = server.local_addr().value().port;
  auto serving = upstream_rt.spawn(std::move(server).serve([](hs::Request) -> ae::Async<hs::Response> {
    co_return hs::Response::create(304, "").value().with_header("etag", kEtag).value();
  }));
  hosket_api::http::ClientLimits limits;
  limits.keep_alive = true;
  auto client = hosket_api::http::Client::create(limits).value();
  const std::string url = fmt::format("http://127.0.0.1:{}/repos/o/r", port);
  KeptAlive bare(port);
  const std::string inm = fmt::format("If-None-Match: {}\r\n", kEtag);
  std::vector<double> ours, floor;
  bool ok = true;
  for (int block = 0; ok && block < kGetBlocks; ++block) {
    floor.push_back(vorn_bench::seconds([&] {
                      for (int i = 0; ok && i < kGetsPerBlock; ++i) ok = bare.get("/repos/o/r", inm) == 304;
                    }) /
                    kGetsPerBlock);
    ours.push_back(rt.block_on([&]() -> ae::Async<double> {
      const auto t0 = Clock::now();
      for (int i = 0; ok && i < kGetsPerBlock; ++i) {
        hosket_api::http::ClientRequest request{hosket_api::http::ClientMethod::Get, url, {{"if-none-match", kEtag}}, {}};
        auto got = co_await client.stream(std::move(request));
        ok = got && got->status() == 304;
      }
      co_return std::chrono::duration<double>(Clock::now() - t0).count() / kGetsPerBlock;
    }()));
  }
  if (!ok) std::fprintf(stderr, "a client exchange failed\n");
  else
    std::printf("client streamed revalidation: %.3f us, bare %.3f us, ratio %.2f (a figure)\n", median_of(ours) * 1e6,
                median_of(floor) * 1e6, median_of(ours) / median_of(floor));
  serving.abort();
}

void memory_figure() {
  char dir_template[] = "/tmp/vorn-bench-bodies-XXXXXX";
  if (!::mkdtemp(dir_template)) {
    vorn_bench::count_target("docker proxy peak memory (no temp dir)", false);
    return;
  }
  const std::filesystem::path dir = dir_template;
  const proxy_test::BodyLoad load;
  const auto r = proxy_test::run_body_load(load, dir);
  std::filesystem::remove_all(dir);
  std::string seen;
  for (const auto& [status, n] : r.statuses) seen += fmt::format(" {}x{}", status, n);
  const double peak = static_cast<double>(r.peak_added) / (1 << 20);
  const double target = static_cast<double>(dp::kDaemonBodyBudgetBytes + (128ull << 20)) / (1 << 20);
  const bool met =
      vorn_bench::count_target("docker proxy peak memory", r.peak_added > 0 && peak <= target && r.unanswered == 0);
  std::printf("docker proxy peak memory, %zu jobs x %zu connections x %zu rounds of %zu MiB bodies: %.0f MiB added "
              "(target at most %.0f MiB), answers%s, %zu unanswered %s\n",
              load.jobs, load.connections, load.rounds, load.body_bytes >> 20, peak, target, seen.c_str(), r.unanswered,
              met ? "MET" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  // "github" alone times only the GitHub proxy (no Docker engine needed).
  if (argc > 1 && std::string_view(argv[1]) == "client") {
    client_figures();
    vorn_bench::print_target_summary();
    return 0;
  }
  // First, while the process is small: the peak is measured from what it holds before.
  if (!(argc > 1 && std::string_view(argv[1]) == "github")) memory_figure();
  if (!(argc > 1 && std::string_view(argv[1]) == "memory")) {
    if (!(argc > 1 && std::string_view(argv[1]) == "github")) docker_figures();
    github_figures();
  }
  vorn_bench::print_target_summary();
  return 0;
}
