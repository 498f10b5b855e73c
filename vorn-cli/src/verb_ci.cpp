/*
 * Dispatches the `vorn ci` verbs and holds the parts they build on. run picks a handler by the
 * first word and passes it the rest; a handler returns either an exit status or a Failure, which
 * refuse prints and turns into a status. Command words go through Flags::parse and then
 * submit_options, which converts them into the request type of the ci client. Faults in the
 * command line carry status 3, while failures of the runtime, the daemon or a request mostly carry
 * 1. plan is complete here and opens no Session, whereas connect provides one with the daemon
 * already ensured.
 */
#include "verb_ci.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ci/verbs.hpp"
#include "ci/words.hpp"
#include "cli_util.hpp"
#include "daemon_start.hpp"
#include "usage.hpp"
#include "vorn_service/ci/client.hpp"
#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/mcp/state_dir.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_native::ci {

// The usage of the ci verbs: their lines of the program's usage text, from
// the plan line to the state-directory note, the first one led by "usage:".
std::string ci_usage() {
  const std::string_view all = usage_text();
  // The open bracket matters: it sets this line apart from the `vorn ci plan --adapter` line,
  // which has no bracket after "plan".
  constexpr std::string_view kFirst = "   or: vorn ci plan [";
  constexpr std::string_view kLast = "   (every verb accepts --state-dir STATE_DIR)";
  const auto from = all.find(kFirst);
  // Neither search result is checked, so both marks have to occur in the usage text, in this
  // order.
  const auto to = all.find(kLast, from);
  // Both "   or:" and "usage:" are six characters, so the swap keeps the columns aligned. With the
  // first mark at 100 and the last, 45 characters long, at 900, the cut starts at 106 and takes
  // 839 characters, ending at 945 just before the line feed, which refuse adds back.
  return "usage:" + std::string(all.substr(from + 6, to + kLast.size() - from - 6));
}

namespace {

// Flags::parse files these under lists, not values, so value_of does not find them. A caller still
// has to name them among its value options, or they are unknown.
constexpr std::array<std::string_view, 3> kRepeatable = {"--input", "--matrix", "--env"};

bool contains(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// For faults the user can mend by changing the command; other failures build a Failure with status
// 1 directly.
Failure failure(std::string message) { return Failure{std::move(message), 3}; }

}  // namespace

// Null means the option was not given, which differs from an empty value. The pointer leads into
// `flags` and must not outlive it.
const std::string* value_of(const Flags& flags, std::string_view name) {
  const auto it = flags.values.find(name);
  return it == flags.values.end() ? nullptr : &it->second;
}

// The order is fixed: the runtime and the client have to exist before ensure_daemon, which uses
// both. They already sit in the session by then, so the caller gets the same pair that reached the
// daemon.
std::expected<Session, Failure> connect(const Flags& flags) {
  const auto* dir = value_of(flags, "--state-dir");
  std::filesystem::path state_dir =
      dir != nullptr ? std::filesystem::path(*dir) : vorn_service::mcp::default_state_dir();
  auto built = hosket_api::async_engine::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!built) return std::unexpected(Failure{built.error().text(), 1});
  Session session{std::move(*built), state_dir, vorn_service::client::Client(state_dir)};
  if (auto up = run::ensure_daemon(session.runtime, session.client, state_dir); !up)
    return std::unexpected(Failure{up.error(), 1});
  return session;
}

// Options that were not given leave the defaults of SubmitOptions in place, except the workspace,
// which becomes ".". Checking stops at the first fault, so only one is reported. Engine, workflow,
// job and sha are copied without a check here.
std::expected<vorn_service::ci::client::SubmitOptions, Failure> submit_options(const Flags& flags) {
  namespace provider = vorn_service::ci::provider;
  vorn_service::ci::client::SubmitOptions out;
  const auto* workspace = value_of(flags, "--workspace");
  out.workspace = workspace != nullptr ? *workspace : ".";
  if (const auto* p = value_of(flags, "--provider")) {
    auto parsed = provider::parse_provider(*p);
    if (!parsed) return std::unexpected(failure(parsed.error()));
    out.provider = *parsed;
  }
  if (const auto* e = value_of(flags, "--engine")) out.engine = *e;
  if (const auto* w = value_of(flags, "--workflow")) out.workflow = *w;
  if (const auto* j = value_of(flags, "--job")) out.job = *j;
  const auto* trigger = value_of(flags, "--trigger");
  const auto* event = value_of(flags, "--event");
  // Both options fill the same trigger field, each with its own vocabulary, so giving both is
  // refused instead of letting one win.
  if (trigger != nullptr && event != nullptr) return std::unexpected(failure("give --event or --trigger, not both"));
  if (trigger != nullptr || event != nullptr) {
    auto parsed = trigger != nullptr ? provider::parse_trigger(*trigger) : provider::parse_event(*event);
    if (!parsed) return std::unexpected(failure(parsed.error()));
    out.trigger = *parsed;
  }
  if (const auto* m = value_of(flags, "--mode")) {
    auto parsed = provider::parse_mode(*m);
    if (!parsed) return std::unexpected(failure(parsed.error()));
    out.mode = *parsed;
  }
  if (const auto* s = value_of(flags, "--sha")) out.sha = *s;
  // An option that is absent yields an empty optional, not an error, and that is what gets stored.
  for (auto [name, slot] : {std::pair{"--pr-number", &out.pr_number}, std::pair{"--timeout-secs", &out.timeout_secs}}) {
    auto n = Flags::number(flags.values, name);
    if (!n) return std::unexpected(failure(n.error()));
    *slot = *n;
  }
  // Only the name of the secret goes into the request; no token is read here.
  if (flags.switches.contains("--github-token")) out.secrets = {"github_token"};
  using Add = std::expected<void, std::string> (vorn_service::ci::params::RunParams::*)(std::string_view);
  // The three methods share one signature, so one loop serves them all. Order is kept within an
  // option but not across options: `--env A=1 --input B=2 --env C=3` adds B first, then A and C.
  for (auto [name, add] : {std::pair<std::string_view, Add>{"--input", &vorn_service::ci::params::RunParams::add_input},
                           std::pair<std::string_view, Add>{"--matrix", &vorn_service::ci::params::RunParams::add_matrix},
                           std::pair<std::string_view, Add>{"--env", &vorn_service::ci::params::RunParams::add_env}}) {
    const auto it = flags.lists.find(name);
    if (it == flags.lists.end()) continue;
    for (const auto& entry : it->second)
      if (auto r = (out.params.*add)(entry); !r) return std::unexpected(failure(r.error()));
  }
  return out;
}

// Sorts words by exact match into values, lists, switches and positional words. `--job=K` is thus
// an unknown option, and so is a bare `--`, while `-x` counts as positional. Each caller supplies
// its own option names, so the same word may be valid for one verb and unknown for another.
std::expected<Flags, std::string> Flags::parse(std::span<const std::string> words,
                                               std::span<const std::string_view> value_options,
                                               std::span<const std::string_view> switch_options) {
  Flags out;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const auto& word = words[k];
    if (!vorn_service::wire::valid_utf8(word)) return std::unexpected(std::string("non-UTF-8 argument"));
    if (contains(value_options, word)) {
      if (k + 1 >= words.size()) return std::unexpected(fmt::format("{} needs a value", word));
      // Stepping k here keeps the value from being read as an option, even if it starts with
      // dashes.
      const auto& value = words[++k];
      if (!vorn_service::wire::valid_utf8(value)) return std::unexpected(std::string("non-UTF-8 argument"));
      if (contains(kRepeatable, word)) {
        out.lists[word].push_back(value);
      } else if (!out.values.emplace(word, value).second) {
        return std::unexpected(fmt::format("{} given twice", word));
      }
    } else if (contains(switch_options, word)) {
      if (!out.switches.insert(word).second) return std::unexpected(fmt::format("{} given twice", word));
    } else if (word.size() >= 2 && word.starts_with("--")) {
      return std::unexpected(fmt::format("unknown option {}", word));
    } else {
      out.positional.push_back(word);
    }
  }
  return out;
}

// Has three outcomes: an empty optional if the option is absent, the number if it parses, and an
// error if it does not. Callers must test the outer result before the inner one.
std::expected<std::optional<std::uint64_t>, std::string> Flags::number(
    const std::map<std::string, std::string, std::less<>>& values, std::string_view name) {
  const auto it = values.find(name);
  if (it == values.end()) return std::optional<std::uint64_t>{};
  const auto n = words::decimal<std::uint64_t>(it->second);
  if (!n) return std::unexpected(fmt::format("{} must be a number", name));
  return n;
}

// Keeps apart what the service turned down and what went wrong on the way: a refused or invalid
// request gets 3, like a bad command line, and other errors get 1.
Failure describe(const vorn_service::Error& error) {
  if (const auto* ci = error.get<vorn_service::Error::Ci>()) {
    const bool refused = ci->code == "refused" || ci->code == "invalid_request";
    return Failure{fmt::format("{}: {}", ci->code, ci->message), refused ? 3 : 1};
  }
  // A busy daemon keeps a client waiting in its queue; past the client's
  // deadline that is said as what it is.
  if (error.is<vorn_service::Error::Deadline>())
    return Failure{"daemon request failed: the daemon did not answer in time (it may be busy with other clients); "
                   "try again",
                   1};
  return Failure{fmt::format("daemon request failed: {}", error.display()), 1};
}

int refuse(const Failure& failure) {
  (void)cli::write_err(fmt::format("vorn ci: {}\n", failure.message));
  return failure.status;
}

std::expected<int, Failure> plan(std::span<const std::string> args, AdapterPlan adapter_plan) {
  // Looked for before Flags::parse, since adapter plans have their own parser, which receives the
  // words whole, `--adapter` included. This form prints JSON whether or not `--json` is given.
  if (std::find(args.begin(), args.end(), "--adapter") != args.end()) {
    auto result = adapter_plan(args);
    if (!result) return std::unexpected(failure(result.error()));
    (void)cli::write_out(vorn_service::ci::json::dump_sorted(*result) + "\n");
    return 0;
  }
  auto flags = Flags::parse(args, kPlanValues, kPlanSwitches);
  if (!flags) return std::unexpected(failure(flags.error()));
  auto options = submit_options(*flags);
  if (!options) return std::unexpected(options.error());
  auto planned = vorn_service::ci::client::plan(*options);
  if (!planned) return std::unexpected(describe(planned.error()));
  if (flags->switches.contains("--json")) {
    auto text = vorn_service::ci::reply::to_json(*planned);
    if (!text) return std::unexpected(Failure{fmt::format("{}: {}", text.error().code, text.error().message), 1});
    (void)cli::write_out(*text + "\n");
    return 0;
  }
  namespace provider = vorn_service::ci::provider;
  // A modified work tree shows as a suffix on the sha line, as in "sha: <sha> +dirty".
  std::string out = fmt::format("provider: {}\nworkflow: {}\ntrigger: {} ({})\nmode: {}\nsha: {}{}\nactor: {}\n",
                                provider::to_word(planned->provider), planned->workflow,
                                provider::to_word(planned->trigger), provider::act_event_name(planned->trigger),
                                provider::to_word(planned->mode), planned->sha, planned->dirty ? " +dirty" : "",
                                planned->actor);
  if (auto params = planned->params.describe()) out += fmt::format("params: {}\n", *params);
  (void)cli::write_out(out);
  return 0;
}

int run(std::span<const std::string> args, AdapterPlan adapter_plan, std::optional<std::string> old_command) {
  // The notice goes to standard error, so JSON on standard output stays parseable for scripts that
  // still use the old command.
  if (old_command)
    (void)cli::write_err(fmt::format(
        "vorn: `{}` is deprecated and will be removed after one release; use `vorn ci run|report` (see `vorn ci` "
        "usage)\n",
        *old_command));
  if (args.empty() || !vorn_service::wire::valid_utf8(args[0])) return refuse(failure(ci_usage()));
  const auto& verb = args[0];
  // Handled apart from the table because plan also needs adapter_plan, which does not fit the Verb
  // signature.
  if (verb == "plan") {
    auto status = plan(args.subspan(1), adapter_plan);
    return status ? *status : refuse(status.error());
  }
  using Verb = std::expected<int, Failure> (*)(std::span<const std::string>);
  // The word "run" maps to submit, since the name run belongs to this dispatcher.
  static constexpr std::pair<std::string_view, Verb> kVerbs[] = {
      {"run", submit},   {"list", list},     {"show", show},   {"logs", logs},      {"wait", wait},
      {"cancel", cancel}, {"report", report}, {"retry", retry}, {"runners", runners}};
  for (const auto& [word, verb_fn] : kVerbs) {
    if (verb != word) continue;
    auto status = verb_fn(args.subspan(1));
    return status ? *status : refuse(status.error());
  }
  // An unknown verb ends here, and so does an option placed first: `vorn ci --json list` gets the
  // usage, not the list.
  return refuse(failure(ci_usage()));
}

}  // namespace vorn_native::ci
