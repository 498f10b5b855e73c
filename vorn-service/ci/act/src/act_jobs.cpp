/*
 * Turns act's job listing into rows and builds from them a run tree, in which groups named by
 * stage hold jobs and jobs hold sections. parse_act_list makes the rows, and RunTree::declared
 * sorts them and files each under its stage through group_mut. The later passes go by each job's
 * conclusion, so they change nothing until conclusions are set. add_skipped_steps must come before
 * mark_remote_only, which turns Success into RemoteOnly, a conclusion that add_skipped_steps
 * passes over.
 */
#include "vorn_service/ci/act_jobs.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "vorn_base/utf8.hpp"
#include "vorn_service/ci/workflow.hpp"
#include "vorn_service/ci/yaml_edit.hpp"

namespace vorn_service::ci::model {
namespace {

// An optional "+" and one or more ASCII digits that fit `T`.
template <class T>
std::optional<T> decimal(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here; a second one fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, this catches overflow: "4294967296" read as 32 bits gives none.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool char_boundary(std::string_view line, std::size_t at) {
  // UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9) offset 0 is a boundary and
  // offset 1 is not; the line's end counts as one.
  return at >= line.size() || (static_cast<unsigned char>(line[at]) & 0xC0) != 0x80;
}

// The bytes [from, to) of a line, `to` cut at the line's end; none when
// `from` lies past the end or either end splits a character.
std::optional<std::string_view> column(std::string_view line, std::size_t from, std::size_t to) {
  if (from > line.size()) return std::nullopt;
  to = std::min(to, line.size());
  if (to < from || !char_boundary(line, from) || !char_boundary(line, to)) return std::nullopt;
  return line.substr(from, to - from);
}

// The lines are views into `text`, which must outlive them. Empty lines are kept, but a final
// newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

// Numeric names carry their value, so "2" and "10" can be ordered as numbers, not as text. Digits
// too large for 64 bits are kept as text like other names.
StageKey stage_order(std::string_view name) {
  if (auto n = decimal<std::uint64_t>(name)) return StageKey{0, *n, {}};
  return StageKey{1, 0, std::string(name)};
}

std::vector<DeclaredJob> parse_act_list(std::string_view text) {
  const auto lines = split_lines(text);
  std::size_t header = 0;
  while (header < lines.size()) {
    const std::string_view l = lines[header];
    if (!yaml::blank(l) && l.size() > 4 && l.starts_with("Stage") && l.find("Job ID") != std::string_view::npos) break;
    ++header;
  }
  if (header == lines.size()) return {};
  const std::string_view head = lines[header];
  // The header's byte offsets cut every row. With "Stage  Job ID  Job name  Workflow name" they
  // are 7, 15 and 25, so a row's job id is its bytes 7 to 14, trimmed.
  const std::size_t id_at = head.find("Job ID");
  const std::size_t name_at = head.find("Job name");
  const std::size_t workflow_at = head.find("Workflow name");
  if (name_at == std::string_view::npos || workflow_at == std::string_view::npos) return {};

  std::vector<DeclaredJob> rows;
  for (std::size_t k = header + 1; k < lines.size(); ++k) {
    const std::string_view line = lines[k];
    if (yaml::blank(line)) continue;
    auto stage_text = column(line, 0, id_at);
    if (!stage_text) continue;
    // A line whose first column is no number, such as a message after the table, is passed over.
    auto stage = decimal<std::uint32_t>(yaml::trim(*stage_text));
    if (!stage) continue;
    // A row that ends before this column, or splits a character at its edges, yields an empty id
    // and is dropped.
    const std::string_view job_id = yaml::trim(column(line, id_at, name_at).value_or(""));
    if (job_id.empty()) continue;
    const std::string_view name = yaml::trim(column(line, name_at, workflow_at).value_or(""));
    // The columns are cut by byte position from act's output; bytes in them
    // that are not UTF-8 show as U+FFFD, since the tree's texts must stay
    // text that its readers take back.
    rows.push_back(
        DeclaredJob{vorn_base::lossy_utf8(job_id), vorn_base::lossy_utf8(name.empty() ? job_id : name), *stage});
  }
  return rows;
}

Group& RunTree::group_mut(std::string_view name) {
  for (auto& g : groups)
    if (g.name == name) return g;
  const StageKey key = stage_order(name);
  // Inserting before the first greater key keeps the groups in order: "1" goes between "0" and
  // "2".
  auto at = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return stage_order(g.name) > key; });
  return *groups.insert(at, Group{std::string(name), {}});
}

RunTree RunTree::declared(std::vector<DeclaredJob> jobs) {
  // Jobs are appended to their group in this order, so each group is sorted by job id; equal rows
  // keep their listed order.
  std::stable_sort(jobs.begin(), jobs.end(), [](const DeclaredJob& a, const DeclaredJob& b) {
    return std::tie(a.stage, a.job_id) < std::tie(b.stage, b.job_id);
  });
  RunTree tree;
  for (auto& row : jobs) {
    Job job;
    // The key is copied before the next line moves the id away.
    job.key = row.job_id;
    job.job_id = std::move(row.job_id);
    job.name = std::move(row.name);
    tree.group_mut(std::to_string(row.stage)).jobs.push_back(std::move(job));
  }
  return tree;
}

void RunTree::add_skipped_steps(const std::map<std::string, std::vector<workflow::DeclaredStep>>& steps) {
  for (auto& group : groups) {
    for (auto& job : group.jobs) {
      // In a job without one of these conclusions, a missing step may still run or never had the
      // chance, so none is added.
      if (job.conclusion != ItemConclusion::Success && job.conclusion != ItemConclusion::Failure &&
          job.conclusion != ItemConclusion::Cancelled)
        continue;
      auto entry = steps.find(job.job_id);
      if (entry == steps.end()) continue;
      const auto& declared = entry->second;
      for (std::size_t k = 0; k < declared.size(); ++k) {
        const auto& step = declared[k];
        auto& sections = job.sections;
        // Added sections match this test too, so a second call adds nothing twice.
        if (std::any_of(sections.begin(), sections.end(),
                        [&](const Section& s) { return s.stage == "Main" && s.id == step.id; }))
          continue;
        auto later = [&](const std::string& id) {
          return std::any_of(declared.begin() + std::ptrdiff_t(k) + 1, declared.end(),
                             [&](const workflow::DeclaredStep& d) { return d.id == id; });
        };
        // The step goes before the first later declared step or closing section. With a, b, c
        // declared and only a and c present, b lands before c.
        auto at = std::find_if(sections.begin(), sections.end(), [&](const Section& s) {
          return s.stage == "Complete" || s.stage == "Post" || (s.stage == "Main" && later(s.id));
        });
        Section skipped;
        skipped.id = step.id;
        skipped.name = step.name;
        skipped.stage = "Main";
        skipped.status = ItemStatus::Completed;
        skipped.conclusion = ItemConclusion::Skipped;
        sections.insert(at, std::move(skipped));
      }
    }
  }
}

void RunTree::mark_remote_only(const std::map<std::string, std::string>& remote) {
  for (auto& group : groups) {
    for (auto& job : group.jobs) {
      // Other conclusions stand, so a failed job stays a failure even when `remote` lists it.
      if (job.conclusion != ItemConclusion::Success) continue;
      auto entry = remote.find(job.job_id);
      if (entry == remote.end()) continue;
      job.conclusion = ItemConclusion::RemoteOnly;
      job.reason = entry->second;
    }
  }
}

// First means tree order, not time. The pointers lead into this tree and hold only while its jobs
// and sections stay in place; the section is null when the job failed without a failed section.
std::optional<RunTree::Failure> RunTree::first_failure() const {
  for (const auto& group : groups) {
    for (const auto& job : group.jobs) {
      if (job.conclusion != ItemConclusion::Failure) continue;
      auto section = std::find_if(job.sections.begin(), job.sections.end(),
                                  [](const Section& s) { return s.conclusion == ItemConclusion::Failure; });
      return Failure{&job, section == job.sections.end() ? nullptr : &*section};
    }
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> keys_concluded(const RunTree& tree, ItemConclusion c) {
  std::vector<std::string> keys;
  for (const auto& group : tree.groups)
    for (const auto& job : group.jobs)
      if (job.conclusion == c) keys.push_back(job.key);
  return keys;
}

}  // namespace

std::vector<std::string> RunTree::skipped_jobs() const { return keys_concluded(*this, ItemConclusion::Skipped); }
std::vector<std::string> RunTree::unsupported_jobs() const {
  return keys_concluded(*this, ItemConclusion::Unsupported);
}

}  // namespace vorn_service::ci::model
