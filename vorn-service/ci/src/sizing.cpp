/*
 * Extracts total and available memory, in bytes, from text in the format of Linux's /proc/meminfo.
 * Both values must be found, or parse returns nothing. Malformed lines are skipped, so a later
 * line with the same key can still count.
 */
#include "vorn_service/ci/sizing.hpp"

#include "vorn_service/ci/act_engine_create.hpp"

namespace vorn_service::ci::limits {

// Accepts digits after at most one "+"; an empty string, a lone "+", a space or a value beyond 64
// bits gives nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

namespace {

// The first qualifying line of `key` in kB, as bytes.
std::optional<std::uint64_t> lookup(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The colon must follow the key directly, so a longer name that merely begins with it does not
    // match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string rest = act_engine::trimmed(line.substr(key.size() + 1));
    if (rest.size() < 2 || !std::string_view(rest).ends_with("kB")) continue;
    std::string number = act_engine::trimmed(std::string_view(rest).substr(0, rest.size() - 2));
    auto v = parse_decimal(number);
    if (!v || *v >= kMeminfoCeilingKb) continue;
    // "MemTotal: 2048 kB" gives 2048 * 1024 = 2097152.
    return *v * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Meminfo> Meminfo::parse(std::string_view text) {
  auto total = lookup(text, "MemTotal");
  if (!total) return std::nullopt;
  auto available = lookup(text, "MemAvailable");
  if (!available) return std::nullopt;
  return Meminfo{*total, *available};
}

}  // namespace vorn_service::ci::limits
