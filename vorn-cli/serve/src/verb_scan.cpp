/*
 * Takes a census of unowned Docker objects and prints it, or records that the current pile has
 * been seen. The command line is read to its end first, so a usage error costs no scan. The host
 * is then scanned, the census is weighed against two thresholds for a warning, and the stored
 * acknowledgement decides whether that warning is still news. With `--ack` the warning's totals
 * are written to the state directory; otherwise the census goes through one of two renderers, JSON
 * or text.
 */
#include "verb_scan.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "args.hpp"
#include "census_check.hpp"
#include "cli_util.hpp"
#include "usage.hpp"
#include "vorn_service/mcp/state_dir.hpp"

namespace vorn_native::scan {

namespace {

namespace fs = std::filesystem;
namespace un = vorn_service::unmanaged;
namespace core = vorn_core::unmanaged;
using nlohmann::json;

// All bits but bit 127, which in a 128-bit type is 2^127 - 1, about 1.7014e38. bytes_threshold()
// falls back on it.
constexpr ByteCount kByteMax = ~(ByteCount{1} << 127);

// Cuts a parsed threshold down to a whole count, so 2.9 becomes 2. The literal has no exact double
// and rounds to 2^64; doubles below that fit the integer, and the rest are held at its maximum
// because converting them would be undefined.
std::uint64_t objects_threshold(double v) {
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::trunc(v));  // v is finite and not negative
}

ByteCount bytes_threshold(double v) {
  // 1.7e38 lies a little under kByteMax, so a value that gets past this test can be cast without
  // overflow.
  if (v >= 1.7e38) return kByteMax;
  return static_cast<ByteCount>(std::trunc(v));
}

std::string_view tier(const core::CategoryTotals& c) { return c.needs_judgment ? "review" : "reclaimable"; }

json warning_json(const un::CensusWarning& w, bool acked) {
  return json{{"acknowledged", acked},
              {"partial", w.incomplete},
              {"reclaimable_bytes", bytes_json(w.reclaimable_bytes)},
              {"reclaimable_objects", w.reclaimable_objects},
              {"report_only_bytes", bytes_json(w.build_cache_bytes)},
              {"review_bytes", bytes_json(w.review_bytes)},
              {"review_objects", w.review_objects}};
}

// `w` is still present once it has been acknowledged: its `acknowledged` field carries that state,
// while a null `foreign_reclaimable` means that no warning was raised.
json census_json(const un::UnmanagedCensus& c, const std::optional<un::CensusWarning>& w, bool acked) {
  json classes = json::array();
  for (const auto& row : c.summary.categories) {
    classes.push_back(json{{"bytes", bytes_json(row.bytes)},
                           {"class", std::string(core::category_word(row.category))},
                           {"eligible_bytes", bytes_json(row.eligible_bytes)},
                           {"eligible_objects", row.eligible_count},
                           {"objects", row.count},
                           {"oldest_age_seconds", row.oldest_age ? json(*row.oldest_age) : json(nullptr)},
                           {"tier", std::string(tier(row))}});
  }
  json protected_rows = json::array();
  for (const auto& b : c.summary.buckets) {
    protected_rows.push_back(
        json{{"bytes", bytes_json(b.bytes)}, {"objects", b.count}, {"reason", std::string(core::bucket_word(b.bucket))}});
  }
  return json{{"action", "scan"},
              {"bytes_approximate", bytes_approximate(c)},
              {"classes", std::move(classes)},
              {"foreign_reclaimable", w ? warning_json(*w, acked) : json(nullptr)},
              {"partial", partial(c)},
              {"protected", std::move(protected_rows)},
              {"reclaimable_bytes", bytes_json(c.summary.reclaimable_bytes)},
              {"reclaimable_objects", c.summary.reclaimable_objects},
              {"unreadable", c.failures}};
}

std::string census_text(const un::UnmanagedCensus& c) {
  std::string out = "scan\n";
  for (const auto& row : c.summary.categories) {
    out += fmt::format("{:<20} {:<12} {:>6} objects  {}  eligible {}\n", core::category_word(row.category), tier(row),
                       row.count, un::human_bytes(row.bytes), row.eligible_count);
  }
  // Looks at the categories alone, so protected rows may still follow this line.
  if (c.summary.categories.empty()) out += "nothing unowned observed\n";
  if (c.summary.reclaimable_objects != 0) {
    out += fmt::format("eligible: {} objects, {}\n", c.summary.reclaimable_objects,
                       un::human_bytes(c.summary.reclaimable_bytes));
  }
  for (const auto& b : c.summary.buckets) {
    out += fmt::format("protected: {:<26} {:>6} objects  {}\n", core::bucket_word(b.bucket), b.count,
                       un::human_bytes(b.bytes));
  }
  return out;
}

}  // namespace

int run_scan(std::span<const std::string> args) {
  std::optional<fs::path> state_dir;
  std::optional<double> ttl, warn_bytes, warn_objects;
  bool ack = false, json_flag = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string a = cli::lossy(args[i]);
    // The option name is matched on a lossy copy, but the value is a view of the raw argument, so
    // a path keeps its bytes. It is empty when the option comes last.
    const std::optional<std::string_view> value =
        i + 1 < args.size() ? std::optional<std::string_view>(args[i + 1]) : std::nullopt;
    if (a == "--ack") {
      if (ack) return usage();
      ack = true;
    } else if (a == "--json") {
      if (json_flag) return usage();
      json_flag = true;
    } else if (a == "--state-dir") {
      if (state_dir || !value || value->empty()) return usage();
      state_dir = fs::path(std::string(*value));
      ++i;
    } else if (a == "--ttl-seconds" || a == "--warn-bytes" || a == "--warn-objects") {
      // Binds to the chosen optional itself, so the set-once check sees an earlier use of the same
      // option.
      auto& slot = a == "--ttl-seconds" ? ttl : a == "--warn-bytes" ? warn_bytes : warn_objects;
      if (!args::set_once_number(slot, value)) return usage();
      ++i;
    } else {
      return usage();
    }
  }
  const fs::path dir = state_dir ? *state_dir : vorn_service::mcp::default_state_dir();
  const HostCensus host = scan_host(ttl.value_or(kDefaultTtlSeconds), dir);
  const auto& census = host.census;
  const auto warning = core::warning(census.summary,
                                     warn_bytes ? bytes_threshold(*warn_bytes) : kDefaultWarnBytes,
                                     warn_objects ? objects_threshold(*warn_objects) : kDefaultWarnObjects);
  // One clock reading serves both the check below and a record written by `--ack`.
  const double now = now_seconds();
  const bool acked = acknowledged(census, un::read_acknowledgement(dir), now);
  // Without a warning there is nothing to record, and `--ack` still succeeds. Adding `--json` only
  // drops the confirmation.
  if (ack) {
    if (warning) {
      const un::Acknowledgement record{now, warning->reclaimable_objects, warning->reclaimable_bytes};
      if (auto w = un::write_acknowledgement(dir, record); !w) {
        cli::write_err(fmt::format("scan: could not record the acknowledgement: {}\n", w.error()));
        return 1;
      }
      if (!json_flag) cli::write_err(fmt::format("scan: acknowledged {} objects\n", record.objects));
    }
    return 0;
  }
  // The JSON object carries the failures in `unreadable`, so they are not repeated on standard
  // error.
  if (json_flag) {
    cli::write_out(cli::json_line(census_json(census, warning, acked)));
    return 0;
  }
  cli::write_out(census_text(census));
  std::string failures;
  for (const auto& f : census.failures) failures += fmt::format("scan: partial: {}\n", f);
  if (!failures.empty()) cli::write_err(failures);
  if (warning && !acked) print_warning(*warning);
  return 0;
}

}  // namespace vorn_native::scan
