#pragma once
// One leg of a workflow job's matrix, as an act adapter's required cell names
// it: axis name to JSON value. The bounds keep a tuple small and plain enough
// to be part of a cell's identity, and the canonical text is that identity:
// the same content gives the same text whatever the key order or escapes.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/json.hpp"

namespace vorn_service::ci::act_coverage {

inline constexpr std::size_t kMaxAxes = 32;
inline constexpr std::size_t kMaxKeyBytes = 64;
inline constexpr std::size_t kMaxStringBytes = 32'768;
inline constexpr std::size_t kMaxCanonicalBytes = 32'768;
inline constexpr std::size_t kMaxDepth = 8;
inline constexpr std::size_t kMaxNodes = 1'024;

struct ActMatrixTuple {
  // Ordered by axis name in byte order; values keep integers (signed or
  // unsigned), floats, strings, arrays and objects (keys in byte order).
  std::map<std::string, nlohmann::json> axes;

  // Nothing when every bound holds, else the first failing check's text, in
  // key order and depth-first order.
  [[nodiscard]] std::expected<void, std::string> validate() const;
  // The canonical text: no whitespace, keys sorted at every level. Only for
  // a tuple that passed validate().
  [[nodiscard]] std::string canonical_json() const;
  // The tuple as a JSON object (axes in key order).
  [[nodiscard]] nlohmann::json to_value() const;

  bool operator==(const ActMatrixTuple&) const = default;
};

// Reads a parsed JSON object into a tuple (a repeated key keeps its later
// value) and validates it; anything but an object is refused with
// "matrix tuple must be an object", a broken bound with validate()'s text.
[[nodiscard]] std::expected<ActMatrixTuple, std::string> read_tuple(const json::Value& value);

}  // namespace vorn_service::ci::act_coverage
