/*
 * Checks the YAML reader and writer against each other and against fixed expectations. The reader
 * tests cover scalar typing, integer edges, tags and aliases, the position in error messages, and
 * the limits on depth and alias expansion. The writer tests read a text, write it and read it
 * again, expecting an equal value, and one compares the exact output. Three helpers unwrap a
 * parsed document down to its single value or number and record a failure when the shape is
 * different.
 */
#include "vorn_core/yaml_value.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vorn_core {
namespace {

YamlValue read(std::string_view text) {
  auto v = read_yaml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  return v ? std::move(*v) : YamlValue{};
}

// Returns a reference into doc, so the document must outlive its use. A temporary document works
// only within a single full expression, as in the integer tests.
const YamlValue& only_value(const YamlValue& doc) {
  const auto* m = doc.as_mapping();
  EXPECT_TRUE(m && m->size() == 1);
  return m->front().value;
}

// Returns a copy, so the number stays valid after the document is gone.
YamlNumber number(const YamlValue& v) {
  const auto* n = std::get_if<YamlNumber>(&v.data);
  EXPECT_NE(n, nullptr);
  return n ? *n : YamlNumber{};
}

// The kind column picks which check runs. Words like on, yes and off stay strings, as does a
// scalar that is quoted or tagged !!str. An integer of twenty nines is too large for 64 bits and
// becomes a float instead of an error.
TEST(YamlReader, CoreSchemaTypesPlainScalarsOnly) {
  struct Case {
    const char* text;
    const char* kind;  // null, bool, uint, neg, float, string
  } cases[] = {
      {"k: ~", "null"},      {"k: null", "null"},     {"k: NULL", "null"},     {"k:", "null"},
      {"k: true", "bool"},   {"k: False", "bool"},    {"k: on", "string"},     {"k: yes", "string"},
      {"k: no", "string"},   {"k: off", "string"},    {"k: 8080", "uint"},     {"k: -3", "neg"},
      {"k: 0x1F", "uint"},   {"k: 0o17", "uint"},     {"k: 1.5", "float"},     {"k: .inf", "float"},
      {"k: -.inf", "float"}, {"k: .nan", "float"},    {"k: 1e3", "float"},     {"k: '8080'", "string"},
      {"k: \"true\"", "string"}, {"k: !!str 12", "string"}, {"k: 1_000", "string"}, {"k: 0b11", "string"},
      {"k: 99999999999999999999", "float"}, {"k: ''", "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const YamlValue doc = read(c.text);
    const YamlValue& v = only_value(doc);
    const std::string kind = c.kind;
    if (kind == "null") {
      EXPECT_TRUE(v.is_null());
    } else if (kind == "bool") {
      EXPECT_TRUE(std::holds_alternative<bool>(v.data));
    } else if (kind == "string") {
      EXPECT_NE(v.as_string(), nullptr);
    } else if (kind == "uint") {
      EXPECT_EQ(number(v).kind, YamlNumber::Kind::Unsigned);
    } else if (kind == "neg") {
      EXPECT_EQ(number(v).kind, YamlNumber::Kind::Negative);
    } else if (kind == "float") {
      EXPECT_EQ(number(v).kind, YamlNumber::Kind::Float);
    }
  }
  // The key `on` of a CI workflow stays a string key.
  const YamlValue workflow = read("on: push\n");
  ASSERT_NE(workflow.as_mapping()->front().key.as_string(), nullptr);
  EXPECT_EQ(*workflow.as_mapping()->front().key.as_string(), "on");
}

TEST(YamlReader, IntegerRangeEdges) {
  // These are 2^64 - 1 and -2^63, the outermost values that still read as integers.
  EXPECT_EQ(number(only_value(read("k: 18446744073709551615"))).unsigned_value, 18446744073709551615ull);
  EXPECT_EQ(number(only_value(read("k: -9223372036854775808"))).negative_value,
            std::numeric_limits<std::int64_t>::min());
  // Negative zero has no negative integer value to hold, so it is read as unsigned.
  EXPECT_EQ(number(only_value(read("k: -0"))).kind, YamlNumber::Kind::Unsigned);
  EXPECT_TRUE(std::isinf(number(only_value(read("k: 1e999"))).float_value));
}

TEST(YamlReader, TagsAnchorsAndAliases) {
  const YamlValue doc = read("a: &x {k: 1}\nb: *x\nc: !ref [1]\nd: !!map {k: 2}\n");
  const auto& m = *doc.as_mapping();
  ASSERT_EQ(m.size(), 4u);
  // An alias yields a value equal to its anchor's, with no trace that it was an alias.
  EXPECT_EQ(m[0].value, m[1].value);
  const auto* tagged = m[2].value.as_tagged();
  ASSERT_NE(tagged, nullptr);
  EXPECT_EQ(tagged->tag, "!ref");
  EXPECT_NE(tagged->inner.front().as_sequence(), nullptr);
  EXPECT_NE(m[3].value.as_mapping(), nullptr);  // a core tag is no application tag
}

TEST(YamlReader, RefusalsCarryAPosition) {
  struct Case {
    const char* text;
    const char* needle;
  } cases[] = {
      {"", "no document"},
      {"a: 1\n---\nb: 2\n", "more than one YAML document at line 2"},
      {"a: 1\na: 2\n", "duplicate mapping key at line 2"},
      {"a:\n  b: 1\n c: 2\n", "line 3"},
      {"a: *missing\n", "unknown alias"},
      {"a: !!int abc\n", "does not match its tag"},
      {"? [1]\n: x\n? [1]\n: y\n", "duplicate mapping key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = read_yaml(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().message.find(c.needle), std::string::npos) << v.error().message;
  }
  // A character the reader refuses is placed where it is, counted in
  // characters, not at the start of the text.
  using namespace std::string_literals;
  // The s suffix builds a std::string with its full length; through a plain char pointer the first
  // text would end at the embedded NUL. In the second text é takes two bytes but one column, so
  // the control character is at column 5, not 6. In the third, CR LF counts as one line break.
  for (const auto& [text, where] : {std::pair{"a: 1\nb: 2\nc: x\0y\n"s, "line 3 column 5"},
                                    std::pair{"k: \xc3\xa9\x01\n"s, "line 1 column 5"},
                                    std::pair{"a: 1\r\nb: \x02\n"s, "line 2 column 4"}}) {
    auto v = read_yaml(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().message.find("at " + std::string(where)), std::string::npos) << v.error().message;
  }

  // Keys that differ only by a tag are different keys.
  EXPECT_TRUE(read_yaml("a: 1\n!t a: 2\n").has_value());

  // A repeat is found however far apart the two keys are in a large mapping,
  // before and after the reader starts indexing its keys.
  for (int repeat_at : {5, 40, 99}) {
    std::string many;
    for (int i = 0; i < 100; ++i) many += "k" + std::to_string(i) + ": 1\n";
    EXPECT_TRUE(read_yaml(many).has_value());
    many += "k" + std::to_string(repeat_at) + ": 2\n";
    auto v = read_yaml(many);
    ASSERT_FALSE(v.has_value()) << repeat_at;
    EXPECT_NE(v.error().message.find("duplicate mapping key at line 101"), std::string::npos) << v.error().message;
  }
}

TEST(YamlReader, BoundsNestingDepth) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  auto v = read_yaml(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message.find("nesting exceeds 128 levels"), std::string::npos);

  std::string ok;
  for (int i = 0; i < 100; ++i) ok += "[";
  for (int i = 0; i < 100; ++i) ok += "]";
  EXPECT_TRUE(read_yaml(ok).has_value());

  // An alias of a deep node placed deep is as deep as its copy would be.
  std::string anchored = "a: &x ";
  // The anchor is 100 levels deep and its alias sits inside 60 more. Neither part passes 128
  // alone, but together they reach at least 160, so depth must be checked with the alias expanded.
  for (int i = 0; i < 100; ++i) anchored += "[";
  for (int i = 0; i < 100; ++i) anchored += "]";
  anchored += "\nb: ";
  for (int i = 0; i < 60; ++i) anchored += "[";
  anchored += "*x";
  for (int i = 0; i < 60; ++i) anchored += "]";
  EXPECT_FALSE(read_yaml(anchored).has_value());
}

TEST(YamlReader, BoundsAliasExpansion) {
  // Nine levels of ten-fold aliases would expand to a billion strings.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const char p = static_cast<char>(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [";
    // Each level lists the previous letter's alias ten times, as in b: &b [*a,*a,...]. The text
    // stays short while its expansion grows tenfold per line.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? "," : "") + "*" + p;
    laughs += "]\n";
  }
  auto v = read_yaml(laughs);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message.find("alias expansion exceeds its budget"), std::string::npos);

  YamlLimits small;
  small.max_alias_nodes = 2;
  // The sequence counts as a node along with its items: [1, 2] costs 3 and exceeds the budget of
  // 2, while [1] costs exactly 2 and passes.
  EXPECT_FALSE(read_yaml("a: &x [1, 2]\nb: *x\n", small).has_value());
  EXPECT_TRUE(read_yaml("a: &x [1]\nb: *x\n", small).has_value());
}

TEST(YamlReader, LimitsAreCheckedWhenUsed) {
  YamlLimits bad;
  bad.max_depth = 0;
  EXPECT_FALSE(bad.checked().has_value());
  bad.max_depth = YamlLimits::kMaxDepth + 1;
  // The caller did not run checked() here, so read_yaml has to validate the limits itself.
  EXPECT_FALSE(read_yaml("a: 1", bad).has_value());
}


TEST(YamlReader, NamesTheRepeatedKeyAndAnEmptyText) {
  auto repeated = read_yaml("jobs: {}\njobs: {}\n");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().duplicate_key, std::optional<std::string>("jobs"));
  EXPECT_FALSE(repeated.error().no_document);
  // A text holding only a comment has no document either; the flag lets a caller tell this from a
  // syntax error without matching the message.
  for (const char* empty : {"", "# only a comment\n"}) {
    auto v = read_yaml(empty);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().no_document) << empty;
  }
}

TEST(YamlWriter, ReadsBackTheSameValue) {
  // The doubled backslashes leave the escapes for YAML to decode. The quoted words and numbers
  // must still be strings after writing, so the writer may not emit them plain where they would
  // read back as another type.
  const char* texts[] = {
      "on:\n  push: null\njobs:\n  b: 1\n  a: 2\n",
      "quoted: ['true', '1', 'null', '', '0x1f', '1.5', '.inf', '~', 'on', 'yes']\n",
      "numbers: [1, -3, 1.5, 3.0, 1e300, .inf, -.inf, .nan, 18446744073709551615]\n",
      "script: |\n  set -e\n  echo 'a: b' \"q\" \\036\n\nkeep: \"trailing\\n\\n\"\nlead: \"  indented\\nnext\"\n",
      "odd: ['- x', ': y', '# z', 'a: b', '{x}', '@at', '`tick', \"it's\", \"\\x1evorn:eol\", \"tab\\there\"]\n",
      "tagged: [!t 1, !t '1', !t {a: b}, !!binary aGk=]\n",
      "? [1, 2]\n: complex key\n",
      "empty: {a: {}, b: [], c: ''}\n",
      "unicode: \"caf\\u00e9 \\u2603\"\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto v = read_yaml(text);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    auto written = write_yaml(*v);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    auto again = read_yaml(*written);
    ASSERT_TRUE(again.has_value()) << *written << again.error().message;
    // The list with .nan passes only if value equality treats NaN as equal to itself, which plain
    // double comparison does not.
    EXPECT_EQ(*again, *v) << *written;
  }
}

TEST(YamlWriter, KeepsMappingOrderAndWritesScriptsAsBlocks) {
  auto v = read_yaml("z: 1\na:\n  run: \"echo one\\necho two\\n\"\non: push\n");
  ASSERT_TRUE(v.has_value());
  auto written = write_yaml(*v);
  ASSERT_TRUE(written.has_value());
  // The string with line breaks becomes a literal block indented below its key. "on" needs no
  // quotes, because the reader takes it as a string anyway.
  EXPECT_EQ(*written, "z: 1\na:\n  run: |\n    echo one\n    echo two\non: push\n");
}

}  // namespace
}  // namespace vorn_core
