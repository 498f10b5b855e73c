// The lossy display text (one U+FFFD per maximal invalid subpart), the
// UTF-8 check and the length of the sequence at the start of bytes.
#include "vorn_base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* R = "\xEF\xBF\xBD";

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r(R);
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},                     // a byte that never starts a character
      {"\xC0\xAF", r + r},                               // overlong lead, then a lone continuation
      {"\xE2\x82", r},                                   // a character cut short at the end
      {"\xE2\x82x", r + "x"},                            // cut short before an ASCII byte
      {"\xF0\x9F\x98", r},                               // four-byte character cut short
      {"\xED\xA0\x80", r + r + r},                       // a surrogate: the lead is the subpart
      {"\xF4\x90\x80\x80", r + r + r + r},               // above U+10FFFF
      {"\x80\x80", r + r},                               // two lone continuations
      // Past the first eight bytes, where ASCII is skipped a word at a time.
      {"0123456789abcdef\xFF", "0123456789abcdef" + r},
      {"01234567\xC3\xA9" "89abcdefgh", "01234567\xC3\xA9" "89abcdefgh"},
      {"0123456\xE2\x82" "89abcdefgh", "0123456" + r + "89abcdefgh"},
      {"0123456789abcde\xC3", "0123456789abcde" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn_base::lossy_utf8(c.in), c.out) << c.in;
    // Well-formed exactly when nothing had to be replaced.
    EXPECT_EQ(vorn_base::is_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(LossyUtf8, FindsAnInvalidOrWideByteAtEveryPlaceInALongLine) {
  // ASCII is passed over several bytes at a time; a non-ASCII byte must be
  // seen wherever it lies within those steps, and at the very end.
  const std::string r(R);
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string head(at, 'a'), tail(at % 7, 'z');
    EXPECT_EQ(vorn_base::lossy_utf8(head + "\xFF" + tail), head + r + tail) << at;
    EXPECT_FALSE(vorn_base::is_utf8(head + "\xFF" + tail)) << at;
    const std::string wide = head + "\xC3\xA9" + tail;
    EXPECT_EQ(vorn_base::lossy_utf8(wide), wide) << at;
    EXPECT_TRUE(vorn_base::is_utf8(wide)) << at;
    EXPECT_EQ(vorn_base::lossy_utf8(head + "\xE2\x82"), head + r) << at;
  }
}

TEST(Utf8SequenceLength, TheWellFormedSequenceOrTheInvalidSubpartAtTheStart) {
  struct Case {
    std::string in;
    std::size_t length, bad;
  };
  const Case cases[] = {
      {"a\xFF", 1, 0},                    // an ASCII byte is one
      {"\xC3\xA9x", 2, 0},                // U+00E9, and nothing after it counts
      {"\xE2\x82\xAC", 3, 0},             // U+20AC
      {"\xF0\x9F\x98\x80", 4, 0},         // U+1F600
      {"\xF4\x8F\xBF\xBF", 4, 0},         // U+10FFFF, the last code point
      {"\xEF\xBF\xBF", 3, 0},             // U+FFFF
      {"\x80", 0, 1},                      // a lone continuation
      {"\xC1\xBF", 0, 1},                  // an over-long lead
      {"\xF5\x80\x80\x80", 0, 1},         // a lead past U+10FFFF
      {"\xE0\x9F\xBF", 0, 1},             // over-long three bytes
      {"\xED\xA0\x80", 0, 1},             // a surrogate
      {"\xF0\x8F\xBF\xBF", 0, 1},         // over-long four bytes
      {"\xF4\x90\x80\x80", 0, 1},         // above U+10FFFF
      {"\xE2\x82", 0, 2},                  // cut short at the end
      {"\xE2\x82x", 0, 2},                 // cut short before an ASCII byte
      {"\xF0\x9F\x98", 0, 3},             // four bytes cut short
  };
  for (const auto& c : cases) {
    std::size_t bad = 0;
    EXPECT_EQ(vorn_base::utf8_sequence_length(c.in, bad), c.length) << c.in;
    if (c.length == 0) {
      EXPECT_EQ(bad, c.bad) << c.in;
    }
    EXPECT_EQ(vorn_base::utf8_sequence_length(c.in), c.length) << c.in;
  }
}

}  // namespace
