// The shared trims and the character cut, each over a table of the inputs
// that tell the white-space sets and the two UTF-8 readings apart.
#include "vorn_base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using vorn_base::Utf8Reading;

TEST(Text, ByteTrims) {
  struct Case {
    std::string in, ascii, blanks, line_ends;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"plain", "plain", "plain", "plain"},
      {" \t\n\v\f\r", "", "\n\v\f\r", " \t\n\v\f"},
      {"\t a b \t", "a b", "a b", "\t a b \t"},
      {"\r\nline\r\n\r\n", "line", "\r\nline\r\n\r\n", "\r\nline"},
      {" x \n", "x", "x \n", " x "},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn_base::trim_ascii_space(c.in), c.ascii) << c.in;
    EXPECT_EQ(vorn_base::trim_bytes(c.in, " \t"), c.blanks) << c.in;
    EXPECT_EQ(vorn_base::trim_line_ends(c.in), c.line_ends) << c.in;
  }
  for (const char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(vorn_base::is_ascii_space(c)) << int(c);
  for (const char c : std::string_view("a\0\x1C\x85", 4)) EXPECT_FALSE(vorn_base::is_ascii_space(c)) << int(c);
}

// Control bytes are the C0 range and DEL; space, bytes above DEL (C1
// controls too, as UTF-8 or not) are not.
TEST(Text, AsciiControlBytes) {
  const struct {
    std::string_view text;
    bool control;
  } cases[] = {
      {"", false},
      {"plain text", false},
      {"caf\xC3\xA9 \xC2\x85 \xFF", false},
      {std::string_view("a\0b", 3), true},
      {"tab\there", true},
      {"\x1F", true},
      {"end\x7F", true},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn_base::has_ascii_control(c.text), c.control) << c.text;
}

TEST(Text, PlainPathComponents) {
  for (std::string_view plain : {"a", "a/b.c", "..a/b..", ".hidden/x", "a b/c:d\\e"})
    EXPECT_TRUE(vorn_base::plain_path_components(plain)) << plain;
  for (std::string_view not_plain : {"", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "a/.."})
    EXPECT_FALSE(vorn_base::plain_path_components(not_plain)) << not_plain;
}

TEST(Text, WhiteSpaceTrimUnderBothReadings) {
  struct Case {
    std::string in, strict, lenient;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n x \x0B\x0C", "x", "x"},
      // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F,
      // U+205F and U+3000 on either side.
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "a b"
       "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "a b", "a b"},
      // U+200B (zero width space) and U+FEFF are not White_Space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      // Over-long forms of a space: only the lenient reading decodes them.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "x"},
      {"\xE0\x80\xA0x\xF0\x80\x80\xA0", "\xE0\x80\xA0x\xF0\x80\x80\xA0", "x"},
      // A lead byte past U+10FFFF's whose bits still spell a space.
      {"x\xF8\x80\x80\xA0", "x\xF8\x80\x80\xA0", "x"},
      // Broken sequences are kept, and so is white space inside them.
      {" \xE2\x80 ", "\xE2\x80", "\xE2\x80"},
      {"\x80 x \xC2", "\x80 x \xC2", "\x80 x \xC2"},
      {"x\xC2\xA0\x80", "x\xC2\xA0\x80", "x\xC2\xA0\x80"},
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80", "\x80\x80\x80\x80"},
      {"\xC2\xC2\xA0", "\xC2", "\xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn_base::trim_white_space(c.in), c.strict) << c.in;
    EXPECT_EQ(vorn_base::trim_white_space(c.in, Utf8Reading::strict), c.strict) << c.in;
    EXPECT_EQ(vorn_base::trim_white_space(c.in, Utf8Reading::lenient), c.lenient) << c.in;
  }
  EXPECT_EQ(vorn_base::white_space_length("\xE3\x80\x80x"), 3u);
  EXPECT_EQ(vorn_base::white_space_length("x "), 0u);
  EXPECT_EQ(vorn_base::white_space_length(""), 0u);
  EXPECT_EQ(vorn_base::white_space_length("\xC0\x89", Utf8Reading::lenient), 2u);
  EXPECT_EQ(vorn_base::white_space_length("\xC0\x89"), 0u);
}

TEST(Text, FirstChars) {
  struct Case {
    std::string in;
    std::size_t count;
    std::string out;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abcdef", 3, "abc"},
      {"ab", 5, "ab"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // A byte of a broken or refused sequence is one character.
      {"\xE2\x82" "abc", 2, "\xE2\x82"},
      {"\xC0\xAF" "x", 2, "\xC0\xAF"},
      {"\xED\xA0\x80" "x", 1, "\xED"},
      {"\xF4\x90\x80\x80", 2, "\xF4\x90"},
      {"\xFF\xC3\xA9", 2, "\xFF\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn_base::first_chars(c.in, c.count), c.out) << c.in << " " << c.count;
}

// What Docker's client and the programs it runs print when they fail, and
// the line of it that a job's error shows.
TEST(Text, FailureLineSaysWhatFailed) {
  const std::string banner =
      "DEPRECATED: The legacy builder is deprecated and will be removed in a future release.\n"
      "            Install the buildx component to build images with BuildKit:\n"
      "            https://docs.docker.com/go/buildx/\n\n";
  struct Case {
    std::string label, output, line;
  };
  const Case cases[] = {
      {"a classic build whose base cannot be pulled",
       banner + "Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup registry-1.docker.io: no such host\n",
       "Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup registry-1.docker.io: no such host"},
      {"a flag the client does not know",
       banner + "unknown flag: --provenance\n\nUsage:  docker build [OPTIONS] PATH | URL | -\n\n"
                "Run 'docker build --help' for more information\n",
       "unknown flag: --provenance"},
      {"the engine's answer before the client's summary",
       "Error response from daemon: No such container: c1\nError: failed to start containers: c1\n",
       "Error response from daemon: No such container: c1"},
      {"a run's answer and the hint after it",
       "docker: Error response from daemon: Conflict. The container name \"/x\" is already in use.\n"
       "See 'docker run --help'.\n",
       "docker: Error response from daemon: Conflict. The container name \"/x\" is already in use."},
      {"a classic build step that exited",
       banner + "sh: nope: not found\nThe command '/bin/sh -c nope' returned a non-zero code: 127\n",
       "The command '/bin/sh -c nope' returned a non-zero code: 127"},
      {"BuildKit's progress and verdict",
       "#0 building with \"default\" instance\n#5 ERROR: process did not complete\n"
       "ERROR: failed to solve: process \"/bin/sh -c false\" did not complete successfully: exit code: 1\n",
       "ERROR: failed to solve: process \"/bin/sh -c false\" did not complete successfully: exit code: 1"},
      {"a warning before the error", "WARNING: platform mismatch\r\nmanifest unknown\r\n", "manifest unknown"},
      {"a task's traceback", "Traceback (most recent call last):\n  File \"x\", line 1\nValueError: bad\n",
       "ValueError: bad"},
      {"one line with space around it", "  about to fail \n", "about to fail"},
      {"nothing but a notice is kept whole", banner, banner.substr(0, banner.size() - 2)},
      {"nothing at all", " \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn_base::failure_line(c.output), c.line) << c.label;
}

}  // namespace


TEST(Text, HtmlEscapedLeavesNoMarkup) {
  EXPECT_EQ(vorn_base::html_escaped(R"(<a href="x?a=1&b='2'">é</a>)"),
            "&lt;a href=&quot;x?a=1&amp;b=&#39;2&#39;&quot;&gt;é&lt;/a&gt;");
  EXPECT_EQ(vorn_base::html_escaped(""), "");
}
