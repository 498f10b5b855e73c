/*
 * Reads the engine's disk usage from df output and words it for the user. Parsing goes from lines
 * to fields to byte counts, and output that does not have the expected shape is refused with its
 * text quoted. The resulting figures feed the low-space test and the messages, which share one
 * usage phrase.
 */
#include "vorn_service/ci/storage.hpp"

#include <cstdio>
#include <vector>

#include "vorn_service/ci/literal.hpp"
#include "vorn_base/text.hpp"

namespace vorn_service::ci::storage {
namespace {

// The lines that hold more than white space, a carriage return before each
// newline removed.
std::vector<std::string_view> content_lines(std::string_view text) {
  // The views point into the caller's text and are valid only as long as it is; the same holds for
  // the fields cut from them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!vorn_base::trim_ascii_space(line).empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view row) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < row.size()) {
    while (i < row.size() && vorn_base::is_ascii_space(row[i])) ++i;
    const std::size_t start = i;
    while (i < row.size() && !vorn_base::is_ascii_space(row[i])) ++i;
    // Trailing white space leaves start at the end of the row, and this test keeps that from
    // adding an empty field.
    if (i > start) out.push_back(row.substr(start, i - start));
  }
  return out;
}

// Kibibytes as bytes; refuses signs alone, other characters and values
// whose byte count could overflow.
std::optional<std::uint64_t> kib_field(std::string_view f) {
  const auto v = vorn_base::parse_decimal_u64(f);
  // 2^54 times 1024 is 2^64, so 2^54 - 1 is the largest count whose bytes still fit.
  if (!v || *v >= (std::uint64_t{1} << 54)) return std::nullopt;
  return *v * 1024;
}

std::string gib(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return buf;
}

}  // namespace

std::expected<StorageUsage, std::string> StorageUsage::parse_df(std::string_view text) {
  auto refuse = [&] { return std::unexpected("unexpected df output: " + quote_literal(text)); };
  const auto lines = content_lines(text);
  // Exactly one header and one data row are accepted, so a row wrapped onto a second line is
  // refused.
  if (lines.size() != 2) return refuse();
  if (lines[0].size() < 10 || !lines[0].starts_with("Filesystem")) return refuse();
  const auto row = fields(lines[1]);
  // More than six fields are allowed, as a mount point containing spaces splits into several; the
  // sizes in columns 1 to 3 come before it.
  if (row.size() < 6) return refuse();
  const auto total = kib_field(row[1]);
  const auto used = kib_field(row[2]);
  const auto available = kib_field(row[3]);
  if (!total || !used || !available) return refuse();
  // Used and available are each held to the total, but their sum is not required to equal it,
  // because file systems can reserve blocks.
  if (*total == 0 || *total < *used || *total < *available) return refuse();
  return StorageUsage{*total, *used, *available};
}

bool StorageUsage::low() const {
  // Doubling stops at the maximum instead of wrapping, which would make a nearly full disk look
  // almost empty.
  const std::uint64_t doubled = used > UINT64_MAX / 2 ? UINT64_MAX : used * 2;
  // The division drops fractions, so anything under 5 GiB free qualifies. More than half must also
  // be used: with 8 GiB in total, 5 used and 3 free is low, but 4 used and 4 free is not.
  return available / kGiB <= 4 && doubled > total;
}

std::string usage_text(const StorageUsage& u) {
  return gib(u.used) + " of " + gib(u.total) + " GiB used, " + gib(u.available) + " GiB free";
}

// Does not test low() itself, so the caller decides when the warning applies.
std::string low_warning(const StorageUsage& u) {
  return "warning: the engine's storage is low (" + usage_text(u) + "); a step that needs free space may fail";
}

std::string peak_note(const StorageUsage& u) { return "engine storage peaked at " + usage_text(u); }

// The text calls the figures a peak, so pass the highest usage seen rather than the latest
// reading.
std::optional<std::string> failure_reason(const StorageUsage& u) {
  if (!u.low()) return std::nullopt;
  return "the engine's storage ran low (" + usage_text(u) +
         " at its peak): a step that needs free space (tarvo refuses to build under 5 GiB) or hit \"no space left "
         "on device\" may have failed for it; free disk on the Docker host (disk-backed storage) or raise "
         "storage_gib under [engine] in <state>/config.toml";
}

}  // namespace vorn_service::ci::storage
