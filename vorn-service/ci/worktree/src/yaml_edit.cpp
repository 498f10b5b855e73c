#include "vorn_service/ci/yaml_edit.hpp"

#include <cstdint>
#include <utility>

namespace vorn_service::ci::yaml {

YamlValue& untagged(YamlValue& value) {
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
    if (i + 1 != map.size()) map[i] = std::move(map.back());
    map.pop_back();
    return true;
  }
  return false;
}

YamlValue string_value(std::string text) { return YamlValue{std::move(text)}; }

namespace {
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

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at the front; length 0 for an invalid sequence.
std::pair<std::uint32_t, std::size_t> front_code_point(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0, 0};
  if (b(0) < 0x80) return {b(0), 1};
  std::size_t n = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return {0, 0};
  std::uint32_t c = b(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (b(i) & 0x3F);
  }
  return {c, n};
}

}  // namespace

std::string_view trim(std::string_view text) {
  for (;;) {
    const auto [c, n] = front_code_point(text);
    if (n == 0 || !is_white_space(c)) break;
    text.remove_prefix(n);
  }
  for (;;) {
    // Find the start of the last code point.
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && text.size() - start < 3)
      --start;
    if (start == 0) break;
    --start;
    const auto [c, n] = front_code_point(text.substr(start));
    if (n == 0 || start + n != text.size() || !is_white_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::optional<std::string_view> expression_inside(std::string_view trimmed) {
  if (trimmed.size() < 5 || !trimmed.starts_with("${{") || !trimmed.ends_with("}}")) return std::nullopt;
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
