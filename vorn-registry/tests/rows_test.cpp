/*
 * Checks the decoders that turn SQLite rows into registry records, and the writers of the JSON
 * text columns. Good rows are built and shown to decode first; a table of failing cases then
 * spoils copies of them through with() and without_last() and compares the returned error with the
 * expected bad_row text. The texts so pin down which check refuses a row and, where two columns
 * are bad, which one is looked at first. Columns are addressed by plain index, so a new column
 * order means new numbers here.
 */
#include "vorn_registry/rows.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vr = vorn_registry;
namespace sq = hosket_api::sqlite;
using sq::Null;
using sq::Row;

namespace {

// NaN and infinity are still doubles, so they pass a check of the column's type and need the
// separate "finite" texts that the table expects.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Column 7 is an integer and column 8 a real, so one good row covers both forms in which a time is
// accepted. The cases below rely on kind at 1, scope at 5, state at 9 and retention at 10.
Row resource_row() {
  return {std::string("setup-container:a"), std::string("container"), std::string("vorn-setup-a"),
          std::string("setup"), std::string("g1"), std::string("machine"), std::string("/w"),
          std::int64_t{1700000000}, 1700000001.5, std::string("active"), std::string("pinned")};
}

// Takes the row by value, so the caller's good row stays usable for the next case. A position past
// the end changes nothing, and such a case would then decode and fail the has_value check.
Row with(Row r, std::size_t pos, sq::Value v) {
  if (pos < r.size()) r[pos] = std::move(v);
  return r;
}

// The row must not be empty, since pop_back on an empty vector is undefined.
Row without_last(Row r) {
  r.pop_back();
  return r;
}

}  // namespace

TEST(RegistryRows, ResourceDecodesAndTakesIntegersAsTimes) {
  auto r = vr::rows::resource(resource_row());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->created_at, 1700000000.0);
  EXPECT_EQ(r->kind, vr::ResourceKind::Container);
  EXPECT_EQ(r->scope, vr::ResourceScope::Machine);
  EXPECT_EQ(r->retention, vr::Retention::Pinned);
}

TEST(RegistryRows, EveryDecoderRefusesMalformedRowsWithItsText) {
  // 4294967295 is the largest 32-bit value and the highest pid accepted; the table tries
  // 4294967296 and -1 on either side of the range.
  const Row lease{std::string("l1"), std::string("r1"), std::int64_t{4294967295}, Null{}, 1.0, 2.0, 3.0};
  // The blanks around and inside the array text must not matter: it still decodes to l1 and l2.
  const Row session{std::string("s1"), std::string("c1"), std::string("docker"), std::int64_t{7}, 5.0,
                    std::string(" [\"l1\", \"l2\"] ")};
  const Row intent{std::string("vorn-v-x"), std::string("{\"a\":\"1\"}"), std::string("st"), std::string("g"),
                   std::string("spec"), std::string("/w")};
  const Row generation{std::string("/w"), std::string("st"), std::string("d"), 1.0, Null{}};
  const Row event{std::int64_t{9}, 1.0, std::string("setup.done"), std::string("")};
  // Without these checks a refusal in the table could come from the base row instead of the
  // spoiled column.
  ASSERT_TRUE(vr::rows::lease(lease));
  ASSERT_TRUE(vr::rows::session(session));
  ASSERT_TRUE(vr::rows::intent(intent));
  ASSERT_TRUE(vr::rows::generation(generation));
  ASSERT_TRUE(vr::rows::event(event));
  EXPECT_EQ(vr::rows::session(session)->lease_ids, (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ(vr::rows::lease(lease)->pid, 4294967295u);

  using Decode = std::function<std::optional<vr::Error>(const Row&)>;
  // The decoders return different record types, so each is wrapped into one signature that keeps
  // only the error; nullopt means that the row was accepted.
  auto err = [](auto f) -> Decode {
    return [f](const Row& r) -> std::optional<vr::Error> {
      auto x = f(r);
      if (x) return std::nullopt;
      return x.error();
    };
  };
  const Decode res = err(vr::rows::resource), lea = err(vr::rows::lease), ses = err(vr::rows::session),
               inte = err(vr::rows::intent), gen = err(vr::rows::generation), eve = err(vr::rows::event);
  struct Case {
    const char* what;
    Decode decode;
    Row row;
    std::string_view text;
  } cases[] = {
      {"created_at as text", res, with(resource_row(), 7, std::string("1700000000")), "real"},
      {"last_used infinite", res, with(resource_row(), 8, kInf), "finite real"},
      {"kind capitalised", res, with(resource_row(), 1, std::string("Container")), "kind"},
      {"kind checked before name", res, with(with(resource_row(), 1, std::string("x")), 2, Null{}), "kind"},
      {"scope unknown", res, with(resource_row(), 5, std::string("global")), "scope"},
      {"state unknown", res, with(resource_row(), 9, std::string("gone")), "state"},
      {"retention unknown", res, with(resource_row(), 10, std::string("hot")), "retention"},
      {"retention column missing", res, without_last(resource_row()), "text"},
      {"id as blob", res, with(resource_row(), 0, sq::Blob{1}), "text"},
      {"lease pid negative", lea, with(lease, 2, std::int64_t{-1}), "pid"},
      {"lease pid too large", lea, with(lease, 2, std::int64_t{4294967296}), "pid"},
      {"lease pid real", lea, with(lease, 2, 3.0), "integer"},
      {"lease proc_start text", lea, with(lease, 3, std::string("x")), "optional real"},
      {"lease proc_start NaN", lea, with(lease, 3, kNaN), "finite optional real"},
      {"lease ttl null", lea, with(lease, 6, Null{}), "real"},
      {"session client pid", ses, with(session, 3, std::int64_t{-5}), "client pid"},
      {"session lease ids numbers", ses, with(session, 5, std::string("[1]")), "lease ids"},
      {"session lease ids object", ses, with(session, 5, std::string("{}")), "lease ids"},
      {"session lease ids null", ses, with(session, 5, Null{}), "text"},
      {"session start missing", ses, Row{std::string("s"), std::string("c"), std::string("e"), std::int64_t{1}},
       "optional real"},
      {"intent labels number", inte, with(intent, 1, std::string("{\"a\":1}")), "labels"},
      {"intent labels broken", inte, with(with(intent, 1, std::string("{")), 4, std::string("bad")), "labels"},
      {"intent scope", inte, with(intent, 4, std::string("Spec")), "scope"},
      {"generation superseded NaN", gen, with(generation, 4, kNaN), "finite optional real"},
      {"event id real", eve, with(event, 0, 9.0), "integer"},
      {"event detail null", eve, with(event, 3, Null{}), "text"},
  };
  // An accepted row ends the test at once, because there is no error to dereference; a wrong text
  // is only recorded and the remaining cases still run.
  for (const auto& k : cases) {
    auto e = k.decode(k.row);
    ASSERT_TRUE(e.has_value()) << k.what;
    EXPECT_EQ(*e, vr::Error::bad_row(k.text)) << k.what << ": " << e->display();
  }
}

// Empty containers are valid content, unlike the null lease ids column refused above; the null
// start time is accepted too.
TEST(RegistryRows, EmptyJsonColumnsDecode) {
  Row session{std::string("s1"), std::string("c1"), std::string("docker"), std::int64_t{7}, Null{},
              std::string("[]")};
  EXPECT_TRUE(vr::rows::session(session)->lease_ids.empty());
  Row intent{std::string("n"), std::string("{}"), std::string("st"), std::string("g"), std::string("stack"),
             std::string("/w")};
  EXPECT_TRUE(vr::rows::intent(intent)->labels.empty());
  // The keys go in as b, a and must come out as a, b, so equal labels give equal text.
  EXPECT_EQ(vr::rows::labels_json({{"b", "2"}, {"a", "1"}}), "{\"a\":\"1\",\"b\":\"2\"}");
  EXPECT_EQ(vr::rows::lease_ids_json({}), "[]");
  // The byte 0xFF can never occur in UTF-8, so no JSON text can be made from it and the writer
  // must report failure.
  EXPECT_FALSE(vr::rows::lease_ids_json({std::string("\xff")}));
}
