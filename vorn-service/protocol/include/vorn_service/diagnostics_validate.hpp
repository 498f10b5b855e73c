#pragma once
// Checks of the diagnostics, preview, apply and setup-done requests. Like
// wire_validate: the client runs the input validators on its caller's
// arguments, the daemon the whole-request validators on what it received; the
// first failing check's fixed text is the Protocol error.

#include <expected>
#include <string>
#include <string_view>

#include "vorn_service/transport_error.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::diagnostics_validate {

using Check = std::expected<void, Error>;

// ---- input validators -----------------------------------------------------

// Workspace 1..=8192 bytes without NUL and the confirmation given, else
// "invalid setup done request".
Check validate_setup_done_input(std::string_view workspace, bool confirm);
// Workspace and confirmation ("invalid setup gc apply request"), then the
// setup collection token, whose decoder's text passes through.
Check validate_setup_gc_apply_input(std::string_view workspace, std::string_view token, bool confirm);
// The checks of validate_setup_gc_apply_input; every failure reads "invalid
// setup retired stop request".
Check validate_setup_retired_stop_input(std::string_view workspace, std::string_view token, bool confirm);
// Workspace and confirmation ("invalid setup reconcile repair request"), then
// the repair token.
Check validate_setup_reconcile_repair_missing_input(std::string_view workspace, std::string_view token,
                                                    bool confirm);
// Workspace and confirmation ("invalid manifest volume gc apply request"),
// then the volume collection token.
Check validate_manifest_volume_gc_apply_input(std::string_view workspace, std::string_view token,
                                              bool confirm);
// Workspace and confirmation ("invalid manifest volume release apply
// request"), then the volume release token.
Check validate_manifest_volume_release_apply_input(std::string_view workspace, std::string_view token,
                                                   bool confirm);

// ---- whole-request validators ---------------------------------------------

Check validate_registry_diagnostics_request_wire(const wire::Request& request);            // 11, 12
Check validate_doctor_request_wire(const wire::Request& request);                          // 13
Check validate_setup_gc_preview_request_wire(const wire::Request& request);                // 14
Check validate_setup_gc_apply_request_wire(const wire::Request& request);                  // 15
Check validate_setup_done_request_wire(const wire::Request& request);                      // 16
Check validate_setup_retired_stop_request_wire(const wire::Request& request);              // 18
Check validate_setup_reconcile_preview_request_wire(const wire::Request& request);         // 19
Check validate_setup_reconcile_repair_missing_request_wire(const wire::Request& request);  // 20
Check validate_manifest_volume_gc_preview_request_wire(const wire::Request& request);      // 31, 33
Check validate_manifest_volume_gc_apply_request_wire(const wire::Request& request);        // 32
Check validate_manifest_volume_release_apply_request_wire(const wire::Request& request);   // 34

// The canonical form of a setup-done workspace: every link, "." and ".."
// resolved ("setup done workspace cannot be canonicalized"), inspectable
// without following a final link ("setup done workspace cannot be
// inspected"), a directory ("setup done workspace is not a directory"),
// converted to text with U+FFFD for bytes that are not UTF-8, and then the
// workspace rule ("invalid setup done request"). Reads file-system metadata.
[[nodiscard]] std::expected<std::string, Error> canonical_setup_done_workspace(std::string_view workspace);

}  // namespace vorn_service::diagnostics_validate
