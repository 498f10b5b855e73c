// Engine storage: the df parse table, the low test and its texts.

#include "vorn_service/ci/storage.hpp"

#include <initializer_list>
#include <string_view>

#include <gtest/gtest.h>

namespace vorn_service::ci::storage {
namespace {

// The parser recognises the heading by its start: the table below has one that is a letter short
// and one with a leading space, and both are refused.
constexpr std::string_view kHeader = "Filesystem     1024-blocks     Used Available Capacity Mounted on\n";

// The pieces joined into one text.
std::string text(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out.append(p);
  return out;
}

TEST(CiStorage, ParsesDf) {
  // An empty usage means that the text must be refused with the common error prefix.
  struct Case {
    std::string input;
    std::optional<StorageUsage> usage;
  };
  // df counts in blocks of 1024 bytes and the parser returns bytes: 67108864 * 1024 = 68719476736,
  // which is 64 GiB.
  const std::string_view row = "overlay 67108864 65011712 2097152 97% /var/lib/docker";
  // Blank lines and carriage returns are skipped, but there must be exactly one data row, with a
  // mount point. A total of zero is refused, and so is a used or free figure above the total. A
  // leading plus needs digits after it. 18014398509481984 is 2^54, so times 1024 it gives 2^64 and
  // no longer fits.
  const Case cases[] = {
      {text({kHeader, row, "\n"}), StorageUsage{68719476736ULL, 66571993088ULL, 2147483648ULL}},
      {text({kHeader, row, "\r\n\n  \n"}), StorageUsage{68719476736ULL, 66571993088ULL, 2147483648ULL}},
      {text({"\n", kHeader, "\n", row}), StorageUsage{68719476736ULL, 66571993088ULL, 2147483648ULL}},
      {text({kHeader, "tmpfs +10 +0 +10 0% /x\n"}), StorageUsage{10240, 0, 10240}},
      {text({kHeader, row, "\n", row, "\n"}), std::nullopt},
      {std::string(kHeader), std::nullopt},
      {"", std::nullopt},
      {text({"Filesyste\n", row}), std::nullopt},
      {text({" Filesystem 1024-blocks\n", row}), std::nullopt},
      {text({kHeader, "overlay 0 0 0 0% /x"}), std::nullopt},
      {text({kHeader, "overlay 10 11 0 0% /x"}), std::nullopt},
      {text({kHeader, "overlay 10 0 11 0% /x"}), std::nullopt},
      {text({kHeader, "overlay 10 -5 1 0% /x"}), std::nullopt},
      {text({kHeader, "overlay 10 + 1 0% /x"}), std::nullopt},
      {text({kHeader, "overlay 10 1x 1 0% /x"}), std::nullopt},
      {text({kHeader, "overlay 18014398509481984 0 0 0% /x"}), std::nullopt},
      {text({kHeader, "overlay 10 1 1 0%"}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = StorageUsage::parse_df(c.input);
    if (c.usage) {
      ASSERT_TRUE(got) << c.input << ": " << got.error();
      EXPECT_EQ(*got, *c.usage) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_TRUE(got.error().starts_with("unexpected df output: \"")) << got.error();
    }
  }
  // The error quotes the whole input with its newlines escaped, so the message stays on one line.
  const auto two = StorageUsage::parse_df(text({kHeader, row, "\n", row}));
  EXPECT_EQ(two.error(), "unexpected df output: \"Filesystem     1024-blocks     Used Available Capacity Mounted "
                         "on\\noverlay 67108864 65011712 2097152 97% /var/lib/docker\\noverlay 67108864 65011712 "
                         "2097152 97% /var/lib/docker\"");
}

TEST(CiStorage, LowAndTexts) {
  const StorageUsage u{68719476736ULL, 66571993088ULL, 2147483648ULL};
  EXPECT_TRUE(u.low());
  EXPECT_EQ(usage_text(u), "62.0 of 64.0 GiB used, 2.0 GiB free");
  EXPECT_EQ(low_warning(u),
            "warning: the engine's storage is low (62.0 of 64.0 GiB used, 2.0 GiB free); a step that needs free "
            "space may fail");
  EXPECT_EQ(peak_note(u), "engine storage peaked at 62.0 of 64.0 GiB used, 2.0 GiB free");
  EXPECT_EQ(failure_reason(u),
            "the engine's storage ran low (62.0 of 64.0 GiB used, 2.0 GiB free at its peak): a step that needs free "
            "space (tarvo refuses to build under 5 GiB) or hit \"no space left on device\" may have failed for it; "
            "free disk on the Docker host (disk-backed storage) or raise storage_gib under [engine] in "
            "<state>/config.toml");
  struct Case {
    StorageUsage usage;
    bool low;
  };
  // Exactly 5 GiB free is not low, one byte less is. Below that, use counts as well: 7 GiB doubled
  // exceeds a 10 GiB disk, 4 GiB doubled does not. In the last row a wrapping doubling would give
  // 2^64 - 6, less than the total of 2^64 - 2, and a full disk would look less than half used.
  const Case cases[] = {
      {{64 * kGiB, 59 * kGiB, 5 * kGiB}, false},
      {{64 * kGiB, 59 * kGiB, 5 * kGiB - 1}, true},
      {{10 * kGiB, 7 * kGiB, 3 * kGiB}, true},
      {{10 * kGiB, 4 * kGiB, 3 * kGiB}, false},  // a small disk, less than half used
      {{UINT64_MAX - 1, UINT64_MAX - 2, 0}, true},  // the doubling saturates
  };
  for (const auto& c : cases) EXPECT_EQ(c.usage.low(), c.low) << usage_text(c.usage);
  // Without low storage there is no reason to give, so the result is empty.
  EXPECT_FALSE(failure_reason({10 * kGiB, 4 * kGiB, 3 * kGiB}));
}

}  // namespace
}  // namespace vorn_service::ci::storage
