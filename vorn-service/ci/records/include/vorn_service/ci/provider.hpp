#pragma once
// Provider, trigger and mode of a CI run: their words, the parsers of the
// command line's words, the JSON form, the detection of a workspace's
// provider and the checks of which combinations a run may use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/base_ref.hpp"
#include "vorn_service/ci/json.hpp"

namespace vorn_service::ci::provider {

enum class Provider : std::uint8_t { GitHub, GitLab };
enum class Trigger : std::uint8_t { Pr, Push, Release, WorkflowDispatch, WorkflowCall };
enum class Mode : std::uint8_t { Minimal, Test, Full };

inline constexpr std::string_view kProviderWords[] = {"github", "gitlab"};
inline constexpr std::string_view kTriggerWords[] = {"pr", "push", "release", "workflow_dispatch", "workflow_call"};
inline constexpr std::string_view kModeWords[] = {"minimal", "test", "full"};

[[nodiscard]] std::string_view to_word(Provider p);
[[nodiscard]] std::string_view to_word(Trigger t);
[[nodiscard]] std::string_view to_word(Mode m);

// The event name act receives for a trigger.
[[nodiscard]] std::string_view act_event_name(Trigger t);

// Exact words only; else "unknown provider \"x\" (expected github, gitlab)"
// and the like.
[[nodiscard]] std::expected<Provider, std::string> parse_provider(std::string_view text);
[[nodiscard]] std::expected<Trigger, std::string> parse_trigger(std::string_view text);
[[nodiscard]] std::expected<Mode, std::string> parse_mode(std::string_view text);
// The command line's --event: workflow_dispatch or workflow_call.
[[nodiscard]] std::expected<Trigger, std::string> parse_event(std::string_view text);

// The provider whose configuration the workspace carries.
[[nodiscard]] std::expected<Provider, std::string> detect(const std::filesystem::path& workspace,
                                                          std::optional<Provider> explicit_provider);
[[nodiscard]] std::expected<void, std::string> require_supported(Provider p);
// Only release is restricted: mode full, then a clean tree.
[[nodiscard]] std::expected<void, std::string> validate(Trigger t, Mode m, bool dirty);

// The owner and name of an origin URL joined by "/", or "local/repository"
// without a usable origin.
[[nodiscard]] std::string repository(const std::optional<std::string>& origin);

// The event name act receives and the event document it exposes to the
// workflow, synthesised from the run's facts. Every object keeps its keys in
// ascending byte order; a missing branch reads as "main". `inputs` are the
// run's workflow inputs (only dispatch and call documents carry them).
[[nodiscard]] std::pair<std::string, nlohmann::json> github_event(
    Trigger trigger, Mode mode, std::string_view sha, const std::optional<std::string>& branch,
    const std::optional<snapshot::base::BaseRef>& base, std::string_view repository, std::uint64_t pr_number,
    const std::map<std::string, std::string, std::less<>>& inputs);

// The workflow file a run executes, relative to the workspace with "/"
// separators: the requested one (under .github/workflows/), else ci.yml,
// ci.yaml or the only *.yml / *.yaml file there; else the refusal's message.
[[nodiscard]] std::expected<std::string, std::string> github_workflow(const std::filesystem::path& workspace,
                                                                      const std::optional<std::string>& requested);

// JSON: written as the word (a JSON string) into a record-form writer, compact
// or indented, or as a generic value; read from the word or {"word": null},
// from text, a parsed value or a collected one as `src` says.
void write(json::Writer& w, Provider p);
void write(json::Writer& w, Trigger t);
void write(json::Writer& w, Mode m);
[[nodiscard]] nlohmann::json to_value(Provider p);
[[nodiscard]] nlohmann::json to_value(Trigger t);
[[nodiscard]] nlohmann::json to_value(Mode m);

[[nodiscard]] json::Read<Provider> read_provider(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<Trigger> read_trigger(const json::Value& v, json::Source src);
[[nodiscard]] json::Read<Mode> read_mode(const json::Value& v, json::Source src);

}  // namespace vorn_service::ci::provider
