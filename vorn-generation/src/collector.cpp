#include "vorn_generation/collector.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "hosket_api/platform/fs.hpp"
#include "vorn_base/overloaded.hpp"

namespace vorn_generation::collector {

namespace fs = hosket_api::platform::fs;
using fs::ContextPathKind;

std::string CollectorError::text() const {
  return std::visit(vorn_base::Overloaded{[](const std::string& s) { return s; },
                                          [](const dockerfile::DockerfileError& e) { return e.message(); },
                                          [](const vorn_base::IoError& e) { return e.text(); }},
                    payload_);
}

std::string CollectorError::message() const {
  switch (kind_) {
    case Kind::Dockerfile: return fmt::format("build context: {}", text());
    case Kind::Io: return fmt::format("build context input/output: {}", text());
    case Kind::Invalid: return fmt::format("build context path is invalid: {}", text());
    case Kind::LimitExceeded: return fmt::format("build context exceeds its {} bound", text());
    case Kind::Unsupported: return fmt::format("build context entry {} is not a file, directory or link", text());
    case Kind::Changed: return "build context changed during collection";
    case Kind::Duplicate: return fmt::format("build context path {} was seen twice", text());
  }
  return text();
}

bool relative(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  if (text.find_first_of(":\\") != std::string_view::npos) return false;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = text.find('/', at);
    const std::string_view part = text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

std::expected<std::string, CollectorError> label(const std::filesystem::path& relative_path) {
  std::string joined;
  for (const auto& component : relative_path) {
    const std::string& name = component.native();
    if (component.has_root_name() || component.has_root_directory() || name == "." || name == ".." || name.empty())
      return std::unexpected(CollectorError::invalid(relative_path.native()));
    if (!dockerfile::valid_utf8(name)) return std::unexpected(CollectorError::invalid("non-UTF-8 path component"));
    if (name.find_first_of(":\\") != std::string::npos) return std::unexpected(CollectorError::invalid(name));
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  if (!relative(joined)) return std::unexpected(CollectorError::invalid(joined));
  return joined;
}

std::filesystem::path join_relative(const std::filesystem::path& root, std::string_view relative_text) {
  std::filesystem::path out = root;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = relative_text.find('/', at);
    out /= std::string(relative_text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

std::expected<bool, CollectorError> regular(const std::filesystem::path& root, std::string_view relative_text) {
  auto meta = fs::context_path_metadata_no_follow(join_relative(root, relative_text));
  if (!meta) {
    if (meta.error().kind == vorn_base::IoErrorKind::NotFound) return false;
    return std::unexpected(CollectorError::io(meta.error()));
  }
  return meta->kind == ContextPathKind::File;
}

void replace_bytes(std::vector<ContextEntry>& entries, std::string_view path, std::string bytes) {
  for (auto& e : entries)
    if (e.path == path && e.kind == ContextEntry::Kind::File) {
      e.content = std::move(bytes);
      return;
    }
}

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Walked {
  std::filesystem::path full;
  ContextPathKind kind;
};

}  // namespace

std::expected<ContextObservation, CollectorError> collect_context(const std::filesystem::path& context,
                                                                  const std::optional<std::string>& dockerfile_path,
                                                                  const ContextLimits& limits) {
  using E = CollectorError;
  // 1. The root.
  auto root = fs::canonical_context_path(context);
  if (!root) return std::unexpected(E::io(root.error()));
  auto identity = fs::path_identity(*root);
  if (!identity) return std::unexpected(E::io(identity.error()));
  if (!dockerfile::valid_utf8(root->native())) return std::unexpected(E::invalid("non-UTF-8 materialization root"));
  auto root_meta = fs::context_path_metadata_no_follow(*root);
  if (!root_meta) return std::unexpected(E::io(root_meta.error()));
  if (root_meta->kind != ContextPathKind::Directory)
    return std::unexpected(E::invalid("materialization root is not a directory"));
  ContextObservation out{root->native(), {}};
  // 2.
  if (!dockerfile_path) return out;
  // 3. The Dockerfile, first read.
  const std::string& df = *dockerfile_path;
  if (!relative(df)) return std::unexpected(E::invalid(df));
  auto docker = fs::read_context_regular_file_bounded(join_relative(*root, df),
                                                      std::min(limits.max_file_bytes, limits.max_total_bytes));
  if (!docker) return std::unexpected(E::io(docker.error()));
  // 4. The ignore file.
  const std::string specific = df + ".dockerignore";
  auto general_regular = regular(*root, ".dockerignore");
  if (!general_regular) return std::unexpected(general_regular.error());
  auto specific_regular = regular(*root, specific);
  if (!specific_regular) return std::unexpected(specific_regular.error());
  std::optional<std::string> ignore_path;
  if (*specific_regular) ignore_path = specific;
  else if (*general_regular) ignore_path = ".dockerignore";
  // 5.
  const std::uint64_t docker_size = docker->bytes.size();
  if (docker_size > limits.max_total_bytes) return std::unexpected(E::limit("total bytes"));
  std::map<std::string, std::string> first_reads;
  first_reads[df] = as_text(docker->bytes);
  if (ignore_path) {
    auto ignore = fs::read_context_regular_file_bounded(
        join_relative(*root, *ignore_path), std::min(limits.max_file_bytes, limits.max_total_bytes - docker_size));
    if (!ignore) return std::unexpected(E::io(ignore.error()));
    first_reads[*ignore_path] = as_text(ignore->bytes);
  }
  // 6. The walk, by metadata only.
  std::map<std::string, Walked> walked;
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> stack{{*root, 0}};
  const std::string& root_text = root->native();
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    auto cursor = fs::DirectoryCursor::open(dir);
    if (!cursor) return std::unexpected(E::io(cursor.error()));
    while (auto next = cursor->next_entry()) {
      if (!*next) return std::unexpected(E::io(next->error()));
      const auto& entry = **next;
      const std::string& full = entry.path.native();
      if (!full.starts_with(root_text) || full.size() <= root_text.size() + 1 || full[root_text.size()] != '/')
        return std::unexpected(E::changed());
      auto name = label(std::filesystem::path(full.substr(root_text.size() + 1)));
      if (!name) return std::unexpected(name.error());
      if (!relative(*name)) return std::unexpected(E::invalid(*name));
      if (name->size() > limits.max_path_bytes) return std::unexpected(E::limit("path length"));
      if (walked.size() >= limits.max_entries) return std::unexpected(E::limit("entry count"));
      auto [it, inserted] = walked.emplace(*name, Walked{entry.path, entry.kind});
      if (!inserted) return std::unexpected(E::duplicate(*name));
      if (entry.kind == ContextPathKind::Directory) {
        if (depth + 1 > limits.max_depth || depth == UINT64_MAX) return std::unexpected(E::limit("depth"));
        stack.emplace_back(entry.path, depth + 1);
      }
    }
  }
  // 7. The selection input.
  std::vector<ContextEntry> input;
  input.reserve(walked.size());
  for (const auto& [name, w] : walked) {
    if (w.kind == ContextPathKind::Directory) input.push_back(ContextEntry::dir(name));
    else if (w.kind == ContextPathKind::Symlink) input.push_back(ContextEntry::link(name, {}));
    else input.push_back(ContextEntry::file(name, {}, false));
  }
  for (const auto& [path, bytes] : first_reads) {
    auto found = std::lower_bound(input.begin(), input.end(), path,
                                  [](const ContextEntry& e, const std::string& p) { return e.path < p; });
    if (found != input.end() && found->path == path && found->kind == ContextEntry::Kind::File) found->content = bytes;
  }
  // 8. Selection.
  auto selected = dockerfile::select_context(input, df);
  if (!selected) return std::unexpected(E::dockerfile(selected.error()));
  input.clear();
  // 9. The ignore-file choice again.
  auto specific_again = regular(*root, specific);
  if (!specific_again) return std::unexpected(specific_again.error());
  auto general_again = regular(*root, ".dockerignore");
  if (!general_again) return std::unexpected(general_again.error());
  if (*specific_again != (ignore_path == specific) || *general_again != *general_regular)
    return std::unexpected(E::changed());
  // 10. The reading pass, in label order (the selection is sorted by path).
  std::uint64_t total = 0;
  out.entries.reserve(selected->size());
  for (const auto& chosen : *selected) {
    const auto w = walked.find(chosen.path);
    if (w == walked.end()) return std::unexpected(E::changed());
    auto meta = fs::context_path_metadata_no_follow(w->second.full);
    if (!meta) return std::unexpected(E::io(meta.error()));
    if (meta->kind != w->second.kind) return std::unexpected(E::changed());
    switch (meta->kind) {
      case ContextPathKind::File: {
        if (meta->len.value_or(UINT64_MAX) > limits.max_file_bytes) return std::unexpected(E::limit("file size"));
        auto read = fs::read_context_regular_file_bounded(
            w->second.full, std::min(limits.max_total_bytes - total, limits.max_file_bytes));
        if (!read) return std::unexpected(E::io(read.error()));
        std::string bytes = as_text(read->bytes);
        if (auto first = first_reads.find(chosen.path); first != first_reads.end() && first->second != bytes)
          return std::unexpected(E::changed());
        if (bytes.size() > limits.max_total_bytes - total) return std::unexpected(E::limit("total bytes"));
        total += bytes.size();
        out.entries.push_back(ContextEntry::file(chosen.path, std::move(bytes), read->metadata.executable));
        break;
      }
      case ContextPathKind::Directory: out.entries.push_back(ContextEntry::dir(chosen.path)); break;
      case ContextPathKind::Symlink: {
        auto target = fs::read_context_link(w->second.full);
        if (!target) return std::unexpected(E::io(target.error()));
        if (!dockerfile::valid_utf8(target->native())) return std::unexpected(E::invalid("non-UTF-8 link target"));
        out.entries.push_back(ContextEntry::link(chosen.path, target->native()));
        break;
      }
      default: return std::unexpected(E::unsupported(chosen.path));
    }
  }
  // 11. The same root, the same directory.
  auto root_again = fs::canonical_context_path(context);
  if (!root_again) return std::unexpected(E::io(root_again.error()));
  auto identity_again = fs::path_identity(*root_again);
  if (!identity_again) return std::unexpected(E::io(identity_again.error()));
  if (*root_again != *root || !(*identity_again == *identity)) return std::unexpected(E::changed());
  return out;
}

}  // namespace vorn_generation::collector
