#pragma once
// The loop of a run's task that takes act's output lines to the run's
// observer, ticks it when the output falls silent and samples the engine's
// storage every few seconds, keeping the peak and the first sampling error.
//
// Sampling runs as its own task beside the line path: a `df` that is slow
// or hangs never stops lines from being taken, so a chatty act behind a slow
// sample neither fills the line channel nor fails a healthy run. The answers
// reach the observer through the loop, which stays its only caller.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/engine_lines.hpp"
#include "vorn_service/ci/run_observer.hpp"
#include "vorn_service/ci/storage.hpp"

namespace vorn_service::ci::observe {

// One storage sample of the run's engine (the backend's `df` inside it).
using StorageQuery = std::function<hosket_api::async_engine::Async<std::expected<storage::StorageUsage, std::string>>()>;

// What the loop learnt of the engine's storage, owned by the run.
struct SamplerState {
  std::optional<storage::StorageUsage> peak;
  std::optional<std::string> first_error;
};

// The most lines the loop takes from the channel before handing them on.
inline constexpr std::size_t kLineBatch = 64;

struct PumpTiming {
  std::chrono::milliseconds sample_every{3000};
  std::chrono::milliseconds silence{250};  // a tick after this long without a line
};

// Takes every line from `lines` to `observer` until the channel is closed,
// ticking it after each silence and sampling storage (the first sample at
// once). A low sample that follows a peak that was not low writes
// `low_warning` as a note. `observer` and `sampler` must outlive the await.
hosket_api::async_engine::Async<void> pump_run(StorageQuery query, EngineObserver& observer,
                                               hosket_api::async_engine::Receiver<engine::EngineLine> lines,
                                               SamplerState& sampler, PumpTiming timing = {});

// Folds one sample into the state; the warning note to write, if any.
[[nodiscard]] std::optional<std::string> take_sample(SamplerState& sampler,
                                                     std::expected<storage::StorageUsage, std::string> sample);

}  // namespace vorn_service::ci::observe
