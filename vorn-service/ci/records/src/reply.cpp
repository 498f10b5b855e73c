/*
 * Converts reply records to JSON and back, and derives the numbers that go with them: bounded page
 * limits, exit and HTTP statuses, and job counts. A record type typically has a write that streams
 * its members, a to_value that builds the same members as a generic value, and a reader driven by
 * a table of field names, so a change to a member has to be made in all of them. Log pages also
 * have a direct route: daemon_text streams them in sorted order, and logs_reply_from_text tries
 * that exact layout before the general reader.
 */
#include "vorn_service/ci/reply.hpp"

#include <algorithm>

#include "vorn_service/ci/literal.hpp"

namespace vorn_service::ci::reply {
namespace {

using ci::json::read_struct;
using ci::json::Source;
using ci::json::Value;
using ci::json::Writer;
using Json = nlohmann::json;

// For members that stay present as null when there is no value. Members that disappear instead,
// such as storage_used, are tested with an if where they are written.
template <class T>
Json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// Separate from opt because nlohmann::json stores a plain enum as its number, and the reply needs
// the word.
Json opt_conclusion(const std::optional<wire::Conclusion>& c) {
  if (!c) return nullptr;
  return wire::to_word(*c);
}

// The streaming counterpart of opt_conclusion; both must give null for a run that has no
// conclusion.
void write_conclusion(Writer& w, const std::optional<wire::Conclusion>& c) {
  if (c) w.string(wire::to_word(*c));
  else w.null();
}




ci::json::Read<WidgetPresence> read_presence(const Value& v, Source src) {
  return ci::json::get_word<WidgetPresence>(v, src, kWidgetPresenceWords);
}

ci::json::Read<SpareState> read_spare_state(const Value& v, Source src) {
  return ci::json::get_word<SpareState>(v, src, kSpareStateWords);
}

// In this table and the ones below, the position of a name is the index k passed to the matching
// reader's callback. Inserting or moving a name shifts the indexes, so the reader's cases and the
// index lists have to follow.
constexpr std::string_view kErrorFields[] = {"code", "message"};
// This and kThree are plain index lists shared by several readers as their required fields, so
// changing one affects all the types that use it.
constexpr std::size_t kTwo[] = {0, 1};
constexpr std::size_t kThree[] = {0, 1, 2};
constexpr ci::json::Shape kErrorShape{"struct ErrorReply", kErrorFields, false, true, {}};
constexpr std::string_view kCountsFields[] = {"total", "completed", "failed"};
constexpr ci::json::Shape kCountsShape{"struct JobCounts", kCountsFields, false, true, {}};
// Only the two members a view adds to its record. There is no Shape because read_run_view sorts
// the members out by hand.
constexpr std::string_view kViewFields[] = {"jobs", "exit_code"};
constexpr std::string_view kSubmitFields[] = {"run", "coalesced", "queue_position", "record"};
// Leaves out index 2, queue_position, which may be missing.
constexpr std::size_t kSubmitRequired[] = {0, 1, 3};
constexpr ci::json::Shape kSubmitShape{"struct SubmitReply", kSubmitFields, false, true, {}};
constexpr std::string_view kSpareFields[] = {"engine", "state", "storage_used"};
// Index 2 is storage_used, the member the writer drops when it has no value.
constexpr std::size_t kSpareDefaults[] = {2};
constexpr ci::json::Shape kSpareShape{"struct SpareStatus", kSpareFields, false, true, kSpareDefaults};
constexpr std::string_view kStatusFields[] = {"limit",       "running", "queued", "drained",
                                              "engine",      "act_version", "widget", "spare"};
// Covers everything but spare at index 7, which the writer leaves out when it is not set.
constexpr std::size_t kStatusRequired[] = {0, 1, 2, 3, 4, 5, 6};
constexpr std::size_t kStatusDefaults[] = {7};
constexpr ci::json::Shape kStatusShape{"struct RunnerStatus", kStatusFields, false, true, kStatusDefaults};
constexpr std::string_view kCacheFields[] = {"volume", "bytes"};
// Used where only the first field is required: volume, runners and url.
constexpr std::size_t kFirst[] = {0};
constexpr ci::json::Shape kCacheShape{"struct CacheUsage", kCacheFields, false, true, {}};
constexpr std::string_view kRunnersFields[] = {"runners", "pruned_runs", "cache"};
constexpr std::size_t kRunnersDefaults[] = {2};
constexpr ci::json::Shape kRunnersShape{"struct RunnersReply", kRunnersFields, false, true, kRunnersDefaults};
constexpr std::string_view kListFields[] = {"runs", "runners"};
constexpr ci::json::Shape kListShape{"struct ListReply", kListFields, false, true, {}};
constexpr std::string_view kCancelFields[] = {"run", "cancelled", "state"};
constexpr ci::json::Shape kCancelShape{"struct CancelReply", kCancelFields, false, true, {}};
constexpr std::string_view kLogsFields[] = {"run", "records", "next_seq", "total_records", "more", "done"};
constexpr std::size_t kSix[] = {0, 1, 2, 3, 4, 5};
constexpr ci::json::Shape kLogsShape{"struct LogsReply", kLogsFields, false, true, {}};
constexpr std::string_view kGrantFields[] = {"url"};
constexpr ci::json::Shape kGrantShape{"struct UiGrantReply", kGrantFields, false, true, {}};
constexpr std::string_view kWidgetFields[] = {"presence", "allowed", "commands"};
constexpr ci::json::Shape kWidgetShape{"struct WidgetReply", kWidgetFields, false, true, {}};
constexpr std::string_view kRemoteFields[] = {"job", "reason"};
constexpr ci::json::Shape kRemoteShape{"struct RemoteOnlyJob", kRemoteFields, false, true, {}};
constexpr std::string_view kOutcomeFields[] = {"succeeded", "failed", "cancelled", "skipped", "unsupported",
                                               "remote_only"};
// Leaves out index 5, remote_only. The writers always include it, but a reply without it can still
// be read.
constexpr std::size_t kOutcomeRequired[] = {0, 1, 2, 3, 4};
constexpr std::size_t kOutcomeDefaults[] = {5};
constexpr ci::json::Shape kOutcomeShape{"struct JobOutcomes", kOutcomeFields, false, true, kOutcomeDefaults};
constexpr std::string_view kFailureFields[] = {"job", "job_name", "section", "step", "exit_code", "tail"};
// Requires job, job_name and tail. The three left out (section, step, exit_code) are the nullable
// ones.
constexpr std::size_t kFailureRequired[] = {0, 1, 5};
constexpr ci::json::Shape kFailureShape{"struct FailureReport", kFailureFields, false, true, {}};
constexpr std::string_view kReportFields[] = {
    "schema_version", "run",     "state",        "conclusion",    "exit_code",         "reason",
    "sha",            "dirty",   "workflow",     "trigger",       "mode",              "actor",
    "cleanup",        "first_failure", "jobs",   "coverage_complete", "ui_url",        "logs_command"};
// The indexes left out are 3, 4, 5, 7, 12, 13 and 16: conclusion, exit_code, reason, dirty,
// cleanup, first_failure and ui_url. These are the members that can be null.
constexpr std::size_t kReportRequired[] = {0, 1, 2, 6, 8, 9, 10, 11, 14, 15, 17};
constexpr ci::json::Shape kReportShape{"struct RunReport", kReportFields, false, true, {}};

}  // namespace

// ---- limits ----

std::uint64_t list_limit(std::optional<std::uint64_t> asked) {
  // Bounded from above only, so a request for 0 stays 0, unlike the log and tail limits below.
  return asked ? std::min(*asked, kMaxListLimit) : kDefaultListLimit;
}

std::uint64_t logs_limit(std::optional<std::uint64_t> asked) {
  // A request for 0 is raised to 1, so a page can hold at least one record. The default applies
  // only when nothing was asked.
  return asked ? std::clamp<std::uint64_t>(*asked, 1, kMaxLogsLimit) : kDefaultLogsLimit;
}

std::uint64_t logs_max_bytes(std::optional<std::uint64_t> asked) {
  // An explicit request is moved into the range from kMinLogsBytes to kMaxLogsBytes instead of
  // being refused.
  return asked ? std::clamp(*asked, kMinLogsBytes, kMaxLogsBytes) : kDefaultLogsBytes;
}

std::uint64_t report_tail(std::optional<std::uint64_t> asked) {
  return asked ? std::clamp<std::uint64_t>(*asked, 1, kMaxReportTail) : kDefaultReportTail;
}

// Gives 0 for success, 1 for failure or error, 2 for cancelled or timed out, and 3 for incomplete
// or refused. No conclusion gives no code, which callers must keep apart from 0.
std::optional<std::int32_t> exit_code_of(std::optional<wire::Conclusion> c) {
  if (!c) return std::nullopt;
  switch (*c) {
    case wire::Conclusion::Success: return 0;
    case wire::Conclusion::Failure:
    case wire::Conclusion::Error: return 1;
    case wire::Conclusion::Cancelled:
    case wire::Conclusion::TimedOut: return 2;
    case wire::Conclusion::Incomplete:
    case wire::Conclusion::Refused: return 3;
  }
  // Reached only by a value outside the enumerators above, which then counts as a failure and not
  // as success.
  return 1;
}

// Uses 3 for a refused or invalid request, the same number exit_code_of gives a refused run. Any
// other code, known or not, gives 1.
int cli_exit_status(std::string_view code) {
  return code == wire::kRefused || code == wire::kInvalidRequest ? 3 : 1;
}

// A code that is not recognised becomes 500, so a new error code that is the client's fault needs
// its own case here.
int http_status(std::string_view code) {
  if (code == wire::kRefused || code == wire::kInvalidRequest) return 400;
  if (code == wire::kNotFound) return 404;
  return 500;
}

// ---- views ----

JobCounts job_counts(const model::RunTree& tree) {
  // Status and conclusion are tested independently, so a completed job that failed counts in both.
  // One success, one failure and one job still running give total 3, completed 2 and failed 1.
  JobCounts c;
  for (const auto& g : tree.groups) {
    for (const auto& j : g.jobs) {
      ++c.total;
      if (j.status == model::ItemStatus::Completed) ++c.completed;
      if (j.conclusion == model::ItemConclusion::Failure) ++c.failed;
    }
  }
  return c;
}

// Takes the record by value because it edits and then moves it. With tree false the view carries
// the counts but no groups.
RunView RunView::of(wire::RunRecord record, bool tree) {
  RunView v;
  // Must come before the groups are cleared, or a view without its tree would report zero jobs.
  v.jobs = job_counts(record.tree);
  if (!tree) record.tree.groups.clear();
  // Read before the record is moved from on the next line.
  v.exit_code = exit_code_of(record.conclusion);
  v.record = std::move(record);
  return v;
}

// ---- writers ----

void write(Writer& w, const ErrorReply& r) {
  w.begin_object();
  w.field("code");
  w.string(r.code);
  w.field("message");
  w.string(r.message);
  w.end_object();
}

void write(Writer& w, const JobCounts& r) {
  w.begin_object();
  w.field("total");
  w.u64(r.total);
  w.field("completed");
  w.u64(r.completed);
  w.field("failed");
  w.u64(r.failed);
  w.end_object();
}

void write(Writer& w, const RunView& r) {
  w.begin_object();
  // Puts the record's members straight into the open object, so a view looks like a record with
  // two more members. No record member may therefore be called jobs or exit_code, as read_run_view
  // would take it for the view's own.
  wire::write_entries(w, r.record);
  w.field("jobs");
  write(w, r.jobs);
  w.field("exit_code");
  w.nullable(r.exit_code);
  w.end_object();
}

void write(Writer& w, const SubmitReply& r) {
  w.begin_object();
  w.field("run");
  w.string(r.run);
  w.field("coalesced");
  w.boolean(r.coalesced);
  w.field("queue_position");
  // Written as null when there is no position, so the member is present in every submit reply
  // written here.
  w.nullable(r.queue_position);
  w.field("record");
  write(w, r.record);
  w.end_object();
}

void write(Writer& w, const SpareStatus& r) {
  w.begin_object();
  w.field("engine");
  w.string(r.engine);
  w.field("state");
  w.string(ci::json::word_of(r.state, kSpareStateWords));
  // Left out when absent, not written as null; to_value makes the same choice.
  if (r.storage_used) {
    w.field("storage_used");
    w.u64(*r.storage_used);
  }
  w.end_object();
}

void write(Writer& w, const RunnerStatus& r) {
  w.begin_object();
  w.field("limit");
  w.u64(r.limit);
  w.field("running");
  w.u64(r.running);
  w.field("queued");
  w.u64(r.queued);
  w.field("drained");
  w.boolean(r.drained);
  w.field("engine");
  w.string(r.engine);
  w.field("act_version");
  w.string(r.act_version);
  w.field("widget");
  w.string(ci::json::word_of(r.widget, kWidgetPresenceWords));
  // As with storage_used, the member is missing when there is no spare.
  if (r.spare) {
    w.field("spare");
    write(w, *r.spare);
  }
  w.end_object();
}

void write(Writer& w, const CacheUsage& r) {
  w.begin_object();
  w.field("volume");
  w.string(r.volume);
  w.field("bytes");
  // The volume is still listed when its size is not known, with null for bytes.
  w.nullable(r.bytes);
  w.end_object();
}

void write(Writer& w, const RunnersReply& r) {
  w.begin_object();
  w.field("runners");
  write(w, r.runners);
  w.field("pruned_runs");
  // Null and [] are different answers: null means there is no list at all, [] a list with nothing
  // in it.
  if (r.pruned_runs) {
    w.begin_array();
    for (const auto& id : *r.pruned_runs) w.string(id);
    w.end_array();
  } else {
    w.null();
  }
  w.field("cache");
  if (r.cache) write(w, *r.cache);
  else w.null();
  w.end_object();
}

void write(Writer& w, const ListReply& r) {
  w.begin_object();
  w.field("runs");
  w.begin_array();
  // Each run is a full view with its own jobs and exit_code, so the size of a list depends on
  // whether the views were built with their trees.
  for (const auto& v : r.runs) write(w, v);
  w.end_array();
  w.field("runners");
  write(w, r.runners);
  w.end_object();
}

void write(Writer& w, const CancelReply& r) {
  w.begin_object();
  w.field("run");
  w.string(r.run);
  w.field("cancelled");
  w.boolean(r.cancelled);
  w.field("state");
  w.string(wire::to_word(r.state));
  w.end_object();
}

// Starts with run and ends with done, which is not the layout read_sorted accepts. Text written
// here goes through the general reader when it is passed to logs_reply_from_text; daemon_text
// produces the sorted layout.
void write(Writer& w, const LogsReply& r) {
  w.begin_object();
  w.field("run");
  w.string(r.run);
  w.field("records");
  w.begin_array();
  for (const auto& rec : r.records) model::write(w, rec);
  w.end_array();
  w.field("next_seq");
  w.u64(r.next_seq);
  w.field("total_records");
  w.u64(r.total_records);
  w.field("more");
  w.boolean(r.more);
  w.field("done");
  w.boolean(r.done);
  w.end_object();
}

void write(Writer& w, const UiGrantReply& r) {
  w.begin_object();
  w.field("url");
  w.string(r.url);
  w.end_object();
}

void write(Writer& w, const WidgetReply& r) {
  w.begin_object();
  w.field("presence");
  w.string(ci::json::word_of(r.presence, kWidgetPresenceWords));
  w.field("allowed");
  w.boolean(r.allowed);
  w.field("commands");
  w.begin_array();
  for (const auto& c : r.commands) wire::write(w, c);
  w.end_array();
  w.end_object();
}

// Streams the plan in a fixed order. The payload is already a generic value and is embedded as it
// is, not as a quoted string.
void write(Writer& w, const Plan& r) {
  w.begin_object();
  w.field("schema_version");
  w.u64(r.schema_version);
  w.field("workspace");
  w.string(r.workspace.native());
  w.field("provider");
  w.string(provider::to_word(r.provider));
  w.field("engine");
  w.string(r.engine);
  w.field("workflow");
  w.string(r.workflow);
  w.field("job");
  w.nullable(r.job);
  w.field("trigger");
  w.string(provider::to_word(r.trigger));
  w.field("mode");
  w.string(provider::to_word(r.mode));
  w.field("event");
  w.string(r.event);
  w.field("payload");
  w.generic(r.payload);
  w.field("repository");
  w.string(r.repository);
  w.field("sha");
  w.string(r.sha);
  w.field("branch");
  w.nullable(r.branch);
  w.field("dirty");
  w.boolean(r.dirty);
  w.field("actor");
  w.string(r.actor);
  // A plan without parameters has no params member at all, instead of an empty object.
  if (!r.params.empty()) {
    w.field("params");
    params::write(w, r.params);
  }
  w.end_object();
}

// The type member comes first and says which of the two sets of members follows, "run" or
// "resync".
void write(Writer& w, const RunEvent& r) {
  w.begin_object();
  w.field("type");
  if (const auto* run = std::get_if<RunEvent::Run>(&r.value)) {
    w.string("run");
    w.field("run");
    w.string(run->run);
    w.field("state");
    w.string(wire::to_word(run->state));
    w.field("conclusion");
    write_conclusion(w, run->conclusion);
    w.field("log_records");
    w.u64(run->log_records);
    w.field("jobs");
    write(w, run->jobs);
    w.field("actor");
    w.string(run->actor);
    w.field("workspace");
    w.string(run->workspace);
  } else {
    w.string("resync");
    w.field("skipped");
    // Whatever is not a Run is taken to be a Resync. If the variant gained a third alternative,
    // std::get would throw std::bad_variant_access here, so this branch would need a case of its
    // own.
    w.u64(std::get<RunEvent::Resync>(r.value).skipped);
  }
  w.end_object();
}

void write(Writer& w, const RemoteOnlyJob& r) {
  w.begin_object();
  w.field("job");
  w.string(r.job);
  w.field("reason");
  w.string(r.reason);
  w.end_object();
}

// The first three members are counts, the other three are lists, so a reader can see which jobs
// were left out and not just how many.
void write(Writer& w, const JobOutcomes& r) {
  // Takes the member name at run time and writes an empty list as [], so skipped and unsupported
  // are present even with nothing to report.
  auto list = [&](std::string_view key, const std::vector<std::string>& items) {
    w.key(key);
    w.begin_array();
    for (const auto& s : items) w.string(s);
    w.end_array();
  };
  w.begin_object();
  w.field("succeeded");
  w.u64(r.succeeded);
  w.field("failed");
  w.u64(r.failed);
  w.field("cancelled");
  w.u64(r.cancelled);
  list("skipped", r.skipped);
  list("unsupported", r.unsupported);
  w.field("remote_only");
  w.begin_array();
  for (const auto& j : r.remote_only) write(w, j);
  w.end_array();
  w.end_object();
}

void write(Writer& w, const FailureReport& r) {
  w.begin_object();
  w.field("job");
  w.string(r.job);
  w.field("job_name");
  w.string(r.job_name);
  // section, step and exit_code are written as null when unknown, so the members of a failure
  // report are the same each time.
  w.field("section");
  w.nullable(r.section);
  w.field("step");
  w.nullable(r.step);
  w.field("exit_code");
  w.nullable(r.exit_code);
  w.field("tail");
  w.begin_array();
  for (const auto& t : r.tail) w.string(t);
  w.end_array();
  w.end_object();
}

// Members follow the order of kReportFields. All of them are written each time, with null for the
// optional ones, so a consumer can rely on the names being there.
void write(Writer& w, const RunReport& r) {
  w.begin_object();
  w.field("schema_version");
  w.u64(r.schema_version);
  w.field("run");
  w.string(r.run);
  w.field("state");
  w.string(wire::to_word(r.state));
  w.field("conclusion");
  write_conclusion(w, r.conclusion);
  w.field("exit_code");
  w.nullable(r.exit_code);
  w.field("reason");
  w.nullable(r.reason);
  w.field("sha");
  w.string(r.sha);
  w.field("dirty");
  w.nullable(r.dirty);
  w.field("workflow");
  w.string(r.workflow);
  w.field("trigger");
  w.string(provider::to_word(r.trigger));
  w.field("mode");
  w.string(provider::to_word(r.mode));
  w.field("actor");
  w.string(r.actor);
  w.field("cleanup");
  w.nullable(r.cleanup);
  w.field("first_failure");
  // Null when the report has no first failure; the reader accepts that through get_optional.
  if (r.first_failure) write(w, *r.first_failure);
  else w.null();
  w.field("jobs");
  write(w, r.jobs);
  w.field("coverage_complete");
  w.boolean(r.coverage_complete);
  w.field("ui_url");
  w.nullable(r.ui_url);
  w.field("logs_command");
  w.string(r.logs_command);
  w.end_object();
}

// nlohmann::json turns a brace list into an object when each element is a pair that starts with a
// string, which is what the short forms here rely on.
Json to_value(const ErrorReply& r) { return Json{{"code", r.code}, {"message", r.message}}; }

Json to_value(const JobCounts& r) {
  return Json{{"total", r.total}, {"completed", r.completed}, {"failed", r.failed}};
}

Json to_value(const RunView& r) {
  Json o = Json::object();
  // The record's members go into the same object as in write. jobs and exit_code are set
  // afterwards, so they would replace a record member of the same name.
  wire::write_into(o, r.record);
  o["jobs"] = to_value(r.jobs);
  o["exit_code"] = opt(r.exit_code);
  return o;
}

Json to_value(const SubmitReply& r) {
  Json o = Json::object();
  o["run"] = r.run;
  o["coalesced"] = r.coalesced;
  o["queue_position"] = opt(r.queue_position);
  o["record"] = to_value(r.record);
  return o;
}

Json to_value(const SpareStatus& r) {
  Json o = Json::object();
  o["engine"] = r.engine;
  // The word is turned into an owned string before it is stored in the value.
  o["state"] = Json::string_t(ci::json::word_of(r.state, kSpareStateWords));
  if (r.storage_used) o["storage_used"] = *r.storage_used;
  return o;
}

Json to_value(const RunnerStatus& r) {
  Json o = Json::object();
  o["limit"] = r.limit;
  o["running"] = r.running;
  o["queued"] = r.queued;
  o["drained"] = r.drained;
  o["engine"] = r.engine;
  o["act_version"] = r.act_version;
  o["widget"] = Json::string_t(ci::json::word_of(r.widget, kWidgetPresenceWords));
  if (r.spare) o["spare"] = to_value(*r.spare);
  return o;
}

Json to_value(const CacheUsage& r) { return Json{{"volume", r.volume}, {"bytes", opt(r.bytes)}}; }

Json to_value(const RunnersReply& r) {
  Json o = Json::object();
  o["runners"] = to_value(r.runners);
  o["pruned_runs"] = opt(r.pruned_runs);
  // Both arms of the conditional need the type Json, so the null is spelled as Json(nullptr).
  o["cache"] = r.cache ? to_value(*r.cache) : Json(nullptr);
  return o;
}

Json to_value(const ListReply& r) {
  // Created as an array so that a list with no runs gives [] and not null. The other lists below
  // start the same way for the same reason.
  Json runs = Json::array();
  for (const auto& v : r.runs) runs.push_back(to_value(v));
  Json o = Json::object();
  o["runs"] = std::move(runs);
  o["runners"] = to_value(r.runners);
  return o;
}

Json to_value(const CancelReply& r) {
  Json o = Json::object();
  o["run"] = r.run;
  o["cancelled"] = r.cancelled;
  o["state"] = wire::to_word(r.state);
  return o;
}

Json to_value(const LogsReply& r) {
  Json records = Json::array();
  // Records are converted by the model's own function, while daemon_text for a page spells out the
  // record members itself. A new record member therefore has to be added there too.
  for (const auto& rec : r.records) records.push_back(model::to_value(rec));
  Json o = Json::object();
  o["run"] = r.run;
  o["records"] = std::move(records);
  o["next_seq"] = r.next_seq;
  o["total_records"] = r.total_records;
  o["more"] = r.more;
  o["done"] = r.done;
  return o;
}

Json to_value(const UiGrantReply& r) { return Json{{"url", r.url}}; }

Json to_value(const WidgetReply& r) {
  Json commands = Json::array();
  for (const auto& c : r.commands) {
    // Each command is written as text and parsed back, so the generic value follows whatever
    // wire::write produces. The writer is created inside the loop because its text must hold a
    // single document when it is parsed.
    Writer w;
    wire::write(w, c);
    commands.push_back(Json::parse(w.text()));
  }
  Json o = Json::object();
  o["presence"] = Json::string_t(ci::json::word_of(r.presence, kWidgetPresenceWords));
  o["allowed"] = r.allowed;
  o["commands"] = std::move(commands);
  return o;
}

Json to_value(const RemoteOnlyJob& r) { return Json{{"job", r.job}, {"reason", r.reason}}; }

Json to_value(const JobOutcomes& r) {
  // Built apart from the other lists because its entries are objects; skipped and unsupported are
  // plain strings and convert directly.
  Json remote = Json::array();
  for (const auto& j : r.remote_only) remote.push_back(to_value(j));
  Json o = Json::object();
  o["succeeded"] = r.succeeded;
  o["failed"] = r.failed;
  o["cancelled"] = r.cancelled;
  o["skipped"] = r.skipped;
  o["unsupported"] = r.unsupported;
  o["remote_only"] = std::move(remote);
  return o;
}

Json to_value(const FailureReport& r) {
  Json o = Json::object();
  o["job"] = r.job;
  o["job_name"] = r.job_name;
  o["section"] = opt(r.section);
  o["step"] = opt(r.step);
  o["exit_code"] = opt(r.exit_code);
  o["tail"] = r.tail;
  return o;
}

// Must hold the same members as the streaming writer above. The order of the assignments does not
// show in the result, since nlohmann::json keeps object keys sorted.
Json to_value(const RunReport& r) {
  Json o = Json::object();
  o["schema_version"] = r.schema_version;
  o["run"] = r.run;
  o["state"] = wire::to_word(r.state);
  o["conclusion"] = opt_conclusion(r.conclusion);
  o["exit_code"] = opt(r.exit_code);
  o["reason"] = opt(r.reason);
  o["sha"] = r.sha;
  o["dirty"] = opt(r.dirty);
  o["workflow"] = r.workflow;
  o["trigger"] = provider::to_word(r.trigger);
  o["mode"] = provider::to_word(r.mode);
  o["actor"] = r.actor;
  o["cleanup"] = opt(r.cleanup);
  o["first_failure"] = r.first_failure ? to_value(*r.first_failure) : Json(nullptr);
  o["jobs"] = to_value(r.jobs);
  o["coverage_complete"] = r.coverage_complete;
  o["ui_url"] = opt(r.ui_url);
  o["logs_command"] = r.logs_command;
  return o;
}

std::expected<std::string, wire::CiError> daemon_text(const Json& value) {
  std::string out = ci::json::dump_sorted(value);
  // The text of a JSON value has at least one character, so an empty result can only mean the
  // encoding failed. It is turned into an internal error instead of being sent as an empty reply.
  if (out.empty()) return std::unexpected(wire::CiError::internal("reply could not be encoded"));
  return out;
}

// Streams a page without building a generic value for each record. The order is done, more,
// next_seq, records, run, total_records, and read_sorted below expects exactly that. A member
// added or moved here needs the same change there, or pages will no longer match the direct route.
std::string daemon_text(const LogsReply& page) {
  // Members in byte order of their names, as the generic value sorts them.
  Writer w;
  std::size_t bytes = 0;
  for (const auto& rec : page.records) bytes += rec.text.size() + rec.stream.size();
  // An estimate, not a limit: 10 records with 2000 bytes of text and stream names give 2000 + 640
  // + 128 = 2768. Job and section names and characters that need escaping are not counted.
  w.reserve(bytes + page.records.size() * 64 + 128);
  w.begin_object();
  w.field("done");
  w.boolean(page.done);
  w.field("more");
  w.boolean(page.more);
  w.field("next_seq");
  w.u64(page.next_seq);
  w.field("records");
  w.begin_array();
  for (const auto& rec : page.records) {
    w.begin_object();
    // job and section are left out when absent, not written as null. read_sorted depends on this,
    // since it expects a string after either name.
    if (rec.job) {
      w.field("job");
      w.string(*rec.job);
    }
    if (rec.section) {
      w.field("section");
      w.string(*rec.section);
    }
    w.field("seq");
    w.u64(rec.seq);
    w.field("stream");
    w.string(rec.stream);
    w.field("text");
    w.string(rec.text);
    w.end_object();
  }
  w.end_array();
  w.field("run");
  w.string(page.run);
  w.field("total_records");
  w.u64(page.total_records);
  w.end_object();
  return w.take();
}

// ---- readers ----

ci::json::Read<ErrorReply> read_error_reply(const Value& v, Source src) {
  // With only two fields, an index other than 0 is message. Both are required.
  return read_struct<ErrorReply>(v, src, kErrorShape, kTwo, [&](ErrorReply& r, std::size_t k, const Value& x) {
    return ci::json::set(k == 0 ? r.code : r.message, ci::json::get_string(x, src));
  });
}

ci::json::Read<JobCounts> read_job_counts(const Value& v, Source src) {
  // All three counts are required, so an omitted one is not read as zero.
  return read_struct<JobCounts>(v, src, kCountsShape, kThree, [&](JobCounts& r, std::size_t k, const Value& x) {
    return ci::json::set(k == 0 ? r.total : k == 1 ? r.completed : r.failed, ci::json::get_u64(x, src));
  });
}

// Done by hand because the record's members lie beside the view's own. jobs and exit_code are read
// at once, and the others are gathered and handed to the record reader, which also gets to judge
// unknown names.
ci::json::Read<RunView> read_run_view(const Value& v, Source src) {
  if (v.kind != ci::json::Kind::Object) return std::unexpected(ci::json::invalid_type(v, "struct RunView", src));
  RunView out;
  bool has_jobs = false;
  bool has_exit = false;
  // Points into v.members, so the pointers hold only as long as v does. They are used up before
  // the function returns.
  std::vector<const ci::json::Member*> rest;
  for (const auto& m : v.members) {
    // The pointer serves twice: null marks a member of the record, and otherwise it tells which of
    // the two view fields was met, both for the duplicate check and for choosing the reader.
    bool* seen = m.key == kViewFields[0] ? &has_jobs : m.key == kViewFields[1] ? &has_exit : nullptr;
    if (!seen) {
      rest.push_back(&m);
      continue;
    }
    // Tested before the value is read, so a second jobs or exit_code is reported as a duplicate
    // even if its value is malformed too.
    if (*seen) return std::unexpected(ci::json::duplicate_field(m, src));
    *seen = true;
    auto r = seen == &has_jobs ? ci::json::set(out.jobs, read_job_counts(m.value, src))
                               : ci::json::set(out.exit_code, ci::json::get_opt_i32(m.value, src));
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // The record's faults are found once the view is read whole.
  auto record = wire::read_run_record_members(rest);
  if (!record) {
    ci::json::Fault f = std::move(record.error());
    // For text input the fault is placed at the end of the view, because the record is only
    // examined after all members have been read.
    if (src == Source::Text) f.at = v.end;
    return std::unexpected(std::move(f));
  }
  out.record = std::move(*record);
  // Comes after the record, so a fault in the record is reported ahead of a missing jobs. A
  // missing exit_code is accepted and leaves the member as it was initialised.
  if (!has_jobs) return std::unexpected(ci::json::missing_field("jobs", v, src));
  return out;
}

// The callback needs its return type spelled out because it has several return statements that
// must agree on one type. Index 3, the default case, is the nested view.
ci::json::Read<SubmitReply> read_submit_reply(const Value& v, Source src) {
  return read_struct<SubmitReply>(v, src, kSubmitShape, kSubmitRequired,
                                  [&](SubmitReply& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
                                    switch (k) {
                                      case 0: return ci::json::set(r.run, ci::json::get_string(x, src));
                                      case 1: return ci::json::set(r.coalesced, ci::json::get_bool(x, src));
                                      case 2: return ci::json::set(r.queue_position, ci::json::get_opt_u64(x, src));
                                      default: return ci::json::set(r.record, read_run_view(x, src));
                                    }
                                  });
}

// engine and state must be present; storage_used may be missing, matching the writer that drops
// it.
ci::json::Read<SpareStatus> read_spare_status(const Value& v, Source src) {
  return read_struct<SpareStatus>(v, src, kSpareShape, kTwo,
                                  [&](SpareStatus& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
                                    if (k == 0) return ci::json::set(r.engine, ci::json::get_string(x, src));
                                    if (k == 1) return ci::json::set(r.state, read_spare_state(x, src));
                                    return ci::json::set(r.storage_used, ci::json::get_opt_u64(x, src));
                                  });
}

ci::json::Read<RunnerStatus> read_runner_status(const Value& v, Source src) {
  return read_struct<RunnerStatus>(
      v, src, kStatusShape, kStatusRequired, [&](RunnerStatus& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
        switch (k) {
          case 0: return ci::json::set(r.limit, ci::json::get_u64(x, src));
          case 1: return ci::json::set(r.running, ci::json::get_u64(x, src));
          case 2: return ci::json::set(r.queued, ci::json::get_u64(x, src));
          case 3: return ci::json::set(r.drained, ci::json::get_bool(x, src));
          case 4: return ci::json::set(r.engine, ci::json::get_string(x, src));
          case 5: return ci::json::set(r.act_version, ci::json::get_string(x, src));
          case 6: return ci::json::set(r.widget, read_presence(x, src));
          // Index 7, spare, the only status member that may be missing.
          default: return ci::json::set(r.spare, ci::json::get_optional<SpareStatus>(x, src, read_spare_status));
        }
      });
}

// Only volume is required, so an entry without bytes is read as a volume of unknown size.
ci::json::Read<CacheUsage> read_cache_usage(const Value& v, Source src) {
  return read_struct<CacheUsage>(v, src, kCacheShape, kFirst,
                                 [&](CacheUsage& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
                                   if (k == 0) return ci::json::set(r.volume, ci::json::get_string(x, src));
                                   return ci::json::set(r.bytes, ci::json::get_opt_u64(x, src));
                                 });
}

// Only runners is required. pruned_runs and cache go through get_optional, so the null the writer
// produces for them can be read back.
ci::json::Read<RunnersReply> read_runners_reply(const Value& v, Source src) {
  return read_struct<RunnersReply>(
      v, src, kRunnersShape, kFirst, [&](RunnersReply& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
        if (k == 0) return ci::json::set(r.runners, read_runner_status(x, src));
        if (k == 1)
          return ci::json::set(r.pruned_runs, ci::json::get_optional<std::vector<std::string>>(x, src, ci::json::get_strings));
        return ci::json::set(r.cache, ci::json::get_optional<CacheUsage>(x, src, read_cache_usage));
      });
}

// Both members are required, so a list with no runs has to say so with an empty array.
ci::json::Read<ListReply> read_list_reply(const Value& v, Source src) {
  return read_struct<ListReply>(v, src, kListShape, kTwo,
                                [&](ListReply& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
                                  if (k == 0) return ci::json::set(r.runs, ci::json::get_list<RunView>(x, src, read_run_view));
                                  return ci::json::set(r.runners, read_runner_status(x, src));
                                });
}

ci::json::Read<CancelReply> read_cancel_reply(const Value& v, Source src) {
  return read_struct<CancelReply>(v, src, kCancelShape, kThree,
                                  [&](CancelReply& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
                                    if (k == 0) return ci::json::set(r.run, ci::json::get_string(x, src));
                                    if (k == 1) return ci::json::set(r.cancelled, ci::json::get_bool(x, src));
                                    // The state is read by the wire module's own reader, so the
                                    // set of accepted words is kept there and not in this table.
                                    return ci::json::set(r.state, wire::read_run_state(x, src));
                                  });
}

ci::json::Read<LogsReply> read_logs_reply(const Value& v, Source src) {
  // All six members are required. This is the general route for a page; logs_reply_from_text uses
  // it when the text is not in the sorted layout.
  return read_struct<LogsReply>(
      v, src, kLogsShape, kSix, [&](LogsReply& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
        switch (k) {
          case 0: return ci::json::set(r.run, ci::json::get_string(x, src));
          case 1: return ci::json::set(r.records, ci::json::get_list<model::LogRecord>(x, src, model::read_log_record));
          case 2: return ci::json::set(r.next_seq, ci::json::get_u64(x, src));
          case 3: return ci::json::set(r.total_records, ci::json::get_u64(x, src));
          case 4: return ci::json::set(r.more, ci::json::get_bool(x, src));
          default: return ci::json::set(r.done, ci::json::get_bool(x, src));
        }
      });
}

namespace {

// One record of a page in the daemon form (members in byte order).
bool read_sorted(ci::json::CompactReader& in, model::LogRecord& out) {
  if (!in.next_is('{')) return false;
  // The member is optional, so a literal that does not match must leave the reader where it was
  // for the next attempt. emplace runs only after the name has matched, which keeps an absent job
  // as nullopt. Once the name is found, a bad string or a missing comma fails the record.
  if (in.literal(R"("job":)") && (!in.string(out.job.emplace()) || !in.next_is(','))) return false;
  if (in.literal(R"("section":)") && (!in.string(out.section.emplace()) || !in.next_is(','))) return false;
  // The && chain runs left to right and each call consumes its part, so the order of the terms is
  // the layout itself. The commas are part of the literals, which leaves no room for whitespace or
  // reordered members.
  return in.literal(R"("seq":)") && in.u64(out.seq) && in.literal(R"(,"stream":)") && in.string(out.stream) &&
         in.literal(R"(,"text":)") && in.string(out.text) && in.next_is('}');
}

// A page exactly as daemon_text(const LogsReply&) writes it.
bool read_sorted(ci::json::CompactReader& in, LogsReply& out) {
  if (!in.literal(R"({"done":)") || !in.boolean(out.done) || !in.literal(R"(,"more":)") || !in.boolean(out.more) ||
      !in.literal(R"(,"next_seq":)") || !in.u64(out.next_seq) || !in.literal(R"(,"records":[)"))
    return false;
  // An empty list is tested first because the loop below begins by reading a record. With "[]" the
  // loop is skipped and records stays empty.
  if (!in.next_is(']')) {
    do {
      // The record is added before it is read, so a failure leaves a partly filled one at the end
      // of the list. The page must be thrown away when this returns false.
      if (!read_sorted(in, out.records.emplace_back())) return false;
    } while (in.next_is(','));
    if (!in.next_is(']')) return false;
  }
  // The final at_end makes the match cover the whole text; anything after the closing brace sends
  // the page to the general reader.
  return in.literal(R"(,"run":)") && in.string(out.run) && in.literal(R"(,"total_records":)") &&
         in.u64(out.total_records) && in.next_is('}') && in.at_end();
}

}  // namespace

// A failed direct match does not mean the text is invalid, only that its layout differs, for
// example with spaces or another member order. The half-filled page is dropped and the general
// reader starts again from the beginning, so error messages come from that reader alone.
std::expected<LogsReply, std::string> logs_reply_from_text(std::string_view text) {
  ci::json::CompactReader in(text);
  LogsReply page;
  if (read_sorted(in, page)) return page;
  return from_text<LogsReply>(text, read_logs_reply);
}

ci::json::Read<UiGrantReply> read_ui_grant_reply(const Value& v, Source src) {
  // The index is left unnamed because url is the only field.
  return read_struct<UiGrantReply>(v, src, kGrantShape, kFirst, [&](UiGrantReply& r, std::size_t, const Value& x) {
    return ci::json::set(r.url, ci::json::get_string(x, src));
  });
}

ci::json::Read<WidgetReply> read_widget_reply(const Value& v, Source src) {
  return read_struct<WidgetReply>(
      v, src, kWidgetShape, kThree, [&](WidgetReply& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
        if (k == 0) return ci::json::set(r.presence, read_presence(x, src));
        if (k == 1) return ci::json::set(r.allowed, ci::json::get_bool(x, src));
        // Commands are read back one by one from the form wire::write gives them, the same form
        // both writers put in the list.
        return ci::json::set(r.commands, ci::json::get_list<wire::WidgetCommand>(x, src, wire::read_widget_command));
      });
}

ci::json::Read<RemoteOnlyJob> read_remote_only_job(const Value& v, Source src) {
  // job and reason are both required strings, told apart by index 0 and 1.
  return read_struct<RemoteOnlyJob>(v, src, kRemoteShape, kTwo, [&](RemoteOnlyJob& r, std::size_t k, const Value& x) {
    return ci::json::set(k == 0 ? r.job : r.reason, ci::json::get_string(x, src));
  });
}

ci::json::Read<JobOutcomes> read_job_outcomes(const Value& v, Source src) {
  return read_struct<JobOutcomes>(
      v, src, kOutcomeShape, kOutcomeRequired, [&](JobOutcomes& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
        switch (k) {
          case 0: return ci::json::set(r.succeeded, ci::json::get_u64(x, src));
          case 1: return ci::json::set(r.failed, ci::json::get_u64(x, src));
          case 2: return ci::json::set(r.cancelled, ci::json::get_u64(x, src));
          case 3: return ci::json::set(r.skipped, ci::json::get_strings(x, src));
          case 4: return ci::json::set(r.unsupported, ci::json::get_strings(x, src));
          default:
            // Index 5, remote_only, may be missing. skipped and unsupported are required even when
            // they are empty.
            return ci::json::set(r.remote_only, ci::json::get_list<RemoteOnlyJob>(x, src, read_remote_only_job));
        }
      });
}

ci::json::Read<FailureReport> read_failure_report(const Value& v, Source src) {
  return read_struct<FailureReport>(
      v, src, kFailureShape, kFailureRequired,
      [&](FailureReport& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
        switch (k) {
          case 0: return ci::json::set(r.job, ci::json::get_string(x, src));
          case 1: return ci::json::set(r.job_name, ci::json::get_string(x, src));
          case 2: return ci::json::set(r.section, ci::json::get_opt_string(x, src));
          case 3: return ci::json::set(r.step, ci::json::get_opt_string(x, src));
          case 4: return ci::json::set(r.exit_code, ci::json::get_opt_i32(x, src));
          // Index 5, tail, is required, so a failure with no output has to carry an empty list.
          default: return ci::json::set(r.tail, ci::json::get_strings(x, src));
        }
      });
}

// The cases follow the positions in kReportFields, with 17, logs_command, as the default. A name
// added in the middle of that table shifts the later cases here and the numbers in
// kReportRequired.
ci::json::Read<RunReport> read_run_report(const Value& v, Source src) {
  return read_struct<RunReport>(
      v, src, kReportShape, kReportRequired, [&](RunReport& r, std::size_t k, const Value& x) -> ci::json::Read<void> {
        using ci::json::set;
        switch (k) {
          // The version is only read, not compared with a supported one, so a caller that cares
          // about it has to check it.
          case 0: return set(r.schema_version, ci::json::get_u32(x, src));
          case 1: return set(r.run, ci::json::get_string(x, src));
          case 2: return set(r.state, wire::read_run_state(x, src));
          // get_optional lets the null written for an unfinished run be read back; a word is
          // passed on to wire::read_conclusion.
          case 3: return set(r.conclusion, ci::json::get_optional<wire::Conclusion>(x, src, wire::read_conclusion));
          case 4: return set(r.exit_code, ci::json::get_opt_i32(x, src));
          case 5: return set(r.reason, ci::json::get_opt_string(x, src));
          case 6: return set(r.sha, ci::json::get_string(x, src));
          case 7: return set(r.dirty, ci::json::get_opt_string(x, src));
          case 8: return set(r.workflow, ci::json::get_string(x, src));
          case 9: return set(r.trigger, provider::read_trigger(x, src));
          case 10: return set(r.mode, provider::read_mode(x, src));
          case 11: return set(r.actor, ci::json::get_string(x, src));
          case 12: return set(r.cleanup, ci::json::get_opt_string(x, src));
          case 13: return set(r.first_failure, ci::json::get_optional<FailureReport>(x, src, read_failure_report));
          case 14: return set(r.jobs, read_job_outcomes(x, src));
          case 15: return set(r.coverage_complete, ci::json::get_bool(x, src));
          case 16: return set(r.ui_url, ci::json::get_opt_string(x, src));
          default: return set(r.logs_command, ci::json::get_string(x, src));
        }
      });
}

}  // namespace vorn_service::ci::reply
