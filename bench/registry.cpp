// Registry write and read figures on a real database file: record writes
// per second (one per transaction, and many per transaction), and the time
// of a page read at the start and deep into a table of 100,000 rows. Pages
// continue after a key, so a deep page should cost about what the first
// one does (target: at most 2 times). The two pages are read in alternating
// rounds; the figures are the medians of the rounds.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"
#include "timing.hpp"

namespace vr = vorn_registry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSingleWrites = 500;
constexpr int kBatchedWrites = 20000;
constexpr int kBatchSize = 1000;
constexpr int kTableRows = 100000;
constexpr std::uint32_t kPageLimit = 100;
constexpr int kPageRepeats = 40;
constexpr int kPageRounds = 9;
constexpr double kDeepTarget = 2.0;

[[noreturn]] void die(const vr::Error& e) {
  std::fprintf(stderr, "bench_registry: %s\n", e.display().c_str());
  std::exit(1);
}

template <class T>
T ok(vr::Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}
void ok(vr::Result<void> r) {
  if (!r) die(r.error());
}

using vorn_bench::seconds_since;

vr::Resource row(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "setup-container:%08d", i);
  return vr::Resource{id, vr::ResourceKind::Container, std::string("vorn-setup-") + (id + 16), "setup", "g1",
                      vr::ResourceScope::Machine, "/bench/workspace", 1.0, 1.0, vr::ResourceState::Active,
                      vr::Retention::Warm};
}

// Mean microseconds of reading the page that starts after `after`.
double page_micros(vr::Registry& reg, const std::optional<std::string>& after) {
  auto t = Clock::now();
  for (int i = 0; i < kPageRepeats; ++i) {
    auto p = ok(reg.resources(after, kPageLimit));
    if (p.items.size() != kPageLimit) std::exit(2);
  }
  return seconds_since(t) * 1e6 / kPageRepeats;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vorn-bench-registry-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  {
    auto reg = ok(vr::Registry::create_writer(dir / "registry.sqlite3", "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f21"));

    auto t = Clock::now();
    for (int i = 0; i < kSingleWrites; ++i) {
      auto im = ok(reg.begin_immediate());
      ok(im.append_event("bench.single", "detail", 1.0));
      ok(std::move(im).commit());
    }
    const double single = kSingleWrites / seconds_since(t);

    t = Clock::now();
    for (int b = 0; b < kBatchedWrites / kBatchSize; ++b) {
      auto im = ok(reg.begin_immediate());
      for (int i = 0; i < kBatchSize; ++i) ok(im.append_event("bench.batched", "detail", 1.0));
      ok(std::move(im).commit());
    }
    const double batched = kBatchedWrites / seconds_since(t);

    t = Clock::now();
    for (int b = 0; b < kTableRows / kBatchSize; ++b) {
      auto im = ok(reg.begin_immediate());
      for (int i = 0; i < kBatchSize; ++i) ok(im.put_resource(row(b * kBatchSize + i)));
      ok(std::move(im).commit());
    }
    const double resources = kTableRows / seconds_since(t);

    // The cursor of a page 99,000 rows in.
    const std::optional<std::string> deep = row(kTableRows - 1000).id;
    std::vector<double> first_rounds, deep_rounds;
    for (int r = 0; r < kPageRounds; ++r) {
      first_rounds.push_back(page_micros(reg, std::nullopt));
      deep_rounds.push_back(page_micros(reg, deep));
    }
    const double first_us = vorn_bench::median_of(first_rounds), deep_us = vorn_bench::median_of(deep_rounds);

    std::printf("record writes, one per transaction:   %10.0f /s\n", single);
    std::printf("record writes, %d per transaction:  %10.0f /s\n", kBatchSize, batched);
    std::printf("resource upserts, %d per transaction: %8.0f /s\n", kBatchSize, resources);
    std::printf("page of %u of %d rows, first:          %8.1f us\n", kPageLimit, kTableRows, first_us);
    std::printf("page of %u of %d rows, after 99,000:   %8.1f us\n", kPageLimit, kTableRows, deep_us);
    vorn_bench::verdict("page after 99,000 rows against the first page", deep_us, first_us, "us", kDeepTarget,
                        vorn_bench::Bound::AtMost);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  vorn_bench::print_target_summary();
  return 0;
}
