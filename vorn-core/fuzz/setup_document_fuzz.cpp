// Any bytes as a setup document and as a locator.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn_core/setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn_core::setup::parse_setup_document_toml(text);
  (void)vorn_core::setup::parse_setup_config_locator(text);
  return 0;
}
