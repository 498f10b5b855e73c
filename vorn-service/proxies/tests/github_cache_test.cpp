// The GitHub proxy's response cache: its limits, its order and its broken mark.
#include "vorn_service/github_cache.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vorn_service::github_proxy {

// Reaches the cache's lock to make a holder fail while holding it.
struct ResponseCacheTestAccess {
  static void fail_while_locked(const ResponseCache& cache) {
    (void)cache.locked([](ResponseCache::Inner&) -> int { throw std::runtime_error("failed under the lock"); });
  }
};

namespace {

CachedResponse entry(std::size_t bytes, std::string etag = "\"e\"") {
  return CachedResponse{std::move(etag), {{"content-type", "application/json"}}, std::string(bytes, 'b')};
}

TEST(ResponseCache, LimitsAndOrder) {
  ResponseCache cache;
  cache.put("big", entry(kMaxCachedBodyBytes));
  cache.put("too-big", entry(kMaxCachedBodyBytes + 1));
  EXPECT_TRUE(cache.get("big"));
  EXPECT_FALSE(cache.get("too-big"));

  // Sixteen 4 MiB bodies fill the byte limit exactly; one more byte evicts the oldest.
  ResponseCache full;
  for (int i = 0; i < 16; ++i) full.put("k" + std::to_string(i), entry(kMaxCachedBodyBytes));
  EXPECT_EQ(full.bytes(), kMaxCacheBytes);
  full.put("small", entry(1));
  EXPECT_FALSE(full.get("k0"));
  EXPECT_TRUE(full.get("k1"));
  EXPECT_EQ(full.size(), 16u);
  EXPECT_EQ(full.bytes(), kMaxCacheBytes - kMaxCachedBodyBytes + 1);

  // The 1025th key evicts the first stored; reading does not reorder.
  ResponseCache many;
  for (std::size_t i = 0; i < kMaxCacheEntries; ++i) many.put("k" + std::to_string(i), entry(1));
  EXPECT_TRUE(many.get("k0"));
  many.put("one-more", entry(1));
  EXPECT_EQ(many.size(), kMaxCacheEntries);
  EXPECT_FALSE(many.get("k0"));

  // Storing a key again keeps one entry, counts the new body and moves the key last.
  ResponseCache again;
  again.put("a", entry(10, "\"1\""));
  again.put("b", entry(1));
  again.put("a", entry(3, "\"2\""));
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(again.bytes(), 4u);
  EXPECT_EQ(again.get("a")->etag, "\"2\"");
  for (std::size_t i = 0; i < kMaxCacheEntries - 1; ++i) again.put("f" + std::to_string(i), entry(0));
  EXPECT_FALSE(again.get("b"));
  EXPECT_TRUE(again.get("a"));
}

TEST(ResponseCache, HeldBytesStayWithinTheBudget) {
  ResponseCache cache;
  cache.put("k", entry(kMaxCachedBodyBytes));
  const ResponseCache shared = cache;
  {
    BodyHold most = shared.hold();
    ASSERT_TRUE(most.resize(kMaxHeldBodyBytes - kMaxCachedBodyBytes));
    auto hit = cache.get_held("k");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->second.bytes(), kMaxCachedBodyBytes);
    EXPECT_EQ(cache.held_bytes(), kMaxHeldBodyBytes);
    // A full budget refuses growth and copies of cached bodies, and leaves the share as it was.
    EXPECT_FALSE(most.resize(kMaxHeldBodyBytes - kMaxCachedBodyBytes + 1));
    EXPECT_EQ(most.bytes(), kMaxHeldBodyBytes - kMaxCachedBodyBytes);
    EXPECT_FALSE(cache.get_held("k"));
    EXPECT_TRUE(cache.get("k"));
    // Shrinking and moving give back exactly what was held.
    ASSERT_TRUE(most.resize(1));
    EXPECT_EQ(cache.held_bytes(), kMaxCachedBodyBytes + 1);
    BodyHold moved = std::move(most);
    EXPECT_EQ(cache.held_bytes(), kMaxCachedBodyBytes + 1);
  }
  EXPECT_EQ(cache.held_bytes(), 0u);
  EXPECT_FALSE(cache.get_held("absent"));
  EXPECT_EQ(cache.held_bytes(), 0u);
}

TEST(ResponseCache, BrokenAfterAFailureUnderTheLock) {
  ResponseCache cache;
  cache.put("k", entry(1));
  const ResponseCache shared = cache;
  ResponseCacheTestAccess::fail_while_locked(cache);
  EXPECT_FALSE(shared.get("k"));
  shared.put("other", entry(1));
  EXPECT_FALSE(cache.get("other"));
}

}  // namespace
}  // namespace vorn_service::github_proxy
