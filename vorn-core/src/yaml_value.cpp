// The composer of the generic YAML value tree over libyaml's event parser.
// This is the only file of the project that includes libyaml.

#include "vorn_core/yaml_value.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

namespace vorn_core {

// The kind is part of the comparison, so 1 and 1.0 are different numbers and may both be keys of
// one mapping. Composer::deliver relies on this when it looks for repeated keys.
bool YamlNumber::operator==(const YamlNumber& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Unsigned: return unsigned_value == other.unsigned_value;
    case Kind::Negative: return negative_value == other.negative_value;
    case Kind::Float:
      // Two NaNs written alike are the same key.
      if (std::isnan(float_value) && std::isnan(other.float_value)) return true;
      return float_value == other.float_value;
  }
  return false;
}

bool YamlTagged::operator==(const YamlTagged& other) const {
  return tag == other.tag && inner == other.inner;
}
// Values of different types differ even when their text is alike: the string "1" is not the number
// 1.
bool YamlValue::operator==(const YamlValue& other) const { return data == other.data; }
bool YamlEntry::operator==(const YamlEntry& other) const {
  return key == other.key && value == other.value;
}

// Steps through nested tags to the first value without one. A tagged value must hold an inner
// value, as front() on an empty one is undefined. The result refers into this tree and lasts no
// longer than it.
const YamlValue& YamlValue::untagged() const {
  const YamlValue* v = this;
  while (const auto* t = v->as_tagged()) v = &t->inner.front();
  return *v;
}

// Returns the limits unchanged when they are in range. A depth of zero is refused, since not even
// a top-level list would fit; a node budget of zero is allowed and refuses the first alias met.
std::expected<YamlLimits, std::string> YamlLimits::checked() const {
  if (max_depth == 0 || max_depth > kMaxDepth)
    return std::unexpected(fmt::format("YAML nesting depth must be in 1..={}", kMaxDepth));
  if (max_alias_nodes > kMaxAliasNodes)
    return std::unexpected(fmt::format("YAML alias node budget must be at most {}", kMaxAliasNodes));
  if (max_alias_bytes > kMaxAliasBytes)
    return std::unexpected(fmt::format("YAML alias byte budget must be at most {}", kMaxAliasBytes));
  return *this;
}

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

std::string at(const yaml_mark_t& mark) {
  return fmt::format("line {} column {}", mark.line + 1, mark.column + 1);
}

YamlValue make_unsigned(std::uint64_t v) {
  YamlNumber n;
  n.kind = YamlNumber::Kind::Unsigned;
  n.unsigned_value = v;
  return YamlValue{n};
}

YamlValue make_float(double v) {
  YamlNumber n;
  n.kind = YamlNumber::Kind::Float;
  n.float_value = v;
  return YamlValue{n};
}

// An empty text is refused, which keeps a lone "-" from being an integer once core_int has removed
// its sign.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The empty text is null, so a key with nothing after its colon gets a null value.
std::optional<YamlValue> core_null(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlValue{YamlNull{}};
  return std::nullopt;
}

std::optional<YamlValue> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return YamlValue{true};
  if (s == "false" || s == "False" || s == "FALSE") return YamlValue{false};
  return std::nullopt;
}

// Callers have already checked the spelling, so what is left is the value. from_chars takes no
// leading plus, hence its removal.
std::optional<double> parse_double(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Can come before the range check because from_chars moves p past the whole number even when the
  // value is out of range.
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range: a huge magnitude is infinite, a tiny one is zero.
    const bool negative = !s.empty() && s.front() == '-';
    const auto e = s.find_first_of("eE");
    // The sign of the exponent tells the two cases apart: 1e400 gives infinity and 1e-400 gives
    // zero.
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Reads 0o17 as 15, 0x1F as 31 and 010 as decimal 10. The prefixed forms take no sign, and one too
// large for 64 bits is no number at all, so resolve_plain leaves it a string.
std::optional<YamlValue> core_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_oct)) {
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 8);
    if (ec == std::errc()) return make_unsigned(v);
    return std::nullopt;
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex)) {
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec == std::errc()) return make_unsigned(v);
    return std::nullopt;
  }
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_of(digits, is_dec)) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc()) {
    // Too large for 64 bits: read it as the nearest float.
    if (auto d = parse_double(s)) return make_float(*d);
    return std::nullopt;
  }
  // -0 becomes the unsigned 0, so it equals 0 as a mapping key. Kind::Negative is left for values
  // below zero.
  if (!negative || magnitude == 0) return make_unsigned(magnitude);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMinMagnitude) {
    if (auto d = parse_double(s)) return make_float(*d);
    return std::nullopt;
  }
  YamlNumber n;
  n.kind = YamlNumber::Kind::Negative;
  // The magnitude 2 to the 63rd does not fit a signed 64-bit number, so it cannot be cast and then
  // negated; the minimum is named directly. Anything lower has become a float above.
  n.negative_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude);
  return YamlValue{n};
}

std::optional<YamlValue> core_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return make_float(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  // The whole text is compared here, sign included, so "-.nan" is not a number and ends as a
  // string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return make_float(std::numeric_limits<double>::quiet_NaN());
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit before the exponent.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_dec(body[i])) { ++i; ++mantissa_digits; }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_dec(body[i])) { ++i; ++mantissa_digits; }
  }
  // Digits may stand on either side of the dot: "1." and ".5" are floats, "." is not. An exponent
  // needs digits too, so "1e" stays a string while "1e3" is 1000.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  if (auto d = parse_double(s)) return make_float(*d);
  return std::nullopt;
}

// The order matters: core_float also accepts "12", so core_int must come first for it to stay an
// integer. The writer asks this same function, through resolves_as_non_string, which strings need
// quotes.
YamlValue resolve_plain(std::string_view s) {
  if (auto v = core_null(s)) return std::move(*v);
  if (auto v = core_bool(s)) return std::move(*v);
  if (auto v = core_int(s)) return std::move(*v);
  if (auto v = core_float(s)) return std::move(*v);
  return YamlValue{std::string(s)};
}

// The measure of a finished subtree: its nodes, the bytes of its scalars and its levels. The plain
// scalar abc is {1, 3, 1}, and an application tag adds a node and a level. Kept beside an anchored
// value, it lets an alias be charged without walking the tree.
struct Size {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  std::size_t height = 0;
};

struct Anchored {
  YamlValue value;
  Size size;
};

// A list or mapping whose end has not been read yet. In a mapping, pending_key is set between a
// key and its value, and that is how deliver tells which of the two comes next.
struct Frame {
  enum class Kind { Sequence, Mapping } kind;
  YamlValue value;
  std::optional<std::string> tag;  // application tag to wrap the finished node in
  std::optional<std::string> anchor;
  std::optional<YamlValue> pending_key;
  Size pending_key_size;
  Size size{1, 0, 1};
  // The untagged string keys of a large mapping; small ones are scanned.
  std::unordered_set<std::string> string_keys;
  // Once true, string_keys must hold each untagged string key of the mapping, because the entries
  // are no longer scanned for them.
  bool keys_indexed = false;
};

// Builds the tree with a stack of open collections: a start pushes a frame, while a scalar, alias
// or end hands a finished value to deliver, which puts it into the top frame or makes it the root.
// Good for one run, since the root is moved out and the alias totals are not reset. The text is
// held as a view and must outlive the object.
class Composer {
 public:
  Composer(std::string_view text, const YamlLimits& limits) : text_(text), limits_(limits) {}

  std::expected<YamlValue, YamlError> run() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return fail("YAML reader could not start");
    // Frees the parser on each way out of the loop. It is declared after the initialisation
    // succeeded, so a failed start deletes nothing.
    struct Guard {
      yaml_parser_t* p;
      ~Guard() { yaml_parser_delete(p); }
    } guard{&parser};
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    // A fixed encoding keeps libyaml from choosing UTF-16 by a byte-order mark.
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

    int documents = 0;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) return parser_error(parser);
      // The tag, anchor and scalar texts belong to the event, so the handlers must copy what they
      // keep before this guard deletes it.
      struct EventGuard {
        yaml_event_t* e;
        ~EventGuard() { yaml_event_delete(e); }
      } event_guard{&event};
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          if (documents == 0 || !root_) {
            // The flag lets a caller tell a text without a document from a broken one. A bare
            // "---" does start a document, whose root is null.
            auto refusal = fail("YAML text holds no document");
            refusal.error().no_document = true;
            return refusal;
          }
          return std::move(*root_);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return fail("more than one YAML document at " + at(event.start_mark));
          anchors_.clear();
          break;
        case YAML_SCALAR_EVENT:
          if (auto r = on_scalar(event); !r) return std::unexpected(r.error());
          break;
        case YAML_SEQUENCE_START_EVENT:
          if (auto r = on_start(event, Frame::Kind::Sequence, event.data.sequence_start.tag,
                                event.data.sequence_start.anchor);
              !r)
            return std::unexpected(r.error());
          break;
        case YAML_MAPPING_START_EVENT:
          if (auto r = on_start(event, Frame::Kind::Mapping, event.data.mapping_start.tag,
                                event.data.mapping_start.anchor);
              !r)
            return std::unexpected(r.error());
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (auto r = on_end(event); !r) return std::unexpected(r.error());
          break;
        case YAML_ALIAS_EVENT:
          if (auto r = on_alias(event); !r) return std::unexpected(r.error());
          break;
        default:
          break;
      }
    }
  }

 private:
  static std::unexpected<YamlError> fail(std::string message) {
    return std::unexpected(YamlError{std::move(message)});
  }

  std::unexpected<YamlError> parser_error(const yaml_parser_t& parser) const {
    std::string message;
    if (parser.context) message = fmt::format("{} at {}: ", parser.context, at(parser.context_mark));
    message += parser.problem ? parser.problem : "unreadable YAML";
    // The reader (bad encoding, a control character) gives only the byte
    // offset of the problem; its mark stays at the start of the text.
    message += " at " + (parser.error == YAML_READER_ERROR ? at(mark_of_offset(parser.problem_offset))
                                                           : at(parser.problem_mark));
    return fail(std::move(message));
  }

  // The line and column (in characters) of a byte offset into the text.
  yaml_mark_t mark_of_offset(std::size_t offset) const {
    yaml_mark_t mark{};
    mark.index = offset;
    const std::size_t end = std::min(offset, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      const char c = text_[i];
      // The pair \r\n counts as one line end, at its \n; a lone \r counts as well. Bytes of the
      // form 10xxxxxx continue a character, so "é" takes one column though it has two bytes.
      if (c == '\n' || (c == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
        ++mark.line;
        mark.column = 0;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != '\r') {
        ++mark.column;
      }
    }
    return mark;
  }

  static std::optional<std::string> text_of(const yaml_char_t* s) {
    if (!s) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(s));
  }

  std::expected<void, YamlError> on_scalar(const yaml_event_t& event) {
    const auto& sc = event.data.scalar;
    // The length is used because a double-quoted scalar may contain a zero byte, written \0.
    const std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
    const auto tag = text_of(sc.tag);
    YamlValue value;
    std::optional<std::string> wrap;
    // Without a tag, plain text alone is resolved: 12 is a number, and "12" in quotes is a string.
    // The tag "!" forces a string either way.
    if (!tag) {
      value = sc.style == YAML_PLAIN_SCALAR_STYLE ? resolve_plain(text) : YamlValue{std::string(text)};
    } else if (*tag == "!") {
      value = YamlValue{std::string(text)};
    } else if (tag->starts_with(kCoreTagPrefix)) {
      const std::string_view name = std::string_view(*tag).substr(kCoreTagPrefix.size());
      std::optional<YamlValue> typed;
      if (name == "str") typed = YamlValue{std::string(text)};
      else if (name == "null") typed = core_null(text);
      else if (name == "bool") typed = core_bool(text);
      else if (name == "int") typed = core_int(text);
      else if (name == "float") {
        typed = core_float(text);
        // core_float already accepts 3, so the integer route serves the prefixed forms: !!float
        // 0x10 gives 16.0.
        if (!typed) {
          if (auto i = core_int(text)) {
            const auto& n = std::get<YamlNumber>(i->data);
            typed = make_float(n.kind == YamlNumber::Kind::Unsigned ? static_cast<double>(n.unsigned_value)
                               : n.kind == YamlNumber::Kind::Negative ? static_cast<double>(n.negative_value)
                                                                       : n.float_value);
          }
        }
      } else {
        typed = sc.style == YAML_PLAIN_SCALAR_STYLE ? resolve_plain(text) : YamlValue{std::string(text)};
        wrap = *tag;
      }
      // Unlike untagged text, which falls back to a string, !!int abc is an error.
      if (!typed) return fail(fmt::format("scalar does not match its tag {} at {}", *tag, at(event.start_mark)));
      value = std::move(*typed);
    } else {
      value = sc.style == YAML_PLAIN_SCALAR_STYLE ? resolve_plain(text) : YamlValue{std::string(text)};
      wrap = *tag;
    }
    Size size{1, text.size(), 1};
    if (wrap) {
      YamlTagged t{std::move(*wrap), {}};
      t.inner.push_back(std::move(value));
      value = YamlValue{std::move(t)};
      size.nodes += 1;
      size.height += 1;
    }
    // A scalar may sit one level below the deepest collection, hence the + 1. With max_depth 1, an
    // item in a top-level list gives 1 + 1 = 2 and passes, while a tagged item has height 2, gives
    // 3 and is refused.
    if (stack_.size() + size.height > limits_.max_depth + 1) return too_deep(event.start_mark);
    return deliver(std::move(value), size, text_of(sc.anchor), event.start_mark);
  }

  std::unexpected<YamlError> too_deep(const yaml_mark_t& mark) const {
    return fail(fmt::format("YAML nesting exceeds {} levels at {}", limits_.max_depth, at(mark)));
  }

  std::expected<void, YamlError> on_start(const yaml_event_t& event, Frame::Kind kind, const yaml_char_t* tag_c,
                                          const yaml_char_t* anchor) {
    if (stack_.size() + 1 > limits_.max_depth) return too_deep(event.start_mark);
    Frame frame{kind, {}, {}, text_of(anchor), {}, {}, Size{1, 0, 1}, {}};
    // Room for the first few children at once: growing 1, 2, 4, 8 moves
    // every entry, and each entry is a pair of variants.
    if (kind == Frame::Kind::Sequence) {
      YamlSequence items;
      items.reserve(4);
      frame.value = YamlValue{std::move(items)};
    } else {
      YamlMapping entries;
      entries.reserve(8);
      frame.value = YamlValue{std::move(entries)};
    }
    if (auto tag = text_of(tag_c)) {
      const std::string_view t = *tag;
      const bool core = t.starts_with(kCoreTagPrefix);
      const std::string_view rest = core ? t.substr(kCoreTagPrefix.size()) : t;
      // A tag that just restates the default is dropped. Others stay in the frame until on_end,
      // because the wrapper needs the finished value.
      const bool plain = t == "!" || (core && (rest == "seq" || rest == "map"));
      if (!plain) frame.tag = std::move(*tag);
    }
    stack_.push_back(std::move(frame));
    return {};
  }

  // libyaml pairs each end with a start, so the stack is not empty here. The frame leaves the
  // stack before deliver runs, so that the value goes to its parent and not to itself.
  std::expected<void, YamlError> on_end(const yaml_event_t& event) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    YamlValue value = std::move(frame.value);
    Size size = frame.size;
    if (frame.tag) {
      YamlTagged t{std::move(*frame.tag), {}};
      t.inner.push_back(std::move(value));
      value = YamlValue{std::move(t)};
      size.nodes += 1;
      size.height += 1;
      // The children were checked without the level this tag adds, so the depth is checked again.
      if (stack_.size() + size.height > limits_.max_depth + 1) return too_deep(event.start_mark);
    }
    return deliver(std::move(value), size, frame.anchor, event.start_mark);
  }

  // An anchored collection is registered when it ends, so an alias inside it cannot refer to it,
  // and the tree has no cycles.
  std::expected<void, YamlError> on_alias(const yaml_event_t& event) {
    const auto name = text_of(event.data.alias.anchor).value_or("");
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) return fail(fmt::format("unknown alias {} at {}", name, at(event.start_mark)));
    const Size size = it->second.size;
    // Charged before the copy is made, so nested aliases cannot first multiply the tree past the
    // budget. A list of ten scalars is 11 nodes, so ten aliases to it cost 110. The totals run
    // over the whole document.
    alias_nodes_ += size.nodes;
    alias_bytes_ += size.bytes;
    if (alias_nodes_ > limits_.max_alias_nodes || alias_bytes_ > limits_.max_alias_bytes)
      return fail(fmt::format("YAML alias expansion exceeds its budget at {}", at(event.start_mark)));
    if (stack_.size() + size.height > limits_.max_depth + 1) return too_deep(event.start_mark);
    return deliver(YamlValue(it->second.value), size, std::nullopt, event.start_mark);
  }

  std::expected<void, YamlError> deliver(YamlValue value, Size size, const std::optional<std::string>& anchor,
                                         const yaml_mark_t& mark) {
    // Has to copy before the value is moved away below. A name used again replaces the earlier
    // anchor for the aliases that follow.
    if (anchor) anchors_.insert_or_assign(*anchor, Anchored{value, size});
    if (stack_.empty()) {
      root_ = std::move(value);
      return {};
    }
    Frame& parent = stack_.back();
    if (parent.kind == Frame::Kind::Sequence) {
      std::get<YamlSequence>(parent.value.data).push_back(std::move(value));
      add_child(parent, size);
      return {};
    }
    // With no key waiting, this value is the next key. It is checked for repetition right away,
    // before its own value is read.
    if (!parent.pending_key) {
      auto& entries = std::get<YamlMapping>(parent.value.data);
      if (const auto* s = value.as_string()) {
        if (!unique_string_key(parent, entries, *s)) {
          auto refusal = duplicate(mark);
          refusal.error().duplicate_key = *s;
          return refusal;
        }
      } else {
        // Tagged, numeric and other keys that are not plain strings are compared one by one, with
        // all they contain. String keys are skipped, since they cannot equal a value of another
        // type.
        for (const auto& e : entries)
          if (!e.key.as_string() && e.key == value) return duplicate(mark);
      }
      parent.pending_key = std::move(value);
      parent.pending_key_size = size;
      return {};
    }
    auto& entries = std::get<YamlMapping>(parent.value.data);
    entries.push_back(YamlEntry{std::move(*parent.pending_key), std::move(value)});
    parent.pending_key.reset();
    add_child(parent, parent.pending_key_size);
    add_child(parent, size);
    return {};
  }

  // Scanning is cheaper than hashing for the few keys most mappings have; a
  // large mapping switches to a set so many keys never cost quadratic time.
  static bool unique_string_key(Frame& frame, const YamlMapping& entries, const std::string& key) {
    // With fewer than 32 entries the keys are compared directly. The 33rd key finds 32 entries, so
    // the set is filled from them once, and from then on insert tells whether a key is new.
    constexpr std::size_t kScanLimit = 32;
    if (!frame.keys_indexed && entries.size() < kScanLimit) {
      for (const auto& e : entries)
        if (const auto* k = e.key.as_string(); k != nullptr && *k == key) return false;
      return true;
    }
    if (!frame.keys_indexed) {
      for (const auto& e : entries)
        if (const auto* k = e.key.as_string()) frame.string_keys.insert(*k);
      frame.keys_indexed = true;
    }
    return frame.string_keys.insert(key).second;
  }

  std::unexpected<YamlError> duplicate(const yaml_mark_t& mark) const {
    return fail("duplicate mapping key at " + at(mark));
  }

  // Nodes and bytes add up, but the height follows the tallest child: a list of two scalars has 3
  // nodes and height 2.
  static void add_child(Frame& parent, const Size& child) {
    parent.size.nodes += child.nodes;
    parent.size.bytes += child.bytes;
    parent.size.height = std::max(parent.size.height, child.height + 1);
  }

  std::string_view text_;
  YamlLimits limits_;
  std::vector<Frame> stack_;
  std::map<std::string, Anchored> anchors_;
  std::optional<YamlValue> root_;
  std::size_t alias_nodes_ = 0;
  std::size_t alias_bytes_ = 0;
};

}  // namespace

std::expected<YamlValue, YamlError> read_yaml(std::string_view text, const YamlLimits& limits) {
  auto checked = limits.checked();
  if (!checked) return std::unexpected(YamlError{checked.error()});
  return Composer(text, *checked).run();
}

// True for "12", "null" and the empty text, which the reader would turn into something else if
// they stood without quotes.
bool resolves_as_non_string(std::string_view text) { return resolve_plain(text).as_string() == nullptr; }

namespace {

// Writes the value tree as libyaml emitter events into a string.
class Writer {
 public:
  Writer() = default;
  // The emitter holds pointers to out_ and into its own buffers, so a copy would write to the
  // wrong string and free the same memory twice. One writer serves one run.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (started_) yaml_emitter_delete(&emitter_);
  }

  // libyaml demands this order of events: stream start, document start, one root node, document
  // end, stream end. The first failing step ends the run, and the part written so far is dropped.
  std::expected<std::string, YamlError> run(const YamlValue& value) {
    if (!yaml_emitter_initialize(&emitter_)) return fail("YAML writer could not start");
    started_ = true;
    yaml_emitter_set_output(&emitter_, &Writer::append, &out_);
    // Characters beyond ASCII are written as they are and not as escapes; the width of -1 below
    // turns off line folding.
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    if (!emit(event)) return emitter_error();
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (!emit(event)) return emitter_error();
    if (!node(value, nullptr)) return emitter_error();
    yaml_document_end_event_initialize(&event, 1);
    if (!emit(event)) return emitter_error();
    yaml_stream_end_event_initialize(&event);
    if (!emit(event)) return emitter_error();
    // Moves what is still in the emitter's buffer into out_, which must happen before out_ is
    // returned.
    if (!yaml_emitter_flush(&emitter_)) return emitter_error();
    return std::move(out_);
  }

 private:
  static int append(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  static std::unexpected<YamlError> fail(std::string message) {
    YamlError error;
    error.message = std::move(message);
    return std::unexpected(std::move(error));
  }

  std::unexpected<YamlError> emitter_error() const {
    return fail(emitter_.problem ? fmt::format("YAML writer failed: {}", emitter_.problem) : "YAML writer failed");
  }

  // The emitter takes over the event, also when it fails, so callers must not delete it.
  bool emit(yaml_event_t& event) { return yaml_emitter_emit(&emitter_, &event) != 0; }

  static yaml_char_t* chars(const std::string& s) {
    return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str()));
  }

  bool scalar(const std::string& text, const std::string* tag, yaml_scalar_style_t style, bool plain_ok) {
    yaml_event_t event;
    // With a tag both implicit flags are false and the tag is written. Without one, plain_ok says
    // whether the text may stand without quotes and still be read back as the same type.
    const bool implicit = tag == nullptr;
    if (!yaml_scalar_event_initialize(&event, nullptr, implicit ? nullptr : chars(*tag), chars(text),
                                      static_cast<int>(text.size()), implicit && plain_ok, implicit, style))
      return false;
    return emit(event);
  }

  static std::string number_text(const YamlNumber& n) {
    switch (n.kind) {
      case YamlNumber::Kind::Unsigned: return std::to_string(n.unsigned_value);
      case YamlNumber::Kind::Negative: return std::to_string(n.negative_value);
      case YamlNumber::Kind::Float: break;
    }
    const double d = n.float_value;
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    std::string text = fmt::format("{}", d);
    // A float written as "3" would read back as an integer.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
  }

  // Writes one value and, by recursion, what it holds. The tag passed in belongs to this node
  // alone, so items, keys and values start with none.
  bool node(const YamlValue& value, const std::string* tag) {
    return std::visit(
        [&](const auto& v) -> bool {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, YamlNull>) {
            return scalar("null", tag, YAML_PLAIN_SCALAR_STYLE, true);
          } else if constexpr (std::is_same_v<T, bool>) {
            return scalar(v ? "true" : "false", tag, YAML_PLAIN_SCALAR_STYLE, true);
          } else if constexpr (std::is_same_v<T, YamlNumber>) {
            return scalar(number_text(v), tag, YAML_PLAIN_SCALAR_STYLE, true);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // A plain scalar is resolved again when read, under a tag too.
            const bool quote = resolves_as_non_string(v);
            // The string "12" is written in quotes, as it would otherwise come back as a number.
            if (quote) return scalar(v, tag, YAML_DOUBLE_QUOTED_SCALAR_STYLE, false);
            // The block form keeps line breaks readable. Where it is not possible, as in a simple
            // mapping key, libyaml turns to double quotes.
            if (v.find('\n') != std::string::npos) return scalar(v, tag, YAML_LITERAL_SCALAR_STYLE, true);
            return scalar(v, tag, YAML_ANY_SCALAR_STYLE, true);
          } else if constexpr (std::is_same_v<T, YamlSequence>) {
            yaml_event_t event;
            yaml_sequence_start_event_initialize(&event, nullptr, tag ? chars(*tag) : nullptr, tag == nullptr,
                                                 YAML_ANY_SEQUENCE_STYLE);
            if (!emit(event)) return false;
            for (const auto& item : v)
              if (!node(item, nullptr)) return false;
            yaml_sequence_end_event_initialize(&event);
            return emit(event);
          } else if constexpr (std::is_same_v<T, YamlMapping>) {
            yaml_event_t event;
            yaml_mapping_start_event_initialize(&event, nullptr, tag ? chars(*tag) : nullptr, tag == nullptr,
                                                YAML_ANY_MAPPING_STYLE);
            if (!emit(event)) return false;
            for (const auto& entry : v)
              if (!node(entry.key, nullptr) || !node(entry.value, nullptr)) return false;
            yaml_mapping_end_event_initialize(&event);
            return emit(event);
          } else {
            // Nested tags cannot be written on one node; the innermost wins.
            const YamlValue& inner = v.inner.front();
            // The outer tag is passed down, but the next level replaces it with its own: for !a
            // around !b around x, the output is !b x.
            if (inner.as_tagged()) return node(inner, tag);
            return node(inner, &v.tag);
          }
        },
        value.data);
  }

  yaml_emitter_t emitter_{};
  // Set once the emitter is initialised, so the destructor does not delete one that failed to
  // start.
  bool started_ = false;
  std::string out_;
};

}  // namespace

std::expected<std::string, YamlError> write_yaml(const YamlValue& value) { return Writer().run(value); }

}  // namespace vorn_core
