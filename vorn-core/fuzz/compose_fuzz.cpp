// Any bytes as a Compose file: planned, translated, or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn_core/compose.hpp"
#include "vorn_core/compose/translate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto plan = vorn_core::compose::parse_and_plan_compose_yaml(text)) {
    // Converts through the to_json overloads; the dump below replaces bytes that are not UTF-8,
    // because nlohmann's default strict handler would throw on them.
    const nlohmann::json tree = plan->document;
    (void)tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  (void)vorn_core::compose::translate::parse_and_translate_compose_yaml(text);
  // A refused text also returns 0, so libFuzzer may still keep it in the corpus.
  return 0;
}
