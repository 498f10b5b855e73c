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

namespace {

using vorn_generation::dockerfile::ContextEntry;

// The matcher's table as written out: cell (t, i) tells whether tokens t..
// match characters i.., filled from the last token back.
bool table_match(const std::string& pattern, const std::string& path) {
  struct Tok {
    char kind;  // '*', 'D' (**), 'S' (**/), '?', '[' or 'L'
    char ch = 0;
    std::string members;  // ranges as low, high pairs
    bool negated = false;
  };
  std::vector<Tok> toks;
  const auto tok = [](char kind, char ch = 0) {
    Tok t;
    t.kind = kind;
    t.ch = ch;
    return t;
  };
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, 3, "**/") == 0) toks.push_back(tok('S')), i += 3;
    else if (pattern.compare(i, 2, "**") == 0) toks.push_back(tok('D')), i += 2;
    else if (pattern[i] == '*') toks.push_back(tok('*')), ++i;
    else if (pattern[i] == '?') toks.push_back(tok('?')), ++i;
    else if (pattern[i] == '[') {
      std::size_t start = i + 1;
      const bool negated = start < pattern.size() && pattern[start] == '!';
      if (negated) ++start;
      const std::size_t close = pattern.find(']', start);
      if (close == std::string::npos) {
        toks.push_back(tok('L', '['));
        ++i;
        continue;
      }
      Tok t = tok('[');
      t.negated = negated;
      for (std::size_t k = start; k < close;) {
        if (k + 2 < close && pattern[k + 1] == '-') t.members += {pattern[k], pattern[k + 2]}, k += 3;
        else t.members += {pattern[k], pattern[k]}, ++k;
      }
      toks.push_back(t);
      i = close + 1;
    } else {
      toks.push_back(tok('L', pattern[i])), ++i;
    }
  }
  const std::size_t n = path.size();
  std::vector<std::vector<bool>> cell(toks.size() + 1, std::vector<bool>(n + 1, false));
  cell[toks.size()][n] = true;
  for (std::size_t t = toks.size(); t-- > 0;) {
    for (std::size_t i = n + 1; i-- > 0;) {
      const Tok& k = toks[t];
      const bool here = i < n;
      const char c = here ? path[i] : 0;
      bool v = false;
      switch (k.kind) {
        case '*': v = cell[t + 1][i] || (here && c != '/' && cell[t][i + 1]); break;
        case 'D': v = cell[t + 1][i] || (here && cell[t][i + 1]); break;
        case 'S':
          v = cell[t + 1][i];
          for (std::size_t j = i; !v && j < n; ++j) v = path[j] == '/' && cell[t + 1][j + 1];
          break;
        case '?': v = here && c != '/' && cell[t + 1][i + 1]; break;
        case '[': {
          bool in = false;
          for (std::size_t m = 0; m < k.members.size(); m += 2) in = in || (c >= k.members[m] && c <= k.members[m + 1]);
          v = here && c != '/' && in != k.negated && cell[t + 1][i + 1];
          break;
        }
        default: v = here && c == k.ch && cell[t + 1][i + 1];
      }
      cell[t][i] = v;
    }
  }
  return cell[0][0];
}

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
  std::vector<std::size_t> expected = {0, 1};
  for (std::size_t e = 2; e < entries.size(); ++e) {
    const std::string& path = entries[e].path;
    bool ignored = false;
    for (const auto& rule : rules) {
      bool hit = table_match(rule.pattern, path);
      for (auto cut = path.find('/'); !hit && cut != std::string::npos; cut = path.find('/', cut + 1))
        hit = table_match(rule.pattern, path.substr(0, cut));
      if (hit) ignored = !rule.negated;
    }
    if (!ignored) expected.push_back(e);
  }
  if (*kept != expected) std::abort();
  return 0;
}
