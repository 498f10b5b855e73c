// The census of unmanaged objects on an engine holding 500 containers and
// 500 volumes that this benchmark creates (and removes at the end), beside
// the bare listings such a census stands for: `docker ps -a` and
// `docker volume ls`, run through the same command handle in the same run.
//
//   bench_census [objects] [rounds]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorn_service/unmanaged.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vorn_engine::CommandLimits;
using vorn_engine::DockerEngine;

constexpr int kDefaultObjects = 500;
constexpr int kDefaultRounds = 5;
constexpr int kCreateParallelism = 8;
constexpr CommandLimits kBareLimits{33'554'432, std::chrono::seconds(30)};

int shell(const std::string& command) { return std::system(command.c_str()); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool bare_listing(const DockerEngine& docker, std::initializer_list<std::string_view> args) {
  auto result = docker.with_args(args).capture(kBareLimits);
  return result && result->status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : kDefaultObjects;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : kDefaultRounds;
  if (objects <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_census [objects] [rounds]\n");
    return 2;
  }
  const char* image_env = std::getenv("VORN_TEST_IMAGE");
  const std::string image = image_env ? image_env : "vorn-test-busybox:1";
  const std::string prefix = fmt::format("vorn-bench-census-{}", ::getpid());
  const std::string label = fmt::format("vorn-bench.census={}", prefix);

  const auto setup_start = Clock::now();
  const int created =
      shell(fmt::format("seq {} | xargs -P {} -I N docker create --name {}-c-N --label {} {} true >/dev/null", objects,
                        kCreateParallelism, prefix, label, image)) |
      shell(fmt::format("seq {} | xargs -P {} -I N docker volume create --label {} {}-v-N >/dev/null", objects,
                        kCreateParallelism, label, prefix));
  std::printf("created %d containers and %d volumes in %.1f s\n", objects, objects, seconds_since(setup_start));

  int status = 0;
  if (created != 0) {
    std::fprintf(stderr, "could not create the objects\n");
    status = 1;
  } else {
    const DockerEngine docker = DockerEngine::docker();
    std::vector<double> bare, census;
    std::size_t artifacts = 0;
    bool complete = true;
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      const bool listed = bare_listing(docker, {"ps", "-a"}) && bare_listing(docker, {"volume", "ls"});
      bare.push_back(seconds_since(start));
      if (!listed) status = 1;

      start = Clock::now();
      const auto c = vorn_service::unmanaged::unmanaged_census(docker, std::nullopt,
                                                               vorn_service::unmanaged::kMaintenanceTtlSeconds);
      census.push_back(seconds_since(start));
      artifacts = c.artifacts.size();
      complete = complete && c.failures.empty();
    }
    const double bare_s = median(bare);
    const double census_s = median(census);
    std::printf("bare docker ps -a + docker volume ls: median %.3f s over %d rounds\n", bare_s, rounds);
    std::printf("unmanaged census (%zu artifacts, %s): median %.3f s over %d rounds\n", artifacts,
                complete ? "complete" : "INCOMPLETE", census_s, rounds);
    std::printf("ratio census / bare: %.2f (target at most 1.50)\n", census_s / bare_s);
  }

  const std::string filter = fmt::format("--filter label={}", label);
  shell(fmt::format("docker ps -aq {} | xargs -r docker rm -f >/dev/null", filter));
  shell(fmt::format("docker volume ls -q {} | xargs -r docker volume rm -f >/dev/null", filter));
  return status;
}
