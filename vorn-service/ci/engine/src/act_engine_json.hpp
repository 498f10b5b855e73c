#pragma once
// Reading Docker's JSON output for the image and engine checks: the parsed
// document or the JSON reader's own error text, exact member lookups, and
// the digest form documents are pinned by.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hosket_api/hash.hpp"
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

inline bool one_of(const json* v, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (is_text(v, w)) return true;
  return false;
}

// A non-negative JSON integer equal to `n` (never a float or a string).
inline bool is_count(const json* v, std::uint64_t n) {
  if (!v) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() == n;
  if (v->is_number_integer()) return v->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v->get<std::int64_t>()) == n;
  return false;
}

// "sha256:" and the lower-case hex SHA-256 of the bytes.
inline std::string digest_of(std::string_view bytes) {
  return "sha256:" + hosket_api::hash::sha256_bytes(bytes).to_hex();
}

// The media types a pinned manifest and its configuration may have.
inline bool is_manifest_media_type(const json* v) {
  return one_of(v, {"application/vnd.oci.image.manifest.v1+json", "application/vnd.docker.distribution.manifest.v2+json"});
}
inline bool is_config_media_type(const json* v) {
  return one_of(v, {"application/vnd.oci.image.config.v1+json", "application/vnd.docker.container.image.v1+json"});
}

}  // namespace vorn_service::ci::act_engine::json_read
