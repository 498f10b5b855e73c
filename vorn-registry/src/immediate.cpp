/*
 * Changes the registry's rows inside one SQLite transaction: it stores records, retires what a
 * newer generation replaced, marks a finished workspace as done and deletes collected objects.
 * Resources and their uses carry separate states that have to move together, so most transitions
 * pick both by the same conditions and update the uses first. Deletion and repair first run the
 * gc_query checks on the same transaction, so the answer still holds when the rows change. Nothing
 * is undone here when a later statement fails, so a caller that receives an error must not go on
 * to commit.
 */
#include "vorn_registry/immediate.hpp"

#include <set>

#include "registry_support.hpp"

namespace vorn_registry {

namespace sq = hosket_api::sqlite;

namespace {

std::string s(std::string_view v) { return std::string(v); }
// An absent time is stored as SQL NULL and not as 0, which would read as a real time.
sq::Value opt(const std::optional<double>& v) { return v ? sq::Value(*v) : sq::Value(sq::Null{}); }

// The conflict target is kind and name, and the update leaves out id and created_at. An existing
// row therefore keeps its first id and creation time, which is why put_resource compares the ids
// beforehand.
constexpr std::string_view kPutResource =
    "INSERT INTO resources(id,kind,name,stack,generation,scope,workspace,created_at,last_used,state,retention) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(kind,name) DO UPDATE SET stack=excluded.stack,"
    "generation=excluded.generation,scope=excluded.scope,workspace=excluded.workspace,"
    "last_used=excluded.last_used,state=excluded.state,retention=excluded.retention";
// The generation is part of the key, so a use at g2 is added beside the one at g1 and does not
// replace it. The older row stays until a retire step changes its state.
constexpr std::string_view kPutUse =
    "INSERT INTO resource_uses(resource_id,workspace,stack,generation,last_used,state) VALUES(?,?,?,?,?,?) "
    "ON CONFLICT(resource_id,workspace,stack,generation) DO UPDATE SET last_used=excluded.last_used,"
    "state=excluded.state";
// Storing a known digest again also overwrites superseded_at, so a generation that returns without
// that time is set back to NULL.
constexpr std::string_view kPutGeneration =
    "INSERT INTO generations(workspace,stack,digest,created_at,superseded_at) VALUES(?,?,?,?,?) "
    "ON CONFLICT(workspace,stack,digest) DO UPDATE SET created_at=excluded.created_at,"
    "superseded_at=excluded.superseded_at";
constexpr std::string_view kPutLease =
    "INSERT INTO leases(id,resource_id,pid,proc_start,acquired_at,heartbeat_at,ttl_seconds) VALUES(?,?,?,?,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET resource_id=excluded.resource_id,pid=excluded.pid,"
    "proc_start=excluded.proc_start,acquired_at=excluded.acquired_at,heartbeat_at=excluded.heartbeat_at,"
    "ttl_seconds=excluded.ttl_seconds";
constexpr std::string_view kPutSession =
    "INSERT INTO execution_sessions(id,container_id,engine_binary,client_pid,client_start,lease_ids) "
    "VALUES(?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET container_id=excluded.container_id,"
    "engine_binary=excluded.engine_binary,client_pid=excluded.client_pid,client_start=excluded.client_start,"
    "lease_ids=excluded.lease_ids";
// Keyed by the volume's name, the same value the volume predicates in gc_query.cpp look up. While
// the row exists, a volume of that name is neither collected nor released.
constexpr std::string_view kPutIntent =
    "INSERT INTO volume_creation_intents(name,labels,stack,generation,scope,workspace) VALUES(?,?,?,?,?,?) "
    "ON CONFLICT(name) DO UPDATE SET labels=excluded.labels,stack=excluded.stack,"
    "generation=excluded.generation,scope=excluded.scope,workspace=excluded.workspace";

// Takes older uses only where the container itself is older, still active, and not actively used
// by another workspace or stack. The inner query reads the resource's state, so this has to run
// before kRetireSetupResources: once the resource is retired, its uses would no longer be found.
constexpr std::string_view kRetireSetupUses =
    "UPDATE resource_uses SET state=? WHERE workspace=? AND stack=? AND generation<>? AND state=? AND resource_id "
    "IN ( SELECT id FROM resources WHERE kind=? AND stack=? AND workspace=? AND generation<>? AND state=? AND id "
    "GLOB 'setup-container:*' AND NOT EXISTS ( SELECT 1 FROM resource_uses AS other WHERE "
    "other.resource_id=resources.id AND other.state=? AND (other.workspace<>? OR other.stack<>?) ) )";
constexpr std::string_view kRetireSetupResources =
    "UPDATE resources SET state=? WHERE kind=? AND stack=? AND workspace=? AND generation<>? AND state=? AND id "
    "GLOB 'setup-container:*' AND NOT EXISTS ( SELECT 1 FROM resource_uses AS other WHERE "
    "other.resource_id=resources.id AND other.state=? AND (other.workspace<>? OR other.stack<>?) )";
// Differs from the setup pair only in the id patterns. The placeholders keep the same order, which
// lets retire_prior_containers bind either pair.
constexpr std::string_view kRetireManifestUses =
    "UPDATE resource_uses SET state=? WHERE workspace=? AND stack=? AND generation<>? AND state=? AND resource_id "
    "IN ( SELECT id FROM resources WHERE kind=? AND stack=? AND workspace=? AND generation<>? AND state=? AND (id "
    "GLOB 'manifest-container:*' OR id GLOB 'manifest-guest:*') AND NOT EXISTS ( SELECT 1 FROM resource_uses AS "
    "other WHERE other.resource_id=resources.id AND other.state=? AND (other.workspace<>? OR other.stack<>?) ) )";
constexpr std::string_view kRetireManifestResources =
    "UPDATE resources SET state=? WHERE kind=? AND stack=? AND workspace=? AND generation<>? AND state=? AND (id "
    "GLOB 'manifest-container:*' OR id GLOB 'manifest-guest:*') AND NOT EXISTS ( SELECT 1 FROM resource_uses AS "
    "other WHERE other.resource_id=resources.id AND other.state=? AND (other.workspace<>? OR other.stack<>?) )";
// Goes by name and not by generation: a warm spec volume is retired when the keep table does not
// list it, whatever generation it has. With an empty keep table NOT IN is true for each name, so
// all matching volumes of the stack are retired.
constexpr std::string_view kRetireVolumeUses =
    "UPDATE resource_uses SET state=? WHERE workspace=? AND stack=? AND state=? AND resource_id IN ( SELECT id FROM "
    "resources WHERE kind=? AND stack=? AND workspace=? AND state=? AND scope='spec' AND retention='warm' AND id "
    "GLOB 'manifest-volume:*' AND name NOT IN (SELECT name FROM vorn_manifest_volume_keep) AND NOT EXISTS ( "
    "SELECT 1 FROM resource_uses AS other WHERE other.resource_id=resources.id AND other.state=? AND "
    "(other.workspace<>? OR other.stack<>?) ) )";
constexpr std::string_view kRetireVolumeResources =
    "UPDATE resources SET state=? WHERE kind=? AND stack=? AND workspace=? AND state=? AND scope='spec' AND "
    "retention='warm' AND id GLOB 'manifest-volume:*' AND name NOT IN (SELECT name FROM vorn_manifest_volume_keep) "
    "AND NOT EXISTS ( SELECT 1 FROM resource_uses AS other WHERE other.resource_id=resources.id AND other.state=? "
    "AND (other.workspace<>? OR other.stack<>?) )";

}  // namespace

// Returns the number from execute, which the state changes below use as a count of changed rows,
// and turns SQL errors into the registry's own type.
Result<std::uint64_t> Immediate::exec(std::string_view sql, std::vector<sq::Value> params) {
  auto r = tx_.execute(sql, params);
  if (!r) return std::unexpected(Error::from_sql(r.error()));
  return *r;
}

// For statements whose row count does not matter. A DELETE that matches nothing therefore
// succeeds.
Result<void> Immediate::run(std::string_view sql, std::vector<sq::Value> params) {
  auto r = exec(sql, std::move(params));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Callable only on an expiring object, as in std::move(im).commit(), because the transaction is
// moved out. The object is not to be used afterwards.
Result<void> Immediate::commit() && {
  if (auto r = std::move(tx_).commit(); !r) return std::unexpected(Error::from_sql(r.error()));
  return {};
}

Result<void> Immediate::append_event(std::string_view kind, std::string_view detail, double at) {
  auto r = exec("INSERT INTO events(at,kind,detail) VALUES(?,?,?)", {at, s(kind), s(detail)});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The caller supplies the id, and there is no conflict clause as in the put methods below, so this
// is not a way to change an existing event.
Result<void> Immediate::put_event_with_id(const Event& e) {
  auto r = exec("INSERT INTO events(id,at,kind,detail) VALUES(?,?,?,?)", {e.id, e.at, e.kind, e.detail});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Immediate::put_resource(const Resource& r) {
  auto rows = support::query(tx_, "SELECT id FROM resources WHERE kind=? AND name=?", {s(word(r.kind)), r.name}, 2,
                             4096);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->empty()) {
    auto id = rows::text(rows->front(), 0);
    if (!id) return std::unexpected(id.error());
    // Say id A holds kind volume and name vorn-v-a, and id B arrives with the same pair. Without
    // this test the upsert would overwrite A's stack, state and generation and report success,
    // though no row with id B exists.
    if (*id != r.id) return std::unexpected(Error::plain(ErrorKind::ResourceIdentityConflict));
  }
  return run(kPutResource, {r.id, s(word(r.kind)), r.name, r.stack, r.generation, s(word(r.scope)), r.workspace,
                            r.created_at, r.last_used, s(word(r.state)), s(word(r.retention))});
}

Result<void> Immediate::put_resource_use(const ResourceUse& u) {
  return run(kPutUse, {u.resource_id, u.workspace, u.stack, u.generation, u.last_used, s(word(u.state))});
}

Result<void> Immediate::put_generation(const Generation& g) {
  return run(kPutGeneration, {g.workspace, g.stack, g.digest, g.created_at, opt(g.superseded_at)});
}

Result<void> Immediate::put_lease(const Lease& l) {
  return run(kPutLease, {l.id, l.resource_id, static_cast<std::int64_t>(l.pid), opt(l.proc_start),
                         l.acquired_at, l.heartbeat_at, l.ttl_seconds});
}

// The lease ids are stored in one column as JSON text. If they cannot be encoded, nothing is
// written.
Result<void> Immediate::put_execution_session(const ExecutionSession& x) {
  auto ids = rows::lease_ids_json(x.lease_ids);
  if (!ids) return std::unexpected(Error::bad_row("lease ids"));
  return run(kPutSession, {x.id, x.container_id, x.engine_binary, static_cast<std::int64_t>(x.client_pid),
                           opt(x.client_start), *ids});
}

// A session row shields its container from collection, and deleting it lifts that protection. An
// unknown id counts as success.
Result<void> Immediate::delete_execution_session(std::string_view id) {
  return run("DELETE FROM execution_sessions WHERE id = ?", {s(id)});
}

Result<void> Immediate::put_volume_creation_intent(const VolumeCreationIntent& v) {
  auto labels = rows::labels_json(v.labels);
  if (!labels) return std::unexpected(Error::bad_row("labels"));
  return run(kPutIntent, {v.name, *labels, v.stack, v.generation, s(word(v.scope)), v.workspace});
}

Result<void> Immediate::delete_volume_creation_intent(std::string_view name) {
  return run("DELETE FROM volume_creation_intents WHERE name = ?", {s(name)});
}

// Refuses the keys that describe the registry itself, so that general callers cannot overwrite
// them. Any other key is inserted or replaced.
Result<void> Immediate::set_meta(std::string_view key, std::string_view value) {
  if (key == "schema_version" || key == "registry_id" || key == "migration.reconciliation_required")
    return std::unexpected(Error::reserved_meta("schema_version or registry_id"));
  return run("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             {s(key), s(value)});
}

// The uses a finished workspace completes: its setup's, and its stacks'
// containers, guests, images and warm spec volumes. A stack's durable volumes
// stay active: only their explicit release removes them.
#define FINISHED_USES                                                                                      \
  "workspace=? AND state=? AND (stack='setup' OR resource_id IN (SELECT id FROM resources WHERE id GLOB "  \
  "'manifest-container:*' OR id GLOB 'manifest-guest:*' OR id GLOB 'manifest-image:*' OR (id GLOB "        \
  "'manifest-volume:*' AND scope='spec' AND retention='warm')))"

// Moves the workspace's active uses to done and then the resources that have no active use left.
// Calling it again finds no active uses and returns zeros.
Result<SetupDoneResult> Immediate::complete_setup_workspace(std::string_view workspace, double at) {
  // The ids have to be noted before the uses change, because FINISHED_USES asks for the active
  // state and would find nothing afterwards. A temporary table outlives the call on its
  // connection, hence IF NOT EXISTS and the DELETE that empties it.
  if (auto r = exec("CREATE TEMP TABLE IF NOT EXISTS vorn_setup_done_ids (id TEXT PRIMARY KEY)", {}); !r)
    return std::unexpected(r.error());
  if (auto r = exec("DELETE FROM vorn_setup_done_ids", {}); !r) return std::unexpected(r.error());
  // DISTINCT is needed because a resource can have several active uses, for example at two
  // generations, and the id is the table's primary key.
  if (auto r = exec("INSERT INTO vorn_setup_done_ids(id) SELECT DISTINCT resource_id FROM resource_uses WHERE "
                    FINISHED_USES,
                    {s(workspace), s("active")});
      !r)
    return std::unexpected(r.error());
  auto uses = exec("UPDATE resource_uses SET state=?,last_used=? WHERE " FINISHED_USES,
                   {s("done"), at, s(workspace), s("active")});
  if (!uses) return std::unexpected(uses.error());
  // Without a changed use there is no resource to complete, and no event is recorded.
  if (*uses == 0) return SetupDoneResult{0, 0};
  // A shared resource waits for its last active use. If workspaces A and B both use an image,
  // completing A gives one use and no resource; completing B then marks the image done as well.
  auto res = exec(
      "UPDATE resources SET state=?,last_used=? WHERE id IN (SELECT id FROM vorn_setup_done_ids) AND state=? AND "
      "NOT EXISTS (SELECT 1 FROM resource_uses AS u WHERE u.resource_id=resources.id AND u.state=?)",
      {s("done"), at, s("active"), s("active")});
  if (!res) return std::unexpected(res.error());
  if (auto e = append_event("setup.done", "workspace_setup_completed", at); !e) return std::unexpected(e.error());
  return SetupDoneResult{*uses, *res};
}

namespace {

using ExistsFn = Result<bool> (*)(sq::Reader, std::string_view, std::string_view, std::string_view,
                                  std::string_view);

}  // namespace

// Check, deletion and event belong to one transaction, so an object that gained a lease or a new
// use since the preview is left alone. The check has to come first, since it reads the row that
// the DELETE removes. False means that nothing was changed.
static Result<bool> finalize(Immediate& im, ExistsFn exists, std::string_view w, std::string_view id, double at,
                             std::string_view n, std::string_view g, std::string_view kind,
                             std::string_view detail) {
  auto yes = exists(im.transaction(), w, id, n, g);
  if (!yes) return std::unexpected(yes.error());
  if (!*yes) return false;
  auto d = im.transaction().execute("DELETE FROM resources WHERE id=?", std::vector<sq::Value>{s(id)});
  if (!d) return std::unexpected(Error::from_sql(d.error()));
  if (auto e = im.append_event(kind, detail, at); !e) return std::unexpected(e.error());
  return true;
}

Result<bool> Immediate::finalize_setup_gc_candidate(std::string_view w, std::string_view id, double at,
                                                    std::string_view n, std::string_view g,
                                                    std::string_view kind) {
  // One check covers containers and images, so the id prefix decides the wording of the event:
  // "setup-image:sha256:..." is logged as an image, "setup-container:..." as a container. The
  // deletion itself is the same.
  const bool image = id.starts_with("setup-image:") || id.starts_with("manifest-image:");
  return finalize(*this, gc_query::setup_gc_candidate_exists, w, id, at, n, g, kind,
                  image ? "finished_managed_setup_image" : "retired_managed_setup_container");
}

Result<bool> Immediate::finalize_manifest_volume_gc_candidate(std::string_view w, std::string_view id, double at,
                                                              std::string_view n, std::string_view g,
                                                              std::string_view kind) {
  return finalize(*this, gc_query::manifest_volume_gc_candidate_exists, w, id, at, n, g, kind,
                  "retired_manifest_warm_spec_volume");
}

// The matching check wants an active volume, so this deletes a row that never passed through
// retired or done.
Result<bool> Immediate::finalize_manifest_volume_release_candidate(std::string_view w, std::string_view id,
                                                                   double at, std::string_view n,
                                                                   std::string_view g, std::string_view kind) {
  return finalize(*this, gc_query::manifest_volume_release_candidate_exists, w, id, at, n, g, kind,
                  "explicit_durable_manifest_volume_release");
}

// Records the stop as an event and leaves the row as it is, so the container can still be
// collected later. False means that it no longer qualifies, and nothing is logged.
Result<bool> Immediate::confirm_setup_retired_container_stopped(std::string_view w, std::string_view id, double at,
                                                                std::string_view n, std::string_view g) {
  auto yes = gc_query::setup_gc_candidate_exists(tx_, w, id, n, g);
  if (!yes) return std::unexpected(yes.error());
  if (!*yes) return false;
  if (auto e = append_event("setup.ensure.retired_stopped", "retired_managed_setup_container", at); !e)
    return std::unexpected(e.error());
  return true;
}

// Retires an active setup container together with its single use, after which it meets the state
// conditions of setup collection. The row is kept, not deleted.
Result<SetupMissingRepairOutcome> Immediate::repair_missing_setup_container(std::string_view w, std::string_view id,
                                                                            double at, std::string_view n,
                                                                            std::string_view g) {
  auto active = gc_query::setup_missing_repair_candidate_exists(tx_, w, id, n, g, "active");
  if (!active) return std::unexpected(active.error());
  if (*active) {
    auto uses = exec(
        "UPDATE resource_uses SET state=?,last_used=? WHERE resource_id=? AND workspace=? AND stack='setup' AND "
        "generation=? AND state=?",
        {s("retired"), at, s(id), s(w), s(g), s("active")});
    if (!uses) return std::unexpected(uses.error());
    auto res = exec("UPDATE resources SET state=?,last_used=? WHERE id=? AND state=?",
                    {s("retired"), at, s(id), s("active")});
    if (!res) return std::unexpected(res.error());
    // The check found one active resource with exactly one matching use, so each update must
    // change one row. Any other count is an error, and as both updates have already run, the
    // transaction must not be committed.
    if (*uses != 1 || *res != 1) return std::unexpected(Error::bad_row("missing setup repair transition"));
    if (auto e = append_event("setup.reconcile.missing_repaired", "missing_managed_setup_container", at); !e)
      return std::unexpected(e.error());
    return SetupMissingRepairOutcome::Repaired;
  }
  // Asking again with the retired state makes a repeated call harmless: the first returns Repaired
  // and logs an event, the second returns AlreadyRepaired and logs nothing.
  auto retired = gc_query::setup_missing_repair_candidate_exists(tx_, w, id, n, g, "retired");
  if (!retired) return std::unexpected(retired.error());
  return *retired ? SetupMissingRepairOutcome::AlreadyRepaired : SetupMissingRepairOutcome::NotCandidate;
}

Result<void> Immediate::retire_prior_containers(std::string_view uses_sql, std::string_view resources_sql,
                                                std::string_view w, std::string_view stack, std::string_view g) {
  // Thirteen values by position: five for the use, five for the resource in the inner query, three
  // for the foreign use that would prevent it. The uses go first because the inner query needs the
  // resource to be active still.
  if (auto r = run(uses_sql, {s("retired"), s(w), s(stack), s(g), s("active"), s("container"), s(stack), s(w), s(g),
                              s("active"), s("active"), s(w), s(stack)});
      !r)
    return r;
  // The same conditions as before without the outer use part, nine values in all. With g2 current,
  // an active container at g1 is retired and one at g2 is left alone.
  return run(resources_sql, {s("retired"), s("container"), s(stack), s(w), s(g), s("active"), s("active"), s(w),
                             s(stack)});
}

Result<void> Immediate::retire_prior_setup_container_generations(std::string_view w, std::string_view stack,
                                                                 std::string_view g) {
  // Any other stack is a successful no-op, so callers need not test for it.
  if (stack != "setup") return {};
  return retire_prior_containers(kRetireSetupUses, kRetireSetupResources, w, stack, g);
}

Result<void> Immediate::retire_prior_manifest_container_generations(std::string_view w, std::string_view stack,
                                                                    std::string_view g) {
  return retire_prior_containers(kRetireManifestUses, kRetireManifestResources, w, stack, g);
}

// The keep list names the volumes that stay. Durable volumes are untouched even when they are
// missing from it, because both statements ask for scope 'spec' and retention 'warm'.
Result<void> Immediate::retire_prior_manifest_warm_spec_volume_generations(std::string_view w,
                                                                           std::string_view stack,
                                                                           const std::vector<std::string>& keep) {
  if (auto r = exec("CREATE TEMP TABLE IF NOT EXISTS vorn_manifest_volume_keep (name TEXT PRIMARY KEY)", {}); !r)
    return std::unexpected(r.error());
  // Names left by an earlier call on this connection would otherwise protect volumes that the
  // current list has dropped.
  if (auto r = exec("DELETE FROM vorn_manifest_volume_keep", {}); !r) return std::unexpected(r.error());
  // A name listed twice is kept once; it must not fail the whole ensure.
  std::set<std::string_view> seen;
  for (const auto& name : keep) {
    // The set holds views into keep, which stays unchanged for the whole loop. A second insert of
    // the same name would violate the table's primary key.
    if (!seen.insert(name).second) continue;
    if (auto r = exec("INSERT INTO vorn_manifest_volume_keep(name) VALUES(?)", {name}); !r)
      return std::unexpected(r.error());
  }
  // Uses before resources again, since the inner query looks for active volumes. An active use by
  // another workspace or stack leaves both the volume and this stack's use as they are.
  if (auto r = exec(kRetireVolumeUses, {s("retired"), s(w), s(stack), s("active"), s("volume"), s(stack), s(w),
                                        s("active"), s("active"), s(w), s(stack)});
      !r)
    return std::unexpected(r.error());
  if (auto r = exec(kRetireVolumeResources,
                    {s("retired"), s("volume"), s(stack), s(w), s("active"), s("active"), s(w), s(stack)});
      !r)
    return std::unexpected(r.error());
  return {};
}

}  // namespace vorn_registry
