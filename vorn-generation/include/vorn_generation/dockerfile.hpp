#pragma once
// Reading a Dockerfile as text, never running it: its logical lines, the
// arguments of COPY, ADD and RUN --mount=, the outside images it starts from
// or copies from, and which entries of a walked build context the build can
// read (its local sources minus what the ignore file excludes, plus the
// Dockerfile and the ignore file). Everything here is pure.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_generation::dockerfile {

// One entry of a build context; `path` is relative, "/"-joined, never with
// "." or ".." components.
struct ContextEntry {
  enum class Kind : std::uint8_t { File, Dir, Link };
  Kind kind = Kind::File;
  std::string path;
  std::string content;  // File only
  std::string target;   // Link only, not followed
  bool executable = false;
  static ContextEntry file(std::string path, std::string content, bool executable = false) {
    return ContextEntry{Kind::File, std::move(path), std::move(content), {}, executable};
  }
  static ContextEntry dir(std::string path) { return ContextEntry{Kind::Dir, std::move(path), {}, {}, false}; }
  static ContextEntry link(std::string path, std::string target) {
    return ContextEntry{Kind::Link, std::move(path), {}, std::move(target), false};
  }
  bool operator==(const ContextEntry&) const = default;
};

// An outside image named by a Dockerfile or a stack; the analysis leaves
// `digest` absent.
struct ExternalImageIdentity {
  std::string reference;
  std::optional<std::string> platform;
  std::optional<std::string> digest;
  bool operator==(const ExternalImageIdentity&) const = default;
};

class [[nodiscard]] DockerfileError {
 public:
  enum class Kind : std::uint8_t { DockerfileMissing, NotUtf8, Syntax, UnmatchedSource, RemoteSource, Limit };
  DockerfileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The display text of the kind with its text. Never fails.
  std::string message() const;
  bool operator==(const DockerfileError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, DockerfileError>;

struct CopyInstruction {
  std::vector<std::string> words;  // sources, then the destination
  std::map<std::string, std::optional<std::string>> options;
};

using MountSpec = std::map<std::string, std::string>;
using BuildArgs = std::map<std::string, std::string>;

// The instructions of a Dockerfile, one trimmed line each: comments and blank
// lines dropped, continuations joined (the "# escape=" directive honoured),
// here-document bodies skipped. Pure, never fails.
std::vector<std::string> logical_lines(std::string_view text);
// The instruction word upper-cased and the trimmed rest of the line. Pure.
std::pair<std::string, std::string> split_op(std::string_view line);
// Shell-like words with quotes and backslash escapes removed; Syntax for an
// unterminated quote.
[[nodiscard]] Result<std::vector<std::string>> words(std::string_view text);
// `text` with "$NAME" and "${NAME}" replaced from `args` (the platform
// arguments kept as written when `keep_platform`); Syntax for an unterminated
// or unresolved argument.
[[nodiscard]] Result<std::string> expand(std::string_view text, const BuildArgs* args, bool keep_platform);
// The options and words of a COPY or ADD (JSON or shell form); Syntax when it
// has no source and destination or its JSON form is invalid.
[[nodiscard]] Result<CopyInstruction> copy(std::string_view rest, std::string_view instruction);
// The fields of each "--mount=" option before the command of a RUN; Syntax as
// for `words`.
[[nodiscard]] Result<std::vector<MountSpec>> mounts(std::string_view rest);
// Whether a source names a Git repository (git://, ssh://, git@ or ".git").
bool git(std::string_view source);
// Whether a name refers to an earlier build stage (by name or by index).
bool stage(std::string_view name, const std::set<std::string>& stages);
// The outside images the Dockerfile starts from or copies from, in order,
// stages and "scratch" left out; Syntax for an instruction it cannot read.
[[nodiscard]] Result<std::vector<ExternalImageIdentity>> external_images(std::string_view text);

// ---- selection -----------------------------------------------------------------

inline constexpr std::size_t kMaxPatternBytes = 4096;
inline constexpr std::size_t kMaxGlobPathBytes = 4'000'000;
inline constexpr std::size_t kMaxGlobTokens = 1'000'000;
inline constexpr std::size_t kMaxGlobCells = 1'000'000;
// The bounds of the ignore file a selection reads: its bytes and the rules
// its text gives. Past either the selection is refused (the Limit "ignore
// file size" or "ignore rules", naming the file), before any rule is
// compiled, so its memory stays small whatever the file holds.
inline constexpr std::size_t kMaxIgnoreBytes = 1'048'576;
inline constexpr std::size_t kMaxIgnoreRules = 10'000;
// The local sources a Dockerfile may name for one selection (the Limit
// "Dockerfile sources").
inline constexpr std::size_t kMaxSelectionSources = 10'000;

// What one selection may spend on matching, in units of about a nanosecond
// of a core, and a flag its caller sets once it no longer waits for the
// answer. Spending past `max_work` is
// the Limit "matching work"; a set flag is the Limit "matching stopped".
struct SelectionBudget {
  std::uint64_t max_work = UINT64_MAX;
  const std::atomic<bool>* stop = nullptr;
  std::uint64_t* spent = nullptr;  // when set, receives the work the selection did
};

struct Rule {
  std::string pattern;
  bool negated = false;
  bool operator==(const Rule&) const = default;
};

// The rules of an ignore file, in order, comments and blank lines dropped.
// Pure, never fails.
std::vector<Rule> ignore_rules(std::string_view text);
// Whether `path` matches the ignore-file pattern; Limit when the pattern or
// the path is over the matcher's bounds.
[[nodiscard]] Result<bool> glob(std::string_view pattern, std::string_view path);
// Whether a COPY/ADD source selects `path` (the path itself or below it);
// fails as `glob`.
[[nodiscard]] Result<bool> source_matches(std::string_view source, std::string_view path);
// The kept entries sorted by path; only the Dockerfile's and the ignore
// file's entries need their content. DockerfileMissing, NotUtf8, Syntax,
// UnmatchedSource, RemoteSource or Limit when the build cannot be read.
// Matching costs each entry time linear in its path's length per rule and
// source, ancestors included; the work is counted against `budget`.
[[nodiscard]] Result<std::vector<ContextEntry>> select_context(const std::vector<ContextEntry>& entries,
                                                               std::string_view dockerfile,
                                                               const SelectionBudget& budget = {});
// The same decision as the positions of the kept entries in `entries`,
// ascending, for callers that hold more about each entry than its path.
[[nodiscard]] Result<std::vector<std::size_t>> select_positions(const std::vector<ContextEntry>& entries,
                                                                std::string_view dockerfile,
                                                                const SelectionBudget& budget = {});

// Shared text helpers, pure and never failing: whether the bytes are UTF-8,
// the text without surrounding whitespace, the text as a JSON string literal
// (invalid bytes replaced).
bool valid_utf8(std::string_view text);
std::string trim(std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace vorn_generation::dockerfile
