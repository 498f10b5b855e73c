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
namespace {

using json::Source;
using json::Value;

constexpr std::string_view kFields[kRunRecordFieldCount] = {
    "schema_version", "id",          "provider",    "engine",     "workspace",  "repository",     "sha",
    "branch",         "dirty",       "commit",      "tree_digest", "workflow",  "job",            "trigger",
    "mode",           "actor",       "event",       "payload_sha256", "state",  "conclusion",     "reason",
    "created_at",     "started_at",  "finished_at", "act_exit_code",  "cleanup", "engine_id",     "act_version",
    "runner_image",   "submitters",  "retry_of",    "timeout_secs",   "secrets", "log_records",   "tree",
    "params"};
constexpr std::size_t kRequired[] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 13, 14, 15, 16, 17, 18, 21, 27, 28, 29, 31, 33};
// The array form holds at least the values through `log_records`.
constexpr std::size_t kArrayDefaults[] = {34, 35};
constexpr json::Shape kShape{"struct RunRecord", kFields, false, true, kArrayDefaults};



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
    default: return set(r.params, params::read_params(x, src));
  }
}



template <class T>
nlohmann::json opt_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

nlohmann::json f64_value(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

}  // namespace

// ---- errors and identifiers ----

hosket_api::async_engine::Async<std::expected<std::string, CiError>> new_uuid() {
  auto source = hosket_api::random::SecureRandom::create(kUuidRandomConcurrency, kUuidRandomTimeout);
  if (!source) co_return std::unexpected(CiError::internal("randomness unavailable"));
  auto bytes = co_await source->bytes(16);
  if (!bytes || bytes->size() < 16) co_return std::unexpected(CiError::internal("randomness unavailable"));
  co_return transport::uuid(*bytes);
}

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
  return at == text.size();
}

std::string sha256_hex(std::string_view bytes) {
  hosket_api::hash::Sha256Hasher h;
  h.update(bytes);
  return std::move(h).finalize().to_hex();
}

// ---- run state and conclusion ----

std::string_view to_word(RunState s) { return json::word_of(s, kRunStateWords); }
std::string_view to_word(Conclusion c) { return json::word_of(c, kConclusionWords); }

std::expected<RunState, std::string> parse_run_state(std::string_view text) {
  for (std::size_t k = 0; k < std::size(kRunStateWords); ++k)
    if (kRunStateWords[k] == text) return static_cast<RunState>(k);
  return std::unexpected(fmt::format("unknown state {} (expected {})", quote_literal(text), fmt::join(kRunStateWords, ", ")));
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
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  double t = double(secs.count()) + double(nanos.count()) / 1e9;
  return t < 0 ? 0 : t;
}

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

void RunRecord::finish(Conclusion c, std::optional<std::string> why) {
  state = RunState::Done;
  conclusion = c;
  reason = std::move(why);
  finished_at = now_secs();
  model::cancel_open(tree);
}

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

std::string RunRecord::cache_namespace() const {
  const std::string& basis = repository == kLocalRepository ? workspace : repository;
  return sha256_hex(basis).substr(0, kCacheNamespaceLength);
}

std::span<const std::string_view> run_record_keys() { return kFields; }

void write_entries(json::Writer& w, const RunRecord& r) {
  w.key("schema_version");
  w.u64(r.schema_version);
  w.key("id");
  w.string(r.id);
  w.key("provider");
  w.string(provider::to_word(r.provider));
  w.key("engine");
  w.string(r.engine);
  w.key("workspace");
  w.string(r.workspace);
  w.key("repository");
  w.string(r.repository);
  w.key("sha");
  w.string(r.sha);
  w.key("branch");
  w.nullable(r.branch);
  w.key("dirty");
  w.nullable(r.dirty);
  w.key("commit");
  w.nullable(r.commit);
  w.key("tree_digest");
  w.string(r.tree_digest);
  w.key("workflow");
  w.string(r.workflow);
  w.key("job");
  w.nullable(r.job);
  w.key("trigger");
  w.string(provider::to_word(r.trigger));
  w.key("mode");
  w.string(provider::to_word(r.mode));
  w.key("actor");
  w.string(r.actor);
  w.key("event");
  w.string(r.event);
  w.key("payload_sha256");
  w.string(r.payload_sha256);
  w.key("state");
  w.string(to_word(r.state));
  w.key("conclusion");
  if (r.conclusion) w.string(to_word(*r.conclusion));
  else w.null();
  w.key("reason");
  w.nullable(r.reason);
  w.key("created_at");
  w.f64(r.created_at);
  w.key("started_at");
  w.nullable(r.started_at);
  w.key("finished_at");
  w.nullable(r.finished_at);
  w.key("act_exit_code");
  w.nullable(r.act_exit_code);
  w.key("cleanup");
  w.nullable(r.cleanup);
  w.key("engine_id");
  w.nullable(r.engine_id);
  w.key("act_version");
  w.string(r.act_version);
  w.key("runner_image");
  w.string(r.runner_image);
  w.key("submitters");
  w.u64(r.submitters);
  w.key("retry_of");
  w.nullable(r.retry_of);
  w.key("timeout_secs");
  w.u64(r.timeout_secs);
  w.key("secrets");
  w.begin_array();
  for (const auto& s : r.secrets) w.string(s);
  w.end_array();
  w.key("log_records");
  w.u64(r.log_records);
  w.key("tree");
  model::write(w, r.tree);
  if (!r.params.empty()) {
    w.key("params");
    params::write(w, r.params);
  }
}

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

void write_into(nlohmann::json& o, const RunRecord& r) {
  o["schema_version"] = r.schema_version;
  o["id"] = r.id;
  o["provider"] = provider::to_word(r.provider);
  o["engine"] = r.engine;
  o["workspace"] = r.workspace;
  o["repository"] = r.repository;
  o["sha"] = r.sha;
  o["branch"] = opt_value(r.branch);
  o["dirty"] = opt_value(r.dirty);
  o["commit"] = opt_value(r.commit);
  o["tree_digest"] = r.tree_digest;
  o["workflow"] = r.workflow;
  o["job"] = opt_value(r.job);
  o["trigger"] = provider::to_word(r.trigger);
  o["mode"] = provider::to_word(r.mode);
  o["actor"] = r.actor;
  o["event"] = r.event;
  o["payload_sha256"] = r.payload_sha256;
  o["state"] = to_word(r.state);
  o["conclusion"] = r.conclusion ? nlohmann::json(to_word(*r.conclusion)) : nlohmann::json(nullptr);
  o["reason"] = opt_value(r.reason);
  o["created_at"] = f64_value(r.created_at);
  o["started_at"] = r.started_at ? f64_value(*r.started_at) : nlohmann::json(nullptr);
  o["finished_at"] = r.finished_at ? f64_value(*r.finished_at) : nlohmann::json(nullptr);
  o["act_exit_code"] = opt_value(r.act_exit_code);
  o["cleanup"] = opt_value(r.cleanup);
  o["engine_id"] = opt_value(r.engine_id);
  o["act_version"] = r.act_version;
  o["runner_image"] = r.runner_image;
  o["submitters"] = r.submitters;
  o["retry_of"] = opt_value(r.retry_of);
  o["timeout_secs"] = r.timeout_secs;
  o["secrets"] = r.secrets;
  o["log_records"] = r.log_records;
  o["tree"] = model::to_value(r.tree);
  if (!r.params.empty()) o["params"] = params::to_value(r.params);
}

json::Read<RunRecord> read_run_record(const Value& v, Source src) {
  RunRecord r;
  auto seen = json::visit_struct(v, src, kShape, kRequired, [&](std::size_t k, const Value& x) {
    return read_field(r, k, x, src);
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return r;
}

json::Read<RunRecord> read_run_record_members(std::span<const json::Member* const> members) {
  RunRecord r;
  auto seen = json::visit_members(members, kShape, kRequired, [&](std::size_t k, const Value& x) {
    return read_field(r, k, x, Source::Collected);
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return r;
}

std::expected<RunRecord, std::string> run_record_from_text(std::string_view text) {
  return json::read_text<RunRecord>(text, read_run_record);
}

}  // namespace vorn_service::ci::wire
