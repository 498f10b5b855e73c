/*
 * Reads process facts from /proc: parent pid and start time from the stat line, arguments from
 * cmdline, both through one size-capped reader. A snapshot first lists the numeric names in /proc
 * and then reads each process separately, so it is not one atomic view of the system. Start times
 * are converted from clock ticks since boot to epoch time with a base computed once and shared by
 * later calls, so repeated reads of one process give equal values.
 */
#include "velquist/platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "velquist/platform/unique_fd.hpp"

namespace velquist::platform {

namespace {

// Largest /proc/<pid>/stat we read; the real line is a few hundred bytes.
constexpr size_t kStatLineLimit = 4096;
// Largest argument vector read from /proc/<pid>/cmdline.
constexpr size_t kCmdlineLimit = 1 << 20;

std::expected<std::string, int> read_small_file(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The last read can overshoot the limit by up to 4095 bytes; the excess is cut off without an
  // error, so callers can't tell a truncated file from a whole one.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "12a" and an empty string both give nullopt.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Boot time in seconds since the epoch and clock ticks per second, read once.
struct ClockBase {
  std::uint64_t boot_time = 0;
  std::uint64_t ticks = 100;
};

const ClockBase& clock_base() {
  static const ClockBase base = [] {
    ClockBase b;
    long t = ::sysconf(_SC_CLK_TCK);
    if (t > 0) b.ticks = static_cast<std::uint64_t>(t);
    if (auto stat = read_small_file("/proc/stat", 1 << 20)) {
      std::string_view s = *stat;
      // The leading newline ties the match to the start of a line; the 7 added below skips the
      // newline, "btime" and the blank. Without a match boot_time stays 0 and start times count
      // from boot.
      size_t at = s.find("\nbtime ");
      if (at != std::string_view::npos) {
        size_t start = at + 7;
        size_t end = s.find('\n', start);
        if (auto v = parse_u64(s.substr(start, end - start))) b.boot_time = *v;
      }
    }
    return b;
  }();
  return base;
}

std::optional<ProcessSnapshotEntry> parse_stat(pid_t pid, std::string_view line) {
  // "pid (comm) state ppid ..."; comm may hold blanks and parentheses, so the
  // fields start after the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Fields after comm, 1-based from "state" (field 3 of the line).
  std::vector<std::string_view> fields;
  size_t i = 0;
  // Index 0 is field 3 of the line, so field n sits at n - 3: ppid at 1, starttime at 19. Twenty
  // fields are therefore enough.
  while (i < rest.size() && fields.size() < 20) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  // ppid is field 4 of the line, starttime field 22.
  if (fields.size() < 20) return std::nullopt;
  auto ppid = parse_u64(fields[1]);
  auto start = parse_u64(fields[19]);
  if (!ppid || !start) return std::nullopt;
  const ClockBase& base = clock_base();
  ProcessSnapshotEntry e;
  e.pid = pid;
  e.parent_pid = static_cast<pid_t>(*ppid);
  e.start_time_sec = base.boot_time + *start / base.ticks;
  // The remainder becomes microseconds: at 100 ticks per second, 12345 ticks are 123 seconds after
  // boot plus 45 * 1000000 / 100 = 450000.
  e.start_time_usec = (*start % base.ticks) * 1000000 / base.ticks;
  return e;
}

}  // namespace

std::optional<ProcessSnapshotEntry> read_process_info(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto line = read_small_file(fmt::format("/proc/{}/stat", pid), kStatLineLimit);
  if (!line) return std::nullopt;
  return parse_stat(pid, *line);
}

std::vector<ProcessSnapshotEntry> process_snapshot() {
  std::vector<ProcessSnapshotEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  std::vector<pid_t> pids;
  while (struct dirent* ent = ::readdir(dir)) {
    auto v = parse_u64(ent->d_name);
    // Names such as "self" fail to parse, and the upper bound keeps the cast to pid_t from
    // overflowing.
    if (v && *v > 0 && *v <= 0x7fffffff) pids.push_back(static_cast<pid_t>(*v));
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  // A process that exits after the listing has no readable stat and is left out.
  for (pid_t pid : pids)
    if (auto e = read_process_info(pid)) out.push_back(*e);
  return out;
}

std::expected<std::vector<std::string>, IoError> read_process_argv(pid_t pid) {
  if (pid == 0)
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "pid 0 is the kernel scheduler — not queryable"));
  if (pid < 0) return std::unexpected(IoError::from_errno(ESRCH));
  auto data = read_small_file(fmt::format("/proc/{}/cmdline", pid), kCmdlineLimit);
  // A missing /proc entry means there is no such process, so ENOENT is reported as ESRCH.
  if (!data) return std::unexpected(IoError::from_errno(data.error() == ENOENT ? ESRCH : data.error()));
  std::vector<std::string> args;
  std::string_view s = *data;
  size_t i = 0;
  while (i < s.size()) {
    size_t end = s.find('\0', i);
    // A last argument without its zero byte, as after truncation, is still kept. Empty arguments
    // survive too: "a\0\0b\0" gives "a", "" and "b".
    if (end == std::string_view::npos) end = s.size();
    args.emplace_back(s.substr(i, end - i));
    i = end + 1;
  }
  return args;
}

}  // namespace velquist::platform
