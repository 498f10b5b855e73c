#pragma once
// The per-user autostart entry of the daemon: a systemd user unit, or on macOS
// a LaunchAgent property list. External commands go through CommandRunner so
// that the operations run without a service manager.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_service {

inline constexpr std::string_view kAutostartLabel = "com.brannoc.vorn";

struct AutostartReport {
  std::filesystem::path path;
  bool launch_agent = false;
  bool written = false;
  bool registered = false;
  bool operator==(const AutostartReport&) const = default;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs one command (program first) to its end; the error is a message text.
  [[nodiscard]] virtual std::expected<void, std::string> run(const std::vector<std::string>& argv) = 0;
};

// Starts the real program, looked up on PATH, with the caller's standard
// streams, and waits for it.
class SystemRunner final : public CommandRunner {
 public:
  [[nodiscard]] std::expected<void, std::string> run(const std::vector<std::string>& argv) override;
};

// The entry file below `home`.
std::filesystem::path unit_path(bool launch_agent, const std::filesystem::path& home);

// The link `systemctl --user enable` makes for the unit (its WantedBy target's
// folder), and whether it is there: what systemd itself keeps of an enabled
// unit, read without asking the user manager.
std::filesystem::path enablement_link(const std::filesystem::path& home);
bool systemd_enabled(const std::filesystem::path& home);

// One ExecStart= argument of a systemd unit: an ordinary path stays byte for
// byte; anything systemd would split, unquote or expand is double-quoted with
// backslash escapes, and its specifiers and variables are doubled.
std::string systemd_argument(std::string_view s);

// The entry file's text. Paths are escaped for the file's syntax (XML for the
// property list, systemd's quoting for the unit); a path with a control
// character is refused, since no escaping keeps it one argument in both forms.
[[nodiscard]] std::expected<std::string, std::string> unit_contents(bool launch_agent,
                                                      const std::filesystem::path& executable,
                                                      const std::filesystem::path& state_dir);

// The command that registers (enable) or unregisters the entry.
std::vector<std::string> registration_argv(bool launch_agent, bool enable,
                                           const std::filesystem::path& entry);

// The systemd user manager's reload command.
std::vector<std::string> reload_argv();

// Writes and registers the entry. On Linux the LaunchAgent form is refused:
// it can be written only where launchd exists.
[[nodiscard]] std::expected<AutostartReport, std::string> enable(CommandRunner& runner, bool launch_agent,
                                                   const std::filesystem::path& home,
                                                   const std::filesystem::path& executable,
                                                   const std::filesystem::path& state_dir);

// Unregisters and removes the entry; no entry file means nothing to do. A
// systemd unit that was never enabled is removed even when systemctl fails.
[[nodiscard]] std::expected<AutostartReport, std::string> disable(CommandRunner& runner, bool launch_agent,
                                                    const std::filesystem::path& home);

// Whether the entry file is a regular file (written) and, for the systemd
// unit, whether systemd's enablement link is there too (registered); the
// service manager is not asked.
AutostartReport status(bool launch_agent, const std::filesystem::path& home);

}  // namespace vorn_service
