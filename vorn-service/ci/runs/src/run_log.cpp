/*
 * Appends a run's log records to a JSON-lines file and reads them back as pages or tails. The
 * writer gathers lines in a buffer and tracks the offset where the next one will start; index
 * checkpoints become available only after their lines are written. When a write fails, the batch
 * is dropped and counted, and the file's end is checked again before more is accepted. Readers go
 * through one scanner, which can start at a checkpoint's offset and skip earlier records without
 * parsing them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "vorn_base/write_all.hpp"
#include "vorn_service/ci/run_store_fs.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/run_store.hpp"

namespace vorn_service::ci::store {
namespace {

constexpr std::size_t kScanChunk = 65536;
constexpr std::string_view kSeqPrefix = "{\"seq\":";

// The seq of a line as the writer lays it out, read without parsing the
// rest of the line; absent for any other shape.
std::optional<std::uint64_t> leading_seq(std::string_view line) {
  if (!line.starts_with(kSeqPrefix)) return std::nullopt;
  line.remove_prefix(kSeqPrefix.size());
  std::uint64_t v = 0;
  std::size_t i = 0;
  // At most 19 digits are accepted, and the largest such number fits in 64 bits, so the sum cannot
  // overflow. A 20-digit number is refused below.
  for (; i < line.size() && i < 20 && line[i] >= '0' && line[i] <= '9'; ++i)
    v = v * 10 + static_cast<std::uint64_t>(line[i] - '0');
  if (i == 0 || i >= 20 || i >= line.size() || line[i] != ',') return std::nullopt;
  return v;
}

bool matches(const model::LogRecord& r, const std::optional<std::string_view>& job,
             const std::optional<std::string_view>& section) {
  // An absent filter lets everything through, while a record without a job never matches a job
  // filter; sections work the same way.
  if (job && (!r.job || *r.job != *job)) return false;
  if (section && (!r.section || *r.section != *section)) return false;
  return true;
}

int open_log_nofollow(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

std::string cut_at_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // Steps back over UTF-8 continuation bytes so that no character is split. With "aé" (3 bytes)
  // and max 2, the byte at 2 is a continuation, so end becomes 1 and "a" is returned.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::uint64_t start_offset(const std::vector<LogIndexEntry>& index, std::uint64_t after) {
  // The first record a reader wants is after + 1, which may itself be a checkpoint: with entries
  // at seq 1 and 101, after 100 picks 101 and after 99 picks 1. The maximum is kept as it is,
  // since adding 1 would wrap to 0. The search from the back relies on ascending entries.
  const std::uint64_t wanted = after == UINT64_MAX ? after : after + 1;
  for (auto it = index.rbegin(); it != index.rend(); ++it)
    if (it->seq <= wanted) return it->offset;
  return 0;
}

// ---- the writer ----

LogWriter::LogWriter(int fd) : fd_(fd) {
  buffer_.reserve(kLogBufferBytes);
  struct stat st {};
  offset_ = (fd_ >= 0 && ::fstat(fd_, &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // An earlier writer may have left an unfinished last line; it is closed before the first append.
  recover();
}

LogWriter::~LogWriter() { close(); }

LogWriter::LogWriter(LogWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      buffered_records_(std::exchange(o.buffered_records_, 0)),
      pending_index_(std::move(o.pending_index_)),
      ready_index_(std::move(o.ready_index_)),
      offset_(o.offset_),
      failures_(o.failures_),
      verified_(o.verified_) {
  o.buffer_.clear();
}

LogWriter& LogWriter::operator=(LogWriter&& o) noexcept {
  if (this != &o) {
    // Writes out and closes this writer's own log first, since its buffer and descriptor are about
    // to be replaced.
    close();
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    o.buffer_.clear();
    buffered_records_ = std::exchange(o.buffered_records_, 0);
    pending_index_ = std::move(o.pending_index_);
    ready_index_ = std::move(o.ready_index_);
    offset_ = o.offset_;
    failures_ = o.failures_;
    verified_ = o.verified_;
  }
  return *this;
}

void LogWriter::close() {
  if (fd_ < 0) return;
  // Buffered records exist only in memory, so they must go out while the descriptor is still open.
  write_out();
  ::close(fd_);
  fd_ = -1;
}

LogWriter::Appended LogWriter::append(const model::LogRecord& record) {
  // Retries the check on each append, so logging resumes once the file can be used again; until
  // then each record counts as one failure.
  if (!verified_) recover();
  if (!verified_) {
    ++failures_;
    return {false, offset_};
  }
  // The line is made where it is to be written, at the end of the buffer, so
  // a record costs neither an allocation nor a copy; only a line that does
  // not fit behind what is buffered is moved out while the buffer is written.
  const std::size_t before = buffer_.size();
  model::append_compact(buffer_, record);
  buffer_.push_back('\n');
  const std::size_t size = buffer_.size() - before;
  if (before > 0 && buffer_.size() > kLogBufferBytes) {
    // The new line is set aside so that the write covers just the earlier records, whose bytes are
    // all that offset_ includes at this point.
    line_.assign(buffer_, before, size);
    buffer_.resize(before);
    // If the write failed but the file's end was verified again, only the older records are lost
    // and this one is still buffered, at the recovered offset.
    if (!write_out() && !verified_) {
      ++failures_;
      return {false, offset_};
    }
    buffer_.append(line_);
  }
  // Read after any write above, because a failed one moves offset_ back.
  const std::uint64_t start = offset_;
  offset_ += size;
  ++buffered_records_;
  if (record.seq % kLogIndexEvery == 1) pending_index_.push_back({record.seq, start});
  // A false result here means this record was dropped with its batch; write_out has already
  // counted it.
  if (buffer_.size() >= kLogBufferBytes && !write_out()) return {false, start};
  return {true, start};
}

bool LogWriter::flush() {
  if (!verified_) recover();
  return write_out() && verified_;
}

std::vector<LogIndexEntry> LogWriter::take_index() { return std::exchange(ready_index_, {}); }

bool LogWriter::write_out() {
  if (buffer_.empty()) return true;
  // offset_ counts buffered bytes too, so this is where the batch begins: offset 1000 with 300
  // bytes buffered gives 700. After a failure, recover cuts the file back to that point.
  const std::uint64_t base = offset_ - buffer_.size();
  const bool ok = fd_ >= 0 && vorn_base::write_all(fd_, buffer_);
  buffer_.clear();
  if (ok) {
    ready_index_.insert(ready_index_.end(), pending_index_.begin(), pending_index_.end());
  } else {
    // The whole batch counts as lost, even if part of it reached the file.
    failures_ += buffered_records_;
    offset_ = base;
  }
  pending_index_.clear();
  buffered_records_ = 0;
  // Must run after the buffer is cleared and offset_ is reset, since recover takes offset_ as the
  // end of the good data.
  if (!ok) recover();
  return ok;
}

// Learns where the file really ends after a failure: a torn tail past the
// last complete line is cut off, or closed with a newline so the next line
// stands alone. Until that succeeds the offset is not trusted.
void LogWriter::recover() {
  // Cleared first, so that every early return below leaves the writer unverified.
  verified_ = false;
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > offset_ && ::ftruncate(fd_, static_cast<off_t>(offset_)) == 0) size = offset_;
  // If the cut failed or the file is shorter than expected, the real size becomes the offset.
  offset_ = size;
  char last = '\n';
  if (size > 0 && ::pread(fd_, &last, 1, static_cast<off_t>(size - 1)) != 1) return;
  if (last != '\n') {
    if (!vorn_base::write_all(fd_, "\n")) return;
    ++offset_;
  }
  verified_ = true;
}

// ---- the scanner ----

LogScanner::LogScanner(int fd, std::uint64_t offset) : fd_(fd) {
  if (fd_ >= 0 && offset > 0) {
    known_ = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
    base_ = offset;
  }
}

void LogScanner::note(std::string_view line, std::uint64_t start, std::optional<std::uint64_t> seq) {
  if (!seq) seq = leading_seq(line);
  // Keeps checkpoints strictly ascending: a repeated or lower seq is ignored.
  if (!seq || *seq <= highest_) return;
  highest_ = *seq;
  if (*seq % kLogIndexEvery == 1) checkpoints_->push_back({*seq, start});
}

LogScanner::~LogScanner() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogScanner::fill() {
  if (fd_ < 0 || eof_) return false;
  if (pos_ > 0) {
    // Drops the consumed bytes and moves base_ by the same amount, so base_ + pos_ remains the
    // file offset of the next line. Views into buf_ do not survive this call.
    buf_.erase(0, pos_);
    base_ += pos_;
    pos_ = 0;
  }
  const std::size_t had = buf_.size();
  buf_.resize(had + kScanChunk);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + had, kScanChunk);
  } while (n < 0 && errno == EINTR);
  buf_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
  // A read error ends the scan just as the end of the file does.
  if (n <= 0) eof_ = true;
  return n > 0;
}

std::optional<std::pair<model::LogRecord, std::uint64_t>> LogScanner::next(std::uint64_t skip_through) {
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    while (nl == std::string::npos) {
      // Remembers how much of the unfinished line was already searched, so a long line is not
      // searched again after each read. fill moves the line to the front, which is why pos_ is
      // read anew below.
      const std::size_t scanned = buf_.size() - pos_;
      if (!fill()) break;
      nl = buf_.find('\n', pos_ + scanned);
    }
    // Leftover bytes without a newline are still tried as a last line.
    if (nl == std::string::npos && pos_ >= buf_.size()) return std::nullopt;
    const std::size_t end = nl == std::string::npos ? buf_.size() : nl;
    const std::string_view piece(buf_.data() + pos_, end - pos_);
    const std::uint64_t start = base_ + pos_;
    pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
    const std::uint64_t length = piece.size() + 1;
    std::optional<std::uint64_t> seq;
    if (skip_through > 0) {
      seq = leading_seq(piece);
      if (seq && *seq <= skip_through) {
        if (checkpoints_ && nl != std::string::npos) note(piece, start, seq);
        continue;
      }
    }
    // Only a whole line can be a checkpoint: a torn tail may yet be cut.
    if (checkpoints_ && nl != std::string::npos) note(piece, start, seq);
    auto record = model::log_record_from_text(piece);
    // Lines that do not parse, such as a torn one, are passed over silently.
    if (!record) continue;
    return std::pair{std::move(*record), length};
  }
}

// ---- reads ----

namespace {

int open_run_log(const Store& store, std::string_view id) {
  if (!wire::valid_uuid(id)) return -1;
  auto dir = fsat::open_chain(store.root(), {"runs", id}, false);
  if (!dir) return -1;
  return ::openat(dir->get(), "log.jsonl", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

std::vector<std::string> tail_of(int fd, std::optional<std::string_view> job, std::optional<std::string_view> section,
                                 std::uint64_t count) {
  // The scanner owns the descriptor and closes it, so it is built before the early return for a
  // count of 0. A descriptor of -1 yields no lines.
  LogScanner scan(fd, 0);
  std::deque<std::string> ring;
  if (count == 0) return {};
  while (auto item = scan.next()) {
    if (!matches(item->first, job, section)) continue;
    if (ring.size() == count) ring.pop_front();
    ring.push_back(cut_at_boundary(item->first.text, reply::kMaxTailTextBytes));
  }
  return {std::make_move_iterator(ring.begin()), std::make_move_iterator(ring.end())};
}

}  // namespace

std::optional<LogWriter> Store::log_writer(std::string_view id) const {
  if (!wire::valid_uuid(id)) return std::nullopt;
  auto dir = fsat::open_chain(root_, {"runs", id}, false);
  if (!dir) return std::nullopt;
  // Reading is needed because recover looks at the last byte, and append mode puts each write at
  // the file's current end, also after a cut.
  const int fd = ::openat(dir->get(), "log.jsonl", O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  return std::optional<LogWriter>(std::in_place, fd);
}

LogPage Store::read_log(std::string_view id, std::uint64_t offset, const LogQuery& query) const {
  LogPage page;
  page.next = query.after;
  LogScanner scan(open_run_log(*this, id), offset);
  if (query.index) scan.collect(&page.checkpoints);
  const std::optional<std::string_view> job = query.job ? std::optional<std::string_view>(*query.job) : std::nullopt;
  const std::optional<std::string_view> section =
      query.section ? std::optional<std::string_view>(*query.section) : std::nullopt;
  std::uint64_t bytes = 0;
  while (auto item = scan.next(query.after)) {
    auto& [record, length] = *item;
    // The scanner skips only lines whose seq it can read from the prefix; others are parsed and
    // have to be checked here.
    if (record.seq <= query.after) continue;
    if (record.seq > query.through) break;
    if (!matches(record, job, section)) {
      // Moves the cursor past filtered records too, so the next page does not go through them
      // again.
      page.next = record.seq;
      continue;
    }
    if (page.records.size() >= query.limit || bytes + length > query.max_bytes) {
      // A first record that exceeds the limits is returned anyway, with its text cut, so that the
      // reader gets past it: with max_bytes 1000, a 5000-byte line keeps at most 500 bytes of
      // text. A later record that does not fit is left for the next page.
      if (page.records.empty()) {
        record.text = cut_at_boundary(record.text, static_cast<std::size_t>(query.max_bytes / 2));
        page.next = record.seq;
        page.records.push_back(std::move(record));
      }
      page.more = true;
      break;
    }
    page.next = record.seq;
    bytes += length;
    page.records.push_back(std::move(record));
  }
  return page;
}

std::vector<std::string> Store::tail(std::string_view id, std::optional<std::string_view> job,
                                     std::optional<std::string_view> section, std::uint64_t count) const {
  return tail_of(open_run_log(*this, id), job, section, count);
}

std::vector<std::string> tail_file(const std::string& path, std::optional<std::string_view> job,
                                   std::optional<std::string_view> section, std::uint64_t count) {
  return tail_of(open_log_nofollow(path), job, section, count);
}

}  // namespace vorn_service::ci::store
