#pragma once
// Reading a JSON document into nlohmann's DOM while refusing an object that
// gives one key twice: the DOM would keep the last value and the first would
// pass unseen. The caller says which keys of which objects must be unique.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_core::json {

// An object or array the reader is inside.
struct OpenValue {
  bool object = false;
  // What the caller named this object when it opened; 0 for an array.
  int tag = 0;
  // The key this object read last; empty before its first.
  std::string last_key;
};

struct UniqueKeys {
  // Names an object as it opens, from the values around it (outermost
  // first); unset, every object is 0.
  std::function<int(std::span<const OpenValue> enclosing)> tag;
  // Whether `key` must not repeat in `object`, which `depth` values enclose
  // (1 for the document's own value); unset, no key may repeat.
  std::function<bool(const OpenValue& object, std::size_t depth, std::string_view key)> guarded;
};

struct Parsed {
  nlohmann::json doc;
  // Some object gave a guarded key twice.
  bool repeated = false;
};

// Parses `text` as one JSON value and notes a repeated guarded key; what
// nlohmann says of a text that is not JSON.
[[nodiscard]] std::expected<Parsed, std::string> parse_unique_keys(std::string_view text, const UniqueKeys& rule = {});

}  // namespace vorn_core::json
