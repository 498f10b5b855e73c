/*
 * Caches response bodies and keeps the memory used for bodies in flight within one shared budget.
 * A BodyHold is a share of that budget: it grows by taking bytes from a common atomic counter and
 * gives them back when shrunk, overwritten or destroyed. The cache's entries, their order and byte
 * total change together under its lock, while the budget counter is atomic and needs none.
 */
#include "vorn_service/github_cache.hpp"

#include <algorithm>

namespace vorn_service::github_proxy {

// The source is left with zero bytes, so its destructor cannot return the same share twice.
BodyHold::BodyHold(BodyHold&& other) noexcept : free_(std::move(other.free_)), held_(std::exchange(other.held_, 0)) {}

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this != &other) {
    // The share held so far goes back first; overwriting it would lose those bytes from the budget
    // for good.
    if (free_ && held_ > 0) free_->fetch_add(held_);
    free_ = std::move(other.free_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

BodyHold::~BodyHold() {
  if (free_ && held_ > 0) free_->fetch_add(held_);
}

bool BodyHold::resize(std::size_t bytes) {
  if (!free_) return bytes == 0;
  if (bytes <= held_) {
    free_->fetch_add(held_ - bytes);
    held_ = bytes;
    return true;
  }
  // Growth takes just the difference: from 4 to 10 bytes claims 6. On failure the hold keeps its
  // old size.
  const std::size_t more = bytes - held_;
  std::size_t free = free_->load();
  do {
    if (free < more) return false;
  } while (!free_->compare_exchange_weak(free, free - more));
  held_ = bytes;
  return true;
}

ResponseCache::ResponseCache() : shared_(std::make_shared<Shared>()) {}

BodyHold ResponseCache::hold() const { return BodyHold(shared_->free_held); }

std::optional<std::pair<CachedResponse, BodyHold>> ResponseCache::get_held(const std::string& key) const {
  auto r = locked([&](Inner& in) -> std::optional<std::pair<CachedResponse, BodyHold>> {
    const auto it = in.entries.find(key);
    if (it == in.entries.end()) return std::nullopt;
    BodyHold share = hold();
    // The share is claimed before the body is copied, so without room no copy is made and the
    // caller sees a miss.
    if (!share.resize(it->second.body.size())) return std::nullopt;
    return std::pair<CachedResponse, BodyHold>(it->second, std::move(share));
  });
  return r ? std::move(*r) : std::nullopt;
}

std::size_t ResponseCache::held_bytes() const { return kMaxHeldBodyBytes - shared_->free_held->load(); }

std::optional<CachedResponse> ResponseCache::get(const std::string& key) const {
  auto r = locked([&](Inner& in) -> std::optional<CachedResponse> {
    const auto it = in.entries.find(key);
    if (it == in.entries.end()) return std::nullopt;
    return it->second;
  });
  return r ? std::move(*r) : std::nullopt;
}

void ResponseCache::put(const std::string& key, CachedResponse entry) const {
  const std::size_t n = entry.body.size();
  if (n > kMaxCachedBodyBytes) return;
  (void)locked([&](Inner& in) {
    // An old entry under the key leaves the map, the byte total and the order first, so replacing
    // it neither counts its bytes twice nor queues the key twice.
    if (const auto it = in.entries.find(key); it != in.entries.end()) {
      in.bytes -= it->second.body.size();
      in.entries.erase(it);
      std::erase(in.order, key);
    }
    // Evicts in order of insertion, oldest first; a get does not renew an entry.
    while ((in.bytes + n > kMaxCacheBytes || in.entries.size() >= kMaxCacheEntries) && !in.order.empty()) {
      const auto it = in.entries.find(in.order.front());
      if (it != in.entries.end()) {
        in.bytes -= it->second.body.size();
        in.entries.erase(it);
      }
      in.order.pop_front();
    }
    in.bytes += n;
    in.order.push_back(key);
    in.entries.insert_or_assign(key, std::move(entry));
    return true;
  });
}

std::size_t ResponseCache::size() const {
  return locked([](Inner& in) { return in.entries.size(); }).value_or(0);
}

std::size_t ResponseCache::bytes() const {
  return locked([](Inner& in) { return in.bytes; }).value_or(0);
}

}  // namespace vorn_service::github_proxy
