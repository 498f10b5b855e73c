#pragma once
// Who may use the dashboard. Listening on loopback keeps other machines out
// but not other local users, so the dashboard is entered only through a
// single-use link that the daemon's owner gets over the owner-only socket:
// redeeming it gives a session cookie for 12 hours. Every request must name
// the loopback origin in its Host header, and every write must carry the
// matching Origin. Everything lives in memory: a restart ends every link and
// session.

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
inline constexpr std::string_view kCookieName = "vorn_ui";
inline constexpr std::string_view kRandomUnavailable = "secure random unavailable";

// Why a redemption gave no session: the link is unknown, used or expired
// (and spent now), or no session token could be drawn (the link is kept).
enum class RedeemFailure { Spent, Unavailable };

// The monotonic clock; tests give their own.
using Clock = std::function<Instant()>;
// A fresh token (64 lower-case hexadecimal digits) or "secure random unavailable".
using TokenSource = std::function<ae::Async<std::expected<std::string, std::string>>()>;

// 32 bytes of the operating system's secure random source (one request at a
// time, within 3 s), as lower-case hexadecimal.
ae::Async<std::expected<std::string, std::string>> random_token();

// Tokens with their expiries, ordered by token byte by byte, under a mutex
// of their own.
struct TokenMap {
  mutable std::mutex lock;
  std::map<std::string, Instant> entries;
};

// Under the map's lock: drops the expired entries, evicts the earliest
// expiry (the first token on ties) while 256 or more remain, then stores the
// token with now + lifetime.
void remember(TokenMap& map, std::string token, std::chrono::seconds lifetime, Instant now);

// True when both texts are equal, in time that depends only on their lengths.
[[nodiscard]] bool same_token(std::string_view a, std::string_view b);

class Auth final : public runtime::Dashboard {
 public:
  explicit Auth(std::uint16_t port, Clock clock = std::chrono::steady_clock::now, TokenSource tokens = random_token);

  // A link token valid for 60 s, or the random source's failure (nothing stored).
  ae::Async<std::expected<std::string, std::string>> grant() override;
  // A session token for a live link, which is spent. An unknown or expired
  // link is spent and gives Spent; when no session token can be drawn the
  // link is left as it was and the answer is Unavailable.
  ae::Async<std::expected<std::string, RedeemFailure>> redeem(std::string token);
  // The first cookie piece named vorn_ui names a live session.
  [[nodiscard]] bool session_ok(std::optional<std::string_view> cookie) const;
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
  TokenMap grants_;
  TokenMap sessions_;
  std::uint16_t port_;
  Clock clock_;
  TokenSource tokens_;
};

}  // namespace vorn_service::ci::ui::auth
