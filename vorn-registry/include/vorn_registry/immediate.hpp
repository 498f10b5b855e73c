#pragma once
// The registry's write transaction: every change happens inside one
// Immediate (BEGIN IMMEDIATE on the writer's connection) and lands at its
// commit, or not at all when it is dropped. A failed statement rolls the
// whole transaction back at once; the caller then drops it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosket_api/sqlite.hpp"
#include "vorn_registry/act_records.hpp"
#include "vorn_registry/error.hpp"
#include "vorn_registry/rows.hpp"

namespace vorn_registry {

struct SetupDoneResult {
  std::uint64_t uses_completed = 0;
  std::uint64_t resources_completed = 0;
  bool operator==(const SetupDoneResult&) const = default;
};

enum class SetupMissingRepairOutcome { Repaired, AlreadyRepaired, NotCandidate };

// The evidence that one active resource of an imported legacy registry
// exists in Docker: its registry id and the engine's id of the object.
struct ReconciliationProof {
  std::string resource_id;
  std::string engine_id;
};

// Limits of the reconciliation's reads and proofs.
inline constexpr std::uint64_t kReconciliationMaxResources = 10000;
inline constexpr std::size_t kMaxEngineIdBytes = 1024;

class Registry;

class Immediate {
 public:
  Immediate(Immediate&&) noexcept = default;
  Immediate(const Immediate&) = delete;

  [[nodiscard]] Result<void> commit() &&;

  // Records.
  [[nodiscard]] Result<void> append_event(std::string_view kind, std::string_view detail, double at);
  [[nodiscard]] Result<void> put_event_with_id(const Event& event);
  // Fails with ResourceIdentityConflict when (kind, name) is recorded under
  // another id; the creation time of an existing row stays.
  [[nodiscard]] Result<void> put_resource(const Resource& resource);
  [[nodiscard]] Result<void> put_resource_use(const ResourceUse& use);
  [[nodiscard]] Result<void> put_generation(const Generation& generation);
  [[nodiscard]] Result<void> put_lease(const Lease& lease);
  [[nodiscard]] Result<void> put_execution_session(const ExecutionSession& session);
  [[nodiscard]] Result<void> delete_execution_session(std::string_view id);
  [[nodiscard]] Result<void> put_volume_creation_intent(const VolumeCreationIntent& intent);
  [[nodiscard]] Result<void> delete_volume_creation_intent(std::string_view name);
  // The identity keys ("schema_version", "registry_id",
  // "migration.reconciliation_required") are refused.
  [[nodiscard]] Result<void> set_meta(std::string_view key, std::string_view value);

  // Life-cycle changes.
  [[nodiscard]] Result<SetupDoneResult> complete_setup_workspace(std::string_view workspace, double at);
  [[nodiscard]] Result<bool> finalize_setup_gc_candidate(std::string_view workspace, std::string_view id, double at,
                                           std::string_view name, std::string_view generation,
                                           std::string_view event_kind);
  [[nodiscard]] Result<bool> confirm_setup_retired_container_stopped(std::string_view workspace, std::string_view id, double at,
                                                       std::string_view name, std::string_view generation);
  [[nodiscard]] Result<bool> finalize_manifest_volume_gc_candidate(std::string_view workspace, std::string_view id, double at,
                                                     std::string_view name, std::string_view generation,
                                                     std::string_view event_kind);
  [[nodiscard]] Result<bool> finalize_manifest_volume_release_candidate(std::string_view workspace, std::string_view id, double at,
                                                          std::string_view name, std::string_view generation,
                                                          std::string_view event_kind);
  [[nodiscard]] Result<SetupMissingRepairOutcome> repair_missing_setup_container(std::string_view workspace, std::string_view id,
                                                                   double at, std::string_view name,
                                                                   std::string_view generation);
  [[nodiscard]] Result<void> retire_prior_setup_container_generations(std::string_view workspace, std::string_view stack,
                                                        std::string_view keep_generation);
  [[nodiscard]] Result<void> retire_prior_manifest_container_generations(std::string_view workspace, std::string_view stack,
                                                           std::string_view keep_generation);
  // A name given twice is kept once.
  [[nodiscard]] Result<void> retire_prior_manifest_warm_spec_volume_generations(std::string_view workspace,
                                                                  std::string_view stack,
                                                                  const std::vector<std::string>& keep_names);

  // Records one proof per active resource (and exactly those), refuses
  // while leases, sessions or intents are recorded, writes the outcome
  // events and clears the pending-reconciliation flag. No resource changes.
  [[nodiscard]] Result<void> complete_python_v4_reconciliation(const std::vector<ReconciliationProof>& proofs, double at);

  // The act engine ledger (act_ledger.cpp): each write appends one record.
  [[nodiscard]] Result<std::optional<ActEngineRecord>> act_record(std::string_view run_id);
  [[nodiscard]] Result<void> store_act_record(const ActEngineRecord& record);
  [[nodiscard]] Result<void> begin_act_engine(const ActEngineIntent& intent);
  [[nodiscard]] Result<ActEngineRecord> verify_act_engine(std::string_view run_id, const ActEngineObservation& observed);
  [[nodiscard]] Result<void> register_act_engine(std::string_view run_id, const ActEngineObservation& observed, double at);
  [[nodiscard]] Result<void> recover_act_engine(std::string_view run_id, const ActEngineObservation& observed, double at);
  [[nodiscard]] Result<ActEngineRecord> claim_act_execution(const ActEngineIntent& intent, const ActEngineObservation& observed,
                                              std::string_view claim, double at);
  [[nodiscard]] Result<void> record_act_execution(std::string_view run_id, std::string_view claim, double at,
                                    ActRunOutcome outcome);
  [[nodiscard]] Result<ActEngineRecord> verify_act_execution_owner(std::string_view run_id, const ActEngineObservation& observed,
                                                     std::string_view claim);
  [[nodiscard]] Result<void> request_act_cleanup(std::string_view run_id, ActRunOutcome outcome, double at);
  [[nodiscard]] Result<void> request_act_execution_cleanup(std::string_view run_id, std::string_view claim, double at,
                                             ActRunOutcome outcome);
  [[nodiscard]] Result<ActEngineRecord> authorize_act_cleanup(std::string_view run_id, const ActEngineObservation& observed);
  [[nodiscard]] Result<void> check_act_retirement(const ActEngineRecord& record);
  [[nodiscard]] Result<void> finalize_act_cleanup(std::string_view run_id, const ActEngineRemovalProof& proof, double at);
  // Moves a spare engine's claim to the run that takes it over.
  [[nodiscard]] Result<ActEngineRecord> claim_act_spare(std::string_view run_id, const ActEngineObservation& observed,
                                          std::string_view current_claim, std::string_view new_claim,
                                          const ActEngineBinding& binding, double at);

  // Raw access for the modules of this library that write beside the
  // records (act engine ledger, legacy import).
  hosket_api::sqlite::Transaction& transaction() { return tx_; }

 private:
  friend class Registry;
  [[nodiscard]] Result<ActEngineRecord> load_act_record(std::string_view run_id);
  [[nodiscard]] Result<void> register_act_identity(std::string_view run_id, const ActEngineObservation& observed, bool recovery,
                                     double at);
  [[nodiscard]] Result<void> request_act_cleanup_inner(std::string_view run_id, std::optional<std::string_view> claim, double at,
                                         ActRunOutcome outcome);
  explicit Immediate(hosket_api::sqlite::Transaction tx) : tx_(std::move(tx)) {}
  [[nodiscard]] Result<std::uint64_t> exec(std::string_view sql, std::vector<hosket_api::sqlite::Value> params);
  // Runs the statement that retires the uses, then the one that retires the
  // resources, of the stack's containers from generations other than `g`;
  // both take the same parameters.
  [[nodiscard]] Result<void> retire_prior_containers(std::string_view uses_sql, std::string_view resources_sql,
                                                     std::string_view w, std::string_view stack, std::string_view g);
  // exec for its error only: the count of changed rows is dropped.
  [[nodiscard]] Result<void> run(std::string_view sql, std::vector<hosket_api::sqlite::Value> params);
  hosket_api::sqlite::Transaction tx_;
};

namespace gc_query {

// Existence checks, run on the writer's connection or inside an Immediate.
[[nodiscard]] Result<bool> setup_gc_candidate_exists(hosket_api::sqlite::Reader on, std::string_view workspace,
                                                     std::string_view id, std::string_view name,
                                                     std::string_view generation);
[[nodiscard]] Result<bool> manifest_volume_gc_candidate_exists(hosket_api::sqlite::Reader on,
                                                               std::string_view workspace, std::string_view id,
                                                               std::string_view name, std::string_view generation);
[[nodiscard]] Result<bool> manifest_volume_release_candidate_exists(hosket_api::sqlite::Reader on,
                                                                    std::string_view workspace, std::string_view id,
                                                                    std::string_view name,
                                                                    std::string_view generation);
[[nodiscard]] Result<bool> setup_missing_repair_candidate_exists(hosket_api::sqlite::Reader on,
                                                                 std::string_view workspace, std::string_view id,
                                                                 std::string_view name, std::string_view generation,
                                                                 std::string_view state);

}  // namespace gc_query
}  // namespace vorn_registry
