// The ci verbs that look at and steer the runs a daemon holds: list, show,
// logs, wait, cancel, report and retry.

#include <malloc.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "ci/verbs.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_base/terminal.hpp"
#include "vorn_service/ci/literal.hpp"

namespace vorn_native::ci {

namespace {

namespace calls = vorn_service::ci::client;
namespace reply = vorn_service::ci::reply;
namespace wire = vorn_service::ci::wire;

// Pause of `logs --follow` when a live run has nothing new.
constexpr std::chrono::milliseconds kFollowPause{500};
// A log dump decodes page after page of the same size; glibc would hand the
// freed heap top back to the system after each page and fault it in again
// for the next, which costs more than the decoding. The heap keeps this much.
constexpr int kLogHeapKeepBytes = 64 << 20;
// Characters of the commit that a list line shows.
constexpr std::size_t kListShaChars = 12;

constexpr std::array<std::string_view, 4> kListValues = {"--state-dir", "--workspace", "--state", "--limit"};
constexpr std::array<std::string_view, 1> kStateDirOnly = {"--state-dir"};
constexpr std::array<std::string_view, 5> kLogsValues = {"--state-dir", "--job", "--step", "--since-seq", "--limit"};
constexpr std::array<std::string_view, 2> kWaitValues = {"--state-dir", "--deadline-ms"};
constexpr std::array<std::string_view, 2> kReportValues = {"--state-dir", "--tail"};
constexpr std::array<std::string_view, 2> kRetryValues = {"--state-dir", "--job"};
constexpr std::array<std::string_view, 1> kJsonOnly = {"--json"};
constexpr std::array<std::string_view, 2> kLogsSwitches = {"--json", "--follow"};

std::expected<Flags, Failure> parse(std::span<const std::string> args, std::span<const std::string_view> values,
                                    std::span<const std::string_view> switches) {
  auto flags = Flags::parse(args, values, switches);
  if (!flags) return std::unexpected(Failure{flags.error(), 3});
  return std::move(*flags);
}

std::expected<std::string, Failure> one_run(const Flags& flags) {
  if (flags.positional.size() != 1) return std::unexpected(Failure{"expected exactly one RUN", 3});
  return flags.positional.front();
}

// What a verb about one run opens with, in this order: its flags, the
// session with the daemon, then its one RUN. The order decides which fault a
// command line with several shows.
struct RunVerb {
  Flags flags;
  Session session;
  std::string run;
};

std::expected<RunVerb, Failure> open_run_verb(std::span<const std::string> args,
                                              std::span<const std::string_view> values,
                                              std::span<const std::string_view> switches) {
  auto flags = parse(args, values, switches);
  if (!flags) return std::unexpected(flags.error());
  auto session = connect(*flags);
  if (!session) return std::unexpected(session.error());
  auto run = one_run(*flags);
  if (!run) return std::unexpected(run.error());
  return RunVerb{std::move(*flags), std::move(*session), std::move(*run)};
}

std::expected<std::optional<std::uint64_t>, Failure> number(const Flags& flags, std::string_view name) {
  auto n = Flags::number(flags.values, name);
  if (!n) return std::unexpected(Failure{n.error(), 3});
  return *n;
}

std::optional<std::string> optional_value(const Flags& flags, std::string_view name) {
  const auto* v = value_of(flags, name);
  return v != nullptr ? std::optional<std::string>(*v) : std::nullopt;
}

std::string padded(std::string_view word, std::size_t width) {
  std::string out(word);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string list_line(const reply::RunView& view) {
  const auto& r = view.record;
  return fmt::format("{}  {} {} {}{}  {}  {}\n", r.id, padded(wire::to_word(r.state), 8),
                     padded(r.conclusion ? wire::to_word(*r.conclusion) : "-", 10), r.sha.substr(0, kListShaChars),
                     r.dirty ? "+dirty" : "", r.workflow, r.actor);
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// The records a run counted but its log does not hold at its end (a log
// file that could not be opened, writes that failed): said on standard
// error, so that a short log is not mistaken for the whole of it.
void report_gap(std::string_view run, const reply::LogsReply& page) {
  if (page.next_seq >= page.total_records) return;
  const std::uint64_t missing = page.total_records - page.next_seq;
  (void)cli::write_err(fmt::format("vorn ci: the log of run {} lacks its last {} record{} ({} to {}): they were not stored\n",
                                   run, missing, missing == 1 ? "" : "s", page.next_seq + 1, page.total_records));
}

// Records missing between two that the log holds, said as a gap at its
// end is.
void report_missing(std::string_view run, std::uint64_t first, std::uint64_t last) {
  const std::uint64_t missing = last - first + 1;
  (void)cli::write_err(fmt::format("vorn ci: the log of run {} lacks {} record{} ({} to {}): they were not stored\n",
                                   run, missing, missing == 1 ? "" : "s", first, last));
}

}  // namespace

std::string runners_line(const reply::RunnerStatus& status) {
  return fmt::format("runners: {} running, {} queued, limit {}{}\n", status.running, status.queued, status.limit,
                     status.drained ? " (drained)" : "");
}

std::expected<int, Failure> list(std::span<const std::string> args) {
  auto flags = parse(args, kListValues, kJsonOnly);
  if (!flags) return std::unexpected(flags.error());
  std::optional<wire::RunState> state;
  if (const auto* word = value_of(*flags, "--state")) {
    auto parsed = wire::parse_run_state(*word);
    if (!parsed) return std::unexpected(Failure{parsed.error(), 3});
    state = *parsed;
  }
  std::optional<std::string> workspace;
  if (const auto* path = value_of(*flags, "--workspace")) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(*path, ec);
    if (ec) return std::unexpected(Failure{"workspace does not exist", 3});
    workspace = cli::display(canonical);
  }
  auto session = connect(*flags);
  if (!session) return std::unexpected(session.error());
  auto limit = number(*flags, "--limit");
  if (!limit) return std::unexpected(limit.error());
  auto listed = session->block(calls::ci_list(session->client, workspace, state, *limit));
  if (!listed) return std::unexpected(describe(listed.error()));
  if (flags->switches.contains("--json")) {
    if (auto printed = print_json(*listed); !printed) return std::unexpected(printed.error());
    return 0;
  }
  std::string out;
  for (const auto& view : listed->runs) out += list_line(view);
  out += runners_line(listed->runners);
  (void)cli::write_out(vorn_base::terminal::printable(out));
  return 0;
}

std::expected<int, Failure> show(std::span<const std::string> args) {
  auto verb = open_run_verb(args, kStateDirOnly, kJsonOnly);
  if (!verb) return std::unexpected(verb.error());
  auto& [flags, session, run] = *verb;
  if (auto printed = show_run(session, run, flags.switches.contains("--json")); !printed)
    return std::unexpected(printed.error());
  return 0;
}

std::expected<int, Failure> logs(std::span<const std::string> args) {
  auto flags = parse(args, kLogsValues, kLogsSwitches);
  if (!flags) return std::unexpected(flags.error());
  auto run = one_run(*flags);
  if (!run) return std::unexpected(run.error());
  const auto job = optional_value(*flags, "--job");
  const auto step = optional_value(*flags, "--step");
  auto since = number(*flags, "--since-seq");
  if (!since) return std::unexpected(since.error());
  auto limit = number(*flags, "--limit");
  if (!limit) return std::unexpected(limit.error());
  const bool json = flags->switches.contains("--json");
  const bool follow = flags->switches.contains("--follow");
  const bool one_page = *limit && !follow;
  auto session = connect(*flags);
  if (!session) return std::unexpected(session.error());
  (void)::mallopt(M_TRIM_THRESHOLD, kLogHeapKeepBytes);
  (void)::mallopt(M_TOP_PAD, kLogHeapKeepBytes);
  std::uint64_t next = since->value_or(0);
  // Unfiltered, the records come one number after the other; a number
  // passed over is a record the log lacks. A filter passes over the records
  // of the rest of the run, so there nothing can be told.
  const bool whole = !job && !step;
  std::uint64_t expected = next + 1;
  std::uint64_t printed = 0;
  // At the end of what was read: a filter that matched no record says so,
  // then a gap at the log's end is said.
  const auto report_end = [&](const reply::LogsReply& page) {
    if (!whole && printed == 0) {
      std::string filter = job ? fmt::format("--job {}", vorn_service::ci::quote_echo(*job)) : std::string();
      if (step)
        filter += (filter.empty() ? "" : " ") + fmt::format("--step {}", vorn_service::ci::quote_echo(*step));
      (void)cli::write_err(fmt::format("vorn ci: no record of run {}{} matches {}\n", *run,
                                       since->value_or(0) > 0 ? fmt::format(" after record {}", since->value_or(0)) : std::string(),
                                       filter));
    }
    report_gap(*run, page);
  };
  for (;;) {
    auto page = session->block(calls::ci_logs(session->client, *run, job, step, next, *limit, std::nullopt));
    if (!page) return std::unexpected(describe(page.error()));
    std::string out;
    for (const auto& record : page->records) {
      if (whole && record.seq > expected) {
        (void)cli::write_out(out);
        out.clear();
        report_missing(*run, expected, record.seq - 1);
      }
      expected = std::max(expected, record.seq + 1);
      // What a job wrote is shown as text: its colour stays, every other
      // control is written out visibly rather than sent to the terminal.
      if (json) out += vorn_service::ci::model::to_compact(record);
      else out += vorn_base::terminal::printable(record.text);
      out += '\n';
    }
    (void)cli::write_out(out);
    printed += page->records.size();
    // A page that brings nothing and leaves the cursor where it was would
    // be asked for again and again: whatever the daemon says, it is the end
    // of what can be read now.
    const bool stuck = page->records.empty() && page->next_seq <= next;
    const bool more = page->more && !stuck;
    next = page->next_seq;
    if (one_page) {
      if (more) (void)cli::write_err(fmt::format("more: vorn ci logs {} --since-seq {}\n", *run, next));
      else report_end(*page);
      return 0;
    }
    if (more) continue;
    if (page->done || !follow) {
      report_end(*page);
      return 0;
    }
    session->block(hosket_api::async_engine::sleep(kFollowPause));
  }
}

std::expected<int, Failure> wait(std::span<const std::string> args) {
  auto verb = open_run_verb(args, kWaitValues, kJsonOnly);
  if (!verb) return std::unexpected(verb.error());
  auto& [flags, session, run] = *verb;
  return finish(session, run, flags);
}

std::expected<int, Failure> cancel(std::span<const std::string> args) {
  auto verb = open_run_verb(args, kStateDirOnly, kJsonOnly);
  if (!verb) return std::unexpected(verb.error());
  auto& [flags, session, run] = *verb;
  auto answer = session.block(calls::ci_cancel(session.client, run));
  if (!answer) return std::unexpected(describe(answer.error()));
  if (flags.switches.contains("--json")) {
    if (auto printed = print_json(*answer); !printed) return std::unexpected(printed.error());
  } else {
    (void)cli::write_out(fmt::format("run {} {} ({})\n", answer->run, answer->cancelled ? "cancelled" : "not cancelled",
                                     wire::to_word(answer->state)));
  }
  return answer->cancelled ? 0 : 1;
}

std::expected<int, Failure> report(std::span<const std::string> args) {
  auto verb = open_run_verb(args, kReportValues, kJsonOnly);
  if (!verb) return std::unexpected(verb.error());
  auto& [flags, session, run] = *verb;
  auto tail = number(flags, "--tail");
  if (!tail) return std::unexpected(tail.error());
  auto got = session.block(calls::ci_report(session.client, run, *tail));
  if (!got) return std::unexpected(describe(got.error()));
  const int status = got->exit_code.value_or(2);
  if (flags.switches.contains("--json")) {
    if (auto printed = print_json(*got); !printed) return std::unexpected(printed.error());
    return status;
  }
  std::string out = fmt::format("run {}: {}\n", got->run,
                                got->conclusion ? wire::to_word(*got->conclusion) : "not finished");
  if (got->reason) out += fmt::format("reason: {}\n", *got->reason);
  if (const auto& failure = got->first_failure) {
    out += fmt::format("first failure: job {} step {} (exit {})\n", failure->job, failure->step.value_or("-"),
                       failure->exit_code ? std::to_string(*failure->exit_code) : "-");
    for (const auto& line : failure->tail) out += fmt::format("  | {}\n", line);
  }
  if (!got->jobs.skipped.empty()) out += fmt::format("skipped: {}\n", join(got->jobs.skipped));
  if (!got->jobs.unsupported.empty()) out += fmt::format("unsupported: {}\n", join(got->jobs.unsupported));
  for (const auto& remote : got->jobs.remote_only) out += fmt::format("remote-only: {} ({})\n", remote.job, remote.reason);
  (void)cli::write_out(vorn_base::terminal::printable(out));
  return status;
}

std::expected<int, Failure> retry(std::span<const std::string> args) {
  auto verb = open_run_verb(args, kRetryValues, kJsonOnly);
  if (!verb) return std::unexpected(verb.error());
  auto& [flags, session, run] = *verb;
  auto queued = session.block(calls::ci_retry(session.client, run, optional_value(flags, "--job")));
  if (!queued) return std::unexpected(describe(queued.error()));
  if (flags.switches.contains("--json")) {
    if (auto printed = print_json(*queued); !printed) return std::unexpected(printed.error());
  } else {
    (void)cli::write_out(fmt::format("run {} queued\n", queued->run));
  }
  return 0;
}

}  // namespace vorn_native::ci
