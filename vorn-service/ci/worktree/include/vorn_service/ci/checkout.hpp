#pragma once
// The workflow overlay: the run's workflow and action files rewritten for
// local execution, each under its workspace-relative path in a directory of
// its own beside the snapshot, which act reads in place of the originals.
// Every file goes through five passes in this order: checkouts (the run's own
// repository is served from the snapshot; another repository at a full commit
// becomes an anonymous fetch of that commit), the Pages stub, remote-only
// jobs, the unsupported-runner gate and, last, the step-end traps, so the
// traps reach the steps the earlier passes wrote. Files that need no change
// are not written.
//
// Only files that lie inside the snapshot are read: a workflow that is a link
// out of it is skipped and reported. When localisation fails the overlay is
// emptied, so the workflow really runs as written and never as a mix of
// rewritten and original files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_base/io_error.hpp"
#include "vorn_core/yaml_value.hpp"
#include "vorn_service/ci/pages_stub.hpp"

namespace vorn_service::ci::checkout {

using vorn_base::IoError;

inline constexpr std::string_view kCheckoutPrefix = "actions/checkout@";

// What the rewrite of one tree did, file by file in processing order.
struct Localized {
  std::vector<std::string> pinned;                                // "owner/name@commit"
  std::vector<std::pair<std::string, std::string>> remote_only;  // job id, reason
  std::vector<std::string> pages_stubbed;                         // job ids
  std::vector<std::string> gated;                                 // job ids
  std::vector<std::string> written;                               // relative paths
  std::uint64_t local_checkouts = 0;
  std::uint64_t traps = 0;
  // Relative paths of workflow files left out because they resolve to a
  // place outside the snapshot.
  std::vector<std::string> outside;
};

// The `with` inputs of a checkout step that matter here; null is absent.
struct CheckoutInputs {
  std::optional<std::string> repository;
  std::optional<std::string> ref;
  std::optional<std::string> path;
  std::optional<std::string> token;
};

// A checkout of another repository at a full commit, fetched anonymously.
struct PinnedCheckout {
  std::string repository;          // trimmed "owner/name"
  std::string commit;              // 40 lowercase hexadecimal digits
  std::optional<std::string> path;  // trimmed; absent when blank
  [[nodiscard]] std::string display() const { return repository + "@" + commit; }
  bool operator==(const PinnedCheckout&) const = default;
};

// The inputs, or none when one of the four is not a text (or null) or a key
// is not a string.
[[nodiscard]] std::optional<CheckoutInputs> read_inputs(const vorn_core::YamlValue& with);

// Whether a (trimmed) `repository` input names the run's repository: the
// name in any letter case, in single quotes, a github context reference, or
// an expression whose terms are all such references or comparisons.
[[nodiscard]] bool names_repository(std::string_view value, std::string_view repository);

// The pinned form of inputs that do not name the run's repository: no token,
// a plain "owner/name", a 40-digit ref, and a path that holds no expression
// and stays inside the workspace (no ".." component, not absolute).
[[nodiscard]] std::optional<PinnedCheckout> pinned_checkout(const CheckoutInputs& inputs);

// The shell script that fetches a pinned checkout into the workspace.
[[nodiscard]] std::string fetch_script(const PinnedCheckout& pin, std::string_view web_origin);

// The notes a run gets from a successful rewrite, in their order; a file
// skipped because it links outside the snapshot is named with the reason.
[[nodiscard]] std::vector<std::string> notes(const Localized& localized);

// Rewrites the workflow files of `snapshot_root` (.github/workflows/*.yml,
// *.yaml) and its action definitions (.github/actions/**/action.yml, .yaml)
// into `overlay_root`. On failure the overlay is left an empty directory and
// the error returned.
[[nodiscard]] std::expected<Localized, IoError> localize_tree(const std::filesystem::path& snapshot_root,
                                                              const std::filesystem::path& overlay_root,
                                                              std::string_view repository,
                                                              const pages_stub::HostedService& service = {});

// One file: rewritten into `destination` when any pass changed it, adding
// its counts and lists to `tree`. Gives whether it wrote the file.
[[nodiscard]] std::expected<bool, IoError> localize(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    std::string_view repository, Localized& tree,
                                                    const pages_stub::HostedService& service = {});

}  // namespace vorn_service::ci::checkout
