// The engine lifecycle on the real Docker engine against the same Docker
// commands issued directly, in the same order, in the same run:
//   creation: limits, arguments, ledger, image proof, create, inspect,
//     observe, register (and the start, which this host refuses for a
//     privileged container, with its cleanup request);
//   retirement: listings, inspect, proofs, rm --force --volumes, absence
//     checks, finalize.
// Target: each at most 1.25 times the bare commands. Also printed: the
// start-up recovery of 20 left-over engines.
// Needs the loopback registry of scripts/test-docker.sh and the stand-in
// engine image of a test build (its pins are linked here).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine_registry_harness.hpp"
#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/act_engine_cache.hpp"
#include "vorn_service/ci/act_engine_manifest.hpp"
#include "vorn_service/ci/act_engine_observe.hpp"
#include "vorn_service/ci/act_engine_registry.hpp"
#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/ci/backend.hpp"
#include "vorn_service/ci/pins.hpp"
#include "timing.hpp"

namespace {

namespace ae = vorn_service::ci::act_engine;
namespace hae = hosket_api::async_engine;
namespace reg = vorn_service::ci::act_registry;
namespace rt = vorn_service::ci::act_runtime;
namespace vr = vorn_registry;
using vorn_engine::DockerEngine;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 1.25;
constexpr int kRounds = 7;
constexpr unsigned kLeftOver = 20;
constexpr std::string_view kRegistryId = "5d1c0f3e-8a2b-4c6d-9e7f-0a1b2c3d4e5f";

using vorn_bench::median_of;
using vorn_bench::seconds_since;

vr::ActEngineIntent intent(unsigned n) {
  auto i = engine_test::intent_without_profile(engine_test::run_id(n));
  i.creation_profile = *ae::create::creation_profile(engine_test::kMemoryLimits);
  return i;
}

bool report(const char* what, double ours, double bare) {
  const double ratio = ours / bare;
  const bool met = vorn_bench::count_target(what, ratio <= kTarget);
  std::printf("%-12s ours %8.1f ms  bare docker %8.1f ms  ratio %.2f (target <= %.2f) %s\n", what, ours * 1e3,
              bare * 1e3, ratio, kTarget, met ? "MET" : "MISSED");
  return met;
}

}  // namespace

int main() {
  const auto pins = vorn_service::ci::pins::engine_image();
  if (!pins) {
    std::fprintf(stderr, "bench_engine: linked without engine pins\n");
    return 1;
  }
  const std::string reference = ae::engine_image_reference(pins->registry_host, pins->manifest_digest);
  const std::string push = fmt::format("bash {}/push-image.sh {} {} >/dev/null && docker pull -q {} >/dev/null",
                                       VORN_CI_STANDIN_TOOLS, VORN_CI_STANDIN_DIR, pins->registry_host, reference);
  if (std::system(push.c_str()) != 0) {
    std::fprintf(stderr, "bench_engine: the stand-in engine image could not be had from %s "
                         "(scripts/test-docker.sh up)\n",
                 std::string(pins->registry_host).c_str());
    return 1;
  }
  char dir_template[] = "/tmp/vorn-bench-engine-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  int status = 0;
  {
    // A runtime, a registry file and its actor, which can be restarted as a
    // new daemon would.
    engine_test::RegistryHarness ledger(dir / "registry.sqlite3", kRegistryId);
    const vorn_service::ci::engine::DockerActBackend backend{DockerEngine::docker()};
    const DockerEngine docker = DockerEngine::docker();
    const auto manifests = *ae::bundled_engine_manifests();
    auto control = [&](std::vector<std::string> args) {
      return ledger.run(ae::create::docker_control(docker, std::move(args)));
    };
    auto listing = [](std::string filter) {
      return std::vector<std::string>{"container", "ls", "--all", "--no-trunc", "--filter", filter, "--format", "{{.ID}}"};
    };

    // The engine as creation proves and registers it, from its real inspection.
    auto observe = [&](const vr::ActEngineIntent& i, const std::string& id) {
      const auto& manifest = manifests.at(i.engine_image_digest);
      auto image = *ae::manifest::observe_engine_image_from_manifest(*control({"image", "inspect", reference}), i,
                                                                     manifest);
      return *ae::observe::observe_engine(*control({"container", "inspect", id}), i, std::string(kRegistryId), image,
                                          *ae::create::frozen_limits(i), pins->registry_host);
    };
    // The bare retirement commands of one engine, in the order ours issues them.
    auto bare_retirement = [&](const vr::ActEngineIntent& b, const std::string& id) {
      const std::string name_filter = "name=^/" + b.engine_name() + "$";
      (void)control(listing(name_filter));
      (void)control(listing("id=" + id));
      (void)control({"image", "inspect", reference});
      (void)control({"container", "inspect", id});
      (void)control({"container", "rm", "--force", "--volumes", id});
      (void)control(listing("id=" + id));
      (void)control(listing(name_filter));
    };
    // An engine left registered and marked for cleanup, with its container,
    // as a run that ended leaves it for retirement.
    auto left_for_cleanup = [&](const vr::ActEngineIntent& i) {
      (void)ledger.run(reg::act_registry(*ledger.actor, reg::BeginEngine{i}));
      auto args = *ae::create::create_arguments(i, kRegistryId, *ae::create::frozen_limits(i), pins->registry_host);
      const std::string id = ae::trimmed(control(args).value_or(""));
      (void)ledger.run(reg::act_registry(*ledger.actor, reg::RegisterEngine{i.run_id, observe(i, id), i.created_at + 1}));
      (void)ledger.run(reg::act_registry(*ledger.actor,
                                         reg::RequestCleanup{i.run_id, i.created_at + 2, vr::ActRunOutcome::Failed}));
      return id;
    };

    std::vector<double> create_ours, create_bare, retire_ours, retire_bare;
    for (int round = 0; round < kRounds; ++round) {
      // Creation. This host refuses to start a privileged container, so our
      // creation ends in its start-failure path, which retires the engine at
      // once; the bare side issues the same creation and retirement commands.
      auto i = intent(round);
      auto t = Clock::now();
      auto created = ledger.run(backend.create(*ledger.actor, i, std::string(kRegistryId), i.created_at + 1));
      create_ours.push_back(seconds_since(t));
      if (created) {
        std::fprintf(stderr, "bench_engine: the engine started; this host was expected to refuse it\n");
        status = 1;
      }
      auto b = intent(1000 + round);
      auto args = *ae::create::create_arguments(b, kRegistryId, *ae::create::frozen_limits(b), pins->registry_host);
      t = Clock::now();
      (void)control({"image", "inspect", reference});
      const std::string id = ae::trimmed(control(args).value_or(""));
      (void)control({"container", "inspect", id});
      (void)control({"container", "start", id});
      bare_retirement(b, id);
      create_bare.push_back(seconds_since(t));

      // Retirement of an engine a finished run left for cleanup.
      auto r = intent(3000 + round);
      (void)left_for_cleanup(r);
      auto record = *ledger.run(reg::act_registry(*ledger.actor, reg::ReadEngine{r.run_id}));
      auto* engine = std::get_if<reg::Engine>(&record);
      t = Clock::now();
      auto retired = ledger.run(backend.retire(*ledger.actor, std::string(kRegistryId), *engine->record,
                                               vorn_service::ci::engine::kRetireBudget));
      retire_ours.push_back(seconds_since(t));
      if (!retired) {
        std::fprintf(stderr, "bench_engine: retirement failed: %s\n", retired.error().c_str());
        status = 1;
      }
      auto rb = intent(4000 + round);
      const std::string bare_id = left_for_cleanup(rb);
      t = Clock::now();
      bare_retirement(rb, bare_id);
      retire_bare.push_back(seconds_since(t));
    }
    bool all = report("creation", median_of(create_ours), median_of(create_bare));
    all = report("retirement", median_of(retire_ours), median_of(retire_bare)) && all;

    // Start-up recovery: engines an earlier daemon left registered, each
    // with its container.
    for (unsigned n = 0; n < kLeftOver; ++n) {
      auto i = intent(2000 + n);
      (void)ledger.run(reg::act_registry(*ledger.actor, reg::BeginEngine{i}));
      auto args = *ae::create::create_arguments(i, kRegistryId, *ae::create::frozen_limits(i), pins->registry_host);
      const std::string id = ae::trimmed(control(args).value_or(""));
      (void)ledger.run(reg::act_registry(*ledger.actor, reg::RegisterEngine{i.run_id, observe(i, id), i.created_at + 1}));
    }
    ledger.restart();
    hae::CancellationSource never;
    std::ostringstream deferred;
    auto t = Clock::now();
    auto recovered = ledger.run(rt::startup_recovery(*ledger.actor, docker, std::string(kRegistryId), manifests,
                                                     never.token(), deferred));
    const double recovery = seconds_since(t);
    std::printf("start-up recovery of %u left-over engines: %.2f s (%s)%s\n", kLeftOver, recovery,
                recovered ? "sealed" : recovered.error().text().c_str(),
                deferred.str().empty() ? "" : ", some deferred");
    if (!deferred.str().empty()) std::printf("%s", deferred.str().c_str());
    if (!recovered || !deferred.str().empty()) status = 1;
    (void)all;
  }
  vorn_bench::print_target_summary();
  // Whatever a failed step left of this run's engines.
  const int swept = std::system(
      fmt::format("docker ps -aq --filter name=vorn-act-{:08x} | xargs -r docker rm -f -v >/dev/null 2>&1",
                  static_cast<unsigned>(::getpid()))
          .c_str());
  (void)swept;
  std::filesystem::remove_all(dir);
  return status;
}
