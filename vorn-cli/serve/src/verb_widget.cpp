/*
 * Runs the desktop widget and waits for it, starts it detached, or writes and enables a systemd
 * user unit for it. run() parses the arguments, settles the state directory and finds the program
 * before it chooses among the three, so each of them is handed the same pair of paths. Failures go
 * through fail(), which prints the message and supplies the status to return.
 */
#include "verb_widget.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "args.hpp"
#include "cli_util.hpp"
#include "hosket_api/platform/fs.hpp"
#include "hosket_api/process_adapter.hpp"
#include "vorn_base/text.hpp"
#include "vorn_service/autostart.hpp"
#include "vorn_service/mcp/state_dir.hpp"

namespace vorn_native::widget {

namespace {

namespace fs = std::filesystem;

// `detach` and `install` can both be set; run() tests `install` first, so no detached start is
// made then.
struct Parsed {
  std::optional<fs::path> state_dir;
  bool detach = false;
  bool install = false;
};

// The command line, or the message of the usage error.
std::expected<Parsed, std::string> parse(std::span<const std::string> args) {
  Parsed p;
  // Every argument, values included, must be text before any is looked at.
  for (const auto& a : args)
    if (!args::is_utf8(a)) return std::unexpected(std::string(kUsage));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--state-dir") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--state-dir needs a value"));
      p.state_dir = fs::path(args[++i]);  // a second one replaces the first
    } else if (a == "--detach") {
      if (p.detach) return std::unexpected(std::string(kUsage));
      p.detach = true;
    } else if (a == "install") {
      if (p.install) return std::unexpected(std::string(kUsage));
      p.install = true;
    } else {
      return std::unexpected(std::string(kUsage));
    }
  }
  return p;
}

int run_foreground(const fs::path& program, const fs::path& state_dir) {
  auto spawned = hosket_api::process_adapter::spawn_unattended(widget_spec(program, state_dir));
  if (!spawned) return fail(spawned.error().text());
  const auto status = spawned->child.wait();
  if (!status) return fail(status.error().text());
  // A normal exit passes the widget's own status through, so a widget that exits with 4 ends this
  // verb with 4. One killed by a signal has no exit status and gives 1.
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  return 1;
}

int install(const fs::path& program, const fs::path& state_dir) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("HOME is not set");
  const fs::path dir = fs::path(home) / ".config" / "systemd" / "user";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(vorn_base::IoError::from_errno(ec.value()).text());
  auto text = unit_text(program, state_dir);
  if (!text) return fail(text.error());
  const fs::path unit = dir / kUnitName;
  // Replaces the unit in one step, so a reader such as systemd finds the old text or the new one,
  // not a part of either.
  if (auto w = hosket_api::platform::fs::write_file_atomically(unit, std::string_view(*text)); !w)
    return fail(w.error().text());
  // The service manager's answers do not change the outcome: the unit file is
  // what this verb promises. A failure is still worth a line, since otherwise
  // "installed" would hide a unit that will not start at login.
  vorn_service::SystemRunner runner;
  // The reload comes first so that the manager knows the new text before the unit is enabled.
  // Enabling ties it to later graphical sessions and does not start it now.
  if (auto r = runner.run({"systemctl", "--user", "daemon-reload"}); !r)
    cli::write_err(fmt::format("vorn widget: warning: systemctl --user daemon-reload failed: {}\n", r.error()));
  if (auto r = runner.run({"systemctl", "--user", "enable", std::string(kUnitName)}); !r)
    cli::write_err(fmt::format("vorn widget: warning: systemctl --user enable {} failed: {}\n", kUnitName, r.error()));
  cli::write_out(fmt::format("installed {}\n", cli::display(unit)));
  return 0;
}

}  // namespace

std::expected<std::string, std::string> unit_text(const fs::path& program, const fs::path& state_dir) {
  const std::string exe = cli::display(program);
  const std::string dir = cli::display(state_dir);
  // Checks the display forms, as those are the strings that are quoted into the unit below.
  if (vorn_base::has_ascii_control(exe) || vorn_base::has_ascii_control(dir))
    return std::unexpected(std::string("a path with a control character cannot go into the widget unit"));
  // A widget that fails at once is started again after 2 seconds, so at about 0, 2, 4, 6 and 8
  // seconds; a sixth start within the 60 seconds is refused and the unit stays failed. A clean
  // exit is not restarted.
  return fmt::format(
      "[Unit]\n"
      "Description=vorn desktop widget\n"
      "PartOf=graphical-session.target\n"
      "After=graphical-session.target\n"
      "StartLimitIntervalSec=60\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "ExecStart={} --autostart --state-dir {}\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "\n"
      "[Install]\n"
      "WantedBy=graphical-session.target\n",
      vorn_service::systemd_argument(exe), vorn_service::systemd_argument(dir));
}

int fail(std::string_view message) {
  cli::write_err(fmt::format("vorn widget: {}\n", message));
  return 3;
}

int run(std::span<const std::string> args) {
  const auto parsed = parse(args);
  if (!parsed) return fail(parsed.error());
  const Parsed& p = *parsed;
  const fs::path state_dir = p.state_dir ? *p.state_dir : vorn_service::mcp::default_state_dir();
  const auto program = widget_binary();
  if (!program) return fail(kNotInstalled);
  if (p.install) return install(*program, state_dir);
  if (p.detach) {
    // Status 0 speaks for the start alone; how the widget ends later is not seen here.
    if (auto r = spawn_detached(*program, state_dir, false); !r) return fail(r.error().text());
    return 0;
  }
  return run_foreground(*program, state_dir);
}

}  // namespace vorn_native::widget
