// `vorn widget`: the program lookup, the unit file as written, and the
// foreground, detached and install forms with a stand-in widget program.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "verb_widget.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace widget = vorn_native::widget;
using cli_test::run_vorn;

// Writes small shell scripts that play the widget, then checks how `vorn widget` finds, starts and
// installs them. Some tests call find_widget, unit_text and graphical_session directly, while the
// others run the real program with PATH, and where needed HOME, pointing into a temporary
// directory. A script leaves its evidence in a file there, which the test reads back to learn the
// arguments it got or whether it ran at all.
void make_program(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  cli_test::write_file(p, "#!/bin/sh\n" + body, fs::perms(0755));
}

TEST(Widget, LookupPrefersTheProgramBesideTheExecutable) {
  vorn_test::TempDir tmp;
  const fs::path exe = tmp.path() / "app" / "vorn";
  make_program(exe, "");
  const fs::path on_path = tmp.path() / "path" / "vorn-widget";
  make_program(on_path, "");
  // The first entry does not exist, so the lookup has to pass over it and go on to the second.
  const std::string path_env = (tmp.path() / "empty").string() + ":" + on_path.parent_path().string();
  EXPECT_EQ(widget::find_widget(exe, path_env.c_str()), on_path);
  // Added only after the PATH lookup has been checked, because from here on this copy hides the
  // one on PATH.
  make_program(tmp.path() / "app" / "vorn-widget", "");
  EXPECT_EQ(widget::find_widget(exe, path_env.c_str()), tmp.path() / "app" / "vorn-widget");
  // Without a known executable the answer is empty, even though PATH still holds a program that
  // would match.
  EXPECT_EQ(widget::find_widget(std::nullopt, path_env.c_str()), std::nullopt);
}

TEST(Widget, LookupNeverUsesTheCurrentDirectory) {
  vorn_test::TempDir tmp;
  const fs::path exe = tmp.path() / "app" / "vorn";
  make_program(exe, "");
  // A checked-out repository that carries a program of that name.
  make_program(tmp.path() / "repo" / "vorn-widget", "");
  // Gives the relative PATH entry "bin" below something it would find if it were resolved against
  // the current directory.
  make_program(tmp.path() / "repo" / "bin" / "vorn-widget", "");
  // The current directory belongs to the whole process, so it is put back at the end, before the
  // temporary directory goes away. The checks between are EXPECT, which do not return early and
  // skip that step.
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path() / "repo");
  // By the usual shell rule an empty PATH entry means the current directory. The leading colon
  // here, and the doubled trailing one below, make such entries, and they must be ignored.
  EXPECT_EQ(widget::find_widget(exe, ":/nonexistent"), std::nullopt);
  EXPECT_EQ(widget::find_widget(exe, "/nonexistent::"), std::nullopt);
  EXPECT_EQ(widget::find_widget(exe, "bin"), std::nullopt);
  EXPECT_EQ(widget::find_widget(exe, nullptr), std::nullopt);
  // A directory of that name is not the program.
  fs::create_directories(tmp.path() / "d" / "vorn-widget");
  EXPECT_EQ(widget::find_widget(exe, (tmp.path() / "d").c_str()), std::nullopt);
  fs::current_path(old);
}

TEST(Widget, UnitTextQuotesOnlyWhatNeedsIt) {
  const auto plain = widget::unit_text("/opt/vorn/vorn-widget", "/home/u/.local/state/vorn").value();
  EXPECT_EQ(plain,
            "[Unit]\nDescription=vorn desktop widget\nPartOf=graphical-session.target\n"
            "After=graphical-session.target\nStartLimitIntervalSec=60\nStartLimitBurst=5\n\n[Service]\n"
            "ExecStart=/opt/vorn/vorn-widget --autostart --state-dir /home/u/.local/state/vorn\n"
            "Restart=on-failure\nRestartSec=2\n\n[Install]\nWantedBy=graphical-session.target\n");
  // The space forces the quotes. Inside them `%` and `$` are doubled, since systemd would
  // otherwise expand %h and $HOME, and the quote gets a backslash. The program path needs none of
  // this and stays bare.
  const auto odd = widget::unit_text("/opt/vorn/vorn-widget", "/tmp/a b%h$HOME\"x").value();
  EXPECT_NE(odd.find("ExecStart=/opt/vorn/vorn-widget --autostart --state-dir \"/tmp/a b%%h$$HOME\\\"x\"\n"),
            std::string::npos);
  // A newline would end the ExecStart line and turn the rest of the path into a directive of its
  // own, so no unit text is returned at all.
  EXPECT_FALSE(widget::unit_text("/opt/w", "/tmp/x\nExecStartPre=/bin/evil").has_value());
}

TEST(Widget, NotInstalledFailsEveryForm) {
  vorn_test::TempDir tmp;
  for (const auto& args : std::vector<std::vector<std::string>>{{"widget"}, {"widget", "--detach"}, {"widget", "install"}}) {
    const auto r = run_vorn(args, {.env = {{"PATH", tmp.path().string()}, {"HOME", tmp.path().string()}}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vorn widget: vorn-widget is not installed (it ships with desktop builds; see docs/ci.md)\n");
    EXPECT_EQ(r.out, "");
  }
  // The lookup fails before `install` creates anything under HOME.
  EXPECT_FALSE(fs::exists(tmp.path() / ".config"));
}

TEST(Widget, ForegroundPassesTheWidgetsStatusThrough) {
  vorn_test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path seen = tmp.path() / "args";
  make_program(bin / "vorn-widget", "echo \"$@\" > " + seen.string() + "\nexit 4\n");
  const std::string path = bin.string() + ":/usr/bin:/bin";
  // Of two `--state-dir` flags only the last is handed on, as the recorded arguments show.
  auto r = run_vorn({"widget", "--state-dir", "/first", "--state-dir", "/second"}, {.env = {{"PATH", path}}});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "");
  // Read at once, without polling: the foreground form returns only after the widget has ended.
  EXPECT_EQ(cli_test::read_file(seen), "--state-dir /second\n");
  // A widget killed by a signal has no exit status to pass on, so the program reports 1.
  make_program(bin / "vorn-widget", "kill -TERM $$\n");
  EXPECT_EQ(run_vorn({"widget"}, {.env = {{"PATH", path}}}).status, 1);
}

TEST(Widget, DetachedStartsAndReturns) {
  vorn_test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path seen = tmp.path() / "args";
  // The stand-in reports its arguments and whether it leads its own group.
  make_program(bin / "vorn-widget", "pg=$(ps -o pgid= -p $$ | tr -d ' ')\necho \"$@ pg=$([ \"$pg\" = \"$$\" ] && echo own)\" > " +
                                        seen.string() + ".tmp\nmv " + seen.string() + ".tmp " + seen.string() + "\n");
  const auto r = run_vorn({"widget", "--detach", "--state-dir", "/sd"},
                          {.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The detached widget may still be running when vorn returns, so this waits up to 200 × 50 ms,
  // or 10 seconds. The script writes a .tmp file and renames it, so once the name exists its
  // content is complete.
  for (int i = 0; i < 200 && !fs::exists(seen); ++i) ::usleep(50'000);
  // "own" appears only when the script's process group id equals its pid. `--detach` itself is not
  // passed on.
  EXPECT_EQ(cli_test::read_file(seen), "--state-dir /sd pg=own\n");
}

TEST(Widget, InstallWritesTheUnitWithoutAServiceManager) {
  vorn_test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  make_program(bin / "vorn-widget", "echo started > " + (tmp.path() / "started").string() + "\n");
  const fs::path home = tmp.path() / "home";
  // PATH holds the widget only: there is no systemctl to run.
  const auto r = run_vorn({"widget", "install", "--detach", "--state-dir", "/sd"},
                          {.env = {{"PATH", bin.string()}, {"HOME", home.string()}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const fs::path unit = home / ".config/systemd/user/vorn-widget.service";
  EXPECT_EQ(r.out, "installed " + unit.string() + "\n");
  // A failed reload is only a warning: the unit is already written and the status stays 0.
  EXPECT_NE(r.err.find("vorn widget: warning: systemctl --user daemon-reload failed"), std::string::npos) << r.err;
  EXPECT_EQ(cli_test::read_file(unit), widget::unit_text(bin / "vorn-widget", "/sd").value());
  // Installing does not start the widget, even with `--detach` on the line.
  EXPECT_FALSE(fs::exists(tmp.path() / "started"));
  // Installing again replaces the unit.
  EXPECT_EQ(run_vorn({"widget", "install", "--state-dir", "/other"},
                     {.env = {{"PATH", bin.string()}, {"HOME", home.string()}}}).status, 0);
  EXPECT_NE(cli_test::read_file(unit).find("--state-dir /other\n"), std::string::npos);
  // The widget is still on PATH, so the lookup succeeds and the missing HOME is what fails. The
  // status is 3 here, where `daemon autostart` gives 2.
  const auto no_home = run_vorn({"widget", "install"}, {.env = {{"PATH", bin.string()}, {"HOME", std::nullopt}}});
  EXPECT_EQ(no_home.status, 3);
  EXPECT_EQ(no_home.err, "vorn widget: HOME is not set\n");
}

TEST(Widget, GraphicalSession) {
  ::setenv("DISPLAY", ":0", 1);
  EXPECT_TRUE(widget::graphical_session());
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // Both variables have to be cleared first, since either one may be inherited from the desktop
  // running the tests.
  EXPECT_FALSE(widget::graphical_session());
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(widget::graphical_session());
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
