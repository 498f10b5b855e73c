// `vorn ui` against a real daemon, the widget's stand-in and a fake URL
// opener, with and without a graphical session: the decision table, the
// refusals, and the owner-only hand-off page the opener gets in place of
// the link.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "dashboard_fixture.hpp"

namespace vorn_service::ci::ui {
namespace {

using ui_test::DashboardTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the command as a child process through the shell and judges it by its exit status, its two
// output streams and the files that the fake opener and fake widget leave in a temporary
// directory. An empty record file stands for a program that did not run, so the cases check what
// must not happen as well as what must. Each case calls start() first, then arranges a connected
// widget, one that is merely on PATH, or none, and then runs the command. Cases that get a widget
// running end it with quit_widget().
struct Ran {
  int status = -1;
  std::string out, err;
};

class UiVerb : public DashboardTest {
 protected:
  void SetUp() override {
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    // The opener records its arguments, and the mode, owner and text of the
    // file it was handed, then its process and group and its streams.
    script(bin_ / "xdg-open",
           "printf '%s\\n' \"$@\" > '" + (tmp_.path() / "opener-argv").string() + "'\n"
           "stat -c '%a %u' \"$1\" > '" + (tmp_.path() / "opener-stat").string() + "'\n"
           "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > '" + (tmp_.path() / "opener-group").string() + "'\n"
           "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
           "echo \"$streams\" > '" + (tmp_.path() / "opener-streams").string() + "'\n"
           "cat \"$1\" > '" + (tmp_.path() / "opener-page").string() + "'\n");
  }
  void script(const fs::path& path, const std::string& body) {
    vorn_test::spit(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }
  void with_widget_on_path() { fs::create_symlink(VORN_FAKE_WIDGET, bin_ / "vorn-widget"); }
  fs::path record() const { return tmp_.path() / "widget-record"; }

  // `vorn ui ARGS` with the fake programs first on PATH; `display` sets DISPLAY.
  Ran ui(const std::string& args, bool display = true, std::string path_env = {}) {
    // A caller's path replaces the whole PATH instead of being put in front of it, which is how a
    // case hides the opener.
    if (path_env.empty()) path_env = bin_.string() + ":" + std::getenv("PATH");
    const auto out = tmp_.path() / "out";
    const auto err = tmp_.path() / "err";
    // Both display variables are cleared first, so the result does not depend on the session the
    // tests run in. The shell looks up env by its own PATH; the new PATH applies from env onwards.
    const std::string env = std::string("env -u WAYLAND_DISPLAY -u DISPLAY ") + (display ? "DISPLAY=:99 " : "") +
                            "VORN_FAKE_WIDGET_RECORD='" + record().string() + "' PATH='" + path_env + "' ";
    Ran r;
    r.status = vorn_test::shell(env + "'" + VORN_STANDIN_BIN + "' ui --state-dir '" + state().string() + "' " + args +
                                " > '" + out.string() + "' 2> '" + err.string() + "'");
    r.out = vorn_test::read_file(out);
    r.err = vorn_test::read_file(err);
    return r;
  }
  // The trailing & makes the shell return at once, so status 0 says nothing about the widget
  // having reached the daemon; wait_connected() settles that. Without --autostart the widget
  // greets as an explicit start.
  void start_widget() {
    const std::string cmd = "VORN_FAKE_WIDGET_RECORD='" + record().string() + "' '" + VORN_FAKE_WIDGET +
                            "' --state-dir '" + state().string() + "' > /dev/null 2>&1 &";
    ASSERT_EQ(vorn_test::shell(cmd), 0);
    wait_connected();
  }
  void wait_connected() {
    using A = wire::RunnerAction;
    // Up to 300 tries 100 ms apart, about 30 seconds. A failed call counts as not connected yet.
    for (int i = 0; i < 300; ++i) {
      auto r = run(client::ci_runners(client(), A{A::List{}}));
      if (r && r->runners.widget == reply::WidgetPresence::Connected) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the widget did not connect";
  }
  // The commands the widget received, waiting for `count` of them.
  std::vector<std::string> commands(std::size_t count) {
    std::vector<std::string> got;
    for (int i = 0; i < 200; ++i) {
      // The record is read again from its start on each round, so lines kept from the round before
      // would be counted twice.
      got.clear();
      std::ifstream in(record());
      for (std::string line; std::getline(in, line);)
        if (!line.starts_with("argv: ")) got.push_back(line);
      // A count of 0 stops after the first read and gives a snapshot. If the count is not reached
      // in about 20 seconds, the shorter list is returned and the caller's comparison fails.
      if (got.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
  // The widget picks the command up at its next poll, records it like any other and exits, so read
  // the expected commands before calling this.
  void quit_widget() {
    using R = wire::CiRequest;
    using C = wire::WidgetCommand;
    (void)run(client::ci_widget(client(), R{R::WidgetCommandOp{C{C::Quit{}}}}));
  }
  std::string opener_argv() const { return vorn_test::read_file(tmp_.path() / "opener-argv"); }
  // Call this at most once per test: an opener-page left by an earlier hand-off would end the wait
  // below at once.
  void expect_hand_off(const Ran& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorn ui: opened the dashboard in your browser (single-use link)\n");
    // The opener may still be writing when the command has returned, so wait up to about 10
    // seconds for its last file.
    for (int i = 0; i < 100 && vorn_test::read_file(tmp_.path() / "opener-page").empty(); ++i)
      std::this_thread::sleep_for(100ms);
    const std::string argv = opener_argv();
    EXPECT_TRUE(argv.starts_with((state() / "ui" / "signin-").string())) << argv;
    EXPECT_EQ(argv.find("token"), std::string::npos);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), '\n'), 1);  // one argument
    // For user 1000 the expected record is "600 1000".
    EXPECT_EQ(vorn_test::read_file(tmp_.path() / "opener-stat"), "600 " + std::to_string(::geteuid()) + "\n");
    const std::string page = vorn_test::read_file(tmp_.path() / "opener-page");
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + origin() + "/auth?token="), std::string::npos)
        << page;
    struct stat st {};
    ASSERT_EQ(::stat((state() / "ui").c_str(), &st), 0);
    // The mask drops the file type bits: 040700 & 0777 is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  vorn_test::TempDir tmp_;
  fs::path bin_;
};

TEST_F(UiVerb, PrintWritesOnlyTheLinkEvenWithAWidgetAndWinsOverBrowser) {
  start();
  start_widget();
  const auto r = ui("--print --browser");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(origin() + "/auth\\?token=[0-9a-f]{64}&next=/\n"))) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(opener_argv(), "");
  // Without a desktop it prints as well.
  const auto bare = ui("--path /ci/runs/x", false);
  EXPECT_EQ(bare.status, 0);
  EXPECT_TRUE(bare.out.ends_with("&next=/ci/runs/x\n")) << bare.out;
  EXPECT_TRUE(commands(0).empty());
  quit_widget();
}

TEST_F(UiVerb, BrowserHandsTheOpenerAnOwnerOnlyPageNotTheLink) {
  start();
  with_widget_on_path();
  // A page left from an earlier call whose link is spent.
  fs::create_directories(state() / "ui");
  vorn_test::spit(state() / "ui" / "signin-old.html", "old");
  // The page is made two minutes old so that it counts as a leftover when the next hand-off runs.
  ASSERT_EQ(vorn_test::shell("touch -d '-2 minutes' '" + (state() / "ui" / "signin-old.html").string() + "'"), 0);
  expect_hand_off(ui("--browser"));
  EXPECT_FALSE(fs::exists(state() / "ui" / "signin-old.html"));
  EXPECT_EQ(vorn_test::read_file(record()), "");  // the widget was never started
}

// Given a relative state directory, the opener, which may hand the path to
// a browser running in another directory, still gets an absolute one; it
// runs in a process group of its own with its streams on the null device.
TEST_F(UiVerb, ARelativeStateDirHandsTheOpenerAnAbsolutePageAndTheOpenerRunsOnItsOwn) {
  start();
  const auto out = tmp_.path() / "out";
  const auto err = tmp_.path() / "err";
  // Not run through ui(), which passes the full state directory. For a state directory /a/b this
  // changes to /a and passes just "b".
  const int status = vorn_test::shell("cd '" + state().parent_path().string() +
                                      "' && env -u WAYLAND_DISPLAY DISPLAY=:99 PATH='" + bin_.string() + ":" +
                                      std::getenv("PATH") + "' '" + VORN_STANDIN_BIN + "' ui --browser --state-dir '" +
                                      state().filename().string() + "' > '" + out.string() + "' 2> '" + err.string() + "'");
  EXPECT_EQ(status, 0) << vorn_test::read_file(err);
  for (int i = 0; i < 100 && vorn_test::read_file(tmp_.path() / "opener-page").empty(); ++i)
    std::this_thread::sleep_for(100ms);
  const std::string argv = opener_argv();
  EXPECT_TRUE(argv.starts_with((state() / "ui" / "signin-").string())) << argv;
  EXPECT_NE(vorn_test::read_file(tmp_.path() / "opener-page").find("/auth?token="), std::string::npos);
  std::istringstream group(vorn_test::read_file(tmp_.path() / "opener-group"));
  // The starting values differ, so an empty record fails the comparison below instead of passing
  // as 0 and 0.
  long pid = 0, pgid = -1;
  group >> pid >> pgid;
  EXPECT_EQ(pid, pgid) << "the opener leads a process group of its own";
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
  EXPECT_EQ(vorn_test::read_file(tmp_.path() / "opener-streams"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(UiVerb, AConnectedWidgetGetsThePathAndNeverTheLink) {
  start();
  start_widget();
  const std::string run_path = "/ci/runs/0123abcd-0000-4000-8000-00000000beef";
  const auto r = ui("--path " + run_path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vorn ui: opened in the vorn widget\n");
  // Comparing the whole list also shows that no second command came and that the path was sent
  // without a token.
  EXPECT_EQ(commands(1), std::vector<std::string>{R"({"command":"open","path":")" + run_path + "\"}"});
  EXPECT_EQ(opener_argv(), "");
  quit_widget();
}

TEST_F(UiVerb, AnAbsentWidgetIsStartedUnlessThePolicyIsNever) {
  start();
  with_widget_on_path();
  // The daemon is already running, so the policy is changed between calls without a restart.
  vorn_test::spit(state() / "config.toml", "[widget]\nauto_launch = \"never\"\n");
  expect_hand_off(ui(""));
  EXPECT_EQ(vorn_test::read_file(record()), "");
  // Removed so that the last opener check speaks for the second call alone.
  fs::remove(tmp_.path() / "opener-argv");
  // An unreadable config allows the start; the started widget gets the path.
  vorn_test::spit(state() / "config.toml", "[widget\n");
  const auto r = ui("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "vorn ui: opened in the vorn widget\n");
  // The exact first line also shows that the widget was started without --autostart.
  EXPECT_TRUE(vorn_test::read_file(record()).starts_with("argv: --state-dir " + state().string() + "\n"))
      << vorn_test::read_file(record());
  EXPECT_EQ(commands(1), std::vector<std::string>{R"({"command":"open","path":"/"})"});
  EXPECT_EQ(opener_argv(), "");
  quit_widget();
}

TEST_F(UiVerb, AWidgetThatNeverReportsLeadsToTheBrowser) {
  start();
  // This widget starts and ends successfully without greeting the daemon, so a good exit status
  // must not be taken for a connection.
  script(bin_ / "vorn-widget", "exit 0\n");
  expect_hand_off(ui(""));
}

TEST_F(UiVerb, Refusals) {
  // Status 3 goes with a request that is turned down, such as "runs" without its leading slash;
  // status 1 goes with an accepted request that then fails, here because PATH holds no opener.
  start();
  const auto path = ui("--path runs");
  EXPECT_EQ(path.status, 3);
  EXPECT_EQ(path.err, "vorn ci: refused: path must be a local dashboard path\n");
  const auto opener = ui("--browser", true, "/nonexistent");
  EXPECT_EQ(opener.status, 1);
  EXPECT_TRUE(opener.err.starts_with("vorn ci: cannot open a browser: ")) << opener.err;
  const auto flag = ui("--nonsense");
  EXPECT_EQ(flag.status, 3);
  EXPECT_EQ(flag.err, "vorn ci: unknown option --nonsense\n");
}

TEST_F(UiVerb, AnOffDashboardIsRefused) {
  start("[widget]\nauto_launch = \"never\"\n", false);
  // Even --print, which needs neither widget nor browser, is refused, and standard output stays
  // empty so that a script reading it gets no link.
  const auto r = ui("--print");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "vorn ci: refused: the dashboard is disabled; set `[ui] enabled = true` in <state>/config.toml and "
            "restart the daemon\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vorn_service::ci::ui
