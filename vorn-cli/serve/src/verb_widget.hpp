#pragma once
// `vorn widget`: finds the desktop widget program `vorn-widget`, runs it in
// the foreground or detached, or installs it as a systemd user unit. The
// lookup, the detached start and the graphical-session test also serve the
// CI verbs.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vorn_service/ci/widget.hpp"
#include "widget_launch.hpp"

namespace vorn_native::widget {

// The user unit the daemon starts when it launches the widget.
inline constexpr std::string_view kUnitName = vorn_service::ci::widget::kUnitName;
inline constexpr std::string_view kNotInstalled =
    "vorn-widget is not installed (it ships with desktop builds; see docs/ci.md)";
inline constexpr std::string_view kUsage =
    "usage: vorn widget [--detach] [--state-dir STATE_DIR]\n"
    "   or: vorn widget install [--state-dir STATE_DIR]   (systemd user unit; Linux)";

// The arguments after `widget`; 0 after an install or a detached start, the
// widget's own status in the foreground; failures end the process (status 3).
int run(std::span<const std::string> args);

// The unit file's text; a path with a control character is refused, since no
// quoting keeps it one ExecStart= argument.
[[nodiscard]] std::expected<std::string, std::string> unit_text(const std::filesystem::path& program,
                                                  const std::filesystem::path& state_dir);

// "vorn widget: MESSAGE" on standard error, status 3.
// Prints "vorn widget: MESSAGE"; the exit status of a failed widget verb (3).
[[nodiscard]] int fail(std::string_view message);

}  // namespace vorn_native::widget
