#include "vorn_service/daemon_serve.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/capacity.hpp"
#include "vorn_service/service.hpp"

namespace vorn_service {

namespace ae = hosket_api::async_engine;

namespace {

struct CapacityFlag {
  std::string_view flag;
  std::string_view key;
};
constexpr CapacityFlag kCapacityFlags[] = {
    {"--runner-slots", "slots"},          {"--runner-cpus", "cpus"},
    {"--runner-memory", "memory"},        {"--control-slots", "control_slots"},
    {"--stall-seconds", "stall_seconds"}, {"--docker-proxy", "docker_proxy"},
};

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void fail_line(std::string_view text) {
  std::fputs(fmt::format("vorn daemon serve: {}\n", text).c_str(), stderr);
}

}  // namespace

std::optional<DaemonServeOptions> parse_daemon_serve_arguments(std::span<const std::string> args) {
  DaemonServeOptions options;
  bool have_state_dir = false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return std::nullopt;  // a flag without its value
    const std::string& value = args[i + 1];
    if (flag == "--state-dir") {
      if (have_state_dir || value.empty()) return std::nullopt;
      options.state_dir = value;
      have_state_dir = true;
      continue;
    }
    const CapacityFlag* known = nullptr;
    for (const auto& f : kCapacityFlags)
      if (flag == f.flag) known = &f;
    if (!known) return std::nullopt;
    for (const auto& [key, v] : options.capacity)
      if (key == known->key) return std::nullopt;  // given twice
    options.capacity.emplace_back(std::string(known->key), value);
  }
  if (!have_state_dir) return std::nullopt;
  return options;
}

int run_daemon_serve(std::span<const std::string> args_after_serve, std::shared_ptr<dispatch::CiPort> ci) {
  // A client that goes away mid-reply must be an I/O error, not the end of
  // the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_daemon_serve_arguments(args_after_serve);
  if (!options) return kExitUsage;

  auto runtime = ae::RuntimeBuilder::multi_thread().worker_threads(kDaemonWorkerThreads).enable_drivers().build();
  if (!runtime) {
    fail_line(runtime.error().text());
    return kExitFailure;
  }

  auto service = Service::create(options->state_dir).with_release_version(VORN_RELEASE);
  if (!options->capacity.empty()) {
    auto capacity = RunnerCapacity::load(options->state_dir);
    if (!capacity) {
      fail_line(capacity.error());
      return kExitUsage;
    }
    for (const auto& [key, value] : options->capacity) {
      if (auto set = capacity->set(key, value); !set) {
        fail_line(set.error());
        return kExitUsage;
      }
    }
    service = std::move(service).with_capacity(*capacity);
  }
  if (ci) service = std::move(service).with_ci(std::move(ci));

  auto served = runtime->block_on(std::move(service).serve());
  if (!served) {
    fail_line(served.error().display());
    return kExitFailure;
  }
  std::fputs("daemon stopped\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace vorn_service
