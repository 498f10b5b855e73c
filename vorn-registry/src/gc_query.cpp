// Which recorded Docker objects the system may remove or retire on its own:
// previews with their protection counts, candidate re-checks and the
// existence checks that run inside the deleting transaction.

#include "registry_support.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"

namespace vorn_registry {

namespace sq = hosket_api::sqlite;

namespace {

// The states an object is left in once nothing is to use it again: an older
// generation an ensure replaced ("retired"), or a workspace declared
// finished ("done"). Collection takes either.
#define FINISHED "('retired','done')"

// A retired or finished container of the workspace, then an image that only
// finished uses name (one of them this workspace's); the workspace is bound
// three times for the first and once for the second.
#define SETUP_GC_PAGE_PREDICATE                                                                                    \
  "((r.kind='container' AND r.workspace=? AND r.state IN " FINISHED " AND r.scope='machine' AND ((r.stack='setup' " \
  "AND r.id GLOB 'setup-container:*') OR r.id GLOB 'manifest-container:*' OR r.id GLOB 'manifest-guest:*') AND "   \
  "r.name GLOB 'vorn-setup-*' AND EXISTS (SELECT 1 FROM resource_uses AS u WHERE u.resource_id=r.id AND "          \
  "u.workspace=? AND u.stack=r.stack AND u.state IN " FINISHED ") AND NOT EXISTS (SELECT 1 FROM resource_uses AS " \
  "u WHERE u.resource_id=r.id AND (u.workspace<>? OR u.stack<>r.stack OR u.state NOT IN " FINISHED "))) OR "      \
  "(r.kind='image' AND r.state IN " FINISHED " AND r.scope='machine' AND (r.id GLOB 'setup-image:sha256:*' OR "    \
  "r.id GLOB 'manifest-image:sha256:*') AND r.name=r.id AND EXISTS (SELECT 1 FROM resource_uses AS u WHERE "       \
  "u.resource_id=r.id AND u.workspace=? AND u.state IN " FINISHED ") AND NOT EXISTS (SELECT 1 FROM resource_uses " \
  "AS u WHERE u.resource_id=r.id AND u.state NOT IN " FINISHED "))) AND NOT EXISTS (SELECT 1 FROM leases AS l "    \
  "WHERE l.resource_id=r.id) AND NOT EXISTS (SELECT 1 FROM execution_sessions AS s WHERE s.container_id=r.id OR "  \
  "s.container_id=r.name)"
// This number has to follow the predicate's text. Values are bound by position, so a placeholder
// added to the SQL without raising it would shift the id that resumes a page into a workspace
// comparison.
constexpr std::size_t kSetupGcWorkspaceBinds = 4;
// Both volume predicates name the workspace three times: on the resource, on the use that has to
// exist, and on the foreign use that must not.
constexpr std::size_t kWorkspaceBinds = 3;

// The matching use has to agree with the resource on stack and generation as well, and one
// deviating use row is enough to keep the volume: with the resource at generation g2, a leftover
// retired use at g1 fails the second use test. The intent test goes by name because intents are
// keyed by name and carry no resource id.
#define VOLUME_GC_PAGE_PREDICATE                                                                                   \
  "r.kind='volume' AND r.workspace=? AND r.state IN " FINISHED " AND r.scope='spec' AND r.retention='warm' AND "   \
  "r.id GLOB 'manifest-volume:*' AND r.name GLOB 'vorn-v-spec-*' AND EXISTS (SELECT 1 FROM resource_uses AS u "    \
  "WHERE u.resource_id=r.id AND u.workspace=? AND u.stack=r.stack AND u.generation=r.generation AND u.state IN "   \
  FINISHED ") AND NOT EXISTS (SELECT 1 FROM resource_uses AS u WHERE u.resource_id=r.id AND (u.workspace<>? OR "   \
  "u.stack<>r.stack OR u.generation<>r.generation OR u.state NOT IN " FINISHED ")) AND NOT EXISTS (SELECT 1 FROM "  \
  "leases AS l WHERE l.resource_id=r.id) AND NOT EXISTS (SELECT 1 FROM execution_sessions AS s WHERE "             \
  "s.container_id=r.id OR s.container_id=r.name) AND NOT EXISTS (SELECT 1 FROM volume_creation_intents AS v "      \
  "WHERE v.name=r.name)"

// Here the resource and its uses must still be active, the reverse of the collection predicate, so
// no row can match both. An active volume with scope 'spec' and retention 'warm' matches neither:
// it has to be retired or finished first, and then it falls to collection.
#define VOLUME_RELEASE_PAGE_PREDICATE                                                                              \
  "r.kind='volume' AND r.workspace=? AND r.state='active' AND (r.scope IN ('stack','machine') OR "                 \
  "r.retention='pinned') AND r.id GLOB 'manifest-volume:*' AND r.name GLOB 'vorn-v-*' AND EXISTS (SELECT 1 FROM "  \
  "resource_uses AS u WHERE u.resource_id=r.id AND u.workspace=? AND u.stack=r.stack AND "                         \
  "u.generation=r.generation AND u.state='active') AND NOT EXISTS (SELECT 1 FROM resource_uses AS u WHERE "        \
  "u.resource_id=r.id AND (u.workspace<>? OR u.stack<>r.stack OR u.generation<>r.generation OR "                   \
  "u.state<>'active')) AND NOT EXISTS (SELECT 1 FROM leases AS l WHERE l.resource_id=r.id) AND NOT EXISTS "        \
  "(SELECT 1 FROM execution_sessions AS s WHERE s.container_id=r.id OR s.container_id=r.name) AND NOT EXISTS "     \
  "(SELECT 1 FROM volume_creation_intents AS v WHERE v.name=r.name)"

// Sorting by id gives each page a last id from which PAGE_AFTER can continue.
#define PAGE_FIRST(pred) "SELECT r.id,r.name,r.generation FROM resources AS r WHERE " pred " ORDER BY r.id LIMIT ?"
// The resume condition is joined with AND behind the predicate, so a predicate with an OR at its
// top level has to be wrapped in parentheses, as the setup one is. Without them the condition
// would apply to the last branch only, and rows of earlier pages would come back. The id is bound
// after the workspaces and before the limit.
#define PAGE_AFTER(pred) \
  "SELECT r.id,r.name,r.generation FROM resources AS r WHERE " pred " AND r.id > ? ORDER BY r.id LIMIT ?"
// The identity placeholders stand before the predicate, so id, name and generation are bound first
// and the workspaces after them. All three must match: a candidate seen at generation g1 stops
// qualifying once its row has been rewritten to g2.
#define CANDIDATE(pred) \
  "SELECT 1 FROM resources AS r WHERE r.id=? AND r.name=? AND r.generation=? AND " pred " LIMIT 1"

// Pages and re-checks are built from the same predicate text, so a condition added there reaches
// the preview and the deletion together. The counts further down spell out their conditions
// separately and have to be kept in step by hand.
constexpr std::string_view kSetupGcFirst = PAGE_FIRST(SETUP_GC_PAGE_PREDICATE);
constexpr std::string_view kSetupGcAfter = PAGE_AFTER(SETUP_GC_PAGE_PREDICATE);
constexpr std::string_view kVolumeGcFirst = PAGE_FIRST(VOLUME_GC_PAGE_PREDICATE);
constexpr std::string_view kVolumeGcAfter = PAGE_AFTER(VOLUME_GC_PAGE_PREDICATE);
constexpr std::string_view kVolumeReleaseFirst = PAGE_FIRST(VOLUME_RELEASE_PAGE_PREDICATE);
constexpr std::string_view kVolumeReleaseAfter = PAGE_AFTER(VOLUME_RELEASE_PAGE_PREDICATE);

constexpr std::string_view kSetupGcCandidate = CANDIDATE(SETUP_GC_PAGE_PREDICATE);
constexpr std::string_view kVolumeGcCandidate = CANDIDATE(VOLUME_GC_PAGE_PREDICATE);
constexpr std::string_view kVolumeReleaseCandidate = CANDIDATE(VOLUME_RELEASE_PAGE_PREDICATE);
// The state is a parameter, so one statement can ask whether a container is still active and later
// whether it has been retired. Resource and use must show the same state and generation, and no
// deviating use may exist. Since uses are unique by resource, workspace, stack and generation, a
// match means exactly one use row, which repair_missing_setup_container counts on.
constexpr std::string_view kMissingRepairCandidate =
    "SELECT 1 FROM resources AS r WHERE r.id=? AND r.name=? AND r.generation=? AND r.kind='container' AND "
    "r.stack='setup' AND r.workspace=? AND r.state=? AND r.scope='machine' AND r.id GLOB 'setup-container:*' AND "
    "r.name GLOB 'vorn-setup-*' AND EXISTS (SELECT 1 FROM resource_uses AS u WHERE u.resource_id=r.id AND "
    "u.workspace=? AND u.stack='setup' AND u.generation=? AND u.state=?) AND NOT EXISTS (SELECT 1 FROM "
    "resource_uses AS u WHERE u.resource_id=r.id AND (u.workspace<>? OR u.stack<>'setup' OR u.generation<>? OR "
    "u.state<>?)) AND NOT EXISTS (SELECT 1 FROM leases AS l WHERE l.resource_id=r.id) AND NOT EXISTS (SELECT 1 "
    "FROM execution_sessions AS s WHERE s.container_id=r.id OR s.container_id=r.name) LIMIT 1";

// Tells managed containers from others by scope, name and id alone, whatever their state. The id
// alternatives are in parentheses so that the text can be extended with AND and also negated as a
// whole.
#define SETUP_BASE                                                                                          \
  "r.scope='machine' AND r.name GLOB 'vorn-setup-*' AND ((r.stack='setup' AND r.id GLOB 'setup-container:*') " \
  "OR r.id GLOB 'manifest-container:*' OR r.id GLOB 'manifest-guest:*')"
// The workspace is bound once. The use tests in the counts compare with r.workspace instead of
// taking more placeholders, which lets read_counts pass a single value. Only containers are
// counted, so images on a setup page add to none of these numbers.
#define SETUP_COUNT(pred) "SELECT COUNT(*) FROM resources AS r WHERE r.kind='container' AND r.workspace=? AND " pred

// The order must match the field list in setup_gc_preview. The numbers can overlap: a finished
// container with both a lease and a session is counted twice. An active managed container with a
// lease shows up in the first count only, since the three after it ask for a finished state. The
// last one takes containers of any state.
constexpr std::string_view kSetupCounts[] = {
    SETUP_COUNT(SETUP_BASE " AND r.state NOT IN " FINISHED),
    SETUP_COUNT(SETUP_BASE " AND r.state IN " FINISHED
                " AND (NOT EXISTS (SELECT 1 FROM resource_uses AS u WHERE u.resource_id=r.id AND "
                "u.workspace=r.workspace AND u.stack=r.stack AND u.state IN " FINISHED ") OR EXISTS (SELECT 1 FROM "
                "resource_uses AS u WHERE u.resource_id=r.id AND (u.workspace<>r.workspace OR u.stack<>r.stack OR "
                "u.state NOT IN " FINISHED ")) )"),
    SETUP_COUNT(SETUP_BASE " AND r.state IN " FINISHED
                " AND EXISTS (SELECT 1 FROM leases AS l WHERE l.resource_id=r.id)"),
    SETUP_COUNT(SETUP_BASE " AND r.state IN " FINISHED
                " AND EXISTS (SELECT 1 FROM execution_sessions AS s WHERE s.container_id=r.id OR "
                "s.container_id=r.name)"),
    SETUP_COUNT("NOT (" SETUP_BASE ")"),
};

// Uses the wide name pattern of the release predicate, not the 'vorn-v-spec-*' of collection, so
// durable volumes count as managed too.
#define VOLUME_BASE "r.id GLOB 'manifest-volume:*' AND r.name GLOB 'vorn-v-*'"
#define VOLUME_COUNT(pred) "SELECT COUNT(*) FROM resources AS r WHERE r.kind='volume' AND r.workspace=? AND " pred

// The order must match the field list in manifest_volume_gc_preview. The second count holds
// finished volumes that their policy keeps: scope 'stack' with retention 'warm' lands there, since
// collection wants 'spec' and 'warm' together. The use test compares the generation as well, which
// the setup counts do not.
constexpr std::string_view kVolumeCounts[] = {
    VOLUME_COUNT(VOLUME_BASE " AND r.state NOT IN " FINISHED),
    VOLUME_COUNT(VOLUME_BASE " AND r.state IN " FINISHED " AND (r.scope<>'spec' OR r.retention<>'warm')"),
    VOLUME_COUNT(VOLUME_BASE " AND r.state IN " FINISHED
                 " AND (NOT EXISTS (SELECT 1 FROM resource_uses AS u WHERE u.resource_id=r.id AND "
                 "u.workspace=r.workspace AND u.stack=r.stack AND u.generation=r.generation AND u.state IN " FINISHED
                 ") OR EXISTS (SELECT 1 FROM resource_uses AS u WHERE u.resource_id=r.id AND (u.workspace<>r.workspace "
                 "OR u.stack<>r.stack OR u.generation<>r.generation OR u.state NOT IN " FINISHED ")) )"),
    VOLUME_COUNT(VOLUME_BASE " AND r.state IN " FINISHED
                 " AND EXISTS (SELECT 1 FROM leases AS l WHERE l.resource_id=r.id)"),
    VOLUME_COUNT(VOLUME_BASE " AND r.state IN " FINISHED
                 " AND EXISTS (SELECT 1 FROM execution_sessions AS s WHERE s.container_id=r.id OR "
                 "s.container_id=r.name)"),
    VOLUME_COUNT(VOLUME_BASE " AND r.state IN " FINISHED
                 " AND EXISTS (SELECT 1 FROM volume_creation_intents AS v WHERE v.name=r.name)"),
    VOLUME_COUNT("NOT (" VOLUME_BASE ")"),
};

constexpr std::uint64_t kCheckMaxBytes = 1024;
constexpr std::uint64_t kCountMaxBytes = 1024;

std::string s(std::string_view v) { return std::string(v); }

// Columns are read by position and must stay in the order the page statements select them: id,
// name, generation. The first unreadable column fails the row.
Result<SetupGcCandidate> candidate_row(const sq::Row& row) {
  auto id = rows::text(row, 0);
  if (!id) return std::unexpected(id.error());
  auto name = rows::text(row, 1);
  if (!name) return std::unexpected(name.error());
  auto gen = rows::text(row, 2);
  if (!gen) return std::unexpected(gen.error());
  return SetupGcCandidate{std::move(*id), std::move(*name), std::move(*gen)};
}

// The caller has to pass two statements built from one predicate, plus the number of workspace
// placeholders in it. Whether an after id is given decides which of the two runs.
Result<Page<SetupGcCandidate, std::string>> candidate_page(sq::Connection& c, std::string_view first,
                                                           std::string_view after_sql, std::string_view workspace,
                                                           const std::optional<std::string>& after,
                                                           std::uint32_t limit,
                                                           std::size_t binds = kWorkspaceBinds) {
  // The parentheses ask for that many copies of the workspace. For a setup page of workspace W
  // resumed after id X the list becomes W, W, W, W, X, with the limit handed over separately.
  std::vector<sq::Value> p(binds, s(workspace));
  if (after) p.emplace_back(*after);
  // The key taken from a row must be the column the SQL sorts and resumes by, or following pages
  // would skip or repeat rows.
  return support::keyset_page<SetupGcCandidate, std::string>(c, after ? after_sql : first, std::move(p), limit,
                                                             candidate_row,
                                                             [](const SetupGcCandidate& x) { return x.id; });
}

// The workspace comes first among the text arguments but is bound last. They all share one type,
// so a swapped pair would compile and merely match nothing.
Result<bool> check(sq::Reader on, std::string_view sql, std::string_view workspace, std::string_view id,
                   std::string_view name, std::string_view generation, std::size_t binds = kWorkspaceBinds) {
  std::vector<sq::Value> p{s(id), s(name), s(generation)};
  p.insert(p.end(), binds, s(workspace));
  return support::exists(on, sql, std::move(p), kCheckMaxBytes);
}

// Each count of the workspace into the field beside it.
template <std::size_t N>
Result<void> read_counts(sq::Connection& c, const std::string_view (&counts)[N], std::uint64_t* const (&fields)[N],
                         std::string_view workspace, std::string_view bad_text) {
  // Both arrays share N, so a count without a field fails to compile, but a wrong order does not.
  // Fields are written as the loop goes; after a failure the earlier ones are already set, and
  // both callers drop the whole preview.
  for (std::size_t i = 0; i < N; ++i) {
    auto n = support::count(c, counts[i], {s(workspace)}, kCountMaxBytes, bad_text);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return {};
}

// The candidate a re-check confirmed, none where it no longer qualifies, or
// the check's failure.
Result<std::optional<SetupGcCandidate>> as_candidate(const Result<bool>& yes, std::string_view id,
                                                     std::string_view name, std::string_view generation) {
  // A failed query and a "no" stay apart: the first is passed on as an error, the second becomes
  // an empty optional.
  if (!yes) return std::unexpected(yes.error());
  if (!*yes) return std::nullopt;
  // The caller's own values can be returned without reading the row, because the statement only
  // matched where id, name and generation were equal to them.
  return SetupGcCandidate{s(id), s(name), s(generation)};
}

}  // namespace

namespace gc_query {

// Overrides the default number of workspaces, which would leave the image branch's placeholder
// without a value.
Result<bool> setup_gc_candidate_exists(sq::Reader on, std::string_view w, std::string_view id, std::string_view n,
                                       std::string_view g) {
  return check(on, kSetupGcCandidate, w, id, n, g, kSetupGcWorkspaceBinds);
}
Result<bool> manifest_volume_gc_candidate_exists(sq::Reader on, std::string_view w, std::string_view id,
                                                 std::string_view n, std::string_view g) {
  return check(on, kVolumeGcCandidate, w, id, n, g);
}
Result<bool> manifest_volume_release_candidate_exists(sq::Reader on, std::string_view w, std::string_view id,
                                                      std::string_view n, std::string_view g) {
  return check(on, kVolumeReleaseCandidate, w, id, n, g);
}
Result<bool> setup_missing_repair_candidate_exists(sq::Reader on, std::string_view w, std::string_view id,
                                                   std::string_view n, std::string_view g, std::string_view state) {
  // Eleven values in the order of the placeholders: the resource's identity, workspace and state,
  // then workspace, generation and state for the use that must exist, and the same three again for
  // the use that must not.
  return support::exists(on, kMissingRepairCandidate,
                         {s(id), s(n), s(g), s(w), s(state), s(w), s(g), s(state), s(w), s(g), s(state)},
                         kCheckMaxBytes);
}

}  // namespace gc_query

// Only reads. The page moves on with the after id, while the counts cover the whole workspace and
// are the same kind of total on every page.
Result<SetupGcPreview> Registry::setup_gc_preview(std::string_view workspace, const std::optional<std::string>& after,
                                                  std::uint32_t limit) {
  SetupGcPreview out;
  auto page = candidate_page(conn_, kSetupGcFirst, kSetupGcAfter, workspace, after, limit, kSetupGcWorkspaceBinds);
  if (!page) return std::unexpected(page.error());
  out.page = std::move(*page);
  // Paired by position with kSetupCounts; swapping two entries would put numbers under the wrong
  // heading without any error.
  std::uint64_t* const fields[] = {&out.protected_not_retired, &out.protected_ambiguous_use, &out.protected_lease,
                                   &out.protected_session, &out.excluded_unmanaged};
  if (auto r = read_counts(conn_, kSetupCounts, fields, workspace, "setup gc count"); !r)
    return std::unexpected(r.error());
  return out;
}

// The answer holds for the moment of the query only. Deletion repeats the same test inside its
// transaction through finalize_setup_gc_candidate.
Result<std::optional<SetupGcCandidate>> Registry::setup_gc_candidate(std::string_view w, std::string_view id,
                                                                     std::string_view n, std::string_view g) {
  return as_candidate(gc_query::setup_gc_candidate_exists(conn_, w, id, n, g), id, n, g);
}

Result<ManifestVolumeGcPreview> Registry::manifest_volume_gc_preview(std::string_view workspace,
                                                                     const std::optional<std::string>& after,
                                                                     std::uint32_t limit) {
  ManifestVolumeGcPreview out;
  auto page = candidate_page(conn_, kVolumeGcFirst, kVolumeGcAfter, workspace, after, limit);
  if (!page) return std::unexpected(page.error());
  out.page = std::move(*page);
  // Paired by position with kVolumeCounts, where policy comes second and intent sixth.
  std::uint64_t* const fields[] = {&out.protected_not_retired, &out.protected_policy,  &out.protected_ambiguous_use,
                                   &out.protected_lease,       &out.protected_session, &out.protected_intent,
                                   &out.excluded_unmanaged};
  if (auto r = read_counts(conn_, kVolumeCounts, fields, workspace, "manifest volume gc count"); !r)
    return std::unexpected(r.error());
  return out;
}

Result<std::optional<ManifestVolumeGcCandidate>> Registry::manifest_volume_gc_candidate(std::string_view w,
                                                                                       std::string_view id,
                                                                                       std::string_view n,
                                                                                       std::string_view g) {
  return as_candidate(gc_query::manifest_volume_gc_candidate_exists(conn_, w, id, n, g), id, n, g);
}

// Lists what an explicit release could take. There are no protection counts, so a volume that is
// missing from the page comes without a reason.
Result<Page<ManifestVolumeGcCandidate, std::string>> Registry::manifest_volume_release_preview(
    std::string_view workspace, const std::optional<std::string>& after, std::uint32_t limit) {
  return candidate_page(conn_, kVolumeReleaseFirst, kVolumeReleaseAfter, workspace, after, limit);
}

Result<std::optional<ManifestVolumeGcCandidate>> Registry::manifest_volume_release_candidate(std::string_view w,
                                                                                            std::string_view id,
                                                                                            std::string_view n,
                                                                                            std::string_view g) {
  return as_candidate(gc_query::manifest_volume_release_candidate_exists(conn_, w, id, n, g), id, n, g);
}

// The state is fixed to active, so a container that has already been repaired gives false here.
// repair_missing_setup_container asks a second time with "retired" to tell that case from a
// container that never qualified.
Result<bool> Registry::setup_missing_repair_candidate(std::string_view w, std::string_view id, std::string_view n,
                                                      std::string_view g) {
  return gc_query::setup_missing_repair_candidate_exists(conn_, w, id, n, g, "active");
}

}  // namespace vorn_registry
