// toml++'s compiled part, built here so that the `vorn` program can link it
// statically: Debian installs it as a shared library and headers only. The
// usage flags of its package (not header-only, shared-library ABI) apply, so
// these are the same symbols the shared library exports.
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
