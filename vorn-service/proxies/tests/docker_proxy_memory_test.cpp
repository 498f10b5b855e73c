// What the Docker proxies of a daemon hold while their jobs send the largest
// bodies they take on every connection at once: four jobs, 64 connections
// each, two rounds of 4 MiB bodies, half of them the costliest a document
// can be for its size. Unbounded, one such body took about 150 MB and the
// load would take tens of GB; the daemon's body budget keeps the peak near
// it, every request is answered, and the budget is all given back.
// Its own process, so that the resident memory measured is the proxies'.

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "docker_body_load.hpp"
#include "vorn_service/docker_proxy_body.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace dp = vorn_service::docker_proxy;

// What the load may add to the process beyond the body budget: per
// connection its two threads, their read buffers and the stand-in
// engine's and the client's threads.
constexpr std::uint64_t kOverheadBoundBytes = 128ull << 20;

TEST(DockerProxyMemory, ParallelLargeBodiesStayWithinTheBudget) {
  vorn_test::TempDir dir;
  const proxy_test::BodyLoad load;
  const auto r = proxy_test::run_body_load(load, dir.path());
  std::size_t answered = 0;
  std::string seen;
  for (const auto& [status, n] : r.statuses) {
    answered += n;
    seen += fmt::format(" {}x{}", status, n);
    // A create the engine took, the refusal of a costly document, the
    // budget spent, or a connection past the job's 64 while an earlier one
    // was still closing.
    EXPECT_TRUE(status == 201 || status == 500 || status == 503 || status == 502) << status;
  }
  EXPECT_EQ(r.unanswered, 0u) << seen;
  EXPECT_EQ(answered, load.jobs * load.connections * load.rounds) << seen;
  EXPECT_EQ(r.relayed_creates, r.statuses.contains(201) ? r.statuses.at(201) : 0u) << seen;
  EXPECT_EQ(r.budget_left, 0u);
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer freed memory stays in its quarantine, so the peak
  // is the sanitizer's own figure; the answers and the budget were checked.
  EXPECT_LE(r.peak_added, dp::kDaemonBodyBudgetBytes + kOverheadBoundBytes)
      << "peak added " << (r.peak_added >> 20) << " MiB;" << seen;
#endif
  std::printf("peak added %llu MiB;%s\n", static_cast<unsigned long long>(r.peak_added >> 20), seen.c_str());

  // A body that fits is still served after the load.
  std::filesystem::create_directory(dir.path() / "again");
  const auto again = proxy_test::run_body_load({1, 1, 1, 100}, dir.path() / "again");
  EXPECT_EQ(again.unanswered, 0u);
  EXPECT_EQ(again.relayed_creates, 1u);
}

}  // namespace
