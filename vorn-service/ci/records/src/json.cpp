/*
 * Reads JSON text by recursive descent into one of three results: a Value tree with byte offsets,
 * an nlohmann value, or a compact text with sorted keys. The three walks share one cursor and the
 * same readers for numbers, escaped strings and punctuation. On top of the tree, the get functions
 * check and convert single values, while visit_struct, visit_members and read_tagged match members
 * to field indexes for a caller's callback. Failures come back as a Fault; Source decides whether
 * it carries an offset, and locate turns that offset into a line and column of the same text.
 */
#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/json_generic.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "json_text.hpp"
#include "vorn_base/json_escape.hpp"
#include "vorn_service/ci/literal.hpp"

namespace vorn_service::ci::json {
namespace {

// ---- parser -------------------------------------------------------------------

// Members an object's first member makes room for.
constexpr std::size_t kObjectRoom = 8;

// One Parser serves one pass over one text. The cursor i_ moves forward and is not set back, and
// after a failure it stays near the byte at fault. s_ is a view, as are some of the keys kept
// while sorting, so the text must stay alive until the pass is over.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Read<Value> document() {
    return whole(Value{}, [this](Value& v) { return value(v, 0); });
  }

  Read<std::string> sorted_document() {
    std::string out;
    // A starting capacity and no limit: dropping white space shortens the text, and the string
    // grows by itself if a rewritten number comes out longer.
    out.reserve(s_.size());
    return whole(std::move(out), [this](std::string& o) { return sorted(o, 0); });
  }

  Read<nlohmann::json> generic_document() {
    return whole(nlohmann::json{}, [this](nlohmann::json& v) { return generic(v, 0); });
  }

 private:
  // The whole text as one value that `read` reads into `out`, with white
  // space around it and nothing after it.
  template <class T, class ReadOne>
  Read<T> whole(T out, ReadOne read) {
    skip_ws();
    if (auto r = read(out); !r) return std::unexpected(std::move(r.error()));
    skip_ws();
    // For `1 2` the cursor stands at offset 2 here, and the fault gets position 3, the column of
    // the second number counted from 1.
    if (i_ < s_.size()) return std::unexpected(peek_fault("trailing characters"));
    return out;
  }

  // A fault at the byte being looked at: its position counts that byte.
  Fault peek_fault(std::string_view msg) const { return Fault{std::string(msg), std::min(s_.size(), i_ + 1)}; }
  // For a fault found after its last byte was taken: i_ already counts that byte, and peek_fault
  // would point one too far.
  Fault here_fault(std::string_view msg) const { return Fault{std::string(msg), i_}; }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      // These four are the white space of JSON. The C function isspace would let through others,
      // such as the form feed.
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }

  // Fills v along with the offsets of its first byte and of the byte after its last. v must come
  // in fresh: strings are appended to v.text, and the case for false leaves v.boolean as it finds
  // it.
  Read<void> value(Value& v, std::size_t depth) {
    if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing a value"));
    // For `[1]` standing at offset 4, begin is 4 and end is 7. fault_at later picks one of the
    // two, depending on the kind.
    v.begin = i_;
    char c = s_[i_];
    switch (c) {
      case 'n':
        if (auto r = ident("null"); !r) return r;
        v.kind = Kind::Null;
        break;
      case 't':
        if (auto r = ident("true"); !r) return r;
        v.kind = Kind::Bool;
        v.boolean = true;
        break;
      case 'f':
        if (auto r = ident("false"); !r) return r;
        v.kind = Kind::Bool;
        break;
      case '"':
        ++i_;
        if (auto r = string(v.text); !r) return r;
        v.kind = Kind::String;
        break;
      case '[': {
        auto empty = opened(depth, ']');
        if (!empty) return std::unexpected(std::move(empty.error()));
        v.kind = Kind::Array;
        if (*empty) break;
        for (;;) {
          v.items.emplace_back();
          // The reference to the new item holds during the recursion, because the inner calls
          // append to that item's own lists and not to v.items.
          if (auto r = value(v.items.back(), depth + 1); !r) return r;
          auto closed = after_item(']');
          if (!closed) return std::unexpected(std::move(closed.error()));
          if (*closed) break;
        }
        break;
      }
      case '{': {
        auto empty = opened(depth, '}');
        if (!empty) return std::unexpected(std::move(empty.error()));
        v.kind = Kind::Object;
        if (*empty) break;
        // Room for a record's usual members at once: a member is large, and
        // growing one by one would move each of them several times.
        v.members.reserve(kObjectRoom);
        for (;;) {
          if (auto r = key_quote(); !r) return r;
          // m stays valid until the next round: nothing inside this round appends to v.members, so
          // the reserved room is a matter of speed and not of correctness.
          Member& m = v.members.emplace_back();
          if (auto r = string(m.key); !r) return r;
          // The offset just after the key's closing quote, which faults about unknown and repeated
          // fields use as their position.
          m.key_end = i_;
          if (auto r = colon(); !r) return r;
          if (auto r = value(m.value, depth + 1); !r) return r;
          auto closed = after_item('}');
          if (!closed) return std::unexpected(std::move(closed.error()));
          if (*closed) break;
        }
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto r = number(v); !r) return r;
          break;
        }
        return std::unexpected(peek_fault("expected value"));
    }
    v.end = i_;
    return {};
  }

  // The same grammar as `value`, built straight into a generic value: no
  // parsed document in between, so a reply read back costs one pass. Scalars
  // go through the same string and number readers, so each keeps its kind.
  Read<void> generic(nlohmann::json& out, std::size_t depth) {
    if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing a value"));
    const char c = s_[i_];
    switch (c) {
      case 'n':
        if (auto r = ident("null"); !r) return r;
        out = nullptr;
        return {};
      case 't':
        if (auto r = ident("true"); !r) return r;
        out = true;
        return {};
      case 'f':
        if (auto r = ident("false"); !r) return r;
        out = false;
        return {};
      case '"': {
        ++i_;
        std::string text;
        if (auto r = string(text); !r) return r;
        out = std::move(text);
        return {};
      }
      case '[': {
        auto empty = opened(depth, ']');
        if (!empty) return std::unexpected(std::move(empty.error()));
        out = nlohmann::json::array();
        if (*empty) return {};
        auto& items = out.get_ref<nlohmann::json::array_t&>();
        for (;;) {
          // The new item starts as null and is filled in place, so a nested list is not built
          // elsewhere and copied in.
          if (auto r = generic(items.emplace_back(), depth + 1); !r) return r;
          auto closed = after_item(']');
          if (!closed) return std::unexpected(std::move(closed.error()));
          if (*closed) return {};
        }
      }
      case '{': {
        auto empty = opened(depth, '}');
        if (!empty) return std::unexpected(std::move(empty.error()));
        out = nlohmann::json::object();
        if (*empty) return {};
        auto& members = out.get_ref<nlohmann::json::object_t&>();
        std::string key;
        for (;;) {
          if (auto r = key_quote(); !r) return r;
          // string appends, so the key of the previous member has to go first. The buffer is
          // reused to save an allocation for each key.
          key.clear();
          if (auto r = string(key); !r) return r;
          if (auto r = colon(); !r) return r;
          // A repeated key keeps its last value, as `to_generic` has it.
          nlohmann::json& slot = members[key];
          slot = nullptr;
          if (auto r = generic(slot, depth + 1); !r) return r;
          auto closed = after_item('}');
          if (!closed) return std::unexpected(std::move(closed.error()));
          if (*closed) return {};
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Value scalar;
          if (auto r = number(scalar); !r) return r;
          // The kind is carried over so that numbers keep their type: 3 stays unsigned, -3 signed,
          // and 3.0 a float, as -0 is too.
          if (scalar.kind == Kind::Unsigned) out = scalar.u;
          else if (scalar.kind == Kind::Signed) out = scalar.i;
          else out = scalar.f;
          return {};
        }
        return std::unexpected(peek_fault("expected value"));
    }
  }

  // The value written compactly onto `out` with every object's members in
  // byte order of their keys, a repeated key keeping its last value: the
  // text that `generic` followed by dump_sorted gives, without the generic
  // value in between. Members are written where they stand and moved only
  // when an object's keys come out of order.
  Read<void> sorted(std::string& out, std::size_t depth) {
    if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing a value"));
    const char c = s_[i_];
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        const std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
        if (auto r = ident(word); !r) return r;
        out.append(word);
        return {};
      }
      case '"':
        // sorted_string expects the cursor behind the opening quote, and writes a quote of its
        // own.
        ++i_;
        return sorted_string(out);
      case '[': {
        auto empty = sorted_opened(out, depth, '[', ']');
        if (!empty) return std::unexpected(std::move(empty.error()));
        if (*empty) return {};
        for (;;) {
          if (auto r = sorted(out, depth + 1); !r) return r;
          auto closed = after_item(']');
          if (!closed) return std::unexpected(std::move(closed.error()));
          if (*closed) {
            out += ']';
            return {};
          }
          out += ',';
        }
      }
      case '{': {
        auto empty = sorted_opened(out, depth, '{', '}');
        if (!empty) return std::unexpected(std::move(empty.error()));
        if (*empty) return {};
        // out ends with the opening brace at this point; sorted_object adds the members and the
        // closing brace.
        return sorted_object(out, depth);
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Value scalar;
          if (auto r = number(scalar); !r) return r;
          if (scalar.kind == Kind::Float) {
            vorn_core::json::append_double(out, scalar.f);
            return {};
          }
          // The longest texts are the 20 digits of the largest unsigned number and the 20
          // characters of the smallest signed one, so 24 are enough and the conversion needs no
          // test.
          char digits[24];
          const auto written = scalar.kind == Kind::Unsigned ? std::to_chars(digits, digits + sizeof digits, scalar.u)
                                                             : std::to_chars(digits, digits + sizeof digits, scalar.i);
          out.append(digits, written.ptr);
          return {};
        }
        return std::unexpected(peek_fault("expected value"));
    }
  }

  // A string after its opening quote, written as the writer writes it: a
  // text with nothing to escape is copied as it stands.
  Read<void> sorted_string(std::string& out) {
    if (const auto plain = plain_string()) {
      out += '"';
      out.append(*plain);
      out += '"';
      return {};
    }
    std::string text;
    if (auto r = string(text); !r) return r;
    vorn_core::json::append_string(out, text);
    return {};
  }

  // `opened`, written onto `out`: the opening bracket, and the closing one
  // too when the list or object is empty.
  Read<bool> sorted_opened(std::string& out, std::size_t depth, char open, char close) {
    // Read first and written afterwards, so a fault about depth leaves out without a stray
    // bracket.
    auto empty = opened(depth, close);
    if (!empty) return empty;
    out += open;
    if (*empty) out += close;
    return empty;
  }

  // The members of an object that has some, after its opening brace (which
  // `out` holds).
  Read<void> sorted_object(std::string& out, std::size_t depth) {
    // This object's members go on written_ after those of the objects around
    // it, and come off again when it is done.
    const std::size_t first = written_.size();
    // Places in out are kept as offsets and not as pointers, because the string may move as it
    // grows.
    const std::size_t body = out.size();
    bool ordered = true;
    for (;;) {
      if (auto r = key_quote(); !r) return r;
      // A view either into the text or into decoded_keys_. A short std::string can hold its
      // characters inside itself, so strings placed directly in the vector would move with it and
      // leave earlier views dangling; hence one allocation each.
      std::string_view key;
      bool plain_key = true;
      if (const auto plain = plain_string()) {
        key = *plain;
      } else {
        // Kept apart from the text, and at a fixed address, for the views.
        auto& decoded = *decoded_keys_.emplace_back(std::make_unique<std::string>());
        if (auto r = string(decoded); !r) return r;
        key = decoded;
        plain_key = false;
      }
      if (auto r = colon(); !r) return r;
      // More than `first` entries means a member of this object came before. Objects nested in
      // that member have already taken their own entries off, so back() is the previous member
      // here and not something deeper.
      if (written_.size() > first) {
        out += ',';
        // Equal keys count as out of order too, since a repeated key has to go through the pass
        // below that drops the earlier one: `{"a":1,"a":2}` becomes `{"a":2}`. The comparison goes
        // by unsigned byte values.
        if (!(written_.back().key < key)) ordered = false;
      }
      const std::size_t begin = out.size();
      if (plain_key) {
        out += '"';
        out.append(key);
        out += '"';
      } else {
        vorn_core::json::append_string(out, key);
      }
      out += ':';
      if (auto r = sorted(out, depth + 1); !r) return r;
      // Entered after the recursion, when the end of the value is known and the nested entries are
      // gone. The span leaves out the comma in front.
      written_.push_back(Written{key, begin, out.size()});
      auto closed = after_item('}');
      if (!closed) return std::unexpected(std::move(closed.error()));
      if (*closed) break;
    }
    if (!ordered) {
      // An object has a few dozen members at most: an insertion sort, which
      // keeps repeated keys in the order written.
      const auto members = std::span(written_).subspan(first);
      for (std::size_t k = 1; k < members.size(); ++k) {
        // Copied because the loop overwrites its slot. With the keys c, a, b, first a moves c one
        // to the right, then b moves c again and stops behind a.
        const Written moving = members[k];
        std::size_t at = k;
        for (; at > 0 && moving.key < members[at - 1].key; --at) members[at] = members[at - 1];
        members[at] = moving;
      }
      // One buffer serves objects at every depth: the nested ones have finished by now, and
      // nothing recurses before the text is back in out.
      scratch_.clear();
      for (std::size_t k = 0; k < members.size(); ++k) {
        // Of a repeated key only the last one written stays.
        if (k + 1 < members.size() && members[k + 1].key == members[k].key) continue;
        // Asks whether something was written and not whether k is 0, because the first entries may
        // have been skipped as repeats.
        if (!scratch_.empty()) scratch_ += ',';
        // For `{"b":1,"a":2}` at the start of out, b spans 1 to 6 and a spans 7 to 12. Copying a,
        // then a comma, then b gives `"a":2,"b":1`.
        scratch_.append(out, members[k].begin, members[k].end - members[k].begin);
      }
      // Done last, since the offsets above refer to the old order. A shorter body does no harm to
      // the enclosing objects: their finished members end before `body`, and the end of the
      // current one is taken after this returns.
      out.resize(body);
      out.append(scratch_);
    }
    // Returns the shared stack to the state in which the enclosing object left it, so that its own
    // previous member is back() again.
    written_.resize(first);
    out += '}';
    return {};
  }

  // After a string's opening quote: when the string up to its closing quote
  // has nothing to escape or check (no reverse solidus, control character or
  // byte beyond ASCII), its text, and i_ after the closing quote; else
  // nothing, and i_ unmoved.
  std::optional<std::string_view> plain_string() {
    // The writer's own table of the bytes it cannot copy through.
    const std::size_t run =
        i_ + vorn_core::json::detail::plain_prefix(s_.substr(i_), vorn_core::json::InvalidUtf8::replaced);
    // The run can also stop at an escape, at a byte that needs checking or at the end of the text.
    // A quote alone shows that the string is complete as it stands.
    if (run >= s_.size() || s_[run] != '"') return std::nullopt;
    const std::string_view text = s_.substr(i_, run - i_);
    i_ = run + 1;
    return text;
  }

  // Past the opening bracket of a list or an object, `depth` values deep,
  // and the white space after it: true when `close` follows at once (an
  // empty one, passed over), false when an item or member comes first.
  Read<bool> opened(std::size_t depth, char close) {
    // The outermost value has depth 0, so kMaxDepth brackets may be open at once and one more is
    // refused, before deep input can use up the call stack. Scalars do not count as a level.
    if (depth + 1 > kMaxDepth) return std::unexpected(peek_fault("recursion limit exceeded"));
    ++i_;
    skip_ws();
    // A text that ends here is no fault yet: the answer is false, and the reader of the next item
    // or key reports the end.
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
      return true;
    }
    return false;
  }

  // Past the opening quote of an object's key.
  Read<void> key_quote() {
    // Keys are read here and not by value, since JSON allows nothing but a string in this place;
    // `{1:2}` fails with the fault about keys.
    if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing an object"));
    if (s_[i_] != '"') return std::unexpected(peek_fault("key must be a string"));
    ++i_;
    return {};
  }

  // Past the colon after an object's key, and the white space around it.
  Read<void> colon() {
    skip_ws();
    if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing an object"));
    if (s_[i_] != ':') return std::unexpected(peek_fault("expected `:`"));
    ++i_;
    // The readers of values do not skip white space in front of them, so the cursor has to be on
    // the value's first byte when this returns.
    skip_ws();
    return {};
  }

  // After an item of a list (`close` ']') or a member of an object ('}'):
  // true at the closing bracket, false after the comma before the next
  // one, each passed over.
  Read<bool> after_item(char close) {
    const bool list = close == ']';
    skip_ws();
    if (i_ >= s_.size())
      return std::unexpected(peek_fault(list ? "EOF while parsing a list" : "EOF while parsing an object"));
    if (s_[i_] == close) {
      ++i_;
      return true;
    }
    if (s_[i_] != ',') return std::unexpected(peek_fault(list ? "expected `,` or `]`" : "expected `,` or `}`"));
    ++i_;
    skip_ws();
    // Caught here, where the comma is still known. For `[1,]` the next reader would merely say
    // that a value was expected.
    if (i_ < s_.size() && s_[i_] == close) return std::unexpected(peek_fault("trailing comma"));
    return false;
  }

  // Compares byte by byte so that the fault names the first wrong one: `nulx` fails at position 4.
  // What follows the word is left to the caller, so `nullx` fails there as trailing characters or
  // a missing comma.
  Read<void> ident(std::string_view word) {
    for (char want : word) {
      if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing a value"));
      if (s_[i_] != want) return std::unexpected(peek_fault("expected ident"));
      ++i_;
    }
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Walks the JSON grammar by hand before converting, because std::from_chars also takes forms
  // that JSON forbids, such as `01` and `1.`. The caller has seen a minus or a digit at i_, so the
  // first access is within the text.
  Read<void> number(Value& v) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing a value"));
    if (!digit(s_[i_])) return std::unexpected(peek_fault("invalid number"));
    // A leading zero stands alone: `0`, `0.5` and `0e1` go on, `01` is refused.
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && digit(s_[i_])) return std::unexpected(peek_fault("invalid number"));
    } else {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing a value"));
      if (!digit(s_[i_])) return std::unexpected(peek_fault("invalid number"));
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing a value"));
      if (!digit(s_[i_])) return std::unexpected(peek_fault("invalid number"));
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!is_float) {
      std::uint64_t mag = 0;
      // The minus is left out because from_chars takes none for an unsigned type. When the digits
      // exceed 64 bits this fails and the number goes on to the float conversion:
      // 18446744073709551616 is read as a float.
      auto [p, ec] = std::from_chars(first + (negative ? 1 : 0), last, mag);
      if (ec == std::errc() && p == last) {
        if (!negative) {
          v.kind = Kind::Unsigned;
          v.u = mag;
          return {};
        }
        // A negative zero, and a magnitude past the signed range, are floats.
        if (mag != 0 && mag <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) {
          v.kind = Kind::Signed;
          // The magnitude 9223372036854775808 has no positive signed counterpart, so the smallest
          // signed number is named directly. Smaller magnitudes fit the cast and are negated.
          v.i = mag == std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                    ? std::numeric_limits<std::int64_t>::min()
                    : -static_cast<std::int64_t>(mag);
          return {};
        }
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      bool tiny = false;
      for (const char* q = first; q < last; ++q)
        if (*q == 'e' || *q == 'E') tiny = q + 1 < last && q[1] == '-';
      if (!tiny) return std::unexpected(Fault{"number out of range", i_});
      // The sign survives, so -1e-400 reads as -0.0.
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last) {
      return std::unexpected(Fault{"invalid number", i_});
    }
    if (!std::isfinite(d)) return std::unexpected(Fault{"number out of range", i_});
    v.kind = Kind::Float;
    v.f = d;
    return {};
  }

  // Takes four digits and leaves the cursor on the first byte that is not one, where the fault
  // then points. For `00e9` n runs through 0, 0, 14 and 233, which is U+00E9; four digits stay
  // within 16 bits.
  Read<std::uint32_t> hex4() {
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing a string"));
      int h = text::hex_digit(s_[i_]);
      if (h < 0) return std::unexpected(peek_fault("invalid escape"));
      n = n * 16 + std::uint32_t(h);
      ++i_;
    }
    return n;
  }

  // After the opening quote; leaves i_ after the closing quote.
  Read<void> string(std::string& out) {
    for (;;) {
      // Bytes that need no attention are gathered and appended in one go. run stops at a quote, a
      // reverse solidus, a control character or a byte beyond ASCII, each handled below.
      std::size_t run = i_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return std::unexpected(peek_fault("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c >= 0x80) {
        // Bytes beyond ASCII are copied as a whole sequence or not at all; 0 means that no
        // sequence could be taken at i_.
        std::size_t n = text::utf8_length(s_, i_);
        if (n == 0) return std::unexpected(peek_fault("invalid unicode code point"));
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      ++i_;  // reverse solidus
      if (i_ >= s_.size()) return std::unexpected(peek_fault("EOF while parsing a string"));
      const char e = s_[i_++];
      if (e != 'u') {
        const int byte = vorn_base::json_escaped_byte(e);
        // The letter has already been taken, so i_ itself is its position counted from 1.
        if (byte < 0) return std::unexpected(Fault{"invalid escape", i_});
        out += static_cast<char>(byte);
        continue;
      }
      auto n = hex4();
      if (!n) return std::unexpected(std::move(n.error()));
      std::uint32_t cp = *n;
      // A low surrogate may only follow a high one, so on its own it stands for no character.
      if (vorn_base::is_low_surrogate(cp)) return std::unexpected(here_fault("invalid unicode code point"));
      if (vorn_base::is_high_surrogate(cp)) {
        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
          if (i_ >= s_.size()) return std::unexpected(peek_fault("unexpected end of hex escape"));
          return std::unexpected(peek_fault("lone leading surrogate in hex escape"));
        }
        i_ += 2;
        auto lo = hex4();
        if (!lo) return std::unexpected(std::move(lo.error()));
        if (!vorn_base::is_low_surrogate(*lo)) return std::unexpected(here_fault("invalid unicode code point"));
        cp = vorn_base::from_surrogates(cp, *lo);
      }
      text::put_utf8(out, cp);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;

  // For `sorted`: where each member of the objects being written stands in
  // the output, from its key's quote to its value's end; the keys that had
  // escapes, decoded; the members of an object put in order.
  struct Written {
    // Points into the text or into decoded_keys_, which is why neither may change while entries
    // stand.
    std::string_view key;
    std::size_t begin;
    std::size_t end;
  };
  // Works as a stack shared by all the objects that are open: each one owns the entries from its
  // own start upward and removes them when it ends.
  std::vector<Written> written_;
  // Not emptied along the way, because entries of enclosing objects may still view these strings.
  std::vector<std::unique_ptr<std::string>> decoded_keys_;
  std::string scratch_;
};

bool is_container(const Value& v) { return v.kind == Kind::Array || v.kind == Kind::Object; }

Fault fault_at(std::string message, const Value& v, Source src) {
  // Such a fault carries no position, and locate then returns the message by itself.
  if (src == Source::Collected) return Fault{std::move(message), std::nullopt};
  // A scalar is read whole before it is judged; a container is judged at its
  // opening bracket.
  return Fault{std::move(message), is_container(v) ? v.begin : v.end};
}

}  // namespace

// Keys and strings are copied into the tree, so it does not need the text afterwards. Its offsets,
// however, mean something with this text alone.
Read<Value> parse(std::string_view text) { return Parser(text).document(); }

Read<nlohmann::json> parse_generic(std::string_view text) { return Parser(text).generic_document(); }

Read<std::string> sorted_compact(std::string_view text) { return Parser(text).sorted_document(); }

std::string locate(std::string_view text, const Fault& fault) {
  if (!fault.at) return fault.message;
  std::size_t at = std::min(*fault.at, text.size());
  // Set for faults placed at the end of a key or value: the position moves on over white space to
  // whatever comes next. For `"a" :` it goes from 3 to 4.
  if (fault.skip_ws) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
  }
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format("{} at line {} column {}", fault.message, line, at - line_start);
}

// Builds the same kind of tree as parse, but with no text behind it. Its offsets say nothing, so
// it belongs with Source::Collected.
Value from_generic(const nlohmann::json& g) {
  Value v;
  switch (g.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Kind::Bool;
      v.boolean = g.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Kind::Unsigned;
      v.u = g.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto n = g.get<std::int64_t>();
      // The parser gives whole numbers from 0 upward the unsigned kind. A generic 5 stored as
      // signed has to follow suit, or get_u64 would refuse it as negative.
      if (n >= 0) {
        v.kind = Kind::Unsigned;
        v.u = std::uint64_t(n);
      } else {
        v.kind = Kind::Signed;
        v.i = n;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      v.kind = Kind::Float;
      v.f = g.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Kind::String;
      v.text = g.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::array:
      v.kind = Kind::Array;
      for (const auto& item : g) v.items.push_back(from_generic(item));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Kind::Object;
      // The members come out in the key order of the generic object, and without repeated keys,
      // since it holds each key once.
      for (auto it = g.begin(); it != g.end(); ++it) v.members.push_back(Member{it.key(), 0, from_generic(it.value())});
      break;
  }
  return v;
}

nlohmann::json to_generic(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    case Kind::Unsigned: return v.u;
    case Kind::Signed: return v.i;
    case Kind::Float: return v.f;
    case Kind::String: return v.text;
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.items) out.push_back(to_generic(item));
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning by key lets the last of several equal keys win, which agrees with what
      // parse_generic does.
      for (const auto& m : v.members) out[m.key] = to_generic(m.value);
      return out;
    }
  }
  return nullptr;
}

// ---- faults -------------------------------------------------------------------

std::string unexpected(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", v.u);
    case Kind::Signed: return fmt::format("integer `{}`", v.i);
    case Kind::Float: {
      std::string out = "floating point `";
      // Large enough for the fixed form of any double: the largest takes 309 digits, and the
      // tiniest ones some 326 characters, nearly all of them zeros after the point.
      char buf[400];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.f, std::chars_format::fixed);
      std::string_view digits = ec == std::errc() ? std::string_view(buf, std::size_t(p - buf)) : "0";
      out += digits;
      // The shortest form of 3.0 is `3`, which would look like an integer in the message; the
      // suffix keeps the two apart.
      if (digits.find('.') == std::string_view::npos) out += ".0";
      out += '`';
      return out;
    }
    case Kind::String: return "string " + quote_echo(v.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

Fault invalid_type(const Value& v, std::string_view expected, Source src) {
  return fault_at(fmt::format("invalid type: {}, expected {}", unexpected(v), expected), v, src);
}

// For a value of a fitting kind that is out of range, where invalid_type is for a kind that cannot
// fit. Read as u32, -1 is an invalid value and "1" an invalid type.
Fault invalid_value(const Value& v, std::string_view expected, Source src) {
  return fault_at(fmt::format("invalid value: {}, expected {}", unexpected(v), expected), v, src);
}

std::string one_of(std::span<const std::string_view> words) {
  // Ends a message of the form "expected ...", so an empty list must still give words. Two names
  // are joined by "or", while three or more become "one of `a`, `b`, `c`".
  if (words.empty()) return "no fields";
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k) out += ", ";
    out += '`';
    out += words[k];
    out += '`';
  }
  return out;
}

// ---- scalars --------------------------------------------------------------------

Read<std::uint64_t> get_u64(const Value& v, Source src) {
  if (v.kind == Kind::Unsigned) return v.u;
  // The signed kind holds negative numbers, both from the parser and from from_generic, so it is
  // out of range here whatever its value. A float is an invalid type even when it is whole, such
  // as 3.0.
  if (v.kind == Kind::Signed) return std::unexpected(invalid_value(v, "u64", src));
  return std::unexpected(invalid_type(v, "u64", src));
}

Read<std::uint64_t> get_usize(const Value& v, Source src) {
  if (v.kind == Kind::Unsigned) return v.u;
  if (v.kind == Kind::Signed) return std::unexpected(invalid_value(v, "usize", src));
  return std::unexpected(invalid_type(v, "usize", src));
}

Read<std::uint32_t> get_u32(const Value& v, Source src) {
  if (v.kind == Kind::Unsigned) {
    // 4294967295 passes and 4294967296 does not; without the test the cast would turn the latter
    // into 0.
    if (v.u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v.u);
    return std::unexpected(invalid_value(v, "u32", src));
  }
  if (v.kind == Kind::Signed) return std::unexpected(invalid_value(v, "u32", src));
  return std::unexpected(invalid_type(v, "u32", src));
}

Read<std::int32_t> get_i32(const Value& v, Source src) {
  if (v.kind == Kind::Unsigned) {
    if (v.u <= std::uint64_t(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(v.u);
    return std::unexpected(invalid_value(v, "i32", src));
  }
  if (v.kind == Kind::Signed) {
    // Only the lower end needs a test, since a signed value is negative. The upper end was dealt
    // with in the unsigned case.
    if (v.i >= std::numeric_limits<std::int32_t>::min()) return static_cast<std::int32_t>(v.i);
    return std::unexpected(invalid_value(v, "i32", src));
  }
  return std::unexpected(invalid_type(v, "i32", src));
}

Read<double> get_f64(const Value& v, Source src) {
  if (v.kind == Kind::Float) return v.f;
  // Whole numbers are welcome as floats, but beyond 2^53 they may be rounded: 9007199254740993
  // becomes 9007199254740992.
  if (v.kind == Kind::Unsigned) return static_cast<double>(v.u);
  if (v.kind == Kind::Signed) return static_cast<double>(v.i);
  return std::unexpected(invalid_type(v, "f64", src));
}

Read<bool> get_bool(const Value& v, Source src) {
  // Nothing is converted: 0, 1 and "true" are invalid types.
  if (v.kind == Kind::Bool) return v.boolean;
  return std::unexpected(invalid_type(v, "a boolean", src));
}

Read<std::string> get_string(const Value& v, Source src) {
  if (v.kind == Kind::String) return v.text;
  return std::unexpected(invalid_type(v, "a string", src));
}

Read<std::vector<std::string>> get_strings(const Value& v, Source src) {
  return get_list<std::string>(v, src, get_string);
}

Read<std::optional<std::string>> get_opt_string(const Value& v, Source src) {
  return get_optional<std::string>(v, src, get_string);
}

Read<std::optional<std::uint64_t>> get_opt_u64(const Value& v, Source src) {
  return get_optional<std::uint64_t>(v, src, get_u64);
}

Read<std::optional<std::int32_t>> get_opt_i32(const Value& v, Source src) {
  return get_optional<std::int32_t>(v, src, get_i32);
}

Read<std::optional<double>> get_opt_f64(const Value& v, Source src) { return get_optional<double>(v, src, get_f64); }

// Returns the index of the variant in words. A variant is written as a string or as an object
// whose one key names it and whose value is empty, so `"a"` and `{"a":null}` mean the same. The
// two sources differ in the order of their checks and in what counts as an empty value.
Read<std::size_t> get_enum(const Value& v, Source src, std::span<const std::string_view> words) {
  auto word_of = [&](const std::string& w, std::optional<std::size_t> at) -> Read<std::size_t> {
    for (std::size_t k = 0; k < words.size(); ++k)
      if (words[k] == w) return k;
    Fault f{fmt::format("unknown variant `{}`, expected {}", echo(w), one_of(words)), std::nullopt};
    if (src == Source::Text) f.at = at;
    return std::unexpected(std::move(f));
  };
  if (v.kind == Kind::String) return word_of(v.text, v.end);
  if (src == Source::Text) {
    // One more than begin, to count the value's first byte as the parser's own faults do.
    if (v.kind != Kind::Object) return std::unexpected(Fault{"expected value", v.begin + 1});
    if (v.members.empty()) return std::unexpected(Fault{"expected value", v.end});
    const Member& m = v.members.front();
    auto k = word_of(m.key, m.key_end);
    if (!k) return k;
    if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit", src));
    // Comes after the checks on the first member, so that faults appear in the order of the text:
    // with `{"x":null,"b":null}` an unknown x is reported before the surplus member.
    if (v.members.size() > 1) return std::unexpected(Fault{"expected value", m.value.end, true});
    return k;
  }
  if (v.kind != Kind::Object) return std::unexpected(invalid_type(v, "string or map", src));
  // For a collected value the count is checked before the name, so an object with two keys fails
  // as a whole, whichever names it holds.
  if (v.members.size() != 1) return std::unexpected(invalid_value(v, "map with a single key", src));
  const Member& m = v.members.front();
  auto k = word_of(m.key, std::nullopt);
  if (!k) return k;
  const Value& inner = m.value;
  // Here an empty object passes as well as null, so `{"a":{}}` names variant a; from a text it
  // would be an invalid type.
  if (!inner.is_null() && !(inner.kind == Kind::Object && inner.members.empty()))
    return std::unexpected(invalid_type(inner, "unit", src));
  return k;
}

// ---- records ----------------------------------------------------------------------

Fault missing_field(std::string_view name, const Value& record, Source src) {
  Fault f{fmt::format("missing field `{}`", name), std::nullopt};
  // The end of the record, since a field is known to be missing only once the closing bracket has
  // been read.
  if (src == Source::Text) f.at = record.end;
  return f;
}

Fault duplicate_field(const Member& member, Source src) {
  Fault f{fmt::format("duplicate field `{}`", echo(member.key)), std::nullopt, true};
  // Points behind the second of the two keys, the one that is too many.
  if (src == Source::Text) f.at = member.key_end;
  return f;
}

namespace {

std::optional<std::size_t> field_index(const Shape& shape, std::string_view key) {
  for (std::size_t k = 0; k < shape.fields.size(); ++k)
    if (shape.fields[k] == key) return k;
  return std::nullopt;
}

Read<void> check_required(const std::vector<bool>& seen, const Shape& shape, std::span<const std::size_t> required,
                          const Value* record, Source src) {
  for (std::size_t k : required) {
    // Reports the first gap in the order of `required`, not of the text. Its indexes must lie
    // within shape.fields, as seen is accessed without a check.
    if (!seen[k]) {
      // Without a record, as in visit_members, there is no place to point to, and the fault
      // carries the message alone.
      if (record) return std::unexpected(missing_field(shape.fields[k], *record, src));
      return std::unexpected(Fault{fmt::format("missing field `{}`", shape.fields[k]), std::nullopt});
    }
  }
  return {};
}

}  // namespace

// Calls field once for each known member, in document order, and returns which fields were given,
// so that the caller can tell an absent field from one set to its default. On a fault the callback
// may already have stored earlier values, so a half-filled target is to be thrown away.
Read<std::vector<bool>> visit_struct(const Value& v, Source src, const Shape& shape,
                                     std::span<const std::size_t> required, const FieldFn& field) {
  std::vector<bool> seen(shape.fields.size(), false);
  if (v.kind == Kind::Object) {
    for (const Member& m : v.members) {
      auto k = field_index(shape, m.key);
      if (!k) {
        if (shape.deny_unknown) {
          Fault f{fmt::format("unknown field `{}`, expected {}", echo(m.key), one_of(shape.fields)), std::nullopt,
                  true};
          if (src == Source::Text) f.at = m.key_end;
          return std::unexpected(std::move(f));
        }
        // A shape that allows unknown fields passes over the member without looking at its value.
        continue;
      }
      // Checked before the callback, so a repeated key cannot overwrite the value read first.
      if (seen[*k]) return std::unexpected(duplicate_field(m, src));
      seen[*k] = true;
      if (auto r = field(*k, m.value); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = check_required(seen, shape, required, &v, src); !r) return std::unexpected(std::move(r.error()));
    return seen;
  }
  // In the array form the position picks the field, and array_defaults, not `required`, says which
  // fields may be left out at the end.
  if (v.kind == Kind::Array && shape.arrays) {
    const std::size_t n = std::min(v.items.size(), shape.fields.size());
    for (std::size_t k = 0; k < n; ++k) {
      if (k >= v.items.size()) break;
      seen[k] = true;
      if (auto r = field(k, v.items[k]); !r) return std::unexpected(std::move(r.error()));
    }
    // Looks at the fields beyond the last item. With three fields and two items, field 2 must be
    // among the defaults; otherwise the message says "invalid length 2".
    for (std::size_t k = v.items.size(); k < shape.fields.size(); ++k) {
      if (std::find(shape.array_defaults.begin(), shape.array_defaults.end(), k) != shape.array_defaults.end())
        continue;
      Fault f{fmt::format("invalid length {}, expected {} with {} elements", k, shape.name, shape.fields.size()),
              std::nullopt};
      if (src == Source::Text) f.at = v.end;
      return std::unexpected(std::move(f));
    }
    // Surplus items are judged after the fields, so a bad value among the first ones is reported
    // instead. n equals the number of fields here, which makes items[n] the first item too many.
    if (v.items.size() > shape.fields.size()) {
      if (src == Source::Text) return std::unexpected(Fault{"trailing characters", v.items[n].begin + 1});
      return std::unexpected(Fault{fmt::format("invalid length {}, expected {} elements in sequence", v.items.size(),
                                               shape.fields.size()),
                                   std::nullopt});
    }
    return seen;
  }
  return std::unexpected(invalid_type(v, shape.name, src));
}

// The object form of visit_struct for members already picked out of their record, such as the rest
// that read_tagged leaves. Its own faults carry no position.
Read<std::vector<bool>> visit_members(std::span<const Member* const> members, const Shape& shape,
                                      std::span<const std::size_t> required, const FieldFn& field) {
  std::vector<bool> seen(shape.fields.size(), false);
  for (const Member* m : members) {
    auto k = field_index(shape, m->key);
    if (!k) {
      if (shape.deny_unknown)
        return std::unexpected(
            Fault{fmt::format("unknown field `{}`, expected {}", echo(m->key), one_of(shape.fields)), std::nullopt});
      continue;
    }
    if (seen[*k]) return std::unexpected(Fault{fmt::format("duplicate field `{}`", echo(m->key)), std::nullopt});
    seen[*k] = true;
    if (auto r = field(*k, m->value); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = check_required(seen, shape, required, nullptr, Source::Collected); !r)
    return std::unexpected(std::move(r.error()));
  return seen;
}

// Splits an object into the variant its tag names, as an index into names, and the other members.
// The rest holds pointers into v.members, so v must outlive the result and keep its members
// unchanged.
Read<Tagged> read_tagged(const Value& v, Source src, std::string_view tag, std::string_view expecting,
                         std::span<const std::string_view> names) {
  if (v.kind != Kind::Object) return std::unexpected(invalid_type(v, expecting, src));
  Tagged out;
  bool found = false;
  for (const Member& m : v.members) {
    if (m.key != tag) {
      // The tag may stand anywhere among the members, so the others are collected in document
      // order and left for the caller to read once the variant is known.
      out.rest.push_back(&m);
      continue;
    }
    // The walk goes on after the tag has been found, which is how a second one comes to light.
    if (found) return std::unexpected(duplicate_field(m, src));
    found = true;
    if (m.value.kind != Kind::String) return std::unexpected(invalid_type(m.value, "variant identifier", src));
    auto it = std::find(names.begin(), names.end(), m.value.text);
    if (it == names.end())
      return std::unexpected(
          fault_at(fmt::format("unknown variant `{}`, expected {}", echo(m.value.text), one_of(names)), m.value, src));
    out.variant = std::size_t(it - names.begin());
  }
  if (!found) return std::unexpected(missing_field(tag, v, src));
  return out;
}

}  // namespace vorn_service::ci::json
