#pragma once
// The typed records of the registry's tables and the strict decoders that
// turn one result row into one record. A decoder checks every column's
// storage class, every number's finiteness and range, every word and every
// JSON column; the first bad column decides the BadRow text. Nothing is
// repaired and no default is guessed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosket_api/sqlite.hpp"
#include "vorn_registry/error.hpp"

namespace vorn_registry {

enum class ResourceKind { Container, Volume, Image, Builder, Network };
enum class ResourceScope { Spec, Stack, Machine };
enum class ResourceState { Active, Adopted, Done, Retired };
enum class Retention { Warm, Pinned };

std::string_view word(ResourceKind v);
std::string_view word(ResourceScope v);
std::string_view word(ResourceState v);
std::string_view word(Retention v);

struct Resource {
  std::string id;
  ResourceKind kind = ResourceKind::Container;
  std::string name;
  std::string stack;
  std::string generation;
  ResourceScope scope = ResourceScope::Spec;
  std::string workspace;
  double created_at = 0;
  double last_used = 0;
  ResourceState state = ResourceState::Active;
  Retention retention = Retention::Warm;
  bool operator==(const Resource&) const = default;
};

struct ResourceUse {
  std::string resource_id;
  std::string workspace;
  std::string stack;
  std::string generation;
  double last_used = 0;
  ResourceState state = ResourceState::Active;
  bool operator==(const ResourceUse&) const = default;
};

struct Lease {
  std::string id;
  std::string resource_id;
  std::uint32_t pid = 0;
  std::optional<double> proc_start;
  double acquired_at = 0;
  double heartbeat_at = 0;
  double ttl_seconds = 0;
  bool operator==(const Lease&) const = default;
};

struct ExecutionSession {
  std::string id;
  std::string container_id;
  std::string engine_binary;
  std::uint32_t client_pid = 0;
  std::optional<double> client_start;
  std::vector<std::string> lease_ids;
  bool operator==(const ExecutionSession&) const = default;
};

struct VolumeCreationIntent {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string stack;
  std::string generation;
  ResourceScope scope = ResourceScope::Spec;
  std::string workspace;
  bool operator==(const VolumeCreationIntent&) const = default;
};

struct Generation {
  std::string workspace;
  std::string stack;
  std::string digest;
  double created_at = 0;
  std::optional<double> superseded_at;
  bool operator==(const Generation&) const = default;
};

struct Event {
  std::int64_t id = 0;
  double at = 0;
  std::string kind;
  std::string detail;
  bool operator==(const Event&) const = default;
};

namespace rows {

using hosket_api::sqlite::Row;

// Column readers shared by the decoders; a missing column counts as the
// wrong storage class.
[[nodiscard]] Result<std::string> text(const Row& row, std::size_t pos);
[[nodiscard]] Result<std::int64_t> integer(const Row& row, std::size_t pos);
[[nodiscard]] Result<double> real(const Row& row, std::size_t pos);
[[nodiscard]] Result<std::optional<double>> optional_real(const Row& row, std::size_t pos);

std::optional<ResourceKind> kind_from_word(std::string_view w);
std::optional<ResourceScope> scope_from_word(std::string_view w);
std::optional<ResourceState> state_from_word(std::string_view w);
std::optional<Retention> retention_from_word(std::string_view w);

[[nodiscard]] Result<ResourceScope> scope(const Row& row, std::size_t pos);
[[nodiscard]] Result<ResourceState> state(const Row& row, std::size_t pos);
[[nodiscard]] Result<Retention> retention(const Row& row, std::size_t pos);

// Decoders; the column order is that of the tables.
[[nodiscard]] Result<Resource> resource(const Row& row);
[[nodiscard]] Result<ResourceUse> resource_use(const Row& row);
[[nodiscard]] Result<Lease> lease(const Row& row);
[[nodiscard]] Result<ExecutionSession> session(const Row& row);
[[nodiscard]] Result<VolumeCreationIntent> intent(const Row& row);
[[nodiscard]] Result<Generation> generation(const Row& row);
[[nodiscard]] Result<Event> event(const Row& row);

// Compact JSON forms of the JSON columns; nothing when a text is not UTF-8.
std::optional<std::string> lease_ids_json(const std::vector<std::string>& ids);
std::optional<std::string> labels_json(const std::map<std::string, std::string>& labels);

}  // namespace rows
}  // namespace vorn_registry
