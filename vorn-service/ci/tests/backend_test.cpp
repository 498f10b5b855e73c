// The backend's command layer and host operations against the real Docker
// engine, with a running busybox container standing in for an engine where
// files are staged; the parsing of docker info through a stand-in program
// that prints what a Docker host would.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "vorn_service/ci/backend.hpp"

namespace {

using namespace engine_test;
namespace eng = vorn_service::ci::engine;
using vorn_engine::DockerEngine;

// Gives the tests two kinds of backend: one on the real Docker for lifecycles, and one with canned
// answers for parsing and error wording that a real host would not produce on demand.
class CiBackend : public DockerRuntimeTest {
 protected:
  // A backend whose "docker" is sh printing `out` and exiting with `status`.
  static eng::DockerActBackend printing(std::string out, int status = 0) {
    // The text travels in the environment, not in the script, so it needs no shell quoting, and
    // printf with '%s' adds no newline. Arguments the backend appends become the script's
    // positional parameters, which it ignores.
    return eng::DockerActBackend(
        DockerEngine::from_parts("sh", {"-c", "printf '%s' \"$OUT\"; exit " + std::to_string(status)})
            .env("OUT", std::move(out)));
  }
  eng::DockerActBackend docker{DockerEngine::docker()};
};

TEST_F(CiBackend, CheckedRunAndVolumeProbe) {
  auto missing = kTestPrefix + "-none";
  // The first argument is only the wording for errors; the list is what Docker runs. Just the
  // prefix is compared, since the rest is Docker's own message.
  auto failed = run(docker.checked("cache volume remove", {"volume", "rm", missing}, std::chrono::seconds(60)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cache volume remove failed: ")) << failed.error();
  // A command that fails silently still gets the full prefix, with nothing after the colon and
  // space.
  EXPECT_EQ(run(printing("", 1).checked("quiet", {}, std::chrono::seconds(5))).error(), "quiet failed: ");
  // Output is trimmed at both ends: two leading spaces and the newline go, leaving "id".
  EXPECT_EQ(*run(printing("  id\n").checked("x", {}, std::chrono::seconds(5))), "id");
  // An absent volume is a successful answer of false. The program that cannot start, below, yields
  // no answer at all, so there the result itself is tested.
  EXPECT_EQ(run(docker.volume_exists(missing)), false);
  eng::DockerActBackend absent(DockerEngine::from_parts("/nonexistent/docker", {}));
  EXPECT_FALSE(run(absent.volume_exists(missing)));
}

TEST_F(CiBackend, CacheVolumeLifecycle) {
  const std::string name = kTestPrefix + "-cache";
  auto volume = eng::CacheVolume::machine(kRegistryId, 1700000000);
  ASSERT_TRUE(volume);
  // The machine's volume is renamed before anything is created, so the test works on a volume of
  // its own.
  volume->name = name;
  volume->labels["com.brannoc.vorn.test"] = kTestPrefix;
  // The mount follows the current name, so renaming after construction is enough.
  EXPECT_EQ(volume->mount(), (vr::ActEngineCacheVolume{name, "/vorn/cache"}));
  ASSERT_TRUE(run(docker.ensure_cache(*volume)));
  auto inspected = run(ae::create::docker_control(DockerEngine::docker(), {"volume", "inspect", name}));
  ASSERT_TRUE(inspected);
  EXPECT_TRUE(ae::cache::verify_cache_volume(*inspected, volume->mount())) << *inspected;
  // An existing volume is taken as it is, even with other labels.
  auto changed = *volume;
  changed.labels["com.brannoc.vorn.stack"] = "other";
  ASSERT_TRUE(run(docker.ensure_cache(changed)));
  // The whole inspection text is compared, labels included, so an existing volume that was
  // relabelled would show up here.
  EXPECT_EQ(*run(ae::create::docker_control(DockerEngine::docker(), {"volume", "inspect", name})), *inspected);
  ASSERT_TRUE(run(docker.remove_cache(name)));
  EXPECT_EQ(run(docker.volume_exists(name)), false);
  // Removing a volume that is already gone succeeds, unlike the plain "volume rm" through checked,
  // which fails.
  EXPECT_TRUE(run(docker.remove_cache(name)));
  auto size = run(docker.cache_bytes(name));
  ASSERT_TRUE(size);
  // Two levels of answer: the outer result says the question was settled, the empty inner value
  // says there is no volume to measure. An unacceptable name fails at the outer level instead.
  EXPECT_FALSE(*size);
  EXPECT_FALSE(run(docker.cache_bytes("bad,name")));
}

// A build that carries no engine image measures the cache by the engine's
// own count; what mounts the volume, in any state, is listed as its users.
TEST_F(CiBackend, TheEnginesCountOfTheCacheAndItsUsers) {
  const std::string name = kTestPrefix + "-counted-cache";
  auto missing = run(docker.engine_counted_bytes(name));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing) << "no such volume";
  // The writing container runs with --rm, so it is gone before the users are asked for; a leftover
  // one would make that list non-empty.
  ASSERT_EQ(vorn_test::shell("docker volume create --label " + kTestLabel + " " + name +
                             " >/dev/null && docker run --rm --network none -v " + name + ":/c " +
                             vorn_test::test_image() + " sh -c 'head -c 12345 /dev/zero > /c/blob'"),
            0);
  auto counted = run(docker.engine_counted_bytes(name));
  ASSERT_TRUE(counted) << counted.error();
  // The count is of bytes in files, not of disk blocks: rounded up to 4096-byte blocks, 12345
  // would read 16384.
  EXPECT_EQ(*counted, std::optional<std::uint64_t>(12345));

  auto none = run(docker.cache_users(name));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  const std::string user = kTestPrefix + "-counted-cache-user";
  // Created but never started, so a listing of running containers alone would miss it.
  ASSERT_EQ(vorn_test::shell("docker container create --label " + kTestLabel + " --name " + user +
                             " --network none -v " + name + ":/c " + vorn_test::test_image() + " true >/dev/null"),
            0);
  auto users = run(docker.cache_users(name));
  ASSERT_TRUE(users) << users.error();
  // Users are reported by container name, without Docker's leading slash and not by id.
  EXPECT_EQ(*users, std::vector<std::string>{user});
  EXPECT_FALSE(run(docker.cache_users("bad,name")));
  // The container goes first, because Docker refuses to remove a volume that even a stopped
  // container still refers to.
  ASSERT_EQ(vorn_test::shell("docker container rm " + user + " >/dev/null && docker volume rm " + name + " >/dev/null"),
            0);
}

TEST_F(CiBackend, HostResourcesOfTheRealHost) {
  auto host = run(docker.host_resources());
  ASSERT_TRUE(host) << host.error();
  EXPECT_GT(host->memory_total, 0u);
  EXPECT_GT(host->cpus, 0u);
  // Only relations that hold on any host are checked, as the actual figures vary.
  EXPECT_LE(host->memory_available, host->memory_total);
}

TEST_F(CiBackend, DockerInfoParsing) {
  std::ifstream in("/proc/meminfo");
  std::stringstream s;
  s << in.rdbuf();
  auto local = vorn_service::ci::limits::Meminfo::parse(s.str());
  ASSERT_TRUE(local);
  // Reporting this machine's own total makes the backend treat Docker as local and consult local
  // memory and disk. Any other total means Docker runs elsewhere.
  const std::string total = std::to_string(local->total_bytes);
  // The data root contains a space, and the line is still accepted: the path is not cut into
  // further fields.
  auto same = run(printing(total + " 8 /var/lib/my docker").host_resources());
  ASSERT_TRUE(same) << same.error();
  // The report is read again by the backend: available memory moves.
  EXPECT_LE(same->memory_available, local->total_bytes);
  // A running machine has some memory in use, so a strictly smaller figure shows it was read from
  // the host and not copied from the total.
  EXPECT_LT(same->memory_available, local->total_bytes);
  EXPECT_FALSE(same->disk_free);  // no such data root: no free space
  auto tmp = run(printing(total + " 8 /tmp").host_resources());
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(tmp->disk_free);
  // 1024 bytes is not this machine's total, so available memory falls back to the reported total,
  // and /tmp is not measured although it exists here.
  auto other = run(printing("1024 8 /tmp").host_resources());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->memory_available, 1024u);
  EXPECT_FALSE(other->disk_free);
  // The data root may be left out, which only costs the disk figure; the CPU count may not, as the
  // "1024" case below shows.
  auto no_root = run(printing(total + " 2").host_resources());
  ASSERT_TRUE(no_root);
  EXPECT_FALSE(no_root->disk_free);
  EXPECT_EQ(no_root->cpus, 2u);
  struct Case {
    std::string out;
    std::string error;
  };
  // A bad number is quoted alone, while a line of the wrong shape or with a zero total is quoted
  // whole. A data root must be an absolute path.
  const Case cases[] = {
      {"0 8 /x", "docker info reports an empty host: \"0 8 /x\""},
      {"x 8 /x", "docker info MemTotal is not a byte count: \"x\""},
      {"1 -2 /x", "docker info NCPU is not a count: \"-2\""},
      {"1024", "unexpected docker info: \"1024\""},
      {"1 2 relative", "unexpected docker info: \"1 2 relative\""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(printing(c.out).host_resources()).error(), c.error) << c.out;
}

TEST(CiMeminfo, Parse) {
  using vorn_service::ci::limits::Meminfo;
  // Figures are in units of 1024 bytes: 16384000 kB becomes 16777216000.
  EXPECT_EQ(Meminfo::parse("MemTotal:       16384000 kB\nMemAvailable: 1 kB\n"), (Meminfo{16777216000ULL, 1024}));
  // Lines with another unit spelling, no colon or a negative number are passed over, so the total
  // comes from the fourth line, 8 kB or 8192 bytes. A carriage return, a plus sign and a missing
  // last newline are tolerated.
  EXPECT_EQ(Meminfo::parse("MemTotal: 5 KB\nMemTotal 6 kB\nMemTotal: -7 kB\nMemTotal: 8 kB\r\nMemAvailable: +2 kB"),
            (Meminfo{8192, 2048}));
  EXPECT_FALSE(Meminfo::parse("MemTotal: 8 kB\n"));
  // 18014398509481984 is 2^54, and times 1024 that is 2^64, one more than 64 bits can hold; the
  // parse fails and does not wrap to zero.
  EXPECT_FALSE(Meminfo::parse("MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\n"));
}

// The engine's df through the command layer: its parsed usage, an answer
// that is no df output, and an engine that never answers.
TEST_F(CiBackend, StorageUsage) {
  const std::string df = "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                         "overlay 67108864 65011712 2097152 97% /var/lib/docker\n";
  auto usage = run(printing(df).storage_usage("vorn-act-x"));
  ASSERT_TRUE(usage) << usage.error();
  // df counts blocks of 1024 bytes, so 2097152 available blocks become 2147483648 bytes.
  EXPECT_EQ(*usage, (vorn_service::ci::storage::StorageUsage{68719476736ULL, 66571993088ULL, 2147483648ULL}));
  EXPECT_EQ(run(printing("no df here").storage_usage("vorn-act-x")).error(), "unexpected df output: \"no df here\"");
  EXPECT_EQ(run(printing("", 1).storage_usage("vorn-act-x")).error(), "storage usage failed: ");
  // The df text is the valid one from above, so the refusal comes from the name, whose leading
  // dash would read as an option.
  EXPECT_FALSE(run(printing(df).storage_usage("-x")));
  // With exec, sleep replaces the shell and is itself the process the backend started, so ending
  // that process leaves no sleeper behind.
  const eng::DockerActBackend hung(DockerEngine::from_parts("sh", {"-c", "exec sleep 60"}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(hung.storage_usage("vorn-act-x")));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows the call really waited for its time limit; the upper one, well short of
  // the 60-second sleep, shows that the limit ended it.
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LT(waited, std::chrono::seconds(30));
}

class CiStaging : public CiBackend {
 protected:
  void SetUp() override {
    CiBackend::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the
    // container would be started anyway.
    if (IsSkipped()) return;
    engine = kTestPrefix + "-stage";
    ASSERT_EQ(start_box(engine), 0);
    // The shell redirection used in the streaming test cannot create missing directories, so they
    // are made first.
    ASSERT_EQ(vorn_test::shell("docker exec " + engine + " mkdir -p /var/lib/docker/vorn-ci/src"), 0);
  }
  std::string engine;
  vorn_test::TempDir dir;
};

TEST_F(CiStaging, StreamInAndCopyTree) {
  auto src = dir.path() / "source";
  std::filesystem::create_directories(src / "sub");
  std::ofstream(src / "a.txt") << "alpha";
  std::ofstream(src / "sub" / "b.txt") << "beta";
  ASSERT_TRUE(run(docker.copy_tree(engine, "src", src)));
  // The tree travels as an archive written beside the source, which must be gone after a
  // successful copy.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "source.engine.tar"));
  EXPECT_EQ(sh_out("docker exec " + engine + " cat /var/lib/docker/vorn-ci/src/a.txt /var/lib/docker/vorn-ci/src/sub/b.txt"),
            "alphabeta");

  auto event = dir.path() / "event.json";
  std::ofstream(event) << "{\"x\":1}";
  // The local file becomes the standard input of a shell command inside the container, so the
  // redirection writes there and not on the host.
  ASSERT_TRUE(run(docker.stream_in(engine, "event copy", event, "cat > /var/lib/docker/vorn-ci/event.json")));
  EXPECT_EQ(sh_out("docker exec " + engine + " cat /var/lib/docker/vorn-ci/event.json"), "{\"x\":1}");

  // The error carries the command's trimmed stderr but not its exit status.
  EXPECT_EQ(run(docker.stream_in(engine, "event copy", event, "echo nope >&2; exit 3")).error(),
            "event copy failed: nope");
  // A local file that cannot be opened gives "event copy: ", without "failed", which tells it
  // apart from a command that ran and failed.
  auto missing = run(docker.stream_in(engine, "event copy", dir.path() / "none", "cat"));
  EXPECT_TRUE(missing.error().starts_with("event copy: ")) << missing.error();
  auto bad_tar = run(docker.copy_tree(engine, "overlay", dir.path() / "absent.d"));
  EXPECT_TRUE(bad_tar.error().starts_with("overlay archive failed: ")) << bad_tar.error();
  // A failed archive leaves no partial file behind either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.engine.tar"));
  EXPECT_EQ(eng::DockerActBackend::archive_path("/r/source"), "/r/source.engine.tar");
  // A last extension is replaced, not extended, so "source" and "source.d" in one directory share
  // an archive path.
  EXPECT_EQ(eng::DockerActBackend::archive_path("/r/source.d"), "/r/source.engine.tar");
}

}  // namespace

namespace {

// The pinned engine image on the host: an inspection that finds it pulls
// nothing, one that does not pulls it by its reference, a refused pull is
// the pull's failure, and a `docker` that cannot start fails without a
// pull. The `docker` is a script that logs its arguments and answers as
// the case says.
TEST(CiEngineImagePresence, PullsOnlyWhenTheInspectionDoesNotFindIt) {
  // The test needs no Docker, so it drives the calls on a runtime of its own.
  auto built = hae::RuntimeBuilder::current_thread().enable_drivers().build();
  ASSERT_TRUE(built);
  vorn_test::TempDir dir;
  const auto log = dir.path() / "calls";
  auto reference = eng::pinned_engine_reference();
  ASSERT_TRUE(reference) << reference.error();
  struct Case {
    const char* what;
    int inspect_status;
    int pull_status;
    std::string program;  // empty: the logging script
    std::string calls;
    std::optional<std::string> error;
  };
  const std::string inspect = "image inspect --format {{.Id}} " + *reference + "\n";
  const std::string pull = "pull -q " + *reference + "\n";
  const Case cases[] = {
      {"present", 0, 0, "", inspect, std::nullopt},
      {"absent, pulled", 1, 0, "", inspect + pull, std::nullopt},
      {"absent, pull refused", 1, 1, "", inspect + pull, std::string("engine image pull failed: pull denied")},
      {"no docker program", 0, 0, "/nonexistent/docker", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script appends to the log, so calls from the previous case would otherwise be counted
    // again.
    std::filesystem::remove(log);
    const std::string script = "echo \"$*\" >>" + log.string() +
                               "; case \"$1\" in image) exit $INSPECT ;; pull) echo 'pull denied' >&2; exit $PULL ;; "
                               "esac; exit 99";
    // The extra "docker" argument fills $0, so the backend's own arguments start at $1, where the
    // script looks for "image" or "pull".
    auto docker = c.program.empty()
                      ? DockerEngine::from_parts("sh", {"-c", script, "docker"})
                            .env("INSPECT", std::to_string(c.inspect_status))
                            .env("PULL", std::to_string(c.pull_status))
                      : DockerEngine::from_parts(c.program, {});
    const eng::DockerActBackend backend(std::move(docker));
    auto ensured = built->block_on(backend.ensure_engine_image());
    if (!c.program.empty()) {
      EXPECT_FALSE(ensured);
    } else if (c.error) {
      ASSERT_FALSE(ensured);
      EXPECT_EQ(ensured.error(), *c.error);
    } else {
      EXPECT_TRUE(ensured) << ensured.error();
    }
    // A log that was never created counts as no calls. Comparing the whole text checks the order
    // and number of commands as well as their arguments.
    EXPECT_EQ(std::filesystem::exists(log) ? vorn_test::read_file(log) : std::string(), c.calls);
  }
}

}  // namespace
