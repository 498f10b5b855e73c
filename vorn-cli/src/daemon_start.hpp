#pragma once
// Starting the daemon on demand: make sure a daemon of this client's release
// answers for a state directory, starting one from this program's own
// executable (detached, in a process group of its own) when none answers.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/client.hpp"

namespace vorn_native::run {

// Pause after each failed probe while a started daemon comes up.
inline constexpr std::chrono::milliseconds kStartProbePause{200};
// Probing goes on while the whole seconds since the start are at most this.
inline constexpr std::chrono::seconds kStartProbeSeconds{19};
// After the started child has ended, probing goes on this long: when clients
// race to start one daemon, every child but one ends at once, while the one
// that won may not answer yet.
inline constexpr std::chrono::seconds kLostRaceGrace{5};

// Success when a daemon of this release answers (one probe when one runs
// already); otherwise the failure text: the version-mismatch message,
// "cannot locate the vorn executable to start its daemon", "cannot start the
// vorn daemon: ..." or "the vorn daemon for ... did not start; ...". Writes
// "vorn: started the vorn daemon for DIR" when it started a child and a
// daemon of this release then answered (with racing clients, that may be
// another client's). The started child is never waited for or signalled.
[[nodiscard]] std::expected<void, std::string> ensure_daemon(hosket_api::async_engine::Runtime& runtime,
                                               const vorn_service::client::Client& client,
                                               const std::filesystem::path& state_dir);

// Finds the executable to start; none when it cannot be found. Asked only
// once the first probe has found no daemon.
using ExecutableLookup = std::function<std::optional<std::filesystem::path>()>;

// The same with the executable lookup given (tests start another program).
[[nodiscard]] std::expected<void, std::string> ensure_daemon_with(hosket_api::async_engine::Runtime& runtime,
                                                    const vorn_service::client::Client& client,
                                                    const std::filesystem::path& state_dir,
                                                    const ExecutableLookup& locate);

}  // namespace vorn_native::run
