// Small-response requests per second of the platform HTTP server under wrk,
// beside nginx serving the same bytes, one worker each, in alternating
// rounds; the figures are the medians of the rounds. Run by hand.
//
// Target: at least half of nginx's requests per second.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/http_server.hpp"
#include "timing.hpp"

namespace hs = hosket_api::http_server;
namespace ae = hosket_api::async_engine;

namespace {

constexpr const char* kBody = "hello from vorn\n";
constexpr int kWrkSeconds = 3;
constexpr int kRounds = 3;
constexpr double kTarget = 0.5;
constexpr int kWrkConnections = 32;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Requests per second that wrk reports for one URL.
double wrk(const std::string& url) {
  auto out = run("wrk -t1 -c" + std::to_string(kWrkConnections) + " -d" + std::to_string(kWrkSeconds) + "s " + url +
                 " 2>&1");
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
    return 0;
  }
  return std::strtod(out.c_str() + at + 13, nullptr);
}

int free_port() {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  auto s = rt.block_on(hs::Server::bind("127.0.0.1:0", hs::Limits{})).value();
  return s.local_addr().value().port;
}

}  // namespace

int main() {
  // The server under test: one worker thread, as the daemon runs it.
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();
  auto server = rt.block_on(hs::Server::bind("127.0.0.1:0", hs::Limits{})).value();
  int port = server.local_addr().value().port;
  auto task = rt.spawn(std::move(server).serve([](hs::Request) -> ae::Async<hs::Response> {
    co_return hs::Response::create(200, kBody).value().with_header("content-type", "text/plain").value();
  }));

  // nginx, one worker, serving the same bytes from its own temp directory.
  auto dir = std::filesystem::temp_directory_path() / ("vorn-bench-nginx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int nginx_port = free_port();
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << ";\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  client_body_temp_path " << dir.string() << ";\n"
         << "  proxy_temp_path " << dir.string() << ";\n  fastcgi_temp_path " << dir.string() << ";\n"
         << "  uwsgi_temp_path " << dir.string() << ";\n  scgi_temp_path " << dir.string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n"
         << "    location / { default_type text/plain; return 200 \"" << "hello from vorn\\n" << "\"; }\n  }\n}\n";
  }
  pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<double> ours_rounds, theirs_rounds;
  for (int r = 0; r < kRounds; ++r) {
    ours_rounds.push_back(wrk("http://127.0.0.1:" + std::to_string(port) + "/"));
    theirs_rounds.push_back(wrk("http://127.0.0.1:" + std::to_string(nginx_port) + "/"));
  }
  const double ours = vorn_bench::median_of(ours_rounds), theirs = vorn_bench::median_of(theirs_rounds);

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  std::filesystem::remove_all(dir);

  std::printf("wrk -t1 -c%d, %d rounds of %d s each, alternating\n", kWrkConnections, kRounds, kWrkSeconds);
  vorn_bench::verdict("platform http server against nginx (1 worker)", ours, theirs, "requests/s", kTarget,
                      vorn_bench::Bound::AtLeast);
  vorn_bench::print_target_summary();
  return 0;
}
