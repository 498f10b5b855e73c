/*
 * Converts resource labels between a flat string map and a typed ResourceLabels value. Both
 * directions go through the same name tables, so text written by to_map is text that parse can
 * match. Parsing turns the enum texts into values first, then hands the strings to make, which
 * does the emptiness checks and fills the fields. Failures come back as a LabelError in the
 * expected result. A separate helper writes a floating-point creation time as plain decimal text
 * without an exponent.
 */
#include "vorn_core/resource_labels.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace vorn_core {
namespace {

// The position of a name is the numeric value of its enumerator, in this table and the two below.
// Reordering or inserting names without the same change to the enum would silently relabel
// resources.
constexpr std::array<std::string_view, 5> kKindNames = {"container", "volume", "image", "builder", "network"};
constexpr std::array<std::string_view, 3> kScopeNames = {"spec", "stack", "machine"};
constexpr std::array<std::string_view, 2> kRetentionNames = {"warm", "pinned"};

// The returned pointer refers into the map, so it is valid only while that entry exists.
const std::string* find_label(const LabelMap& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? nullptr : &it->second;
}

// The value of a required key, or null when it is absent or empty.
const std::string* required(const LabelMap& labels, std::string_view key) {
  const std::string* value = find_label(labels, key);
  return value == nullptr || value->empty() ? nullptr : value;
}

// The caller names E, and N is deduced from the table. Comparison is exact, so "Volume" does not
// match "volume".
template <typename E, std::size_t N>
std::optional<E> match(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// Starts from the shortest digits that read back as the same double, and rewrites them only if
// they came out with an exponent.
std::string created_label_text(double t) {
  std::string s = fmt::format("{}", t);
  if (s.find_first_of("eE") == std::string::npos) return s;
  // Large whole numbers need no point, so 1e+20 becomes a 1 followed by twenty zeros.
  if (t == std::floor(t)) return fmt::format("{:.0f}", t);
  // A tiny fractional value: the same shortest digits, the point moved in
  // place of the exponent (a fixed count of places would lose digits or
  // write 0 for a value that is not).
  const std::size_t e = s.find_first_of("eE");
  // The sign is set aside so that the position of the dot counts digits only.
  const bool negative = s.front() == '-';
  const std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  const long exponent = std::strtol(s.c_str() + e + 1, nullptr, 10);
  const std::size_t dot = mantissa.find('.');
  std::string digits = mantissa;
  if (dot != std::string::npos) digits.erase(dot, 1);
  // Number of digits that belong before the decimal point once the exponent is applied. For
  // 1.5e-07 the dot is at 1 and the exponent is -7, giving -6: six zeros follow "0." and then
  // "15", so the text is 0.00000015.
  const long point = static_cast<long>(dot == std::string::npos ? mantissa.size() : dot) + exponent;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string_view resource_kind_name(ResourceKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view resource_scope_name(ResourceScope scope) { return kScopeNames[static_cast<std::size_t>(scope)]; }
std::string_view retention_name(Retention retention) { return kRetentionNames[static_cast<std::size_t>(retention)]; }
std::optional<ResourceKind> parse_resource_kind(std::string_view text) { return match<ResourceKind>(kKindNames, text); }

std::expected<ResourceLabels, LabelError> ResourceLabels::make(const std::string& registry, ResourceKind kind,
                                                               const std::string& stack,
                                                               const std::string& generation, ResourceScope scope,
                                                               const std::string& workspace,
                                                               const std::string& created,
                                                               std::optional<Retention> retention) {
  // Tested first, so an empty registry is reported as such even when other values are empty too.
  if (registry.empty()) return std::unexpected(LabelError::EmptyRegistry);
  if (stack.empty() || generation.empty() || workspace.empty() || created.empty())
    return std::unexpected(LabelError::MissingLabel);
  ResourceLabels labels;
  labels.registry_ = registry;
  labels.kind_ = kind;
  labels.stack_ = stack;
  labels.generation_ = generation;
  labels.scope_ = scope;
  labels.workspace_ = workspace;
  labels.created_ = created;
  labels.retention_ = retention;
  return labels;
}

// Checks run in the order kind, scope, retention, then the remaining strings, which decides the
// error when several labels are bad: an unknown kind with no stack gives InvalidKind.
std::expected<ResourceLabels, LabelError> ResourceLabels::parse(const LabelMap& labels) {
  const std::string* kind_text = required(labels, kLabelKind);
  if (kind_text == nullptr) return std::unexpected(LabelError::MissingLabel);
  auto kind = match<ResourceKind>(kKindNames, *kind_text);
  if (!kind) return std::unexpected(LabelError::InvalidKind);

  const std::string* scope_text = required(labels, kLabelScope);
  if (scope_text == nullptr) return std::unexpected(LabelError::MissingLabel);
  auto scope = match<ResourceScope>(kScopeNames, *scope_text);
  if (!scope) return std::unexpected(LabelError::InvalidScope);

  std::optional<Retention> retention;
  // Retention is optional, hence find_label and not required: an absent key is accepted, but a
  // present empty value matches no name and is an error.
  if (const std::string* text = find_label(labels, kLabelRetention)) {
    retention = match<Retention>(kRetentionNames, *text);
    if (!retention) return std::unexpected(LabelError::InvalidRetention);
  }

  const std::string* registry = required(labels, kLabelRegistry);
  const std::string* stack = required(labels, kLabelStack);
  const std::string* generation = required(labels, kLabelGeneration);
  const std::string* workspace = required(labels, kLabelWorkspace);
  const std::string* created = required(labels, kLabelCreated);
  if (!registry || !stack || !generation || !workspace || !created) return std::unexpected(LabelError::MissingLabel);
  return make(*registry, *kind, *stack, *generation, *scope, *workspace, *created, retention);
}

LabelMap ResourceLabels::to_map() const {
  LabelMap map;
  map.emplace(kLabelRegistry, registry_);
  map.emplace(kLabelKind, resource_kind_name(kind_));
  map.emplace(kLabelStack, stack_);
  map.emplace(kLabelGeneration, generation_);
  map.emplace(kLabelScope, resource_scope_name(scope_));
  map.emplace(kLabelWorkspace, workspace_);
  map.emplace(kLabelCreated, created_);
  // Left out when unset, because parse reads a missing key as no retention and would reject an
  // empty one.
  if (retention_) map.emplace(kLabelRetention, retention_name(*retention_));
  return map;
}

// An empty id never matches, even against a value whose own registry is empty. Kind, scope and
// retention play no part.
bool ResourceLabels::is_owned_by(std::string_view registry_id) const {
  return !registry_id.empty() && registry_id == registry_ && !stack_.empty() && !generation_.empty() &&
         !workspace_.empty() && !created_.empty();
}

}  // namespace vorn_core
