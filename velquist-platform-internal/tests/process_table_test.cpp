#include "velquist/platform/process_table.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velquist/platform/spawn.hpp"

namespace vp = velquist::platform;

namespace {

// The argument vector of `pid` once the kernel shows one. spawn returns when
// exec has closed the close-on-exec error pipe, which comes before the new
// program's argument area is set up; until then the process's cmdline reads
// empty. Errors are returned at once.
std::expected<std::vector<std::string>, vp::IoError> argv_once_set_up(pid_t pid) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto argv = vp::read_process_argv(pid);
  while (argv && argv->empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    argv = vp::read_process_argv(pid);
  }
  return argv;
}

}  // namespace

TEST(ProcessTable, SnapshotListsChildWithParentAndStartTime) {
  vp::Command c("/bin/sh");
  c.arg("-c").arg("sleep 30").arg("tag-arg");
  auto s = vp::spawn(c);
  ASSERT_TRUE(s.has_value());
  const pid_t pid = s->child.pid();

  auto table = vp::process_snapshot();
  ASSERT_FALSE(table.empty());
  EXPECT_TRUE(std::none_of(table.begin(), table.end(), [](const auto& e) { return e.pid == 0; }));
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.pid == pid; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->parent_pid, ::getpid());
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(it->start_time_sec, now + 2);
  EXPECT_GE(it->start_time_sec + 60, now);
  EXPECT_LT(it->start_time_usec, 1000000u);
  EXPECT_EQ(vp::read_process_info(pid), *it);

  auto argv = argv_once_set_up(pid);
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30", "tag-arg"}));

  ASSERT_TRUE(s->child.kill().has_value());
  ASSERT_TRUE(s->child.wait().has_value());
  // Reaped: gone from the table, and its argument vector cannot be read.
  EXPECT_FALSE(vp::read_process_info(pid).has_value());
  auto gone = vp::read_process_argv(pid);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().os_code, ESRCH);
}

TEST(ProcessTable, PidZeroIsRefused) {
  auto r = vp::read_process_argv(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, vp::IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().text(), "pid 0 is the kernel scheduler — not queryable");
}
