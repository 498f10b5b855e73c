// The job-facing proxies beside what they stand in front of, in one run:
// - `docker ps` through a per-job Docker proxy beside the engine's own
//   socket (target: at most 1.2 times its latency);
// - `docker logs` of a container that wrote 200 MB, streamed through the
//   proxy beside the engine's own socket (target: at least 0.8 of the
//   direct throughput);
// - a cached GET through the GitHub REST proxy (revalidated upstream with
//   its ETag) beside the same GET answered by a bare loopback HTTP server
//   (target: at most 2 times its latency).
// Needs the Docker engine and the test image (VORN_TEST_IMAGE, default
// vorn-test-busybox:1). Run by hand.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hosket_api/async_engine.hpp"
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
constexpr double kGithubTarget = 2.0;
constexpr int kPsRounds = 15;
constexpr int kGetRounds = 2000;
constexpr int kLogRounds = 2;
constexpr std::uint64_t kLogBytes = 200ull * 1024 * 1024;
constexpr const char* kEtag = "\"bench-etag\"";

bool g_all = true;

void report(const char* what, double ours, double bare, const char* unit, double ratio, double target, bool at_most) {
  const bool met = at_most ? ratio <= target : ratio >= target;
  g_all = g_all && met;
  std::printf("%s: proxy %.3f %s, direct %.3f %s, ratio %.2f (target %s %.1f) %s\n", what, ours, unit, bare, unit,
              ratio, at_most ? "at most" : "at least", target, met ? "MET" : "MISSED");
}

int shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    if (out) out->append(buf, n);
  return ::pclose(p);
}

double seconds_of(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (shell(cmd + " >/dev/null 2>&1") != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
    g_all = false;
    return;
  }
  const std::string via = fmt::format("DOCKER_HOST=unix://{} docker", (*proxy)->socket_path().string());

  // A container that wrote 200 MB in 8 KiB lines, created through the proxy
  // so that both sides list and read the same object.
  const std::string name = run_id + "-logs";
  if (shell(fmt::format("{0} run -d --name {1} {2} sh -c 's=$(printf \"%08191d\" 0); yes \"$s\" | head -c {3}' "
                        ">/dev/null && {0} wait {1}-{4} >/dev/null",
                        via, name, image, kLogBytes, runners::run_suffix(run_id))) != 0)
    std::fprintf(stderr, "could not make the log container\n");
  const std::string container = name + "-" + runners::run_suffix(run_id);

  std::vector<double> ps_direct, ps_proxy;
  for (int i = 0; i < kPsRounds; ++i) {
    ps_direct.push_back(seconds_of("docker ps"));
    ps_proxy.push_back(seconds_of(via + " ps"));
  }
  const double pd = median(ps_direct), pp = median(ps_proxy);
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

  shell(fmt::format("docker rm -f {} >/dev/null 2>&1", container));
  (*proxy)->stop();
  std::filesystem::remove_all(dir);
}

// One GET on a fresh connection ("Connection: close"), read to the end.
bool get_once(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return false;
  }
  std::string got;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got.starts_with("HTTP/1.1 200");
}

double mean_get_seconds(int port, const std::string& path) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kGetRounds; ++i)
    if (!get_once(port, path)) {
      std::fprintf(stderr, "GET %s failed\n", path.c_str());
      return 1e9;
    }
  return std::chrono::duration<double>(Clock::now() - t0).count() / kGetRounds;
}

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
    g_all = false;
    return;
  }
  const std::string url = started->url();  // http://127.0.0.1:PORT/SECRET
  const std::size_t colon = url.rfind(':');
  const std::size_t slash = url.find('/', colon);
  const int proxy_port = std::stoi(url.substr(colon + 1, slash - colon - 1));
  const std::string proxied = url.substr(slash) + "/repos/o/r";
  (void)get_once(proxy_port, proxied);  // fills the cache

  const double bare = mean_get_seconds(upstream_port, "/repos/o/r");
  const double ours = mean_get_seconds(proxy_port, proxied);
  report("github proxy cached GET latency", ours * 1e6, bare * 1e6, "us", ours / bare, kGithubTarget, true);
  serving.abort();
}

}  // namespace

int main() {
  docker_figures();
  github_figures();
  std::printf("all targets %s\n", g_all ? "MET" : "MISSED");
  return 0;
}
