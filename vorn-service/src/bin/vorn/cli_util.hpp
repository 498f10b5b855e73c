#pragma once
// Small helpers the verbs share: lossy text of raw arguments, the default
// state directory, writing whole texts to the standard streams, compact JSON
// lines, and the path of the running program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_native::cli {

// The argument as UTF-8 text, every invalid sequence replaced by U+FFFD, so
// such an argument never equals an ASCII option name.
std::string lossy(std::string_view bytes);

// `VORN_STATE_DIR` unchanged when set, else `XDG_STATE_HOME`/vorn, else
// HOME (or ".") joined with .local/state/vorn. Creates nothing.
std::filesystem::path default_state_dir();

// The display form of a path: its bytes with invalid UTF-8 replaced.
std::string display(const std::filesystem::path& path);

// Writes the text in one piece and flushes; the result tells whether every
// byte went out.
bool write_out(std::string_view text);
bool write_err(std::string_view text);

// One compact object (keys in lexicographic order, invalid UTF-8 replaced)
// followed by a line feed.
std::string json_line(const nlohmann::json& object);

// The running program's own executable (/proc/self/exe), or nothing.
std::optional<std::filesystem::path> current_exe();

}  // namespace vorn_native::cli
