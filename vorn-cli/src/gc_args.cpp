/*
 * Turns the option words of the daemon-backed collection commands into typed arguments. Both
 * parsers let read_words sort the words into a Words, each with its own list of allowed words, and
 * then check for themselves what is required and convert the numbers. A fault gives an empty
 * result with no reason attached; gc_failure covers the later case where the daemon request itself
 * fails.
 */
#include "gc_args.hpp"

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "cli_util.hpp"

namespace vorn_native::gc {

namespace fs = std::filesystem;
using nlohmann::json;

bool read_words(std::span<const std::string> args, std::initializer_list<std::string_view> allowed, Words& w) {
  const auto allows = [&](std::string_view word) {
    for (auto a : allowed)
      if (a == word) return true;
    return false;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string word = cli::lossy(args[i]);
    if (!allows(word)) return false;
    if (word == "--json" || word == "--apply" || word == "--yes") {
      bool& flag = word == "--json" ? w.json : word == "--apply" ? w.apply : w.yes;
      if (flag) return false;
      flag = true;
      continue;
    }
    if (i + 1 >= args.size()) return false;
    // The next word is the value whatever it looks like: `--workspace --json` sets the workspace
    // to "--json" and leaves the flag unset.
    const std::string& value = args[++i];
    if (word == "--include") {
      w.include.push_back(value);
      continue;
    }
    // The last branch takes whatever is left over, so a value word newly allowed by a caller needs
    // its own branch here, or it lands in ttl.
    auto& slot = word == "--state-dir" ? w.state_dir
                 : word == "--workspace" ? w.workspace
                 : word == "--after"     ? w.after
                 : word == "--limit"     ? w.limit
                 : word == "--candidate" ? w.candidate
                                         : w.ttl;
    // Presence counts, not content: after an empty first value, a second one is still a repeat.
    if (slot) return false;
    slot = value;
  }
  return true;
}

std::optional<PreviewArguments> parse_gc_preview_arguments(std::span<const std::string> args) {
  Words w;
  if (args.empty() || !read_words(args, {"--state-dir", "--workspace", "--after", "--limit", "--json"}, w))
    return std::nullopt;
  if (!w.state_dir || w.state_dir->empty() || !w.workspace || w.workspace->empty()) return std::nullopt;
  PreviewArguments out{fs::path(*w.state_dir), *w.workspace, 0, kMaxPreviewLimit, w.json};
  if (w.after) {
    const auto after = args::parse_u64(*w.after);
    if (!after) return std::nullopt;
    out.after = *after;
  }
  if (w.limit) {
    const auto limit = args::parse_u64(*w.limit);
    // Limits out of range are refused, not clamped: 64 passes, 0 and 65 do not. The narrowing cast
    // below therefore loses nothing.
    if (!limit || *limit < 1 || *limit > kMaxPreviewLimit) return std::nullopt;
    out.limit = static_cast<std::uint32_t>(*limit);
  }
  return out;
}

std::optional<ApplyArguments> parse_gc_apply_arguments(std::span<const std::string> args) {
  Words w;
  if (!read_words(args, {"--state-dir", "--workspace", "--candidate", "--apply", "--yes", "--json"}, w))
    return std::nullopt;
  // An empty argument list gets through read_words and is stopped here by the missing state
  // directory.
  if (!w.state_dir || w.state_dir->empty() || !w.workspace || w.workspace->empty() || !w.candidate ||
      !args::is_utf8(*w.candidate) || !w.apply || !w.yes)
    return std::nullopt;
  return ApplyArguments{fs::path(*w.state_dir), *w.workspace, *w.candidate, w.json};
}

int gc_failure(bool as_json) {
  if (as_json)
    cli::write_out(cli::json_line(json{{"action", "gc_preview"}, {"error", "daemon unavailable or request failed"}}));
  else
    cli::write_err("vorn gc preview: daemon unavailable or request failed\n");
  return 1;
}

}  // namespace vorn_native::gc
