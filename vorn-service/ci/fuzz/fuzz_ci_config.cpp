// config.toml text as every reader of the settings loads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn_service/ci/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vorn_service::ci::config::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
