#pragma once
// The ownership labels that every Docker object vorn creates carries, under
// the namespace com.brannoc.vorn.: the typed set, its label map, and the
// parse of the labels Docker reports back.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_core {

// The five kinds of Docker object, written in lower case wherever they appear.
enum class ResourceKind : std::uint8_t { container = 0, volume = 1, image = 2, builder = 3, network = 4 };
enum class ResourceScope : std::uint8_t { spec = 0, stack = 1, machine = 2 };
enum class Retention : std::uint8_t { warm = 0, pinned = 1 };

// "container", "volume", "image", "builder" or "network".
std::string_view resource_kind_name(ResourceKind kind);
// "spec", "stack" or "machine".
std::string_view resource_scope_name(ResourceScope scope);
// "warm" or "pinned".
std::string_view retention_name(Retention retention);
// The kind whose name is exactly `text`; nothing for any other text.
std::optional<ResourceKind> parse_resource_kind(std::string_view text);

// The created label's text of a time in seconds: the shortest text that reads
// back to the same double, never with an exponent, and without a fraction
// when the time is whole. Labels already on Docker objects carry this form.
[[nodiscard]] std::string created_label_text(double seconds);

// Callers replace a LabelError with a message of their own domain.
enum class LabelError : std::uint8_t { MissingLabel, EmptyRegistry, InvalidKind, InvalidScope, InvalidRetention };

using LabelMap = std::map<std::string, std::string>;

inline constexpr std::string_view kLabelNamespace = "com.brannoc.vorn.";
inline constexpr std::string_view kLabelRegistry = "com.brannoc.vorn.registry";
inline constexpr std::string_view kLabelKind = "com.brannoc.vorn.kind";
inline constexpr std::string_view kLabelStack = "com.brannoc.vorn.stack";
inline constexpr std::string_view kLabelGeneration = "com.brannoc.vorn.generation";
inline constexpr std::string_view kLabelScope = "com.brannoc.vorn.scope";
inline constexpr std::string_view kLabelWorkspace = "com.brannoc.vorn.workspace";
inline constexpr std::string_view kLabelCreated = "com.brannoc.vorn.created";
inline constexpr std::string_view kLabelRetention = "com.brannoc.vorn.retention";

// The seven keys every owned object carries.
inline constexpr std::array<std::string_view, 7> kRequiredLabelKeys = {
    kLabelRegistry, kLabelKind, kLabelStack, kLabelGeneration, kLabelScope, kLabelWorkspace, kLabelCreated};

class ResourceLabels {
 public:
  // Checks: an empty registry gives EmptyRegistry; then an empty stack,
  // generation, workspace or created gives MissingLabel.
  [[nodiscard]] static std::expected<ResourceLabels, LabelError> make(const std::string& registry, ResourceKind kind,
                                                        const std::string& stack, const std::string& generation,
                                                        ResourceScope scope, const std::string& workspace,
                                                        const std::string& created,
                                                        std::optional<Retention> retention);

  // Reads the eight keys of the namespace from Docker's labels; other labels
  // are ignored. Comparisons are exact; values are not trimmed.
  [[nodiscard]] static std::expected<ResourceLabels, LabelError> parse(const LabelMap& labels);

  // The seven required keys, plus the retention key when one is set.
  LabelMap to_map() const;

  // True only for a non-empty identifier equal to the registry, with every
  // text field non-empty.
  bool is_owned_by(std::string_view registry_id) const;

  // The label values as made or parsed; every text is non-empty, and the
  // retention is absent when the object carries none.
  const std::string& registry() const { return registry_; }
  ResourceKind kind() const { return kind_; }
  const std::string& stack() const { return stack_; }
  const std::string& generation() const { return generation_; }
  ResourceScope scope() const { return scope_; }
  const std::string& workspace() const { return workspace_; }
  const std::string& created() const { return created_; }
  std::optional<Retention> retention() const { return retention_; }

  bool operator==(const ResourceLabels&) const = default;

 private:
  ResourceLabels() = default;
  std::string registry_;
  ResourceKind kind_ = ResourceKind::container;
  std::string stack_;
  std::string generation_;
  ResourceScope scope_ = ResourceScope::spec;
  std::string workspace_;
  std::string created_;
  std::optional<Retention> retention_;
};

}  // namespace vorn_core
