// The census reads against the engine and the opt-in removal built on them.
// A read that fails is recorded as a text and makes the census incomplete;
// an incomplete census never leads to a removal.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_base/text.hpp"
#include "vorn_core/unmanaged/docker.hpp"
#include "vorn_service/unmanaged.hpp"

namespace vorn_service::unmanaged {
namespace {

namespace cu = vorn_core::unmanaged;
using vorn_core::LabelMap;
using vorn_core::unmanaged::CensusCategory;
using vorn_engine::CommandError;
using vorn_engine::CommandLimits;
using vorn_engine::DockerEngine;

// One name serves every label listing, so a run that fails under it is recorded without the key
// that was being read.
constexpr std::string_view kLabelListing = "docker image ls --filter label";
constexpr std::string_view kDanglingListing = "docker image ls --filter dangling";
// The product of batch size and number of batches bounds both how many volumes are inspected and
// how many inspect processes one census starts; with 256 per batch and 8 batches it is 2048.
constexpr std::size_t kMaxInspectedVolumes = kVolumesPerInspect * kInspectRunsPerCensus;
constexpr std::string_view kIncompleteRefusal =
    "the census was incomplete, so nothing was removed; an unreadable census is never a reason to delete";

CommandLimits census_limits() { return CommandLimits{kCensusReadBytes, kCensusReadTime}; }
CommandLimits removal_limits() { return CommandLimits{kRemovalBytes, kRemovalTime}; }

double now_seconds() {
  // A clock set before 1970 gives a negative count, which is raised to zero so that ages are never
  // reckoned from a negative present.
  const double seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0.0 : seconds;
}

// Appends a read's failure under `run_failure` ("{} failed: {}" style) or,
// for a refusal, its text unchanged.
void record_failure(const vorn_engine::ReadFailure& failure, std::string_view run_failure_prefix,
                    std::vector<std::string>& failures) {
  // A CommandError carries only the cause, so it needs the name of the command in front. The other
  // alternative is already a whole sentence, such as "docker system df -v exited with 1", and a
  // prefix would name the command twice.
  if (const auto* error = std::get_if<CommandError>(&failure.failure))
    failures.push_back(fmt::format("{} failed: {}", run_failure_prefix, error->text()));
  else
    failures.push_back(std::get<std::string>(failure.failure));
}

// Folds ASCII letters only and ignores the locale, which is enough for finding an English phrase
// in docker's error output.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A JSON object of strings, or null (no labels).
std::optional<LabelMap> labels_from_json(std::string_view text) {
  // An empty map and nullopt mean different things to the caller: the first is an object without
  // labels, which may be removed, the second an answer that could not be read, which keeps the
  // object.
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    LabelMap labels;
    if (doc.is_null()) return labels;
    if (!doc.is_object()) return std::nullopt;
    for (const auto& [key, value] : doc.items()) {
      // One value of the wrong type spoils the whole answer. Skipping just that label could make a
      // labelled object look unlabelled and so removable.
      if (!value.is_string()) return std::nullopt;
      labels.insert_or_assign(key, value.get<std::string>());
    }
    return labels;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Builds the docker arguments that remove one candidate. No force flag is passed, so docker itself
// still refuses a container that began to run, or an image or volume that came into use, after the
// recheck.
std::vector<std::string> removal_args(const PlanCandidate& candidate) {
  // "--" ends the options: a foreign object's name is never read as one.
  switch (candidate.category) {
    case CensusCategory::StoppedContainer: return {"rm", "--", candidate.id};
    case CensusCategory::DanglingImage:
    case CensusCategory::UnreferencedImage: return {"rmi", "--", candidate.id};
    case CensusCategory::AnonymousVolume:
    case CensusCategory::NamedVolume: return {"volume", "rm", "--", candidate.id};
    case CensusCategory::BuildCache: break;
  }
  // Build cache has no removal by identity and yields no arguments. An empty list must not be run
  // as a command; apply_plan skips that category before it gets here.
  return {};
}

}  // namespace

// Turns a listing's output into ids, one for each line that is not blank. A failed read also
// returns an empty list, so only the text added to `failures` tells it apart from a listing that
// found nothing.
std::vector<std::string> ids_from(const vorn_engine::ReadOutcome& result, std::string_view label,
                                  std::vector<std::string>& failures) {
  if (!result) {
    record_failure(result.error(), label, failures);
    return {};
  }
  std::vector<std::string> ids;
  std::string_view rest = *result;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline. Then `end` is npos, the line is all that remains, and
    // `rest` must be emptied by hand: npos + 1 wraps to 0, so substr would return the same text
    // and the loop would never end.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    line = cu::docker::trim_unicode_space(line);
    if (!line.empty()) ids.emplace_back(line);
  }
  return ids;
}

// Reads the engine in steps and goes on after most failures, so the caller gets as much as could
// be read together with the list of what could not. The disk usage report is the exception: every
// artifact is derived from it, so without it no other command is run.
UnmanagedCensus unmanaged_census(const DockerEngine& engine, const std::optional<std::string>& registry_id,
                                 double ttl_seconds) {
  UnmanagedCensus out;
  const CommandLimits limits = census_limits();

  std::optional<cu::docker::SystemDfReport> report;
  if (auto df = engine.system_df_verbose(limits); !df) {
    record_failure(df.error(), "docker system df -v", out.failures);
  } else if (auto read = cu::docker::read_system_df(*df); !read) {
    out.failures.emplace_back("docker system df -v returned a document this build cannot read");
  } else {
    report = std::move(*read);
  }

  if (report) {
    std::vector<std::string> names;
    // Collects the names to inspect in the report's order. A volume without a name cannot be asked
    // for, so it is left out of the batches and of the count checked against the limit.
    for (const auto& volume : report->volumes)
      if (!volume.name.empty()) names.push_back(volume.name);
    const std::size_t to_inspect = std::min(names.size(), kMaxInspectedVolumes);

    // The seven label listings, the dangling listing, then the volume
    // inspections in batches, one after another on this thread: a census
    // at daemon start must not burst a row of docker processes at the
    // engine.
    std::set<std::string> labelled;
    // An image that carries several of the keys turns up in several listings; the set keeps its id
    // once. Which key matched is not kept, only that at least one did.
    for (std::string_view key : vorn_core::kRequiredLabelKeys)
      for (std::string& id : ids_from(engine.image_ids_with_label(key, limits), kLabelListing, out.failures))
        labelled.insert(std::move(id));
    const std::vector<std::string> dangling = ids_from(engine.image_ids_dangling(limits), kDanglingListing, out.failures);

    // Going over the limit does not stop the inspection: the first kMaxInspectedVolumes names are
    // still read. The recorded text makes the census incomplete, so volumes left uninspected can
    // never lead to a removal.
    if (names.size() > kMaxInspectedVolumes)
      out.failures.push_back(
          fmt::format("{} volumes exceed the {} this census will inspect", names.size(), kMaxInspectedVolumes));

    std::vector<cu::docker::InspectedVolume> inspected;
    // Each batch covers the half-open range from `start` to `end`, the last one cut short at
    // `to_inspect`. With 300 names and batches of 256 the ranges are 0 to 256 and 256 to 300.
    for (std::size_t start = 0; start < to_inspect; start += kVolumesPerInspect) {
      const std::size_t end = std::min(start + kVolumesPerInspect, to_inspect);
      const std::vector<std::string> batch(names.begin() + static_cast<std::ptrdiff_t>(start),
                                           names.begin() + static_cast<std::ptrdiff_t>(end));
      const vorn_engine::ReadOutcome read = engine.inspect_volumes(batch, limits);
      // A batch that fails adds its text and the loop goes on, so the volumes of the other batches
      // still get their details.
      if (!read) {
        record_failure(read.error(), "docker volume inspect", out.failures);
      } else if (auto volumes = cu::docker::read_inspected_volumes(*read); !volumes) {
        out.failures.emplace_back("docker volume inspect returned a document this build cannot read");
      } else {
        inspected.insert(inspected.end(), std::make_move_iterator(volumes->begin()),
                         std::make_move_iterator(volumes->end()));
      }
    }

    const std::vector<std::string> labelled_list(labelled.begin(), labelled.end());
    // The artifacts are built even when some listings failed, so a partial census can still be
    // shown. The time is taken here, after the reads have finished.
    out.artifacts = cu::observe(*report, dangling, labelled_list, inspected, now_seconds());
  }

  // The summary is also made for an empty artifact list, so a failed report still yields one. The
  // flag is only ever raised here, never cleared, which keeps an incompleteness that the summary
  // found by itself.
  out.summary = cu::census(out.artifacts, registry_id, ttl_seconds);
  if (!out.failures.empty()) out.summary.incomplete = true;
  return out;
}

// Looks at one candidate again just before its removal. Success means it may still be removed;
// every other result is a text for the failure list, and anything unreadable or unexpected counts
// as a reason to keep the object.
std::expected<void, std::string> recheck_candidate(const DockerEngine& engine, const PlanCandidate& candidate,
                                                   const std::optional<std::string>& registry_id) {
  std::vector<std::string> args;
  switch (candidate.category) {
    case CensusCategory::StoppedContainer:
      // The template holds a real tab between the labels and the state. JSON writes a tab inside a
      // string as an escape, so the first raw tab in the answer is always the separator, whatever
      // the labels contain.
      args = {"container", "inspect", "--format", "{{json .Config.Labels}}\t{{.State.Status}}", "--", candidate.id};
      break;
    case CensusCategory::DanglingImage:
    case CensusCategory::UnreferencedImage:
      args = {"image", "inspect", "--format", "{{json .Config.Labels}}\t{{len .RepoTags}}", "--", candidate.id};
      break;
    case CensusCategory::AnonymousVolume:
    case CensusCategory::NamedVolume:
      args = {"volume", "inspect", "--format", "{{json .Labels}}", "--", candidate.id};
      break;
    case CensusCategory::BuildCache: return std::unexpected(std::string("build cache is not removable by identity"));
  }
  const std::string changed = fmt::format("{}: changed since the census, so it was not removed", candidate.id);

  auto result = engine.with_args(args).capture(removal_limits());
  if (!result) return std::unexpected(fmt::format("{}: re-inspection failed: {}", candidate.id, result.error().text()));
  if (result->status != 0) {
    // Gone since the census: nothing of the plan's is left to remove.
    if (lowercase(result->stderr).find("no such") != std::string::npos) return std::unexpected(changed);
    // Any other non-zero exit says nothing about the object, for instance when the engine cannot
    // be reached, so it is reported as a failed re-inspection and not as a change.
    return std::unexpected(
        fmt::format("{}: re-inspection failed: docker exited with {}", candidate.id, result->status));
  }

  const std::string_view answer = vorn_base::trim_line_ends(result->stdout);
  std::string_view labels_text = answer;
  std::string_view detail;
  // Volumes are asked for their labels only, so their whole answer is JSON. Containers and images
  // must have the second field, and an answer without a tab is refused.
  if (candidate.category != CensusCategory::AnonymousVolume && candidate.category != CensusCategory::NamedVolume) {
    const auto tab = answer.find('\t');
    if (tab == std::string_view::npos)
      return std::unexpected(fmt::format("{}: re-inspection gave an answer this build cannot read", candidate.id));
    labels_text = answer.substr(0, tab);
    detail = answer.substr(tab + 1);
  }
  const auto labels = labels_from_json(labels_text);
  if (!labels)
    return std::unexpected(fmt::format("{}: re-inspection gave an answer this build cannot read", candidate.id));
  // Only a wholly unlabelled object passes. A single one of the system's labels gained since the
  // census is enough to keep it.
  if (cu::classify_ownership(*labels, registry_id) != cu::Ownership::Unlabelled) return std::unexpected(changed);
  // The census's own tests of use: a container that is neither created nor
  // exited is in use; a dangling image that got a tag is no longer dangling.
  if (candidate.category == CensusCategory::StoppedContainer && detail != "created" && detail != "exited")
    return std::unexpected(changed);
  if (candidate.category == CensusCategory::DanglingImage && detail != "0") return std::unexpected(changed);
  return {};
}

// Plans from the census it is given and then removes candidate by candidate, collecting failures
// instead of stopping at them. The plan is filled in before the refusal check, so a refused call
// still shows what would have been considered.
UnmanagedApplyOutcome apply_plan(const DockerEngine& engine, const UnmanagedCensus& census,
                                 const std::optional<std::string>& registry_id,
                                 const std::vector<std::string>& opted_in, double ttl_seconds) {
  UnmanagedApplyOutcome out;
  out.plan = cu::plan(census.artifacts, registry_id, opted_in, ttl_seconds);
  // Either sign is enough to refuse. A summary can be computed afresh from the artifacts alone,
  // which loses the raised flag, while the failure texts stay with the census.
  if (!census.failures.empty() || census.summary.incomplete) {
    out.refused = std::string(kIncompleteRefusal);
    return out;
  }

  // The sort works on a copy, so the reported plan keeps its own order. Containers go before
  // images and volumes because docker refuses to remove what a container still uses; the stable
  // sort keeps the plan's order within a rank.
  std::vector<PlanCandidate> order = out.plan.candidates;
  std::stable_sort(order.begin(), order.end(), [](const PlanCandidate& l, const PlanCandidate& r) {
    return cu::removal_rank(l.category) < cu::removal_rank(r.category);
  });
  for (const PlanCandidate& candidate : order) {
    // Only successful removals count towards the limit. The test comes before the next candidate,
    // so a plan that ends exactly at the limit is not reported as stopped. Here `refused` can be
    // set although objects have been removed.
    if (out.removed >= kMaxRemovalsPerApply) {
      out.refused = fmt::format("stopped after {} removals; re-run to continue", kMaxRemovalsPerApply);
      break;
    }
    if (candidate.category == CensusCategory::BuildCache) {
      out.failures.emplace_back("build cache is not removable by identity");
      continue;
    }
    // The recheck stands directly before its own removal, not in a pass over all candidates, to
    // keep the time in which an object can change short.
    if (auto still = recheck_candidate(engine, candidate, registry_id); !still) {
      out.failures.push_back(std::move(still.error()));
      continue;
    }
    auto result = engine.with_args(removal_args(candidate)).capture(removal_limits());
    if (!result) {
      out.failures.push_back(fmt::format("{}: {}", candidate.id, result.error().text()));
    } else if (result->status != 0) {
      out.failures.push_back(fmt::format("{}: docker exited with {}", candidate.id, result->status));
    } else {
      out.removed += 1;
      // Adds the size the census saw, not space measured after the removal, and stays at the limit
      // of the type instead of overflowing.
      out.removed_bytes = cu::saturating_add(out.removed_bytes, candidate.size);
    }
  }
  out.failed = out.failures.size();
  return out;
}

// The same registry id and age limit must reach both the census and the plan, or the summary and
// the removal would judge the same objects differently.
UnmanagedApplyOutcome unmanaged_gc_apply(const DockerEngine& engine, const std::optional<std::string>& registry_id,
                                         const std::vector<std::string>& opted_in, double ttl_seconds) {
  const UnmanagedCensus census = unmanaged_census(engine, registry_id, ttl_seconds);
  return apply_plan(engine, census, registry_id, opted_in, ttl_seconds);
}

}  // namespace vorn_service::unmanaged
