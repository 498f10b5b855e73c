/*
 * Exercises the registry against real files in temporary directories: creating, opening, locking,
 * recovery after a kill, schema validation and error text. The common pattern is to build a good
 * database with the fixture, close it, damage or replace something, and check what the next open
 * reports. Closing comes first because a second writer is refused while one is open. Where a test
 * needs another process or a kill, it forks, and pipes or exit codes tell the parent how far the
 * child got. The children forked here leave through _exit or a signal, so they do not run the
 * parent's cleanup of the temporary directory.
 */
#include "vorn_registry/registry.hpp"
#include "vorn_registry/writer_lock_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "registry_fixture.hpp"

namespace vr = vorn_registry;
namespace sq = hosket_api::sqlite;
using namespace vorn_registry::testing;

namespace {

std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Retries when a signal interrupts the wait. The result is the raw wait status, so callers must
// decode it with WIFEXITED or WIFSIGNALED before reading an exit code or signal number.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

TEST(RegistryCreate, WritesExactlyTheIdentityRowsAndReopens) {
  vorn_test::TempDir dir;
  const auto path = dir / "registry.sqlite3";
  { auto reg = create(path); }
  auto c = raw(path);
  auto rows = c.query("SELECT key, value FROM meta ORDER BY key", {}, 10, 4096);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(std::get<std::string>((*rows)[0][0]), "registry_id");
  EXPECT_EQ(std::get<std::string>((*rows)[0][1]), kId);
  EXPECT_EQ(std::get<std::string>((*rows)[1][0]), "schema_version");
  EXPECT_EQ(std::get<std::string>((*rows)[1][1]), "5");
  // This open succeeds because the creating handle was dropped with its block; the raw connection
  // c takes no writer lock and may stay open.
  auto reg = vr::Registry::open_writer(path);
  ASSERT_TRUE(reg) << reg.error().display();
  EXPECT_EQ(reg->registry_id().value(), kId);
  EXPECT_TRUE(reg->integrity_check());
  // Only the database and its lock file: no working copy is left behind.
  auto entries = dir_entries(dir.path());
  for (const auto& e : entries) EXPECT_EQ(e.find(".creating-"), std::string::npos) << e;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RegistryCreate, IdentifierFormIsCheckedBeforeTheDiskIsTouched) {
  vorn_test::TempDir dir;
  // Upper case is accepted. Each other case breaks one rule: 35 characters, 37 characters, a
  // hyphen moved one place at the correct length of 36, and g, which is not a hexadecimal digit.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"0B3C6A7E-1F2D-4C5B-9A8E-7D6C5B4A3F21", true},
      {"0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f2", false},
      {"0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f211", false},
      {"0b3c6a7e1-f2d-4c5b-9a8e-7d6c5b4a3f21", false},
      {"0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3g21", false},
  };
  int n = 0;
  for (const auto& k : cases) {
    const auto path = dir / ("r" + std::to_string(n++));
    auto reg = vr::Registry::create_writer(path, k.id);
    EXPECT_EQ(reg.has_value(), k.ok) << k.id;
    if (!k.ok) {
      EXPECT_EQ(reg.error(), vr::Error::bad_row("registry_id")) << k.id;
      // The refusal must come before a file is made, since a leftover file would block the next
      // creation at that path.
      EXPECT_FALSE(std::filesystem::exists(path)) << k.id;
    }
  }
}

TEST(RegistryCreate, ExistingPathFailsAndStaysUntouched) {
  vorn_test::TempDir dir;
  const auto path = dir / "registry.sqlite3";
  std::ofstream(path) << "not mine";
  auto reg = vr::Registry::create_writer(path, kId);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().kind, vr::ErrorKind::Io);
  EXPECT_EQ(reg.error().io->kind, vorn_base::IoErrorKind::AlreadyExists);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not mine");
}

// A first creation that fails half way (here: the disk refuses to grow the
// file) must leave nothing that would refuse every later start.
TEST(RegistryCreate, FailedCreationLeavesNoFileBehind) {
  vorn_test::TempDir dir;
  const auto path = dir / "registry.sqlite3";
  // The size limit applies to a whole process, so it is set in a child; the parent's later
  // creation must run without it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Writes that grow a file past 2048 bytes now fail. With SIGXFSZ ignored they report EFBIG; by
    // default the signal would kill the child before create_writer could clean up.
    struct rlimit lim {2048, 2048};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto reg = vr::Registry::create_writer(path, kId);
    ::_exit(reg ? 0 : 7);
  }
  int status = wait_child(pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 7 means create_writer returned an error. With 0 the limit would not have stopped it, and
  // the checks below would prove nothing.
  ASSERT_EQ(WEXITSTATUS(status), 7) << "the creation should have failed";
  EXPECT_FALSE(std::filesystem::exists(path));
  for (const auto& e : dir_entries(dir.path()))
    EXPECT_EQ(e.find("registry.sqlite3.creating-"), std::string::npos) << e;
  auto again = vr::Registry::create_writer(path, kId);
  ASSERT_TRUE(again) << again.error().display();
}

// A nearly full disk: the creation either publishes a complete registry or
// nothing, and once space is freed the state directory opens or creates.
TEST(RegistryCreate, ANearlyFullDiskPublishesACompleteRegistryOrNothing) {
  if (!vorn_test::private_mounts_available()) GTEST_SKIP() << "no private mount namespace and tmpfs here";
  vorn_test::TempDir dir;
  constexpr std::uint64_t kKiB = 1024;
  // Gives 18 rounds, from 120 to 256 KiB, since 264 would pass the bound. Each round has its own
  // child and its own tmpfs, so it sees no files from the round before.
  for (std::uint64_t free_kib = 120; free_kib <= 260; free_kib += 8) {
    const int status = vorn_test::in_child([&] {
      // The mount exists only in the child's namespace, so the parent's view of dir does not
      // change. The file system holds 2 MiB, and the filler takes all but free_kib of it.
      if (!vorn_test::enter_private_mount_namespace() || !vorn_test::mount_tmpfs(dir.path(), 2048 * kKiB)) return 2;
      const auto path = dir / "registry.sqlite3";
      if (!vorn_test::fill_leaving(dir / "filler", free_kib * kKiB)) return 3;
      { auto first = vr::Registry::create_writer(path, kId); }
      std::filesystem::remove(dir / "filler");
      // The first attempt's result was dropped because both outcomes are allowed. What counts is
      // the next start: an existing path must open, and an absent one must be creatable.
      auto next = std::filesystem::exists(path) ? vr::Registry::open_writer(path) : vr::Registry::create_writer(path, kId);
      if (!next) return 4;
      if (!next->integrity_check() || next->registry_id().value_or("") != kId) return 5;
      for (const auto& e : dir_entries(dir.path()))
        if (e.find(".creating-") != std::string::npos) return 6;
      return 0;
    });
    EXPECT_EQ(status, 0) << free_kib << " KiB free (2: no tmpfs, 3: not filled, 4: the next start failed, "
                         << "5: the registry is not whole, 6: leftovers)";
  }
}

// What killed creations leave is removed; what a live creation, another
// user or another name owns stays.
TEST(RegistryCreate, LeftoversOfKilledCreationsAreSweptAndOnlyThose) {
  vorn_test::TempDir dir;
  const auto path = dir / "registry.sqlite3";
  auto make = [&](const std::string& name) {
    std::ofstream(dir / name) << "x";
    return dir / name;
  };
  // The pattern is a dot, the database name, .creating- and six characters, with an optional
  // SQLite suffix. Zz99Yy-shm has no main file beside it and must still go.
  const std::vector<std::string> swept{".registry.sqlite3.creating-Ab12Cd", ".registry.sqlite3.creating-Ab12Cd-wal",
                                       ".registry.sqlite3.creating-Ab12Cd-journal",
                                       ".registry.sqlite3.creating-Zz99Yy-shm"};
  for (const auto& n : swept) make(n);
  // Each name stays for its own reason: Live01 is locked, its -wal belongs to that locked file,
  // toolong7 has eight characters instead of six, and the last carries another database name.
  std::vector<std::string> kept{".registry.sqlite3.creating-Live01", ".registry.sqlite3.creating-Live01-wal",
                                ".registry.sqlite3.creating-toolong7", ".other.sqlite3.creating-Ab12Cd"};
  for (const auto& n : kept) make(n);
  // An flock lasts as long as its open file description, so this descriptor stays open until the
  // sweep has run; closing it earlier would make Live01 look abandoned.
  const int live = ::open((dir / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);  // a creation in progress
  // Nobody also has six characters and no lock, so only its owner saves it from the sweep. The
  // case is left out when other_user gives no user.
  if (auto other = vorn_test::other_user()) {
    ASSERT_EQ(::chown(make(".registry.sqlite3.creating-Nobody").c_str(), *other, *other), 0);
    kept.push_back(".registry.sqlite3.creating-Nobody");
  }

  ASSERT_TRUE(vr::Registry::sweep_abandoned_creations(path));
  ::close(live);
  for (const auto& n : swept) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;

  // Creations killed at any moment: the sweep leaves none of their files.
  vorn_test::TempDir killed;
  // The delay before the kill grows by 250 microseconds a round, from 0 to 4750, so the kills land
  // at different points of the creation or after it.
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto reg = vr::Registry::create_writer(killed / "registry.sqlite3", kId);
      ::_exit(reg ? 0 : 1);
    }
    ::usleep(static_cast<useconds_t>(i * 250));
    ::kill(pid, SIGKILL);
    wait_child(pid);
    // A creation that finished in time has published the database; removing it keeps the next
    // round from failing on an existing path.
    std::filesystem::remove(killed / "registry.sqlite3");
    ASSERT_TRUE(vr::Registry::sweep_abandoned_creations(killed / "registry.sqlite3"));
    for (const auto& e : dir_entries(killed.path())) EXPECT_EQ(e.find(".creating-"), std::string::npos) << e;
  }
}

TEST(RegistryOpen, SecondWriterIsRefusedUntilTheFirstIsDropped) {
  vorn_test::TempDir dir;
  const auto path = dir / "registry.sqlite3";
  {
    auto first = create(path);
    auto second = vr::Registry::open_writer(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), vr::Error::with_path(vr::ErrorKind::WriterAlreadyHeld, path));
    EXPECT_EQ(second.error().display(), "WriterAlreadyHeld(" + vr::quoted(path.string()) + ")");
    // Readers need no lock.
    auto reader = vr::Registry::open_read_only(path);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_FALSE(reader->holds_writer_lock());
  }
  EXPECT_TRUE(vr::Registry::open_writer(path));
}

TEST(RegistryOpen, WriterLockIsExclusiveAcrossProcessesAndKeepsTheCallersPath) {
  vorn_test::TempDir dir;
  { auto reg = create(dir / "registry.sqlite3"); }
  // to_parent carries the child's report that it has the lock; to_child keeps the child, and so
  // the lock, alive until the parent writes to it.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto reg = vr::Registry::open_writer(dir / "registry.sqlite3");
    char c = reg ? 'y' : 'n';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // hold until the parent is done
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // A relative path is reported as the caller wrote it.
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored right after the open,
  // before an assertion can return early.
  std::filesystem::current_path(dir.path());
  auto other = vr::Registry::open_writer("registry.sqlite3");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "WriterAlreadyHeld(\"registry.sqlite3\")");
  (void)!::write(to_child[1], "x", 1);
  wait_child(pid);
  EXPECT_TRUE(vr::Registry::open_writer(dir / "registry.sqlite3"));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST(RegistryOpen, LockOnPathWithoutFileNameFails) {
  // The lock file is named after the database file, as in registry.sqlite3.writer.lock, and the
  // path / has no file name to build on.
  auto lock = vr::acquire_writer_lock("/");
  ASSERT_FALSE(lock);
  ASSERT_EQ(lock.error().kind, vr::ErrorKind::Io);
  EXPECT_EQ(lock.error().io->kind, vorn_base::IoErrorKind::InvalidInput);
  EXPECT_EQ(lock.error().io->message, "registry database has no file name");
}

// The writer lock is read without being taken: held while a writer is
// open (in this process or another), free once it is gone, and a missing
// lock file is free. A writer that opens the registry while another thread
// keeps looking is never refused because of the looks.
TEST(RegistryOpen, WriterLockIsLookedAtWithoutTakingIt) {
  vorn_test::TempDir dir;
  const auto path = dir / "registry.sqlite3";
  { auto reg = create(path); }
  std::filesystem::remove(dir / "registry.sqlite3.writer.lock");
  auto free = vr::writer_lock_held(path);
  ASSERT_TRUE(free) << free.error().display();
  EXPECT_FALSE(*free);
  EXPECT_FALSE(std::filesystem::exists(dir / "registry.sqlite3.writer.lock")) << "the look creates nothing";
  {
    auto writer = vr::Registry::open_writer(path);
    ASSERT_TRUE(writer);
    // Here and in the check after the block, the fallback is the wrong answer, so a look that ends
    // in an error fails the test too.
    EXPECT_EQ(vr::writer_lock_held(path).value_or(false), true);
  }
  EXPECT_EQ(vr::writer_lock_held(path).value_or(true), false);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto writer = vr::Registry::open_writer(path);
    ::pause();
    ::_exit(writer ? 0 : 1);
  }
  bool seen = false;
  // The child sends no message when it has opened the registry, so the parent polls: up to 1000
  // looks, 10 ms apart, about ten seconds.
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = vr::writer_lock_held(path).value_or(false);
    if (!seen) ::usleep(10000);
  }
  EXPECT_TRUE(seen) << "another process's writer";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  std::atomic<bool> done{false};
  std::thread looking([&] {
    while (!done) (void)vr::writer_lock_held(path);
  });
  int refused = 0;
  // Each lock is a temporary released at the end of the condition, so every round takes it anew
  // while the other thread looks. A refusal would mean that a look had held the lock for a moment.
  for (int i = 0; i < 2000; ++i)
    if (!vr::acquire_writer_lock(path)) ++refused;
  done = true;
  looking.join();
  EXPECT_EQ(refused, 0);
  // Only a missing lock file counts as free; a missing database is an error.
  EXPECT_FALSE(vr::writer_lock_held(dir / "missing.sqlite3").has_value()) << "no database, nothing to look at";
}

TEST(RegistryOpen, ReplacedFileIsDetectedByItsIdentity) {
  vorn_test::TempDir dir;
  const auto path = dir / "registry.sqlite3";
  auto reg = create(path);
  auto before = hosket_api::platform::fs::path_identity(path);
  ASSERT_TRUE(before);
  // Another registry is moved over the path while the handle is open.
  { auto other = create(dir / "other.sqlite3", "11111111-2222-3333-4444-555555555555"); }
  std::filesystem::rename(dir / "other.sqlite3", path);
  auto check = vr::verify_database_identity(path, *before);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), vr::Error::with_path(vr::ErrorKind::ReplacedPath, path));
  // A path with no file fails differently from a swapped one: Io instead of ReplacedPath.
  std::filesystem::remove(path);
  auto gone = vr::verify_database_identity(path, *before);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, vr::ErrorKind::Io);
}

// A writer killed in the middle of a transaction leaves a whole database:
// the next writer gets the lock, the file checks out, and nothing of the
// unfinished transaction is visible.
TEST(RegistryDurability, WriterKilledMidTransactionLeavesDatabaseWhole) {
  vorn_test::TempDir dir;
  const auto path = dir / "registry.sqlite3";
  {
    auto reg = create(path);
    write(reg, [](vr::Immediate& im) { ASSERT_OK(im.append_event("kept", "", 1.0)); });
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto reg = vr::Registry::open_writer(path);
    if (!reg) ::_exit(3);
    auto im = reg->begin_immediate();
    if (!im) ::_exit(4);
    // Builds up 2000 rows with 200 characters of text each, about 400 KB, in one open transaction.
    // The child writes to the pipe only after the last append, so the kill falls between the
    // appends and a commit that never comes.
    for (int i = 0; i < 2000; ++i)
      if (!im->append_event("lost", std::string(200, 'x'), 2.0)) ::_exit(5);
    (void)!::write(ready[1], "k", 1);
    ::raise(SIGKILL);
    ::_exit(6);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  int status = wait_child(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);

  auto reg = vr::Registry::open_writer(path);
  ASSERT_TRUE(reg) << reg.error().display();
  ASSERT_OK(reg->integrity_check());
  auto rows = reg->connection().query("SELECT kind, COUNT(*) FROM events GROUP BY kind", {}, 10, 4096);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(std::get<std::string>((*rows)[0][0]), "kept");
  // And the registry takes writes again.
  write(*reg, [](vr::Immediate& im) { ASSERT_OK(im.append_event("after", "", 3.0)); });
}

// The writer's connection keeps SQLite's own locks on the file for its whole
// life, whether it created the registry or opened an existing one: another
// connection (the user's `sqlite3`) then knows it is not the last one, leaves
// the write-ahead log in place, and every commit of the writer survives its
// kill.
TEST(RegistryDurability, AnotherReaderNeverRemovesTheLiveWritersLog) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the sqlite3 program is not installed";
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "created by the writer" : "opened by the writer");
    vorn_test::TempDir dir;
    const auto path = dir / "registry.sqlite3";
    if (!fresh) {
      auto reg = create(path);
    }
    // The pipes fix the order: the child commits "before", sends a and waits; the parent lets the
    // sqlite3 program read and exit, then sends g; the child commits "after" and sends b.
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto reg = fresh ? vr::Registry::create_writer(path, kId) : vr::Registry::open_writer(path);
      if (!reg) ::_exit(3);
      auto append = [&](const char* kind) {
        auto im = reg->begin_immediate();
        if (!im || !im->append_event(kind, "", 1.0) || !std::move(*im).commit()) ::_exit(4);
      };
      append("before");
      (void)!::write(to_parent[1], "a", 1);
      char c = 0;
      if (::read(to_child[0], &c, 1) != 1) ::_exit(5);
      append("after");
      (void)!::write(to_parent[1], "b", 1);
      ::pause();
      ::_exit(6);
    }
    char c = 0;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    // The writer holds a lock of SQLite's own (not only the flock of the
    // writer lock file) on the database file.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Matches the form used in /proc/locks: major and minor device numbers in hexadecimal with at
    // least two digits, then the inode in decimal. Device 8:1 with inode 4321 gives 08:01:4321.
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                         static_cast<unsigned long long>(st.st_ino));
    bool posix_lock = false;
    {
      std::ifstream table("/proc/locks");
      std::string line;
      while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, owner, device;
        words >> number >> kind >> mode >> access >> owner >> device;
        // All three must match. An flock is listed as FLOCK and so does not count, and the owner
        // must be the child, not another process that uses the file.
        if (kind == "POSIX" && owner == std::to_string(pid) && device == file) posix_lock = true;
      }
    }
    EXPECT_TRUE(posix_lock) << "the writer holds no SQLite lock on " << path;
    const std::string reader = "sqlite3 '" + path.string() + "' 'pragma integrity_check' >/dev/null 2>&1";
    // The program closes its connection when it exits. If SQLite took that connection for the last
    // one, it would remove the -wal file that the next check looks for.
    ASSERT_EQ(std::system(reader.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(path.native() + "-wal")) << "the reader removed the live writer's log";
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    // The b arrives once "after" is committed, so if that event is missing later, a commit was
    // lost; the kill cannot have come too early.
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    int status = wait_child(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);

    auto reg = vr::Registry::open_writer(path);
    ASSERT_TRUE(reg) << reg.error().display();
    ASSERT_OK(reg->integrity_check());
    auto rows = reg->connection().query("SELECT kind FROM events ORDER BY kind", {}, 10, 4096);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(std::get<std::string>((*rows)[0][0]), "after");
    EXPECT_EQ(std::get<std::string>((*rows)[1][0]), "before");
  }
}

// Gives each test a valid registry that no writer holds, ready to be damaged: SetUp drops its
// writer at once. path is initialized from dir, so dir must stay declared before it.
class RegistryValidation : public ::testing::Test {
 protected:
  void SetUp() override { auto reg = create(path); }
  vr::Result<vr::Registry> open() { return vr::Registry::open_writer(path); }
  vorn_test::TempDir dir;
  std::filesystem::path path = dir / "registry.sqlite3";
};

TEST_F(RegistryValidation, SchemaVersionText) {
  // No error means the text is accepted: a plus sign or a leading zero still reads as 5.
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number holds, and is
  // refused as a bad row, not as an unsupported version.
  struct Case {
    std::string value;
    std::optional<vr::Error> error;
  } cases[] = {
      {"+5", std::nullopt},
      {"05", std::nullopt},
      {"5 ", vr::Error::bad_row("schema_version")},
      {"-5", vr::Error::bad_row("schema_version")},
      {"", vr::Error::bad_row("schema_version")},
      {"4294967296", vr::Error::bad_row("schema_version")},
      {"4", vr::Error::with_number(vr::ErrorKind::LegacyImportRequired, 4)},
      {"6", vr::Error::with_number(vr::ErrorKind::UnsupportedSchema, 6)},
  };
  for (const auto& k : cases) {
    auto c = raw(path);
    ASSERT_TRUE(c.query("UPDATE meta SET value = ? WHERE key = 'schema_version'", {{sq::Value(k.value)}}, 1, 100));
    // r is dropped at the end of the round; a writer that lived on would turn the next open into
    // WriterAlreadyHeld.
    auto r = open();
    if (k.error) {
      ASSERT_FALSE(r) << k.value;
      EXPECT_EQ(r.error(), *k.error) << k.value;
    } else {
      EXPECT_TRUE(r) << k.value << ": " << r.error().display();
    }
  }
  // A missing row is told apart from a malformed one: Uninitialized with the path instead of
  // BadRow.
  raw_exec(path, {"DELETE FROM meta WHERE key = 'schema_version'"});
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vr::Error::with_path(vr::ErrorKind::Uninitialized, path));
}

TEST_F(RegistryValidation, ReconciliationFlagBlocksOnlyExactTrue) {
  for (std::string v : {"TRUE", "1", "yes"}) {
    auto c = raw(path);
    ASSERT_TRUE(c.query("INSERT OR REPLACE INTO meta VALUES ('migration.reconciliation_required', ?)",
                        {{sq::Value(v)}}, 1, 100));
    EXPECT_TRUE(open()) << v;
    EXPECT_TRUE(vr::Registry::open_read_only(path)) << v;
    // The two kinds of writer exclude each other. Without an exact true the normal writer opens
    // and this one is refused; with it the roles swap, and read-only opening is refused as well.
    auto rec = vr::Registry::open_reconciliation_writer(path);
    ASSERT_FALSE(rec) << v;
    EXPECT_EQ(rec.error().kind, vr::ErrorKind::ReconciliationNotRequired) << v;
  }
  raw_exec(path, {"INSERT OR REPLACE INTO meta VALUES ('migration.reconciliation_required', 'true')"});
  EXPECT_EQ(open().error().kind, vr::ErrorKind::ReconciliationRequired);
  EXPECT_EQ(vr::Registry::open_read_only(path).error().kind, vr::ErrorKind::ReconciliationRequired);
  auto rec = vr::Registry::open_reconciliation_writer(path);
  ASSERT_TRUE(rec) << rec.error().display();
  // The preview keeps writers out while it lives.
  auto busy = vr::Registry::open_reconciliation_preview_inner(path);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, vr::ErrorKind::WriterAlreadyHeld);
}

TEST_F(RegistryValidation, ReconciliationPreviewHoldsTheWriterLock) {
  raw_exec(path, {"INSERT INTO meta VALUES ('migration.reconciliation_required', 'true')"});
  auto preview = vr::Registry::open_reconciliation_preview_inner(path);
  ASSERT_TRUE(preview) << preview.error().display();
  EXPECT_TRUE(preview->holds_writer_lock());
  // The flag alone would let this writer open, so the refusal comes from the lock that preview
  // still holds.
  EXPECT_EQ(vr::Registry::open_reconciliation_writer(path).error().kind, vr::ErrorKind::WriterAlreadyHeld);
  EXPECT_EQ(preview->registry_id().value(), kId);
}

TEST_F(RegistryValidation, RegistryIdMustBeAUuid) {
  raw_exec(path, {"UPDATE meta SET value = 'abc' WHERE key = 'registry_id'"});
  EXPECT_EQ(open().error(), vr::Error::bad_row("registry_id"));
  // Unlike schema_version, a missing registry_id gives the same error as a malformed one.
  raw_exec(path, {"DELETE FROM meta WHERE key = 'registry_id'"});
  EXPECT_EQ(open().error(), vr::Error::bad_row("registry_id"));
}

TEST_F(RegistryValidation, SchemaShapes) {
  // Additions are tolerated; lost tables or columns, a changed identity index and a different
  // delete action are not. Column order counts: a unique index on (name, kind) enforces the same
  // uniqueness as one on (kind, name) and is still refused.
  struct Case {
    const char* what;
    std::vector<std::string_view> sql;
    bool ok;
  } cases[] = {
      {"extra table and column", {"CREATE TABLE extra(x)", "ALTER TABLE resources ADD COLUMN note TEXT"}, true},
      {"missing retention", {"ALTER TABLE resources DROP COLUMN retention"}, false},
      {"missing table", {"DROP TABLE generations"}, false},
      {"missing events column", {"ALTER TABLE events DROP COLUMN detail"}, false},
      {"non-unique identity index",
       {"DROP INDEX idx_resources_engine_identity", "CREATE INDEX idx_resources_engine_identity ON resources(kind, name)"},
       false},
      {"identity index on (name, kind)",
       {"DROP INDEX idx_resources_engine_identity",
        "CREATE UNIQUE INDEX idx_resources_engine_identity ON resources(name, kind)"},
       false},
      {"cascade in lower case",
       {"DROP TABLE resource_uses",
        "CREATE TABLE resource_uses (resource_id TEXT NOT NULL REFERENCES resources(id) on delete cascade, "
        "workspace TEXT NOT NULL, stack TEXT NOT NULL, generation TEXT NOT NULL, last_used REAL NOT NULL, "
        "state TEXT NOT NULL DEFAULT 'active', PRIMARY KEY(resource_id, workspace, stack, generation))"},
       true},
      {"set null delete action",
       {"DROP TABLE leases",
        "CREATE TABLE leases (id TEXT PRIMARY KEY, resource_id TEXT NOT NULL REFERENCES resources(id) ON DELETE SET "
        "NULL, pid INTEGER NOT NULL, proc_start REAL, acquired_at REAL NOT NULL, heartbeat_at REAL NOT NULL, "
        "ttl_seconds REAL NOT NULL)"},
       false},
  };
  int n = 0;
  for (const auto& k : cases) {
    // Each case gets a new database, case0 to case7, because the damage is not undone. Assigning
    // the fixture's path also redirects open().
    path = dir / ("case" + std::to_string(n++) + ".sqlite3");
    { auto reg = create(path); }
    {
      auto c = raw(path);
      for (auto sql : k.sql) ASSERT_TRUE(c.query(sql, {}, 1, 100)) << k.what << ": " << sql;
    }
    auto r = open();
    if (k.ok) EXPECT_TRUE(r) << k.what << ": " << r.error().display();
    else EXPECT_EQ(r.error(), vr::Error::plain(vr::ErrorKind::InvalidSchema)) << k.what;
  }
}

TEST(RegistryValidationFile, NotARegistryIsRefusedWithSql) {
  vorn_test::TempDir dir;
  const auto path = dir / "registry.sqlite3";
  { auto c = raw(path); }
  // The file has no meta table, so the lookup fails inside SQLite and comes back as Sql.
  // Uninitialized is for a meta table that lacks its version row.
  auto r = vr::Registry::open_writer(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, vr::ErrorKind::Sql);
  EXPECT_EQ(r.error().display(), "Sql(Sqlite(\"no such table: meta\"))");
  EXPECT_EQ(vr::Registry::open_read_only(dir / "missing").error().kind, vr::ErrorKind::Sql);
}

// The form is the kind, then its argument in parentheses. Text and paths are quoted, numbers are
// not, and a plain kind has no parentheses. The double quote inside the sample path comes out
// escaped with a backslash.
TEST(RegistryError, DisplayForms) {
  EXPECT_EQ(vr::Error::bad_row("registry_id").display(), "BadRow(\"registry_id\")");
  EXPECT_EQ(vr::Error::with_number(vr::ErrorKind::UnsupportedSchema, 6).display(), "UnsupportedSchema(6)");
  EXPECT_EQ(vr::Error::with_number(vr::ErrorKind::LegacyImportRequired, 4).display(), "LegacyImportRequired(4)");
  EXPECT_EQ(vr::Error::with_path(vr::ErrorKind::Uninitialized, "/s/a\"b").display(), "Uninitialized(\"/s/a\\\"b\")");
  EXPECT_EQ(vr::Error::plain(vr::ErrorKind::ResourceIdentityConflict).display(), "ResourceIdentityConflict");
  EXPECT_EQ(vr::Error::reserved_meta("schema_version or registry_id").display(),
            "ReservedMeta(\"schema_version or registry_id\")");
  EXPECT_EQ(vr::Error::from_sql(sq::Error::busy()).display(), "Sql(Busy)");
}
