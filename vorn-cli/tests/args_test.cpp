/*
 * Pins the edge cases of the command-line value parsers: number ranges, text and name lengths,
 * path shapes, and slots that accept one value. Where a length is bounded, the longest accepted
 * value stands next to one a character longer. A refused first value must leave its slot empty.
 */
#include "args.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace va = vorn_native::args;

TEST(Args, Integers) {
  EXPECT_EQ(va::parse_u64("+5"), 5u);
  EXPECT_EQ(va::parse_u64("0"), 0u);
  // The largest 64-bit value passes, and the list below refuses the next one up.
  EXPECT_EQ(va::parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"", "+", "-", "-0", " 1", "1 ", "18446744073709551616", "0x10", "1_0",
                          "\xff"})
    EXPECT_FALSE(va::parse_u64(bad).has_value()) << bad;
}

TEST(Args, RequestTextAndNames) {
  EXPECT_TRUE(va::parse_setup_request_text(std::string(8192, 'a')));
  EXPECT_FALSE(va::parse_setup_request_text(std::string(8193, 'a')));
  EXPECT_FALSE(va::parse_setup_request_text(""));
  // The explicit length 3 keeps the embedded NUL, where a plain C string would end at it.
  EXPECT_FALSE(va::parse_setup_request_text(std::string("a\0b", 3)));
  EXPECT_FALSE(va::parse_setup_request_text("\xc3\x28"));
  EXPECT_TRUE(va::is_name(std::string(64, 'n')));
  EXPECT_FALSE(va::is_name(std::string(65, 'n')));
  EXPECT_TRUE(va::is_name("a-b_c9"));
  for (const char* bad : {"-a", "_a", "a.b", "\xc3\xa9t\xc3\xa9", ""})
    EXPECT_FALSE(va::is_name(bad)) << bad;
}

TEST(Args, RelativePaths) {
  EXPECT_TRUE(va::is_relative_path("a/b.toml"));
  for (const char* bad : {"/a", "a//b", "a/", "./a", "x/../y", "a\\b", ""})
    EXPECT_FALSE(va::is_relative_path(bad)) << bad;
}

TEST(Args, SetOnceSlots) {
  std::optional<double> n;
  EXPECT_TRUE(va::set_once_number(n, "1e3"));
  EXPECT_EQ(n, 1000.0);
  EXPECT_FALSE(va::set_once_number(n, "1e3")) << "a second value, even the same, is refused";
  // Negative zero is not below zero, so it passes here, though parse_u64 refuses it.
  for (const char* ok : {"0", "-0"}) {
    std::optional<double> slot;
    EXPECT_TRUE(va::set_once_number(slot, ok)) << ok;
  }
  for (const char* bad : {"-1", "inf", "NaN", "abc", "1e", "0x1p3"}) {
    std::optional<double> slot;
    EXPECT_FALSE(va::set_once_number(slot, bad)) << bad;
    EXPECT_FALSE(slot.has_value());
  }
  std::optional<std::string> text;
  EXPECT_FALSE(va::set_once_text(text, std::nullopt)) << "an option given last has no value";
  EXPECT_FALSE(text.has_value());
  EXPECT_TRUE(va::set_once_name(text, "stack-1"));
  EXPECT_FALSE(va::set_once_name(text, "other"));
  EXPECT_EQ(text, "stack-1");
}
