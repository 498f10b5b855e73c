/*
 * Tests the bounded reading of a matrix object and the canonical JSON text that identifies it.
 * Input goes through the JSON parser and then read_tuple, which gives either a tuple or a fault
 * message; a helper folds both results into one string for the tables. Small generators build
 * inputs that sit at a limit or one past it. The canonical text sorts keys by byte and normalizes
 * escapes and spacing, so different spellings of one matrix compare equal.
 */
#include "vorn_service/ci/matrix_tuple.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn_service/ci/json.hpp"

namespace {

using vorn_service::ci::act_coverage::ActMatrixTuple;
using vorn_service::ci::act_coverage::read_tuple;

// Parser errors get a prefix of their own, so malformed input in a table cannot pass for one of
// the bound messages.
std::expected<ActMatrixTuple, std::string> read(const std::string& text) {
  auto value = vorn_service::ci::json::parse(text);
  if (!value) return std::unexpected("unparsable: " + value.error().message);
  return read_tuple(*value);
}

std::string message(const std::string& text) {
  auto t = read(text);
  return t ? std::string("ok") : t.error();
}

// A depth of 2 gives [[]].
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nulls(int n) {
  std::string out = "[";
  for (int k = 0; k < n; ++k) out += k == 0 ? "null" : ",null";
  return out + "]";
}

// The numbered names keep the axes distinct: axes(2) gives {"a0":1,"a1":1}. Repeated keys would
// collapse into one and never reach the axis limit.
std::string axes(int n) {
  std::string out = "{";
  for (int k = 0; k < n; ++k) out += (k == 0 ? "" : ",") + std::string("\"a") + std::to_string(k) + "\":1";
  return out + "}";
}

// Several rows meet one limit just after passing another. A string of 32768 bytes passes the
// string limit, but its key and quotes push the whole over the byte limit. The 1022 nulls, their
// array and the outer object make 1024 values, and one more is refused. An integer above the
// unsigned 64-bit range is reported as a float.
TEST(MatrixTuple, BoundsAndTheirMessages) {
  const std::string key64(64, 'k');
  const std::string key65(65, 'k');
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{}", "ok"},
      {axes(32), "ok"},
      {axes(33), "matrix axis bound exceeded"},
      {"{\"" + key64 + "\":1}", "ok"},
      {"{\"" + key65 + "\":1}", "unsafe matrix key"},
      {"{\"\":1}", "unsafe matrix key"},
      {"{\"a\\tb\":1}", "unsafe matrix key"},
      {"{\"a\xC2\x85\":1}", "unsafe matrix key"},
      {"{\"x\":{\"a\\u0001\":1}}", "unsafe matrix key"},
      {"{\"caf\xC3\xA9\":1}", "ok"},
      {"{\"a\":18446744073709551615,\"b\":-9223372036854775808}", "ok"},
      {"{\"a\":18446744073709551616}", "matrix floats unsupported"},
      {"{\"a\":1.0}", "matrix floats unsupported"},
      {"{\"a\":1e2}", "matrix floats unsupported"},
      {"{\"a\":\"" + std::string(32769, 'x') + "\"}", "matrix string bound exceeded"},
      {"{\"a\":\"" + std::string(32768, 'x') + "\"}", "matrix byte bound exceeded"},
      {"{\"a\":" + nested_arrays(8) + "}", "ok"},
      {"{\"a\":" + nested_arrays(9) + "}", "matrix depth or node bound exceeded"},
      {"{\"a\":" + nulls(1022) + "}", "ok"},
      {"{\"a\":" + nulls(1023) + "}", "matrix depth or node bound exceeded"},
      // The first fault in key order wins: the float under "a" before the
      // unsafe key inside "b".
      {"{\"b\":{\"\":1},\"a\":1.5}", "matrix floats unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.text), c.expected) << c.text.substr(0, 80);
}

TEST(MatrixTuple, CanonicalTextIsTheIdentity) {
  auto canonical = [](const std::string& text) {
    auto t = read(text);
    EXPECT_TRUE(t) << text;
    return t ? t->canonical_json() : std::string();
  };
  EXPECT_EQ(canonical("{}"), "{}");
  EXPECT_EQ(canonical("{ \"b\" : {\"y\":1,\"x\":[true,null]}, \"a\":\"\\u0041\\/\" }"),
            "{\"a\":\"A/\",\"b\":{\"x\":[true,null],\"y\":1}}");
  EXPECT_EQ(canonical("{\"b\":{\"x\":[true,null],\"y\":1},\"a\":\"A/\"}"),
            canonical("{\"a\":\"\\u0041/\",\"b\":{\"y\":1,\"x\":[true,null]}}"));
  // Order within an array carries meaning and is kept; only object keys are sorted.
  EXPECT_NE(canonical("{\"a\":[1,2]}"), canonical("{\"a\":[2,1]}"));
  // Byte order: upper case before lower case, beyond ASCII after both.
  EXPECT_EQ(canonical("{\"\xC3\xA9\":1,\"b\":2,\"B\":3}"), "{\"B\":3,\"b\":2,\"\xC3\xA9\":1}");
  // Of a repeated key the last value stays.
  EXPECT_EQ(canonical("{\"a\":1,\"a\":2}"), "{\"a\":2}");
  EXPECT_EQ(canonical("{\"a\":\"\\u0001\\n\\u007f\",\"n\":-5}"), "{\"a\":\"\\u0001\\n\x7f\",\"n\":-5}");
}

TEST(MatrixTuple, CanonicalSizeMatchesTheByteCount) {
  // Just under and at the limit: the counted size is the canonical length.
  const std::string fits = "{\"a\":\"" + std::string(32768 - 8, 'x') + "\"}";
  auto t = read(fits);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->canonical_json().size(), 32768u);
  EXPECT_EQ(message("{\"a\":\"" + std::string(32768 - 7, 'x') + "\"}"), "matrix byte bound exceeded");
}

}  // namespace
