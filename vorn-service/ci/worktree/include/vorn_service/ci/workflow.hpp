#pragma once
// The small typed subset of a GitHub Actions workflow that runs need: each
// job's steps, environment and permissions. Every other key is skipped with
// its value. The overlay works on the whole file as generic YAML instead.
//
// `declared` lists each job's declared steps (so steps act never reported
// can be shown as skipped) and the jobs that only run on the hosted service.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn_base/io_error.hpp"
#include "vorn_core/yaml_value.hpp"

namespace vorn_service::ci::workflow {

// Workflow and action files are small: a bigger one is never read.
inline constexpr std::uint64_t kMaxWorkflowBytes = 16u << 20;

// The text of a workflow or action file, read through `path` without
// following a link at its last component. Refused without reading it: a link,
// anything that is not a regular file, and a file larger than
// `kMaxWorkflowBytes` ("larger than the 16 MiB a workflow file may have");
// a file that grows past the bound while it is read is refused the same way.
[[nodiscard]] std::expected<std::string, vorn_base::IoError> read_file(const std::filesystem::path& path);

// Why a workflow or job could not be read: the YAML reader's message, a
// "duplicate field `{}`", or a type error "invalid type: {}, expected {}".
struct [[nodiscard]] ReadError {
  std::string message;
};

// A single text (such as read-all) or scope-to-level entries.
using Permissions = std::variant<std::string, std::map<std::string, std::string>>;

struct Step {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> uses;
  std::optional<std::string> run;
  vorn_core::YamlMapping with;

  // The name; else the uses text; else the run script without the step-end
  // trap, trimmed; else empty.
  std::string display() const;
};

struct Job {
  std::vector<Step> steps;
  vorn_core::YamlMapping env;
  std::optional<Permissions> permissions;
};

struct Workflow {
  std::map<std::string, Job> jobs;  // ascending byte order of the ids
};

struct DeclaredStep {
  std::string id;  // the step's id, else its position from 0 in decimal
  std::string name;
  bool operator==(const DeclaredStep&) const = default;
};

struct Declared {
  std::map<std::string, std::vector<DeclaredStep>> steps;
  std::map<std::string, std::string> remote_only;  // job id to reason
  bool operator==(const Declared&) const = default;
};

// One YAML document's text; an empty text is a workflow without jobs.
[[nodiscard]] std::expected<Workflow, ReadError> read(std::string_view text);
// An already parsed document.
[[nodiscard]] std::expected<Workflow, ReadError> from_value(const vorn_core::YamlValue& document);
// One job's value (a YAML null is an empty job).
[[nodiscard]] std::expected<Job, ReadError> read_job(const vorn_core::YamlValue& value);

// The declared steps and remote-only jobs of `directory / relative`. Never
// fails: an unreadable or refused file gives the empty Declared.
Declared declared(const std::filesystem::path& directory, const std::filesystem::path& relative);

}  // namespace vorn_service::ci::workflow
