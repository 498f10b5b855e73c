// The one JSON writer: escapes, numbers, layout, and what each caller's
// strings do with bytes that are not UTF-8.
#include "vorn_core/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "vorn_core/compose.hpp"

namespace vorn_core::json {
namespace {

TEST(JsonWriter, StringsUnderBothUtf8Choices) {
  struct Case {
    std::string in, replaced, kept;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a" + r + "b\"", "\"a\xFF" "b\""},
      {"\xC0\xAF", "\"" + r + r + "\"", "\"\xC0\xAF\""},
      {"\xE2\x82", "\"" + r + r + "\"", "\"\xE2\x82\""},
      {"\xED\xA0\x80\n", "\"" + r + r + r + "\\n\"", "\"\xED\xA0\x80\\n\""},
  };
  for (const auto& c : cases) {
    std::string replaced, kept;
    append_string(replaced, c.in);
    append_string(kept, c.in, InvalidUtf8::kept);
    EXPECT_EQ(replaced, c.replaced) << c.in;
    EXPECT_EQ(kept, c.kept) << c.in;
    Writer w(false, InvalidUtf8::kept);
    w.begin_object();
    w.key(c.in);
    w.string(c.in);
    w.end_object();
    EXPECT_EQ(w.take(), "{" + c.kept + ":" + c.kept + "}") << c.in;
  }
}

TEST(JsonWriter, NumbersAndLayout) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {{0, "0.0"},     {2, "2.0"},         {1700000000.25, "1700000000.25"}, {1e-7, "1e-07"},
                        {1e16, "1e+16"}, {-0.5, "-0.5"},    {std::numeric_limits<double>::quiet_NaN(), "null"},
                        {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    std::string out;
    append_double(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // A format's own member names written through field() give the bytes key() gives.
  for (const bool indented : {false, true}) {
    for (const bool fields : {false, true}) {
      Writer w(indented);
      const auto name = [&](FieldName n) {
        if (fields) w.field(n);
        else w.key(n.text());
      };
      w.begin_object();
      name("a");
      w.u64(18446744073709551615u);
      name("b");
      w.begin_array();
      w.i64(-3);
      w.nullable(std::optional<bool>(true));
      w.nullable(std::optional<std::string>());
      w.end_array();
      name("c");
      w.nullable_strings(std::vector<std::string>{"x"});
      name("d");
      w.begin_object();
      w.end_object();
      w.end_object();
      EXPECT_EQ(w.take(), indented ? "{\n  \"a\": 18446744073709551615,\n  \"b\": [\n    -3,\n    true,\n    null\n  ],\n"
                                     "  \"c\": [\n    \"x\"\n  ],\n  \"d\": {}\n}"
                                   : R"({"a":18446744073709551615,"b":[-3,true,null],"c":["x"],"d":{}})")
          << fields;
    }
  }
  EXPECT_EQ(dump_sorted(nlohmann::json::parse(R"({"b":[1,-1,1.5],"a":{"z":null,"y":"\u00e9"}})")),
            "{\"a\":{\"y\":\"\xC3\xA9\",\"z\":null},\"b\":[1,-1,1.5]}");
}

// The Compose plan's canonical text keeps a name's bytes as they are.
TEST(JsonWriter, ComposeCanonicalTextKeepsBytesThatAreNotUtf8) {
  compose::ComposeDocument d;
  d.name = "n\xFF";
  d.services["w\xC3"].image = "i\x80";
  const std::string text = compose::canonical_json(d);
  EXPECT_TRUE(text.starts_with("{\"name\":\"n\xFF\",\"version\":null,\"services\":{\"w\xC3\":{")) << text;
  EXPECT_NE(text.find("\"image\":\"i\x80\""), std::string::npos) << text;
}

}  // namespace
}  // namespace vorn_core::json
