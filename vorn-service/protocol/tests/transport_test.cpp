// Endpoint naming, stale-socket retirement, reply decoding and the texts and
// limits the client and the daemon share.

#include "vorn_service/transport.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace vorn_service::transport {
namespace {

namespace ae = hosket_api::async_engine;

// A directory whose "/vorn-rs.sock" path is exactly `total` bytes long.
std::filesystem::path state_dir_of_length(const std::filesystem::path& base, std::size_t total) {
  const std::size_t suffix = std::string("/vorn-rs.sock").size();
  std::string dir = base.string() + "/";
  dir.append(total - suffix - dir.size(), 's');
  return dir;
}

// The endpoint of `dir` made owner-private, as a listener there needs it.
Endpoint private_endpoint(const vorn_test::TempDir& dir) {
  ::chmod(dir.path().c_str(), 0700);
  return *endpoint(dir.path());
}

// Past the limit the socket moves to a short path in the user's own cache
// folder, never under a name in the shared /tmp.
TEST(Endpoint, SocketPathMovesToTheUsersCacheFolderPast103Bytes) {
  vorn_test::TempDir base;
  auto at_limit = endpoint(state_dir_of_length(base.path(), 103));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->address, state_dir_of_length(base.path(), 103).string() + "/vorn-rs.sock");
  auto over = endpoint(state_dir_of_length(base.path(), 104));
  ASSERT_TRUE(over);
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const std::string prefix = std::string(me->pw_dir) + "/.cache/vorn-" + current_user_id() + "/";
  ASSERT_EQ(over->address.substr(0, prefix.size()), prefix);
  std::string file = over->address.substr(prefix.size());
  EXPECT_EQ(file.size(), 32u + 5u);
  EXPECT_EQ(file.substr(32), ".sock");
  EXPECT_EQ(file.substr(0, 32), over->name.substr(std::string("com.brannoc.vorn.").size(), 32));
}

TEST(Endpoint, NameFollowsTheRegistryFileIdentity) {
  vorn_test::TempDir a, b;
  auto ea = endpoint(a.path());
  auto eb = endpoint(b.path());
  ASSERT_TRUE(ea && eb);
  EXPECT_NE(ea->name, eb->name);
  EXPECT_EQ(ea->name.size(), std::string("com.brannoc.vorn.").size() + 64);
  EXPECT_EQ(ea->name.substr(0, 17), "com.brannoc.vorn.");
  EXPECT_EQ(ea->name.find_first_not_of("0123456789abcdef", 17), std::string::npos);
  EXPECT_EQ(endpoint(a.path())->name, ea->name);

  const auto registry = a.path() / "registry.sqlite3";
  std::ofstream(registry) << "one";
  auto with_file = endpoint(a.path());
  ASSERT_TRUE(with_file);
  EXPECT_NE(with_file->name, ea->name);
  struct stat first {};
  ::stat(registry.c_str(), &first);
  // Keep the first file alive under another name so the new one gets another inode.
  std::filesystem::rename(registry, a.path() / "old");
  std::ofstream(registry) << "two";
  struct stat second {};
  ::stat(registry.c_str(), &second);
  ASSERT_NE(first.st_ino, second.st_ino);
  EXPECT_NE(endpoint(a.path())->name, with_file->name);
}

TEST(Endpoint, AddressOfAPathThatIsNotUtf8IsShownLossily) {
  vorn_test::TempDir base;
  // A truncated three-byte sequence is one replacement, a lone continuation
  // byte another: one per maximal invalid sequence, as every message shows it.
  const std::filesystem::path dir = base.path() / std::string("a\xE2\x82z\x80");
  auto ep = endpoint(dir);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->address, base.path().string() + "/a\xEF\xBF\xBDz\xEF\xBF\xBD/vorn-rs.sock");
}

TEST(RetireStaleSocket, RemovesOnlyADeadSocket) {
  vorn_test::TempDir dir;
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  auto ep = private_endpoint(dir);

  // A regular file in the socket's place is never removed.
  std::ofstream(ep.address) << "x";
  auto occupied = retire_stale_socket(ep);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error(), Error::endpoint_occupied(ep.address));
  EXPECT_TRUE(std::filesystem::exists(ep.address));
  std::filesystem::remove(ep.address);

  // A live listener keeps its socket.
  rt->block_on([&]() -> Async<void> {
    auto listener = LocalListener::bind_owner_only(ep.address);
    EXPECT_TRUE(listener);
    struct stat st {};
    ::stat(ep.address.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto live = retire_stale_socket(ep);
    EXPECT_FALSE(live);
    EXPECT_TRUE(std::filesystem::exists(ep.address));
    co_return;
  }());
  // Dropping the listener removed its file.
  EXPECT_FALSE(std::filesystem::exists(ep.address));

  // A socket file nobody listens on is retired.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, ep.address.data(), ep.address.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(ep.address));
  EXPECT_TRUE(retire_stale_socket(ep));
  EXPECT_FALSE(std::filesystem::exists(ep.address));
}

TEST(Listener, RefusesAParentThatIsNotOwnerPrivate) {
  vorn_test::TempDir dir;
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  auto parent = dir.path() / "state";
  std::filesystem::create_directory(parent);
  ::chmod(parent.c_str(), 0750);
  auto bind = [](std::filesystem::path path) -> Async<std::expected<LocalListener, vorn_base::IoError>> {
    co_return LocalListener::bind_owner_only(path);
  };
  auto r = rt->block_on(bind(parent / "s.sock"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("IPC endpoint parent is not owner-private")) << r.error().text();
  std::filesystem::create_directory_symlink(parent, dir.path() / "link");
  ::chmod(parent.c_str(), 0700);
  auto via_link = rt->block_on(bind(dir.path() / "link" / "s.sock"));
  ASSERT_FALSE(via_link);
  EXPECT_TRUE(via_link.error().text().starts_with("IPC endpoint parent is not a real directory"));
}

TEST(ReadFrame, PeerThatClosesEarlyGivesEof) {
  vorn_test::TempDir dir;
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  auto ep = private_endpoint(dir);
  rt->block_on([&]() -> Async<void> {
    auto listener = LocalListener::bind_owner_only(ep.address);
    auto client = co_await connect(ep);
    auto server = co_await listener->accept();
    const std::uint8_t partial[] = {0x01, 0x09, 0x00};
    (void)co_await client->write_all(partial);
    { auto closed = std::move(*client); }
    auto frame = co_await read_frame_within(*server, std::chrono::seconds(3));
    EXPECT_FALSE(frame);
    EXPECT_TRUE(frame.error().is_protocol("eof"));
  }());
}

TEST(Frames, PiecesAndFramesLargerThanTheSocketTakesCrossWhole) {
  // The reader takes what has arrived at once and waits only for the rest;
  // the writer puts down what fits and waits for room for the rest. A frame
  // whose first bytes are there at once and whose rest comes later, and one
  // far larger than a socket's buffer, both arrive byte for byte.
  vorn_test::TempDir dir;
  auto built = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
  ASSERT_TRUE(built);
  auto ep = private_endpoint(dir);
  built->block_on([&]() -> Async<void> {
    auto listener = LocalListener::bind_owner_only(ep.address);
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    for (const std::size_t payload : {std::size_t{40}, kMaxFrameBytes / 2}) {
      // No SCOPED_TRACE here: the coroutine may resume on another thread.
      auto connecting = connect(ep);
      auto client = co_await std::move(connecting);
      auto accepting = listener->accept();
      auto server = co_await std::move(accepting);
      EXPECT_TRUE(client && server);
      if (!client || !server) co_return;
      const DaemonFrame sent = request_frame(std::string(payload, 'p'));
      const auto bytes = *hosket_api::daemon_frame_v1::DaemonFrameCodec{}.encode(sent);
      // The head fits the socket at once; the rest comes once the read waits.
      const std::size_t head = std::min<std::size_t>(bytes.size() / 2, 16);
      // Awaited operations are named: GCC 12 mishandles temporaries that
      // live across a suspension.
      auto writing_head = client->write_all(std::span<const std::uint8_t>(bytes).first(head));
      (void)co_await std::move(writing_head);
      std::vector<std::uint8_t> tail(bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.end());
      auto rest = ae::spawn([](LocalStream& client, std::vector<std::uint8_t> rest) -> Async<bool> {
        auto pause = ae::sleep(std::chrono::milliseconds(50));
        co_await std::move(pause);
        auto writing = client.write_all(rest);
        auto written = co_await std::move(writing);
        co_return static_cast<bool>(written);
      }(*client, std::move(tail)));
      auto reading_request = read_frame_within(*server, std::chrono::seconds(10));
      auto read = co_await std::move(reading_request);
      auto joining_rest = rest.join();
      auto rest_done = co_await std::move(joining_rest);
      EXPECT_TRUE(rest_done && *rest_done);
      EXPECT_TRUE(read);
      if (!read) co_return;
      EXPECT_EQ(read->payload, sent.payload) << payload;
      // And back, all at once, while the other side reads.
      auto reading = ae::spawn([](LocalStream& client) -> Async<std::expected<DaemonFrame, Error>> {
        auto read = read_frame_within(client, std::chrono::seconds(10));
        co_return co_await std::move(read);
      }(*client));
      auto writing = write_frame(*server, sent, std::chrono::seconds(10));
      auto written = co_await std::move(writing);
      EXPECT_TRUE(written);
      auto joining = reading.join();
      auto back = co_await std::move(joining);
      EXPECT_TRUE(back && *back);
      if (back && *back) {
        EXPECT_EQ((*back)->payload, sent.payload) << payload;
      }
    }
  }());
}

TEST(DecodeResponseFrame, EnvelopeChecksComeBeforeThePayload) {
  auto reply = [](std::uint32_t code) { return wire::encode_reply(wire::reply_with_code(code)); };
  DaemonFrame request = request_frame("");
  DaemonFrame ok = DaemonFrame::response_to(request, reply(wire::code::kShutdown));
  EXPECT_TRUE(std::holds_alternative<wire::ShutdownReply>(*decode_response_frame(ok, 1)));

  auto other_id = ok;
  other_id.request_id = 2;
  auto as_request = ok;
  as_request.kind = 0;
  auto other_protocol = ok;
  other_protocol.payload_protocol = 1;
  auto bad_payload = DaemonFrame::response_to(request, std::string("\x00", 1));
  for (const auto& [frame, text] : std::vector<std::pair<DaemonFrame, std::string_view>>{
           {other_id, "response frame"},
           {as_request, "response frame"},
           {other_protocol, "response frame"},
           {bad_payload, "reply decode"},
           {DaemonFrame::response_to(request, reply(1)), "unsupported protocol"},
           {DaemonFrame::response_to(request, reply(2)), "unknown operation"},
           {DaemonFrame::response_to(request, reply(0)), "daemon error"},
           {DaemonFrame::response_to(request, reply(3)), "daemon error"},
           {DaemonFrame::response_to(request, reply(210)), "daemon error"},
       }) {
    auto r = decode_response_frame(frame, 1);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().is_protocol(text)) << text << ": " << r.error().display();
  }
}

TEST(SharedTexts, VersionMismatchUuidAndErrorDisplay) {
  EXPECT_FALSE(daemon_version_mismatch("/s", "0.1.11", "0.1.11"));
  EXPECT_EQ(*daemon_version_mismatch("/s", "0.1.11", "0.1.10"),
            "the vorn daemon for /s is vorn 0.1.10, but this client is vorn 0.1.11; a daemon from another release "
            "can misread this client's requests. Stop it with `vorn daemon stop --state-dir /s` (this also cancels "
            "any job it is running for another session), then retry: a matching daemon starts on demand");
  EXPECT_NE(daemon_version_mismatch("/s", "0.1.11", "")->find(
                "is an older vorn (0.1.5 or earlier, which does not report its version), but"),
            std::string::npos);

  std::uint8_t zeros[16] = {};
  EXPECT_EQ(uuid(zeros), "00000000-0000-4000-8000-000000000000");
  std::uint8_t ones[17];
  std::memset(ones, 0xFF, sizeof ones);
  EXPECT_EQ(uuid(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  EXPECT_EQ(Error::protocol("eof").display(), "Protocol(\"eof\")");
  EXPECT_EQ(Error::deadline().display(), "Deadline");
  EXPECT_EQ(Error::unauthorized().display(), "Unauthorized");
  EXPECT_EQ(Error::ci("refused", "no \"runner\"").display(), "Ci { message: \"no \\\"runner\\\"\", code: \"refused\" }");
  EXPECT_EQ(Error::endpoint_occupied("/s/vorn-rs.sock").display(), "EndpointOccupied(\"/s/vorn-rs.sock\")");
}

TEST(Allowances, TheClientAlwaysOutlastsTheHandler) {
  using std::chrono::seconds;
  for (std::uint32_t op = 0; op <= 40; ++op) {
    wire::Request r;
    r.set_protocol_version(1);
    r.set_operation(op);
    r.set_setup_deadline_ms(300000);
    r.set_diagnostic_limit(64);
    EXPECT_GT(reply_allowance(r), operation_budget(r)) << op;
  }
  auto allowance = [](std::uint32_t op, std::uint64_t deadline_ms = 0) {
    wire::Request r;
    r.set_protocol_version(1);
    r.set_operation(op);
    r.set_setup_deadline_ms(deadline_ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(reply_allowance(r)).count();
  };
  EXPECT_EQ(allowance(wire::op::kVersion), 3000);
  EXPECT_EQ(allowance(wire::op::kDoctor), 3000);
  EXPECT_EQ(allowance(wire::op::kShutdown), 23000);
  // A stop with a 120 s grace period under a 150 s limit fits.
  EXPECT_GE(allowance(wire::op::kSetupRetiredStop), 160000);
  // Adoption runs within the request's own setup deadline.
  EXPECT_GE(allowance(wire::op::kSetupAdopt, 300000), 300000);
  EXPECT_LT(allowance(wire::op::kSetupAdopt, 1000), allowance(wire::op::kSetupAdopt, 300000));
}

}  // namespace
}  // namespace vorn_service::transport
