#pragma once
// An HTTP header map: names kept in lower case, several values per name, in
// the order they were added. Shared by the HTTP server and the HTTP client.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hosket_api::http_server {

// True when every byte of `name` is a token character and it is not empty.
bool is_valid_header_name(std::string_view name);
// True when `value` holds only horizontal tab, 0x20..0x7E and 0x80..0xFF.
bool is_valid_header_value(std::string_view value);
// The ASCII lower-case form of a name.
std::string lower_header_name(std::string_view name);

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Adds one value; an existing value of the same name stays. The name is
  // stored in lower case; the caller has checked it.
  void append(std::string_view name, std::string value);
  // Replaces every value of the name with this one.
  void insert(std::string_view name, std::string value);
  // Removes every value of the name; returns how many were removed.
  std::size_t remove(std::string_view name);
  // The first value of the name, matched without regard to case.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the name, in the order added; views into the map.
  std::vector<std::string_view> get_all(std::string_view name) const;
  // Whether the name has a value.
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // The number of header lines (each value counts once).
  std::size_t size() const { return entries_.size(); }
  // Whether there is no header line.
  bool empty() const { return entries_.empty(); }
  // Removes every line.
  void clear() { entries_.clear(); }
  // Room for `n` lines.
  void reserve(std::size_t n) { entries_.reserve(n); }
  // The lines as (lower-case name, value) pairs, in the order added.
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace hosket_api::http_server
