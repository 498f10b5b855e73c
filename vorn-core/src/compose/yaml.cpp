/*
 * Reads typed values out of a parsed YAML tree for the Compose code: lookups by key, scalars as
 * text, lists, string maps, normalized paths and merged mappings. The readers take the path of the
 * value they look at and use it in errors. Optional readers tell an absent key, which gives an
 * empty optional, from a value of the wrong type, which is an error. Merges should be resolved
 * before the other readers run, since get and check_keys treat "<<" as an ordinary key. Pointers
 * returned by get and mapping point into the tree, which must outlive them.
 */
#include "vorn_core/compose/yaml.hpp"

#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "float_text.hpp"
#include "vorn_core/quoted.hpp"

namespace vorn_core::compose::yaml {

namespace {

constexpr std::string_view kRelativeRemedy = "use a relative path contained by the selected root";
constexpr std::string_view kContainerRemedy = "give an absolute container path without .. segments";

// One place to build an error that converts to any Result type. The kind tells callers what went
// wrong; the remedy tells the user what to write instead.
std::unexpected<ComposeError> fail(ComposeErrorKind kind, std::string_view path, std::string_view message,
                                   std::string_view remedy) {
  return std::unexpected(ComposeError::make(kind, path, message, remedy));
}

// For a value of the wrong YAML type. A right type with a bad or missing value goes through fail
// with a kind of its own.
std::unexpected<ComposeError> shape(std::string_view path, std::string_view message) {
  return fail(ComposeErrorKind::InvalidShape, path, message, kShapeRemedy);
}

// A mapping under construction that finds string keys without a linear scan.
class MappingBuilder {
 public:
  bool contains(const YamlValue& key) const { return find(key) != kNone; }
  // A replaced entry keeps its place and its original key; just the value changes. New keys go to
  // the end, so the order of first appearance is kept.
  void insert_or_replace(YamlValue key, YamlValue value) {
    const std::size_t at = find(key);
    if (at != kNone) {
      entries_[at].value = std::move(value);
      return;
    }
    // Runs before the push_back for two reasons: entries_.size() is then the position the new
    // entry will get, and s still points into key, which the next line moves from.
    if (const auto* s = key.as_string()) index_.emplace(*s, entries_.size());
    entries_.push_back(YamlEntry{std::move(key), std::move(value)});
  }
  // Ends the use of the builder: index_ still holds positions of entries that have been moved out.
  YamlMapping take() { return std::move(entries_); }

 private:
  // The largest size_t, which cannot be a position in the vector.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // String keys are looked up by hash. Other keys are rare enough to compare one by one, and the
  // loop skips string entries because index_ already answers for those.
  std::size_t find(const YamlValue& key) const {
    if (const auto* s = key.as_string()) {
      const auto it = index_.find(*s);
      return it == index_.end() ? kNone : it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (!entries_[i].key.as_string() && entries_[i].key == key) return i;
    return kNone;
  }
  YamlMapping entries_;
  // Position in entries_ of each string key. The positions stay right because entries are appended
  // or changed in place, not removed or reordered.
  std::unordered_map<std::string, std::size_t> index_;
};

// Looks through a tag and compares the text alone.
bool is_merge_key(const YamlValue& key) {
  const auto* s = key.untagged().as_string();
  return s && *s == "<<";
}

}  // namespace

// Scans from the front and returns the first match, or null when the key is absent. A key that is
// present without a usable value still gives a pointer, so the readers below report it instead of
// treating it as missing.
const YamlValue* get(const YamlMapping& mapping, std::string_view key) {
  for (const auto& e : mapping)
    if (const auto* s = e.key.as_string(); s && *s == key) return &e.value;
  return nullptr;
}

// "compose" stands for the document root and is left out of paths: join("compose", "services") is
// "services", while join("services.web", "image") is "services.web.image".
std::string join(std::string_view parent, std::string_view key) {
  if (parent == "compose") return std::string(key);
  std::string out;
  out.reserve(parent.size() + 1 + key.size());
  out.append(parent).append(".").append(key);
  return out;
}

std::string index_path(std::string_view parent, std::size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

// Returns a pointer into value rather than a copy, so value must stay alive and unchanged while
// the result is used.
Result<const YamlMapping*> mapping(const YamlValue& value, const std::string& path) {
  if (const auto* m = value.untagged().as_mapping()) return m;
  return shape(path, "must be a YAML mapping");
}

// The path is reported as given, without key added, so callers pass the full path of the mapping
// they want. A missing key is InvalidValue; a value of another type is InvalidShape.
Result<const YamlMapping*> required_mapping(const YamlMapping& m, std::string_view key, const std::string& path) {
  const YamlValue* v = get(m, key);
  if (!v)
    return fail(ComposeErrorKind::InvalidValue, path, fmt::format("missing required {} mapping", quoted_text(key)),
                kCorrectionRemedy);
  return mapping(*v, path);
}

Result<std::string> key_string(const YamlValue& key, const std::string& path) {
  if (const auto* s = key.untagged().as_string()) return *s;
  return shape(path, "mapping keys must be strings");
}

// Stops at the first key that is not in allowed and names it in the error path. The remedy lists
// the allowed fields in the order the caller gave them, so that order is visible to users.
Result<void> check_keys(const YamlMapping& m, const std::vector<std::string_view>& allowed,
                        const std::string& path) {
  for (const auto& e : m) {
    const auto* key = e.key.untagged().as_string();
    if (!key) return shape(path, "mapping keys must be strings");
    // Compose reserves the x- prefix for extension fields, so they are skipped without a look at
    // their value.
    if (key->size() >= 2 && key->starts_with("x-")) continue;
    bool known = false;
    for (auto a : allowed)
      if (a == *key) {
        known = true;
        break;
      }
    if (!known) {
      std::string remedy = "supported fields are ";
      for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i) remedy += ", ";
        remedy += allowed[i];
      }
      return std::unexpected(ComposeError::unsupported(join(path, *key), remedy));
    }
  }
  return {};
}

// Works byte by byte, so any non-ASCII character is refused. The ranges are written out, which
// keeps the answer independent of the C locale, as isalnum would not be. An empty name fails
// through the initial value of safe.
Result<void> identifier(std::string_view name, const std::string& path) {
  bool safe = !name.empty();
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return {};
  return fail(ComposeErrorKind::InvalidValue, path, fmt::format("{} is not a safe Compose identifier", quoted_text(name)),
              "use a non-empty ASCII name containing only letters, digits, _, -, or .");
}

// Text for a number that Compose uses where a string is expected. A change in the formatting
// changes the strings that end up in a plan, and with them its digest.
std::string number_text(const YamlNumber& n) {
  switch (n.kind) {
    case YamlNumber::Kind::Unsigned: return std::to_string(n.unsigned_value);
    case YamlNumber::Kind::Negative: return std::to_string(n.negative_value);
    case YamlNumber::Kind::Float: break;
  }
  const double v = n.float_value;
  // NaN and the infinities have no decimal digits, so they are settled before shortest_decimal, in
  // YAML's own spelling.
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  const auto d = detail::shortest_decimal(v);
  // Negative zero compares equal to 0.0, so this one test catches both and the sign comes from the
  // digits.
  if (v == 0.0) return d.negative ? "-0.0" : "0.0";
  // Exponents from -5 to 15 are written out in plain form; -6 and 16 are the first to take the
  // exponent form.
  if (d.exponent >= -5 && d.exponent < 16) return detail::plain_decimal(d, true);
  return detail::exponent_decimal(d);
}

namespace {

// The text `scalar_string` gives, or nothing where it refuses the value; the
// readers of lists and mappings build an item's path only for a refusal.
std::optional<std::string> scalar_text(const YamlValue& value) {
  if (const auto* s = value.as_string()) return *s;
  // The tree holds a bool, not its spelling in the source, so the text is one of these two words.
  if (const auto* b = std::get_if<bool>(&value.data)) return std::string(*b ? "true" : "false");
  if (const auto* n = std::get_if<YamlNumber>(&value.data)) return number_text(*n);
  return std::nullopt;
}

constexpr std::string_view kNotScalar = "must be a scalar string, number, or boolean";

}  // namespace

Result<std::string> scalar_string(const YamlValue& value, const std::string& path) {
  if (auto text = scalar_text(value)) return std::move(*text);
  return shape(path, kNotScalar);
}

// Has three outcomes: an empty optional for an absent key, the text for a scalar, and an error for
// a list or mapping.
Result<std::optional<std::string>> optional_string(const YamlMapping& m, std::string_view key,
                                                   const std::string& path) {
  const YamlValue* v = get(m, key);
  if (!v) return std::optional<std::string>{};
  auto s = scalar_string(*v, path);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<std::string> required_string(const YamlMapping& m, std::string_view key, const std::string& path) {
  const YamlValue* v = get(m, key);
  if (!v)
    return fail(ComposeErrorKind::InvalidValue, path, fmt::format("missing required {} string", quoted_text(key)),
                kCorrectionRemedy);
  return scalar_string(*v, path);
}

// Does no conversion: -3, 3.5 and a string are all refused, and just a number held as unsigned
// passes.
Result<std::optional<std::uint64_t>> optional_u64(const YamlMapping& m, std::string_view key,
                                                  const std::string& path) {
  const YamlValue* v = get(m, key);
  if (!v) return std::optional<std::uint64_t>{};
  const auto* n = std::get_if<YamlNumber>(&v->untagged().data);
  if (!n || n->kind != YamlNumber::Kind::Unsigned) return shape(path, "must be a non-negative integer");
  return std::optional<std::uint64_t>(n->unsigned_value);
}

// The strict counterpart of scalar_text: a string that reads "true" is refused here, although a
// boolean is accepted where text is wanted.
Result<std::optional<bool>> optional_bool(const YamlMapping& m, std::string_view key, const std::string& path) {
  const YamlValue* v = get(m, key);
  if (!v) return std::optional<bool>{};
  const auto* b = std::get_if<bool>(&v->untagged().data);
  if (!b) return shape(path, "must be a boolean");
  return std::optional<bool>(*b);
}

namespace {
// Keeps length and order, so item i of the result comes from item i of the YAML list. A list of 80
// and true gives "80" and "true". The first item that is not a scalar ends the reading, and its
// index is in the error.
Result<std::vector<std::string>> sequence_texts(const YamlSequence& seq, const std::string& path) {
  std::vector<std::string> out;
  out.reserve(seq.size());
  for (std::size_t i = 0; i < seq.size(); ++i) {
    auto s = scalar_text(seq[i]);
    if (!s) return shape(index_path(path, i), kNotScalar);
    out.push_back(std::move(*s));
  }
  return out;
}
}  // namespace

// Requires a real list; a single scalar is refused. Use string_or_list where the short form is
// allowed.
Result<std::vector<std::string>> string_list(const YamlValue& value, const std::string& path) {
  const auto* seq = value.untagged().as_sequence();
  if (!seq) return shape(path, "must be a YAML list");
  return sequence_texts(*seq, path);
}

namespace {

// The list under `key` as `read` reads it; nothing when the key is absent.
Result<std::optional<std::vector<std::string>>> optional_list(
    const YamlMapping& m, std::string_view key, const std::string& path,
    Result<std::vector<std::string>> (*read)(const YamlValue&, const std::string&)) {
  const YamlValue* v = get(m, key);
  if (!v) return std::optional<std::vector<std::string>>{};
  auto list = read(*v, path);
  if (!list) return std::unexpected(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

}  // namespace

// The outer optional keeps an absent key apart from an empty list, which comes back as an empty
// vector.
Result<std::optional<std::vector<std::string>>> optional_string_list(const YamlMapping& m, std::string_view key,
                                                                     const std::string& path) {
  return optional_list(m, key, path, &string_list);
}

// A plain string becomes one item and is not split at spaces: "echo hi" gives one element, not
// two. A lone number is refused, while a number inside a list is turned into text by
// sequence_texts.
Result<std::vector<std::string>> string_or_list(const YamlValue& value, const std::string& path) {
  if (const auto* s = value.as_string()) return std::vector<std::string>{*s};
  if (const auto* seq = value.as_sequence()) return sequence_texts(*seq, path);
  return shape(path, "must be a string or list of strings");
}

Result<std::optional<std::vector<std::string>>> optional_command(const YamlMapping& m, std::string_view key,
                                                                 const std::string& path) {
  return optional_list(m, key, path, &string_or_list);
}

// Tests presence alone, so a nested option is refused whatever its value is, even false.
Result<void> reject_present(const YamlMapping& m, std::string_view key, const std::string& path) {
  if (get(m, key))
    return std::unexpected(
        ComposeError::unsupported(path, "nested mount options are not yet represented in Vorn's plan"));
  return {};
}

// Numbers and booleans become text through scalar_text, so a port written as 80 is stored as "80".
// A bad value is reported under its own key, a bad key under the path of the mapping.
Result<StringMap> parse_string_map(const YamlValue& value, const std::string& path) {
  const auto* m = value.untagged().as_mapping();
  if (!m) return shape(path, "must be a YAML mapping");
  StringMap out;
  for (const auto& e : *m) {
    const auto* key = e.key.untagged().as_string();
    if (!key) return shape(path, "mapping keys must be strings");
    auto text = scalar_text(e.value);
    if (!text) return shape(join(path, *key), kNotScalar);
    // If two keys reduce to the same text once tags are taken off, the later one wins.
    out.insert_or_assign(*key, std::move(*text));
  }
  return out;
}

// Accepts both Compose spellings, a mapping or a list of KEY=value items, and gives the same
// StringMap for either.
Result<StringMap> parse_string_map_or_list(const YamlValue& value, const std::string& path) {
  if (const auto* seq = value.as_sequence()) {
    StringMap out;
    for (std::size_t i = 0; i < seq->size(); ++i) {
      auto text = scalar_text((*seq)[i]);
      if (!text) return shape(index_path(path, i), kNotScalar);
      // Splits at the first "=", so the value may hold more of them: "OPTS=a=b" gives the key OPTS
      // and the value "a=b". "OPTS=" gives an empty value.
      const auto eq = text->find('=');
      // A bare name in Compose means a value inherited from the caller's environment, which this
      // reader cannot know, so it is refused as ambiguous rather than stored as empty.
      if (eq == std::string::npos)
        return fail(ComposeErrorKind::Ambiguous, index_path(path, i),
                    "list entries must contain an explicit key=value pair",
                    "use mapping syntax for inherited environment values");
      if (eq == 0)
        return fail(ComposeErrorKind::InvalidValue, index_path(path, i), "key must not be empty", kCorrectionRemedy);
      // A key repeated in the list takes its last value.
      out.insert_or_assign(text->substr(0, eq), text->substr(eq + 1));
    }
    return out;
  }
  if (value.as_mapping()) return parse_string_map(value, path);
  return shape(path, "must be a mapping or key=value list");
}

namespace {

// The segments of a slash-separated path without its empty and "."
// segments; nothing when one of them is "..".
std::optional<std::vector<std::string_view>> kept_segments(std::string_view text) {
  // The views point into text, so the caller's string must outlive them; both normalizers below
  // copy them into a new string at once.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The bound includes text.size(), so a trailing slash gives one last empty segment, which is
  // dropped. "a//b/" splits into a, empty, b, empty and keeps a and b.
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    const auto seg = text.substr(start, end - start);
    // A ".." is refused rather than folded, even where it would stay inside: "a/../b" fails. A
    // name that merely contains dots, such as "..a", is an ordinary segment.
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") kept.push_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return kept;
}

}  // namespace

// Brings equal paths to one spelling: "./a//b/" becomes "a/b", and "./" becomes ".". The checks
// are on the text alone; the file system is not consulted.
Result<std::string> normalize_relative_path(std::string_view text, const std::string& path) {
  if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos)
    return fail(ComposeErrorKind::UnsafePath, path, "path must be a non-empty slash-separated relative path",
                kRelativeRemedy);
  const auto kept = kept_segments(text);
  if (!kept) return fail(ComposeErrorKind::UnsafePath, path, "path traversal is not permitted", kRelativeRemedy);
  std::string out;
  for (const auto seg : *kept) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  if (out.empty()) out = ".";
  return out;
}

// Same as the relative form, but each segment is preceded by a slash: "/app//x/." becomes "/app/x"
// and "//" becomes "/". Apart from the root the result has no trailing slash, a form that the
// prefix test in translate_workdir relies on.
Result<std::string> normalize_container_path(std::string_view text, const std::string& path) {
  if (text.empty() || text.front() != '/' || text.find('\\') != std::string_view::npos)
    return fail(ComposeErrorKind::UnsafePath, path, "container target must be an absolute slash-separated path",
                kContainerRemedy);
  const auto kept = kept_segments(text);
  if (!kept)
    return fail(ComposeErrorKind::UnsafePath, path, "container target must not traverse with ..", kContainerRemedy);
  std::string out;
  for (const auto seg : *kept) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  return out;
}

// Takes the tree by value and returns it with merges applied, working from the inside out by
// recursion. The path is passed down unchanged, so an error deep in the tree carries the path the
// caller gave. Values that are neither a list nor a mapping come back as they are.
Result<YamlValue> resolve_merges(YamlValue value, const std::string& path) {
  if (auto* seq = std::get_if<YamlSequence>(&value.data)) {
    for (auto& item : *seq) {
      auto r = resolve_merges(std::move(item), path);
      if (!r) return std::unexpected(r.error());
      item = std::move(*r);
    }
    return value;
  }
  auto* m = std::get_if<YamlMapping>(&value.data);
  if (!m) return value;
  // Most mappings merge nothing: resolve their values in place rather than
  // rebuilding them.
  bool merges = false;
  for (const auto& e : *m) merges = merges || is_merge_key(e.key);
  if (!merges) {
    for (auto& e : *m) {
      auto resolved = resolve_merges(std::move(e.value), path);
      if (!resolved) return std::unexpected(resolved.error());
      e.value = std::move(*resolved);
    }
    return value;
  }
  MappingBuilder out;
  // Merge values wait here until the mapping's own entries are in, so an own key wins even when
  // "<<" is written above it.
  std::vector<YamlValue> pending;
  for (auto& e : *m) {
    if (is_merge_key(e.key)) {
      pending.push_back(std::move(e.value));
      continue;
    }
    auto resolved = resolve_merges(std::move(e.value), path);
    if (!resolved) return std::unexpected(resolved.error());
    // If the mapping itself repeats a key, the later value replaces the earlier one in its place.
    out.insert_or_replace(std::move(e.key), std::move(*resolved));
  }
  // Adds to out just the keys it does not hold yet. With own entry a: 9 and a source of a: 1 and
  // b: 2, the result is a: 9 followed by b: 2.
  const auto merge_one = [&](YamlMapping& source) -> Result<void> {
    for (auto& e : source) {
      auto resolved = resolve_merges(std::move(e.value), path);
      // The value is resolved before the key is tested, so an error inside a value that would be
      // overridden is still reported.
      if (!resolved) return std::unexpected(resolved.error());
      if (!out.contains(e.key)) out.insert_or_replace(std::move(e.key), std::move(*resolved));
    }
    return {};
  };
  // Sources are taken from last to first and the first to supply a key keeps it, so a later "<<"
  // wins over an earlier one.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (auto* source = std::get_if<YamlMapping>(&it->data)) {
      if (auto r = merge_one(*source); !r) return std::unexpected(r.error());
      continue;
    }
    auto* list = std::get_if<YamlSequence>(&it->data);
    if (!list) return shape(path, "YAML merge values must be mappings");
    // The whole list is checked before the loop below, whose std::get would throw on an item of
    // another type.
    for (const auto& item : *list)
      if (!item.as_mapping()) return shape(path, "YAML merge values must be mappings");
    // Same direction as the outer loop: for a list of {a: 1} and {a: 2} the second is merged
    // first, and a is 2.
    for (auto item = list->rbegin(); item != list->rend(); ++item)
      if (auto r = merge_one(std::get<YamlMapping>(item->data)); !r) return std::unexpected(r.error());
  }
  return YamlValue{out.take()};
}

}  // namespace vorn_core::compose::yaml
