#include "vorn_service/job_log.hpp"

#include <algorithm>
#include <limits>

namespace vorn_service::jobs {

LogPage JobLog::page(std::uint64_t after, std::uint64_t limit) const {
  LogPage page;
  page.retained_from = retained_from_;
  page.gap = after < retained_from_;
  const std::uint64_t start = std::max(after, retained_from_);
  page.next = start;
  const std::uint64_t wanted = std::min(limit, kMaxPageRecords);
  // Cursors are consecutive, so the first record wanted is found by index.
  const std::uint64_t held_end = retained_from_ + records_.size();
  if (wanted == 0 || start >= held_end) return page;
  std::size_t bytes = 0;
  for (auto it = records_.begin() + static_cast<std::ptrdiff_t>(start - retained_from_);
       it != records_.end() && page.records.size() < wanted; ++it) {
    if (bytes + it->line.size() > kMaxPageBytes) break;
    bytes += it->line.size();
    page.records.push_back(*it);
  }
  if (!page.records.empty()) {
    const std::uint64_t last = page.records.back().cursor;
    page.next = last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
  }
  return page;
}

}  // namespace vorn_service::jobs

namespace vorn_service::job_support {

std::string bounded_log_line(std::string_view text) {
  if (text.size() <= jobs::kMaxLogLineBytes) return std::string(text);
  std::size_t cut = kCutLineBytes;
  // Byte `cut` begins the part that is dropped; while it is a continuation
  // byte the cut would split a character, so move back to its first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace vorn_service::job_support
