/*
 * Renders an Error as one line of text, naming the kind of error and then any details it holds,
 * with free text and paths passed through the registry's quoting.
 */
#include "vorn_service/transport_error.hpp"

#include <fmt/format.h>

#include "vorn_base/overloaded.hpp"

namespace vorn_service {
namespace {

std::string q(std::string_view text) { return vorn_registry::quoted(text); }

}  // namespace

std::string Error::display() const {
  // There is one lambda per kind of error and no catch-all, so a kind added to the variant needs
  // its own lambda before this compiles. In the Ci format, doubled braces print as single ones.
  return std::visit(
      vorn_base::Overloaded{
          [](const Io& e) {
            return fmt::format("Io({}: {})", vorn_base::io_error_kind_name(e.error.kind),
                               q(e.error.text()));
          },
          [](const Registry& e) { return fmt::format("Registry({})", e.error.display()); },
          [](const Deadline&) { return std::string("Deadline"); },
          [](const Unauthorized&) { return std::string("Unauthorized"); },
          [](const Random& e) { return fmt::format("Random({})", e.variant); },
          [](const EndpointOccupied& e) { return fmt::format("EndpointOccupied({})", q(e.path.string())); },
          [](const ActorClosed&) { return std::string("ActorClosed"); },
          [](const Protocol& e) { return fmt::format("Protocol({})", q(e.text)); },
          [](const Ci& e) { return fmt::format("Ci {{ message: {}, code: {} }}", q(e.message), q(e.code)); },
      },
      value_);
}

}  // namespace vorn_service
