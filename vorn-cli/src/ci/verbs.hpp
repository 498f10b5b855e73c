#pragma once
// The daemon verbs of `vorn ci`: the connection they share (state directory,
// one current-thread runtime, a daemon started on demand), the printers of
// the records more than one verb shows, the wait loop, and the verbs
// themselves. Every verb gives its exit status or a `Failure`; the
// dispatcher ends the process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <array>

#include "cli_util.hpp"
#include "hosket_api/async_engine.hpp"
#include "verb_ci.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/client.hpp"

namespace vorn_native::ci {

// What `connect` gives: the runtime every daemon call blocks on, the state
// directory and a client for it.
struct Session {
  hosket_api::async_engine::Runtime runtime;
  std::filesystem::path state_dir;
  vorn_service::client::Client client;

  template <class T>
  T block(hosket_api::async_engine::Async<T> op) {
    return runtime.block_on(std::move(op));
  }
};

// "--state-dir" as written, else the default state directory; builds the
// runtime and makes sure a daemon of this release serves the directory
// (starting one when none answers). Failures have status 1.
[[nodiscard]] std::expected<Session, Failure> connect(const Flags& flags);

// The value of a single-valued option, or null.
[[nodiscard]] const std::string* value_of(const Flags& flags, std::string_view name);

// The option table of `plan` and `run`: the value options they share and
// the switches of `plan` (`run` adds "--wait").
inline constexpr std::array<std::string_view, 16> kPlanValues = {
    "--state-dir", "--workspace", "--provider", "--workflow", "--job",         "--trigger",
    "--event",     "--input",     "--matrix",   "--env",      "--mode",        "--sha",
    "--engine",    "--pr-number", "--timeout-secs", "--deadline-ms"};
inline constexpr std::array<std::string_view, 2> kPlanSwitches = {"--json", "--github-token"};

// The record's JSON text (declaration order) and a line feed on standard
// output; an encoding failure as a failure.
template <class T>
[[nodiscard]] std::expected<void, Failure> print_json(const T& record) {
  auto text = vorn_service::ci::reply::to_json(record);
  if (!text) return std::unexpected(Failure{std::string(text.error().code) + ": " + text.error().message, 1});
  (void)cli::write_out(*text + "\n");
  return {};
}

// The run printer: one run with its tree of stages, jobs and steps.
[[nodiscard]] std::expected<void, Failure> print(const vorn_service::ci::reply::RunView& view, bool json);
// "run {} queued" (with the joined-run note) and the follow hint.
[[nodiscard]] std::expected<void, Failure> print(const vorn_service::ci::reply::SubmitReply& reply, bool json);

// The wait loop of `wait` and `run --wait`: polls the run every 500 ms until
// it is done or the deadline passed, prints it, and gives the run's exit
// code (1 for a done run without one; 2 past the deadline, unless the view
// printed then shows the run done).
// Prints the run with its tree; a tree too large for one daemon reply is
// left out, said so on standard error (`without_tree`, when given, is the
// view to print then). Gives the view printed.
[[nodiscard]] std::expected<vorn_service::ci::reply::RunView, Failure> show_run(
    Session& session, const std::string& run, bool json,
    const vorn_service::ci::reply::RunView* without_tree = nullptr);
[[nodiscard]] std::expected<int, Failure> finish(Session& session, const std::string& run, const Flags& flags);

// The verbs, each on the arguments after its word.
[[nodiscard]] std::expected<int, Failure> submit(std::span<const std::string> args);
[[nodiscard]] std::expected<int, Failure> list(std::span<const std::string> args);
[[nodiscard]] std::expected<int, Failure> show(std::span<const std::string> args);
[[nodiscard]] std::expected<int, Failure> logs(std::span<const std::string> args);
[[nodiscard]] std::expected<int, Failure> wait(std::span<const std::string> args);
[[nodiscard]] std::expected<int, Failure> cancel(std::span<const std::string> args);
[[nodiscard]] std::expected<int, Failure> report(std::span<const std::string> args);
[[nodiscard]] std::expected<int, Failure> retry(std::span<const std::string> args);
[[nodiscard]] std::expected<int, Failure> runners(std::span<const std::string> args);
// `vorn ui`: the sign-in link printed, shown in the widget or opened in the
// browser through an owner-only hand-off page.
[[nodiscard]] std::expected<int, Failure> run_ui(std::span<const std::string> args);
// Tells the widget to open the dashboard path.
[[nodiscard]] std::expected<void, Failure> open_in_widget(Session& session, const std::string& path);
// True once the daemon reports the widget connected, within 5 s.
[[nodiscard]] bool wait_for_widget(Session& session);

// "runners: {} running, {} queued, limit {}" (and " (drained)"), a line.
[[nodiscard]] std::string runners_line(const vorn_service::ci::reply::RunnerStatus& status);

// The size form of the runners verb: "{} B" below 1 KiB, else one decimal
// digit and KiB, MiB, GiB or TiB.
[[nodiscard]] std::string size_text(std::uint64_t bytes);

}  // namespace vorn_native::ci
