/*
 * Asks Docker about one named container or volume and answers with its present state, or with a
 * refusal when the answer cannot be tied to the candidate. Both inspections go through
 * inspect_candidate, which runs the command, tells absence from failure and takes the digest out
 * of the candidate's generation. Each then splits the output into fields and compares name, labels
 * and digest before it looks at any state. A volume needs a second command, which lists the
 * containers that use it.
 */
#include "vorn_engine/reinspect.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn_base/text.hpp"

namespace vorn_engine {

namespace {

constexpr std::string_view kIdentityPrefix = "sha256:";
constexpr std::string_view kManagedValue = "v1";

// Docker prints a container's name with a leading slash.
constexpr const char* kContainerTemplate =
    "{{.Name}}\t{{.State.Running}}\t{{index .Config.Labels \"com.brannoc.vorn.setup-managed\"}}\t"
    "{{index .Config.Labels \"com.brannoc.vorn.setup-content-sha256\"}}\t"
    "{{index .Config.Labels \"com.brannoc.vorn.setup-container\"}}";
// Four fields to the container's five: there is no running state, and the name is compared without
// a slash. inspect_manifest_volume_gc reads the fields by position, so the order here and the
// indexes there must change together.
constexpr const char* kVolumeTemplate =
    "{{.Name}}\t{{index .Labels \"com.brannoc.vorn.setup-managed\"}}\t"
    "{{index .Labels \"com.brannoc.vorn.setup-content-sha256\"}}\t"
    "{{index .Labels \"com.brannoc.vorn.setup-container\"}}";

constexpr CommandLimits kLimits{kReinspectMaxBytes, kReinspectDeadline};

// Only exit status 1 can match, and one of the words is enough. stderr is lowered before the
// search, so the words must be given in lower case.
bool exit1_saying(const CommandResult& result, std::initializer_list<std::string_view> words) {
  if (result.status != 1) return false;
  const std::string err = vorn_base::ascii_lower(result.stderr);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return err.find(w) != std::string::npos; });
}

// The output without trailing CR and LF, split at every tab.
std::vector<std::string_view> fields(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  // The parts are views into the caller's text, which must outlive them. Empty fields are kept, so
  // the count shows the shape of the output: four tabs in a row give five empty parts, and empty
  // output gives one.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = out.find('\t', start);
    parts.push_back(out.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return parts;
}

bool has_non_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r'; });
}

}  // namespace

bool is_absent_container(const CommandResult& result) {
  return exit1_saying(result, {"no such container", "no such object"});
}

bool is_absent_volume(const CommandResult& result) { return exit1_saying(result, {"no such volume", "no such object"}); }

bool is_absent_image(const CommandResult& result) { return exit1_saying(result, {"no such image", "no such object"}); }

bool is_absent_network(const CommandResult& result) {
  if (exit1_saying(result, {"no such network", "no such object"})) return true;
  // Docker says "network NAME not found"; the name sits between the words.
  if (result.status != 1) return false;
  const std::string err = vorn_base::ascii_lower(result.stderr);
  // The second search starts where "network " was found, so the order of the words counts. In
  // "network web_1 not found" the matches are at 0 and 13.
  const auto network = err.find("network ");
  return network != std::string::npos && err.find(" not found", network) != std::string::npos;
}

namespace {

// The refusals of one kind of inspection, in the order the checks run.
struct InspectRefusals {
  // The command could not be run, or it ended nonzero for a reason other than absence.
  const char* failed;
  const char* invalid;
  const char* identity;
};

// A present object's inspection: its tab-separated fields and the content
// digest its candidate's generation names.
struct Inspected {
  std::string output;
  // What follows "sha256:" in the generation, ready to compare with the content label, which is
  // expected without the prefix.
  std::string digest;
};

// Runs one bounded inspection of a candidate and checks what every kind
// shares: the run, Docker's "absent" answer (nothing), text that is UTF-8,
// and a generation that names a digest.
Async<std::expected<std::optional<Inspected>, ReinspectError>> inspect_candidate(
    DockerEngine engine, std::vector<std::string> args, bool (*absent)(const CommandResult&),
    std::string generation, InspectRefusals refusals) {
  const DockerEngine inspect = engine.with_args(args);
  auto op = inspect.capture_async(kLimits);
  auto run = co_await std::move(op);
  if (!run) co_return std::unexpected(ReinspectError{refusals.failed});
  if (run->status != 0) {
    // Absence is a success that holds nothing, so the callers can report it as a state and not as
    // an error. It is settled before the generation is looked at: an object Docker does not know
    // is absent even if its generation names no digest.
    if (absent(*run)) co_return std::nullopt;
    co_return std::unexpected(ReinspectError{refusals.failed});
  }
  if (!is_valid_utf8(run->stdout)) co_return std::unexpected(ReinspectError{refusals.invalid});
  if (!std::string_view(generation).starts_with(kIdentityPrefix))
    co_return std::unexpected(ReinspectError{refusals.identity});
  co_return Inspected{std::move(run->stdout), generation.substr(kIdentityPrefix.size())};
}

}  // namespace

Async<std::expected<GcContainerState, ReinspectError>> inspect_setup_gc_container(DockerEngine engine,
                                                                                   GcCandidate candidate) {
  // "--" keeps a registry name that begins with a dash from being an option.
  // Argument lists are built outside the awaited expressions: g++ 12 cannot
  // keep a braced list's array alive across a suspension.
  std::vector<std::string> args = {"container", "inspect", "--format", kContainerTemplate, "--", candidate.name};
  const InspectRefusals refusals{kContainerInspectionFailed, kContainerInspectionInvalid, kContainerIdentityInvalid};
  auto op = inspect_candidate(engine, std::move(args), &is_absent_container, candidate.generation, refusals);
  auto inspected = co_await std::move(op);
  if (!inspected) co_return std::unexpected(inspected.error());
  // The outer layer holds a refusal, the inner one is empty for an absent object; only past both
  // tests is there output to split.
  if (!*inspected) co_return GcContainerState::Absent;
  const auto f = fields((*inspected)->output);
  // The count must be tested first, since the other tests index the fields. For a candidate "web"
  // the printed name has to be "/web", while the label in the last field has to be "web".
  if (f.size() != 5 || f[0] != "/" + candidate.name || f[2] != kManagedValue || f[3] != (*inspected)->digest ||
      f[4] != candidate.name)
    co_return std::unexpected(ReinspectError{kContainerOwnershipMismatch});
  // The state is read only once ownership is settled. Text other than these two words is refused,
  // not taken for a stopped container.
  if (f[1] == "true") co_return GcContainerState::Running;
  if (f[1] == "false") co_return GcContainerState::Stopped;
  co_return std::unexpected(ReinspectError{kContainerInspectionInvalid});
}

Async<std::expected<GcVolumeState, ReinspectError>> inspect_manifest_volume_gc(DockerEngine engine,
                                                                               GcCandidate candidate) {
  std::vector<std::string> args = {"volume", "inspect", "--format", kVolumeTemplate, "--", candidate.name};
  const InspectRefusals refusals{kVolumeInspectionFailed, kVolumeInspectionInvalid, kVolumeIdentityInvalid};
  auto op = inspect_candidate(engine, std::move(args), &is_absent_volume, candidate.generation, refusals);
  auto inspected = co_await std::move(op);
  if (!inspected) co_return std::unexpected(inspected.error());
  if (!*inspected) co_return GcVolumeState::Absent;
  const auto f = fields((*inspected)->output);
  if (f.size() != 4 || f[0] != candidate.name || f[1] != kManagedValue || f[2] != (*inspected)->digest ||
      f[3] != candidate.name)
    co_return std::unexpected(ReinspectError{kVolumeOwnershipMismatch});

  // With "-a" stopped containers are listed too, so a volume that only a stopped container uses
  // still counts as attached.
  const std::vector<std::string> list = {"container", "ls", "-a", "--filter", "volume=" + candidate.name,
                                         "--format", "{{.ID}}"};
  const DockerEngine ls = engine.with_args(list);
  auto list_op = ls.capture_async(kLimits);
  auto users = co_await std::move(list_op);
  // A listing that failed says nothing about users, so it is refused and never read as unattached.
  if (!users || users->status != 0) co_return std::unexpected(ReinspectError{kVolumeAttachmentFailed});
  // The listing prints one ID for each container, so a single visible character means a user; a
  // lone line end does not.
  co_return has_non_space(users->stdout) ? GcVolumeState::Attached : GcVolumeState::Unattached;
}

}  // namespace vorn_engine
