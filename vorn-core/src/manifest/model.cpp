// Manifest records, the container path rule and the lookups.

#include <fmt/format.h>

#include "manifest/fields.hpp"
#include "vorn_core/manifest.hpp"
#include "vorn_core/quoted.hpp"
#include "vorn_core/setup.hpp"

namespace vorn_core::manifest {

ManifestRoots ManifestRoots::make(std::string_view label, std::string primary_root, std::string secondary_root) {
  return ManifestRoots{std::string(label), std::move(primary_root), std::move(secondary_root)};
}

std::string_view scope_name(VolumeScope scope) {
  switch (scope) {
    case VolumeScope::Spec: return "spec";
    case VolumeScope::Stack: return "stack";
    case VolumeScope::Machine: return "machine";
  }
  // Reached only by a value outside the three enumerators, which then reads as "spec".
  return "spec";
}

std::string_view retention_name(VolumeRetention value) {
  return value == VolumeRetention::Pinned ? "pinned" : "warm";
}

// A default target lies inside "/vorn", which destination() refuses to explicit ones, so the two
// cannot collide.
std::string Volume::mount_at() const { return destination ? *destination : "/vorn/" + name; }

ManifestError err() { return ManifestError{"manifest declares no stacks"}; }

// Works on whole segments: "/a//b/../c/" keeps a, drops the empty one, keeps b, lets ".." take b
// back, keeps c, and gives "/a/c". A text without a leading "/" would come out with one, so
// callers test for it first.
std::string normalized_path(std::string_view value) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  for (;;) {
    const auto slash = value.find('/', start);
    const auto seg = value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") {
      // At the root ".." has nothing to remove and is dropped: "/../x" gives "/x".
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

namespace {

constexpr std::string_view kHeartbeat = "/vorn-daemon/heartbeat";

}  // namespace

// Checks the container path of a volume, mount, tmpfs or job cache and returns it normalized;
// callers store that form and compare it as text. `kind` and `name` serve the messages only.
std::expected<std::string, ManifestError> destination(std::string_view value, std::string_view kind,
                                                      std::string_view name) {
  if (value.empty() || value.front() != '/')
    return std::unexpected(ManifestError{fmt::format("{} {} has destination {}; it must be an absolute path", kind,
                                                     quoted_text(name), quoted_text(value))});
  // Destinations end up inside `--mount` and `--tmpfs` options, where a comma,
  // "=", a quote or a line break would add or change options.
  if (!setup::is_mount_option_safe(value))
    return std::unexpected(
        ManifestError{fmt::format("{} {} has destination {}; it cannot be represented safely in a Docker mount option",
                                  kind, quoted_text(name), quoted_text(value))});
  // The reserved test needs the folded form: "/x/../vorn" does not begin with "/vorn" until then.
  std::string p = normalized_path(value);
  // Strictly below, on a segment boundary: "/vorn/a" is under "/vorn", while "/vornado" and
  // "/vorn" itself are not.
  const auto under = [](std::string_view path, std::string_view prefix) {
    return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
  };
  // The last test turns the arguments round to catch a parent of the heartbeat path: a mount at
  // "/vorn-daemon" would hide it.
  const bool reserved = p == "/" || p == "/vorn" || under(p, "/vorn") || p == kHeartbeat || under(p, kHeartbeat) ||
                        under(kHeartbeat, p);
  if (reserved)
    return std::unexpected(
        ManifestError{fmt::format("{} {} would mount inside vorn's reserved namespace", kind, quoted_text(name))});
  return p;
}

namespace {

// The entry `name` of a manifest's stacks or tasks; "no {kind} named ...;
// known {kind}s: [...]" when there is none.
template <class T>
std::expected<const T*, ManifestError> named(const std::map<std::string, T>& entries, std::string_view name,
                                             std::string_view kind) {
  // The pointer refers into the map, so it lasts only as long as the entry does.
  if (const auto it = entries.find(std::string(name)); it != entries.end()) return &it->second;
  std::vector<std::string> names;
  for (const auto& [n, entry] : entries) names.push_back(n);
  return std::unexpected(ManifestError{
      fmt::format("no {} named {}; known {}s: {}", kind, quoted_text(name), kind, quoted_list(names))});
}

}  // namespace

std::expected<const Stack*, ManifestError> Manifest::stack(std::string_view name) const {
  return named(stacks, name, "stack");
}

std::expected<const Task*, ManifestError> Manifest::task(std::string_view name) const {
  return named(tasks, name, "task");
}

// A single mark wins, and a lone stack needs none. With stacks a and b, marking b gives b; marking
// neither or both is an error.
std::expected<const Stack*, ManifestError> Manifest::default_stack() const {
  std::vector<const Stack*> marked;
  for (const auto& [n, s] : stacks)
    if (s.is_default) marked.push_back(&s);
  if (marked.size() == 1) return marked.front();
  if (marked.size() > 1) {
    std::vector<std::string> names;
    for (const auto* s : marked) names.push_back(s->name);
    return std::unexpected(
        ManifestError{fmt::format("more than one stack is marked default: {}", quoted_list(names))});
  }
  if (stacks.size() == 1) return &stacks.begin()->second;
  return std::unexpected(
      ManifestError{"no default stack; mark one with `default = true` or name a stack explicitly"});
}

}  // namespace vorn_core::manifest
