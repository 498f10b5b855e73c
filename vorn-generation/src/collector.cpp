/*
 * Turns a context directory into the sorted list of entries its Dockerfile can read, with file
 * bytes and link targets. collect_context drives the work: it resolves the root, reads the
 * Dockerfile and the ignore file that applies, has walk_context list the tree, lets
 * select_positions choose, and has read_selected fetch the chosen entries. Positions tie these
 * steps together, since the selection input and the record of where each entry lies share one
 * order. What was learned early (first reads, entry kinds, the ignore-file choice, the root's
 * identity) is compared again later, and a difference gives Changed.
 */
#include "vorn_generation/collector.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <unordered_set>

#include "hosket_api/platform/context_directory.hpp"
#include "hosket_api/platform/fs.hpp"
#include "vorn_base/overloaded.hpp"
#include "vorn_base/text.hpp"

namespace vorn_generation::collector {

namespace fs = hosket_api::platform::fs;
using fs::ContextPathKind;

// A Dockerfile error gives its full message, so its own kind is still named once message() puts
// "build context:" before it.
std::string CollectorError::text() const {
  return std::visit(vorn_base::Overloaded{[](const std::string& s) { return s; },
                                          [](const dockerfile::DockerfileError& e) { return e.message(); },
                                          [](const vorn_base::IoError& e) { return e.text(); }},
                    payload_);
}

std::string CollectorError::message() const {
  // The lambda runs at once, so each kind can return its own text while the detail is appended in
  // one place below.
  std::string base = [&]() -> std::string {
  switch (kind_) {
    case Kind::Dockerfile: return fmt::format("build context: {}", text());
    case Kind::Io: return fmt::format("build context input/output: {}", text());
    case Kind::Invalid: return fmt::format("build context path is invalid: {}", text());
    case Kind::LimitExceeded: return fmt::format("build context exceeds its {} bound", text());
    case Kind::Unsupported:
      return fmt::format("build context entry {} is not a file, directory or link", dockerfile::debug_quoted(text()));
    case Kind::Changed: return "build context changed during collection";
    case Kind::Duplicate: return fmt::format("build context path {} was seen twice", dockerfile::debug_quoted(text()));
  }
  // Reached only when kind_ holds none of the listed values; it keeps a return on every path.
  return text();
  }();
  if (!detail_.empty()) base += fmt::format(" ({})", detail_);
  return base;
}

dockerfile::SelectionBudget selection_budget(const std::atomic<bool>* stop) {
  return dockerfile::SelectionBudget{kSelectionWork, stop};
}

bool relative(std::string_view text) {
  // The empty test comes first because front() on an empty view is undefined.
  if (text.empty() || text.front() == '/') return false;
  if (text.find_first_of(":\\") != std::string_view::npos) return false;
  return vorn_base::plain_path_components(text);
}

std::expected<std::string, CollectorError> label(const std::filesystem::path& relative_path) {
  std::string joined;
  for (const auto& component : relative_path) {
    const std::string& name = component.native();
    // Iterating a path yields an empty last component for a trailing slash, so "a/b/" is refused
    // here, while "a//b" yields just "a" and "b" and becomes "a/b".
    if (component.has_root_name() || component.has_root_directory() || name == "." || name == ".." || name.empty())
      return std::unexpected(CollectorError::invalid(relative_path.native()));
    // The message is a fixed text because the name itself is not valid UTF-8.
    if (!dockerfile::valid_utf8(name)) return std::unexpected(CollectorError::invalid("non-UTF-8 path component"));
    if (name.find_first_of(":\\") != std::string::npos) return std::unexpected(CollectorError::invalid(name));
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  // An empty path has no components, skips the loop and is refused here, as the joined text is
  // still empty.
  if (!relative(joined)) return std::unexpected(CollectorError::invalid(joined));
  return joined;
}

// Appends "a/b" to the root as "a", then "b". The text is not checked, so a ".." would be appended
// as it stands; collect_context passes the Dockerfile path through relative() before it gets here.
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
    // A missing file is an ordinary answer, as a context need not have an ignore file; other
    // failures must not pass for absence, or the rules would be dropped silently.
    if (meta.error().kind == vorn_base::IoErrorKind::NotFound) return false;
    return std::unexpected(CollectorError::io(meta.error()));
  }
  // A link is not followed, so a ".dockerignore" that is a link or a directory counts as no ignore
  // file.
  return meta->kind == ContextPathKind::File;
}

// Searches from the front, so the entries need not be sorted, and stops at the first match; a
// directory or link at that path is left alone.
void replace_bytes(std::vector<ContextEntry>& entries, std::string_view path, std::string bytes) {
  for (auto& e : entries)
    if (e.path == path && e.kind == ContextEntry::Kind::File) {
      e.content = std::move(bytes);
      return;
    }
}

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Where the walk found an entry: the listed directory that holds it (an
// index into the walk's directories) and its kind.
struct Walked {
  // An index, not a pointer, because the vector of directories grows and may reallocate during the
  // walk.
  std::size_t dir;
  // The kind seen during the walk; read_selected compares it with the kind found just before
  // reading.
  ContextPathKind kind;
};

// "src/a.c" gives "a.c" and "a.c" gives itself: the name to look up in the directory that holds
// the entry.
std::string leaf_name(std::string_view label) {
  const std::size_t slash = label.rfind('/');
  return std::string(slash == std::string_view::npos ? label : label.substr(slash + 1));
}

// Every entry below the root: the directories listed, each entry's label
// and where it was found, in walk order.
struct Walk {
  // Element 0 is the root; the others are added as the walk meets them.
  std::vector<std::filesystem::path> dirs;
  // Parallel to walked: labels[i] and walked[i] describe the same entry.
  std::vector<std::string> labels;
  std::vector<Walked> walked;
};

// The walk, by metadata only. A label is its directory's label and the
// entry's name, so only the new name needs checking; and since every
// directory is listed once under its own unique label, a label can only
// repeat within one listing.
std::expected<Walk, CollectorError> walk_context(const std::filesystem::path& root, const ContextLimits& limits,
                                               const std::atomic<bool>* stop) {
  using E = CollectorError;
  Walk out{{root}, {}, {}};
  std::vector<std::filesystem::path>& dirs = out.dirs;
  std::vector<std::string>& labels = out.labels;
  std::vector<Walked>& walked = out.walked;
  // Parallel to dirs; the root's label is empty so that its entries get no leading slash.
  std::vector<std::string> dir_labels{std::string()};
  // Pairs of a directory index and its depth, the root at 0. An explicit stack keeps deep trees
  // off the call stack, and the order in which it visits directories does not matter because
  // collect_context sorts the labels.
  std::vector<std::pair<std::size_t, std::uint64_t>> stack{{0, 0}};
  std::unordered_set<std::string> listed;
  while (!stack.empty()) {
    // Copied, not referenced: the pop below and the pushes inside the loop would leave a reference
    // dangling.
    const auto [dir, depth] = stack.back();
    stack.pop_back();
    auto cursor = fs::DirectoryCursor::open(dirs[dir]);
    if (!cursor) return std::unexpected(E::io(cursor.error()).with_detail(fmt::format("listing {}", dockerfile::debug_quoted(dir_labels[dir].empty() ? "." : dir_labels[dir]))));
    // Emptied for each directory, so memory for the duplicate check is bounded by the largest
    // listing, not the whole tree.
    listed.clear();
    while (auto next = cursor->next_entry()) {
      if (!*next) return std::unexpected(E::io(next->error()));
      // Checked for each entry, so a stop takes effect even inside one huge directory. Relaxed
      // order is enough because no other data is read on the strength of the flag.
      if (stop != nullptr && stop->load(std::memory_order_relaxed))
        return std::unexpected(E::dockerfile(dockerfile::DockerfileError(dockerfile::DockerfileError::Kind::Limit, "matching stopped")));
      auto& entry = **next;
      auto checked = label(std::filesystem::path(entry.file_name));
      if (!checked) return std::unexpected(checked.error());
      // With the directory label "src" and the entry "main.c" the name is "src/main.c".
      std::string name = dir_labels[dir].empty() ? std::move(*checked) : dir_labels[dir] + '/' + *checked;
      if (!relative(name)) return std::unexpected(E::invalid(name));
      if (name.size() > limits.max_path_bytes)
        return std::unexpected(E::limit("path length").with_detail(
            fmt::format("{} is {} bytes long, at most {}", dockerfile::debug_quoted(name), name.size(), limits.max_path_bytes)));
      // Tested before the entry is added, so exactly max_entries fit: with a bound of 2 the third
      // entry is refused.
      if (walked.size() >= limits.max_entries)
        return std::unexpected(E::limit("entry count").with_detail(fmt::format(
            "more than {} entries, counted before the ignore file applies; {} was one too many", limits.max_entries, dockerfile::debug_quoted(name))));
      if (!listed.insert(entry.file_name).second) return std::unexpected(E::duplicate(name));
      if (entry.kind == ContextPathKind::Directory) {
        // A directory directly below the root has depth 1. With max_depth 64 one at depth 64 is
        // still listed and may hold files, but a directory inside it is refused, even an empty
        // one. The second test catches the wrap of depth + 1 to 0, which would pass the first.
        if (depth + 1 > limits.max_depth || depth == UINT64_MAX)
          return std::unexpected(E::limit("depth").with_detail(
              fmt::format("{} lies more than {} directories deep", dockerfile::debug_quoted(name), limits.max_depth)));
        // The path and the label are pushed together so that one index serves both; the name is
        // copied here and moved only below, once nothing else needs it.
        dirs.push_back(std::move(entry.path));
        dir_labels.push_back(name);
        stack.emplace_back(dirs.size() - 1, depth + 1);
      }
      labels.push_back(std::move(name));
      walked.push_back(Walked{dir, entry.kind});
    }
  }
  return out;
}

// The reading pass over the selected entries, in label order (the
// positions ascend in the sorted input), each entry looked up beneath its
// open directory and appended to `entries`; a first read that differs, or
// an entry whose kind changed, is a change of the context.
std::expected<void, CollectorError> read_selected(const std::vector<std::size_t>& selected,
                                                  std::vector<ContextEntry>& input, const std::vector<Walked>& where,
                                                  const std::vector<std::filesystem::path>& dirs,
                                                  const std::map<std::string, std::string>& first_reads,
                                                  const ContextLimits& limits, std::vector<ContextEntry>& entries) {
  using E = CollectorError;
  // Never exceeds max_total_bytes, since it grows only after the check below; the subtractions
  // from that bound therefore cannot wrap.
  std::uint64_t total = 0;
  entries.reserve(selected.size());
  std::optional<fs::ContextDirectory> open_dir;
  std::size_t open_index = 0;
  for (const std::size_t at : selected) {
    // The path is moved out into the result, so each position may appear only once and the input's
    // paths are of no use after this pass.
    std::string& path = input[at].path;
    const Walked& w = where[at];
    // Neighbours in one directory share the open handle. Label order can leave a directory and
    // return: "a", "a/b", "c" opens the root, then "a", then the root again.
    if (!open_dir || open_index != w.dir) {
      auto opened = fs::ContextDirectory::open(dirs[w.dir]);
      if (!opened) return std::unexpected(E::io(opened.error()));
      open_dir.emplace(std::move(*opened));
      open_index = w.dir;
    }
    const std::string name = leaf_name(path);
    auto meta = open_dir->metadata_no_follow(name);
    if (!meta) return std::unexpected(E::io(meta.error()));
    // Catches, for example, a file replaced by a link since the walk, which would otherwise enter
    // the result as something the selection never saw.
    if (meta->kind != w.kind) return std::unexpected(E::changed());
    switch (meta->kind) {
      case ContextPathKind::File: {
        // An unknown size counts as the largest possible value, so it is refused under any lower
        // bound.
        if (meta->len.value_or(UINT64_MAX) > limits.max_file_bytes)
          return std::unexpected(E::limit("file size").with_detail(
              meta->len ? fmt::format("{} is {} bytes, at most {}", dockerfile::debug_quoted(path), *meta->len, limits.max_file_bytes)
                        : fmt::format("{} has no known size, at most {} bytes", dockerfile::debug_quoted(path), limits.max_file_bytes)));
        // Bounded again although the size was just checked, because the file may grow in between;
        // the smaller of the file bound and what is left of the total applies.
        auto read = open_dir->read_examined_file_bounded(name, std::min(limits.max_total_bytes - total, limits.max_file_bytes));
        if (!read) return std::unexpected(E::io(read.error()).with_detail(fmt::format("reading {}", dockerfile::debug_quoted(path))));
        std::string bytes = as_text(read->bytes);
        // The selection was made from the first bytes of the Dockerfile and the ignore file; if
        // they differ now, it belongs to a text that is no longer there.
        if (auto first = first_reads.find(path); first != first_reads.end() && first->second != bytes)
          return std::unexpected(E::changed());
        if (bytes.size() > limits.max_total_bytes - total)
          return std::unexpected(E::limit("total bytes").with_detail(fmt::format(
              "{} brings the selected files past {} bytes in all", dockerfile::debug_quoted(path), limits.max_total_bytes)));
        total += bytes.size();
        entries.push_back(ContextEntry::file(std::move(path), std::move(bytes), read->metadata.executable));
        break;
      }
      case ContextPathKind::Directory: entries.push_back(ContextEntry::dir(std::move(path))); break;
      case ContextPathKind::Symlink: {
        auto target = open_dir->read_link(name);
        if (!target) return std::unexpected(E::io(target.error()).with_detail(fmt::format("reading the link {}", dockerfile::debug_quoted(path))));
        if (!dockerfile::valid_utf8(target->native())) return std::unexpected(E::invalid("non-UTF-8 link target"));
        entries.push_back(ContextEntry::link(std::move(path), target->native()));
        break;
      }
      // Any other kind fails only here, when selected; an ignored entry of such a kind does no
      // harm.
      default: return std::unexpected(E::unsupported(path));
    }
  }
  return {};
}

}  // namespace

std::expected<ContextObservation, CollectorError> collect_context(const std::filesystem::path& context,
                                                                  const std::optional<std::string>& dockerfile_path,
                                                                  const ContextLimits& limits,
                                                                  const std::atomic<bool>* stop) {
  using E = CollectorError;
  // 1. The root.
  auto root = fs::canonical_context_path(context);
  if (!root) return std::unexpected(E::io(root.error()));
  // Kept for the comparison at the end, which tells whether the same directory is still at this
  // path.
  auto identity = fs::path_identity(*root);
  if (!identity) return std::unexpected(E::io(identity.error()));
  if (!dockerfile::valid_utf8(root->native())) return std::unexpected(E::invalid("non-UTF-8 materialization root"));
  auto root_meta = fs::context_path_metadata_no_follow(*root);
  if (!root_meta) return std::unexpected(E::io(root_meta.error()));
  if (root_meta->kind != ContextPathKind::Directory)
    return std::unexpected(E::invalid("materialization root is not a directory"));
  // Without a Dockerfile path this is the whole answer: the root and no entries, with nothing
  // walked.
  ContextObservation out{root->native(), {}};
  // 2.
  if (!dockerfile_path) return out;
  // 3. The Dockerfile, first read.
  const std::string& df = *dockerfile_path;
  if (!relative(df)) return std::unexpected(E::invalid(df));
  auto docker = fs::read_context_regular_file_bounded(join_relative(*root, df),
                                                      std::min(limits.max_file_bytes, limits.max_total_bytes));
  if (!docker) return std::unexpected(E::io(docker.error()).with_detail(fmt::format("reading {}", dockerfile::debug_quoted(df))));
  // 4. The ignore file.
  const std::string specific = df + ".dockerignore";
  // For "docker/Dockerfile" the specific file is "docker/Dockerfile.dockerignore", while the
  // general one is looked for only at the root.
  auto general_regular = regular(*root, ".dockerignore");
  if (!general_regular) return std::unexpected(general_regular.error());
  auto specific_regular = regular(*root, specific);
  if (!specific_regular) return std::unexpected(specific_regular.error());
  std::optional<std::string> ignore_path;
  // The specific file replaces the general one; their rules are not merged.
  if (*specific_regular) ignore_path = specific;
  else if (*general_regular) ignore_path = ".dockerignore";
  // 5.
  const std::uint64_t docker_size = docker->bytes.size();
  // Also keeps the subtraction of docker_size in the ignore file's read bound from wrapping.
  if (docker_size > limits.max_total_bytes)
    return std::unexpected(E::limit("total bytes").with_detail(
        fmt::format("{} is {} bytes, at most {} in all", dockerfile::debug_quoted(df), docker_size, limits.max_total_bytes)));
  // Used twice: as the content the selection reads, and in read_selected to detect a change.
  std::map<std::string, std::string> first_reads;
  first_reads[df] = as_text(docker->bytes);
  if (ignore_path) {
    // A large ignore file is refused by its size, before it is read.
    auto meta = fs::context_path_metadata_no_follow(join_relative(*root, *ignore_path));
    if (!meta) return std::unexpected(E::io(meta.error()).with_detail(fmt::format("reading {}", dockerfile::debug_quoted(*ignore_path))));
    if (meta->len.value_or(UINT64_MAX) > dockerfile::kMaxIgnoreBytes)
      return std::unexpected(E::limit("ignore file size").with_detail(
          fmt::format("{} is {} bytes, at most {}", dockerfile::debug_quoted(*ignore_path),
                      meta->len ? fmt::format("{}", *meta->len) : std::string("of unknown size"), dockerfile::kMaxIgnoreBytes)));
    // The read has its own bound because the file may grow after the size check. The type is
    // spelled out since std::min over a list needs a single type and the bounds are declared with
    // two.
    auto ignore = fs::read_context_regular_file_bounded(
        join_relative(*root, *ignore_path),
        std::min<std::uint64_t>({dockerfile::kMaxIgnoreBytes, limits.max_file_bytes, limits.max_total_bytes - docker_size}));
    if (!ignore) return std::unexpected(E::io(ignore.error()).with_detail(fmt::format("reading {}", dockerfile::debug_quoted(*ignore_path))));
    first_reads[*ignore_path] = as_text(ignore->bytes);
  }
  // 6. The walk, by metadata only.
  auto walk = walk_context(*root, limits, stop);
  if (!walk) return std::unexpected(std::move(walk.error()));
  const std::vector<std::filesystem::path>& dirs = walk->dirs;
  std::vector<std::string>& labels = walk->labels;
  std::vector<Walked>& walked = walk->walked;
  // 7. The selection input, in label order, with where each entry lies
  // beside it.
  std::vector<std::size_t> order(labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting positions instead of labels keeps each label paired with its walked record. The order
  // is by bytes, so "a-b" comes before "a/b", as "-" is below "/".
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return labels[a] < labels[b]; });
  std::vector<ContextEntry> input;
  std::vector<Walked> where;
  input.reserve(order.size());
  where.reserve(order.size());
  for (const std::size_t i : order) {
    const Walked& w = walked[i];
    // Kinds other than directory and link enter as files, so the rules can still exclude them; the
    // true kind stays in where. Link targets and file contents are left empty because the
    // selection needs content only from the Dockerfile and the ignore file.
    if (w.kind == ContextPathKind::Directory) input.push_back(ContextEntry::dir(std::move(labels[i])));
    else if (w.kind == ContextPathKind::Symlink) input.push_back(ContextEntry::link(std::move(labels[i]), {}));
    else input.push_back(ContextEntry::file(std::move(labels[i]), {}, false));
    where.push_back(w);
  }
  labels.clear();
  walked.clear();
  for (const auto& [path, bytes] : first_reads) {
    // The binary search relies on the sort above. If the path has vanished or is no longer a file
    // since the first read, no content is attached.
    auto found = std::lower_bound(input.begin(), input.end(), path,
                                  [](const ContextEntry& e, const std::string& p) { return e.path < p; });
    if (found != input.end() && found->path == path && found->kind == ContextEntry::Kind::File) found->content = bytes;
  }
  // 8. Selection.
  auto selected = dockerfile::select_positions(input, df, selection_budget(stop));
  if (!selected) {
    // Compares kind and text exactly, so this hint depends on the wording "matching work" staying
    // the same in the selection.
    if (selected.error() == dockerfile::DockerfileError(dockerfile::DockerfileError::Kind::Limit, "matching work"))
      return std::unexpected(E::dockerfile(selected.error()).with_detail(fmt::format(
          "the ignore rules and the Dockerfile's sources against the context's {} entries take more matching than one "
          "collection may do; fewer rules, simpler ones or fewer entries fit",
          input.size())));
    return std::unexpected(E::dockerfile(selected.error()));
  }
  // 9. The ignore-file choice again.
  auto specific_again = regular(*root, specific);
  if (!specific_again) return std::unexpected(specific_again.error());
  auto general_again = regular(*root, ".dockerignore");
  if (!general_again) return std::unexpected(general_again.error());
  // An ignore file that appeared or vanished during the walk could change which rules apply. The
  // general file is compared even when the specific one is in use, so its coming or going also
  // refuses the context.
  if (*specific_again != (ignore_path == specific) || *general_again != *general_regular)
    return std::unexpected(E::changed());
  // 10. The reading pass.
  if (auto read = read_selected(*selected, input, where, dirs, first_reads, limits, out.entries); !read)
    return std::unexpected(std::move(read.error()));
  // 11. The same root, the same directory.
  auto root_again = fs::canonical_context_path(context);
  if (!root_again) return std::unexpected(E::io(root_again.error()));
  auto identity_again = fs::path_identity(*root_again);
  if (!identity_again) return std::unexpected(E::io(identity_again.error()));
  // Both tests are needed: a link in the context path may now lead elsewhere, or the same
  // canonical path may hold a different directory.
  if (*root_again != *root || !(*identity_again == *identity)) return std::unexpected(E::changed());
  return out;
}

}  // namespace vorn_generation::collector
