// `vorn ci run`: checks the run's plan locally, submits the working tree
// through the daemon client, hands over to the desktop widget, and prints
// the queued run or waits for it.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ci/verbs.hpp"
#include "widget_launch.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/config.hpp"
#include "vorn_service/mcp/state_dir.hpp"

namespace vorn_native::ci {

namespace {

constexpr std::array<std::string_view, 3> kRunSwitches = {"--json", "--wait", "--github-token"};

// Starts the widget after a submission when the user's policy allows it, a
// desktop is there and the daemon sees no widget (a dismissed one stays
// closed). Never fails and prints nothing.
void maybe_start_widget(Session& session, const Flags& flags) {
  const auto* dir = value_of(flags, "--state-dir");
  const std::filesystem::path state_dir =
      dir != nullptr ? std::filesystem::path(*dir) : vorn_service::mcp::default_state_dir();
  if (auto config = vorn_service::ci::config::load(state_dir);
      config && config->widget.auto_launch == vorn_service::ci::config::AutoLaunch::Never)
    return;
  if (!widget::graphical_session()) return;
  using Action = vorn_service::ci::wire::RunnerAction;
  auto status = session.block(vorn_service::ci::client::ci_runners(session.client, Action{Action::List{}}));
  if (!status || status->runners.widget != vorn_service::ci::reply::WidgetPresence::Absent) return;
  if (const auto program = widget::widget_binary()) (void)widget::spawn_detached(*program, state_dir, true);
}

}  // namespace

std::expected<int, Failure> submit(std::span<const std::string> args) {
  auto flags = Flags::parse(args, kPlanValues, kRunSwitches);
  if (!flags) return std::unexpected(Failure{flags.error(), 3});
  auto options = submit_options(*flags);
  if (!options) return std::unexpected(options.error());
  if (auto planned = vorn_service::ci::client::plan(*options); !planned)
    return std::unexpected(describe(planned.error()));
  auto session = connect(*flags);
  if (!session) return std::unexpected(session.error());
  auto submitted = session->block(vorn_service::ci::client::ci_submit(session->client, *options));
  if (!submitted) return std::unexpected(describe(submitted.error()));
  maybe_start_widget(*session, *flags);
  const bool json = flags->switches.contains("--json");
  if (!flags->switches.contains("--wait")) {
    if (auto printed = print(*submitted, json); !printed) return std::unexpected(printed.error());
    return 0;
  }
  if (!json) (void)cli::write_err(fmt::format("run {} submitted; waiting\n", submitted->run));
  return finish(*session, submitted->run, *flags);
}

}  // namespace vorn_native::ci
