// The local census check of `vorn scan` and `vorn doctor`: the
// acknowledgement test, the colour decision, the scan verb's outputs when
// no engine answers (a partial census, which always warns) and against the
// real engine with an unowned stopped container of the test's own.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "census_check.hpp"
#include "cli_harness.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/state_dir.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace scan = vorn_native::scan;
namespace un = vorn_service::unmanaged;
using cli_test::run_vorn;

// Sets just the two totals a test case varies; the rest of the census keeps its default values.
un::UnmanagedCensus census_of(std::uint64_t objects, scan::ByteCount bytes) {
  un::UnmanagedCensus c;
  c.summary.reclaimable_objects = objects;
  c.summary.reclaimable_bytes = bytes;
  return c;
}

TEST(CensusCheck, AcknowledgementCoversGrowthUpToAQuarterFor30Days) {
  constexpr double kDay = 86400.0;
  const double now = 1'800'000'000.0;
  const scan::ByteCount gib = scan::ByteCount{1} << 30;
  // 29 days old, so age cannot fail the first three cases and the two growth limits are tested
  // alone.
  const un::Acknowledgement ack{now - 29 * kDay, 100, 10 * gib};
  struct Case {
    std::uint64_t objects;
    scan::ByteCount bytes;
    std::optional<un::Acknowledgement> ack;
    bool expected;
  };
  // A quarter above 100 objects is 125, and a quarter above 10 GiB is 12.5 GiB, written gib * 25 /
  // 2 to stay in integers. Both limits are inclusive and both must hold: one object or one byte
  // more fails. At exactly 30 days the acknowledgement has lapsed, even for an empty pile, and
  // without an acknowledgement an empty pile is not covered either.
  const std::vector<Case> cases = {
      {125, gib * 25 / 2, ack, true},
      {126, gib * 25 / 2, ack, false},
      {125, gib * 25 / 2 + 1, ack, false},
      {0, 0, un::Acknowledgement{now - 30 * kDay, 100, 10 * gib}, false},
      {1000, 1000 * gib, un::Acknowledgement{now + 60, 0, 0}, true},  // a time ahead of the clock
      {0, 0, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scan::acknowledged(census_of(c.objects, c.bytes), c.ack, now), c.expected) << c.objects;
}

TEST(CensusCheck, ColourOnlyOnATerminalWithoutNoColor) {
  // The second argument counts by its presence: an empty string turns colour off, and null leaves
  // it on. A null third argument does not count as "dumb".
  EXPECT_TRUE(scan::use_colour(true, nullptr, "xterm"));
  EXPECT_TRUE(scan::use_colour(true, nullptr, nullptr));
  EXPECT_FALSE(scan::use_colour(true, "", "xterm"));
  EXPECT_FALSE(scan::use_colour(true, nullptr, "dumb"));
  EXPECT_FALSE(scan::use_colour(false, nullptr, "xterm"));
}

TEST(CensusCheck, ScanWithoutAnEngineWarnsUntilAcknowledged) {
  vorn_test::TempDir tmp;
  const std::string sd = (tmp.path() / "state").string();
  // A socket path that does not exist makes the engine unreachable on a host that runs Docker too,
  // so the census is partial on every machine.
  const cli_test::Options no_docker{.env = {{"DOCKER_HOST", "unix:///nonexistent/docker.sock"}}};
  auto r = run_vorn({"scan", "--state-dir", sd}, no_docker);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "scan\nnothing unowned observed\n");
  EXPECT_TRUE(r.err.starts_with("scan: partial: ")) << r.err;
  EXPECT_NE(r.err.find("UNMANAGED DOCKER ARTIFACTS COULD NOT BE FULLY MEASURED"), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("  silence:   vorn scan --ack\n"));
  // Standard error is captured here, not a terminal, so the warning must hold no escape byte.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);

  auto j = run_vorn({"scan", "--state-dir", sd, "--json"}, no_docker);
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.err, "");
  auto parsed = nlohmann::json::parse(j.out);
  EXPECT_EQ(parsed["action"], "scan");
  EXPECT_EQ(parsed["partial"], true);
  EXPECT_EQ(parsed["classes"], nlohmann::json::array());
  EXPECT_FALSE(parsed["unreadable"].empty());
  EXPECT_EQ(parsed["foreign_reclaimable"]["acknowledged"], false);
  // nlohmann::json keeps object keys sorted, so equality with a fresh dump proves sorted keys, no
  // extra spaces and a single closing newline.
  EXPECT_EQ(j.out, parsed.dump() + "\n");  // one compact line, keys in order

  // --ack with --json records and prints nothing at all.
  auto ack = run_vorn({"scan", "--state-dir", sd, "--ack", "--json"}, no_docker);
  EXPECT_EQ(ack.status, 0);
  EXPECT_EQ(ack.out + ack.err, "");
  EXPECT_TRUE(fs::exists(fs::path(sd) / "unmanaged-ack.json"));
  // Removed so that the plain --ack below has to write the record again by itself.
  fs::remove(fs::path(sd) / "unmanaged-ack.json");
  ack = run_vorn({"scan", "--state-dir", sd, "--ack"}, no_docker);
  EXPECT_EQ(ack.out, "");
  EXPECT_EQ(ack.err, "scan: acknowledged 0 objects\n");
  // Now the same pile is acknowledged: failures are still shown, the warning is not.
  r = run_vorn({"scan", "--state-dir", sd}, no_docker);
  EXPECT_EQ(r.err.find("UNMANAGED DOCKER"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("scan: partial: "));
  j = run_vorn({"scan", "--state-dir", sd, "--json"}, no_docker);
  EXPECT_EQ(nlohmann::json::parse(j.out)["foreign_reclaimable"]["acknowledged"], true);
  // The doctor verb honours the same acknowledgement (and says the census is unavailable).
  auto d = run_vorn({"doctor", "--state-dir", sd}, no_docker);
  // Comparing the whole of standard error also proves that the warning is absent.
  EXPECT_EQ(d.err, "unmanaged artifacts: census unavailable (is the Docker engine reachable?)\n");

  // An acknowledgement that cannot be written.
  const fs::path blocked = tmp.path() / "file";
  // A regular file stands where the state directory's parent should be, so nothing can be created
  // beneath it, whatever rights the test runs with.
  cli_test::write_file(blocked, "", fs::perms(0600));
  ack = run_vorn({"scan", "--state-dir", (blocked / "sub").string(), "--ack"}, no_docker);
  EXPECT_EQ(ack.status, 1);
  EXPECT_TRUE(ack.err.starts_with("scan: could not record the acknowledgement: ")) << ack.err;
  EXPECT_EQ(ack.out, "");
}

TEST(CensusCheck, ScanSeesAnUnownedStoppedContainer) {
  VORN_REQUIRE_DOCKER();
  vorn_test::TempDir tmp;
  // The process id keeps the name and label apart from those of another test process on the same
  // engine.
  const std::string name = "vorn-cli-test-scan-" + std::to_string(::getpid());
  const std::string label = "vorn-cli-test=scan-" + std::to_string(::getpid());
  // `docker create` makes the container without starting it, so it stays unstarted for the scan to
  // find.
  ASSERT_EQ(vorn_test::shell("docker create --name " + name + " --label " + label + " " + vorn_test::test_image() +
                             " true >/dev/null 2>&1"),
            0);
  const auto r = run_vorn({"scan", "--state-dir", (tmp.path() / "state").string(), "--json", "--ttl-seconds", "0",
                           "--warn-objects", "1e9", "--warn-bytes", "1e18"});
  // Removed before the first assertion on the scan, since a failed ASSERT returns at once and
  // would leave the container behind.
  vorn_test::shell("docker rm -f " + name + " >/dev/null 2>&1");
  std::string left;
  vorn_test::shell("docker ps -aq --filter label=" + label, &left);
  EXPECT_EQ(left, "");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  bool seen = false;
  for (const auto& row : j["classes"]) {
    if (row["class"] != "stopped-container") continue;
    seen = true;
    EXPECT_EQ(row["tier"], "reclaimable");
    // Lower bounds, because the host's engine may hold other stopped containers.
    EXPECT_GE(row["objects"].get<std::uint64_t>(), 1u);
    EXPECT_GE(row["eligible_objects"].get<std::uint64_t>(), 1u);
  }
  EXPECT_TRUE(seen) << r.out;
  EXPECT_GE(j["reclaimable_objects"].get<std::uint64_t>(), 1u);
}

}  // namespace
