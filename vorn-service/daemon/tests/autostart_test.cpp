/*
 * Checks how an autostart entry is rendered, written, registered, read back and removed, for
 * systemd user units and for launchd agents. Tests that enable or disable pass in a recording
 * runner and a temporary home, so no real service manager is touched. The status comes from the
 * disk, from the unit file and its enablement link, which is why the fake has to create and remove
 * that link as systemd would. The last test leaves the fake aside and runs real processes.
 */
#include "vorn_service/autostart.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace vorn_service {
namespace {

// Stands in for the service manager, which a test machine does not have:
// records each command and fails the one whose program is `fail_program`.
// Given a home, it keeps systemd's record of an enabled user unit as systemd
// does: `enable` links the unit into its target's wants folder, `disable`
// removes the link.
class RecordingRunner final : public CommandRunner {
 public:
  // The call is recorded before the failure check, so failed commands count in `calls` too. A
  // failing command returns before the link is touched, which leaves the home as it was.
  std::expected<void, std::string> run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    if (!argv.empty() && argv.front() == fail_program) {
      return std::unexpected(argv.front() + " exited with 5");
    }
    // `systemctl --user enable --now <name>` has five words with the verb at index 2.
    // `daemon-reload` has only three and so skips this block.
    if (home && argv.size() == 5 && argv[0] == "systemctl") {
      const auto link = enablement_link(*home);
      // Takes the error of creating a link that already exists, as happens when a test enables
      // twice; without it the second call would throw.
      std::error_code ec;
      if (argv[2] == "enable") {
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(unit_path(false, *home), link, ec);
      } else if (argv[2] == "disable") {
        std::filesystem::remove(link, ec);
      }
    }
    return {};
  }
  std::vector<std::vector<std::string>> calls;
  std::string fail_program;
  // When unset, commands are only recorded and no link appears.
  std::optional<std::filesystem::path> home;
};

using vorn_test::read_file;

// The whole expected file for plain paths, which are written without quotes. It is compared byte
// for byte, so a change of the rendered unit must be made here too.
constexpr const char* kUnit =
    "[Unit]\n"
    "Description=Vorn Docker lifecycle daemon\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/bin/vorn daemon serve --state-dir /home/u/.local/state/vorn\n"
    "Restart=on-failure\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

TEST(Autostart, SystemdEnableWritesUnitReloadsThenEnables) {
  vorn_test::TempDir home;
  RecordingRunner runner;
  runner.home = home.path();
  const auto r = enable(runner, false, home.path(), "/usr/bin/vorn", "/home/u/.local/state/vorn");
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto path = home.path() / ".config/systemd/user/com.brannoc.vorn.service";
  // The report's fields are the path, whether it is a launch agent, whether the file is written
  // and whether it is registered.
  EXPECT_EQ(*r, (AutostartReport{path, false, true, true}));
  EXPECT_EQ(read_file(path), kUnit);
  // The reload comes first so that systemd knows the newly written unit when it is asked to enable
  // it.
  const std::vector<std::vector<std::string>> expected = {
      {"systemctl", "--user", "daemon-reload"},
      {"systemctl", "--user", "enable", "--now", "com.brannoc.vorn"}};
  EXPECT_EQ(runner.calls, expected);
  EXPECT_EQ(status(false, home.path()), (AutostartReport{path, false, true, true}));

  // Enabling again replaces the file rather than appending to it.
  ASSERT_TRUE(enable(runner, false, home.path(), "/usr/bin/vorn", "/home/u/.local/state/vorn"));
  EXPECT_EQ(read_file(path), kUnit);

  // Forgets the four commands of the two enables, so that the comparison below sees only those of
  // disable.
  runner.calls.clear();
  const auto d = disable(runner, false, home.path());
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(*d, (AutostartReport{path, false, false, false}));
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::vector<std::vector<std::string>> expected_off = {
      {"systemctl", "--user", "disable", "--now", "com.brannoc.vorn"},
      {"systemctl", "--user", "daemon-reload"}};
  EXPECT_EQ(runner.calls, expected_off);
  // `symlink_status` looks at the link itself. A plain `exists` would follow it to the unit,
  // already deleted, and report false even if the link had been left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(enablement_link(home.path()))));
}

// A failed enable leaves a written unit that reads as written and not
// registered, and disable removes it even when systemctl keeps failing. An
// enabled unit whose disable fails stays, since systemd still holds it.
TEST(Autostart, FailedRegistrationReadsAsWrittenOnlyAndDisableRemovesIt) {
  vorn_test::TempDir home;
  const auto path = unit_path(false, home.path());
  const std::string left = fmt::format(
      "; {} is written but not enabled (`vorn daemon autostart disable` removes it)", path.native());
  // Both rounds share one home, so the second also relies on the first round's disable having
  // cleaned up.
  for (const bool reload_fails : {true, false}) {
    SCOPED_TRACE(reload_fails ? "the reload fails" : "the enable fails");
    RecordingRunner runner;
    runner.home = home.path();
    // Lets the reload through and fails only the enable. `fail_program` cannot do that, since both
    // commands start with `systemctl`. It records the call itself because the inner runner never
    // sees it.
    struct EnableFails final : CommandRunner {
      RecordingRunner* inner;
      std::expected<void, std::string> run(const std::vector<std::string>& argv) override {
        if (argv.size() > 2 && argv[2] == "enable") {
          inner->calls.push_back(argv);
          return std::unexpected(std::string("systemctl exited with 1"));
        }
        return inner->run(argv);
      }
    } enable_fails;
    enable_fails.inner = &runner;
    if (reload_fails) runner.fail_program = "systemctl";
    // The two runners are unrelated types, so one side is cast to the base to give the conditional
    // a common type.
    CommandRunner& used = reload_fails ? static_cast<CommandRunner&>(runner) : enable_fails;
    const auto r = enable(used, false, home.path(), "/usr/bin/vorn", "/s");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (reload_fails ? "systemctl exited with 5" : "systemctl exited with 1") + left);
    // A failed reload stops after one command; a failed enable is the second, after the reload.
    EXPECT_EQ(runner.calls.size(), reload_fails ? 1u : 2u);
    EXPECT_EQ(status(false, home.path()), (AutostartReport{path, false, true, false}));
    runner.fail_program = "systemctl";  // no user manager answers any more
    const auto d = disable(runner, false, home.path());
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, (AutostartReport{path, false, false, false}));
    EXPECT_FALSE(std::filesystem::exists(path));
  }

  RecordingRunner runner;
  runner.home = home.path();
  ASSERT_TRUE(enable(runner, false, home.path(), "/usr/bin/vorn", "/s"));
  EXPECT_EQ(status(false, home.path()), (AutostartReport{path, false, true, true}));
  // From here the fake fails before it reaches the link, so the unit stays registered on disk.
  runner.fail_program = "systemctl";
  const auto d = disable(runner, false, home.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "systemctl exited with 5");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(status(false, home.path()).registered);
}

TEST(Autostart, DisableWithoutEntryRunsNothingAndStatusFollowsTheFile) {
  vorn_test::TempDir home;
  RecordingRunner runner;
  // Covers both kinds on any platform: with no entry to remove, disable succeeds without a
  // command, and the report still says which kind was asked for.
  for (const bool agent : {false, true}) {
    const auto d = disable(runner, agent, home.path());
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->written);
    EXPECT_FALSE(d->registered);
    EXPECT_EQ(d->launch_agent, agent);
  }
  EXPECT_TRUE(runner.calls.empty());
  ASSERT_TRUE(enable(runner, false, home.path(), "/usr/bin/vorn", "/s"));
  std::filesystem::remove(unit_path(false, home.path()));  // removed by hand
  EXPECT_EQ(status(false, home.path()),
            (AutostartReport{unit_path(false, home.path()), false, false, false}));
  // A directory at the unit's path exists but does not count as a written entry.
  std::filesystem::create_directories(unit_path(false, home.path()));  // not a regular file
  EXPECT_FALSE(status(false, home.path()).written);
}

TEST(Autostart, LaunchAgentPropertyListAndCommands) {
  // The text, the path and the commands are computed without touching the disk or launchd, so this
  // runs on any system and the home need not exist.
  const auto text = unit_contents(true, "/usr/local/bin/vorn", "/Users/u/state");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>com.brannoc.vorn</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/usr/local/bin/vorn</string>\n"
            "    <string>daemon</string>\n"
            "    <string>serve</string>\n"
            "    <string>--state-dir</string>\n"
            "    <string>/Users/u/state</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "</dict>\n"
            "</plist>\n");
  const std::filesystem::path home = "/Users/u";
  const auto path = unit_path(true, home);
  EXPECT_EQ(path, "/Users/u/Library/LaunchAgents/com.brannoc.vorn.plist");
  // The second argument chooses the direction: true gives `load`, false gives `unload`.
  EXPECT_EQ(registration_argv(true, true, path),
            (std::vector<std::string>{"launchctl", "load", "-w", path.native()}));
  EXPECT_EQ(registration_argv(true, false, path),
            (std::vector<std::string>{"launchctl", "unload", "-w", path.native()}));
}

TEST(Autostart, LaunchAgentRegistrationIsRefusedOffMacos) {
#if defined(__APPLE__)
  GTEST_SKIP() << "launchd is present";
#else
  vorn_test::TempDir home;
  RecordingRunner runner;
  // The refusal has to come before any effect: no command is run and no property list is left
  // behind.
  const auto r = enable(runner, true, home.path(), "/usr/bin/vorn", "/s");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("needs macOS"), std::string::npos) << r.error();
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(unit_path(true, home.path())));
#endif
}

TEST(Autostart, UnusualPathsAreEscapedAndControlCharactersRefused) {
  // Holds all five characters that XML escapes; the space passes through as it is.
  const std::string dir = "/home/u/my state/<a&b>\"q'";
  const auto plist = unit_contents(true, "/usr/bin/vorn", dir);
  ASSERT_TRUE(plist.has_value());
  EXPECT_NE(plist->find("<string>/home/u/my state/&lt;a&amp;b&gt;&quot;q&apos;</string>"),
            std::string::npos);
  // systemd splits words at spaces, expands `%` specifiers and `$` variables and reads backslash
  // escapes. So both paths are quoted, and `100%` becomes `100%%`, `$HOME` becomes `$$HOME` and a
  // single backslash becomes two.
  const auto unit = unit_contents(false, "/opt/my vorn/vorn", "/s/100%/$HOME/a\\b");
  ASSERT_TRUE(unit.has_value());
  EXPECT_NE(unit->find("ExecStart=\"/opt/my vorn/vorn\" daemon serve --state-dir "
                       "\"/s/100%%/$$HOME/a\\\\b\"\n"),
            std::string::npos)
      << *unit;
  // A line break would end the `ExecStart` line and let the rest of the path be read as another
  // directive. Carriage return and escape are refused as well, for both kinds of entry.
  for (const std::string& bad : std::vector<std::string>{"/s\nExecStartPre=/bin/sh", "/s\rx", "/s\x1b"}) {
    for (const bool agent : {false, true}) {
      const auto r = unit_contents(agent, "/usr/bin/vorn", bad);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "a path with a control character cannot go into the autostart entry");
    }
  }
  vorn_test::TempDir home;
  RecordingRunner runner;
  // The same refusal through `enable` must come before the unit is written or a command is run.
  EXPECT_FALSE(enable(runner, false, home.path(), "/usr/bin/vorn", "/s\nX=1"));
  EXPECT_FALSE(std::filesystem::exists(unit_path(false, home.path())));
  EXPECT_TRUE(runner.calls.empty());
}

TEST(Autostart, SystemRunnerRunsRealCommands) {
  SystemRunner runner;
  EXPECT_TRUE(runner.run({"true"}).has_value());
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  // An exit status is reported as its number, and death by a signal as -1: `$$` is the shell's own
  // process id, so the last case kills `sh` itself.
  const Case cases[] = {
      {{}, "empty command"},
      {{"sh", "-c", "exit 5"}, "sh exited with 5"},
      {{"sh", "-c", "kill -9 $$"}, "sh exited with -1"},
  };
  for (const auto& c : cases) {
    const auto r = runner.run(c.argv);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  const auto missing = runner.run({"vorn-no-such-program-xyz"});
  ASSERT_FALSE(missing.has_value());
  // `rfind` at position 0 tests for a prefix, here the program's name. Error 2 is ENOENT, so a
  // program that cannot be found is told apart from one that ran and failed.
  EXPECT_EQ(missing.error().rfind("vorn-no-such-program-xyz: ", 0), 0u) << missing.error();
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace vorn_service
