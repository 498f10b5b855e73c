/*
 * Runs one CI tool call from JSON text to reply text, blocking until it ends. The arguments are
 * checked before any runtime is built; then a client backend and a clock, both tied to the same
 * stop function, are given to the dispatcher. Its outcome is either a reply or one of two
 * failures, which are returned as text.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "hosket_api/async_engine.hpp"
#include "vorn_native/checks.hpp"
#include "vorn_native/interrupt.hpp"
#include "vorn_service/ci/mcp/backend.hpp"
#include "vorn_service/ci/literal.hpp"
#include "vorn_service/ci/mcp/dispatch.hpp"
#include "vorn_service/client.hpp"

namespace vorn_native::checks {

std::expected<std::string, std::string> ci_call(const std::filesystem::path& state_dir, const std::string& tool,
                                                const std::string& arguments_json) {
  namespace mcp = vorn_service::ci::mcp;
  // Measured before parsing, so oversized text is never parsed; exactly the limit still passes.
  if (arguments_json.size() > kMaxCiArgumentsBytes)
    return std::unexpected(fmt::format("invalid arguments: the arguments are {} bytes, over the {}-byte tool limit",
                                       arguments_json.size(), kMaxCiArgumentsBytes));
  nlohmann::json arguments;
  try {
    // Empty text is malformed JSON too and ends in the catch below.
    arguments = nlohmann::json::parse(arguments_json);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("invalid arguments: {}", e.what()));
  }
  if (!arguments.is_object()) return std::unexpected(std::string("invalid arguments: expected a JSON object"));

  // Declared outside the block so that the runtime and client are gone before the reply is
  // returned.
  std::string reply;
  {
    auto runtime =
        hosket_api::async_engine::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
    if (!runtime) return std::unexpected(runtime.error().text());
    const vorn_service::client::Client client(state_dir);
    // Under an interrupt check every daemon call and the wait's pauses ask
    // it, so that a wait of minutes ends within a fraction of a second.
    const auto stop = interrupt::stop_function();
    const mcp::ClientCi backend(*runtime, client, stop);
    mcp::WaitClock clock = mcp::WaitClock::real();
    // With no check installed, the clock keeps its ordinary sleep.
    if (stop) {
      clock.sleep = [&stop](std::chrono::milliseconds pause) {
        const auto until = std::chrono::steady_clock::now() + pause;
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
          // Sleeps in slices: with a period of 100 ms, a pause of 250 ms becomes 100, 100 and 50.
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              until - now, hosket_api::async_engine::kStopCheckPeriod));
          if (stop()) return;
        }
      };
    }
    mcp::Outcome outcome = mcp::call(tool, arguments, backend, clock);
    if (std::holds_alternative<mcp::NotCiTool>(outcome)) return std::unexpected(fmt::format("unknown CI tool {}", vorn_service::ci::echo(tool)));
    if (const auto* failed = std::get_if<mcp::ToolError>(&outcome)) return std::unexpected(failed->text);
    reply = std::move(std::get<mcp::Reply>(outcome).text);
  }
  return reply;
}

}  // namespace vorn_native::checks
