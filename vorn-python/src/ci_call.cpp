#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "hosket_api/async_engine.hpp"
#include "vorn_native/checks.hpp"
#include "vorn_service/ci/mcp/backend.hpp"
#include "vorn_service/ci/mcp/dispatch.hpp"
#include "vorn_service/client.hpp"

namespace vorn_native::checks {

std::expected<std::string, std::string> ci_call(const std::filesystem::path& state_dir, const std::string& tool,
                                                const std::string& arguments_json) {
  namespace mcp = vorn_service::ci::mcp;
  nlohmann::json arguments;
  try {
    arguments = nlohmann::json::parse(arguments_json);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("invalid arguments: {}", e.what()));
  }
  if (!arguments.is_object()) return std::unexpected(std::string("invalid arguments: expected a JSON object"));

  std::string reply;
  {
    auto runtime =
        hosket_api::async_engine::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
    if (!runtime) return std::unexpected(runtime.error().text());
    const vorn_service::client::Client client(state_dir);
    const mcp::ClientCi backend(*runtime, client);
    mcp::Outcome outcome = mcp::call(tool, arguments, backend);
    if (std::holds_alternative<mcp::NotCiTool>(outcome)) return std::unexpected(fmt::format("unknown CI tool {}", tool));
    if (const auto* failed = std::get_if<mcp::ToolError>(&outcome)) return std::unexpected(failed->text);
    reply = std::move(std::get<mcp::Reply>(outcome).text);
  }
  return reply;
}

}  // namespace vorn_native::checks
