/*
 * Keeps the runner's settings and its runs on disk under one root, with a directory for each run
 * and a staging area for snapshots. A staged snapshot is moved into its run by `place`, and
 * `stage_copy` copies a run's source back into staging. Operations that write to or delete a run
 * first check that its id is a UUID, then reach its directory through descriptors. Records and
 * settings go through a temporary name. The pooled reads do the log reading on a blocking thread.
 */
#include "vorn_service/ci/run_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <compare>
#include <cstdio>
#include <system_error>
#include <thread>

#include "hosket_api/platform/fs.hpp"
#include "vorn_service/ci/run_store_fs.hpp"
#include "vorn_service/ci/literal.hpp"

namespace vorn_service::ci::store {
namespace {

namespace ae = hosket_api::async_engine;
using fsat::Fd;

// Read limits for `read_file_at`: 64 MiB for a run record here, and 1 MiB for the settings below.
constexpr std::uint64_t kRecordCap = 64ULL << 20;
constexpr std::uint64_t kSettingsCap = 1ULL << 20;

void print_write_failure(std::string_view what, std::string_view why) {
  // A string_view need not end in a zero byte, so its length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "vorn ci: could not write the %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
}

void print_skipped(const std::filesystem::path& path, std::string_view why) {
  std::fprintf(stderr, "vorn ci: skipped the run record %s: %.*s\n", path.c_str(), static_cast<int>(why.size()),
               why.data());
}

IoError invalid_id(std::string_view what, std::string_view id) {
  return IoError::custom(vorn_base::IoErrorKind::InvalidInput, std::string(what) + " is not valid: " + quote_echo(id));
}

// Directories of the store's own making, 0700 level by level.
std::expected<void, IoError> make_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path at;
  for (const auto& part : path) {
    at /= part;
    // Leading levels usually exist already, so EEXIST is no failure. The mode applies only to
    // levels made here; an existing one keeps its own.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  struct stat st {};
  // EEXIST is also what mkdir gives for a plain file or a link, so the last level is checked here.
  // lstat does not follow links, so a link in that place is refused with ENOTDIR.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  return {};
}

std::expected<void, IoError> copy_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(IoError::from_errno(errno));
  // readlink neither ends the text with a zero byte nor reports that it cut it, so a full buffer
  // is taken as too long: 4095 bytes pass, 4096 do not.
  if (static_cast<std::size_t>(n) == target.size()) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  target.resize(static_cast<std::size_t>(n));
  if (::symlink(target.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

wire::CiError blocking_failed() { return wire::CiError::internal("blocking task failed"); }

// Only builds the path and touches no disk; `open` is the one that creates the directories and
// empties staging.
Store Store::at(const std::filesystem::path& state) { return Store(state / "ci"); }

// Meant for startup: it removes everything in staging without looking at the staging locks, so
// opening the same state again later would delete snapshots still being submitted.
std::expected<Store, IoError> Store::open(const std::filesystem::path& state) {
  Store store = at(state);
  auto root = fsat::open_chain(store.root_, {}, true);
  if (!root) return std::unexpected(std::move(root.error()));
  ::fchmod(root->get(), 0700);  // an older, wider `ci/` of the same user is tightened
  auto runs = fsat::open_dir_at(root->get(), "runs", true);
  if (!runs) return std::unexpected(std::move(runs.error()));
  auto staging = fsat::open_dir_at(root->get(), "staging", true);
  if (!staging) return std::unexpected(std::move(staging.error()));
  // Snapshots staged before this start are never submitted now.
  auto names = fsat::list_names(staging->get());
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& n : *names) fsat::remove_tree_at(staging->get(), n);
  return store;
}

std::filesystem::path Store::runs_dir() const { return root_ / "runs"; }
// This and the path helpers below only join names and do not check the id; a caller holding an
// unchecked id has to test it with `valid_uuid` first.
std::filesystem::path Store::run_dir(std::string_view id) const { return runs_dir() / std::string(id); }
std::filesystem::path Store::staging(std::string_view staging_id) const { return root_ / "staging" / std::string(staging_id); }
std::filesystem::path Store::source(std::string_view id) const { return run_dir(id) / "source"; }
std::filesystem::path Store::event(std::string_view id) const { return run_dir(id) / "event.json"; }
std::filesystem::path Store::log_path(std::string_view id) const { return run_dir(id) / "log.jsonl"; }
std::filesystem::path Store::record_path(std::string_view id) const { return run_dir(id) / "run.json"; }

// All or nothing: a missing file, bad JSON, a value of the wrong type or an absent key gives no
// settings at all, never half of them. Unknown keys are ignored.
std::optional<Settings> Store::load_settings() const {
  auto root = fsat::open_chain(root_, {}, false);
  if (!root) return std::nullopt;
  auto text = fsat::read_file_at(root->get(), "settings.json", kSettingsCap);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || value->kind != json::Kind::Object) return std::nullopt;
  std::optional<std::uint64_t> limit;
  std::optional<bool> drained;
  for (const auto& m : value->members) {
    if (m.key == "limit") {
      auto v = json::get_usize(m.value, json::Source::Text);
      if (!v) return std::nullopt;
      limit = *v;
    } else if (m.key == "drained") {
      auto v = json::get_bool(m.value, json::Source::Text);
      if (!v) return std::nullopt;
      drained = *v;
    }
  }
  if (!limit || !drained) return std::nullopt;
  return Settings{*limit, *drained};
}

bool Store::save_settings(std::uint64_t limit, bool drained) const {
  // A number and a boolean need no escaping, so the text is joined by hand; a limit of 2, not
  // drained, gives `{"limit":2,"drained":false}`.
  const std::string text = "{\"limit\":" + std::to_string(limit) + ",\"drained\":" + (drained ? "true" : "false") + "}";
  auto root = fsat::open_chain(root_, {}, true);
  std::expected<void, IoError> done =
      root ? fsat::write_atomic_at(root->get(), "settings.json", "settings.tmp", text)
           : std::expected<void, IoError>(std::unexpected(std::move(root.error())));
  if (!done) {
    print_write_failure("runner settings", done.error().text());
    return false;
  }
  return true;
}

namespace {

// One stored run as read: its record, or why it is skipped (the path and the
// reason; no path when it is skipped silently).
struct ReadRun {
  std::optional<wire::RunRecord> record;
  std::filesystem::path skipped;
  std::string why;
};

ReadRun read_run(int runs, const std::filesystem::path& runs_dir, const std::string& name) {
  const auto dir_path = runs_dir / name;
  if (!wire::valid_uuid(name)) return {std::nullopt, dir_path, "the directory's name is not a run id"};
  auto dir = fsat::open_dir_at(runs, name, false);
  if (!dir) return {std::nullopt, dir_path, dir.error().text()};
  auto text = fsat::read_file_at(dir->get(), "run.json", kRecordCap);
  if (!text) {
    // A missing record is passed over silently, because `place` makes the run's directory without
    // writing `run.json`. Other read errors are reported.
    if (text.error().kind != vorn_base::IoErrorKind::NotFound) return {std::nullopt, dir_path / "run.json", text.error().text()};
    return {};
  }
  auto record = wire::run_record_from_text(*text);
  if (!record) return {std::nullopt, dir_path / "run.json", record.error()};
  if (!wire::valid_uuid(record->id))
    return {std::nullopt, dir_path / "run.json", "its id " + quote_literal(record->id) + " is not a run id"};
  // Later saves and removals find the directory by the record's id, so a mismatched record would
  // make them act on another run's directory.
  if (record->id != name)
    return {std::nullopt, dir_path / "run.json", "its id " + quote_literal(record->id) + " differs from its directory"};
  return {std::move(*record), {}, {}};
}

// Runs read by one thread below this many; above it the reading and parsing
// is shared by a few threads, the results kept in directory order.
constexpr std::size_t kReadAlone = 64;
constexpr unsigned kReadThreads = 4;

}  // namespace

std::vector<wire::RunRecord> Store::load_runs() const {
  std::vector<wire::RunRecord> out;
  auto runs = fsat::open_chain(root_, {"runs"}, false);
  if (!runs) {
    // A store that has no runs directory yet simply has no runs, so only other errors are printed.
    if (runs.error().kind != vorn_base::IoErrorKind::NotFound)
      std::fprintf(stderr, "vorn ci: the stored runs cannot be read: %s\n", runs.error().text().c_str());
    return out;
  }
  const auto names = fsat::list_names(runs->get()).value_or(std::vector<std::string>{});
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own elements, which needs no lock.
  std::vector<ReadRun> read(names.size());
  const auto dir = runs_dir();
  const int fd = runs->get();
  // `hardware_concurrency` may return 0 when the count is unknown; that is taken as one.
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  // 64 names are read by this thread alone; 65 are shared by four threads on eight cores, or by
  // two on two cores.
  const unsigned threads = names.size() <= kReadAlone ? 1 : std::min(kReadThreads, hardware);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment hands out each index once. Results are stored by index, so their order
    // does not depend on which thread finishes first.
    for (std::size_t i = next++; i < names.size(); i = next++) read[i] = read_run(fd, dir, names[i]);
  };
  {
    // A jthread joins when it is destroyed, so the end of this block waits for every helper before
    // the results are used.
    std::vector<std::jthread> helpers;
    // A thread that cannot be had only leaves more of the reading to this one.
    try {
      for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
  }
  for (auto& r : read) {
    if (r.record) out.push_back(std::move(*r.record));
    else if (!r.skipped.empty()) print_skipped(r.skipped, r.why);
  }
  // Directory order first, so that equal times keep a stable order.
  std::stable_sort(out.begin(), out.end(), [](const wire::RunRecord& a, const wire::RunRecord& b) {
    // `strong_order` is a total order even for a floating-point NaN, where a plain `<` would break
    // what the sort requires. The oldest run comes first, the reverse of what `plan_prune` takes.
    return std::strong_order(a.created_at, b.created_at) < 0;
  });
  return out;
}

bool Store::save_run(const wire::RunRecord& record) const {
  if (!wire::valid_uuid(record.id)) {
    print_write_failure("run record", invalid_id("the run id", record.id).text());
    return false;
  }
  // The run's directory is created if it is missing, so this call alone would bring a removed run
  // back; `RecordWriter::write` tests `run_exists` under its lock beforehand.
  auto dir = fsat::open_chain(root_, {"runs", record.id}, true);
  std::expected<void, IoError> done =
      dir ? fsat::write_atomic_at(dir->get(), "run.json", "run.tmp", wire::to_indented(record))
          : std::expected<void, IoError>(std::unexpected(std::move(dir.error())));
  if (!done) {
    print_write_failure("run record", done.error().text());
    return false;
  }
  return true;
}

bool Store::run_exists(std::string_view id) const {
  // Only the directory is looked for, not `run.json`, so a run that was just placed counts as
  // existing and its first record can be written.
  return wire::valid_uuid(id) && fsat::open_chain(root_, {"runs", id}, false).has_value();
}

std::expected<void, IoError> Store::place(std::string_view id, const std::filesystem::path& staged,
                                          std::string_view event_bytes) const {
  if (!wire::valid_uuid(id)) return std::unexpected(invalid_id("the run id", id));
  // The snapshot is moved, so neither end may be a link into somewhere else.
  for (const auto& p : {staged, staged / "source"}) {
    struct stat st {};
    // A path that cannot be examined is let through here; if the source is missing, the rename
    // below reports it.
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(
          IoError::custom(vorn_base::IoErrorKind::InvalidInput, "the staged snapshot is a symbolic link: " + p.string()));
  }
  auto dir = fsat::open_chain(root_, {"runs", id}, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A rename moves the entire tree in one step without copying, but only within one file system;
  // across two it fails with EXDEV.
  if (::renameat(AT_FDCWD, (staged / "source").c_str(), dir->get(), "source") != 0)
    return std::unexpected(IoError::from_errno(errno));
  // This must follow the rename, or the snapshot would be deleted with the rest of the staging
  // directory.
  remove_tree(staged);
  return fsat::write_atomic_at(dir->get(), "event.json", "event.tmp", event_bytes);
}

void Store::remove_abandoned_staging(const std::vector<std::string>& busy) const {
  auto area = fsat::open_chain(root_, {"staging"}, false);
  if (!area) return;
  auto names = fsat::list_names(area->get());
  if (!names) return;
  for (const auto& name : *names) {
    // Submissions being admitted are named in `busy` and left alone, as are entries whose name is
    // not a UUID.
    if (!wire::valid_uuid(name) || std::find(busy.begin(), busy.end(), name) != busy.end()) continue;
    auto dir = fsat::open_dir_at(area->get(), name, false);
    if (!dir) continue;
    fsat::Fd lock(::openat(dir->get(), std::string(kStagingLock).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A directory whose lock file cannot be opened is kept, since nothing then shows that its
    // client is gone. That covers one whose lock has not been created yet.
    if (lock.get() < 0) continue;
    // Held by its client while it lives; the kernel frees it when it dies.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // `lock` lives until the end of the iteration, so the lock is still held while the tree is
    // removed.
    fsat::remove_tree_at(area->get(), name);
  }
}

std::expected<std::filesystem::path, IoError> Store::stage_copy(std::string_view id, std::string_view staging_id) const {
  if (!wire::valid_uuid(id)) return std::unexpected(invalid_id("the run id", id));
  if (!wire::valid_uuid(staging_id)) return std::unexpected(invalid_id("the staging id", staging_id));
  // Opened without creating, so an unknown run fails here before anything is staged; the copy
  // itself goes by path.
  auto dir = fsat::open_chain(root_, {"runs", id}, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto staging_dir = fsat::open_chain(root_, {"staging"}, true);
  if (!staging_dir) return std::unexpected(std::move(staging_dir.error()));
  const auto destination = staging(staging_id);
  auto copied = copy_tree(source(id), destination / "source");
  if (!copied) {
    // A copy that stopped halfway is removed, so no partial snapshot stays behind under this
    // staging id.
    remove_tree(destination);
    return std::unexpected(std::move(copied.error()));
  }
  // The staging directory is returned, not the `source` inside it, which is the form `place` takes
  // as `staged`.
  return destination;
}

void Store::remove_run(std::string_view id) const {
  // The id becomes a name to delete, so an empty one or `..` must not get past this point.
  if (!wire::valid_uuid(id)) return;
  auto runs = fsat::open_chain(root_, {"runs"}, false);
  if (!runs) return;
  // A run directory that is a link is left alone, the link too.
  if (auto dir = fsat::open_dir_at(runs->get(), std::string(id), false); !dir) return;
  fsat::remove_tree_at(runs->get(), std::string(id));
}

void Store::remove_source(std::string_view id) const {
  if (!wire::valid_uuid(id)) return;
  // Only the source goes; the record, the event and the log stay, so the run can still be loaded
  // and its log read.
  if (auto dir = fsat::open_chain(root_, {"runs", id}, false)) fsat::remove_tree_at(dir->get(), "source");
}

std::uint64_t Store::run_bytes(std::string_view id) const {
  if (!wire::valid_uuid(id)) return 0;
  auto dir = fsat::open_chain(root_, {"runs", id}, false);
  // A run that cannot be opened counts as 0 bytes, not as an error.
  return dir ? fsat::tree_bytes_at(dir->get()) : 0;
}

// ---- file functions ----

std::filesystem::path temporary_of(const std::filesystem::path& path) {
  auto tmp = path;
  // The extension is replaced, not appended: `run.json` gives `run.tmp`. Two files in one
  // directory that differ only in extension therefore share a temporary name and must not be
  // written at the same time.
  tmp.replace_extension("tmp");
  return tmp;
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has an empty parent path, which open would reject, so the current directory
  // stands in for it.
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  fsat::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(IoError::from_errno(errno));
  return fsat::write_atomic_at(dir.get(), path.filename().string(), temporary_of(path).filename().string(), bytes);
}

// Copies depth first and stops at the first error, leaving what was already copied; `stage_copy`
// clears that away. The source itself must be a real directory, as a link to one is refused.
std::expected<void, IoError> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  if (auto made = make_private_dirs(destination); !made) return made;
  auto dir = fsat::open_dir_at(AT_FDCWD, source.string(), false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto names = fsat::list_names(dir->get());
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    const auto from = source / name;
    const auto to = destination / name;
    if (::lstat(from.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    // The type comes from lstat, so links are made again as links and never followed. Sockets,
    // pipes and devices match no branch and are left out without an error.
    if (S_ISDIR(st.st_mode)) {
      if (auto r = copy_tree(from, to); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      if (auto r = hosket_api::platform::fs::copy_file(from, to); !r) return std::unexpected(std::move(r.error()));
    } else if (S_ISLNK(st.st_mode)) {
      if (auto r = copy_link(from, to); !r) return r;
    }
  }
  return {};
}

// ---- pooled reads ----

ae::Async<std::expected<LogPage, wire::CiError>> Store::read_log_pooled(std::string id, std::uint64_t offset,
                                                                         LogQuery query) const {
  // The store is copied and the arguments are moved into the closure, so the blocking read does
  // not depend on the caller's objects. A task that cannot be joined becomes an internal error.
  auto task = ae::launch_blocking([store = *this, id = std::move(id), offset, query = std::move(query)] {
    return store.read_log(id, offset, query);
  });
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(blocking_failed());
  co_return std::move(*joined);
}

ae::Async<std::expected<std::vector<std::string>, wire::CiError>> Store::tail_pooled(
    std::string id, std::optional<std::string> job, std::optional<std::string> section, std::uint64_t count) const {
  // Works as `read_log_pooled` does: the closure owns the filters, so they outlive the caller's
  // while the file is read.
  auto task = ae::launch_blocking([store = *this, id = std::move(id), job = std::move(job),
                                   section = std::move(section), count] {
    return store.tail(id, job, section, count);
  });
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(blocking_failed());
  co_return std::move(*joined);
}

}  // namespace vorn_service::ci::store
