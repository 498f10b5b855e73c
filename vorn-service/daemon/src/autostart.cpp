/*
 * Writes, removes and inspects the daemon's autostart entry. The calls that do so derive the
 * entry's path from the home directory alone, so they agree on the file without storing anything
 * between calls. Enabling renders the text, writes the file and then runs the service manager's
 * commands; disabling runs the unregister command first and deletes the file afterwards. Commands
 * go through the caller's runner one at a time, and a failure comes back as message text. Looking
 * up the status reads the file system and runs no command.
 */
#include "vorn_service/autostart.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <sys/wait.h>

#include "hosket_api/process_adapter.hpp"
#include "vorn_base/io_error.hpp"
#include "vorn_base/text.hpp"
#include "vorn_base/utf8.hpp"

namespace vorn_service {
namespace {

#if defined(__APPLE__)
constexpr bool kLaunchdAvailable = true;
#else
constexpr bool kLaunchdAvailable = false;
#endif

constexpr std::string_view kLaunchdRefusal =
    "the LaunchAgent entry needs macOS (launchd); this system uses the systemd user unit";

using vorn_base::lossy_utf8;

// Works in one pass over the input, so the ampersands it inserts are not escaped again: a&<b
// becomes a&amp;&lt;b.
std::string xml_escaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}


// Treats the code's value as an errno, which holds for std::filesystem errors on POSIX systems.
std::string io_text(const std::error_code& ec) {
  return vorn_base::IoError::from_errno(ec.value()).text();
}

std::string io_text_errno(int err) { return vorn_base::IoError::from_errno(err).text(); }

}  // namespace

// The first loop decides whether quoting is needed, the second builds the text. For example,
// /opt/my app/50% has a space and a percent sign, so it becomes "/opt/my app/50%%" with the quotes
// included. An empty string counts as not plain and yields "", which keeps it an argument of its
// own.
std::string systemd_argument(std::string_view s) {
  bool plain = !s.empty();
  for (const char c : s) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$' ||
        c == ';') {
      plain = false;
    }
  }
  // A leading special prefix of ExecStart= would change how it runs.
  if (!s.empty() && (s.front() == '@' || s.front() == '-' || s.front() == ':' ||
                     s.front() == '+' || s.front() == '!'))
    plain = false;
  std::string out;
  for (const char c : s) {
    if (c == '%') out += "%%";
    else if (c == '$') out += "$$";
    else if (!plain && (c == '"' || c == '\\')) { out += '\\'; out += c; }
    else out += c;
  }
  return plain ? out : "\"" + out + "\"";
}

std::filesystem::path enablement_link(const std::filesystem::path& home) {
  return home / ".config" / "systemd" / "user" / "default.target.wants" / fmt::format("{}.service", kAutostartLabel);
}

// Looks at the link itself and does not follow it, so a link whose unit file is gone still counts
// as enabled. A missing link or a failed lookup gives false.
bool systemd_enabled(const std::filesystem::path& home) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(enablement_link(home), ec));
}

std::filesystem::path unit_path(bool launch_agent, const std::filesystem::path& home) {
  if (launch_agent) return home / "Library" / "LaunchAgents" / fmt::format("{}.plist", kAutostartLabel);
  return home / ".config" / "systemd" / "user" / fmt::format("{}.service", kAutostartLabel);
}

std::expected<std::string, std::string> unit_contents(bool launch_agent,
                                                      const std::filesystem::path& executable,
                                                      const std::filesystem::path& state_dir) {
  const std::string exe = lossy_utf8(executable.native());
  const std::string dir = lossy_utf8(state_dir.native());
  // Checked before either form is rendered: a line feed, for instance, would end the ExecStart=
  // line in the middle of the path.
  for (const auto& p : {exe, dir}) {
    if (vorn_base::has_ascii_control(p)) {
      return std::unexpected(std::string(
          "a path with a control character cannot go into the autostart entry"));
    }
  }
  if (launch_agent) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key><string>{}</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>{}</string>\n"
        "    <string>daemon</string>\n"
        "    <string>serve</string>\n"
        "    <string>--state-dir</string>\n"
        "    <string>{}</string>\n"
        "  </array>\n"
        "  <key>RunAtLoad</key><true/>\n"
        "</dict>\n"
        "</plist>\n",
        kAutostartLabel, xml_escaped(exe), xml_escaped(dir));
  }
  return fmt::format(
      "[Unit]\n"
      "Description=Vorn Docker lifecycle daemon\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} daemon serve --state-dir {}\n"
      "Restart=on-failure\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      systemd_argument(exe), systemd_argument(dir));
}

std::vector<std::string> registration_argv(bool launch_agent, bool enable,
                                           const std::filesystem::path& entry) {
  if (launch_agent) return {"launchctl", enable ? "load" : "unload", "-w", entry.native()};
  return {"systemctl", "--user", enable ? "enable" : "disable", "--now",
          std::string(kAutostartLabel)};
}

std::vector<std::string> reload_argv() { return {"systemctl", "--user", "daemon-reload"}; }

std::expected<AutostartReport, std::string> enable(CommandRunner& runner, bool launch_agent,
                                                   const std::filesystem::path& home,
                                                   const std::filesystem::path& executable,
                                                   const std::filesystem::path& state_dir) {
  if (launch_agent && !kLaunchdAvailable) return std::unexpected(std::string(kLaunchdRefusal));
  const auto path = unit_path(launch_agent, home);
  // Rendered before anything touches the disk, so a refused path leaves no folder behind and an
  // existing entry unchanged.
  auto contents = unit_contents(launch_agent, executable, state_dir);
  if (!contents) return std::unexpected(std::move(contents.error()));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(io_text(ec));
  {
    // File streams report failure without a reason, so errno is cleared first and read afterwards;
    // if it is still 0, EIO stands in for the unknown cause.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(io_text_errno(errno != 0 ? errno : EIO));
    out << *contents;
    // Pushes the buffered text out now, so that a write error such as a full disk is noticed
    // before the service manager is told about the file.
    out.flush();
    if (!out) return std::unexpected(io_text_errno(errno != 0 ? errno : EIO));
  }
  if (!launch_agent) {
    // The user manager must reread its unit files before it can enable the one just written. On
    // failure the file stays in place, and the message says so.
    if (auto r = runner.run(reload_argv()); !r)
      return std::unexpected(fmt::format("{}; {} is written but not enabled (`vorn daemon autostart disable` removes it)",
                                         r.error(), lossy_utf8(path.native())));
  }
  if (auto r = runner.run(registration_argv(launch_agent, true, path)); !r) {
    return std::unexpected(fmt::format("{}; {} is written but not enabled (`vorn daemon autostart disable` removes it)",
                                       r.error(), lossy_utf8(path.native())));
  }
  return AutostartReport{path, launch_agent, true, true};
}

std::expected<AutostartReport, std::string> disable(CommandRunner& runner, bool launch_agent,
                                                    const std::filesystem::path& home) {
  const auto path = unit_path(launch_agent, home);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // This comes before the launchd check, so disabling a LaunchAgent that has no file succeeds on
  // Linux as well.
  if (ec || !std::filesystem::exists(path, ec)) {
    return AutostartReport{path, launch_agent, false, false};
  }
  if (launch_agent && !kLaunchdAvailable) return std::unexpected(std::string(kLaunchdRefusal));
  // A unit systemd never enabled (its enable failed, or no user manager
  // answers) is only a file: it is removed even when systemctl cannot be
  // asked, and an enabled one only after systemd has let go of it.
  const bool enabled = launch_agent || systemd_enabled(home);
  // The enablement was read before this command because a successful systemctl disable deletes the
  // link. For an enabled unit or a LaunchAgent, a failure here returns with the file still in
  // place, so the call can be repeated.
  if (auto r = runner.run(registration_argv(launch_agent, false, path)); !r) {
    if (enabled) return std::unexpected(std::move(r.error()));
  }
  // A file that vanished in the meantime is not an error: remove then returns false and leaves the
  // error code clear.
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(io_text(ec));
  if (!launch_agent) {
    // Lets the manager forget the deleted unit. When this fails for an enabled unit the error is
    // returned although the file is already gone.
    if (auto r = runner.run(reload_argv()); !r && enabled) return std::unexpected(std::move(r.error()));
  }
  return AutostartReport{path, launch_agent, false, false};
}

AutostartReport status(bool launch_agent, const std::filesystem::path& home) {
  const auto path = unit_path(launch_agent, home);
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file counts as present; a missing file or a
  // failed lookup gives false.
  const bool present = std::filesystem::is_regular_file(path, ec);
  // launchd keeps what it loaded to itself; systemd's enablement is the
  // unit's link in the folder of the target that wants it.
  const bool registered = present && (launch_agent || systemd_enabled(home));
  return AutostartReport{path, launch_agent, present, registered};
}

std::expected<void, std::string> SystemRunner::run(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("empty command"));
  const std::string program = lossy_utf8(argv.front());
  // The service manager's own messages reach the user's terminal unchanged.
  hosket_api::SpawnSpec spec(argv.front());
  // The program name is already in the spec, so only the words after it are passed as arguments.
  spec.args.assign(argv.begin() + 1, argv.end());
  auto spawned = hosket_api::process_adapter::spawn_unattended(spec);
  if (!spawned) return std::unexpected(fmt::format("{}: {}", program, spawned.error().text()));
  const auto wstatus = spawned->child.wait();
  if (!wstatus) return std::unexpected(fmt::format("{}: {}", program, wstatus.error().text()));
  if (WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == 0) return {};
  // A program ended by a signal has no exit status and is reported as -1; one that returns 5 gives
  // "systemctl exited with 5".
  const int code = WIFEXITED(*wstatus) ? WEXITSTATUS(*wstatus) : -1;
  return std::unexpected(fmt::format("{} exited with {}", program, code));
}

}  // namespace vorn_service
