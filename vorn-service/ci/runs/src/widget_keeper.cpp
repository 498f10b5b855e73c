// The widget requests, the widget's presence and settings, and its
// automatic start through the per-user service manager.
#include "widget_keeper.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "hosket_api/process_adapter.hpp"

namespace vorn_service::ci::runtime {
namespace {

// Launch attempts start the widget in a task of their own; the first failure
// of the daemon's life is reported, later ones are silent.
Async<void> launch(widget::LaunchCommand command, std::shared_ptr<std::atomic<bool>> warned) {
  hosket_api::process_adapter::SpawnSpec spec(command.program);
  // Copied rather than moved, as command.program is still needed for the message below.
  spec.args = command.args;
  auto ran = co_await hosket_api::run_bounded_command_async(std::move(spec), kLaunchTimeLimit, kLaunchOutputLimit);
  const bool ok = ran && ran->exit_code == 0;
  // A successful launch never reaches the exchange, so it does not use up the single report. The
  // exchange is atomic, so of several launches failing together just one sees false and prints.
  if (!ok && !warned->exchange(true)) {
    std::fputs(fmt::format("vorn ci: widget: not launched ({} failed; no graphical session or the vorn-widget service "
                           "is not installed)\n",
                           command.program)
                   .c_str(),
               stderr);
  }
}

}  // namespace

reply::WidgetPresence WidgetKeeper::presence() const {
  // Takes widget_lock_ itself, and std::mutex is not recursive. The other methods therefore close
  // their locked block before they call presence() for the reply.
  std::lock_guard guard(widget_lock_);
  return widget_.presence(widget::Clock::now());
}

void WidgetKeeper::configure(config::WidgetConfig settings) {
  std::lock_guard guard(settings_lock_);
  settings_ = std::move(settings);
}

reply::WidgetReply WidgetKeeper::hello(std::uint32_t pid, const std::string& session, bool explicit_start) {
  bool allowed = false;
  {
    std::lock_guard guard(widget_lock_);
    allowed = widget_.hello(widget::Clock::now(), pid, session, explicit_start);
  }
  // Presence is read under a second lock, so it may already reflect another request that came in
  // between. A refused hello still gets a full reply, with allowed false.
  return reply::WidgetReply{presence(), allowed, {}};
}

reply::WidgetReply WidgetKeeper::poll(std::uint32_t pid) {
  std::vector<wire::WidgetCommand> taken;
  {
    std::lock_guard guard(widget_lock_);
    // A pid that is not the current widget's gets an empty list here, not an error.
    taken = widget_.poll(widget::Clock::now(), pid);
  }
  return reply::WidgetReply{presence(), true, std::move(taken)};
}

reply::WidgetReply WidgetKeeper::dismiss(const std::string& session) {
  {
    std::lock_guard guard(widget_lock_);
    widget_.dismiss(session);
  }
  return reply::WidgetReply{presence(), false, {}};
}

CiResult<reply::WidgetReply> WidgetKeeper::command(wire::WidgetCommand command) {
  using C = wire::WidgetCommand;
  if (auto* open = std::get_if<C::Open>(&command.value); open && !widget::local_path(open->path))
    return std::unexpected(CiError::refused("open needs a local dashboard path"));
  if (auto* link = std::get_if<C::OpenExternal>(&command.value)) {
    // The hosts are copied so that the check runs without settings_lock_, and the two locks are
    // never held together.
    std::vector<std::string> hosts;
    {
      std::lock_guard guard(settings_lock_);
      hosts = settings_.external_hosts;
    }
    if (!widget::external_allowed(link->url, hosts)) {
      std::fputs("vorn ci: refused to open a non-allowlisted external link\n", stderr);
      return std::unexpected(CiError::refused(std::string(widget::kExternalRefused)));
    }
  }
  // Only a quit needs a connected widget. Other commands are queued regardless and wait for the
  // next widget that says hello and polls; hello removes queued quits but keeps the rest.
  if (std::holds_alternative<C::Quit>(command.value) && presence() != reply::WidgetPresence::Connected)
    return std::unexpected(CiError::refused("no widget is running"));
  {
    std::lock_guard guard(widget_lock_);
    widget_.enqueue(std::move(command));
  }
  return reply::WidgetReply{presence(), true, {}};
}

void WidgetKeeper::maybe_launch(bool activity) {
  config::AutoLaunch mode = config::AutoLaunch::Always;
  {
    std::lock_guard guard(settings_lock_);
    mode = settings_.auto_launch;
  }
  // With OnActivity, a call that reports no activity ends here, before widget state is touched.
  if (mode == config::AutoLaunch::Never || (mode == config::AutoLaunch::OnActivity && !activity)) return;
  {
    std::lock_guard guard(widget_lock_);
    auto& w = widget_;
    const auto now = widget::Clock::now();
    // Whole seconds are compared, and a value equal to the limit still blocks, so the next attempt
    // comes only once a full second more has passed.
    if (w.last_launch &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *w.last_launch).count() <= kLaunchThrottleWholeSeconds)
      return;
    // A connected widget needs no start, and a dismissal stops automatic ones.
    if (w.presence(now) == reply::WidgetPresence::Connected || w.dismissed()) return;
    // Set under the same lock as the checks above, so two simultaneous callers cannot both launch.
    // It marks the attempt, not its success: a failed start also waits out the throttle.
    w.last_launch = now;
  }
  auto command = widget::launch_command();
  if (!command) return;
  // The detached task owns its command and a share of the warning flag, so it uses nothing of this
  // object and nobody waits for its result.
  ae::spawn(launch(std::move(*command), launch_warned_)).detach();
}

}  // namespace vorn_service::ci::runtime
