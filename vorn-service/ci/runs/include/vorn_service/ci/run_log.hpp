#pragma once
// The run log `log.jsonl`: one compact `LogRecord` per line. `LogWriter` is
// the append handle of one run (owned by the run's observer); `LogQuery` and
// `LogPage` are the paging arguments and result of `Store::read_log`.
//
// The writer keeps an 8192-byte buffer and writes it out when it fills, on
// `flush` and when dropped. A failed write drops the records still in the
// buffer: each is counted in `failures()` (records, not flushes). The writer
// then re-reads the file's real size, cuts a torn tail back to the last
// complete line, and only when the file is known to end at a line boundary
// again counts its offset as verified. Index checkpoints are handed out only
// for records whose bytes reached the file while the offset was verified, so
// a page started from one never skips a record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_service/ci/log_record.hpp"

namespace vorn_service::ci::store {

inline constexpr std::size_t kLogBufferBytes = 8192;
// One index checkpoint per this many records: seq 1, 129, 257, ...
inline constexpr std::uint64_t kLogIndexEvery = 128;

// A checkpoint of the log index: the record `seq` starts at byte `offset`.
struct LogIndexEntry {
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
  bool operator==(const LogIndexEntry&) const = default;
};

struct LogQuery {
  std::optional<std::string> job;
  std::optional<std::string> section;
  std::uint64_t after = 0;                 // only records with a greater seq
  std::uint64_t through = UINT64_MAX;      // stop at the first record beyond it
  std::uint64_t limit = 500;               // most records
  std::uint64_t max_bytes = 49152;         // most stored log bytes (lines with newline)
  // Collect index checkpoints on the way (only for a log that no writer
  // appends to any more): a run loaded at start has no index, and without
  // one every page would be read from the file's start.
  bool index = false;
};

struct LogPage {
  std::vector<model::LogRecord> records;
  std::uint64_t next = 0;
  bool more = false;
  // With `LogQuery::index`: the checkpoints of the whole lines the read
  // passed, in increasing seq order.
  std::vector<LogIndexEntry> checkpoints;
  bool operator==(const LogPage&) const = default;
};

// The start offset for a page wanting records after `after`: the last
// checkpoint whose seq is at most after + 1 (a backward scan), else 0.
[[nodiscard]] std::uint64_t start_offset(const std::vector<LogIndexEntry>& index, std::uint64_t after);

class LogWriter {
 public:
  struct Appended {
    bool written = false;   // buffered or written; false when dropped
    std::uint64_t offset = 0;  // where the line begins (or would have)
  };

  // Takes the descriptor of `log.jsonl`, opened for reading and appending
  // (the last byte is read back after a failure); the offset
  // starts at the file's current size.
  explicit LogWriter(int fd);
  ~LogWriter();
  LogWriter(LogWriter&& other) noexcept;
  LogWriter& operator=(LogWriter&& other) noexcept;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends one record. A record that cannot be written (the buffer could
  // not be written out, the offset is not verified and cannot be made so)
  // is counted as failed and returns written = false.
  Appended append(const model::LogRecord& record);
  // Writes out the buffer; false when that failed (its records are then
  // counted as failed).
  bool flush();

  // Bytes appended through this handle that are on disk or in the buffer,
  // counted from the file's start.
  std::uint64_t offset() const { return offset_; }
  // Records that were dropped.
  std::uint64_t failures() const { return failures_; }
  // Whether the offset is known to match the file (no failure since the
  // last verification).
  bool verified() const { return verified_; }
  // The index checkpoints whose records reached the file since the last
  // call, in increasing order; the caller appends them to the run's index.
  [[nodiscard]] std::vector<LogIndexEntry> take_index();

 private:
  bool write_out();
  void recover();
  void close();

  int fd_ = -1;
  std::string buffer_;
  std::string line_;  // the record being appended, kept for its capacity
  std::uint64_t buffered_records_ = 0;
  std::vector<LogIndexEntry> pending_index_;  // checkpoints of buffered records
  std::vector<LogIndexEntry> ready_index_;    // checkpoints on disk, not yet taken
  std::uint64_t offset_ = 0;
  std::uint64_t failures_ = 0;
  bool verified_ = true;
};

// The scan of a log file from a byte offset: each line that parses as a
// record, with its length counting the newline. Unparsable lines (torn or
// partial) are skipped; a read error ends the scan.
class LogScanner {
 public:
  // Takes ownership of `fd` (-1 gives an empty scan) and seeks to
  // `offset`; a failed seek reads from where the file stands.
  LogScanner(int fd, std::uint64_t offset);
  ~LogScanner();
  LogScanner(const LogScanner&) = delete;
  LogScanner& operator=(const LogScanner&) = delete;

  // The next record with its line length; absent at the end. A line whose
  // leading seq is at most `skip_through` is passed over without parsing
  // the rest of it (pages skip the records before their start that way).
  std::optional<std::pair<model::LogRecord, std::uint64_t>> next(std::uint64_t skip_through = 0);

  // From now on, appends to `out` a checkpoint for each whole line passed
  // (read or skipped) whose seq is a checkpoint's (1, 129, ...) and greater
  // than every seq seen before it. Nothing when the start offset is not
  // known (the seek failed).
  void collect(std::vector<LogIndexEntry>* out) { checkpoints_ = known_ ? out : nullptr; }

 private:
  bool fill();
  void note(std::string_view line, std::uint64_t start, std::optional<std::uint64_t> seq);
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::uint64_t base_ = 0;  // file offset of buf_[0]
  bool known_ = true;       // base_ is the real file offset
  std::vector<LogIndexEntry>* checkpoints_ = nullptr;
  std::uint64_t highest_ = 0;  // the greatest seq seen while collecting
};

// The tail of a log file (see `Store::tail`); the report reads it too.
[[nodiscard]] std::vector<std::string> tail_file(const std::string& path, std::optional<std::string_view> job,
                                                 std::optional<std::string_view> section, std::uint64_t count);

// The longest prefix of `text` of at most `max` bytes that ends at a UTF-8
// character boundary.
[[nodiscard]] std::string cut_at_boundary(std::string_view text, std::size_t max);

}  // namespace vorn_service::ci::store
