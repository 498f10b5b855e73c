// The local-socket endpoint with real sockets, directories and a child
// process running as another user.

#include "hosket_api/platform/ipc.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "vorn_test/co_assert.hpp"
#include "vorn_test/support.hpp"

namespace ae = hosket_api::async_engine;
namespace ipc = hosket_api::platform::ipc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Used as user id and as group id. Giving a directory to this id, or switching to it, needs root,
// so the tests that do so have to run as root.
constexpr uid_t kNobody = 65534;
constexpr std::size_t kSize = 200000;  // more than one socket buffer

ae::Runtime rt() { return ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value(); }

// lstat reports on a link itself and does not follow it. The mask drops the file type but keeps
// the sticky, setuid and setgid bits, so a mode such as 01700 stays visible.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A private directory inside the test's temp dir.
fs::path private_dir(const vorn_test::TempDir& tmp, const std::string& name = "state") {
  auto d = tmp / name;
  // The mode of a new directory depends on the umask, so the chmod that follows sets exactly 0700,
  // which the parent checks require.
  fs::create_directory(d);
  ::chmod(d.c_str(), 0700);
  return d;
}

// A raw listening socket with a given queue length (no accept loop).
int raw_listener(const fs::path& p, int backlog) {
  // The caller owns the returned descriptor. Closing it does not remove the socket file, and that
  // is how the tests below make a stale one.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The copy has no length check: the path with its terminator must fit into sun_path, which holds
  // 108 bytes on Linux.
  std::strcpy(sa.sun_path, p.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

}  // namespace

TEST(IpcTest, BindCreatesAMissingParentAndTheSocketIsOwnerOnly) {
  vorn_test::TempDir tmp;
  auto runtime = rt();
  // The parent is deliberately not created here, so the bind has to make it, and with mode 0700.
  auto sock = tmp / "new-parent" / "vorn.sock";
  runtime.block_on([](fs::path sock) -> ae::Async<void> {
    auto l = ipc::AsyncListener::bind_owner_only(sock);
    CO_ASSERT(l.has_value());
    // The modes are read while the listener is still in scope, because its socket file goes away
    // with it.
    EXPECT_EQ(mode_of(sock.parent_path()), 0700);
    EXPECT_EQ(mode_of(sock), 0600);
    struct stat st;
    ::lstat(sock.c_str(), &st);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(l->path(), sock);
    co_return;
  }(sock));
}

TEST(IpcTest, ParentChecksRefuseWithTheirTexts) {
  vorn_test::TempDir tmp;
  auto runtime = rt();
  auto real = private_dir(tmp, "real");
  // The link points to a directory that would pass by itself, so a refusal can only be about the
  // link.
  fs::create_directory_symlink(real, tmp / "link");
  // A null text marks a case that must be accepted; kind and detail are then not looked at. Owner
  // 0 means that the directory is left with the user who created it.
  struct Case {
    std::string dir;
    mode_t mode;
    uid_t owner;
    const char* text;
    ipc::IoErrorKind kind;
    std::string detail = {};  // what the refusal says about the directory
  } cases[] = {
      {"group-readable", 0750, 0, "IPC endpoint parent is not owner-private", ipc::IoErrorKind::PermissionDenied,
       "has mode 0750"},
      {"read-only", 0500, 0, "IPC endpoint parent is not owner-private", ipc::IoErrorKind::PermissionDenied,
       "has mode 0500"},
      {"sticky-ok", 01700, 0, nullptr, ipc::IoErrorKind::Other},
      {"foreign", 0700, kNobody, "IPC endpoint parent is not owned by the current user",
       ipc::IoErrorKind::PermissionDenied, "belongs to user " + std::to_string(kNobody)},
  };
  // Each refusal starts with its fixed text, then names the directory, what
  // is wrong with it, and the way out; the directory is left as it was.
  auto refusal_names = [](const std::string& text, const char* fixed, const fs::path& dir, const std::string& detail) {
    EXPECT_TRUE(text.starts_with(fixed)) << text;
    // The directory and the detail must stand next to each other, as in "<dir> has mode 0750", so
    // that the reader learns which directory is meant.
    EXPECT_NE(text.find(dir.string() + " " + detail), std::string::npos) << text;
    EXPECT_NE(text.find("remove it"), std::string::npos) << text;
  };
  for (const auto& c : cases) {
    auto d = tmp / c.dir;
    fs::create_directory(d);
    ::chmod(d.c_str(), c.mode);
    if (c.owner != 0) {
      // Handing a directory to another user takes root. Without it the foreign case cannot be set
      // up, and the test stops here.
      ASSERT_EQ(::chown(d.c_str(), c.owner, c.owner), 0);
    }
    auto r = ipc::prepare_owner_private_parent(d / "vorn.sock");
    if (c.text == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.dir;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.dir;
    refusal_names(r.error().text(), c.text, d, c.detail);
    EXPECT_EQ(r.error().kind, c.kind);
    // Shows that a refusal does not repair the directory. Only refused cases get this far, and
    // none of them has bits above 0777, so the mask loses nothing.
    EXPECT_EQ(mode_of(d), c.mode & 0777);
  }
  auto link = ipc::prepare_owner_private_parent(tmp / "link" / "vorn.sock");
  ASSERT_FALSE(link.has_value());
  refusal_names(link.error().text(), "IPC endpoint parent is not a real directory", tmp / "link", "is a link");
  // A bare file name has no directory part to check, which is bad input and not a permission
  // problem.
  auto bare = ipc::prepare_owner_private_parent("vorn.sock");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().kind, ipc::IoErrorKind::InvalidInput);
  EXPECT_EQ(bare.error().text(), "IPC endpoint has no parent");

  // The listener applies the same checks before it binds anything.
  runtime.block_on([](fs::path d) -> ae::Async<void> {
    // Uses the 0750 directory that the loop above left behind.
    auto l = ipc::AsyncListener::bind_owner_only(d / "vorn.sock");
    CO_ASSERT(!l.has_value());
    EXPECT_TRUE(l.error().text().starts_with("IPC endpoint parent is not owner-private"));
    EXPECT_FALSE(fs::exists(d / "vorn.sock"));
    co_return;
  }(tmp / "group-readable"));
}

TEST(IpcTest, ExistingFileIsNotOverwrittenAndRetireClearsIt) {
  vorn_test::TempDir tmp;
  auto runtime = rt();
  auto sock = private_dir(tmp) / "vorn.sock";
  ipc::Endpoint ep{sock.string()};
  EXPECT_TRUE(ep.retire().has_value()) << "retiring a missing file succeeds";
  EXPECT_FALSE(ep.target_exists().value());
  runtime.block_on([](fs::path sock, ipc::Endpoint ep) -> ae::Async<void> {
    {
      auto first = ipc::AsyncListener::bind_owner_only(sock);
      CO_ASSERT(first.has_value());
      // The first listener is still open, so its file occupies the address. The failed attempt
      // must not clean up a file it did not create.
      auto second = ipc::AsyncListener::bind_owner_only(sock);
      CO_ASSERT(!second.has_value());
      EXPECT_EQ(second.error().kind, ipc::IoErrorKind::AddressInUse);
      EXPECT_TRUE(ep.target_exists().value()) << "the failed bind left the file";
    }
    EXPECT_FALSE(ep.target_exists().value()) << "dropping the listener removed its file";
    co_return;
  }(sock, ep));

  // A stale socket file (no listener) blocks the bind until it is retired.
  ::close(raw_listener(sock, 1));
  EXPECT_TRUE(ep.target_exists().value());
  // Stale means that the file is there but nobody listens behind it.
  EXPECT_TRUE(ep.is_stale());
  runtime.block_on([](fs::path sock, ipc::Endpoint ep) -> ae::Async<void> {
    // The bind does not remove even a dead socket file by itself; the caller has to retire it
    // first, which is why these three steps come in this order.
    EXPECT_FALSE(ipc::AsyncListener::bind_owner_only(sock).has_value());
    EXPECT_TRUE(ep.retire().has_value());
    EXPECT_TRUE(ipc::AsyncListener::bind_owner_only(sock).has_value());
    co_return;
  }(sock, ep));
}

TEST(IpcTest, DanglingLinkCountsAsExisting) {
  vorn_test::TempDir tmp;
  // The target does not exist, so a check that followed the link would call the path free, while a
  // bind there would still fail.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  EXPECT_TRUE((ipc::Endpoint{(tmp / "dangling").string()}.target_exists().value()));
}

TEST(IpcTest, StaleProbeSeesALiveListenerAsOneShortConnection) {
  vorn_test::TempDir tmp;
  auto runtime = rt();
  auto sock = private_dir(tmp) / "vorn.sock";
  ipc::Endpoint ep{sock.string()};
  runtime.block_on([](fs::path sock, ipc::Endpoint ep) -> ae::Async<void> {
    auto l = ipc::AsyncListener::bind_owner_only(sock);
    CO_ASSERT(l.has_value());
    // The probe makes a real connection, which waits in the listen queue until the accept below
    // picks it up. That is why it can run before anything accepts.
    EXPECT_FALSE(ep.is_stale());
    // The timeout turns a missing connection into a failed check instead of a hang. Its result
    // wraps that of accept, so both layers are tested.
    auto conn = co_await ae::timeout(5s, l->accept());
    CO_ASSERT(conn && conn->has_value());
    std::uint8_t buf[8];
    auto n = co_await ae::timeout(5s, (*conn)->read(buf));
    CO_ASSERT(n && n->has_value());
    // A read of zero bytes is the end of the stream: the probe sent nothing and hung up.
    EXPECT_EQ(**n, 0u) << "the probe closed its connection at once";
  }(sock, ep));
  // The explicit length 8 keeps the NUL and the "b" after it; without it the string would end at
  // "/tmp/a". The extra parentheses stop the macro from splitting its argument at the comma inside
  // the braces.
  EXPECT_FALSE((ipc::Endpoint{std::string("/tmp/a\0b", 8)}.is_stale())) << "an address with a NUL byte";
  // A missing parent directory also counts as "does not exist" and not as an error.
  EXPECT_FALSE((ipc::Endpoint{(tmp / "missing-dir" / "x.sock").string()}.target_exists().value()));
}

TEST(IpcTest, StaleProbeDoesNotHangOnAFullQueue) {
  vorn_test::TempDir tmp;
  auto sock = private_dir(tmp) / "busy.sock";
  // Nobody accepts on this socket, so connections pile up until the short queue is full.
  int listener = raw_listener(sock, 1);
  std::vector<int> clients;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock.c_str());
  for (int i = 0; i < 64; ++i) {
    // The clients must not block, or the connect that finds the queue full would hang the test
    // itself.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int r = ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Stored before the result is checked, so that the refused client is closed at the end as
    // well. The others must stay open to keep the queue full.
    clients.push_back(c);
    // On Linux a non-blocking connect to a local socket reports a full queue as EAGAIN. The bound
    // of 64 only keeps the loop finite.
    if (r != 0 && errno == EAGAIN) break;
  }
  auto start = std::chrono::steady_clock::now();
  // A full queue still proves that a listener exists. A probe that waited for a free place would
  // miss the 2s bound below, since no place becomes free.
  EXPECT_FALSE(ipc::Endpoint{sock.string()}.is_stale()) << "a listener with a full queue is alive";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (int c : clients) ::close(c);
  ::close(listener);
}

TEST(IpcTest, ConnectFailuresAreTheSystemsAndBadNamesAreInvalidInput) {
  vorn_test::TempDir tmp;
  auto runtime = rt();
  auto dir = private_dir(tmp);
  ::close(raw_listener(dir / "dead.sock", 1));
  runtime.block_on([](fs::path dir) -> ae::Async<void> {
    // Endpoints are named: g++ 12 mishandles temporaries inside co_await.
    ipc::Endpoint none{(dir / "none.sock").string()}, dead{(dir / "dead.sock").string()};
    // Two names that cannot become a socket address: one with a NUL inside, one of 201 characters,
    // more than sun_path can hold.
    ipc::Endpoint with_nul{std::string("/tmp/x\0y", 8)}, long_one{"/" + std::string(200, 'a')};
    auto missing = co_await ipc::AsyncStream::connect(none);
    CO_ASSERT(!missing.has_value());
    EXPECT_EQ(missing.error().kind, ipc::IoErrorKind::NotFound);
    // Here the file exists without a listener, so the system answers "refused", unlike the missing
    // file above.
    auto refused = co_await ipc::AsyncStream::connect(dead);
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().kind, ipc::IoErrorKind::ConnectionRefused);
    auto nul = co_await ipc::AsyncStream::connect(with_nul);
    CO_ASSERT(!nul.has_value());
    EXPECT_EQ(nul.error().kind, ipc::IoErrorKind::InvalidInput);
    EXPECT_EQ(nul.error().text(), "filesystem paths cannot contain interior nuls");
    auto too_long = co_await ipc::AsyncStream::connect(long_one);
    CO_ASSERT(!too_long.has_value());
    EXPECT_EQ(too_long.error().kind, ipc::IoErrorKind::InvalidInput);
  }(dir));
}

TEST(IpcTest, BytesTravelBothWaysAndTheSameUserIsSeen) {
  vorn_test::TempDir tmp;
  auto runtime = rt();
  auto sock = private_dir(tmp) / "vorn.sock";
  runtime.block_on([](fs::path sock) -> ae::Async<void> {
    auto l = ipc::AsyncListener::bind_owner_only(sock);
    CO_ASSERT(l.has_value());
    // The task works on the listener by reference, so the listener has to stay alive until the
    // join at the end.
    auto server = ae::spawn([](ipc::AsyncListener& l) -> ae::Async<std::size_t> {
      auto s = co_await l.accept();
      if (!s) co_return 0;
      std::size_t got = 0;
      std::uint8_t buf[4096];
      // The server stops at kSize bytes and does not wait for the end of the stream. The client
      // keeps its side open for the reply, so waiting for the end would leave both sides stuck.
      while (got < kSize) {
        auto n = co_await s->read(buf);
        if (!n || *n == 0) break;
        got += *n;
      }
      // The reply carries the user id the server saw, which lets the client check both directions
      // of the identity lookup.
      std::string reply = "ok " + s->peer_identity().value_or("?");
      (void)co_await s->write_all(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
      co_return got;
    }(*l));
    ipc::Endpoint ep{sock.string()};
    auto c = co_await ae::timeout(5s, ipc::AsyncStream::connect(ep));
    CO_ASSERT(c && c->has_value());
    auto& stream = **c;
    EXPECT_EQ(stream.peer_identity().value(), ipc::current_user_id());
    std::string big(kSize, 'x');
    auto w = co_await stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
    EXPECT_TRUE(w.has_value());
    std::string reply;
    std::uint8_t buf[64];
    for (;;) {
      auto n = co_await ae::timeout(5s, stream.read(buf));
      // The loop ends with a read of zero bytes, once the server coroutine has finished and its
      // stream is closed.
      if (!n || !n->has_value() || **n == 0) break;
      reply.append(reinterpret_cast<char*>(buf), **n);
    }
    EXPECT_EQ(reply, "ok " + ipc::current_user_id());
    // A failed task becomes 0, as does a failed accept, so either one shows up as a wrong byte
    // count.
    auto got = co_await server.join();
    EXPECT_EQ(got.value_or(0), kSize);
  }(sock));
}

TEST(IpcTest, ForeignUserIsKeptOutAndReportedByItsOwnId) {
  vorn_test::TempDir tmp;
  auto runtime = rt();
  // The temp root must not be what keeps the other user out.
  ::chmod(tmp.path().c_str(), 0711);
  auto dir = private_dir(tmp);
  auto sock = dir / "vorn.sock";
  runtime.block_on([](fs::path dir, fs::path sock) -> ae::Async<void> {
    // A child running as `nobody` connects and reports errno (0 when it got
    // in) as its exit status; a connected child waits for the server to close.
    auto connect_as_nobody = [](const fs::path& p) {
      // The child of a process with several threads should do very little: it makes a few direct
      // system calls and leaves through _exit, so that no test code or destructor runs twice.
      pid_t pid = ::fork();
      if (pid == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to do it. Status 200 marks a failed switch and cannot be confused with the expected 0 or
        // EACCES.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(200);
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, p.c_str());
        int r = ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // errno is saved at once, before another call can change it.
        int e = r == 0 ? 0 : errno;
        // A connected child stays in this read until the server closes, so the peer is still there
        // when its identity is asked for.
        if (r == 0) {
          char b;
          (void)::read(c, &b, 1);
        }
        ::_exit(e);
      }
      return pid;
    };
    auto exit_code = [](pid_t pid) -> ae::Async<int> {
      // waitpid blocks its thread, so it runs as a blocking job and leaves the workers free. A
      // child killed by a signal gives -1, as does a failed job.
      auto r = co_await ae::launch_blocking([pid] {
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }).join();
      co_return r.value_or(-1);
    };

    auto l = ipc::AsyncListener::bind_owner_only(sock);
    CO_ASSERT(l.has_value());
    // Owner-only modes keep the other user out altogether.
    EXPECT_EQ(co_await exit_code(connect_as_nobody(sock)), EACCES);

    // With the modes opened for this test only, the other user gets in, and
    // the connection reports that user's id, not ours.
    ::chmod(dir.c_str(), 0711);
    ::chmod(sock.c_str(), 0666);
    // Connecting needs search permission on the directory and write permission on the socket,
    // which the two chmod calls have just given. The child can connect before accept runs, because
    // the connection waits in the queue.
    pid_t foreign = connect_as_nobody(sock);
    {
      // The stream must be gone before the child is waited for: its end closes the connection and
      // releases the child from its read. That is the reason for the inner scope.
      auto s = co_await ae::timeout(10s, l->accept());
      CO_ASSERT(s && s->has_value());
      auto id = (*s)->peer_identity();
      CO_ASSERT(id.has_value());
      EXPECT_EQ(*id, std::to_string(kNobody));
      EXPECT_NE(*id, ipc::current_user_id());
    }
    EXPECT_EQ(co_await exit_code(foreign), 0);
  }(dir, sock));
}

TEST(IpcTest, EnsureOwnerPrivateDirectory) {
  vorn_test::TempDir tmp;
  auto existing = tmp / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  // Unlike the parent check, which refuses a directory that is too open, this call tightens it:
  // 0755 becomes 0700.
  ASSERT_TRUE(ipc::ensure_owner_private_directory(existing).has_value());
  EXPECT_EQ(mode_of(existing), 0700);
  EXPECT_TRUE(ipc::owner_private_directory(existing).value());

  // None of the three levels exists yet, so the call has to create the whole chain.
  auto deep = tmp / "a" / "b" / "c";
  ASSERT_TRUE(ipc::ensure_owner_private_directory(deep).has_value());
  EXPECT_EQ(mode_of(deep), 0700);
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b"));
  EXPECT_TRUE(ipc::owner_private_directory(tmp / "a").value()) << "ancestors are made 0700 too";

  // A missing directory is an error of kind NotFound and not a plain false, so callers can tell it
  // from one that is not private.
  auto missing = ipc::owner_private_directory(tmp / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ipc::IoErrorKind::NotFound);
}

TEST(IpcTest, SelectTakesThePathAsLossyText) {
  // A name alone selects nothing, and with both candidates the path is taken. Bytes that are not
  // UTF-8 become U+FFFD (EF BF BD): FF gives one, the cut-off sequence E2 82 gives one in all, and
  // the encoded surrogate ED A0 80 gives three, one for each byte. Valid UTF-8 passes unchanged.
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> path;
    std::optional<std::string> want;
  } cases[] = {
      {"name", std::nullopt, std::nullopt},
      {std::nullopt, "/tmp/vorn.sock", "/tmp/vorn.sock"},
      {"name", std::string("/tmp/a\xff" "b.sock"), "/tmp/a\xEF\xBF\xBD" "b.sock"},
      {std::nullopt, std::string("/x\xE2\x82"), "/x\xEF\xBF\xBD"},
      {std::nullopt, std::string("/\xC3\xA9t\xC3\xA9"), "/\xC3\xA9t\xC3\xA9"},
      {std::nullopt, std::string("/\xED\xA0\x80"), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    ipc::EndpointAddressCandidates cand;
    cand.name_candidate = c.name;
    if (c.path) cand.path_candidate = fs::path(*c.path);
    // select is called on an rvalue, so the candidates are used up by it; each row builds new
    // ones.
    EXPECT_EQ(std::move(cand).select(), c.want);
  }
  std::uint8_t raw[] = {1, 0, 255};
  // The bytes come back unchanged, including the zero in the middle, so they must not be treated
  // as a C string.
  EXPECT_EQ(ipc::endpoint_scope_bytes(raw), (std::vector<std::uint8_t>{1, 0, 255}));
  // The id is the effective user in decimal, the same form in which peer_identity reports the
  // other side.
  EXPECT_EQ(ipc::current_user_id(), std::to_string(::geteuid()));
}
