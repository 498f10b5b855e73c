// The runner ledger: identities, records and their file, the live runs.

#include "vorn_service/runners.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "hosket_api/hash.hpp"
#include "runners_internal.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_core/json_reader.hpp"

namespace vorn_service::runners {

namespace fs = std::filesystem;
using hosket_api::platform::fs::File;

namespace {


// Keeps the table of live runs in memory and mirrors it to a JSON file, so that a later process
// can learn which runs were left behind. begin, update and finish change the table under mutex_,
// let go of it, and then call persist, which writes the whole table out again. orphaned_runs reads
// the file back, so it has to be called before the first begin of a new process replaces the old
// content. Identifiers built here from the state directory, clock and process id end up in Docker
// labels, which stray_runs compares with the table. Records are written by put_record_members and
// read through kRecordKeys, so the two must change together.
void report(std::string_view message) {
  std::string line = fmt::format("vorn runners: {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The zero padding fixes the width at eight digits: 255 gives 000000ff.
std::string hex8(std::uint32_t v) { return fmt::format("{:08x}", v); }

// The members of a run record, into the ledger's ordered object or a view's
// object. The ledger on disk is read back by these names, in this order.
template <class Json>
void put_record_members(Json& j, const RunRecord& r) {
  // An empty optional is written as null rather than left out, so a written record has its twelve
  // members; read_opt_u64 and read_opt_text turn null back into an empty optional.
  const auto opt = [](const auto& v) { return v ? Json(*v) : Json(); };
  j["job_id"] = r.job_id;
  j["run"] = r.run;
  j["workspace"] = r.workspace;
  j["stack"] = r.stack;
  j["task"] = r.task;
  j["slot"] = opt(r.slot);
  j["nano_cpus"] = r.nano_cpus;
  j["memory"] = opt(r.memory);
  j["started_ms"] = r.started_ms;
  j["container"] = opt(r.container);
  j["proxy_socket"] = opt(r.proxy_socket);
  j["caches"] = r.caches;
}

// ---- reading records ---------------------------------------------------------

constexpr std::array<std::string_view, 12> kRecordKeys = {
    "job_id", "run", "workspace", "stack", "task", "slot", "nano_cpus", "memory", "started_ms", "container",
    "proxy_socket", "caches"};

// Accepts a signed JSON integer as long as it is not negative. -1 is refused, and so is 1.0,
// because a floating-point number is not an integer to the JSON library.
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& v, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::unexpected(fmt::format("\"{}\" is not an unsigned integer", key));
}

// A missing key and an explicit null both mean no value, while a value of the wrong type is still
// an error and is not read as absent.
std::expected<std::optional<std::uint64_t>, std::string> read_opt_u64(const nlohmann::json* v, std::string_view key) {
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  auto r = read_u64(*v, key);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::uint64_t>(*r);
}

std::expected<std::string, std::string> read_text(const nlohmann::json& v, std::string_view key) {
  if (!v.is_string()) return std::unexpected(fmt::format("\"{}\" is not a text", key));
  return v.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_opt_text(const nlohmann::json* v, std::string_view key) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto r = read_text(*v, key);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(*r));
}

// The twelve values in file order; nullptr for a missing optional one.
std::expected<RunRecord, std::string> record_from_values(const std::array<const nlohmann::json*, 12>& v) {
  RunRecord r;
  // These are the positions of the required members; 5, 7, 9 and 10 (slot, memory, container,
  // proxy_socket) may be missing. A required member given as null passes this test, since its
  // pointer is set, and is refused by the typed read below.
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 6u, 8u, 11u})
    if (v[i] == nullptr) return std::unexpected(fmt::format("missing \"{}\"", kRecordKeys[i]));
  auto job = read_u64(*v[0], "job_id");
  if (!job) return std::unexpected(job.error());
  r.job_id = *job;
  // The order must follow kRecordKeys 1 to 4, because the loop stores value i in texts[i - 1].
  std::string* texts[] = {&r.run, &r.workspace, &r.stack, &r.task};
  for (std::size_t i = 1; i <= 4; ++i) {
    auto t = read_text(*v[i], kRecordKeys[i]);
    if (!t) return std::unexpected(t.error());
    *texts[i - 1] = std::move(*t);
  }
  auto slot = read_opt_u64(v[5], "slot");
  if (!slot) return std::unexpected(slot.error());
  r.slot = *slot;
  // is_number_integer also holds for unsigned values, so one above the signed maximum, such as
  // 9223372036854775808, needs its own test; the conversion below would otherwise turn it
  // negative.
  if (!v[6]->is_number_integer() ||
      (v[6]->is_number_unsigned() &&
       v[6]->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    return std::unexpected(std::string("\"nano_cpus\" is not a signed integer"));
  r.nano_cpus = v[6]->get<std::int64_t>();
  auto memory = read_opt_u64(v[7], "memory");
  if (!memory) return std::unexpected(memory.error());
  r.memory = *memory;
  auto started = read_u64(*v[8], "started_ms");
  if (!started) return std::unexpected(started.error());
  r.started_ms = *started;
  auto container = read_opt_text(v[9], "container");
  if (!container) return std::unexpected(container.error());
  r.container = std::move(*container);
  auto socket = read_opt_text(v[10], "proxy_socket");
  if (!socket) return std::unexpected(socket.error());
  r.proxy_socket = std::move(*socket);
  if (!v[11]->is_array()) return std::unexpected(std::string("\"caches\" is not a list"));
  for (const auto& c : *v[11]) {
    if (!c.is_string()) return std::unexpected(std::string("\"caches\" holds a value that is not a text"));
    r.caches.push_back(c.get<std::string>());
  }
  return r;
}

std::expected<RunRecord, std::string> record_from_json(const nlohmann::json& j) {
  // The array points into j and copies nothing, so it may be used only while j is alive.
  std::array<const nlohmann::json*, 12> values{};
  if (j.is_array()) {
    if (j.size() != kRecordKeys.size()) return std::unexpected(std::string("a record list must hold twelve values"));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &j[i];
    // In list form every position is present; null stands for an absent value.
    return record_from_values(values);
  }
  if (!j.is_object()) return std::unexpected(std::string("a record is neither an object nor a list"));
  // Keys outside kRecordKeys are ignored, and the order of the members in an object does not
  // matter; only the list form depends on position.
  for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
    auto it = j.find(std::string(kRecordKeys[i]));
    if (it != j.end()) values[i] = &*it;
  }
  return record_from_values(values);
}

std::expected<std::string, IoError> read_ledger_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which the
  // regular-file test then refuses. O_NOFOLLOW covers only the last part of the path.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  File file(fd);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "not a regular file"));
  // Refuses a large file before reading it; a file of exactly the limit is still accepted.
  if (static_cast<std::uint64_t>(st.st_size) > kLedgerFileReadLimit)
    return std::unexpected(IoError::custom(IoErrorKind::FileTooLarge, "ledger file too large"));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size is tested again while reading because the file may have grown since fstat.
    if (text.size() > kLedgerFileReadLimit)
      return std::unexpected(IoError::custom(IoErrorKind::FileTooLarge, "ledger file too large"));
  }
  return text;
}

// Makes `dir` (whose parent exists) a directory of mode 0700, created so or
// tightened, refusing a link or a directory of another user.
std::expected<void, IoError> ensure_private_ledger_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    // Missing parents get the default mode; only the last directory is made private, by
    // open_private_dir below.
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  }
  auto fd = detail::open_private_dir(AT_FDCWD, dir, detail::DirPolicy::Tighten);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

}  // namespace

// ---- identities ----------------------------------------------------------------

std::string state_identity(const fs::path& state_dir) {
  // Resolving links and relative parts gives one directory the same identity whichever way it is
  // named. If it does not exist yet, the path is hashed as given, so the identity can differ once
  // the directory is there.
  std::error_code ec;
  fs::path canonical = fs::canonical(state_dir, ec);
  const fs::path& use = ec ? state_dir : canonical;
  std::string text = vorn_base::lossy_utf8(use.native());
  return hosket_api::hash::blake3_bytes(text).to_hex().substr(0, kStateIdentityLength);
}

// Rotating the process id by 16 lays its fast-changing low half over the slow high half of the
// clock value. With a low clock word of 000000ff and pid 0x1234, the rotated pid is 12340000 and
// the result 123400ff. The clock word alone repeats after 2^32 ms, about 49.7 days.
std::string daemon_identifier(std::uint64_t now_ms, std::uint32_t pid) {
  auto low = static_cast<std::uint32_t>(now_ms & 0xFFFF'FFFFu);
  return hex8(low ^ std::rotl(pid, 16));
}

// The state part must hold no hyphen, because labels cuts the run identifier at the first one to
// get the state identity back. Hex digits meet that rule.
std::string run_identifier(std::string_view state, std::string_view daemon, std::uint64_t job_id) {
  return fmt::format("{}-{}-{}", state, daemon, job_id);
}

// The same run identifier gives the same suffix each time, which is how map_volume recognises and
// finds again the volumes of its own run.
std::string run_suffix(std::string_view run_id) {
  return "b" + hosket_api::hash::blake3_bytes(run_id).to_hex().substr(0, kRunSuffixDigits);
}

std::uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge number if it were
  // cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Converts a CPU count to billionths: 1.5 becomes 1500000000. The negated comparison below also
// sends NaN to 0.
std::int64_t nano_cpus_for(double cpus) {
  // No limit is 0: a negative limit would make Docker refuse every container.
  if (!(cpus > 0.0)) return 0;
  double nano = std::round(cpus * 1'000'000'000.0);
  // The literal rounds to 2^63 as a double, one above the signed maximum, hence >= and not >.
  // Converting such a value, or infinity, to an integer would be undefined, so it is capped.
  if (nano >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(nano);
}

// ---- activity --------------------------------------------------------------------

std::shared_ptr<Activity> Activity::starting_now() {
  auto a = std::make_shared<Activity>();
  // Starting from the present makes a run that has sent no request count its idle time from its
  // own start.
  a->last_ms.store(wall_clock_ms());
  return a;
}

// The counters change one after another, not as a unit, so a concurrent views may show a request
// whose bytes are not added yet.
void Activity::record_request(std::uint64_t n, bool create) {
  requests.fetch_add(1);
  bytes.fetch_add(n);
  if (create) creates.fetch_add(1);
  last_ms.store(wall_clock_ms());
}

// Turns the stored wall-clock time into a point on the steady clock by going back the elapsed
// time: with the wall clock at 10000 and last_ms at 7500, the result is now minus 2500 ms.
std::chrono::steady_clock::time_point Activity::last_instant() const {
  auto now = std::chrono::steady_clock::now();
  std::uint64_t wall = wall_clock_ms();
  std::uint64_t last = last_ms.load();
  // If the wall clock was set back, the stored time lies ahead of it and the unsigned subtraction
  // below would wrap, so the run counts as active just now.
  if (last >= wall) return now;
  // The cap keeps the milliseconds within what a signed 64-bit count of nanoseconds can hold,
  // about 292 years, because the clock arithmetic below multiplies by a million.
  std::chrono::milliseconds elapsed(static_cast<std::int64_t>(std::min<std::uint64_t>(
      wall - last, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000))));
  // The steady clock may have started later than the last activity, for instance at boot; going
  // back further than its start would give a time before its epoch.
  if (now.time_since_epoch() < elapsed) return now;
  return now - elapsed;
}

// ---- records -----------------------------------------------------------------------

nlohmann::ordered_json run_record_json(const RunRecord& r) {
  // ordered_json keeps the order of insertion, so the file has the members in the order of
  // kRecordKeys; the plain json used by views sorts them by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put_record_members(j, r);
  return j;
}

std::string ledger_text(const std::vector<RunRecord>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& r : records) array.push_back(run_record_json(r));
  // dump throws if a text is not valid UTF-8, which persist catches.
  return array.dump(2);
}

// The result is all or nothing: one unreadable record rejects the whole ledger, so no caller works
// from a partial list.
std::expected<std::vector<RunRecord>, std::string> parse_ledger(std::string_view text) {
  // No object of the ledger may give a key twice.
  auto parsed = vorn_core::json::parse_unique_keys(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->repeated) return std::unexpected(std::string("a key is given twice"));
  const nlohmann::json& doc = parsed->doc;
  if (!doc.is_array()) return std::unexpected(std::string("the ledger is not a list"));
  std::vector<RunRecord> out;
  for (const auto& item : doc) {
    auto r = record_from_json(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::string_view object_kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Containers:
      return "containers";
    case ObjectKind::Networks:
      return "networks";
    case ObjectKind::Volumes:
      return "volumes";
  }
  // Reached only by a value outside the cases above.
  return "containers";
}

// ---- the ledger ------------------------------------------------------------------------

Runners::Runners(const fs::path& state_dir, const RunnerCapacity& capacity, RunnersOptions options)
    : capacity_(capacity),
      state_identity_(runners::state_identity(state_dir)),
      daemon_id_(daemon_identifier(wall_clock_ms(), static_cast<std::uint32_t>(::getpid()))),
      ledger_path_(state_dir / "runners" / "active.json"),
      tmp_base_(std::move(options.tmp_base)),
      cache_lock_dir_(user_tmp_dir(tmp_base_) / "cache-locks") {
  // proxy_dir_ stays empty without the Docker proxy, which is what makes proxy_socket return
  // nothing. tmp_base_ is used here because options.tmp_base has already been moved from.
  if (capacity_.docker_proxy) proxy_dir_ = runners::proxy_dir(state_dir, tmp_base_);
  // A client given in the options takes precedence over the environment. docker_ may end up empty,
  // so its users test it first.
  docker_ = options.docker ? *options.docker : runner_docker_from_environment();
}

Runners::~Runners() = default;

std::shared_ptr<Runners> Runners::create(const fs::path& state_dir, const RunnerCapacity& capacity) {
  return create(state_dir, capacity, RunnersOptions{});
}

std::shared_ptr<Runners> Runners::create(const fs::path& state_dir, const RunnerCapacity& capacity,
                                         RunnersOptions options) {
  return std::shared_ptr<Runners>(new Runners(state_dir, capacity, std::move(options)));
}

std::string Runners::run_id(std::uint64_t job_id) const {
  return run_identifier(state_identity_, daemon_id_, job_id);
}

Run Runners::begin(std::uint64_t job_id, std::string workspace, std::string stack, std::string task,
                   std::optional<std::uint64_t> slot) {
  RunRecord record;
  record.job_id = job_id;
  record.run = run_id(job_id);
  record.workspace = std::move(workspace);
  record.stack = std::move(stack);
  record.task = std::move(task);
  record.slot = slot;
  record.nano_cpus = nano_cpus_for(capacity_.cpus);
  record.memory = capacity_.memory;
  record.started_ms = wall_clock_ms();
  auto activity = Activity::starting_now();
  {
    std::lock_guard lock(mutex_);
    // The table and the returned Run share one Activity, so requests recorded through the Run show
    // up in views and activity. A second begin with the same job id replaces the earlier entry.
    runs_.insert_or_assign(job_id, LiveRun{record, activity});
  }
  // persist locks mutex_ itself, so the block above has to end first.
  persist();
  return Run{std::move(record), std::move(activity)};
}

void Runners::update(std::uint64_t job_id, const RunChange& change) {
  {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(job_id);
    // A change for a job that is unknown or already finished is dropped without writing the file.
    if (it == runs_.end()) return;
    if (change.field == RunChange::Field::Container)
      it->second.record.container = change.value;
    else
      it->second.record.proxy_socket = change.value;
  }
  persist();
}

// Removes the run and its cache locks in one hold of mutex_, so lease_cache cannot see a replica
// still held by a finished job. A second call for the same job returns nothing and writes nothing.
std::optional<RunRecord> Runners::finish(std::uint64_t job_id) {
  std::optional<RunRecord> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(job_id);
    if (it == runs_.end()) return std::nullopt;
    removed = std::move(it->second.record);
    runs_.erase(it);
    for (auto l = locks_.begin(); l != locks_.end();) {
      if (l->second.job_id != job_id) {
        ++l;
        continue;
      }
      // A flock belongs to the open file description, which a forked child may share through an
      // inherited descriptor. Unlocking explicitly frees the replica at once, where closing alone
      // would wait for the last copy.
      if (::flock(l->second.lock.fd(), LOCK_UN) != 0)
        report(fmt::format("cache lock release failed: {}", IoError::from_errno(errno).text()));
      l->second.lock.release();
      // erase returns the next entry, so the iterator is advanced by hand only for locks of other
      // jobs.
      l = locks_.erase(l);
    }
  }
  persist();
  return removed;
}

std::map<std::string, std::string> Runners::labels(const RunRecord& record) {
  std::map<std::string, std::string> out;
  out.emplace(kRunLabel, record.run);
  // The daemon label carries the state identity: the run identifier starts
  // with it, up to its first hyphen.
  out.emplace(kDaemonLabel, record.run.substr(0, record.run.find('-')));
  out.emplace(kJobLabel, std::to_string(record.job_id));
  if (record.slot) out.emplace(kSlotLabel, std::to_string(*record.slot));
  return out;
}

std::vector<nlohmann::json> Runners::views() const {
  std::vector<nlohmann::json> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, live] : runs_) {
    const RunRecord& r = live.record;
    nlohmann::json v = nlohmann::json::object();
    put_record_members(v, r);
    // These four members come from the shared Activity and are not part of the ledger file, so
    // they do not outlive the process.
    v["last_activity_ms"] = live.activity->last_ms.load();
    v["docker_requests"] = live.activity->requests.load();
    v["docker_bytes"] = live.activity->bytes.load();
    v["docker_creates"] = live.activity->creates.load();
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> Runners::activity(std::uint64_t job_id) const {
  std::shared_ptr<Activity> a;
  {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(job_id);
    if (it == runs_.end()) return std::nullopt;
    // Copying the shared pointer keeps the Activity alive if finish removes the run meanwhile, and
    // lets the time be worked out without the lock.
    a = it->second.activity;
  }
  return a->last_instant();
}

void Runners::persist() const {
  // Taken before mutex_, and held from snapshot to rename. If the snapshot were taken first, a
  // slower thread could overwrite a newer ledger with an older one; two writers would also share
  // the one temporary file.
  std::lock_guard write_lock(persist_mutex_);
  std::vector<RunRecord> records;
  {
    std::lock_guard lock(mutex_);
    records.reserve(runs_.size());
    for (const auto& [id, live] : runs_) records.push_back(live.record);
  }
  // Failures are only reported: the change in memory stands, and the file keeps its previous
  // content until a later write succeeds.
  auto fail = [](std::string_view text) { report(fmt::format("ledger write failed: {}", text)); };
  if (auto made = ensure_private_ledger_dir(ledger_path_.parent_path()); !made) return fail(made.error().text());
  std::string text;
  try {
    text = ledger_text(records);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  fs::path tmp = ledger_path_;
  // active.json becomes active.json.tmp in the same directory, so the rename below stays within
  // one file system.
  tmp.replace_extension(".json.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(IoError::from_errno(errno).text());
  File file(fd);
  // The mode given to open applies only to a newly created file and is cut by the umask; a
  // leftover temporary file would keep its old mode.
  if (::fchmod(file.fd(), 0600) != 0) return fail(IoError::from_errno(errno).text());
  if (auto w = file.write_all(text); !w) return fail(w.error().text());
  // Closing can report a late write error, so it must succeed before the new file takes the place
  // of the old.
  if (auto c = file.close(); !c) return fail(c.error().text());
  // The rename swaps the file in one step, so a reader finds either the old ledger or the new one,
  // never half of one.
  if (::rename(tmp.c_str(), ledger_path_.c_str()) != 0) return fail(IoError::from_errno(errno).text());
}

std::vector<RunRecord> Runners::orphaned_runs() const {
  auto text = read_ledger_file(ledger_path_);
  // A missing file, as on a first start, and an unreadable or malformed one all give an empty
  // list, with no report.
  if (!text) return {};
  auto records = parse_ledger(*text);
  if (!records) return {};
  return std::move(*records);
}

// Collects the runs that have labelled Docker objects under this state identity but are not in the
// table. The identity comes from the state directory and not the process, so objects left by an
// earlier daemon on the same directory are found.
std::expected<std::set<std::string>, IoError> Runners::stray_runs() const {
  std::set<std::string> out;
  if (!docker_) return out;
  std::set<std::string> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, run] : runs_) live.insert(run.record.run);
  }
  for (ObjectKind kind : {ObjectKind::Containers, ObjectKind::Networks, ObjectKind::Volumes}) {
    auto objects = docker_->run_labelled(kind);
    // One failed query fails the whole call, so a partial list is not taken for a complete one.
    if (!objects) return std::unexpected(objects.error());
    for (const auto& o : *objects) {
      // Volumes that lease_cache makes for sharing between runs carry no run label and are
      // therefore not reported here.
      if (!o.run || !o.daemon) continue;
      if (*o.daemon != state_identity_) continue;
      if (live.contains(*o.run)) continue;
      // A run with a container, a network and a volume left over is listed once, since out is a
      // set.
      out.insert(*o.run);
    }
  }
  return out;
}

}  // namespace vorn_service::runners
