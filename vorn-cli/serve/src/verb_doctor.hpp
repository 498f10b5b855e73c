#pragma once
// `vorn doctor`: the daemon's doctor report (or the unavailable report when
// no daemon answers), then the local census check of unowned Docker objects.
// Always status 0 once the options are accepted.

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_service/client.hpp"

namespace vorn_native::health {

// The arguments after `doctor`.
int run_doctor(std::span<const std::string> args);

// The report as the object that both output forms print.
nlohmann::json report_object(const vorn_service::client::DoctorReport& report);

}  // namespace vorn_native::health
