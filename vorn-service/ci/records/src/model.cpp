/*
 * Converts a run tree, in which groups hold jobs and jobs hold sections, to and from JSON, and
 * closes the items still open when a run is cancelled. Output goes either through the write
 * overloads into a Writer or through the to_value overloads into a generic value, and each level
 * calls the overload of the level below. Input as text or as a generic value ends in read_tree,
 * which descends through read_group, read_job and read_section. The switch cases are positions in
 * the field tables, so a table, its required list and its switches must change together.
 */
#include "vorn_service/ci/model.hpp"
#include "vorn_service/ci/run_tree_cancel.hpp"

namespace vorn_service::ci::model {
namespace {

using json::Source;
using json::Value;

constexpr std::string_view kSectionFields[] = {"id",        "name",     "stage",       "status",   "conclusion",
                                               "first_seq", "last_seq", "duration_ms", "exit_code"};
// Positions in kSectionFields: id, name, stage and status. The other five fields are the optional
// ones, which the writers give as null when unset.
constexpr std::size_t kSectionRequired[] = {0, 1, 2, 3};
constexpr json::Shape kSectionShape{"struct Section", kSectionFields, false, true, {}};
constexpr vorn_core::json::Members kSectionMembers(kSectionFields);

constexpr std::string_view kJobFields[] = {"key",    "job_id",     "name",   "matrix",
                                           "status", "conclusion", "reason", "sections"};
// Stands for key, job_id, name, status and sections. Inserting a field into kJobFields shifts
// these numbers as well as the switch cases.
constexpr std::size_t kJobRequired[] = {0, 1, 2, 4, 7};
constexpr json::Shape kJobShape{"struct Job", kJobFields, false, true, {}};
constexpr vorn_core::json::Members kJobMembers(kJobFields);

constexpr std::string_view kGroupFields[] = {"name", "jobs"};
constexpr std::size_t kGroupRequired[] = {0, 1};
constexpr json::Shape kGroupShape{"struct Group", kGroupFields, false, true, {}};
constexpr vorn_core::json::Members kGroupMembers(kGroupFields);

// The tree has no Members table: its writer names both fields directly, and only read_tree uses
// these positions.
constexpr std::string_view kTreeFields[] = {"groups", "malformed_lines"};
constexpr std::size_t kTreeRequired[] = {0, 1};
constexpr json::Shape kTreeShape{"struct RunTree", kTreeFields, false, true, {}};

// An unset value becomes an explicit null, so the key stays in the object instead of vanishing.
template <class T>
nlohmann::json optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

nlohmann::json optional_word(const std::optional<ItemConclusion>& c) {
  if (!c) return nullptr;
  return to_word(*c);
}

// Accepts a matrix of any JSON shape, as no particular layout is asked for here. The unused Source
// gives it the same signature as get_conclusion, since both are handed to get_optional.
json::Read<nlohmann::json> get_matrix(const Value& v, Source) { return json::to_generic(v); }

json::Read<ItemStatus> get_status(const Value& v, Source src) {
  return json::get_word<ItemStatus>(v, src, kItemStatusWords);
}

json::Read<ItemConclusion> get_conclusion(const Value& v, Source src) {
  return json::get_word<ItemConclusion>(v, src, kItemConclusionWords);
}

void write_optional_word(json::Writer& w, const std::optional<ItemConclusion>& c) {
  if (c) w.string(to_word(*c));
  else w.null();
}


}  // namespace

std::string_view to_word(ItemStatus s) { return json::word_of(s, kItemStatusWords); }
std::string_view to_word(ItemConclusion c) { return json::word_of(c, kItemConclusionWords); }

// The match is exact, and an unknown word gives nullopt instead of an error. The position found is
// cast straight to the enum, so kItemConclusionWords must list its words in the order of the
// enumerators, counted from zero.
std::optional<ItemConclusion> item_conclusion_from_word(std::string_view w) {
  for (std::size_t k = 0; k < std::size(kItemConclusionWords); ++k)
    if (kItemConclusionWords[k] == w) return static_cast<ItemConclusion>(k);
  return std::nullopt;
}

// ---- writers ----

// A run tree's sections and jobs are most of a CI reply: they write their
// members in the order the writer takes them (see vorn_core::json::Members).

void write(json::Writer& w, const Section& s) {
  w.begin_object();
  // The members need not come in table order, so each case has to stand alone and must not rely on
  // an earlier one having run.
  kSectionMembers.each(w, [&](std::size_t k, vorn_core::json::FieldName name) {
    w.field(name);
    switch (k) {
      case 0: w.string(s.id); break;
      case 1: w.string(s.name); break;
      case 2: w.string(s.stage); break;
      case 3: w.string(to_word(s.status)); break;
      case 4: write_optional_word(w, s.conclusion); break;
      case 5: w.nullable(s.first_seq); break;
      case 6: w.nullable(s.last_seq); break;
      case 7: w.nullable(s.duration_ms); break;
      // Any position past 7 lands here, so a field added to the table needs its own case or it
      // would be written with the exit code as its value.
      default: w.nullable(s.exit_code); break;
    }
  });
  w.end_object();
}

void write(json::Writer& w, const Job& j) {
  w.begin_object();
  kJobMembers.each(w, [&](std::size_t k, vorn_core::json::FieldName name) {
    // An unset reason is left out altogether, while an unset matrix or conclusion is written as
    // null. The test has to come before w.field, because a name once written needs a value, and it
    // also guarantees that case 6 has a reason to dereference.
    if (k == 6 && !j.reason) return;
    w.field(name);
    switch (k) {
      case 0: w.string(j.key); break;
      case 1: w.string(j.job_id); break;
      case 2: w.string(j.name); break;
      case 3:
        if (j.matrix) w.generic(*j.matrix);
        else w.null();
        break;
      case 4: w.string(to_word(j.status)); break;
      case 5: write_optional_word(w, j.conclusion); break;
      case 6: w.string(*j.reason); break;
      default:
        w.begin_array();
        for (const auto& s : j.sections) write(w, s);
        w.end_array();
        break;
    }
  });
  w.end_object();
}

void write(json::Writer& w, const Group& g) {
  w.begin_object();
  // Position 0 is the name; the only other position, 1, is the list of jobs.
  kGroupMembers.each(w, [&](std::size_t k, vorn_core::json::FieldName name) {
    w.field(name);
    if (k == 0) {
      w.string(g.name);
      return;
    }
    w.begin_array();
    for (const auto& j : g.jobs) write(w, j);
    w.end_array();
  });
  w.end_object();
}

void write(json::Writer& w, const RunTree& t) {
  w.begin_object();
  w.field("groups");
  w.begin_array();
  for (const auto& g : t.groups) write(w, g);
  w.end_array();
  w.field("malformed_lines");
  w.u64(t.malformed_lines);
  w.end_object();
}

std::string to_compact(const RunTree& t) {
  json::Writer w;
  write(w, t);
  return w.take();
}

std::string to_indented(const RunTree& t) {
  // Only the Writer's flag differs from to_compact; the same write overloads run.
  json::Writer w(true);
  write(w, t);
  return w.take();
}

// Gives the same nine keys as the Section writer. nlohmann::json sorts object keys by default, so
// the order of these assignments does not show in the result.
nlohmann::json to_value(const Section& s) {
  nlohmann::json o = nlohmann::json::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["stage"] = s.stage;
  o["status"] = to_word(s.status);
  o["conclusion"] = optional_word(s.conclusion);
  o["first_seq"] = optional_value(s.first_seq);
  o["last_seq"] = optional_value(s.last_seq);
  o["duration_ms"] = optional_value(s.duration_ms);
  o["exit_code"] = optional_value(s.exit_code);
  return o;
}

nlohmann::json to_value(const Job& j) {
  nlohmann::json o = nlohmann::json::object();
  o["key"] = j.key;
  o["job_id"] = j.job_id;
  o["name"] = j.name;
  o["matrix"] = j.matrix ? *j.matrix : nlohmann::json(nullptr);
  o["status"] = to_word(j.status);
  o["conclusion"] = optional_word(j.conclusion);
  // Follows the rule of the Job writer: without a reason there is no key, not a null, so both
  // forms of output agree.
  if (j.reason) o["reason"] = *j.reason;
  nlohmann::json sections = nlohmann::json::array();
  for (const auto& s : j.sections) sections.push_back(to_value(s));
  o["sections"] = std::move(sections);
  return o;
}

nlohmann::json to_value(const Group& g) {
  nlohmann::json jobs = nlohmann::json::array();
  for (const auto& j : g.jobs) jobs.push_back(to_value(j));
  // Each inner pair starts with a string, so nlohmann::json takes the list as an object and not as
  // an array of arrays.
  return nlohmann::json{{"name", g.name}, {"jobs", std::move(jobs)}};
}

nlohmann::json to_value(const RunTree& t) {
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& g : t.groups) groups.push_back(to_value(g));
  nlohmann::json o = nlohmann::json::object();
  o["groups"] = std::move(groups);
  o["malformed_lines"] = t.malformed_lines;
  return o;
}

// ---- readers ----

json::Read<Section> read_section(const Value& v, Source src) {
  // read_struct hands the lambda a position in kSectionFields and the value found there. Each case
  // returns the result of json::set, which is how a field that fails to read is reported back.
  return json::read_struct<Section>(
      v, src, kSectionShape, kSectionRequired, [&](Section& s, std::size_t k, const Value& x) -> json::Read<void> {
        switch (k) {
          case 0: return json::set(s.id, json::get_string(x, src));
          case 1: return json::set(s.name, json::get_string(x, src));
          case 2: return json::set(s.stage, json::get_string(x, src));
          case 3: return json::set(s.status, get_status(x, src));
          // The writers give null for an unset conclusion, so get_optional deals with that case
          // and get_conclusion only with the word itself.
          case 4: return json::set(s.conclusion, json::get_optional<ItemConclusion>(x, src, get_conclusion));
          case 5: return json::set(s.first_seq, json::get_opt_u64(x, src));
          case 6: return json::set(s.last_seq, json::get_opt_u64(x, src));
          case 7: return json::set(s.duration_ms, json::get_opt_u64(x, src));
          // The exit code alone is read as a signed 32-bit number; the sequence numbers and the
          // duration go through the unsigned 64-bit reader.
          default: return json::set(s.exit_code, json::get_opt_i32(x, src));
        }
      });
}

json::Read<Job> read_job(const Value& v, Source src) {
  return json::read_struct<Job>(
      v, src, kJobShape, kJobRequired, [&](Job& j, std::size_t k, const Value& x) -> json::Read<void> {
        switch (k) {
          case 0: return json::set(j.key, json::get_string(x, src));
          case 1: return json::set(j.job_id, json::get_string(x, src));
          case 2: return json::set(j.name, json::get_string(x, src));
          case 3: return json::set(j.matrix, json::get_optional<nlohmann::json>(x, src, get_matrix));
          case 4: return json::set(j.status, get_status(x, src));
          case 5: return json::set(j.conclusion, json::get_optional<ItemConclusion>(x, src, get_conclusion));
          case 6: return json::set(j.reason, json::get_opt_string(x, src));
          // Each element goes through read_section with the same src, just as read_group does with
          // read_job one level up.
          default: return json::set(j.sections, json::get_list<Section>(x, src, read_section));
        }
      });
}

json::Read<Group> read_group(const Value& v, Source src) {
  return json::read_struct<Group>(v, src, kGroupShape, kGroupRequired,
                                  [&](Group& g, std::size_t k, const Value& x) -> json::Read<void> {
                                    if (k == 0) return json::set(g.name, json::get_string(x, src));
                                    return json::set(g.jobs, json::get_list<Job>(x, src, read_job));
                                  });
}

json::Read<RunTree> read_tree(const Value& v, Source src) {
  return json::read_struct<RunTree>(v, src, kTreeShape, kTreeRequired,
                                    [&](RunTree& t, std::size_t k, const Value& x) -> json::Read<void> {
                                      if (k == 0) return json::set(t.groups, json::get_list<Group>(x, src, read_group));
                                      return json::set(t.malformed_lines, json::get_u64(x, src));
                                    });
}

std::expected<RunTree, std::string> tree_from_text(std::string_view text) {
  return json::read_text<RunTree>(text, read_tree);
}

// A generic value is first turned into the reader's own Value form, so it meets the same field
// rules in read_tree as text does. Failure comes back as the error string.
std::expected<RunTree, std::string> tree_from_value(const nlohmann::json& value) {
  return json::read_collected<RunTree>(json::from_generic(value), read_tree);
}

// Changes the tree in place; items already completed keep their conclusion, so a second call
// changes nothing. An open job with one completed and one open section ends with the first section
// untouched, and the second section and the job both Cancelled.
void cancel_open(RunTree& tree) {
  for (auto& group : tree.groups) {
    for (auto& job : group.jobs) {
      for (auto& section : job.sections) {
        // Status and conclusion are set together, so no section closed here is left completed
        // without a conclusion. The sequence numbers, duration and exit code stay as they were.
        if (section.status != ItemStatus::Completed) {
          section.status = ItemStatus::Completed;
          section.conclusion = ItemConclusion::Cancelled;
        }
      }
      // The job is judged by its own status, not by its sections: it is cancelled even if all of
      // them had completed, and a completed job keeps its conclusion even if a section was just
      // closed.
      if (job.status != ItemStatus::Completed) {
        job.status = ItemStatus::Completed;
        job.conclusion = ItemConclusion::Cancelled;
      }
    }
  }
}

}  // namespace vorn_service::ci::model
