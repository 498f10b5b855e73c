// Any bytes as a manifest: the reader must return a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn_core/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = vorn_core::manifest::parse_manifest_toml(text, vorn_core::manifest::ManifestRoots::make("vorn.toml", "/w", "/w"));
  if (m) (void)m->default_stack();
  return 0;
}
