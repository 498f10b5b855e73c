#pragma once
// Reading Docker's JSON output for the engine checks: the parsed document or
// the JSON reader's own error text, and exact member lookups.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/act_engine_create.hpp"

namespace vorn_service::ci::act_engine::json_read {

using nlohmann::json;

[[nodiscard]] inline Result<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The member, or null when the value is no object or lacks it.
inline const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline bool is_text(const json* v, std::string_view want) {
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

}  // namespace vorn_service::ci::act_engine::json_read
