// The one JSON writer: escapes, numbers, layout, and what each caller's
// strings do with bytes that are not UTF-8.
#include "vorn_core/json_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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

// Long plain runs are scanned a word (or sixteen bytes) at a time: a byte to
// escape or check is found wherever it stands, and a byte that needs nothing
// is never taken for one.
TEST(JsonWriter, StringsFindEveryStopInALongRun) {
  struct Case {
    std::string stop, replaced, kept;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\n", "\\n", "\\n"},
      {" ", " ", " "},
      {"!", "!", "!"},
      {"#", "#", "#"},
      {"[", "[", "["},
      {"]", "]", "]"},
      {"\x7f", "\x7f", "\x7f"},
      {"\x80", r, "\x80"},
      {"\xff", r, "\xff"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 47; ++before) {
      const std::string head(before, 'a'), tail(49 - before, 'z');
      std::string replaced, kept;
      append_string(replaced, head + c.stop + tail);
      append_string(kept, head + c.stop + tail, InvalidUtf8::kept);
      EXPECT_EQ(replaced, "\"" + head + c.replaced + tail + "\"") << before << " " << c.replaced;
      EXPECT_EQ(kept, "\"" + head + c.kept + tail + "\"") << before << " " << c.kept;
    }
  }
}

// A xorshift generator: from one seed, the same numbers on every run.
struct XorShift {
  std::uint64_t state;
  std::uint64_t operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Texts of UTF-8 that mix plain runs of every length with bytes to escape
// come out as the JSON library itself writes them.
TEST(JsonWriter, MixedTextsAsTheJsonLibraryWritesThem) {
  const std::string pieces[] = {"a", "bcdefghij", "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9",
                                "\xF0\x9F\x98\x80", "/", "\x7f", "0123456789abcdef"};
  XorShift next{88172645463325252u};  // the same texts on every run
  for (int k = 0; k < 2000; ++k) {
    std::string text;
    const auto count = next() % 12;
    for (std::uint64_t j = 0; j < count; ++j) text += pieces[next() % std::size(pieces)];
    std::string replaced, kept;
    append_string(replaced, text);
    append_string(kept, text, InvalidUtf8::kept);
    EXPECT_EQ(replaced, nlohmann::json(text).dump()) << text;
    EXPECT_EQ(kept, replaced) << text;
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

// What a test writes to a writer, replayed on every writer it compares.
using Script = std::function<void(Writer&)>;

// A script that writes an array of what `items` write, in their order.
Script array_of(std::vector<Script> items) {
  return [items = std::move(items)](Writer& w) {
    w.begin_array();
    for (const auto& item : items) item(w);
    w.end_array();
  };
}

// Expects `script`, written with sorted keys, to come out as `generic` (the
// generic value of the text it writes in its own order, `as_given`) prints,
// and written_size() to be the size of the text written in its own order.
// Returns whether the texts matched.
bool sorts_as_generic(const Script& script, const nlohmann::json& generic, bool indented,
                      const std::string& as_given) {
  Writer expected(indented);
  expected.generic(generic);
  Writer sorted(indented, InvalidUtf8::replaced, KeyOrder::sorted);
  script(sorted);
  Writer given(indented);
  script(given);
  EXPECT_EQ(sorted.written_size(), given.text().size()) << as_given;
  const std::string got = sorted.take();
  const std::string want = expected.take();
  EXPECT_EQ(got, want) << as_given;
  return got == want;
}

// With sorted keys an object's members come out as the generic value of the
// text written in the caller's order prints them (keys in byte order as a
// reader gets them back, the last of a repeated key), and written_size() is
// the size of that text as written.
TEST(JsonWriter, SortedKeysGiveWhatSortingTheWrittenTextGives) {
  const auto object = [](std::vector<std::pair<std::string, Script>> members) {
    return Script([members](Writer& w) {
      w.begin_object();
      for (const auto& [k, value] : members) {
        w.key(k);
        value(w);
      }
      w.end_object();
    });
  };
  const auto num = [](std::uint64_t n) { return Script([n](Writer& w) { w.u64(n); }); };
  const auto text = [](std::string s) { return Script([s](Writer& w) { w.string(s); }); };
  const Script cases[] = {
      object({}),
      object({{"a", num(1)}}),
      object({{"b", num(1)}, {"a", num(2)}, {"c", num(3)}}),
      // Nested objects are ordered before the members around them move.
      object({{"z", object({{"y", text("q\"")}, {"x", array_of({object({{"n", num(1)}, {"m", object({})}}), num(2)})}})},
              {"a", array_of({})},
              {"m", object({{"k", num(1)}})}}),
      // A repeated key keeps the last value written, wherever it stands.
      object({{"k", num(1)}, {"j", num(2)}, {"k", text("last")}}),
      object({{"b", num(1)}, {"a", object({{"d", num(1)}, {"d", num(2)}, {"c", num(3)}})}, {"b", num(3)}}),
      // Keys with escapes sort by what they stand for, keys beyond ASCII by
      // their bytes, and bytes that are not UTF-8 as the U+FFFD they become
      // (two such keys then repeat one another).
      object({{"\xC3\xA9", num(1)}, {"e", num(2)}, {"a\"b", num(3)}, {"a", num(4)}, {"A", num(5)}, {"", num(6)},
              {std::string("\0", 1), num(7)}, {"\n", num(8)}, {"~", num(9)}, {"\xF0\x9F\x98\x80", num(10)}}),
      object({{"x\xFF", num(1)}, {"x\xFE", num(2)}, {"x", num(3)}, {"x\xEF\xBF\xBD", num(4)}, {"w", num(5)}}),
      // Members already in order are left where they stand.
      object({{"a", num(1)}, {"b", object({{"c", num(2)}, {"d", num(3)}})}, {"e", num(4)}}),
      array_of({object({{"b", num(1)}, {"a", num(2)}}), object({{"d", num(1)}, {"c", num(2)}})}),
  };
  for (const auto& script : cases) {
    Writer given;
    script(given);
    Writer sorted(false, InvalidUtf8::replaced, KeyOrder::sorted);
    script(sorted);
    const std::string as_given = given.take();
    EXPECT_EQ(sorted.written_size(), as_given.size()) << as_given;
    EXPECT_EQ(sorted.take(), dump_sorted(nlohmann::json::parse(as_given))) << as_given;
  }
  // In the indented form each member keeps its line.
  Writer indented(true, InvalidUtf8::replaced, KeyOrder::sorted);
  object({{"b", object({{"d", num(1)}, {"c", num(2)}})}, {"a", num(3)}})(indented);
  EXPECT_EQ(indented.take(), "{\n  \"a\": 3,\n  \"b\": {\n    \"c\": 2,\n    \"d\": 1\n  }\n}");
}

// Generated values, nested up to four deep, with keys that repeat, share
// their first eight bytes, escape, go beyond ASCII, are not UTF-8 or are
// empty, given through key() and field() alike: with sorted keys each comes
// out, compact and indented, as the generic value of the text written in
// the caller's order prints it, and written_size() is that text's size.
TEST(JsonWriter, SortedKeysOverGeneratedValues) {
  XorShift next{0x9E3779B97F4A7C15u};  // the same values on every run
  const std::string keys[] = {"a",          "b",          "id",           "name",      "status",
                              "prefix_one", "prefix_two", "prefix_",      "prefix_o",  "",
                              "q\"uote",    "\xC3\xA9",   "e\xFF",        "e\xFE",     "\n"};
  // The same names as the format's own, for some members.
  const auto field = [](Writer& w, std::size_t k) {
    switch (k) {
      case 0: w.field("a"); return true;
      case 1: w.field("b"); return true;
      case 2: w.field("id"); return true;
      case 3: w.field("name"); return true;
      case 4: w.field("status"); return true;
      case 5: w.field("prefix_one"); return true;
      case 6: w.field("prefix_two"); return true;
      default: return false;
    }
  };
  std::function<Script(int)> value = [&](int depth) -> Script {
    const auto kind = next() % (depth >= 4 ? 3 : 6);
    if (kind == 0) return [n = next() % 1000](Writer& w) { w.u64(n); };
    if (kind == 1) return [s = keys[next() % std::size(keys)]](Writer& w) { w.string(s); };
    if (kind == 2) return [](Writer& w) { w.null(); };
    if (kind == 3) {
      std::vector<Script> items;
      for (auto n = next() % 4; n > 0; --n) items.push_back(value(depth + 1));
      return array_of(std::move(items));
    }
    std::vector<std::pair<std::size_t, Script>> members;
    for (auto n = next() % 7; n > 0; --n) members.emplace_back(next() % std::size(keys), value(depth + 1));
    const bool as_fields = next() % 2 == 0;
    return [members, as_fields, &keys, field](Writer& w) {
      w.begin_object();
      for (const auto& [k, member] : members) {
        if (!as_fields || !field(w, k)) w.key(keys[k]);
        member(w);
      }
      w.end_object();
    };
  };
  for (int round = 0; round < 2000; ++round) {
    // A value whose top is an object or an array.
    const Script script = value(0);
    Writer probe;
    script(probe);
    if (probe.text().front() != '{' && probe.text().front() != '[') continue;
    const std::string as_given = probe.take();
    const auto generic = nlohmann::json::parse(as_given);
    for (const bool indented : {false, true}) sorts_as_generic(script, generic, indented, as_given);
  }
}

// Records write the same field names in the same order object after object:
// the order worked out for one such sequence serves the next. Generated
// values made of many objects drawn from a pool of sequences (more of them
// than are remembered in some; with repeated names, names sharing their first eight
// bytes, and a key of the same text given through key() in some), nested,
// each with different values: with sorted keys each comes out, compact and
// indented, as the generic value of the text written in the caller's order
// prints it.
TEST(JsonWriter, SortedKeysOfFieldNamesMetAgain) {
  XorShift next{0x2545F4914F6CDD1Du};  // the same values on every run
  constexpr std::size_t kNames = 12;
  const auto field = [](Writer& w, std::size_t k) {
    switch (k) {
      case 0: w.field("id"); break;
      case 1: w.field("name"); break;
      case 2: w.field("state"); break;
      case 3: w.field("started_at"); break;
      case 4: w.field("started_by"); break;
      case 5: w.field("steps"); break;
      case 6: w.field("a"); break;
      case 7: w.field("z"); break;
      case 8: w.field("conclusion"); break;
      case 9: w.field("conclusion_reason"); break;
      case 10: w.field("b"); break;
      default: w.field("queue_position"); break;
    }
  };
  const std::string texts[kNames] = {"id", "name", "state", "started_at", "started_by", "steps",
                                     "a",  "z",    "conclusion", "conclusion_reason", "b", "queue_position"};
  // A sequence of names; `as_key` marks the one given through key(), if any.
  struct Sequence {
    std::vector<std::size_t> names;
    std::size_t as_key;
  };
  std::vector<Sequence> pool;
  for (int k = 0; k < 300; ++k) {
    Sequence seq;
    for (auto n = next() % 9; n > 0; --n) seq.names.push_back(next() % kNames);
    seq.as_key = next() % 5 == 0 && !seq.names.empty() ? next() % seq.names.size() : seq.names.size();
    pool.push_back(std::move(seq));
  }
  bool spread = false;
  std::function<Script(int)> value = [&](int depth) -> Script {
    const auto kind = next() % (depth >= 3 ? 2 : 4);
    if (kind == 0) return [n = next() % 1000](Writer& w) { w.u64(n); };
    if (kind == 1) return [s = texts[next() % kNames]](Writer& w) { w.string(s); };
    if (kind == 2) {
      std::vector<Script> items;
      for (auto n = next() % 5; n > 0; --n) items.push_back(value(depth + 1));
      return array_of(std::move(items));
    }
    // In some values mostly from a few of the pool's sequences, so that
    // they come again; in others from all of them, more than are remembered.
    const Sequence& seq = pool[next() % 4 == 0 || spread ? next() % pool.size() : next() % 8];
    std::vector<Script> values;
    for (std::size_t k = 0; k < seq.names.size(); ++k) values.push_back(value(depth + 1));
    return [&seq, values, field, &texts](Writer& w) {
      w.begin_object();
      for (std::size_t k = 0; k < seq.names.size(); ++k) {
        if (k == seq.as_key) w.key(texts[seq.names[k]]);
        else field(w, seq.names[k]);
        values[k](w);
      }
      w.end_object();
    };
  };
  for (int round = 0; round < 300; ++round) {
    spread = round % 2 == 1;
    std::vector<Script> items;
    for (auto n = 1 + next() % 200; n > 0; --n) items.push_back(value(1));
    const Script script = array_of(std::move(items));
    Writer probe;
    script(probe);
    const std::string as_given = probe.take();
    const auto generic = nlohmann::json::parse(as_given);
    for (const bool indented : {false, true})
      if (!sorts_as_generic(script, generic, indented, as_given)) return;
  }
}

// A record's members come in its own order to a writer that keeps the
// given order and in key order to one that sorts, names sharing a prefix
// and a member left out alike; both give what sorting the given text gives.
TEST(JsonWriter, RecordMembersComeInTheOrderTheWriterTakes) {
  static constexpr std::string_view kNames[] = {"steps", "id", "started_by", "a", "started_at", "state", "b"};
  static constexpr Members kMembers(kNames);
  const auto record = [](Writer& w, bool with_a) {
    std::vector<std::size_t> seen;
    w.begin_object();
    kMembers.each(w, [&](std::size_t k, FieldName name) {
      seen.push_back(k);
      if (k == 3 && !with_a) return;
      EXPECT_EQ(name.text(), kNames[k]);
      w.field(name);
      w.u64(k);
    });
    w.end_object();
    return seen;
  };
  for (const bool with_a : {true, false}) {
    Writer given;
    EXPECT_EQ(record(given, with_a), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    Writer sorted(false, InvalidUtf8::replaced, KeyOrder::sorted);
    EXPECT_EQ(record(sorted, with_a), (std::vector<std::size_t>{3, 6, 1, 4, 2, 5, 0}));
    EXPECT_EQ(sorted.take(), dump_sorted(nlohmann::json::parse(given.take())));
  }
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
