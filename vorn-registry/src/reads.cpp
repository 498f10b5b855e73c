// The listings and lookups of the registry. Every statement is fixed text
// with bound parameters; pages continue after the key of the previous
// page's last row.

#include "registry_support.hpp"
#include "vorn_registry/registry.hpp"

namespace vorn_registry {

namespace sq = hosket_api::sqlite;
using support::keyset_page;

namespace {

// Answers the registry's read queries by choosing a fixed statement, binding values by position
// and handing both to keyset_page, support::query or support::exists. Apart from
// setup_reconcile_images, the paged methods use a First statement when no key is given and an
// After or Before statement when one is. keyset_page also gets a row reader and a function that
// takes the key from a row, and that key must match the statement's ORDER BY columns or pages
// would skip or repeat rows. The other methods give a single row, a list of texts or a yes or no.
#define RESOURCE_COLUMNS "id,kind,name,stack,generation,scope,workspace,created_at,last_used,state,retention"

constexpr std::string_view kResourcesFirst = "SELECT " RESOURCE_COLUMNS " FROM resources ORDER BY id LIMIT ?";
// The strict comparison works even if the row that supplied the key has since been deleted, and a
// row inserted at a lower id does not shift later pages as it would with an offset.
constexpr std::string_view kResourcesAfter =
    "SELECT " RESOURCE_COLUMNS " FROM resources WHERE id > ? ORDER BY id LIMIT ?";
constexpr std::string_view kUsesFirst =
    "SELECT resource_id,workspace,stack,generation,last_used,state FROM resource_uses "
    "ORDER BY resource_id,workspace,stack,generation LIMIT ?";
// The row values compare column by column from the left, matching the ORDER BY. After (r1, w1, s1,
// g2), the row (r1, w1, s2, g1) still follows, because s2 decides before the generations are
// looked at; four separate > tests would lose it.
constexpr std::string_view kUsesAfter =
    "SELECT resource_id,workspace,stack,generation,last_used,state FROM resource_uses "
    "WHERE (resource_id,workspace,stack,generation) > (?,?,?,?) "
    "ORDER BY resource_id,workspace,stack,generation LIMIT ?";
constexpr std::string_view kLeasesFirst =
    "SELECT id,resource_id,pid,proc_start,acquired_at,heartbeat_at,ttl_seconds FROM leases ORDER BY id LIMIT ?";
constexpr std::string_view kLeasesAfter =
    "SELECT id,resource_id,pid,proc_start,acquired_at,heartbeat_at,ttl_seconds FROM leases WHERE id > ? "
    "ORDER BY id LIMIT ?";
constexpr std::string_view kSessionsFirst =
    "SELECT id,container_id,engine_binary,client_pid,client_start,lease_ids FROM execution_sessions "
    "ORDER BY id LIMIT ?";
constexpr std::string_view kSessionsAfter =
    "SELECT id,container_id,engine_binary,client_pid,client_start,lease_ids FROM execution_sessions "
    "WHERE id > ? ORDER BY id LIMIT ?";
constexpr std::string_view kIntentsFirst =
    "SELECT name,labels,stack,generation,scope,workspace FROM volume_creation_intents ORDER BY name LIMIT ?";
constexpr std::string_view kIntentsAfter =
    "SELECT name,labels,stack,generation,scope,workspace FROM volume_creation_intents WHERE name > ? "
    "ORDER BY name LIMIT ?";

// The outer parentheses are needed because AND binds tighter than OR. Without them, the id < ? of
// kSetupEventsBefore would restrict only the last pattern, and rows of the other kinds would
// return on later pages.
#define SETUP_EVENT_KINDS                                                                       \
  "(kind LIKE 'setup.ensure.%' OR kind LIKE 'manifest.recovery.%' OR kind LIKE 'manifest.autostart.%' " \
  "OR kind LIKE 'manifest.volume_gc.%')"
constexpr std::string_view kSetupEventsFirst =
    "SELECT id,at,kind,detail FROM events WHERE " SETUP_EVENT_KINDS " ORDER BY id DESC LIMIT ?";
// The order is newest first, so the next page lies below the key: after a page that ends at id 40,
// this one starts at the highest matching id under 40.
constexpr std::string_view kSetupEventsBefore =
    "SELECT id,at,kind,detail FROM events WHERE " SETUP_EVENT_KINDS " AND id < ? ORDER BY id DESC LIMIT ?";

constexpr std::string_view kResourceByKindName =
    "SELECT " RESOURCE_COLUMNS " FROM resources WHERE kind=? AND name=?";
// One event with exactly this detail is enough, whatever its age or the events that came after it.
constexpr std::string_view kAutostartDisabled =
    "SELECT 1 FROM events WHERE kind='manifest.autostart.disabled' AND detail=? LIMIT 1";
// Joins all conditions in one statement, so they are judged against the same state of the
// database. Beyond the active machine-scoped container row, it needs an active use in the same
// workspace, stack and generation. A pending volume intent for that workspace and stack in any
// generation, a session that names the container by id or by name, or a matching
// autostart-disabled event each turns the answer to no.
constexpr std::string_view kRecoveryContainerActive =
    "SELECT 1 FROM resources AS r WHERE r.id=? AND r.name=? AND r.stack=? AND r.generation=? AND r.workspace=? "
    "AND r.kind='container' AND r.scope='machine' AND r.state='active' AND (r.id GLOB 'manifest-container:*' OR "
    "r.id GLOB 'manifest-guest:*') AND EXISTS (SELECT 1 FROM resource_uses AS u WHERE u.resource_id=r.id AND "
    "u.workspace=? AND u.stack=? AND u.generation=? AND u.state='active') AND NOT EXISTS (SELECT 1 FROM "
    "volume_creation_intents AS v WHERE v.workspace=? AND v.stack=?) AND NOT EXISTS (SELECT 1 FROM "
    "execution_sessions AS s WHERE s.container_id=r.id OR s.container_id=r.name) AND NOT EXISTS (SELECT 1 FROM "
    "events AS e WHERE e.kind='manifest.autostart.disabled' AND e.detail=?) LIMIT 1";
constexpr std::string_view kRecoveryContracts =
    "SELECT detail FROM events WHERE kind='manifest.recovery.contract' ORDER BY id DESC LIMIT ?";

constexpr std::string_view kSetupWorkspaceFirst =
    "SELECT " RESOURCE_COLUMNS " FROM resources WHERE kind=? AND stack='setup' AND workspace=? ORDER BY id LIMIT ?";
constexpr std::string_view kSetupWorkspaceAfter =
    "SELECT " RESOURCE_COLUMNS
    " FROM resources WHERE kind=? AND stack='setup' AND workspace=? AND id > ? ORDER BY id LIMIT ?";

// One setup image row serves every workspace that ensured it, but its
// workspace column names only the last of them: the images of a workspace
// are those it uses.
constexpr std::string_view kSetupImagesOfWorkspace =
    "SELECT " RESOURCE_COLUMNS " FROM resources AS r WHERE r.kind='image' AND r.stack='setup' AND (r.workspace=? "
    "OR EXISTS (SELECT 1 FROM resource_uses AS u WHERE u.resource_id=r.id AND u.workspace=? AND u.stack='setup')) "
    "ORDER BY r.id LIMIT ?";

constexpr std::uint64_t kLookupMaxBytes = 8192;
constexpr std::uint64_t kAutostartMaxBytes = 64;
constexpr std::uint64_t kRecoveryActiveMaxBytes = 128;
constexpr std::uint32_t kSetupImagesLimit = 1000;

// Text is bound as std::string, so views are copied into owned strings first.
std::string s(std::string_view v) { return std::string(v); }

// Both statements take kind, then workspace; the After form takes the key third. The key is added
// to p under the same condition that picks the statement, so the number of values always fits the
// placeholders.
Result<ResourcePage> page_setup_workspace(sq::Connection& c, std::string_view workspace, std::string_view kind,
                                          const std::optional<std::string>& after, std::uint32_t limit) {
  std::vector<sq::Value> p{s(kind), s(workspace)};
  if (after) p.emplace_back(*after);
  return keyset_page<Resource, std::string>(c, after ? kSetupWorkspaceAfter : kSetupWorkspaceFirst, std::move(p),
                                            limit, rows::resource, [](const Resource& r) { return r.id; });
}

}  // namespace

// p carries no value for the final LIMIT ?, so keyset_page has to supply it from limit. An empty
// string in after is still a key and selects the After statement; only an absent one starts from
// the beginning.
Result<ResourcePage> TableReads::resources(const std::optional<std::string>& after, std::uint32_t limit) {
  std::vector<sq::Value> p;
  if (after) p.emplace_back(*after);
  return keyset_page<Resource, std::string>(conn_, after ? kResourcesAfter : kResourcesFirst, std::move(p), limit,
                                            rows::resource, [](const Resource& r) { return r.id; });
}

Result<ResourceUsePage> TableReads::resource_uses(const std::optional<ResourceUseKey>& after, std::uint32_t limit) {
  std::vector<sq::Value> p;
  // The four values must stand in the order of the tuple in kUsesAfter. They are bound by
  // position, so swapping two would raise no SQL error but would continue from the wrong place.
  if (after) p = {after->resource_id, after->workspace, after->stack, after->generation};
  return keyset_page<ResourceUse, ResourceUseKey>(
      conn_, after ? kUsesAfter : kUsesFirst, std::move(p), limit, rows::resource_use,
      [](const ResourceUse& u) { return ResourceUseKey{u.resource_id, u.workspace, u.stack, u.generation}; });
}

Result<LeasePage> TableReads::leases(const std::optional<std::string>& after, std::uint32_t limit) {
  std::vector<sq::Value> p;
  if (after) p.emplace_back(*after);
  return keyset_page<Lease, std::string>(conn_, after ? kLeasesAfter : kLeasesFirst, std::move(p), limit,
                                         rows::lease, [](const Lease& l) { return l.id; });
}

Result<SessionPage> TableReads::execution_sessions(const std::optional<std::string>& after, std::uint32_t limit) {
  std::vector<sq::Value> p;
  if (after) p.emplace_back(*after);
  return keyset_page<ExecutionSession, std::string>(conn_, after ? kSessionsAfter : kSessionsFirst, std::move(p),
                                                    limit, rows::session,
                                                    [](const ExecutionSession& x) { return x.id; });
}

Result<IntentPage> TableReads::volume_creation_intents(const std::optional<std::string>& after,
                                                       std::uint32_t limit) {
  std::vector<sq::Value> p;
  if (after) p.emplace_back(*after);
  // This statement selects no id: name is its sort key and therefore also the page key.
  return keyset_page<VolumeCreationIntent, std::string>(conn_, after ? kIntentsAfter : kIntentsFirst, std::move(p),
                                                        limit, rows::intent,
                                                        [](const VolumeCreationIntent& v) { return v.name; });
}

// Here the key is an upper bound that is itself excluded, unlike the after of the other listings,
// because the events run from newest to oldest.
Result<EventPage> Registry::setup_ensure_events(const std::optional<std::int64_t>& before, std::uint32_t limit) {
  std::vector<sq::Value> p;
  if (before) p.emplace_back(*before);
  return keyset_page<Event, std::int64_t>(conn_, before ? kSetupEventsBefore : kSetupEventsFirst, std::move(p),
                                          limit, rows::event, [](const Event& e) { return e.id; });
}

Result<std::optional<Resource>> Registry::resource_by_kind_name(ResourceKind kind, std::string_view name) {
  // The cap of two rows lets a second match be seen and refused below, where a cap of one could
  // not reveal it.
  auto rows = support::query(conn_, kResourceByKindName, {s(word(kind)), s(name)}, 2, kLookupMaxBytes);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Resource>();
  // Two rows of the same kind and name leave no way to choose between them, so this is an error
  // and not a pick of the first; no match at all is an empty result.
  if (rows->size() > 1) return std::unexpected(Error::bad_row("duplicate resource identity"));
  auto r = rows::resource(rows->front());
  if (!r) return std::unexpected(r.error());
  return std::optional<Resource>(std::move(*r));
}

Result<bool> Registry::manifest_autostart_intent_disabled(std::string_view detail) {
  return support::exists(conn_, kAutostartDisabled, {s(detail)}, kAutostartMaxBytes);
}

Result<bool> Registry::manifest_recovery_container_active(std::string_view id, std::string_view name,
                                                          std::string_view stack, std::string_view generation,
                                                          std::string_view workspace,
                                                          std::string_view autostart_detail) {
  // The eleven values follow the placeholders from left to right: five for the resource row, three
  // for its use, two for the volume intent and one for the event. Workspace and stack therefore
  // appear three times and generation twice, and the use takes workspace before stack, unlike the
  // resource row.
  return support::exists(conn_, kRecoveryContainerActive,
                         {s(id), s(name), s(stack), s(generation), s(workspace), s(workspace), s(stack),
                          s(generation), s(workspace), s(stack), s(autostart_detail)},
                         kRecoveryActiveMaxBytes);
}

Result<std::vector<std::string>> Registry::manifest_recovery_contract_details(std::uint32_t limit) {
  // The adjusted limit serves as both the SQL LIMIT and the row cap, so the statement cannot
  // return more rows than query is told to accept.
  const auto effective = support::effective_limit(limit);
  auto rows = support::query(conn_, kRecoveryContracts, {static_cast<std::int64_t>(effective)}, effective,
                             kPageMaxBytes);
  if (!rows) return std::unexpected(rows.error());
  return support::first_texts(*rows);
}

Result<ResourcePage> Registry::setup_reconcile_containers(std::string_view workspace,
                                                          const std::optional<std::string>& after,
                                                          std::uint32_t limit) {
  return page_setup_workspace(conn_, workspace, "container", after, limit);
}

// The statement has no id > ? condition, so this listing takes no key and asks for one page of up
// to 1000 rows. The workspace is bound twice, for the image's own column and for its uses. EXISTS
// gives each image once even if the workspace used it in several generations; a join would repeat
// it and make the unqualified column names ambiguous.
Result<ResourcePage> Registry::setup_reconcile_images(std::string_view workspace) {
  return keyset_page<Resource, std::string>(conn_, kSetupImagesOfWorkspace, {s(workspace), s(workspace)},
                                            kSetupImagesLimit, rows::resource, [](const Resource& r) { return r.id; });
}

}  // namespace vorn_registry
