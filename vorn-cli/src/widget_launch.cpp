/*
 * Locates the widget program on disk, then builds and starts its process. The search looks next to
 * the given executable first and then walks PATH, returning the first regular file it meets. The
 * detached start extends the plain spec from widget_spec, so the state directory argument is built
 * in one place.
 */
#include "widget_launch.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "cli_util.hpp"

namespace vorn_native::widget {

namespace {

namespace fs = std::filesystem;

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while a directory of that
  // name does not.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The widget program with its state directory, streams as given.
hosket_api::SpawnSpec widget_spec(const fs::path& program, const fs::path& state_dir) {
  hosket_api::SpawnSpec spec(program.native());
  spec.arg("--state-dir").arg(state_dir.native());
  return spec;
}

std::optional<fs::path> find_widget(const std::optional<fs::path>& executable, const char* path_env) {
  // Without a usable executable path the search ends here, and PATH is not consulted.
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  if (fs::path beside = executable->parent_path() / kProgramName; regular_file_at(beside)) return beside;
  if (path_env == nullptr) return std::nullopt;
  std::string_view rest(path_env);
  while (true) {
    const auto colon = rest.find(':');
    // With no colon left, find gives npos and substr takes the whole remainder, so the last entry
    // is still tried before the loop ends.
    const std::string_view entry = rest.substr(0, colon);
    // An empty or relative entry would resolve against the current directory,
    // where a checked-out repository could plant a program of that name.
    if (!entry.empty() && entry.front() == '/') {
      if (fs::path candidate = fs::path(entry) / kProgramName; regular_file_at(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> widget_binary() { return find_widget(cli::current_exe(), std::getenv("PATH")); }

std::expected<void, vorn_base::IoError> spawn_detached(const fs::path& program, const fs::path& state_dir,
                                                      bool autostart) {
  auto spec = widget_spec(program, state_dir);
  if (autostart) spec.arg("--autostart");
  spec.stdin = spec.stdout = spec.stderr = hosket_api::StdioMode::Null;
  spec.create_process_group = true;
  auto spawned = hosket_api::process_adapter::spawn_unattended(spec);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return {};
}

bool graphical_session() {
#if defined(__APPLE__)
  return true;
#else
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  // A variable set to the empty string counts as unset.
  return (wayland != nullptr && *wayland != '\0') || (x11 != nullptr && *x11 != '\0');
#endif
}

}  // namespace vorn_native::widget
