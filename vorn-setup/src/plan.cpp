/*
 * Turns a setup request into a SetupPlan. The cache and the asset store are opened under the
 * request's state directory, the document is acquired through a transport, and the store
 * materializes it for the workspace; the plan is then filled from that result. The first step that
 * fails ends the work, and its error travels inside SetupPlanError, which holds either an
 * acquisition or a materialization error.
 */
#include "vorn_setup/plan.hpp"

#include <fmt/format.h>

namespace vorn_setup {

// Matches exact text only: a trailing slash or any other spelling gives nullopt.
std::optional<SetupHostDockerSocketSource> from_host_path(std::string_view path) {
  if (path == "/var/run/docker.sock") return SetupHostDockerSocketSource::VarRunDockerSock;
  if (path == "/run/docker.sock") return SetupHostDockerSocketSource::RunDockerSock;
  return std::nullopt;
}

std::string_view host_path(SetupHostDockerSocketSource source) {
  return source == SetupHostDockerSocketSource::RunDockerSock ? "/run/docker.sock" : "/var/run/docker.sock";
}

std::string SetupPlanError::message() const {
  if (const auto* a = std::get_if<SetupAcquireError>(&error_)) return fmt::format("setup acquisition: {}", a->message());
  return fmt::format("setup materialization: {}", std::get<SetupMaterializeError>(error_).message());
}

Async<std::expected<SetupPlan, SetupPlanError>> plan_setup(SetupPlanRequest request) {
  auto transport = HosketHttpTransport::create();
  if (!transport) co_return std::unexpected(SetupPlanError(transport.error()));
  // This refers into the local `transport`, so the planning must be awaited inside this coroutine;
  // handing the unawaited operation to the caller would leave it with a dangling reference.
  const SetupRemoteTransport& remote = **transport;
  auto planning = plan_setup_with_transport(std::move(request), remote);
  co_return co_await std::move(planning);
}

Async<std::expected<SetupPlan, SetupPlanError>> plan_setup_with_transport(SetupPlanRequest request,
                                                                          const SetupRemoteTransport& transport) {
  auto cache = SetupCache::under_state_dir(request.state_dir);
  if (!cache) co_return std::unexpected(SetupPlanError(cache.error()));
  auto store = SetupAssetStore::under_state_dir(request.state_dir);
  if (!store) co_return std::unexpected(SetupPlanError(store.error()));
  auto document = co_await acquire_setup_document(transport, *cache, request.config_locator, request.policy);
  if (!document) co_return std::unexpected(SetupPlanError(document.error()));
  auto materialized = store->materialize(*document, request.workspace);
  if (!materialized) co_return std::unexpected(SetupPlanError(materialized.error()));
  SetupPlan plan;
  plan.source_kind = materialized->provenance.source_kind;
  plan.content_sha256 = materialized->provenance.content_sha256;
  plan.schema_version = materialized->provenance.schema_version;
  plan.workspace = materialized->workspace;
  plan.asset_root = materialized->asset_root;
  // Names are copied out before the tasks are moved into the plan further down.
  for (const auto& [name, task] : materialized->tasks) plan.task_names.push_back(name);
  plan.app = std::move(materialized->app);
  plan.tasks = std::move(materialized->tasks);
  // The else branch relies on the source being one of two alternatives; std::get would throw for a
  // third.
  if (auto* pinned = std::get_if<MaterializedPinnedImage>(&materialized->source))
    plan.app_source = PlanPinnedImage{std::move(pinned->image)};
  else
    plan.app_source = PlanInlineDockerfile{std::get<MaterializedDockerfile>(materialized->source).dockerfile};
  co_return plan;
}

}  // namespace vorn_setup
