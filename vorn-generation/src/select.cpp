// The build-context selection: which walked entries a Dockerfile can read.

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <fmt/format.h>

#include "vorn_base/text.hpp"
#include "vorn_generation/dockerfile.hpp"

namespace vorn_generation::dockerfile {

namespace {

DockerfileError limit(std::string text) { return DockerfileError(DockerfileError::Kind::Limit, std::move(text)); }

// The character of a text at byte `i`, UTF-8 decoded, and its length in
// bytes; an invalid byte stands for itself.
inline std::pair<char32_t, std::size_t> point_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : (c & (0x7f >> n));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {cp, n};
}

// UTF-8 decoded into code points; invalid bytes stand for themselves.
void code_points(std::string_view s, std::u32string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n] = point_at(s, i);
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
  ~WorkMeter() {
    if (budget_.spent != nullptr) *budget_.spent = used_;
  }
  WorkMeter(const WorkMeter&) = delete;
  WorkMeter& operator=(const WorkMeter&) = delete;
  Result<void> spend(std::uint64_t units) {
    used_ = units > UINT64_MAX - used_ ? UINT64_MAX : used_ + units;
    ended_ = ended_ || used_ > budget_.max_work ||
             (budget_.stop != nullptr && budget_.stop->load(std::memory_order_relaxed));
    if (!ended_) [[likely]] return {};
    return refusal();
  }
  // Whether the selection has to end: its budget is spent or its caller
  // stopped waiting.
  bool ended() const { return ended_; }

 private:
  // Out of line: the error is built once per selection at most, and the
  // spending above stays small enough to inline at every count.
  [[gnu::noinline]] Result<void> refusal() const {
    return std::unexpected(limit(used_ > budget_.max_work ? "matching work" : "matching stopped"));
  }

  const SelectionBudget& budget_;
  std::uint64_t used_ = 0;
  bool ended_ = false;
};

// What a match needs to know of a path before reading it: which ASCII
// characters it holds, which of them end the path or one of its ancestors
// (stand before a "/" or last), its first character, how many characters
// it has, whether it is UTF-8.
struct Facts {
  std::array<std::uint64_t, 2> ascii{};
  std::array<std::uint64_t, 2> ends{};
  char32_t first = 0;
  std::uint32_t chars = 0;
  bool utf8 = true;

  static Facts of(std::string_view path) {
    Facts f;
    f.utf8 = valid_utf8(path);
    char32_t before = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < path.size();) {
      const auto [c, n] = point_at(path, i);
      if (c < 0x80) f.ascii[c / 64] |= std::uint64_t{1} << (c % 64);
      if (c == U'/' && count > 0 && before < 0x80) f.ends[before / 64] |= std::uint64_t{1} << (before % 64);
      if (count == 0) f.first = c;
      before = c;
      ++count;
      i += n;
    }
    if (count > 0 && before < 0x80) f.ends[before / 64] |= std::uint64_t{1} << (before % 64);
    f.chars = static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
    return f;
  }
};

// The budget's units are about a nanosecond of a core each. What it counts:
// an entry passed over by one rule or source on what its facts show; one
// try of a rule or source beyond its characters; one path character
// against one word (64 positions) of a pattern; a byte of a path decoded
// or hashed; a look-up among the plain-text rules. A pattern of more than
// one word also costs its own amount per path character.
constexpr std::uint64_t kVisitUnits = 6;
constexpr std::uint64_t kMatchUnits = 30;
constexpr std::uint64_t kStepUnits = 5;
constexpr std::uint64_t kWideCharUnits = 12;  // a path character against a pattern of more than one word
constexpr std::uint64_t kByteUnits = 2;
constexpr std::uint64_t kLookupUnits = 40;

// A pattern compiled once into a position automaton and matched against
// many paths. Position j stands for "tokens 0..j-1 have matched the text so
// far"; one bit per position, so a path character costs one pass over the
// pattern's words, never a backtrack, and the ancestors of a path are
// decided in the same pass (at each "/"). An ASCII character finds the
// positions it advances in a table built with the pattern. A pattern that
// cannot be compiled keeps its error, reported on every match as `glob`
// reports it; the table bound of the matcher ("DP states") is enforced on
// each path and ancestor as if the table were built.
class CompiledGlob {
 public:
  explicit CompiledGlob(std::string_view pattern) : oversized_(pattern.size() > kMaxPatternBytes) {
    if (oversized_) return;
    std::u32string text;
    code_points(pattern, text);
    auto compiled = compile(text, members_);
    if (!compiled) {
      error_ = compiled.error();
      return;
    }
    const auto& tokens = *compiled;
    positions_ = tokens.size() + 1;
    words_ = (positions_ + 63) / 64;
    epsilon_.assign(words_, 0);
    loop_any_.assign(words_, 0);
    loop_plain_.assign(words_, 0);
    segments_.assign(words_, 0);
    advance_plain_.assign(words_, 0);
    ascii_.assign(128 * words_, 0);
    literal_ = !tokens.empty();
    if (!tokens.empty() && tokens[0].kind == Token::Kind::Literal) first_ = tokens[0].ch;
    if (!tokens.empty() && tokens.back().kind == Token::Kind::Literal && tokens.back().ch < 0x80)
      last_[tokens.back().ch / 64] |= std::uint64_t{1} << (tokens.back().ch % 64);
    std::vector<std::pair<char32_t, std::uint32_t>> literals;
    for (std::size_t j = 0; j < tokens.size(); ++j) {
      const auto w = j / 64;
      const std::uint64_t bit = std::uint64_t{1} << (j % 64);
      const Token& tok = tokens[j];
      if (tok.kind != Token::Kind::Literal) literal_ = false;
      switch (tok.kind) {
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
          for (char32_t c = 0; c < 128; ++c)
            if (c != U'/') ascii_[c * words_ + w] |= bit;
          ++min_chars_;
          break;
        case Token::Kind::Class:
          for (char32_t c = 0; c < 128; ++c)
            if (c != U'/' && in_class(tok, c) != tok.negated) ascii_[c * words_ + w] |= bit;
          classes_.push_back(ClassAt{static_cast<std::uint32_t>(j), tok.negated, tok.members});
          ++min_chars_;
          break;
        case Token::Kind::Literal:
          if (tok.ch < 128) {
            ascii_[tok.ch * words_ + w] |= bit;
            required_[tok.ch / 64] |= std::uint64_t{1} << (tok.ch % 64);
          } else {
            literals.emplace_back(tok.ch, static_cast<std::uint32_t>(j));
          }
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
    std::vector<std::uint64_t> state, inside, advance, next;
  };

  Result<bool> matches(std::string_view path, const Facts& facts, Scratch& scratch, WorkMeter* meter = nullptr) const {
    return run(path, facts, false, scratch, meter);
  }

  // A match of the path itself or of one of its ancestor prefixes.
  Result<bool> matches_or_ancestor(std::string_view path, const Facts& facts, Scratch& scratch,
                                   WorkMeter* meter = nullptr) const {
    // Invalid UTF-8 may hide a "/" inside a decoded character, so such a
    // path is decided prefix by prefix, as its bytes are cut.
    if (!facts.utf8)
      return any_prefix(path, [&](std::string_view prefix) { return run(prefix, Facts::of(prefix), false, scratch, meter); });
    return run(path, facts, true, scratch, meter);
  }

  // Whether the path or an ancestor may match, by what its facts show: a
  // pattern that needs more characters than the whole path holds, an ASCII
  // character it lacks, another first one, or a last one that ends neither
  // the path nor an ancestor, can match neither.
  bool may_match(const Facts& facts) const {
    return facts.chars >= min_chars_ && (required_[0] & ~facts.ascii[0]) == 0 && (required_[1] & ~facts.ascii[1]) == 0 &&
           (!first_ || (facts.chars > 0 && facts.first == *first_)) && (last_[0] & ~facts.ends[0]) == 0 &&
           (last_[1] & ~facts.ends[1]) == 0;
  }

  // Whether the pattern compiled, so that only a path past its bounds can
  // make a match fail.
  bool compiled() const { return !oversized_ && !error_; }
  // Whether a path of `chars` characters and `bytes` bytes, and so each of
  // its ancestors, is within the bounds of the pattern's table.
  bool within(std::size_t bytes, std::size_t chars) const { return bounded(bytes, chars).has_value(); }
  // The rows of the pattern's table, positions and class members.
  std::size_t rows() const { return positions_ + members_; }
  // Whether the pattern is plain characters only, so that it matches
  // exactly the text equal to it.
  bool literal() const { return compiled() && literal_; }

 private:
  struct ClassAt {
    std::uint32_t position;
    bool negated;
    std::vector<std::pair<char32_t, std::optional<char32_t>>> members;
  };

  // The bounds of one table: a path (or ancestor) of `bytes` bytes and
  // `chars` characters.
  Result<void> bounded(std::size_t bytes, std::size_t chars) const {
    if (bytes > kMaxGlobPathBytes) return std::unexpected(limit("pattern or path input"));
    const unsigned __int128 cells = static_cast<unsigned __int128>(positions_ + members_) * (chars + 1);
    if (cells > kMaxGlobCells) return std::unexpected(limit("DP states"));
    return {};
  }

  bool accepts(const std::uint64_t* state) const {
    const std::size_t end = positions_ - 1;
    return (state[end / 64] >> (end % 64)) & 1U;
  }

  // Adds every position reachable through star tokens, which may match
  // nothing: within each run of them, the lowest reached position carries
  // through the run and one position beyond it.
  void close(std::uint64_t* state) const {
    std::uint64_t carry = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t reached = state[w] & epsilon_[w];
      const std::uint64_t partial = reached + epsilon_[w];
      const std::uint64_t sum = partial + carry;
      carry = (partial < reached || sum < partial) ? 1 : 0;
      state[w] |= sum ^ epsilon_[w];
    }
  }

  // The positions a character other than an ASCII one advances.
  void wide_advance(char32_t c, std::uint64_t* advance) const {
    for (std::size_t w = 0; w < words_; ++w) advance[w] = advance_plain_[w];
    const auto dense = std::lower_bound(dense_.begin(), dense_.end(), c,
                                        [](const auto& entry, char32_t ch) { return entry.first < ch; });
    if (dense != dense_.end() && dense->first == c)
      for (std::size_t w = 0; w < words_; ++w) advance[w] |= dense->second[w];
    for (auto at = std::lower_bound(sparse_.begin(), sparse_.end(), std::make_pair(c, std::uint32_t{0}));
         at != sparse_.end() && at->first == c; ++at)
      advance[at->second / 64] |= std::uint64_t{1} << (at->second % 64);
    for (const ClassAt& k : classes_) {
      bool in = false;
      for (const auto& [low, high] : k.members)
        if (high ? (c >= low && c <= *high) : c == low) {
          in = true;
          break;
        }
      if (in != k.negated) advance[k.position / 64] |= std::uint64_t{1} << (k.position % 64);
    }
  }

  // One character; whether any position is still alive after it.
  bool step(char32_t c, Scratch& scratch) const {
    std::uint64_t* state = scratch.state.data();
    std::uint64_t* inside = scratch.inside.data();
    std::uint64_t* next = scratch.next.data();
    const std::uint64_t* advance = nullptr;
    if (c < 128) {
      advance = &ascii_[c * words_];
    } else {
      wide_advance(c, scratch.advance.data());
      advance = scratch.advance.data();
    }
    const bool slash = c == U'/';
    const auto& loop = slash ? loop_any_ : loop_plain_;
    std::uint64_t shifted_in = 0;
    std::uint64_t alive = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t moving = state[w] & advance[w];
      // A "**/" position reads a segment: any character but "/" keeps it
      // inside, a "/" ends the segment where it may stop again.
      const std::uint64_t segment = (state[w] | inside[w]) & segments_[w];
      next[w] = (moving << 1) | shifted_in | (state[w] & loop[w]) | (slash ? segment : 0);
      inside[w] = slash ? 0 : segment;
      alive |= next[w] | inside[w];
      shifted_in = moving >> 63;
    }
    std::swap(scratch.state, scratch.next);
    close(scratch.state.data());
    return alive != 0;
  }

  // The refusal of the first of the path's ancestors past the bounds, else
  // of the path.
  Result<bool> bound_error(std::string_view path, std::size_t chars, bool ancestors) const {
    if (ancestors)
      for (std::size_t i = 0, n = 0; i < path.size(); ++n) {
        if (path[i] == '/')
          if (auto b = bounded(i, n); !b) return std::unexpected(b.error());
        i += point_at(path, i).second;
      }
    if (auto b = bounded(path.size(), chars); !b) return std::unexpected(b.error());
    return false;
  }

  Result<bool> run(std::string_view path, const Facts& facts, bool ancestors, Scratch& scratch, WorkMeter* meter) const {
    if (oversized_) return std::unexpected(limit("pattern or path input"));
    if (!ancestors && path.size() > kMaxGlobPathBytes) return std::unexpected(limit("pattern or path input"));
    if (error_) return std::unexpected(*error_);
    const std::size_t n = facts.chars;
    // Within the bounds at its full length, a path is within them at every
    // ancestor; past them, the first ancestor past them decides.
    const bool in_bounds = within(path.size(), n);
    // A path that cannot match still has its bounds checked.
    if (!may_match(facts)) {
      if (meter != nullptr)
        if (auto spent = meter->spend(kVisitUnits); !spent) return std::unexpected(spent.error());
      if (in_bounds) return false;
      return bound_error(path, n, ancestors);
    }
    if (words_ == 1 && in_bounds) return run_one_word(path, ancestors, meter);
    scratch.state.assign(words_, 0);
    scratch.state[0] = 1;
    close(scratch.state.data());
    scratch.inside.assign(words_, 0);
    scratch.advance.resize(words_);
    scratch.next.resize(words_);
    std::uint64_t cost = kMatchUnits;
    Result<bool> out = false;
    bool decided = false;
    for (std::size_t i = 0, chars = 0; i < path.size(); ++chars) {
      const auto [c, length] = point_at(path, i);
      if (ancestors && c == U'/') {
        if (!in_bounds)
          if (auto b = bounded(i, chars); !b) {
            out = std::unexpected(b.error());
            decided = true;
            break;
          }
        if (accepts(scratch.state.data())) {
          out = true;
          decided = true;
          break;
        }
      }
      cost += kWideCharUnits + kStepUnits * (c < 128 ? words_ : words_ + 1 + members_);
      i += length;
      if (!step(c, scratch) && in_bounds) {
        // Nothing is left alive: no longer ancestor, nor the path, matches.
        decided = true;
        break;
      }
    }
    if (!decided) {
      if (auto b = bounded(path.size(), n); !b) out = std::unexpected(b.error());
      else out = accepts(scratch.state.data());
    }
    if (meter != nullptr)
      if (auto spent = meter->spend(cost); !spent) return std::unexpected(spent.error());
    return out;
  }

  // The same run for a pattern of at most 63 tokens against a path within
  // its bounds, its state held in one word.
  Result<bool> run_one_word(std::string_view path, bool ancestors, WorkMeter* meter) const {
    const std::uint64_t epsilon = epsilon_[0], loop_any = loop_any_[0], loop_plain = loop_plain_[0],
                        segments = segments_[0];
    const std::uint64_t end = std::uint64_t{1} << (positions_ - 1);
    const auto close_one = [epsilon](std::uint64_t state) { return state | (((state & epsilon) + epsilon) ^ epsilon); };
    std::uint64_t state = close_one(1);
    std::uint64_t inside = 0;
    std::uint64_t cost = kMatchUnits;
    bool out = false;
    std::size_t i = 0;
    for (; i < path.size();) {
      const auto byte = static_cast<unsigned char>(path[i]);
      char32_t c = byte;
      std::uint64_t advance = 0;
      if (byte < 0x80) {
        advance = ascii_[byte];
        ++i;
        cost += kStepUnits;
      } else {
        const auto [wide, length] = point_at(path, i);
        c = wide;
        wide_advance(c, &advance);
        i += length;
        cost += kStepUnits * (2 + members_);
      }
      const bool slash = c == U'/';
      if (slash && ancestors && (state & end) != 0) {
        out = true;
        break;
      }
      const std::uint64_t segment = (state | inside) & segments;
      const std::uint64_t next = ((state & advance) << 1) | (state & (slash ? loop_any : loop_plain)) | (slash ? segment : 0);
      inside = slash ? 0 : segment;
      if ((next | inside) == 0) {
        state = 0;
        break;
      }
      state = close_one(next);
    }
    if (i >= path.size() && !out) out = (state & end) != 0;
    if (meter != nullptr)
      if (auto spent = meter->spend(cost); !spent) return std::unexpected(spent.error());
    return out;
  }

  bool oversized_;
  std::optional<DockerfileError> error_;
  std::size_t members_ = 0;
  std::size_t positions_ = 1;
  std::size_t words_ = 1;
  std::size_t min_chars_ = 0;
  bool literal_ = false;
  std::optional<char32_t> first_;
  std::array<std::uint64_t, 2> required_{};
  std::array<std::uint64_t, 2> last_{};  // the last character, when it is a plain ASCII one
  std::vector<std::uint64_t> epsilon_, loop_any_, loop_plain_, segments_, advance_plain_;
  std::vector<std::uint64_t> ascii_;  // 128 rows of the pattern's words
  std::vector<std::pair<char32_t, std::uint32_t>> sparse_;
  std::vector<std::pair<char32_t, std::vector<std::uint64_t>>> dense_;
  std::vector<ClassAt> classes_;
};

// A local source normalised once: everything, one path and what lies
// under it, or a glob.
struct CompiledSource {
  explicit CompiledSource(std::string_view source)
      : norm(normalize_source(source)), everything(norm.empty() || norm == "."), literal(!has_glob_chars(norm)),
        pattern(everything || literal ? std::string_view() : std::string_view(norm)) {}

  // Whether it is a pattern, matched through its compiled glob.
  bool glob() const { return !everything && !literal; }

  Result<bool> matches(std::string_view path, const Facts& facts, CompiledGlob::Scratch& scratch,
                       WorkMeter* meter = nullptr) const {
    if (everything) return true;
    if (literal) return path == norm || (path.size() > norm.size() && path.starts_with(norm) && path[norm.size()] == '/');
    return pattern.matches_or_ancestor(path, facts, scratch, meter);
  }

  std::string norm;
  bool everything;
  bool literal;
  CompiledGlob pattern;
};

// The plain-text rules of an ignore file, found by looking up a path's
// ancestors and the path itself; each text keeps the last rule that has it.
class LiteralRules {
 public:
  void add(std::string_view text, std::size_t rule) {
    auto& same_hash = by_hash_[hash(text)];
    for (auto& [other, at] : same_hash)
      if (other == text) {
        at = rule;
        return;
      }
    same_hash.emplace_back(text, rule);
  }
  bool empty() const { return by_hash_.empty(); }

  // The last rule whose text is the path or one of its ancestors, if any.
  Result<std::optional<std::size_t>> last(std::string_view path, WorkMeter& meter) const {
    std::optional<std::size_t> out;
    std::uint64_t cost = path.size() * kByteUnits;
    // The hash of each ancestor grows with the path, one byte at a time.
    std::uint64_t h = kHashStart;
    const auto look = [&](std::size_t length) {
      cost += kLookupUnits;
      const auto found = by_hash_.find(h);
      if (found == by_hash_.end()) return;
      for (const auto& [text, rule] : found->second) {
        cost += text.size() * kByteUnits;
        if (text == path.substr(0, length) && (!out || rule > *out)) out = rule;
      }
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '/') look(i);
      h = (h ^ static_cast<unsigned char>(path[i])) * kHashPrime;
    }
    look(path.size());
    if (auto spent = meter.spend(cost); !spent) return std::unexpected(spent.error());
    return out;
  }

 private:
  static constexpr std::uint64_t kHashStart = 0xcbf29ce484222325ULL;
  static constexpr std::uint64_t kHashPrime = 0x100000001b3ULL;
  static std::uint64_t hash(std::string_view text) {
    std::uint64_t h = kHashStart;
    for (const char ch : text) h = (h ^ static_cast<unsigned char>(ch)) * kHashPrime;
    return h;
  }
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::string_view, std::size_t>>> by_hash_;
};

// The entries a selection decides together: each rule and source is tried
// against all of them before the next, so its tables are read once for the
// block rather than once for every entry.
constexpr std::size_t kBlockEntries = 4096;

}  // namespace

Result<bool> glob(std::string_view pattern, std::string_view path) {
  CompiledGlob::Scratch scratch;
  return CompiledGlob(pattern).matches(path, Facts::of(path), scratch);
}

Result<bool> source_matches(std::string_view source, std::string_view path) {
  CompiledGlob::Scratch scratch;
  return CompiledSource(source).matches(path, Facts::of(path), scratch);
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
    if (ignore->content.size() > kMaxIgnoreBytes)
      return std::unexpected(limit(fmt::format("ignore file size: {} is {} bytes, at most {}", debug_quoted(ignore->path),
                                               ignore->content.size(), kMaxIgnoreBytes)));
    if (!valid_utf8(ignore->content)) return std::unexpected(DockerfileError(Kind::NotUtf8, ".dockerignore"));
    rules = ignore_rules(ignore->content);
    if (rules.size() > kMaxIgnoreRules)
      return std::unexpected(limit(fmt::format("ignore rules: {} holds {} rules, at most {}", debug_quoted(ignore->path),
                                               rules.size(), kMaxIgnoreRules)));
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
          const std::string low = vorn_base::ascii_lower(source);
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

  if (sources.size() > kMaxSelectionSources)
    return std::unexpected(limit(fmt::format("Dockerfile sources: {} names {} local sources, at most {}",
                                             debug_quoted(std::string(dockerfile)), sources.size(), kMaxSelectionSources)));

  // Every source and rule is compiled once, and each is then tried against
  // a block of entries at a time; each try is linear in the path's length,
  // so the selection stays linear in the number of entries. The work is
  // counted against the budget. Within a block the first failure of each
  // entry is kept, and the block ends with the failure of its first entry
  // that has one, as if the entries had been decided one by one.
  WorkMeter meter(budget);
  std::vector<CompiledSource> compiled_sources(sources.begin(), sources.end());
  std::vector<CompiledGlob> compiled_rules;
  compiled_rules.reserve(rules.size());
  LiteralRules literal_rules;
  std::vector<std::size_t> glob_rules;
  bool every_rule_compiled = true;
  std::size_t widest = 0;  // the rule with the most rows, whose bounds are the tightest
  for (std::size_t r = 0; r < rules.size(); ++r) {
    compiled_rules.emplace_back(rules[r].pattern);
    const CompiledGlob& g = compiled_rules.back();
    every_rule_compiled = every_rule_compiled && g.compiled();
    if (g.rows() > compiled_rules[widest].rows()) widest = r;
    if (g.literal()) literal_rules.add(rules[r].pattern, r);
    else glob_rules.push_back(r);
  }
  CompiledGlob::Scratch scratch;
  std::vector<bool> matched(sources.size(), false);
  std::vector<std::size_t> kept;
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<Facts> facts;
  std::vector<std::uint8_t> selected;
  std::vector<std::size_t> decided, failed;
  std::vector<DockerfileError> failures;
  std::vector<std::size_t> exact, ordered, pending;
  const auto fail = [&](std::size_t local, DockerfileError error) {
    failed[local] = failures.size();
    failures.push_back(std::move(error));
  };
  for (std::size_t lo = 0; lo < entries.size(); lo += kBlockEntries) {
    const std::size_t count = std::min(kBlockEntries, entries.size() - lo);
    facts.resize(count);
    selected.assign(count, variable ? 1 : 0);
    decided.assign(count, kNone);
    failed.assign(count, kNone);
    failures.clear();
    for (std::size_t k = 0; k < count; ++k) {
      const std::string& path = entries[lo + k].path;
      if (auto spent = meter.spend(kMatchUnits + path.size() * kByteUnits); !spent) return std::unexpected(spent.error());
      facts[k] = Facts::of(path);
    }
    // The sources, in order: each is checked against every entry for the
    // unmatched-source check, so an entry is passed over only once it is
    // selected and the source has matched.
    for (std::size_t s = 0; s < sources.size(); ++s) {
      if (auto spent = meter.spend(count * kVisitUnits); !spent) return std::unexpected(spent.error());
      const CompiledSource& source = compiled_sources[s];
      // A glob passes over, on its facts, an entry that it and its ancestors
      // cannot match, as the rules below do: the same answer and the same
      // units as the full try, without its calls. Invalid UTF-8 and paths
      // past the pattern's bounds take the full try, which decides them.
      const bool filtered = source.glob() && source.pattern.compiled();
      std::uint64_t passed_over = 0;
      for (std::size_t k = 0; k < count; ++k) {
        if (failed[k] != kNone || (selected[k] && matched[s])) continue;
        if (filtered && facts[k].utf8 && !source.pattern.may_match(facts[k]) &&
            source.pattern.within(entries[lo + k].path.size(), facts[k].chars)) {
          ++passed_over;
          continue;
        }
        auto hit = source.matches(entries[lo + k].path, facts[k], scratch, &meter);
        if (!hit) {
          if (meter.ended()) return std::unexpected(hit.error());
          fail(k, hit.error());
          continue;
        }
        if (*hit) {
          matched[s] = true;
          selected[k] = 1;
        }
      }
      if (auto spent = meter.spend(passed_over * kVisitUnits); !spent) return std::unexpected(spent.error());
    }
    // The rules: the last one that matches an entry or an ancestor decides.
    // An entry that no rule can refuse (every pattern compiled, the path
    // UTF-8 and within every table's bounds) looks its plain-text rules up
    // and tries the others from the last back, ending at the first match;
    // any other entry tries every rule in order.
    exact.clear();
    ordered.clear();
    if (!rules.empty())
      for (std::size_t k = 0; k < count; ++k) {
        const ContextEntry& e = entries[lo + k];
        if (failed[k] != kNone || !selected[k] || &e == docker || &e == ignore) continue;
        const bool sure =
            every_rule_compiled && facts[k].utf8 && compiled_rules[widest].within(e.path.size(), facts[k].chars);
        (sure ? exact : ordered).push_back(k);
      }
    if (!literal_rules.empty())
      for (const std::size_t k : exact) {
        auto last = literal_rules.last(entries[lo + k].path, meter);
        if (!last) return std::unexpected(last.error());
        if (*last) decided[k] = **last;
      }
    pending = exact;
    for (auto r = glob_rules.rbegin(); r != glob_rules.rend() && !pending.empty(); ++r) {
      if (auto spent = meter.spend(pending.size() * kVisitUnits); !spent) return std::unexpected(spent.error());
      std::size_t still = 0;
      const CompiledGlob& rule = compiled_rules[*r];
      for (const std::size_t k : pending) {
        if (decided[k] != kNone && decided[k] > *r) continue;
        if (!rule.may_match(facts[k])) {
          pending[still++] = k;
          continue;
        }
        auto hit = rule.matches_or_ancestor(entries[lo + k].path, facts[k], scratch, &meter);
        if (!hit) return std::unexpected(hit.error());
        if (*hit) decided[k] = *r;
        else pending[still++] = k;
      }
      pending.resize(still);
    }
    for (std::size_t r = 0; r < rules.size() && !ordered.empty(); ++r) {
      if (auto spent = meter.spend(ordered.size() * kVisitUnits); !spent) return std::unexpected(spent.error());
      std::size_t still = 0;
      for (const std::size_t k : ordered) {
        auto hit = compiled_rules[r].matches_or_ancestor(entries[lo + k].path, facts[k], scratch, &meter);
        if (!hit) {
          if (meter.ended()) return std::unexpected(hit.error());
          fail(k, hit.error());
          continue;
        }
        if (*hit) decided[k] = r;
        ordered[still++] = k;
      }
      ordered.resize(still);
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (failed[k] != kNone) return std::unexpected(failures[failed[k]]);
      const ContextEntry& e = entries[lo + k];
      if (&e == docker || &e == ignore) kept.push_back(lo + k);
      else if (selected[k] && (decided[k] == kNone || rules[decided[k]].negated)) kept.push_back(lo + k);
    }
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
