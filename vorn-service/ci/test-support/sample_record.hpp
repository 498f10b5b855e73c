#pragma once
// A run record with every required field filled, for the tests that need
// one whose values do not matter.

#include <string>

#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::test_records {

inline wire::RunRecord sample_record() {
  wire::RunRecord r;
  r.id = "0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
  r.engine = "act";
  r.workspace = "/home/dev/project";
  r.repository = "brannoc/vorn";
  r.sha = std::string(40, 'a');
  r.tree_digest = std::string(64, 'b');
  r.workflow = ".github/workflows/ci.yml";
  r.actor = "dev";
  r.event = "push";
  r.payload_sha256 = std::string(64, 'c');
  r.created_at = 1700000000.25;
  r.act_version = "1.2.3";
  r.runner_image = "registry.example/runner@sha256:" + std::string(64, 'd');
  r.timeout_secs = 7200;
  return r;
}

}  // namespace vorn_service::ci::test_records
