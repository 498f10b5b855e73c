// Cache volume leases of the runner ledger and the volume policy of a job's
// Docker proxy.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "runners_internal.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/runners.hpp"

namespace vorn_service::runners {

namespace fs = std::filesystem;
namespace pfs = hosket_api::platform::fs;
using pfs::File;

namespace {

// Decides which Docker volume a job really gets when it asks for one by name or when a cache rule
// mounts one. JobVolumes answers for a single job: it matches rules, remembers its answers in
// mapped_, and passes cache requests to Runners::lease_cache. That method picks a replica, guards
// it with a file lock against other daemons and with locks_ against other jobs of this process,
// then checks or creates the volume and records it in the run. The replica locks last until
// Runners::finish, so a job should be registered with begin before it leases. JobVolumes and
// Runners each have their own mutex_, and JobVolumes does not hold its own while calling
// lease_cache.
constexpr std::string_view kCacheVolumePrefix = "vorn-cache-";
// Must equal the last part of cache_lock_dir_ set in the Runners constructor: the directory is
// opened by this name but shown in errors by that path.
constexpr std::string_view kCacheLockDirName = "cache-locks";

IoError invalid_name(std::string_view what, std::string_view name) {
  return IoError::custom(IoErrorKind::InvalidInput, fmt::format("{} is not a valid Docker name: {}", what, name));
}

// Opens (creating with mode 0600) the lock file of one candidate inside the
// verified lock directory, never through a link.
std::expected<File, IoError> open_candidate_lock(const File& dir, const std::string& candidate) {
  std::string name = candidate + ".lock";
  // O_NONBLOCK keeps a FIFO of this name from stalling the open. There is no O_TRUNC because the
  // content does not matter; only the lock on the file does.
  int fd = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  File file(fd);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::custom(IoErrorKind::PermissionDenied,
                                           fmt::format("refusing cache lock {}: not a regular file", name)));
  return file;
}

// Why an existing volume is not a cache a lease made for `rule` and `key`:
// a lease labels its volume with the cache's name and key, and only a
// private volume (one run's own) carries a run label, that run's.
std::optional<std::string> foreign_cache(const std::map<std::string, std::string>& labels, const CacheRule& rule,
                                         std::string_view key, const std::string& private_run) {
  // An absent label gives an empty optional, which is unequal to any text, so the comparisons
  // below refuse a missing label just like a wrong one.
  const auto label = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = labels.find(std::string(name));
    return it == labels.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  if (label(kCacheLabel) != rule.name) return fmt::format("its label {} is not {}", kCacheLabel, rule.name);
  if (label(kCacheKeyLabel) != std::string(key)) return fmt::format("its label {} is not {}", kCacheKeyLabel, key);
  // Only the presence of this label is tested, not its value, so a cache made by a daemon with
  // another state directory is accepted.
  if (!label(kDaemonLabel)) return fmt::format("it has no label {}", kDaemonLabel);
  // An empty private_run means a volume shared between runs, which must have no run label;
  // otherwise the label has to name exactly that run.
  const auto run = label(kRunLabel);
  if (private_run.empty() && run) return fmt::format("it carries the run label of run {}", *run);
  if (!private_run.empty() && run != private_run) return fmt::format("it is not run {}'s private volume", private_run);
  return std::nullopt;
}

}  // namespace

// ---- rules ---------------------------------------------------------------------

std::string_view cache_mode_name(CacheMode mode) { return mode == CacheMode::Shared ? "Shared" : "Exclusive"; }

std::string_view cache_scope_name(CacheScope scope) {
  switch (scope) {
    case CacheScope::Machine:
      return "Machine";
    case CacheScope::Repo:
      return "Repo";
    case CacheScope::Workspace:
      return "Workspace";
  }
  // The same fallback as in scope_key, so the shown name and the key used agree for an unknown
  // value.
  return "Repo";
}

// With the machine key m the replicas are vorn-cache-m-act-toolcache-0 to -3, so a fifth run using
// the cache at the same time gets a private volume. Because volume is set, map_volume serves this
// rule when a job asks for act-toolcache, and injected_mounts skips it.
CacheRule CacheRule::act_toolcache() {
  CacheRule rule;
  rule.name = "act-toolcache";
  rule.volume = "act-toolcache";
  rule.replicas = 4;
  rule.mode = CacheMode::Exclusive;
  rule.scope = CacheScope::Machine;
  return rule;
}

// The key becomes part of the volume name, so two jobs share a cache exactly when their keys for
// the rule are equal. lease_cache refuses a key that does not fit in a Docker name.
std::string scope_key(const CacheRule& rule, const CacheKeys& keys) {
  switch (rule.scope) {
    case CacheScope::Machine:
      return "m";
    case CacheScope::Repo:
      return keys.repo;
    case CacheScope::Workspace:
      return keys.workspace;
  }
  return keys.repo;
}

// ---- leases ----------------------------------------------------------------------

std::expected<File, IoError> Runners::open_cache_lock_dir_locked() {
  // Call with mutex_ held, as lease_cache does. The lock directory is opened relative to the
  // descriptor of the checked user directory, so replacing that path in between cannot lead
  // elsewhere.
  auto user = open_user_tmp_dir(tmp_base_);
  if (!user) return std::unexpected(user.error());
  return detail::open_private_dir(user->fd(), fs::path(kCacheLockDirName), detail::DirPolicy::Strict,
                                  cache_lock_dir_);
}

// Works in three steps: choose a name, make sure the volume exists and belongs to this cache, then
// note it in the run's record. mutex_ is held for the first and last step but not during the
// Docker calls between them.
std::expected<CacheLease, IoError> Runners::lease_cache(std::uint64_t job_id, const CacheRule& rule,
                                                        std::string_view key) {
  std::string base = fmt::format("{}{}-{}", kCacheVolumePrefix, key, rule.name);
  // The names become lock file names and docker arguments: nothing in them
  // may reach another directory or read as an option.
  if (!vorn_engine::is_docker_name(base)) return std::unexpected(invalid_name("cache volume", base));
  std::vector<std::string> candidates;
  // A shared cache has one volume and takes no lock, so several jobs can hold it at once.
  if (rule.mode == CacheMode::Shared) {
    candidates.push_back(base);
  } else {
    // A replica count of 0 is treated as 1, so an exclusive cache has at least one candidate.
    std::uint64_t replicas = std::max<std::uint64_t>(rule.replicas, 1);
    for (std::uint64_t i = 0; i < replicas; ++i) candidates.push_back(fmt::format("{}-{}", base, i));
  }

  std::optional<std::string> chosen;
  if (rule.mode == CacheMode::Shared) {
    chosen = base;
  } else {
    // Held for the whole scan, so two jobs of this process cannot pick the same replica between
    // the lookup in locks_ and the insertion. For example, if another job holds -0 and another
    // daemon has locked -1, the scan settles on -2.
    std::lock_guard lock(mutex_);
    std::optional<File> dir;
    for (const auto& candidate : candidates) {
      if (auto held = locks_.find(candidate); held != locks_.end()) {
        // When the scan reaches a replica this job already holds, it is handed out again without a
        // second lock.
        if (held->second.job_id == job_id) {
          chosen = candidate;
          break;
        }
        continue;
      }
      // Without a trustworthy lock directory no exclusion between daemons
      // exists, so the lease fails rather than share a replica unguarded.
      if (!dir) {
        auto opened = open_cache_lock_dir_locked();
        if (!opened) return std::unexpected(opened.error());
        dir.emplace(std::move(*opened));
      }
      auto file = open_candidate_lock(*dir, candidate);
      if (!file) return std::unexpected(file.error());
      auto locked = pfs::try_lock_exclusive_owned(std::move(*file));
      if (!locked) {
        // A conflict means another holder has this replica, so the next one is tried. Other errors
        // end the lease, since they say nothing about whether the replica is free.
        if (pfs::is_lock_conflict(locked.error())) continue;
        return std::unexpected(locked.error());
      }
      // Storing the lock keeps the replica reserved after this method returns; finish looks it up
      // by job id to let it go.
      locks_.insert_or_assign(candidate, HeldLock{job_id, std::move(*locked)});
      chosen = candidate;
      break;
    }
  }

  CacheLease lease;
  if (chosen) {
    lease.volume = *chosen;
  } else {
    // Used when every replica is taken. For job 7 the name ends in -x7- and the daemon identifier:
    // the x sets it apart from a replica number, and the identifier from job 7 of another daemon.
    lease.volume = fmt::format("{}-x{}-{}", base, job_id, daemon_id_);
    lease.private_volume = true;
  }

  // Without a Docker client the name is returned unchecked. If a step from here on fails, the
  // replica lock taken above stays with the job.
  if (docker_) {
    auto existing = docker_->volume_labels(lease.volume);
    if (!existing) return std::unexpected(existing.error());
    // An empty result means there is no such volume. A volume without labels is a different case:
    // it exists, and foreign_cache refuses it.
    if (!*existing) {
      std::map<std::string, std::string> labels{{std::string(kCacheLabel), rule.name},
                                                {std::string(kCacheKeyLabel), std::string(key)},
                                                {std::string(kDaemonLabel), state_identity_}};
      // The run label lets stray_runs find a private volume once its run is gone. Replicas go
      // without it because they are meant to outlive the run.
      if (lease.private_volume) labels.emplace(kRunLabel, run_id(job_id));
      auto made = docker_->create_volume(lease.volume, labels);
      if (!made) return std::unexpected(made.error());
    } else if (auto why = foreign_cache(**existing, rule, key, lease.private_volume ? run_id(job_id) : std::string())) {
      // A volume of a cache's name that a lease did not make (a job's own,
      // made through the engine directly) could hold anything its maker
      // left there, and its maker may read what this job writes.
      return std::unexpected(IoError::custom(
          IoErrorKind::PermissionDenied,
          fmt::format("cache volume {} was not made by a cache lease ({}); it is not handed out: remove it to let the "
                      "daemon make the cache again",
                      lease.volume, *why)));
    }
  }

  bool recorded = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = runs_.find(job_id); it != runs_.end()) {
      auto& caches = it->second.record.caches;
      // A repeated lease of the same volume is listed once in the record.
      if (std::find(caches.begin(), caches.end(), lease.volume) == caches.end()) caches.push_back(lease.volume);
      recorded = true;
    }
  }
  // A job that is not in the table still gets its lease, but there is no record to change and so
  // nothing to write.
  if (recorded) persist();
  return lease;
}

// ---- job volumes --------------------------------------------------------------------

JobVolumes::JobVolumes(std::shared_ptr<Runners> runners, std::uint64_t job_id, std::vector<CacheRule> rules,
                       CacheKeys keys, LogSink log)
    : run_(runners->run_id(job_id)),
      rules_(std::move(rules)),
      keys_(std::move(keys)),
      runners_(std::move(runners)),
      job_id_(job_id),
      log_(std::move(log)) {}

// The constructor asks runners for the run identifier and also moves the pointer into runners_, so
// run_ has to be initialised before runners_.
std::shared_ptr<JobVolumes> JobVolumes::create(std::shared_ptr<Runners> runners, std::uint64_t job_id,
                                               std::vector<CacheRule> rules, CacheKeys keys, LogSink log) {
  return std::shared_ptr<JobVolumes>(
      new JobVolumes(std::move(runners), job_id, std::move(rules), std::move(keys), std::move(log)));
}

std::expected<std::string, IoError> JobVolumes::lease(const CacheRule& rule) {
  // The colon is not allowed in a Docker volume name, so this key cannot equal the entry of a
  // valid requested name in the same map.
  std::string key = "rule:" + rule.name;
  {
    std::lock_guard lock(mutex_);
    if (auto it = mapped_.find(key); it != mapped_.end()) return it->second;
  }
  auto leased = runners_->lease_cache(job_id_, rule, scope_key(rule, keys_));
  if (!leased) return std::unexpected(leased.error());
  // Written on the first lease of a rule only, because later calls are answered from mapped_. An
  // empty log_ is allowed.
  if (leased->private_volume && log_)
    log_(fmt::format(
        "[vorn] every replica of cache {} is in use by other runs; this run gets a cold private volume {}", rule.name,
        leased->volume));
  std::lock_guard lock(mutex_);
  mapped_[key] = leased->volume;
  return leased->volume;
}

// The first match decides: a cache rule, an earlier answer, a name passed through, the run's
// private volume, an existing volume of the plain name, and last a new private volume. A request
// for data thus ends as data itself if that volume exists, or else as data plus the run suffix.
std::expected<std::string, IoError> JobVolumes::map_volume(const std::string& requested) {
  for (const auto& rule : rules_)
    if (rule.volume && *rule.volume == requested) return lease(rule);
  {
    std::lock_guard lock(mutex_);
    if (auto it = mapped_.find(requested); it != mapped_.end()) return it->second;
  }
  std::string suffix = "-" + run_suffix(run_);
  const auto& docker = runners_->docker();
  // A name that already has the cache prefix or this run's suffix is left alone; otherwise mapping
  // an already mapped name would add the suffix twice.
  if (requested.starts_with(kCacheVolumePrefix) || requested.ends_with(suffix) || !docker) return requested;
  if (!vorn_engine::is_docker_name(requested)) return std::unexpected(invalid_name("volume", requested));
  // The run's own volume of the name first: a volume someone makes under
  // the bare name later does not take its place.
  std::string private_name = requested + suffix;
  auto private_exists = docker->volume_exists(private_name);
  if (!private_exists) return std::unexpected(private_exists.error());
  if (!*private_exists) {
    auto exists = docker->volume_exists(requested);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      std::lock_guard lock(mutex_);
      // Remembering the choice keeps the answer the same for this job, even if the volumes change
      // later.
      mapped_[requested] = requested;
      return requested;
    }
  }
  if (!*private_exists) {
    // With the run and daemon labels stray_runs can trace the volume to its run. It has no cache
    // labels, so foreign_cache would not accept it as a cache.
    std::map<std::string, std::string> labels{{std::string(kRunLabel), run_},
                                              {std::string(kDaemonLabel), runners_->state_identity()},
                                              {std::string(kJobLabel), std::to_string(job_id_)}};
    auto made = docker->create_volume(private_name, labels);
    if (!made) return std::unexpected(made.error());
  }
  std::lock_guard lock(mutex_);
  mapped_[requested] = private_name;
  return private_name;
}

std::expected<std::vector<std::pair<std::string, std::string>>, IoError> JobVolumes::injected_mounts() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& rule : rules_) {
    // Only rules with a destination and no volume name are mounted unasked; a rule with a volume
    // name waits until the job requests it through map_volume.
    if (!rule.destination || rule.volume) continue;
    auto volume = lease(rule);
    // One failed lease fails the whole list; leases already made stay with the job and in mapped_.
    if (!volume) return std::unexpected(volume.error());
    out.emplace_back(*rule.destination, std::move(*volume));
  }
  return out;
}

}  // namespace vorn_service::runners
