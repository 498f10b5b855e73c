/*
 * Closes a pending reconciliation on the open transaction of an Immediate. It checks the time, the
 * stored flag, the proofs against the active resources and three tables that must be empty, and
 * writes nothing until all of these pass. Events for the proved resources, the inactive ones and
 * the completion follow in that order. There is no commit here, so the changes last only once the
 * transaction is committed.
 */
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "registry_support.hpp"
#include "vorn_registry/immediate.hpp"

namespace vorn_registry {

namespace sq = hosket_api::sqlite;

namespace {

constexpr std::uint64_t kFlagMaxBytes = 64;
constexpr std::uint64_t kBlockerMaxBytes = 64;

Result<std::vector<std::string>> ids(sq::Transaction& tx, std::string_view sql) {
  auto rows = support::query(tx, sql, {}, kReconciliationMaxResources, kPageMaxBytes);
  if (!rows) return std::unexpected(rows.error());
  return support::first_texts(*rows);
}

// nlohmann::json keeps object keys sorted, so the text does not depend on argument order. dump()
// throws on strings that are not valid UTF-8, and that becomes nullopt.
std::optional<std::string> compact(std::string_view k1, std::string_view v1, std::string_view k2,
                                   std::string_view v2) {
  try {
    nlohmann::json j = nlohmann::json::object();
    j[std::string(k1)] = v1;
    j[std::string(k2)] = v2;
    return j.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Result<void> Immediate::complete_python_v4_reconciliation(const std::vector<ReconciliationProof>& proofs,
                                                          double at) {
  if (!std::isfinite(at)) return std::unexpected(Error::bad_row("reconciliation time"));
  auto flag = support::query(tx_, "SELECT value FROM meta WHERE key=?",
                             {std::string("migration.reconciliation_required")}, 2, kFlagMaxBytes);
  if (!flag) return std::unexpected(flag.error());
  if (flag->size() != 1 || flag->front().empty() || flag->front().front() != sq::Value(std::string("true")))
    return std::unexpected(Error::plain(ErrorKind::ReconciliationNotRequired));

  auto active = ids(tx_, "SELECT id FROM resources WHERE state='active' ORDER BY id");
  if (!active) return std::unexpected(active.error());
  const std::set<std::string> want(active->begin(), active->end());
  std::set<std::string> proved;
  bool engine_ids_ok = true;
  for (const auto& p : proofs) {
    proved.insert(p.resource_id);
    engine_ids_ok = engine_ids_ok && !p.engine_id.empty() && p.engine_id.size() <= kMaxEngineIdBytes;
  }
  // The proofs must name each active resource exactly once. With a and b active, proofs for a, a
  // and b give a set of two against three proofs and are refused, while a proof for a alone fails
  // the set comparison. No proofs pass when nothing is active.
  if (proved.size() != proofs.size() || proved != want || !engine_ids_ok)
    return std::unexpected(Error::bad_row("reconciliation proof set"));

  // A single row in one of these tables stops the reconciliation before its first event.
  for (std::string_view sql : {"SELECT 1 FROM leases LIMIT 1", "SELECT 1 FROM execution_sessions LIMIT 1",
                               "SELECT 1 FROM volume_creation_intents LIMIT 1"}) {
    auto blocked = support::exists(tx_, sql, {}, kBlockerMaxBytes);
    if (!blocked) return std::unexpected(blocked.error());
    if (*blocked) return std::unexpected(Error::bad_row("reconciliation blocker"));
  }

  for (const auto& p : proofs) {
    auto detail = compact("engine_id", p.engine_id, "resource_id", p.resource_id);
    if (!detail) return std::unexpected(Error::bad_row("reconciliation proof set"));
    if (auto e = append_event("migration.reconcile.verified", *detail, at); !e) return e;
  }
  auto inactive = ids(tx_, "SELECT id FROM resources WHERE state<>'active' ORDER BY id");
  if (!inactive) return std::unexpected(inactive.error());
  for (const auto& id : *inactive) {
    auto detail = compact("outcome", "inactive_retained", "resource_id", id);
    if (!detail) return std::unexpected(Error::bad_row("text"));
    if (auto e = append_event("migration.reconcile.explicit", *detail, at); !e) return e;
  }
  if (auto e = append_event("migration.reconcile.completed", "all_active_resources_verified", at); !e) return e;
  // The flag goes last, so a failed event returns with it still in place.
  auto del = exec("DELETE FROM meta WHERE key=?", {std::string("migration.reconciliation_required")});
  if (!del) return std::unexpected(del.error());
  return {};
}

}  // namespace vorn_registry
