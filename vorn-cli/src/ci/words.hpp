#pragma once
// The small readers the offline CI verbs share for the words of their
// command lines and of git's and act's answers.

#include <charconv>
#include <optional>
#include <string_view>

namespace vorn_native::ci::words {

// 40 hexadecimal digits, either case.
inline bool hex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A decimal number with an optional leading '+', within the type's range;
// nothing for an empty text, any other character or an overflow.
template <class T>
std::optional<T> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace vorn_native::ci::words
