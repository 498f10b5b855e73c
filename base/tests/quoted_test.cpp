#include "vorn_base/quoted.hpp"

#include <gtest/gtest.h>

namespace vorn_base {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlBytes) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\tb\r\nc", "\"a\\tb\\r\\nc\""},
      {std::string_view("x\0y", 3), "\"x\\0y\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 \xFF\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorn_base
