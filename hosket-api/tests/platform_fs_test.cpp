/*
 * Exercises the platform file-system functions against real files, links, FIFOs and processes
 * inside temporary directories, checking both results and error kinds or texts. Small helpers in
 * the anonymous namespace set up file modes and read the outcome back through plain POSIX or
 * standard calls, so the code being tested is not its own judge. Races are staged in two ways: a
 * forked child competes with the parent, or a callback passed to a read changes the file midway.
 * Table-driven tests loop over a local Case struct and tag failures with the case name or input.
 * The umask and the working files are the state shared within a test, so guards and directory
 * objects must outlive the checks that depend on them.
 */
#include "hosket_api/platform/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hosket_api/platform/fs/temporary.hpp"
#include "hosket_api/platform/resources.hpp"
#include "platform/fs_internal.hpp"
#include "vorn_test/support.hpp"

namespace fs = hosket_api::platform::fs;
namespace stdfs = std::filesystem;
using vorn_base::IoError;
using vorn_base::IoErrorKind;

namespace {

// Sets the process umask for one scope and puts the old value back on destruction, also when a
// failed ASSERT returns early. The umask belongs to the whole process, so without the restore
// later tests would create files with other modes.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// The stream is a temporary that is flushed and closed at the end of its statement, before the
// chmod. The explicit chmod makes the mode exact: a umask of 022 would otherwise turn a wanted
// 0666 into 0644. An existing file is truncated in place and so keeps its inode.
void write_file(const stdfs::path& p, const std::string& content, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also proves that the file exists.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask 07777
// keeps the setuid, setgid and sticky bits next to the permissions. A path that cannot be examined
// gives 0, which matches none of the modes expected here.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::string as_string(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A private state directory (0700) inside a fresh temp dir.
struct PrivateDir {
  vorn_test::TempDir tmp;
  // Initialised from tmp, so it has to stay declared after it: members are constructed in
  // declaration order.
  stdfs::path dir = tmp / "state";
  PrivateDir() {
    // The mode given by this call depends on the umask, hence the chmod that follows. Private
    // reads refuse a parent directory that others can enter.
    stdfs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
  }
};

// Gives the child's exit code, or -1 when waitpid fails or the child was ended by a signal. A
// crash in the child therefore cannot pass for exit code 0.
int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True as well when the peer has closed the pipe, because poll counts a hangup as an event.
// Callers that need data must still read and check the byte. A timeout or a poll error gives
// false.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

}  // namespace

// ---- creation, replacement -------------------------------------------------

TEST(PrivateFiles, CreateIsExclusive0600AndNeverFollowsALink) {
  // With this umask an ordinary 0666 creation would end up as 0644, so the 0600 found below has to
  // come from the mode the function asks for.
  UmaskGuard umask(022);
  PrivateDir d;
  const auto path = d.dir / "secret";
  auto f = fs::create_private_file(path);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_TRUE(cloexec(f->fd()));
  ASSERT_TRUE(f->write_all(std::string_view("v1")).has_value());
  EXPECT_EQ(mode_of(path), 0600u);

  // A second creation at the same name must fail without truncating, which is why the first
  // content is read back afterwards.
  auto again = fs::create_private_file(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(path), "v1");

  // A dangling link planted at the name must not create its target.
  const auto target = d.tmp / "elsewhere";
  stdfs::create_symlink(target, d.dir / "planted");
  auto through_link = fs::create_private_file(d.dir / "planted");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_FALSE(stdfs::exists(target));
}

TEST(PrivateFiles, AtomicReplaceShowsReadersOnlyTheOldOrTheNewContent) {
  PrivateDir d;
  const auto path = d.dir / "state.json";
  // The two contents differ in letter and in length (262144 and 204800 bytes), so a mixture or a
  // cut-off read equals neither. Both stay under the 1048576 byte limit used by the reader, so a
  // size refusal cannot occur.
  const std::string a(256 * 1024, 'a');
  const std::string b(200 * 1024, 'b');
  ASSERT_TRUE(fs::write_file_atomically(path, a).has_value());
  EXPECT_EQ(mode_of(path), 0600u);

  // The writer alternates, with b at even i and a at odd i. With 150 rounds the last one is i =
  // 149, so a is the final content.
  constexpr int kRewrites = 150;
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child leaves through _exit in both branches. A normal return would run the rest of the
  // test and the destructors of the fixtures that fork copied, in a directory the parent still
  // uses.
  if (writer == 0) {
    for (int i = 0; i < kRewrites; ++i) {
      if (!fs::write_file_atomically(path, i % 2 == 0 ? b : a)) ::_exit(1);
    }
    ::_exit(0);
  }
  int reads = 0;
  for (;;) {
    int status = 0;
    // Sampled before the read on purpose. Once the writer is known to be gone, the following read
    // has no competitor and must succeed, so a refusal is tolerated just while done is false.
    // Taking the sample after the read would let a late collision count as a failure.
    const bool done = ::waitpid(writer, &status, WNOHANG) == writer;
    auto content = fs::read_private_regular_file_bounded(path, 1 << 20);
    if (!content && !done) {
      // A replacement between open and the final check is refused, never torn.
      ASSERT_EQ(content.error().text(), "private input path changed while it was read");
      continue;
    }
    // Reached with an error only when the writer has already exited, and then no replacement can
    // excuse it.
    ASSERT_TRUE(content.has_value()) << content.error().text();
    const std::string got = as_string(*content);
    ASSERT_TRUE(got == a || got == b) << "torn read of " << got.size() << " bytes";
    ++reads;
    if (done) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    }
  }
  // The read made after the writer's exit is counted too, so a run where every earlier read
  // collided still reaches 1.
  EXPECT_GT(reads, 0);
  // The final content is the last one written, and no temporary is left.
  EXPECT_EQ(read_file(path), kRewrites % 2 == 0 ? a : b);
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(d.dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

TEST(PrivateFiles, SyncDirectoryAndIdentities) {
  PrivateDir d;
  EXPECT_TRUE(fs::sync_directory(d.dir).has_value());
  EXPECT_TRUE(fs::materialize::sync_directory_if_supported(d.dir).has_value());
  write_file(d.dir / "f", "x");
  // A regular file is refused with the system's ENOTDIR, while a missing path below is reported by
  // kind.
  auto not_dir = fs::sync_directory(d.dir / "f");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().os_code, ENOTDIR);
  auto missing = fs::sync_directory(d.dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);

  // Three names to tell apart: hard shares the inode of f, soft leads to it through a link, and g
  // has equal content but an inode of its own. Identity must follow the inode and ignore both name
  // and content.
  stdfs::create_hard_link(d.dir / "f", d.dir / "hard");
  write_file(d.dir / "g", "x");
  stdfs::create_symlink(d.dir / "f", d.dir / "soft");
  auto f = fs::path_identity(d.dir / "f");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(fs::path_identity(d.dir / "hard"), f);
  EXPECT_EQ(fs::path_identity(d.dir / "soft"), f);
  EXPECT_NE(fs::path_identity(d.dir / "g"), f);
  // The identity taken from an open descriptor has to equal the one taken from the path, since
  // comparing the two is how a swapped path can be noticed.
  const int fd = ::open((d.dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  fs::File open_file(fd);
  EXPECT_EQ(fs::file_identity(open_file), f);
  EXPECT_EQ(fs::path_identity(d.dir / "missing").error().kind, IoErrorKind::NotFound);

  // After the replacement the name f leads to another inode, while the old inode lives on under
  // hard. The variable f still holds the identity taken before, which makes both comparisons
  // meaningful.
  ASSERT_TRUE(fs::replace_file(d.dir / "g", d.dir / "f").has_value());
  EXPECT_NE(fs::path_identity(d.dir / "f"), f);
  EXPECT_EQ(fs::path_identity(d.dir / "hard"), f);
}

// ---- private directories ---------------------------------------------------

TEST(PrivateDirectories, EnsureMakesOnlyTheDirectoryItself0700) {
  UmaskGuard umask(022);
  vorn_test::TempDir tmp;
  const auto existing = tmp / "existing";
  stdfs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  // Merely asking about a 0755 directory answers false and is no error; the missing path at the
  // end of the test is one. The ensure call then tightens the existing directory to 0700 instead
  // of refusing it.
  EXPECT_EQ(fs::owner_private_directory(existing), false);
  ASSERT_TRUE(fs::ensure_owner_private_directory(existing).has_value());
  EXPECT_EQ(mode_of(existing), 0700u);
  EXPECT_EQ(fs::owner_private_directory(existing), true);

  write_file(tmp / "file", "x");
  EXPECT_FALSE(fs::ensure_owner_private_directory(tmp / "file").has_value());
  EXPECT_EQ(fs::owner_private_directory(tmp / "missing").error().kind, IoErrorKind::NotFound);
}

// Every directory made is 0700 from its mkdir on, whatever the umask, so no
// other user can plant anything in it between its creation and a chmod.
TEST(PrivateDirectories, CreatedDirectoriesAre0700FromTheStartUnderAnyUmask) {
  // A umask of 0 removes no bits, so a plain 0777 mkdir would show up at once. Each round has its
  // own temporary directory, which forces the three levels to be made anew under that mask, and
  // the intermediate ones are held to 0700 as well.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    UmaskGuard umask(mask);
    vorn_test::TempDir tmp;
    ASSERT_TRUE(fs::ensure_owner_private_directory(tmp / "a" / "b" / "c").has_value());
    for (const auto& made : {tmp / "a", tmp / "a" / "b", tmp / "a" / "b" / "c"})
      EXPECT_EQ(mode_of(made), 0700u) << made << " umask " << mask;
  }
}

// A directory that is shared, another user's or not a directory at all is
// refused with its path and the reason, and nothing in it changes.
TEST(PrivateDirectories, SharedOrForeignDirectoriesAreRefusedUnchanged) {
  vorn_test::TempDir tmp;
  struct Case {
    const char* name;
    mode_t mode;
    bool foreign;
    // Looked up as a substring of the error text, next to the path. The foreign case names user
    // 65534, so vorn_test::other_user has to supply that id when it supplies one.
    const char* reason;
  } cases[] = {
      {"sticky", 01777, false, "sticky bit"},
      {"sticky-private", 01700, false, "sticky bit"},
      {"world-writable", 0777, false, "every user may write to it"},
      {"foreign", 0755, true, "owned by user 65534"},
  };
  for (const auto& c : cases) {
    const auto dir = tmp / c.name;
    stdfs::create_directory(dir);
    ::chmod(dir.c_str(), c.mode);
    if (c.foreign) {
      if (!vorn_test::other_user()) continue;  // only root can make one
      ASSERT_EQ(::chown(dir.c_str(), *vorn_test::other_user(), *vorn_test::other_user()), 0);
    }
    // Even 01700, which gives other users no access, is refused because of its sticky bit. These
    // directories are therefore not quietly tightened like the 0755 one in the previous tests.
    auto r = fs::ensure_owner_private_directory(dir);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, IoErrorKind::PermissionDenied) << c.name;
    EXPECT_NE(r.error().text().find(dir.string()), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(c.reason), std::string::npos) << r.error().text();
    // The full 07777 bits are compared, so a dropped sticky bit would show as well as a changed
    // permission.
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
  }
  // Below a directory every user may write to: refused when it has no
  // sticky bit, whether the directory is the parent or further up, already
  // there or to be made, named directly or through a link; accepted below a
  // sticky one.
  const auto open_parent = tmp / "open-parent";
  stdfs::create_directory(open_parent);
  ::chmod(open_parent.c_str(), 0777);
  // Given 0750 rather than 0700, so that a refusal which had tightened the directory first would
  // be visible in the mode check after the loop.
  stdfs::create_directory(open_parent / "mine");
  ::chmod((open_parent / "mine").c_str(), 0750);
  stdfs::create_directory_symlink(open_parent / "mine", tmp / "linked");
  // The message names the path as the caller wrote it, but the blame goes to the resolved
  // ancestor. For tmp/linked it quotes the link itself and still points at open-parent, which
  // appears nowhere in the given path.
  for (const auto& below : {open_parent / "mine", open_parent / "made", open_parent / "made" / "deeper", tmp / "linked"}) {
    auto r = fs::ensure_owner_private_directory(below);
    ASSERT_FALSE(r.has_value()) << below;
    EXPECT_EQ(r.error().kind, IoErrorKind::PermissionDenied) << below;
    EXPECT_NE(r.error().text().find(fmt::format("refusing directory {}: every user may write to {} above it, which has "
                                                "no sticky bit",
                                                below.string(), open_parent.string())),
              std::string::npos)
        << r.error().text();
  }
  EXPECT_EQ(mode_of(open_parent / "mine"), 0750u);
  // In a sticky directory such as /tmp, an entry can be renamed or removed by its owner, the
  // directory's owner or root, but not by other users. That is why a world-writable parent is
  // acceptable here and not above.
  const auto sticky_parent = tmp / "sticky-parent";
  stdfs::create_directory(sticky_parent);
  ::chmod(sticky_parent.c_str(), 01777);
  EXPECT_TRUE(fs::ensure_owner_private_directory(sticky_parent / "mine").has_value());
  EXPECT_EQ(mode_of(sticky_parent / "mine"), 0700u);

  // A link without a target must end in a refusal, not in a directory made at the place it points
  // to.
  stdfs::create_symlink(tmp / "nowhere", tmp / "dangling");
  auto dangling = fs::ensure_owner_private_directory(tmp / "dangling");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_NE(dangling.error().text().find("link to nothing"), std::string::npos) << dangling.error().text();
  EXPECT_FALSE(stdfs::exists(tmp / "nowhere"));
}

// ---- locks -----------------------------------------------------------------

TEST(FileLocks, SecondDescriptorConflictsUntilTheOwnedLockIsDropped) {
  PrivateDir d;
  const auto path = d.dir / "writer.lock";
  write_file(path, "keep", 0644);
  auto first_file = fs::open_lock_file(path);
  ASSERT_TRUE(first_file.has_value());
  EXPECT_TRUE(cloexec(first_file->fd()));
  // An existing lock file is neither truncated nor re-moded.
  EXPECT_EQ(read_file(path), "keep");
  EXPECT_EQ(mode_of(path), 0644u);

  // The file is moved into the attempt, so on success the descriptor lives and dies with the
  // returned lock object.
  auto first = fs::try_lock_exclusive_owned(std::move(*first_file));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->holds());

  // A second open yields a new open file description. The conflict must appear even though both
  // belong to one process, which classic POSIX record locks from fcntl would not deliver.
  auto second_file = fs::open_lock_file(path);
  ASSERT_TRUE(second_file.has_value());
  // The number is noted before the move because the File is given away. Nothing may open another
  // descriptor before the F_GETFD check below, as the kernel would hand out the same lowest free
  // number again.
  const int second_fd = second_file->fd();
  auto second = fs::try_lock_exclusive_owned(std::move(*second_file));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(fs::is_lock_conflict(second.error()));
  // The refused descriptor was closed.
  EXPECT_EQ(::fcntl(second_fd, F_GETFD), -1);

  { auto dropped = std::move(*first); }
  // The lock was moved into an object that ended with its block, so it is free here although the
  // variable first is still in scope. A move has to transfer the ownership, not copy it.
  auto third = fs::try_lock_exclusive_owned(*fs::open_lock_file(path));
  EXPECT_TRUE(third.has_value());

  // Neither a different errno nor a custom error that carries the WouldBlock kind counts as a
  // conflict, so callers cannot replace this check by looking at the kind alone.
  EXPECT_FALSE(fs::is_lock_conflict(IoError::from_errno(EACCES)));
  EXPECT_FALSE(fs::is_lock_conflict(IoError::custom(IoErrorKind::WouldBlock, "ours")));

  UmaskGuard umask(022);
  auto created = fs::open_lock_file(d.dir / "new.lock");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(mode_of(d.dir / "new.lock"), 0600u);
  // The link points to a name that does not exist. Opening must fail rather than create the lock
  // file at the target.
  stdfs::create_symlink(d.tmp / "target", d.dir / "link.lock");
  EXPECT_FALSE(fs::open_lock_file(d.dir / "link.lock").has_value());
  EXPECT_FALSE(stdfs::exists(d.tmp / "target"));
}

TEST(FileLocks, ContentionBetweenTwoProcesses) {
  PrivateDir d;
  const auto path = d.dir / "registry.lock";
  auto held = fs::try_lock_exclusive_owned(*fs::open_lock_file(path));
  ASSERT_TRUE(held.has_value());

  // A child process meets the conflict while the parent holds the lock.
  const pid_t probe = ::fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    // The child opens the path itself instead of using the descriptor inherited from the parent,
    // because that one refers to the description that already holds the lock. Exit code 2 means
    // the open failed, 1 that the lock was granted or failed for another reason.
    auto f = fs::open_lock_file(path);
    if (!f) ::_exit(2);
    auto lock = fs::try_lock_exclusive_owned(std::move(*f));
    ::_exit(!lock && fs::is_lock_conflict(lock.error()) ? 0 : 1);
  }
  EXPECT_EQ(wait_child(probe), 0);

  // A child that waits in lock_exclusive gets the lock once the parent lets go.
  int ready[2];
  // The pipe carries one byte from the waiter once it has the lock, which lets the parent observe
  // the moment without touching the lock itself.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t waiter = ::fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    ::close(ready[0]);
    auto f = fs::open_lock_file(path);
    if (!f) ::_exit(2);
    auto lock = fs::lock_exclusive(*f);
    // Distinct exit codes tell which step failed: 2 for the open, 3 for the lock, 4 for the write
    // to the pipe.
    if (!lock) ::_exit(3);
    const char c = 'L';
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  ::close(ready[1]);
  // Silence for 200 ms shows that the waiter is blocked. The parent has closed its own write end,
  // so a waiter that died early would cause a hangup and fail this check instead of passing
  // unnoticed.
  EXPECT_FALSE(readable_within(ready[0], 200)) << "the waiter got a lock that is held";
  // The waiter received a copy of the held descriptor through fork. If the lock is bound to the
  // open file description, closing the parent's copy would leave it in force, so release has to
  // unlock explicitly for the waiter to proceed.
  held->release();
  EXPECT_FALSE(held->holds());
  // The 30 seconds are an upper bound for a slow machine; poll returns as soon as the byte
  // arrives.
  ASSERT_TRUE(readable_within(ready[0], 30'000));
  char c = 0;
  // A hangup also satisfies the wait above, so the count of 1 and the letter prove that the waiter
  // really got the lock.
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'L');
  ::close(ready[0]);
  EXPECT_EQ(wait_child(waiter), 0);
}

// ---- private reads ---------------------------------------------------------

TEST(PrivateRead, RefusalsCarryTheirTexts) {
  vorn_test::TempDir tmp;
  const auto priv = tmp / "priv";
  const auto open_dir = tmp / "open";
  stdfs::create_directory(priv);
  stdfs::create_directory(open_dir);
  ::chmod(priv.c_str(), 0700);
  ::chmod(open_dir.c_str(), 0755);
  write_file(priv / "ten", "0123456789");
  write_file(priv / "eleven", "0123456789X");
  write_file(priv / "shared", "x", 0644);
  // The file itself is 0600, so its 0755 parent is the sole reason for the refusal.
  write_file(open_dir / "f", "x");
  stdfs::create_directory(priv / "sub");
  ::mkfifo((priv / "fifo").c_str(), 0600);
  stdfs::create_symlink(priv / "ten", priv / "link");

  struct Case {
    const char* name;
    stdfs::path path;
    // Inclusive: with a limit of 10 the ten-byte file is accepted further down, and the
    // eleven-byte one is refused.
    std::uint64_t limit;
    IoErrorKind kind;
    std::string text;  // empty: an operating-system error
  };
  // Several rows fix the order of the checks. The cap row names a missing file, so NotFound would
  // mean the path was looked at before the limit; 67108864 is 64 * 1024 * 1024 and the row asks
  // for one more. The FIFO has no writer, so a blocking open for reading would hang the test
  // there.
  const std::vector<Case> cases = {
      {"group-readable file", priv / "shared", 10, IoErrorKind::PermissionDenied, "private input is not current-user private"},
      {"open parent", open_dir / "f", 10, IoErrorKind::PermissionDenied, "private file parent is not current-user private"},
      {"one byte over", priv / "eleven", 10, IoErrorKind::InvalidData, "private input exceeds limit"},
      {"directory", priv / "sub", 10, IoErrorKind::InvalidInput, "private input is not a regular file"},
      {"fifo does not block", priv / "fifo", 10, IoErrorKind::InvalidInput, "private input is not a regular file"},
      {"cap checked before the file", priv / "missing", 67'108'865, IoErrorKind::InvalidInput,
       "private regular-file limit 67108865 exceeds the 67108864 byte facade cap"},
      {"root has no parent", "/", 10, IoErrorKind::InvalidInput, "private file path has no parent"},
      {"missing", priv / "missing", 10, IoErrorKind::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fs::read_private_regular_file_bounded(c.path, c.limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }

  // The link leads to a file that is accepted under its own name. ELOOP is the system's answer to
  // opening a link with O_NOFOLLOW, so this refusal has an errno and not one of the texts above.
  auto link = fs::read_private_regular_file_bounded(priv / "link", 10);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().os_code, ELOOP);

  auto ten = fs::read_private_regular_file_bounded(priv / "ten", 10);
  ASSERT_TRUE(ten.has_value());
  EXPECT_EQ(as_string(*ten), "0123456789");
  EXPECT_TRUE(fs::read_private_regular_file_bounded(priv / "ten", 67'108'864).has_value());

  // Giving a file to another user needs privilege, so this part runs as root alone.
  if (::geteuid() == 0) {
    // Ownership by another user counts, not only the mode bits.
    write_file(priv / "foreign", "x");
    ASSERT_EQ(::chown((priv / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_EQ(fs::read_private_regular_file_bounded(priv / "foreign", 10).error().text(),
              "private input is not current-user private");
    const auto foreign_dir = tmp / "foreign-dir";
    stdfs::create_directory(foreign_dir);
    ::chmod(foreign_dir.c_str(), 0700);
    write_file(foreign_dir / "f", "x");
    // The file inside keeps the current user as owner and has mode 0600, which leaves the
    // directory's ownership as the only ground for the refusal.
    ASSERT_EQ(::chown(foreign_dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(fs::read_private_regular_file_bounded(foreign_dir / "f", 10).error().text(),
              "private file parent is not current-user private");
  }
}

TEST(PrivateRead, PathReplacedDuringTheReadIsRefused) {
  PrivateDir d;
  write_file(d.dir / "state", "old");
  write_file(d.dir / "other", "new");
  // The callback runs in the middle of the read. The open descriptor still refers to the old file,
  // and both contents are three bytes long, so the swap shows in the identity of the path and not
  // in the size.
  auto r = fs::private_read(d.dir / "state", 100, [&] { stdfs::rename(d.dir / "other", d.dir / "state"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().text(), "private input path changed while it was read");
}

// ---- context reads ---------------------------------------------------------

TEST(ContextRead, ReadsAFileWithItsMetadata) {
  vorn_test::TempDir ws;
  write_file(ws / "run.sh", "#!/bin/sh\n", 0755);
  // The content is exactly 10 bytes, so 10 passes and 9 is refused below. Mode 0755 is no obstacle
  // here, unlike in a private read.
  auto r = fs::read_context_regular_file_bounded(ws / "run.sh", 10);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(as_string(r->bytes), "#!/bin/sh\n");
  EXPECT_EQ(r->metadata.kind, fs::ContextPathKind::File);
  EXPECT_EQ(r->metadata.len, 10u);
  EXPECT_TRUE(r->metadata.executable);
  EXPECT_EQ(r->metadata.identity, fs::path_identity(ws / "run.sh"));
  struct stat st {};
  ::stat((ws / "run.sh").c_str(), &st);
  // Compared down to the nanosecond, because the timestamp has to be carried over without
  // rounding.
  EXPECT_EQ(r->metadata.modified, fs::FileTime::from_timespec(st.st_mtim));

  auto over = fs::read_context_regular_file_bounded(ws / "run.sh", 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "context input exceeds limit");
  EXPECT_EQ(fs::read_context_regular_file_bounded(ws / "run.sh", 67'108'865).error().text(),
            "context regular-file limit 67108865 exceeds the 67108864 byte facade cap");
}

TEST(ContextRead, RefusesLinksSpecialFilesAndChangesDuringTheRead) {
  vorn_test::TempDir ws;
  write_file(ws / "f", "content");
  write_file(ws / "other", "replacement");
  stdfs::create_symlink(ws / "f", ws / "link");
  stdfs::create_directory(ws / "dir");
  ::mkfifo((ws / "fifo").c_str(), 0600);

  struct Case {
    const char* name;
    stdfs::path path;
    // Called while the file is being read. It stays empty in the rows where the kind of file alone
    // causes the refusal.
    std::function<void()> during_read;
    IoErrorKind kind;
    std::string text;
  };
  const auto f = ws / "f";
  // The last three rows work on the same file one after another, each on what the previous one
  // left behind. The rename uses up ws/other, so it can run once. Its text speaks of the path, the
  // two before it of the input itself: a changed file and a changed name are reported differently.
  const std::vector<Case> cases = {
      {"link as last component", ws / "link", {}, IoErrorKind::InvalidInput,
       "context input final component is a symbolic link"},
      {"directory", ws / "dir", {}, IoErrorKind::InvalidInput, "context input is not a regular file"},
      {"fifo without blocking", ws / "fifo", {}, IoErrorKind::InvalidInput, "context input is not a regular file"},
      {"grows while read", f, [&] { std::ofstream(f, std::ios::app) << "more"; }, IoErrorKind::InvalidData,
       "context input changed while it was read"},
      {"touched while read", f,
       [&] {
         // UTIME_OMIT leaves the access time alone and the second entry sets the modification time
         // to 1000000 s and 5 ns. Size and bytes stay the same, so the change can be noticed
         // through the timestamps alone.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
         ::utimensat(AT_FDCWD, f.c_str(), times, 0);
       },
       IoErrorKind::InvalidData, "context input changed while it was read"},
      {"renamed over while read", f, [&] { stdfs::rename(ws / "other", f); }, IoErrorKind::InvalidData,
       "context input path changed while it was read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fs::context_read_at(AT_FDCWD, c.path.c_str(), 1024, c.during_read);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(ContextRead, BeneathAWorkspaceNoLinkAnywhereInThePathIsFollowed) {
  vorn_test::TempDir tmp;
  const auto ws = tmp / "ws";
  const auto outside = tmp / "outside";
  stdfs::create_directories(ws / "dir" / "nested");
  stdfs::create_directories(outside);
  write_file(outside / "id_rsa", "secret");
  write_file(ws / "vorn.toml", "top");
  write_file(ws / "dir" / "nested" / "Dockerfile", "FROM scratch");
  stdfs::create_directory_symlink(outside, ws / "escape");
  // This link stays inside the workspace and is refused all the same: the rule is that no link is
  // followed, not merely that the result lies inside.
  stdfs::create_directory_symlink(ws / "dir", ws / "inside-link");
  stdfs::create_symlink(outside / "id_rsa", ws / "dir" / "key");

  struct Case {
    const char* name;
    stdfs::path relative;
    // Since empty stands for a refusal, the table cannot describe a successful read of an empty
    // file.
    std::string content;  // expected content, or empty for a refusal
    std::string text;     // refusal text, or empty for an operating-system error
  };
  // Dot-dot is allowed while the path stays at or below the workspace. In dir/../../outside/id_rsa
  // the depth goes 1, 0, -1, and the third step is the escape. A lone dot stays inside but names a
  // directory, so it fails on the file type instead.
  const std::vector<Case> cases = {
      {"top-level file", "vorn.toml", "top", ""},
      {"nested file", "dir/nested/Dockerfile", "FROM scratch", ""},
      {"dot and dot-dot inside", "./dir/../dir/nested/./Dockerfile", "FROM scratch", ""},
      {"link to outside as intermediate", "escape/id_rsa", "", "context input path crosses a symbolic link"},
      {"link to inside as intermediate", "inside-link/nested/Dockerfile", "",
       "context input path crosses a symbolic link"},
      {"link as last component", "dir/key", "", "context input final component is a symbolic link"},
      {"dot-dot above the workspace", "../outside/id_rsa", "", "context input path escapes the workspace"},
      {"dot-dot above after descending", "dir/../../outside/id_rsa", "", "context input path escapes the workspace"},
      {"absolute path", outside / "id_rsa", "", "context input path escapes the workspace"},
      {"the workspace itself", ".", "", "context input is not a regular file"},
      {"file as intermediate", "vorn.toml/x", "", ""},
      {"missing", "dir/none", "", ""},
  };
  // The same table runs under both strategies, so they must agree on content and on refusal texts.
  // A change to one of them has to be matched in the other.
  for (auto strategy : {fs::BeneathStrategy::Openat2, fs::BeneathStrategy::PerComponent}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (strategy == fs::BeneathStrategy::Openat2 ? " (openat2)" : " (per component)"));
      auto r = fs::read_context_beneath_with(ws, c.relative, 1024, strategy);
      if (!c.content.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(as_string(r->bytes), c.content);
        continue;
      }
      ASSERT_FALSE(r.has_value());
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
      } else {
        // With no text of its own the refusal must still carry an errno, which separates a failed
        // system call from a rule of this layer.
        EXPECT_TRUE(r.error().os_code.has_value()) << r.error().text();
      }
    }
  }
  // The variant without a strategy argument is checked once for a plain success; the detailed
  // rules are covered by the loop.
  EXPECT_TRUE(fs::read_context_regular_file_beneath(ws, "vorn.toml", 10).has_value());
}

TEST(ContextMetadata, KindsLengthsAndExecutableBits) {
  vorn_test::TempDir ws;
  write_file(ws / "tool", "abc", 0744);
  write_file(ws / "data", "abcd", 0644);
  stdfs::create_symlink(ws / "tool", ws / "link");
  stdfs::create_directory(ws / "dir");
  ::chmod((ws / "dir").c_str(), 0755);

  struct Case {
    const char* name;
    fs::ContextPathKind kind;
    // Set for regular files alone. A directory or link has a size in stat too, but it is reported
    // as absent.
    std::optional<std::uint64_t> len;
    // The 0755 directory has execute bits and still counts as not executable, so the flag depends
    // on the kind as well as on the mode.
    bool executable;
  };
  const std::vector<Case> cases = {
      {"tool", fs::ContextPathKind::File, 3, true},
      {"data", fs::ContextPathKind::File, 4, false},
      {"link", fs::ContextPathKind::Symlink, std::nullopt, false},
      {"dir", fs::ContextPathKind::Directory, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = fs::context_path_metadata_no_follow(ws / c.name);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->len, c.len);
    EXPECT_EQ(m->executable, c.executable);
    // A metadata query leaves the identity empty, whereas a context read fills it in, so callers
    // cannot compare identities taken from here.
    EXPECT_FALSE(m->identity.has_value());
    EXPECT_TRUE(m->modified.has_value());
  }
  EXPECT_EQ(fs::context_path_metadata_no_follow(ws / "none").error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(fs::read_context_link(ws / "link"), ws / "tool");
  EXPECT_FALSE(fs::read_context_link(ws / "tool").has_value());
  // The expected side is canonicalised too, because the temporary directory may itself be reached
  // through a link. The path goes dir, back up, then through link to tool.
  EXPECT_EQ(fs::canonical_context_path(ws / "dir" / ".." / "link"), stdfs::canonical(ws.path()) / "tool");

  struct stat st {};
  ::stat((ws / "dir").c_str(), &st);
  EXPECT_EQ(fs::context_regular_file_metadata(st, 1, 2).error().text(), "context input is not a regular file");
}

// ---- listing and walking ---------------------------------------------------

TEST(DirectoryWalk, DeliversTheTreeWithItsOptions) {
  vorn_test::TempDir tmp;
  const auto root = tmp / "root";
  stdfs::create_directories(root / "b" / "deep");
  stdfs::create_directories(root / "skipme" / "inner");
  stdfs::create_directories(root / ".hidden");
  write_file(root / "a.txt", "a");
  write_file(root / "b" / "deep" / "z", "z");
  write_file(root / "skipme" / "inner" / "x", "x");
  write_file(root / ".hidden" / "h", "h");
  // A link to a directory, to show that it is listed as one entry and not descended into unless
  // links are followed.
  stdfs::create_directory_symlink(root / "b", root / "c-link");

  // Takes the options by value because walk consumes them, so the caller's object stays intact.
  // The result pairs the path relative to the root with its depth; the root itself appears as a
  // dot at depth 0.
  auto run = [&](fs::DirectoryWalk options) {
    std::vector<std::pair<std::string, std::size_t>> out;
    auto it = std::move(options).walk();
    while (auto e = it.next()) {
      EXPECT_TRUE(e->has_value()) << e->error().text();
      if (!e->has_value()) continue;
      const auto rel = (*e)->path == root ? std::string(".") : (*e)->path.lexically_relative(root).string();
      out.emplace_back(rel, (*e)->depth);
    }
    return out;
  };

  fs::DirectoryWalk sorted;
  sorted.root = root;
  sorted.sort = true;
  // Parents come before their children and siblings are in name order, where the dot of .hidden
  // sorts before the letters.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {".", 0},       {".hidden", 1}, {".hidden/h", 2}, {"a.txt", 1},          {"b", 1},
      {"b/deep", 2},  {"b/deep/z", 3}, {"c-link", 1},   {"skipme", 1}, {"skipme/inner", 2},
      {"skipme/inner/x", 3}};
  EXPECT_EQ(run(sorted), expected);

  fs::DirectoryWalk unsorted;
  unsorted.root = root;
  auto got = run(unsorted);
  // Without the sort option the order is up to the file system, so both sides are sorted and the
  // comparison covers the set of entries.
  std::sort(got.begin(), got.end());
  auto want = expected;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  fs::DirectoryWalk filtered;
  filtered.root = root;
  filtered.sort = true;
  filtered.with_hidden = false;
  // Returning false drops the directory together with everything below it. Of the 11 entries,
  // skipme takes 3 away and the hidden rule 2 more, which leaves 6.
  filtered.directory_filter = std::make_shared<std::function<bool(const stdfs::path&)>>(
      [&](const stdfs::path& p) { return p.filename() != "skipme"; });
  const std::vector<std::pair<std::string, std::size_t>> filtered_expected = {
      {".", 0}, {"a.txt", 1}, {"b", 1}, {"b/deep", 2}, {"b/deep/z", 3}, {"c-link", 1}};
  EXPECT_EQ(run(filtered), filtered_expected);

  fs::DirectoryWalk follow;
  follow.root = root / "b";
  follow.sort = true;
  follow.follow_links = true;
  // Added after the earlier walks so that their expected lists stay valid. It points back to the
  // walk's root, which a walk that follows links would otherwise enter without end.
  stdfs::create_directory_symlink(root / "b", root / "b" / "deep" / "loop");
  auto it = std::move(follow).walk();
  int loops = 0;
  std::vector<std::string> seen;
  while (auto e = it.next()) {
    if (!e->has_value()) {
      ++loops;
      continue;
    }
    seen.push_back((*e)->path.filename().string());
  }
  // The loop is reported as one error in place of an entry, and the walk goes on afterwards: z,
  // which sorts after loop, is still delivered.
  EXPECT_EQ(loops, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "deep", "z"}));
}

TEST(DirectoryWalk, EntryKindsMetadataAndCursor) {
  vorn_test::TempDir tmp;
  write_file(tmp / "f", "12345");
  stdfs::create_directory(tmp / "d");
  stdfs::create_symlink(tmp / "f", tmp / "l");

  fs::DirectoryWalk options;
  options.root = tmp.path();
  options.sort = true;
  auto it = std::move(options).walk();
  std::map<std::string, fs::DirectoryEntry> by_name;
  while (auto e = it.next()) {
    ASSERT_TRUE(e->has_value());
    by_name[(*e)->path.filename().string()] = **e;
  }
  // Four entries, because the walk delivers its root as well as d, f and l.
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_TRUE(by_name["d"].is_dir);
  EXPECT_TRUE(by_name["f"].is_file);
  EXPECT_TRUE(by_name["l"].is_symlink);
  EXPECT_FALSE(by_name["l"].is_file);
  // The entry describes the link itself, but metadata follows it: the result is a regular file of
  // 5 bytes, the size of f.
  auto meta = by_name["l"].metadata();
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->is_file());
  EXPECT_EQ(meta->len, 5u);

  fs::DirectoryWalk missing_root;
  missing_root.root = tmp / "none";
  auto missing = std::move(missing_root).walk();
  auto first = missing.next();
  // The result has two layers: the outer one is empty at the end of the walk, the inner one holds
  // an entry or an error. A missing root yields one error and then the end, so a loop over next
  // terminates.
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(missing.next().has_value());

  // Unlike the walk, the cursor lists the directory's entries without the directory itself, and it
  // reports a link as a link.
  auto cursor = fs::DirectoryCursor::open(tmp.path());
  ASSERT_TRUE(cursor.has_value());
  std::map<std::string, fs::ContextPathKind> kinds;
  while (auto e = cursor->next_entry()) {
    ASSERT_TRUE(e->has_value());
    EXPECT_EQ((*e)->path, tmp / (*e)->file_name);
    kinds[(*e)->file_name] = (*e)->kind;
  }
  EXPECT_EQ(kinds, (std::map<std::string, fs::ContextPathKind>{{"d", fs::ContextPathKind::Directory},
                                                               {"f", fs::ContextPathKind::File},
                                                               {"l", fs::ContextPathKind::Symlink}}));
  EXPECT_EQ(fs::DirectoryCursor::open(tmp / "none").error().kind, IoErrorKind::NotFound);
}

// ---- copies, modes, clocks, temporary directories, space -------------------

TEST(CopyFile, CopiesContentAndModeAndRefusesWhatItCannotCopy) {
  vorn_test::TempDir tmp;
  const std::string content(300'000, 'c');
  write_file(tmp / "src", content, 0640);
  auto r = fs::copy_file(tmp / "src", tmp / "dst");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The byte count is demanded only when the copy was not cloned, which can differ between file
  // systems. Content and mode must match either way.
  if (!r->cloned) {
    EXPECT_EQ(r->bytes_copied, content.size());
  }
  EXPECT_EQ(read_file(tmp / "dst"), content);
  EXPECT_EQ(mode_of(tmp / "dst"), 0640u);

  auto exists = fs::copy_file(tmp / "src", tmp / "dst");
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().kind, IoErrorKind::AlreadyExists);

  // A failed copy must not leave an empty destination behind, which would make a retry fail with
  // AlreadyExists.
  EXPECT_EQ(fs::copy_file(tmp / "none", tmp / "dst2").error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(stdfs::exists(tmp / "dst2"));

  stdfs::create_directory(tmp / "dir");
  auto dir = fs::copy_file(tmp / "dir", tmp / "dst3");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, IoErrorKind::InvalidInput);
  // A search from position 0 that returns 0 means the text starts with this phrase; what follows
  // it is left open.
  EXPECT_EQ(dir.error().text().rfind("the source path is not an existing regular file: ", 0), 0u)
      << dir.error().text();
  EXPECT_FALSE(stdfs::exists(tmp / "dst3"));
}

TEST(Modes, MakeOwnerExecutableAddsOnlyTheOwnerBit) {
  vorn_test::TempDir tmp;
  write_file(tmp / "tool", "x", 0640);
  ASSERT_TRUE(fs::make_owner_executable(tmp / "tool").has_value());
  // 0640 becomes 0740: the bit 0100 is added, and the group gets no execute permission although it
  // can read.
  EXPECT_EQ(mode_of(tmp / "tool"), 0740u);
  EXPECT_EQ(fs::make_owner_executable(tmp / "none").error().kind, IoErrorKind::NotFound);
}

TEST(FileTime, BeforeTheEpochSecondsGoNegativeAndNanosStayBelowOneSecond) {
  using namespace std::chrono;
  // Rounds toward minus infinity: -1.5 s is -2 s plus 500000000 ns. Truncation would give -1 s and
  // need a negative remainder, which the nanosecond field cannot express. The exact -1 s in the
  // next line must not borrow a second.
  EXPECT_EQ(fs::FileTime::from_system_time(system_clock::time_point(-1500ms)), (fs::FileTime{-2, 500'000'000}));
  EXPECT_EQ(fs::FileTime::from_system_time(system_clock::time_point(-1s)), (fs::FileTime{-1, 0}));
  EXPECT_EQ(fs::FileTime::from_system_time(system_clock::time_point(1500ms)), (fs::FileTime{1, 500'000'000}));
  const auto now = fs::FileTime::now();
  EXPECT_LT(now.nanoseconds, 1'000'000'000u);
  // The two clocks are read one after the other and time drops the fraction, so a few seconds of
  // difference are allowed.
  EXPECT_LE(std::abs(now.seconds - static_cast<std::int64_t>(::time(nullptr))), 5);
}

TEST(TemporaryDirectory, PrefixRulesNameShapeAndRemovalOnDrop) {
  using hosket_api::platform::fs::temporary::TemporaryDirectory;
  vorn_test::TempDir tmp;
  struct Case {
    std::string prefix;
    bool ok;
  };
  // The length limit is 128 bytes, with 129 refused. Non-ASCII letters in valid UTF-8 are
  // accepted, while control characters are not, including U+0085 in its two-byte form; the lone
  // byte 0xff is refused as invalid UTF-8.
  const std::vector<Case> cases = {
      {"", true},           {"job-", true},           {std::string(128, 'p'), true}, {"\xc3\xa9t\xc3\xa9-", true},
      {".", false},         {"..", false},            {"a/b", false},               {"a:b", false},
      {"a\\b", false},      {"<", false},             {">", false},                 {"\"", false},
      {"|", false},         {"?", false},             {"*", false},                 {std::string(129, 'p'), false},
      {"tab\t", false},     {"del\x7f", false},       {"c1\xc2\x85", false},         {"bad\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // An accepted directory is removed at the end of its round, and a refused prefix must create
    // nothing. The emptiness check after the loop covers both.
    auto t = TemporaryDirectory::in_directory(tmp.path(), c.prefix);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(t.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(t.error().text(), "invalid temporary-directory prefix");
    }
  }
  EXPECT_TRUE(stdfs::is_empty(tmp.path()));

  // Declared outside the block so that the path can still be examined after the directory object
  // is gone.
  stdfs::path kept;
  {
    auto t = TemporaryDirectory::in_directory(tmp.path(), "job-");
    ASSERT_TRUE(t.has_value());
    kept = t->path();
    const std::string name = kept.filename().string();
    // The four bytes of the prefix are followed by 16 generated letters or digits, 20 in total.
    ASSERT_EQ(name.size(), 4u + 16u);
    EXPECT_EQ(name.substr(0, 4), "job-");
    for (char ch : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
    EXPECT_EQ(mode_of(kept), 0700u);
    // Removal has to be recursive: a plain rmdir would fail on this nested content.
    stdfs::create_directories(kept / "x" / "y");
    write_file(kept / "x" / "y" / "f", "data");
  }
  EXPECT_FALSE(stdfs::exists(kept));

  auto system = TemporaryDirectory::create();
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(system->path().filename().string().rfind("hosket-", 0), 0u);
  EXPECT_TRUE(stdfs::is_directory(system->path()));
}

TEST(Resources, AvailableSpace) {
  vorn_test::TempDir tmp;
  auto space = hosket_api::platform::resources::available_space(tmp.path());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(*space, 0u);
  // The explicit length of 5 keeps the NUL inside the string. Handed on as a C string, the path
  // would end early and name /tm instead, so it must be refused beforehand. Positions count from
  // 0: slash, t and m take 0 to 2, the NUL is at 3.
  auto nul = hosket_api::platform::resources::available_space(std::string("/tm\0p", 5));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(nul.error().text(), "path contains a NUL byte at position 3");
  EXPECT_EQ(hosket_api::platform::resources::available_space(tmp / "none").error().kind, IoErrorKind::NotFound);
}
