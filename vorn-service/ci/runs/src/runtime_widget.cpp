// The widget requests, the widget's presence and settings, and its
// automatic start through the per-user service manager.

#include <cstdio>

#include <fmt/format.h>

#include "hosket_api/process_adapter.hpp"
#include "runtime_inner.hpp"

namespace vorn_service::ci::runtime {
namespace {

// Launch attempts start the widget in a task of their own; the first failure
// of the daemon's life is reported, later ones are silent.
Async<void> launch(widget::LaunchCommand command, std::shared_ptr<std::atomic<bool>> warned) {
  hosket_api::process_adapter::SpawnSpec spec(command.program);
  spec.args = command.args;
  auto ran = co_await hosket_api::run_bounded_command_async(std::move(spec), kLaunchTimeLimit, kLaunchOutputLimit);
  // A command that could not be run and one that ended with a nonzero code count alike as
  // failures.
  const bool ok = ran && ran->exit_code == 0;
  // exchange runs only after a failure, so a successful launch does not use up the single report.
  if (!ok && !warned->exchange(true)) {
    std::fputs(fmt::format("vorn ci: widget: not launched ({} failed; no graphical session or the vorn-widget service "
                           "is not installed)\n",
                           command.program)
                   .c_str(),
               stderr);
  }
}

}  // namespace

// Takes widget_lock itself, so the callers here release that lock before asking.
reply::WidgetPresence CiRuntime::widget_presence() const {
  std::lock_guard guard(inner_->widget_lock);
  return inner_->widget.presence(widget::Clock::now());
}

void CiRuntime::configure_widget(config::WidgetConfig settings) const {
  std::lock_guard guard(inner_->settings_lock);
  inner_->widget_settings = std::move(settings);
}

reply::WidgetReply CiRuntime::widget_hello(std::uint32_t pid, const std::string& session, bool explicit_start) const {
  bool allowed = false;
  {
    std::lock_guard guard(inner_->widget_lock);
    allowed = inner_->widget.hello(widget::Clock::now(), pid, session, explicit_start);
  }
  // The presence is read after the greeting was recorded, under a second locking, so another
  // request may slip in between the two steps.
  return reply::WidgetReply{widget_presence(), allowed, {}};
}

reply::WidgetReply CiRuntime::widget_poll(std::uint32_t pid) const {
  std::vector<wire::WidgetCommand> taken;
  {
    std::lock_guard guard(inner_->widget_lock);
    taken = inner_->widget.poll(widget::Clock::now(), pid);
  }
  return reply::WidgetReply{widget_presence(), true, std::move(taken)};
}

reply::WidgetReply CiRuntime::widget_dismiss(const std::string& session) const {
  {
    std::lock_guard guard(inner_->widget_lock);
    inner_->widget.dismiss(session);
  }
  return reply::WidgetReply{widget_presence(), false, {}};
}

// Checks a command before queueing it: Open must name a local path, OpenExternal must pass the
// host list, Quit needs a connected widget. A refused command does not reach the queue; an
// accepted one is only queued, so success does not mean that the widget has acted on it.
CiResult<reply::WidgetReply> CiRuntime::widget_command(wire::WidgetCommand command) const {
  using C = wire::WidgetCommand;
  if (auto* open = std::get_if<C::Open>(&command.value); open && !widget::local_path(open->path))
    return std::unexpected(CiError::refused("open needs a local dashboard path"));
  if (auto* link = std::get_if<C::OpenExternal>(&command.value)) {
    // The hosts are copied so that settings_lock is not held during the check.
    std::vector<std::string> hosts;
    {
      std::lock_guard guard(inner_->settings_lock);
      hosts = inner_->widget_settings.external_hosts;
    }
    if (!widget::external_allowed(link->url, hosts)) {
      std::fputs("vorn ci: refused to open a non-allowlisted external link\n", stderr);
      return std::unexpected(CiError::refused(std::string(widget::kExternalRefused)));
    }
  }
  if (std::holds_alternative<C::Quit>(command.value) && widget_presence() != reply::WidgetPresence::Connected)
    return std::unexpected(CiError::refused("no widget is running"));
  {
    std::lock_guard guard(inner_->widget_lock);
    inner_->widget.enqueue(std::move(command));
  }
  return reply::WidgetReply{widget_presence(), true, {}};
}

// Nothing starts without a dashboard or in mode Never; OnActivity also needs the activity flag,
// while Always may start on idle calls too.
void CiRuntime::maybe_launch_widget(bool activity) const {
  if (!inner_->dashboard()) return;
  config::AutoLaunch mode = config::AutoLaunch::Always;
  {
    std::lock_guard guard(inner_->settings_lock);
    mode = inner_->widget_settings.auto_launch;
  }
  if (mode == config::AutoLaunch::Never || (mode == config::AutoLaunch::OnActivity && !activity)) return;
  {
    std::lock_guard guard(inner_->widget_lock);
    auto& w = inner_->widget;
    const auto now = widget::Clock::now();
    // Whole seconds are compared and the cast drops fractions, so a start waits until one second
    // past the limit: with a limit of 30, 30.9 s counts as 30 and is held back, 31 s passes.
    if (w.last_launch &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *w.last_launch).count() <= kLaunchThrottleWholeSeconds)
      return;
    // A connected widget needs no start, and a dismissal stops automatic ones.
    if (w.presence(now) == reply::WidgetPresence::Connected || w.dismissed()) return;
    // Set under the same lock as the checks, so two callers at once cannot both start a widget.
    // The attempt counts toward the throttle even if no launch command is found or the launch
    // fails.
    w.last_launch = now;
  }
  auto command = widget::launch_command();
  if (!command) return;
  ae::spawn(launch(std::move(*command), inner_->launch_warned)).detach();
}

}  // namespace vorn_service::ci::runtime
