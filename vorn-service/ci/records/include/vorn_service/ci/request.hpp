/*
 * Gives CI requests a typed form and declares the functions that turn them to and from JSON. Each
 * family is a struct around one std::variant, so the alternative held is the tag and carries only
 * the fields of its own operation. Families nest: Runners holds a RunnerAction, WidgetCommandOp a
 * WidgetCommand, and Submit a whole SubmitRequest. The read functions take an already parsed
 * json::Value, while the text functions start from a string and report failure as a plain message.
 */
#pragma once
// The CI request: one of thirteen operations tagged by "op", the runner
// actions tagged by "action", and the widget commands tagged by "command".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/submit.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::wire {

// ---- runner actions ----

struct RunnerAction {
  struct List {
    // A std::variant can be compared only when each alternative can, so even a struct without
    // fields declares this operator; without it the defaulted comparison of RunnerAction would be
    // deleted.
    bool operator==(const List&) const = default;
  };
  struct Drain {
    bool operator==(const Drain&) const = default;
  };
  struct Resume {
    bool operator==(const Resume&) const = default;
  };
  struct SetLimit {
    std::uint64_t limit = 0;
    bool operator==(const SetLimit&) const = default;
  };
  struct PruneCache {
    // Optional keeps a bound that was left out apart from an explicit 0; the two compare unequal.
    std::optional<std::uint64_t> older_than_secs;
    std::optional<std::uint64_t> max_bytes;
    bool operator==(const PruneCache&) const = default;
  };
  struct CacheUsage {
    bool operator==(const CacheUsage&) const = default;
  };
  struct ClearCache {
    bool operator==(const ClearCache&) const = default;
  };
  using Variant = std::variant<List, Drain, Resume, SetLimit, PruneCache, CacheUsage, ClearCache>;
  // A default-constructed action holds List, the first alternative, so reordering Variant changes
  // that default.
  Variant value;
  bool operator==(const RunnerAction&) const = default;
};

// Runs in the order of RunnerAction::Variant: SetLimit is alternative 3 and entry 3 is
// "set_limit". A new action needs its name at the matching position to keep the two in step.
inline constexpr std::string_view kRunnerActionNames[] = {"list",        "drain",       "resume",     "set_limit",
                                                          "prune_cache", "cache_usage", "clear_cache"};

[[nodiscard]] std::string_view action_name(const RunnerAction& a);
// Writes into the caller's Writer, so an action can become part of a larger document; to_compact
// returns a string of its own instead.
void write(json::Writer& w, const RunnerAction& a);
[[nodiscard]] std::string to_compact(const RunnerAction& a);
[[nodiscard]] json::Read<RunnerAction> read_runner_action(const json::Value& v, json::Source src);
// The dashboard's body; an empty body reads as "{}".
[[nodiscard]] std::expected<RunnerAction, std::string> runner_action_from_text(std::string_view text);
// The runners tool's arguments.
[[nodiscard]] std::expected<RunnerAction, std::string> runner_action_from_value(const nlohmann::json& value);

// ---- widget commands ----

struct WidgetCommand {
  struct Toggle {
    bool operator==(const Toggle&) const = default;
  };
  struct Show {
    bool operator==(const Show&) const = default;
  };
  struct Open {
    std::string path;
    bool operator==(const Open&) const = default;
  };
  struct OpenExternal {
    std::string url;
    bool operator==(const OpenExternal&) const = default;
  };
  struct Quit {
    bool operator==(const Quit&) const = default;
  };
  using Variant = std::variant<Toggle, Show, Open, OpenExternal, Quit>;
  // Holds Toggle when default-constructed, as that is the first alternative.
  Variant value;
  bool operator==(const WidgetCommand&) const = default;
};

// Same order as WidgetCommand::Variant, from Toggle at 0 to Quit at 4.
inline constexpr std::string_view kWidgetCommandNames[] = {"toggle", "show", "open", "open_external", "quit"};

void write(json::Writer& w, const WidgetCommand& c);
[[nodiscard]] json::Read<WidgetCommand> read_widget_command(const json::Value& v, json::Source src);

// ---- the CI request ----

struct CiRequest {
  struct Submit {
    // Held by value, which needs the complete type from submit.hpp; wire.hpp only declares it
    // forward.
    SubmitRequest request;
    bool operator==(const Submit&) const = default;
  };
  struct List {
    std::optional<std::string> workspace;
    std::optional<RunState> state;
    std::optional<std::uint64_t> limit;
    bool operator==(const List&) const = default;
  };
  struct Show {
    std::string run;
    // Three states: absent, false and true. Test has_value() before reading the flag, since an
    // optional holding false still converts to true.
    std::optional<bool> tree;
    bool operator==(const Show&) const = default;
  };
  struct Logs {
    std::string run;
    std::optional<std::string> job;
    std::optional<std::string> section;
    std::optional<std::uint64_t> since_seq;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> max_bytes;
    bool operator==(const Logs&) const = default;
  };
  struct Cancel {
    std::string run;
    bool operator==(const Cancel&) const = default;
  };
  struct Retry {
    std::string run;
    std::optional<std::string> job;
    bool operator==(const Retry&) const = default;
  };
  struct Report {
    std::string run;
    std::optional<std::uint64_t> tail;
    bool operator==(const Report&) const = default;
  };
  struct Runners {
    RunnerAction action;
    bool operator==(const Runners&) const = default;
  };
  struct WidgetHello {
    std::uint32_t pid = 0;
    std::string session;
    // The field cannot share the key's name because explicit is a C++ keyword.
    bool explicit_start = false;  // the key "explicit"
    bool operator==(const WidgetHello&) const = default;
  };
  struct WidgetPoll {
    std::uint32_t pid = 0;
    bool operator==(const WidgetPoll&) const = default;
  };
  struct WidgetDismiss {
    std::string session;
    bool operator==(const WidgetDismiss&) const = default;
  };
  // The Op suffix keeps this name from hiding the outer WidgetCommand, which the field below
  // needs; a struct cannot contain itself by value.
  struct WidgetCommandOp {
    WidgetCommand command;
    bool operator==(const WidgetCommandOp&) const = default;
  };
  struct UiGrant {
    std::optional<std::string> path;
    bool operator==(const UiGrant&) const = default;
  };
  using Variant = std::variant<Submit, List, Show, Logs, Cancel, Retry, Report, Runners, WidgetHello, WidgetPoll,
                               WidgetDismiss, WidgetCommandOp, UiGrant>;
  Variant value;
  bool operator==(const CiRequest&) const = default;
};

// Follows the order of CiRequest::Variant, so Submit at 0 pairs with "submit" and UiGrant at 12
// with "ui_grant"; insert a new operation at the same position in both.
inline constexpr std::string_view kCiRequestOps[] = {
    "submit", "list",         "show",        "logs",          "cancel",          "retry",   "report",
    "runners", "widget_hello", "widget_poll", "widget_dismiss", "widget_command", "ui_grant"};

[[nodiscard]] std::string_view op_name(const CiRequest& r);
[[nodiscard]] std::string to_compact(const CiRequest& r);
[[nodiscard]] json::Read<CiRequest> read_ci_request(const json::Value& v, json::Source src);
[[nodiscard]] std::expected<CiRequest, std::string> ci_request_from_text(std::string_view text);

}  // namespace vorn_service::ci::wire
