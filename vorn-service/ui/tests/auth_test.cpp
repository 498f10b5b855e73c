// Sign-in and sessions with an injected clock and token source: lifetimes at
// their edges, the single use of a link, eviction with ties, cookie pieces,
// the host and origin forms, and one link redeemed from many threads.

#include "vorn_service/ui/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vorn_test/co_assert.hpp"

namespace vorn_service::ci::ui::auth {
namespace {

using namespace std::chrono_literals;

template <class T>
T block_on(ae::Async<T> op) {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  return rt->block_on(std::move(op));
}

// A clock the test moves, and tokens numbered in order.
struct Harness {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<std::atomic<int>> minted = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);

  Auth make(std::uint16_t port = 8080) {
    auto s = seconds;
    auto m = minted;
    auto b = broken;
    return Auth(
        port, [s] { return Instant(std::chrono::seconds(s->load())); },
        [m, b]() -> ae::Async<std::expected<std::string, std::string>> {
          if (b->load()) co_return std::unexpected(std::string(kRandomUnavailable));
          co_return fmt::format("{:064d}", m->fetch_add(1));
        });
  }
  void advance(std::chrono::seconds by) { seconds->fetch_add(by.count()); }
};

TEST(Auth, ALinkIsGoodOnceAndOnlyWithinItsMinute) {
  Harness h;
  auto auth = h.make();
  auto link = block_on(auth.grant());
  ASSERT_TRUE(link);
  h.advance(59s);
  auto session = block_on(auth.redeem(*link));
  ASSERT_TRUE(session);
  EXPECT_NE(session->session, *link);
  EXPECT_NE(session->key, session->session);
  EXPECT_FALSE(block_on(auth.redeem(*link)));  // spent

  auto late = block_on(auth.grant());
  h.advance(60s);
  EXPECT_FALSE(block_on(auth.redeem(*late)));
  EXPECT_EQ(auth.pending_links(), 0u);  // removed although it had expired
  EXPECT_FALSE(block_on(auth.redeem("unknown")));
}

TEST(Auth, ASessionLastsTwelveHoursAndIsNeverExtended) {
  Harness h;
  auto auth = h.make();
  auto session = block_on(auth.redeem(*block_on(auth.grant())));
  ASSERT_TRUE(session);
  const std::string cookie = "vorn_ui=" + session->session;
  h.advance(43199s);
  EXPECT_TRUE(auth.session_ok(cookie));
  EXPECT_TRUE(auth.session_ok(cookie, session->key));
  h.advance(1s);
  EXPECT_FALSE(auth.session_ok(cookie));
  EXPECT_FALSE(auth.session_ok(cookie, session->key));
}

// The cookie reaches every port of the host; the page key only the pages of
// the sign-in. The API wants both, and the key of that very session.
TEST(Auth, TheApiWantsTheCookieWithItsOwnSessionsPageKey) {
  Harness h;
  auto auth = h.make();
  const auto mine = *block_on(auth.redeem(*block_on(auth.grant())));
  const auto other = *block_on(auth.redeem(*block_on(auth.grant())));
  const std::string cookie = "theme=dark; vorn_ui=" + mine.session;
  std::string near = mine.key;
  near.back() = near.back() == '0' ? '1' : '0';
  struct Case {
    std::optional<std::string> cookie, key;
    bool ok;
  };
  const Case cases[] = {
      {cookie, mine.key, true},
      {cookie, other.key, false},
      {cookie, near, false},
      {cookie, mine.key.substr(1), false},
      {cookie, "", false},
      {cookie, std::nullopt, false},
      {cookie, mine.session, false},
      {std::nullopt, mine.key, false},
      {"vorn_ui=" + mine.key, mine.key, false},
      {"vorn_ui=" + other.session, mine.key, false},
      // A decoy piece first, or the other session's piece beside this one:
      // the key must be the one of a session the request names.
      {"vorn_ui=x; vorn_ui=" + mine.session, mine.key, true},
      {"vorn_ui=" + other.session + "; vorn_ui=" + mine.session, mine.key, true},
      {"vorn_ui=" + other.session + "; vorn_ui=x", mine.key, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth.session_ok(c.cookie, c.key), c.ok) << c.cookie.value_or("(none)") << " / " << c.key.value_or("(none)");
  // The pages want the cookie alone.
  EXPECT_TRUE(auth.session_ok(cookie));
}

// The page key reaches a page once per session: to the cookie of a live
// session (any of its vorn_ui pieces), and never again, to no one.
TEST(Auth, EachSessionsPageKeyIsHandedOutOnce) {
  Harness h;
  auto auth = h.make();
  const auto mine = *block_on(auth.redeem(*block_on(auth.grant())));
  const auto other = *block_on(auth.redeem(*block_on(auth.grant())));
  const auto late = *block_on(auth.redeem(*block_on(auth.grant())));
  using R = std::expected<std::string, KeyRefusal>;
  EXPECT_EQ(auth.hand_key(std::nullopt), R(std::unexpected(KeyRefusal::NoSession)));
  EXPECT_EQ(auth.hand_key("vorn_ui=" + mine.key), R(std::unexpected(KeyRefusal::NoSession)));
  EXPECT_EQ(auth.hand_key("vorn_ui=x; theme=dark; vorn_ui=" + mine.session), R(mine.key));
  EXPECT_EQ(auth.hand_key("vorn_ui=" + mine.session), R(std::unexpected(KeyRefusal::Handed))) << "a second tab gets nothing";
  // A request naming a spent session and a fresh one gets the fresh one's.
  EXPECT_EQ(auth.hand_key("vorn_ui=" + mine.session + "; vorn_ui=" + other.session), R(other.key));
  EXPECT_EQ(auth.hand_key("vorn_ui=" + other.session), R(std::unexpected(KeyRefusal::Handed)));
  // The key is still the session's key for the API.
  EXPECT_TRUE(auth.session_ok("vorn_ui=" + mine.session, mine.key));
  // An expired session hands out nothing.
  h.advance(43200s);
  EXPECT_EQ(auth.hand_key("vorn_ui=" + late.session), R(std::unexpected(KeyRefusal::NoSession)));
}

TEST(Auth, CookiePieces) {
  Harness h;
  auto auth = h.make();
  auto live = block_on(auth.redeem(*block_on(auth.grant())))->session;
  auto old = block_on(auth.redeem(*block_on(auth.grant())))->session;
  h.advance(43200s - 1s);
  auto fresh = block_on(auth.redeem(*block_on(auth.grant())))->session;  // `old` and `live` expire next second
  h.advance(1s);
  std::string few_decoys, many_decoys;
  for (std::size_t i = 0; i + 1 < kMaxPresented; ++i) few_decoys += "vorn_ui=x" + std::to_string(i) + "; ";
  many_decoys = few_decoys + "vorn_ui=y; ";
  struct Case {
    std::optional<std::string> cookie;
    bool ok;
  };
  const Case cases[] = {
      {"theme=dark; vorn_ui=" + fresh, true},
      {"  vorn_ui=" + fresh + "  ", true},
      {"vorn_ui=" + fresh + ";theme=dark", true},
      {"vorn_ui=", false},
      {"vorn_uix=" + fresh, false},
      // Any page of the host can add a vorn_ui cookie of its own, sent
      // before the owner's: every piece is looked at.
      {"vorn_ui=" + old + "; vorn_ui=" + fresh, true},
      {"vorn_ui=x; theme=dark; vorn_ui=" + fresh, true},
      {"vorn_ui=" + fresh + "; vorn_ui=x", true},
      {"vorn_ui=x; vorn_ui=" + old, false},
      {many_decoys + "vorn_ui=" + fresh, false},  // past the pieces looked at
      {few_decoys + "vorn_ui=" + fresh, true},
      {"vorn_ui=" + live, false},
      {"vorn_ui=" + fresh.substr(1), false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth.session_ok(c.cookie), c.ok) << c.cookie.value_or("(none)");
}

TEST(Auth, ThePendingLinksStayAtMostTwoHundredFiftySixEvictingTheEarliestThenTheFirstToken) {
  Harness h;
  auto auth = h.make();
  std::vector<std::string> links;
  for (int i = 0; i < 256; ++i) {
    links.push_back(*block_on(auth.grant()));
    if (i == 0) h.advance(1s);  // the first is the oldest; the rest tie on expiry
  }
  EXPECT_EQ(auth.pending_links(), 256u);
  (void)block_on(auth.grant());  // evicts the earliest expiry, the first link
  EXPECT_EQ(auth.pending_links(), 256u);
  (void)block_on(auth.grant());  // the rest tie: the smallest token goes
  EXPECT_EQ(auth.pending_links(), 256u);
  EXPECT_FALSE(block_on(auth.redeem(links[0])));
  EXPECT_FALSE(block_on(auth.redeem(links[1])));
  EXPECT_TRUE(block_on(auth.redeem(links[2])));
  EXPECT_EQ(auth.pending_links(), 255u);
}

TEST(Auth, ExpiredEntriesGoOnTheNextInsertion) {
  TokenMap map;
  const Instant t0(1000s);
  remember(map, "a", 60s, t0);
  remember(map, "b", 60s, t0 + 30s);
  remember(map, "c", 60s, t0 + 60s);  // "a" expires exactly now
  EXPECT_EQ(map.entries.size(), 2u);
  EXPECT_FALSE(map.entries.contains("a"));
  remember(map, "b", 60s, t0 + 61s);  // the same token is replaced
  EXPECT_EQ(map.entries.at("b").expiry, t0 + 121s);
}

TEST(Auth, OneLinkRedeemedFromThirtyTwoThreadsGivesOneSession) {
  Harness h;
  auto auth = h.make();
  const auto link = *block_on(auth.grant());
  std::atomic<int> sessions{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      if (block_on(auth.redeem(link))) ++sessions;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sessions.load(), 1);
  EXPECT_EQ(auth.sessions(), 1u);
}

TEST(Auth, AFailingRandomSourceStoresNothingAndKeepsTheLinkForAnotherTry) {
  Harness h;
  auto auth = h.make();
  auto link = *block_on(auth.grant());
  h.broken->store(true);
  auto failed = block_on(auth.grant());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "secure random unavailable");
  EXPECT_EQ(auth.pending_links(), 1u);
  auto refused = block_on(auth.redeem(link));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RedeemFailure::Unavailable);
  EXPECT_EQ(auth.pending_links(), 1u);
  EXPECT_EQ(auth.sessions(), 0u);
  // Unknown and expired links are spent without a draw, whatever the source.
  EXPECT_EQ(block_on(auth.redeem("unknown")).error(), RedeemFailure::Spent);
  h.broken->store(false);
  EXPECT_TRUE(block_on(auth.redeem(link)));
  EXPECT_EQ(block_on(auth.redeem(link)).error(), RedeemFailure::Spent);
}

// The real token source on a runtime whose blocking pool is taken up to its
// last thread: the draw runs out of its 3 s, and the link, which was good,
// still signs in once the pool has room again.
TEST(Auth, ALinkRedeemedWhileTheBlockingPoolIsFullStaysGood) {
  auto rt = ae::RuntimeBuilder::multi_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  Auth auth(8080);
  rt->block_on([](Auth& auth) -> ae::Async<void> {
    auto link = co_await auth.grant();
    CO_ASSERT(link);
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    std::vector<ae::Task<void>> busy;
    for (std::size_t i = 0; i < ae::kMaxBlockingThreads; ++i)
      busy.push_back(ae::launch_blocking([opened] { opened.wait_for(60s); }));
    auto refused = co_await auth.redeem(*link);
    gate->set_value();
    for (auto& b : busy) (void)co_await b.join();
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error(), RedeemFailure::Unavailable);
    EXPECT_EQ(auth.pending_links(), 1u);
    auto session = co_await auth.redeem(*link);
    EXPECT_TRUE(session);
    EXPECT_EQ(auth.sessions(), 1u);
  }(auth));
}

TEST(Auth, TheRealTokenSourceGivesSixtyFourLowerHexDigits) {
  auto token = block_on(random_token());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*token, *block_on(random_token()));
}

TEST(Auth, HostOriginAndCookieForms) {
  Harness h;
  auto auth = h.make(8080);
  EXPECT_EQ(auth.origin(), "http://127.0.0.1:8080");
  EXPECT_EQ(auth.base_url(), auth.origin());
  for (auto [host, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"127.0.0.1:8080", true}, {"localhost:8080", true}, {"LOCALHOST:8080", false}, {"127.0.0.1", false},
           {"localhost:8081", false}, {"[::1]:8080", false}, {"localhost.:8080", false}, {"example.test:8080", false},
           {"127.0.0.1:8080 ", false}})
    EXPECT_EQ(auth.host_ok(std::string_view(host)), ok) << host;
  EXPECT_FALSE(auth.host_ok(std::nullopt));
  for (auto [origin, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"http://localhost:8080", true}, {"http://127.0.0.1:8080", true}, {"https://localhost:8080", false},
           {"http://127.0.0.1:8080/", false}, {"null", false}, {"http://127.0.0.1:8081", false}})
    EXPECT_EQ(auth.origin_ok(std::string_view(origin)), ok) << origin;
  EXPECT_FALSE(auth.origin_ok(std::nullopt));
  EXPECT_EQ(Auth::set_cookie("T"), "vorn_ui=T; HttpOnly; SameSite=Strict; Path=/");
}

TEST(Auth, TokensCompareInFull) {
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_FALSE(same_token("abc", "abd"));
  EXPECT_FALSE(same_token("abc", "ab"));
  EXPECT_TRUE(same_token("", ""));
}

}  // namespace
}  // namespace vorn_service::ci::ui::auth
