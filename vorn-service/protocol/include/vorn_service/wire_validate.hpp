#pragma once
// Checks of the job-submitting setup and manifest requests and of the
// unmanaged apply. The client runs the field validators on its caller's
// arguments before it sends anything; the daemon runs the whole-request
// validators on every decoded request. Each returns the first failing check's
// fixed text as a Protocol error; the order of the checks is part of the
// contract.

#include <cstdint>
#include <expected>
#include <string_view>

#include "vorn_service/transport_error.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::wire_validate {

using Check = std::expected<void, Error>;

// ---- field validators -----------------------------------------------------

// Workspace and setup config locator 1..=8192 bytes without NUL ("invalid
// setup request text"), deadline 1..=300000 ms ("invalid setup deadline"),
// output limit 1..=8388608 ("invalid setup output limit"). The policy has
// been mapped and checked by the caller and is not examined.
Check validate_setup_prepare_wire(std::string_view workspace, std::string_view setup_config,
                                  wire::SetupPolicy policy, std::uint64_t deadline_ms,
                                  std::uint32_t output_limit);
// The same checks as validate_setup_prepare_wire.
Check validate_setup_ensure_wire(std::string_view workspace, std::string_view setup_config,
                                 wire::SetupPolicy policy, std::uint64_t deadline_ms,
                                 std::uint32_t output_limit);
// The setup checks, then the task name ("invalid setup task name").
Check validate_setup_task_wire(std::string_view workspace, std::string_view setup_config,
                               wire::SetupPolicy policy, std::string_view task_name,
                               std::uint64_t deadline_ms, std::uint32_t output_limit);
// The setup checks, then the confirmation ("setup adoption requires confirmation").
Check validate_setup_adopt_input(std::string_view workspace, std::string_view setup_config,
                                 wire::SetupPolicy policy, std::uint64_t deadline_ms,
                                 std::uint32_t output_limit, bool confirm);
// Workspace and manifest path as request text, deadline 1..=14400000 ms,
// output limit 1..=67108864, then the selector: a safe workspace-relative
// manifest path and a stack of 1..=128 letters, digits, '-' and '_' ("invalid
// manifest ensure selector").
Check validate_manifest_ensure_wire(std::string_view workspace, std::string_view manifest_path,
                                    std::string_view stack, std::uint64_t deadline_ms,
                                    std::uint32_t output_limit);
// validate_manifest_ensure_wire, then the task name.
Check validate_manifest_app_task_wire(std::string_view workspace, std::string_view manifest_path,
                                      std::string_view stack, std::string_view task_name,
                                      std::uint64_t deadline_ms, std::uint32_t output_limit);
// As manifest ensure without a stack; a bad manifest path gives "invalid
// manifest converge selector".
Check validate_manifest_converge_wire(std::string_view workspace, std::string_view manifest_path,
                                      std::uint64_t deadline_ms, std::uint32_t output_limit);

// ---- whole-request validators ---------------------------------------------

Check validate_setup_ensure_request_wire(const wire::Request& request);         // 10
Check validate_setup_adopt_request_wire(const wire::Request& request);          // 17
Check validate_manifest_ensure_request_wire(const wire::Request& request);      // 22
Check validate_manifest_app_task_request_wire(const wire::Request& request);    // 23
Check validate_manifest_converge_request_wire(const wire::Request& request);    // 24
Check validate_unmanaged_apply_request_wire(const wire::Request& request);      // 35

}  // namespace vorn_service::wire_validate
