// A run's output chunks as job log records: every record is one line (or
// one piece of a long line) of one stream and carries that stream's prefix,
// however the chunks cut the output.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_service/setup_executors.hpp"

namespace {

using vorn_engine::EngineEvent;
using vorn_engine::OutputStream;
using vorn_service::executors::EngineLogLines;
using vorn_service::executors::kEngineLogLineBytes;

constexpr std::size_t kText = kEngineLogLineBytes - 9;

struct Chunk {
  OutputStream stream;
  std::string bytes;
};

std::vector<std::string> records_of(const std::vector<Chunk>& chunks) {
  EngineLogLines lines;
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    auto got = lines.take(EngineEvent{c.stream, c.bytes});
    out.insert(out.end(), got.begin(), got.end());
  }
  for (auto s : {OutputStream::Stdout, OutputStream::Stderr}) {
    auto got = lines.finish(s);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

// What a follower makes of the records of one stream: each prefix taken off.
std::string stream_text(const std::vector<std::string>& records, std::string_view prefix) {
  std::string text;
  for (const auto& r : records) {
    EXPECT_LE(r.size(), kEngineLogLineBytes) << r.substr(0, 40);
    if (r.starts_with(prefix)) text += r.substr(prefix.size());
  }
  return text;
}

TEST(EngineLogLines, EveryRecordIsOneLineWithItsStreamWhereverTheChunksCut) {
  const std::string e_acute = "\xC3\xA9";
  const std::string snowman = "\xE2\x98\x83";
  const std::string long_line = std::string(kText - 1, 'a') + snowman + "tail\n";
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"several lines in one chunk",
       {{OutputStream::Stdout, "one\ntwo\nthree\n"}},
       {"[stdout] one\n", "[stdout] two\n", "[stdout] three\n"}},
      {"a line cut by the chunks waits for its end",
       {{OutputStream::Stdout, "he"}, {OutputStream::Stdout, "llo\nwor"}, {OutputStream::Stdout, "ld\n"}},
       {"[stdout] hello\n", "[stdout] world\n"}},
      {"the streams keep their own unfinished lines",
       {{OutputStream::Stdout, "out-"}, {OutputStream::Stderr, "err-"}, {OutputStream::Stdout, "1\n"},
        {OutputStream::Stderr, "2\n"}},
       {"[stdout] out-1\n", "[stderr] err-2\n"}},
      {"a last line without a line feed comes at the end, without one added",
       {{OutputStream::Stdout, "done\nno end"}},
       {"[stdout] done\n", "[stdout] no end"}},
      {"a character cut by the chunks stays whole",
       {{OutputStream::Stdout, "caf\xC3"}, {OutputStream::Stdout, "\xA9\n"}},
       {"[stdout] caf" + e_acute + "\n"}},
      {"a line of exactly one record's text",
       {{OutputStream::Stderr, std::string(kText - 1, 'b') + "\n"}},
       {"[stderr] " + std::string(kText - 1, 'b') + "\n"}},
      {"a long line goes in pieces that each carry the prefix, and a character at the cut goes whole to the next",
       {{OutputStream::Stdout, long_line.substr(0, 1000)}, {OutputStream::Stdout, long_line.substr(1000)}},
       {"[stdout] " + std::string(kText - 1, 'a'), "[stdout] " + snowman + "tail\n"}},
      {"bytes that are not UTF-8 become U+FFFD",
       {{OutputStream::Stdout, "a\xFF" "b\n"}},
       {"[stdout] a\xEF\xBF\xBD" "b\n"}},
      {"empty chunks give nothing", {{OutputStream::Stdout, ""}, {OutputStream::Stderr, ""}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(records_of(c.chunks), c.records) << c.name;
}

// A large output in chunks of every size: the records give back the exact
// text of each stream, and only a line's last record ends with a line feed.
TEST(EngineLogLines, ARecordsStreamGivesBackTheOutputByteForByte) {
  std::string out;
  for (int i = 0; i < 3000; ++i) {
    out += std::to_string(i) + ":";
    out += std::string(static_cast<std::size_t>((i * 37) % 5000), static_cast<char>('a' + i % 26));
    if (i % 7 == 0) out += "\xE2\x82\xAC";  // a three-byte character anywhere in the line
    out += "\n";
  }
  out += "last line without a line feed";
  std::vector<Chunk> chunks;
  for (std::size_t at = 0, n = 1; at < out.size(); at += n, n = n * 7 % 9001 + 1)
    chunks.push_back({OutputStream::Stdout, out.substr(at, n)});
  chunks.push_back({OutputStream::Stderr, "warning\n"});
  const auto records = records_of(chunks);
  EXPECT_EQ(stream_text(records, "[stdout] "), out);
  EXPECT_EQ(stream_text(records, "[stderr] "), "warning\n");
  for (const auto& r : records) {
    ASSERT_TRUE(r.starts_with("[stdout] ") || r.starts_with("[stderr] ")) << r.substr(0, 40);
    const auto feed = r.find('\n');
    EXPECT_TRUE(feed == std::string::npos || feed == r.size() - 1) << r.substr(0, 40);
  }
}

}  // namespace
