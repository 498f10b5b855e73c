#pragma once
// The runner context of a job that runs on a runner slot: what the job
// launch got from the runner ledger when it began the run, handed to the
// job's manifest session recorder and read by task attachment.

#include <memory>

#include "vorn_service/executors.hpp"
#include "vorn_service/runners.hpp"

namespace vorn_service::executors {

struct RunContext {
  runners::RunRecord record;  // as Runners::begin returned it
  std::shared_ptr<runners::Runners> runners;
  std::shared_ptr<runners::Activity> activity;
};

}  // namespace vorn_service::executors
