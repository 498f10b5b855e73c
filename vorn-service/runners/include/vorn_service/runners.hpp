#pragma once
// The daemon's ledger of job runs on runner slots: one live entry per task
// job that has started and not finished, mirrored into
// `<state>/runners/active.json` after every change so that the next daemon
// of the same state directory finds what a crashed predecessor left running.
//
// The ledger also fixes the identities that mark what a run creates in
// Docker (state identity, daemon identifier, run identifier and the run
// labels), leases cache volumes to runs (exclusive replicas guarded by
// per-user flock files, shared volumes), maps the volumes a job's containers
// name (`JobVolumes`), and names each job's Docker proxy socket.
//
// Everything here blocks (files, flock, docker): asynchronous callers run
// these operations on the runtime's blocking pool.
//
// The per-user directory ("vorn-{uid}" and what lies in it) is created 0700
// and refused when it already exists as anything but a real directory of
// this user with mode 0700; lock and ledger files are created 0600 without
// following links. It lies in the user's own cache folder, never in a
// shared one such as /tmp, where another user could make it first and keep
// it (a sticky folder lets no one else remove it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosket_api/platform/fs.hpp"
#include "vorn_base/io_error.hpp"
#include "vorn_service/capacity.hpp"

namespace vorn_service::runners {

using vorn_base::IoError;
using vorn_base::IoErrorKind;

// ---- labels, names, limits ---------------------------------------------------

inline constexpr std::string_view kRunLabel = "com.brannoc.vorn.run";
inline constexpr std::string_view kDaemonLabel = "com.brannoc.vorn.daemon";
inline constexpr std::string_view kJobLabel = "com.brannoc.vorn.job";
inline constexpr std::string_view kSlotLabel = "com.brannoc.vorn.slot";
inline constexpr std::string_view kCacheLabel = "com.brannoc.vorn.cache";
inline constexpr std::string_view kCacheKeyLabel = "com.brannoc.vorn.cache-key";

// The shared temporary directory: a proxy directory inside a state
// directory under it is made owner-private.
inline constexpr std::string_view kSharedTmpBase = "/tmp";

// Where the per-user directory lies: the account's cache folder
// (hosket_api::platform::fs::account_cache_dir). Touches no file.
std::filesystem::path default_private_base();
// Hexadecimal characters of the state identity and of a run suffix digest.
inline constexpr std::size_t kStateIdentityLength = 16;
inline constexpr std::size_t kRunSuffixDigits = 8;
// A proxy directory inside the state directory is kept only while its path
// plus the longest socket name stays below the socket-address budget.
inline constexpr std::size_t kProxySocketNameBudget = 41;
inline constexpr std::size_t kProxySocketAddressLimit = 100;
// Largest ledger file that orphaned_runs reads.
inline constexpr std::uint64_t kLedgerFileReadLimit = 16 * 1024 * 1024;

// ---- identities --------------------------------------------------------------

// The first 16 hexadecimal characters of the BLAKE3 of the state directory's
// canonical path (the path as given when it cannot be made canonical), its
// bytes read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string state_identity(const std::filesystem::path& state_dir);

// Eight hexadecimal digits: the low 32 bits of `now_ms` exclusive-or the
// process id rotated left by 16 bits.
std::string daemon_identifier(std::uint64_t now_ms, std::uint32_t pid);

// "{state}-{daemon}-{job}".
std::string run_identifier(std::string_view state_identity, std::string_view daemon_id, std::uint64_t job_id);

// "b" and the first 8 hexadecimal characters of the BLAKE3 of the run id.
std::string run_suffix(std::string_view run_id);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t wall_clock_ms();

// ---- activity ----------------------------------------------------------------

// The activity record of one run, shared with the run's Docker proxy, which
// advances it without the ledger's mutex; the ledger only reads it.
struct Activity {
  std::atomic<std::uint64_t> last_ms{0};  // wall-clock ms of the last Docker traffic
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> creates{0};

  // A record whose last moment is now and whose counters are zero.
  static std::shared_ptr<Activity> starting_now();
  // The proxy's calls: one request of `n` bytes (a creation request when
  // `create`), stamped now.
  void record_request(std::uint64_t n, bool create);
  // The last moment as a monotonic instant: now minus the wall-clock time
  // elapsed since it (a negative elapsed time counts as zero).
  std::chrono::steady_clock::time_point last_instant() const;
};

// ---- records -----------------------------------------------------------------

// One run as the ledger file holds it (keys in this order).
struct RunRecord {
  std::uint64_t job_id = 0;
  std::string run;
  std::string workspace;
  std::string stack;
  std::string task;
  std::optional<std::uint64_t> slot;
  std::int64_t nano_cpus = 0;
  std::optional<std::uint64_t> memory;
  std::uint64_t started_ms = 0;
  std::optional<std::string> container;
  std::optional<std::string> proxy_socket;
  std::vector<std::string> caches;

  bool operator==(const RunRecord&) const = default;
};

// The record as an object with its twelve keys in file order.
nlohmann::ordered_json run_record_json(const RunRecord& record);
// A ledger file's text: the records as a pretty-printed array (two spaces).
std::string ledger_text(const std::vector<RunRecord>& records);
// Reads a ledger file's text: an array of records, each an object (keys in
// any order, unknown keys ignored, a repeated key refused, "slot", "memory",
// "container" and "proxy_socket" optional) or an array of the twelve values
// in file order. The error is a description of the first fault.
[[nodiscard]] std::expected<std::vector<RunRecord>, std::string> parse_ledger(std::string_view text);

// The CPU limit in billionths of a CPU for `cpus` per runner; no limit
// (zero, negative or not a number) is 0, values beyond the range saturate.
std::int64_t nano_cpus_for(double cpus);

// What begin hands the job launch: the record and the run's activity.
struct Run {
  RunRecord record;
  std::shared_ptr<Activity> activity;
};

// One change that task attachment makes to a live record.
struct RunChange {
  enum class Field : std::uint8_t { Container, ProxySocket };
  Field field = Field::Container;
  std::string value;

  static RunChange container(std::string name) { return {Field::Container, std::move(name)}; }
  static RunChange proxy_socket(std::string path) { return {Field::ProxySocket, std::move(path)}; }
};

// ---- the Docker the ledger uses ------------------------------------------------

enum class ObjectKind : std::uint8_t { Containers, Networks, Volumes };
std::string_view object_kind_name(ObjectKind kind);  // "containers", ...

// The two run labels of one listed object; a missing label is absent.
struct RunLabelledObject {
  std::string id;
  std::optional<std::string> run;
  std::optional<std::string> daemon;
};

// What the ledger asks of Docker: the existence and creation of named
// volumes and the objects that carry the run label. Blocking; one instance
// serves concurrent calls.
class RunnerDocker {
 public:
  virtual ~RunnerDocker() = default;
  [[nodiscard]] virtual std::expected<bool, IoError> volume_exists(const std::string& name) const = 0;
  // The volume's labels; nothing when the engine has no such volume.
  [[nodiscard]] virtual std::expected<std::optional<std::map<std::string, std::string>>, IoError> volume_labels(
      const std::string& name) const = 0;
  [[nodiscard]] virtual std::expected<void, IoError> create_volume(const std::string& name,
                                                     const std::map<std::string, std::string>& labels) const = 0;
  // Every object of the kind (containers running or not) that carries
  // kRunLabel, with its run and daemon labels.
  [[nodiscard]] virtual std::expected<std::vector<RunLabelledObject>, IoError> run_labelled(ObjectKind kind) const = 0;
};

// The Docker client found in the environment as the engine API would find
// it: DOCKER_HOST "unix://{path}" (any other DOCKER_HOST gives none), else
// /var/run/docker.sock or /run/docker.sock when present, else none. The
// client drives the docker command-line tool with that host.
std::shared_ptr<const RunnerDocker> runner_docker_from_environment();
// A client that runs `docker` with DOCKER_HOST "unix://{socket}".
std::shared_ptr<const RunnerDocker> cli_runner_docker(std::filesystem::path socket);

// ---- caches --------------------------------------------------------------------

enum class CacheMode : std::uint8_t { Exclusive = 0, Shared = 1 };
enum class CacheScope : std::uint8_t { Machine = 0, Repo = 1, Workspace = 2 };
std::string_view cache_mode_name(CacheMode mode);    // "Exclusive", "Shared"
std::string_view cache_scope_name(CacheScope scope);  // "Machine", "Repo", "Workspace"

struct CacheRule {
  std::string name;
  std::optional<std::string> volume;
  std::optional<std::string> destination;
  std::uint64_t replicas = 1;  // 0 counts as 1
  CacheMode mode = CacheMode::Exclusive;
  CacheScope scope = CacheScope::Repo;

  // The built-in act tool cache: 4 exclusive machine-wide replicas.
  static CacheRule act_toolcache();
  bool operator==(const CacheRule&) const = default;
};

struct CacheKeys {
  std::string repo;
  std::string workspace;
};

// "m", the repository key or the workspace key.
std::string scope_key(const CacheRule& rule, const CacheKeys& keys);

struct CacheLease {
  std::string volume;
  bool private_volume = false;  // every replica was busy: a cold volume of this run
};

// ---- the ledger ------------------------------------------------------------------

// Test seams of the ledger; the daemon uses the defaults.
struct RunnersOptions {
  // Where the per-user directory "vorn-{uid}" lies.
  std::filesystem::path tmp_base = default_private_base();
  // Absent: the client of runner_docker_from_environment. Present: exactly
  // this client (null for none).
  std::optional<std::shared_ptr<const RunnerDocker>> docker;
};

class Runners {
 public:
  // Computes the identities and paths and finds the Docker client; touches
  // no file.
  static std::shared_ptr<Runners> create(const std::filesystem::path& state_dir, const RunnerCapacity& capacity);
  static std::shared_ptr<Runners> create(const std::filesystem::path& state_dir, const RunnerCapacity& capacity,
                                         RunnersOptions options);
  ~Runners();
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;

  const RunnerCapacity& capacity() const { return capacity_; }
  const std::string& state_identity() const { return state_identity_; }
  const std::string& daemon_id() const { return daemon_id_; }
  const std::filesystem::path& ledger_path() const { return ledger_path_; }
  // "{tmp}/vorn-{uid}/cache-locks".
  const std::filesystem::path& cache_lock_dir() const { return cache_lock_dir_; }
  // Present only when the capacity's Docker-proxy switch is on.
  const std::optional<std::filesystem::path>& proxy_dir() const { return proxy_dir_; }
  const std::filesystem::path& tmp_base() const { return tmp_base_; }
  const std::shared_ptr<const RunnerDocker>& docker() const { return docker_; }
  std::string run_id(std::uint64_t job_id) const;

  // Records a new run (replacing one of the same job) and persists.
  Run begin(std::uint64_t job_id, std::string workspace, std::string stack, std::string task,
            std::optional<std::uint64_t> slot);
  // Applies the change to the job's live record and persists; nothing for a
  // job without a run.
  void update(std::uint64_t job_id, const RunChange& change);
  // Removes the job's run, releases its cache locks and persists; nothing
  // (and no write) for a job without a run.
  std::optional<RunRecord> finish(std::uint64_t job_id);
  // The run labels of a record, ascending by key (slot only when set).
  static std::map<std::string, std::string> labels(const RunRecord& record);
  // One view per live run, ascending by job id: the record's keys and the
  // four activity values, as a JSON object (keys sorted).
  std::vector<nlohmann::json> views() const;
  // The moment of the run's last Docker traffic; nothing without a run.
  std::optional<std::chrono::steady_clock::time_point> activity(std::uint64_t job_id) const;
  // Writes the ledger file from the live runs. Never fails to its caller: a
  // failure is printed as "vorn runners: ledger write failed: {}".
  void persist() const;
  // The runs that the ledger file on disk records (what the previous daemon
  // left); empty when it is missing, unreadable or malformed.
  std::vector<RunRecord> orphaned_runs() const;
  // Run identifiers found on labelled containers, networks and volumes of
  // this state identity that belong to no live run, ascending. Empty without
  // a Docker client; a listing failure is returned.
  [[nodiscard]] std::expected<std::set<std::string>, IoError> stray_runs() const;

  // Leases a cache volume for the job (see CacheRule): a shared volume, the
  // first free exclusive replica, or a private cold volume when every
  // replica is busy; creates a missing volume with its labels and records it
  // in the job's record. An unusable lock directory fails the lease.
  [[nodiscard]] std::expected<CacheLease, IoError> lease_cache(std::uint64_t job_id, const CacheRule& rule,
                                                 std::string_view scope_key);

  // A new socket path for a proxy of the job ("j{job}-{stamp}.sock" in the
  // proxy directory); nothing when the per-job proxy is off.
  std::optional<std::filesystem::path> proxy_socket(std::uint64_t job_id) const;

 private:
  struct HeldLock {
    std::uint64_t job_id = 0;
    hosket_api::platform::fs::OwnedFileLock lock;
  };
  struct LiveRun {
    RunRecord record;
    std::shared_ptr<Activity> activity;
  };

  Runners(const std::filesystem::path& state_dir, const RunnerCapacity& capacity, RunnersOptions options);
  [[nodiscard]] std::expected<hosket_api::platform::fs::File, IoError> open_cache_lock_dir_locked();

  RunnerCapacity capacity_;
  std::string state_identity_;
  std::string daemon_id_;
  std::filesystem::path ledger_path_;
  std::filesystem::path tmp_base_;
  std::filesystem::path cache_lock_dir_;
  std::optional<std::filesystem::path> proxy_dir_;
  std::shared_ptr<const RunnerDocker> docker_;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, LiveRun> runs_;
  std::map<std::string, HeldLock> locks_;
  // Serialises whole ledger writes so that every rename publishes the
  // snapshot taken last.
  mutable std::mutex persist_mutex_;
};

// ---- job volumes -------------------------------------------------------------------

// The volume seam of a job's Docker proxy.
class VolumePolicy {
 public:
  virtual ~VolumePolicy() = default;
  // The volume name to use for a volume that a container of the job names.
  [[nodiscard]] virtual std::expected<std::string, IoError> map_volume(const std::string& requested) = 0;
  // The (destination, volume) mounts added to every container of the job.
  [[nodiscard]] virtual std::expected<std::vector<std::pair<std::string, std::string>>, IoError> injected_mounts() = 0;
};

using LogSink = std::function<void(const std::string&)>;

// The volume policy of one task job: names declared by cache rules become
// the run's leased caches, names of volumes that do not exist yet become
// private volumes of the run, everything else passes unchanged.
class JobVolumes final : public VolumePolicy {
 public:
  static std::shared_ptr<JobVolumes> create(std::shared_ptr<Runners> runners, std::uint64_t job_id,
                                            std::vector<CacheRule> rules, CacheKeys keys, LogSink log = {});

  const std::string& run() const { return run_; }
  // The rule's volume; the first successful lease is remembered.
  [[nodiscard]] std::expected<std::string, IoError> lease(const CacheRule& rule);
  [[nodiscard]] std::expected<std::string, IoError> map_volume(const std::string& requested) override;
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, IoError> injected_mounts() override;

 private:
  JobVolumes(std::shared_ptr<Runners> runners, std::uint64_t job_id, std::vector<CacheRule> rules, CacheKeys keys,
             LogSink log);

  std::string run_;
  std::vector<CacheRule> rules_;
  CacheKeys keys_;
  std::shared_ptr<Runners> runners_;
  std::uint64_t job_id_;
  LogSink log_;
  std::mutex mutex_;
  std::map<std::string, std::string> mapped_;
};

// ---- proxy directories ----------------------------------------------------------------

// "{state}/dp", or "{base}/vorn-{uid}/dp-{state identity}" when the former
// is 59 bytes or longer. Touches no file.
std::filesystem::path proxy_dir(const std::filesystem::path& state_dir,
                                const std::filesystem::path& tmp_base = default_private_base());

// Creates the proxy directory 0700. The per-user directory of the fallback
// is created 0700 and refused unless it is a directory of this user with
// mode 0700 (no link followed); a parent under the temporary directory
// otherwise gets 0700.
[[nodiscard]] std::expected<void, IoError> ensure_proxy_dir(
    const std::filesystem::path& dir, const std::filesystem::path& tmp_base = default_private_base());

// "{base}/vorn-{uid}".
std::filesystem::path user_tmp_dir(const std::filesystem::path& tmp_base);

// Creates `{base}/vorn-{uid}` (0700) when missing, and the base itself
// (0700) when it is missing but its parent is there, and opens it without
// following a link; refuses an entry that is not a directory of this user
// with mode 0700.
[[nodiscard]] std::expected<hosket_api::platform::fs::File, IoError> open_user_tmp_dir(const std::filesystem::path& tmp_base);

}  // namespace vorn_service::runners
