/*
 * Turns a tool name and JSON arguments into one outcome: a reply, a tool error or the answer that
 * the name is no CI tool. call() picks the case by the name's position in kToolNames, with()
 * parses the arguments, and the backend or the local planner does the work. The result then passes
 * a size check and becomes compact text with sorted keys. Failures along the way become error
 * text, so a caller has one type to inspect.
 */
#include "vorn_service/ci/mcp/dispatch.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vorn_core/json_writer.hpp"
#include "vorn_service/ci/client.hpp"
#include "vorn_service/ci/json_generic.hpp"
#include "vorn_service/ci/mcp/arguments.hpp"
#include "vorn_service/ci/mcp/catalogue.hpp"

namespace vorn_service::ci::mcp {
namespace {

using nlohmann::json;

// With a cap of 50, a request for 80 gives 50 and one for 10 stays 10. The fallback is not capped,
// so it must itself lie within the cap.
std::uint64_t capped(std::optional<std::uint64_t> asked, std::uint64_t fallback, std::uint64_t cap) {
  return asked ? std::min(*asked, cap) : fallback;
}

// A reply of exactly kReplyLimit bytes still passes.
std::optional<std::string> over_limit(std::size_t size) {
  if (size <= kReplyLimit) return std::nullopt;
  return fmt::format("reply is {} bytes, over the {}-byte tool limit; ask for less (no tree, a smaller page or tail)",
                     size, kReplyLimit);
}

// One pass over the record's text to the reply's: each object's members put
// in key order as the generic value would hold them, numbers keeping their
// kind (an unsigned above 2^53 stays exact), with no generic value built in
// between. The text is what dump_sorted writes of that value.
std::expected<Reply, std::string> read_back(std::string_view text) {
  auto sorted = ci::json::sorted_compact(text);
  if (!sorted) return std::unexpected(std::string(kCouldNotEncode));
  return Reply{std::move(*sorted)};
}

// The overload of bounded() is chosen by the reply's type, so log pages take their own path
// through the same code.
template <class T>
Outcome bound(const Result<T>& result) {
  if (!result) return ToolError{daemon(result.error())};
  auto value = bounded(*result);
  if (!value) return ToolError{std::move(value.error())};
  return std::move(*value);
}

// The run of a submission exists even when its reply is too large to
// return, so an oversized reply must not read as a failure that invites a
// second submission: it shrinks to the run and its place in the queue.
Outcome bound_submission(const Result<reply::SubmitReply>& result) {
  if (!result) return ToolError{daemon(result.error())};
  auto value = bounded(*result);
  if (value) return std::move(*value);
  // Two failures share one error type and are told apart by their text. Only an oversized reply
  // goes on to the short form below.
  if (value.error() == kCouldNotEncode) return ToolError{std::move(value.error())};
  json out = json::object();
  out["run"] = result->run;
  out["coalesced"] = result->coalesced;
  // The member stays present as null when the run has no place in the queue.
  out["queue_position"] = result->queue_position ? json(*result->queue_position) : json(nullptr);
  return Reply{vorn_core::json::dump_sorted(out)};
}

// Polls the run until it is done or the deadline passes. Reaching the deadline is a normal reply
// with "finished" false, while a failed look ends the wait at once as an error.
Outcome wait(const WaitArgs& args, const CiBackend& backend, const WaitClock& clock) {
  const std::chrono::milliseconds limit(std::min(args.deadline_ms, kWaitCapMs));
  const auto start = clock.now();
  std::optional<reply::RunView> last;
  bool finished = false;
  for (;;) {
    auto view = backend.ci_show(args.run, false);
    if (!view) return ToolError{daemon(view.error())};
    last = std::move(*view);
    if (last->record.state == wire::RunState::Done) {
      finished = true;
      break;
    }
    // Tested after the look and before the pause, so a deadline of 0 still reads the run once and
    // returns without sleeping. A longer wait can pass its deadline by about one pause and one
    // call.
    if (clock.now() - start >= limit) break;
    clock.sleep(kWaitPause);
  }
  // The view is bounded without "finished", which then joins its top-level
  // members (in their key order, as every member is).
  auto text = reply::to_json(*last);
  if (!text) return ToolError{std::string(kCouldNotEncode)};
  if (auto over = over_limit(text->size())) return ToolError{std::move(*over)};
  // Guards the splice below, which relies on the text ending with the object's closing brace.
  if (text->size() < 2 || text->back() != '}') return ToolError{std::string(kCouldNotEncode)};
  // {"a":1} becomes {"a":1,"finished":true}. For {} only the opening brace is left, one byte, so
  // no comma is added.
  text->pop_back();
  text->append(text->size() > 1 ? "," : "");
  text->append(finished ? "\"finished\":true}" : "\"finished\":false}");
  auto value = read_back(*text);
  if (!value) return ToolError{std::move(value.error())};
  return std::move(*value);
}

// Arguments that do not parse return here, before perform runs, so a bad call never reaches the
// backend.
template <class T, class F>
Outcome with(const json& arguments, F&& perform) {
  auto args = parse<T>(arguments);
  if (!args) return ToolError{std::move(args.error())};
  return perform(std::move(*args));
}

}  // namespace

// The steady clock does not jump when the system time is set, so deadlines keep their length.
WaitClock WaitClock::real() {
  return WaitClock{[] { return std::chrono::steady_clock::now(); },
                   [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

bool is_ci_tool(std::string_view name) {
  return std::find(kToolNames.begin(), kToolNames.end(), name) != kToolNames.end();
}

// Only a CI error shows its code and message. Other kinds, such as the interruption made in
// backend.cpp, give the one fixed text.
std::string daemon(const vorn_service::Error& error) {
  if (const auto* ci = error.get<vorn_service::Error::Ci>()) return fmt::format("{}: {}", ci->code, ci->message);
  return std::string(kDaemonFailed);
}

// Parses the text on each call and gives null when it does not parse.
json Reply::value() const {
  auto parsed = ci::json::parse_generic(text);
  return parsed ? std::move(*parsed) : json();
}

std::expected<Reply, std::string> bounded_text(std::string_view text) {
  if (auto over = over_limit(text.size())) return std::unexpected(std::move(*over));
  return read_back(text);
}

std::expected<Reply, std::string> bounded(const reply::LogsReply& page) {
  std::string text = reply::daemon_text(page);
  // Taken before the move: within one call the order of reading the size and moving the string
  // would be unspecified.
  const std::size_t written = text.size();
  return bounded_sorted(written, std::move(text));
}

// The text is returned as it stands, so its keys must already be in order. The size is passed
// separately because the limit is judged on the record as first written.
std::expected<Reply, std::string> bounded_sorted(std::size_t written_size, std::string text) {
  // The writer never leaves a value unwritten; nothing is a text it failed.
  if (text.empty()) return std::unexpected(std::string(kCouldNotEncode));
  if (auto over = over_limit(written_size)) return std::unexpected(std::move(*over));
  return Reply{std::move(text)};
}

Outcome call(std::string_view name, const json& arguments, const CiBackend& backend) {
  return call(name, arguments, backend, WaitClock::real());
}

// The case numbers are positions in kToolNames, so reordering that list without the cases would
// run the wrong tool.
Outcome call(std::string_view name, const json& arguments, const CiBackend& backend, const WaitClock& clock) {
  const auto found = std::find(kToolNames.begin(), kToolNames.end(), name);
  if (found == kToolNames.end()) return NotCiTool{};
  switch (found - kToolNames.begin()) {
    case 0:
      // Planning goes straight to the client library and leaves the backend untouched.
      return with<RunArgs>(arguments, [&](RunArgs a) -> Outcome {
        auto plan = client::plan(a.options());
        if (!plan) return ToolError{daemon(plan.error())};
        auto value = bounded(*plan);
        if (!value) return ToolError{std::move(value.error())};
        return std::move(*value);
      });
    case 1:
      return with<RunArgs>(arguments, [&](RunArgs a) { return bound_submission(backend.ci_submit(a.options())); });
    case 2:
      return with<StatusArgs>(arguments,
                              [&](StatusArgs a) { return bound(backend.ci_show(std::move(a.run), a.tree)); });
    case 3:
      return with<ListArgs>(arguments, [&](ListArgs a) {
        return bound(backend.ci_list(std::move(a.workspace), a.state, capped(a.limit, kListDefault, kListCap)));
      });
    case 4:
      return with<LogsRequest>(arguments, [&](LogsRequest a) {
        // Fallback and cap are equal, so leaving out max_bytes asks for the largest page.
        a.max_bytes = capped(a.max_bytes, kLogBytesCap, kLogBytesCap);
        return bound(backend.ci_logs(std::move(a)));
      });
    case 5:
      return with<WaitArgs>(arguments, [&](WaitArgs a) { return wait(a, backend, clock); });
    case 6:
      return with<RunArg>(arguments, [&](RunArg a) { return bound(backend.ci_cancel(std::move(a.run))); });
    case 7:
      return with<RetryArgs>(arguments, [&](RetryArgs a) {
        // A retry creates a run too, so its oversized reply is shortened like that of a
        // submission.
        return bound_submission(backend.ci_retry(std::move(a.run), std::move(a.job)));
      });
    case 8:
      return with<ReportArgs>(arguments, [&](ReportArgs a) {
        return bound(backend.ci_report(std::move(a.run), capped(a.tail, kTailCap, kTailCap)));
      });
    // Serves the last name. A name appended to kToolNames without its own case would also land
    // here and be parsed as a runner action.
    default:
      return with<wire::RunnerAction>(arguments,
                                      [&](wire::RunnerAction a) { return bound(backend.ci_runners(std::move(a))); });
  }
}

}  // namespace vorn_service::ci::mcp
