#pragma once
// The MCP server: JSON-RPC 2.0 on standard input and output, one request per
// line, at most one answer line per request, handled strictly one after
// another on the calling thread. It answers `initialize`, `tools/list` and
// `tools/call`; a failing tool is a tool result, never a protocol error.
// Nothing is logged: standard output carries only answers, and the server
// writes nothing to standard error. It talks to the daemon of one state
// directory and never starts one. The agent ends it by closing its input;
// a caller can also stop it (serve_stdio with a stop check).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/mcp/backend.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_service::mcp {

// Longest request line, without its line feed (a carriage return counts).
inline constexpr std::size_t kMaxRequestLine = 65536;
// Longest encoded answer, without its line feed.
inline constexpr std::size_t kMaxResponse = 1048576;
// The read buffer of standard input.
inline constexpr std::size_t kInputBuffer = 8192;

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerVersion = "0.1.0";

// Runs the whole server for the daemon of `state_dir`: builds its runtime
// (one worker thread) and backend, then reads standard input until it ends.
// Returns normally at the end of input or after answering an over-long line;
// an error when the runtime cannot be built, reading standard input fails, or
// writing standard output fails (a closed pipe included: the process gets no
// SIGPIPE from it). Safe to call from any thread that runs no runtime task,
// for example with a Python interpreter's lock released.
[[nodiscard]] std::expected<void, vorn_service::Error> serve_stdio(std::filesystem::path state_dir);

// The same for a caller that must be able to end it: while the server waits
// for input or on the daemon it calls `stop` about every kStopCheckPeriod on
// the calling thread, and once it says yes it answers what it was answering
// (a daemon call ends as "interrupted") and returns normally.
[[nodiscard]] std::expected<void, vorn_service::Error> serve_stdio(std::filesystem::path state_dir,
                                                                   std::function<bool()> stop);

// The read-answer loop of serve_stdio over the given descriptors and backend;
// `stop` as above, asked only while it waits for input.
[[nodiscard]] std::expected<void, vorn_service::Error> serve(int input_fd, int output_fd,
                                                             const backend::Backend& backend,
                                                             const std::function<bool()>& stop = {});

// {"id", "jsonrpc": "2.0", "result"}.
[[nodiscard]] nlohmann::json rpc_result(nlohmann::json id, nlohmann::json result);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
[[nodiscard]] nlohmann::json rpc_error(nlohmann::json id, std::int32_t code, std::string_view message);

// Writes one answer as compact JSON and a line feed. An encoding over
// kMaxResponse bytes is replaced by the -32603 error carrying the answer's
// own id, so the client waiting for that id still hears back. A write error
// (EPIPE included) is an Io error.
[[nodiscard]] std::expected<void, vorn_service::Error> write_response(int output_fd, const nlohmann::json& response);

// The `initialize` result.
[[nodiscard]] nlohmann::json initialize_result();

}  // namespace vorn_service::mcp
