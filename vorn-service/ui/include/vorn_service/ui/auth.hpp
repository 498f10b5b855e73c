#pragma once
// Who may use the dashboard. Listening on loopback keeps other machines out
// but not other local users, so the dashboard is entered only through a
// single-use link that the daemon's owner gets over the owner-only socket:
// redeeming it gives a session for 12 hours, in two parts. The cookie opens
// the pages. A browser sends it to every port of the host, though, so any
// local user's loopback server that the owner visits receives it; the API
// and the event stream therefore also want the session's page key, which
// travels in a request header that only the dashboard's own pages set. The
// key is in no address (a browser's history keeps every address it was
// shown, fragments and replaced entries included): the page that signed in
// asks for it with a same-origin request carrying the cookie, and each
// session's key is handed out once, so a cookie taken later opens no API
// and another tab signs in with a link of its own. Every request must name
// the loopback origin in its Host header, and every write must carry the
// matching Origin. Everything lives in memory: a restart ends every link
// and session.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/runtime.hpp"

namespace vorn_service::ci::ui::auth {

namespace ae = hosket_api::async_engine;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kLinkLifetime{60};
inline constexpr std::chrono::seconds kSessionLifetime{43200};
// Entries a token map holds at most after any insertion.
inline constexpr std::size_t kMaxEntries = 256;
inline constexpr std::size_t kTokenBytes = 32;
// vorn_ui cookie pieces of one request looked at, at most.
inline constexpr std::size_t kMaxPresented = 16;
inline constexpr std::string_view kCookieName = "vorn_ui";
// The request header that carries the page key.
inline constexpr std::string_view kKeyHeader = "x-vorn-key";
inline constexpr std::string_view kRandomUnavailable = "secure random unavailable";

// Why a redemption gave no session: the link is unknown, used or expired
// (and spent now), or no session token could be drawn (the link is kept).
enum class RedeemFailure { Spent, Unavailable };
// Why no page key was handed out.
enum class KeyRefusal { NoSession, Handed };

// The monotonic clock; tests give their own.
using Clock = std::function<Instant()>;
// A fresh token (64 lower-case hexadecimal digits) or "secure random unavailable".
using TokenSource = std::function<ae::Async<std::expected<std::string, std::string>>()>;

// 32 bytes of the operating system's secure random source (one request at a
// time, within 3 s), as lower-case hexadecimal.
ae::Async<std::expected<std::string, std::string>> random_token();

// What a token map keeps of a token: its expiry, and for a session its page key.
struct Entry {
  Instant expiry;
  std::string key;
  // The page key was handed to a page already.
  bool key_handed = false;
  bool operator==(const Entry&) const = default;
};

// Tokens with their entries, ordered by token byte by byte, under a mutex
// of their own.
struct TokenMap {
  mutable std::mutex lock;
  std::map<std::string, Entry> entries;
};

// Under the map's lock: drops the expired entries, evicts the earliest
// expiry (the first token on ties) while 256 or more remain, then stores the
// token with now + lifetime (and the key).
void remember(TokenMap& map, std::string token, std::chrono::seconds lifetime, Instant now, std::string key = {});

// A redeemed link: the session token of the cookie and the page key.
struct SignIn {
  std::string session;
  std::string key;
};

// True when both texts are equal, in time that depends only on their lengths.
[[nodiscard]] bool same_token(std::string_view a, std::string_view b);

class Auth final : public runtime::Dashboard {
 public:
  explicit Auth(std::uint16_t port, Clock clock = std::chrono::steady_clock::now, TokenSource tokens = random_token);

  // A link token valid for 60 s, or the random source's failure (nothing stored).
  ae::Async<std::expected<std::string, std::string>> grant() override;
  // A session (its token and page key) for a live link, which is spent. An
  // unknown or expired link is spent and gives Spent; when the tokens cannot
  // be drawn the link is left as it was and the answer is Unavailable.
  ae::Async<std::expected<SignIn, RedeemFailure>> redeem(std::string token);
  // A cookie piece named vorn_ui names a live session: enough for the pages,
  // which hold nothing of the runs. Every such piece is looked at, not the
  // first alone: any page of this host can add a vorn_ui cookie of its own
  // (on a longer path it is even sent first), and that must not hide the
  // owner's session.
  [[nodiscard]] bool session_ok(std::optional<std::string_view> cookie) const;
  // That, and `key` is the page key of such a session: what the API and the
  // event stream ask for.
  [[nodiscard]] bool session_ok(std::optional<std::string_view> cookie, std::optional<std::string_view> key) const;
  // The page key of a live session the cookie names whose key no page has
  // had yet; it is marked handed. Handed when the cookie names live sessions
  // whose keys pages have had, NoSession when it names no live session.
  [[nodiscard]] std::expected<std::string, KeyRefusal> hand_key(std::optional<std::string_view> cookie);
  // "vorn_ui=TOKEN; HttpOnly; SameSite=Strict; Path=/".
  [[nodiscard]] static std::string set_cookie(std::string_view token);
  // "http://127.0.0.1:PORT".
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] std::string base_url() const override { return origin(); }
  // "127.0.0.1:PORT" or "localhost:PORT", exactly.
  [[nodiscard]] bool host_ok(std::optional<std::string_view> host) const;
  // "http://127.0.0.1:PORT" or "http://localhost:PORT", exactly.
  [[nodiscard]] bool origin_ok(std::optional<std::string_view> origin) const;
  std::uint16_t port() const { return port_; }

  // How many entries each map holds (for tests and diagnostics).
  [[nodiscard]] std::size_t pending_links() const;
  [[nodiscard]] std::size_t sessions() const;

 private:
  // The tokens of the cookie pieces named vorn_ui (possibly empty), the
  // first 16 at most.
  static std::vector<std::string_view> presented(std::optional<std::string_view> cookie);

  TokenMap grants_;
  TokenMap sessions_;
  std::uint16_t port_;
  Clock clock_;
  TokenSource tokens_;
};

}  // namespace vorn_service::ci::ui::auth
