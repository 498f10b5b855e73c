/*
 * Rewrites the workflow and action files of a snapshot into an overlay directory, so that checkout
 * steps of the run's own repository take no other ref, and checkouts of another repository at a
 * full commit become a plain git fetch. The tree entry point gathers candidate files in a stable
 * order and hands each to `localize`, which parses it, runs the passes over one in-memory document
 * and writes a copy only when a pass changed something. Counts and names gather in a `Localized`,
 * which `notes` later turns into the run's messages. An error in one file ends the whole tree and
 * empties the overlay.
 */
#include "vorn_service/ci/checkout.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "hosket_api/platform/fs.hpp"
#include "vorn_service/ci/literal.hpp"
#include "vorn_service/ci/markers.hpp"
#include "vorn_service/ci/remote_only.hpp"
#include "vorn_service/ci/snapshot.hpp"
#include "vorn_service/ci/workflow.hpp"
#include "vorn_service/ci/yaml_edit.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::ci::checkout {

using vorn_base::IoErrorKind;
using vorn_core::YamlMapping;
using vorn_core::YamlValue;

namespace {

// Expression terms taken to mean the run's own repository. They are matched whole and with letter
// case, unlike the literal name, where ASCII case is ignored.
constexpr std::string_view kContextReferences[] = {
    "github.repository",
    "github.event.repository.full_name",
    "github.event.pull_request.head.repo.full_name",
    "github.event.pull_request.base.repo.full_name",
};

IoError other(std::string message) { return IoError::custom(IoErrorKind::Other, std::move(message)); }

bool references_repository(std::string_view text, std::string_view repository) {
  if (yaml::ascii_iequal(text, repository)) return true;
  // A quoted literal inside an expression, such as 'owner/repo'. The length check keeps a lone
  // quote from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'' &&
      yaml::ascii_iequal(text.substr(1, text.size() - 2), repository))
    return true;
  for (const auto ref : kContextReferences)
    if (text == ref) return true;
  return false;
}

// Splits at every occurrence of `separator`.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  // The result has at least one piece, and empty pieces are kept: "a||" gives "a" and "". The
  // pieces are views into `text`, which must outlive them. `separator` must not be empty, or the
  // loop would never advance.
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + separator.size());
  }
}

// One half of an owner/name pair. `fetch_script` puts the name into shell text unquoted, so the
// accepted characters must stay free of spaces and shell syntax. A slash is not among them, which
// also refuses a third path part.
bool name_part(std::string_view s) {
  if (s.empty() || s.front() == '.') return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Only 40 hex digits count. A branch, a tag or a shortened hash is refused, because what it points
// to can change between runs.
bool full_commit(std::string_view s) {
  if (s.size() != 40) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A path the fetch may empty and fill: inside the workspace.
bool inside_workspace(std::string_view path) {
  // The test is on whole pieces of the text, without touching the disk: "a..b" passes, while
  // "a/../b" is refused although it would end up inside. It matters because the fetch script
  // deletes what the directory holds.
  if (path.starts_with('/')) return false;
  for (const auto piece : split(path, "/"))
    if (piece == "..") return false;
  return true;
}

// The steps of every job and of an action's `runs`, in document order.
std::vector<YamlMapping*> collect_steps(YamlValue& document) {
  // The pointers lead into `document`. A caller may edit the keys within a step, but must not add
  // or remove steps or jobs while it still holds the list.
  std::vector<YamlMapping*> out;
  auto* top = yaml::mapping_of(document);
  if (top == nullptr) return out;
  auto add_steps = [&](YamlMapping& owner) {
    auto* steps_value = yaml::find(owner, "steps");
    auto* steps = steps_value ? yaml::sequence_of(*steps_value) : nullptr;
    if (steps == nullptr) return;
    for (auto& item : *steps)
      if (auto* step = yaml::mapping_of(item)) out.push_back(step);
  };
  for (auto& entry : *top) {
    const auto* key = yaml::string_of(entry.key);
    if (key == nullptr) continue;
    auto* value = yaml::mapping_of(entry.value);
    if (value == nullptr) continue;
    if (*key == "jobs") {
      for (auto& job : *value)
        if (auto* j = yaml::mapping_of(job.value)) add_steps(*j);
    } else if (*key == "runs") {
      add_steps(*value);
    }
  }
  return out;
}

// Turns the step into a `run` step in place, so keys such as `id` and `if` stay and later steps
// can still refer to it. `uses` has to go because a step cannot have both, and `with` belongs to
// `uses`.
void rewrite_pinned(YamlMapping& step, const PinnedCheckout& pin, std::string_view web_origin, Localized& file) {
  yaml::remove(step, "uses");
  yaml::remove(step, "with");
  if (yaml::find(step, "name") == nullptr) yaml::set(step, "name", yaml::string_value("actions/checkout " + pin.display()));
  // The script relies on bash's `pipefail`, and a `run` step of a composite action must name its
  // shell.
  yaml::set(step, "shell", yaml::string_value("bash"));
  yaml::set(step, "run", yaml::string_value(fetch_script(pin, web_origin)));
  file.pinned.push_back(pin.display());
}

// Each checkout step has one of three outcomes: it loses its `ref` and `repository` when it means
// this repository, becomes a fetch when it is pinned elsewhere, or stays as written. The
// own-repository test comes first, so a pinned commit of this repository is not fetched.
void checkout_pass(YamlValue& document, std::string_view repository, std::string_view web_origin, Localized& file) {
  for (auto* step : collect_steps(document)) {
    const auto* uses_value = yaml::find(*step, "uses");
    const auto* uses = uses_value ? yaml::string_of(*uses_value) : nullptr;
    if (uses == nullptr || !uses->starts_with(kCheckoutPrefix)) continue;
    auto* with_value = yaml::find(*step, "with");
    auto* with = with_value ? yaml::mapping_of(*with_value) : nullptr;
    if (with == nullptr) continue;
    const auto inputs = read_inputs(*with_value);
    if (!inputs) continue;
    if (!inputs->repository || names_repository(yaml::trim(*inputs->repository), repository)) {
      // Both removals run before the test. Joined directly with `||`, a successful first removal
      // would skip the second and leave `repository` in place. Other inputs, such as `path`, are
      // kept.
      const bool ref = yaml::remove(*with, "ref");
      const bool repo = yaml::remove(*with, "repository");
      if (ref || repo) ++file.local_checkouts;
    } else if (const auto pin = pinned_checkout(*inputs)) {
      rewrite_pinned(*step, *pin, web_origin, file);
    }
  }
}

// The checkout pass comes before the trap pass, so the `run` steps it creates are in the document
// that `add_traps` sees. Several results are assigned rather than appended, so `file` must be
// fresh for each document.
void localize_document(YamlValue& document, std::string_view repository, Localized& file,
                       const pages_stub::HostedService& service) {
  checkout_pass(document, repository, service.web_origin, file);
  file.pages_stubbed = pages_stub::stub_configure_pages(document, repository, service);
  file.remote_only = remote_only::confine(document);
  file.gated = matrix_runner::gate(document);
  file.traps = flush::add_traps(document);
}

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Bounded as the workflow reader is: a file is never taken into memory
// whole before its size is known. Links inside the snapshot are followed
// here; the callers have kept out every file that resolves outside it.
std::expected<std::string, IoError> read_text(const std::filesystem::path& path) {
  // `workflow::read_file` refuses a link at the last component, so links are resolved first and
  // the real file is the one opened.
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  auto read = workflow::read_file(resolved);
  if (!read) return std::unexpected(std::move(read.error()));
  std::string text = std::move(*read);
  if (!vorn_service::wire::valid_utf8(text))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return text;
}

// The comparison is case-sensitive, so "ci.YML" is not picked up; nor is a file named just ".yml",
// whose extension is empty.
bool yaml_extension(const std::filesystem::path& path) {
  const auto ext = path.extension().native();
  return ext == ".yml" || ext == ".yaml";
}

// Whether `path` resolves (links followed) to a place inside `root`, which is
// itself resolved.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  const auto target = std::filesystem::canonical(path, ec);
  if (ec) return false;
  // Compared component by component, since a text prefix would let "/a/snap-old" pass as inside
  // "/a/snap". A dangling link cannot be resolved and so counts as outside.
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t)
    if (t == target.end() || *t != *r) return false;
  return true;
}

std::expected<std::vector<std::filesystem::path>, IoError> candidate_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  const auto workflows = root / ".github" / "workflows";
  std::filesystem::directory_iterator it(workflows, ec);
  // A snapshot without a workflows directory is normal and simply adds no files; any other failure
  // to open it is reported.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(IoError::from_errno(ec.value()));
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code kind;
      // `is_regular_file` follows links, so a linked workflow becomes a candidate here and
      // `localize_all` decides by where it leads. The walk over the actions below leaves links out
      // altogether.
      if (std::filesystem::is_regular_file(it->path(), kind) && yaml_extension(it->path())) files.push_back(it->path());
    }
  }
  const auto actions = root / ".github" / "actions";
  if (std::filesystem::is_directory(actions, ec)) {
    hosket_api::platform::fs::DirectoryWalk walk;
    walk.root = actions;
    walk.follow_links = false;
    walk.with_hidden = true;
    auto iter = std::move(walk).walk();
    while (auto next = iter.next()) {
      if (!*next) continue;
      const auto& entry = **next;
      if (entry.is_file && !entry.is_symlink && entry.path.stem() == "action" && yaml_extension(entry.path))
        files.push_back(entry.path);
    }
  }
  // Directory order is unspecified. Sorting keeps the order of the notes, and which bad file is
  // reported first, the same from run to run.
  snapshot::sort_by_components(files);
  return files;
}

std::expected<Localized, IoError> localize_all(const std::filesystem::path& snapshot_root,
                                               const std::filesystem::path& overlay_root, std::string_view repository,
                                               const pages_stub::HostedService& service) {
  Localized tree;
  auto files = candidate_files(snapshot_root);
  if (!files) return std::unexpected(files.error());
  std::error_code ec;
  const auto resolved_root = std::filesystem::canonical(snapshot_root, ec);
  for (const auto& path : *files) {
    // The overlay mirrors the snapshot's layout: "<root>/.github/workflows/ci.yml" becomes
    // ".github/workflows/ci.yml" under the overlay root.
    const auto relative = path.lexically_relative(snapshot_root);
    const auto rel = relative.empty() || relative.native().starts_with("..") ? path : relative;
    // Checked before `localize`, whose reader follows links. If the root itself could not be
    // resolved, nothing can be shown to lie inside it, so every file is listed as outside.
    if (ec || !resolves_inside(path, resolved_root)) {
      tree.outside.push_back(rel.generic_string());
      continue;
    }
    auto wrote = localize(path, overlay_root / rel, repository, tree, service);
    // The note the run gets names the file the reader refused.
    if (!wrote) {
      IoError named = std::move(wrote.error());
      named.message = fmt::format("{}: {}", rel.generic_string(), named.message);
      return std::unexpected(std::move(named));
    }
    if (*wrote) tree.written.push_back(rel.generic_string());
  }
  return tree;
}

}  // namespace

// A null result means the inputs cannot be judged and the step must be left alone; a result with
// empty fields means they were not given. Unrelated inputs are ignored whatever their value.
std::optional<CheckoutInputs> read_inputs(const YamlValue& with) {
  const auto* map = yaml::mapping_of(with);
  if (map == nullptr) return std::nullopt;
  CheckoutInputs out;
  for (const auto& entry : *map) {
    const auto* key = yaml::string_of(entry.key);
    if (key == nullptr) return std::nullopt;
    std::optional<std::string>* field = *key == "repository" ? &out.repository
                                        : *key == "ref"      ? &out.ref
                                        : *key == "path"     ? &out.path
                                        : *key == "token"    ? &out.token
                                                             : nullptr;
    if (field == nullptr) continue;
    const auto& value = entry.value.untagged();
    // A key with nothing after it counts as not given. Any other value that is not a string, such
    // as an unquoted `ref: 2024`, gives up on the whole step.
    if (value.is_null()) continue;
    const auto* text = value.as_string();
    if (text == nullptr) return std::nullopt;
    *field = *text;
  }
  return out;
}

// Example: `${{ github.event_name == 'push' && github.repository || 'other/repo' }}` splits at
// "||" into two alternatives. In the first, the comparison is passed over as a condition and
// `github.repository` matches; the second names another repository, so the answer is false.
bool names_repository(std::string_view value, std::string_view repository) {
  const auto inside = yaml::expression_inside(value);
  if (!inside) return references_repository(value, repository);
  // The plain splitting below knows neither grouping nor function calls, so an expression with
  // parentheses is not judged.
  if (inside->find_first_of("()") != std::string_view::npos) return false;
  for (const auto alternative : split(*inside, "||")) {
    for (const auto term_text : split(alternative, "&&")) {
      const auto term = yaml::trim(term_text);
      if (term.empty()) return false;
      const bool comparison = term.find("==") != std::string_view::npos || term.find("!=") != std::string_view::npos;
      if (!comparison && !references_repository(term, repository)) return false;
    }
  }
  return true;
}

// A `token` rules the step out because the replacement fetches without credentials. "owner/tool"
// with a 40-digit commit is accepted; "a/b/c" is not, since the part after the first slash still
// holds one.
std::optional<PinnedCheckout> pinned_checkout(const CheckoutInputs& inputs) {
  if (inputs.token || !inputs.repository || !inputs.ref) return std::nullopt;
  const auto repository = yaml::trim(*inputs.repository);
  const auto slash = repository.find('/');
  if (slash == std::string_view::npos || !name_part(repository.substr(0, slash)) ||
      !name_part(repository.substr(slash + 1)))
    return std::nullopt;
  const auto ref = yaml::trim(*inputs.ref);
  if (!full_commit(ref)) return std::nullopt;
  PinnedCheckout pin{std::string(repository), yaml::ascii_lower(ref), std::nullopt};
  if (inputs.path && !yaml::blank(*inputs.path)) {
    const auto path = yaml::trim(*inputs.path);
    // An expression gets its value only during the run, so whether it stays inside the workspace
    // cannot be checked here.
    if (path.find("${{") != std::string_view::npos || !inside_workspace(path)) return std::nullopt;
    pin.path = std::string(path);
  }
  return pin;
}

std::string fetch_script(const PinnedCheckout& pin, std::string_view web_origin) {
  std::string dest = "\"$GITHUB_WORKSPACE\"";
  if (pin.path) {
    dest += "/'";
    for (const char c : *pin.path) {
      // Inside single quotes an apostrophe has to close the quotes, be escaped and reopen them:
      // the path a'b becomes 'a'\''b'.
      if (c == '\'') dest += "'\\''";
      else dest += c;
    }
    dest += "'";
  }
  // `set -e` stops at the first failing command, so a failed fetch fails the step. The directory
  // is emptied but kept, which also clears an earlier `.git` before `init`; without a path it is
  // the workspace itself. Fetching the commit by its hash leaves it in FETCH_HEAD, which is then
  // checked out detached.
  return fmt::format(
      "set -euo pipefail\n"
      "echo 'vorn: fetching {0} anonymously (a pinned commit; no token)'\n"
      "dest={1}\n"
      "mkdir -p \"$dest\"\n"
      "find \"$dest\" -mindepth 1 -delete\n"
      "git -C \"$dest\" init --quiet\n"
      "git -C \"$dest\" fetch --quiet --depth 1 {2}/{3}.git {4}\n"
      "git -C \"$dest\" -c advice.detachedHead=false checkout --quiet FETCH_HEAD\n",
      pin.display(), dest, web_origin, pin.repository, pin.commit);
}

// Gives true when a rewritten copy was written and false when no pass found anything to change, in
// which case the overlay gets no file.
std::expected<bool, IoError> localize(const std::filesystem::path& source, const std::filesystem::path& destination,
                                      std::string_view repository, Localized& tree,
                                      const pages_stub::HostedService& service) {
  auto text = read_text(source);
  if (!text) return std::unexpected(text.error());
  auto document = vorn_core::read_yaml(*text);
  if (!document) return std::unexpected(other(std::move(document.error().message)));
  // Collected apart from `tree`, which already holds the totals of earlier files and could not
  // tell whether this one changed. The merge comes after the write, so a file that fails adds
  // nothing.
  Localized file;
  localize_document(*document, repository, file, service);
  const bool changed = file.local_checkouts > 0 || file.traps > 0 || !file.pinned.empty() ||
                       !file.remote_only.empty() || !file.pages_stubbed.empty() || !file.gated.empty();
  if (changed) {
    auto written = vorn_core::write_yaml(*document);
    if (!written) return std::unexpected(other(std::move(written.error().message)));
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    out << *written;
    // Closing flushes the buffered output, so a write that fails only then, as on a full disk,
    // still shows in the stream state tested next.
    out.close();
    if (!out) return std::unexpected(IoError::from_errno(errno != 0 ? errno : EIO));
  }
  tree.local_checkouts += file.local_checkouts;
  tree.traps += file.traps;
  append(tree.pinned, file.pinned);
  append(tree.remote_only, file.remote_only);
  append(tree.pages_stubbed, file.pages_stubbed);
  append(tree.gated, file.gated);
  return changed;
}

// Counted findings give one line in total and listed ones a line per entry, in a fixed order of
// kinds. A tree with no findings gives no notes.
std::vector<std::string> notes(const Localized& l) {
  std::vector<std::string> notes;
  if (l.local_checkouts > 0)
    notes.push_back(fmt::format("{} actions/checkout step(s) of this repository are served from the frozen snapshot",
                                l.local_checkouts));
  if (l.traps > 0)
    notes.push_back(fmt::format(
        "{} run: step(s) end their output with a newline, so a last line without one still reaches the log", l.traps));
  for (const auto& job : l.pages_stubbed)
    notes.push_back(fmt::format(
        "job {}: actions/configure-pages is stubbed locally with the repository's GitHub Pages URLs (GATE-012); the "
        "build runs",
        job));
  for (const auto& [job, reason] : l.remote_only)
    notes.push_back(
        fmt::format("job {} runs only on GitHub (GATE-012): {}; it is reported remote_only, not run", job, reason));
  for (const auto& job : l.gated)
    notes.push_back(fmt::format(
        "job {}: each matrix leg runs on its own runs-on, or is reported unsupported when that is not a local runner",
        job));
  for (const auto& other : l.pinned)
    notes.push_back(
        fmt::format("actions/checkout of {} is fetched anonymously from GitHub (a pinned commit; no token)", other));
  for (const auto& path : l.outside)
    notes.push_back(fmt::format("workflow file {} links outside the snapshot: it is skipped, neither rewritten for "
                                "the local run nor read for the run's steps",
                                quote_literal(path)));
  return notes;
}

std::expected<Localized, IoError> localize_tree(const std::filesystem::path& snapshot_root,
                                                const std::filesystem::path& overlay_root, std::string_view repository,
                                                const pages_stub::HostedService& service) {
  auto tree = localize_all(snapshot_root, overlay_root, repository, service);
  if (!tree) {
    // Act must not see some files rewritten and the rest as written. The
    // directory itself stays: act is always pointed at it, and an empty
    // overlay is the workflow as written.
    std::error_code ignored;
    // Errors while clearing are ignored, so the caller still gets the error that stopped the
    // rewrite.
    std::filesystem::remove_all(overlay_root, ignored);
    std::filesystem::create_directory(overlay_root, ignored);
  }
  return tree;
}

}  // namespace vorn_service::ci::checkout
