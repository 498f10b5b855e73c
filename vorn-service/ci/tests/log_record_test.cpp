// Log records: the compact line form, the generic value and the reader's rules.

#include "vorn_service/ci/log_record.hpp"

#include <random>

#include <gtest/gtest.h>

namespace vorn_service::ci::model {
namespace {

// Each row goes from record to text through two writers, then back to a record through the text
// reader and through the generic value, so all these paths have to agree on one form.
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
    // The log's own writer and the one pages embed records with give one form.
    json::Writer w;
    write(w, c.record);
    EXPECT_EQ(w.take(), c.text);
    auto back = log_record_from_text(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.record);
    EXPECT_EQ(*log_record_from_value(to_value(c.record)), c.record);
  }
  // A byte that starts no character is written as U+FFFD by both.
  const LogRecord invalid{5, "stdout", std::string("j\xff"), std::nullopt, "a\xc3"};
  json::Writer w;
  write(w, invalid);
  // Raw literals process no escapes, so the three bytes of U+FFFD are spliced in as ordinary
  // literals. This record is not read back, because it would return holding the replacement
  // characters and so differ from the original.
  EXPECT_EQ(to_compact(invalid), R"({"seq":5,"stream":"stdout","job":"j)" "\xEF\xBF\xBD" R"(","text":"a)" "\xEF\xBF\xBD" R"("})");
  EXPECT_EQ(w.take(), to_compact(invalid));
  // The generic value puts its keys in alphabetical order, so job and section come before seq
  // here, while the line form starts with seq and stream.
  EXPECT_EQ(json::dump_sorted(to_value(Case{{4, "stdout", "j", "s:1", "t"}, ""}.record)),
            R"({"job":"j","section":"s:1","seq":4,"stream":"stdout","text":"t"})");
}

// The log's line writer lays most records out in one step; whatever the
// texts hold, its bytes are the compact Writer's.
TEST(CiLogRecord, TheLineWriterGivesTheWritersBytesForAnyText) {
  // The pieces mix escaped characters, whole characters of two to four bytes and broken sequences:
  // cut short, stray, overlong, surrogate and beyond U+10FFFF. Joined at random they also form new
  // cases, such as C3 followed by 80, which is a valid character. The zero byte needs its length
  // given, as a view made from a plain literal would stop before it.
  static const std::string_view pieces[] = {
      "a", "build", " ", "Main:0", "\"", "\\", "/", "\n", "\r", "\t", "\b", "\f", "\x01", "\x1f", "\x7f",
      std::string_view("\0", 1), "\xC3\xA9", "\xE2\xAD\x90", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xC3", "\xE2\xAD",
      "\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "0123456789abcdef",
  };
  // The seed is fixed, so a record that fails turns up again at the same step of the next run.
  std::mt19937 rng(7);
  auto text = [&] {
    std::string out;
    // The count runs from 0 to 11 pieces, so empty texts occur too.
    for (std::size_t n = rng() % 12; n > 0; --n) out += pieces[rng() % std::size(pieces)];
    return out;
  };
  for (int k = 0; k < 4000; ++k) {
    // About a third of the numbers lie within 4 of the 64-bit maximum, to reach the 20-digit case;
    // the others fit in 32 bits. A braced list is evaluated left to right, which keeps the order
    // of the random draws fixed.
    const LogRecord r{rng() % 3 == 0 ? 18446744073709551615ULL - rng() % 5 : std::uint64_t(rng()),
                      rng() % 2 ? "stdout" : text(), rng() % 2 ? std::optional(text()) : std::nullopt,
                      rng() % 2 ? std::optional(text()) : std::nullopt, text()};
    json::Writer w;
    write(w, r);
    // The text already in the buffer must survive: append_compact adds to the end and may not
    // clear or overwrite what the caller has collected.
    std::string line = "kept|";
    append_compact(line, r);
    ASSERT_EQ(line, "kept|" + w.take());
  }
}

// A null job reads as an absent one, and an unknown member is skipped even when it holds nested
// values. The faults after that are fixed to the exact message and position.
TEST(CiLogRecord, Reading) {
  auto skipped = log_record_from_text(R"({"seq":3,"stream":"stdout","text":"x","job":null,"extra":[1,{"a":2}]})");
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(*skipped, (LogRecord{3, "stdout", std::nullopt, std::nullopt, "x"}));
  struct Case {
    const char* text;
    const char* message;
  };
  // The column is that of the last byte read when the fault is found. In the first row the closing
  // brace is byte 27, and only there is it certain that text is missing; in the second row byte 14
  // is the closing quote of the repeated key.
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

namespace vorn_service::ci::model {
namespace {

// The compact reader either declines a line or reads exactly what the
// general reader reads; a line it takes wrongly would change `ci logs`.
TEST(CiLogRecord, CompactReadingAgreesWithTheGeneralReader) {
  struct Case {
    std::string text;
    bool compact;  // whether the compact reader takes it
  };
  // The accepted rows share one layout: seq, stream, job, section, text, without spaces, where job
  // and section may be left out but not null. Number limits count as well: 18446744073709551615 is
  // taken, while the same number plus one is declined.
  const Case cases[] = {
      {R"({"seq":1,"stream":"vorn","text":"staged"})", true},
      {R"({"seq":2,"stream":"stdout","job":"build","section":"Main:1","text":"a\nb\t\"c\"\u001f/\/\b\f\r\\"})", true},
      {R"({"seq":3,"stream":"stderr","job":"j","text":""})", true},
      {R"({"seq":4,"stream":"stdout","section":"s:1","text":"x"})", true},
      {R"({"seq":18446744073709551615,"stream":"stdout","text":"x"})", true},
      {"{\"seq\":5,\"stream\":\"stdout\",\"text\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}", true},
      {R"({"seq":6,"stream":"stdout","text":"\u00e9\u20AC\ud83d\ude00"})", true},
      {R"({"seq":0,"stream":"stdout","text":"zero"})", true},
      // Other forms: the general reader decides.
      {R"({ "seq":7,"stream":"stdout","text":"x"})", false},
      {R"({"seq":8,"stream":"stdout","text":"x"} )", false},
      {R"({"stream":"stdout","seq":9,"text":"x"})", false},
      {R"({"seq":10,"stream":"stdout","job":null,"text":"x"})", false},
      {R"({"seq":11,"stream":"stdout","text":"x","extra":1})", false},
      {R"({"seq":12.0,"stream":"stdout","text":"x"})", false},
      {R"({"seq":1e3,"stream":"stdout","text":"x"})", false},
      // Faulty lines: both decline, the general reader with its message.
      {R"({"seq":013,"stream":"stdout","text":"x"})", false},
      {R"({"seq":18446744073709551616,"stream":"stdout","text":"x"})", false},
      {R"({"seq":-1,"stream":"stdout","text":"x"})", false},
      {"{\"seq\":14,\"stream\":\"stdout\",\"text\":\"\xC3\"}", false},
      {"{\"seq\":15,\"stream\":\"stdout\",\"text\":\"\xED\xA0\x80\"}", false},
      {"{\"seq\":16,\"stream\":\"stdout\",\"text\":\"\xC0\xAF\"}", false},
      {"{\"seq\":17,\"stream\":\"stdout\",\"text\":\"a\tb\"}", false},
      {R"({"seq":18,"stream":"stdout","text":"\ud83d"})", false},
      {R"({"seq":19,"stream":"stdout","text":"\ude00"})", false},
      {R"({"seq":20,"stream":"stdout","text":"\x41"})", false},
      {R"({"seq":21,"stream":"stdout","text":"\u00g1"})", false},
      {R"({"seq":22,"stream":"stdout","text":"cut)", false},
      {R"({"seq":23,"stream":"stdout","text":"x"}{"seq":24})", false},
  };
  for (const auto& c : cases) {
    json::CompactReader in(c.text);
    LogRecord compact;
    // Success needs at_end as well, since rows 8 and 23 begin with a complete record and have more
    // text behind it.
    const bool took = read_compact(in, compact) && in.at_end();
    EXPECT_EQ(took, c.compact) << c.text;
    // The general reader is the reference. When the compact one declines, its half-filled record
    // is not looked at.
    const auto general = json::read_text<LogRecord>(c.text, read_log_record);
    if (took) {
      ASSERT_TRUE(general) << c.text << ": " << general.error();
      EXPECT_EQ(compact, *general) << c.text;
    }
    // The public entry point must match the general reader in value and in error text, whether or
    // not the compact form applied, so a caller cannot tell which reader did the work.
    const auto read = log_record_from_text(c.text);
    ASSERT_EQ(read.has_value(), general.has_value()) << c.text;
    if (read) EXPECT_EQ(*read, *general) << c.text;
    else EXPECT_EQ(read.error(), general.error()) << c.text;
  }
}

// Every record the writer gives comes back through the compact reader.
TEST(CiLogRecord, CompactReadingTakesWhatTheWriterGives) {
  std::string all_bytes;
  // This covers the ASCII bytes from 0x01 to 0x7f, so control characters, quote and backslash go
  // through both escaping and unescaping.
  for (int b = 1; b < 0x80; ++b) all_bytes += static_cast<char>(b);
  const LogRecord records[] = {
      {1, "stdout", "build", "main:1", all_bytes},
      {2, "stderr", std::nullopt, std::nullopt, "caf\xC3\xA9\n"},
      // Invalid UTF-8 is written replaced, and read back as the replacement.
      {3, "vorn", std::nullopt, "s:2", "\xEF\xBF\xBD"},
  };
  for (const auto& r : records) {
    const std::string text = to_compact(r);
    json::CompactReader in(text);
    LogRecord back;
    // Being declined is a failure here, even though the general reader could still read the line:
    // the writer's output has to stay within the compact layout.
    ASSERT_TRUE(read_compact(in, back) && in.at_end()) << text;
    EXPECT_EQ(back, r);
  }
}

}  // namespace
}  // namespace vorn_service::ci::model
