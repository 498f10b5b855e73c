/*
 * Stores header fields in the order they were added and checks names and values for legal
 * characters. Names are lower-cased on the way in, so a lookup folds only the name it is given. A
 * name may occur more than once unless insert replaces it. The map does not run the checks itself,
 * so callers must do so before adding a field.
 */
#include "hosket_api/http_server/header_map.hpp"

#include <algorithm>

namespace hosket_api::http_server {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first argument must already be lower case; an upper-case letter there would never match.
bool equal_ignoring_case(std::string_view stored_lower, std::string_view name) {
  if (stored_lower.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (stored_lower[i] != lower(name[i])) return false;
  return true;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // The cast matters where char is signed: bytes from 0x80 up would turn negative and be
    // refused. CR, LF and NUL fail the test, while an empty value passes.
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::string lower_header_name(std::string_view name) {
  std::string out(name);
  for (auto& c : out) c = lower(c);
  return out;
}

void HeaderMap::append(std::string_view name, std::string value) {
  entries_.emplace_back(lower_header_name(name), std::move(value));
}

// Drops every entry of that name, so the new one goes to the end of the list.
void HeaderMap::insert(std::string_view name, std::string value) {
  remove(name);
  append(name, std::move(value));
}

std::size_t HeaderMap::remove(std::string_view name) {
  auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return equal_ignoring_case(e.first, name); });
  return before - entries_.size();
}

// Returns the first match only. The view points into the entry, so it must not be used after the
// map changes.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (equal_ignoring_case(e.first, name)) return std::string_view(e.second);
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_)
    if (equal_ignoring_case(e.first, name)) out.emplace_back(e.second);
  return out;
}

}  // namespace hosket_api::http_server
