/*
 * Pins down how text printed by Docker is turned into values: sizes, zone offsets, dates,
 * timestamps and label lists, then the JSON reports for disk usage and volume inspection. The
 * scalar tests are tables of input and expected result, where an empty optional means the parser
 * must refuse the text. The report tests separate what is skipped or defaulted, such as unlisted
 * keys and absent sections, from what makes the whole report unreadable.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "vorn_core/unmanaged/docker.hpp"

namespace vorn_core::unmanaged::docker {
namespace {

TEST(DockerValues, Sizes) {
  struct Case {
    const char* text;
    std::optional<long long> bytes;
  };
  // Decimal units are powers of 1000 and binary ones powers of 1024, so 1.5MiB is 1.5 * 1048576 =
  // 1572864. Unit case matters: kB and KiB are read, but KB, kb and kiB are refused. Halves round
  // up, 2.5 to 3 and .5 to 1, where rounding to even would give 2 and 0. Outer spaces and trailing
  // asterisks are tolerated.
  const Case cases[] = {
      {"1.5GB", 1500000000}, {"512kB", 512000}, {"1KiB", 1024}, {"1.5MiB", 1572864}, {"0B", 0},
      {"12", 12},            {" 2.5 B ** ", 3}, {".5", 1},      {"5.", 5},           {"N/A", std::nullopt},
      {"n/A", std::nullopt}, {"1KB", std::nullopt}, {"1kb", std::nullopt}, {"1e3", std::nullopt},
      {"-1B", std::nullopt}, {".B", std::nullopt}, {"1.2.3MB", std::nullopt}, {"", std::nullopt},
      {"1kiB", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_docker_size(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(static_cast<long long>(*got), *c.bytes) << c.text;
    }
  }
  // 10^24 * 2^50 is about 1.1e39, more than even a 128-bit integer holds, so the size must be
  // refused rather than wrapped or clamped.
  EXPECT_FALSE(parse_docker_size("1000000000000000000000000PiB").has_value());
}

TEST(DockerValues, Offsets) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // +0530 is 5 * 3600 + 30 * 60 = 19800 seconds. Colons may stand between any digits, but four
  // digits must remain, so "+05:3:0" is read and "+5:30" is not. The sign is required, and 24
  // hours or 60 minutes is out of range.
  const Case cases[] = {{"+0530", 19800},        {"-08:00", -28800},      {"+05:3:0", 19800},
                        {"+5:30", std::nullopt}, {"+2400", std::nullopt}, {"+0060", std::nullopt},
                        {"0000", std::nullopt},  {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_offset(c.text), c.seconds) << c.text;
}

TEST(DockerValues, DaysFromCivil) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // 30 years of 365 days plus 7 leap days reach 10957 on 1 January 2000; January and the 29 days
  // of February add 60.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // Year 0 is accepted and counted in the Gregorian calendar extended backwards.
  EXPECT_EQ(days_from_civil(0, 1, 1), -719528);
}

TEST(DockerValues, Timestamps) {
  struct Case {
    const char* text;
    bool rfc3339;
    std::optional<double> seconds;
  };
  // Out-of-range days and seconds carry over in two rows: second 60 becomes 14:08:00, and 31
  // February 2024 becomes 2 March. Month 13 and hour 24 are refused. The Docker form needs a
  // numeric offset, since a zone name alone gives nothing; the RFC 3339 form needs a capital T but
  // takes Z in either case.
  const Case cases[] = {
      {"2024-03-05 14:07:09 +0000 UTC", false, 1709647629.0},
      {"2024-03-05 14:07:09.25 +0100 CET", false, 1709644029.25},
      {"2024-03-05 14:07:60 +0000", false, 1709647680.0},
      {"2024-02-31 00:00:00 +0000", false, 1709337600.0},
      {"  2024-03-05 14:07:09.123456789999 +0000  ", false, 1709647629.123456789},
      {"2024-03-05 14:07:09 ", false, std::nullopt},
      {"2024-03-05 14:07:09", false, std::nullopt},
      {"2024-03-05 14:07:09 UTC", false, std::nullopt},
      {"2024-13-05 14:07:09 +0000", false, std::nullopt},
      {"2024-03-05 24:00:00 +0000", false, std::nullopt},
      {"2024-03-05T14:07:09 +0000", false, std::nullopt},
      {"2024-03-05 14:07:09. +0000", false, std::nullopt},
      {"2024-03-05T14:07:09Z", true, 1709647629.0},
      {"2024-03-05T14:07:09z", true, 1709647629.0},
      {"2024-03-05T14:07:09.5+02:00", true, 1709640429.5},
      {"2024-03-05T14:07:09-0800", true, 1709676429.0},
      {"2024-03-05T14:07:09", true, std::nullopt},
      {"2024-03-05T", true, std::nullopt},
      {"2024-03-05t14:07:09Z", true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = c.rfc3339 ? parse_rfc3339_timestamp(c.text) : parse_docker_timestamp(c.text);
    if (!c.seconds) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      // Near 1.7e9 neighbouring doubles are about 0.24 microseconds apart, and this comparison
      // allows four such steps, so fraction digits beyond the microsecond are not told apart.
      EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.text;
    }
  }
}

TEST(DockerValues, LabelLists) {
  // Each entry is trimmed as a whole and split at its first '=', and then only the key is trimmed
  // again. " b = 2 " therefore gives key "b" and value " 2" with its leading space kept.
  EXPECT_EQ(parse_label_list("a=1, b = 2 ,c"), (LabelMap{{"a", "1"}, {"b", " 2"}, {"c", ""}}));
  EXPECT_TRUE(parse_label_list(",, ,").empty());
  EXPECT_EQ(parse_label_list("a=1,a=2"), (LabelMap{{"a", "2"}}));
  EXPECT_EQ(parse_label_list("k=x=y"), (LabelMap{{"k", "x=y"}}));
  // Blank entries are dropped, but an entry with nothing before '=' is kept under an empty key.
  EXPECT_EQ(parse_label_list("=v"), (LabelMap{{"", "v"}}));
  // Unicode white space (a no-break space) is trimmed too.
  EXPECT_EQ(parse_label_list("\xC2\xA0k=v\xC2\xA0"), (LabelMap{{"k", "v"}}));
}

TEST(DockerReports, SystemDfReadingRules) {
  auto empty = read_system_df(" {} \n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->images.empty() && empty->containers.empty() && empty->volumes.empty() &&
              empty->build_cache.empty());

  // Key matching is case-sensitive, so "id" and "Id" count as unlisted and do not clash with "ID".
  // A listed field that is absent, like the digest here, reads as an empty string.
  auto lenient = read_system_df(
      R"({"Images":[{"ID":"sha256:a","Extra":{"x":[1]},"Size":"1kB","id":"skip","Id":"skip"}],)"
      R"("Containers":[{"ID":"c1","Labels":"a=1","State":"exited"}],"Volumes":[],"Other":null})");
  ASSERT_TRUE(lenient.has_value());
  ASSERT_EQ(lenient->images.size(), 1u);
  EXPECT_EQ(lenient->images[0].id, "sha256:a");
  EXPECT_EQ(lenient->images[0].digest, "");
  EXPECT_EQ(lenient->containers[0].labels, "a=1");
  EXPECT_TRUE(lenient->build_cache.empty());

  // One bad row spoils the whole report: the second image has a numeric size, so the first is not
  // returned either. A section may be absent but not null, and listed keys may not repeat.
  const char* unreadable[] = {
      R"({"BuildCache":null})",
      R"({"Images":[{"ID":"a","Size":"1B"},{"ID":"b","Size":5}]})",
      R"({"Images":[{"ID":"a","ID":"b"}]})",
      R"({"Images":[]} x)",
      R"({"Images":{}})",
      R"({"Images":[1]})",
      R"([])",
      R"({"Images":[],"Images":[]})",
      "\xEF\xBB\xBF{}",  // a byte-order mark is not JSON whitespace
      "",
  };
  for (const char* text : unreadable) EXPECT_FALSE(read_system_df(text).has_value()) << text;
  // Unlisted keys given twice are skipped like any unlisted key.
  EXPECT_TRUE(read_system_df(R"({"Other":1,"Other":2,"Images":[{"X":1,"X":2}]})").has_value());
}

TEST(DockerReports, VolumeInspection) {
  auto volumes = read_inspected_volumes(
      R"([{"Name":"v1","CreatedAt":"2024-03-05T14:07:09Z","Labels":null},)"
      R"({"Name":"v2","Labels":{"b":"2","a":"1","a":"3"}}])");
  ASSERT_TRUE(volumes.has_value());
  ASSERT_EQ(volumes->size(), 2u);
  EXPECT_TRUE((*volumes)[0].labels.empty());
  // A repeated label key takes its last value, unlike a repeated listed field such as Name, which
  // makes the text unreadable.
  EXPECT_EQ((*volumes)[1].labels, (LabelMap{{"a", "3"}, {"b", "2"}}));
  EXPECT_FALSE(read_inspected_volumes(R"([{"Name":"v","Labels":{"a":1}}])").has_value());
  EXPECT_FALSE(read_inspected_volumes(R"([{"Name":"v","Name":"w"}])").has_value());
  EXPECT_FALSE(read_inspected_volumes(R"({"Name":"v"})").has_value());
  EXPECT_FALSE(read_inspected_volumes(R"([{"Name":"v","Labels":[]}])").has_value());
}

}  // namespace
}  // namespace vorn_core::unmanaged::docker
