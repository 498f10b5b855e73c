#pragma once
// The base of a pull-request run: the base branch and its tip commit as the
// workspace knows them. One type for the whole road: the client finds it in
// the workspace, the submission carries it, the daemon checks it, the event
// names it and the snapshot fetches it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_service::ci::snapshot::base {

struct BaseRef {
  std::string branch;  // without "refs/heads/"
  std::string sha;

  // The workspace's origin HEAD branch (else "main") and its commit, from the
  // remote-tracking branch or else the local one; none when neither resolves.
  // Never fails: every git failure falls back.
  static std::optional<BaseRef> of_workspace(const std::filesystem::path& workspace);
  // A 40-digit lowercase sha and a valid branch name.
  [[nodiscard]] bool is_valid() const;
  bool operator==(const BaseRef&) const = default;
};

// 1..=200 bytes of letters, digits and "._/:-", not starting with "-",
// without "..", every "/"-piece non-empty, not starting with "." and (from
// five bytes on) not ending with ".lock".
[[nodiscard]] bool valid_branch(std::string_view branch);

}  // namespace vorn_service::ci::snapshot::base
