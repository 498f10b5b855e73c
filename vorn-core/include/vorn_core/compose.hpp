#pragma once
// The supported Compose subset: its error value, the checked records of a
// document, the document parser and the canonical plan with its digest.
// Everything here is pure: text in, a record or one error out.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/yaml_value.hpp"

namespace vorn_core::compose {

enum class ComposeErrorKind { MalformedYaml, InvalidShape, Unsupported, InvalidValue, UnsafePath, Ambiguous };

// "malformed_yaml", "invalid_shape", "unsupported", "invalid_value", "unsafe_path", "ambiguous".
std::string_view kind_name(ComposeErrorKind kind);

// The remedies most refusals share.
inline constexpr std::string_view kShapeRemedy = "use the documented typed Compose shape";
inline constexpr std::string_view kCorrectionRemedy = "correct the value before planning";

struct [[nodiscard]] ComposeError {
  ComposeErrorKind kind;
  std::string path;     // dotted location, "compose" for the root
  std::string message;  // what is wrong
  std::string remedy;   // what the author should do

  // The four fields as given.
  [[nodiscard]] static ComposeError make(ComposeErrorKind kind, std::string_view path, std::string_view message,
                           std::string_view remedy);
  // Kind unsupported, message "unsupported Compose field {quoted path}".
  [[nodiscard]] static ComposeError unsupported(std::string_view path, std::string_view remedy);
  // "{kind} at {path}: {message}; remedy: {remedy}".
  std::string display() const;
};

using StringMap = std::map<std::string, std::string>;

struct MountSpec {
  enum class Kind { Bind, Volume, Tmpfs };
  Kind kind = Kind::Bind;
  std::string source;  // bind: normalised relative path; volume: top-level volume name; tmpfs: empty
  std::string target;  // normalised absolute container path
  bool read_only = false;
  bool operator==(const MountSpec&) const = default;
};

struct DependencySpec {
  std::string condition = "service_started";
  bool restart = false;
  bool required = true;
  bool operator==(const DependencySpec&) const = default;
};

struct HealthcheckSpec {
  std::vector<std::string> test;  // never empty
  std::optional<std::string> interval;
  std::optional<std::string> timeout;
  std::optional<std::uint64_t> retries;
  std::optional<std::string> start_period;
  std::optional<std::string> start_interval;
  bool disable = false;
  bool operator==(const HealthcheckSpec&) const = default;
};

struct BuildSpec {
  std::string context;
  std::string dockerfile = "Dockerfile";
  bool operator==(const BuildSpec&) const = default;
};

struct ResourceSpec {
  std::optional<std::string> driver;
  StringMap driver_opts;
  StringMap labels;
  bool external = false;
  std::optional<std::string> name;
  std::optional<bool> internal;  // networks: always set; volumes: never
  bool operator==(const ResourceSpec&) const = default;
};

struct ServiceSpec {
  std::optional<std::string> image;
  std::optional<BuildSpec> build;
  std::vector<std::string> profiles;
  std::vector<MountSpec> mounts;
  std::set<std::string> networks;
  StringMap environment;
  std::vector<std::string> ports;
  std::map<std::string, DependencySpec> depends_on;
  std::optional<HealthcheckSpec> healthcheck;
  StringMap labels;
  std::optional<std::vector<std::string>> command;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::string> working_dir;
  std::optional<std::string> restart;
  std::optional<std::string> container_name;
  bool operator==(const ServiceSpec&) const = default;
};

struct ComposeDocument {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::map<std::string, ServiceSpec> services;
  std::map<std::string, ResourceSpec> volumes;
  std::map<std::string, ResourceSpec> networks;
  bool operator==(const ComposeDocument&) const = default;
};

struct ComposePlan {
  std::string normalized_json;  // canonical JSON of the document
  std::string digest;           // "sha256:" + 64 lowercase hex of normalized_json
  ComposeDocument document;
  std::uint32_t version = 1;    // the plan format, not the document's own version
};

// Reads a Compose text into a checked document, or the first refusal. The
// caller bounds the size of the text.
[[nodiscard]] std::expected<ComposeDocument, ComposeError> parse_compose_yaml(std::string_view text);

// The canonical JSON and its digest; the document is moved into the plan.
[[nodiscard]] std::expected<ComposePlan, ComposeError> plan_compose(ComposeDocument document);

// parse_compose_yaml, then plan_compose.
[[nodiscard]] std::expected<ComposePlan, ComposeError> parse_and_plan_compose_yaml(std::string_view text);

// The canonical JSON text of a document: fixed member order, no whitespace.
std::string canonical_json(const ComposeDocument& document);

// Generic JSON trees with the member names and value forms of the canonical
// JSON; their objects order members by name. Never fails.
void to_json(nlohmann::json& out, const ComposeDocument& document);
void to_json(nlohmann::json& out, const ServiceSpec& service);
void to_json(nlohmann::json& out, const ResourceSpec& resource);

// The readers of a service's pieces and of the top-level resources; each takes
// a value of the document (after merge keys are resolved) and its path.
// A list of mounts, each read by `parse_mount` at its index.
[[nodiscard]] std::expected<std::vector<MountSpec>, ComposeError> parse_mounts(const YamlValue& value, const std::string& path);
// "SOURCE:TARGET[:ro|:rw]" (a source starting with "." is a bind, else a
// volume name) or a mapping of type bind, volume or tmpfs; refuses anonymous
// mounts, other modes and nested mount options.
[[nodiscard]] std::expected<MountSpec, ComposeError> parse_mount(const YamlValue& value, const std::string& path);
// The network names of a list, or of a mapping whose entries are null or
// empty; per-service network options are refused.
[[nodiscard]] std::expected<std::set<std::string>, ComposeError> parse_network_refs(const YamlValue& value,
                                                                      const std::string& path);
// A list of service names (the defaults apply), or a mapping of names to
// condition, restart and required; an unknown condition is refused.
[[nodiscard]] std::expected<std::map<std::string, DependencySpec>, ComposeError> parse_dependencies(const YamlValue& value,
                                                                                      const std::string& path);
// A mapping of the health check's fields; an empty or missing test is refused.
[[nodiscard]] std::expected<HealthcheckSpec, ComposeError> parse_healthcheck(const YamlValue& value, const std::string& path);
// The named volumes or networks (`network`) of a top-level mapping, each
// name an identifier and each entry within `allowed`; none when absent.
[[nodiscard]] std::expected<std::map<std::string, ResourceSpec>, ComposeError> parse_resources(
    const YamlValue* value, const std::string& path, const std::vector<std::string_view>& allowed, bool network);
// Refuses, as ambiguous, a service that names a volume, network or
// dependency that the document does not declare.
[[nodiscard]] std::expected<void, ComposeError> validate_references(const std::map<std::string, ServiceSpec>& services,
                                                      const std::map<std::string, ResourceSpec>& volumes,
                                                      const std::map<std::string, ResourceSpec>& networks);

}  // namespace vorn_core::compose
