/*
 * Decides whether a base reference is acceptable: the commit must pass the shared SHA check and
 * the branch must pass the character, length and path-component rules here.
 */
#include "vorn_service/ci/base_ref.hpp"

#include "vorn_service/ci/submit.hpp"

namespace vorn_service::ci::snapshot::base {

namespace {

constexpr std::size_t kMaxBranchBytes = 200;

}  // namespace

// Length counts bytes, so 200 pass and 201 fail. A leading '-' is refused although the character
// is allowed later on.
bool valid_branch(std::string_view branch) {
  if (branch.empty() || branch.size() > kMaxBranchBytes || branch.front() == '-') return false;
  for (char c : branch) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == ':' || c == '-';
    if (!ok) return false;
  }
  if (branch.find("..") != std::string_view::npos) return false;
  std::size_t from = 0;
  for (;;) {
    const auto slash = branch.find('/', from);
    const auto piece = branch.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    // Empty pieces catch leading, doubled and trailing slashes: for "a/", from becomes 2, the
    // string's size, where substr still validly yields an empty piece.
    if (piece.empty() || piece.front() == '.' || (piece.size() >= 5 && piece.ends_with(".lock"))) return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

bool BaseRef::is_valid() const { return wire::valid_sha(sha) && valid_branch(branch); }

}  // namespace vorn_service::ci::snapshot::base
