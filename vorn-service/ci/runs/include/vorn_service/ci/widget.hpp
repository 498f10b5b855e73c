#pragma once
// The daemon's side of the desktop widget: its registration, presence and
// command queue (`WidgetState`), the rule for local dashboard paths, which
// outside links it may be told to open, and how the daemon starts it. The
// state lives only in memory; a new daemon starts with none.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/request.hpp"

namespace vorn_service::ci::widget {

using Clock = std::chrono::steady_clock;
using reply::WidgetPresence;
using wire::WidgetCommand;

// Commands kept for the widget's next poll; a full queue drops its oldest.
inline constexpr std::size_t kMaxQueuedCommands = 64;
// A registered widget counts as connected while its last hello or poll is at
// most this many whole seconds old.
inline constexpr std::int64_t kConnectedWholeSeconds = 4;
// Longest local dashboard path, in bytes.
inline constexpr std::size_t kMaxLocalPathBytes = 256;
// The user unit `vorn widget install` writes, which the daemon starts.
inline constexpr std::string_view kUnitName = "vorn-widget.service";

// The widget's registration and command queue.
class WidgetState {
 public:
  // A dismissed session that greets again without `explicit_start` is
  // refused (false) and nothing changes. Otherwise the dismissal is
  // forgotten, queued quits are dropped, and the session is registered.
  bool hello(Clock::time_point now, std::uint32_t pid, const std::string& session, bool explicit_start);
  // Remembers the session as dismissed, forgets the registration and empties
  // the queue.
  void dismiss(const std::string& session);
  void enqueue(WidgetCommand command);
  // The registered widget's poll takes every queued command, oldest first,
  // and renews its presence; any other pid takes nothing and changes nothing.
  [[nodiscard]] std::vector<WidgetCommand> poll(Clock::time_point now, std::uint32_t pid);
  [[nodiscard]] WidgetPresence presence(Clock::time_point now) const;
  bool dismissed() const { return dismissed_.has_value(); }

  std::optional<Clock::time_point> last_launch;

 private:
  std::deque<WidgetCommand> queue_;
  std::optional<std::string> dismissed_;
  Clock::time_point last_seen_{};
  std::uint32_t pid_ = 0;
  std::optional<std::string> session_;
};

// A local dashboard path: not empty, starting with "/", either exactly "/"
// or not starting with "//", at most 256 bytes, and only the bytes 0x21 to
// 0x7E without a backslash. The one rule of every path the dashboard may be
// sent to: a sign-in link's path, its redirect, and the widget's open.
[[nodiscard]] bool local_path(std::string_view path);

// An https link (scheme in lower case) whose host, without port or user
// information, equals one of the two public code hosts or an extra host,
// letters compared without case. A subdomain or a trailing dot never matches.
[[nodiscard]] bool external_allowed(std::string_view url, std::span<const std::string> extra_hosts);

// The refusal of a link that `external_allowed` rejects.
inline constexpr std::string_view kExternalRefused =
    "only https links to github.com or gitlab.com, or to a host listed in [widget] external_hosts, may be opened";

// How the daemon starts the widget: a program and its arguments.
struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
};

// Asks the per-user service manager to start the widget's user unit.
[[nodiscard]] std::optional<LaunchCommand> launch_command();

}  // namespace vorn_service::ci::widget
