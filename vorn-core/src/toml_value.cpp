/*
 * Parses TOML text into the project's own TomlValue tree, in which values and keys carry their
 * place in the source. parse_toml lets toml++ build its document, and `convert` then copies that
 * depth first into a tree that no longer needs it. A syntax error comes back as a value with its
 * region, not as an exception.
 */
#include "vorn_core/toml_value.hpp"

#include <algorithm>
#include <utility>

#include <toml++/toml.h>

namespace vorn_core {
namespace {

TomlRegion region_of(const toml::source_region& r) {
  return TomlRegion{TomlPosition{r.begin.line, r.begin.column}, TomlPosition{r.end.line, r.end.column}};
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

TomlValue convert(const toml::node& n) {
  TomlValue out;
  out.where = region_of(n.source());
  switch (n.type()) {
    case toml::node_type::boolean: out.data = n.as_boolean()->get(); break;
    case toml::node_type::integer: out.data = n.as_integer()->get(); break;
    case toml::node_type::floating_point: out.data = n.as_floating_point()->get(); break;
    case toml::node_type::string: out.data = n.as_string()->get(); break;
    case toml::node_type::array: {
      TomlArray items;
      for (const auto& item : *n.as_array()) items.push_back(convert(item));
      out.data = std::move(items);
      break;
    }
    case toml::node_type::table: {
      // The parser keeps a table's keys sorted; the document's order is that
      // of the keys' positions.
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      // The pointers refer into the parsed table, which stays unchanged while they are in use.
      for (auto&& [k, v] : *n.as_table()) entries.emplace_back(&k, &v);
      // For `b = 1` followed by `a = 2` the parser yields a, b; sorting by key position restores
      // b, a.
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return before(a.first->source().begin, b.first->source().begin); });
      TomlTable table;
      table.reserve(entries.size());
      for (const auto& [k, v] : entries)
        table.push_back(TomlEntry{std::string(k->str()), region_of(k->source()), convert(*v)});
      out.data = std::move(table);
      break;
    }
    // Dates, times and date-times end up here: their region is kept, their value is not.
    default: out.data = TomlDateTime{}; break;
  }
  return out;
}

}  // namespace

// Positions count too, so `a=1` and `a = 1` give unequal values.
bool TomlValue::operator==(const TomlValue& other) const { return data == other.data && where == other.where; }

bool TomlEntry::operator==(const TomlEntry& other) const {
  return key == other.key && key_where == other.key_where && value == other.value;
}

std::expected<TomlValue, TomlParseError> parse_toml(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(TomlParseError{std::string(e.description()), region_of(e.source())});
  }
  return convert(doc);
}

}  // namespace vorn_core
