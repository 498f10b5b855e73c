/*
 * Passes the service's own default state directory on unchanged, adding no rule here.
 */
#include "vorn_service/mcp/state_dir.hpp"

#include "vorn_service/state_dir.hpp"

namespace vorn_service::mcp {

std::filesystem::path default_state_dir() { return vorn_service::state_dir::default_dir(); }

}  // namespace vorn_service::mcp
