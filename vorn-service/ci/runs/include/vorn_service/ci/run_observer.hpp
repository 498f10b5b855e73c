#pragma once
// Everything a run produces on its engine passes through one observer: the
// daemon's own notes, act's job listing, every output line and a tick when
// the output falls silent. `RunObserver` masks the run's secrets, parses
// act's lines into the run tree, numbers and writes the records to
// `log.jsonl`, keeps the run's log index and publishes the live record (run
// table, event feed, `run.json`) at most about four times a second.
//
// Masking covers every text that leaves the observer: the raw line before
// parsing, and again the decoded texts (record text, job and section names,
// the tree's job and step names), since a value escaped inside act's JSON
// only appears once decoded. Notes are masked too: they may quote output.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_service/ci/act_log.hpp"
#include "vorn_service/ci/engine_lines.hpp"
#include "vorn_service/ci/run_log.hpp"
#include "vorn_service/ci/runtime.hpp"
#include "vorn_service/secret_masker.hpp"

namespace vorn_service::ci::observe {

// Publishing from the line and tick paths happens at most once per this.
inline constexpr std::chrono::milliseconds kPublishEvery{250};

class EngineObserver {
 public:
  virtual ~EngineObserver() = default;
  // A message of the daemon's own about the run.
  virtual void note(std::string_view text) = 0;
  // Act's listing of the workflow's jobs.
  virtual void declared(std::string_view listing) = 0;
  // One captured output line of act.
  virtual void line(const engine::EngineLine& line) = 0;
  // No line arrived for a while.
  virtual void tick() = 0;
};

class RunObserver final : public EngineObserver {
 public:
  using Clock = std::chrono::steady_clock;

  // `log` is absent when the run's log could not be opened; records are
  // still numbered, parsed and published then. `job` is the job filter of a
  // run submitted for one job.
  RunObserver(runtime::CiRuntime runtime, std::string run, secrets::SecretMasker masker,
              std::optional<store::LogWriter> log, std::optional<std::string> job);

  void note(std::string_view text) override;
  void declared(std::string_view listing) override;
  void line(const engine::EngineLine& line) override;
  void tick() override;

  // Masks the run's secrets from now on (they are known once planned).
  void mask_with(secrets::SecretMasker masker) { masker_ = std::move(masker); }

  // Flushes the log, then pushes the record count and the tree to the run
  // table, the feed and `run.json`.
  void publish();

  // The run tree (masked) for the conclusion; the observer's tree is empty
  // afterwards.
  [[nodiscard]] model::RunTree take_tree();
  // Log records that could not be written.
  [[nodiscard]] std::uint64_t failures() const { return log_ ? log_->failures() : 0; }
  // The sequence number of the last record made.
  [[nodiscard]] std::uint64_t seq() const { return seq_; }

 private:
  void append(const model::LogRecord& record);
  void add_index();
  void publish_if_due();
  [[nodiscard]] model::RunTree masked_tree() const;

  runtime::CiRuntime runtime_;
  std::string run_;
  secrets::SecretMasker masker_;
  std::optional<store::LogWriter> log_;
  std::optional<std::string> job_;
  model::ActParser parser_;
  std::string masked_;        // a masked output line, kept for its capacity
  model::LogRecord record_;  // the record of an output line, likewise
  std::uint64_t seq_ = 0;
  Clock::time_point last_publish_;
};

// The tree with every job name, job id, key, reason and step name masked.
void mask_tree(const secrets::SecretMasker& masker, model::RunTree& tree);

}  // namespace vorn_service::ci::observe
