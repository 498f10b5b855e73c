#pragma once
// A staged snapshot for the tests that submit runs: an empty source in a
// staging directory of the state folder, and the submission naming it.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "vorn_service/ci/staging.hpp"
#include "vorn_service/ci/submit.hpp"

namespace vorn_service::ci::test_records {

// A staging ID no other call in this process gives, its source directory made
// below `state`, and a valid submission of `workflow` in `workspace` at the
// SHA of forty `sha`.
inline wire::SubmitRequest staged_submission(const std::filesystem::path& state, std::string workspace,
                                             std::string workflow, char sha) {
  static std::atomic<unsigned> n{0};
  char id[37];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(::getpid()), ++n);
  std::filesystem::create_directories(store::staging_root(state) / id / "source");
  wire::SubmitRequest s;
  s.staging = id;
  s.workspace = std::move(workspace);
  s.engine = "act";
  s.workflow = std::move(workflow);
  s.actor = "dev";
  s.sha = std::string(40, sha);
  s.tree_digest = std::string(64, 'b');
  return s;
}

}  // namespace vorn_service::ci::test_records
