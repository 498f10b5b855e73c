#pragma once
// A JSON document read straight into a generic value, for replies that are
// handed on as generic JSON: the grammar, faults and number kinds of
// `json::parse` followed by `json::to_generic`, in one pass and without the
// parsed document in between.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/json.hpp"

namespace vorn_service::ci::json {

[[nodiscard]] Read<nlohmann::json> parse_generic(std::string_view text);

// The document written compactly with every object's members in byte order
// of their keys (a repeated key keeps its last value): byte for byte what
// `dump_sorted` writes of `parse_generic`'s value, with the same faults, but
// without building that value. For a reply that is handed on as text.
[[nodiscard]] Read<std::string> sorted_compact(std::string_view text);

}  // namespace vorn_service::ci::json
