#pragma once
// The dashboard server: its start inside the daemon's start-up, the handler
// of every request, and the small response builders it uses. A request is
// checked in a fixed order (host, target form, query, route, sign-in or
// session, origin of a write) and then answered from the compiled-in pages,
// the run event stream, or one CI request handled by the runtime in-process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/http_server.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/runtime.hpp"
#include "vorn_service/ui/auth.hpp"

namespace vorn_service::ci::ui {

namespace ae = hosket_api::async_engine;
namespace hs = hosket_api::http_server;

inline constexpr std::chrono::seconds kEventKeepAlive{15};
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'";
inline constexpr std::string_view kSignIn = "sign in with `vorn ui` (a single-use link)";
inline constexpr std::string_view kLinkSpent = "this link was already used or has expired; run `vorn ui` again";

// The origin text and the one `Auth`, shared with the CI runtime.
struct UiHandle {
  std::string origin;
  std::shared_ptr<auth::Auth> auth;
};

// The running dashboard; dropping it ends the server and its connections.
struct UiServer {
  ae::Task<hs::IoError> task;
  UiHandle handle;
};

// The dashboard's server limits (connections, sizes and times).
[[nodiscard]] hs::Limits limits();

// The dashboard's start in the daemon's start-up: reads config.toml, hands
// the widget settings to the runtime, and when `[ui] enabled` binds
// 127.0.0.1 at the configured port, serves, attaches the sign-in to the
// runtime, lets the widget start, and prints the origin. Never fails the
// daemon: a failure prints its line and leaves no dashboard.
ae::Async<std::optional<UiServer>> start(runtime::CiRuntime runtime, std::filesystem::path state_dir);

// The answer to one request.
ae::Async<hs::Response> respond(hs::Request request, runtime::CiRuntime runtime, std::shared_ptr<auth::Auth> auth);

// The header's value, or nothing when absent or not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> header(const hs::Request& request, std::string_view name);

// A plain-text answer (a bare 500 when it cannot be built).
[[nodiscard]] hs::Response text(std::uint16_t status, std::string_view message);
// A JSON answer with "cache-control: no-store".
[[nodiscard]] hs::Response json(std::uint16_t status, std::string body);
// The run event stream of the runtime's feed.
[[nodiscard]] hs::Response events(const runtime::CiRuntime& runtime);
// A CI error as JSON: 400 for refused and invalid_request, 404 for
// not_found, 500 otherwise.
[[nodiscard]] hs::Response api_error(const reply::ErrorReply& error);


}  // namespace vorn_service::ci::ui
