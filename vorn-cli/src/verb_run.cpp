/*
 * Runs a task declared in a TOML manifest, or only prepares its stack, by submitting jobs to a
 * daemon. run_run parses the options, finds and reads the manifest, settles the stack from it and
 * has the daemon up before it submits anything. The ensure job is followed to its end before the
 * task job is submitted, so a failed or cancelled ensure stops the run. A manifest found by the
 * upward search must first pass the ownership, mode and ACL checks of untrusted_manifest; one
 * named with --manifest does not go through them. The job's outcome becomes the exit status.
 */
#include "verb_run.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "args.hpp"
#include "cli_util.hpp"
#include "daemon_start.hpp"
#include "follow.hpp"
#include "hosket_api/async_engine.hpp"
#include "vorn_core/manifest.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/mcp/state_dir.hpp"
#include "vorn_service/wire_validate_detail.hpp"

namespace vorn_native::run {

namespace {

namespace ae = hosket_api::async_engine;
namespace fsys = std::filesystem;

// The daemon's own bounds of a manifest job.
inline constexpr std::uint64_t kMaxDeadlineMs = vorn_service::wire_validate::detail::kMaxManifestDeadlineMs;
// Also the limit sent when --output-limit is absent, for the ensure job and the task job alike.
inline constexpr std::uint64_t kMaxOutputLimit = vorn_service::wire_validate::detail::kMaxManifestOutputLimit;
// Defaults when --deadline-ms is absent: one hour for the ensure job, two hours for the task job.
// A given --deadline-ms replaces both, and each job gets the full value, so the two together may
// take longer than it.
inline constexpr std::uint64_t kEnsureDeadlineMs = 3'600'000;
inline constexpr std::uint64_t kTaskDeadlineMs = 7'200'000;
inline constexpr std::chrono::seconds kFollowLease{30};

// The ranges are literals here while parse checks the constants above, so a changed bound has to
// be edited in this text too.
constexpr std::string_view kRunUsage =
    "usage: vorn run --task NAME [--stack NAME] [--manifest PATH] [--state-dir STATE_DIR] [--deadline-ms 1..=14400000] "
    "[--output-limit 1..=67108864] [--no-ensure]\n"
    "   or: vorn run --stack NAME [--manifest PATH] [--state-dir STATE_DIR] [--deadline-ms 1..=14400000] "
    "[--output-limit 1..=67108864]\n";

// An empty optional means the option was not given: parse uses that to detect repeats and run_run
// to pick defaults. After a successful parse, task or stack is set, and task is set whenever
// no_ensure is.
struct RunOptions {
  std::optional<std::string> task, stack;
  std::optional<fsys::path> manifest, state_dir;
  std::optional<std::uint64_t> deadline_ms, output_limit;
  bool no_ensure = false;
};

// For command lines that parse refuses. Whatever goes wrong after parsing goes through run_failure
// instead, with status 1 and no usage text.
int usage_error(std::string_view message) {
  cli::write_err(fmt::format("vorn run: {}\n{}", message, kRunUsage));
  return 2;
}

int run_failure(std::string_view message) {
  cli::write_err(fmt::format("vorn run: {}\n", message));
  return 1;
}

// Accepts 1 to 64 characters, the first a letter or digit, the rest also '-' or '_': "web-1"
// passes, "-web" does not. The casts are needed because std::isalnum is undefined for negative
// char values.
bool valid_name(std::string_view v) {
  if (v.empty() || v.size() > 64 || !std::isalnum(static_cast<unsigned char>(v[0]))) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// Returns the options or the message for usage_error. The first problem from left to right ends
// the parse; the rules that relate options to each other are checked after the loop.
std::expected<RunOptions, std::string> parse(std::span<const std::string> args) {
  RunOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!args::is_utf8(arg)) return std::unexpected("arguments must be UTF-8");
    if (arg == "--no-ensure") {
      if (o.no_ensure) return std::unexpected("--no-ensure given twice");
      o.no_ensure = true;
      continue;
    }
    // The value is taken before the option is recognised, so an unknown option in last place is
    // reported as needing a value. The next argument is consumed even if it starts with dashes.
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
    const std::string& value = args[++i];
    auto twice = [&] { return std::unexpected(fmt::format("{} given twice", arg)); };
    if (arg == "--task" || arg == "--stack") {
      if (!args::is_utf8(value)) return std::unexpected(fmt::format("{} value must be UTF-8", arg));
      if (!valid_name(value))
        return std::unexpected(arg == "--task" ? "--task is not a valid task name" : "--stack is not a valid stack name");
      auto& slot = arg == "--task" ? o.task : o.stack;
      if (slot) return twice();
      slot = value;
    } else if (arg == "--manifest" || arg == "--state-dir") {
      // Paths only have to be non-empty here, since a file name may hold bytes that are not UTF-8.
      // run_run checks the manifest's file name itself later.
      if (value.empty()) return std::unexpected(fmt::format("{} must not be empty", arg));
      auto& slot = arg == "--manifest" ? o.manifest : o.state_dir;
      if (slot) return twice();
      slot = fsys::path(value);
    } else if (arg == "--deadline-ms" || arg == "--output-limit") {
      if (!args::is_utf8(value)) return std::unexpected(fmt::format("{} value must be UTF-8", arg));
      auto n = args::parse_u64(value);
      if (!n) return std::unexpected(fmt::format("{} must be an integer", arg));
      const std::uint64_t max = arg == "--deadline-ms" ? kMaxDeadlineMs : kMaxOutputLimit;
      if (*n < 1 || *n > max) return std::unexpected(fmt::format("{} must be 1..={}", arg, max));
      auto& slot = arg == "--deadline-ms" ? o.deadline_ms : o.output_limit;
      if (slot) return twice();
      slot = *n;
    } else {
      return std::unexpected(fmt::format("unknown option {}", arg));
    }
  }
  if (!o.task && !o.stack) return std::unexpected("--task or --stack is required");
  // Without a task there would be nothing left to do. run_run depends on this rule when it reads
  // the task after skipping the ensure step.
  if (o.no_ensure && !o.task) return std::unexpected("--no-ensure requires --task");
  return o;
}

}  // namespace

namespace {

// Whether a group is the user's own private group: the user's primary
// group, named as the user is, with no other member and the primary group
// of no other account. Any other group may hold other users.
bool private_group(gid_t gid) {
  const uid_t uid = ::geteuid();
  const passwd* me = ::getpwuid(uid);
  if (me == nullptr || me->pw_gid != gid) return false;
  // Copied because the later getpwent calls may overwrite the storage that getpwuid returned.
  const std::string name = me->pw_name;
  const group* g = ::getgrgid(gid);
  if (g == nullptr || name != g->gr_name) return false;
  // The member list may name the user; a single other name makes the group shared.
  for (char** member = g->gr_mem; member != nullptr && *member != nullptr; ++member)
    if (name != *member) return false;
  bool alone = true;
  ::setpwent();
  // Accounts that have the group as their primary one need not appear in its member list, so the
  // whole account database is walked. A second account with the same uid is not counted as another
  // user.
  while (const passwd* other = ::getpwent())
    if (other->pw_gid == gid && other->pw_uid != uid) {
      alone = false;
      break;
    }
  ::endpwent();
  return alone;
}

// Who besides the owner may write through the access ACL (named user and
// named group entries with write, limited by the mask entry); none when the
// entry has no ACL beyond its mode bits. The extended attribute is the
// kernel's own little-endian form: a version word, then 8-byte entries of
// tag, permissions and id.
struct AclWriters {
  // The first writer found of each kind. One is enough to refuse the path, and the id is kept for
  // the message.
  std::optional<uid_t> user;
  std::optional<gid_t> group;
};

// The error value is an errno, and untrusted_step refuses the path on any error. `follow` picks a
// link's target or the link itself; `owner` is the file's own uid, whose named entry gives nobody
// else access.
std::expected<AclWriters, int> acl_writers(const fsys::path& path, bool follow, uid_t owner) {
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint16_t kUser = 0x02, kGroup = 0x08, kMask = 0x10;
  constexpr std::uint16_t kWrite = 0x02;
  std::array<unsigned char, 8192> buf{};
  const char* name = "system.posix_acl_access";
  const ssize_t n = follow ? ::getxattr(path.c_str(), name, buf.data(), buf.size())
                           : ::lgetxattr(path.c_str(), name, buf.data(), buf.size());
  if (n < 0) {
    // No ACL stored, or a filesystem without them: the mode bits then say everything. Other
    // failures, such as an attribute larger than the buffer, are passed on as errors.
    if (errno == ENODATA || errno == ENOTSUP) return AclWriters{};
    return std::unexpected(errno);
  }
  const auto size = static_cast<std::size_t>(n);
  auto le16 = [&](std::size_t at) { return static_cast<std::uint16_t>(buf[at] | (buf[at + 1] << 8)); };
  // Each byte is widened before the shift, as shifting a promoted int by 24 could reach its sign
  // bit.
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(buf[at]) | (static_cast<std::uint32_t>(buf[at + 1]) << 8) |
           (static_cast<std::uint32_t>(buf[at + 2]) << 16) | (static_cast<std::uint32_t>(buf[at + 3]) << 24);
  };
  // An ACL in a form not understood is not taken as harmless.
  if (size < 4 || (size - 4) % 8 != 0 || le32(0) != kVersion) return std::unexpected(EINVAL);
  // Without a mask entry all three permission bits count. The mask is read in a pass of its own
  // because it limits the named entries wherever it stands among them.
  std::uint16_t mask = 0x07;
  for (std::size_t at = 4; at < size; at += 8)
    if (le16(at) == kMask) mask = le16(at + 2);
  AclWriters writers;
  for (std::size_t at = 4; at < size; at += 8) {
    const std::uint16_t tag = le16(at);
    // A named user with read and write (6) under a read-only mask (4) gives 6 & 4 & 2 = 0, so that
    // entry cannot write and is skipped.
    if ((le16(at + 2) & mask & kWrite) == 0) continue;
    const std::uint32_t id = le32(at + 4);
    if (tag == kUser && id != owner && !writers.user) writers.user = id;
    if (tag == kGroup && !private_group(id) && !writers.group) writers.group = id;
  }
  return writers;
}

}  // namespace

// Returns the reason to refuse one file or directory, or none. The checks run from owner to mode
// bits to ACL and the first hit is reported; a path that cannot be read counts as refused.
std::optional<std::string> untrusted_step(const fsys::path& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fmt::format("{} cannot be examined", cli::display(path));
  // Root is another user here as well, so a directory owned by root is refused unless the caller
  // is root.
  if (st.st_uid != ::geteuid()) return fmt::format("{} is owned by another user", cli::display(path));
  // A link's own mode says nothing; what it points to was looked at.
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  if ((st.st_mode & S_IWOTH) != 0) return fmt::format("{} is writable by other users", cli::display(path));
  // Group write is accepted for a private group, because a umask of 002 gives the user's own files
  // that bit.
  if ((st.st_mode & S_IWGRP) != 0 && !private_group(st.st_gid)) {
    const group* g = ::getgrgid(st.st_gid);
    return fmt::format("{} is writable by other users: its group {} may hold them", cli::display(path),
                       g != nullptr ? std::string(g->gr_name) : std::to_string(st.st_gid));
  }
  // On Linux the group bits of a file with an ACL show its mask, so a private owning group could
  // hide a named writer from the check above.
  auto acl = acl_writers(path, follow, st.st_uid);
  if (!acl) return fmt::format("{} cannot be examined", cli::display(path));
  if (acl->user) {
    const passwd* u = ::getpwuid(*acl->user);
    return fmt::format("{} is writable by other users: its ACL lets user {} write", cli::display(path),
                       u != nullptr ? std::string(u->pw_name) : std::to_string(*acl->user));
  }
  if (acl->group) {
    const group* g = ::getgrgid(*acl->group);
    return fmt::format("{} is writable by other users: its ACL lets group {} write", cli::display(path),
                       g != nullptr ? std::string(g->gr_name) : std::to_string(*acl->group));
  }
  return std::nullopt;
}

std::optional<std::string> untrusted_manifest(const fsys::path& manifest, const fsys::path& start) {
  // The entry itself is examined first and then what it leads to, so for a symbolic link both the
  // link and its target must belong to the user.
  if (auto why = untrusted_step(manifest, false)) return why;
  if (auto why = untrusted_step(manifest, true)) return why;
  for (fsys::path dir = start;; dir = dir.parent_path()) {
    if (auto why = untrusted_step(dir, true)) return why;
    // Stops after the manifest's own directory: from /home/u/p/src to /home/u/p/vorn.toml, src and
    // p are examined and /home/u is not. The root test ends the loop if `start` is not below that
    // directory.
    if (dir == manifest.parent_path() || dir == dir.parent_path()) return std::nullopt;
  }
}

namespace {

// The canonical manifest file: the given one, or the first vorn.toml found
// upward from the current directory, which is used only when the user owns
// it and every directory from the current one up to it, and none of them is
// writable by other users: a file planted in a shared directory above
// (/tmp, a shared checkout) would otherwise choose what runs, with the host's
// Docker socket among what it may ask for.
std::expected<fsys::path, std::string> find_manifest(const std::optional<fsys::path>& given) {
  std::error_code ec;
  if (given) {
    auto canonical = fsys::canonical(*given, ec);
    if (ec) return std::unexpected(fmt::format("manifest {} does not exist", cli::display(*given)));
    return canonical;
  }
  const fsys::path cwd = fsys::current_path(ec);
  if (ec) return std::unexpected("the current directory is unavailable");
  for (fsys::path dir = cwd;; dir = dir.parent_path()) {
    const fsys::path candidate = dir / "vorn.toml";
    // The nearest manifest decides. If it is refused the search ends with an error and does not go
    // on to one further up.
    if (fsys::is_regular_file(candidate, ec)) {
      if (auto why = untrusted_manifest(candidate, cwd))
        return std::unexpected(fmt::format(
            "the manifest {} found by the upward search is not used: {}; make it and the directories up to it "
            "yours and not writable by others, or name the manifest with --manifest",
            cli::display(candidate), *why));
      // Resolved only after the check, which has to see the link itself. The workspace is
      // therefore the directory of the link's target.
      auto canonical = fsys::canonical(candidate, ec);
      if (ec) return std::unexpected(fmt::format("manifest {} does not exist", cli::display(candidate)));
      return canonical;
    }
    if (dir == dir.parent_path())
      return std::unexpected(fmt::format("no vorn.toml in {} or any parent directory; pass --manifest", cli::display(cwd)));
  }
}

// Returns 0 when the job was followed to an end state, whatever that state is, and -1 when
// following failed. `error` holds the job's own error in the first case and the reason for the
// failure in the second.
int follow_outcome(ae::Runtime& rt, const vorn_service::client::Client& client, const fsys::path& state_dir,
                   std::uint64_t id, bool passthrough, std::string& error, std::string& state) {
  // vorn's own preparation inside the task's job (image pulls and
  // inspections) is not the task's output: standard output carries only
  // what the task printed once it runs.
  auto followed = follow_job(rt, client, state_dir, id, passthrough, passthrough);
  if (!followed) {
    error = followed.error();
    return -1;
  }
  state = followed->state;
  error = followed->error.value_or("");
  return 0;
}

}  // namespace

int run_run(std::span<const std::string> args) {
  auto o = parse(args);
  if (!o) return usage_error(o.error());

  auto file = find_manifest(o->manifest);
  if (!file) return run_failure(file.error());
  std::error_code ec;
  // A path given with --manifest may resolve to a directory, which find_manifest lets through.
  if (!fsys::is_regular_file(*file, ec)) return run_failure(fmt::format("manifest {} is not a file", cli::display(*file)));
  const fsys::path workspace = file->parent_path();
  if (workspace.empty()) return run_failure("manifest has no parent directory");
  const std::string name = file->filename().string();
  if (!args::is_utf8(name)) return run_failure("manifest file name is not UTF-8");
  std::ifstream in(workspace / name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (!in || !args::is_utf8(text)) return run_failure("manifest is not a readable UTF-8 file");
  const std::string root = cli::display(workspace);
  auto parsed = vorn_core::manifest::parse_manifest_toml(text, vorn_core::manifest::ManifestRoots::make("vorn.toml", root, root));
  if (!parsed) return run_failure(fmt::format("manifest is invalid: {}", parsed.error().display()));

  std::string stack;
  if (o->task) {
    auto task = parsed->task(*o->task);
    if (!task) return run_failure(task.error().display());
    // The manifest decides which stack a task runs in; --stack beside --task only confirms it. A
    // task of stack dev with --stack prod is refused before any job is submitted.
    if (o->stack && *o->stack != (*task)->stack)
      return run_failure(fmt::format("task {} belongs to stack {}, not {}", *o->task, (*task)->stack, *o->stack));
    stack = (*task)->stack;
  } else {
    auto found = parsed->stack(*o->stack);
    if (!found) return run_failure(found.error().display());
    stack = (*found)->name;
  }

  const fsys::path state_dir = o->state_dir.value_or(vorn_service::mcp::default_state_dir());
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) return run_failure("cannot start the async runtime");
  vorn_service::client::Client client(state_dir);
  // Must come before the first submission, which needs a daemon to answer it.
  if (auto up = ensure_daemon(*rt, client, state_dir); !up) return run_failure(up.error());
  const std::uint64_t limit = o->output_limit.value_or(kMaxOutputLimit);

  if (!o->no_ensure) {
    cli::write_err(fmt::format("vorn run: ensuring stack {} for {}\n", stack, root));
    const std::chrono::nanoseconds deadline = std::chrono::milliseconds(o->deadline_ms.value_or(kEnsureDeadlineMs));
    auto id = rt->block_on(client.submit_manifest_ensure(workspace, stack, name, deadline, limit));
    if (!id) return run_failure(fmt::format("manifest ensure was refused: {}", id.error().display()));
    std::string error, state;
    // A non-zero result means the job could not be followed, so `state` says nothing and only
    // `error` is reported.
    if (follow_outcome(*rt, client, state_dir, *id, false, error, state) != 0) return run_failure(error);
    if (state == "Cancelled") return 130;
    if (state != "Succeeded") return run_failure(fmt::format("ensure of stack {} {} (job {}): {}", stack, state, *id, error));
    if (!o->task) {
      cli::write_err(fmt::format("vorn run: stack {} is ensured\n", stack));
      return 0;
    }
  }

  // The task is set from here on: without --no-ensure the branch above has returned if there was
  // none, and with it parse demanded one.
  cli::write_err(fmt::format("vorn run: running task {} in stack {}\n", *o->task, stack));
  const std::chrono::nanoseconds deadline = std::chrono::milliseconds(o->deadline_ms.value_or(kTaskDeadlineMs));
  vorn_service::executors::ManifestAppTaskJobRequest request{workspace, name, stack, *o->task, deadline, limit};
  auto id = rt->block_on(client.follow_manifest_app_task(std::move(request), kFollowLease));
  if (!id) return run_failure(fmt::format("manifest app task was refused: {}", id.error().display()));
  // Written to standard error, as the other messages are, so that a pipe on standard output gets
  // the task's output alone.
  cli::write_err(job_banner(*id, state_dir) + "\n");
  std::string error, state;
  if (follow_outcome(*rt, client, state_dir, *id, true, error, state) != 0) return run_failure(error);
  if (state == "Succeeded") return 0;
  if (state == "Cancelled") return 130;
  // A task that ran and failed has its exit code recovered from the job's error text, so a task
  // that exits with 3 makes this command exit with 3. With no code to find, the failure is
  // reported as status 1.
  if (auto code = task_exit_code(error)) {
    cli::write_err(fmt::format("vorn run: task {} exited with {}\n", *o->task, *code));
    return *code;
  }
  return run_failure(fmt::format("task {} did not complete (job {}): {}", *o->task, *id, error));
}

}  // namespace vorn_native::run
