#pragma once
// The one way a run's record reaches `run.json`. Copies of a record are
// handed over with the revision of the in-memory record they were taken
// from; the writer writes a copy only when its revision is newer than the
// last one written for that run, and only while the run's directory exists,
// so late or reordered saves never bring back an older record or a pruned
// run. A revision counts as written only when its write succeeded, so a
// later save of the same revision tries again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::store {

struct Save {
  wire::RunRecord record;
  std::uint64_t revision = 0;
};

enum class WriteOutcome : std::uint8_t {
  Written,  // on disk
  Skipped,  // revision not newer, or the run's directory is gone
  Failed,   // the write failed (printed); the revision is not counted
};

// Attempts of a run's final record and the pause before each retry.
inline constexpr int kFinalSaveAttempts = 6;
inline constexpr std::chrono::milliseconds kFinalSaveFirstPause{100};

class RecordWriter {
 public:
  explicit RecordWriter(Store store);

  const Store& store() const { return shared_->store; }

  // Blocking: writes the copy when the rule allows it.
  WriteOutcome write(const Save& save) const;
  // `write` on the blocking pool, awaited; a pool failure is
  // {"internal", "blocking task failed"}.
  [[nodiscard]] hosket_api::async_engine::Async<std::expected<WriteOutcome, wire::CiError>> save(Save save) const;
  // `save` as a task of its own; its result is dropped.
  void save_detached(Save save) const;
  // The final record of a run: like `save`, but a failed write is retried
  // (kFinalSaveAttempts, pauses doubling from kFinalSaveFirstPause) so that a
  // transient failure does not leave an unfinished record behind for the
  // next start to mark interrupted. Gives the last outcome.
  [[nodiscard]] hosket_api::async_engine::Async<std::expected<WriteOutcome, wire::CiError>> save_final(
      Save save) const;
  // Blocking: removes the run's directory and forgets its revision.
  void remove_run(std::string_view id) const;
  // The highest revision written for the run; 0 when none.
  [[nodiscard]] std::uint64_t written_revision(std::string_view id) const;

 private:
  struct Shared {
    explicit Shared(Store s) : store(std::move(s)) {}
    Store store;
    mutable std::mutex m;
    std::map<std::string, std::uint64_t, std::less<>> written;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn_service::ci::store
