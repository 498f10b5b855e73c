/*
 * Builds a tree of groups, jobs and sections from the log of an act run, one line at a time, and
 * turns each kept line into a record. feed_into reads the line, works out a leg key from the job
 * name and matrix, finds or adds the job and then the section under it, and moves their states on
 * before filling the record. Lookups go through indexes of positions plus a memory of the last
 * hit, so code that moves jobs must drop that memory and mend the index or mark it stale. Lines
 * should come in log order, since sequence numbers are stored as given.
 */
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

// Cuts at the last dash, and only when nothing but ASCII digits follow it: "test-2" gives "test",
// "a-1-2" gives "a-1", while "test-" and "test-x" come back whole. The result is a view into the
// argument.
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

// Splits at the first slash, so "a/b/c" gives "a". A key without a slash gives nullopt, which
// callers tell apart from a namespace.
std::optional<std::string_view> namespace_of(std::string_view key) {
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return key.substr(0, slash);
}

}  // namespace legs

// A missing namespace finds nothing, even though jobs without a slash in their key have none
// either. The pointer reaches into the tree and holds only until jobs move.
const Job* RunTree::job_for(std::string_view job_id, std::optional<std::string_view> ns) const {
  if (!ns) return nullptr;
  for (const auto& group : groups)
    for (const auto& job : group.jobs)
      if (job.job_id == job_id && legs::namespace_of(job.key) == ns) return &job;
  return nullptr;
}

namespace {

enum class LineKind : std::uint8_t { Start, Unsupported, ExitCode, Plain };

// "⭐ Run": U+2B50, a space, "Run".
constexpr std::string_view kStartNotice = "\xE2\xAD\x90 Run";
constexpr std::string_view kExitCodeNotice = "exitcode '";

// Reads the number between the quotes: "exitcode '1': failure" gives 1. An absent closing quote,
// an empty or non-digit number, or a value outside 32 bits gives nullopt.
std::optional<std::int32_t> exit_code_in(std::string_view msg) {
  if (msg.size() < 10 || !msg.starts_with(kExitCodeNotice)) return std::nullopt;
  std::string_view rest = msg.substr(kExitCodeNotice.size());
  const auto close = rest.find('\'');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, close);
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no plus. The digit check below then
  // also turns down a second sign, as in "--1".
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

// The first match wins. exit_code is written only when the first two tests fail, and is then reset
// to nullopt if the text holds no code.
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
  // This must come before the type test, because the library gives signed and unsigned integers
  // different types.
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The library's default object keeps its keys sorted, so walking both in step pairs equal
    // keys; the size test above keeps y in range.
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

// The NUL keeps the parts separate: without it "ab" with "c" and "a" with "bc" would share a key.
// The result is the caller's buffer, so the next call on that buffer overwrites it.
std::string& section_key(std::string& key, std::string_view stage, std::string_view id) {
  key.assign(stage).push_back('\0');
  key.append(id);
  return key;
}

// The text trimmed. Most names have nothing to trim, which their first and
// last bytes show without a look at the white space of all of Unicode.
std::string_view trimmed(std::string_view s) {
  if (!s.empty()) {
    const auto front = static_cast<unsigned char>(s.front());
    const auto back = static_cast<unsigned char>(s.back());
    if (front > 0x20 && front < 0x7F && back > 0x20 && back < 0x7F) return s;
  }
  return yaml::trim(s);
}

// The text without the trap prefix; copied only when it holds one.
std::string_view untrapped(std::string_view s, std::string& buf) {
  // The view points into either the argument or buf, so it must not outlive a change to either.
  if (s.find(flush::kTrapPrefix) == std::string_view::npos) return s;
  buf = flush::untrap(std::string(s));
  return buf;
}

void assign(std::optional<std::string>& dst, std::string_view text) {
  if (dst) dst->assign(text);
  else dst.emplace(text);
}

// The slash test matters when ns is nullopt, which would otherwise match every job without a
// namespace.
bool namespaced_as(const Job& job, std::optional<std::string_view> ns) {
  return job.key.find('/') != std::string::npos && legs::namespace_of(job.key) == ns;
}

}  // namespace

// The job index is only marked stale and is rebuilt at the next lookup that needs it. Section
// positions are kept by job key, which the new tree may use for a different job, so they go at
// once.
void ActParser::replace_tree(RunTree tree) {
  tree_ = std::move(tree);
  jobs_stale_ = true;
  section_index_.clear();
  forget_last();
}

// Installing an empty tree after the move leaves the parser ready for further lines.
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
    // With repeated keys the first job keeps the entry, while the total below still counts them
    // all.
    for (std::size_t j = 0; j < jobs.size(); ++j) job_index_.try_emplace(jobs[j].key, Place{g, j});
    jobs_ += jobs.size();
  }
  jobs_stale_ = false;
}

Job* ActParser::find_job(std::string_view key) {
  // The remembered pointer is read without a check against the tree, so it has to be forgotten
  // before jobs are moved or replaced.
  if (last_job_ && last_job_->key == key) return last_job_;
  if (jobs_stale_) rebuild_jobs();
  // A position from the index is checked against the tree. If another key sits there, the index is
  // rebuilt and tried once more; a fresh index agrees with the tree, so two rounds are enough. A
  // key absent from the index ends the search at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = job_index_.find(key);
    if (it == job_index_.end()) return nullptr;
    const Place p = it->second;
    if (p.group < tree_.groups.size() && p.job < tree_.groups[p.group].jobs.size() &&
        tree_.groups[p.group].jobs[p.job].key == key)
      return last_job_ = &tree_.groups[p.group].jobs[p.job];
    rebuild_jobs();
  }
  return nullptr;
}

Section* ActParser::find_section(Job& job, std::string_view stage, std::string_view id) {
  // The last hit is kept as a position, not a pointer, because adding sections can reallocate the
  // vector.
  if (last_section_job_ == &job && last_section_ < job.sections.size()) {
    Section& last = job.sections[last_section_];
    if (last.stage == stage && last.id == id) return &last;
  }
  // The first lookup for a job creates an empty index here, which the size comparison below then
  // fills if the job already has sections.
  auto& index = section_index_[job.key];
  auto rebuild = [&] {
    index.clear();
    for (std::size_t k = 0; k < job.sections.size(); ++k)
      index.try_emplace(section_key(section_key_, job.sections[k].stage, job.sections[k].id), k);
  };
  // The index covers every section when it holds one entry per section; a
  // job handed over with repeated (stage, id) pairs is simply scanned.
  if (index.size() != job.sections.size()) rebuild();
  if (index.size() != job.sections.size()) {
    for (auto& s : job.sections)
      if (s.stage == stage && s.id == id) return &s;
    return nullptr;
  }
  auto it = index.find(section_key(section_key_, stage, id));
  if (it == index.end()) return nullptr;
  last_section_job_ = &job;
  last_section_ = it->second;
  return &job.sections[it->second];
}

// Places a job whose key the caller has just failed to find, trying in turn a placeholder, a spot
// beside related jobs, and the end of group "0". The pointer returned is good until jobs are next
// inserted.
Job* ActParser::add_job(Job job, std::string_view line_job_id) {
  forget_last();
  const std::string leg = job.key;
  // A declared placeholder of act's job list takes the live job in place.
  for (std::size_t g = 0; g < tree_.groups.size(); ++g) {
    auto& jobs = tree_.groups[g].jobs;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      Job& p = jobs[j];
      // A row stands for a job still to come when its key is its plain job id and it has no
      // matrix.
      if (p.key != p.job_id || p.matrix) continue;
      // A leg of a called workflow takes its caller's row: a row named "release" gives way to the
      // leg "release/build". The size test keeps the index in range.
      const bool caller = leg.size() > p.name.size() && leg.starts_with(p.name) && leg[p.name.size()] == '/';
      if (p.job_id != line_job_id && !caller) continue;
      // A job without a matrix keeps the row's declared name; a matrix leg keeps its own, which
      // tells it from its siblings.
      if (!job.matrix && p.job_id == line_job_id) job.name = p.name;
      const std::string old_key = std::move(p.key);
      p = std::move(job);
      // One job replaces another, so no other position changes and the count stays. Section
      // positions under either key describe a job that is gone.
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
        // Finds the first related job with a greater key; end() means none yet. Between "a/t (1)"
        // and "a/t (3)" goes "a/t (2)". The order is by text, so "a/t (10)" comes before "a/t
        // (9)".
        if (at == group.jobs.end() && it->key > leg) at = it;
      }
      if (at == group.jobs.end()) at = last + 1;
      // Worked out before the insert, which invalidates the iterators. An appended job shifts
      // nothing and needs one index entry; any other spot shifts the jobs after it, so the index
      // is rebuilt later.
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
  // A newly made group that is not the last has shifted the groups behind it, and their indexed
  // positions with them.
  if (tree_.groups.size() != groups_before && g + 1 != tree_.groups.size()) jobs_stale_ = true;
  zero.jobs.push_back(std::move(job));
  ++jobs_;
  if (!jobs_stale_) job_index_.try_emplace(zero.jobs.back().key, Place{g, zero.jobs.size() - 1});
  return &zero.jobs.back();
}

std::optional<LogRecord> ActParser::feed(std::uint64_t seq, std::string_view raw) {
  LogRecord record;
  if (!feed_into(seq, raw, record)) return std::nullopt;
  return record;
}

// Returns false only for raw output that strip_eol drops; out and the tree's jobs are then
// untouched. Every other line yields a record, even when it cannot be read or a cap is reached.
bool ActParser::feed_into(std::uint64_t seq, std::string_view raw, LogRecord& out) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  // Every text below is a view of the line, of the reader's buffers or of the
  // parser's own; the record copies them into the room it already has.
  auto record = [&](std::string_view text, const std::string* job = nullptr, const Section* section = nullptr) {
    constexpr std::string_view kStdout = "stdout";
    out.seq = seq;
    if (std::string_view(out.stream) != kStdout) out.stream.assign(kStdout);
    if (job) assign(out.job, *job);
    else out.job.reset();
    if (section) {
      assign(out.section, section->stage);
      out.section->push_back(':');
      out.section->append(section->id);
    } else {
      out.section.reset();
    }
    out.text.assign(text);
    return true;
  };
  const act_line::Fields* line = reader_.read(raw);
  if (!line) {
    // Blank lines are not counted as malformed, but they are still recorded.
    if (!yaml::blank(raw)) ++tree_.malformed_lines;
    return record(raw);
  }

  std::optional<std::string_view> step;
  if (line->step) step = untrapped(*line->step, step_);
  std::string_view text;
  if (!line->raw_output) {
    text = untrapped(line->msg, text_);
  } else {
    auto kept = flush::strip_eol(line->msg);
    if (!kept) return false;
    text = *kept;
    if (matrix_runner::is_unsupported_marker(text)) {
      text_ = matrix_runner::describe(text);
      text = text_;
    }
  }

  // Without both a job and a job id the line cannot be placed, so it is recorded and the jobs stay
  // as they are.
  if (!line->job || !line->job_id) return record(text);
  const std::string_view job_name = trimmed(*line->job);
  const std::string_view job_id = trimmed(*line->job_id);

  std::optional<std::int32_t> exit_code;
  // Raw output is classified by its original message, since text may by now hold the readable
  // description of a marker instead.
  const LineKind kind = classify(line->raw_output ? line->msg : text, exit_code);

  // The leg key: a matrix leg is named by its base and the matrix values the
  // base does not already show.
  std::string& leg = leg_;
  const nlohmann::json* matrix = line->matrix;
  if (matrix && matrix->is_object() && !matrix->empty()) {
    // For example "test-2" with node "18" and os "linux" becomes "test (18, linux)", and "test
    // linux-2" with the same matrix becomes "test linux (18)".
    const std::string_view base = legs::strip_leg_number(job_name);
    leg.assign(base);
    bool first = true;
    for (const auto& [k, v] : matrix->items()) {
      std::string_view shown;
      if (v.is_string()) {
        shown = v.get_ref<const std::string&>();
      } else {
        shown_ = json::dump_sorted(v);
        shown = shown_;
      }
      if (base.find(shown) != std::string_view::npos) continue;
      leg += first ? " (" : ", ";
      leg += shown;
      first = false;
    }
    if (!first) leg += ")";
    const Job* same_key = find_job(leg);
    // Different matrices can give one name, such as the number 18 and the string "18". The first
    // leg keeps the short key; a later one gets its whole matrix appended, and gets the same key
    // again on each of its lines.
    if (same_key && (!same_key->matrix || !same_value(*same_key->matrix, *matrix))) {
      leg += ' ';
      leg += json::dump_sorted(*matrix);
    }
  } else {
    leg.assign(job_name);
  }

  Job* job = find_job(leg);
  if (!job) {
    // find_job has just missed, so any stale index has been rebuilt and jobs_ is up to date.
    if (jobs_ >= kMaxParsedJobs) {
      ++tree_.malformed_lines;
      return record(text);
    }
    Job fresh;
    fresh.key = leg;
    fresh.job_id = std::string(job_id);
    const auto slash = leg.find('/');
    fresh.name = slash == std::string::npos ? leg : leg.substr(slash + 1);
    if (matrix) fresh.matrix = *matrix;
    job = add_job(std::move(fresh), job_id);
  }

  if (job->status == ItemStatus::Queued) job->status = ItemStatus::InProgress;
  if (kind == LineKind::Unsupported) {
    job->status = ItemStatus::Completed;
    job->conclusion = ItemConclusion::Unsupported;
  }
  // Unsupported is final: a job result on this or a later line does not replace it.
  if (line->job_result && job->conclusion != ItemConclusion::Unsupported) {
    job->status = ItemStatus::Completed;
    job->conclusion = *line->job_result;
  }

  std::string_view id;
  std::string_view stage;
  // The step id list wins, with "Main" as the default stage. Otherwise the lower-case id is used,
  // and the stage comes from the id itself. With neither, the line belongs to the job alone.
  if (line->step_id && line->step_id->count > 0) {
    id = line->step_id->joined;
    stage = line->stage ? *line->stage : std::string_view("Main");
  } else if (line->step_id_lower) {
    id = line->step_id_lower->joined;
    stage = id == "--complete-job" ? "Complete" : id == "--setup-job" ? "Setup" : "Main";
  } else {
    return record(text, &leg);
  }

  Section* section = find_section(*job, stage, id);
  if (!section) {
    if (job->sections.size() >= kMaxParsedSections) {
      ++tree_.malformed_lines;
      return record(text, &leg);
    }
    Section fresh;
    fresh.name = step ? std::string(*step) : std::string(id);
    // A nested step shows its inner path: step "Build" with id "3/0" is named "Build › 0".
    if (const auto slash = id.find('/'); slash != std::string_view::npos) {
      fresh.name += " \xE2\x80\xBA ";
      fresh.name.append(id.substr(slash + 1));
    }
    fresh.id = std::string(id);
    fresh.stage = std::string(stage);
    job->sections.push_back(std::move(fresh));
    // Adding the entry keeps the index as large as the section list, which is how find_section
    // knows it is complete.
    section_index_[job->key].try_emplace(section_key(section_key_, job->sections.back().stage, job->sections.back().id),
                                         job->sections.size() - 1);
    section = &job->sections.back();
    last_section_job_ = job;
    last_section_ = job->sections.size() - 1;
  }

  // Plain lines before a section has begun are recorded without it and leave its range alone. A
  // start notice, raw output or a step result opens it, and later lines then extend it.
  const bool touches = kind == LineKind::Start || section->first_seq || line->step_result || line->raw_output;
  if (touches) {
    if (!section->first_seq) section->first_seq = seq;
    section->last_seq = seq;
    // Only a queued section moves on, so output arriving after the result does not reopen a
    // completed one.
    if (section->status == ItemStatus::Queued) section->status = ItemStatus::InProgress;
    if (line->step_result) {
      section->status = ItemStatus::Completed;
      section->conclusion = *line->step_result;
      // The division drops the remainder, so 1'999'999 becomes 1. A result without a time clears
      // an earlier duration.
      section->duration_ms = line->execution_time ? std::optional<std::uint64_t>(*line->execution_time / 1'000'000)
                                                  : std::nullopt;
    }
  }
  // Stored even when the line does not touch the section; a later code replaces an earlier one.
  if (exit_code) section->exit_code = *exit_code;
  return record(text, &leg, touches ? section : nullptr);
}

}  // namespace vorn_service::ci::model
