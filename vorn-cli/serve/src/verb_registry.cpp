/*
 * Runs two groups of `registry` verbs: page verbs that fetch one page through the daemon, and the
 * import and reconcile verbs, which open registry files under the given directories without a
 * daemon call. The offline verbs share `read_offline_options` and go on only when the required
 * directories and confirming flags are there. Failures in both groups end in `refuse`, with status
 * 1. Malformed options give the usage text for a page verb but the fixed refusal for an offline
 * verb. Successful results are JSON in either group, so `--json` matters only to the form of a
 * failure.
 */
#include "verb_registry.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "args.hpp"
#include "cli_util.hpp"
#include "daemon_call.hpp"
#include "hosket_api/platform/fs.hpp"
#include "registry_v4_docker.hpp"
#include "usage.hpp"
#include "vorn_registry/import.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/python_v4.hpp"
#include "vorn_service/state_dir.hpp"

namespace vorn_native::registry {

namespace {

namespace fs = std::filesystem;
namespace pfs = hosket_api::platform::fs;
namespace v4 = vorn_service::python_v4;
using nlohmann::json;
using vorn_service::client::Client;

// A time as a JSON number; NaN and the infinities have no JSON form.
json seconds_json(double t) { return std::isfinite(t) ? json(t) : json(nullptr); }

json next_json(const std::optional<std::uint64_t>& next) { return next ? json(*next) : json(nullptr); }

// ---- the page verbs ----------------------------------------------------------

int run_page(std::string_view subverb, std::span<const std::string> rest) {
  const auto parsed = parse_registry_arguments(rest);
  if (!parsed) return usage();
  json out;
  // `run_registry` lets just two names through, so the other branch can only be
  // `setup-ensure-events`. A new page verb needs a branch of its own here, or it would be served
  // the events.
  if (subverb == "resources") {
    auto page = cli::call_daemon(parsed->state_dir,
                                 [&](const Client& c) { return c.registry_resources(parsed->after, parsed->limit); });
    if (!page) return registry_failure(parsed->json, subverb);
    json records = json::array();
    for (const auto& r : page->records) {
      records.push_back(json{{"created_at", seconds_json(r.created_at)},
                             {"generation", r.generation},
                             {"id", r.id},
                             {"kind", r.kind},
                             {"last_used", seconds_json(r.last_used)},
                             {"name", r.name},
                             {"retention", r.retention},
                             {"stack", r.stack},
                             {"state", r.state}});
    }
    out = json{{"action", "registry_resources"}, {"next", next_json(page->next)}, {"records", std::move(records)}};
  } else {
    auto page = cli::call_daemon(parsed->state_dir,
                                 [&](const Client& c) { return c.setup_ensure_events(parsed->after, parsed->limit); });
    if (!page) return registry_failure(parsed->json, subverb);
    json records = json::array();
    for (const auto& e : page->events) {
      records.push_back(
          json{{"at", seconds_json(e.at)}, {"cursor", e.cursor}, {"detail", e.detail}, {"kind", e.kind}});
    }
    out = json{{"action", "setup_ensure_events"}, {"next", next_json(page->next)}, {"records", std::move(records)}};
  }
  cli::write_out(cli::json_line(out));
  return 0;
}

// ---- import-v4 and reconcile-v4 ------------------------------------------------

// Both offline verbs refuse every fault with one fixed line; the cause is
// never printed.
int refuse(bool as_json, std::string_view action, std::string_view subverb, std::string_view error) {
  // The JSON refusal goes to stdout and the text one to stderr, with status 1 for both.
  if (as_json) cli::write_out(cli::json_line(json{{"action", action}, {"error", error}}));
  else cli::write_err(fmt::format("vorn registry {}: {}\n", subverb, error));
  return 1;
}

int registry_import_failure(bool as_json) { return refuse(as_json, "registry_import_v4", "import-v4", "cutover refused"); }
int registry_reconcile_failure(bool as_json) {
  return refuse(as_json, "registry_reconcile_v4", "reconcile-v4", "reconciliation refused");
}

// The offline verbs' options, read in order: `json` already holds the flag
// when a later word is refused, so the refusal takes the form asked for so far.
struct OfflineOptions {
  // Empty means not given, which is how a repeated option is detected. The reader does not insist
  // on either directory; its callers do.
  std::optional<fs::path> legacy_state_dir, state_dir;
  bool yes = false, apply = false, json = false;
};

// The two switches decide which words exist: import accepts `--legacy-state-dir` but not
// `--apply`, reconcile the reverse. On false, `o` keeps what was read before the bad word, so
// `--json --bogus` is refused in JSON and `--bogus --json` in text.
bool read_offline_options(std::span<const std::string> args, bool with_legacy, bool with_apply, OfflineOptions& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string word = cli::lossy(args[i]);
    const bool has_value = i + 1 < args.size();
    if (word == "--json" || word == "--yes" || (with_apply && word == "--apply")) {
      bool& flag = word == "--json" ? o.json : word == "--yes" ? o.yes : o.apply;
      if (flag) return false;
      flag = true;
    } else if (word == "--state-dir" || (with_legacy && word == "--legacy-state-dir")) {
      auto& slot = word == "--state-dir" ? o.state_dir : o.legacy_state_dir;
      if (slot || !has_value || args[i + 1].empty()) return false;
      // Takes the raw argument, not its `cli::lossy` form, so the path is used as it was given.
      // The increment steps over the value, which would otherwise be read as an option.
      slot = fs::path(args[++i]);
    } else {
      return false;
    }
  }
  return true;
}

// Turns a failed lookup into an empty value, since the target directory may not exist yet. An
// empty optional never equals a real identity, so a missing target passes the first comparison in
// `run_import`.
std::optional<pfs::FileIdentity> identity_if_any(const fs::path& p) {
  auto id = pfs::path_identity(p);
  if (!id) return std::nullopt;
  return *id;
}

// Every gate must pass before the import starts, and each failure gives the same refusal. The
// target directory is made only after the legacy one has passed its checks, so a rejected legacy
// directory does not leave a new target behind.
int run_import(std::span<const std::string> args) {
  OfflineOptions o;
  if (!read_offline_options(args, true, false, o) || !o.legacy_state_dir || !o.state_dir || !o.yes)
    return registry_import_failure(o.json);
  const fs::path& legacy = *o.legacy_state_dir;
  const fs::path& target = *o.state_dir;
  const auto legacy_id = pfs::path_identity(legacy);  // a missing directory is an error too
  if (!legacy_id) return registry_import_failure(o.json);
  // Compares file identities, not path text, so another spelling of the legacy directory or a link
  // to it is caught as well.
  if (identity_if_any(target) == *legacy_id) return registry_import_failure(o.json);
  // Two answers are needed: the outer one says that the check could be carried out, the inner one
  // that the directory is private to its owner.
  const auto private_legacy = pfs::owner_private_directory(legacy);
  if (!private_legacy || !*private_legacy) return registry_import_failure(o.json);
  if (!pfs::ensure_owner_private_directory(target)) return registry_import_failure(o.json);
  // Made just now, it could still be the legacy directory through a link
  // created in between.
  if (identity_if_any(target) == *legacy_id) return registry_import_failure(o.json);
  const std::string registry_file(vorn_service::kRegistryFileName);
  auto report = vorn_registry::import::import_python_v4_inner(legacy, legacy / registry_file, target / registry_file);
  if (!report) return registry_import_failure(o.json);
  // Starts as an object so that a report without tables prints `{}` and not null.
  json counts = json::object();
  for (const auto& [table, rows] : report->table_counts) counts[table] = rows;
  cli::write_out(cli::json_line(json{{"action", "registry_import_v4"},
                                     {"reconciliation_required", report->reconciliation_required},
                                     {"registry_id", report->registry_id},
                                     {"source_preserved", true},
                                     {"table_counts", std::move(counts)}}));
  return 0;
}

// A missing mode gives the usage text, while an unknown mode falls through to the refusal below.
int run_reconcile(std::span<const std::string> args) {
  if (args.empty()) return usage();
  const std::string& mode = args[0];
  OfflineOptions o;
  if (!read_offline_options(args.subspan(1), false, true, o) || !o.state_dir) return registry_reconcile_failure(o.json);
  // The mode word and the flags must agree. `apply --apply --yes` applies and a bare `preview`
  // previews; `apply --yes` and `preview --yes` match neither and are refused.
  const bool apply = mode == "apply" && o.apply && o.yes;
  const bool preview = mode == "preview" && !o.apply && !o.yes;
  if (!apply && !preview) return registry_reconcile_failure(o.json);
  OfflinePythonV4Docker docker;
  const fs::path registry_file = *o.state_dir / std::string(vorn_service::kRegistryFileName);
  // One of the two branches below always replaces this starting error. If it were ever left in
  // place, it would lead to the refusal and not to a false success.
  std::expected<v4::PythonV4ReconciliationReport, vorn_service::Error> report =
      std::unexpected(vorn_service::Error::protocol("not run"));
  if (apply) {
    // The library gets the time as fractional seconds since the epoch, so 1500 ms becomes 1.5. A
    // clock set before the epoch is refused here, before the registry is opened.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return registry_reconcile_failure(o.json);
    report = v4::apply_python_v4_reconciliation(registry_file, docker,
                                                std::chrono::duration<double>(since_epoch).count());
  } else {
    report = v4::preview_python_v4_reconciliation(registry_file, docker);
  }
  if (!report) return registry_reconcile_failure(o.json);
  const bool cleared = apply && report->refusals.empty();
  cli::write_out(cli::json_line(json{
      {"action", apply ? "registry_reconcile_v4_apply" : "registry_reconcile_v4_preview"},
      {"preview_only", !apply},
      {"reconciliation_cleared", cleared},
      {"refusals", report->refusals},
      {"verified", report->verified}}));
  // A preview returns 0 even when it lists refusals. An apply with any refusal still prints its
  // whole report, then returns 1.
  return apply && !cleared ? 1 : 0;
}

}  // namespace

// Requires `--state-dir` and takes each option at most once. Without `--after` the page starts
// from 0, and without `--limit` it asks for `kMaxPageLimit` records.
std::optional<PageArguments> parse_registry_arguments(std::span<const std::string> args) {
  std::optional<fs::path> state_dir;
  std::optional<std::uint64_t> after, limit;
  bool json_flag = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string word = cli::lossy(args[i]);
    // Empty at the last word. `--json` is handled before this is tested and may therefore come
    // last; any other word without a follower is refused.
    const std::optional<std::string_view> value =
        i + 1 < args.size() ? std::optional<std::string_view>(args[i + 1]) : std::nullopt;
    if (word == "--json") {
      if (json_flag) return std::nullopt;
      json_flag = true;
      continue;
    }
    if (!value) return std::nullopt;
    if (word == "--state-dir") {
      if (state_dir || value->empty()) return std::nullopt;
      state_dir = fs::path(std::string(*value));
    } else if (word == "--after" || word == "--limit") {
      auto& slot = word == "--after" ? after : limit;
      if (slot) return std::nullopt;
      slot = args::parse_u64(*value);
      if (!slot) return std::nullopt;
    } else {
      return std::nullopt;
    }
    ++i;
  }
  if (!state_dir) return std::nullopt;
  // The range is checked while the limit is still 64 bits wide. Narrowed first, 4294967297 would
  // wrap to 1 and be accepted.
  if (limit && (*limit < 1 || *limit > kMaxPageLimit)) return std::nullopt;
  return PageArguments{*state_dir, after.value_or(0), limit ? static_cast<std::uint32_t>(*limit) : kMaxPageLimit,
                       json_flag};
}

// Builds the action from the verb, so `resources` fails as `registry_resources`, the same action
// its success prints.
int registry_failure(bool json_flag, std::string_view subverb) {
  return refuse(json_flag, fmt::format("registry_{}", subverb), subverb, "daemon unavailable or request failed");
}

int run_registry(std::span<const std::string> args) {
  if (args.empty()) return usage();
  if (args[0] == "import-v4") return run_import(args.subspan(1));
  if (args[0] == "reconcile-v4") return run_reconcile(args.subspan(1));
  // Kept in a local string because `run_page` receives only a view of it, which must stay valid
  // for the whole call.
  const std::string subverb = cli::lossy(args[0]);
  if (subverb == "resources" || subverb == "setup-ensure-events") return run_page(subverb, args.subspan(1));
  return usage();
}

}  // namespace vorn_native::registry
