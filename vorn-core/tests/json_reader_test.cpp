// Reading a document while refusing repeated keys: every key by default, or
// only the keys a rule guards in the objects it names.
#include "vorn_core/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn_core::json {
namespace {

TEST(JsonReader, RepeatedKeys) {
  const UniqueKeys every;
  // Guards only "id" in the objects that are elements of the top-level
  // "items" list.
  UniqueKeys items;
  items.tag = [](std::span<const OpenValue> enclosing) {
    return enclosing.size() == 2 && !enclosing[1].object && enclosing[0].last_key == "items" ? 1 : 0;
  };
  items.guarded = [](const OpenValue& object, std::size_t, std::string_view key) {
    return object.tag == 1 && key == "id";
  };
  // Guards every key of the document's own object only.
  UniqueKeys top;
  top.guarded = [](const OpenValue&, std::size_t depth, std::string_view) { return depth == 1; };
  struct Case {
    std::string text;
    bool every, in_items, at_top;  // whether each rule finds a repeat
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3}]})", false, false, false},
      {R"({"a":1,"a":2})", true, false, true},
      {R"({"b":{"a":1,"a":2}})", true, false, false},
      {R"([{"a":1},{"a":2}])", false, false, false},
      {R"([{"a":1,"a":2}])", true, false, false},
      {R"({"items":[{"id":1,"id":2}]})", true, true, false},
      {R"({"items":[{"x":1,"x":2}]})", true, false, false},
      {R"({"other":[{"id":1,"id":2}]})", true, false, false},
      {R"({"items":[[{"id":1,"id":2}]]})", true, false, false},
      {R"({"items":[{"id":1}],"items":[]})", true, false, true},
  };
  for (const auto& c : cases) {
    struct Rule {
      const UniqueKeys& rule;
      bool repeated;
    };
    for (const Rule& r : {Rule{every, c.every}, Rule{items, c.in_items}, Rule{top, c.at_top}}) {
      auto parsed = parse_unique_keys(c.text, r.rule);
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->repeated, r.repeated) << c.text;
      // The document reads as nlohmann reads it: the last of equal keys.
      EXPECT_EQ(parsed->doc, nlohmann::json::parse(c.text)) << c.text;
    }
  }
}

TEST(JsonReader, TextThatIsNotJsonGivesTheParsersFault) {
  for (const std::string text : {"", "{", R"({"a":1} x)", R"({"a":1,"a":2)"}) {
    auto parsed = parse_unique_keys(text);
    ASSERT_FALSE(parsed) << text;
    std::string fault;
    try {
      nlohmann::json doc = nlohmann::json::parse(text);
      ADD_FAILURE() << text << " parsed as " << doc.dump();
    } catch (const nlohmann::json::exception& e) {
      fault = e.what();
    }
    EXPECT_EQ(parsed.error(), fault) << text;
  }
}

}  // namespace
}  // namespace vorn_core::json
