#include "vorn_service/ci/act_line.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "vorn_base/json_escape.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_core/json_writer.hpp"
#include "vorn_service/ci/json.hpp"

namespace vorn_service::ci::model::act_line {

namespace {

using json::Kind;
using json::Value;

// act's result word; any word but these three is a failure.
ItemConclusion result_of(std::string_view word) {
  if (word == "success") return ItemConclusion::Success;
  if (word == "skipped") return ItemConclusion::Skipped;
  if (word == "cancelled") return ItemConclusion::Cancelled;
  return ItemConclusion::Failure;
}

// ---- the full reader: the line as a JSON value, then its members ----------

struct ActLine {
  std::string msg;
  std::optional<std::string> job;
  std::optional<std::string> job_id;
  std::optional<nlohmann::json> matrix;
  std::optional<std::string> stage;
  std::optional<std::string> step;
  std::optional<std::vector<std::string>> step_id;
  std::optional<std::vector<std::string>> step_id_lower;
  std::optional<ItemConclusion> step_result;
  std::optional<ItemConclusion> job_result;
  std::optional<std::uint64_t> execution_time;
  bool raw_output = false;
};

constexpr std::array<std::string_view, 12> kLineKeys = {"msg",        "job",       "jobID",        "matrix",
                                                        "stage",      "step",      "stepID",       "stepid",
                                                        "stepResult", "jobResult", "executionTime", "raw_output"};
enum Key : int { kMsg, kJob, kJobId, kMatrix, kStage, kStep, kStepId, kStepIdLower, kStepResult, kJobResult,
                 kExecutionTime, kRawOutput };

// The readers take the parsed line's strings: it is dropped afterwards.
bool read_text(std::optional<std::string>& dst, Value& v) {
  if (v.is_null()) return true;
  if (v.kind != Kind::String) return false;
  dst = std::move(v.text);
  return true;
}

bool read_texts(std::optional<std::vector<std::string>>& dst, Value& v) {
  if (v.is_null()) return true;
  if (v.kind != Kind::Array) return false;
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (auto& item : v.items) {
    if (item.kind != Kind::String) return false;
    out.push_back(std::move(item.text));
  }
  dst = std::move(out);
  return true;
}

bool read_result(std::optional<ItemConclusion>& dst, const Value& v) {
  if (v.is_null()) return true;
  if (v.kind == Kind::String) {
    dst = result_of(v.text);
    return true;
  }
  if (v.kind == Kind::Object && v.members.size() == 1 && v.members.front().value.is_null()) {
    dst = result_of(v.members.front().key);
    return true;
  }
  return false;
}

// The deepest matrix value a line may carry: 0 for a scalar, one more for
// each array or object around it. The leg keeps its matrix in the run tree,
// and run.json holds that six levels down (record, tree, groups, group,
// jobs, job); a deeper matrix would be written there but never read back.
constexpr std::size_t kMaxMatrixNesting = json::kMaxDepth - 6;

std::size_t nesting(const Value& v) {
  std::size_t deepest = 0;
  for (const auto& item : v.items) deepest = std::max(deepest, nesting(item));
  for (const auto& m : v.members) deepest = std::max(deepest, nesting(m.value));
  return v.kind == Kind::Array || v.kind == Kind::Object ? deepest + 1 : 0;
}

bool read_field(ActLine& line, std::size_t k, Value& v) {
  switch (k) {
    case kMsg:
      if (v.kind != Kind::String) return false;
      line.msg = std::move(v.text);
      return true;
    case kJob: return read_text(line.job, v);
    case kJobId: return read_text(line.job_id, v);
    case kMatrix:
      if (v.is_null()) return true;
      if (nesting(v) > kMaxMatrixNesting) return false;
      line.matrix = json::to_generic(v);
      return true;
    case kStage: return read_text(line.stage, v);
    case kStep: return read_text(line.step, v);
    case kStepId: return read_texts(line.step_id, v);
    case kStepIdLower: return read_texts(line.step_id_lower, v);
    case kStepResult: return read_result(line.step_result, v);
    case kJobResult: return read_result(line.job_result, v);
    case kExecutionTime:
      if (v.is_null()) return true;
      if (v.kind != Kind::Unsigned) return false;
      line.execution_time = v.u;
      return true;
    case kRawOutput:
      if (v.kind != Kind::Bool) return false;
      line.raw_output = v.boolean;
      return true;
    default: return true;
  }
}

// An object with the keys above (others skipped, none twice), or the array
// of their values in that order with the last one optional.
std::optional<ActLine> read_line(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  ActLine line;
  if (value->kind == Kind::Object) {
    std::array<bool, kLineKeys.size()> seen{};
    for (auto& m : value->members) {
      auto at = std::find(kLineKeys.begin(), kLineKeys.end(), m.key);
      if (at == kLineKeys.end()) continue;
      const auto k = std::size_t(at - kLineKeys.begin());
      if (seen[k]) return std::nullopt;
      seen[k] = true;
      if (!read_field(line, k, m.value)) return std::nullopt;
    }
    return line;
  }
  if (value->kind == Kind::Array && (value->items.size() == 11 || value->items.size() == 12)) {
    for (std::size_t k = 0; k < value->items.size(); ++k)
      if (!read_field(line, k, value->items[k])) return std::nullopt;
    return line;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out += parts[k];
  }
  return out;
}

// ---- the flat reader ----------------------------------------------------------

// The helpers of the scan below run for every byte or token of every line:
// they are kept inline whatever the size of the unit they are built in.
#define VORN_SCAN_INLINE [[gnu::always_inline]] inline
#define VORN_SCAN_LAMBDA __attribute__((always_inline))

// The deepest nesting of arrays and objects the flat reader follows, the line
// itself counted; deeper lines go to the full reader (which allows far more).
constexpr std::size_t kFlatDepth = 32;
// The longest number the flat reader skips: without an exponent, a number
// this short is never out of range, however it is read.
constexpr std::size_t kFlatNumber = 24;

VORN_SCAN_INLINE bool digit(char c) { return c >= '0' && c <= '9'; }

// The first byte of a JSON value. A member whose value starts so but has the
// wrong type refuses the line whether or not the rest of the line is JSON.
VORN_SCAN_INLINE bool starts_value(char c) {
  return c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || digit(c);
}

using vorn_base::put_utf8;

// One comparison for each byte above the space, which is nearly every byte
// the test meets.
VORN_SCAN_INLINE bool is_ws(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\n' || c == '\t' || c == '\r');
}

// The first byte from `p` on that a string cannot simply contain: a
// quotation mark, a reverse solidus, a control character or a byte beyond
// ASCII (which starts a character that must be checked). Eight at a time.
// The test is the JSON writer's (stop_marks, in its replacing mode), spelt
// out here so that it is part of the scan and no call.
VORN_SCAN_INLINE const char* find_stop(const char* p, const char* end) {
  namespace detail = vorn_core::json::detail;
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t marks =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w) & kHighs;
    if (marks) return p + detail::before_first_stop(marks);
  }
  while (p < end && !detail::kStops[0][static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Past the characters beyond ASCII from `p` on, when they are well-formed
// UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF); null at a
// byte that starts none or a character cut short.
VORN_SCAN_INLINE const char* past_utf8(const char* p, const char* end) {
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) return p;
    const std::size_t n = vorn_base::utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (n == 0) return nullptr;
    p += n;
  }
  return p;
}

// One pass over the text of a line. Each step gives false where the text
// leaves the shape it knows, and the line then goes to the full reader.
class Scanner {
 public:
  Scanner(std::string_view s, std::string& skipped) : p_(s.data()), end_(s.data() + s.size()), skipped_(skipped) {}

  // Whether a string held bytes that are not UTF-8: no JSON reading takes
  // such a text, wherever the bytes stand in it.
  bool saw_bad_utf8() const { return bad_utf8_; }

  VORN_SCAN_INLINE char peek() const { return p_ < end_ ? *p_ : '\0'; }
  VORN_SCAN_INLINE bool at(char c) const { return p_ < end_ && *p_ == c; }
  VORN_SCAN_INLINE void take() { ++p_; }
  const char* pos() const { return p_; }
  bool done() const { return p_ == end_; }

  // act writes its lines without white space between tokens.
  VORN_SCAN_INLINE void ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  VORN_SCAN_INLINE bool word(std::string_view w) {
    if (std::size_t(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // After the opening quote: the text, a view of the line when the string
  // holds no escape, else decoded into `buf`.
  VORN_SCAN_INLINE bool string(std::string& buf, std::string_view& out) {
    const char* start = p_;
    const char* run = find_stop(start, end_);
    while (run < end_ && static_cast<unsigned char>(*run) >= 0x80) {
      run = past_utf8(run, end_);
      if (!run) return bad_utf8();
      run = find_stop(run, end_);
    }
    if (run < end_ && *run == '"') {
      out = std::string_view(start, std::size_t(run - start));
      p_ = run + 1;
      return true;
    }
    return escaped(buf, out, run);
  }

  // The string from `run` on, its first byte that is no plain character: an
  // escape, a control character or the end of the line.
  bool escaped(std::string& buf, std::string_view& out, const char* run) {
    const char* start = p_;
    buf.assign(start, run);
    p_ = run;
    for (;;) {
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out = buf;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const char* next = past_utf8(p_, end_);
        if (!next) return bad_utf8();
        buf.append(p_, next);
        p_ = next;
        continue;
      }
      if (c != '\\') {
        const char* next = find_stop(p_, end_);
        buf.append(p_, next);
        p_ = next;
        continue;
      }
      ++p_;
      if (p_ >= end_) return false;
      const char e = *p_++;
      if (e != 'u') {
        const int byte = vorn_base::json_escaped_byte(e);
        if (byte < 0) return false;
        buf += static_cast<char>(byte);
        continue;
      }
      std::uint32_t cp = 0;
      if (!hex4(cp) || vorn_base::is_low_surrogate(cp)) return false;
      if (vorn_base::is_high_surrogate(cp)) {
        std::uint32_t lo = 0;
        if (!word("\\u") || !hex4(lo) || !vorn_base::is_low_surrogate(lo)) return false;
        cp = vorn_base::from_surrogates(cp, lo);
      }
      put_utf8(buf, cp);
    }
  }

  // A key without escapes, after its opening quote.
  // Keys beyond ASCII are left to the full reader.
  VORN_SCAN_INLINE bool plain_key(std::string_view& out) {
    const char* run = find_stop(p_, end_);
    if (run >= end_ || *run != '"') return false;
    out = std::string_view(p_, std::size_t(run - p_));
    p_ = run + 1;
    return true;
  }

  // Passes over one value, `depth` arrays and objects deep, checking it.
  bool skip(std::size_t depth) {
    switch (peek()) {
      case '"': {
        ++p_;
        std::string_view text;
        return string(skipped_, text);
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      case '[': return members(depth, ']', [&] { return skip(depth + 1); });
      case '{':
        return members(depth, '}', [&] {
          if (!at('"')) return false;
          ++p_;
          std::string_view key;
          if (!string(skipped_, key)) return false;
          ws();
          if (!at(':')) return false;
          ++p_;
          ws();
          return skip(depth + 1);
        });
      default: return number();
    }
  }

  // Passes over an array or an object from its opening bracket: `member`
  // reads one element or one key and value, and members are separated by
  // commas up to `close`.
  template <class Member>
  VORN_SCAN_INLINE bool members(std::size_t depth, char close, Member member) {
    if (depth + 1 > kFlatDepth) return false;
    ++p_;
    ws();
    if (at(close)) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!member()) return false;
      ws();
      if (at(close)) {
        ++p_;
        return true;
      }
      if (!at(',')) return false;
      ++p_;
      ws();
    }
  }

  // A number without an exponent and no longer than kFlatNumber.
  bool number() {
    const char* start = p_;
    if (at('-')) ++p_;
    if (!(p_ < end_ && digit(*p_))) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && digit(*p_)) return false;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (at('.')) {
      ++p_;
      if (!(p_ < end_ && digit(*p_))) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (at('e') || at('E')) return false;
    return std::size_t(p_ - start) <= kFlatNumber;
  }

  // A JSON integer from 0 to 2^64-1, at a digit; `refused` when the number
  // is anything else (fractional, too large), which no JSON reading changes.
  bool unsigned_integer(std::uint64_t& out, bool& refused) {
    const char* start = p_;
    if (*p_ == '0' && p_ + 1 < end_ && digit(p_[1])) return false;
    while (p_ < end_ && digit(*p_)) ++p_;
    if (at('.') || at('e') || at('E')) {
      refused = true;
      return false;
    }
    const auto [last, ec] = std::from_chars(start, p_, out);
    if (ec != std::errc{} || last != p_) {
      refused = true;
      return false;
    }
    return true;
  }

  bool hex4(std::uint32_t& out) {
    const int value = vorn_base::json_hex4(std::string_view(p_, std::size_t(end_ - p_)));
    if (value < 0) return false;
    out = static_cast<std::uint32_t>(value);
    p_ += 4;
    return true;
  }

 private:
  bool bad_utf8() {
    bad_utf8_ = true;
    return false;
  }

  const char* p_;
  const char* end_;
  std::string& skipped_;
  bool bad_utf8_ = false;
};

// The first `n` bytes from `p` (at most eight) as one number.
template <std::size_t n>
VORN_SCAN_INLINE std::uint64_t word_of(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

// A key of the word's length against the word, eight bytes at a compare.
template <std::size_t N>
VORN_SCAN_INLINE bool is(std::string_view key, const char (&word)[N]) {
  constexpr std::size_t n = N - 1;
  if constexpr (n <= 8) {
    return word_of<n>(key.data()) == word_of<n>(word);
  } else {
    static_assert(n <= 16, "the keys are short");
    return word_of<8>(key.data()) == word_of<8>(word) && word_of<n - 8>(key.data() + 8) == word_of<n - 8>(word + 8);
  }
}

// Which of the members the key names (its length already told apart), or -1.
VORN_SCAN_INLINE int key_index(std::string_view key) {
  switch (key.size()) {
    case 3: return is(key, "msg") ? kMsg : is(key, "job") ? kJob : -1;
    case 4: return is(key, "step") ? kStep : -1;
    case 5: return is(key, "jobID") ? kJobId : is(key, "stage") ? kStage : -1;
    case 6: return is(key, "matrix") ? kMatrix : is(key, "stepID") ? kStepId : is(key, "stepid") ? kStepIdLower : -1;
    case 9: return is(key, "jobResult") ? kJobResult : -1;
    case 10: return is(key, "stepResult") ? kStepResult : is(key, "raw_output") ? kRawOutput : -1;
    case 13: return is(key, "executionTime") ? kExecutionTime : -1;
    default: return -1;
  }
}

}  // namespace

bool Reader::set_matrix(std::string_view text) {
  for (std::size_t k = 0; k < matrices_used_; ++k) {
    if (matrices_[k].text == text) {
      fields_.matrix = &matrices_[k].value;
      return true;
    }
  }
  auto value = json::parse(text);
  if (!value || nesting(*value) > kMaxMatrixNesting) return false;
  Matrix& slot = matrices_[next_matrix_];
  next_matrix_ = (next_matrix_ + 1) % kMatrices;
  matrices_used_ = std::max(matrices_used_, next_matrix_ == 0 ? kMatrices : next_matrix_);
  slot.value = json::to_generic(*value);
  slot.text.assign(text);
  fields_.matrix = &slot.value;
  return true;
}

Reader::Flat Reader::read_flat(std::string_view text) {
  Scanner in(text, skipped_);
  const Flat got = scan(in);
  return got == Flat::unsure && in.saw_bad_utf8() ? Flat::refused : got;
}

template <class In>
Reader::Flat Reader::scan(In& in) {
  in.ws();
  // Any value but an object or an array is no act line, nor is a text that
  // is no JSON value at all.
  const bool array = in.at('[');
  if (!array && !in.at('{')) return Flat::refused;
  fields_ = Fields{};
  in.take();
  in.ws();
  if (in.at(array ? ']' : '}')) {
    in.take();
    in.ws();
    if (!in.done()) return Flat::unsure;
    return array ? Flat::refused : Flat::read;
  }
  // A member that has the wrong type refuses the line; one whose form the
  // flat reader does not take leaves it to the full reader.
  auto text_member = [&](std::string& buf, std::optional<std::string_view>& dst) VORN_SCAN_LAMBDA {
    const char c = in.peek();
    if (c == '"') {
      in.take();
      std::string_view v;
      if (!in.string(buf, v)) return Flat::unsure;
      dst = v;
      return Flat::read;
    }
    if (c == 'n') return in.word("null") ? Flat::read : Flat::unsure;
    return starts_value(c) ? Flat::refused : Flat::unsure;
  };
  auto ids_member = [&](std::string& buf, std::optional<StepIds>& dst) VORN_SCAN_LAMBDA {
    const char c = in.peek();
    if (c == 'n') return in.word("null") ? Flat::read : Flat::unsure;
    if (c != '[') return starts_value(c) ? Flat::refused : Flat::unsure;
    in.take();
    in.ws();
    StepIds ids;
    if (in.at(']')) {
      in.take();
      dst = ids;
      return Flat::read;
    }
    bool in_buf = false;
    for (;;) {
      const char e = in.peek();
      if (e != '"') return starts_value(e) ? Flat::refused : Flat::unsure;
      in.take();
      std::string_view v;
      if (!in.string(word_, v)) return Flat::unsure;
      if (ids.count == 0 && v.data() != word_.data()) {
        ids.joined = v;
      } else {
        if (!in_buf) buf.assign(ids.joined);
        if (ids.count > 0) buf += '/';
        buf += v;
        ids.joined = buf;
        in_buf = true;
      }
      ++ids.count;
      in.ws();
      if (in.at(']')) {
        in.take();
        dst = ids;
        return Flat::read;
      }
      if (!in.at(',')) return Flat::unsure;
      in.take();
      in.ws();
    }
  };
  auto result_member = [&](std::optional<ItemConclusion>& dst) VORN_SCAN_LAMBDA {
    const char c = in.peek();
    if (c == 'n') return in.word("null") ? Flat::read : Flat::unsure;
    std::string_view word;
    if (c == '"') {
      in.take();
      if (!in.string(word_, word)) return Flat::unsure;
      dst = result_of(word);
      return Flat::read;
    }
    if (c != '{') return starts_value(c) ? Flat::refused : Flat::unsure;
    // The word as an object's one key with a null value.
    in.take();
    in.ws();
    if (!in.at('"')) return in.at('}') ? Flat::refused : Flat::unsure;
    in.take();
    if (!in.string(word_, word)) return Flat::unsure;
    in.ws();
    if (!in.at(':')) return Flat::unsure;
    in.take();
    in.ws();
    if (in.peek() != 'n') return starts_value(in.peek()) ? Flat::refused : Flat::unsure;
    if (!in.word("null")) return Flat::unsure;
    in.ws();
    if (in.at(',')) return Flat::refused;
    if (!in.at('}')) return Flat::unsure;
    in.take();
    dst = result_of(word);
    return Flat::read;
  };
  auto member = [&](int k) VORN_SCAN_LAMBDA {
    switch (k) {
      case kMsg: {
        const char c = in.peek();
        if (c != '"') return starts_value(c) ? Flat::refused : Flat::unsure;
        in.take();
        return in.string(msg_, fields_.msg) ? Flat::read : Flat::unsure;
      }
      case kJob: return text_member(job_, fields_.job);
      case kJobId: return text_member(job_id_, fields_.job_id);
      case kMatrix: {
        if (in.peek() == 'n') return in.word("null") ? Flat::read : Flat::unsure;
        const char* start = in.pos();
        if (!in.skip(1)) return Flat::unsure;
        return set_matrix(std::string_view(start, std::size_t(in.pos() - start))) ? Flat::read : Flat::unsure;
      }
      case kStage: return text_member(stage_, fields_.stage);
      case kStep: return text_member(step_, fields_.step);
      case kStepId: return ids_member(ids_, fields_.step_id);
      case kStepIdLower: return ids_member(ids_lower_, fields_.step_id_lower);
      case kStepResult: return result_member(fields_.step_result);
      case kJobResult: return result_member(fields_.job_result);
      case kExecutionTime: {
        const char c = in.peek();
        if (c == 'n') return in.word("null") ? Flat::read : Flat::unsure;
        if (!digit(c)) return starts_value(c) ? Flat::refused : Flat::unsure;
        std::uint64_t v = 0;
        bool refused = false;
        if (!in.unsigned_integer(v, refused)) return refused ? Flat::refused : Flat::unsure;
        fields_.execution_time = v;
        return Flat::read;
      }
      default: {
        const char c = in.peek();
        if (c == 't' || c == 'f') {
          if (!in.word(c == 't' ? "true" : "false")) return Flat::unsure;
          fields_.raw_output = c == 't';
          return Flat::read;
        }
        return starts_value(c) ? Flat::refused : Flat::unsure;
      }
    }
  };
  // Past the closing bracket, nothing but white space may follow.
  const auto closed = [&in] {
    in.take();
    in.ws();
    return in.done() ? Flat::read : Flat::unsure;
  };
  if (array) {
    // The members' values in the order of their keys, eleven or twelve.
    for (int k = 0;; ++k) {
      if (k == kRawOutput + 1) return Flat::refused;
      if (const Flat got = member(k); got != Flat::read) return got;
      in.ws();
      if (in.at(']')) {
        if (k + 1 < kRawOutput) return Flat::refused;
        break;
      }
      if (!in.at(',')) return Flat::unsure;
      in.take();
      in.ws();
    }
    return closed();
  }
  unsigned seen = 0;
  for (;;) {
    if (!in.at('"')) return Flat::unsure;
    in.take();
    std::string_view key;
    if (!in.plain_key(key)) return Flat::unsure;
    in.ws();
    if (!in.at(':')) return Flat::unsure;
    in.take();
    in.ws();
    if (const int k = key_index(key); k >= 0) {
      if (seen & (1u << k)) return Flat::refused;
      seen |= 1u << k;
      if (const Flat got = member(k); got != Flat::read) return got;
    } else if (!in.skip(1)) {
      return Flat::unsure;
    }
    in.ws();
    if (in.at('}')) break;
    if (!in.at(',')) return Flat::unsure;
    in.take();
    in.ws();
  }
  return closed();
}

const Fields* Reader::read(std::string_view text) {
  path_ = Path::flat;
  switch (read_flat(text)) {
    case Flat::read: return &fields_;
    case Flat::refused: return nullptr;
    case Flat::unsure: break;
  }
  return read_full(text);
}

const Fields* Reader::read_full(std::string_view text) {
  path_ = Path::full;
  auto line = read_line(text);
  if (!line) return nullptr;
  fields_ = Fields{};
  auto keep = [](std::string& buf, std::optional<std::string>& from, std::optional<std::string_view>& dst) {
    if (!from) return;
    buf = std::move(*from);
    dst = buf;
  };
  auto keep_ids = [](std::string& buf, const std::optional<std::vector<std::string>>& from,
                     std::optional<StepIds>& dst) {
    if (!from) return;
    buf = joined(*from);
    dst = StepIds{from->size(), buf};
  };
  msg_ = std::move(line->msg);
  fields_.msg = msg_;
  keep(job_, line->job, fields_.job);
  keep(job_id_, line->job_id, fields_.job_id);
  keep(stage_, line->stage, fields_.stage);
  keep(step_, line->step, fields_.step);
  keep_ids(ids_, line->step_id, fields_.step_id);
  keep_ids(ids_lower_, line->step_id_lower, fields_.step_id_lower);
  if (line->matrix) {
    full_matrix_ = std::move(*line->matrix);
    fields_.matrix = &full_matrix_;
  }
  fields_.step_result = line->step_result;
  fields_.job_result = line->job_result;
  fields_.execution_time = line->execution_time;
  fields_.raw_output = line->raw_output;
  return &fields_;
}

#undef VORN_SCAN_INLINE
#undef VORN_SCAN_LAMBDA

}  // namespace vorn_service::ci::model::act_line
