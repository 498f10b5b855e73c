#pragma once
// The observer run the CI benchmarks share: act's output (the fixture
// corpus, repeated to 200,000 lines) as 8192-byte chunks through the line
// cutter, masking, parsing, `log.jsonl` and publishing of one running run.
// Needs VORN_ACT_FIXTURES, the folder of the corpus.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn_service/ci/backend.hpp"
#include "vorn_service/ci/lifecycle.hpp"
#include "vorn_service/ci/run_pump.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/ci/runtime.hpp"

namespace vorn_bench {

inline constexpr std::size_t kObserverLines = 200'000;
// The run the observer writes.
inline constexpr std::string_view kObservedRun = "00000000-0000-4000-8000-000000000002";

inline std::string read_all(const std::filesystem::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The fixture corpus repeated to kObserverLines lines.
inline std::string fixture_lines() {
  namespace engine = vorn_service::ci::engine;
  std::vector<std::string> lines;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(VORN_ACT_FIXTURES)) {
    if (e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    const std::string text = read_all(f);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      // The corpus's two oversized lines (made to test the cut) would be
      // nearly all the bytes; ordinary output is what is measured here.
      if (nl > at && nl - at <= engine::kLineLimit) lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < kObserverLines && !lines.empty(); ++i) out += lines[i % lines.size()] + "\n";
  return out;
}

// Observes `bytes` as the output of run kObservedRun of `runtime`, which is
// inserted running first; gives the seconds from the observer's start to
// its last publication, and the records it numbered in `records`.
inline hosket_api::async_engine::Async<double> observe_lines(vorn_service::ci::runtime::CiRuntime runtime,
                                                             const std::string& bytes, std::uint64_t& records) {
  namespace ae = hosket_api::async_engine;
  namespace ci = vorn_service::ci;
  ci::wire::RunRecord record;
  record.id = std::string(kObservedRun);
  record.state = ci::wire::RunState::Running;
  {
    auto guard = runtime.lock();
    runtime.state().insert(record, 1);
  }
  (void)runtime.store().save_run(record);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> secrets{"hunter2-secret"};
  ci::observe::RunObserver observer(runtime, record.id, vorn_service::secrets::SecretMasker(secrets),
                                    runtime.store().log_writer(record.id), std::nullopt);
  // The channels a run's execution makes.
  auto [chunks_tx, chunks_rx] = ae::channel<vorn_engine::EngineEvent>(ci::engine::kChunkChannel);
  auto [lines_tx, lines_rx] = ae::channel<ci::engine::EngineLine>(ci::lifecycle::kLineChannel);
  auto pump = ae::spawn(ci::engine::pump_lines(std::move(chunks_rx), std::move(lines_tx),
                                               vorn_service::secrets::SecretMasker(secrets)));
  auto source = ae::spawn([](ae::Sender<vorn_engine::EngineEvent> tx, const std::string& bytes) -> ae::Async<void> {
    for (std::size_t at = 0; at < bytes.size(); at += 8192) {
      // A named event: g++ 12 destroys a temporary inside a co_await twice.
      vorn_engine::EngineEvent event{vorn_engine::OutputStream::Stdout, bytes.substr(at, 8192)};
      if (!co_await tx.send(std::move(event))) co_return;
    }
  }(std::move(chunks_tx), bytes));
  ci::observe::StorageQuery df = []() -> ae::Async<std::expected<ci::storage::StorageUsage, std::string>> {
    co_return ci::storage::StorageUsage{64 * ci::storage::kGiB, ci::storage::kGiB, 63 * ci::storage::kGiB};
  };
  ci::observe::SamplerState sampler;
  co_await ci::observe::pump_run(df, observer, std::move(lines_rx), sampler);
  (void)co_await source.join();
  (void)co_await pump.join();
  observer.publish();
  records = observer.seq();
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vorn_bench
