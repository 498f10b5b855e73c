// The build-context selection: which walked entries a Dockerfile can read.

#include <algorithm>
#include <fmt/format.h>

#include "vorn_generation/dockerfile.hpp"

namespace vorn_generation::dockerfile {

namespace {

DockerfileError limit(std::string text) { return DockerfileError(DockerfileError::Kind::Limit, std::move(text)); }

// UTF-8 decoded into code points; invalid bytes stand for themselves.
void code_points(std::string_view s, std::u32string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : (c & (0x7f >> n));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
}

struct Token {
  enum class Kind : std::uint8_t { Star, DoubleStar, DoubleStarSlash, Question, Class, Literal };
  Kind kind = Kind::Literal;
  char32_t ch = 0;
  std::vector<std::pair<char32_t, std::optional<char32_t>>> members;
  bool negated = false;
};

Result<std::vector<Token>> compile(const std::u32string& p, std::size_t& members_total) {
  std::vector<Token> out;
  members_total = 0;
  for (std::size_t i = 0; i < p.size();) {
    Token t;
    if (p[i] == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      if (i + 2 < p.size() && p[i + 2] == '/') {
        t.kind = Token::Kind::DoubleStarSlash;
        i += 3;
      } else {
        t.kind = Token::Kind::DoubleStar;
        i += 2;
      }
    } else if (p[i] == '*') {
      t.kind = Token::Kind::Star;
      ++i;
    } else if (p[i] == '?') {
      t.kind = Token::Kind::Question;
      ++i;
    } else if (p[i] == '[') {
      std::size_t start = i + 1;
      bool negated = false;
      if (start < p.size() && p[start] == '!') {
        negated = true;
        ++start;
      }
      const std::size_t close = p.find(U']', start);
      if (close == std::u32string::npos) {
        t.kind = Token::Kind::Literal;
        t.ch = '[';
        ++i;
      } else {
        t.kind = Token::Kind::Class;
        t.negated = negated;
        for (std::size_t k = start; k < close;) {
          if (k + 2 < close && p[k + 1] == '-') {
            t.members.emplace_back(p[k], p[k + 2]);
            k += 3;
          } else {
            t.members.emplace_back(p[k], std::nullopt);
            ++k;
          }
        }
        if (members_total > SIZE_MAX - t.members.size()) return std::unexpected(limit("class members"));
        members_total += t.members.size();
        i = close + 1;
      }
    } else {
      t.kind = Token::Kind::Literal;
      t.ch = p[i];
      ++i;
    }
    out.push_back(std::move(t));
    if (out.size() + members_total > kMaxGlobTokens) return std::unexpected(limit("pattern or path input"));
  }
  return out;
}

bool in_class(const Token& t, char32_t c) {
  for (const auto& [low, high] : t.members) {
    if (high ? (c >= low && c <= *high) : c == low) return true;
  }
  return false;
}

// Every ancestor prefix of a path (cut before each "/"), then the path.
template <class F>
Result<bool> any_prefix(std::string_view path, F&& test) {
  for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
    auto hit = test(path.substr(0, at));
    if (!hit) return hit;
    if (*hit) return true;
  }
  return test(path);
}

bool has_glob_chars(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::string normalize_source(std::string_view source) {
  std::string s(source);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::vector<std::string> kept;
  std::size_t at = 0;
  while (at <= s.size()) {
    const std::size_t slash = s.find('/', at);
    std::string part = s.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(std::move(part));
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (const auto& part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool hex_of_length(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::vector<Rule> ignore_rules(std::string_view text) {
  std::vector<Rule> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t nl = text.find('\n', at);
    std::string line = trim(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!line.empty() && line[0] != '#' && line != ".") {
      Rule rule;
      if (line[0] == '!') {
        rule.negated = true;
        line.erase(0, 1);
      }
      std::replace(line.begin(), line.end(), '\\', '/');
      const std::size_t b = line.find_first_not_of('/');
      const std::size_t e = line.find_last_not_of('/');
      if (b != std::string::npos) {
        rule.pattern = line.substr(b, e - b + 1);
        out.push_back(std::move(rule));
      }
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

namespace {

// Counts the matching work of one selection and ends it once the budget is
// spent or the caller stopped waiting.
class WorkMeter {
 public:
  explicit WorkMeter(const SelectionBudget& budget) : budget_(budget) {}
  Result<void> spend(std::uint64_t units) {
    used_ = units > UINT64_MAX - used_ ? UINT64_MAX : used_ + units;
    if (used_ > budget_.max_work) return std::unexpected(limit("matching work"));
    if (budget_.stop != nullptr && budget_.stop->load(std::memory_order_relaxed))
      return std::unexpected(limit("matching stopped"));
    return {};
  }

 private:
  const SelectionBudget& budget_;
  std::uint64_t used_ = 0;
};

// A pattern compiled once into a position automaton and matched against
// many paths. Position j stands for "tokens 0..j-1 have matched the text so
// far"; one bit per position, so a path character costs one pass over the
// pattern's words, never a backtrack, and the ancestors of a path are
// decided in the same pass (at each "/"). A pattern that cannot be compiled
// keeps its error, reported on every match as `glob` reports it; the table
// bound of the matcher ("DP states") is enforced on each path and ancestor
// as if the table were built.
class CompiledGlob {
 public:
  explicit CompiledGlob(std::string_view pattern) : oversized_(pattern.size() > kMaxPatternBytes) {
    if (oversized_) return;
    std::u32string text;
    code_points(pattern, text);
    tokens_ = compile(text, members_);
    if (!tokens_) return;
    const auto& tokens = *tokens_;
    positions_ = tokens.size() + 1;
    words_ = (positions_ + 63) / 64;
    epsilon_.assign(words_, 0);
    loop_any_.assign(words_, 0);
    loop_plain_.assign(words_, 0);
    segments_.assign(words_, 0);
    advance_slash_.assign(words_, 0);  // only literal "/" tokens advance on "/"
    advance_plain_.assign(words_, 0);
    std::vector<std::pair<char32_t, std::uint32_t>> literals;
    for (std::size_t j = 0; j < tokens.size(); ++j) {
      const auto w = j / 64;
      const std::uint64_t bit = std::uint64_t{1} << (j % 64);
      switch (tokens[j].kind) {
        case Token::Kind::Star:
          epsilon_[w] |= bit;
          loop_plain_[w] |= bit;
          break;
        case Token::Kind::DoubleStar:
          epsilon_[w] |= bit;
          loop_any_[w] |= bit;
          loop_plain_[w] |= bit;
          break;
        case Token::Kind::DoubleStarSlash:
          // Whole segments, each ending in "/": between them the position
          // may stop (epsilon), inside one it may not (the inside set).
          epsilon_[w] |= bit;
          segments_[w] |= bit;
          break;
        case Token::Kind::Question:
          advance_plain_[w] |= bit;
          ++min_chars_;
          break;
        case Token::Kind::Class:
          classes_.push_back(static_cast<std::uint32_t>(j));
          ++min_chars_;
          break;
        case Token::Kind::Literal:
          literals.emplace_back(tokens[j].ch, static_cast<std::uint32_t>(j));
          ++min_chars_;
          break;
      }
    }
    std::sort(literals.begin(), literals.end());
    // A character that stands at many positions gets its own mask, so no
    // character costs more than the pattern's words.
    for (std::size_t i = 0; i < literals.size();) {
      std::size_t end = i;
      while (end < literals.size() && literals[end].first == literals[i].first) ++end;
      if (end - i >= words_) {
        std::vector<std::uint64_t> mask(words_, 0);
        for (std::size_t k = i; k < end; ++k) mask[literals[k].second / 64] |= std::uint64_t{1} << (literals[k].second % 64);
        dense_.emplace_back(literals[i].first, std::move(mask));
      } else {
        sparse_.insert(sparse_.end(), literals.begin() + static_cast<std::ptrdiff_t>(i),
                       literals.begin() + static_cast<std::ptrdiff_t>(end));
      }
      i = end;
    }
  }

  // The buffers of one matching thread, reused from path to path.
  struct Scratch {
    std::u32string text;
    std::vector<std::uint64_t> state, inside, advance, next;
  };

  Result<bool> matches(std::string_view path, Scratch& scratch, WorkMeter* meter = nullptr) const {
    return run(path, false, scratch, meter);
  }

  // A match of the path itself or of one of its ancestor prefixes.
  Result<bool> matches_or_ancestor(std::string_view path, Scratch& scratch, WorkMeter* meter = nullptr) const {
    // Invalid UTF-8 may hide a "/" inside a decoded character, so such a
    // path is decided prefix by prefix, as its bytes are cut.
    if (!valid_utf8(path))
      return any_prefix(path, [&](std::string_view prefix) { return run(prefix, false, scratch, meter); });
    return run(path, true, scratch, meter);
  }

 private:
  // The bounds of one table: a path (or ancestor) of `bytes` bytes and
  // `chars` characters.
  Result<void> bounded(std::size_t bytes, std::size_t chars) const {
    if (bytes > kMaxGlobPathBytes) return std::unexpected(limit("pattern or path input"));
    const unsigned __int128 cells = static_cast<unsigned __int128>(positions_ + members_) * (chars + 1);
    if (cells > kMaxGlobCells) return std::unexpected(limit("DP states"));
    return {};
  }

  bool accepts(const std::vector<std::uint64_t>& state) const {
    const std::size_t end = positions_ - 1;
    return (state[end / 64] >> (end % 64)) & 1U;
  }

  // Adds every position reachable through star tokens, which may match
  // nothing: within each run of them, the lowest reached position carries
  // through the run and one position beyond it.
  void close(std::vector<std::uint64_t>& state) const {
    std::uint64_t carry = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t reached = state[w] & epsilon_[w];
      const std::uint64_t partial = reached + epsilon_[w];
      const std::uint64_t sum = partial + carry;
      carry = (partial < reached || sum < partial) ? 1 : 0;
      state[w] |= sum ^ epsilon_[w];
    }
  }

  void step(char32_t c, Scratch& scratch) const {
    auto& advance = scratch.advance;
    auto& state = scratch.state;
    auto& next = scratch.next;
    const bool slash = c == U'/';
    advance = slash ? advance_slash_ : advance_plain_;
    const auto dense = std::lower_bound(dense_.begin(), dense_.end(), c,
                                        [](const auto& entry, char32_t ch) { return entry.first < ch; });
    if (dense != dense_.end() && dense->first == c)
      for (std::size_t w = 0; w < words_; ++w) advance[w] |= dense->second[w];
    for (auto at = std::lower_bound(sparse_.begin(), sparse_.end(), std::make_pair(c, std::uint32_t{0}));
         at != sparse_.end() && at->first == c; ++at)
      advance[at->second / 64] |= std::uint64_t{1} << (at->second % 64);
    if (!slash)
      for (const std::uint32_t j : classes_) {
        const Token& tok = (*tokens_)[j];
        if (in_class(tok, c) != tok.negated) advance[j / 64] |= std::uint64_t{1} << (j % 64);
      }
    const auto& loop = slash ? loop_any_ : loop_plain_;
    auto& inside = scratch.inside;
    std::uint64_t shifted_in = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t moving = state[w] & advance[w];
      // A "**/" position reads a segment: any character but "/" keeps it
      // inside, a "/" ends the segment where it may stop again.
      const std::uint64_t segment = (state[w] | inside[w]) & segments_[w];
      next[w] = (moving << 1) | shifted_in | (state[w] & loop[w]) | (slash ? segment : 0);
      inside[w] = slash ? 0 : segment;
      shifted_in = moving >> 63;
    }
    std::swap(state, next);
    close(state);
  }

  Result<bool> run(std::string_view path, bool ancestors, Scratch& scratch, WorkMeter* meter) const {
    if (oversized_) return std::unexpected(limit("pattern or path input"));
    if (!ancestors && path.size() > kMaxGlobPathBytes) return std::unexpected(limit("pattern or path input"));
    if (!tokens_) return std::unexpected(tokens_.error());
    code_points(path, scratch.text);
    const std::u32string& text = scratch.text;
    const std::size_t n = text.size();
    // A pattern that needs more characters than the whole path holds can
    // match neither it nor an ancestor; only the bounds are still checked.
    const bool possible = n >= min_chars_;
    auto& state = scratch.state;
    state.assign(words_, 0);
    state[0] = 1;
    close(state);
    scratch.inside.assign(words_, 0);
    scratch.advance.assign(words_, 0);
    scratch.next.assign(words_, 0);
    std::size_t bytes = 0;
    std::size_t stepped = 0;
    Result<bool> out = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (ancestors && text[i] == U'/') {
        if (auto b = bounded(bytes, i); !b) {
          out = std::unexpected(b.error());
          break;
        }
        if (possible && accepts(state)) {
          out = true;
          break;
        }
      }
      bytes += text[i] < 0x80 ? 1 : text[i] < 0x800 ? 2 : text[i] < 0x10000 ? 3 : 4;
      if (possible) {
        step(text[i], scratch);
        ++stepped;
      }
    }
    if (out && !*out) {
      if (auto b = bounded(path.size(), n); !b) out = std::unexpected(b.error());
      else out = possible && accepts(state);
    }
    if (meter != nullptr) {
      const std::uint64_t cost = (static_cast<std::uint64_t>(stepped) + 1) * (words_ + 1 + members_);
      if (auto spent = meter->spend(cost); !spent) return std::unexpected(spent.error());
    }
    return out;
  }

  bool oversized_;
  std::size_t members_ = 0;
  Result<std::vector<Token>> tokens_ = std::vector<Token>{};
  std::size_t positions_ = 1;
  std::size_t words_ = 1;
  std::size_t min_chars_ = 0;
  std::vector<std::uint64_t> epsilon_, loop_any_, loop_plain_, segments_, advance_slash_, advance_plain_;
  std::vector<std::pair<char32_t, std::uint32_t>> sparse_;
  std::vector<std::pair<char32_t, std::vector<std::uint64_t>>> dense_;
  std::vector<std::uint32_t> classes_;
};

// A local source normalised once: everything, one path and what lies
// under it, or a glob.
struct CompiledSource {
  explicit CompiledSource(std::string_view source)
      : norm(normalize_source(source)), everything(norm.empty() || norm == "."), literal(!has_glob_chars(norm)),
        pattern(everything || literal ? std::string_view() : std::string_view(norm)) {}

  Result<bool> matches(std::string_view path, CompiledGlob::Scratch& scratch, WorkMeter* meter = nullptr) const {
    if (everything) return true;
    if (literal) return path == norm || (path.size() > norm.size() && path.starts_with(norm) && path[norm.size()] == '/');
    return pattern.matches_or_ancestor(path, scratch, meter);
  }

  std::string norm;
  bool everything;
  bool literal;
  CompiledGlob pattern;
};

}  // namespace

Result<bool> glob(std::string_view pattern, std::string_view path) {
  CompiledGlob::Scratch scratch;
  return CompiledGlob(pattern).matches(path, scratch);
}

Result<bool> source_matches(std::string_view source, std::string_view path) {
  CompiledGlob::Scratch scratch;
  return CompiledSource(source).matches(path, scratch);
}

Result<std::vector<std::size_t>> select_positions(const std::vector<ContextEntry>& entries, std::string_view dockerfile,
                                                  const SelectionBudget& budget) {
  using Kind = DockerfileError::Kind;
  const ContextEntry* docker = nullptr;
  for (const auto& e : entries)
    if (e.kind == ContextEntry::Kind::File && e.path == dockerfile) {
      docker = &e;
      break;
    }
  if (docker == nullptr) return std::unexpected(DockerfileError(Kind::DockerfileMissing, std::string(dockerfile)));
  if (!valid_utf8(docker->content)) return std::unexpected(DockerfileError(Kind::NotUtf8, std::string(dockerfile)));

  const std::string specific = fmt::format("{}.dockerignore", dockerfile);
  const ContextEntry* ignore = nullptr;
  for (const auto& e : entries)
    if (e.kind == ContextEntry::Kind::File && e.path == specific) {
      ignore = &e;
      break;
    }
  if (ignore == nullptr)
    for (const auto& e : entries)
      if (e.kind == ContextEntry::Kind::File && e.path == ".dockerignore") {
        ignore = &e;
        break;
      }
  std::vector<Rule> rules;
  if (ignore != nullptr) {
    if (!valid_utf8(ignore->content)) return std::unexpected(DockerfileError(Kind::NotUtf8, ".dockerignore"));
    rules = ignore_rules(ignore->content);
  }

  std::vector<std::string> sources;
  bool variable = false;
  for (const auto& line : logical_lines(docker->content)) {
    auto [op, rest] = split_op(line);
    if (op == "COPY" || op == "ADD") {
      auto parsed = copy(rest, op);
      if (!parsed) return std::unexpected(parsed.error());
      if (auto from = parsed->options.find("from"); from != parsed->options.end()) {
        if (from->second && !from->second->empty()) continue;
        return std::unexpected(DockerfileError(Kind::Syntax, fmt::format("{} --from needs an image or stage", op)));
      }
      for (std::size_t i = 0; i + 1 < parsed->words.size(); ++i) {
        const std::string& source = parsed->words[i];
        if (source.starts_with("<<")) continue;
        if (source.find('$') != std::string::npos) {
          variable = true;
          continue;
        }
        if (op == "ADD") {
          const std::string low = lower(source);
          if (low.starts_with("git://") || low.starts_with("ssh://") || low.starts_with("git@") ||
              low.starts_with("http://") || low.starts_with("https://")) {
            if (git(source)) {
              const std::size_t hash = source.rfind('#');
              std::string_view fragment = hash == std::string::npos ? std::string_view(source)
                                                                    : std::string_view(source).substr(hash + 1);
              fragment = fragment.substr(0, fragment.find(':'));
              if (!hex_of_length(fragment))
                return std::unexpected(DockerfileError(
                    Kind::RemoteSource, fmt::format("Git ADD source {} needs a full commit reference", debug_quoted(source))));
            } else {
              auto checksum = parsed->options.find("checksum");
              if (checksum == parsed->options.end() || !checksum->second || checksum->second->empty())
                return std::unexpected(DockerfileError(
                    Kind::RemoteSource, fmt::format("remote ADD source {} needs --checksum", debug_quoted(source))));
            }
            continue;
          }
        }
        sources.push_back(source);
      }
    } else if (op == "RUN") {
      auto specs = mounts(rest);
      if (!specs) return std::unexpected(specs.error());
      for (const auto& spec : *specs) {
        auto type = spec.find("type");
        if (type != spec.end() && type->second != "bind") continue;
        if (spec.contains("from")) continue;
        std::string source = ".";
        if (auto s = spec.find("source"); s != spec.end()) source = s->second;
        else if (auto s2 = spec.find("src"); s2 != spec.end()) source = s2->second;
        if (source.find('$') != std::string::npos) {
          variable = true;
          continue;
        }
        sources.push_back(std::move(source));
      }
    }
  }

  // Every source and rule is compiled once; each entry then costs only its
  // matches, each linear in its path's length, so the selection stays linear
  // in the number of entries. The work is counted against the budget.
  WorkMeter meter(budget);
  std::vector<CompiledSource> compiled_sources(sources.begin(), sources.end());
  std::vector<CompiledGlob> compiled_rules;
  compiled_rules.reserve(rules.size());
  for (const auto& rule : rules) compiled_rules.emplace_back(rule.pattern);
  CompiledGlob::Scratch scratch;
  std::vector<bool> matched(sources.size(), false);
  std::vector<std::size_t> kept;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    if (auto spent = meter.spend(1); !spent) return std::unexpected(spent.error());
    const ContextEntry& e = entries[at];
    bool selected = variable;
    for (std::size_t s = 0; s < sources.size(); ++s) {
      // Each source is checked against every entry for step 5, so the loop
      // stops early only once the entry is selected and every source matched.
      if (selected && matched[s]) continue;
      auto hit = compiled_sources[s].matches(e.path, scratch, &meter);
      if (!hit) return std::unexpected(hit.error());
      if (*hit) {
        matched[s] = true;
        selected = true;
      }
    }
    if (&e == docker || &e == ignore) {
      kept.push_back(at);
      continue;
    }
    if (!selected) continue;
    bool ignored = false;
    for (std::size_t r = 0; r < rules.size(); ++r) {
      auto hit = compiled_rules[r].matches_or_ancestor(e.path, scratch, &meter);
      if (!hit) return std::unexpected(hit.error());
      if (*hit) ignored = !rules[r].negated;
    }
    if (!ignored) kept.push_back(at);
  }
  for (std::size_t s = 0; s < sources.size(); ++s)
    if (!matched[s]) return std::unexpected(DockerfileError(Kind::UnmatchedSource, sources[s]));
  return kept;
}

Result<std::vector<ContextEntry>> select_context(const std::vector<ContextEntry>& entries, std::string_view dockerfile,
                                                 const SelectionBudget& budget) {
  auto positions = select_positions(entries, dockerfile, budget);
  if (!positions) return std::unexpected(positions.error());
  std::vector<ContextEntry> kept;
  kept.reserve(positions->size());
  for (const std::size_t at : *positions) kept.push_back(entries[at]);
  std::stable_sort(kept.begin(), kept.end(), [](const ContextEntry& a, const ContextEntry& b) { return a.path < b.path; });
  return kept;
}

}  // namespace vorn_generation::dockerfile
