#pragma once
// A JSON document read straight into a generic value, for replies that are
// handed on as generic JSON: the grammar, faults and number kinds of
// `json::parse` followed by `json::to_generic`, in one pass and without the
// parsed document in between.

#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/json.hpp"

namespace vorn_service::ci::json {

[[nodiscard]] Read<nlohmann::json> parse_generic(std::string_view text);

}  // namespace vorn_service::ci::json
