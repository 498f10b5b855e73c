/*
 * Exercises a pipe reader that another thread can cancel: a read gives data, 0 at end of file, or
 * an Interrupted error after a cancel. The fixture gives the reader the pipe's read end and one
 * half of a cancellation pair; the other half's descriptor goes into the wakers, which
 * cancel_capture_reader works on. The tests differ in the order in which they write, close, cancel
 * and read.
 */
#include "velquist/platform/capture_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "velquist/platform/spawn.hpp"

namespace vp = velquist::platform;

namespace {

struct Fixture {
  vp::UniqueFd write_end;
  std::optional<vp::CancelableCaptureReader> reader;
  vp::CaptureWakers wakers;

  Fixture() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write_end.reset(fds[1]);
    vp::UniqueFd read_end(fds[0]);
    EXPECT_TRUE(vp::set_nonblocking(read_end.get()).has_value());
    auto pair = vp::cancellation_pair();
    EXPECT_TRUE(pair.has_value());
    // release() gives up ownership, so the wakers now hold the bare descriptor.
    wakers.replace(false, pair->second.release());
    reader.emplace(std::move(read_end), std::move(pair->first));
  }
};

}  // namespace

TEST(CaptureReader, ReadsDataThenEndOfFile) {
  Fixture f;
  ASSERT_EQ(::write(f.write_end.get(), "abc", 3), 3);
  char buf[16];
  auto n = f.reader->read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "abc");
  // An empty buffer also reads as 0 while the pipe is open, so 0 means end of file only for a
  // non-empty one.
  EXPECT_EQ(*f.reader->read(buf, 0), 0u);
  f.write_end.reset();
  EXPECT_EQ(*f.reader->read(buf, sizeof buf), 0u);
}

TEST(CaptureReader, CancellationWinsOverPendingData) {
  Fixture f;
  ASSERT_EQ(::write(f.write_end.get(), "abc", 3), 3);
  vp::cancel_capture_reader(f.wakers);
  char buf[16];
  auto n = f.reader->read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind, vp::IoErrorKind::Interrupted);
  EXPECT_EQ(n.error().text(), "capture reader cancelled");
}

TEST(CaptureReader, CancellationWakesABlockedReader) {
  Fixture f;
  std::expected<size_t, vp::IoError> result = 0;
  std::thread t([&] {
    char buf[16];
    result = f.reader->read(buf, sizeof buf);
  });
  // This may run before the thread reaches read or while it waits there; both orders must end in
  // Interrupted.
  vp::cancel_capture_reader(f.wakers);
  t.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, vp::IoErrorKind::Interrupted);
}

TEST(CaptureReader, DoneWakerIsClosedAndCancellingAfterwardsIsHarmless) {
  Fixture f;
  vp::capture_reader_done(f.wakers, false);
  EXPECT_EQ(f.wakers.stdout_waker, -1);
  vp::cancel_capture_reader(f.wakers);  // nothing to write to; must not fail or block
  f.reader->close();
  vp::cancel_capture_reader(f.wakers);
}
