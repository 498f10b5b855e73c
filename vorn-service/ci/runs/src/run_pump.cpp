#include "vorn_service/ci/run_pump.hpp"

#include <utility>
#include <vector>

namespace vorn_service::ci::observe {

namespace ae = hosket_api::async_engine;
using Sample = std::expected<storage::StorageUsage, std::string>;

namespace {

// Samples until the loop drops its receiver. The next sample is due a
// period after the previous one started; a query slower than that delays
// the next one, never overlaps it.
ae::Async<void> sample_storage(StorageQuery query, ae::Sender<Sample> out, std::chrono::milliseconds every) {
  for (;;) {
    const auto next = ae::Deadline::after(every);
    Sample sample = co_await query();
    if (!co_await out.send(std::move(sample))) co_return;
    co_await ae::sleep_until(next);
  }
}

}  // namespace

std::optional<std::string> take_sample(SamplerState& sampler, Sample sample) {
  if (!sample) {
    if (!sampler.first_error) sampler.first_error = std::move(sample.error());
    return std::nullopt;
  }
  const storage::StorageUsage& u = *sample;
  const bool was_low = sampler.peak && sampler.peak->low();
  std::optional<std::string> warning;
  if (u.low() && !was_low) warning = storage::low_warning(u);
  if (!sampler.peak || u.used > sampler.peak->used) sampler.peak = u;
  return warning;
}

ae::Async<void> pump_run(StorageQuery query, EngineObserver& observer, ae::Receiver<engine::EngineLine> lines,
                         SamplerState& sampler, PumpTiming timing) {
  auto [samples_tx, samples] = ae::channel<Sample>(1);
  ae::Task<void> sampling = ae::spawn(sample_storage(std::move(query), std::move(samples_tx), timing.sample_every));
  auto take_answers = [&] {
    while (auto sample = samples.try_recv()) {
      if (auto warning = take_sample(sampler, std::move(*sample))) observer.note(*warning);
    }
  };
  // What is queued is taken a batch at once, before the observer sees any of
  // it: a pump waiting for room is then woken once a batch, where taking
  // lines one at a time woke it (on another thread, as often as not) for
  // every line.
  std::vector<engine::EngineLine> batch;
  batch.reserve(kLineBatch);
  for (;;) {
    take_answers();
    bool ended = false;
    batch.clear();
    while (batch.size() < kLineBatch) {
      auto queued = lines.try_recv();
      if (!queued) {
        ended = queued.error() == ae::TryRecvError::Disconnected;
        break;
      }
      batch.push_back(std::move(*queued));
    }
    for (const auto& line : batch) observer.line(line);
    if (ended) break;
    if (!batch.empty()) continue;
    auto next = co_await ae::timeout(timing.silence, lines.recv());
    if (!next) {
      observer.tick();
    } else if (!*next) {
      break;
    } else {
      observer.line(**next);
    }
  }
  take_answers();
  // The first sample is asked for at once, but the lines never wait for it:
  // a run that ends before it has answered waits for it here (a sampling
  // period at most), so that the run can still say how much storage its
  // engine used, or why it cannot.
  if (!sampler.peak && !sampler.first_error) {
    if (auto first = co_await ae::timeout(timing.sample_every, samples.recv()); first && *first) {
      if (auto warning = take_sample(sampler, std::move(**first))) observer.note(*warning);
    }
  }
  sampling.abort();
}

}  // namespace vorn_service::ci::observe
