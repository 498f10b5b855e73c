#pragma once
// Closing what a run left open when it ends early.

#include "vorn_service/ci/model.hpp"

namespace vorn_service::ci::model {

// Every job and section not yet completed becomes completed, cancelled;
// finished items keep their conclusions.
void cancel_open(RunTree& tree);

}  // namespace vorn_service::ci::model
