#include "vorn_service/ci/client.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "vorn_base/text.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_service/ci/literal.hpp"
#include "vorn_service/ci/yaml_edit.hpp"
#include "vorn_service/ci/workflow.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::ci::client {
namespace {

using provider::Mode;
using provider::Provider;
using provider::Trigger;

// The staging identifier and tree digest that stand in for the snapshot's
// facts while the daemon's checks run before any snapshot exists.
constexpr std::string_view kPendingStaging = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view kPendingDigest = "0000000000000000000000000000000000000000000000000000000000000000";

vorn_service::Error refused(std::string message) { return wire::CiError::refused(std::move(message)).into_error(); }

// The value of a variable that is set and valid UTF-8.
std::optional<std::string_view> unicode_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !vorn_service::wire::valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::string detect_actor() {
  if (auto actor = unicode_variable("VORN_CI_ACTOR")) {
    const auto trimmed = yaml::trim(*actor);
    if (!trimmed.empty()) return std::string(vorn_base::first_chars(trimmed, kMaxActorChars));
  }
  for (const char* name : {"CLAUDE_SESSION_ID", "VLEP_SESSION_ID", "CODEX_SESSION_ID"}) {
    auto session = unicode_variable(name);
    if (session && !session->empty()) return fmt::format("agent:{}", vorn_base::first_chars(*session, kMaxSessionChars));
  }
  if (std::getenv("CLAUDECODE") != nullptr || std::getenv("VLEP") != nullptr) return "agent:claude";
  return "human";
}

wire::SubmitRequest submission(const SubmitOptions& options, const Resolved& resolved, std::string actor,
                               const snapshot::SnapshotReceipt& receipt, std::string staging) {
  wire::SubmitRequest s;
  s.staging = std::move(staging);
  s.workspace = vorn_base::lossy_utf8(resolved.head.root.native());
  s.provider = resolved.provider;
  s.engine = options.engine.value_or(std::string(kDefaultEngine));
  s.workflow = resolved.workflow;
  s.job = options.job;
  s.trigger = resolved.trigger;
  s.mode = resolved.mode;
  s.actor = std::move(actor);
  s.sha = receipt.sha;
  s.branch = receipt.branch;
  s.tree_digest = receipt.tree_digest;
  s.dirty = receipt.dirty;
  s.commit = receipt.commit;
  s.base = resolved.base;
  s.origin = receipt.origin;
  s.pr_number = options.pr_number;
  s.timeout_secs = options.timeout_secs;
  s.secrets = options.secrets;
  s.params = options.params;
  return s;
}

std::expected<Resolved, vorn_service::Error> resolve(const SubmitOptions& options) {
  auto head = snapshot::head(options.workspace);
  if (!head) {
    // A path that does not lead to a directory is named with the system's
    // reason; git's own refusals already say what they are about.
    std::error_code ec;
    if (!std::filesystem::is_directory(options.workspace, ec))
      return std::unexpected(refused(fmt::format("workspace {}: {}",
                                                 quote_echo(vorn_base::lossy_utf8(options.workspace.native())),
                                                 head.error().text())));
    return std::unexpected(refused(head.error().text()));
  }
  const auto& root = head->root;
  auto provider = provider::detect(root, options.provider);
  if (!provider) return std::unexpected(refused(std::move(provider.error())));
  if (*provider == Provider::GitLab)
    return std::unexpected(refused("only the GitHub provider is supported so far (GitLab is planned)"));
  if (options.sha && !yaml::ascii_iequal(*options.sha, head->sha))
    return std::unexpected(refused(fmt::format("--sha {} is not the workspace HEAD ({})", *options.sha, head->sha)));
  const Trigger trigger = options.trigger.value_or(Trigger::Push);
  const Mode mode = options.mode.value_or(Mode::Minimal);
  if (auto ok = provider::validate(trigger, mode, head->dirty); !ok) return std::unexpected(refused(std::move(ok.error())));
  if (auto ok = options.params.validate(trigger); !ok) return std::unexpected(refused(std::move(ok.error())));
  std::optional<snapshot::base::BaseRef> base;
  if (trigger == Trigger::Pr) base = snapshot::base::BaseRef::of_workspace(root);
  auto workflow = provider::github_workflow(root, options.workflow);
  if (!workflow) return std::unexpected(refused(std::move(workflow.error())));
  // The daemon takes only the workflow paths `valid_workflow` accepts: a plan
  // for one it would refuse shows a run that cannot be had.
  if (!wire::valid_workflow(*workflow)) return std::unexpected(refused(std::string(wire::kWorkflowRefused)));
  // The snapshot copies regular files only: a named pipe (or a device, or a
  // directory) as the workflow would give a run whose workflow is missing.
  std::error_code kind;
  if (!std::filesystem::is_regular_file(root / *workflow, kind))
    return std::unexpected(refused(fmt::format("workflow {} is not a regular file", quote_echo(*workflow))));
  // A job the workflow does not declare would build an engine for a run in
  // which no job runs: refused here, naming the jobs there are.
  if (options.job) {
    const auto declared = workflow::declared(root, *workflow);
    if (!declared.steps.empty() && !declared.steps.contains(*options.job)) {
      std::string jobs;
      for (const auto& [id, steps] : declared.steps) jobs += (jobs.empty() ? "" : ", ") + quote_echo(id);
      return std::unexpected(refused(fmt::format("workflow {} declares no job {}; its jobs: {}", quote_echo(*workflow),
                                                 quote_echo(*options.job), jobs)));
    }
  }
  return Resolved{std::move(*head), std::move(*workflow), std::move(base), Provider::GitHub, mode, trigger};
}

std::expected<void, vorn_service::Error> check_submission(const SubmitOptions& options, const Resolved& resolved) {
  // The daemon's own checks of the submission, on what is known before the
  // snapshot: a run it would refuse must not pay for a full copy first.
  snapshot::SnapshotReceipt pending;
  pending.sha = resolved.head.sha;
  pending.branch = resolved.head.branch;
  pending.tree_digest = std::string(kPendingDigest);
  pending.dirty = resolved.head.dirty;
  const auto request = submission(options, resolved, options.actor ? *options.actor : detect_actor(), pending,
                                  std::string(kPendingStaging));
  if (auto ok = request.validate(); !ok) return std::unexpected(std::move(ok.error()).into_error());
  return {};
}

std::expected<reply::Plan, vorn_service::Error> plan(const SubmitOptions& options) {
  auto resolved = resolve(options);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto& head = resolved->head;
  reply::Plan p;
  p.workspace = head.root;
  p.provider = resolved->provider;
  p.engine = options.engine.value_or(std::string(kDefaultEngine));
  p.workflow = resolved->workflow;
  p.job = options.job;
  p.trigger = resolved->trigger;
  p.mode = resolved->mode;
  // The origin the snapshot hands the daemon, without credentials or query:
  // the plan names the repository the run will name, and shows no secret.
  std::optional<std::string> origin;
  if (head.origin) origin = snapshot::public_origin(*head.origin);
  p.repository = provider::repository(origin);
  auto [event, payload] = provider::github_event(resolved->trigger, resolved->mode, head.sha, head.branch,
                                                 resolved->base, p.repository, options.pr_number.value_or(1),
                                                 options.params.inputs);
  p.event = std::move(event);
  p.payload = std::move(payload);
  p.sha = head.sha;
  p.branch = head.branch;
  p.dirty = head.dirty;
  p.actor = options.actor ? *options.actor : detect_actor();
  p.params = options.params;
  return p;
}

}  // namespace vorn_service::ci::client
