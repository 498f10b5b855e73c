/*
 * Retires engine containers that earlier runs left behind, once at startup and again while the
 * daemon is running. The startup pass pages through the ledger, marks each record for clean-up and
 * retires its engine, then seals the startup window whatever the outcome. Retiring means finding
 * the container by name and recorded id, comparing its image and settings with the intent, and
 * only then removing it; the ledger entry is closed after Docker no longer lists the container.
 * The later pass handles records already marked for clean-up and then looks by label for
 * containers whose record is closed or gone. Failures for single engines mostly become report
 * entries, while ledger failures outside a retirement end the pass.
 */
#include "vorn_service/ci/act_engine_startup.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_core/resource_labels.hpp"

#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/act_engine_observe.hpp"
#include "vorn_service/ci/act_engine_registry.hpp"

namespace vorn_service::ci::act_runtime {

namespace ae = hosket_api::async_engine;
namespace vr = vorn_registry;
namespace reg = act_registry;
using act_engine::is_engine_id;

namespace {

constexpr std::string_view kWhitespace = "\t\n\f\r ";

template <class T>
Outcome<T> fail(std::string message) {
  return std::unexpected(error(std::move(message)));
}

// Gives a time that does not precede the record's last update, which the ledger's startup clean-up
// would refuse. If the clock was set back to 150 and the record says 200, the result is 200.
double time_for(const vr::ActEngineRecord& r) {
  double t = now();
  // std::max would return NaN here, because a comparison with NaN is false and it then keeps its
  // first argument.
  if (std::isnan(t)) return r.updated_at;
  return std::max(t, r.updated_at);
}

// Splits on runs of whitespace, so "a1\n b2\n" gives two words and blank output gives an empty
// list.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto b = s.find_first_not_of(kWhitespace);
    if (b == std::string_view::npos) break;
    auto e = s.find_first_of(kWhitespace, b);
    out.emplace_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    s.remove_prefix(e);
  }
  return out;
}

// --all includes stopped containers, and --no-trunc prints full ids, which the callers compare
// with recorded ones.
std::vector<std::string> listing(std::string filter) {
  return {"container", "ls", "--all", "--no-trunc", "--filter", std::move(filter), "--format", "{{.ID}}"};
}
// Docker treats the name filter as a regular expression over the name with its leading slash.
// Without the anchors, a search for "engine-1" would also find "engine-12".
std::string name_filter(std::string_view name) { return fmt::format("name=^/{}$", name); }
std::string id_filter(std::string_view id) { return fmt::format("id={}", id); }

// Folds a refusal by the ledger into this namespace's error type, keeping its displayed text.
Async<Outcome<reg::ActRegistryReply>> command(const reg::Ledger& ledger, reg::ActRegistryCommand c) {
  auto pending1 = ledger(std::move(c));
  auto reply = co_await std::move(pending1);
  if (!reply) co_return fail<reg::ActRegistryReply>(reply.error().display());
  co_return std::move(*reply);
}

// The removal of a proven engine: the ledger's authorization, the removal
// with its anonymous volumes, the absence of both the id and the name, and
// the finalization.
Async<Outcome<void>> remove_owned_engine(const reg::Ledger& ledger, const vorn_engine::DockerEngine& docker,
                                         const vr::ActEngineRecord& record, const vr::ActEngineObservation& observed) {
  const std::string& run_id = record.intent.run_id;
  double at = time_for(record);
  // Authorization comes before anything is deleted, so an engine the ledger does not give up is
  // left untouched.
  auto pending2 = command(ledger, reg::AuthorizeCleanup{run_id, observed});
  auto authorized = co_await std::move(pending2);
  if (!authorized) co_return std::unexpected(authorized.error());
  auto* granted = std::get_if<reg::CleanupAuthorized>(&*authorized);
  if (!granted || !granted->record) co_return fail<void>("registry did not authorize exact engine removal");
  // The grant must speak of the very container that was observed. The removal below goes by id, so
  // a grant for another id or name has to stop it.
  if (granted->record->engine_id != observed.engine_id || granted->record->intent.engine_name() != observed.name)
    co_return fail<void>("registry removal identity changed");
  // --force removes the container even while it runs, and --volumes also deletes its anonymous
  // volumes; named volumes stay.
  std::vector<std::string> removal = {"container", "rm", "--force", "--volumes", observed.engine_id};
  auto pending3 = act_engine::create::docker_control(docker, std::move(removal));
  auto removed = co_await std::move(pending3);
  if (!removed) co_return fail<void>(removed.error());
  // Both are looked up because they prove different things: the id shows that this container is
  // gone, the name that no other container has taken its place.
  const std::vector<std::string> filters = {id_filter(observed.engine_id), name_filter(observed.name)};
  for (const auto& filter : filters) {
    auto pending4 = act_engine::create::docker_control(docker, listing(filter));
    auto left = co_await std::move(pending4);
    if (!left) co_return fail<void>(left.error());
    if (left->find_first_not_of(kWhitespace) != std::string::npos)
      co_return fail<void>("engine removal absence is not established");
  }
  // Reached only after both listings came back blank. On an earlier failure the record is not
  // finalized and remains for a later attempt.
  auto pending5 = command(ledger, reg::FinalizeCleanup{run_id, vr::ActEngineRemovalProof{observed.name, observed.engine_id}, at});
  auto finalized = co_await std::move(pending5);
  if (!finalized) co_return std::unexpected(finalized.error());
  co_return Outcome<void>{};
}

// A text member of a JSON object, none when absent or not a text.
std::optional<std::string> text_label(const nlohmann::json& labels, std::string_view key) {
  // An empty optional is unequal to every text, so a missing or non-text member fails the callers'
  // comparisons without a separate test.
  auto it = labels.find(key);
  if (it == labels.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether the inspection shows the container `id` under the intent's engine
// name with every label the intent requires: ours, whatever else changed.
bool owned_by_labels(std::string_view inspect_output, const vr::ActEngineIntent& intent, const std::string& registry_id,
                     const std::string& id) {
  // A weaker test than observe_engine: it proves whose container this is and ignores its settings.
  // It is used to decide whether a container may be stopped, not whether it may be removed.
  auto required = intent.required_labels(registry_id);
  if (!required) return false;
  // With exceptions turned off, unreadable text yields a discarded value, which is not an array
  // and so fails the next test.
  auto doc = nlohmann::json::parse(inspect_output, nullptr, false);
  if (!doc.is_array() || doc.size() != 1 || !doc[0].is_object()) return false;
  const auto& c = doc[0];
  if (text_label(c, "Id") != id || text_label(c, "Name") != "/" + intent.engine_name()) return false;
  auto config = c.find("Config");
  if (config == c.end() || !config->is_object()) return false;
  auto seen = config->find("Labels");
  if (seen == config->end() || !seen->is_object()) return false;
  for (const auto& [k, v] : *required) {
    auto it = seen->find(k);
    if (it == seen->end() || !it->is_string() || it->get<std::string>() != v) return false;
  }
  return true;
}

// The labels a container of this registry's engines carries whatever its
// intent: the engine namespace and, repeated by its name, its run id.
constexpr std::string_view kEngineNamespaceLabel = "com.brannoc.vorn.act.namespace";
constexpr std::string_view kEngineNamespace = "act-engine-v1";
constexpr std::string_view kRunIdLabel = "com.brannoc.vorn.act.run-id";

// One container found by this registry's engine labels: removed when its
// record is terminal or missing and its name and labels prove it ours.
// Nothing when it is left alone; an entry when a removal was tried.
Async<Outcome<std::optional<StartupRecoveryEntry>>> retire_leaked_engine(const reg::Ledger& ledger,
                                                                         const vorn_engine::DockerEngine& docker,
                                                                         const std::string& registry_id,
                                                                         const std::string& id) {
  using Entry = std::optional<StartupRecoveryEntry>;
  std::vector<std::string> inspect_args = {"container", "inspect", id};
  auto pending_inspect = act_engine::create::docker_control(docker, std::move(inspect_args));
  auto inspected = co_await std::move(pending_inspect);
  // Removed meanwhile, or not readable: nothing is proven, nothing is done.
  if (!inspected) co_return Entry{};
  auto doc = nlohmann::json::parse(*inspected, nullptr, false);
  if (!doc.is_array() || doc.size() != 1 || !doc[0].is_object()) co_return Entry{};
  const auto& c = doc[0];
  auto config = c.find("Config");
  if (config == c.end() || !config->is_object()) co_return Entry{};
  auto seen = config->find("Labels");
  if (seen == config->end() || !seen->is_object()) co_return Entry{};
  auto run_id = text_label(*seen, kRunIdLabel);
  // The run id comes from the container's own label, so it is checked for form and must be
  // repeated in the name. The registry, namespace, kind and stack labels must agree as well before
  // the ledger is asked about it.
  if (text_label(c, "Id") != id || !run_id || !vr::canonical_run(*run_id) ||
      text_label(c, "Name") != "/" + std::string(act_engine::kEngineNamePrefix) + *run_id ||
      text_label(*seen, vorn_core::kLabelRegistry) != registry_id ||
      text_label(*seen, kEngineNamespaceLabel) != kEngineNamespace ||
      text_label(*seen, vorn_core::kLabelKind) != "container" || text_label(*seen, vorn_core::kLabelStack) != "act")
    co_return Entry{};
  auto pending_read = command(ledger, reg::ReadEngine{*run_id});
  auto read = co_await std::move(pending_read);
  if (!read) co_return std::unexpected(read.error());
  auto* engine = std::get_if<reg::Engine>(&*read);
  if (!engine) co_return fail<Entry>("registry: unexpected record reply");
  // Without a record, the name and label checks above are the whole proof. With a terminal record,
  // the container must also carry each label that the record's intent requires.
  if (engine->record) {
    // A live record is the ledger's to retire.
    if (engine->record->state != vr::ActEngineState::Terminal) co_return Entry{};
    auto required = engine->record->intent.required_labels(registry_id);
    if (!required) co_return Entry{};
    for (const auto& [k, v] : *required)
      if (text_label(*seen, k) != v) co_return Entry{};
  }
  // No authorization or finalization surrounds this removal, because the record is already
  // terminal or does not exist.
  std::vector<std::string> removal = {"container", "rm", "--force", "--volumes", id};
  auto pending_rm = act_engine::create::docker_control(docker, std::move(removal));
  auto removed = co_await std::move(pending_rm);
  // A failed removal is returned as an entry and not as an error, so the caller goes on to the
  // next container. The ledger errors above do end its pass.
  if (!removed) co_return Entry{StartupRecoveryEntry{*run_id, removed.error(), false}};
  auto pending_ls = act_engine::create::docker_control(docker, listing(id_filter(id)));
  auto left = co_await std::move(pending_ls);
  if (!left) co_return Entry{StartupRecoveryEntry{*run_id, left.error(), false}};
  if (left->find_first_not_of(kWhitespace) != std::string::npos)
    co_return Entry{StartupRecoveryEntry{*run_id, "engine removal absence is not established", false}};
  co_return Entry{StartupRecoveryEntry{*run_id, std::nullopt, true}};
}

}  // namespace

// Seconds since the epoch as a floating-point number, and 0 for a clock set before it. Whole
// seconds and the rest are converted apart: 1.5 seconds become 1 plus 500000000 / 1e9.
double now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

vorn_base::IoError error(std::string message) {
  return vorn_base::IoError::custom(vorn_base::IoErrorKind::Other, std::move(message));
}

// Runs one Docker command of a retirement and returns its output. Cancellation is tested before
// the command starts, not while it runs.
Async<Outcome<std::string>> recovery_control(std::vector<std::string> args, vorn_engine::DockerEngine docker,
                                             ae::Deadline deadline, CancellationToken token) {
  if (token.is_cancelled()) co_return fail<std::string>("startup recovery cancelled");
  auto remaining = deadline.remaining();
  if (remaining <= ae::Deadline::Clock::duration::zero()) co_return fail<std::string>("startup recovery deadline exceeded");
  // The probes of one retirement share a deadline, so each gets the smaller of what is left and
  // the per-probe maximum. With two seconds left and a larger maximum, the command gets two
  // seconds.
  auto limit = std::min<std::chrono::nanoseconds>(remaining, kProbeMaxDeadline);
  const vorn_engine::DockerEngine command = docker.with_args(args);
  auto op = command.capture_async(vorn_engine::CommandLimits{kProbeMaxBytes, limit});
  auto out = co_await std::move(op);
  if (!out) co_return fail<std::string>(out.error().text());
  // Docker's error text may hold broken bytes, so it is converted before it goes into the message.
  if (out->status != 0)
    co_return fail<std::string>(fmt::format("startup engine probe failed: {}", act_engine::lossy_utf8(out->stderr)));
  co_return std::move(out->stdout);
}

namespace {

// One retirement; `stop_unmatched` says what happens to a container that
// its name and labels prove ours but that no longer matches its intent:
// left as it is, or stopped and kept for recovery.
Async<Outcome<void>> retire(std::chrono::nanoseconds budget, reg::Ledger ledger, vorn_engine::DockerEngine docker,
                            std::string registry_id, Manifests proofs, vr::ActEngineRecord record,
                            CancellationToken token, bool stop_unmatched) {
  // The checks up to the deadline need no Docker call, so a record of another registry, unusable
  // limits or an unknown image are refused before anything is looked up.
  if (record.registry_id != registry_id) co_return fail<void>("startup recovery registry owner mismatch");
  const vr::ActEngineIntent& intent = record.intent;
  auto limits = act_engine::create::frozen_limits(intent);
  if (!limits) co_return fail<void>(limits.error());
  auto proof = proofs.find(intent.engine_image_digest);
  if (proof == proofs.end()) co_return fail<void>("startup recovery missing trusted engine image proof");
  if (budget < std::chrono::nanoseconds::zero()) co_return fail<void>("invalid recovery deadline");
  const auto deadline = ae::Deadline::after(budget);
  const std::string name = intent.engine_name();

  // The lookups: by name, then by the recorded id.
  std::vector<std::vector<std::string>> found;
  // The order matters below: found[0] is the search by name, and found[1], present only when the
  // record has an id, the search by that id.
  std::vector<std::string> filters = {name_filter(name)};
  if (record.engine_id) filters.push_back(id_filter(*record.engine_id));
  for (const auto& filter : filters) {
    auto pending6 = recovery_control(listing(filter), docker, deadline, token);
    auto out = co_await std::move(pending6);
    if (!out) co_return std::unexpected(out.error());
    if (!act_engine::valid_utf8(*out)) co_return fail<void>("invalid engine list encoding");
    auto ids = words(*out);
    // More than one id, or a word that is not an engine id, is refused, since picking one could
    // lead to the removal of the wrong container.
    if (ids.size() > 1 || (ids.size() == 1 && !is_engine_id(ids[0])))
      co_return fail<void>("ambiguous startup engine identity");
    found.push_back(std::move(ids));
  }
  bool none = true;
  for (const auto& ids : found) none = none && ids.empty();
  if (none) {
    // A never-registered engine may still appear: its clean-up request
    // (the current record's time) came after its create was issued.
    if (!record.engine_id) {
      auto pending_read = command(ledger, reg::ReadEngine{intent.run_id});
      auto read = co_await std::move(pending_read);
      if (!read) co_return std::unexpected(read.error());
      auto* current = std::get_if<reg::Engine>(&*read);
      // The caller's copy can be older than the clean-up request: the startup pass reads a page
      // first and marks its records afterwards. The ledger's current time is therefore preferred,
      // and the copy is used when no record comes back.
      const double asked = current && current->record ? current->record->updated_at : record.updated_at;
      const double landing = asked + static_cast<double>(kCreationWatch.count());
      // Absence counts only after the watch has passed. If the request was at 1000 and the watch
      // count were 60, 1059 is still too early and 1060 is enough. Written with a negation, the
      // test also refuses a NaN.
      if (!(now() >= landing)) co_return fail<void>(std::string(kCreationInFlight));
    }
    // Nothing is left to remove, so the record is closed directly. The proof carries the recorded
    // engine id, or none if the engine was never registered.
    auto pending7 = command(ledger, reg::FinalizeCleanup{intent.run_id, {name, record.engine_id}, time_for(record)});
    auto done = co_await std::move(pending7);
    if (!done) co_return std::unexpected(done.error());
    co_return Outcome<void>{};
  }
  // Here the id search found a container that the name search did not, so it no longer bears the
  // intent's name and is left alone.
  if (found[0].empty()) co_return fail<void>("engine ID exists with unexpected name");
  const std::string id = found[0][0];
  // The two searches and the record must all point to one container. If the name finds A while the
  // id search finds nothing or B, the engine is not touched.
  if ((record.engine_id && *record.engine_id != id) || (found.size() > 1 && (found[1].empty() || found[1][0] != id)))
    co_return fail<void>("startup engine name/ID mismatch");

  const auto& manifest = proof->second;
  // The image is inspected as well because its id, environment and user are what observe_engine
  // measures the container against. It is matched with the manifest before it is used for that.
  std::vector<std::string> image_args = {"image", "inspect", act_engine::engine_image_reference(manifest.registry_host, intent.engine_image_digest)};
  auto pending8 = recovery_control(
      std::move(image_args),
      docker, deadline, token);
  auto image_out = co_await std::move(pending8);
  if (!image_out) co_return std::unexpected(image_out.error());
  auto image = act_engine::manifest::observe_engine_image_from_manifest(*image_out, intent, manifest);
  if (!image) co_return fail<void>(image.error());
  std::vector<std::string> inspect_args = {"container", "inspect", id};
  auto pending9 = recovery_control(std::move(inspect_args), docker, deadline, token);
  auto inspect_out = co_await std::move(pending9);
  if (!inspect_out) co_return std::unexpected(inspect_out.error());
  auto observed =
      act_engine::observe::observe_engine(*inspect_out, intent, registry_id, *image, *limits, manifest.registry_host);
  // The container differs from its intent, so it is not removed in either mode. With
  // `stop_unmatched` it is stopped, provided that its name and labels prove ownership. The result
  // is an error even when the stop succeeds, so the record is not finalized.
  if (!observed) {
    if (!stop_unmatched || !owned_by_labels(*inspect_out, intent, registry_id, id))
      co_return fail<void>(observed.error());
    std::vector<std::string> stop = {"container", "stop", id};
    auto pending_stop = act_engine::create::docker_control(docker, std::move(stop));
    auto stopped = co_await std::move(pending_stop);
    if (!stopped) co_return fail<void>(fmt::format("{}; stopping the engine failed: {}", observed.error(), stopped.error()));
    co_return fail<void>(fmt::format("{}; {}", observed.error(), kStoppedForRecovery));
  }
  // The ledger has to learn the id of an engine that was never registered before the removal:
  // remove_owned_engine compares the id in the ledger's grant with the observed one and would
  // refuse a record without an id.
  if (!record.engine_id) {
    auto pending10 = command(ledger, reg::RecoverEngine{intent.run_id, *observed, time_for(record)});
    auto recovered = co_await std::move(pending10);
    if (!recovered) co_return std::unexpected(recovered.error());
  }
  // The cast cuts off fractions, so 29.9 seconds count as 29. This is the last look at the
  // deadline and the token: remove_owned_engine receives neither, so enough time must be left
  // before it begins.
  auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline.remaining());
  if (token.is_cancelled() || whole_seconds < kRemovalReserve)
    co_return fail<void>("startup removal deferred: insufficient reserved cleanup budget");
  auto pending11 = remove_owned_engine(ledger, docker, record, *observed);
  co_return co_await std::move(pending11);
}

}  // namespace

Async<Outcome<void>> retire_engine(std::chrono::nanoseconds budget, reg::Ledger ledger,
                                   vorn_engine::DockerEngine docker, std::string registry_id, Manifests proofs,
                                   vr::ActEngineRecord record, CancellationToken token) {
  // The final argument leaves a container that does not match its intent as it is. The startup
  // pass uses this form.
  auto pending = retire(budget, std::move(ledger), std::move(docker), std::move(registry_id), std::move(proofs),
                        std::move(record), std::move(token), false);
  co_return co_await std::move(pending);
}

Async<Outcome<void>> retire_or_stop_engine(std::chrono::nanoseconds budget, reg::Ledger ledger,
                                           vorn_engine::DockerEngine docker, std::string registry_id,
                                           Manifests proofs, vr::ActEngineRecord record, CancellationToken token) {
  // The same retirement, except that an owned container that does not match is stopped. The later
  // pass uses this form.
  auto pending = retire(budget, std::move(ledger), std::move(docker), std::move(registry_id), std::move(proofs),
                        std::move(record), std::move(token), true);
  co_return co_await std::move(pending);
}

// Closes the startup window if startup_recovery ends before its own seal was confirmed, including
// when the coroutine is destroyed while suspended. Without it, such an exit could leave startup
// clean-up open.
StartupSealGuard::~StartupSealGuard() {
  if (!ledger_) return;
  // The ledger is a parameter and not a capture because a coroutine keeps its parameters in its
  // own frame. A capture would live in the closure, which is gone when the destructor returns
  // while the detached task still runs.
  auto seal = [](reg::Ledger ledger) -> Async<void> {
    auto pending12 = ae::timeout(kSealReserve, ledger(reg::SealStartup{}));
    (void)co_await std::move(pending12);
  };
  // A destructor cannot wait for the seal; the task is bounded by its own
  // timeout and holds the ledger it needs, so it is left to the runtime.
  ae::spawn(seal(std::move(*ledger_))).detach();
}

Async<Outcome<ActStartupRecoveryReport>> recover_startup_act_engines(StartupRecoveryOptions options,
                                                                     reg::Ledger ledger,
                                                                     vorn_engine::DockerEngine docker,
                                                                     std::string registry_id, Manifests proofs,
                                                                     CancellationToken token) {
  using Report = ActStartupRecoveryReport;
  // The budget must exceed the seal reserve, so that the subtraction below leaves time for the
  // pass. Page size and ceiling must be at least 1 and within their maximums.
  if (options.page_size < 1 || options.page_size > kMaxPageSize || options.active_run_ceiling < 1 ||
      options.active_run_ceiling > kMaxActiveRunCeiling || options.budget <= kSealReserve)
    co_return fail<Report>("invalid bounded startup recovery options");
  const auto limit = ae::Deadline::after(options.budget - kSealReserve);
  Report report;
  std::optional<std::string> cursor;
  // Counts records over all pages. With a ceiling of 100 and 64 handled, a page of 40 makes 104
  // and fails the pass; those 40 stay untouched, but the first 64 have already been dealt with.
  std::uint64_t handled = 0;
  while (true) {
    if (token.is_cancelled()) co_return fail<Report>("startup recovery cancelled");
    auto pending13 = command(ledger, reg::RecoveryPage{cursor, options.page_size});
    auto reply = co_await std::move(pending13);
    if (!reply) co_return std::unexpected(reply.error());
    auto* page = std::get_if<reg::Page>(&*reply);
    if (!page || !page->page) co_return fail<Report>("startup recovery page reply mismatch");
    // The whole page is judged before any of its records is touched.
    if (handled + page->page->records.size() > options.active_run_ceiling)
      co_return fail<Report>("startup recovery active-run ceiling exceeded");
    handled += page->page->records.size();
    for (auto& record : page->page->records) {
      // Copied because the record is moved into the retirement below, while the report still needs
      // the id.
      const std::string run_id = record.intent.run_id;
      // The record is marked for clean-up before its container is looked for. If the ledger
      // refuses, the pass ends here, unlike a failed retirement, which becomes an entry.
      auto pending14 = command(ledger, reg::StartupCleanup{run_id, time_for(record)});
      auto cleaned = co_await std::move(pending14);
      if (!cleaned) co_return std::unexpected(cleaned.error());
      // Each retirement gets what is left of the common limit, so slow engines early in the pass
      // leave less time for later ones.
      auto pending15 = retire_engine(limit.remaining(), ledger, docker, registry_id, proofs, std::move(record),
                                            token);
      auto retired = co_await std::move(pending15);
      if (retired) report.entries.push_back({run_id, std::nullopt, true});
      else report.entries.push_back({run_id, retired.error().text(), false});
    }
    auto next = page->page->next;
    if (!next) co_return report;
    // Without strict progress, a ledger that returned the same cursor again would keep this loop
    // running over the same page.
    if (cursor && !(*next > *cursor)) co_return fail<Report>("startup recovery cursor did not advance");
    cursor = std::move(next);
  }
}

Async<Outcome<ActStartupRecoveryReport>> startup_recovery(reg::Ledger ledger,
                                                          vorn_engine::DockerEngine docker, std::string registry_id,
                                                          Manifests manifests, CancellationToken token,
                                                          std::ostream& err, StartupRecoveryOptions options) {
  using Report = ActStartupRecoveryReport;
  // Armed before any work starts, so that each way out of this coroutine ends in an attempt to
  // seal.
  StartupSealGuard guard(ledger);
  // A budget no larger than the reserve gives zero instead of a negative timeout.
  // recover_startup_act_engines refuses such a budget itself.
  auto pass_limit = options.budget > kSealReserve ? options.budget - kSealReserve : std::chrono::nanoseconds::zero();
  // The pass has its own deadline, but its ledger calls and the removal steps are not given it.
  // This outer timeout bounds them too.
  auto pending16 = ae::timeout(
      pass_limit,
      recover_startup_act_engines(options, ledger, docker, std::move(registry_id), std::move(manifests), token));
  auto passed = co_await std::move(pending16);
  Outcome<ActStartupRecoveryReport> result =
      passed ? std::move(*passed) : fail<ActStartupRecoveryReport>("startup recovery deadline exceeded");
  // Sealing comes before the result is looked at, because the window has to close after a failed
  // or timed-out pass as well. A seal failure therefore takes precedence over an error of the
  // pass.
  auto pending17 = ae::timeout(kSealReserve, ledger(reg::SealStartup{}));
  auto sealed = co_await std::move(pending17);
  if (!sealed) co_return fail<Report>("startup recovery seal deadline exceeded");
  if (!*sealed) co_return fail<Report>(fmt::format("startup recovery seal failed: {}", sealed->error().display()));
  if (!std::holds_alternative<reg::Done>(**sealed)) co_return fail<Report>("startup recovery seal reply mismatch");
  // Disarmed only once the ledger has answered Done. On the returns above the guard is still armed
  // and tries the seal a second time.
  guard.disarm();
  if (!result) co_return std::unexpected(result.error());
  // Engines that could not be retired are written out as deferred and do not make the recovery
  // fail.
  for (const auto& e : result->entries)
    if (e.error) err << fmt::format("vorn Act startup cleanup deferred for {}: {}\n", e.run_id, *e.error);
  err.flush();
  co_return std::move(*result);
}

Async<Outcome<ActStartupRecoveryReport>> retire_left_over_engines(reg::Ledger ledger,
                                                                  vorn_engine::DockerEngine docker,
                                                                  std::string registry_id, Manifests manifests,
                                                                  CancellationToken token) {
  using Report = ActStartupRecoveryReport;
  constexpr std::uint32_t kPage = 64;
  Report report;
  std::optional<std::string> cursor;
  // The ceiling is tested between pages, so a page that has been started is worked through to its
  // end.
  while (report.entries.size() < kMaxActiveRunCeiling) {
    if (token.is_cancelled()) break;
    auto pending18 = command(ledger, reg::RecoveryPage{cursor, kPage});
    auto reply = co_await std::move(pending18);
    if (!reply) co_return std::unexpected(reply.error());
    auto* page = std::get_if<reg::Page>(&*reply);
    if (!page || !page->page) co_return fail<Report>("startup recovery page reply mismatch");
    for (auto& record : page->page->records) {
      // Only engines already given up: a pending or registered record
      // belongs to a run or spare of this daemon.
      if (record.state != vr::ActEngineState::CleanupRequired) continue;
      // The id is kept for the report because the record is moved away below.
      const std::string run_id = record.intent.run_id;
      // Each engine gets a fresh 180 seconds here, whereas the startup pass divides one budget
      // among its engines.
      auto pending19 = retire_or_stop_engine(std::chrono::seconds(180), ledger, docker, registry_id, manifests,
                                            std::move(record), token);
      auto retired = co_await std::move(pending19);
      if (retired) report.entries.push_back({run_id, std::nullopt, true});
      else report.entries.push_back({run_id, retired.error().text(), false});
    }
    auto next = page->page->next;
    // A cursor that does not advance ends the paging without an error, and the search by label
    // below still runs.
    if (!next || (cursor && !(*next > *cursor))) break;
    cursor = std::move(next);
  }
  // On cancellation the entries gathered so far are returned as a normal result.
  if (token.is_cancelled()) co_return report;
  // Containers of this registry's engines whose records are closed or gone.
  const std::vector<std::string> labelled = {
      "container", "ls",       "--all",
      "--no-trunc", "--filter", fmt::format("label={}={}", vorn_core::kLabelRegistry, registry_id),
      "--filter",  fmt::format("label={}={}", kEngineNamespaceLabel, kEngineNamespace),
      "--format",  "{{.ID}}"};
  // Docker combines the two label filters, so a container must carry both the registry label and
  // the engine namespace. The listing is just a first selection; retire_leaked_engine inspects
  // each container again.
  auto pending_list = act_engine::create::docker_control(docker, labelled);
  auto listed = co_await std::move(pending_list);
  if (!listed) co_return fail<Report>(listed.error());
  // Containers of live records appear in this list too and are left alone by retire_leaked_engine.
  // The entries of both halves count toward the same ceiling.
  for (const auto& id : words(*listed)) {
    if (token.is_cancelled() || report.entries.size() >= kMaxActiveRunCeiling) break;
    if (!is_engine_id(id)) continue;
    auto pending_leak = retire_leaked_engine(ledger, docker, registry_id, id);
    auto leak = co_await std::move(pending_leak);
    // A ledger failure ends the pass with an error, and the entries collected so far are not
    // returned.
    if (!leak) co_return std::unexpected(leak.error());
    // An empty result means that the container was left alone, so nothing is reported for it.
    if (*leak) report.entries.push_back(std::move(**leak));
  }
  co_return report;
}

}  // namespace vorn_service::ci::act_runtime
