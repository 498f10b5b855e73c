/*
 * Carries text between the verbs and the process: raw argument bytes come in through the option
 * readers, finished text goes out through one write-and-flush routine. Both readers stop at the
 * first word they cannot accept and give nothing, so a caller never sees half-read options.
 */
#include "cli_util.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "vorn_base/utf8.hpp"

namespace vorn_native::cli {

namespace {

bool write_all(std::FILE* stream, std::string_view text) {
  // The flush runs even after a short write, and its result counts: buffered text can fail to
  // reach a closed pipe or full disk only at that point.
  const bool wrote = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  const bool flushed = std::fflush(stream) == 0;
  return wrote && flushed;
}

}  // namespace

std::string lossy(std::string_view bytes) { return vorn_base::lossy_utf8(bytes); }

std::string display(const std::filesystem::path& path) { return lossy(path.native()); }

bool write_out(std::string_view text) { return write_all(stdout, text); }
bool write_err(std::string_view text) { return write_all(stderr, text); }

std::string json_line(const nlohmann::json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<StateDirOptions> parse_state_dir_options(std::span<const std::string> args) {
  StateDirOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Only the option name is compared as lossy text; the directory below is taken from the raw
    // argument, so a path that is not valid UTF-8 survives unchanged.
    const std::string a = lossy(args[i]);
    if (a == "--json") {
      if (out.json) return std::nullopt;
      out.json = true;
    } else if (a == "--state-dir") {
      if (out.state_dir || i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      out.state_dir = std::filesystem::path(args[++i]);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<Options> walk(std::span<const std::string> args, const std::set<std::string>& valued,
                            const std::set<std::string>& flags) {
  Options out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string word = lossy(args[i]);
    if (valued.contains(word)) {
      // The next word is taken unseen, so an option name there becomes the value.
      if (i + 1 >= args.size() || out.values.contains(word)) return std::nullopt;
      out.values.emplace(word, args[++i]);
    } else if (flags.contains(word)) {
      if (!out.flags.insert(word).second) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace vorn_native::cli
