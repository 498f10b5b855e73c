#pragma once
// `vorn widget`: finds the desktop widget program `vorn-widget`, runs it in
// the foreground or detached, or installs it as a systemd user unit. The
// lookup, the detached start and the graphical-session test also serve the
// CI verbs.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn_base/io_error.hpp"
#include "vorn_service/ci/widget.hpp"

namespace vorn_native::widget {

inline constexpr std::string_view kProgramName = "vorn-widget";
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

// `vorn-widget` beside the running executable, else in the absolute
// directories of PATH in order (empty and relative entries are skipped, so
// the current directory never supplies the program), as a regular file.
std::optional<std::filesystem::path> widget_binary();
// The same search from a given executable path and PATH value.
std::optional<std::filesystem::path> find_widget(const std::optional<std::filesystem::path>& executable,
                                                 const char* path_env);

// Starts the widget with "--state-dir DIR" (and "--autostart" when asked),
// its streams on the null device, in a process group of its own; not waited for.
[[nodiscard]] std::expected<void, vorn_base::IoError> spawn_detached(const std::filesystem::path& program,
                                                      const std::filesystem::path& state_dir,
                                                      bool autostart);

// A graphical desktop is present: WAYLAND_DISPLAY or DISPLAY is set (on
// macOS always).
bool graphical_session();

// The unit file's text; a path with a control character is refused, since no
// quoting keeps it one ExecStart= argument.
[[nodiscard]] std::expected<std::string, std::string> unit_text(const std::filesystem::path& program,
                                                  const std::filesystem::path& state_dir);

// "vorn widget: MESSAGE" on standard error, status 3.
// Prints "vorn widget: MESSAGE"; the exit status of a failed widget verb (3).
[[nodiscard]] int fail(std::string_view message);

}  // namespace vorn_native::widget
