#pragma once
// The workspace manifest (`vorn.toml`): named stacks, each one container work
// environment, and named tasks that run in a stack. The reader is strict and
// pure: text in, a Manifest or one ManifestError out.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_core::manifest {

// The message is the complete text shown to the user.
struct [[nodiscard]] ManifestError {
  std::string message;
  // The message, as it is shown.
  const std::string& display() const { return message; }
};

struct ManifestRoots {
  std::string label;  // names the source in the unreadable-TOML message
  std::string primary_root;
  std::string secondary_root;
  // The three fields as given; nothing is checked.
  static ManifestRoots make(std::string_view label, std::string primary_root, std::string secondary_root);
  bool operator==(const ManifestRoots&) const = default;
};

enum class VolumeScope { Spec, Stack, Machine };
enum class VolumeRetention { Warm, Pinned };
std::string_view scope_name(VolumeScope scope);          // "spec", "stack", "machine"
std::string_view retention_name(VolumeRetention value);  // "warm", "pinned"

struct Volume {
  std::string name;
  std::optional<std::string> destination;
  VolumeScope scope = VolumeScope::Spec;
  VolumeRetention retention = VolumeRetention::Warm;
  // The destination, else "/vorn/" + name.
  std::string mount_at() const;
  bool operator==(const Volume&) const = default;
};

struct Mount {
  std::string name;
  std::string source;       // as written; the stack planner resolves and confines it
  std::string destination;  // normalised absolute container path
  bool readonly = false;
  bool operator==(const Mount&) const = default;
};

struct Tmpfs {
  std::string spec;         // normalised destination, then ":" and the options as written
  std::string destination;  // normalised absolute container path
  bool writable = true;
  bool operator==(const Tmpfs&) const = default;
};

struct Guest {
  std::string ssh_user = "runner";
  std::string ssh_host = "127.0.0.1";
  std::uint32_t ssh_port = 2222;
  std::uint32_t web_port = 8006;
  std::string version = "ventura";
  std::string ram_size = "8G";
  std::string disk_size = "128G";
  std::optional<std::uint64_t> cpu_cores;
  std::optional<std::string> payload;
  std::string payload_destination = "~/vorn-payload";
  std::uint64_t ready_timeout = 1800;
  std::uint64_t ready_poll_interval = 10;
  bool operator==(const Guest&) const = default;
};

struct JobCache {
  std::string name;
  std::optional<std::string> volume;
  std::optional<std::string> destination;
  std::string scope = "repo";       // repo, workspace or machine
  std::string mode = "exclusive";   // exclusive or shared
  std::uint32_t replicas = 4;
  bool operator==(const JobCache&) const = default;
};

struct Stack {
  std::string name;
  std::optional<std::string> dockerfile;
  std::optional<std::string> image;
  std::optional<std::string> family;
  bool is_default = false;  // the manifest key `default`
  std::vector<Volume> volumes;
  std::vector<Mount> mounts;
  std::vector<Tmpfs> tmpfs;
  std::map<std::string, std::string> env;
  std::optional<std::string> workdir;
  std::optional<std::string> kind;  // only "macos-x64-guest"
  bool acknowledge_macos_license = false;
  std::optional<Guest> guest;  // present exactly when kind is
  std::vector<JobCache> job_caches;
  bool operator==(const Stack&) const = default;
};

struct Task {
  std::string name;
  std::string stack;
  std::string cmd;
  std::vector<std::string> secrets;
  bool github_api = false;  // the task asks for the GitHub API proxy
  bool operator==(const Task&) const = default;
};

struct Manifest {
  ManifestRoots roots;
  std::map<std::string, Stack> stacks;  // never empty
  std::map<std::string, Task> tasks;

  // The stack of that name, or an error naming the known stacks. The
  // pointer lives as long as the manifest.
  [[nodiscard]] std::expected<const Stack*, ManifestError> stack(std::string_view name) const;
  // The task of that name, or an error naming the known tasks.
  [[nodiscard]] std::expected<const Task*, ManifestError> task(std::string_view name) const;
  // The one stack marked default, else the only stack, else an error.
  [[nodiscard]] std::expected<const Stack*, ManifestError> default_stack() const;
  bool operator==(const Manifest&) const = default;
};

// The manifest of a `vorn.toml` text: its stacks and tasks, every unknown
// key, bad value and unknown stack of a task refused with one message;
// `err()` when it declares no stack.
[[nodiscard]] std::expected<Manifest, ManifestError> parse_manifest_toml(std::string_view text, const ManifestRoots& roots);

// The container path rule of volume, mount, tmpfs and job cache destinations:
// absolute, normalised ("." and ".." folded, never above "/"), outside vorn's
// reserved namespace, and free of what would change a Docker mount option.
// `kind` is a word such as "volume"; `name` the entry's own name.
[[nodiscard]] std::expected<std::string, ManifestError> destination(std::string_view value, std::string_view kind,
                                                      std::string_view name);

// The fixed error of a manifest without stacks.
[[nodiscard]] ManifestError err();

}  // namespace vorn_core::manifest
