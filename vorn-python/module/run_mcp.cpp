// run_mcp: the MCP server on the process's own standard streams
// (descriptors 0 and 1, not the sys module's stream objects), with the
// interpreter lock released for the server's whole life. Ctrl-C ends it:
// the server asks this thread's check while it waits for input or on the
// daemon, and ends with the interpreter's KeyboardInterrupt.

#include <filesystem>

#include "py.hpp"
#include "vorn_service/mcp/server.hpp"

namespace vorn_native::module {

PyObject* run_mcp(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string dir;
  if (!one_argument(args, kwargs, "run_mcp", "state_dir", to_path, dir)) return nullptr;
  auto served = released<bool>([&]() -> std::expected<bool, std::string> {
    auto r = vorn_service::mcp::serve_stdio(std::filesystem::path(std::move(dir)), interrupt::stop_function());
    if (!r) return std::unexpected(r.error().display());
    return true;
  });
  if (!served) return raise_runtime_error(served.error());
  Py_RETURN_NONE;
}

}  // namespace vorn_native::module
