#pragma once
// The code point ranges, ascending and disjoint, that quoted literals escape.

#include <cstddef>
#include <cstdint>

namespace vorn_service::ci::detail {

struct CodeRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

extern const CodeRange kEscapedRanges[];
extern const std::size_t kEscapedRangeCount;

}  // namespace vorn_service::ci::detail
