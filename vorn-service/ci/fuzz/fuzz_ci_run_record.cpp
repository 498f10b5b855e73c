// run.json as the run store reads it back.
#include "fuzz_ci_records.hpp"
#include "vorn_service/ci/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_service::ci::wire;
  return fuzz_round_trip(data, size, run_record_from_text, [](const RunRecord& r) { return to_indented(r); });
}
