#pragma once
// The one doorway of the CI side to the engine ledger: ActRegistryCommand
// values sent to the registry actor, applied there one at a time (each write
// inside one BEGIN IMMEDIATE transaction), and the start-up recovery window
// that the actor keeps beside its Registry.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vorn_registry/act_records.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::ci::act_registry {

namespace vr = vorn_registry;

inline constexpr std::string_view kWindowSealed = "act startup recovery window sealed";
inline constexpr std::string_view kIntentMissing = "act startup intent missing";
inline constexpr std::string_view kStartupTime = "act startup time";
inline constexpr std::string_view kTerminalIntent = "act startup terminal intent";
inline constexpr std::string_view kNotOwned = "Act execution requires registered ownership";

struct StartupCleanup { std::string run_id; double at = 0; };
struct SealStartup {};
struct BeginEngine { vr::ActEngineIntent intent; };
struct RegisterEngine { std::string run_id; vr::ActEngineObservation observation; double at = 0; };
struct VerifyEngine { std::string run_id; vr::ActEngineObservation observation; };
struct ClaimExecution { vr::ActEngineIntent intent; vr::ActEngineObservation observation; std::string claim; double at = 0; };
struct ClaimSpare {
  std::string spare_run_id;
  vr::ActEngineObservation observation;
  std::string current_claim;
  std::string new_claim;
  vr::ActEngineBinding binding;
  double at = 0;
};
struct VerifyExecutionOwner { std::string run_id; vr::ActEngineObservation observation; std::string claim; };
struct RequestExecutionCleanup { std::string run_id; std::string claim; double at = 0; vr::ActRunOutcome outcome; };
struct RecoverEngine { std::string run_id; vr::ActEngineObservation observation; double at = 0; };
struct RecordExecution { std::string run_id; std::string claim; double at = 0; vr::ActRunOutcome outcome; };
struct RequestCleanup { std::string run_id; double at = 0; vr::ActRunOutcome outcome; };
struct AuthorizeCleanup { std::string run_id; vr::ActEngineObservation observation; };
struct FinalizeCleanup { std::string run_id; vr::ActEngineRemovalProof proof; double at = 0; };
struct RecoveryPage { std::optional<std::string> cursor; std::uint64_t limit = 0; };
struct ReadEngine { std::string run_id; };

using ActRegistryCommand =
    std::variant<StartupCleanup, SealStartup, BeginEngine, RegisterEngine, VerifyEngine, ClaimExecution, ClaimSpare,
                 VerifyExecutionOwner, RequestExecutionCleanup, RecoverEngine, RecordExecution, RequestCleanup,
                 AuthorizeCleanup, FinalizeCleanup, RecoveryPage, ReadEngine>;

using RecordBox = std::unique_ptr<vr::ActEngineRecord>;
struct Done {};
struct CleanupAuthorized { RecordBox record; };
struct Verified { RecordBox record; };
struct Claimed { RecordBox record; };
struct Page { std::unique_ptr<vr::ActEngineRecoveryPage> page; };
struct Engine { RecordBox record; };  // null when the run has no record

using ActRegistryReply = std::variant<Done, CleanupAuthorized, Verified, Claimed, Page, Engine>;

// Carries one command out on the writer registry; `window` is the start-up
// recovery window, read and written. Consumes the command.
[[nodiscard]] vr::Result<ActRegistryReply> apply(vr::Registry& registry, ActRegistryCommand command, bool& window);

// Sends the command to the registry actor and waits for its reply (no time
// limit of its own): ActorClosed when the actor is gone, the Registry error
// when the ledger refused.
registry_api::Async<registry_api::Reply<ActRegistryReply>> act_registry(const registry_api::RegistryActor& actor,
                                                                        ActRegistryCommand command);

// The engine ledger as the recovery passes reach it: one command in, one
// reply out. The daemon's is the registry actor (`act_registry` above); any
// other answerer must keep the same contract, and the passes check each
// reply's kind rather than trust it.
class Ledger {
 public:
  using Answer = std::function<registry_api::Async<registry_api::Reply<ActRegistryReply>>(ActRegistryCommand)>;
  Ledger(registry_api::RegistryActor actor)  // NOLINT(google-explicit-constructor): the actor is the usual ledger
      : answer_([actor = std::move(actor)](ActRegistryCommand c) { return act_registry(actor, std::move(c)); }) {}
  explicit Ledger(Answer answer) : answer_(std::move(answer)) {}
  registry_api::Async<registry_api::Reply<ActRegistryReply>> operator()(ActRegistryCommand command) const {
    return answer_(std::move(command));
  }

 private:
  Answer answer_;
};

}  // namespace vorn_service::ci::act_registry
