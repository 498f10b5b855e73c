/*
 * Turns providers, triggers and modes into words and back, for plain text and JSON alike, and
 * works out what a checkout is: its CI provider and its owner/name. Printing, parsing and JSON
 * reading share one word table per enum, so they accept and produce the same spellings. The
 * functions keep no state, and the parsing and checking ones return their failures as message
 * text. detect may yield GitLab, which require_supported then turns down, so finding a provider
 * and supporting it are separate steps.
 */
#include "vorn_service/ci/provider.hpp"

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn_service/ci/literal.hpp"

namespace vorn_service::ci::provider {
namespace {

// The position in the table becomes the enumerator: a match at index 1 returns the enumerator
// whose value is 1. The words must therefore stand in the order of the enum's values, and
// reordering either one alone changes what a word means. The match is exact, including case.
template <class E, std::size_t N>
std::expected<E, std::string> parse_word(std::string_view text, const std::string_view (&words)[N],
                                         std::string_view what) {
  for (std::size_t k = 0; k < N; ++k)
    if (words[k] == text) return static_cast<E>(k);
  return std::unexpected(fmt::format("unknown {} {} (expected {})", what, quote_literal(text), fmt::join(words, ", ")));
}

}  // namespace

std::string_view to_word(Provider p) { return json::word_of(p, kProviderWords); }
std::string_view to_word(Trigger t) { return json::word_of(t, kTriggerWords); }
std::string_view to_word(Mode m) { return json::word_of(m, kModeWords); }

// Release shares the event of WorkflowDispatch, so the trigger cannot be recovered from the event
// name.
std::string_view act_event_name(Trigger t) {
  switch (t) {
    case Trigger::Pr: return "pull_request";
    case Trigger::Push: return "push";
    case Trigger::Release:
    case Trigger::WorkflowDispatch: return "workflow_dispatch";
    case Trigger::WorkflowCall: return "workflow_call";
  }
  // Reached only by a value outside the cases above. With no default label, compilers can warn
  // when a new trigger is not handled.
  return "push";
}

std::expected<Provider, std::string> parse_provider(std::string_view text) {
  return parse_word<Provider>(text, kProviderWords, "provider");
}

std::expected<Trigger, std::string> parse_trigger(std::string_view text) {
  return parse_word<Trigger>(text, kTriggerWords, "trigger");
}

std::expected<Mode, std::string> parse_mode(std::string_view text) { return parse_word<Mode>(text, kModeWords, "mode"); }

// Takes event names, not trigger words, and only these two; "push" is refused here although
// act_event_name can return it.
std::expected<Trigger, std::string> parse_event(std::string_view text) {
  if (text == "workflow_dispatch") return Trigger::WorkflowDispatch;
  if (text == "workflow_call") return Trigger::WorkflowCall;
  return std::unexpected(fmt::format("unknown event {} (expected workflow_dispatch, workflow_call)", quote_literal(text)));
}

std::expected<Provider, std::string> detect(const std::filesystem::path& workspace,
                                            std::optional<Provider> explicit_provider) {
  // With an error code passed in, the probes return false instead of throwing; the code itself is
  // not read.
  std::error_code ec;
  // Both probes are made every time; what cannot be inspected counts as absent.
  const bool workflows = std::filesystem::is_directory(workspace / ".github" / "workflows", ec);
  const bool gitlab = std::filesystem::is_regular_file(workspace / ".gitlab-ci.yml", ec);
  if (!explicit_provider) {
    if (workflows && gitlab) return std::unexpected("this checkout has both GitHub workflows and .gitlab-ci.yml; pass --provider");
    if (workflows) return Provider::GitHub;
    if (gitlab) return Provider::GitLab;
    return std::unexpected("no CI configuration found (expected .github/workflows/ or .gitlab-ci.yml)");
  }
  // An explicit provider settles a checkout that has both, but its configuration must still exist.
  if (*explicit_provider == Provider::GitHub && workflows) return Provider::GitHub;
  if (*explicit_provider == Provider::GitLab && gitlab) return Provider::GitLab;
  return std::unexpected(fmt::format("this checkout has no {} CI configuration", to_word(*explicit_provider)));
}

std::expected<void, std::string> require_supported(Provider p) {
  if (p == Provider::GitHub) return {};
  return std::unexpected("only the GitHub provider is supported so far (GitLab is planned)");
}

// Only releases are restricted. The mode is checked first, so a dirty release in another mode
// hears about the mode.
std::expected<void, std::string> validate(Trigger t, Mode m, bool dirty) {
  if (t != Trigger::Release) return {};
  if (m != Mode::Full) return std::unexpected("release requires --mode full");
  if (dirty) return std::unexpected("release runs require a clean tree at the exact SHA; commit or stash first");
  return {};
}

// Takes the last two parts of the origin, split at "/" or ":". For "git@host:team/app.git" the
// suffix goes, the last "/" gives the name "app", and the ":" before it gives the owner "team", so
// the result is "team/app". Without a usable pair the result is the local placeholder.
std::string repository(const std::optional<std::string>& origin) {
  constexpr std::string_view kLocal = "local/repository";
  if (!origin) return std::string(kLocal);
  // The views below all point into origin; the returned string is a fresh copy.
  std::string_view url = *origin;
  while (url.ends_with('/')) url.remove_suffix(1);
  while (url.ends_with(".git")) url.remove_suffix(4);
  auto cut = url.find_last_of("/:");
  if (cut == std::string_view::npos) return std::string(kLocal);
  std::string_view name = url.substr(cut + 1);
  std::string_view rest = url.substr(0, cut);
  auto cut2 = rest.find_last_of("/:");
  // With no second separator the whole remainder is the owner, as in "team/app".
  std::string_view owner = cut2 == std::string_view::npos ? rest : rest.substr(cut2 + 1);
  // For "git@host:app" the owner would be "git@host", a login and not an owner, so the "@" sends
  // it to the placeholder.
  if (name.empty() || owner.empty() || owner.find('@') != std::string_view::npos) return std::string(kLocal);
  return fmt::format("{}/{}", owner, name);
}

void write(json::Writer& w, Provider p) { w.string(to_word(p)); }
void write(json::Writer& w, Trigger t) { w.string(to_word(t)); }
void write(json::Writer& w, Mode m) { w.string(to_word(m)); }
nlohmann::json to_value(Provider p) { return std::string(to_word(p)); }
nlohmann::json to_value(Trigger t) { return std::string(to_word(t)); }
nlohmann::json to_value(Mode m) { return std::string(to_word(m)); }

json::Read<Provider> read_provider(const json::Value& v, json::Source src) {
  return json::get_word<Provider>(v, src, kProviderWords);
}

json::Read<Trigger> read_trigger(const json::Value& v, json::Source src) {
  return json::get_word<Trigger>(v, src, kTriggerWords);
}

json::Read<Mode> read_mode(const json::Value& v, json::Source src) { return json::get_word<Mode>(v, src, kModeWords); }

}  // namespace vorn_service::ci::provider
