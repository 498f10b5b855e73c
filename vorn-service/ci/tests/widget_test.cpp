// The widget's daemon-side state: hello and dismissal, polls by the
// registered pid only, the bounded queue, presence at 4 and 5 whole seconds,
// local paths and the external-link check.

#include "vorn_service/ci/widget.hpp"

#include <gtest/gtest.h>

namespace vorn_service::ci::widget {
namespace {

using namespace std::chrono_literals;
using C = WidgetCommand;

// The state takes the time as an argument, so tests add offsets to this base and none of them
// sleeps.
const Clock::time_point t0 = Clock::now();

C open(std::string path) { return C{C::Open{std::move(path)}}; }

TEST(WidgetState, PresenceIsConnectedForFourWholeSecondsThenAbsentOrDismissed) {
  WidgetState s;
  EXPECT_EQ(s.presence(t0), WidgetPresence::Absent);
  ASSERT_TRUE(s.hello(t0, 7, "s1", false));
  // Silence counts in whole seconds: 4900 ms is still 4, while 5000 ms makes 5 and turns the
  // widget absent.
  EXPECT_EQ(s.presence(t0 + 4900ms), WidgetPresence::Connected);
  EXPECT_EQ(s.presence(t0 + 5000ms), WidgetPresence::Absent);
  (void)s.poll(t0 + 5s, 7);
  // The poll at 5 s brought the absent pid back and became the new base, so 9 s is only 4 seconds
  // of silence.
  EXPECT_EQ(s.presence(t0 + 9s), WidgetPresence::Connected);
  s.dismiss("s1");
  EXPECT_EQ(s.presence(t0 + 9s), WidgetPresence::Dismissed);
}

TEST(WidgetState, APollOfAnotherPidTakesNothingAndRenewsNothing) {
  WidgetState s;
  ASSERT_TRUE(s.hello(t0, 7, "s1", false));
  s.enqueue(C{C::Toggle{}});
  EXPECT_TRUE(s.poll(t0 + 3s, 8).empty());
  EXPECT_EQ(s.presence(t0 + 5s), WidgetPresence::Absent);  // not renewed by pid 8
  // The toggle outlived both the foreign poll and the absence; the next line shows that taking it
  // removes it.
  EXPECT_EQ(s.poll(t0 + 5s, 7), std::vector<C>{C{C::Toggle{}}});
  EXPECT_TRUE(s.poll(t0 + 5s, 7).empty());
}

TEST(WidgetState, TheSixtyFifthCommandDropsTheOldest) {
  WidgetState s;
  // Paths run from /0 to /64, and with room for 64 the last push drops /0. Commands queue even
  // before a hello.
  for (int i = 0; i < 65; ++i) s.enqueue(open("/" + std::to_string(i)));
  ASSERT_TRUE(s.hello(t0, 1, "s", false));
  auto taken = s.poll(t0, 1);
  ASSERT_EQ(taken.size(), 64u);
  EXPECT_EQ(taken.front(), open("/1"));
  EXPECT_EQ(taken.back(), open("/64"));
}

TEST(WidgetState, AnAcceptedHelloDropsQueuedQuitsOnly) {
  WidgetState s;
  // Quits sit on both sides of the toggle, so clearing only the front of the queue would fail.
  s.enqueue(C{C::Quit{}});
  s.enqueue(C{C::Toggle{}});
  s.enqueue(C{C::Quit{}});
  ASSERT_TRUE(s.hello(t0, 1, "s", false));
  EXPECT_EQ(s.poll(t0, 1), std::vector<C>{C{C::Toggle{}}});
}

TEST(WidgetState, ADismissedSessionComesBackOnlyExplicitlyOrAsAnother) {
  WidgetState s;
  ASSERT_TRUE(s.hello(t0, 1, "s", false));
  s.enqueue(C{C::Show{}});
  s.dismiss("s");
  // With the flag false the same session id is refused and stays dismissed; the flag true, or
  // another id, gets in.
  EXPECT_FALSE(s.hello(t0, 1, "s", false));
  EXPECT_EQ(s.presence(t0), WidgetPresence::Dismissed);
  EXPECT_TRUE(s.hello(t0, 1, "s", true));
  EXPECT_TRUE(s.poll(t0, 1).empty());  // the dismissal emptied the queue
  s.dismiss("s");
  EXPECT_TRUE(s.hello(t0, 2, "other", false));
  EXPECT_EQ(s.presence(t0), WidgetPresence::Connected);
}

TEST(Widget, LocalPaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The limit is 256 bytes with the slash: 255 letters pass, 256 do not. Browsers read // or a
  // backslash as the start of a host and strip tabs, so such paths could leave the local site.
  for (const auto& c : {Case{"/", true}, Case{"/ci/runs/x", true}, Case{"", false}, Case{"ci", false},
                        Case{"//evil.example", false}, Case{"/" + std::string(255, 'a'), true},
                        Case{"/" + std::string(256, 'a'), false}, Case{"/a\\b", false},
                        Case{"/\t/evil.example", false}, Case{"/a b", false}, Case{"/\r\nSet-Cookie:x", false},
                        Case{"/a\x7f", false}, Case{"/caf\xc3\xa9", false}, Case{"/a?x=1&y#z%+~", true}})
    EXPECT_EQ(local_path(c.path), c.ok) << c.path;
}

TEST(Widget, ExternalLinks) {
  const std::vector<std::string> extra = {"git.example.org"};
  struct Case {
    std::string_view url;
    bool ok;
  };
  // The host must match whole, in either case, so a subdomain, port, user part or trailing dot
  // fails.
  for (auto c : {Case{"https://github.com/a/b", true}, Case{"https://GITHUB.COM", true},
                 Case{"https://gitlab.com?x", true}, Case{"https://git.example.org#top", true},
                 Case{"https://api.github.com/", false}, Case{"https://github.com:443/", false},
                 Case{"https://u@github.com/", false}, Case{"https://github.com./", false},
                 Case{"http://github.com/", false}, Case{"HTTPS://github.com/", false}, Case{"https:///x", false}})
    EXPECT_EQ(external_allowed(c.url, extra), c.ok) << c.url;
  // The same host fails with an empty list, so its pass above came from the extra hosts.
  EXPECT_FALSE(external_allowed("https://git.example.org", {}));
}

TEST(Widget, TheLaunchStartsTheUserUnit) {
  auto cmd = launch_command();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, "systemctl");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"--user", "start", "vorn-widget.service"}));
}

}  // namespace
}  // namespace vorn_service::ci::widget
