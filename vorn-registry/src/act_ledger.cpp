// The act engine ledger's transitions inside the write transaction, and its
// two reads on the writer handle. Each transition loads the current record,
// checks it, and appends the next one; nothing is updated in place.

#include <cmath>

#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"

namespace vorn_registry {

namespace sq = hosket_api::sqlite;

namespace {

// Each transition appends an event under the run's own kind, so the row with the highest id holds
// the run's present state and the older rows are its past.
constexpr std::string_view kCurrentRecord = "SELECT detail FROM events WHERE kind=? ORDER BY id DESC LIMIT 1";
constexpr std::string_view kRegistryIdMeta = "SELECT value FROM meta WHERE key='registry_id'";
constexpr std::uint64_t kRegistryIdMaxBytes = 128;
constexpr std::uint64_t kExistsMaxBytes = 64;
// The id clashes with a resource of any kind, the name only with another container. State is not
// looked at, so a retired row still counts as taken and a finished run cannot be registered a
// second time.
constexpr std::string_view kResourceTaken =
    "SELECT 1 FROM resources WHERE id=? OR (kind='container' AND name=?) LIMIT 1";
// One row comes back only if all conditions hold: the container row still has the fixed values
// written at registration, it has an active use of its own, no use differs from it in workspace,
// stack, generation or state, no lease names it, and no session names it by id or by name.
// Sessions are matched both ways because container_id may hold either.
constexpr std::string_view kRetirable =
    "SELECT 1 FROM resources r WHERE r.id=? AND r.name=? AND r.generation=? AND r.workspace=? "
    "AND r.kind='container' AND r.stack='act' AND r.scope='spec' AND r.retention='warm' AND r.state='active' "
    "AND EXISTS (SELECT 1 FROM resource_uses u WHERE u.resource_id=r.id AND u.workspace=r.workspace "
    "AND u.stack=r.stack AND u.generation=r.generation AND u.state='active') "
    "AND NOT EXISTS (SELECT 1 FROM resource_uses u WHERE u.resource_id=r.id AND (u.workspace<>r.workspace "
    "OR u.stack<>r.stack OR u.generation<>r.generation OR u.state<>'active')) "
    "AND NOT EXISTS (SELECT 1 FROM leases l WHERE l.resource_id=r.id) "
    "AND NOT EXISTS (SELECT 1 FROM execution_sessions s WHERE s.container_id=r.id OR s.container_id=r.name) "
    "LIMIT 1";
// Both updates take the time first and the resource id second, so finalize_act_cleanup can bind
// one parameter list to both.
constexpr std::string_view kRetireUses = "UPDATE resource_uses SET state='retired',last_used=? WHERE resource_id=?";
constexpr std::string_view kRetireResource = "UPDATE resources SET state='retired',last_used=? WHERE id=?";
// The inner select picks the newest event of each run before the state is tested. Testing the
// state first would bring back finished runs through their older, non-terminal records. A detail
// without a state is kept, so that it reaches the decoder instead of silently dropping out of
// recovery. Ordering by kind gives run id order, since the prefix is the same for all.
constexpr std::string_view kPendingPage =
    "SELECT e.kind,e.detail FROM events e JOIN (SELECT MAX(id) AS id FROM events WHERE kind GLOB "
    "'act.engine.v1:*' GROUP BY kind) latest ON latest.id=e.id WHERE e.kind > ? AND "
    "(json_extract(e.detail,'$.state') IS NULL OR json_extract(e.detail,'$.state')<>'terminal') "
    "ORDER BY e.kind LIMIT ?";

Error bad(std::string_view t) { return Error::bad_row(t); }
Error conflict() { return Error::plain(ErrorKind::ResourceIdentityConflict); }

std::string kind_of(std::string_view run_id) { return std::string(kActEventKindPrefix) + std::string(run_id); }
std::string resource_id_of(std::string_view run_id) {
  return std::string(kActResourceIdPrefix) + std::string(run_id);
}

// Uppercase digits are refused, so an engine id has one spelling and can be compared as plain
// text.
bool lower_hex_64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Keeps a run's times from going backwards. With updated_at 100.0, a transition at 100.0 passes
// and one at 99.9 is refused. The finiteness test has to be explicit, because NaN compares false
// with everything and would pass the second test.
Result<void> transition_time(const ActEngineRecord& r, double at) {
  if (!std::isfinite(at) || at < r.updated_at) return std::unexpected(bad("act transition time"));
  return {};
}

// The owner of a claimed engine: schema 2 or 3 and the same claim.
bool owned_by(const ActEngineRecord& r, std::string_view claim) {
  return (r.schema_version == 2 || r.schema_version == 3) && r.execution_claim && *r.execution_claim == claim;
}

// The current record of one run, read in a transaction or on the
// connection; nothing when there is none.
Result<std::optional<ActEngineRecord>> current_record(sq::Reader db, std::string_view run_id) {
  // The run id is checked before it becomes part of an event kind, so a malformed one ends in an
  // error and not in an empty answer.
  if (auto e = canonical_run(run_id); !e) return std::unexpected(e.error());
  std::vector<sq::Value> params{kind_of(run_id)};
  auto rows = db.query(kCurrentRecord, params, 1, kActRecordMaxBytes);
  if (!rows) return std::unexpected(Error::from_sql(rows.error()));
  // No event is a normal answer here. Callers decide whether a missing run is an error, as
  // load_act_record does, or is required, as in begin_act_engine.
  if (rows->empty()) return std::optional<ActEngineRecord>{};
  const auto* text = std::get_if<std::string>(&(*rows)[0][0]);
  if (!text) return std::unexpected(bad("text"));
  auto r = decode(*text, run_id);
  if (!r) return std::unexpected(r.error());
  return std::optional<ActEngineRecord>(std::move(*r));
}

}  // namespace

// ---- Immediate ---------------------------------------------------------

Result<std::optional<ActEngineRecord>> Immediate::act_record(std::string_view run_id) {
  // Ties the run to this database: a record that carries another registry's id is a conflict, and
  // so is a record in a database with no registry_id row. An absent record returns before the meta
  // read, so "no such run" is answered without looking at the registry id.
  auto record = current_record(tx_, run_id);
  if (!record || !*record) return record;
  auto meta = tx_.query(kRegistryIdMeta, {}, 1, kRegistryIdMaxBytes);
  if (!meta) return std::unexpected(Error::from_sql(meta.error()));
  if (meta->empty()) return std::unexpected(conflict());
  const auto* id = std::get_if<std::string>(&(*meta)[0][0]);
  if (!id) return std::unexpected(bad("text"));
  if (*id != (*record)->registry_id) return std::unexpected(conflict());
  return record;
}

// The entry point for transitions that need an existing run: absence becomes a BadRow, so callers
// can use the record without another test.
Result<ActEngineRecord> Immediate::load_act_record(std::string_view run_id) {
  auto r = act_record(run_id);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(bad("act intent missing"));
  return std::move(**r);
}

// The last step of every transition. The event takes its time from record.updated_at, so callers
// must set that field before the call. Validation and encoding come first, so a record that fails
// either appends nothing.
Result<void> Immediate::store_act_record(const ActEngineRecord& record) {
  if (auto e = record.validate(); !e) return e;
  auto json = encode(record);
  if (!json) return std::unexpected(json.error());
  if (auto e = canonical_run(record.intent.run_id); !e) return e;
  return append_event(kind_of(record.intent.run_id), *json, record.updated_at);
}

Result<void> Immediate::begin_act_engine(const ActEngineIntent& intent) {
  if (auto e = intent.validate(); !e) return e;
  // The profile is demanded only here, apart from the intent's own validation, so the rule binds
  // new creations and not records that are merely loaded.
  if (!intent.creation_profile) return std::unexpected(bad("act new creation requires frozen profile"));
  auto existing = act_record(intent.run_id);
  if (!existing) return std::unexpected(existing.error());
  // Any earlier record blocks the run id, a terminal one included, so a run's history has one
  // beginning.
  if (*existing) return std::unexpected(conflict());
  // act_record found nothing and so never reached the registry id; it has to be read here to be
  // stamped into the first record.
  auto meta = tx_.query(kRegistryIdMeta, {}, 1, kRegistryIdMaxBytes);
  if (!meta) return std::unexpected(Error::from_sql(meta.error()));
  if (meta->empty()) return std::unexpected(bad("registry_id"));
  const auto* id = std::get_if<std::string>(&(*meta)[0][0]);
  if (!id) return std::unexpected(bad("text"));
  ActEngineRecord record;
  record.schema_version = kActSchemaVersion;
  record.registry_id = *id;
  record.intent = intent;
  record.state = ActEngineState::Pending;
  // Starting from the creation time means that no later transition can be dated before the intent
  // itself.
  record.updated_at = intent.created_at;
  return store_act_record(record);
}

// Compares what was observed of an engine with what the ledger expects, and returns the loaded
// record so that the caller can change and store that same copy. It writes nothing.
Result<ActEngineRecord> Immediate::verify_act_engine(std::string_view run_id, const ActEngineObservation& seen) {
  auto r = load_act_record(run_id);
  if (!r) return r;
  if (seen.name != r->intent.engine_name() || !lower_hex_64(seen.engine_id) ||
      seen.image != r->intent.engine_image_digest)
    return std::unexpected(conflict());
  // Before registration any well-formed engine id is accepted; once one is recorded, only that
  // same id passes. A different engine under the same name is therefore a conflict.
  if (r->engine_id && (r->engine_id->size() != 64 || *r->engine_id != seen.engine_id))
    return std::unexpected(conflict());
  auto labels = r->intent.required_labels(r->registry_id);
  if (!labels) return std::unexpected(labels.error());
  // Only the required labels are compared; additional labels on the engine are ignored.
  for (const auto& [key, value] : *labels) {
    auto it = seen.labels.find(key);
    if (it == seen.labels.end() || it->second != value) return std::unexpected(conflict());
  }
  return r;
}

Result<void> Immediate::register_act_identity(std::string_view run_id, const ActEngineObservation& seen,
                                              bool recovery, double at) {
  auto r = verify_act_engine(run_id, seen);
  if (!r) return std::unexpected(r.error());
  if (auto e = transition_time(*r, at); !e) return e;
  // Recovery is for a run whose cleanup was requested while it was still Pending, so that an
  // engine exists but its id was never recorded. Both paths demand a missing engine_id, which
  // makes registration a one-time step.
  auto wanted = recovery ? ActEngineState::CleanupRequired : ActEngineState::Pending;
  if (r->state != wanted || r->engine_id) return std::unexpected(bad("act registration transition"));
  std::string id = resource_id_of(run_id);
  std::string name = r->intent.engine_name();
  std::vector<sq::Value> params{id, name};
  auto taken = tx_.query(kResourceTaken, params, 1, kExistsMaxBytes);
  if (!taken) return std::unexpected(Error::from_sql(taken.error()));
  if (!taken->empty()) return std::unexpected(conflict());
  // The stack, scope, retention and state written here are the ones kRetirable asks for at
  // cleanup, and the generation is the run id. Changing one side alone would leave engines that
  // can never be retired.
  Resource res{id,
               ResourceKind::Container,
               name,
               "act",
               std::string(run_id),
               ResourceScope::Spec,
               r->intent.workspace,
               r->intent.created_at,
               at,
               ResourceState::Active,
               Retention::Warm};
  if (auto e = put_resource(res); !e) return e;
  // The use repeats the resource's workspace, stack and generation exactly; kRetirable needs this
  // matching row and refuses any that differs.
  ResourceUse use{id, r->intent.workspace, "act", std::string(run_id), at, ResourceState::Active};
  if (auto e = put_resource_use(use); !e) return e;
  // A recovered engine stays in CleanupRequired: it gains the id that authorize_act_cleanup needs,
  // but can no longer be claimed for execution.
  if (!recovery) r->state = ActEngineState::Registered;
  r->engine_id = seen.engine_id;
  r->updated_at = at;
  return store_act_record(*r);
}

Result<void> Immediate::register_act_engine(std::string_view run_id, const ActEngineObservation& seen, double at) {
  return register_act_identity(run_id, seen, false, at);
}

Result<void> Immediate::recover_act_engine(std::string_view run_id, const ActEngineObservation& seen, double at) {
  return register_act_identity(run_id, seen, true, at);
}

// Gives one caller the right to run the engine. The stored intent must equal the given one in
// full, and an existing claim refuses the next caller, even one presenting the same claim. The
// state stays Registered; the claim alone marks the engine as taken.
Result<ActEngineRecord> Immediate::claim_act_execution(const ActEngineIntent& intent, const ActEngineObservation& seen,
                                                       std::string_view claim, double at) {
  if (auto e = canonical_run(claim); !e) return std::unexpected(e.error());
  auto r = verify_act_engine(intent.run_id, seen);
  if (!r) return r;
  if (auto e = transition_time(*r, at); !e) return std::unexpected(e.error());
  if (r->schema_version != 3 || !(r->intent == intent) || r->state != ActEngineState::Registered || r->execution ||
      r->execution_claim)
    return std::unexpected(bad("act exclusive execution claim"));
  r->execution_claim = std::string(claim);
  r->updated_at = at;
  if (auto e = store_act_record(*r); !e) return std::unexpected(e.error());
  return r;
}

// Stores the result of the run once, and only for the claim's owner; a second result is refused.
// The state stays Registered, because moving on to cleanup is a separate transition that may rely
// on this result.
Result<void> Immediate::record_act_execution(std::string_view run_id, std::string_view claim, double at,
                                             ActRunOutcome outcome) {
  auto r = load_act_record(run_id);
  if (!r) return std::unexpected(r.error());
  if (auto e = transition_time(*r, at); !e) return e;
  if (auto e = canonical_run(claim); !e) return e;
  if (!owned_by(*r, claim)) return std::unexpected(bad("act execution owner"));
  if (r->schema_version != 3 || r->state != ActEngineState::Registered || r->execution)
    return std::unexpected(bad("act execution transition"));
  r->execution = outcome;
  r->updated_at = at;
  return store_act_record(*r);
}

Result<ActEngineRecord> Immediate::verify_act_execution_owner(std::string_view run_id,
                                                              const ActEngineObservation& seen,
                                                              std::string_view claim) {
  auto r = verify_act_engine(run_id, seen);
  if (!r) return r;
  if (auto e = canonical_run(claim); !e) return std::unexpected(e.error());
  if (!owned_by(*r, claim)) return std::unexpected(bad("act execution owner"));
  // CleanupRequired is accepted too, so the owner can still prove its claim after cleanup was
  // requested.
  if (r->state != ActEngineState::Registered && r->state != ActEngineState::CleanupRequired)
    return std::unexpected(bad("act execution ownership state"));
  return r;
}

Result<void> Immediate::request_act_cleanup_inner(std::string_view run_id, std::optional<std::string_view> claim,
                                                  double at, ActRunOutcome outcome) {
  auto r = load_act_record(run_id);
  if (!r) return std::unexpected(r.error());
  if (auto e = transition_time(*r, at); !e) return e;
  // A claimed run needs its exact claim, and an unclaimed run must be asked for without one:
  // passing a claim for a run that has none is refused as well.
  bool claim_ok = r->execution_claim ? (claim && *claim == *r->execution_claim) : !claim;
  // Pending is allowed because a creation may have to be cleaned up before its engine was
  // registered.
  bool state_ok = r->state == ActEngineState::Pending || r->state == ActEngineState::Registered;
  // Passed can be requested only if the recorded execution passed. Other outcomes need no recorded
  // execution, so a run that passed may still be closed with a different outcome.
  bool outcome_ok = outcome != ActRunOutcome::Passed || r->execution == ActRunOutcome::Passed;
  if (!claim_ok || !state_ok || !outcome_ok) return std::unexpected(bad("act cleanup transition"));
  r->state = ActEngineState::CleanupRequired;
  r->outcome = outcome;
  r->updated_at = at;
  return store_act_record(*r);
}

// Passes no claim, so this path closes as soon as an execution claim is recorded; from then on
// only request_act_execution_cleanup works.
Result<void> Immediate::request_act_cleanup(std::string_view run_id, ActRunOutcome outcome, double at) {
  return request_act_cleanup_inner(run_id, std::nullopt, at, outcome);
}

Result<void> Immediate::request_act_execution_cleanup(std::string_view run_id, std::string_view claim, double at,
                                                      ActRunOutcome outcome) {
  auto r = load_act_record(run_id);
  if (!r) return std::unexpected(r.error());
  if (auto e = canonical_run(claim); !e) return e;
  // Checked ahead of the shared transition because the owner test also covers the schema version,
  // which the inner function does not look at.
  if (!owned_by(*r, claim)) return std::unexpected(bad("act execution owner"));
  return request_act_cleanup_inner(run_id, claim, at, outcome);
}

Result<ActEngineRecord> Immediate::authorize_act_cleanup(std::string_view run_id, const ActEngineObservation& seen) {
  auto r = verify_act_engine(run_id, seen);
  if (!r) return r;
  // A run without a recorded engine id must first go through recover_act_engine. Authorization
  // stores nothing, so it can be asked again.
  if (r->state != ActEngineState::CleanupRequired || !r->engine_id)
    return std::unexpected(bad("act cleanup authorization"));
  if (auto e = check_act_retirement(*r); !e) return std::unexpected(e.error());
  return r;
}

// The parameters follow the placeholders of kRetirable: id, name, generation, workspace. The run
// id serves as the generation, as it was written at registration. Whichever condition fails, the
// answer is the same conflict.
Result<void> Immediate::check_act_retirement(const ActEngineRecord& record) {
  const auto& run = record.intent.run_id;
  std::vector<sq::Value> params{resource_id_of(run), record.intent.engine_name(), run, record.intent.workspace};
  auto rows = tx_.query(kRetirable, params, 1, kExistsMaxBytes);
  if (!rows) return std::unexpected(Error::from_sql(rows.error()));
  if (rows->empty()) return std::unexpected(conflict());
  return {};
}

Result<void> Immediate::finalize_act_cleanup(std::string_view run_id, const ActEngineRemovalProof& proof, double at) {
  auto r = load_act_record(run_id);
  if (!r) return std::unexpected(r.error());
  if (auto e = transition_time(*r, at); !e) return e;
  if (r->state != ActEngineState::CleanupRequired || proof.name != r->intent.engine_name() ||
      r->engine_id != proof.engine_id)
    return std::unexpected(bad("act removal proof"));
  // Without an engine id no resource rows were written for this run, so only the record moves to
  // Terminal.
  if (r->engine_id) {
    // Asked again because a lease or session may have appeared since the authorization. It must
    // precede the updates: they set the state to retired, and the check accepts only active rows.
    if (auto e = check_act_retirement(*r); !e) return e;
    std::vector<sq::Value> params{at, resource_id_of(run_id)};
    if (auto e = tx_.execute(kRetireUses, params); !e) return std::unexpected(Error::from_sql(e.error()));
    if (auto e = tx_.execute(kRetireResource, params); !e) return std::unexpected(Error::from_sql(e.error()));
  }
  r->removal = proof;
  r->state = ActEngineState::Terminal;
  r->updated_at = at;
  return store_act_record(*r);
}

// Hands a spare engine from its present claim holder to a new one and fixes its binding in the
// same record. This works once, before any execution is recorded. The new claim must differ, so
// the former holder stops passing the owner checks as soon as the record is stored.
Result<ActEngineRecord> Immediate::claim_act_spare(std::string_view run_id, const ActEngineObservation& seen,
                                                   std::string_view current_claim, std::string_view new_claim,
                                                   const ActEngineBinding& binding, double at) {
  if (auto e = canonical_run(current_claim); !e) return std::unexpected(e.error());
  if (auto e = canonical_run(new_claim); !e) return std::unexpected(e.error());
  if (auto e = binding.validate(); !e) return std::unexpected(e.error());
  auto r = verify_act_engine(run_id, seen);
  if (!r) return r;
  if (auto e = transition_time(*r, at); !e) return std::unexpected(e.error());
  if (!r->intent.spare || r->schema_version != 3 || r->state != ActEngineState::Registered || r->execution ||
      r->binding || !r->execution_claim || *r->execution_claim != current_claim || new_claim == current_claim)
    return std::unexpected(bad("act spare claim"));
  r->execution_claim = std::string(new_claim);
  r->binding = binding;
  r->updated_at = at;
  if (auto e = store_act_record(*r); !e) return std::unexpected(e.error());
  return r;
}

// ---- Registry reads ------------------------------------------------------

Result<std::optional<ActEngineRecord>> TableReads::act_engine(std::string_view run_id) {
  // The registry id is read even when the run has no record, so a database without that row gives
  // an error here, where Immediate::act_record would report an absent run.
  auto record = current_record(conn_, run_id);
  if (!record) return record;
  auto id = registry_id();
  if (!id) return std::unexpected(id.error());
  if (*record && (*record)->registry_id != *id) return std::unexpected(conflict());
  return record;
}

Result<ActEngineRecoveryPage> Registry::pending_act_engines(const std::optional<std::string>& after,
                                                            std::uint32_t limit) {
  // A limit out of range is refused, not clamped as in the other listings.
  if (limit < 1 || limit > kActRecoveryMaxLimit) return std::unexpected(bad("act recovery page limit"));
  std::string cursor;
  if (after) {
    if (auto e = canonical_run(*after); !e) return std::unexpected(e.error());
    cursor = kind_of(*after);
  }
  // One row beyond the limit shows whether more follow: a limit of 50 reads up to 51 rows.
  // Widening before the addition keeps the sum from overflowing, and the byte allowance below
  // grows with the row count.
  std::uint64_t rows_max = std::uint64_t{limit} + 1;
  std::vector<sq::Value> params{cursor, static_cast<std::int64_t>(rows_max)};
  auto rows = connection().query(kPendingPage, params, rows_max, rows_max * kActRecordMaxBytes);
  if (!rows) return std::unexpected(Error::from_sql(rows.error()));
  ActEngineRecoveryPage page;
  // The look-ahead row is only counted, never decoded, so a bad record there fails the following
  // page and not this one.
  std::size_t n = std::min<std::size_t>(rows->size(), limit);
  for (std::size_t i = 0; i < n; ++i) {
    const auto* kind = std::get_if<std::string>(&(*rows)[i][0]);
    const auto* detail = std::get_if<std::string>(&(*rows)[i][1]);
    if (!kind || !detail) return std::unexpected(bad("text"));
    if (!kind->starts_with(kActEventKindPrefix)) return std::unexpected(bad("act event kind"));
    auto r = decode(*detail, std::string_view(*kind).substr(kActEventKindPrefix.size()));
    if (!r) return std::unexpected(r.error());
    page.records.push_back(std::move(*r));
  }
  auto id = registry_id();
  if (!id) return std::unexpected(id.error());
  // One record of another registry fails the whole page; leaving it out would hide the mismatch
  // from recovery.
  for (const auto& r : page.records)
    if (r.registry_id != *id) return std::unexpected(conflict());
  // The cursor is the last run returned, not the look-ahead row. The query asks for kinds greater
  // than the cursor, so the next page begins with exactly that extra row.
  if (rows->size() > limit && !page.records.empty()) page.next = page.records.back().intent.run_id;
  return page;
}

}  // namespace vorn_registry
