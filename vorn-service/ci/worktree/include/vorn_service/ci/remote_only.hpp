#pragma once
// Jobs that only make sense on the hosted service: they use an action that
// needs one of its services, ask for an OIDC token, or are declared so with
// CI_REMOTE_ONLY in their env. One rule decides, both when the overlay
// confines such a job to a stand-by step and when a finished run's tree marks
// it. "GATE-012" is the code under which this limit is reported.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_core/yaml_value.hpp"
#include "vorn_service/ci/workflow.hpp"

namespace vorn_service::ci::remote_only {

inline constexpr std::string_view kDeclarationVariable = "CI_REMOTE_ONLY";
inline constexpr std::string_view kConfigurePages = "actions/configure-pages";
inline constexpr std::string_view kStandByStepName = "Remote-only: runs on GitHub, not under act (GATE-012)";
inline constexpr std::string_view kStandByScript = "echo \"vorn ci: not run locally (GATE-012): $CI_REMOTE_ONLY\"";

struct StepClass {
  enum class Kind { Local, PagesStub, RemoteOnly };
  Kind kind = Kind::Local;
  std::string reason;  // RemoteOnly only
  bool operator==(const StepClass&) const = default;
};

// Judges one step by its `uses` (as written, with its "@" suffix) and the
// names of its `with` inputs.
StepClass classify(std::string_view uses, const vorn_core::YamlMapping& with);

// Why a job is remote-only, or none: its declaration, then its first
// remote-only step, then an `id-token: write` permission.
std::optional<std::string> reason(const workflow::Job& job);

// Replaces every remote-only job of a workflow document by its stand-by job;
// returns (job id, reason) in mapping order.
std::vector<std::pair<std::string, std::string>> confine(vorn_core::YamlValue& document);

}  // namespace vorn_service::ci::remote_only
