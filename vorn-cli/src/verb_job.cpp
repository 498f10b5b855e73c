/*
 * Turns one `job` command line into one daemon request and prints the answer. The first word picks
 * the sub-verb, a single parser reads the options of all three, and the run functions make the
 * call through cli::call_daemon. A bad command line ends in the usage text before any daemon is
 * contacted. A failed call gets its wording from failure_text and is printed by job_failure, which
 * gives status 1.
 */
#include "verb_job.hpp"

#include <fmt/format.h>

#include "args.hpp"
#include "cli_util.hpp"
#include "daemon_call.hpp"
#include "usage.hpp"
#include "vorn_base/terminal.hpp"
#include "vorn_service/client.hpp"

namespace vorn_native::job {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorn_service::client::Client;

// Keeps the shared options in `base`, so one parser can serve every sub-verb; status and cancel
// take `base` and drop the rest.
struct LogsArguments {
  BaseArguments base;
  std::uint64_t after = 0;
  std::uint32_t limit = kDefaultLogLimit;
};

// Parses the options of every sub-verb; `logs` also accepts --after and
// --limit.
std::optional<LogsArguments> parse(std::span<const std::string> args, bool logs) {
  // Optionals record whether an option was seen, which is how a repeated one is told from the
  // first.
  std::optional<fs::path> state_dir;
  std::optional<std::uint64_t> job_id, after, limit;
  bool json_flag = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string a = cli::lossy(args[i]);
    const bool has_value = i + 1 < args.size();
    if (a == "--json") {
      if (json_flag) return std::nullopt;
      json_flag = true;
    } else if (a == "--state-dir") {
      if (state_dir || !has_value || args[i + 1].empty()) return std::nullopt;
      // The next word is the value whatever it looks like, and ++i keeps the loop from reading it
      // again as an option: `--state-dir --json` names a directory called `--json`.
      state_dir = fs::path(args[++i]);
    } else if (a == "--job-id" || (logs && (a == "--after" || a == "--limit"))) {
      // `slot` refers to the variable this option fills, so the three numbers share one duplicate,
      // missing-value and parse check. The two paging options get here for `logs` alone; elsewhere
      // they fall through to the unknown-option branch.
      auto& slot = a == "--job-id" ? job_id : a == "--after" ? after : limit;
      if (slot || !has_value) return std::nullopt;
      const auto v = args::parse_u64(args[++i]);
      if (!v) return std::nullopt;
      slot = *v;
    } else {
      return std::nullopt;
    }
  }
  if (!state_dir || !job_id || *job_id == 0) return std::nullopt;
  // The limit is checked as 64 bits before it is narrowed to 32. In the other order 4294967297
  // would become 1 and pass.
  if (limit && (*limit < 1 || *limit > kMaxLogLimit)) return std::nullopt;
  LogsArguments out{{*state_dir, *job_id, json_flag}, after.value_or(0),
                    static_cast<std::uint32_t>(limit.value_or(kDefaultLogLimit))};
  return out;
}

// What the daemon or the exchange said. The daemon's refusal of a job
// request carries no text of its own: it knows no such job (or, for a
// cancel, none that has not ended), which is said in its place.
std::string refusal_text(const vorn_service::Error& error, std::string_view sub_verb, std::uint64_t job_id) {
  if (error.is_protocol("daemon error"))
    return sub_verb == "cancel" ? fmt::format("the daemon knows no job {} that has not ended (daemon error)", job_id)
                                : fmt::format("the daemon knows no job {} (daemon error)", job_id);
  return error.display();
}

// The failure's text of one call of the sub-verb: why no runtime could be
// built, or what the daemon refused.
std::string failure_text(const cli::DaemonCallFailure& failure, std::string_view sub_verb, std::uint64_t job_id) {
  if (const auto* error = std::get_if<vorn_service::Error>(&failure)) return refusal_text(*error, sub_verb, job_id);
  return std::get<std::string>(failure);
}

int run_status(const BaseArguments& a) {
  auto r = cli::call_daemon(a.state_dir, [&](const Client& c) { return c.job_status(a.job_id); });
  if (!r) return job_failure("status", a.json, failure_text(r.error(), "status", a.job_id));
  if (a.json) {
    // `error` is written as null when the job has none, so the object's keys do not vary.
    json job{{"error", r->error ? json(*r->error) : json(nullptr)}, {"id", r->id}, {"state", r->state}};
    cli::write_out(cli::json_line(json{{"action", "job_status"}, {"job", std::move(job)}}));
    return 0;
  }
  std::string text = fmt::format("job status\njob_id: {}\nstate: {}\n", r->id, r->state);
  if (r->error) text += fmt::format("error: {}\n", *r->error);
  cli::write_out(vorn_base::terminal::printable(text));
  return 0;
}

int run_logs(const LogsArguments& a) {
  auto r = cli::call_daemon(
      a.base.state_dir, [&](const Client& c) { return c.job_logs(a.base.job_id, a.after, a.limit); });
  if (!r) return job_failure("logs", a.base.json, failure_text(r.error(), "logs", a.base.job_id));
  if (a.base.json) {
    // Made an array from the start, so a page without records prints `[]`; a default json value
    // would print null.
    json records = json::array();
    for (const auto& rec : r->records) records.push_back(json{{"cursor", rec.cursor}, {"line", rec.line}});
    cli::write_out(cli::json_line(json{{"action", "job_logs"},
                                       {"gap", r->gap},
                                       {"job_id", a.base.job_id},
                                       {"next", r->next},
                                       {"records", std::move(records)},
                                       {"retained_from", r->retained_from}}));
    return 0;
  }
  std::string text = fmt::format("job logs\njob_id: {}\nretained_from: {}\nnext: {}\ngap: {}\n", a.base.job_id,
                                 r->retained_from, r->next, r->gap ? "true" : "false");
  // A job's lines are shown as text: colour stays, every other control is
  // written out visibly rather than sent to the terminal.
  for (const auto& rec : r->records)
    text += fmt::format("{}: {}\n", rec.cursor, vorn_base::terminal::printable(rec.line));
  cli::write_out(text);
  return 0;
}

int run_cancel(const BaseArguments& a) {
  auto r = cli::call_daemon(a.state_dir, [&](const Client& c) { return c.cancel_job(a.job_id); });
  if (!r) return job_failure("cancel", a.json, failure_text(r.error(), "cancel", a.job_id));
  if (a.json) {
    // `cancelled` says that the request succeeded; the job's state is not read back here.
    cli::write_out(cli::json_line(json{{"action", "job_cancel"}, {"cancelled", true}, {"job_id", a.job_id}}));
    return 0;
  }
  cli::write_out(fmt::format("job cancelled\njob_id: {}\n", a.job_id));
  return 0;
}

}  // namespace

std::optional<BaseArguments> parse_job_base_arguments(std::span<const std::string> args) {
  auto p = parse(args, false);
  if (!p) return std::nullopt;
  return p->base;
}

// Every form gives status 1, so the run functions return this result directly. The JSON form keeps
// to a fixed text, and `detail` reaches standard error in text mode alone.
int job_failure(std::string_view sub_verb, bool json_flag, std::string_view detail) {
  if (json_flag) {
    cli::write_out(cli::json_line(json{{"action", fmt::format("job_{}", sub_verb)}, {"error", "request failed"}}));
  } else if (detail.empty()) {
    cli::write_err(fmt::format("vorn job {}: request failed\n", sub_verb));
  } else {
    cli::write_err(fmt::format("vorn job {}: request failed: {}\n", sub_verb, detail));
  }
  return 1;
}

int run_job(std::span<const std::string> args) {
  if (args.empty()) return usage();
  const std::string sub = cli::lossy(args[0]);
  const auto rest = args.subspan(1);
  // These two parse with the `logs` options switched off, so `status --limit 5` is a usage error.
  if (sub == "status" || sub == "cancel") {
    const auto a = parse_job_base_arguments(rest);
    if (!a) return usage();
    return sub == "status" ? run_status(*a) : run_cancel(*a);
  }
  if (sub == "logs") {
    const auto a = parse(rest, true);
    if (!a) return usage();
    return run_logs(*a);
  }
  return usage();
}

}  // namespace vorn_native::job
