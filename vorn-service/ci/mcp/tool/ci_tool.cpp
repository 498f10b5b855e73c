// ci-tool [--state-dir STATE_DIR] NAME ARGS_JSON: one CI tool call through
// the dispatcher, with a ClientCi over a one-worker runtime and the daemon
// client of STATE_DIR (as the MCP server builds them). Prints the outcome on
// one line: "not a CI tool", the tool error's text, or the compact reply.
// Exit status: 0 for a reply, 1 for a tool error or a name that is no CI
// tool, 2 for a usage error. Test-only; never installed.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/mcp/backend.hpp"
#include "vorn_service/ci/mcp/dispatch.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/state_dir.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "ci-tool: %s\nusage: ci-tool [--state-dir STATE_DIR] NAME ARGS_JSON\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace mcp = vorn_service::ci::mcp;
  std::optional<std::filesystem::path> given;
  int at = 1;
  if (at < argc && std::string_view(argv[at]) == "--state-dir") {
    if (at + 1 >= argc) return usage("--state-dir needs a value");
    given = argv[at + 1];
    at += 2;
  }
  if (argc - at != 2) return usage("expected NAME and ARGS_JSON");
  const std::filesystem::path state_dir = vorn_service::state_dir::resolve(given);
  const std::string_view name = argv[at];
  nlohmann::json arguments = nlohmann::json::parse(argv[at + 1], nullptr, false);
  if (arguments.is_discarded()) return usage("ARGS_JSON is not JSON");

  auto runtime = hosket_api::async_engine::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
  if (!runtime) return usage("the runtime did not start");
  const vorn_service::client::Client client(state_dir);
  const mcp::ClientCi backend(*runtime, client);
  const mcp::Outcome outcome = mcp::call(name, arguments, backend);
  if (std::holds_alternative<mcp::NotCiTool>(outcome)) {
    std::puts("not a CI tool");
    return 1;
  }
  if (const auto* failed = std::get_if<mcp::ToolError>(&outcome)) {
    std::puts(failed->text.c_str());
    return 1;
  }
  std::puts(std::get<mcp::Reply>(outcome).text.c_str());
  return 0;
}
