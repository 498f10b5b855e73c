#pragma once
// The reconciliation of a registry imported from a legacy version-4 state
// directory: every active resource row is checked against what Docker shows
// of that kind and name now. The preview reports what could be verified and
// what blocks; apply, when nothing blocks, hands the proofs to the registry,
// which marks the rows verified and clears the pending-reconciliation flag in
// one transaction. Runs offline in the command-line process, single-threaded;
// Docker is reached only through PythonV4ReconcileExecutor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_registry/immediate.hpp"
#include "vorn_registry/rows.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_service::python_v4 {

// Rows are read this many at a time; each table may hold at most
// kMaxTableRows rows.
inline constexpr std::uint32_t kReadPageRows = 1000;
inline constexpr std::uint64_t kMaxTableRows = 10000;
// An observed Docker id counts as an identity at 1..=1024 bytes.
inline constexpr std::size_t kMaxObservedIdBytes = 1024;

inline constexpr std::string_view kTooManyResources = "too many imported reconciliation resources";
inline constexpr std::string_view kTooManyUses = "too many imported reconciliation uses";
inline constexpr std::string_view kTooManyLeases = "too many imported reconciliation leases";
inline constexpr std::string_view kTooManySessions = "too many imported reconciliation sessions";
inline constexpr std::string_view kTooManyIntents = "too many imported reconciliation intents";

// What Docker reports of one object.
struct PythonV4ObservedResource {
  std::string id;
  std::string name;  // a container's name carries Docker's leading "/"
  std::map<std::string, std::string> labels;
  bool operator==(const PythonV4ObservedResource&) const = default;
};

// An observation, no object (nullopt), or a failure text.
using PythonV4Inspection = std::expected<std::optional<PythonV4ObservedResource>, std::string>;

class PythonV4ReconcileExecutor {
 public:
  virtual ~PythonV4ReconcileExecutor() = default;
  virtual PythonV4Inspection inspect(vorn_registry::ResourceKind kind, std::string_view name) = 0;
};

struct PythonV4ReconciliationReport {
  std::vector<std::string> verified;  // resource ids, sorted
  std::vector<std::string> refusals;  // sorted; empty when nothing blocks
  bool operator==(const PythonV4ReconciliationReport&) const = default;
};

// True when the observed name stands for the recorded one: "/" and the name
// for a container, the name itself for a volume, image or network, never for
// a builder.
bool observed_name_matches(vorn_registry::ResourceKind kind, std::string_view recorded, std::string_view observed);

// Reads the registry under its writer lock and reports; writes nothing.
[[nodiscard]] std::expected<PythonV4ReconciliationReport, Error> preview_python_v4_reconciliation(
    const std::filesystem::path& registry, PythonV4ReconcileExecutor& executor);

// The same pass on the writer; when no refusal was found, records the proofs
// at `now` (seconds since the Unix epoch) and clears the flag.
[[nodiscard]] std::expected<PythonV4ReconciliationReport, Error> apply_python_v4_reconciliation(
    const std::filesystem::path& registry, PythonV4ReconcileExecutor& executor, double now);

}  // namespace vorn_service::python_v4
