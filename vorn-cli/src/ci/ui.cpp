// `vorn ui [--path /ci/runs/RUN] [--print|--browser]`: a single-use sign-in
// link to the dashboard, printed, shown in the widget, or opened in the
// browser. The link is a credential for a minute: it never goes into another
// program's argument list, where every local user can read it. The browser
// gets the path of an owner-only page that forwards to it instead.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "ci/verbs.hpp"
#include "hosket_api/process_adapter.hpp"
#include "widget_launch.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/config.hpp"
#include "vorn_base/text.hpp"
#include "vorn_service/mcp/state_dir.hpp"

namespace vorn_native::ci {

namespace {

namespace fs = std::filesystem;
using vorn_service::ci::reply::WidgetPresence;
using Action = vorn_service::ci::wire::RunnerAction;
using R = vorn_service::ci::wire::CiRequest;
using C = vorn_service::ci::wire::WidgetCommand;

constexpr std::array<std::string_view, 2> kUiValues = {"--state-dir", "--path"};
constexpr std::array<std::string_view, 2> kUiSwitches = {"--print", "--browser"};
constexpr auto kWidgetWait = std::chrono::seconds(5);
constexpr auto kWidgetPoll = std::chrono::milliseconds(200);
// A sign-in link lives a minute; a hand-off page older than that is spent.
constexpr auto kPageLife = std::chrono::seconds(60);
constexpr std::string_view kPagePrefix = "signin-";

#if defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

std::string errno_text(int err) { return std::strerror(err); }

// The state directory's "ui" folder, made owner-only; a folder that is a
// link or another user's is refused.
std::expected<fs::path, std::string> page_dir(const fs::path& state_dir) {
  const fs::path dir = state_dir / "ui";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} is not a directory of this user", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  return dir;
}

// Removes the hand-off pages whose link can no longer be used.
void remove_spent_pages(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(kPagePrefix)) continue;
    const auto written = fs::last_write_time(entry.path(), ec);
    if (!ec && now - written > kPageLife) fs::remove(entry.path(), ec);
  }
}

// An owner-only page (0600, a new file, never through a link) that forwards
// the browser to the link.
std::expected<fs::path, std::string> write_page(const fs::path& dir, const std::string& link) {
  std::array<unsigned char, 12> random{};
  if (::getentropy(random.data(), random.size()) != 0) return std::unexpected(errno_text(errno));
  std::string name(kPagePrefix);
  for (unsigned char b : random) name += fmt::format("{:02x}", b);
  const fs::path path = dir / (name + ".html");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  const std::string target = vorn_base::html_escaped(link);
  const std::string page = fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>vorn ci</title></head>"
      "<body><p><a href=\"{0}\">Open the vorn dashboard</a></p></body></html>\n",
      target);
  std::string_view rest = page;
  while (!rest.empty()) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      fs::remove(path);
      return std::unexpected(errno_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return path;
}

// Starts the desktop's URL opener on `target` as the process adapter's
// unattended child: its streams on the null device, a process group of its
// own so that the terminal's Ctrl-C does not reach it, and not waited for
// (a browser it starts may run for as long as the user keeps it).
std::expected<void, std::string> start_opener(const std::string& target) {
  hosket_api::SpawnSpec spec(kOpener);
  spec.arg(target);
  spec.stdin = spec.stdout = spec.stderr = hosket_api::StdioMode::Null;
  spec.create_process_group = true;
  auto spawned = hosket_api::process_adapter::spawn_unattended(spec);
  if (!spawned) return std::unexpected(spawned.error().text());
  return {};
}

std::expected<int, Failure> open_in_browser(const fs::path& state_dir, const std::string& link) {
  auto dir = page_dir(state_dir);
  if (!dir) return std::unexpected(Failure{"cannot open a browser: " + dir.error(), 1});
  remove_spent_pages(*dir);
  auto page = write_page(*dir, link);
  if (!page) return std::unexpected(Failure{"cannot open a browser: " + page.error(), 1});
  // The opener may resolve a relative path against another directory than ours.
  std::error_code absolute_ec;
  const fs::path whole = fs::absolute(*page, absolute_ec);
  if (absolute_ec) {
    fs::remove(*page, absolute_ec);
    return std::unexpected(Failure{"cannot open a browser: " + absolute_ec.message(), 1});
  }
  if (auto started = start_opener(whole.string()); !started) {
    std::error_code ec;
    fs::remove(*page, ec);
    return std::unexpected(Failure{"cannot open a browser: " + started.error(), 1});
  }
  (void)cli::write_err("vorn ui: opened the dashboard in your browser (single-use link)\n");
  return 0;
}

}  // namespace

std::expected<void, Failure> open_in_widget(Session& session, const std::string& path) {
  auto sent = session.block(vorn_service::ci::client::ci_widget(session.client, R{R::WidgetCommandOp{C{C::Open{path}}}}));
  if (!sent) return std::unexpected(describe(sent.error()));
  return {};
}

bool wait_for_widget(Session& session) {
  const auto deadline = std::chrono::steady_clock::now() + kWidgetWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = session.block(vorn_service::ci::client::ci_runners(session.client, Action{Action::List{}}));
    if (status && status->runners.widget == WidgetPresence::Connected) return true;
    std::this_thread::sleep_for(kWidgetPoll);
  }
  return false;
}

std::expected<int, Failure> run_ui(std::span<const std::string> args) {
  auto flags = Flags::parse(args, kUiValues, kUiSwitches);
  if (!flags) return std::unexpected(Failure{flags.error(), 3});
  auto session = connect(*flags);
  if (!session) return std::unexpected(session.error());
  const std::string* given = value_of(*flags, "--path");
  const std::string path = given != nullptr ? *given : "/";
  auto granted = session->block(vorn_service::ci::client::ci_ui_grant(session->client, path));
  if (!granted) return std::unexpected(describe(granted.error()));
  const std::string& link = granted->url;

  const std::string* dir = value_of(*flags, "--state-dir");
  const fs::path state_dir = dir != nullptr ? fs::path(*dir) : vorn_service::mcp::default_state_dir();
  const auto program = widget::widget_binary();
  const bool print = flags->switches.contains("--print");
  const bool browser = flags->switches.contains("--browser");
  const bool desktop = widget::graphical_session();
  auto config = vorn_service::ci::config::load(state_dir);
  const bool may_launch = !config || config->widget.auto_launch != vorn_service::ci::config::AutoLaunch::Never;
  auto status = session->block(vorn_service::ci::client::ci_runners(session->client, Action{Action::List{}}));
  if (!status) return std::unexpected(describe(status.error()));
  const WidgetPresence presence = status->runners.widget;

  if (print || !desktop) {
    (void)cli::write_out(link + "\n");
    return 0;
  }
  if (browser) return open_in_browser(state_dir, link);
  const auto in_widget = [&]() -> std::expected<int, Failure> {
    if (auto opened = open_in_widget(*session, path); !opened) return std::unexpected(opened.error());
    (void)cli::write_err("vorn ui: opened in the vorn widget\n");
    return 0;
  };
  if (presence == WidgetPresence::Connected) return in_widget();
  if (program && may_launch && widget::spawn_detached(*program, state_dir, false) && wait_for_widget(*session))
    return in_widget();
  return open_in_browser(state_dir, link);
}

}  // namespace vorn_native::ci
