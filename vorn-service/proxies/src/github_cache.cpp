#include "vorn_service/github_cache.hpp"

#include <algorithm>

namespace vorn_service::github_proxy {

ResponseCache::ResponseCache() : shared_(std::make_shared<Shared>()) {}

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
    if (const auto it = in.entries.find(key); it != in.entries.end()) {
      in.bytes -= it->second.body.size();
      in.entries.erase(it);
      std::erase(in.order, key);
    }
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
