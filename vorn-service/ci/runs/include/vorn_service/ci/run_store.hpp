#pragma once
// The CI run store: plain files under `<state>/ci` holding the runner
// settings, one directory per run (`run.json`, `event.json`, `log.jsonl`,
// `source/`) and the staging area where clients leave snapshots.
//
// The store is a path and nothing else: no cache, no lock. Every operation
// blocks; asynchronous callers run them on the blocking pool (the pooled
// forms below do that for the log reads).
//
// What the store promises about the file system:
// - `ci/` and every directory below it are created 0700, its files 0600;
// - `run.json`, `settings.json` and `event.json` are written atomically
//   (a temporary beside the target, synced, renamed over it);
// - removals, walks and size counts never follow a symbolic link;
// - when `ci/`, `ci/runs` or `runs/<id>` is itself a link, nothing is done
//   through it (reads find nothing, writes and removals fail or do nothing);
// - run and staging identifiers are checked before they are joined onto a
//   path, so nothing is ever written outside `runs/` and `staging/`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_base/io_error.hpp"
#include "vorn_service/ci/log_record.hpp"
#include "vorn_service/ci/run_log.hpp"
#include "vorn_service/ci/staging.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::store {

using vorn_base::IoError;

// The runner settings kept in `settings.json`.
struct Settings {
  std::uint64_t limit = 0;
  bool drained = false;
  bool operator==(const Settings&) const = default;
};

class Store {
 public:
  // The store rooted at `<state>/ci`; touches nothing on disk.
  [[nodiscard]] static Store at(const std::filesystem::path& state);
  // Creates `ci/runs` and `ci/staging` (0700) and empties the staging area.
  // A `ci/`, `runs` or `staging` that is a symbolic link is refused
  // (invalid-input "the CI store path is a symbolic link: {path}").
  [[nodiscard]] static std::expected<Store, IoError> open(const std::filesystem::path& state);

  const std::filesystem::path& root() const { return root_; }

  // ---- paths (computed on every call) ----
  [[nodiscard]] std::filesystem::path runs_dir() const;
  [[nodiscard]] std::filesystem::path run_dir(std::string_view id) const;
  [[nodiscard]] std::filesystem::path staging(std::string_view staging_id) const;
  [[nodiscard]] std::filesystem::path source(std::string_view id) const;
  [[nodiscard]] std::filesystem::path event(std::string_view id) const;
  [[nodiscard]] std::filesystem::path log_path(std::string_view id) const;
  [[nodiscard]] std::filesystem::path record_path(std::string_view id) const;

  // ---- settings ----
  // Absent when `settings.json` is missing, unreadable, a link, or not an
  // object with both "limit" and "drained".
  [[nodiscard]] std::optional<Settings> load_settings() const;
  // Writes {"limit":N,"drained":B} atomically; a failure is printed
  // ("vorn ci: could not write the runner settings: {}") and returns false.
  bool save_settings(std::uint64_t limit, bool drained) const;

  // ---- run directories ----
  // Every run whose `run.json` reads, oldest first (stable by created_at).
  // A record that is not JSON, not a run record, whose `id` is not a run id
  // or differs from its directory's name, a directory entry that is a link
  // or whose name is not a run id: skipped with a "vorn ci: " line on
  // standard error. A directory without `run.json` is skipped silently.
  [[nodiscard]] std::vector<wire::RunRecord> load_runs() const;
  // Creates `runs/<id>` when missing and writes `run.json` atomically. A
  // failure is printed ("vorn ci: could not write the run record: {}") and
  // returns false; true only when the record is on disk.
  bool save_run(const wire::RunRecord& record) const;
  // Whether `runs/<id>` is a directory (not a link to one).
  [[nodiscard]] bool run_exists(std::string_view id) const;
  // Moves `<staged>/source` into a new `runs/<id>` (rename, never a copy),
  // removes the staged directory, writes `event.json` atomically.
  [[nodiscard]] std::expected<void, IoError> place(std::string_view id, const std::filesystem::path& staged,
                                                   std::string_view event_bytes) const;
  // Removes every staging directory whose client is gone (its lock file is
  // there and free), except those named in `busy`; a directory without a
  // lock file is left alone. Failures are ignored.
  void remove_abandoned_staging(const std::vector<std::string>& busy) const;
  // Copies run id's source snapshot to `staging/<staging id>/source` and
  // returns `staging/<staging id>`; on failure the partial copy is removed.
  [[nodiscard]] std::expected<std::filesystem::path, IoError> stage_copy(std::string_view id,
                                                                        std::string_view staging_id) const;
  // Removes `runs/<id>` and everything below it, never following a link;
  // failures are ignored.
  void remove_run(std::string_view id) const;
  // Removes `runs/<id>/source` the same way; failures are ignored.
  void remove_source(std::string_view id) const;
  // Total size of the regular files below `runs/<id>` (lstat, links not
  // followed and not counted); unreadable entries count nothing.
  [[nodiscard]] std::uint64_t run_bytes(std::string_view id) const;

  // ---- the run log (run_log.cpp) ----
  // Opens `log.jsonl` for appending (0600, created when missing); absent
  // when it cannot be opened or `runs/<id>` is not a directory.
  [[nodiscard]] std::optional<LogWriter> log_writer(std::string_view id) const;
  // One page of the log, read from byte `offset` (taken from the run's log
  // index; 0 when it offers none). Never fails: a missing log is an empty
  // page {next = after, more = false}.
  [[nodiscard]] LogPage read_log(std::string_view id, std::uint64_t offset, const LogQuery& query) const;
  // The texts of the last `count` records of that job and section, each cut
  // to 2048 bytes at a character boundary, oldest first.
  [[nodiscard]] std::vector<std::string> tail(std::string_view id, std::optional<std::string_view> job,
                                              std::optional<std::string_view> section, std::uint64_t count) const;

  // The same reads on the runtime's blocking pool; a failure of the pool is
  // {"internal", "blocking task failed"}.
  [[nodiscard]] hosket_api::async_engine::Async<std::expected<LogPage, wire::CiError>> read_log_pooled(
      std::string id, std::uint64_t offset, LogQuery query) const;
  [[nodiscard]] hosket_api::async_engine::Async<std::expected<std::vector<std::string>, wire::CiError>>
  tail_pooled(std::string id, std::optional<std::string> job, std::optional<std::string> section,
              std::uint64_t count) const;

 private:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// The error of a blocking pool that failed to run a step.
[[nodiscard]] wire::CiError blocking_failed();

// ---- file functions ----

// `path` with its extension replaced by "tmp" ("run.json" -> "run.tmp").
[[nodiscard]] std::filesystem::path temporary_of(const std::filesystem::path& path);
// Writes `bytes` to the temporary (0600, never through a link), syncs it and
// renames it over `path`. On failure the temporary stays and `path` is
// unchanged.
[[nodiscard]] std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// Copies a tree without following links: directories recursively, regular
// files by clone or byte copy, links as links with the same target text;
// sockets, pipes and devices are skipped. The first failure is returned.
[[nodiscard]] std::expected<void, IoError> copy_tree(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination);

}  // namespace vorn_service::ci::store
