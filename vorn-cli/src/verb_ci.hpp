#pragma once
// `vorn ci`: the command-line face of the CI service. The frame (flag parser,
// the failure record and the one place that prints it, the dispatcher) and
// the offline `plan` verb, which resolves a workspace into what a run would
// execute, or with `--adapter` the fleet adapter plan. The daemon verbs are
// in ci/verbs.hpp. Flag errors and refusals exit 3.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/client.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_native::ci {

// The parsed arguments of one verb.
struct Flags {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;  // --input, --matrix, --env
  std::set<std::string, std::less<>> switches;

  // Exact option words; a value option takes the next argument whatever it
  // is. The first error's message: "non-UTF-8 argument", "{} needs a value",
  // "{} given twice" or "unknown option {}".
  [[nodiscard]] static std::expected<Flags, std::string> parse(std::span<const std::string> words,
                                                               std::span<const std::string_view> value_options,
                                                               std::span<const std::string_view> switches);
  // Nothing when absent; a decimal u64 with an optional '+', else
  // "{} must be a number".
  [[nodiscard]] static std::expected<std::optional<std::uint64_t>, std::string> number(
      const std::map<std::string, std::string, std::less<>>& values, std::string_view name);
};

// How a verb fails: the text after "vorn ci: " and the exit status.
struct Failure {
  std::string message;
  std::int32_t status = 3;
};

// A daemon or client-side error as a failure: CI errors as "{code}: {message}"
// (status 3 for "refused" and "invalid_request", else 1), any other error as
// "daemon request failed: {}" (status 1).
[[nodiscard]] Failure describe(const vorn_service::Error& error);

// Writes "vorn ci: {message}" to standard error; gives the failure's status.
[[nodiscard]] int refuse(const Failure& failure);

// Usage text of the ci verbs, without the "vorn ci: " in front.
[[nodiscard]] std::string ci_usage();

// The options of `plan` and `run` as the submission's options; a bad word,
// number or run parameter is a failure with status 3.
[[nodiscard]] std::expected<vorn_service::ci::client::SubmitOptions, Failure> submit_options(const Flags& flags);

// The offline fleet adapter plan of the arguments after `plan`: the result
// object or one failure text. It reads the act engine's adapter, which only the
// program's own entry links, so the entry hands it in.
using AdapterPlan = std::expected<nlohmann::json, std::string> (*)(std::span<const std::string> args);

// The `plan` verb on the arguments after it: status 0 or a failure.
[[nodiscard]] std::expected<int, Failure> plan(std::span<const std::string> args, AdapterPlan adapter_plan);

// The arguments after `ci`; the exit status. With an old command, first the
// deprecation notice naming it.
[[nodiscard]] int run(std::span<const std::string> args, AdapterPlan adapter_plan,
                      std::optional<std::string> old_command = std::nullopt);

}  // namespace vorn_native::ci
