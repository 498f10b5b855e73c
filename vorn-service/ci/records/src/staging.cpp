/*
 * Puts staging under ci/staging in the state directory, and deletes trees through fsat, with
 * relative paths starting at the working directory.
 */
#include "vorn_service/ci/staging.hpp"

#include <fcntl.h>

#include "vorn_service/ci/run_store_fs.hpp"

namespace vorn_service::ci::store {

std::filesystem::path staging_root(const std::filesystem::path& state) { return state / "ci" / "staging"; }

void remove_tree(const std::filesystem::path& path) { fsat::remove_tree_at(AT_FDCWD, path.string()); }

}  // namespace vorn_service::ci::store
