// Engine limits, the frozen creation profile, the init command's identity
// and the argument list of `docker create`.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_test_support.hpp"
#include "hosket_api/hash.hpp"
#include "vorn_service/ci/act_engine_create.hpp"

namespace {

using namespace engine_test;
using ae::ActEngineLimits;
using ae::EngineStorage;
namespace create = ae::create;

// There are two gates: within_bounds is the wide one, and creation_profile accepts a part of what
// passes it. No case has a profile without being in bounds.
TEST(CiEngineLimits, BoundsAndProfileGates) {
  // 592 * 1048576 = 620756992.
  const std::uint64_t disk_floor = 620756992;  // 592 MiB
  struct Case {
    const char* what;
    ActEngineLimits limits;
    bool in_bounds;
    bool profile;  // whether creation_profile accepts it
  };
  // With memory storage the tmpfs counts against the container's memory, so the floor is added to
  // the storage: 1 GiB + 540 MiB is in bounds, but a profile needs 1 GiB + 592 MiB. CPUs must give
  // a whole quota: 1500000 / 10000 = 150, which 1500001 would not. 256000010000 is on that step,
  // so it is refused for exceeding 256 CPUs. 2^63 is one more than a signed 64-bit number holds.
  const Case cases[] = {
      {"storage below 1 MiB", {4 * kGiB, kMiB - 1, EngineStorage::Disk, 1000000, 1}, false, false},
      {"storage of 1 MiB", {4 * kGiB, kMiB, EngineStorage::Disk, 1000000, 1}, true, true},
      {"disk memory 592 MiB", {disk_floor, kGiB, EngineStorage::Disk, 1000000, 1}, true, true},
      {"disk memory a byte less", {disk_floor - 1, kGiB, EngineStorage::Disk, 1000000, 1}, false, false},
      {"memory storage + 540 MiB", {kGiB + 540 * kMiB, kGiB, EngineStorage::Memory, 1000000, 1}, true, false},
      {"memory storage + 592 MiB", {kGiB + 592 * kMiB, kGiB, EngineStorage::Memory, 1000000, 1}, true, true},
      {"nano cpus off step", {4 * kGiB, kGiB, EngineStorage::Disk, 1500001, 1}, true, false},
      {"nano cpus on step", {4 * kGiB, kGiB, EngineStorage::Disk, 1500000, 1}, true, true},
      {"nano cpus too few", {4 * kGiB, kGiB, EngineStorage::Disk, 999999, 1}, false, false},
      {"nano cpus 256", {4 * kGiB, kGiB, EngineStorage::Disk, 256000000000ULL, 1}, true, true},
      {"nano cpus over 256", {4 * kGiB, kGiB, EngineStorage::Disk, 256000010000ULL, 1}, false, false},
      {"pids 0", {4 * kGiB, kGiB, EngineStorage::Disk, 1000000, 0}, false, false},
      {"pids 65536", {4 * kGiB, kGiB, EngineStorage::Disk, 1000000, 65536}, true, true},
      {"pids 65537", {4 * kGiB, kGiB, EngineStorage::Disk, 1000000, 65537}, false, false},
      {"memory 2^63", {1ULL << 63, kGiB, EngineStorage::Disk, 1000000, 1}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ae::within_bounds(c.limits), c.in_bounds) << c.what;
    auto p = create::creation_profile(c.limits);
    EXPECT_EQ(p.has_value(), c.profile) << c.what;
    // The profile checks the bounds itself and reports them with their own error, so limits that
    // fail both gates give kInvalidLimits.
    if (!c.in_bounds) {
      EXPECT_EQ(p.error(), ae::kInvalidLimits) << c.what;
    }
    if (c.in_bounds && !c.profile) {
      EXPECT_EQ(p.error(), "BadRow(\"act creation profile\")") << c.what;
    }
  }
}

TEST(CiEngineLimits, ProfileFieldsAndFrozenRoundTrip) {
  for (const auto& limits : {kMemoryLimits, kDiskLimits}) {
    auto p = create::creation_profile(limits);
    ASSERT_TRUE(p) << p.error();
    // 16 MiB for /run and 64 MiB for /tmp, the sizes in the golden `--tmpfs` arguments. They do
    // not depend on the limits.
    EXPECT_EQ(p->run_tmpfs_bytes, 16777216u);
    EXPECT_EQ(p->tmp_tmpfs_bytes, 67108864u);
    // The policy follows the storage mode: with memory storage /var/lib/docker is a tmpfs too, and
    // the only one from which programs may run.
    EXPECT_EQ(p->tmpfs_policy, limits.storage == EngineStorage::Memory
                                   ? vr::ActEngineTmpfsPolicy::StorageExecRunTmpNoexecV1
                                   : vr::ActEngineTmpfsPolicy::DiskStorageRunTmpNoexecV1);
    // This function never adds a cache; creation_profile_with_cache does.
    EXPECT_FALSE(p->cache_volume);
    // The limits are read back out of the intent's profile, so all five fields must survive being
    // frozen there.
    auto frozen = create::frozen_limits(intent(limits));
    ASSERT_TRUE(frozen) << frozen.error();
    EXPECT_EQ(*frozen, limits);
  }
  auto legacy = intent(kDiskLimits);
  // An intent without a profile has no limits to give back, and the error says so instead of
  // falling back on defaults.
  legacy.creation_profile.reset();
  EXPECT_EQ(create::frozen_limits(legacy).error(), ae::kLegacyIntent);
}

TEST(CiEngineLimits, DebugText) {
  // Four different numbers, so that two fields printed in each other's place would show.
  EXPECT_EQ(ae::debug_text(ActEngineLimits{1, 2, EngineStorage::Disk, 3, 4}),
            "ActEngineLimits { memory_bytes: 1, storage_bytes: 2, storage: Disk, nano_cpus: 3, pids: 4 }");
}

// The frozen byte forms of the two identities an engine carries: any change
// to the init script, the init command or the profile's digest form shows
// here first, because engines recorded by earlier daemons are proven
// against these values.
TEST(CiEngineLimits, FrozenDigests) {
  auto init = create::command_digest(create::engine_init_command());
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, "3399d22115610d1be0e37a9926d9007ed68bf9d810e77afbd580a3a4fb74f262");
  auto p = create::creation_profile(kDiskLimits);
  ASSERT_TRUE(p);
  auto profile = p->digest();
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, "940dd9521b71bb4a84714d8dd76594c5f77f28dec3cee2cf848ac953e15ac6a9");
  // The arguments test finds the image by counting back over these 10 items, so a new length has
  // to be changed there as well.
  EXPECT_EQ(create::engine_init_command().size(), 10u);
}

TEST(CiEngineLimits, CommandDigestBoundsAndSensitivity) {
  // The é is two bytes in UTF-8. The digest must take it as it is: below, a plain e or one added
  // space gives another digest.
  auto base = create::command_digest({"sh", "-ec", "echo /é"});
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64u);
  EXPECT_EQ(create::command_digest({"sh", "-ec", "echo /é"}), base);
  EXPECT_NE(create::command_digest({"sh", "-ec", "echo /e"}), base);
  EXPECT_NE(create::command_digest({"sh", "-ec", "echo /é "}), base);
  // The digest input is the domain, a zero byte and compact JSON.
  EXPECT_EQ(*create::command_digest({"a\"\\\n\x01/"}),
            hosket_api::hash::sha256_bytes(std::string("vorn-act-init-command/v1") + '\0' + R"(["a\"\\\n\u0001/"])").to_hex());
  // The limits are 64 arguments and 65536 bytes in all, here passed by 65 arguments and by 65536 +
  // 1 bytes. An empty command and a zero byte inside an argument are refused too; the explicit
  // length 3 keeps "b\0c" from ending at its zero byte.
  const std::vector<std::string> refused[] = {
      {},
      std::vector<std::string>(65, "x"),
      {std::string(65536, 'x'), "y"},
      {"a", std::string("b\0c", 3)},
  };
  for (const auto& r : refused) EXPECT_EQ(create::command_digest(r).error(), ae::kUnboundedCommand);
  // Exactly 64 arguments, and on the next line exactly 65536 bytes, are still accepted.
  EXPECT_TRUE(create::command_digest(std::vector<std::string>(64, "x")));
  EXPECT_TRUE(create::command_digest({std::string(65536, 'x')}));
}

}  // namespace
