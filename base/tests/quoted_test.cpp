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
      // A C1 control's bytes are bytes here, kept as they are.
      {"\xC2\x85", "\"\xC2\x85\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

// As a character, a C1 control is escaped like the C0 ones; the letters and
// spaces beyond it are no business of the escape.
TEST(DebugQuoted, EscapesOfCharacters) {
  const struct {
    char32_t c;
    std::string_view escape;
  } cases[] = {
      {U'"', "\\\""},      {U'\\', "\\\\"},     {U'\t', "\\t"},       {0, "\\0"},
      {0x1B, "\\u{1b}"}, {0x7F, "\\u{7f}"}, {0x80, "\\u{80}"}, {0x9F, "\\u{9f}"},
      {U' ', ""},        {U'a', ""},        {0xA0, ""},        {0xE9, ""},
      {0x2028, ""},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    EXPECT_EQ(append_quoted_escape(out, c.c), !c.escape.empty()) << std::uint32_t(c.c);
    EXPECT_EQ(out, "x" + std::string(c.escape)) << std::uint32_t(c.c);
  }
}

}  // namespace
}  // namespace vorn_base
