#pragma once
// The client side of a CI run before anything is sent: the workspace resolved
// into a run (provider, workflow, trigger, mode, base), the plan that shows
// what a submission would run, and who is asking. Every refusal is a CI error
// of code "refused" with the same text the daemon would give, so a doomed run
// is turned away before it pays for a snapshot. Nothing here writes anything;
// git runs through the bounded runner.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_service/ci/base_ref.hpp"
#include "vorn_service/ci/params.hpp"
#include "vorn_service/ci/provider.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/snapshot.hpp"
#include "vorn_service/ci/submit.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_service::ci::client {

inline constexpr std::string_view kDefaultEngine = "act";
// How much of an actor the environment may supply, in characters.
inline constexpr std::size_t kMaxActorChars = 200;
inline constexpr std::size_t kMaxSessionChars = 100;

// A client's request for a run, as the front ends fill it.
struct SubmitOptions {
  std::filesystem::path workspace;
  std::optional<provider::Provider> provider;
  std::optional<std::string> engine;  // absent: "act"
  std::optional<std::string> workflow;
  std::optional<std::string> job;
  std::optional<provider::Trigger> trigger;  // absent: push
  std::optional<provider::Mode> mode;        // absent: minimal
  std::optional<std::string> actor;          // absent: detect_actor()
  std::optional<std::string> sha;            // the commit the requester expects
  std::optional<std::uint64_t> pr_number;
  std::optional<std::uint64_t> timeout_secs;
  std::vector<std::string> secrets;
  params::RunParams params;
};

// A workspace resolved for a run.
struct Resolved {
  snapshot::Head head;
  std::string workflow;  // relative to the workspace, "/" separators
  std::optional<snapshot::base::BaseRef> base;  // pr runs only, when the workspace has one
  provider::Provider provider = provider::Provider::GitHub;
  provider::Mode mode = provider::Mode::Minimal;
  provider::Trigger trigger = provider::Trigger::Push;
};

// Reads the workspace and checks the run; the first broken rule refuses it.
// These are the rules of a run as such, which a plan applies too.
[[nodiscard]] std::expected<Resolved, vorn_service::Error> resolve(const SubmitOptions& options);

// Every check of the daemon's submission that needs no snapshot (engine,
// job, actor, secrets, workflow form, commit form), with the daemon's texts:
// a submission it would refuse is turned away before the copy is paid for.
// A plan does not apply them: it has no submission.
[[nodiscard]] std::expected<void, vorn_service::Error> check_submission(const SubmitOptions& options,
                                                                       const Resolved& resolved);

// The resolution plus the event act would receive. Never snapshots: for a
// dirty tree the event names the HEAD commit.
[[nodiscard]] std::expected<reply::Plan, vorn_service::Error> plan(const SubmitOptions& options);

// VORN_CI_ACTOR (trimmed, first 200 characters), else an agent session id
// ("agent:" and its first 100 characters), else "agent:claude" when an agent
// marks its shell, else "human". Reads the environment at every call.
[[nodiscard]] std::string detect_actor();

// The submission of a resolved run once its snapshot is staged under
// `staging`.
[[nodiscard]] wire::SubmitRequest submission(const SubmitOptions& options, const Resolved& resolved,
                                             std::string actor, const snapshot::SnapshotReceipt& receipt,
                                             std::string staging);

}  // namespace vorn_service::ci::client
