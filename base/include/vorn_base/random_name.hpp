#pragma once
// The random part of a name made beside its final place (a temporary file or
// directory that is renamed or linked into place once it is complete).

#include <cstddef>
#include <expected>
#include <string>

namespace vorn_base {

// `length` characters drawn evenly from A-Z, a-z and 0-9 with the operating
// system's entropy (getentropy, on the calling thread); the errno of a
// failed draw.
[[nodiscard]] std::expected<std::string, int> random_alphanumeric(std::size_t length);

}  // namespace vorn_base
