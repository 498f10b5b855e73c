#pragma once
// The bounded log of one job: the most recent lines, each numbered by a
// cursor that never restarts, so that a client can follow a job by asking
// for the lines after the last cursor it saw and can tell when lines were
// dropped before it asked.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_service::jobs {

// Lines retained per job (a count of lines, not bytes).
inline constexpr std::size_t kLogCapacity = 5000;
// Longest line a log accepts, in bytes.
inline constexpr std::size_t kMaxLogLineBytes = 2048;
// Most records one page returns, whatever the caller asks for.
inline constexpr std::uint64_t kMaxPageRecords = 256;
// Most bytes of line text one page returns.
inline constexpr std::size_t kMaxPageBytes = 524288;

struct LogRecord {
  std::uint64_t cursor = 0;
  std::string line;
  bool operator==(const LogRecord&) const = default;
};

// One read of a job's log.
struct LogPage {
  std::vector<LogRecord> records;  // ascending cursor order
  std::uint64_t retained_from = 0;  // cursor of the oldest line still held
  std::uint64_t next = 0;           // the cursor to ask for next
  bool gap = false;                 // the caller asked for lines already dropped
  bool operator==(const LogPage&) const = default;
};

// The ring: at most `capacity` records, oldest first. The n-th line ever
// appended has cursor n - 1; `retained_from` counts the lines dropped from
// the front and is the cursor of the oldest line held.
class JobLog {
 public:
  // An empty log; a capacity of 0 is taken as 1.
  explicit JobLog(std::size_t capacity = kLogCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Appends a line (the caller has checked its length) and returns its
  // cursor; drops the oldest line when the ring is over capacity.
  std::uint64_t append(std::string line) {
    std::uint64_t cursor = retained_from_ + records_.size();
    records_.push_back(LogRecord{cursor, std::move(line)});
    if (records_.size() > capacity_) {
      records_.pop_front();
      ++retained_from_;
    }
    return cursor;
  }

  // Up to min(limit, 256) records from the larger of `after` and
  // `retained_from`, stopping before the record that would bring the line
  // bytes above 512 KiB.
  LogPage page(std::uint64_t after, std::uint64_t limit) const;

  // A copy with the same counter and no lines.
  JobLog without_lines() const {
    JobLog copy(capacity_);
    copy.retained_from_ = retained_from_;
    return copy;
  }

  // The cursor of the oldest line held (the count of lines dropped).
  std::uint64_t retained_from() const { return retained_from_; }
  // Lines held, at most the capacity.
  std::size_t size() const { return records_.size(); }
  // The lines held, oldest first.
  const std::deque<LogRecord>& records() const { return records_; }

 private:
  std::size_t capacity_;
  std::uint64_t retained_from_ = 0;
  std::deque<LogRecord> records_;
};

}  // namespace vorn_service::jobs

namespace vorn_service::job_support {

// Bytes a cut line keeps before its "..." marker.
inline constexpr std::size_t kCutLineBytes = 2045;

// A text of at most 2048 bytes unchanged; a longer one cut to its longest
// prefix of at most 2045 bytes that ends on a UTF-8 character boundary,
// followed by "...".
std::string bounded_log_line(std::string_view text);

}  // namespace vorn_service::job_support
