/*
 * Stores, lists or removes named secrets in the store under the state directory. parse() turns the
 * arguments into one form with its options, and run() picks the state directory and acts on that
 * form; a value to store comes from standard input or from `gh auth token`. While a value is
 * typed, NoEcho and the signal handler share the saved terminal settings and one flag, so the
 * first to finish puts the echo back and a later call finds nothing to do.
 */
#include "verb_secret.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "cli_util.hpp"
#include "hosket_api/process_adapter.hpp"
#include "vorn_service/mcp/state_dir.hpp"
#include "vorn_service/secret_store.hpp"

namespace vorn_native::secret {

namespace {

namespace fs = std::filesystem;
namespace secret_store = vorn_service::secrets;

// `gh auth token` answers at once; a hung one is given up on.
constexpr std::chrono::seconds kGhTimeout{120};

constexpr std::string_view kGhWarning =
    "vorn secret: warning: `gh auth token` is usually a long-lived OAuth token with repo/workflow scopes; "
    "every workflow step run locally can act with it. Prefer a fine-grained token with no scopes.\n";

enum class Form { Set, Status, Remove };

// `name` is set whenever parse() succeeds for Set or Remove, which is why run() reads it without a
// test.
struct Parsed {
  Form form = Form::Status;
  std::optional<std::string> name;
  std::optional<fs::path> state_dir;
  bool from_gh = false;
  bool json = false;
};

// The command line, or the message of the usage error.
std::expected<Parsed, std::string> parse(std::span<const std::string> args) {
  if (args.empty()) return std::unexpected(std::string("expected set, status, or remove"));
  Parsed p;
  const std::string word = cli::lossy(args[0]);
  if (word == "set") p.form = Form::Set;
  else if (word == "status" || word == "list") p.form = Form::Status;
  else if (word == "remove") p.form = Form::Remove;
  else return std::unexpected(std::string("expected set, status, or remove"));
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string a = cli::lossy(args[i]);
    if (a == "--state-dir") {
      if (p.state_dir || i + 1 >= args.size() || args[i + 1].empty()) return std::unexpected(std::string(kUsage));
      p.state_dir = fs::path(args[++i]);
    } else if (a == "--from-gh" && p.form == Form::Set) {
      if (p.from_gh) return std::unexpected(std::string(kUsage));
      p.from_gh = true;
    } else if (a == "--json" && p.form == Form::Status) {
      if (p.json) return std::unexpected(std::string(kUsage));
      p.json = true;
    } else if (p.form != Form::Status && !a.starts_with("-")) {
      if (p.name) return std::unexpected(std::string(kUsage));
      p.name = a;
    } else {
      // Also reached by an option given to the wrong form, such as `set X --json`, and by a name
      // after `status`.
      return std::unexpected(std::string(kUsage));
    }
  }
  if (p.form != Form::Status && !p.name) return std::unexpected(std::string(kUsage));
  return p;
}

// Terminal echo is off while a value is typed, and comes back however the
// read ends, an interrupt included.
struct termios g_saved_termios;
// Non-zero only while the settings in g_saved_termios still have to be put back; its type is one
// that a signal handler may read and write.
volatile std::sig_atomic_t g_echo_off = 0;

void restore_echo() {
  if (g_echo_off) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_echo_off = 0;
  }
}

// Puts the default action back and raises the signal again, so the process ends by that signal and
// its parent sees the true cause instead of an ordinary exit status.
extern "C" void restore_echo_and_reraise(int sig) {
  restore_echo();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

struct NoEcho {
  NoEcho() {
    // Piped input has no echo to turn off; the flag then stays 0 and the destructor changes
    // nothing.
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The handlers go in before the echo goes off, so they are already in place when typing
    // starts.
    std::signal(SIGINT, restore_echo_and_reraise);
    std::signal(SIGTERM, restore_echo_and_reraise);
    std::signal(SIGHUP, restore_echo_and_reraise);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) g_echo_off = 1;
  }
  ~NoEcho() { restore_echo(); }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
};

// The value typed on standard input, or why it could not be read.
std::expected<std::string, std::string> read_stdin() {
  NoEcho quiet;
  std::string value;
  char buf[4096];
  // Reads until the end of input, not the end of a line, so a value may span lines and its
  // newlines are kept.
  while (value.size() < kMaxInputBytes) {
    // Keeps the value within the limit: with 65000 bytes held, at most 536 more are asked for.
    const std::size_t want = std::min(sizeof buf, kMaxInputBytes - value.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      restore_echo();
      return std::unexpected(std::string("stdin cannot be read"));
    }
    if (n == 0) break;
    value.append(buf, static_cast<std::size_t>(n));
  }
  return value;
}

// The token `gh auth token` prints, or why there is none.
std::expected<std::string, std::string> read_gh_token() {
  // Printed before `gh` runs, so it shows even when no token comes back.
  cli::write_err(kGhWarning);
  auto out = hosket_api::process_adapter::run_bounded(
      hosket_api::process_adapter::SpawnSpec("gh").arg("auth").arg("token"), kGhTimeout, kMaxInputBytes);
  if (!out) {
    // Only a failed start is told apart; every other error of the bounded run shares the text of a
    // non-zero exit.
    if (out.error().kind == hosket_api::BoundedProcessError::Kind::Spawn)
      return std::unexpected(std::string("`gh` is unavailable"));
    return std::unexpected(std::string("`gh auth token` failed; run `gh auth login` first"));
  }
  if (out->exit_code != 0) return std::unexpected(std::string("`gh auth token` failed; run `gh auth login` first"));
  return std::move(out->stdout);
}

int run_status(const fs::path& state_dir, bool json) {
  const auto rows = secret_store::secret_status(state_dir);
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& row : rows) {
      list.push_back(secret_store::status_json(row));
    }
    cli::write_out(cli::json_line(nlohmann::json{{"secrets", std::move(list)}}));
    return 0;
  }
  std::string text;
  for (const auto& row : rows) {
    if (row.state == secret_store::State::Refused) text += fmt::format("{}\trefused: {}\n", row.name, row.reason);
    else text += fmt::format("{}\t{}\n", row.name, secret_store::state_word(row.state));
  }
  cli::write_out(text);
  return 0;
}

}  // namespace

int fail(std::string_view message) {
  cli::write_err(fmt::format("vorn secret: {}\n", message));
  return 2;
}

int run(std::span<const std::string> args) {
  const auto parsed = parse(args);
  if (!parsed) return fail(parsed.error());
  const Parsed& p = *parsed;
  const fs::path state_dir = p.state_dir ? *p.state_dir : vorn_service::mcp::default_state_dir();
  switch (p.form) {
    case Form::Status:
      return run_status(state_dir, p.json);
    case Form::Set: {
      const auto value = p.from_gh ? read_gh_token() : read_stdin();
      if (!value) return fail(value.error());
      // The store is touched only once a value is in hand, so a failed read leaves an existing
      // secret as it was.
      if (auto w = secret_store::write_secret(state_dir, *p.name, *value); !w) return fail(w.error());
      cli::write_out(fmt::format("stored secret {} in {}\n", *p.name, cli::display(secret_store::secrets_dir(state_dir))));
      return 0;
    }
    case Form::Remove:
      if (auto r = secret_store::remove_secret(state_dir, *p.name); !r) return fail(r.error());
      cli::write_out(fmt::format("removed secret {}\n", *p.name));
      return 0;
  }
  return 0;
}

}  // namespace vorn_native::secret
