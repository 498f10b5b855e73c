// The runner ledger on real files in temporary directories, cache locks
// contended by two processes, the per-user temporary directory refused when
// it is not ours, and cache and job volumes against the real Docker engine.

#include "vorn_service/runners.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn_service::runners;
using vorn_service::RunnerCapacity;
using ::testing::HasSubstr;

using vorn_test::read_file;

// The stream closes on return, so the text is on disk when the caller goes on.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p);
  out << text;
}

// lstat looks at the entry itself and not at a link's target. The mask drops the file type but
// keeps the set-id and sticky bits, so a stray one of those also fails a comparison with 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The defaults stand for a ledger with a CPU share of 1.5, no memory limit and no proxy; tests
// override what they look at.
RunnerCapacity capacity(double cpus = 1.5, std::optional<std::uint64_t> memory = std::nullopt, bool proxy = false) {
  RunnerCapacity c;
  c.cpus = cpus;
  c.memory = memory;
  c.docker_proxy = proxy;
  return c;
}

// A ledger over a fresh state directory, with its own temporary base and no
// Docker client unless one is given.
struct Fixture {
  // Must stay the first member: `state` and `tmp` are built from it in declaration order.
  vorn_test::TempDir dir;
  fs::path state = dir / "state";
  fs::path tmp = dir / "tmp";
  Fixture() {
    fs::create_directories(state);
    fs::create_directories(tmp);
  }
  // Each call makes a new ledger over the same state directory, which is how the tests play a
  // daemon's restart.
  std::shared_ptr<Runners> ledger(RunnerCapacity cap = capacity(),
                                  std::shared_ptr<const RunnerDocker> docker = nullptr) const {
    return Runners::create(state, cap, RunnersOptions{tmp, docker});
  }
  // A ledger on the engine the environment names; null when it names none.
  std::shared_ptr<Runners> docker_ledger() const {
    auto docker = runner_docker_from_environment();
    return docker ? ledger(capacity(), std::move(docker)) : nullptr;
  }
};

// The names go to a Docker engine that other test runs may share. The process id and 32 random
// bits keep them apart, also when the tests run at the same time.
std::string unique_token() {
  std::random_device rd;
  return fmt::format("t{:x}{:08x}", ::getpid(), rd());
}

// ---- identities ------------------------------------------------------------

TEST(RunnerIdentity, StateIdentityFollowsLinksAndIsSixteenHexDigits) {
  Fixture f;
  // The link and the directory must give the same identity, because a daemon started through
  // either path has to find the same ledger, labels and leftovers.
  fs::create_directory_symlink(f.state, f.dir / "link");
  std::string id = state_identity(f.state);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(state_identity(f.dir / "link"), id);
  // A missing directory still gets an identity, made from the path as given, and no error.
  EXPECT_NE(state_identity(f.dir / "missing"), id);
  // A path that cannot be made canonical is hashed as given, invalid bytes
  // replaced, so two such paths that differ only there agree.
  EXPECT_EQ(state_identity("/nonexistent/\xff"), state_identity("/nonexistent/\xfe"));
}

TEST(RunnerIdentity, DaemonIdentifierMixesClockAndProcess) {
  // With the other input at zero, each part shows alone. The clock gives its low 32 bits,
  // 0x123456789 becoming 23456789; the process id appears with its 16-bit halves exchanged,
  // 0x00010002 becoming 00020001.
  EXPECT_EQ(daemon_identifier(0, 0), "00000000");
  EXPECT_EQ(daemon_identifier(0x1'2345'6789ull, 0), "23456789");
  EXPECT_EQ(daemon_identifier(0, 0x0001'0002u), "00020001");
  // Same millisecond, different processes.
  EXPECT_NE(daemon_identifier(1'700'000'000'123ull, 4242), daemon_identifier(1'700'000'000'123ull, 4243));
  // The run id joins state identity, daemon id and job id with dashes. Its suffix is a "b" and
  // eight hex digits, short enough to append to a volume name.
  EXPECT_EQ(run_identifier("0f3a9c1b2d4e5f60", "1a2b3c4d", 17), "0f3a9c1b2d4e5f60-1a2b3c4d-17");
  std::string suffix = run_suffix("0f3a9c1b2d4e5f60-1a2b3c4d-17");
  ASSERT_EQ(suffix.size(), 9u);
  EXPECT_EQ(suffix[0], 'b');
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef", 1), std::string::npos);
}

// CPUs are multiplied by 1e9 and rounded to the nearest whole number: 0.0000000015 is 1.5 and
// becomes 2. Zero, negative values and NaN all mean no limit. 1e30 must stop at the largest value,
// since converting an out-of-range double to an integer is undefined.
TEST(RunnerIdentity, NanoCpusRoundsAndTreatsNoLimitAsZero) {
  struct Case {
    double cpus;
    std::int64_t nano;
  } cases[] = {
      {1.5, 1'500'000'000},
      {0.0000000015, 2},
      {0.0, 0},
      {-2.0, 0},
      {std::nan(""), 0},
      {1e30, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(nano_cpus_for(c.cpus), c.nano) << c.cpus;
}

// ---- the ledger file --------------------------------------------------------

TEST(RunnerLedger, RecordsAreWrittenInFileOrderWithNullsAndEndAsEmptyArray) {
  Fixture f;
  auto runners = f.ledger(capacity(1.5, std::nullopt));
  // begin() both records the run as live and writes the ledger, so the file can be read straight
  // after it.
  vorn_service::runners::Run run = runners->begin(7, "/ws", "main", "build", std::nullopt);
  EXPECT_EQ(run.record.run, runners->run_id(7));
  EXPECT_EQ(run.record.nano_cpus, 1'500'000'000);
  EXPECT_GT(run.record.started_ms, 0u);

  std::string text = read_file(runners->ledger_path());
  // The whole text is compared, which fixes key order, indentation and the explicit nulls. The
  // doubled braces are fmt's way of writing single ones.
  auto expected = fmt::format(
      "[\n  {{\n    \"job_id\": 7,\n    \"run\": \"{}\",\n    \"workspace\": \"/ws\",\n    \"stack\": \"main\",\n"
      "    \"task\": \"build\",\n    \"slot\": null,\n    \"nano_cpus\": 1500000000,\n    \"memory\": null,\n"
      "    \"started_ms\": {},\n    \"container\": null,\n    \"proxy_socket\": null,\n    \"caches\": []\n  }}\n]",
      run.record.run, run.record.started_ms);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(mode_of(runners->ledger_path()), 0600u);
  EXPECT_EQ(mode_of(runners->ledger_path().parent_path()), 0700u);

  // The run has no slot, so there is no slot label; the next test covers a run with one.
  auto labels = Runners::labels(run.record);
  std::map<std::string, std::string> want{{"com.brannoc.vorn.daemon", runners->state_identity()},
                                          {"com.brannoc.vorn.job", "7"},
                                          {"com.brannoc.vorn.run", run.record.run}};
  EXPECT_EQ(labels, want);

  // finish() hands back the record it removed. The file stays and holds an empty list, it is not
  // deleted.
  auto finished = runners->finish(7);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->job_id, 7u);
  EXPECT_EQ(read_file(runners->ledger_path()), "[]");
}

TEST(RunnerLedger, UpdateViewsAndActivityFollowTheLiveRun) {
  Fixture f;
  auto runners = f.ledger(capacity(2.0, 1 << 30));
  // Job 3 begins before job 2, so that the ascending order checked below cannot come from the
  // order of the calls.
  vorn_service::runners::Run a = runners->begin(3, "/ws", "s", "t", 1);
  runners->begin(2, "/ws", "s", "u", std::nullopt);
  runners->update(3, RunChange::container("c1"));
  runners->update(3, RunChange::proxy_socket("/p/j3.sock"));
  // An update for a job that is not live changes nothing and adds no record.
  runners->update(99, RunChange::container("nobody"));
  // The activity object returned by begin() is shared with the ledger: what is recorded here shows
  // up in views(). Two requests of 100 and 20 bytes, the first of them a create, give 2 requests,
  // 120 bytes and 1 create.
  a.activity->record_request(100, true);
  a.activity->record_request(20, false);

  auto on_disk = parse_ledger(read_file(runners->ledger_path()));
  ASSERT_TRUE(on_disk) << on_disk.error();
  ASSERT_EQ(on_disk->size(), 2u);
  EXPECT_EQ((*on_disk)[0].job_id, 2u);  // ascending job ids
  EXPECT_EQ((*on_disk)[1].container, "c1");
  EXPECT_EQ((*on_disk)[1].proxy_socket, "/p/j3.sock");
  EXPECT_EQ((*on_disk)[1].memory, 1u << 30);
  EXPECT_EQ(Runners::labels((*on_disk)[1]).at("com.brannoc.vorn.slot"), "1");

  auto views = runners->views();
  ASSERT_EQ(views.size(), 2u);
  const auto& v = views[1];
  // The 12 keys of the file record plus four for live activity: requests, bytes, creates and the
  // time of the last activity.
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(v.at("docker_requests"), 2);
  EXPECT_EQ(v.at("docker_bytes"), 120);
  EXPECT_EQ(v.at("docker_creates"), 1);
  EXPECT_EQ(v.at("container"), "c1");
  EXPECT_TRUE(views[0].at("slot").is_null());
  EXPECT_GE(v.at("last_activity_ms").get<std::uint64_t>(), a.record.started_ms);
  // Keys come out sorted by name.
  EXPECT_EQ(v.begin().key(), "caches");

  // activity() gives a point on the steady clock, while last_activity_ms in the view is compared
  // with the wall-clock start time. A job that is not live gives nothing.
  auto at = runners->activity(3);
  ASSERT_TRUE(at);
  EXPECT_LE(*at, std::chrono::steady_clock::now());
  EXPECT_FALSE(runners->activity(99));
}

// Neither finish() nor update() may touch the disk when the job is unknown; a ledger file that
// does not exist stays absent.
TEST(RunnerLedger, FinishOfUnknownJobWritesNothing) {
  Fixture f;
  auto runners = f.ledger();
  EXPECT_FALSE(runners->finish(5));
  EXPECT_FALSE(fs::exists(runners->ledger_path()));
  runners->update(5, RunChange::container("x"));
  EXPECT_FALSE(fs::exists(runners->ledger_path()));
}

TEST(RunnerLedger, NextDaemonFindsOrphansAndItsSweepLeavesAnEmptyLedger) {
  Fixture f;
  {
    auto first = f.ledger();
    // Neither run is finished, so both records are still in the file when the ledger object goes
    // away.
    first->begin(1, "/ws", "s", "t", 0);
    first->begin(4, "/ws", "s", "t", std::nullopt);
    // The daemon dies with both runs live.
  }
  auto second = f.ledger();
  // Orphans are read from the file the earlier daemon left, so they must be fetched before
  // persist(), which writes this ledger's own live runs, here none, over them.
  auto orphans = second->orphaned_runs();
  ASSERT_EQ(orphans.size(), 2u);
  EXPECT_EQ(orphans[0].job_id, 1u);
  EXPECT_EQ(orphans[1].job_id, 4u);
  second->persist();
  EXPECT_EQ(read_file(second->ledger_path()), "[]");
  EXPECT_TRUE(second->orphaned_runs().empty());

  // Without a ledger file there are no orphans and no error, and persist() makes the runners
  // directory and the file itself.
  Fixture empty;
  auto fresh = empty.ledger();
  EXPECT_TRUE(fresh->orphaned_runs().empty());
  fresh->persist();
  EXPECT_EQ(read_file(fresh->ledger_path()), "[]");
}

TEST(RunnerLedger, ReadingAcceptsTheLenientFormsAndRefusesTheRest) {
  const std::string full =
      R"({"job_id":1,"run":"r","workspace":"w","stack":"s","task":"t","slot":2,"nano_cpus":-5,)"
      R"("memory":null,"started_ms":9,"container":"c","proxy_socket":null,"caches":["v"]})";
  // Leaves out slot, memory, container and proxy_socket, which may be absent, gives the keys in
  // another order and adds an unknown one. `caches` has to be there.
  const std::string minimal =
      R"({"caches":[],"started_ms":9,"nano_cpus":0,"task":"t","stack":"s","workspace":"w","run":"r","job_id":1,)"
      R"("extra":{"x":1}})";
  struct Case {
    std::string text;
    // A record may also be an array that gives the fields by position; it then needs all twelve.
    // Refused are a missing `caches`, a repeated key at any depth, a negative job id, and text
    // that is cut short or is not a list. Dropping the last two braces of `minimal` lets a second
    // "x" be put into its nested object.
    bool ok;
  } cases[] = {
      {"[]", true},
      {"[" + full + "]", true},
      {"[" + minimal + "]", true},
      {R"([[1,"r","w","s","t",null,0,null,9,null,null,[]]])", true},
      {R"([{"run":"r","workspace":"w","stack":"s","task":"t","nano_cpus":0,"started_ms":9,"job_id":1}])", false},
      {R"([{"job_id":1,"job_id":2,"run":"r","workspace":"w","stack":"s","task":"t","nano_cpus":0,"started_ms":9,)"
       R"("caches":[]}])",
       false},
      {"[" + minimal.substr(0, minimal.size() - 2) + R"(,"x":2}})", false},  // a nested object repeats a key
      {R"([[1,"r","w","s","t",null,0,null,9,null,null]])", false},
      {R"([{"job_id":-1,"run":"r","workspace":"w","stack":"s","task":"t","nano_cpus":0,"started_ms":9,"caches":[]}])",
       false},
      {R"({"job_id":1})", false},
      {"[", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ledger(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
  }
  // The repeated key is reported although both values agree and although other required fields are
  // missing as well.
  EXPECT_EQ(parse_ledger(R"([{"job_id":1,"job_id":1}])").error(), "a key is given twice");
  auto minimal_record = parse_ledger("[" + minimal + "]");
  ASSERT_TRUE(minimal_record);
  EXPECT_FALSE((*minimal_record)[0].container);
  EXPECT_FALSE((*minimal_record)[0].proxy_socket);
  EXPECT_FALSE((*minimal_record)[0].slot);
  // Reads, writes and reads again: the negative nano_cpus must come through unchanged, as reading
  // does not correct it to zero.
  auto round = parse_ledger(ledger_text(*parse_ledger("[" + full + "]")));
  ASSERT_TRUE(round);
  EXPECT_EQ((*round)[0].nano_cpus, -5);
  EXPECT_EQ((*round)[0].caches, std::vector<std::string>{"v"});

  // A file whose one record lacks "caches" gives no orphans at all.
  Fixture f;
  fs::create_directories(f.state / "runners");
  // The first record is valid, the second is not. The file is taken as a whole, so even the valid
  // run is not reported as an orphan.
  write_file(f.state / "runners" / "active.json",
             "[" + full + R"(,{"job_id":2,"run":"r","workspace":"w","stack":"s","task":"t","nano_cpus":0,"started_ms":9}])");
  EXPECT_TRUE(f.ledger()->orphaned_runs().empty());
}

TEST(RunnerLedger, WriteFailureIsReportedAndLinksAreNotFollowed) {
  Fixture f;
  // The temporary name is a link to a file elsewhere: the write must not go
  // through it.
  fs::create_directories(f.state / "runners");
  // The directory has the private mode the ledger uses, so the planted link is the one thing out
  // of order.
  fs::permissions(f.state / "runners", fs::perms::owner_all);
  write_file(f.dir / "victim", "keep");
  fs::create_symlink(f.dir / "victim", f.state / "runners" / "active.json.tmp");
  auto runners = f.ledger();
  ::testing::internal::CaptureStderr();
  // The failed write shows on stderr and nowhere else: begin() still returns and the run stays
  // live.
  runners->begin(1, "/ws", "s", "t", std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("vorn runners: ledger write failed: "));
  EXPECT_EQ(read_file(f.dir / "victim"), "keep");
  // The live run is unaffected.
  EXPECT_EQ(runners->views().size(), 1u);

  Fixture g;
  // A plain file at the directory's path means the ledger directory cannot be made. persist() must
  // report that in the same way and not throw.
  write_file(g.state / "runners", "a file where the directory should be");
  auto blocked = g.ledger();
  ::testing::internal::CaptureStderr();
  blocked->persist();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("vorn runners: ledger write failed: "));
}

// ---- caches ------------------------------------------------------------------

CacheRule exclusive(std::string name, std::uint64_t replicas) {
  // The base rule of these tests: a machine-wide exclusive cache standing in for the volume "vol".
  // Tests change single fields of it to get shared, mounted or workspace-scoped rules.
  CacheRule r;
  r.name = std::move(name);
  r.volume = "vol";
  r.replicas = replicas;
  r.mode = CacheMode::Exclusive;
  r.scope = CacheScope::Machine;
  return r;
}

TEST(RunnerCaches, ExclusiveReplicasGoToOneJobEachThenCold) {
  Fixture f;
  auto runners = f.ledger();
  for (std::uint64_t job : {1, 2, 3}) runners->begin(job, "/ws", "s", "t", std::nullopt);
  // Two replicas for three jobs: the third has to do without one.
  CacheRule rule = exclusive("tools", 2);

  // Replicas are tried from 0 upwards, and a lease is held until its job finishes. Job 3 finds
  // both taken and gets a private volume, whose name carries "x", the job id and the daemon id so
  // that no other run shares it.
  auto a = runners->lease_cache(1, rule, "m");
  auto b = runners->lease_cache(2, rule, "m");
  auto c = runners->lease_cache(3, rule, "m");
  // The nested choice reads error() of the first lease that failed, as a lease that succeeded has
  // none to read.
  ASSERT_TRUE(a && b && c) << (a ? b ? c.error().text() : b.error().text() : a.error().text());
  EXPECT_EQ(a->volume, "vorn-cache-m-tools-0");
  EXPECT_FALSE(a->private_volume);
  EXPECT_EQ(b->volume, "vorn-cache-m-tools-1");
  EXPECT_EQ(c->volume, fmt::format("vorn-cache-m-tools-x3-{}", runners->daemon_id()));
  EXPECT_TRUE(c->private_volume);

  // A repeated lease gives the same replica back.
  auto again = runners->lease_cache(1, rule, "m");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->volume, "vorn-cache-m-tools-0");

  // The leases are recorded in the ledger, each once.
  auto on_disk = parse_ledger(read_file(runners->ledger_path()));
  ASSERT_TRUE(on_disk);
  // Job 1 leased twice, yet its volume is listed once.
  EXPECT_EQ((*on_disk)[0].caches, std::vector<std::string>{"vorn-cache-m-tools-0"});

  // The lock files lie in the per-user directory and not in the state directory, so daemons with
  // different state directories contend for the same replicas.
  const fs::path user = user_tmp_dir(f.tmp);
  EXPECT_EQ(runners->cache_lock_dir(), user / "cache-locks");
  EXPECT_EQ(mode_of(user), 0700u);
  EXPECT_EQ(mode_of(user / "cache-locks"), 0700u);
  EXPECT_EQ(mode_of(user / "cache-locks" / "vorn-cache-m-tools-0.lock"), 0600u);

  // Finishing job 1 frees its replica for the next lease.
  runners->finish(1);
  runners->begin(4, "/ws", "s", "t", std::nullopt);
  // Job 2 still holds replica 1, so replica 0 can be free only through finish(1).
  auto d = runners->lease_cache(4, rule, "m");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->volume, "vorn-cache-m-tools-0");
}

TEST(RunnerCaches, ZeroReplicasIsOneAndSharedTakesNoLock) {
  Fixture f;
  auto runners = f.ledger();
  // Zero replicas would leave nothing to lease; it is treated as one, which is replica 0.
  auto one = runners->lease_cache(1, exclusive("z", 0), "m");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->volume, "vorn-cache-m-z-0");
  // A lease for a job without a run writes no ledger.
  EXPECT_FALSE(fs::exists(runners->ledger_path()));

  // A shared cache is one volume for all jobs: its name has no replica number, the replica count
  // of 3 plays no part, and both jobs get the same volume.
  CacheRule shared = exclusive("s", 3);
  shared.mode = CacheMode::Shared;
  auto x = runners->lease_cache(1, shared, "repokey");
  auto y = runners->lease_cache(2, shared, "repokey");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->volume, "vorn-cache-repokey-s");
  EXPECT_EQ(y->volume, "vorn-cache-repokey-s");
  EXPECT_FALSE(fs::exists(runners->cache_lock_dir() / "vorn-cache-repokey-s.lock"));

  // A scope key that would leave the lock directory is refused.
  auto bad = runners->lease_cache(1, exclusive("z", 1), "../x");
  // The scope key becomes part of a lock file's name, so "../x" would name a path elsewhere. It is
  // an input error, not a reason for a cold volume.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidInput);
}

TEST(RunnerCaches, AnotherProcessHoldingTheReplicaGivesAColdVolume) {
  Fixture f;
  CacheRule rule = exclusive("shared-tools", 1);
  // One pipe for each direction: the child reports its lease through `to_parent` and waits on
  // `to_child` until it may end.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // The fork comes before the parent makes its ledger, so the child inherits no lock descriptors
  // from it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another daemon of the same user: lease the only replica, report, hold
    // it until told to end.
    auto other = Runners::create(f.dir / "other-state", capacity(), RunnersOptions{f.tmp, nullptr});
    // The state directory differs but the temporary base is the same, so both processes meet at
    // the same lock file.
    auto lease = other->lease_cache(1, rule, "m");
    char ok = lease && lease->volume == "vorn-cache-m-shared-tools-0" ? 'y' : 'n';
    (void)!::write(to_parent[1], &ok, 1);
    // The child blocks here with the lease held. It then leaves through _exit, which runs no
    // destructors: its copy of the fixture does not delete the parent's directory, and the lock is
    // released by the process ending, as after a crash.
    char go;
    (void)!::read(to_child[0], &go, 1);
    ::_exit(0);
  }
  char ok = 0;
  // Blocks until the child has its lease. Without this wait the parent might take the replica
  // first.
  ASSERT_EQ(::read(to_parent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  auto runners = f.ledger();
  auto cold = runners->lease_cache(9, rule, "m");
  ASSERT_TRUE(cold) << cold.error().text();
  EXPECT_TRUE(cold->private_volume);
  EXPECT_EQ(cold->volume, fmt::format("vorn-cache-m-shared-tools-x9-{}", runners->daemon_id()));

  char go = 'g';
  ASSERT_EQ(::write(to_child[1], &go, 1), 1);
  int status = 0;
  // The child must be gone before the next lease, because its lock lasts as long as the process
  // does.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The other process ended, which released its lock.
  auto warm = runners->lease_cache(10, rule, "m");
  ASSERT_TRUE(warm);
  EXPECT_FALSE(warm->private_volume);
  // Job 9's private volume did not take up the replica, so job 10 gets it as soon as the lock is
  // free.
  EXPECT_EQ(warm->volume, "vorn-cache-m-shared-tools-0");
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(RunnerCaches, ForeignOrLinkedUserDirectoryIsRefused) {
  // `plant` puts an unfit entry where the per-user directory belongs, and `found` is the part of
  // the error that says what was met there.
  struct Case {
    const char* what;
    std::function<void(const fs::path& user, const fs::path& root)> plant;
    const char* found;
  } cases[] = {
      {"group-readable", [](const fs::path& u, const fs::path&) { fs::create_directory(u); ::chmod(u.c_str(), 0750); },
       "mode 0750"},
      {"symbolic link",
       [](const fs::path& u, const fs::path& root) {
         // The target is a private directory of the right owner, so the refusal can only be due to
         // the link.
         fs::create_directory(root / "elsewhere");
         ::chmod((root / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(root / "elsewhere", u);
       },
       "a symbolic link"},
      {"regular file", [](const fs::path& u, const fs::path&) { write_file(u, "x"); }, "not a directory"},
      {"other user",
       [](const fs::path& u, const fs::path&) {
         fs::create_directory(u);
         ::chmod(u.c_str(), 0700);
         // Giving a directory away needs root, so the loop below skips this row for other users. A
         // failing ASSERT here returns from the lambda alone.
         ASSERT_EQ(::chown(u.c_str(), 65534, 65534), 0);
       },
       "a directory of user 65534"},
  };
  for (const auto& c : cases) {
    if (std::string(c.what) == "other user" && ::geteuid() != 0) continue;
    // A new fixture for each row, as every row plants its entry at the same place under the
    // temporary base.
    Fixture f;
    fs::path user = user_tmp_dir(f.tmp);
    c.plant(user, f.dir.path());
    auto runners = f.ledger(capacity(1, std::nullopt, true));
    auto lease = runners->lease_cache(1, exclusive("x", 1), "m");
    ASSERT_FALSE(lease) << c.what;
    EXPECT_EQ(lease.error().kind, IoErrorKind::PermissionDenied) << c.what;
    EXPECT_THAT(lease.error().text(), HasSubstr(fmt::format("refusing {}", user.string()))) << c.what;
    EXPECT_THAT(lease.error().text(), HasSubstr(c.found)) << c.what;
    // For the link row, this shows that nothing was created through the link before the refusal.
    EXPECT_FALSE(fs::exists(f.dir / "elsewhere" / "cache-locks")) << c.what;

    // The proxy directory's fallback under the same directory is refused too.
    auto made = ensure_proxy_dir(user / "dp-0123456789abcdef", f.tmp);
    ASSERT_FALSE(made) << c.what;
    EXPECT_THAT(made.error().text(), HasSubstr("refusing")) << c.what;
  }
}

TEST(RunnerCaches, LinkedLockFileIsNotFollowed) {
  Fixture f;
  auto runners = f.ledger();
  ASSERT_TRUE(runners->lease_cache(1, exclusive("a", 1), "m"));  // creates the directories
  write_file(f.dir / "victim", "");
  // Planted at the very name that replica 0 of cache "b" will use for its lock.
  fs::create_symlink(f.dir / "victim", runners->cache_lock_dir() / "vorn-cache-m-b-0.lock");
  auto lease = runners->lease_cache(2, exclusive("b", 1), "m");
  // A lock file that cannot be opened properly is an error. It does not count as a replica in use,
  // which would have given a cold volume.
  ASSERT_FALSE(lease);
  EXPECT_EQ(read_file(f.dir / "victim"), "");
  EXPECT_TRUE(fs::is_symlink(runners->cache_lock_dir() / "vorn-cache-m-b-0.lock"));
}

TEST(RunnerJobVolumes, WithoutDockerNamesPassAndRulesLease) {
  Fixture f;
  auto runners = f.ledger();
  runners->begin(5, "/ws", "s", "t", std::nullopt);
  runners->begin(6, "/ws", "s", "t", std::nullopt);
  CacheRule tool = exclusive("tools", 1);
  // This rule replaces a volume the job names itself, so it takes effect in map_volume("toolvol").
  tool.volume = "toolvol";
  CacheRule mounted = exclusive("npm", 1);
  // Without a volume but with a destination, the rule concerns no name the job uses; its cache
  // comes back from injected_mounts() as a path and a volume. Its workspace scope selects the key
  // "ws1".
  mounted.volume.reset();
  mounted.destination = "/root/.npm";
  mounted.scope = CacheScope::Workspace;
  std::vector<std::string> lines;
  auto first = JobVolumes::create(runners, 5, {tool, mounted}, CacheKeys{"repo1", "ws1"});
  // Job 6 gets the tool rule alone and a callback that collects the lines meant for the job's log.
  auto second = JobVolumes::create(runners, 6, {tool}, CacheKeys{"repo1", "ws1"},
                                   [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(first->run(), runners->run_id(5));

  auto mapped = first->map_volume("toolvol");
  ASSERT_TRUE(mapped);
  // Machine scope uses the fixed key "m", whatever the repository and workspace keys are.
  EXPECT_EQ(*mapped, "vorn-cache-m-tools-0");
  auto mounts = first->injected_mounts();
  ASSERT_TRUE(mounts);
  EXPECT_EQ(*mounts, (std::vector<std::pair<std::string, std::string>>{{"/root/.npm", "vorn-cache-ws1-npm-0"}}));
  // No rule matches "data" and there is no Docker client to ask about it, so the name passes
  // unchanged.
  auto plain = first->map_volume("data");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "data");

  // Job 5 holds the only replica, so job 6 gets a private volume and is told so in exactly one
  // line.
  auto cold = second->map_volume("toolvol");
  ASSERT_TRUE(cold);
  EXPECT_EQ(*cold, fmt::format("vorn-cache-m-tools-x6-{}", runners->daemon_id()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("[vorn] every replica of cache tools is in use by other runs; this run gets a cold "
                                  "private volume {}",
                                  *cold));
  auto no_mounts = second->injected_mounts();
  ASSERT_TRUE(no_mounts);
  EXPECT_TRUE(no_mounts->empty());
}

// ---- proxy directories --------------------------------------------------------

// Another local user can make "/tmp/vorn-<uid>" of any user first, and the
// sticky /tmp keeps its owner from removing it: what a daemon keeps per
// user lies in the user's own cache folder instead. A second user, made for
// the test, finds its old /tmp name planted by yet another user and still
// takes cache leases and makes its proxy directory of a long state path;
// nothing of it lands in /tmp and the planted folder stays as it was.
TEST(RunnerCaches, AFolderAnotherUserPlantedInTmpBlocksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second user for the test needs root";
  if (std::system("command -v useradd >/dev/null && command -v userdel >/dev/null") != 0)
    GTEST_SKIP() << "useradd and userdel are not installed";
  // 24 random bits give the six hex digits, which makes a clash with an existing account unlikely.
  const std::string name = fmt::format("vt80b{:06x}", std::random_device{}() & 0xffffff);
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char home_template[] = "/tmp/vorn-test-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home_template), nullptr);
  const fs::path home = home_template;
  ASSERT_EQ(std::system(fmt::format("useradd -M -d '{}' -s /usr/sbin/nologin -U '{}'", home.string(), name).c_str()), 0);
  // Declared as soon as the account exists, so that a failing ASSERT further down still removes
  // the account and the directories.
  struct Cleanup {
    std::string name;
    fs::path home;
    std::optional<fs::path> planted;
    ~Cleanup() {
      (void)std::system(fmt::format("userdel '{}' 2>/dev/null", name).c_str());
      // The error_code overloads do not throw on file errors, and an exception leaving a
      // destructor would end the process.
      std::error_code ec;
      fs::remove_all(home, ec);
      if (planted) fs::remove_all(*planted, ec);
    }
  } cleanup{name, home, std::nullopt};
  // getpwnam returns storage that later lookups may overwrite, so the two ids are copied out at
  // once.
  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  // The old name of the new user's folder, made by another user first.
  const fs::path planted = fs::path(kSharedTmpBase) / fmt::format("vorn-{}", uid);
  // mkdir fails when the name exists, so the test never takes over a directory it did not make.
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0) << planted << " exists already";
  // Set only after mkdir succeeded; otherwise the cleanup would delete a directory that was there
  // before.
  cleanup.planted = planted;
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);

  const fs::path state = home / "state";
  // The home path has 26 bytes, so this one has 26 + 1 + 60 = 87, and 90 with "/dp". That is past
  // the 58 bytes up to which the proxy directory stays in the state directory.
  const fs::path long_state = home / std::string(60, 's');
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The child gives up its rights for good, while the parent stays root and can clean up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string said;
    // The child collects text for the parent and uses no test assertions, whose results would be
    // lost with its process.
    auto say = [&](std::string text) { said += text + "\n"; };
    // The order matters: once the user id is dropped, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      say("could not become the second user");
    } else {
      std::error_code ec;
      fs::create_directories(state, ec);
      fs::create_directories(long_state, ec);
      // The temporary base is left at its default, because where that default leads is what this
      // test asks; the other tests give a base of their own.
      RunnersOptions options;
      options.docker = std::shared_ptr<const RunnerDocker>(nullptr);
      auto runners = Runners::create(state, capacity(1, std::nullopt, true), options);
      runners->begin(1, "/ws", "s", "t", std::nullopt);
      auto lease = runners->lease_cache(1, exclusive("tools", 1), "m");
      say(lease ? "lease " + lease->volume : "lease failed: " + lease.error().text());
      say("locks " + runners->cache_lock_dir().string());
      const fs::path dir = proxy_dir(long_state);
      auto made = ensure_proxy_dir(dir);
      say(made ? "proxy " + dir.string() : "proxy failed: " + made.error().text());
    }
    (void)!::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buf[4096];
  // The loop ends when no write end is open any more. The parent therefore closes its own end
  // first, or it would wait here forever.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 even when a step failed; such a failure shows in its text, which the
  // checks below compare.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;

  // HOME in the child is still the parent's, so paths under `home` show that the directory is
  // found through the user's account.
  const fs::path own = home / ".cache" / fmt::format("vorn-{}", uid);
  EXPECT_THAT(said, HasSubstr("lease vorn-cache-m-tools-0\n"));
  EXPECT_THAT(said, HasSubstr("locks " + (own / "cache-locks").string() + "\n"));
  EXPECT_THAT(said, HasSubstr("proxy " + (own / ("dp-" + state_identity(long_state))).string() + "\n"));
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The planted folder is as it was, and empty.
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(fs::is_empty(planted));
}

TEST(RunnerProxyDir, MovesUnderTmpAtFiftyNineBytes) {
  fs::path tmp = "/base";
  // One slash and 54 letters make 55 bytes, and "/dp" makes 58, the longest path that stays in the
  // state directory. One letter more moves it under the per-user directory, where the state
  // identity in the name keeps different state directories apart.
  fs::path at58 = "/" + std::string(54, 'a');
  fs::path at59 = "/" + std::string(55, 'a');
  ASSERT_EQ((at58 / "dp").native().size(), 58u);
  ASSERT_EQ((at59 / "dp").native().size(), 59u);
  EXPECT_EQ(proxy_dir(at58, tmp), at58 / "dp");
  EXPECT_EQ(proxy_dir(at59, tmp), user_tmp_dir(tmp) / ("dp-" + state_identity(at59)));
}

// A directory this user may write to that does not lie under /tmp.
std::optional<fs::path> writable_dir_outside_tmp() {
  std::vector<fs::path> candidates{"/var/tmp", "/dev/shm"};
  if (const char* home = std::getenv("HOME"); home && *home) candidates.emplace_back(home);
  for (const auto& c : candidates) {
    std::error_code ec;
    // Links are resolved first, so a candidate that merely points into /tmp is ruled out by the
    // check below.
    const auto real = fs::canonical(c, ec);
    if (ec || !fs::is_directory(real) || ::access(real.c_str(), W_OK | X_OK) != 0) continue;
    // The slash in the prefix matters: a directory such as /tmpdata is not below /tmp.
    if (real == "/tmp" || real.string().starts_with("/tmp/")) continue;
    return real;
  }
  return std::nullopt;
}

TEST(RunnerProxyDir, EnsureMakesDirectoriesPrivate) {
  // Fallback: both the per-user and the dp directory end at 0700.
  Fixture f;
  // Neither directory exists yet; one call has to make both.
  fs::path fallback = user_tmp_dir(f.tmp) / "dp-0123456789abcdef";
  ASSERT_TRUE(ensure_proxy_dir(fallback, f.tmp));
  EXPECT_EQ(mode_of(user_tmp_dir(f.tmp)), 0700u);
  EXPECT_EQ(mode_of(fallback), 0700u);
  ASSERT_TRUE(ensure_proxy_dir(fallback, f.tmp));  // an existing one is no error

  // Inside a state directory under /tmp the state directory gets 0700 too.
  ::chmod(f.state.c_str(), 0755);
  ASSERT_TRUE(ensure_proxy_dir(f.state / "dp", f.tmp));
  EXPECT_EQ(mode_of(f.state / "dp"), 0700u);
  // It was 0755 a moment ago: here ensure_proxy_dir() tightens the parent as well as the directory
  // it was asked for.
  EXPECT_EQ(mode_of(f.state), 0700u);

  // Outside /tmp only the dp directory is changed. The checkout may itself
  // live under /tmp, so the directory comes from a place that never does.
  auto base = writable_dir_outside_tmp();
  if (!base) GTEST_SKIP() << "no writable directory outside /tmp (tried /var/tmp, /dev/shm, HOME)";
  fs::path outside = *base / ("runners-test-" + unique_token());
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  ASSERT_TRUE(ensure_proxy_dir(outside / "dp", f.tmp));
  EXPECT_EQ(mode_of(outside / "dp"), 0700u);
  // The parent keeps its 0755, in contrast to the state directory above.
  EXPECT_EQ(mode_of(outside), 0755u);
  fs::remove_all(outside);
}

TEST(RunnerProxyDir, SocketNamesCarryJobAndTwelveDigitStamp) {
  Fixture f;
  auto off = f.ledger(capacity(1, std::nullopt, false));
  // With the proxy off there is neither a directory nor a socket path, so callers have to check
  // both for a value.
  EXPECT_FALSE(off->proxy_dir());
  EXPECT_FALSE(off->proxy_socket(1));

  auto on = f.ledger(capacity(1, std::nullopt, true));
  ASSERT_TRUE(on->proxy_dir());
  EXPECT_EQ(*on->proxy_dir(), proxy_dir(f.state, f.tmp));
  // The job number appears in decimal and without padding, up to the largest 64-bit value, while
  // the stamp keeps its twelve digits whatever the job.
  for (std::uint64_t job : std::vector<std::uint64_t>{0, 1, 255, 256, std::numeric_limits<std::uint64_t>::max()}) {
    auto socket = on->proxy_socket(job);
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->parent_path(), *on->proxy_dir());
    std::string name = socket->filename().string();
    std::string prefix = fmt::format("j{}-", job);
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    ASSERT_TRUE(name.ends_with(".sock")) << name;
    // What is left between the "j<job>-" prefix and the five characters of ".sock".
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    EXPECT_EQ(stamp.size(), 12u) << name;
    EXPECT_EQ(stamp.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
  auto first = on->proxy_socket(3);
  std::uint64_t t0 = wall_clock_ms();
  // Waits for the next millisecond. Two names for the same job differ by the time they are made,
  // so names from the same millisecond could not be expected to differ.
  while (wall_clock_ms() == t0) {
  }
  EXPECT_NE(on->proxy_socket(3), first);
}

// ---- against the real Docker engine -------------------------------------------

struct DockerCleanup {
  std::vector<std::string> volumes, containers, networks;
  // Containers go first, as the engine does not remove networks or volumes that one still uses.
  // Failures are ignored, so names may be listed before they exist or even if they never do.
  ~DockerCleanup() {
    for (const auto& c : containers) vorn_test::shell("docker rm -f " + c + " >/dev/null 2>&1");
    for (const auto& n : networks) vorn_test::shell("docker network rm " + n + " >/dev/null 2>&1");
    for (const auto& v : volumes) vorn_test::shell("docker volume rm -f " + v + " >/dev/null 2>&1");
  }
};

// Asks Docker directly and not through RunnerDocker, so the labels are checked independently of
// the code under test.
std::string volume_labels(const std::string& name) {
  std::string out;
  vorn_test::shell("docker volume inspect --format '{{json .Labels}}' " + name + " 2>/dev/null", &out);
  return out;
}

TEST(RunnerDocker, CacheLeasesCreateLabelledVolumes) {
  VORN_REQUIRE_DOCKER();
  Fixture f;
  auto runners = f.docker_ledger();
  ASSERT_TRUE(runners);
  // As the scope key it becomes part of the volume names, so the test cannot meet a real cache on
  // the engine.
  std::string key = unique_token();
  CacheRule rule = exclusive("c", 1);
  std::string replica = fmt::format("vorn-cache-{}-c-0", key);
  std::string cold = fmt::format("vorn-cache-{}-c-x2-{}", key, runners->daemon_id());
  // The names are worked out and registered before any lease, so a test that stops early still
  // removes its volumes.
  DockerCleanup cleanup{{replica, cold}, {}, {}};
  runners->begin(1, "/ws", "s", "t", std::nullopt);
  runners->begin(2, "/ws", "s", "t", std::nullopt);

  auto warm = runners->lease_cache(1, rule, key);
  ASSERT_TRUE(warm) << warm.error().text();
  EXPECT_EQ(warm->volume, replica);
  auto labels = nlohmann::json::parse(volume_labels(replica));
  // The whole label set is compared: a replica outlives its run and therefore has no run label.
  // The private volume below has one, which is what run_labelled() filters by.
  EXPECT_EQ(labels, (nlohmann::json{{"com.brannoc.vorn.cache", "c"},
                                    {"com.brannoc.vorn.cache-key", key},
                                    {"com.brannoc.vorn.daemon", runners->state_identity()}}));

  auto private_lease = runners->lease_cache(2, rule, key);
  ASSERT_TRUE(private_lease) << private_lease.error().text();
  EXPECT_EQ(private_lease->volume, cold);
  auto cold_labels = nlohmann::json::parse(volume_labels(cold));
  EXPECT_EQ(cold_labels.at("com.brannoc.vorn.run"), runners->run_id(2));

  // A volume that exists already is leased as it is.
  runners->finish(1);
  runners->begin(3, "/ws", "s", "t", std::nullopt);
  // Job 1 has finished and its volume remains, so this lease finds the volume present and must not
  // fail on it.
  auto reuse = runners->lease_cache(3, rule, key);
  ASSERT_TRUE(reuse) << reuse.error().text();
  EXPECT_EQ(reuse->volume, replica);
}

TEST(RunnerDocker, JobVolumesMapMissingNamesToPrivateRunVolumes) {
  VORN_REQUIRE_DOCKER();
  Fixture f;
  auto runners = f.docker_ledger();
  ASSERT_TRUE(runners);
  runners->begin(8, "/ws", "s", "t", std::nullopt);
  std::string token = unique_token();
  std::string existing = token + "-existing";
  std::string missing = token + "-data";
  std::string suffix = "-" + run_suffix(runners->run_id(8));
  // `missing` is listed without its suffix too, in case the mapping should create the volume under
  // the plain name.
  DockerCleanup cleanup{{existing, missing + suffix, missing}, {}, {}};
  ASSERT_EQ(vorn_test::shell("docker volume create --label vorn-test=runners " + existing + " >/dev/null"), 0);

  auto volumes = JobVolumes::create(runners, 8, {}, CacheKeys{"r", "w"});
  // A volume that is on the engine keeps its name, so the job reaches the real one.
  auto same = volumes->map_volume(existing);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, existing);

  auto mapped = volumes->map_volume(missing);
  ASSERT_TRUE(mapped) << mapped.error().text();
  // The job asked for a volume that does not exist. It gets one of its own, with the run's suffix
  // in the name and the run's labels, and not a new volume under the shared name.
  EXPECT_EQ(*mapped, missing + suffix);
  auto labels = nlohmann::json::parse(volume_labels(missing + suffix));
  EXPECT_EQ(labels, (nlohmann::json{{"com.brannoc.vorn.daemon", runners->state_identity()},
                                    {"com.brannoc.vorn.job", "8"},
                                    {"com.brannoc.vorn.run", runners->run_id(8)}}));
  // Remove it behind the policy's back: the second call answers from its
  // table without asking Docker again.
  ASSERT_EQ(vorn_test::shell("docker volume rm " + missing + suffix + " >/dev/null"), 0);
  auto again = volumes->map_volume(missing);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, missing + suffix);
  // Exit status 1 means the volume is still gone, so the second call did not create it again.
  EXPECT_EQ(vorn_test::shell("docker volume inspect " + missing + suffix + " >/dev/null 2>&1"), 1);

  // Names of caches and of this run pass unchanged, existing or not.
  EXPECT_EQ(volumes->map_volume("vorn-cache-nowhere-x").value(), "vorn-cache-nowhere-x");
  // The run's own suffix marks a name as mapped already; mapping it again would append the suffix
  // twice.
  EXPECT_EQ(volumes->map_volume(token + "-other" + suffix).value(), token + "-other" + suffix);
  // A name that is no Docker name is refused before Docker sees it.
  EXPECT_FALSE(volumes->map_volume("--help"));
}

TEST(RunnerDocker, StrayRunsAreThisStateDirectorysUnfinishedRuns) {
  VORN_REQUIRE_DOCKER();
  Fixture f;
  auto runners = f.docker_ledger();
  ASSERT_TRUE(runners);
  vorn_service::runners::Run live = runners->begin(1, "/ws", "s", "t", std::nullopt);
  std::string token = unique_token();
  // Starts with this state directory's identity but has a daemon part that is not this ledger's,
  // like a run left by an earlier daemon.
  std::string stray = runners->state_identity() + "-" + token + "-5";
  std::string foreign = "ffffffffffffffff-" + token + "-6";
  DockerCleanup cleanup{{token + "-v1", token + "-v2"}, {token + "-c1", token + "-c2"}, {token + "-n1"}};
  auto label = [](std::string_view k, std::string_view v) { return fmt::format(" --label {}={}", k, v); };
  // The labels of the stray run, put on a container, a network and a volume alike.
  std::string mine = label(kRunLabel, stray) + label(kDaemonLabel, runners->state_identity()) +
                     label("vorn-test", "runners");
  // Created but never started, so it is found only if stopped containers are listed too.
  ASSERT_EQ(vorn_test::shell("docker create --name " + token + "-c1" + mine + " " + vorn_test::test_image() +
                             " true >/dev/null"),
            0);
  ASSERT_EQ(vorn_test::shell("docker create --name " + token + "-c2" + label(kRunLabel, foreign) +
                             label(kDaemonLabel, "ffffffffffffffff") + label("vorn-test", "runners") + " " +
                             vorn_test::test_image() + " true >/dev/null"),
            0);
  ASSERT_EQ(vorn_test::shell("docker network create" + mine + " " + token + "-n1 >/dev/null"), 0);
  ASSERT_EQ(vorn_test::shell("docker volume create" + mine + " " + token + "-v1 >/dev/null"), 0);
  // This volume belongs to the live run of this ledger, so it must not be reported although its
  // daemon label matches.
  ASSERT_EQ(vorn_test::shell("docker volume create" + label(kRunLabel, live.record.run) +
                             label(kDaemonLabel, runners->state_identity()) + label("vorn-test", "runners") + " " +
                             token + "-v2 >/dev/null"),
            0);

  auto strays = runners->stray_runs();
  ASSERT_TRUE(strays) << strays.error().text();
  // Three objects carry the stray run's label and the result names the run once. The foreign run
  // and the live run are both left out.
  EXPECT_EQ(*strays, std::set<std::string>{stray});

  // Without a client there is nothing to find.
  EXPECT_TRUE(f.ledger(capacity(), nullptr)->stray_runs()->empty());
}

TEST(RunnerDocker, UnreachableEngineGivesErrorsNeverMissing) {
  Fixture f;
  // No socket exists at this path, so every command runs and fails. Each failure must stay an
  // error: read as "no such volume", it would lead to volumes being created or strays being
  // overlooked.
  auto gone = cli_runner_docker("/nonexistent");
  auto exists = gone->volume_exists("anything");
  ASSERT_FALSE(exists);
  auto runners = f.ledger(capacity(), gone);
  runners->begin(1, "/ws", "s", "t", std::nullopt);
  auto lease = runners->lease_cache(1, exclusive("u", 1), "m");
  // The replica's lock is free, yet the lease fails because the volume can be neither found nor
  // created.
  ASSERT_FALSE(lease);
  auto strays = runners->stray_runs();
  ASSERT_FALSE(strays);
  // Containers are listed first, so their listing is the one that reports the failure.
  EXPECT_THAT(strays.error().text(), HasSubstr("list containers"));
  auto volumes = JobVolumes::create(runners, 1, {}, CacheKeys{});
  EXPECT_FALSE(volumes->map_volume("data"));
}

}  // namespace
