#pragma once
// act's job list (the table `act --list` prints) and the stage order of the
// run tree's groups.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vorn_service/ci/model.hpp"

namespace vorn_service::ci::model {

// One row of act's job list.
struct DeclaredJob {
  std::string job_id;
  std::string name;  // the job id when the name column is empty
  std::uint32_t stage = 0;
  bool operator==(const DeclaredJob&) const = default;
};

// The order key of a group name: decimal names (an optional "+", digits, no
// overflow) first by value, then every other name in byte order.
struct StageKey {
  int kind = 0;  // 0 for a decimal name, else 1
  std::uint64_t number = 0;
  std::string text;
  auto operator<=>(const StageKey&) const = default;
  bool operator==(const StageKey&) const = default;
};
[[nodiscard]] StageKey stage_order(std::string_view name);

// The rows of act's job list in their order. Never fails: a text without a
// usable header gives no rows, and unreadable rows are skipped.
[[nodiscard]] std::vector<DeclaredJob> parse_act_list(std::string_view text);

}  // namespace vorn_service::ci::model
