// Engine sizing: the default budget, set values that replace it, and the
// refusals that name the `[engine]` key the host cannot meet.
#include "vorn_service/ci/sizing.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorn_service::ci;
using act_engine::ActEngineLimits;
using act_engine::EngineStorage;
using config::EngineConfig;
using config::StorageBacking;
using limits::HostResources;
using limits::kGiB;

constexpr std::uint64_t kBillion = 1000000000ULL;

HostResources host(std::optional<std::uint64_t> free_gib, std::uint64_t total_gib = 64, std::uint64_t avail_gib = 40,
                   std::uint64_t cpus = 8) {
  return {free_gib ? std::optional(*free_gib * kGiB) : std::nullopt, total_gib * kGiB, avail_gib * kGiB, cpus};
}

// Settings in the order of the `[engine]` table; unset when absent.
EngineConfig cfg(std::optional<std::uint64_t> memory_gib, std::optional<std::uint64_t> storage_gib = {},
                 std::optional<StorageBacking> storage = {}, std::optional<std::uint64_t> cpus = {},
                 std::optional<std::uint64_t> pids = {}) {
  EngineConfig c;
  c.memory_gib = memory_gib;
  c.storage_gib = storage_gib;
  c.storage = storage;
  c.cpus = cpus;
  c.pids = pids;
  return c;
}
constexpr std::nullopt_t kUnset = std::nullopt;

TEST(CiSizing, DiskBudget) {
  struct Case {
    std::optional<std::uint64_t> free_gib;
    std::optional<std::uint64_t> size_gib;
    std::uint64_t budget_gib;  // 0: refused
  };
  const Case cases[] = {
      {500, {}, 128}, {100, {}, 80}, {40, {}, 24}, {39, {}, 0},  {{}, {}, 64},
      {{}, 7, 7},     {110, 94, 94}, {110, 95, 0}, {10, 1, 0},
  };
  for (const auto& c : cases) {
    auto free = c.free_gib ? std::optional(*c.free_gib * kGiB) : std::nullopt;
    auto got = limits::disk_budget(free, c.size_gib.has_value(), c.size_gib.value_or(0) * kGiB);
    if (c.budget_gib == 0) {
      EXPECT_FALSE(got) << c.free_gib.value_or(0);
    } else {
      EXPECT_EQ(got.value_or(0), c.budget_gib * kGiB) << c.free_gib.value_or(0);
    }
  }
  EXPECT_EQ(limits::disk_budget(39 * kGiB, false, 0).error(),
            "the Docker host has 39 GiB of free disk, under the 40 GiB a disk-backed engine needs with a 16 GiB margin");
  EXPECT_EQ(limits::disk_budget(110 * kGiB, true, 100 * kGiB).error(),
            "[engine] storage_gib = 100 needs 116 GiB of free disk on the Docker host (with a 16 GiB margin), which "
            "has 110 GiB");
}

TEST(CiSizing, Results) {
  struct Case {
    const char* what;
    HostResources host;
    EngineConfig config;
    ActEngineLimits want;
  };
  const Case cases[] = {
      {"defaults", host(500), {}, {30 * kGiB, 128 * kGiB, EngineStorage::Disk, 8 * kBillion, 4096}},
      {"no free disk known", host({}), {}, {30 * kGiB, 64 * kGiB, EngineStorage::Disk, 8 * kBillion, 4096}},
      {"too little disk: memory", host(39, 32, 32), {}, {16 * kGiB, 12 * kGiB, EngineStorage::Memory, 8 * kBillion, 4096}},
      {"small host raised", host(500, 6, 6, 2), {}, {4 * kGiB, 128 * kGiB, EngineStorage::Disk, 2 * kBillion, 4096}},
      {"large host capped", host(500, 256, 200, 32), {}, {48 * kGiB, 128 * kGiB, EngineStorage::Disk, 8 * kBillion, 4096}},
      {"memory storage of a set size", host(500, 256, 200),
       cfg(kUnset, 60, StorageBacking::Memory),
       {80 * kGiB, 60 * kGiB, EngineStorage::Memory, 8 * kBillion, 4096}},
      {"storage_gib beyond the disk, backing unset: memory", host(110, 256, 200), cfg(kUnset, 100),
       {100 * kGiB + 100 * kGiB / 3, 100 * kGiB, EngineStorage::Memory, 8 * kBillion, 4096}},
      {"every value set", host(500),
       cfg(8, 50, StorageBacking::Disk, 256, 65536),
       {8 * kGiB, 50 * kGiB, EngineStorage::Disk, 256 * kBillion, 65536}},
  };
  for (const auto& c : cases) {
    auto got = limits::size_engine(c.host, c.config);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.what << ": " << act_engine::debug_text(*got);
  }
}

TEST(CiSizing, Refusals) {
  struct Case {
    const char* what;
    HostResources host;
    EngineConfig config;
    std::string starts;
  };
  const Case cases[] = {
      {"disk set, too little", host(39), cfg(kUnset, kUnset, StorageBacking::Disk), "the Docker host has 39 GiB"},
      {"storage_gib beyond the disk, backing disk", host(110), cfg(kUnset, 100, StorageBacking::Disk),
       "[engine] storage_gib = 100 needs 116 GiB of free disk"},
      {"storage_gib beyond the disk and memory, backing unset", host(110, 64, 40), cfg(kUnset, 100),
       "[engine] storage_gib = 100 needs 134 GiB of memory on the Docker host for memory-backed storage, which has 64 GiB"},
      {"storage_gib beyond memory", host(500, 64, 40), cfg(kUnset, 100, StorageBacking::Memory),
       "[engine] storage_gib = 100 needs 134 GiB of memory on the Docker host for memory-backed storage, which has 64 GiB"},
      {"storage_gib out of range", host(500), cfg(kUnset, 1ULL << 34), "[engine] storage_gib is out of range"},
      {"memory_gib out of range", host(500), cfg(1ULL << 34), "[engine] memory_gib is out of range"},
      {"memory_gib 0", host(500), cfg(0), "[engine] limits ActEngineLimits { memory_bytes: 0,"},
      {"cpus 0", host(500), cfg(kUnset, kUnset, kUnset, 0), "[engine] limits "},
      {"cpus 257", host(500), cfg(kUnset, kUnset, kUnset, 257), "[engine] limits "},
      {"pids 0", host(500), cfg(kUnset, kUnset, kUnset, kUnset, 0), "[engine] limits "},
      {"pids 65537", host(500), cfg(kUnset, kUnset, kUnset, kUnset, 65537), "[engine] limits "},
  };
  for (const auto& c : cases) {
    auto got = limits::size_engine(c.host, c.config);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().starts_with(c.starts)) << c.what << ": " << got.error();
  }
  EXPECT_TRUE(limits::size_engine(host(500), cfg(kUnset, kUnset, kUnset, 0)).error().ends_with(": invalid bounded Act engine limits"));
}

}  // namespace
