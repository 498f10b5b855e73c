// The CI run service's hot paths, each against a baseline taken in the same
// run.
// Deep log page: a `logs` page near the end of a 1,000,000-record log, read
// from the offset the run's log index gives, against the first page of the
// same log. Target: at most 2 times.

#include <stdlib.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "timing.hpp"
#include "vorn_service/ci/run_store.hpp"

namespace {

using namespace vorn_service::ci;
constexpr std::uint64_t kRecords = 1'000'000;
constexpr int kRuns = 50;

template <class Fn>
double best_of(Fn&& fn) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) best = std::min(best, vorn_bench::seconds(fn));
  return best;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-bench-ci-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path state = tmpl;
  auto store = store::Store::open(state);
  if (!store) return 1;
  const std::string id = "00000000-0000-4000-8000-000000000001";
  wire::RunRecord record;
  record.id = id;
  if (!store->save_run(record)) return 1;
  std::vector<store::LogIndexEntry> index;
  {
    auto writer = store->log_writer(id);
    if (!writer) return 1;
    for (std::uint64_t seq = 1; seq <= kRecords; ++seq) {
      writer->append({seq, "stdout", seq % 3 ? "build" : "test", "Main:" + std::to_string(seq % 7),
                      "compiling unit " + std::to_string(seq) + " of the project with the usual flags"});
      if (seq % 1000 == 0) {
        writer->flush();
        for (const auto& e : writer->take_index()) index.push_back(e);
      }
    }
    writer->flush();
    for (const auto& e : writer->take_index()) index.push_back(e);
  }
  // The most a page may hold, so that both pages carry the same 500 records.
  store::LogQuery first;
  first.through = kRecords;
  first.limit = 500;
  first.max_bytes = 262144;
  store::LogQuery deep = first;
  deep.after = kRecords - 600;
  std::size_t got_first = 0, got_deep = 0;
  const double t_first = best_of([&] { got_first = store->read_log(id, 0, first).records.size(); });
  const double t_deep = best_of([&] {
    got_deep = store->read_log(id, store::start_offset(index, deep.after), deep).records.size();
  });
  const double ratio = t_deep / t_first;
  std::error_code size_ec;
  std::printf("log: %llu bytes, %zu index checkpoints\n",
              static_cast<unsigned long long>(std::filesystem::file_size(store->log_path(id), size_ec)), index.size());
  const bool met = ratio <= 2.0 && got_first == got_deep;
  std::printf("deep log page (%zu records near %llu of %llu)  deep %8.1f us  first %8.1f us  ratio %.2f "
              "(target <= 2.00) %s\n",
              got_deep, static_cast<unsigned long long>(deep.after), static_cast<unsigned long long>(kRecords),
              t_deep * 1e6, t_first * 1e6, ratio, met ? "MET" : "MISSED");
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
  return met ? 0 : 1;
}
