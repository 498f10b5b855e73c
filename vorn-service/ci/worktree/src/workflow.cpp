/*
 * Turns CI workflow YAML into Workflow, Job and Step values and lists the steps its jobs declare.
 * Text enters through read, which parses it and hands the document to from_value; that descends
 * through read_job and read_step. Each level walks its mapping with each_field and stops at the
 * first fault, so a caller gets a complete result or an error, not a partial one. Keys that the
 * readers do not name are skipped without a check of their values. On top of this, declared
 * confines a path to a directory, loads it through read_file and answers any failure with an empty
 * result.
 */
#include "vorn_service/ci/workflow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>

#include "vorn_base/unique_fd.hpp"
#include "vorn_service/ci/markers.hpp"
#include "vorn_service/ci/remote_only.hpp"
#include "vorn_service/ci/yaml_edit.hpp"

namespace vorn_service::ci::workflow {

using vorn_core::YamlMapping;
using vorn_core::YamlValue;

namespace {

std::unexpected<ReadError> type_error(const YamlValue& value, std::string_view expected) {
  return std::unexpected(ReadError{fmt::format("invalid type: {}, expected {}", yaml::kind_name(value), expected)});
}

bool absent(const YamlValue* value) { return value == nullptr || value->untagged().is_null(); }

// A mapping whose keys are all strings, read through `field`.
template <typename Field>
std::expected<void, ReadError> each_field(const YamlValue& value, std::string_view expected, Field&& field) {
  const auto* map = yaml::mapping_of(value);
  if (map == nullptr) return type_error(value, expected);
  for (const auto& entry : *map) {
    const auto* key = yaml::string_of(entry.key);
    // The key is checked before the callback sees it, so a non-string key fails the whole mapping
    // even where unknown fields would be ignored.
    if (key == nullptr) return type_error(entry.key, "field identifier");
    if (auto r = field(*key, entry.value); !r) return r;
  }
  return {};
}

// Moves what a reader gave into `out`, or passes its fault on.
template <typename T, typename Read>
std::expected<void, ReadError> assign(T& out, std::expected<Read, ReadError>&& read) {
  // On a fault `out` keeps its former value.
  if (!read) return std::unexpected(read.error());
  out = std::move(*read);
  return {};
}

std::expected<std::optional<std::string>, ReadError> optional_text(const YamlValue& value) {
  if (value.untagged().is_null()) return std::nullopt;
  if (const auto* s = yaml::string_of(value)) return *s;
  return type_error(value, "a string");
}

std::expected<YamlMapping, ReadError> text_keyed_map(const YamlValue& value) {
  // A key with nothing after it reads the same as an empty mapping.
  if (value.untagged().is_null()) return YamlMapping{};
  const auto* map = yaml::mapping_of(value);
  if (map == nullptr) return type_error(value, "a map");
  // Only the keys are checked here; the values stay as YAML of whatever kind they have.
  for (const auto& entry : *map)
    if (yaml::string_of(entry.key) == nullptr) return type_error(entry.key, "a string");
  return *map;
}

std::expected<std::optional<Permissions>, ReadError> read_permissions(const YamlValue& value) {
  if (value.untagged().is_null()) return std::nullopt;
  std::optional<Permissions> out;
  if (const auto* s = yaml::string_of(value)) {
    // The alternative is chosen by index: 0 holds a single string, 1 holds the map from scope to
    // level.
    out.emplace(std::in_place_index<0>, *s);
    return out;
  }
  // One message serves every wrong shape, whether the value is neither string nor mapping or a
  // single scope or level is not a string.
  const ReadError no_variant{"data did not match any variant of untagged enum Permissions"};
  const auto* map = yaml::mapping_of(value);
  if (map == nullptr) return std::unexpected(no_variant);
  std::map<std::string, std::string> scopes;
  for (const auto& entry : *map) {
    const auto* scope = yaml::string_of(entry.key);
    const auto* level = yaml::string_of(entry.value);
    if (scope == nullptr || level == nullptr) return std::unexpected(no_variant);
    scopes.emplace(*scope, *level);
  }
  out.emplace(std::in_place_index<1>, std::move(scopes));
  return out;
}

std::expected<Step, ReadError> read_step(const YamlValue& value) {
  Step step;
  auto r = each_field(value, "struct Step", [&](const std::string& key, const YamlValue& v) -> std::expected<void, ReadError> {
    // Picks the member that the key fills, so the four text fields share one read; null means the
    // key is not one of them.
    std::optional<std::string>* text = key == "id"     ? &step.id
                                       : key == "name" ? &step.name
                                       : key == "uses" ? &step.uses
                                       : key == "run"  ? &step.run
                                                       : nullptr;
    if (text != nullptr) return assign(*text, optional_text(v));
    if (key == "with") return assign(step.with, text_keyed_map(v));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return step;
}

ReadError from_yaml_error(const vorn_core::YamlError& error) {
  if (error.duplicate_key) return ReadError{fmt::format("duplicate field `{}`", *error.duplicate_key)};
  return ReadError{error.message};
}

}  // namespace

// The first member present wins, in the order name, uses, run. Presence is what counts, so an
// empty name is still returned. Script text goes through flush::untrap before trimming, and a step
// with none of the three gives an empty string.
std::string Step::display() const {
  if (name) return *name;
  if (uses) return *uses;
  if (run) return std::string(yaml::trim(flush::untrap(*run)));
  return {};
}

std::expected<Job, ReadError> read_job(const YamlValue& value) {
  Job job;
  // A job with no body is an empty job. read_step has no such exit, so a null list item goes on to
  // the mapping check in each_field.
  if (value.untagged().is_null()) return job;
  auto r = each_field(value, "struct Job", [&](const std::string& key, const YamlValue& v) -> std::expected<void, ReadError> {
    if (key == "steps") {
      if (v.untagged().is_null()) return {};
      const auto* list = yaml::sequence_of(v);
      if (list == nullptr) return type_error(v, "a sequence");
      // List order must be kept, since declared uses a step's position as its fallback id.
      for (const auto& item : *list) {
        auto step = read_step(item);
        if (!step) return std::unexpected(step.error());
        job.steps.push_back(std::move(*step));
      }
    } else if (key == "env") {
      return assign(job.env, text_keyed_map(v));
    } else if (key == "permissions") {
      return assign(job.permissions, read_permissions(v));
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return job;
}

std::expected<Workflow, ReadError> from_value(const YamlValue& document) {
  Workflow workflow;
  if (document.untagged().is_null()) return workflow;
  auto r = each_field(document, "struct Workflow", [&](const std::string& key, const YamlValue& v) -> std::expected<void, ReadError> {
    if (key != "jobs" || absent(&v)) return {};
    const auto* jobs = yaml::mapping_of(v);
    if (jobs == nullptr) return type_error(v, "a map");
    for (const auto& entry : *jobs) {
      const auto* id = yaml::string_of(entry.key);
      if (id == nullptr) return type_error(entry.key, "a string");
      auto job = read_job(entry.value);
      if (!job) return std::unexpected(job.error());
      workflow.jobs.insert_or_assign(*id, std::move(*job));
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return workflow;
}

std::expected<Workflow, ReadError> read(std::string_view text) {
  auto document = vorn_core::read_yaml(text);
  if (!document) {
    // Text that holds no document counts as an empty workflow, as a null document does in
    // from_value.
    if (document.error().no_document) return Workflow{};
    return std::unexpected(from_yaml_error(document.error()));
  }
  return from_value(*document);
}

std::expected<std::string, vorn_base::IoError> read_file(const std::filesystem::path& path) {
  using vorn_base::IoError;
  using vorn_base::IoErrorKind;
  // Shared by the size check before reading and the one during it. The shift turns bytes into
  // whole MiB: 2097152 >> 20 is 2.
  const auto too_large = [] {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData,
                                           fmt::format("larger than the {} MiB a workflow file may have",
                                                       kMaxWorkflowBytes >> 20)));
  };
  // O_NOFOLLOW refuses a link only as the last path component. O_NONBLOCK keeps the open from
  // waiting on a FIFO without a writer, so the file type check below can be reached.
  const vorn_base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "a symbolic link, not read"));
    return std::unexpected(IoError::from_errno(errno));
  }
  struct stat st {};
  // Asks the open descriptor rather than the path, so type and size belong to the very file that
  // is read.
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxWorkflowBytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A signal cut the call short before any data came; try again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(IoError::from_errno(errno));
    if (got == 0) return out;
    // The file may grow after fstat, so the limit is applied again before each append. A file of
    // exactly the limit passes.
    if (out.size() + static_cast<std::size_t>(got) > kMaxWorkflowBytes) return too_large();
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

Declared declared(const std::filesystem::path& directory, const std::filesystem::path& relative) {
  // As the overlay does, a workflow that resolves outside the snapshot is
  // not read: its steps are not the run's. Links inside it are followed.
  std::error_code ec;
  // Both paths are made canonical, so the comparison below sees real locations with links and
  // dot-dot parts resolved.
  const auto root = std::filesystem::canonical(directory, ec);
  if (ec) return {};
  const auto resolved = std::filesystem::canonical(directory / relative, ec);
  if (ec) return {};
  // Compares whole components, not characters: with root /a/b, the path /a/bc/x fails at "bc",
  // though it begins with the same text.
  auto r = root.begin();
  for (auto t = resolved.begin(); r != root.end(); ++r, ++t)
    if (t == resolved.end() || *t != *r) return {};
  // Takes the resolved path, because read_file would refuse a link given as the last component.
  auto text = read_file(resolved);
  if (!text) return {};
  auto workflow = read(*text);
  if (!workflow) return {};
  Declared out;
  for (const auto& [id, job] : workflow->jobs) {
    if (auto why = remote_only::reason(job)) out.remote_only.emplace(id, std::move(*why));
    // Indexing creates the entry, so a job without steps still appears, with an empty list.
    // Remote-only jobs get their steps listed too.
    auto& steps = out.steps[id];
    for (std::size_t i = 0; i < job.steps.size(); ++i) {
      const auto& step = job.steps[i];
      // The gate step is left out but still uses up its index: with no ids on the others, steps at
      // 0, 1 (gate) and 2 are listed as "0" and "2".
      if (step.id == matrix_runner::kGateStepId) continue;
      steps.push_back(DeclaredStep{step.id.value_or(std::to_string(i)), step.display()});
    }
  }
  return out;
}

}  // namespace vorn_service::ci::workflow
