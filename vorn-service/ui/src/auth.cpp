/*
 * Turns single-use link tokens into sessions and checks requests against those sessions. Granting
 * stores a link in one map; redeeming takes it out and stores a session token with its page key in
 * the other, from which the key is later handed out once. Each map is read and changed under its
 * own mutex, which is not held across a co_await. Expired entries can linger until the next
 * insertion sweeps them, so lookups compare the expiry with the clock themselves.
 */
#include "vorn_service/ui/auth.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "hosket_api/hash.hpp"
#include "hosket_api/random.hpp"

namespace vorn_service::ci::ui::auth {
namespace {

constexpr std::chrono::seconds kRandomTimeout{3};

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  // Text of nothing but spaces gives an empty view; without this the subtraction below would work
  // on npos.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// The entry whose token equals `token`, found by comparing against every
// entry in constant time, so the time taken tells nothing of near misses.
template <class Entries>
auto find_token(Entries& entries, std::string_view token) {
  auto found = entries.end();
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (same_token(it->first, token)) found = it;
  return found;
}

}  // namespace

bool same_token(std::string_view a, std::string_view b) {
  // Only the length can end the comparison early. Past this point each byte pair is visited, and a
  // differing bit, once OR-ed into diff, stays set.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

ae::Async<std::expected<std::string, std::string>> random_token() {
  auto source = hosket_api::random::SecureRandom::create(1, kRandomTimeout);
  if (!source) co_return std::unexpected(std::string(kRandomUnavailable));
  auto bytes = co_await source->bytes(kTokenBytes);
  if (!bytes) co_return std::unexpected(std::string(kRandomUnavailable));
  co_return hosket_api::hash::to_lower_hex(*bytes);
}

void remember(TokenMap& map, std::string token, std::chrono::seconds lifetime, Instant now, std::string key) {
  std::lock_guard guard(map.lock);
  // Expired entries go first, so that a live one is not evicted while dead ones still take up
  // places.
  std::erase_if(map.entries, [&](const auto& e) { return e.second.expiry <= now; });
  // Stops at 255 entries, so the insertion below brings the map to 256 at most.
  while (map.entries.size() >= kMaxEntries) {
    // The earliest expiry; min_element keeps the first of equals, which in
    // the map's order is the smallest token.
    auto oldest = std::min_element(map.entries.begin(), map.entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
    map.entries.erase(oldest);
  }
  map.entries.insert_or_assign(std::move(token), Entry{now + lifetime, std::move(key), false});
}

Auth::Auth(std::uint16_t port, Clock clock, TokenSource tokens)
    : port_(port), clock_(std::move(clock)), tokens_(std::move(tokens)) {}

ae::Async<std::expected<std::string, std::string>> Auth::grant() {
  auto token = co_await tokens_();
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The token is copied into the map because the next line moves it out to the caller.
  remember(grants_, *token, kLinkLifetime, clock_());
  co_return std::move(*token);
}

ae::Async<std::expected<SignIn, RedeemFailure>> Auth::redeem(std::string token) {
  // A link that is unknown or no longer live is spent at once.
  {
    std::lock_guard guard(grants_.lock);
    auto it = find_token(grants_.entries, token);
    if (it == grants_.entries.end()) co_return std::unexpected(RedeemFailure::Spent);
    if (!(clock_() < it->second.expiry)) {
      grants_.entries.erase(it);
      co_return std::unexpected(RedeemFailure::Spent);
    }
  }
  // The session's tokens are drawn before the link is spent: a draw that
  // fails (a busy pool can make it run out of time) is our fault, not the
  // link's, so the link stays good for another try within its minute.
  auto session = co_await tokens_();
  if (!session) co_return std::unexpected(RedeemFailure::Unavailable);
  auto key = co_await tokens_();
  if (!key) co_return std::unexpected(RedeemFailure::Unavailable);
  std::optional<Instant> expiry;
  {
    // The lock was free during both draws, so another redemption may have taken the link, or an
    // insertion evicted it. It is therefore looked up afresh, not through the earlier iterator.
    std::lock_guard guard(grants_.lock);
    auto it = find_token(grants_.entries, token);
    if (it != grants_.entries.end()) {
      // Copied before the erase destroys the entry, for the second expiry check below. A link
      // granted at 0 s and presented at 59 s, whose tokens arrive at 61 s, is erased here and
      // still gives Spent.
      expiry = it->second.expiry;
      grants_.entries.erase(it);
    }
  }
  // Of redemptions at once, only the one that took the link out gets a session.
  if (!expiry || !(clock_() < *expiry)) co_return std::unexpected(RedeemFailure::Spent);
  remember(sessions_, *session, kSessionLifetime, clock_(), *key);
  co_return SignIn{std::move(*session), std::move(*key)};
}

// The views returned point into the caller's cookie text and are valid only as long as it is.
std::vector<std::string_view> Auth::presented(std::optional<std::string_view> cookie) {
  std::vector<std::string_view> tokens;
  if (!cookie) return tokens;
  std::string_view rest = *cookie;
  const std::string prefix = std::string(kCookieName) + "=";
  // The cap counts matching pieces only, so cookies with other names do not use it up.
  while (tokens.size() < kMaxPresented) {
    const auto cut = rest.find(';');
    // With no ';' left, cut is npos and the piece is all that remains. For "a=1; vorn_ui=XY" the
    // pieces are "a=1" and, once trimmed, "vorn_ui=XY", which yields the token "XY".
    const std::string_view piece = trimmed(rest.substr(0, cut));
    if (piece.starts_with(prefix)) tokens.push_back(piece.substr(prefix.size()));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return tokens;
}

bool Auth::session_ok(std::optional<std::string_view> cookie) const {
  const auto tokens = presented(cookie);
  std::lock_guard guard(sessions_.lock);
  const Instant now = clock_();
  for (const auto token : tokens) {
    auto it = find_token(sessions_.entries, token);
    // The expiry instant itself no longer counts as live, which agrees with the "<=" of the sweep
    // in remember.
    if (it != sessions_.entries.end() && now < it->second.expiry) return true;
  }
  return false;
}

bool Auth::session_ok(std::optional<std::string_view> cookie, std::optional<std::string_view> key) const {
  if (!key) return false;
  const auto tokens = presented(cookie);
  std::lock_guard guard(sessions_.lock);
  const Instant now = clock_();
  for (const auto token : tokens) {
    auto it = find_token(sessions_.entries, token);
    // The key must belong to the very session this token names. The test for an empty key matters
    // because same_token finds two empty texts equal, so a session stored without a key would
    // accept an empty header.
    if (it != sessions_.entries.end() && now < it->second.expiry && !it->second.key.empty() &&
        same_token(it->second.key, *key))
      return true;
  }
  return false;
}

std::string Auth::set_cookie(std::string_view token) {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kCookieName, token);
}

std::expected<std::string, KeyRefusal> Auth::hand_key(std::optional<std::string_view> cookie) {
  const auto tokens = presented(cookie);
  std::lock_guard guard(sessions_.lock);
  const Instant now = clock_();
  bool live = false;
  for (const auto token : tokens) {
    auto it = find_token(sessions_.entries, token);
    if (it == sessions_.entries.end() || !(now < it->second.expiry) || it->second.key.empty()) continue;
    live = true;
    // Goes on instead of refusing, since a later cookie piece may name a session whose key is
    // still to be handed out.
    if (it->second.key_handed) continue;
    // Set under the same lock as the test above, so two requests at once cannot both get the key.
    it->second.key_handed = true;
    return it->second.key;
  }
  return std::unexpected(live ? KeyRefusal::Handed : KeyRefusal::NoSession);
}

std::string Auth::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool Auth::host_ok(std::optional<std::string_view> host) const {
  if (!host) return false;
  // The port is part of the match: with port 8080, "localhost" alone is refused and
  // "localhost:8080" is accepted.
  return *host == fmt::format("127.0.0.1:{}", port_) || *host == fmt::format("localhost:{}", port_);
}

bool Auth::origin_ok(std::optional<std::string_view> origin) const {
  if (!origin) return false;
  return *origin == fmt::format("http://127.0.0.1:{}", port_) || *origin == fmt::format("http://localhost:{}", port_);
}

std::size_t Auth::pending_links() const {
  std::lock_guard guard(grants_.lock);
  return grants_.entries.size();
}

std::size_t Auth::sessions() const {
  std::lock_guard guard(sessions_.lock);
  return sessions_.entries.size();
}

}  // namespace vorn_service::ci::ui::auth
