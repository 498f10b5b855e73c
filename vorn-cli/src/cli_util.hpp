#pragma once
// Small helpers the verbs share: lossy text of raw arguments, writing whole
// texts to the standard streams, compact JSON lines, and the path of the
// running program.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_native::cli {

// The argument as UTF-8 text, every invalid sequence replaced by U+FFFD, so
// such an argument never equals an ASCII option name.
std::string lossy(std::string_view bytes);

// The display form of a path: its bytes with invalid UTF-8 replaced.
std::string display(const std::filesystem::path& path);

// Writes the text in one piece and flushes; the result tells whether every
// byte went out.
bool write_out(std::string_view text);
bool write_err(std::string_view text);

// One compact object (keys in lexicographic order, invalid UTF-8 replaced)
// followed by a line feed.
std::string json_line(const nlohmann::json& object);

// The options one sub-verb read: values by name, flags by presence.
struct Options {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool has(std::string_view f) const { return flags.contains(std::string(f)); }
  const std::string* value(std::string_view n) const {
    auto it = values.find(std::string(n));
    return it == values.end() ? nullptr : &it->second;
  }
};

// Exact option words, each at most once; a value is the next argument,
// whatever it is. Nothing for an unknown or repeated option or a missing value.
std::optional<Options> walk(std::span<const std::string> args, const std::set<std::string>& valued,
                            const std::set<std::string>& flags);

// The options of the verbs that take only `[--json] [--state-dir DIR]`, in
// any order, each at most once, DIR not empty; nothing for any other word.
struct StateDirOptions {
  std::optional<std::filesystem::path> state_dir;
  bool json = false;
};
std::optional<StateDirOptions> parse_state_dir_options(std::span<const std::string> args);

// The running program's own executable (/proc/self/exe), or nothing.
std::optional<std::filesystem::path> current_exe();

}  // namespace vorn_native::cli
