// The run log: appending through the buffer, the index checkpoints, pages
// with job and section filters, the tail, and a disk that fills under the
// writer (a file-size limit, and a small tmpfs where one can be mounted).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "run_store_fixture.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::store {
namespace {

namespace fs = std::filesystem;
using model::LogRecord;
using testing::read_all;
using testing::record;
using testing::run_id;

LogRecord rec(std::uint64_t seq, std::optional<std::string> job = std::nullopt,
              std::optional<std::string> section = std::nullopt, std::string text = "line") {
  return LogRecord{seq, "stdout", std::move(job), std::move(section), std::move(text)};
}

template <class F>
LogQuery query(F&& set) {
  LogQuery q;
  set(q);
  return q;
}

std::vector<std::uint64_t> seqs(const LogPage& page) {
  std::vector<std::uint64_t> out;
  for (const auto& r : page.records) out.push_back(r.seq);
  return out;
}

using CiRunLog = testing::StoreFixture;

TEST_F(CiRunLog, AppendsThroughTheBufferAndHandsOutCheckpointsOnceWritten) {
  auto writer = store.log_writer(id);
  ASSERT_TRUE(writer);
  EXPECT_EQ(testing::mode_of(store.log_path(id)), 0600u);
  std::uint64_t expected_offset = 0;
  for (std::uint64_t seq = 1; seq <= 300; ++seq) {
    const auto r = rec(seq, "build", "Main:1");
    const auto appended = writer->append(r);
    EXPECT_TRUE(appended.written);
    EXPECT_EQ(appended.offset, expected_offset);
    expected_offset += model::to_compact(r).size() + 1;
  }
  EXPECT_EQ(writer->offset(), expected_offset);
  // Whatever is still buffered has no checkpoint yet.
  const auto before = writer->take_index();
  for (const auto& e : before) EXPECT_LT(e.offset, fs::file_size(store.log_path(id)));
  ASSERT_TRUE(writer->flush());
  auto index = before;
  for (const auto& e : writer->take_index()) index.push_back(e);
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[0], (LogIndexEntry{1, 0}));
  EXPECT_EQ(index[1].seq, 129u);
  EXPECT_EQ(index[2].seq, 257u);
  EXPECT_EQ(fs::file_size(store.log_path(id)), expected_offset);
  // Each checkpoint starts exactly at its record.
  for (const auto& e : index) {
    const auto page = store.read_log(id, e.offset, query([&](LogQuery& q) { q.after = e.seq - 1; q.limit = 1; }));
    ASSERT_EQ(seqs(page), std::vector<std::uint64_t>{e.seq});
  }
  EXPECT_EQ(start_offset(index, 0), 0u);
  EXPECT_EQ(start_offset(index, 128), index[1].offset);
  EXPECT_EQ(start_offset(index, 200), index[1].offset);
  EXPECT_EQ(start_offset(index, 256), index[2].offset);
  EXPECT_EQ(start_offset({}, 256), 0u);
  EXPECT_EQ(writer->failures(), 0u);
}

TEST_F(CiRunLog, Pages) {
  {
    auto writer = store.log_writer(id);
    ASSERT_TRUE(writer);
    for (std::uint64_t seq = 1; seq <= 10; ++seq)
      writer->append(rec(seq, seq <= 5 ? "build" : "test", seq % 2 ? "Main:1" : "Main:2"));
    writer->append(rec(11, std::nullopt, std::nullopt, std::string(300, 'w') + "\xC3\xA9" + std::string(300, 'w')));
  }  // dropped: the buffer is written out
  const std::uint64_t line = model::to_compact(rec(1, "build", "Main:1")).size() + 1;
  struct Case {
    const char* name;
    LogQuery query;
    std::vector<std::uint64_t> seqs;
    std::uint64_t next;
    bool more;
  };
  const Case cases[] = {
      {"all", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 11, false},
      {"after the last", query([&](LogQuery& q) { q.after = 11; }), {}, 11, false},
      {"through", query([&](LogQuery& q) { q.after = 2; q.through = 6; }), {3, 4, 5, 6}, 6, false},
      {"limit", query([&](LogQuery& q) { q.after = 0; q.limit = 3; }), {1, 2, 3}, 3, true},
      {"bytes", query([&](LogQuery& q) { q.max_bytes = 2 * line + 1; }), {1, 2}, 2, true},
      {"job", query([&](LogQuery& q) { q.job = "test"; }), {6, 7, 8, 9, 10}, 11, false},
      {"job and section", query([&](LogQuery& q) { q.job = "build"; q.section = "Main:2"; }), {2, 4}, 11, false},
      {"filtered stretch stops at through", query([&](LogQuery& q) { q.job = "test"; q.after = 0; q.through = 4; }), {}, 4, false},
      {"section without job", query([&](LogQuery& q) { q.section = "Main:1"; q.through = 10; }), {1, 3, 5, 7, 9}, 10, false},
  };
  for (const auto& c : cases) {
    const auto page = store.read_log(id, 0, c.query);
    EXPECT_EQ(seqs(page), c.seqs) << c.name;
    EXPECT_EQ(page.next, c.next) << c.name;
    EXPECT_EQ(page.more, c.more) << c.name;
  }
  // A record larger than the byte budget comes alone, cut at a boundary.
  const auto big = store.read_log(id, 0, query([&](LogQuery& q) { q.after = 10; q.max_bytes = 603; }));
  ASSERT_EQ(big.records.size(), 1u);
  EXPECT_EQ(big.records[0].text, std::string(300, 'w'));
  EXPECT_TRUE(big.more);
  EXPECT_EQ(big.next, 11u);
  // A missing log and an unknown run read as empty.
  EXPECT_EQ(store.read_log(run_id(2), 0, query([&](LogQuery& q) { q.after = 4; })), (LogPage{{}, 4, false, {}}));
  EXPECT_EQ(store.read_log("../x", 0, LogQuery{}), (LogPage{{}, 0, false, {}}));
}

// A finished log read with `index` gives the checkpoints its writer gave,
// whether the read parses the lines or skips them, and from any checkpoint.
TEST_F(CiRunLog, AnIndexingReadCollectsTheWritersCheckpoints) {
  std::vector<LogIndexEntry> written;
  {
    auto writer = store.log_writer(id);
    ASSERT_TRUE(writer);
    for (std::uint64_t seq = 1; seq <= 300; ++seq) writer->append(rec(seq, seq % 2 ? "build" : "test"));
    ASSERT_TRUE(writer->flush());
    written = writer->take_index();
  }
  ASSERT_EQ(written.size(), 3u);
  struct Case {
    const char* name;
    std::uint64_t offset;
    LogQuery query;
    std::vector<LogIndexEntry> checkpoints;
  };
  const Case cases[] = {
      {"not asked", 0, query([&](LogQuery& q) { q.limit = 5000; q.max_bytes = 1 << 20; }), {}},
      {"read whole", 0, query([&](LogQuery& q) { q.limit = 5000; q.max_bytes = 1 << 20; q.index = true; }), written},
      {"skipped to the end", 0, query([&](LogQuery& q) { q.after = 300; q.index = true; }), written},
      {"filtered", 0, query([&](LogQuery& q) { q.job = "none"; q.index = true; }), written},
      {"one page", 0, query([&](LogQuery& q) { q.after = 100; q.limit = 10; q.index = true; }), {written[0]}},
      {"from a checkpoint", written[1].offset, query([&](LogQuery& q) { q.after = 128; q.limit = 5000; q.index = true; }),
       {written[1], written[2]}},
  };
  for (const auto& c : cases) EXPECT_EQ(store.read_log(id, c.offset, c.query).checkpoints, c.checkpoints) << c.name;
}

// Only whole lines whose seq rises are checkpoints: a torn tail may be cut
// and a line out of order would let a page skip records.
TEST_F(CiRunLog, AnIndexingReadPassesTornTailsAndFallingSeqs) {
  std::string lines;
  for (std::uint64_t seq = 1; seq <= 128; ++seq) lines += model::to_compact(rec(seq)) + "\n";
  const std::uint64_t at_129 = lines.size();
  lines += model::to_compact(rec(129)) + "\n";
  lines += model::to_compact(rec(1)) + "\n";  // falls: not a checkpoint though its seq is one
  for (std::uint64_t seq = 130; seq <= 256; ++seq) lines += model::to_compact(rec(seq)) + "\n";
  lines += "{\"seq\":257,\"stream\":\"stdout\",\"te";
  testing::write_text(store.log_path(id), lines);
  const auto page = store.read_log(id, 0, query([&](LogQuery& q) { q.limit = 5000; q.max_bytes = 1 << 20; q.index = true; }));
  EXPECT_EQ(page.checkpoints, (std::vector<LogIndexEntry>{{1, 0}, {129, at_129}}));
}

TEST_F(CiRunLog, TornAndForeignLinesAreSkipped) {
  const std::string lines = model::to_compact(rec(1)) + "\n" + "garbage\n" + "{\"seq\":2,\"stre" + "\n" +
                            model::to_compact(rec(3)) + "\n" + "{\"seq\":4,\"stream\":\"stdout\",\"te";
  testing::write_text(store.log_path(id), lines);
  EXPECT_EQ(seqs(store.read_log(id, 0, {})), (std::vector<std::uint64_t>{1, 3}));
  // An offset into the middle of a line loses only that line.
  EXPECT_EQ(seqs(store.read_log(id, 5, {})), (std::vector<std::uint64_t>{3}));
  // A writer opened on a torn tail closes it, so its first line stands alone.
  {
    auto writer = store.log_writer(id);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(writer->verified());
    EXPECT_EQ(writer->offset(), lines.size() + 1);
    writer->append(rec(5));
  }
  EXPECT_EQ(seqs(store.read_log(id, 0, {})), (std::vector<std::uint64_t>{1, 3, 5}));
}

TEST_F(CiRunLog, TailKeepsTheLastMatchingTextsCutAtBoundaries) {
  {
    auto writer = store.log_writer(id);
    ASSERT_TRUE(writer);
    std::string long_text;
    while (long_text.size() < 5000) long_text += "\xE2\x82\xAC";  // 3-byte characters
    for (std::uint64_t seq = 1; seq <= 50; ++seq)
      writer->append(rec(seq, seq % 2 ? "build" : "test", "Main:1", std::to_string(seq) + long_text));
  }
  const auto tail = store.tail(id, "build", "Main:1", 3);
  ASSERT_EQ(tail.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_LE(tail[k].size(), 2048u);
    EXPECT_GE(tail[k].size(), 2045u);
    EXPECT_TRUE(tail[k].starts_with(std::to_string(45 + 2 * k)));
    // It ends at a character boundary: the remainder after the number is
    // whole 3-byte characters.
    EXPECT_EQ((tail[k].size() - 2) % 3, 0u);
  }
  EXPECT_TRUE(store.tail(id, "deploy", std::nullopt, 5).empty());
  EXPECT_TRUE(store.tail(run_id(9), std::nullopt, std::nullopt, 5).empty());
  EXPECT_EQ(tail_file(store.log_path(id).string(), std::nullopt, std::nullopt, 50).size(), 50u);
  EXPECT_EQ(cut_at_boundary("a\xC3\xA9", 2), "a");
  EXPECT_EQ(cut_at_boundary("\xC3\xA9", 1), "");
}

TEST_F(CiRunLog, PooledReads) {
  {
    auto writer = store.log_writer(id);
    ASSERT_TRUE(writer);
    for (std::uint64_t seq = 1; seq <= 5; ++seq) writer->append(rec(seq, "build", "Main:1"));
  }
  auto rt = hosket_api::async_engine::RuntimeBuilder::multi_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  auto page = rt->block_on(store.read_log_pooled(id, 0, query([&](LogQuery& q) { q.after = 2; })));
  ASSERT_TRUE(page);
  EXPECT_EQ(seqs(*page), (std::vector<std::uint64_t>{3, 4, 5}));
  auto tail = rt->block_on(store.tail_pooled(id, std::string("build"), std::string("Main:1"), 2));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 2u);
}

// ---- a disk that fills ----

struct FillReport {
  std::uint64_t attempted = 0;
  std::uint64_t failures = 0;
  std::uint64_t entries = 0;
  LogIndexEntry index[64];
};

// In a child: appends `before` records with publishes every 50, lets `room`
// make space again, appends `after` more, and reports through a pipe.
FillReport fill_in_child(const Store& store, const std::string& id, const std::function<bool()>& limit,
                         const std::function<bool()>& room, std::uint64_t before, std::uint64_t after) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    FillReport report;
    {
      auto writer = store.log_writer(id);
      if (!writer || !limit()) ::_exit(2);
      std::vector<LogIndexEntry> index;
      auto publish = [&] {
        writer->flush();
        for (const auto& e : writer->take_index()) index.push_back(e);
      };
      std::uint64_t seq = 0;
      for (; seq < before; ++seq) {
        writer->append(rec(seq + 1, "build", "Main:1", std::string(40, 'r')));
        if (seq % 50 == 49) publish();
      }
      publish();
      if (!room()) ::_exit(3);
      for (; seq < before + after; ++seq) {
        writer->append(rec(seq + 1, "build", "Main:1", std::string(40, 'r')));
        if (seq % 50 == 49) publish();
      }
      publish();
      report.attempted = seq;
      report.failures = writer->failures();
      report.entries = std::min<std::uint64_t>(index.size(), 64);
      std::copy_n(index.begin(), report.entries, report.index);
    }
    const bool sent = ::write(fds[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(sent ? 0 : 4);
  }
  ::close(fds[1]);
  FillReport report;
  const bool got = ::read(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return report;
}

// The records that reached the log are whole, in order, exactly those not
// counted as lost, and every checkpoint starts at its record.
void expect_sound_log(const Store& store, const std::string& id, const FillReport& report) {
  EXPECT_GT(report.failures, 0u);
  EXPECT_LT(report.failures, report.attempted);
  std::vector<std::uint64_t> all;
  std::uint64_t after = 0;
  for (;;) {
    const auto page = store.read_log(id, 0, query([&](LogQuery& q) { q.after = after; q.limit = 100; }));
    for (const auto& r : page.records) all.push_back(r.seq);
    if (page.records.empty()) break;
    after = page.next;
  }
  EXPECT_EQ(all.size() + report.failures, report.attempted);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.back(), report.attempted) << "records after the disk had room again are kept";
  ASSERT_GT(report.entries, 0u);
  for (std::uint64_t k = 0; k < report.entries; ++k) {
    const auto& e = report.index[k];
    EXPECT_EQ(e.seq % kLogIndexEvery, 1u);
    const auto page = store.read_log(id, e.offset, query([&](LogQuery& q) { q.after = e.seq - 1; q.limit = 1; }));
    ASSERT_EQ(page.records.size(), 1u) << e.seq;
    EXPECT_EQ(page.records[0].seq, e.seq);
    // No record after the checkpoint lies before it.
    const auto from_start = store.read_log(id, 0, query([&](LogQuery& q) { q.after = e.seq - 1; q.limit = 1; }));
    EXPECT_EQ(from_start.records[0].seq, e.seq);
  }
}

TEST_F(CiRunLog, AFileSizeLimitDropsCountedRecordsAndLeavesPagesCorrect) {
  const rlim_t cap = 20000;
  const auto report = fill_in_child(
      store, id,
      [&] {
        const rlimit lim{cap, RLIM_INFINITY};
        return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
      },
      [&] {
        const rlimit lim{RLIM_INFINITY, RLIM_INFINITY};
        return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
      },
      600, 400);
  EXPECT_EQ(report.attempted, 1000u);
  EXPECT_LE(fs::file_size(store.log_path(id)), cap + 400 * 200);
  expect_sound_log(store, id, report);
}

TEST_F(CiRunLog, AFullTmpfsDropsCountedRecordsAndLeavesPagesCorrect) {
  if (!vorn_test::private_mounts_available()) GTEST_SKIP() << "no private mount namespace with tmpfs here";
  // The child mounts a small tmpfs over a run directory in a mount namespace
  // of its own and copies the log out before the mount goes with it.
  vorn_test::TempDir spare;
  const auto mounted_state = spare.path();
  const int status = vorn_test::in_child([&] {
    if (!vorn_test::enter_private_mount_namespace()) return 10;
    auto inner = Store::open(mounted_state);
    if (!inner || !inner->save_run(record(id))) return 11;
    if (!vorn_test::mount_tmpfs(inner->run_dir(id), 16384, "0700")) return 12;
    ::signal(SIGXFSZ, SIG_IGN);
    auto writer = inner->log_writer(id);
    if (!writer) return 13;
    std::vector<LogIndexEntry> index;
    std::uint64_t attempted = 0;
    for (; attempted < 600; ++attempted) {
      writer->append(rec(attempted + 1, "build", "Main:1", std::string(40, 'r')));
      if (attempted % 50 == 49) writer->flush();
    }
    writer->flush();
    for (const auto& e : writer->take_index()) index.push_back(e);
    const std::uint64_t failures = writer->failures();
    writer.reset();
    testing::write_text(mounted_state / "log.copy", read_all(inner->log_path(id)));
    testing::write_text(mounted_state / "result",
                        std::to_string(attempted) + " " + std::to_string(failures) + " " + std::to_string(index.size()));
    return 0;
  });
  ASSERT_EQ(status, 0);
  std::istringstream result(read_all(mounted_state / "result"));
  std::uint64_t attempted = 0, failures = 0, entries = 0;
  result >> attempted >> failures >> entries;
  EXPECT_EQ(attempted, 600u);
  EXPECT_GT(failures, 0u);
  EXPECT_GT(entries, 0u);
  testing::write_text(store.log_path(id), read_all(mounted_state / "log.copy"));
  std::uint64_t kept = 0, last = 0;
  bool ascending = true;
  for (std::uint64_t after = 0;;) {
    const auto page = store.read_log(id, 0, query([&](LogQuery& q) { q.after = after; q.limit = 100; }));
    if (page.records.empty()) break;
    for (const auto& r : page.records) {
      ascending = ascending && r.seq > last;
      last = r.seq;
      ++kept;
    }
    after = page.next;
  }
  EXPECT_EQ(kept + failures, attempted);
  EXPECT_TRUE(ascending);
}

}  // namespace
}  // namespace vorn_service::ci::store
