// The daemon's reading of a CI request text.
#include "fuzz_ci_records.hpp"
#include "vorn_service/ci/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_service::ci::wire;
  return fuzz_round_trip(data, size, ci_request_from_text, [](const CiRequest& r) { return to_compact(r); });
}
