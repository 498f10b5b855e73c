// Engine output lines: the splitter's table of edge cases, and the pump
// through real bounded channels (order, masking across the cut, a slow
// reader, a reader that is gone).
#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "runtime_test.hpp"
#include "vorn_service/ci/engine_lines.hpp"

namespace {

namespace eng = vorn_service::ci::engine;
namespace hae = hosket_api::async_engine;
using vorn_engine::EngineEvent;
using vorn_engine::OutputStream;
using Lines = std::vector<std::string>;

TEST(CiLineBuffer, Splitting) {
  eng::LineBuffer b;
  b.push("a\nb");
  EXPECT_EQ(b.drain_lines(), Lines{"a"});
  b.push("c\n");
  EXPECT_EQ(b.drain_lines(), Lines{"bc"});
  b.push("crlf\r\n\n");
  EXPECT_EQ(b.drain_lines(), (Lines{"crlf\r", ""}));
  b.push("bad \xff byte\n");
  EXPECT_EQ(b.drain_lines(), Lines{"bad \xEF\xBF\xBD byte"});
  EXPECT_EQ(b.finish(), Lines{});
}

TEST(CiLineBuffer, CutAtTheLimit) {
  eng::LineBuffer b;
  b.push(std::string(65536, 'x'));
  EXPECT_EQ(b.drain_lines(), Lines{});
  b.push("y");
  auto cut = b.drain_lines();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], std::string(65536, 'x'));
  EXPECT_EQ(b.buffered(), 1u);

  eng::LineBuffer big;
  big.push(std::string(200000, 'z'));
  for (int i = 0; i < 3; ++i) {
    auto one = big.drain_lines();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 65536u);
  }
  auto rest = big.finish();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].size(), 200000u - 3 * 65536u);
  EXPECT_EQ(big.buffered(), 0u);
}

class CiLinePump : public engine_test::RuntimeTest {
 protected:
  // Feeds `events` through the pump; the lines read, `read_max` at most
  // (then the reader goes away), each read after `delay`.
  std::vector<eng::EngineLine> pump(std::vector<EngineEvent> events, std::vector<std::string> secrets = {},
                                    std::size_t read_max = SIZE_MAX,
                                    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    auto chunks = hae::channel<EngineEvent>(256);
    auto lines = hae::channel<eng::EngineLine>(2);
    return rt->block_on(run_pump(std::move(chunks.first), std::move(chunks.second), std::move(lines.first),
                                 std::move(lines.second), std::move(events), std::move(secrets), read_max, delay));
  }
  static hae::Async<bool> feed(hae::Sender<EngineEvent> tx, std::vector<EngineEvent> events) {
    for (auto& e : events) {
      auto sending = tx.send(std::move(e));
      auto sent = co_await std::move(sending);
      if (!sent) co_return false;
    }
    co_return true;
  }
  static hae::Async<std::vector<eng::EngineLine>> run_pump(hae::Sender<EngineEvent> chunk_tx,
                                                           hae::Receiver<EngineEvent> chunk_rx,
                                                           hae::Sender<eng::EngineLine> line_tx,
                                                           hae::Receiver<eng::EngineLine> line_rx,
                                                           std::vector<EngineEvent> events,
                                                           std::vector<std::string> secrets, std::size_t read_max,
                                                           std::chrono::milliseconds delay) {
    auto pumping = hae::spawn(eng::pump_lines(std::move(chunk_rx), std::move(line_tx),
                                              vorn_service::secrets::SecretMasker(secrets)));
    auto feeding = hae::spawn(feed(std::move(chunk_tx), std::move(events)));
    std::vector<eng::EngineLine> got;
    {
      auto rx = std::move(line_rx);
      while (got.size() < read_max) {
        if (delay.count()) {
          auto pause = hae::sleep(delay);
          co_await std::move(pause);
        }
        auto receiving = rx.recv();
        auto l = co_await std::move(receiving);
        if (!l) break;
        got.push_back(std::move(*l));
      }
    }
    // The pump drains every chunk, read or not, and then ends.
    auto fed_join = feeding.join();
    auto fed = co_await std::move(fed_join);
    EXPECT_TRUE(fed && *fed);
    auto pumped = pumping.join();
    (void)co_await std::move(pumped);
    co_return got;
  }
};

EngineEvent out(std::string s) { return {OutputStream::Stdout, std::move(s)}; }
EngineEvent err(std::string s) { return {OutputStream::Stderr, std::move(s)}; }

TEST_F(CiLinePump, OrderOfStreamsAndTheEnd) {
  auto got = pump({out("o1\no"), err("e1\ne"), out("2\n"), err("2"), out("tail")});
  std::vector<eng::EngineLine> want = {eng::EngineLine::Stdout("o1"), eng::EngineLine::Stderr("e1"),
                                       eng::EngineLine::Stdout("o2"), eng::EngineLine::Stdout("tail"),
                                       eng::EngineLine::Stderr("e2")};
  EXPECT_EQ(got, want);
}

TEST_F(CiLinePump, SecretAcrossTheCutIsMasked) {
  // The value straddles byte 65,536 of a line without a newline, and
  // arrives split over two chunks.
  const std::string secret = "TOPSECRETVALUE";
  std::string text = std::string(65530, 'x') + secret + std::string(100, 'y') + "\n";
  std::vector<EngineEvent> chunks;
  for (std::size_t at = 0; at < text.size(); at += 8192) chunks.push_back(out(text.substr(at, 8192)));
  auto got = pump(std::move(chunks), {secret});
  std::string joined;
  for (const auto& l : got) {
    EXPECT_EQ(l.text.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(l.text.find("VALUE"), std::string::npos);
    joined += l.text;
  }
  EXPECT_EQ(joined, std::string(65530, 'x') + "***" + std::string(100, 'y'));
}

TEST_F(CiLinePump, SlowReaderGetsEveryLineAndGoneReaderDrops) {
  std::vector<EngineEvent> many;
  for (int i = 0; i < 40; ++i) many.push_back(out(std::to_string(i) + "\n"));
  auto slow = pump(many, {}, SIZE_MAX, std::chrono::milliseconds(5));
  ASSERT_EQ(slow.size(), 40u);
  EXPECT_EQ(slow.back().text, "39");
  // The reader leaves after three lines; the rest is drained and dropped.
  auto few = pump(many, {}, 3);
  EXPECT_EQ(few.size(), 3u);
}

TEST_F(CiLinePump, ChunkingNeverChangesTheLines) {
  // A character cut by a chunk boundary, an invalid byte, a carriage
  // return, an empty line and a run cut twice at 65,536 bytes: however the
  // bytes are chunked, and whether or not there is anything to mask, the
  // lines are the same.
  const std::string text = "caf\xC3\xA9 one\r\n\nbad \xFF byte\n" + std::string(140000, 'q') + "\nend \xE2\x82\xAC";
  const std::vector<eng::EngineLine> want = {
      eng::EngineLine::Stdout("caf\xC3\xA9 one\r"),          eng::EngineLine::Stdout(""),
      eng::EngineLine::Stdout("bad \xEF\xBF\xBD byte"),      eng::EngineLine::Stdout(std::string(65536, 'q')),
      eng::EngineLine::Stdout(std::string(65536, 'q')),     eng::EngineLine::Stdout(std::string(140000 - 131072, 'q')),
      eng::EngineLine::Stdout("end \xE2\x82\xAC")};
  for (std::size_t size : {std::size_t{1}, std::size_t{4}, std::size_t{4097}, std::size_t{8192}}) {
    for (const std::vector<std::string>& secrets : {std::vector<std::string>{}, std::vector<std::string>{"absent-value"}}) {
      std::vector<EngineEvent> chunks;
      for (std::size_t at = 0; at < text.size(); at += size) chunks.push_back(out(text.substr(at, size)));
      EXPECT_EQ(pump(std::move(chunks), secrets), want) << size << " " << secrets.size();
    }
  }
}

}  // namespace
