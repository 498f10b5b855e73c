// What a terminal would obey in outside text, and the same text made safe to
// print: a table of every kind of control a job can write.
#include "vorn_base/terminal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vorn_base::terminal::printable;

TEST(Terminal, PrintableKeepsColourAndLinesAndShowsEverythingElse) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text\twith a tab\n", "plain text\twith a tab\n"},
      {"", ""},
      // Colour stays, in every SGR form.
      {"\x1b[31mred\x1b[0m \x1b[1;38;5;208mx\x1b[m \x1b[38:2:1:2:3my", "\x1b[31mred\x1b[0m \x1b[1;38;5;208mx\x1b[m \x1b[38:2:1:2:3my"},
      // Clear screen and scrollback, cursor moves, private modes.
      {"\x1b[2J\x1b[3J\x1b[H", "\\x1b[2J\\x1b[3J\\x1b[H"},
      {"\x1b[?1049h\x1b[5A", "\\x1b[?1049h\\x1b[5A"},
      // An SGR-looking sequence with a private marker is no colour.
      {"\x1b[>4;2m", "\\x1b[>4;2m"},
      // The clipboard (OSC 52) and the title (OSC 0), ended by BEL or ST.
      {"\x1b]52;c;aGk=\x07" "after", "\\x1b]52;c;aGk=\\x07after"},
      {"\x1b]0;pwned\x1b\\after", "\\x1b]0;pwned\\x1b\\after"},
      // An unterminated OSC runs to the end, all of it shown.
      {"\x1b]0;open", "\\x1b]0;open"},
      // DCS, other escapes, a lone ESC at the end.
      {"\x1bP1$qm\x1b\\", "\\x1bP1$qm\\x1b\\"},
      {"\x1b" "c\x1b(0\x1b", "\\x1bc\\x1b(0\\x1b"},
      // C1 controls in their UTF-8 form: CSI, OSC, NEL.
      {"\xc2\x9b" "2J|\xc2\x9d" "0;t\xc2\x9c|\xc2\x85", "\\u{9b}2J|\\u{9d}0;t\\u{9c}|\\u{85}"},
      // Carriage returns, backspaces, BEL, NUL, DEL.
      {"safe\rFAKE\x08\x07\x7f", "safe\\x0dFAKE\\x08\\x07\\x7f"},
      // Bidi overrides, isolates, marks and zero-width characters.
      {"a\u202ecba\u202c b\u2066x\u2069 c\u200bd\u200d\ufeff\u200f",
       "a\\u{202e}cba\\u{202c} b\\u{2066}x\\u{2069} c\\u{200b}d\\u{200d}\\u{feff}\\u{200f}"},
      // Ordinary UTF-8 stays; invalid bytes are shown one by one.
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x99\x82"},
      {"bad \xff\xc3 end", "bad \\xff\\xc3 end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.in), c.out) << c.in;
    // What is printed holds nothing a terminal would obey but colour.
    const std::string out = printable(c.in);
    for (std::size_t at = 0; at < out.size();) {
      const auto control = vorn_base::terminal::control_at(out, at);
      if (!control) {
        ++at;
        continue;
      }
      EXPECT_EQ(control->kind, vorn_base::terminal::ControlKind::Sgr) << c.in;
      at += control->length;
    }
  }
  // NUL in the middle of a text is shown, not taken as its end.
  EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
}

TEST(Terminal, ControlsAreFoundWhole) {
  using vorn_base::terminal::control_at;
  using vorn_base::terminal::ControlKind;
  struct Case {
    std::string text;
    std::size_t length;
    ControlKind kind;
    bool complete;
  };
  const Case cases[] = {
      {"\x1b[0mrest", 4, ControlKind::Sgr, true},
      {"\x1b[2Jrest", 4, ControlKind::Sequence, true},
      {"\x1b[12", 4, ControlKind::Sequence, false},
      {"\x1b]0;t\x07x", 6, ControlKind::Sequence, true},
      {"\x1b]0;t", 5, ControlKind::Sequence, false},
      {"\x1b", 1, ControlKind::Sequence, false},
      {"\r\n", 1, ControlKind::Control, true},
      {"\xc2\x9b" "1m", 4, ControlKind::Sequence, true},
      {"\xc2\x85x", 2, ControlKind::Control, true},
  };
  for (const auto& c : cases) {
    const auto got = control_at(c.text, 0);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->length, c.length) << c.text;
    EXPECT_EQ(got->kind, c.kind) << c.text;
    EXPECT_EQ(got->complete, c.complete) << c.text;
  }
  EXPECT_FALSE(control_at("\tx", 0));
  EXPECT_FALSE(control_at("\nx", 0));
  EXPECT_FALSE(control_at("\xc3\xa9", 0));
}

}  // namespace
