#pragma once
// Build-context collection: the canonical root of a context directory and
// exactly the entries its Dockerfile can read, with the bytes of every
// selected file and the target of every selected link. The walk reads only
// metadata and counts every entry against the bounds; only selected files are
// read; anything that changes while the collection works refuses the whole
// context. Blocking; callers run it on the blocking pool.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn_base/io_error.hpp"
#include "vorn_generation/dockerfile.hpp"

namespace vorn_generation::collector {

using dockerfile::ContextEntry;

struct ContextLimits {
  std::uint64_t max_entries = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t max_path_bytes = 0;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_total_bytes = 0;
};

// The bounds the daemon collects manifest build contexts with.
inline constexpr ContextLimits kManifestContextLimits{100'000, 64, 4096, 16'777'216, 67'108'864};

// The matching work one collection's selection may do, whatever its bounds:
// about three seconds of a core. An ordinary context (100,000 entries, a
// few dozen rules) needs a small part of it.
inline constexpr std::uint64_t kSelectionWork = 3'000'000'000;
// The selection budget of a collection, stopped by `stop`.
dockerfile::SelectionBudget selection_budget(const std::atomic<bool>* stop);

struct ContextObservation {
  std::string root;
  std::vector<ContextEntry> entries;  // sorted by path, unique
};

class [[nodiscard]] CollectorError {
 public:
  enum class Kind : std::uint8_t { Dockerfile, Io, Invalid, LimitExceeded, Unsupported, Changed, Duplicate };
  static CollectorError dockerfile(dockerfile::DockerfileError e) { return CollectorError(Kind::Dockerfile, std::move(e)); }
  static CollectorError io(vorn_base::IoError e) { return CollectorError(Kind::Io, std::move(e)); }
  static CollectorError invalid(std::string t) { return CollectorError(Kind::Invalid, std::move(t)); }
  static CollectorError limit(std::string t) { return CollectorError(Kind::LimitExceeded, std::move(t)); }
  static CollectorError unsupported(std::string t) { return CollectorError(Kind::Unsupported, std::move(t)); }
  static CollectorError changed() { return CollectorError(Kind::Changed, std::string()); }
  static CollectorError duplicate(std::string t) { return CollectorError(Kind::Duplicate, std::move(t)); }
  Kind kind() const { return kind_; }
  // The text payload (empty for Changed, the Dockerfile error's text or the
  // I/O error's message otherwise).
  std::string text() const;
  // The display text of the kind with its text, then the detail when there
  // is one. Never fails.
  std::string message() const;
  // Where and by how much: the offending path (quoted) and the figures
  // against the bound. Empty when the kind says all.
  const std::string& detail() const { return detail_; }
  CollectorError with_detail(std::string detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

 private:
  using Payload = std::variant<std::string, dockerfile::DockerfileError, vorn_base::IoError>;
  CollectorError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
  std::string detail_;
};

// Whether a text is a "/"-joined relative path with no empty, "." or ".."
// component and no ":" or backslash. Pure.
bool relative(std::string_view text);
// The "/"-joined label of a relative path; Invalid for a rooted, dotted,
// non-UTF-8 component, or one holding ":" or a backslash.
[[nodiscard]] std::expected<std::string, CollectorError> label(const std::filesystem::path& relative_path);
// `root` with each "/"-separated component of `relative_text` appended. Pure.
std::filesystem::path join_relative(const std::filesystem::path& root, std::string_view relative_text);
// Whether the entry is a regular file, links not followed; false when it does
// not exist, Io for any other failure to read its metadata.
[[nodiscard]] std::expected<bool, CollectorError> regular(const std::filesystem::path& root, std::string_view relative_text);
// Replaces the content of the file entry at `path`; nothing when there is none.
void replace_bytes(std::vector<ContextEntry>& entries, std::string_view path, std::string bytes);

// The canonical root and the entries the Dockerfile can read, with their
// bytes; a limit, an unsupported entry, a change during the walk, a bad path
// or an I/O failure refuses the whole context. Blocking; once `stop` is set
// (its caller no longer waits) the walk and the selection end early with
// the Dockerfile error Limit "matching stopped".
[[nodiscard]] std::expected<ContextObservation, CollectorError> collect_context(
    const std::filesystem::path& context, const std::optional<std::string>& dockerfile_path,
    const ContextLimits& limits, const std::atomic<bool>* stop = nullptr);

}  // namespace vorn_generation::collector
