// A run tree from text, written in the record form and the daemon form.
#include "fuzz_ci_records.hpp"
#include "vorn_service/ci/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_service::ci;
  fuzz_round_trip(data, size, model::tree_from_text, [](const model::RunTree& t) { return model::to_compact(t); });
  return fuzz_round_trip(data, size, model::tree_from_text,
                         [](const model::RunTree& t) { return json::dump_sorted(model::to_value(t)); });
}
