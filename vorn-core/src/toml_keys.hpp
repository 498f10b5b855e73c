#pragma once
// The unknown-key check that the TOML documents (manifests, setup documents)
// share; each says it in its own words.

#include <initializer_list>
#include <string_view>

#include <toml++/toml.h>

namespace vorn_core {

// The first key of `table`, in the table's own order, that `allowed` does not
// name; null when it names them all.
inline const toml::key* first_unknown_key(const toml::table& table, std::initializer_list<std::string_view> allowed) {
  for (auto&& [key, value] : table) {
    bool known = false;
    for (auto a : allowed)
      if (a == key.str()) known = true;
    if (!known) return &key;
  }
  return nullptr;
}

}  // namespace vorn_core
