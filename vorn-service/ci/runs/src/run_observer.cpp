#include "vorn_service/ci/run_observer.hpp"

#include <utility>
#include <vector>

#include "vorn_service/ci/act_jobs.hpp"

namespace vorn_service::ci::observe {

namespace {

void mask_in_place(const secrets::SecretMasker& masker, std::string& text) {
  if (!text.empty()) (void)masker.mask_in_place(text);
}

void mask_in_place(const secrets::SecretMasker& masker, std::optional<std::string>& text) {
  if (text) mask_in_place(masker, *text);
}

}  // namespace

void mask_tree(const secrets::SecretMasker& masker, model::RunTree& tree) {
  if (masker.empty()) return;
  for (auto& group : tree.groups) {
    mask_in_place(masker, group.name);
    for (auto& job : group.jobs) {
      mask_in_place(masker, job.key);
      mask_in_place(masker, job.job_id);
      mask_in_place(masker, job.name);
      mask_in_place(masker, job.reason);
      for (auto& section : job.sections) {
        mask_in_place(masker, section.id);
        mask_in_place(masker, section.name);
      }
    }
  }
}

RunObserver::RunObserver(runtime::CiRuntime runtime, std::string run, secrets::SecretMasker masker,
                         std::optional<store::LogWriter> log, std::optional<std::string> job)
    : runtime_(std::move(runtime)),
      run_(std::move(run)),
      masker_(std::move(masker)),
      log_(std::move(log)),
      job_(std::move(job)),
      last_publish_(Clock::now()) {}

void RunObserver::note(std::string_view text) {
  append(model::LogRecord{++seq_, "vorn", std::nullopt, std::nullopt, masker_.mask_text(text)});
}

void RunObserver::line(const engine::EngineLine& line) {
  if (line.stream == vorn_engine::OutputStream::Stderr) {
    append(model::LogRecord{++seq_, "stderr", std::nullopt, std::nullopt, masker_.mask_text(line.text)});
    return;
  }
  const std::uint64_t next = seq_ + 1;
  std::string_view text = line.text;
  if (!masker_.empty()) {
    // The line's own bytes go to the parser unless masking changed them.
    masked_.assign(line.text);
    if (masker_.mask_in_place(masked_)) text = masked_;
  }
  // The record is made in one the observer keeps, so that its texts cost no
  // allocation from line to line.
  if (!parser_.feed_into(next, text, record_)) {
    publish_if_due();
    return;
  }
  seq_ = next;
  if (!masker_.empty()) {
    // act's JSON may carry a value escaped; only the decoded text shows it.
    mask_in_place(masker_, record_.text);
    mask_in_place(masker_, record_.job);
    mask_in_place(masker_, record_.section);
  }
  append(record_);
}

void RunObserver::tick() { publish_if_due(); }

void RunObserver::declared(std::string_view listing) {
  auto jobs = model::parse_act_list(listing);
  if (job_) std::erase_if(jobs, [&](const model::DeclaredJob& j) { return j.job_id != *job_; });
  auto tree = model::RunTree::declared(std::move(jobs));
  tree.malformed_lines = parser_.tree().malformed_lines;
  parser_.replace_tree(std::move(tree));
  publish();
}

void RunObserver::append(const model::LogRecord& record) {
  if (log_) {
    (void)log_->append(record);
    add_index();
  }
  publish_if_due();
}

void RunObserver::add_index() {
  // Checkpoints come only from the writer: it hands out those whose records
  // reached the file at a verified offset, so a page started from one never
  // skips or tears a record.
  auto entries = log_->take_index();
  if (entries.empty()) return;
  auto guard = runtime_.lock();
  auto& runs = runtime_.state().runs;
  auto slot = runs.find(run_);
  if (slot == runs.end()) return;
  auto& index = slot->second.log_index;
  for (const auto& entry : entries) {
    if (index.empty() || index.back().seq < entry.seq) index.push_back(entry);
  }
}

void RunObserver::publish_if_due() {
  if (Clock::now() - last_publish_ > kPublishEvery) publish();
}

model::RunTree RunObserver::masked_tree() const {
  model::RunTree tree = parser_.tree();
  mask_tree(masker_, tree);
  return tree;
}

void RunObserver::publish() {
  if (log_) {
    // A failed write-out is counted by the writer, one per dropped record.
    (void)log_->flush();
    add_index();
  }
  last_publish_ = Clock::now();
  model::RunTree tree = masked_tree();
  std::optional<store::Save> save;
  {
    auto guard = runtime_.lock();
    auto& runs = runtime_.state().runs;
    auto slot = runs.find(run_);
    if (slot == runs.end()) return;
    slot->second.record.log_records = seq_;
    slot->second.record.tree = std::move(tree);
    save = runtime_.announce(slot->second);
  }
  runtime_.records().save_detached(std::move(*save));
}

model::RunTree RunObserver::take_tree() {
  model::RunTree tree = parser_.take_tree();
  mask_tree(masker_, tree);
  return tree;
}

}  // namespace vorn_service::ci::observe
