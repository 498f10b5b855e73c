/*
 * Builds Compose errors from a kind, path, message and remedy, copying the texts so that an error
 * can outlive the views it was made from, and renders one as readable text.
 */
#include <fmt/format.h>

#include "vorn_core/compose.hpp"
#include "shown_text.hpp"
#include "vorn_core/quoted.hpp"

namespace vorn_core::compose {

std::string_view kind_name(ComposeErrorKind kind) {
  switch (kind) {
    case ComposeErrorKind::MalformedYaml: return "malformed_yaml";
    case ComposeErrorKind::InvalidShape: return "invalid_shape";
    case ComposeErrorKind::Unsupported: return "unsupported";
    case ComposeErrorKind::InvalidValue: return "invalid_value";
    case ComposeErrorKind::UnsafePath: return "unsafe_path";
    case ComposeErrorKind::Ambiguous: return "ambiguous";
  }
  // Reached only when kind matches no case above, such as a number cast to the enum.
  return "invalid_value";
}

ComposeError ComposeError::make(ComposeErrorKind kind, std::string_view path, std::string_view message,
                                std::string_view remedy) {
  return ComposeError{kind, std::string(path), std::string(message), std::string(remedy)};
}

ComposeError ComposeError::unsupported(std::string_view path, std::string_view remedy) {
  // The path goes into the message as well as the path field, so display shows it twice.
  return make(ComposeErrorKind::Unsupported, path, fmt::format("unsupported Compose field {}", quoted_text(path)), remedy);
}

std::string ComposeError::display() const {
  // The location is built from the document's own keys.
  return fmt::format("{} at {}: {}; remedy: {}", kind_name(kind), shown_text(path), message, remedy);
}

}  // namespace vorn_core::compose
