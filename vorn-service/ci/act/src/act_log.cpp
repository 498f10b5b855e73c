#include "vorn_service/ci/act_log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/markers.hpp"
#include "vorn_service/ci/yaml_edit.hpp"

namespace vorn_service::ci::model {

namespace legs {

std::string_view strip_leg_number(std::string_view name) {
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return name;
  const std::string_view digits = name.substr(dash + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return name;
  return name.substr(0, dash);
}

std::string display(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::dump_sorted(value);
}

std::optional<std::string_view> namespace_of(std::string_view key) {
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return key.substr(0, slash);
}

}  // namespace legs

const Job* RunTree::job_for(std::string_view job_id, std::optional<std::string_view> ns) const {
  if (!ns) return nullptr;
  for (const auto& group : groups)
    for (const auto& job : group.jobs)
      if (job.job_id == job_id && legs::namespace_of(job.key) == ns) return &job;
  return nullptr;
}

namespace {

using json::Kind;
using json::Value;

// The content of one act JSON line.
struct ActLine {
  std::string msg;
  std::optional<std::string> job;
  std::optional<std::string> job_id;
  std::optional<nlohmann::json> matrix;
  std::optional<std::string> stage;
  std::optional<std::string> step;
  std::optional<std::vector<std::string>> step_id;
  std::optional<std::vector<std::string>> step_id_lower;
  std::optional<ItemConclusion> step_result;
  std::optional<ItemConclusion> job_result;
  std::optional<std::uint64_t> execution_time;
  bool raw_output = false;
};

constexpr std::array<std::string_view, 12> kLineKeys = {"msg",        "job",       "jobID",        "matrix",
                                                        "stage",      "step",      "stepID",       "stepid",
                                                        "stepResult", "jobResult", "executionTime", "raw_output"};

// The readers take the parsed line's strings: it is dropped afterwards.
bool read_text(std::optional<std::string>& dst, Value& v) {
  if (v.is_null()) return true;
  if (v.kind != Kind::String) return false;
  dst = std::move(v.text);
  return true;
}

bool read_texts(std::optional<std::vector<std::string>>& dst, Value& v) {
  if (v.is_null()) return true;
  if (v.kind != Kind::Array) return false;
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (auto& item : v.items) {
    if (item.kind != Kind::String) return false;
    out.push_back(std::move(item.text));
  }
  dst = std::move(out);
  return true;
}

// act's result word; any word but these three is a failure.
ItemConclusion result_of(std::string_view word) {
  if (word == "success") return ItemConclusion::Success;
  if (word == "skipped") return ItemConclusion::Skipped;
  if (word == "cancelled") return ItemConclusion::Cancelled;
  return ItemConclusion::Failure;
}

bool read_result(std::optional<ItemConclusion>& dst, const Value& v) {
  if (v.is_null()) return true;
  if (v.kind == Kind::String) {
    dst = result_of(v.text);
    return true;
  }
  if (v.kind == Kind::Object && v.members.size() == 1 && v.members.front().value.is_null()) {
    dst = result_of(v.members.front().key);
    return true;
  }
  return false;
}

// The deepest matrix value a line may carry: 0 for a scalar, one more for
// each array or object around it. The leg keeps its matrix in the run tree,
// and run.json holds that six levels down (record, tree, groups, group,
// jobs, job); a deeper matrix would be written there but never read back.
constexpr std::size_t kMaxMatrixNesting = json::kMaxDepth - 6;

std::size_t nesting(const Value& v) {
  std::size_t deepest = 0;
  for (const auto& item : v.items) deepest = std::max(deepest, nesting(item));
  for (const auto& m : v.members) deepest = std::max(deepest, nesting(m.value));
  return v.kind == Kind::Array || v.kind == Kind::Object ? deepest + 1 : 0;
}

bool read_field(ActLine& line, std::size_t k, Value& v) {
  switch (k) {
    case 0:
      if (v.kind != Kind::String) return false;
      line.msg = std::move(v.text);
      return true;
    case 1: return read_text(line.job, v);
    case 2: return read_text(line.job_id, v);
    case 3:
      if (v.is_null()) return true;
      if (nesting(v) > kMaxMatrixNesting) return false;
      line.matrix = json::to_generic(v);
      return true;
    case 4: return read_text(line.stage, v);
    case 5: return read_text(line.step, v);
    case 6: return read_texts(line.step_id, v);
    case 7: return read_texts(line.step_id_lower, v);
    case 8: return read_result(line.step_result, v);
    case 9: return read_result(line.job_result, v);
    case 10:
      if (v.is_null()) return true;
      if (v.kind != Kind::Unsigned) return false;
      line.execution_time = v.u;
      return true;
    case 11:
      if (v.kind != Kind::Bool) return false;
      line.raw_output = v.boolean;
      return true;
    default: return true;
  }
}

// An object with the keys above (others skipped, none twice), or the array
// of their values in that order with the last one optional.
std::optional<ActLine> read_line(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  ActLine line;
  if (value->kind == Kind::Object) {
    std::array<bool, kLineKeys.size()> seen{};
    for (auto& m : value->members) {
      auto at = std::find(kLineKeys.begin(), kLineKeys.end(), m.key);
      if (at == kLineKeys.end()) continue;
      const auto k = std::size_t(at - kLineKeys.begin());
      if (seen[k]) return std::nullopt;
      seen[k] = true;
      if (!read_field(line, k, m.value)) return std::nullopt;
    }
    return line;
  }
  if (value->kind == Kind::Array && (value->items.size() == 11 || value->items.size() == 12)) {
    for (std::size_t k = 0; k < value->items.size(); ++k)
      if (!read_field(line, k, value->items[k])) return std::nullopt;
    return line;
  }
  return std::nullopt;
}

enum class LineKind : std::uint8_t { Start, Unsupported, ExitCode, Plain };

// "⭐ Run": U+2B50, a space, "Run".
constexpr std::string_view kStartNotice = "\xE2\xAD\x90 Run";
constexpr std::string_view kExitCodeNotice = "exitcode '";

std::optional<std::int32_t> exit_code_in(std::string_view msg) {
  if (msg.size() < 10 || !msg.starts_with(kExitCodeNotice)) return std::nullopt;
  std::string_view rest = msg.substr(kExitCodeNotice.size());
  const auto close = rest.find('\'');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, close);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parse the magnitude wide, so that -2147483648 fits.
  std::int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

LineKind classify(std::string_view msg, std::optional<std::int32_t>& exit_code) {
  if (msg.size() >= 7 && msg.starts_with(kStartNotice)) return LineKind::Start;
  if (matrix_runner::is_unsupported_notice(msg)) return LineKind::Unsupported;
  if ((exit_code = exit_code_in(msg))) return LineKind::ExitCode;
  return LineKind::Plain;
}

// Equal JSON values, where an integer never equals a floating number (18 and
// 18.0 are different matrix values) but the signedness of an integer does
// not count.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_value(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!same_value(a[k], b[k])) return false;
    return true;
  }
  return a == b;
}

std::string section_key(std::string_view stage, std::string_view id) {
  std::string key;
  key.reserve(stage.size() + 1 + id.size());
  key.append(stage).push_back('\0');
  key.append(id);
  return key;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out += parts[k];
  }
  return out;
}

bool namespaced_as(const Job& job, std::optional<std::string_view> ns) {
  return job.key.find('/') != std::string::npos && legs::namespace_of(job.key) == ns;
}

}  // namespace

void ActParser::replace_tree(RunTree tree) {
  tree_ = std::move(tree);
  jobs_stale_ = true;
  section_index_.clear();
}

RunTree ActParser::take_tree() {
  RunTree out = std::move(tree_);
  replace_tree(RunTree{});
  return out;
}

void ActParser::rebuild_jobs() {
  job_index_.clear();
  jobs_ = 0;
  for (std::size_t g = 0; g < tree_.groups.size(); ++g) {
    const auto& jobs = tree_.groups[g].jobs;
    for (std::size_t j = 0; j < jobs.size(); ++j) job_index_.try_emplace(jobs[j].key, Place{g, j});
    jobs_ += jobs.size();
  }
  jobs_stale_ = false;
}

Job* ActParser::find_job(std::string_view key) {
  if (jobs_stale_) rebuild_jobs();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = job_index_.find(std::string(key));
    if (it == job_index_.end()) return nullptr;
    const Place p = it->second;
    if (p.group < tree_.groups.size() && p.job < tree_.groups[p.group].jobs.size() &&
        tree_.groups[p.group].jobs[p.job].key == key)
      return &tree_.groups[p.group].jobs[p.job];
    rebuild_jobs();
  }
  return nullptr;
}

Section* ActParser::find_section(Job& job, std::string_view stage, std::string_view id) {
  auto& index = section_index_[job.key];
  auto rebuild = [&] {
    index.clear();
    for (std::size_t k = 0; k < job.sections.size(); ++k)
      index.try_emplace(section_key(job.sections[k].stage, job.sections[k].id), k);
  };
  // The index covers every section when it holds one entry per section; a
  // job handed over with repeated (stage, id) pairs is simply scanned.
  if (index.size() != job.sections.size()) rebuild();
  if (index.size() != job.sections.size()) {
    for (auto& s : job.sections)
      if (s.stage == stage && s.id == id) return &s;
    return nullptr;
  }
  auto it = index.find(section_key(stage, id));
  if (it == index.end()) return nullptr;
  return &job.sections[it->second];
}

Job* ActParser::add_job(Job job, std::string_view line_job_id) {
  const std::string leg = job.key;
  // A declared placeholder of act's job list takes the live job in place.
  for (std::size_t g = 0; g < tree_.groups.size(); ++g) {
    auto& jobs = tree_.groups[g].jobs;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      Job& p = jobs[j];
      if (p.key != p.job_id || p.matrix) continue;
      const bool caller = leg.size() > p.name.size() && leg.starts_with(p.name) && leg[p.name.size()] == '/';
      if (p.job_id != line_job_id && !caller) continue;
      if (!job.matrix && p.job_id == line_job_id) job.name = p.name;
      const std::string old_key = std::move(p.key);
      p = std::move(job);
      job_index_.erase(old_key);
      section_index_.erase(old_key);
      section_index_.erase(p.key);
      job_index_.try_emplace(p.key, Place{g, j});
      // Another job with the old key (a repeated row of the job list) now
      // answers for it.
      for (std::size_t g2 = 0; g2 < tree_.groups.size() && !job_index_.contains(old_key); ++g2)
        for (std::size_t j2 = 0; j2 < tree_.groups[g2].jobs.size(); ++j2)
          if (tree_.groups[g2].jobs[j2].key == old_key) {
            job_index_.try_emplace(old_key, Place{g2, j2});
            break;
          }
      return &p;
    }
  }
  const auto ns = legs::namespace_of(leg);
  section_index_.erase(leg);
  // Beside the namespace's jobs of the same job id, else of any job id, in
  // key order among them.
  auto place_beside = [&](auto&& same) -> Job* {
    for (auto& group : tree_.groups) {
      auto first = std::find_if(group.jobs.begin(), group.jobs.end(), same);
      if (first == group.jobs.end()) continue;
      auto at = group.jobs.end();
      auto last = group.jobs.end();
      for (auto it = first; it != group.jobs.end(); ++it) {
        if (!same(*it)) continue;
        last = it;
        if (at == group.jobs.end() && it->key > leg) at = it;
      }
      if (at == group.jobs.end()) at = last + 1;
      const bool appended = at == group.jobs.end();
      auto inserted = group.jobs.insert(at, std::move(job));
      ++jobs_;
      if (appended)
        job_index_.try_emplace(inserted->key, Place{std::size_t(&group - tree_.groups.data()),
                                                    std::size_t(inserted - group.jobs.begin())});
      else
        jobs_stale_ = true;
      return &*inserted;
    }
    return nullptr;
  };
  if (tree_.job_for(line_job_id, ns)) {
    auto same = [&](const Job& j) { return namespaced_as(j, ns) && j.job_id == line_job_id; };
    if (Job* placed = place_beside(same)) return placed;
  }
  if (ns) {
    auto same = [&](const Job& j) { return namespaced_as(j, ns); };
    if (Job* placed = place_beside(same)) return placed;
  }
  const std::size_t groups_before = tree_.groups.size();
  Group& zero = tree_.group_mut("0");
  const auto g = std::size_t(&zero - tree_.groups.data());
  if (tree_.groups.size() != groups_before && g + 1 != tree_.groups.size()) jobs_stale_ = true;
  zero.jobs.push_back(std::move(job));
  ++jobs_;
  if (!jobs_stale_) job_index_.try_emplace(zero.jobs.back().key, Place{g, zero.jobs.size() - 1});
  return &zero.jobs.back();
}

std::optional<LogRecord> ActParser::feed(std::uint64_t seq, std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  auto plain = [&](std::string text, std::optional<std::string> job = std::nullopt,
                   std::optional<std::string> section = std::nullopt) {
    return LogRecord{seq, "stdout", std::move(job), std::move(section), std::move(text)};
  };
  auto parsed = read_line(raw);
  if (!parsed) {
    if (!yaml::blank(raw)) ++tree_.malformed_lines;
    return plain(std::string(raw));
  }
  ActLine& line = *parsed;

  if (line.step) line.step = flush::untrap(std::move(*line.step));
  std::string text;
  if (!line.raw_output) {
    // The message becomes the text; it is read as `text` from here on.
    text = flush::untrap(std::move(line.msg));
  } else {
    auto kept = flush::strip_eol(line.msg);
    if (!kept) return std::nullopt;
    text = matrix_runner::describe(*kept);
  }

  if (!line.job || !line.job_id) return plain(std::move(text));
  const std::string_view job_name = yaml::trim(*line.job);
  const std::string job_id(yaml::trim(*line.job_id));

  std::optional<std::int32_t> exit_code;
  const LineKind kind = classify(line.raw_output ? line.msg : text, exit_code);

  // The leg key: a matrix leg is named by its base and the matrix values the
  // base does not already show.
  std::string leg;
  if (line.matrix && line.matrix->is_object() && !line.matrix->empty()) {
    const std::string_view base = legs::strip_leg_number(job_name);
    leg.assign(base);
    bool first = true;
    for (const auto& [k, v] : line.matrix->items()) {
      std::string shown = legs::display(v);
      if (base.find(shown) != std::string_view::npos) continue;
      leg += first ? " (" : ", ";
      leg += shown;
      first = false;
    }
    if (!first) leg += ")";
    if (const Job* same_key = find_job(leg); same_key && (!same_key->matrix || !same_value(*same_key->matrix, *line.matrix))) {
      leg += ' ';
      leg += json::dump_sorted(*line.matrix);
    }
  } else {
    leg.assign(job_name);
  }

  Job* job = find_job(leg);
  if (!job) {
    if (jobs_ >= kMaxParsedJobs) {
      ++tree_.malformed_lines;
      return plain(std::move(text));
    }
    Job fresh;
    fresh.key = leg;
    fresh.job_id = job_id;
    const auto slash = leg.find('/');
    fresh.name = slash == std::string::npos ? leg : leg.substr(slash + 1);
    fresh.matrix = line.matrix;
    job = add_job(std::move(fresh), job_id);
  }

  if (job->status == ItemStatus::Queued) job->status = ItemStatus::InProgress;
  if (kind == LineKind::Unsupported) {
    job->status = ItemStatus::Completed;
    job->conclusion = ItemConclusion::Unsupported;
  }
  if (line.job_result && job->conclusion != ItemConclusion::Unsupported) {
    job->status = ItemStatus::Completed;
    job->conclusion = *line.job_result;
  }

  std::string id;
  std::string stage;
  if (line.step_id && !line.step_id->empty()) {
    id = joined(*line.step_id);
    stage = line.stage.value_or("Main");
  } else if (line.step_id_lower) {
    id = joined(*line.step_id_lower);
    stage = id == "--complete-job" ? "Complete" : id == "--setup-job" ? "Setup" : "Main";
  } else {
    return plain(std::move(text), leg);
  }

  Section* section = find_section(*job, stage, id);
  if (!section) {
    if (job->sections.size() >= kMaxParsedSections) {
      ++tree_.malformed_lines;
      return plain(std::move(text), leg);
    }
    Section fresh;
    fresh.name = line.step.value_or(id);
    if (const auto slash = id.find('/'); slash != std::string::npos) {
      fresh.name += " \xE2\x80\xBA ";
      fresh.name.append(id, slash + 1);
    }
    fresh.id = std::move(id);
    fresh.stage = std::move(stage);
    job->sections.push_back(std::move(fresh));
    section_index_[job->key].try_emplace(section_key(job->sections.back().stage, job->sections.back().id),
                                         job->sections.size() - 1);
    section = &job->sections.back();
  }

  const bool touches = kind == LineKind::Start || section->first_seq || line.step_result || line.raw_output;
  if (touches) {
    if (!section->first_seq) section->first_seq = seq;
    section->last_seq = seq;
    if (section->status == ItemStatus::Queued) section->status = ItemStatus::InProgress;
    if (line.step_result) {
      section->status = ItemStatus::Completed;
      section->conclusion = *line.step_result;
      section->duration_ms = line.execution_time ? std::optional<std::uint64_t>(*line.execution_time / 1'000'000)
                                                 : std::nullopt;
    }
  }
  if (exit_code) section->exit_code = *exit_code;
  if (!touches) return plain(std::move(text), leg);
  return plain(std::move(text), leg, section->stage + ":" + section->id);
}

}  // namespace vorn_service::ci::model
