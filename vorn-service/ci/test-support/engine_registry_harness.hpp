#pragma once
// What the engine tests and the engine benchmark share, without a test
// framework: the limits and pins of their engines, the intent of one with the
// same sample values, and a runtime with a real registry file and the
// registry actor serving it.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "hosket_api/async_engine.hpp"
#include "vorn_registry/act_records.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/act_engine_registry.hpp"
#include "vorn_service/ci/pins.hpp"
#include "vorn_service/registry_actor.hpp"
#include "vorn_service/registry_api.hpp"

namespace engine_test {

namespace vr = vorn_registry;
namespace ae = vorn_service::ci::act_engine;
namespace hae = hosket_api::async_engine;
namespace reg = vorn_service::ci::act_registry;

inline constexpr std::uint64_t kGiB = 1ULL << 30;
inline constexpr std::uint64_t kMiB = 1ULL << 20;

inline const ae::ActEngineLimits kMemoryLimits{4 * kGiB, 2 * kGiB, ae::EngineStorage::Memory, 2000000000, 4096};
inline const ae::ActEngineLimits kDiskLimits{2 * kGiB, 64 * kGiB, ae::EngineStorage::Disk, 1500000000, 1024};

// The engine image pins this executable links; without any it aborts.
inline vorn_service::ci::pins::EngineImagePins pins() {
  auto p = vorn_service::ci::pins::engine_image();
  if (!p) std::abort();
  return *p;
}

// A run id unique to this process and `n`.
inline std::string run_id(unsigned n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x-1f2d-4c5b-9a8e-%012x", static_cast<unsigned>(::getpid()), n);
  return buf;
}

// The intent of the engine of `run` with the sample workspace, commits,
// versions and digests; its creation profile is left for the caller to set.
inline vr::ActEngineIntent intent_without_profile(std::string run) {
  vr::ActEngineIntent i;
  i.run_id = std::move(run);
  i.workspace = "/home/dev/project";
  i.candidate_sha = std::string(40, 'a');
  i.payload_sha256 = std::string(64, 'b');
  i.snapshot_sha256 = std::string(64, 'c');
  i.act_version = "0.2.89";
  i.act_image_digest = "sha256:" + std::string(64, 'd');
  i.engine_image_digest = std::string(pins().manifest_digest);
  i.runner_image_digest = "sha256:" + std::string(64, 'e');
  i.created_at = 1700000000.5;
  return i;
}

// A runtime, a real registry file and the registry actor serving it; a
// restart serves the same file through a new actor, as a new daemon would.
// Anything that cannot be had aborts.
class RegistryHarness {
 public:
  // A new registry file at `file` under `registry_id`.
  RegistryHarness(std::filesystem::path file, std::string_view registry_id) : file_(std::move(file)) {
    build_runtime();
    auto r = vr::Registry::create_writer(file_, registry_id);
    if (!r) std::abort();
    start(std::move(*r));
  }
  // The actor over a registry opened elsewhere; a restart opens `file`.
  RegistryHarness(vr::Registry r, std::filesystem::path file) : file_(std::move(file)) {
    build_runtime();
    start(std::move(r));
  }
  RegistryHarness(const RegistryHarness&) = delete;
  RegistryHarness& operator=(const RegistryHarness&) = delete;
  ~RegistryHarness() {
    if (actor) rt->block_on(actor->stop());
    actor.reset();
    if (task) (void)rt->block_on(task->join());
    task.reset();
    rt.reset();
  }
  void start(vr::Registry r) {
    auto [sender, receiver] = vorn_service::registry_api::registry_channel();
    actor.emplace(std::move(sender));
    task.emplace(rt->spawn(vorn_service::registry_actor::registry_actor(std::move(r), std::move(receiver))));
  }
  // A new actor on the same file: the start-up window opens again.
  void restart() {
    rt->block_on(actor->stop());
    (void)rt->block_on(task->join());
    auto r = vr::Registry::open_writer(file_);
    if (!r) std::abort();
    start(std::move(*r));
  }
  template <class T>
  T run(hae::Async<T> op) {
    return rt->block_on(std::move(op));
  }
  vorn_service::registry_api::Reply<reg::ActRegistryReply> send(reg::ActRegistryCommand c) {
    return run(reg::act_registry(*actor, std::move(c)));
  }
  std::optional<vr::ActEngineRecord> record(const std::string& run_id) {
    auto r = send(reg::ReadEngine{run_id});
    if (!r) return std::nullopt;
    auto* e = std::get_if<reg::Engine>(&*r);
    if (!e || !e->record) return std::nullopt;
    return *e->record;
  }
  const std::filesystem::path& path() const { return file_; }

  std::optional<hae::Runtime> rt;
  std::optional<vorn_service::registry_api::RegistryActor> actor;
  std::optional<hae::Task<void>> task;

 private:
  void build_runtime() {
    auto built = hae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
    if (!built) std::abort();
    rt.emplace(std::move(*built));
  }

  std::filesystem::path file_;
};

}  // namespace engine_test
