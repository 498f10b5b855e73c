// The dashboard's runner-route body.
#include "fuzz_ci_records.hpp"
#include "vorn_service/ci/request.hpp"

// Feeds arbitrary bytes to the runner action reader and checks that accepted ones survive a
// compact rewrite.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_service::ci::wire;
  return fuzz_round_trip(data, size, runner_action_from_text, [](const RunnerAction& a) { return to_compact(a); });
}
