/*
 * Reconciles the rows of an existing registry with the live objects an executor reports. Both
 * entry points load the registry id and five tables into memory, then inspect one object for each
 * active row with unambiguous uses and sort the findings into verified rows and refusals. The
 * preview stops at that report. The apply goes on to hand the collected proofs to one transaction,
 * but only when there is no refusal at all, so a single doubtful row keeps the whole registry as
 * it was.
 */
#include "vorn_service/python_v4.hpp"

#include <algorithm>
#include <utility>

#include "vorn_base/try.hpp"
#include "vorn_core/resource_labels.hpp"
#include "vorn_registry/registry.hpp"

namespace vorn_service::python_v4 {

namespace reg = vorn_registry;

namespace {

struct Imported {
  std::string registry_id;
  std::vector<reg::Resource> resources;
  std::vector<reg::ResourceUse> uses;
  std::vector<reg::Lease> leases;
  std::vector<reg::ExecutionSession> sessions;
  std::vector<reg::VolumeCreationIntent> intents;
};

// Findings of one pass. Refusals are texts for the report; proofs stay internal and pair each
// verified row with the id of the object seen for it.
struct Collected {
  std::vector<std::string> verified;
  std::vector<std::string> refusals;
  std::vector<reg::ReconciliationProof> proofs;
};

// Every row of one table, page by page, into `out`; more than kMaxTableRows
// rows is the table's Protocol error.
template <class Page, class Read>
std::expected<void, Error> read_table(std::vector<typename decltype(Page::items)::value_type>& out, Read read,
                                      std::string_view too_many) {
  std::optional<typename decltype(Page::next)::value_type> after;
  for (;;) {
    auto page = read(after);
    if (!page) return std::unexpected(Error::registry(std::move(page.error())));
    for (auto& item : page->items) out.push_back(std::move(item));
    if (!page->next) return {};
    // Tested only when a further page is announced, so a table that ends exactly at kMaxTableRows
    // is still accepted.
    if (out.size() >= kMaxTableRows) return std::unexpected(Error::protocol(too_many));
    after = std::move(page->next);
  }
}

std::expected<Imported, Error> read_imported(reg::TableReads& db) {
  Imported in;
  auto id = db.registry_id();
  if (!id) return std::unexpected(Error::registry(std::move(id.error())));
  in.registry_id = std::move(*id);

  VORN_CHECK(read_table<reg::ResourcePage>(
      in.resources, [&](const auto& after) { return db.resources(after, kReadPageRows); }, kTooManyResources));
  VORN_CHECK(read_table<reg::ResourceUsePage>(
      in.uses, [&](const auto& after) { return db.resource_uses(after, kReadPageRows); }, kTooManyUses));
  VORN_CHECK(read_table<reg::LeasePage>(
      in.leases, [&](const auto& after) { return db.leases(after, kReadPageRows); }, kTooManyLeases));
  VORN_CHECK(read_table<reg::SessionPage>(
      in.sessions, [&](const auto& after) { return db.execution_sessions(after, kReadPageRows); },
      kTooManySessions));
  VORN_CHECK(read_table<reg::IntentPage>(
      in.intents, [&](const auto& after) { return db.volume_creation_intents(after, kReadPageRows); },
      kTooManyIntents));
  return in;
}

// The uses tie the row to one place: at least one, all active, all of the
// row's stack and generation and, unless the row is machine-wide, of its
// workspace.
bool uses_unambiguous(const reg::Resource& row, const std::vector<reg::ResourceUse>& uses) {
  bool any = false;
  for (const auto& u : uses) {
    if (u.resource_id != row.id) continue;
    any = true;
    if (u.state != reg::ResourceState::Active || u.stack != row.stack || u.generation != row.generation) return false;
    if (row.scope != reg::ResourceScope::Machine && u.workspace != row.workspace) return false;
  }
  // A row that no use mentions is refused as well, since nothing ties it to a place.
  return any;
}

// Compares the object's labels with the row field by field. Kind, scope and retention have
// separate enum types on the two sides, so they are compared by their words, which must therefore
// stay spelled alike in both libraries.
bool labels_match(const reg::Resource& row, const std::map<std::string, std::string>& labels,
                  std::string_view registry_id) {
  auto parsed = vorn_core::ResourceLabels::parse(labels);
  if (!parsed || !parsed->is_owned_by(registry_id)) return false;
  const auto& l = *parsed;
  // A row always records a retention; an object without one never matches.
  return l.retention() && vorn_core::resource_kind_name(l.kind()) == reg::word(row.kind) &&
         l.stack() == row.stack && l.generation() == row.generation &&
         vorn_core::resource_scope_name(l.scope()) == reg::word(row.scope) && l.workspace() == row.workspace &&
         vorn_core::retention_name(*l.retention()) == reg::word(row.retention);
}

// Each active row ends as either one verified id with its proof or one refusal, the first test
// that fails giving the reason; rows in other states are passed over. Leases and sessions add one
// refusal per table however many rows there are, while intents add one each.
Collected collect(const Imported& in, PythonV4ReconcileExecutor& executor) {
  Collected out;
  if (!in.leases.empty()) out.refusals.emplace_back("legacy_leases_present");
  if (!in.sessions.empty()) out.refusals.emplace_back("legacy_sessions_present");
  for (const auto& intent : in.intents) out.refusals.push_back("creation_intent:" + intent.name);

  for (const auto& row : in.resources) {
    if (row.state != reg::ResourceState::Active) continue;
    if (!uses_unambiguous(row, in.uses)) {
      out.refusals.push_back("ambiguous_use:" + row.id);
      continue;
    }
    PythonV4Inspection seen = executor.inspect(row.kind, row.name);
    // Two layers: the outer one is empty when the inspection itself failed, the inner one when it
    // found no object. Both must be tested before the double dereference below.
    if (!seen) {
      out.refusals.push_back("inspect_error:" + row.id);
      continue;
    }
    if (!*seen) {
      out.refusals.push_back("missing:" + row.id);
      continue;
    }
    const PythonV4ObservedResource& obj = **seen;
    if (obj.id.empty() || obj.id.size() > kMaxObservedIdBytes || !observed_name_matches(row.kind, row.name, obj.name)) {
      out.refusals.push_back("identity_mismatch:" + row.id);
      continue;
    }
    if (!labels_match(row, obj.labels, in.registry_id)) {
      out.refusals.push_back("foreign_or_ambiguous_labels:" + row.id);
      continue;
    }
    out.verified.push_back(row.id);
    out.proofs.push_back(reg::ReconciliationProof{row.id, obj.id});
  }
  // Sorting makes the report independent of table order. Refusals sort by their whole text and so
  // group by reason: "ambiguous_use:b" comes before "missing:a".
  std::stable_sort(out.verified.begin(), out.verified.end());
  std::stable_sort(out.refusals.begin(), out.refusals.end());
  std::stable_sort(out.proofs.begin(), out.proofs.end(),
                   [](const auto& a, const auto& b) { return a.resource_id < b.resource_id; });
  return out;
}

PythonV4ReconciliationReport report_of(Collected c) {
  return PythonV4ReconciliationReport{std::move(c.verified), std::move(c.refusals)};
}

}  // namespace

bool observed_name_matches(reg::ResourceKind kind, std::string_view recorded, std::string_view observed) {
  switch (kind) {
    case reg::ResourceKind::Container:
      // Docker reports container names with a leading slash: recorded "web" matches "/web" (4 = 3
      // + 1) but not "web". The size test comes first and rules out an empty name, on which
      // front() would be undefined.
      return observed.size() == recorded.size() + 1 && observed.front() == '/' && observed.substr(1) == recorded;
    // No name matches a builder, so an active builder row can never be verified and always blocks
    // the apply.
    case reg::ResourceKind::Builder: return false;
    case reg::ResourceKind::Volume:
    case reg::ResourceKind::Image:
    case reg::ResourceKind::Network: return observed == recorded;
  }
  return false;
}

std::expected<PythonV4ReconciliationReport, Error> preview_python_v4_reconciliation(
    const std::filesystem::path& registry, PythonV4ReconcileExecutor& executor) {
  auto db = reg::Registry::open_reconciliation_preview_inner(registry);
  if (!db) return std::unexpected(Error::registry(std::move(db.error())));
  auto imported = read_imported(*db);
  if (!imported) return std::unexpected(std::move(imported.error()));
  return report_of(collect(*imported, executor));
}

std::expected<PythonV4ReconciliationReport, Error> apply_python_v4_reconciliation(
    const std::filesystem::path& registry, PythonV4ReconcileExecutor& executor, double now) {
  auto db = reg::Registry::open_reconciliation_writer(registry);
  if (!db) return std::unexpected(Error::registry(std::move(db.error())));
  auto imported = read_imported(*db);
  if (!imported) return std::unexpected(std::move(imported.error()));
  Collected c = collect(*imported, executor);
  // Refusals come back as an ordinary report, not as an error, before any transaction is begun.
  if (!c.refusals.empty()) return report_of(std::move(c));
  auto tx = db->begin_immediate();
  if (!tx) return std::unexpected(Error::registry(std::move(tx.error())));
  if (auto done = tx->complete_python_v4_reconciliation(c.proofs, now); !done)
    return std::unexpected(Error::registry(std::move(done.error())));
  if (auto committed = std::move(*tx).commit(); !committed)
    return std::unexpected(Error::registry(std::move(committed.error())));
  // Built last because report_of consumes the findings, whose proofs the transaction still needed.
  // A report without refusals from here means the commit succeeded; from the preview it means only
  // that nothing stood in the way.
  return report_of(std::move(c));
}

}  // namespace vorn_service::python_v4
