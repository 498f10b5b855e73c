// Any bytes as an ignore file and a list of paths (each byte taken as one
// character of a small alphabet of glob characters, "|" ending the ignore
// file and line feeds between the paths): the selection must keep exactly
// the entries that the rules, applied one by one in order with the matcher's
// table written out, leave unignored, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_generation/dockerfile.hpp"

#include "../tests/table_match.hpp"

namespace {

using vorn_generation::dockerfile::ContextEntry;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kAlphabet = "ab*?[]!-/x\n|";
  std::string text;
  for (std::size_t i = 0; i < size && i < 4096; ++i) text += kAlphabet[data[i] % kAlphabet.size()];
  const auto bar = text.find('|');
  if (bar == std::string::npos) return 0;
  const std::string ignore = text.substr(0, bar);
  std::vector<ContextEntry> entries = {ContextEntry::file("Dockerfile", "FROM a\nCOPY . /\n"),
                                       ContextEntry::file(".dockerignore", ignore)};
  std::size_t at = bar + 1;
  while (at <= text.size() && entries.size() < 66) {
    const auto end = std::min(text.find('\n', at), text.size());
    std::string path = text.substr(at, end - at);
    std::erase(path, '|');
    if (!path.empty() && path.size() <= 64) entries.push_back(ContextEntry::file(path, ""));
    at = end + 1;
  }
  auto kept = vorn_generation::dockerfile::select_positions(entries, "Dockerfile", {});
  if (!kept) std::abort();  // no bound is near: these patterns and paths are short
  const auto rules = vorn_generation::dockerfile::ignore_rules(ignore);
  const auto expected = glob_table::unignored_positions(entries, rules);
  if (*kept != expected) std::abort();
  return 0;
}
