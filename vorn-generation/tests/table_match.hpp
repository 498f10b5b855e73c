// The glob matcher's table as written out, which the selection tests and the
// selection fuzzer both check the matcher against: cell (t, i) tells whether
// tokens t.. match characters i.., filled from the last token back. ASCII
// only, which is all the tests' cases and the fuzzer's alphabet use.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace glob_table {

inline bool table_match(const std::string& pattern, const std::string& path) {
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

// The positions of the entries that the rules, applied one by one in order,
// leave unignored; a rule ignores a path when it matches the path or one of
// its ancestors. The first two entries (the Dockerfile and the ignore file)
// are always kept.
template <class Entries, class Rules>
std::vector<std::size_t> unignored_positions(const Entries& entries, const Rules& rules) {
  std::vector<std::size_t> kept = {0, 1};
  for (std::size_t at = 2; at < entries.size(); ++at) {
    const std::string& path = entries[at].path;
    bool ignored = false;
    for (const auto& rule : rules) {
      bool hit = table_match(rule.pattern, path);
      for (auto cut = path.find('/'); !hit && cut != std::string::npos; cut = path.find('/', cut + 1))
        hit = table_match(rule.pattern, path.substr(0, cut));
      if (hit) ignored = !rule.negated;
    }
    if (!ignored) kept.push_back(at);
  }
  return kept;
}

}  // namespace glob_table
