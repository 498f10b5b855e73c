#pragma once
// Run parameters: workflow inputs, matrix pins and extra environment of a CI
// run; filled from command-line values, checked before every submission,
// turned into act arguments, summarised, ordered and written as JSON.

#include <compare>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/provider.hpp"

namespace vorn_service::ci::params {

// Limits of a run that may be submitted.
inline constexpr std::size_t kMaxEntries = 32;
inline constexpr std::size_t kMaxKeyBytes = 100;
inline constexpr std::size_t kMaxValueBytes = 4096;

// Keys iterate in ascending byte order.
using ParamMap = std::map<std::string, std::string, std::less<>>;

struct RunParams {
  ParamMap inputs;
  ParamMap matrix;
  ParamMap env;

  // One command-line value: "K=V" for --input and --env, "K:V" for --matrix.
  [[nodiscard]] std::expected<void, std::string> add_input(std::string_view text);
  [[nodiscard]] std::expected<void, std::string> add_matrix(std::string_view text);
  [[nodiscard]] std::expected<void, std::string> add_env(std::string_view text);

  // The first broken rule of a submittable run, in a fixed order.
  [[nodiscard]] std::expected<void, std::string> validate(provider::Trigger trigger) const;

  [[nodiscard]] std::vector<std::string> act_args() const;
  // "inputs: a=1, b=2; matrix: os:linux", or nothing for empty parameters.
  [[nodiscard]] std::optional<std::string> describe() const;

  [[nodiscard]] bool empty() const { return inputs.empty() && matrix.empty() && env.empty(); }
  [[nodiscard]] std::strong_ordering cmp(const RunParams& other) const;
  [[nodiscard]] bool eq(const RunParams& other) const;
  bool operator==(const RunParams& other) const { return eq(other); }
  std::strong_ordering operator<=>(const RunParams& other) const { return cmp(other); }
};

// Adds the entry, or refuses a key the map holds already (the map then holds
// the later value).
[[nodiscard]] std::expected<void, std::string> insert(ParamMap& map, std::string_view option, std::string key,
                                                      std::string value);

// JSON: an object with "inputs", "matrix" and "env", each only when not empty.
void write(json::Writer& w, const RunParams& p);
[[nodiscard]] std::string to_compact(const RunParams& p);
[[nodiscard]] nlohmann::json to_value(const RunParams& p);

[[nodiscard]] json::Read<RunParams> read_params(const json::Value& v, json::Source src);
[[nodiscard]] std::expected<RunParams, std::string> params_from_text(std::string_view text);
[[nodiscard]] std::expected<RunParams, std::string> params_from_value(const nlohmann::json& value);

}  // namespace vorn_service::ci::params
