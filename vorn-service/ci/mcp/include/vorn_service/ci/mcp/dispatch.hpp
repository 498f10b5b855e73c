#pragma once
// The CI tool dispatcher: the one implementation of the ten CI tools behind
// both the MCP server and the Python module. `call` recognises the name,
// reads the arguments into the tool's record, performs the tool (the plan
// in-process, every other tool through the backend) and bounds the reply to
// 65536 bytes of compact JSON. It keeps nothing between calls, takes no
// locks and blocks the calling thread until the tool is finished.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorn_core/json_writer.hpp"
#include "vorn_service/ci/mcp/backend.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_service::ci::mcp {

// Largest compact reply text a tool returns, inclusive.
inline constexpr std::size_t kReplyLimit = 65536;
inline constexpr std::uint64_t kListDefault = 20;
inline constexpr std::uint64_t kListCap = 50;
inline constexpr std::uint64_t kLogBytesCap = 49152;
inline constexpr std::uint64_t kTailCap = 20;
inline constexpr std::uint64_t kWaitCapMs = 600000;
inline constexpr std::chrono::milliseconds kWaitPause{500};

inline constexpr std::string_view kDaemonFailed =
    "native Vorn daemon request failed (is `vorn daemon serve` running?)";
inline constexpr std::string_view kCouldNotEncode = "could not encode reply";

// The name is none of the ten tools; nothing was read or done.
struct NotCiTool {
  bool operator==(const NotCiTool&) const = default;
};
// The tool failed with this text.
struct ToolError {
  std::string text;
  bool operator==(const ToolError&) const = default;
};
// A tool's reply, always an object, as the compact JSON text that both front
// ends hand on: its members, at every depth, in byte order of their keys.
struct Reply {
  std::string text;
  // The same reply as a generic value.
  [[nodiscard]] nlohmann::json value() const;
  bool operator==(const Reply&) const = default;
};
// A tool's reply, or one of the two failures.
using Outcome = std::variant<NotCiTool, ToolError, Reply>;

// The wait loop's clock and pause: a monotonic instant, and a sleep that
// blocks the calling thread.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The steady clock and std::this_thread::sleep_for.
  [[nodiscard]] static WaitClock real();
};

// True for exactly the ten tool names, compared byte for byte.
[[nodiscard]] bool is_ci_tool(std::string_view name);

// Performs one tool call. `arguments` is copied, never changed; `backend` is
// borrowed for the call only.
[[nodiscard]] Outcome call(std::string_view name, const nlohmann::json& arguments, const CiBackend& backend);
// The same with the wait loop's clock and pause given.
[[nodiscard]] Outcome call(std::string_view name, const nlohmann::json& arguments, const CiBackend& backend,
                           const WaitClock& clock);

// A backend or planner failure as a tool-error text: "code: message" for a CI
// error, the daemon-failure text (without any detail) for every other kind.
[[nodiscard]] std::string daemon(const vorn_service::Error& error);

// A record's compact text (members in declared order) read back once into
// the reply, when the text is at most kReplyLimit bytes: "reply is N bytes,
// over the 65536-byte tool limit; ask for less (no tree, a smaller page or
// tail)" above it, "could not encode reply" when it cannot be written or
// read back.
[[nodiscard]] std::expected<Reply, std::string> bounded_text(std::string_view text);

// The same for a text already written in key order, judged by the size it
// had as written (`written_size`, the record's compact text's).
[[nodiscard]] std::expected<Reply, std::string> bounded_sorted(std::size_t written_size, std::string text);

// A reply record as its reply: written once, straight in key order, so that
// nothing is read back, and bounded by the size of its compact text; the
// same bytes and the same bound as bounded_text(reply::to_json(record)).
// A log page, the largest reply of all, is written by its own writer in
// key order, the form the daemon sends it in: the same bytes, its members
// put where they go as they are written. Its fields never repeat, so the
// text is as long as the page's compact text.
[[nodiscard]] std::expected<Reply, std::string> bounded(const reply::LogsReply& page);

template <class T>
[[nodiscard]] std::expected<Reply, std::string> bounded(const T& record) {
  vorn_core::json::Writer w(false, vorn_core::json::InvalidUtf8::replaced, vorn_core::json::KeyOrder::sorted);
  reply::write(w, record);
  const std::size_t written = w.written_size();
  return bounded_sorted(written, w.take());
}

}  // namespace vorn_service::ci::mcp
