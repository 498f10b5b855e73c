/*
 * Keeps the state of one desktop widget session with a bounded queue of commands for it, and
 * checks which paths and links a widget may be told to open. hello records the session and pid,
 * and poll hands the queue only to that pid; both renew the time from which presence judges the
 * connection. A dismissal ends the session and is remembered until a hello replaces it. Nothing
 * here takes a lock, so callers must serialise access.
 */
#include "vorn_service/ci/widget.hpp"

#include <algorithm>

namespace vorn_service::ci::widget {
namespace {

constexpr std::string_view kBuiltInHosts[] = {"github.com", "gitlab.com"};

bool same_host(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool WidgetState::hello(Clock::time_point now, std::uint32_t pid, const std::string& session, bool explicit_start) {
  if (dismissed_) {
    // The dismissed session stays refused until it is started explicitly; a hello from another
    // session clears the dismissal and is accepted.
    if (*dismissed_ == session && !explicit_start) return false;
    dismissed_.reset();
  }
  // A widget that starts again is not ended by a quit left from before.
  std::erase_if(queue_, [](const WidgetCommand& c) { return std::holds_alternative<WidgetCommand::Quit>(c.value); });
  session_ = session;
  last_seen_ = now;
  pid_ = pid;
  return true;
}

void WidgetState::dismiss(const std::string& session) {
  dismissed_ = session;
  session_.reset();
  queue_.clear();
}

void WidgetState::enqueue(WidgetCommand command) {
  // A full queue loses its oldest command, so the newest one is always kept.
  if (queue_.size() >= kMaxQueuedCommands) queue_.pop_front();
  queue_.push_back(std::move(command));
}

std::vector<WidgetCommand> WidgetState::poll(Clock::time_point now, std::uint32_t pid) {
  // A poll from another pid returns before last_seen_ changes, so it neither drains the queue nor
  // keeps the session connected.
  if (!session_ || pid != pid_) return {};
  last_seen_ = now;
  std::vector<WidgetCommand> taken(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return taken;
}

WidgetPresence WidgetState::presence(Clock::time_point now) const {
  // The cast drops fractions: a limit of 5 would still count 5.9 seconds as connected.
  if (session_ && std::chrono::duration_cast<std::chrono::seconds>(now - last_seen_).count() <= kConnectedWholeSeconds)
    return WidgetPresence::Connected;
  return dismissed_ ? WidgetPresence::Dismissed : WidgetPresence::Absent;
}

bool local_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kMaxLocalPathBytes) return false;
  if (path != "/" && path.starts_with("//")) return false;
  // No white space or control byte (a browser drops tabs and line feeds from
  // a location, which could turn "/\t/host" into "//host"), and no backslash,
  // which browsers read as "/".
  return std::none_of(path.begin(), path.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x21 || c > 0x7E || c == '\\';
  });
}

bool external_allowed(std::string_view url, std::span<const std::string> extra_hosts) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view host = rest.substr(0, rest.find_first_of("#/?"));
  // A port or user part is refused outright, so "github.com:443" fails although its host is built
  // in.
  if (host.empty() || host.find_first_of(":@") != std::string_view::npos) return false;
  for (auto built_in : kBuiltInHosts)
    if (same_host(host, built_in)) return true;
  return std::any_of(extra_hosts.begin(), extra_hosts.end(), [&](const std::string& h) { return same_host(host, h); });
}

std::optional<LaunchCommand> launch_command() {
  return LaunchCommand{"systemctl", {"--user", "start", std::string(kUnitName)}};
}

}  // namespace vorn_service::ci::widget
