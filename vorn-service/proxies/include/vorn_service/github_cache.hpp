#pragma once
// The in-memory cache of the read-only GitHub proxy: recent successful GET
// answers with their ETags, shared by every proxy of one executor, so that a
// repeated read costs one conditional upstream request and, on 304, no body.
// Entries never expire on their own (every use revalidates); they leave first
// in, first out when the byte or count limit needs room. Keys name the
// credential only by its fingerprint; nothing holds a token.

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

  std::size_t size() const;
  std::size_t bytes() const;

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
