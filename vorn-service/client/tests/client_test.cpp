// The daemon client against scripted peers at the daemon's endpoint: what
// one exchange accepts and refuses, and how each operation reads its reply.

#include "vorn_service/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "hosket_api/daemon_frame_v1.hpp"
#include "hosket_api/platform/fs.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_service_test/scripted_daemon.hpp"
#include "vorn_test/support.hpp"
#include "vorn_test/unix_socket.hpp"

namespace vorn_service::client {
namespace {

namespace ae = hosket_api::async_engine;
namespace frame = hosket_api::daemon_frame_v1;
using namespace std::chrono_literals;

// Blocks the test thread until one operation finishes. Each call builds its own runtime, so a
// Client used for several operations is driven by a new one each time. A runtime that cannot be
// built aborts, because T offers no general way to report it.
template <class T>
T run(Async<T> op) {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) std::abort();
  return rt->block_on(std::move(op));
}

using vorn_service_test::answer;
using vorn_service_test::frame_bytes;
using vorn_service_test::read_request;
using vorn_service_test::reply_bytes;
using vorn_service_test::response;
using vorn_service_test::send_all;
// Connections are served one after the other, so what a script records is
// in the order the client sent it.
using FakeDaemon = vorn_service_test::ScriptedDaemon;

wire::ReplyWire with_code(std::uint32_t code) { return wire::reply_with_code(code); }

// ---- the exchange ---------------------------------------------------------------------

TEST(Exchange, NoDaemonFailsAtOnceWithIo) {
  vorn_test::TempDir dir;
  Client client(dir.path());
  auto started = std::chrono::steady_clock::now();
  auto got = run(client.status());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<Error::Io>()) << got.error().display();
  // The bound catches a client that waits or retries in the hope that a daemon appears.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Unlike the test above, the socket file exists here and the connection itself is refused. Both
// must end in the same error kind.
TEST(Exchange, ASocketNobodyListensOnIsIo) {
  vorn_test::TempDir dir;
  std::string path = transport::endpoint(dir.path())->address;
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies no terminator; the zeroed addr supplies it.
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  auto got = run(Client(dir.path()).daemon_version());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<Error::Io>()) << got.error().display();
}

// Each reply the peer sends, and the error the client makes of it.
TEST(Exchange, RepliesThatAreNotTheAnswerToThisRequest) {
  // Both altered frames start from a good version reply and change one header field, so only that
  // field can cause the refusal.
  auto other_id = response(with_code(wire::code::kVersion));
  other_id.request_id = 2;
  auto request_kind = response(with_code(wire::code::kVersion));
  request_kind.kind = frame::kKindRequest;
  struct Case {
    const char* name;
    // May hold zero bytes, which is why the wrong-version case passes its length of 5; without it
    // the string would end after the first byte.
    std::string bytes;
    std::string_view text;
  } cases[] = {
      {"closed without a reply", "", "eof"},
      {"half a frame", reply_bytes(with_code(wire::code::kVersion)).substr(0, 4), "eof"},
      {"wrong frame version byte", std::string("\x02\x00\x00\x00\x00", 5), "bad frame"},
      {"request id 2", frame_bytes(other_id), "response frame"},
      {"kind request", frame_bytes(request_kind), "response frame"},
      {"code 1", reply_bytes(with_code(wire::code::kUnsupportedProtocol)), "unsupported protocol"},
      {"code 2", reply_bytes(with_code(wire::code::kUnknownOperation)), "unknown operation"},
      {"code 3", reply_bytes(with_code(wire::code::kFailed)), "daemon error"},
      {"an unassigned code", reply_bytes(with_code(210)), "daemon error"},
      {"another reply kind", reply_bytes(with_code(wire::code::kStatus)), "unexpected ping response"},
  };
  // An unassigned code such as 210 ends in the same error as kFailed, while a known code that
  // belongs to another operation is reported as an unexpected response.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::TempDir dir;
    FakeDaemon peer(dir.path(), answer(c.bytes));
    auto got = run(Client(dir.path()).daemon_version());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_protocol(c.text)) << got.error().display();
  }
}

// The client has to keep reading until the frame is complete, then stop there: what follows must
// neither spoil the reply nor end up in the version text.
TEST(Exchange, AReplyArrivingByteByByteIsAssembledAndTrailingBytesIgnored) {
  vorn_test::TempDir dir;
  auto reply = with_code(wire::code::kVersion);
  reply.set_daemon_version("0.1.11");
  std::string bytes = reply_bytes(reply) + "trailing junk";
  FakeDaemon peer(dir.path(), [&](int fd) {
    (void)read_request(fd);
    // One send per byte lets the client see short reads, though the kernel may still join several
    // bytes into one.
    for (char b : bytes) send_all(fd, std::string_view(&b, 1));
  });
  auto got = run(Client(dir.path()).daemon_version());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "0.1.11");
}

// A state directory whose socket path is past the limit is served at its
// short path in the user's cache folder, named by the hash the client works
// out only then.
TEST(Exchange, AStateDirectoryPastTheSocketPathLimitIsReachedAtItsShortPath) {
  vorn_test::TempDir base;
  // Padded until its socket path is one byte past the limit; a temporary
  // folder that is already that long needs no padding.
  const std::size_t socket_bytes = std::string_view("/vorn-rs.sock").size();
  std::string dir = base.path().string() + "/s";
  // The socket name adds 13 bytes, so dir is padded to the limit minus 12 and the full path comes
  // to the limit plus 1. The condition also guards the subtraction, which is unsigned and would
  // wrap to a huge count for a longer dir.
  if (dir.size() + socket_bytes <= transport::kMaxSocketPathBytes)
    dir.append(transport::kMaxSocketPathBytes + 1 - socket_bytes - dir.size(), 's');
  std::filesystem::create_directory(dir);
  const std::string fallback =
      (hosket_api::platform::fs::account_cache_dir() / ("vorn-" + transport::current_user_id())).string();
  // An existing folder is accepted here. The mode is set separately because the umask shapes it at
  // creation and an older folder keeps the one it had.
  std::filesystem::create_directories(fallback);
  ::chmod(fallback.c_str(), 0700);
  auto reply = with_code(wire::code::kVersion);
  reply.set_daemon_version("0.1.11");
  FakeDaemon peer(dir, answer(reply_bytes(reply)));
  // A match at position 0 means the path starts with the fallback folder. This shows that the peer
  // really listens at the short path, without which the exchange below would prove nothing about
  // it.
  ASSERT_EQ(peer.path().rfind(fallback + "/", 0), 0u) << peer.path();
  auto got = run(Client(dir).daemon_version());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "0.1.11");
  EXPECT_EQ(peer.connections(), 1);
}

TEST(Exchange, AReplyLaterThanTheAllowanceIsADeadline) {
  vorn_test::TempDir dir;
  // The script reads this by reference, so it is declared before peer and destroyed after it.
  // Holding the reply back until the client has returned keeps the outcome independent of how fast
  // the machine is.
  std::atomic<bool> release{false};
  FakeDaemon peer(dir.path(), [&](int fd) {
    (void)read_request(fd);
    while (!release) std::this_thread::sleep_for(5ms);
    send_all(fd, reply_bytes(with_code(wire::code::kVersion)));
  });
  Client client(dir.path());
  auto got = run(client.call_within(new_request(wire::op::kVersion), 200ms));
  // Set before the assertions, because a failing ASSERT returns from the test at once and the
  // script would be left looping.
  release = true;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<Error::Deadline>()) << got.error().display();
}

TEST(Exchange, ReplyFramesUpToOneMebibyteAreAccepted) {
  // A version text that makes the whole frame exactly `total` bytes.
  auto frame_of = [](std::size_t total) {
    // The bytes around the text are measured, not assumed. With 20 bytes of overhead, the first
    // try at total - 64 gives a frame 44 bytes short, so the text grows by 44 to total - 20 and
    // the next round matches. If the overhead changes with the length, further rounds correct it.
    // The arithmetic is signed because a correction can be negative.
    auto reply = with_code(wire::code::kVersion);
    auto text = static_cast<std::int64_t>(total) - 64;
    for (int i = 0; i < 100; ++i) {
      reply.set_daemon_version(std::string(static_cast<std::size_t>(text), 'v'));
      auto size = static_cast<std::int64_t>(reply_bytes(reply).size());
      if (size == static_cast<std::int64_t>(total)) break;
      text += static_cast<std::int64_t>(total) - size;
    }
    return reply_bytes(reply);
  };
  // The exact limit passes and one byte more fails, which pins the client's comparison as
  // inclusive.
  for (auto [total, ok] : {std::pair{transport::kMaxFrameBytes, true}, std::pair{transport::kMaxFrameBytes + 1, false}}) {
    SCOPED_TRACE(total);
    vorn_test::TempDir dir;
    std::string bytes = frame_of(total);
    // Catches a search that ran through its 100 rounds without hitting the size.
    ASSERT_EQ(bytes.size(), total);
    FakeDaemon peer(dir.path(), answer(bytes));
    auto got = run(Client(dir.path()).daemon_version());
    if (ok) {
      ASSERT_TRUE(got) << got.error().display();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is_protocol("frame too large")) << got.error().display();
    }
  }
}

TEST(Exchange, ARequestOverOneMebibyteIsRefusedBeforeAnyByteIsWritten) {
  vorn_test::TempDir dir;
  std::atomic<std::size_t> received{0};
  FakeDaemon peer(dir.path(), [&](int fd) { received = read_request(fd).size(); });
  auto request = new_request(wire::op::kStatus);
  // The workspace alone fills the limit, so whatever the frame adds takes the request over it.
  request.set_workspace(std::string(transport::kMaxFrameBytes, 'w'));
  auto got = run(Client(dir.path()).call_within(request, 1s));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_protocol("frame too large")) << got.error().display();
  // The count also stays 0 if the script never runs, so the test leaves open whether the client
  // connects before it refuses.
  EXPECT_EQ(received.load(), 0u);
}

TEST(Exchange, ADaemonOfAnotherUserIsUnauthorizedAndHearsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // Opened to everyone by the chmod below, since the child creates its socket here after giving up
  // root.
  vorn_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  std::string path = transport::endpoint(dir.path())->address;
  // The first pipe tells the parent that the child is listening, as connecting earlier would find
  // no socket. The second brings the verdict back, because memory is not shared after fork.
  int ready[2];
  int result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(result), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. The child leaves through _exit throughout, so it never runs the parent's destructors
    // or the rest of the test program.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = vorn_test::listen_unix(path, 4);
    if (fd < 0) ::_exit(11);
    (void)::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[64];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);  // 0 once the client closed
    // Only an orderly close counts as quiet; an error from recv gives 'b' just as received bytes
    // do.
    char verdict = n == 0 ? 'q' : 'b';
    (void)::write(result[1], &verdict, 1);
    ::_exit(0);
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  // doctor turns an unreachable daemon into a report, so using it here shows that a wrong owner is
  // still returned as an error.
  auto got = run(Client(dir.path()).doctor());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<Error::Unauthorized>()) << got.error().display();
  char verdict = 0;
  ASSERT_EQ(::read(result[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'q') << "the listener received request bytes";
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(path.c_str());
  for (int fd : {ready[0], ready[1], result[0], result[1]}) ::close(fd);
}

// ---- the operations ---------------------------------------------------------------

TEST(Operations, RegistryPageLimitIsCheckedBeforeConnecting) {
  vorn_test::TempDir dir;
  auto page = with_code(wire::code::kResourcePage);
  page.set_diagnostic_has_next(true);
  page.set_diagnostic_next(7);
  FakeDaemon peer(dir.path(), answer(reply_bytes(page)));
  Client client(dir.path());
  // These are the nearest values outside the accepted range of 1 to 64; the second loop takes its
  // two ends.
  for (std::uint32_t limit : {0u, 65u}) {
    auto got = run(client.registry_resources(0, limit));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_protocol("invalid registry page limit"));
  }
  EXPECT_EQ(peer.connections(), 0);
  for (std::uint32_t limit : {1u, 64u}) {
    auto got = run(client.registry_resources(3, limit));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->next, std::optional<std::uint64_t>(7));
  }
  // Each accepted call opens its own connection, so the two limits bring the count from 0 to 2.
  EXPECT_EQ(peer.connections(), 2);
}

TEST(Operations, CollectionChecksRunBeforeConnecting) {
  vorn_test::TempDir dir;
  FakeDaemon peer(dir.path(), answer(reply_bytes(with_code(wire::code::kSetupGcApply))));
  Client client(dir.path());
  struct Case {
    std::expected<void, Error> got;
    std::string_view text;
  };
  // Drops the value and keeps the error, so that calls with different result types fit in one
  // table.
  auto check = [](auto r) -> std::expected<void, Error> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // All six calls run while the vector is being built, so the single connection count after the
  // loop covers them together. Cases with two bad arguments show the order of the checks: limit 0
  // with an empty workspace reports the limit. The explicit length of 4 keeps the zero byte inside
  // the workspace text.
  const std::vector<Case> cases = {
      // The limit is looked at before the workspace.
      {check(run(client.setup_gc_preview("", 0, 0))), "invalid registry page limit"},
      {check(run(client.setup_ensure_events(0, 65))), "invalid registry page limit"},
      {check(run(client.setup_gc_preview("", 0, 64))), "invalid setup gc preview workspace"},
      {check(run(client.setup_gc_preview(std::string("/w\0x", 4), 0, 1))), "invalid setup gc preview workspace"},
      // The confirmation is looked at before the token.
      {check(run(client.setup_gc_apply("/w", "bogus", false))), "invalid setup gc apply request"},
      {check(run(client.setup_gc_apply("/w", "bogus", true))), "invalid setup gc candidate"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.text;
    EXPECT_TRUE(c.got.error().is_protocol(c.text)) << c.got.error().display();
  }
  EXPECT_EQ(peer.connections(), 0);
  // A well-formed token with confirmation reaches the same peer, which shows that the refusals
  // above came from the client.
  auto applied = run(client.setup_gc_apply("/w", "sgc1-610062006300", true));
  ASSERT_TRUE(applied) << applied.error().display();
  // The reply never sets this field, so its default is read.
  EXPECT_FALSE(applied->removed);
  EXPECT_EQ(peer.connections(), 1);
}

TEST(Operations, RequestsCarryTheirFieldsAndRepliesAreRead) {
  vorn_test::TempDir dir;
  wire::Request seen;
  auto status = with_code(wire::code::kJobStatus);
  status.set_job_id(9);
  status.set_job_state("Running");
  FakeDaemon peer(dir.path(), [&](int fd) {
    auto bytes = read_request(fd);
    auto decoded = frame::DaemonFrameCodec{}.decode(bytes);
    // Stored before the reply goes out. The client returns only after that reply, so the test
    // thread reads a finished value.
    seen = *wire::decode_request((*decoded)->frame.payload);
    send_all(fd, reply_bytes(status));
  });
  Client client(dir.path());
  auto job = run(client.job_status(9));
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(seen.protocol_version(), 1u);
  EXPECT_EQ(seen.operation(), wire::op::kJobStatus);
  EXPECT_EQ(seen.job_id(), 9u);
  EXPECT_EQ(*job, (JobStatus{9, "Running", std::nullopt}));  // the empty error is absent

  // The log limit travels unchanged, even when the daemon will refuse it.
  auto logs = run(client.job_logs(9, 4, 100000));
  // The peer still answers with a job status, so the call fails on the reply kind. Its request was
  // recorded all the same, and that is what the checks below need.
  ASSERT_FALSE(logs);
  EXPECT_TRUE(logs.error().is_protocol("unexpected job logs response"));
  EXPECT_EQ(seen.operation(), wire::op::kJobLogs);
  EXPECT_EQ(seen.log_after(), 4u);
  EXPECT_EQ(seen.log_limit(), 100000u);
}

TEST(Operations, DoctorTurnsAnUnreachableDaemonIntoAReport) {
  vorn_test::TempDir dir;
  // Nothing listens here. Other operations return an Io error in this case, but doctor succeeds
  // with a report that says so.
  auto got = run(Client(dir.path()).doctor());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, DoctorReport::daemon_unavailable());
  EXPECT_EQ(got->daemon, "unavailable");
  EXPECT_FALSE(got->client_version);

  auto reply = with_code(wire::code::kDoctor);
  reply.set_doctor_daemon("ready");
  reply.set_doctor_registry("ready");
  reply.set_doctor_engine("unavailable");
  reply.set_doctor_client_version("27.0.1");
  FakeDaemon peer(dir.path(), answer(reply_bytes(reply)));
  auto answered = run(Client(dir.path()).doctor());
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->registry, "ready");
  EXPECT_EQ(answered->client_version, std::optional<std::string>("27.0.1"));
  // Left unset in the reply, so it must read as absent and not as an empty string.
  EXPECT_FALSE(answered->server_version);
}

TEST(Operations, JobsViewMustBeExactlyOneJsonValue) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"{\"version\":1}", true}, {"[1,2]", true}, {" 42 \n", true}, {"{\"a\":1} x", false}, {"", false}};
  // Any JSON value will do, even a bare number with whitespace around it. Text after the value and
  // empty input are both refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vorn_test::TempDir dir;
    auto reply = with_code(wire::code::kJobsView);
    reply.set_jobs_json(c.text);
    FakeDaemon peer(dir.path(), answer(reply_bytes(reply)));
    auto got = run(Client(dir.path()).jobs());
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, nlohmann::json::parse(c.text));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is_protocol("malformed jobs view"));
    }
  }
}

TEST(Operations, UnmanagedApplyNeedsConfirmationAndSendsTheFlagTrue) {
  vorn_test::TempDir dir;
  wire::Request seen;
  auto reply = with_code(wire::code::kUnmanagedApply);
  reply.set_unmanaged_planned(2);
  reply.set_unmanaged_removed(1);
  reply.set_unmanaged_failed(1);
  reply.add_unmanaged_failures("image abc: in use");
  FakeDaemon peer(dir.path(), [&](int fd) {
    auto bytes = read_request(fd);
    seen = *wire::decode_request((*frame::DaemonFrameCodec{}.decode(bytes))->frame.payload);
    send_all(fd, reply_bytes(reply));
  });
  Client client(dir.path());
  // The confirmation is checked on the client side, so the refusal leaves the connection count at
  // 0.
  auto refused = run(client.unmanaged_gc_apply({"abc"}, 0, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_protocol("unmanaged apply requires confirmation"));
  EXPECT_EQ(peer.connections(), 0);
  auto got = run(client.unmanaged_gc_apply({}, 60, true));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(seen.gc_confirm());
  EXPECT_EQ(seen.unmanaged_ttl_seconds(), 60u);
  EXPECT_EQ(seen.unmanaged_include_size(), 0);
  // One of the two planned removals failed, yet the call succeeds: partial failure is part of the
  // result, not an error.
  EXPECT_EQ(got->planned, 2u);
  EXPECT_EQ(got->failures, std::vector<std::string>{"image abc: in use"});
  EXPECT_FALSE(got->refused);
}

TEST(Operations, ShutdownWithoutADaemonFailsWithoutPinging) {
  vorn_test::TempDir dir;
  // With no time allowed, reaching the wait would give Deadline, as the last test shows. Io
  // therefore proves that the failed shutdown request ended the call.
  auto got = run(Client(dir.path()).shutdown_and_wait(0s));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<Error::Io>());
}

TEST(Operations, ShutdownWaitsForTheDaemonToStopAnswering) {
  // Acknowledges the shutdown, then answers `pings` pings before going away.
  auto script = [](int pings, std::atomic<int>& answered) {
    // Each connection runs the script anew, so the count lives outside it and is captured by
    // reference. pings is copied because the parameter is gone by the time the script runs.
    return [pings, &answered](int fd) {
      auto bytes = read_request(fd);
      auto request = *wire::decode_request((*frame::DaemonFrameCodec{}.decode(bytes))->frame.payload);
      if (request.operation() == wire::op::kShutdown) {
        send_all(fd, reply_bytes(with_code(wire::code::kShutdown)));
      } else if (answered < pings) {
        // Counted before the reply is sent, so the total is up to date once the client has its
        // answer.
        ++answered;
        send_all(fd, reply_bytes(with_code(wire::code::kVersion)));
      }  // else closed unanswered: gone
    };
  };
  {
    vorn_test::TempDir dir;
    std::atomic<int> answered{0};
    FakeDaemon peer(dir.path(), script(3, answered));
    auto got = run(Client(dir.path()).shutdown_and_wait(10s));
    EXPECT_TRUE(got) << got.error().display();
    // Three pings are answered and the next is closed without a reply. That failed ping is what
    // tells the client the daemon has gone, well within the ten seconds.
    EXPECT_EQ(answered.load(), 3);
  }
  {
    vorn_test::TempDir dir;
    std::atomic<int> answered{0};
    // The peer would go on answering far longer than the client may wait, so the allowance has to
    // end the call. The acknowledged shutdown alone is not enough for success.
    FakeDaemon peer(dir.path(), script(1000, answered));
    auto got = run(Client(dir.path()).shutdown_and_wait(0s));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<Error::Deadline>());
  }
}

}  // namespace
}  // namespace vorn_service::client
