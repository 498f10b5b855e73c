/*
 * Orders the writes of run records so that a late, older save cannot replace a newer one. Each
 * write takes one mutex and compares its revision with the last one written for that run. The
 * asynchronous forms do the same on a blocking thread, using a copy of the writer that shares the
 * lock and the revisions.
 */
#include "vorn_service/ci/run_record_writer.hpp"

#include <thread>

namespace vorn_service::ci::store {
namespace {
namespace ae = hosket_api::async_engine;
}  // namespace

RecordWriter::RecordWriter(Store store) : shared_(std::make_shared<Shared>(std::move(store))) {}

WriteOutcome RecordWriter::write(const Save& save) const {
  std::lock_guard lock(shared_->m);
  auto& written = shared_->written;
  const auto it = written.find(save.record.id);
  const std::uint64_t last = it == written.end() ? 0 : it->second;
  // After revision 5 is written, a late 4 or a second 5 is skipped. A run without an entry counts
  // as 0, so its first save needs a revision of at least 1.
  if (save.revision <= last) return WriteOutcome::Skipped;
  // A pruned run, or one never placed, is not brought back by a late write.
  if (!shared_->store.run_exists(save.record.id)) return WriteOutcome::Skipped;
  if (!shared_->store.save_run(save.record)) return WriteOutcome::Failed;
  // Noted only after the save succeeded, so a failed revision can be tried again, which
  // `save_final` relies on.
  written.insert_or_assign(save.record.id, save.revision);
  return WriteOutcome::Written;
}

ae::Async<std::expected<WriteOutcome, wire::CiError>> RecordWriter::save(Save save) const {
  auto task = ae::launch_blocking([writer = *this, save = std::move(save)] { return writer.write(save); });
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(blocking_failed());
  co_return *joined;
}

void RecordWriter::save_detached(Save save) const {
  // The writer and the save are passed as parameters, which live in the coroutine's frame;
  // captures would die with the temporary lambda at the end of this statement.
  auto task = ae::spawn([](RecordWriter writer, Save s) -> ae::Async<void> {
    (void)co_await writer.save(std::move(s));
  }(*this, std::move(save)));
  task.detach();
}

ae::Async<std::expected<WriteOutcome, wire::CiError>> RecordWriter::save_final(Save save) const {
  auto task = ae::launch_blocking([writer = *this, save = std::move(save)] {
    auto pause = kFinalSaveFirstPause;
    WriteOutcome outcome = writer.write(save);
    // Only a failure is retried; a skipped save ends the loop. The pauses double (p, 2p, 4p), and
    // the lock is free during each, so other writes can go ahead.
    for (int attempt = 1; outcome == WriteOutcome::Failed && attempt < kFinalSaveAttempts; ++attempt) {
      std::this_thread::sleep_for(pause);
      pause *= 2;
      outcome = writer.write(save);
    }
    return outcome;
  });
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(blocking_failed());
  co_return *joined;
}

void RecordWriter::remove_run(std::string_view id) const {
  std::lock_guard lock(shared_->m);
  shared_->store.remove_run(id);
  // With the entry gone, a late save passes the revision check again; the `run_exists` test in
  // `write` is then what stops it.
  if (auto it = shared_->written.find(id); it != shared_->written.end()) shared_->written.erase(it);
}

std::uint64_t RecordWriter::written_revision(std::string_view id) const {
  std::lock_guard lock(shared_->m);
  const auto it = shared_->written.find(id);
  return it == shared_->written.end() ? 0 : it->second;
}

}  // namespace vorn_service::ci::store
