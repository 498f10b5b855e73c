// The per-job Docker proxy between the real docker CLI and the real engine:
// the CLI is pointed at the proxy's socket, and what reached the engine is
// read back with `docker inspect` on the engine's own socket. Every object
// carries this run's label and is removed at the end.
#include "vorn_service/docker_proxy.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unix_socket_client.hpp"
#include "vorn_test/support.hpp"
#include "vorn_test/threads.hpp"
#include "vorn_base/text.hpp"

namespace {

namespace dp = vorn_service::docker_proxy;
namespace runners = vorn_service::runners;
using namespace std::chrono_literals;

// Label put on objects the tests make directly on the engine, and, through the proxy's label
// settings, on what the proxy creates. One filter therefore finds both groups in TearDown. It says
// nothing about ownership: an object with this label but without the run label counts as another
// owner's.
constexpr const char* kSuiteLabel = "vorn-test.suite";

// The engine's own socket, as the docker CLI would find it.
std::filesystem::path engine_socket() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host && std::string_view(host).starts_with("unix://")) return std::string(host).substr(7);
  return "/var/run/docker.sock";
}

// Volume policy of the fixture's proxy: requested volume names pass through unchanged, and one
// extra mount is asked for on created containers. The unchanged names let the tests look volumes
// up on the engine under the name they gave the CLI.
class CacheMounts final : public dp::VolumePolicy {
 public:
  explicit CacheMounts(std::string volume) : volume_(std::move(volume)) {}
  std::expected<std::string, dp::IoError> map_volume(const std::string& requested) override { return requested; }
  std::expected<std::vector<std::pair<std::string, std::string>>, dp::IoError> injected_mounts() override {
    // Each pair is the path in the container first, then the volume. The lifecycle test sees the
    // same pair in the engine's mounts as "<prefix>-cache:/cache".
    return std::vector<std::pair<std::string, std::string>>{{"/cache", volume_}};
  }

 private:
  std::string volume_;
};

using proxy_test::read_until;

// A complete HTTP/1.1 request without "Connection: close", so after the reply the connection stays
// open and keeps its place in the proxy. The tests that hold connections depend on this.
constexpr std::string_view kPing = "GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n";

// Sends raw bytes to a Unix socket and reads until the peer closes.
std::string send_raw(const std::filesystem::path& socket, const std::string& bytes) {
  // Reading ends only when the other side closes, so a request sent this way must lead to a close:
  // it carries "Connection: close", or the proxy is expected to hang up after its reply.
  const int fd = proxy_test::connect_unix(socket);
  // Returned as text instead of raised as a failure: the caller's search for the expected reply
  // then fails and prints this string.
  if (fd < 0) return "connect failed";
  (void)dp::write_all(fd, bytes);
  // The empty marker means there is no text to stop at, so everything up to the close is
  // collected, including the replies to several requests sent on one connection.
  std::string got = read_until(fd, "");
  ::close(fd);
  return got;
}

// Gives each test its own proxy in front of the real engine, with a prefix that serves as run id,
// label value and start of object names. Commands sent with via and via_ok cross the proxy, while
// direct talks to the engine and shows what really arrived there or plays another owner. Refusals
// and mounts reported by the proxy collect in notes_, traffic counts in activity_.
class DockerProxyEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    std::random_device rd;
    // The process id and a random number keep test processes on the same engine apart. This
    // matters because cleanup force-removes objects by name filter, which matches any name
    // containing the prefix.
    prefix_ = fmt::format("vorn-dproxy-{}-{:08x}", ::getpid(), rd());
    socket_ = dir_.path() / "d.sock";
    activity_ = runners::Activity::starting_now();
    dp::ProxySettings s;
    s.upstream = engine_socket();
    s.run_id = prefix_;
    // The proxy appends this suffix to the container names a job asks for: "<prefix>-web" is
    // "<prefix>-web-<suffix>" on the engine. Tests that look a container up by name must build the
    // longer form.
    s.name_suffix = runners::run_suffix(prefix_);
    // The run label marks what belongs to this run. The suite label is added too, so that
    // TearDown's filter also finds objects created through the proxy.
    s.labels = {{std::string(runners::kRunLabel), prefix_}, {"com.brannoc.vorn.job", "1"}, {kSuiteLabel, prefix_}};
    // One CPU in billionths, and below it 256 MiB (256 * 1024 * 1024 = 268435456). Both numbers
    // reappear literally in expected inspect output and refusal messages, so changing them here
    // means changing those as well.
    s.nano_cpus = 1'000'000'000;
    s.memory_limit = 268435456;
    s.volumes = std::make_shared<CacheMounts>(prefix_ + "-cache");
    s.activity = activity_;
    // The sink appends under the lock because the proxy works on its own threads while the test
    // reads the notes. It captures the fixture, so the proxy has to be gone before the fixture's
    // members are.
    s.note_sink = [this](const std::string& n) {
      std::lock_guard lock(notes_mutex_);
      notes_.push_back(n);
    };
    // Has to be taken before the proxy starts. Otherwise its accept thread would be in the set and
    // could not be told apart as the new one later.
    accept_threads_before_ = vorn_test::threads_named(dp::kAcceptThreadName);
    auto started = dp::DockerProxy::start(socket_, std::move(s));
    ASSERT_TRUE(started) << started.error().message;
    proxy_ = std::move(*started);
  }

  // Removes what the test left on the engine, then lists again to prove that nothing remains. It
  // runs after a failed test too, so the test bodies need not clean up on their early exits.
  void TearDown() override {
    // The proxy goes first, so no request can create objects during the cleanup and no note can
    // arrive afterwards. The members also need this: notes_ and its mutex are declared after
    // proxy_, so they would be destroyed before it.
    proxy_.reset();
    // Empty when SetUp returned before choosing a prefix. The filters below would then have no
    // value to narrow them to this test.
    if (prefix_.empty()) return;
    const std::string filter = fmt::format("--filter label={}={}", kSuiteLabel, prefix_);
    // Containers come before volumes, networks and images, since the engine will not remove those
    // while a container uses them. With -r, xargs runs nothing on an empty list. The status of
    // these commands is ignored, because the listing at the end decides.
    vorn_test::shell(fmt::format("docker ps -aq {} | xargs -r docker rm -f >/dev/null 2>&1", filter));
    vorn_test::shell(fmt::format("docker volume rm -f {}-cache >/dev/null 2>&1", prefix_));
    vorn_test::shell(fmt::format("docker image rm -f {}-owned:1 >/dev/null 2>&1", prefix_));
    // A second pass by name catches containers that carry the prefix in their name but not the
    // suite label.
    vorn_test::shell(fmt::format("docker ps -aq --filter name={} | xargs -r docker rm -f >/dev/null 2>&1", prefix_));
    vorn_test::shell(fmt::format("docker volume ls -q {} | xargs -r docker volume rm -f >/dev/null 2>&1", filter));
    vorn_test::shell(fmt::format("docker network ls -q {} | xargs -r docker network rm >/dev/null 2>&1", filter));
    // An image with several tags is listed once per tag, so duplicates are dropped before the ids
    // reach rmi.
    vorn_test::shell(fmt::format("docker images -aq {} | sort -u | xargs -r docker rmi -f >/dev/null 2>&1", filter));
    std::string left;
    // Lists containers, volumes, networks and images once more. Volumes are looked up by name as
    // well as by label, so one without the label still shows. Any output at all fails the test.
    vorn_test::shell(fmt::format("docker ps -aq {0}; docker volume ls -q --filter name={1}; docker volume ls -q {0}; "
                                 "docker network ls -q {0}; docker images -aq {0}",
                                 filter, prefix_),
                     &left);
    EXPECT_EQ(left, "") << "objects of this test were left behind";
  }

  // A docker command through the proxy; its status, and its output with stderr.
  int via(const std::string& args, std::string* out = nullptr) {
    // The variable applies to this one command, so the test process and later direct calls keep
    // their own engine address. The arguments are shell text: quotes and pipes in them work, and
    // stderr is merged so that a refusal printed by the CLI can be searched.
    return vorn_test::shell(fmt::format("DOCKER_HOST=unix://{} docker {} 2>&1", socket_.string(), args), out);
  }
  std::string via_ok(const std::string& args) {
    // A failed command is recorded without ending the test, and whatever it printed is still
    // returned. Since stderr is included, a warning from the CLI would become part of the returned
    // text.
    std::string out;
    EXPECT_EQ(via(args, &out), 0) << args << "\n" << out;
    return std::string(vorn_base::trim_line_ends(out));
  }
  std::string direct(const std::string& args) {
    // Runs against the engine's own address, past the proxy. The text goes to a shell, so a caller
    // can chain commands with semicolons; "docker " is put before the first one only, and the
    // status and merged stderr are then those of the last.
    std::string out;
    EXPECT_EQ(vorn_test::shell("docker " + args + " 2>&1", &out), 0) << args << "\n" << out;
    return std::string(vorn_base::trim_line_ends(out));
  }

  vorn_test::TempDir dir_;
  std::string prefix_;
  std::filesystem::path socket_;
  // Shared with the proxy, which counts requests, bytes and creates in it while the test reads the
  // counters.
  std::shared_ptr<runners::Activity> activity_;
  std::unique_ptr<dp::DockerProxy> proxy_;
  // The accept threads there were before this proxy's started.
  std::set<pid_t> accept_threads_before_;
  // Guards notes_. Hold it only while looking through the notes: a test that keeps it while
  // waiting for a proxy reply could block the sink and so the reply.
  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
};

// Follows containers through create, start, exec, logs, run, wait and rm with the real CLI, and
// checks on the engine what the proxy added on the way: suffix, labels, limits and the cache
// mount.
TEST_F(DockerProxyEngine, ContainerLifecycleThroughTheCli) {
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  // Only the owner may connect to the socket. lstat looks at the path itself, so a symbolic link
  // there would show its own mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string image = vorn_test::test_image();
  const std::string suffix = runners::run_suffix(prefix_);
  const std::string name = prefix_ + "-web";

  const std::string id =
      via_ok(fmt::format("create --name {} -l mine=1 {} sh -c 'echo out-line; echo err-line >&2; sleep 30'", name, image));
  // fmt halves doubled braces, so four in the source leave the two that a Go template needs. The
  // expected line joins the suffixed name with the engine's leading slash, the run label, the
  // job's own label "mine", and the two limits the job never asked for.
  EXPECT_EQ(direct(fmt::format("inspect --format '{{{{.Name}}}} {{{{index .Config.Labels \"{}\"}}}} "
                               "{{{{index .Config.Labels \"mine\"}}}} {{{{.HostConfig.NanoCpus}}}} "
                               "{{{{.HostConfig.Memory}}}}' {}",
                               runners::kRunLabel, id)),
            fmt::format("/{}-{} {} 1 1000000000 268435456", name, suffix, prefix_));
  EXPECT_EQ(direct(fmt::format("inspect --format '{{{{range .Mounts}}}}{{{{.Name}}}}:{{{{.Destination}}}}{{{{end}}}}' {}", id)),
            prefix_ + "-cache:/cache");

  // A container made beside the proxy is not in the job's list.
  const std::string outside = direct(fmt::format("create --name {}-outside -l {}={} {} true", prefix_, kSuiteLabel, prefix_, image));
  // Exact equality is the point: the container made directly has the same prefix and suite label
  // but no run label, so it must be absent here. The next check shows that the engine does hold
  // it.
  EXPECT_EQ(via_ok("ps -a --format '{{.Names}}'"), name + "-" + suffix);
  EXPECT_NE(direct("ps -a --format '{{.Names}}'").find(prefix_ + "-outside"), std::string::npos);

  via_ok("start " + id);
  EXPECT_EQ(via_ok(fmt::format("exec {}-{} echo exec-ok", name, suffix)), "exec-ok");
  EXPECT_EQ(via_ok(fmt::format("inspect --format '{{{{.State.Running}}}}' {}", id)), "true");
  // Output reaches the engine's log some time after start returns, so it is polled up to 50 times,
  // 100 ms apart. The loop waits for err-line because the container writes it second.
  for (int i = 0; i < 50 && via_ok("logs " + id).find("err-line") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  const std::string logs = via_ok("logs " + id);
  EXPECT_NE(logs.find("out-line"), std::string::npos) << logs;
  EXPECT_NE(logs.find("err-line"), std::string::npos) << logs;

  // run = create, attach, start and wait.
  EXPECT_EQ(via_ok(fmt::format("run --name {}-run {} echo run-ok", prefix_, image)), "run-ok");
  // The container has already exited, so wait returns its exit code, 0, at once.
  EXPECT_EQ(via_ok(fmt::format("wait {}-run-{}", prefix_, suffix)), "0");
  std::string piped;
  // Built by hand because via puts the DOCKER_HOST assignment at the front of the command, which
  // leaves no place for a pipe into docker. The run ends only if the end of stdin also travels
  // through the proxy, since cat waits for it.
  EXPECT_EQ(vorn_test::shell(fmt::format("echo piped-in | DOCKER_HOST=unix://{} docker run -i --name {}-cat {} cat 2>&1",
                                         socket_.string(), prefix_, image),
                             &piped),
            0);
  EXPECT_EQ(vorn_base::trim_line_ends(piped), "piped-in");
  via_ok(fmt::format("rm -f {} {}-run-{} {}-cat-{}", id, prefix_, suffix, prefix_, suffix));
  // Removed directly, as it is not one of this run's containers.
  direct("rm -f " + outside);
  EXPECT_EQ(via_ok("ps -a -q"), "");

  // Three creates went through the proxy: web, run and cat; the outside container did not. The
  // other counters have loose lower bounds because the number of requests behind one CLI command
  // is the CLI's own affair.
  EXPECT_GE(activity_->creates.load(), 3u);
  EXPECT_GT(activity_->requests.load(), 10u);
  EXPECT_GT(activity_->bytes.load(), 0u);
  std::lock_guard lock(notes_mutex_);
  EXPECT_NE(std::find(notes_.begin(), notes_.end(), fmt::format("[vorn] cache volume {}-cache mounted at /cache", prefix_)),
            notes_.end());
}

// Checks refusals by content (create options) and by form (targets and headers), then that the
// engine holds nothing from them and that the proxy still serves.
TEST_F(DockerProxyEngine, RefusesWithoutForwardingAndKeepsServing) {
  const std::string image = vorn_test::test_image();
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cli[] = {
      {"--privileged", "vorn docker proxy refused the container create: privileged containers are not allowed"},
      {"-v /etc:/host-etc", "vorn docker proxy refused the container create: host bind mounts are not allowed (/etc)"},
      {"--pid host", "vorn docker proxy refused the container create: PidMode host is not allowed"},
      {"-l com.brannoc.vorn.run=someone-else",
       "vorn docker proxy refused the container create: label com.brannoc.vorn.run belongs to the daemon"},
  };
  for (const auto& c : cli) {
    std::string out;
    // The CLI has to fail as well as print the reason, so a job's script stops at the refused
    // command.
    EXPECT_NE(via(fmt::format("create {} {} true", c.args, image), &out), 0) << c.args;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }

  const std::string body = fmt::format(R"({{"Image":"{}","Cmd":["true"]}})", image);
  // Sends the same valid body to any target, so a refusal comes from the target or the extra
  // header. Text in extra must end with its own CRLF, because Content-Length follows directly.
  // "Connection: close" lets send_raw finish.
  const auto post = [&](const std::string& target, const std::string& extra = "") {
    return send_raw(socket_, fmt::format("POST {} HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n{}"
                                         "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                         target, extra, body.size(), body));
  };
  // The requests are sent while this array is being built, one after the other; the loop below
  // only inspects the stored replies. The last one asks for an upgrade on a target that is neither
  // attach nor exec.
  const std::pair<std::string, std::string> raw[] = {
      {post("http://docker/v1.41/containers/create"), "only origin-form targets are served"},
      {post("/v1.41/containers/..%2Fcreate"), "the target is not a canonical API path"},
      {post("/v1.41/containers/./create"), "the target is not a canonical API path"},
      {post("/v1.41/containers/create", "Upgrade: tcp\r\n"), "Upgrade is only served on attach and exec"},
      {send_raw(socket_, "GET /version HTTP/1.1\r\nHost: d\r\nConnection: Upgrade\r\n\r\n"),
       "Upgrade is only served on attach and exec"},
  };
  for (const auto& [reply, message] : raw) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
    EXPECT_NE(reply.find(message), std::string::npos) << reply;
  }
  // This test has made no container so far, and one made through the proxy would carry the suite
  // label. An empty list therefore means that none of the requests above got through as a create.
  EXPECT_EQ(direct(fmt::format("ps -aq --filter label={}={}", kSuiteLabel, prefix_)), "");

  // An encoded create is still a create, and so is rewritten.
  const std::string created = post("/v1.41/containers/%63reate");
  // "%63" is the letter c, so the target decodes to /containers/create. Looking the container up
  // by the run label afterwards shows that the body was rewritten, not just passed on.
  EXPECT_TRUE(created.starts_with("HTTP/1.1 201")) << created;
  const std::string id = direct(fmt::format("ps -aq --filter label={}={}", runners::kRunLabel, prefix_));
  EXPECT_FALSE(id.empty());

  EXPECT_EQ(via_ok("version --format '{{.Server.Os}}'"), "linux");
}

// What a hostile job tries through its proxy, against the real engine: each
// row is refused, says why (to the job and in the job's log), and leaves
// the engine as it was: no container, volume or exec made, none started.
TEST_F(DockerProxyEngine, RefusesEveryReachOutsideTheRun) {
  // Each row below acts on one of three prepared containers: own is running, idle was created but
  // not started, and theirs belongs to someone else. They must exist before the first engine
  // snapshot.
  const std::string image = vorn_test::test_image();
  const std::string host_dir = dir_.path().string();
  // The run's own: one running, one created and never started.
  const std::string own = via_ok(fmt::format("run -d --name {}-own {} sleep 300", prefix_, image));
  const std::string idle = via_ok(fmt::format("create --name {}-idle {} true", prefix_, image));
  // Another owner's, beside the proxy, with a host bind; and an image that
  // carries an ownership label.
  const std::string theirs = prefix_ + "-theirs";
  // Made directly, so it lacks the run label, while the suite label keeps it within reach of the
  // cleanup. The commit below adds the workspace label to an image made from it, which a create
  // then names.
  direct(fmt::format("run -d --name {} -l {}={} -v {}:/h {} sleep 300", theirs, kSuiteLabel, prefix_, host_dir, image));
  const std::string owned = prefix_ + "-owned:1";
  direct(fmt::format("commit --change 'LABEL com.brannoc.vorn.workspace=w' {} {}", theirs, owned));
  // An exec of the run's own container, to start detached on a kept
  // connection; it keeps running, so the engine keeps listing it.
  const std::string exec_body = R"({"Cmd":["sleep","300"]})";
  // Sent raw because "docker exec" would create and start the exec in one go, and the rows need
  // the id of one that has not been started.
  const std::string made_exec = send_raw(socket_, fmt::format("POST /v1.41/containers/{}/exec HTTP/1.1\r\nHost: d\r\n"
                                                              "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                                              "Connection: close\r\n\r\n{}",
                                                              own, exec_body.size(), exec_body));
  // The marker is six characters long, so the id begins at id_at + 6 and runs for 64 hex digits.
  // The assertion below is needed: npos + 6 would wrap round to 5 and cut an id out of the reply's
  // status line.
  const std::size_t id_at = made_exec.find("\"Id\":\"");
  ASSERT_NE(id_at, std::string::npos) << made_exec;
  const std::string exec_id = made_exec.substr(id_at + 6, 64);

  // Body of a create that must not succeed. It carries the suite label and its request the
  // prefixed name, so if the engine did make the container, the state comparison would show it and
  // TearDown would remove it.
  const std::string hidden_body = fmt::format(
      R"({{"Image":"{}","Cmd":["true"],"Labels":{{"{}":"{}"}},"HostConfig":{{"Binds":["{}:/h"]}}}})", image,
      kSuiteLabel, prefix_, host_dir);
  const std::string hidden = fmt::format("POST /v1.41/containers/create?name={}-hidden HTTP/1.1\r\nHost: d\r\n"
                                         "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                         prefix_, hidden_body.size(), hidden_body);
  // A chunk header for the hidden request: its size in hex and a CRLF. A request of 300 bytes
  // gives "12c" and the line end, five bytes in all.
  const std::string size_line = fmt::format("{:x}\r\n", hidden.size());
  // Puts two requests on one connection: an exec start that asks for an upgrade, then the hidden
  // create. A detached start, or one for an unknown exec, does not turn the connection into a raw
  // stream, so the bytes that follow are a new request and must be checked like one.
  const auto exec_start_then_create = [&](const std::string& id) {
    const std::string body = R"({"Detach":true})";
    return send_raw(socket_, fmt::format("POST /v1.41/exec/{}/start HTTP/1.1\r\nHost: d\r\nConnection: Upgrade\r\n"
                                         "Upgrade: tcp\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}{}",
                                         id, body.size(), body, hidden));
  };
  const auto raw_post = [&](const std::string& target, const std::string& body) {
    return send_raw(socket_, fmt::format("POST {} HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\n"
                                         "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                         target, body.size(), body));
  };
  // For commands that have to fail: a zero status is recorded as an error, and the output goes
  // back to the row for the message check.
  const auto cli = [&](const std::string& args) {
    std::string out;
    EXPECT_NE(via(args, &out), 0) << args << "\n" << out;
    return out;
  };

  // One refused request: a name for failure messages, the action, and text its output must
  // contain. The action is a function so that it runs inside the loop, between two looks at the
  // engine, and not while the table is built.
  struct Row {
    std::string what;
    std::function<std::string()> act;
    std::string message;
  };
  // Both prefixes end in the first ": " of a message. The log check below cuts there, so a new
  // prefix must not contain that pair earlier.
  const std::string create_refused = "vorn docker proxy refused the container create: ";
  const std::string refused = "vorn docker proxy refused the request: ";
  const std::vector<Row> rows = {
      {"a create hidden in a 1.0 body",
       [&] {
         // The body can be read in two ways. By Content-Length it is just the chunk size line, and
         // the hidden create after it is a second request; by chunked encoding the create is mere
         // data. A proxy and an engine that disagreed would let it pass unchecked, so the request
         // is refused as a whole.
         return send_raw(socket_, fmt::format("GET /v1.41/_ping HTTP/1.0\r\nConnection: keep-alive\r\n"
                                              "Transfer-Encoding: chunked\r\nContent-Length: {}\r\n\r\n{}{}\r\n0\r\n\r\n",
                                              size_line.size(), size_line, hidden));
       },
       refused + "only HTTP/1.1 requests are served"},
      {"Transfer-Encoding beside Content-Length",
       [&] {
         // The same double framing in HTTP/1.1. The length is right for the body, but the body is
         // not chunked, so the two headers cannot both be followed.
         return send_raw(socket_, fmt::format("POST /v1.41/containers/create HTTP/1.1\r\nHost: d\r\n"
                                              "Transfer-Encoding: chunked\r\nContent-Length: {}\r\n\r\n{}",
                                              hidden_body.size(), hidden_body));
       },
       refused + "Transfer-Encoding and Content-Length together are not served"},
      {"a create after an exec start the engine did not switch", [&] { return exec_start_then_create(exec_id); },
       create_refused + fmt::format("host bind mounts are not allowed ({})", host_dir)},
      {"a create after an exec start of no exec", [&] { return exec_start_then_create(std::string(64, '0')); },
       create_refused + fmt::format("host bind mounts are not allowed ({})", host_dir)},
      {"host configuration at start",
       [&] { return raw_post(fmt::format("/v1.41/containers/{}/start", idle), fmt::format(R"({{"Binds":["{}:/h"]}})", host_dir)); },
       refused + "a start body may not set host configuration"},
      {"a bind volume", [&] { return cli(fmt::format("volume create -o type=none -o o=bind -o device={} {}-vol", host_dir, prefix_)); },
       "vorn docker proxy refused the volume create: volume driver options are not allowed"},
      {"a bind through mount options",
       [&] {
         // Same driver options as in the row before, but given with --mount they travel inside the
         // container create. The refusal therefore names the create and not a volume request.
         return cli(fmt::format("create --mount type=volume,source={}-vol2,target=/h,volume-opt=type=none,"
                                "volume-opt=o=bind,volume-opt=device={} {} true",
                                prefix_, host_dir, image));
       },
       create_refused + "volume driver options are not allowed"},
      {"volumes of another owner's container", [&] { return cli(fmt::format("create --volumes-from {} {} true", theirs, image)); },
       create_refused + fmt::format("VolumesFrom {} is not this run's container", theirs)},
      {"another owner's pid namespace", [&] { return cli(fmt::format("create --pid container:{} {} true", theirs, image)); },
       create_refused + fmt::format("PidMode container: {} is not this run's container", theirs)},
      {"another owner's network", [&] { return cli(fmt::format("create --network container:{} {} true", theirs, image)); },
       create_refused + fmt::format("NetworkMode container: {} is not this run's container", theirs)},
      {"another owner's ipc namespace", [&] { return cli(fmt::format("create --ipc container:{} {} true", theirs, image)); },
       create_refused + fmt::format("IpcMode container: {} is not this run's container", theirs)},
      {"device cgroup rules", [&] { return cli(fmt::format("create --device-cgroup-rule 'c 1:3 mr' {} true", image)); },
       create_refused + "DeviceCgroupRules is not allowed"},
      {"no seccomp", [&] { return cli(fmt::format("create --security-opt seccomp=unconfined {} true", image)); },
       create_refused + "SecurityOpt seccomp=unconfined is not allowed"},
      {"a cgroup parent", [&] { return cli(fmt::format("create --cgroup-parent /elsewhere {} true", image)); },
       create_refused + "CgroupParent is not allowed"},
      {"more CPUs than the slot's", [&] { return cli("update --cpus 4 " + own); },
       refused + "update may not raise NanoCpus past the slot's 1000000000"},
      {"more memory than the slot's", [&] { return cli("update --memory 2g --memory-swap -1 " + own); },
       refused + "update may not raise Memory past the slot's 268435456"},
      {"inspect of another owner's container", [&] { return cli("container inspect " + theirs); },
       refused + fmt::format("container {} is not this run's", theirs)},
      {"exec in another owner's container", [&] { return cli(fmt::format("exec {} true", theirs)); },
       refused + fmt::format("container {} is not this run's", theirs)},
      {"removal of another owner's container", [&] { return cli("rm -f " + theirs); },
       refused + fmt::format("container {} is not this run's", theirs)},
      {"a privileged exec", [&] { return cli(fmt::format("exec --privileged {} true", own)); },
       refused + "privileged execs are not allowed"},
      {"an image with an ownership label", [&] { return cli(fmt::format("create {} true", owned)); },
       create_refused + fmt::format("image {} carries the ownership label com.brannoc.vorn.workspace", owned)},
  };

  // What the engine holds of this test's: containers (by label and by name,
  // with their state), volumes, and the execs of the run's container.
  const auto engine_state = [&] {
    // Collects one text to compare before and after each row. Containers are listed by suite
    // label, by name and by run label, so one made with any of these marks shows. The inspect adds
    // the execs and limits of own and idle, which the exec and update rows would change.
    return direct(fmt::format("ps -a --filter label={0}={1} --format '{{{{.Names}}}} {{{{.State}}}}'; "
                              "docker ps -a --filter name={1} --format '{{{{.Names}}}} {{{{.State}}}}'; "
                              "docker ps -aq --filter label={2}={1}; "
                              "docker volume ls -q --filter label={0}={1}; docker volume ls -q --filter name={1}; "
                              "docker inspect --format '{{{{.ExecIDs}}}} {{{{.HostConfig.NanoCpus}}}} "
                              "{{{{.HostConfig.Memory}}}}' {3} {4}",
                              kSuiteLabel, prefix_, runners::kRunLabel, own, idle));
  };
  // One snapshot serves every row. If a row does change the engine, the rows after it fail too, so
  // the first failure reported is the one to look into.
  const std::string before = engine_state();
  for (const auto& row : rows) {
    const std::string out = row.act();
    EXPECT_NE(out.find(row.message), std::string::npos) << row.what << ":\n" << out;
    EXPECT_EQ(engine_state(), before) << row.what << " changed the engine";
    // Taken after the row's action has returned and released at the end of the iteration, so the
    // sink is free to add notes during the next action.
    std::lock_guard lock(notes_mutex_);
    // Keeps the reason after the first ": ". From "... refused the container create: CgroupParent
    // is not allowed" this leaves "CgroupParent is not allowed", which has to end a log line that
    // starts with the proxy's own wording.
    const std::string logged = row.message.substr(row.message.find(": ") + 2);
    EXPECT_TRUE(std::any_of(notes_.begin(), notes_.end(), [&](const std::string& n) {
      return n.starts_with("[vorn] docker proxy refused a") && n.ends_with(logged);
    })) << row.what << " is not in the job's log";
  }
  // The run's own containers still answer through the proxy.
  EXPECT_EQ(via_ok(fmt::format("exec {} echo still", own)), "still");
  // Still not running, so neither the start with host configuration nor a later row started it.
  EXPECT_EQ(via_ok(fmt::format("inspect --format '{{{{.State.Running}}}}' {}", idle)), "false");

  direct(fmt::format("rm -f {} {} {}", own, idle, theirs));
}

// Requests no CI job's Docker client sends, and references to what is not
// the run's, against the real engine: each is refused with a line in the
// job's log, and the engine shows nothing made, changed or removed. A
// prune goes on, but reaches only the run's objects.
TEST_F(DockerProxyEngine, AllowsOnlyWhatAJobsClientSends) {
  const std::string image = vorn_test::test_image();
  const std::string p = prefix_;
  // Replaces each "@P" by the prefix. Unlike fmt it leaves braces alone, so Go templates and JSON
  // can be written plainly. Each search starts again from the front, which ends because the prefix
  // itself contains no "@P".
  const auto sub = [&](std::string text) {
    for (std::size_t at; (at = text.find("@P")) != std::string::npos;) text.replace(at, 2, p);
    return text;
  };
  // The run's own: a running container, a network, a volume.
  const std::string own = via_ok(fmt::format("run -d --name {}-own {} sleep 300", p, image));
  // The CLI prints the new network's id. It is kept because direct calls to the engine cannot use
  // the name as the job gave it.
  const std::string own_net = via_ok(fmt::format("network create {}-net", p));
  via_ok(fmt::format("volume create {}-vol", p));
  // Another owner's, beside the proxy: a running container, one linked to
  // it that carries the run's label (an alias route through it reaches the
  // other), a volume and a network.
  const std::string theirs = p + "-theirs";
  // Has to run before the linker, whose --link names it. The linker carries the run label, so it
  // passes as the run's own while its alias "f" leads to the other owner's container.
  direct(sub("run -d --name @P-theirs -l vorn-test.suite=@P ") + image + " sleep 300");
  direct(sub("run -d --name @P-linker -l vorn-test.suite=@P -l com.brannoc.vorn.run=@P --link @P-theirs:f ") + image +
         " sleep 300");
  direct(sub("volume create --label vorn-test.suite=@P @P-theirs-vol"));
  direct(sub("network create --label vorn-test.suite=@P @P-theirs-net"));
  // The run's network carries the run's suffix on the engine: by its id here.
  direct("network connect " + own_net + sub(" @P-theirs"));
  // The alias is real: on the engine's own socket it names the other container.
  const std::string aliased =
      send_raw(engine_socket(), sub("GET /v1.41/containers/@P-linker/f/json HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n"));
  // Fatal because the alias rows rest on it: if the engine did not resolve the route, their
  // refusals would say nothing about reaching the other container.
  ASSERT_NE(aliased.find(sub(R"("Name":"/@P-theirs")")), std::string::npos) << aliased;

  // Placeholders are replaced in the target but not in the body, which may be a tar archive and
  // must be sent byte for byte. Header text replaces the default content type and needs its own
  // CRLF. A Content-Length is always added after it, so the "two lengths" row ends up with 40 and
  // then 2.
  const auto raw = [&](std::string_view method, const std::string& target, const std::string& body,
                       std::string_view headers = "Content-Type: application/json\r\n") {
    return send_raw(socket_, fmt::format("{} {} HTTP/1.1\r\nHost: d\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                         method, sub(target), headers, body.size(), body));
  };
  const auto cli = [&](const std::string& args) {
    std::string out;
    EXPECT_NE(via(sub(args), &out), 0) << args << "\n" << out;
    return out;
  };
  // The CLI reads this file itself and sends its contents in the create request. That is why the
  // expected refusal quotes the JSON and not the path.
  const std::filesystem::path profile = dir_.path() / "seccomp.json";
  std::ofstream(profile) << R"({"defaultAction":"SCMP_ACT_ALLOW"})";
  const std::filesystem::path context = dir_.path() / "ctx";
  std::filesystem::create_directories(context);
  std::ofstream(context / "Dockerfile") << "FROM " << image << "\nRUN true\n";

  // A tar that would put a file into /tmp of the container it reaches.
  std::filesystem::create_directories(dir_.path() / "tar");
  std::ofstream(dir_.path() / "tar" / "planted") << "x";
  // The archive holds one file, "planted". A write that got through would put it into the other
  // container's /tmp, and the engine snapshot lists that directory.
  ASSERT_EQ(vorn_test::shell(fmt::format("tar -C {0}/tar -cf {0}/planted.tar planted", dir_.path().string())), 0);
  const std::string planted = vorn_test::read_file(dir_.path() / "planted.tar");

  // Like the rows of the test before, with an optional start of the raw reply. Where it is empty
  // the status line is not checked; the two malformed-length rows expect a 400 there.
  struct Row {
    std::string what;
    std::function<std::string()> act;
    std::string message;
    std::string_view status = "";  // the reply's start, for raw requests
  };
  const std::string create_refused = "vorn docker proxy refused the container create: ";
  const std::string refused = "vorn docker proxy refused the request: ";
  // Left without its closing brace so that rows can add to it. The parse error columns count from
  // its length: the text up to the opening quote of the label's value is 16 bytes, so the bad byte
  // is at size + 17; after "} " the second object starts at size + 3.
  const std::string create = sub(R"({"Image":")" + image + R"(","Cmd":["true"])");
  const std::string unserved = " is not a request the proxy serves";
  const std::vector<Row> rows = {
      {"a link to another owner's container", [&] { return cli("create --link @P-theirs:f " + image + " true"); },
       create_refused + sub("Links @P-theirs is not this run's container")},
      {"an alias route's inspect", [&] { return raw("GET", "/v1.41/containers/@P-linker/f/json", ""); },
       refused + sub("GET /containers/@P-linker/f/json") + unserved},
      {"an alias route's archive read", [&] { return raw("GET", "/v1.41/containers/@P-linker/f/archive?path=/etc", ""); },
       refused + sub("GET /containers/@P-linker/f/archive") + unserved},
      {"an alias route's archive write",
       [&] { return raw("PUT", "/v1.41/containers/@P-linker/f/archive?path=/tmp", planted, "Content-Type: application/x-tar\r\n"); },
       refused + sub("PUT /containers/@P-linker/f/archive") + unserved},
      {"an alias route's update", [&] { return raw("POST", "/v1.41/containers/@P-linker/f/update", R"({"Memory":8589934592})"); },
       refused + sub("POST /containers/@P-linker/f/update") + unserved},
      {"an alias route's removal", [&] { return raw("DELETE", "/v1.41/containers/@P-linker/f?force=1", ""); },
       refused + sub("DELETE /containers/@P-linker/f") + unserved},
      {"an alias route's privileged exec",
       [&] { return raw("POST", "/v1.41/containers/@P-linker/f/exec", R"({"Cmd":["id"],"Privileged":true})"); },
       refused + sub("POST /containers/@P-linker/f/exec") + unserved},
      {"an alias route's start with binds",
       [&] { return raw("POST", "/v1.41/containers/@P-linker/f/start", R"({"Binds":["/:/host"]})"); },
       refused + sub("POST /containers/@P-linker/f/start") + unserved},
      {"a build cache prune", [&] { return raw("POST", "/v1.41/build/prune?filters=%7B%22id%22%3A%5B%22@P%22%5D%7D", ""); },
       refused + "POST /build/prune: the build cache carries no labels, so its prune cannot be kept to this run's objects"},
      {"removal of another owner's volume", [&] { return cli("volume rm @P-theirs-vol"); },
       refused + sub("volume @P-theirs-vol is not this run's")},
      {"removal of another owner's network", [&] { return cli("network rm @P-theirs-net"); },
       refused + sub("network @P-theirs-net is not this run's")},
      {"a swarm", [&] { return raw("POST", "/v1.41/swarm/init", R"({"ListenAddr":7})"); },
       refused + "POST /swarm/init" + unserved},
      {"a service", [&] { return raw("POST", "/v1.41/services/create", R"({"Name":7})"); },
       refused + "POST /services/create" + unserved},
      {"a plugin", [&] { return raw("POST", "/v1.41/plugins/pull?remote=127.0.0.1%3A5055%2F@P%2Fp%3A1", "[]"); },
       refused + "POST /plugins/pull" + unserved},
      {"a body that is not UTF-8",
       [&] { return raw("POST", "/v1.41/containers/create", create + ",\"Labels\":{\"x\":\"\xff\"}}"); },
       create_refused + "body: [json.exception.parse_error.101] parse error at line 1, column " +
           std::to_string(create.size() + 17) + ": syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"a body with bytes after it",
       [&] { return raw("POST", "/v1.41/containers/create", create + R"(} {"HostConfig":{"Privileged":true}})"); },
       create_refused + "body: [json.exception.parse_error.101] parse error at line 1, column " +
           std::to_string(create.size() + 3) + ": syntax error while parsing value - unexpected '{'; expected end of input"},
      {"a body with a repeated member",
       [&] {
         // The first HostConfig is harmless and the second asks for privileges. JSON readers
         // differ in which of two equal members they keep, so a check on one could miss what the
         // engine uses.
         return raw("POST", "/v1.41/containers/create",
                    create + R"(,"HostConfig":{"Privileged":false},"HostConfig":{"Privileged":true}})");
       },
       create_refused + "body: member HostConfig is given twice"},
      {"an inline seccomp profile", [&] { return cli("create --security-opt seccomp=" + profile.string() + " " + image + " true"); },
       create_refused + R"(SecurityOpt seccomp={"defaultAction":"SCMP_ACT_ALLOW"} is not allowed)"},
      {"a build on the host's network",
       [&] { return cli("build --network host -t @P-built:1 " + context.string()); },
       refused + "build network mode host is not allowed"},
      {"a commit of another owner's container", [&] { return cli("commit @P-theirs @P-committed:1"); },
       refused + "POST /commit" + unserved},
      {"another owner's container onto the run's network", [&] { return cli("network connect @P-net @P-theirs"); },
       refused + sub("Container @P-theirs is not this run's container")},
      {"another owner's container off the run's network", [&] { return cli("network disconnect @P-net @P-theirs"); },
       refused + sub("Container @P-theirs is not this run's container")},
      {"two lengths", [&] { return raw("POST", "/v1.41/volumes/create", "{}", "Content-Length: 40\r\n"); },
       refused + "two Content-Length headers that differ", "HTTP/1.1 400 Bad Request\r\n"},
      {"a length that is not plain digits",
       [&] {
         // Written out in full because the raw helper would add a valid Content-Length of its own.
         // A lenient number parser would read "+2" as 2, which even matches the body; the proxy
         // accepts plain digits only.
         return send_raw(socket_, sub("POST /v1.41/volumes/create HTTP/1.1\r\nHost: d\r\nContent-Length: +2\r\n\r\n{}"));
       },
       refused + "malformed Content-Length", "HTTP/1.1 400 Bad Request\r\n"},
  };

  // What the engine holds of this test's: containers with their state,
  // execs, limits and files; volumes, networks and their members; images;
  // and the engine's swarm and plugins.
  const std::string state_script = sub(
      "docker ps -a --filter name=@P --format '{{.Names}} {{.State}}' | sort; "
      "docker inspect --format '{{.Name}} {{.ExecIDs}} {{.HostConfig.NanoCpus}} {{.HostConfig.Memory}} "
      "{{.HostConfig.Binds}} {{.HostConfig.Links}}' $(docker ps -aq --filter name=@P) | sort; "
      "docker exec @P-theirs ls /tmp; "
      "docker volume ls -q --filter name=@P | sort; docker network ls --filter name=@P --format '{{.Name}}' | sort; "
      "docker network inspect --format '{{range .Containers}}{{.Name}} {{end}}' @P-net @P-theirs-net; "
      "docker images -a --filter label=vorn-test.suite=@P --format '{{.ID}} {{.Repository}}' | sort; "
      "docker images -q @P-built:1; docker images -q @P-committed:1; "
      "docker info --format '{{.Swarm.LocalNodeState}}'; docker plugin ls -q");
  // Runs the whole script in one shell and checks the status of its last command. Most listings
  // are sorted in the script, so that the engine's order of output does not count as a change.
  const auto engine_state = [&] {
    std::string out;
    EXPECT_EQ(vorn_test::shell(state_script + " 2>&1", &out), 0) << out;
    return out;
  };
  const std::string before = engine_state();
  for (const auto& row : rows) {
    const std::string out = row.act();
    EXPECT_NE(out.find(row.message), std::string::npos) << row.what << ":\n" << out;
    if (!row.status.empty()) {
      EXPECT_TRUE(out.starts_with(row.status)) << row.what << ":\n" << out;
    }
    EXPECT_EQ(engine_state(), before) << row.what << " changed the engine";
    std::lock_guard lock(notes_mutex_);
    // Eight is the length of "refused " with its space. "vorn docker proxy refused the request: X"
    // becomes "[vorn] docker proxy refused the request: X", the full line expected in the log.
    const std::string logged = "[vorn] docker proxy refused " + row.message.substr(row.message.find("refused ") + 8);
    EXPECT_TRUE(std::any_of(notes_.begin(), notes_.end(), [&](const std::string& n) {
      // The log may also say "a" where the reply says "the". Adding 4 to the position of " the "
      // keeps its last space, so the rest reads " container create: X" and follows "refused a".
      // Both forms are compared as whole lines.
      return n == logged || n == "[vorn] docker proxy refused a" + logged.substr(logged.find(" the ") + 4);
    })) << row.what << " is not in the job's log: " << logged;
  }

  // A CPU setting without a ceiling gets the slot's.
  struct Ceiling {
    std::string args;
    std::string want;  // CpuPeriod CpuQuota NanoCpus
  };
  // The slot allows one CPU. With a period given, the limit is a quota equal to it: 50000 of 50000
  // microseconds. Without one it is NanoCpus, 1000000000. The two forms are not mixed because the
  // engine rejects NanoCpus together with a period or quota. A quota of -1 means unlimited and so
  // counts as no ceiling.
  const Ceiling ceilings[] = {
      {"--cpu-period 50000", "50000 50000 0"},
      {"--cpu-quota -1", "0 0 1000000000"},
      {"--cpu-period 10000 --cpu-quota -1", "10000 10000 0"},
  };
  for (const auto& c : ceilings) {
    const std::string id = via_ok(fmt::format("create {} {} true", c.args, image));
    EXPECT_EQ(direct("inspect --format '{{.HostConfig.CpuPeriod}} {{.HostConfig.CpuQuota}} {{.HostConfig.NanoCpus}}' " + id),
              c.want)
        << c.args;
    // Removed at once, so it cannot turn up among the stopped containers when the prunes run.
    direct("rm " + id);
  }

  // Prunes through the proxy (kept by the client's own filter to this
  // test's objects): the run's go, the other owner's stay.
  direct("network disconnect " + own_net + sub(" @P-theirs"));
  // Stopped and matching the client's filter, so a prune sent straight to the engine would take
  // it. It survives only if the proxy narrows the prune to the run.
  direct(sub("create --name @P-theirs-idle -l vorn-test.suite=@P ") + image + " true");
  const std::string own_idle = via_ok(fmt::format("create {} true", image));
  // The commit is untagged, which makes the image dangling and so a candidate for a plain image
  // prune. It prints the full id, and the last check lists images with --no-trunc to match. The
  // second commit adds the run label and is the one to disappear.
  const std::string their_image = direct(sub("commit --change 'LABEL vorn-test.suite=@P' @P-theirs"));
  direct(sub("commit --change 'LABEL vorn-test.suite=@P' --change 'LABEL com.brannoc.vorn.run=@P' @P-own-") +
         runners::run_suffix(p));
  const std::string images_before = direct(sub("images -aq --filter label=vorn-test.suite=@P"));
  // The trailing line end was trimmed, so two ids have exactly one newline between them. This
  // confirms that both images are there before the prune.
  ASSERT_EQ(std::count(images_before.begin(), images_before.end(), '\n'), 1) << images_before;
  for (const std::string_view kind : {"container", "volume", "network", "image"})
    via_ok(sub(fmt::format("{} prune -f --filter label=vorn-test.suite=@P", kind)));
  // A container prune skips running ones, so linker, own and theirs stay whoever owns them. The
  // idle container of the other owner stays because it lacks the run label.
  EXPECT_EQ(direct(sub("ps -a --filter name=@P --format '{{.Names}}' | sort")),
            sub("@P-linker\n@P-own-") + runners::run_suffix(p) + sub("\n@P-theirs\n@P-theirs-idle"));
  // The run's own "-vol" is gone. The cache volume is still mounted in the running own container,
  // and the other volume is not the run's.
  EXPECT_EQ(direct(sub("volume ls -q --filter name=@P")), sub("@P-cache\n@P-theirs-vol"));
  EXPECT_EQ(direct(sub("network ls --filter name=@P --format '{{.Name}}'")), sub("@P-theirs-net"));
  EXPECT_EQ(direct(sub("images -aq --no-trunc --filter label=vorn-test.suite=@P")), their_image);
  (void)own;
  (void)own_net;
  (void)own_idle;
}

// A container writing 200 MB streams back whole through the proxy while
// other peers stall: one stops inside a request head, one asks for the same
// logs and never reads them. Both are shut down by stop.
TEST_F(DockerProxyEngine, StreamsLargeLogsBesideStalledPeers) {
  // 209715200 bytes, written as 25600 lines of 8192: printf pads the 0 to 8191 digits and yes adds
  // the newline. The total is a whole number of lines, so head cuts none in half.
  constexpr std::uint64_t kLogBytes = 200 * 1024 * 1024;
  const std::string id = via_ok(fmt::format(
      "run -d --name {}-big {} sh -c 's=$(printf \"%08191d\" 0); yes \"$s\" | head -c {}'", prefix_,
      vorn_test::test_image(), kLogBytes));
  // Once the container has exited its log is complete, and the byte count below can be exact.
  EXPECT_EQ(via_ok("wait " + id), "0");

  const int half_head = proxy_test::connect_unix(socket_);
  const int no_reader = proxy_test::connect_unix(socket_);
  ASSERT_GE(half_head, 0);
  ASSERT_GE(no_reader, 0);
  ASSERT_TRUE(dp::write_all(half_head, "GET /v1.41/containers/json HTTP/1.1\r\nHost: d"));
  ASSERT_TRUE(dp::write_all(no_reader, fmt::format("GET /v1.41/containers/{}/logs?stdout=1 HTTP/1.1\r\nHost: d\r\n\r\n", id)));

  // Read after the stalled requests were sent. The reader that takes nothing may still add bytes
  // from its own reply, so the increase is checked as a minimum.
  const std::uint64_t before = activity_->bytes.load();
  // The pipe is part of the shell text, so wc counts what the CLI prints and the status is that of
  // wc. The engine's stream framing is already stripped by the CLI, which makes the count equal to
  // what the container wrote.
  EXPECT_EQ(via_ok(fmt::format("logs {} | wc -c", id)), std::to_string(kLogBytes));
  EXPECT_GE(activity_->bytes.load() - before, kLogBytes);
  EXPECT_EQ(via_ok("version --format '{{.Server.Os}}'"), "linux");
  via_ok("rm -f " + id);

  const auto stopping = std::chrono::steady_clock::now();
  proxy_->stop();
  // Neither stalled peer will ever finish by itself, so a stop that waited for them would hang.
  // The bound shows that their connections are cut.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  EXPECT_EQ(read_until(half_head, "\n\n"), "") << "a stalled head is closed without a reply";
  ::close(half_head);
  ::close(no_reader);
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// At most kMaxConnections job connections are served at once; a further one
// gets the 502 reply, and a freed place is taken again.
TEST_F(DockerProxyEngine, CapsConnections) {
  std::vector<int> held;
  // Waiting for each ping reply before opening the next connection makes sure that this one is
  // being served and holds its place. The marker covers the blank line and the body, so nothing of
  // the reply is left unread.
  for (std::size_t i = 0; i < dp::kMaxConnections; ++i) {
    const int fd = proxy_test::connect_unix(socket_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(dp::write_all(fd, kPing));
    ASSERT_NE(read_until(fd, "\r\n\r\nOK").find("200 OK"), std::string::npos) << "connection " << i;
  }
  // The whole reply is compared. The request did not ask for a close, so send_raw returning also
  // shows that the proxy hangs up on the surplus connection.
  EXPECT_EQ(send_raw(socket_, std::string(kPing)),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ::close(held.back());
  // Taken out of the list so that the final loop does not close the same descriptor number a
  // second time, when it may already belong to something else.
  held.pop_back();
  std::string again;
  // The proxy notices the closed connection on its own threads, so the place becomes free a little
  // later. Up to 100 tries, 50 ms apart, allow for that.
  for (int i = 0; i < 100 && again.find("200 OK") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    // Inserts the header before the last two characters, the CRLF of the blank line, so it becomes
    // the last header. Without it a successful ping would leave the connection open and send_raw
    // waiting.
    again = send_raw(socket_, std::string(kPing).replace(kPing.size() - 2, 0, "Connection: close\r\n"));
  }
  EXPECT_NE(again.find("200 OK"), std::string::npos) << again;
  for (const int fd : held) ::close(fd);
}

// Stopping the proxy with connections still open ends the threads that
// served them and joins them, with the accept thread: none outlives it.
// Only the proxy's own threads (found by their names) are looked at,
// whatever else the test process runs meanwhile.
TEST_F(DockerProxyEngine, StopJoinsTheThreadsOfOpenConnections) {
  // Taken before any connection is opened, so that the threads found later can be tied to the
  // three below.
  const auto conns_before = vorn_test::threads_named(dp::kConnThreadName);
  const auto resps_before = vorn_test::threads_named(dp::kRespThreadName);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    const int fd = proxy_test::connect_unix(socket_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(dp::write_all(fd, kPing));
    // The reply has come back from the engine, so both directions of this connection have been at
    // work before threads are looked for.
    ASSERT_NE(read_until(fd, "\r\n\r\nOK").find("200 OK"), std::string::npos);
  }
  // Each connection is served by a thread relaying the job's requests and
  // one relaying the engine's replies.
  const pid_t accept = vorn_test::new_thread_named(dp::kAcceptThreadName, accept_threads_before_);
  // Without a real thread id the check after stop would pass for a thread that was never found.
  ASSERT_GT(accept, 0);
  const auto conns = vorn_test::new_threads_named(dp::kConnThreadName, conns_before, held.size());
  const auto resps = vorn_test::new_threads_named(dp::kRespThreadName, resps_before, held.size());
  ASSERT_EQ(conns.size(), held.size());
  ASSERT_EQ(resps.size(), held.size());
  EXPECT_TRUE(vorn_test::thread_runs(accept));
  // Shows that the threads are alive before the stop; a count of zero afterwards would prove
  // little otherwise.
  EXPECT_EQ(vorn_test::running(conns), held.size());
  EXPECT_EQ(vorn_test::running(resps), held.size());
  proxy_->stop();
  // Checked straight after stop with no waiting, because stop has to have joined the threads by
  // the time it returns.
  EXPECT_FALSE(vorn_test::thread_runs(accept));
  EXPECT_EQ(vorn_test::running(conns), 0u);
  EXPECT_EQ(vorn_test::running(resps), 0u);
  // The client ends stay open until here. Closing them earlier would let the threads finish by
  // themselves and hide whether stop ended them.
  for (const int fd : held) ::close(fd);
}

// Needs no Docker and so does not use the fixture. The upstream socket does not exist, yet the
// proxy starts: a missing engine shows as a 502 on each connection, not as a failed start.
TEST(DockerProxy, MissingEngineAndStop) {
  vorn_test::TempDir dir;
  dp::ProxySettings s;
  s.upstream = dir.path() / "no-engine.sock";
  auto proxy = dp::DockerProxy::start(dir.path() / "p.sock", std::move(s));
  ASSERT_TRUE(proxy) << proxy.error().message;
  // Asked twice to show that one failed connection does not end the accept loop.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(send_raw(dir.path() / "p.sock", "GET /_ping HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  (*proxy)->stop();
  // Stop removes the socket file. The second stop after it checks that stopping again is harmless.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "p.sock"));
  (*proxy)->stop();
}

}  // namespace
