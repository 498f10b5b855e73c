#pragma once
// The in-memory cache of the read-only GitHub proxy: recent successful GET
// answers with their ETags, shared by every proxy of one executor, so that a
// repeated read costs one conditional upstream request and, on 304, no body.
// Entries never expire on their own (every use revalidates); they leave first
// in, first out when the byte or count limit needs room. Keys name the
// credential only by its fingerprint; nothing holds a token.
// Beside its entries the cache keeps the budget of the answer bodies that
// its proxies hold in memory while they answer (bodies read whole, cached
// bodies being sent), so that those too are bounded together, however many
// connections and proxies there are.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn_service::github_proxy {

inline constexpr std::size_t kMaxCachedBodyBytes = 4194304;   // one entry
inline constexpr std::size_t kMaxCacheBytes = 67108864;       // all bodies together
inline constexpr std::size_t kMaxCacheEntries = 1024;
inline constexpr std::size_t kMaxHeldBodyBytes = 67108864;    // bodies the proxies hold while answering

// A share of a cache's held-bytes budget, given back when dropped.
class BodyHold {
 public:
  BodyHold() = default;
  BodyHold(BodyHold&& other) noexcept;
  BodyHold& operator=(BodyHold&& other) noexcept;
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold();

  // Makes the share `bytes` in all; false, and the share unchanged, when the
  // budget has no room for the growth.
  [[nodiscard]] bool resize(std::size_t bytes);
  std::size_t bytes() const { return held_; }

 private:
  friend class ResponseCache;
  explicit BodyHold(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
  std::shared_ptr<std::atomic<std::size_t>> free_;  // the budget's unused bytes
  std::size_t held_ = 0;
};

struct CachedResponse {
  std::string etag;
  std::vector<std::pair<std::string, std::string>> headers;  // in the proxy's relay order
  std::string body;
  bool operator==(const CachedResponse&) const = default;
};

// Cheap to copy: copies share one cache. Safe to use from any thread.
class ResponseCache {
 public:
  ResponseCache();

  // A copy of the entry stored under exactly `key`; reading does not reorder.
  std::optional<CachedResponse> get(const std::string& key) const;
  // Stores (or replaces) the entry, evicting the oldest stored as needed; a
  // body over kMaxCachedBodyBytes is not stored.
  void put(const std::string& key, CachedResponse entry) const;

  // An empty share of the held-bytes budget, to grow as a body is read.
  BodyHold hold() const;
  // A copy of the entry under exactly `key` together with a share of the
  // held-bytes budget for its body; nothing when there is no such entry or
  // the budget has no room for it (the caller then goes without the cache).
  std::optional<std::pair<CachedResponse, BodyHold>> get_held(const std::string& key) const;

  std::size_t size() const;
  std::size_t bytes() const;
  // The bytes of the held-bytes budget in use.
  std::size_t held_bytes() const;

 private:
  friend struct ResponseCacheTestAccess;
  struct Inner {
    std::deque<std::string> order;  // oldest first
    std::map<std::string, CachedResponse> entries;
    std::size_t bytes = 0;
  };
  struct Shared {
    mutable std::mutex m;
    bool broken = false;  // a holder of the lock failed: the cache is out of use
    Inner inner;
    std::shared_ptr<std::atomic<std::size_t>> free_held =
        std::make_shared<std::atomic<std::size_t>>(kMaxHeldBodyBytes);
  };
  // Runs `f` under the lock unless the cache is broken; an exception thrown
  // by `f` marks it broken (the inner state may be half changed) and gives
  // nothing.
  template <class F>
  auto locked(F&& f) const -> std::optional<decltype(f(std::declval<Inner&>()))> {
    std::lock_guard lock(shared_->m);
    if (shared_->broken) return std::nullopt;
    try {
      return f(shared_->inner);
    } catch (...) {
      shared_->broken = true;
      return std::nullopt;
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn_service::github_proxy
