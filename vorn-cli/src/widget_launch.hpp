#pragma once
// Finding the desktop widget program `vorn-widget` and starting it detached,
// and the graphical-session test: `vorn widget` runs them, and the CI verbs
// start the widget with them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "hosket_api/process_adapter.hpp"
#include "vorn_base/io_error.hpp"

namespace vorn_native::widget {

inline constexpr std::string_view kProgramName = "vorn-widget";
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

// The widget program with its state directory, streams as given.
hosket_api::SpawnSpec widget_spec(const std::filesystem::path& program, const std::filesystem::path& state_dir);

}  // namespace vorn_native::widget
