/*
 * Holds the run record's JSON forms, the changes of state a record goes through, and the helpers
 * for IDs, hashes and time. Both readers end in read_field and all writers go through each_entry,
 * so a field is described once for each direction. A new field therefore needs matching changes in
 * kFields, read_field and each_entry, and in kRequired if it must be present. A record starts as
 * queued, is closed by finish, and may be copied by retry into a new queued one.
 */
#include "vorn_service/ci/wire.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hosket_api/hash.hpp"
#include "hosket_api/random.hpp"
#include "vorn_service/ci/literal.hpp"
#include "vorn_service/ci/run_tree_cancel.hpp"
#include "vorn_service/transport.hpp"

namespace vorn_service::ci::wire {

// Text of this length leaves 4096 bytes of a frame for the rest of the reply around it.
std::size_t max_reply_text_bytes() {
  constexpr std::size_t kReplyMargin = 4096;
  return transport::kMaxFrameBytes - kReplyMargin;
}
namespace {

using json::Source;
using json::Value;

// Positions here are the case numbers in read_field. The array size is fixed by
// kRunRecordFieldCount: a name too many does not compile, but one too few leaves an empty name at
// the end.
constexpr std::string_view kFields[kRunRecordFieldCount] = {
    "schema_version", "id",          "provider",    "engine",     "workspace",  "repository",     "sha",
    "branch",         "dirty",       "commit",      "tree_digest", "workflow",  "job",            "trigger",
    "mode",           "actor",       "event",       "payload_sha256", "state",  "conclusion",     "reason",
    "created_at",     "started_at",  "finished_at", "act_exit_code",  "cleanup", "engine_id",     "act_version",
    "runner_image",   "submitters",  "retry_of",    "timeout_secs",   "secrets", "log_records",   "tree",
    "params"};
// Besides the optional values, secrets (32), tree (34) and params (35) are not listed, so a record
// without those keys can still be read.
constexpr std::size_t kRequired[] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 13, 14, 15, 16, 17, 18, 21, 27, 28, 29, 31, 33};
// The array form holds at least the values through `log_records`.
constexpr std::size_t kArrayDefaults[] = {34, 35};
constexpr json::Shape kShape{"struct RunRecord", kFields, false, true, kArrayDefaults};



// Shared by read_run_record and read_run_record_members, so a field is read by the same rule
// whether it comes from a whole value or from collected members.
json::Read<void> read_field(RunRecord& r, std::size_t k, const Value& x, Source src) {
  using json::set;
  switch (k) {
    case 0: return set(r.schema_version, json::get_u32(x, src));
    case 1: return set(r.id, json::get_string(x, src));
    case 2: return set(r.provider, provider::read_provider(x, src));
    case 3: return set(r.engine, json::get_string(x, src));
    case 4: return set(r.workspace, json::get_string(x, src));
    case 5: return set(r.repository, json::get_string(x, src));
    case 6: return set(r.sha, json::get_string(x, src));
    case 7: return set(r.branch, json::get_opt_string(x, src));
    case 8: return set(r.dirty, json::get_opt_string(x, src));
    case 9: return set(r.commit, json::get_opt_string(x, src));
    case 10: return set(r.tree_digest, json::get_string(x, src));
    case 11: return set(r.workflow, json::get_string(x, src));
    case 12: return set(r.job, json::get_opt_string(x, src));
    case 13: return set(r.trigger, provider::read_trigger(x, src));
    case 14: return set(r.mode, provider::read_mode(x, src));
    case 15: return set(r.actor, json::get_string(x, src));
    case 16: return set(r.event, json::get_string(x, src));
    case 17: return set(r.payload_sha256, json::get_string(x, src));
    case 18: return set(r.state, read_run_state(x, src));
    case 19: return set(r.conclusion, json::get_optional<Conclusion>(x, src, read_conclusion));
    case 20: return set(r.reason, json::get_opt_string(x, src));
    case 21: return set(r.created_at, json::get_f64(x, src));
    case 22: return set(r.started_at, json::get_opt_f64(x, src));
    case 23: return set(r.finished_at, json::get_opt_f64(x, src));
    case 24: return set(r.act_exit_code, json::get_opt_i32(x, src));
    case 25: return set(r.cleanup, json::get_opt_string(x, src));
    case 26: return set(r.engine_id, json::get_opt_string(x, src));
    case 27: return set(r.act_version, json::get_string(x, src));
    case 28: return set(r.runner_image, json::get_string(x, src));
    case 29: return set(r.submitters, json::get_u32(x, src));
    case 30: return set(r.retry_of, json::get_opt_string(x, src));
    case 31: return set(r.timeout_secs, json::get_u64(x, src));
    case 32: return set(r.secrets, json::get_strings(x, src));
    case 33: return set(r.log_records, json::get_u64(x, src));
    case 34: return set(r.tree, model::read_tree(x, src));
    // Stands for position 35, the last one; a new field needs a case of its own before this.
    default: return set(r.params, params::read_params(x, src));
  }
}



template <class T>
nlohmann::json opt_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// JSON has no NaN or infinity. Making them null here means the object in memory already holds what
// would be printed.
nlohmann::json f64_value(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// The record's entries in declared order, each handed to `put(key, value)`
// (`params` only when there are any). Both written forms come from this one
// list: the record text (run.json, the views in replies) and the daemon's
// generic object. They differ only in how a value is encoded, which is what
// `put` chooses, and in that the generic object's keys sort by bytes when
// it is printed.
template <class Put>
void each_entry(const RunRecord& r, Put&& put) {
  // The widening picks the std::uint64_t overload. A plain 32-bit number would convert equally
  // well to std::uint64_t or double, and the call would be ambiguous. The same goes for
  // submitters.
  put("schema_version", std::uint64_t{r.schema_version});
  put("id", r.id);
  put("provider", provider::to_word(r.provider));
  put("engine", r.engine);
  put("workspace", r.workspace);
  put("repository", r.repository);
  put("sha", r.sha);
  put("branch", r.branch);
  put("dirty", r.dirty);
  put("commit", r.commit);
  put("tree_digest", r.tree_digest);
  put("workflow", r.workflow);
  put("job", r.job);
  put("trigger", provider::to_word(r.trigger));
  put("mode", provider::to_word(r.mode));
  put("actor", r.actor);
  put("event", r.event);
  put("payload_sha256", r.payload_sha256);
  put("state", to_word(r.state));
  // Both arms need one type, so the word is wrapped in an optional. A run without a conclusion
  // then gives a null value, not a missing key.
  put("conclusion", r.conclusion ? std::optional<std::string_view>(to_word(*r.conclusion)) : std::nullopt);
  put("reason", r.reason);
  put("created_at", r.created_at);
  put("started_at", r.started_at);
  put("finished_at", r.finished_at);
  put("act_exit_code", r.act_exit_code);
  put("cleanup", r.cleanup);
  put("engine_id", r.engine_id);
  put("act_version", r.act_version);
  put("runner_image", r.runner_image);
  put("submitters", std::uint64_t{r.submitters});
  put("retry_of", r.retry_of);
  put("timeout_secs", r.timeout_secs);
  put("secrets", r.secrets);
  put("log_records", r.log_records);
  put("tree", r.tree);
  if (!r.params.empty()) put("params", r.params);
}

// A value as the record text writes it.
void put_text(json::Writer& w, std::uint64_t n) { w.u64(n); }
void put_text(json::Writer& w, const std::string& s) { w.string(s); }
void put_text(json::Writer& w, std::string_view s) { w.string(s); }
void put_text(json::Writer& w, const std::optional<std::string>& s) { w.nullable(s); }
// Needed for conclusion, the one entry passed as an optional view.
void put_text(json::Writer& w, const std::optional<std::string_view>& s) {
  if (s) w.string(*s);
  else w.null();
}
void put_text(json::Writer& w, double d) { w.f64(d); }
void put_text(json::Writer& w, const std::optional<double>& d) { w.nullable(d); }
void put_text(json::Writer& w, const std::optional<std::int32_t>& n) { w.nullable(n); }
void put_text(json::Writer& w, const std::vector<std::string>& list) { w.strings(list); }
void put_text(json::Writer& w, const model::RunTree& t) { model::write(w, t); }
void put_text(json::Writer& w, const params::RunParams& p) { params::write(w, p); }

// A value as the daemon's generic object holds it.
nlohmann::json generic_of(std::uint64_t n) { return n; }
nlohmann::json generic_of(const std::string& s) { return s; }
nlohmann::json generic_of(std::string_view s) { return std::string(s); }
nlohmann::json generic_of(const std::optional<std::string>& s) { return opt_value(s); }
nlohmann::json generic_of(const std::optional<std::string_view>& s) {
  if (!s) return nullptr;
  return std::string(*s);
}
nlohmann::json generic_of(double d) { return f64_value(d); }
// Goes through f64_value and not opt_value, so an absent time and a non-finite one both become
// null.
nlohmann::json generic_of(const std::optional<double>& d) { return d ? f64_value(*d) : nlohmann::json(nullptr); }
nlohmann::json generic_of(const std::optional<std::int32_t>& n) { return opt_value(n); }
nlohmann::json generic_of(const std::vector<std::string>& list) { return list; }
nlohmann::json generic_of(const model::RunTree& t) { return model::to_value(t); }
nlohmann::json generic_of(const params::RunParams& p) { return params::to_value(p); }

}  // namespace

// ---- errors and identifiers ----

hosket_api::async_engine::Async<std::expected<std::string, CiError>> new_uuid() {
  auto source = hosket_api::random::SecureRandom::create(kUuidRandomConcurrency, kUuidRandomTimeout);
  if (!source) co_return std::unexpected(CiError::internal("randomness unavailable"));
  // A UUID is 128 bits, which is 16 bytes.
  auto bytes = co_await source->bytes(16);
  // A short answer counts as a failure, so no ID is built from fewer random bytes than it needs.
  if (!bytes || bytes->size() < 16) co_return std::unexpected(CiError::internal("randomness unavailable"));
  co_return transport::uuid(*bytes);
}

// Accepts 32 lowercase hex digits in groups of 8-4-4-4-12 with hyphens between, 36 characters in
// all. Capitals and braces fail; the version and variant digits are not looked at.
bool valid_uuid(std::string_view text) {
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < std::size(kGroups); ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t k = 0; k < kGroups[g]; ++k, ++at) {
      if (at >= text.size()) return false;
      char c = text[at];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
  }
  // Refuses text that goes on after the last group.
  return at == text.size();
}

// Hashes the bytes exactly as given, with no trimming or newline handling, so one changed byte
// gives another result.
std::string sha256_hex(std::string_view bytes) {
  hosket_api::hash::Sha256Hasher h;
  h.update(bytes);
  return std::move(h).finalize().to_hex();
}

// ---- run state and conclusion ----

std::string_view to_word(RunState s) { return json::word_of(s, kRunStateWords); }
std::string_view to_word(Conclusion c) { return json::word_of(c, kConclusionWords); }

// The position of the word is cast straight to RunState, so kRunStateWords must list the words in
// the order of the enum's values. The match is exact, capitals included, and the error lists the
// accepted words.
std::expected<RunState, std::string> parse_run_state(std::string_view text) {
  for (std::size_t k = 0; k < std::size(kRunStateWords); ++k)
    if (kRunStateWords[k] == text) return static_cast<RunState>(k);
  return std::unexpected(fmt::format("unknown state {} (expected {})", quote_echo(text), fmt::join(kRunStateWords, ", ")));
}

json::Read<RunState> read_run_state(const Value& v, Source src) {
  return json::get_word<RunState>(v, src, kRunStateWords);
}

json::Read<Conclusion> read_conclusion(const Value& v, Source src) {
  return json::get_word<Conclusion>(v, src, kConclusionWords);
}

// ---- the run record ----

double now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative time.
  if (since.count() < 0) return 0;
  // Whole seconds and the rest are converted apart because a present-day count of nanoseconds,
  // about 1.7e18, is more than a double holds exactly. For example 1700000000 s and 250000000 ns
  // give 1700000000.25.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  double t = double(secs.count()) + double(nanos.count()) / 1e9;
  return t < 0 ? 0 : t;
}

// Copies this record and resets what belongs to a single attempt: state, result, times, engine ID,
// log count and tree. What was asked for stays, such as the SHA, payload hash, time limit, secrets
// and params. retry_of names the record copied, not the first in a chain: if B retries A and C
// retries B, C points to B. Without new_job the old job is kept.
RunRecord RunRecord::retry(std::string new_id, std::optional<std::string> new_job) const {
  RunRecord r = *this;
  r.retry_of = id;
  r.id = std::move(new_id);
  if (new_job) r.job = std::move(new_job);
  r.state = RunState::Queued;
  r.conclusion.reset();
  r.reason.reset();
  r.started_at.reset();
  r.finished_at.reset();
  r.act_exit_code.reset();
  r.cleanup.reset();
  r.engine_id.reset();
  r.created_at = now_secs();
  r.submitters = 1;
  r.log_records = 0;
  r.tree = model::RunTree{};
  return r;
}

// Does not look at the current state, so a second call replaces the conclusion, reason and finish
// time. Passing no reason clears an earlier one. The tree is handed to cancel_open last, once the
// run itself is marked done.
void RunRecord::finish(Conclusion c, std::optional<std::string> why) {
  state = RunState::Done;
  conclusion = c;
  reason = std::move(why);
  finished_at = now_secs();
  model::cancel_open(tree);
}

// Collects what makes two runs the same work. The ID, times, actor, branch and workspace stay out,
// so runs that differ only in those get equal keys. The values are matched to RunKey by position,
// and several neighbours are strings, so a swapped pair would still compile.
RunKey RunRecord::key() const {
  return RunKey{sha,
                dirty,
                workflow,
                job,
                std::string(provider::to_word(trigger)),
                std::string(provider::to_word(mode)),
                std::string(provider::to_word(provider)),
                engine,
                payload_sha256,
                timeout_secs,
                secrets,
                params};
}

// Records without a real repository share the name kLocalRepository, so the workspace path is
// hashed for them; otherwise unrelated local workspaces would end up in one namespace. Workspaces
// of the same named repository do share one.
std::string RunRecord::cache_namespace() const {
  const std::string& basis = repository == kLocalRepository ? workspace : repository;
  return sha256_hex(basis).substr(0, kCacheNamespaceLength);
}

// The span points at a constant table that lasts as long as the program, so callers may keep it.
std::span<const std::string_view> run_record_keys() { return kFields; }

// Writes members only. The caller must have an object open and must close it, which lets it put
// members of its own beside these.
void write_entries(json::Writer& w, const RunRecord& r) {
  each_entry(r, [&](std::string_view key, const auto& value) {
    w.key(key);
    put_text(w, value);
  });
}

// Differs from to_compact only in the writer's flag; members and order are the same.
std::string to_indented(const RunRecord& r) {
  json::Writer w(true);
  w.begin_object();
  write_entries(w, r);
  w.end_object();
  return w.take();
}

std::string to_compact(const RunRecord& r) {
  json::Writer w;
  w.begin_object();
  write_entries(w, r);
  w.end_object();
  return w.take();
}

// Sets the record's keys in o and keeps any others, replacing those of the same name. When the
// record has no params, a "params" key already in o stays as it was. A null o becomes an object,
// while an array or a plain value makes nlohmann throw.
void write_into(nlohmann::json& o, const RunRecord& r) {
  each_entry(r, [&](std::string_view key, const auto& value) { o[std::string(key)] = generic_of(value); });
}

json::Read<RunRecord> read_run_record(const Value& v, Source src) {
  return json::read_struct<RunRecord>(v, src, kShape, kRequired, [&](RunRecord& r, std::size_t k, const Value& x) {
    return read_field(r, k, x, src);
  });
}

// For a caller that has already split an object into members. It applies the same shape and
// required list as read_run_record, and on an error the partly filled record is dropped.
json::Read<RunRecord> read_run_record_members(std::span<const json::Member* const> members) {
  RunRecord r;
  auto seen = json::visit_members(members, kShape, kRequired, [&](std::size_t k, const Value& x) {
    return read_field(r, k, x, Source::Collected);
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return r;
}

// Gives the parse or field error as plain text, and checks form only: a SHA or ID of the wrong
// length is not noticed here.
std::expected<RunRecord, std::string> run_record_from_text(std::string_view text) {
  return json::read_text<RunRecord>(text, read_run_record);
}

}  // namespace vorn_service::ci::wire
