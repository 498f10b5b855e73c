#pragma once
// The app-task sessions a daemon finds when it starts. Only a running daemon
// begins and finishes them, and a starting one holds the registry's writer
// lock, so every app-task session recorded then belongs to a daemon that is
// gone (killed while a task ran): nothing will ever finish it, and its row
// would keep its stack from start-up recovery for good.

#include <string>
#include <vector>

#include "vorn_registry/registry.hpp"
#include "vorn_service/registry_actor.hpp"

namespace vorn_service::registry_records {

// Ends every setup and manifest app-task session, the uncertain ones
// included: each row is deleted with its family's finished event (detail
// "daemon_gone"), all or none; other sessions are left alone. The containers
// of the ended sessions, in session id order. Blocking; for the start-up,
// before the registry actor takes the registry.
[[nodiscard]] vorn_registry::Result<std::vector<std::string>> end_stale_app_task_sessions(vorn_registry::Registry& registry,
                                                                                          registry_actor::WallClock clock);

}  // namespace vorn_service::registry_records
