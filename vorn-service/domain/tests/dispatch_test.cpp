// The connection handler over a real listening socket in a temp state
// directory, driven by real client exchanges and raw byte streams.

#include "vorn_service/dispatch.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"
#include "vorn_test/unix_socket.hpp"

namespace vorn_service {
namespace {

namespace ae = hosket_api::async_engine;
using dispatch::Async;
using namespace std::chrono_literals;

// ---- ports written from their contracts -------------------------------------

struct TestRegistry : dispatch::RegistryPort {
  // Tests set these fields between calls, before the connection that should see them. A zero delay
  // skips the sleep altogether.
  std::chrono::milliseconds integrity_delay{0};
  std::chrono::milliseconds status_delay{0};
  bool fail = false;
  // The numbers all differ, so a reply that swapped two counters would fail the end-to-end test.
  Async<std::expected<dispatch::RegistryStatus, Error>> status() override {
    if (status_delay.count() > 0) co_await ae::sleep(status_delay);
    if (fail) co_return std::unexpected(Error::actor_closed());
    co_return dispatch::RegistryStatus{"0f1e2d3c-4b5a-4978-8867-5a4b3c2d1e0f", 5, 12, 3, 2, true};
  }
  // Serves three rows, r0 to r2, as the range from after up to after + limit. With after 0 and
  // limit 2 it returns r0 and r1 and a next of 2; with after 2 it returns r2 and no next, which
  // marks the last page.
  Async<std::expected<dispatch::RegistryResourcePage, Error>> resources(std::uint64_t after,
                                                                       std::uint32_t limit) override {
    dispatch::RegistryResourcePage page;
    for (std::uint32_t i = 0; i < limit && after + i < 3; ++i)
      page.resources.push_back({"r" + std::to_string(after + i), "container", "vorn-x", "app", "g1", "active", "warm",
                                1700000000.5, 0.0});
    if (after + limit < 3) page.next = after + limit;
    co_return page;
  }
  Async<std::expected<std::string, Error>> doctor_integrity() override {
    if (integrity_delay.count() > 0) co_await ae::sleep(integrity_delay);
    co_return std::string("ready");
  }
};

struct TestJobs : dispatch::JobPort {
  std::mutex m;
  std::vector<std::string> submitted;
  Async<std::expected<std::uint64_t, Error>> submit(std::string workspace, std::string stack,
                                                    std::string digest) override {
    // The coroutine runs on the daemon's runtime, not on the test's own thread. The guard is held
    // only up to co_return, with no suspension in between.
    std::lock_guard lock(m);
    submitted.push_back(workspace + "|" + stack + "|" + digest);
    co_return std::uint64_t{42};
  }
  // Job 7 failed with an error text, job 8 succeeded without one, and any other id is an error, so
  // one fake covers the three shapes a status answer can take.
  Async<std::expected<dispatch::JobSummary, Error>> status(std::uint64_t id) override {
    if (id == 7) co_return dispatch::JobSummary{7, "Failed", std::string("exit status 2")};
    if (id == 8) co_return dispatch::JobSummary{8, "Succeeded", std::nullopt};
    co_return std::unexpected(Error::protocol("unknown job"));
  }
  // Only job 7 can be cancelled; job 8 exists for status but is refused here.
  Async<std::expected<void, Error>> cancel(std::uint64_t id) override {
    if (id == 7) co_return std::expected<void, Error>{};
    co_return std::unexpected(Error::protocol("job cancel"));
  }
  Async<std::expected<dispatch::JobLogPage, Error>> logs(std::uint64_t, std::uint64_t after,
                                                         std::uint32_t) override {
    co_return dispatch::JobLogPage{{{after + 1, "one"}, {after + 2, "two"}}, 3, after + 2, true};
  }
  Async<std::expected<std::string, Error>> list() override { co_return std::string(R"({"jobs":[]})"); }
};

struct TestDoctor : dispatch::DoctorPort {
  std::chrono::milliseconds delay{0};
  Async<dispatch::DockerDoctorReport> doctor() override {
    if (delay.count() > 0) co_await ae::sleep(delay);
    co_return dispatch::DockerDoctorReport{"ready", "24.0.7", "24.0.8"};
  }
};

struct TestCollector : dispatch::UnmanagedCollector {
  std::mutex m;
  // Starts with a value that apply must overwrite, so finding nullopt later proves that the call
  // was made without an id. The -1 in min_age serves the same end.
  std::optional<std::string> registry_id = "unset";
  std::vector<std::string> include;
  double min_age = -1;
  // Records its arguments under the mutex, because the test reads them from another thread, and
  // returns an outcome with one removal and one failure so that both sides of the reply are
  // filled.
  dispatch::UnmanagedApplyOutcome apply(std::optional<std::string> id, std::vector<std::string> inc,
                                        double age) override {
    std::lock_guard lock(m);
    registry_id = id;
    include = inc;
    min_age = age;
    dispatch::UnmanagedApplyOutcome o;
    o.planned = 2;
    o.removed = 1;
    // The cast comes before the shift because 2^70 does not fit in 64 bits. A total this large
    // makes the handler apply the cap on the wire value.
    o.removed_bytes = static_cast<unsigned __int128>(1) << 70;
    o.failed = 1;
    o.failures = {"sha256:b: docker exited with 1"};
    return o;
  }
};

struct TestCi : dispatch::CiPort {
  // Atomic because the handler increments it on the runtime while the test reads it from its own
  // thread.
  std::atomic<int> closed{0};
  // The reply to CI requests; none keeps the port's default answer.
  std::optional<wire::ReplyWire> reply;
  Async<void> close_engines() override {
    ++closed;
    co_return;
  }
  Async<std::expected<wire::ReplyWire, Error>> answer(const wire::Request& request) override {
    // Falls back to the base class, so a test that sets no reply sees how the port answers by
    // default.
    if (!reply) co_return co_await dispatch::CiPort::answer(request);
    co_return *reply;
  }
};

// ---- a daemon: one listener at the state directory's endpoint ----------------

class Daemon {
 public:
  // Brings up a complete daemon before returning: runtime first, then the endpoint and its
  // listener, then the accept loop. A failed setup step aborts the process, since a constructor
  // cannot use gtest's fatal assertions.
  explicit Daemon(bool open_permissions = false) {
    ::chmod(dir_.path().c_str(), 0700);
    auto built = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
    if (!built) std::abort();
    rt_.emplace(std::move(*built));
    ep_ = *transport::endpoint(dir_.path());
    auto listener = rt_->block_on(bind(ep_.address));
    if (!listener) std::abort();
    if (open_permissions) {
      // Lets another user reach the socket, so that the handler's own peer
      // check is what refuses it.
      ::chmod(dir_.path().c_str(), 0711);
      ::chmod(ep_.address.c_str(), 0666);
    }
    // Started last. The ports, the mutex and the result queue are already built by the time the
    // constructor body runs, so the loop may use them at once.
    server_ = rt_->spawn(serve(std::move(*listener)));
  }
  // Stops the loop and drops the runtime while the members that serve uses still exist. Left to
  // implicit destruction, which runs in reverse order of declaration, the result queue, condition
  // variable and mutex would go before the runtime.
  ~Daemon() {
    server_.abort();
    server_ = ae::Task<void>();
    rt_.reset();
  }

  const std::filesystem::path& state_dir() const { return dir_.path(); }
  const transport::Endpoint& endpoint() const { return ep_; }
  ae::Runtime& rt() { return *rt_; }

  // Blocks the test thread until the reply or the allowance for this kind of request runs out.
  // Each call also leaves one entry for next_result, so a test that checks results has to take
  // them in step with its calls.
  std::expected<wire::Reply, Error> call(const wire::Request& r) {
    return rt_->block_on(transport::exchange(dir_.path(), r, transport::reply_allowance(r)));
  }

  // The handler's result of the next connection that ended.
  std::expected<void, Error> next_result() {
    std::unique_lock lock(m_);
    // The bound turns a handler that never finishes into an abort instead of a test run that
    // hangs.
    if (!cv_.wait_for(lock, 30s, [&] { return !results_.empty(); })) std::abort();
    auto r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

  // The ports are shared with each connection's context, so a test can reach in and change a
  // fake's behaviour or read what it recorded.
  std::shared_ptr<TestRegistry> registry = std::make_shared<TestRegistry>();
  std::shared_ptr<TestJobs> jobs = std::make_shared<TestJobs>();
  std::shared_ptr<TestDoctor> doctor = std::make_shared<TestDoctor>();
  std::shared_ptr<TestCollector> collector = std::make_shared<TestCollector>();
  std::shared_ptr<TestCi> ci = std::make_shared<TestCi>();
  ae::CancellationSource shutdown;
  // Read anew for each accepted connection; false hands the handler a null registry from the next
  // connection on.
  bool with_registry = true;

 private:
  // The listener must be made inside the runtime.
  static Async<std::expected<transport::LocalListener, vorn_base::IoError>> bind(std::string path) {
    co_return transport::LocalListener::bind_owner_only(path);
  }

  // Handles one connection to its end before accepting the next. That keeps results_ in connection
  // order, and it means a slow operation holds back the client after it.
  Async<void> serve(transport::LocalListener listener) {
    for (;;) {
      auto stream = co_await listener.accept();
      // A failed accept ends the loop for good, and later calls would then find nobody answering.
      if (!stream) co_return;
      // Built afresh for every connection, with the accepted stream moved in, so no handler state
      // carries over from one client to the next.
      dispatch::ConnectionContext ctx{std::move(*stream),
                                      with_registry ? registry : nullptr,
                                      jobs,
                                      shutdown,
                                      doctor,
                                      collector,
                                      ci,
                                      dir_.path(),
                                      "0.1.11",
                                      nullptr};
      auto result = co_await dispatch::handle(std::move(ctx));
      // Taken only after the co_await, so the mutex is never held across a suspension.
      std::lock_guard lock(m_);
      results_.push_back(std::move(result));
      cv_.notify_all();
    }
  }

  vorn_test::TempDir dir_;
  std::optional<ae::Runtime> rt_;
  transport::Endpoint ep_;
  ae::Task<void> server_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::expected<void, Error>> results_;
};

// Sets the two fields that each request here needs; the others stay at their defaults until a test
// fills them in.
wire::Request request(std::uint32_t operation) {
  wire::Request r;
  r.set_protocol_version(1);
  r.set_operation(operation);
  return r;
}

// Sends raw bytes on a fresh connection; the reply's bytes, or "" when the
// daemon closed without answering.
std::string raw_exchange(const std::string& path, const std::string& bytes, bool half_close = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed structure supplies the terminating NUL, so the path has to be shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the buffer, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would kill the test program.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the daemon may close before reading everything
    off += static_cast<std::size_t>(n);
  }
  // Ends the sending side, so a daemon waiting for the rest of a frame sees end of input at once
  // rather than running into its read limit.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of stream and an error such as a reset both stop the loop, so an empty result covers
    // either way of being dropped.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string frame_bytes(const hosket_api::daemon_frame_v1::DaemonFrame& f) {
  auto b = hosket_api::daemon_frame_v1::DaemonFrameCodec{}.encode(f);
  return std::string(b->begin(), b->end());
}

// Returns 9999 when the bytes do not decode or hold no whole frame, which includes an empty reply.
// The caller's comparison then fails with a visible number instead of dereferencing nothing.
std::uint32_t reply_code(const std::string& reply_bytes) {
  auto f = hosket_api::daemon_frame_v1::DaemonFrameCodec{}.decode(reply_bytes);
  if (!f || !*f) return 9999;
  return wire::decode_reply((*f)->frame.payload)->code();
}

// ---- the three daemon operations end to end -----------------------------------

TEST(Handler, VersionStatusAndShutdownEndToEnd) {
  Daemon d;
  auto version = d.call(request(wire::op::kVersion));
  ASSERT_TRUE(version) << version.error().display();
  EXPECT_EQ(std::get<wire::VersionReply>(*version).daemon_version, "0.1.11");
  EXPECT_TRUE(d.next_result());

  auto status = d.call(request(wire::op::kStatus));
  ASSERT_TRUE(status) << status.error().display();
  auto s = std::get<wire::StatusReply>(*status);
  EXPECT_EQ(s.registry_id, "0f1e2d3c-4b5a-4978-8867-5a4b3c2d1e0f");
  EXPECT_EQ(s.schema_version, 5u);
  EXPECT_EQ(s.resources, 12u);
  EXPECT_EQ(s.leases, 3u);
  EXPECT_EQ(s.sessions, 2u);
  EXPECT_TRUE(s.reconciliation_required);
  EXPECT_TRUE(d.next_result());

  // Checked beforehand so that the cancellation seen below can be put down to the shutdown
  // request.
  EXPECT_FALSE(d.shutdown.is_cancelled());
  auto stop = d.call(request(wire::op::kShutdown));
  ASSERT_TRUE(stop) << stop.error().display();
  EXPECT_TRUE(std::holds_alternative<wire::ShutdownReply>(*stop));
  // Neither this check nor the next waits for the handler's result, so both hold only if the
  // source is cancelled and the engines are closed before the client has its reply.
  EXPECT_TRUE(d.shutdown.is_cancelled());
  EXPECT_EQ(d.ci->closed.load(), 1);
}

// A registry error is not turned into a reply: the client sees the stream end, and the original
// error is found only in the handler's result.
TEST(Handler, FailedStatusEndsTheConnectionWithoutAReply) {
  Daemon d;
  d.registry->fail = true;
  auto status = d.call(request(wire::op::kStatus));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is_protocol("eof"));
  EXPECT_EQ(d.next_result(), std::unexpected(Error::actor_closed()));
}

// The client waits longer than the daemon's budget, so an overrun is
// answered with the failure code rather than a silent close.
TEST(Handler, AnOperationPastItsBudgetIsAnsweredAsFailed) {
  Daemon d;
  d.registry->status_delay = 4s;
  auto status = d.call(request(wire::op::kStatus));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is_protocol("daemon error")) << status.error().display();
  // The two sides learn different things: the client gets a general failure, while the handler's
  // result keeps the deadline as the cause.
  EXPECT_EQ(d.next_result(), std::unexpected(Error::deadline()));
}

TEST(Handler, ProtocolVersionAndUnknownOperations) {
  Daemon d;
  auto v2 = request(wire::op::kVersion);
  v2.set_protocol_version(2);
  auto r = d.call(v2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_protocol("unsupported protocol"));
  // All of these go to the same daemon, so the loop also shows that a refused operation does not
  // stop the next one from being answered.
  for (std::uint32_t op : {0u, 25u, 26u, 27u, 28u, 29u, 30u, 38u, 1000u}) {
    auto u = d.call(request(op));
    ASSERT_FALSE(u) << op;
    EXPECT_TRUE(u.error().is_protocol("unknown operation")) << op << " " << u.error().display();
  }
}

TEST(Handler, CiRequestsGoToTheCiPort) {
  Daemon d;
  auto unanswered = d.call(request(wire::op::kCi));
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(unanswered.error().is_protocol("unknown operation")) << unanswered.error().display();

  // A shutdown reply is easy to recognise here, since the request is a CI one: receiving it means
  // that the port's answer was passed on as it stood.
  d.ci->reply = wire::reply_with_code(wire::code::kShutdown);
  auto answered = d.call(request(wire::op::kCi));
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_TRUE(std::holds_alternative<wire::ShutdownReply>(*answered));
}

// ---- bad input over the socket; the daemon keeps serving ----------------------

TEST(Handler, BadInputIsDroppedSilentlyAndTheNextConnectionIsServed) {
  Daemon d;
  // A valid frame to copy from. Each copy below changes a single header field, so the refusal can
  // be traced to that field.
  auto good = transport::request_frame(wire::encode_request(request(wire::op::kVersion)));
  auto response_kind = good;
  response_kind.kind = 1;
  auto other_protocol = good;
  other_protocol.payload_protocol = 0x56524E02;
  auto other_encoding = good;
  other_encoding.payload_encoding = 1;
  auto not_a_request = transport::request_frame(std::string("\x12\x01\x01", 3));  // operation as length
  // Only the five header bytes are sent. The length alone must be enough for the refusal, without
  // waiting for a body.
  std::string huge_header = std::string("\x01", 1) + std::string("\x01\x00\x00\x01", 4);  // 16 MiB + 1
  // The header announces 2 MiB (0x00200000, low byte first), but only 1048600 bytes follow, 24
  // more than 1 MiB. The refusal therefore comes before the frame is complete. Explicit lengths
  // are needed in these strings because they contain NUL bytes.
  std::string over_limit = std::string("\x01", 1) + std::string("\x00\x00\x20\x00", 4) + std::string(1048600, 'x');

  struct Row {
    const char* label;
    std::string bytes;
    Error error;
  };
  const std::vector<Row> rows = {
      {"wrong version byte", std::string("\x02\x00\x00\x00\x00", 5), Error::protocol("bad frame")},
      {"length above the codec limit", huge_header, Error::protocol("bad frame")},
      {"frame over 1 MiB", over_limit, Error::protocol("frame too large")},
      {"closed before a whole frame", std::string("\x01\x09\x00\x00", 4), Error::protocol("eof")},
      {"response kind", frame_bytes(response_kind), Error::protocol("request frame")},
      {"other payload protocol", frame_bytes(other_protocol), Error::protocol("request frame")},
      {"payload encoding 1", frame_bytes(other_encoding), Error::protocol("request frame")},
      {"body not a Request", frame_bytes(not_a_request), Error::protocol("request decode")},
  };
  // Every row makes two connections and takes two results, so the queue is empty again before the
  // next row and an error cannot be matched to the wrong input.
  for (const auto& row : rows) {
    EXPECT_EQ(raw_exchange(d.endpoint().address, row.bytes), "") << row.label;
    EXPECT_EQ(d.next_result(), std::unexpected(row.error)) << row.label;
    auto after = d.call(request(wire::op::kVersion));
    EXPECT_TRUE(after) << row.label;
    EXPECT_TRUE(d.next_result()) << row.label;
  }
}

TEST(Handler, FieldsOutOfRangeAreAnsweredWithCodeThree) {
  Daemon d;
  auto doctor = request(wire::op::kDoctor);
  doctor.set_job_id(1);
  auto page = request(wire::op::kRegistryResources);
  page.set_diagnostic_limit(65);
  auto unmanaged = request(wire::op::kUnmanagedApply);  // without confirmation
  // Each request goes out twice: as raw bytes, to see the code on the wire, and through the
  // client, to see how that code is reported.
  for (const auto& r : {doctor, page, unmanaged}) {
    std::string reply = raw_exchange(d.endpoint().address, frame_bytes(transport::request_frame(wire::encode_request(r))));
    EXPECT_EQ(reply_code(reply), wire::code::kFailed) << r.operation();
    // The handler ends without an error here, because a request refused with a reply counts as
    // handled. Malformed frames, by contrast, end with an error and no reply.
    EXPECT_TRUE(d.next_result());
    auto via_client = d.call(r);
    ASSERT_FALSE(via_client);
    EXPECT_TRUE(via_client.error().is_protocol("daemon error"));
    EXPECT_TRUE(d.next_result());
  }
}

TEST(Handler, SilentClientIsDroppedAfterTheReadLimit) {
  Daemon d;
  auto started = std::chrono::steady_clock::now();
  // Nothing is sent and the sending side stays open, so only the daemon's own read limit can end
  // this exchange.
  EXPECT_EQ(raw_exchange(d.endpoint().address, "", /*half_close=*/false), "");
  EXPECT_EQ(d.next_result(), std::unexpected(Error::deadline()));
  // A lower bound: a daemon that dropped idle clients at once would also return an empty reply,
  // but too early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
}

// Connects from a child process with another user id and asks for a shutdown, the request whose
// effect would be easiest to notice if it were let through.
TEST(Handler, PeerOfAnotherUserGetsNoReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  Daemon d(/*open_permissions=*/true);
  // Path and frame are built before the fork. The process has runtime threads, and a child forked
  // from it should do little beyond plain system calls.
  std::string path = d.endpoint().address;
  std::string frame = frame_bytes(transport::request_frame(wire::encode_request(request(wire::op::kShutdown))));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first: once the user id is no longer root, setgid would be refused.
    // Both are done before connecting, so the daemon sees the new user as its peer.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = vorn_test::connect_unix(path);
    // The child leaves through _exit throughout, so it runs neither gtest's reporting nor the
    // destructor of its copy of the daemon. A different code for each outcome tells the parent
    // which step went wrong.
    if (fd < 0) ::_exit(11);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Closed without a byte of reply: an orderly end, or a reset because the
    // daemon never read what was sent.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(0);
    ::_exit(n > 0 ? 12 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Taken before the next call, which adds a result of its own. The last two checks show that the
  // request had no effect and that the owner is still served.
  EXPECT_EQ(d.next_result(), std::unexpected(Error::unauthorized()));
  EXPECT_FALSE(d.shutdown.is_cancelled());
  EXPECT_TRUE(d.call(request(wire::op::kVersion)));
}

// ---- job operations ------------------------------------------------------------

TEST(Handler, JobOperations) {
  Daemon d;
  auto submit = request(wire::op::kSubmit);
  submit.set_workspace("/ws");
  submit.set_stack("app");
  submit.set_digest("abc");
  auto accepted = d.call(submit);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(std::get<wire::JobAcceptedReply>(*accepted).job_id, 42u);
  EXPECT_EQ(d.jobs->submitted, std::vector<std::string>{"/ws|app|abc"});

  auto status = request(wire::op::kJobStatus);
  status.set_job_id(7);
  auto failed = std::get<wire::JobStatusReply>(*d.call(status));
  EXPECT_EQ(failed.state, "Failed");
  EXPECT_EQ(failed.error, "exit status 2");
  status.set_job_id(8);
  EXPECT_FALSE(std::get<wire::JobStatusReply>(*d.call(status)).error);
  status.set_job_id(99);
  // The port's own text, "unknown job", does not reach the client, which sees only the general
  // failure.
  EXPECT_TRUE(d.call(status).error().is_protocol("daemon error"));

  auto cancel = request(wire::op::kCancelJob);
  cancel.set_job_id(7);
  EXPECT_TRUE(std::holds_alternative<wire::JobCancelledReply>(*d.call(cancel)));
  cancel.set_job_id(8);
  EXPECT_TRUE(d.call(cancel).error().is_protocol("daemon error"));

  auto logs = request(wire::op::kJobLogs);
  logs.set_job_id(7);
  // The cursor is exclusive: after 10 the first line returned is 11.
  logs.set_log_after(10);
  logs.set_log_limit(0);  // the job table bounds the page, not the handler
  auto page = std::get<wire::JobLogPageReply>(*d.call(logs));
  EXPECT_EQ(page.lines, (std::vector<wire::LogLine>{{11, "one"}, {12, "two"}}));
  EXPECT_EQ(page.retained_from, 3u);
  EXPECT_EQ(page.next_cursor, 12u);
  EXPECT_TRUE(page.gap);

  EXPECT_EQ(std::get<wire::JobsViewReply>(*d.call(request(wire::op::kJobsView))).jobs_json, R"({"jobs":[]})");
}

// ---- diagnostics ------------------------------------------------------------------

TEST(Handler, RegistryResourcePages) {
  Daemon d;
  auto r = request(wire::op::kRegistryResources);
  // Walks the three rows in pages of two; the next value of the first page is fed back as the
  // start of the second.
  r.set_diagnostic_limit(2);
  auto first = std::get<wire::ResourcePageReply>(*d.call(r));
  ASSERT_EQ(first.resources.size(), 2u);
  EXPECT_EQ(first.resources[0], (wire::ResourceDiagnostic{"r0", "container", "vorn-x", "app", "g1", "active", "warm",
                                                          1700000000.5, 0.0}));
  EXPECT_EQ(first.next, 2u);
  r.set_diagnostic_after(2);
  auto last = std::get<wire::ResourcePageReply>(*d.call(r));
  EXPECT_EQ(last.resources.size(), 1u);
  EXPECT_FALSE(last.next);
  // 64 is the largest limit accepted, since 65 is refused in the range test above, and 0 is
  // refused rather than read as no limit.
  r.set_diagnostic_limit(64);
  EXPECT_TRUE(d.call(r));
  r.set_diagnostic_limit(0);
  EXPECT_TRUE(d.call(r).error().is_protocol("daemon error"));
}

TEST(Handler, DoctorReportsEachPartWithinItsLimit) {
  Daemon d;
  auto ready = std::get<wire::DoctorReply>(*d.call(request(wire::op::kDoctor)));
  EXPECT_EQ(ready.daemon, "ready");
  EXPECT_EQ(ready.registry, "ready");
  EXPECT_EQ(ready.engine, "ready");
  EXPECT_EQ(ready.client_version, "24.0.7");
  EXPECT_EQ(ready.server_version, "24.0.8");

  // Both parts now take far longer than the handler will wait. The request must still succeed,
  // with each late part marked "deadline" and the daemon's own word unaffected.
  d.registry->integrity_delay = 10s;
  d.doctor->delay = 10s;
  auto started = std::chrono::steady_clock::now();
  auto busy = d.call(request(wire::op::kDoctor));
  ASSERT_TRUE(busy) << busy.error().display();
  auto b = std::get<wire::DoctorReply>(*busy);
  EXPECT_EQ(b.daemon, "ready");
  EXPECT_EQ(b.registry, "deadline");
  EXPECT_EQ(b.engine, "deadline");
  EXPECT_FALSE(b.client_version);
  EXPECT_FALSE(b.server_version);
  // Both deadlines together have to fit under this bound, well short of the 10 s that either part
  // would need.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);

  // The integrity delay is still 10 s, yet the registry word is "unavailable" and not "deadline":
  // with no registry there is nothing to wait for.
  d.with_registry = false;
  d.doctor->delay = 0ms;
  EXPECT_EQ(std::get<wire::DoctorReply>(*d.call(request(wire::op::kDoctor))).registry, "unavailable");
}

TEST(Handler, UnmanagedApplyRunsWithoutARegistryFileAndMapsTheTtl) {
  Daemon d;
  auto r = request(wire::op::kUnmanagedApply);
  r.set_gc_confirm(true);
  r.add_unmanaged_include("sha256:a");
  r.add_unmanaged_include("vol-b");
  auto reply = d.call(r);
  ASSERT_TRUE(reply) << reply.error().display();
  auto u = std::get<wire::UnmanagedApplyReply>(*reply);
  EXPECT_EQ(u.planned, 2u);
  EXPECT_EQ(u.removed, 1u);
  EXPECT_EQ(u.removed_bytes, wire::kRemovedBytesCap);
  EXPECT_EQ(u.failed, 1u);
  EXPECT_EQ(u.failures, std::vector<std::string>{"sha256:b: docker exited with 1"});
  EXPECT_FALSE(u.refused);
  {
    std::lock_guard lock(d.collector->m);
    // The state directory of this test holds no registry file, so the collector is called without
    // an id and the request still goes through.
    EXPECT_EQ(d.collector->registry_id, std::nullopt);
    EXPECT_EQ(d.collector->include, (std::vector<std::string>{"sha256:a", "vol-b"}));
    // No ttl was set, so the default applies: 7 days * 86400 s = 604800 s.
    EXPECT_EQ(d.collector->min_age, 604800.0);
  }
  // The block above has released the collector's mutex by now. With it still held, apply would
  // wait for the lock while this call waits for the reply.
  r.set_unmanaged_ttl_seconds(1);
  ASSERT_TRUE(d.call(r));
  std::lock_guard lock(d.collector->m);
  EXPECT_EQ(d.collector->min_age, 1.0);
}

// ---- setup job requests ----------------------------------------------------------

TEST(SetupJobRequests, PolicyAndChecksDecideBeforeAnythingIsBuilt) {
  wire::Request r = request(wire::op::kSetupPrepare);
  r.set_workspace("/ws");
  r.set_setup_config("setup.toml");
  r.set_setup_deadline_ms(1500);
  r.set_setup_output_limit(4096);
  // The values just outside the accepted range, one below and one above, are refused whichever
  // builder reads them.
  for (std::uint32_t bad : {0u, 3u}) {
    r.set_setup_policy(bad);
    EXPECT_FALSE(dispatch::setup_prepare_request(r)) << bad;
    EXPECT_FALSE(dispatch::setup_ensure_request(r)) << bad;
  }
  r.set_setup_policy(2);
  auto prepared = dispatch::setup_prepare_request(r);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->deadline, std::chrono::milliseconds(1500));
  EXPECT_EQ(std::chrono::duration<double>(prepared->deadline).count(), 1.5);
  EXPECT_EQ(prepared->policy, wire::SetupPolicy::Offline);
  EXPECT_FALSE(prepared->task_name);
  EXPECT_FALSE(prepared->adopt);

  EXPECT_FALSE(dispatch::setup_task_request(r));  // no task name
  r.set_setup_task_name("build");
  EXPECT_EQ(dispatch::setup_task_request(r)->task_name, "build");
  EXPECT_FALSE(dispatch::setup_ensure_request(r));  // a task name is nonsemantic for ensure
  // The name has to go again before ensure accepts the request, although the task builder required
  // it.
  r.clear_setup_task_name();
  EXPECT_TRUE(dispatch::setup_ensure_request(r));
  EXPECT_FALSE(dispatch::setup_adopt_request(r));  // no confirmation
  r.set_setup_adopt_confirm(true);
  EXPECT_TRUE(dispatch::setup_adopt_request(r)->adopt);
  // Only the deadline changes from the request accepted one line earlier, so zero is refused and
  // not taken to mean unlimited.
  r.set_setup_deadline_ms(0);
  EXPECT_FALSE(dispatch::setup_adopt_request(r));
}

}  // namespace
}  // namespace vorn_service
