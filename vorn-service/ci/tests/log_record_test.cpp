// Log records: the compact line form, the generic value and the reader's rules.

#include "vorn_service/ci/log_record.hpp"

#include <gtest/gtest.h>

namespace vorn_service::ci::model {
namespace {

TEST(CiLogRecord, WritesTheLineForm) {
  struct Case {
    LogRecord record;
    const char* text;
  };
  const Case cases[] = {
      {{1, "vorn", std::nullopt, std::nullopt, "staged"}, R"({"seq":1,"stream":"vorn","text":"staged"})"},
      {{2, "stdout", "build", "Main:1", "a\nb\t\"c\"\x1f/\x7f"},
       R"({"seq":2,"stream":"stdout","job":"build","section":"Main:1","text":"a\nb\t\"c\"\u001f/)" "\x7f" R"("})"},
      {{3, "stderr", std::nullopt, std::nullopt, ""}, R"({"seq":3,"stream":"stderr","text":""})"},
      {{18446744073709551615ULL, "stdout", std::nullopt, std::nullopt, "x"},
       R"({"seq":18446744073709551615,"stream":"stdout","text":"x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(c.record), c.text);
    auto back = log_record_from_text(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.record);
    EXPECT_EQ(*log_record_from_value(to_value(c.record)), c.record);
  }
  EXPECT_EQ(json::dump_sorted(to_value(Case{{4, "stdout", "j", "s:1", "t"}, ""}.record)),
            R"({"job":"j","section":"s:1","seq":4,"stream":"stdout","text":"t"})");
}

TEST(CiLogRecord, Reading) {
  auto skipped = log_record_from_text(R"({"seq":3,"stream":"stdout","text":"x","job":null,"extra":[1,{"a":2}]})");
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(*skipped, (LogRecord{3, "stdout", std::nullopt, std::nullopt, "x"}));
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"seq":3,"stream":"stdout"})", "missing field `text` at line 1 column 27"},
      {R"({"seq":3,"seq":3,"stream":"stdout","text":"x"})", "duplicate field `seq` at line 1 column 14"},
      {R"({"seq":-3,"stream":"stdout","text":"x"})", "invalid value: integer `-3`, expected u64 at line 1 column 9"},
      {R"({"seq":"3","stream":"stdout","text":"x"})", "invalid type: string \"3\", expected u64 at line 1 column 10"},
      {R"({"seq":3,"stream":"stdout","text":"x","job":5})", "invalid type: integer `5`, expected a string at line 1 column 45"},
      {R"("line")", "invalid type: string \"line\", expected struct LogRecord at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto got = log_record_from_text(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.message);
  }
}

}  // namespace
}  // namespace vorn_service::ci::model
