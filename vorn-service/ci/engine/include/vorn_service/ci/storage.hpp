#pragma once
// The storage of a run's engine as `df -Pk` reports it, the "low" test and
// the three texts made from it (the log warning, the peak note, the reason
// added to a failed run).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_service::ci::storage {

inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct StorageUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
  bool operator==(const StorageUsage&) const = default;

  // One header and one data row of `df -Pk`; otherwise
  // "unexpected df output: \"...\"" with the text quoted and escaped.
  [[nodiscard]] static std::expected<StorageUsage, std::string> parse_df(std::string_view text);
  // Less than 5 GiB available and more than half used.
  [[nodiscard]] bool low() const;
};

// "61.2 of 64.0 GiB used, 2.8 GiB free".
[[nodiscard]] std::string usage_text(const StorageUsage& u);
[[nodiscard]] std::string low_warning(const StorageUsage& u);
[[nodiscard]] std::string peak_note(const StorageUsage& u);
// Present only when the usage is low.
[[nodiscard]] std::optional<std::string> failure_reason(const StorageUsage& u);

}  // namespace vorn_service::ci::storage
