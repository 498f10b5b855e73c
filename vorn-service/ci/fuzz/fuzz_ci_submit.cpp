// A submission as the daemon reads it, then its checks.
#include "fuzz_ci_records.hpp"
#include "vorn_service/ci/submit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_service::ci::wire;
  return fuzz_round_trip(data, size, submit_request_from_text, [](const SubmitRequest& s) {
    (void)s.validate();
    return to_compact(s);
  });
}
