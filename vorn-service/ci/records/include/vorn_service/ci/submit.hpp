#pragma once
// The submitted CI run as a client sends it (`SubmitRequest`), its base
// reference, and the daemon's checks of a submission, which the client runs
// too before it snapshots.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_service/ci/base_ref.hpp"
#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/params.hpp"
#include "vorn_service/ci/provider.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::wire {

// Bounds of the submission checks.
inline constexpr std::size_t kMaxWorkspaceBytes = 4096;
inline constexpr std::size_t kMaxWorkflowBytes = 512;
inline constexpr std::size_t kMaxJobBytes = 128;
inline constexpr std::size_t kMaxActorBytes = 200;
inline constexpr std::size_t kMaxSecrets = 4;

// The base of a pull-request run is the one the snapshot fetches.
using snapshot::base::BaseRef;
using snapshot::base::valid_branch;

// Exactly 40 lowercase hexadecimal digits.
[[nodiscard]] bool valid_sha(std::string_view text);

void write(json::Writer& w, const BaseRef& b);
[[nodiscard]] json::Read<BaseRef> read_base_ref(const json::Value& v, json::Source src);

struct SubmitRequest {
  std::string staging;
  std::string workspace;
  provider::Provider provider = provider::Provider::GitHub;
  std::string engine;
  std::string workflow;
  std::optional<std::string> job;
  provider::Trigger trigger = provider::Trigger::Push;
  provider::Mode mode = provider::Mode::Minimal;
  std::string actor;
  std::string sha;
  std::optional<std::string> branch;
  std::string tree_digest;
  bool dirty = false;
  std::optional<std::string> commit;
  std::optional<BaseRef> base;
  std::optional<std::string> origin;
  std::optional<std::uint64_t> pr_number;
  std::optional<std::uint64_t> timeout_secs;
  std::vector<std::string> secrets;
  params::RunParams params;

  // The first rule the submission breaks, as a "refused" error.
  [[nodiscard]] std::expected<void, CiError> validate() const;
  bool operator==(const SubmitRequest&) const = default;
};

// What a refused workflow path is told: a file under the workflows folder
// whose path holds only the characters `valid_workflow` takes.
inline constexpr std::string_view kWorkflowRefused =
    "workflow must be a file under .github/workflows/ whose path holds only ASCII letters, digits and - . / : _ "
    "(no empty or .. component)";

// Each rule of `validate`, callable on its own.
[[nodiscard]] bool valid_workflow(std::string_view text);
[[nodiscard]] bool valid_job(std::string_view text);

// Compact, keys in declared order; params only when not empty.
void write(json::Writer& w, const SubmitRequest& s);
[[nodiscard]] std::string to_compact(const SubmitRequest& s);
[[nodiscard]] json::Read<SubmitRequest> read_submit_request(const json::Value& v, json::Source src);
[[nodiscard]] std::expected<SubmitRequest, std::string> submit_request_from_text(std::string_view text);

}  // namespace vorn_service::ci::wire
