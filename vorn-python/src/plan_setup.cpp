#include "hosket_api/async_engine.hpp"
#include "vorn_native/checks.hpp"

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
  auto plan = runtime->block_on(vorn_setup::plan_setup(std::move(request)));
  if (!plan) return std::unexpected(plan.error().message());
  return std::move(*plan);
}

}  // namespace vorn_native
