// The records that more than one ci verb shows, and the wait loop that
// `wait` and `run --wait` share.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ci/verbs.hpp"
#include "vorn_base/terminal.hpp"
#include "vorn_service/ci/ci_calls.hpp"

namespace vorn_native::ci {

namespace {

namespace model = vorn_service::ci::model;
namespace reply = vorn_service::ci::reply;
namespace wire = vorn_service::ci::wire;

// Pause between two looks at a run that is not done yet.
constexpr std::chrono::milliseconds kPollPause{500};
// The longest deadline the clock can hold is about 292 years; any longer one
// waits as long as this century would.
constexpr std::uint64_t kMaxDeadlineMs = 100ull * 365 * 24 * 3600 * 1000;

template <class Item>
std::string_view marker(const Item& item) {
  if (item.conclusion) {
    switch (*item.conclusion) {
      case model::ItemConclusion::Success: return "[ok]";
      case model::ItemConclusion::Failure: return "[FAIL]";
      case model::ItemConclusion::Cancelled: return "[cancelled]";
      case model::ItemConclusion::Skipped: return "[skip]";
      case model::ItemConclusion::Unsupported: return "[unsupported]";
      case model::ItemConclusion::RemoteOnly: return "[remote-only]";
    }
  }
  return item.status == model::ItemStatus::InProgress ? "[..]" : "[queued]";
}

}  // namespace

std::expected<void, Failure> print(const reply::RunView& view, bool json) {
  if (json) return print_json(view);
  const auto& r = view.record;
  std::string out = fmt::format("run {} {} {}  sha {}{}  {}\n", r.id, wire::to_word(r.state),
                                r.conclusion ? wire::to_word(*r.conclusion) : "-", r.sha, r.dirty ? " +dirty" : "",
                                r.workflow);
  out += fmt::format("  trigger: {} ({})\n", vorn_service::ci::provider::to_word(r.trigger), r.event);
  if (auto params = r.params.describe()) out += fmt::format("  params: {}\n", *params);
  if (r.reason) out += fmt::format("  reason: {}\n", *r.reason);
  for (const auto& group : r.tree.groups) {
    out += fmt::format("  stage {}\n", group.name);
    for (const auto& job : group.jobs) {
      out += fmt::format("    {} {}\n", marker(job), job.key);
      for (const auto& section : job.sections)
        out += fmt::format("      {} {} {}\n", marker(section), section.stage, section.name);
    }
  }
  // Names and the reason come from the workflow and the run: a job's
  // controls are shown, never obeyed.
  (void)cli::write_out(vorn_base::terminal::printable(out));
  return {};
}

std::expected<void, Failure> print(const reply::SubmitReply& submitted, bool json) {
  if (json) return print_json(submitted);
  (void)cli::write_out(fmt::format("run {} queued{}\nfollow: vorn ci logs {} --follow\n", submitted.run,
                                   submitted.coalesced ? " (joined an identical run)" : "", submitted.run));
  return {};
}

std::expected<reply::RunView, Failure> show_run(Session& session, const std::string& run, bool json,
                                               const reply::RunView* without_tree) {
  auto full = session.block(vorn_service::ci::client::ci_show(session.client, run, true));
  if (full) {
    if (auto printed = print(*full, json); !printed) return std::unexpected(printed.error());
    return std::move(*full);
  }
  const auto* ci = full.error().get<vorn_service::Error::Ci>();
  if (ci == nullptr || ci->code != wire::kRefused || !ci->message.starts_with(wire::kReplyTooLarge))
    return std::unexpected(describe(full.error()));
  // A tree too large for one reply: the view without it, and why.
  std::optional<reply::RunView> asked;
  if (without_tree == nullptr) {
    auto bare = session.block(vorn_service::ci::client::ci_show(session.client, run, false));
    if (!bare) return std::unexpected(describe(bare.error()));
    asked = std::move(*bare);
    without_tree = &*asked;
  }
  (void)cli::write_err(fmt::format("vorn ci: run {}: its jobs are not shown: {}; `vorn ci report {}` names its "
                                   "failures\n",
                                   run, ci->message, run));
  if (auto printed = print(*without_tree, json); !printed) return std::unexpected(printed.error());
  return *without_tree;
}

std::expected<int, Failure> finish(Session& session, const std::string& run, const Flags& flags) {
  auto deadline_ms = Flags::number(flags.values, "--deadline-ms");
  if (!deadline_ms) return std::unexpected(Failure{deadline_ms.error(), 3});
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (*deadline_ms) deadline = Clock::now() + std::chrono::milliseconds(std::min(**deadline_ms, kMaxDeadlineMs));
  const bool json = flags.switches.contains("--json");
  // The run is polled without its tree, so waiting never depends on the
  // tree's size; the tree is asked for once, for the last view printed.
  const auto print_last = [&](const reply::RunView& polled) { return show_run(session, run, json, &polled); };
  for (;;) {
    auto view = session.block(vorn_service::ci::client::ci_show(session.client, run, false));
    if (!view) return std::unexpected(describe(view.error()));
    const bool late = deadline && Clock::now() >= *deadline;
    // A run that is done is finished, with or without an exit code: one
    // without (a record no conclusion explains) ends as a failure rather
    // than being polled for ever.
    if (view->record.state == wire::RunState::Done) {
      if (auto printed = print_last(*view); !printed) return std::unexpected(printed.error());
      return view->exit_code.value_or(1);
    }
    if (late) {
      auto printed = print_last(*view);
      if (!printed) return std::unexpected(printed.error());
      // The view printed is read once more, for its tree: a run that ended
      // in between is shown done, so it ends as a done run does, not as
      // one still running at the deadline.
      if (printed->record.state == wire::RunState::Done) return printed->exit_code.value_or(1);
      return 2;
    }
    session.block(hosket_api::async_engine::sleep(kPollPause));
  }
}

}  // namespace vorn_native::ci
