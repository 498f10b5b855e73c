/*
 * Hands the word after `gc` to one of three forms, each of which checks its options, gets one
 * result and prints it. The two setup-container forms and the unmanaged removal send their request
 * through `cli::call_daemon`, while the unmanaged preview scans the host and plans in this
 * process. Rejected options return `usage()`, a failed request returns 1, and an unmanaged removal
 * without `--yes` returns 2. The setup-container forms print JSON on success whether or not
 * `--json` was given; there the flag only reaches `gc_failure`.
 */
#include "verb_gc.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "args.hpp"
#include "census_check.hpp"
#include "cli_util.hpp"
#include "daemon_call.hpp"
#include "usage.hpp"
#include "vorn_core/unmanaged.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/mcp/state_dir.hpp"
#include "vorn_service/unmanaged.hpp"

namespace vorn_native::gc {

namespace {

namespace fs = std::filesystem;
namespace core = vorn_core::unmanaged;
using nlohmann::json;
using vorn_service::client::Client;
using scan::bytes_json;
using vorn_service::unmanaged::human_bytes;

// ---- setup-container collection ------------------------------------------------

int run_preview(std::span<const std::string> args) {
  const auto parsed = parse_gc_preview_arguments(args);
  if (!parsed) return usage();
  auto page = cli::call_daemon(parsed->state_dir, [&](const Client& c) {
    return c.setup_gc_preview(fs::path(parsed->workspace), parsed->after, parsed->limit);
  });
  if (!page) return gc_failure(parsed->json);
  json candidates = json::array();
  for (const auto& c : page->candidates) {
    candidates.push_back(json{
        {"generation", c.generation}, {"id", c.id}, {"name", c.name}, {"reason", c.reason}, {"token", c.token}});
  }
  // `next` is null when the daemon reports no further page. Each candidate carries its own token
  // because `gc apply` removes one candidate per run.
  cli::write_out(cli::json_line(json{{"action", "gc_preview"},
                                     {"candidates", std::move(candidates)},
                                     {"counts", json{{"excluded_unmanaged", page->excluded_unmanaged},
                                                     {"protected_ambiguous_use", page->protected_ambiguous_use},
                                                     {"protected_lease", page->protected_lease},
                                                     {"protected_not_retired", page->protected_not_retired},
                                                     {"protected_session", page->protected_session}}},
                                     {"next", page->next ? json(*page->next) : json(nullptr)},
                                     {"preview_only", true}}));
  return 0;
}

// Sends a single candidate, so clearing a page of the preview takes one run for each entry.
int run_apply(std::span<const std::string> args) {
  const auto parsed = parse_gc_apply_arguments(args);
  if (!parsed) return usage();
  auto applied = cli::call_daemon(parsed->state_dir, [&](const Client& c) {
    return c.setup_gc_apply(fs::path(parsed->workspace), parsed->candidate, true);
  });
  if (!applied) return gc_failure(parsed->json);
  cli::write_out(cli::json_line(json{{"action", "gc_apply"},
                                     {"reconciled_missing", applied->reconciled_missing},
                                     {"removed", applied->removed}}));
  return 0;
}

// ---- unmanaged objects -----------------------------------------------------------

std::string_view class_name(core::CensusCategory c) { return core::category_word(c); }

// Shared by the candidates and the review items so that both lists have the same shape; with no
// rows it gives `[]`, not null.
json rows_json(const std::vector<core::PlanCandidate>& rows) {
  json out = json::array();
  for (const auto& r : rows)
    out.push_back(json{{"bytes", bytes_json(r.size)}, {"class", std::string(class_name(r.category))}, {"id", r.id}});
  return out;
}

// Scans, plans and prints without removing anything. The registry id handed to the plan comes from
// the same scan as the artifacts, so the two describe one moment.
int unmanaged_preview(const fs::path& state_dir, double ttl, const std::vector<std::string>& include, bool as_json) {
  const scan::HostCensus host = scan::scan_host(ttl, state_dir);
  const auto& census = host.census;
  // Either sign of a partial census is enough to stop. When only `incomplete` is set there are no
  // "partial" lines, just the closing note. The notes go to stderr even with `--json`, so a script
  // sees empty stdout and status 1.
  if (!census.failures.empty() || census.summary.incomplete) {
    // An unreadable census is never a reason to propose a removal.
    std::string notes;
    for (const auto& f : census.failures) notes += fmt::format("gc --unmanaged: partial: {}\n", f);
    notes += "gc --unmanaged: the census was incomplete, so nothing is proposed\n";
    cli::write_err(notes);
    return 1;
  }
  const core::Plan plan = core::plan(census.artifacts, host.registry_id, include, ttl);
  if (as_json) {
    json report_only = json::array();
    // Build cache rows hold a count per class and no ids, so they are kept apart from the
    // candidates and never enter the "would remove" line.
    for (const auto& row : plan.build_cache) {
      report_only.push_back(json{{"bytes", bytes_json(row.bytes)},
                                 {"class", std::string(class_name(row.category))},
                                 {"objects", row.count},
                                 {"reason", "no per-object removal"}});
    }
    cli::write_out(cli::json_line(json{{"action", "gc_unmanaged_preview"},
                                       {"apply_available", true},
                                       {"bytes", bytes_json(plan.total_bytes)},
                                       {"candidates", rows_json(plan.candidates)},
                                       {"preview_only", true},
                                       {"report_only", std::move(report_only)},
                                       {"review", rows_json(plan.review_items)}}));
    return 0;
  }
  std::string out = "gc --unmanaged (preview)\n";
  if (plan.candidates.empty()) {
    out += "nothing eligible for removal\n";
  } else {
    // The class is padded to 18 columns and the size right-aligned in 10, so an 8-letter class
    // gets 10 spaces after it. Longer values shift the row; they are not cut.
    for (const auto& c : plan.candidates)
      out += fmt::format("{:<18} {:>10}  {}\n", class_name(c.category), human_bytes(c.size), c.id);
    out += fmt::format("would remove {} objects, {}\n", plan.candidates.size(), human_bytes(plan.total_bytes));
  }
  for (const auto& row : plan.build_cache) {
    out += fmt::format("report only: {:<18} {} objects, {} \u2014 no per-object removal\n", class_name(row.category),
                       row.count, human_bytes(row.bytes));
  }
  // The text form gives only the number of review items. Their ids, which `--include` needs,
  // appear in the `review` array of the JSON form.
  if (!plan.review_items.empty()) {
    out += fmt::format("review: {} objects await judgment; opt one in with --include <id>\n",
                       plan.review_items.size());
  }
  cli::write_out(out);
  return 0;
}

// The TTL the daemon is sent: whole seconds, fraction dropped, clamped to
// the unsigned 64-bit range; 0 asks for the daemon's default.
std::uint64_t whole_seconds(const std::optional<double>& ttl) {
  // The negated comparison also catches NaN, for which `> 0` is false, so absent, zero, negative
  // and NaN all give 0.
  if (!ttl || !(*ttl > 0)) return 0;
  // As a double this literal rounds up to 2^64, so the test stops each value, infinity included,
  // that the cast below could not represent; such a cast would be undefined behaviour. Below it,
  // 90.9 becomes 90.
  if (*ttl >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::trunc(*ttl));
}

// Takes `include` by value because the callback moves it into the request. The callback must
// therefore run at most once: a second run could send an emptied list.
int unmanaged_apply(const fs::path& state_dir, const std::optional<double>& ttl, std::vector<std::string> include,
                    bool as_json) {
  const auto failed = [] {
    cli::write_err("vorn gc --unmanaged --apply: daemon unavailable or request failed\n");
    return 1;
  };
  auto summary = cli::call_daemon(state_dir, [&](const Client& c) {
    return c.unmanaged_gc_apply(std::move(include), whole_seconds(ttl), true);
  });
  if (!summary) return failed();
  if (as_json) {
    cli::write_out(cli::json_line(json{{"action", "gc_unmanaged_apply"},
                                       {"failed", summary->failed},
                                       {"failures", summary->failures},
                                       {"planned", summary->planned},
                                       {"refused", summary->refused ? json(*summary->refused) : json(nullptr)},
                                       {"removed", summary->removed},
                                       {"removed_bytes", bytes_json(summary->removed_bytes)}}));
  } else {
    std::string out = fmt::format("gc --unmanaged --apply\nplanned: {}\nremoved: {} objects, {}\n", summary->planned,
                                  summary->removed, human_bytes(summary->removed_bytes));
    for (const auto& f : summary->failures) out += fmt::format("failed:  {}\n", f);
    cli::write_out(out);
  }
  // The refusal follows the summary, so both are printed. It alone turns a completed request into
  // status 1: entries in `failures` leave the status at 0, and a script has to read `failed` to
  // notice them.
  if (summary->refused) {
    cli::write_err(fmt::format("gc --unmanaged: {}\n", *summary->refused));
    return 1;
  }
  return 0;
}

// Settles all argument checks before either path starts, so a bad word, TTL or id causes no scan
// and no daemon request.
int run_unmanaged(std::span<const std::string> args) {
  Words w;
  if (!read_words(args, {"--state-dir", "--ttl-seconds", "--include", "--apply", "--yes", "--json"}, w))
    return usage();
  if (w.state_dir && w.state_dir->empty()) return usage();
  std::optional<double> ttl;
  // `ttl` stays empty when the option is absent, which lets the two paths below choose their own
  // default.
  if (w.ttl && !args::set_once_number(ttl, std::string_view(*w.ttl))) return usage();
  for (const auto& id : w.include)
    if (id.empty() || !args::is_utf8(id)) return usage();
  // Comes after the syntax checks, so a malformed command gets the usage text and only a
  // well-formed one is asked for `--yes`.
  if (w.apply && !w.yes) {
    cli::write_err("vorn gc --unmanaged --apply: pass --yes to confirm the removal\n");
    return 2;
  }
  const fs::path state_dir = w.state_dir ? fs::path(*w.state_dir) : vorn_service::mcp::default_state_dir();
  // The removal passes the optional TTL on, and an absent one reaches the daemon as 0. The preview
  // has no daemon to ask and fills in `scan::kDefaultTtlSeconds` itself.
  if (w.apply) return unmanaged_apply(state_dir, ttl, std::move(w.include), w.json);
  return unmanaged_preview(state_dir, ttl.value_or(scan::kDefaultTtlSeconds), w.include, w.json);
}

}  // namespace

// The form must be the first word: `gc --json --unmanaged` ends in the usage text, since the
// options are only read after the form is chosen.
int run_gc(std::span<const std::string> args) {
  if (args.empty()) return usage();
  const std::string& form = args[0];
  if (form == "preview") return run_preview(args.subspan(1));
  if (form == "apply") return run_apply(args.subspan(1));
  if (form == "--unmanaged") return run_unmanaged(args.subspan(1));
  return usage();
}

}  // namespace vorn_native::gc
