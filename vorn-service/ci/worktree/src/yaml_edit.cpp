/*
 * Looks up, replaces and removes entries of a parsed YAML mapping in place, and offers the small
 * text tests that go with such edits. Lookups see through tags: keys and values are unwrapped
 * before their kind is tested, so a tagged string still matches as a key. The mutable and const
 * forms follow the same rules, and the pointers they return refer into the caller's tree, not to
 * copies.
 */
#include "vorn_service/ci/yaml_edit.hpp"

#include <utility>

#include "vorn_base/text.hpp"

namespace vorn_service::ci::yaml {

YamlValue& untagged(YamlValue& value) {
  // Tags can nest, so the loop descends until the value is no longer a tag; an untagged value
  // comes back as itself.
  YamlValue* v = &value;
  while (auto* t = std::get_if<vorn_core::YamlTagged>(&v->data)) v = &t->inner.front();
  return *v;
}

const std::string* string_of(const YamlValue& value) { return value.untagged().as_string(); }
YamlMapping* mapping_of(YamlValue& value) { return std::get_if<YamlMapping>(&untagged(value).data); }
const YamlMapping* mapping_of(const YamlValue& value) { return value.untagged().as_mapping(); }
YamlSequence* sequence_of(YamlValue& value) { return std::get_if<YamlSequence>(&untagged(value).data); }
const YamlSequence* sequence_of(const YamlValue& value) { return value.untagged().as_sequence(); }

const YamlValue* find(const YamlMapping& map, std::string_view key) {
  for (const auto& entry : map)
    if (const auto* k = string_of(entry.key); k != nullptr && *k == key) return &entry.value;
  return nullptr;
}

YamlValue* find(YamlMapping& map, std::string_view key) {
  for (auto& entry : map)
    if (const auto* k = string_of(entry.key); k != nullptr && *k == key) return &entry.value;
  return nullptr;
}

void set(YamlMapping& map, std::string_view key, YamlValue value) {
  // The whole value is replaced, including a tag around it, while the entry keeps its key and
  // position.
  if (auto* existing = find(map, key)) {
    *existing = std::move(value);
    return;
  }
  map.push_back(YamlEntry{string_value(std::string(key)), std::move(value)});
}

bool remove(YamlMapping& map, std::string_view key) {
  for (std::size_t i = 0; i < map.size(); ++i) {
    const auto* k = string_of(map[i].key);
    if (k == nullptr || *k != key) continue;
    // The last entry fills the hole, so order is not kept: removing a from a, b, c leaves c, b.
    // The test avoids moving the last entry onto itself.
    if (i + 1 != map.size()) map[i] = std::move(map.back());
    map.pop_back();
    return true;
  }
  return false;
}

YamlValue string_value(std::string text) { return YamlValue{std::move(text)}; }

namespace {
// Bytes outside A to Z pass unchanged, so UTF-8 sequences stay intact.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = fold(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Both ends of a YAML text lose their Unicode white space. Any lead byte
// with its continuation bytes is decoded as it stands, as this reader always
// has, so an over-long form of a space is trimmed too.
std::string_view trim(std::string_view text) {
  return vorn_base::trim_white_space(text, vorn_base::Utf8Reading::lenient);
}

std::optional<std::string_view> expression_inside(std::string_view trimmed) {
  if (trimmed.size() < 5 || !trimmed.starts_with("${{") || !trimmed.ends_with("}}")) return std::nullopt;
  // Five is the three opening plus two closing characters: "${{ x }}" has 8, so 3 remain, " x "
  // with its spaces.
  return trimmed.substr(3, trimmed.size() - 5);
}

std::string_view kind_name(const YamlValue& value) {
  const auto& v = value.untagged();
  if (v.is_null()) return "null";
  if (std::holds_alternative<bool>(v.data)) return "a boolean";
  if (const auto* n = std::get_if<vorn_core::YamlNumber>(&v.data))
    return n->kind == vorn_core::YamlNumber::Kind::Float ? "a float" : "an integer";
  if (v.as_string()) return "a string";
  if (v.as_sequence()) return "a sequence";
  return "a map";
}

}  // namespace vorn_service::ci::yaml
