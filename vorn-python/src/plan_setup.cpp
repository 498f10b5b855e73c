/*
 * Plans a setup in the calling process and blocks until the plan is ready, with failures of the
 * runtime, the planner or an interrupt all returned as text.
 */
#include "hosket_api/async_engine.hpp"
#include "vorn_native/checks.hpp"
#include "vorn_native/interrupt.hpp"

namespace vorn_native {

std::expected<vorn_setup::SetupPlan, std::string> native_plan_setup(const std::filesystem::path& state_dir,
                                                                   std::filesystem::path workspace,
                                                                   std::string config_locator, bool refresh) {
  auto runtime = hosket_api::async_engine::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!runtime) return std::unexpected(runtime.error().text());
  vorn_setup::SetupPlanRequest request;
  request.state_dir = state_dir;
  request.workspace = std::move(workspace);
  request.config_locator = std::move(config_locator);
  request.policy = refresh ? vorn_setup::SetupAcquisitionPolicy::OnlineRefresh
                           : vorn_setup::SetupAcquisitionPolicy::OfflineCacheOnly;
  auto op = vorn_setup::plan_setup(std::move(request));
  // Shared by both ways of waiting below, so a planner error reads the same with or without an
  // interrupt check.
  auto finish = [](std::expected<vorn_setup::SetupPlan, vorn_setup::SetupPlanError> plan)
      -> std::expected<vorn_setup::SetupPlan, std::string> {
    if (!plan) return std::unexpected(plan.error().message());
    return std::move(*plan);
  };
  // A fetch from a server that does not answer ends at Ctrl-C too.
  if (const auto stop = interrupt::stop_function()) {
    // The result has two layers: the outer one is empty if the stop function ended the wait, and
    // the inner one is the planner's own success or error.
    auto done = runtime->block_on_until_stopped(std::move(op), hosket_api::async_engine::kStopCheckPeriod, stop);
    if (!done) return std::unexpected(std::string("setup planning was interrupted"));
    return finish(std::move(*done));
  }
  // Without a check on this thread, nothing here can end the wait early.
  return finish(runtime->block_on(std::move(op)));
}

}  // namespace vorn_native
