// The capture with a file on standard input, on real children and files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace ae = hosket_api::async_engine;
using vorn_base::UniqueFd;
using vorn_engine::CommandError;
using vorn_engine::CommandLimits;
using vorn_engine::DockerEngine;
using vorn_engine::RunResult;

// Sends files into the standard input of real /bin/sh children and checks what comes back. The
// scripts stand in for the docker program, so no daemon is needed. A test writes its input with
// file(), opens it with open_read() and passes the owned descriptor to run(), which blocks on the
// fixture's runtime until the capture ends in a result or an error. The cases cover which inputs
// are accepted, how the byte ceiling is applied, and what is reported when the child stops
// reading, time runs out or the run is cancelled.
DockerEngine sh(const std::string& script) { return DockerEngine::from_parts("/bin/sh", {"-c", script}); }

const CommandLimits kLimits{1 << 20, std::chrono::seconds(30)};

class StdinFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = ae::RuntimeBuilder::multi_thread().enable_drivers().build();
    ASSERT_TRUE(built);
    rt_.emplace(std::move(*built));
  }
  std::filesystem::path file(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static UniqueFd open_read(const std::filesystem::path& p, int flags = O_RDONLY) {
    return UniqueFd(::open(p.c_str(), flags | O_CLOEXEC));
  }
  RunResult run(const DockerEngine& e, UniqueFd fd, std::uint64_t ceiling, CommandLimits limits = kLimits,
                std::optional<ae::CancellationToken> cancel = {}) {
    return rt_->block_on(e.capture_with_stdin_file_async(limits, std::move(fd), ceiling, std::move(cancel)));
  }

  // Members are destroyed in reverse order, so the runtime goes before the directory that holds
  // the input files.
  vorn_test::TempDir dir_;
  std::optional<ae::Runtime> rt_;
};

TEST_F(StdinFileTest, CopiesTheWholeFile) {
  std::string big;
  // This comes to 208,890 bytes, more than a default Linux pipe holds, so the copy has to wait for
  // the child to read.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";  // several copy blocks
  // wc prints its count only at end of file, so the run must also close the pipe after the last
  // byte.
  auto r = run(sh("wc -c; cat >/dev/null; echo done >&2"), open_read(file("big", big)), big.size());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(std::stoul(r->stdout), big.size());
  EXPECT_EQ(r->stderr, "done\n");
}

TEST_F(StdinFileTest, EmptyFileClosesStdinAtOnce) {
  auto r = run(sh("cat; echo end"), open_read(file("empty", "")), 0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdout, "end\n");
}

TEST_F(StdinFileTest, CeilingIsInclusive) {
  auto exact = run(sh("cat"), open_read(file("ten", "0123456789")), 10);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->stdout, "0123456789");

  auto over = run(sh("cat"), open_read(file("eleven", "0123456789A")), 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), CommandError::Kind::Io);
  EXPECT_EQ(over.error().io_error()->kind, vorn_base::IoErrorKind::InvalidInput);
  EXPECT_EQ(over.error().text(), "stdin requires a bounded regular file");
}

TEST_F(StdinFileTest, DirectoryAndPipeAreRefused) {
  auto d = run(sh("cat"), open_read(dir_.path(), O_RDONLY | O_DIRECTORY), 1 << 20);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "stdin requires a bounded regular file");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end stays open, so reading this pipe would wait without end; the refusal has to come
  // from the kind of descriptor.
  UniqueFd writer(fds[1]);
  auto p = run(sh("cat"), UniqueFd(fds[0]), 1 << 20);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "stdin requires a bounded regular file");
}

TEST_F(StdinFileTest, FileThatGrowsPastTheCeiling) {
  // A /proc file reports size 0 but reads many bytes: it "grows" while read.
  auto r = run(sh("cat >/dev/null; sleep 30"), open_read("/proc/self/maps"), 16);
  // The reported size 0 passes the first check against 16, so the ceiling is enforced again as
  // bytes are copied.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stdin file grew beyond byte ceiling");
  EXPECT_EQ(r.error().io_error()->kind, vorn_base::IoErrorKind::InvalidData);
}

TEST_F(StdinFileTest, ChildThatExitsWithoutReading) {
  std::string big(4 << 20, 'x');
  // Four mebibytes do not fit in a default pipe, so the copy cannot finish once the child is gone.
  // Exit status 0 does not hide that: the input was not taken, and the run is an error.
  auto r = run(sh("exit 0"), open_read(file("big", big)), big.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Io);
}

// A child that fails before it has read the whole file is a run that
// failed, with what the child said: the broken pipe is no cause of its own.
TEST_F(StdinFileTest, ChildThatFailsBeforeReadingAllSaysWhy) {
  std::string big(4 << 20, 'x');
  auto r = run(sh("head -c 100 >/dev/null; echo no room left >&2; exit 3"), open_read(file("big", big)), big.size());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->stderr, "no room left\n");
}

TEST_F(StdinFileTest, DeadlineWhileWriteIsBlocked) {
  std::string big(4 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  auto r = run(sh("sleep 30"), open_read(file("big", big)), big.size(), {1024, std::chrono::seconds(3)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::DeadlineExceeded);
  EXPECT_TRUE(r.error().reaped()) << r.error().text();
  // Twenty seconds is well short of the child's 30, so passing shows it was stopped, not waited
  // for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(StdinFileTest, CancelledBeforeStart) {
  ae::CancellationSource src;
  src.cancel();
  auto r = run(sh("cat"), open_read(file("f", "abc")), 3, kLimits, src.token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Docker CLI was cancelled");
}

}  // namespace
