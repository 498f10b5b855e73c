/*
 * Follows one daemon job from the client side until it ends, copying its log to the standard
 * streams. Each round reads the job's status, drains the log from a shared cursor, then pauses
 * while listening for Ctrl-C. An interrupt or a failed write asks the daemon to cancel, but
 * following goes on until the daemon reports an end state. The text helpers choose a stream for
 * each line and turn the job's error text into an exit status.
 */
#include "follow.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli_util.hpp"
#include "vorn_base/terminal.hpp"

namespace vorn_native::run {

namespace {

namespace fs = std::filesystem;
namespace ae = hosket_api::async_engine;
using vorn_service::client::Client;
using vorn_service::client::JobLogPage;
using vorn_service::client::JobStatus;

constexpr std::string_view kStdoutPrefix = "[stdout] ";
constexpr std::string_view kStderrPrefix = "[stderr] ";

constexpr std::string_view kTaskStartMarkers[] = {"[manifest-app-task] running declared task ",
                                                  "[manifest-guest-app-task] running declared task "};

struct Follow {
  ae::Runtime& runtime;
  const Client& client;
  std::uint64_t job_id;
  bool passthrough;
  bool from_task_start;
  // Where the next page starts. It moves only after a page's records have been written, so a page
  // fetched without that step is read again.
  std::uint64_t cursor = 0;
  bool queued_shown = false;
  bool cancel_requested = false;
  // Set by route_line through a reference and not reset, so it has to live as long as the whole
  // follow.
  bool task_running = false;

  std::string lost(const vorn_service::Error& e) const {
    return fmt::format("lost contact with the vorn daemon: {}", e.display());
  }

  void request_cancel() {
    if (cancel_requested) return;
    // Set before the call, whose result is ignored: a cancel that fails is not sent again, and a
    // later Ctrl-C or failed write does nothing more.
    cancel_requested = true;
    (void)runtime.block_on(client.cancel_job(job_id));
  }

  // One log line; the stream's lock is held for the whole line, and a failed
  // write (a closed pipe among them) asks for one cancel and is otherwise dropped.
  void write_line(std::string_view line) {
    const RoutedLine routed = route_line(line, passthrough, from_task_start, task_running);
    const bool ok = routed.stream == RoutedLine::Stream::Out ? cli::write_out(routed.text) : cli::write_err(routed.text);
    if (!ok) {
      // The stdio error mark stays set until cleared; clearing it lets later lines be tried afresh
      // while the cancelled job winds down.
      std::clearerr(stdout);
      std::clearerr(stderr);
      request_cancel();
    }
  }

  std::expected<JobLogPage, std::string> page() {
    auto p = runtime.block_on(client.job_logs(job_id, cursor, kFollowPageLimit));
    if (!p) return std::unexpected(lost(p.error()));
    return std::move(*p);
  }

  std::expected<void, std::string> drain() {
    while (true) {
      auto p = page();
      if (!p) return std::unexpected(p.error());
      // With the cursor at 100 and the oldest kept line at 120, 20 lines are reported lost. The
      // comparison keeps the unsigned subtraction from wrapping; 0 selects the notice without a
      // count.
      if (p->gap) write_line_err(dropped_notice(p->retained_from > cursor ? p->retained_from - cursor : 0));
      for (const auto& r : p->records) write_line(r.line);
      cursor = p->next;
      if (p->records.empty()) return {};
    }
  }

  void write_line_err(std::string_view text) {
    if (!cli::write_err(text)) {
      std::clearerr(stderr);
      request_cancel();
    }
  }
};

}  // namespace

bool is_terminal_state(std::string_view state) {
  return state == "Failed" || state == "Succeeded" || state == "Cancelled" || state == "Superseded";
}

RoutedLine route_line(std::string_view line, bool passthrough, bool from_task_start, bool& task_running) {
  using Stream = RoutedLine::Stream;
  // Prefixed lines return before the marker check, so a task that prints marker text itself cannot
  // switch task_running on. The rest of the line goes out with no line feed added, unlike the
  // daemon's own lines below.
  if (line.starts_with(kStdoutPrefix))
    return {passthrough && (task_running || !from_task_start) ? Stream::Out : Stream::Err,
            std::string(line.substr(kStdoutPrefix.size()))};
  if (line.starts_with(kStderrPrefix)) return {Stream::Err, std::string(line.substr(kStderrPrefix.size()))};
  for (const auto marker : kTaskStartMarkers)
    if (line.starts_with(marker)) task_running = true;
  // The daemon's own lines (a job's names and messages among them) are shown
  // as text; the task's own output above passes as the task wrote it.
  std::string whole = vorn_base::terminal::printable(line);
  whole += '\n';
  return {Stream::Err, std::move(whole)};
}

std::expected<JobStatus, std::string> follow_job(ae::Runtime& runtime, const Client& client, const fs::path& state_dir,
                                                 std::uint64_t job_id, bool passthrough, bool from_task_start) {
  // Obtained before the first daemon call, so a follow that could not react to Ctrl-C fails at
  // once.
  auto signal = runtime.interrupt_signal();
  if (!signal) return std::unexpected(std::string("cannot observe Ctrl-C"));
  Follow f{runtime, client, job_id, passthrough, from_task_start};
  while (true) {
    auto status = runtime.block_on(client.job_status(job_id));
    if (!status) return std::unexpected(f.lost(status.error()));
    if (status->state == "Queued" && !f.queued_shown) {
      f.queued_shown = true;
      f.write_line_err(fmt::format(
          "vorn run: job {0} is queued behind other jobs on the daemon for {1}; it starts when they finish\n", job_id,
          cli::display(state_dir)));
    }
    if (auto d = f.drain(); !d) return std::unexpected(d.error());
    if (is_terminal_state(status->state)) {
      // The terminal state was read before the last drain; an empty page
      // after a second read proves that every line logged before the end
      // has been written.
      auto final_status = runtime.block_on(client.job_status(job_id));
      if (!final_status) return std::unexpected(f.lost(final_status.error()));
      // Records found here are not written and the cursor stays put; the next round's drain
      // fetches them again and prints them.
      auto last = f.page();
      if (!last) return std::unexpected(last.error());
      if (last->records.empty()) return std::move(*final_status);
      continue;
    }
    const auto waited_from = std::chrono::steady_clock::now();
    auto got = runtime.block_on(ae::timeout(kInterruptWait, signal->wait()));
    // Nothing here means the pause ran out without a signal, and the next round begins. Otherwise
    // the inner result tells a real Ctrl-C from a failing wait.
    if (got) {
      if (!*got) {
        // A failing wait counts as an interrupt, but must not turn the loop
        // into a busy poll of the daemon: the rest of the pause is kept.
        const auto spent = std::chrono::steady_clock::now() - waited_from;
        if (spent < kInterruptWait) runtime.block_on(ae::sleep(kInterruptWait - spent));
      }
      if (!f.cancel_requested) {
        f.write_line_err(fmt::format("vorn run: interrupted; cancelling job {}\n", job_id));
        f.request_cancel();
      }
    }
  }
}

std::string dropped_notice(std::uint64_t lines) {
  if (lines == 0) return "vorn run: some job output was dropped before it could be read\n";
  return fmt::format("vorn run: {} line{} of job output {} dropped before {} could be read\n", lines,
                     lines == 1 ? "" : "s", lines == 1 ? "was" : "were", lines == 1 ? "it" : "they");
}

std::string job_banner(std::uint64_t job_id, const fs::path& state_dir) {
  return fmt::format("vorn run: job {0}; cancel it with `vorn job cancel --state-dir {1} --job-id {0}`", job_id,
                     cli::display(state_dir));
}

// Tries each phrase in turn and moves on when no valid number follows it, so "exited with signal
// 9" yields nothing from that phrase.
std::optional<int> task_exit_code(std::string_view error_text) {
  for (const std::string_view phrase :
       {std::string_view("declared setup task exited with "), std::string_view("declared manifest guest task exited with ")}) {
    const auto at = error_text.find(phrase);
    if (at == std::string_view::npos) continue;
    std::string_view rest = error_text.substr(at + phrase.size());
    // Dashes are taken anywhere in the run, so "3-4" is rejected as a whole below instead of being
    // read as 3.
    std::size_t len = 0;
    while (len < rest.size() && ((rest[len] >= '0' && rest[len] <= '9') || rest[len] == '-')) ++len;
    std::string_view run = rest.substr(0, len);
    // A signed 32-bit decimal: an optional sign, then digits only.
    bool negative = false;
    if (!run.empty() && (run.front() == '-' || run.front() == '+')) {
      negative = run.front() == '-';
      run.remove_prefix(1);
    }
    if (run.empty()) continue;
    std::int64_t value = 0;
    bool ok = true;
    for (const char c : run) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + (c - '0');
      // Checked after every digit, so a long run of digits stops before the 64-bit value can
      // overflow. The negative side allows one more, down to -2147483648.
      if (value > (negative ? 2147483648LL : 2147483647LL)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    if (negative) value = -value;
    // An exit status holds 8 bits, so 256 passed on as it is would look like success. 3 stays 3,
    // while 0, -9 and 256 all become 1.
    return value >= 1 && value <= 255 ? static_cast<int>(value) : 1;
  }
  return std::nullopt;
}

}  // namespace vorn_native::run
