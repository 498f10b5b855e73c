// The guest road of a manifest app task against a real sshd on a loopback
// port, standing in for the macOS guest that this host cannot boot: the
// sshd has its own host key, which the daemon state pins per port, and
// accepts the daemon's guest identity. ssh and scp are the system's.

#include "vorn_service/manifest_guest.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/setup_executors.hpp"
#include "vorn_test/loopback.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::executors {
namespace {

namespace ae = hosket_api::async_engine;
using vorn_engine::EngineEvent;
using vorn_manifest::ManifestGuestPayload;
using vorn_manifest::ManifestGuestTask;
using vorn_test::shell;
using vorn_test::TempDir;

// Absolute because sshd starts itself again for its connections and refuses to run when it was
// called by a relative name.
constexpr const char* kSshd = "/usr/sbin/sshd";

// The stream is a temporary that closes at the end of its statement, so the bytes are written
// before chmod sets the exact mode, whatever the umask. The default 0600 suits private keys, which
// ssh rejects when others can read them.
void write(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

std::string first_two_fields(const std::filesystem::path& pub) {
  std::istringstream in(vorn_test::read_file(pub));
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

bool accepts(std::uint16_t port) {
  const int fd = vorn_test::connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// An sshd child on 127.0.0.1 with a host key and an authorised key of its
// own, logging into the test's user. Stopped and reaped by its pid.
class GuestSshd {
 public:
  // Makes both key pairs, then tries up to five times to get an sshd listening. A port that was
  // free when asked for can be taken before sshd binds it, so each attempt picks a new one and
  // writes the config again. The port is meaningful only after this returns true.
  bool start() {
    if (shell("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "host_ed25519").string()) != 0) return false;
    if (shell("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "id_ed25519").string()) != 0) return false;
    write(dir / "authorized_keys", vorn_test::read_file(dir / "id_ed25519.pub"));
    // A root sshd needs its privilege-separation directory, as the
    // system's own service would create it.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port = vorn_test::free_loopback_port();
      // StrictModes is off because sshd would otherwise check the owner and mode of the
      // directories above authorized_keys, which here lie in a temporary place. Root may log in by
      // key, as the test itself may run as root. The built-in sftp subsystem serves an scp that
      // speaks SFTP.
      write(dir / "sshd_config",
            "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + (dir / "host_ed25519").string() +
                "\nPidFile none\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\nLogLevel ERROR\n");
      // Built before the fork so that the child allocates nothing: between fork and exec it calls
      // only open, dup2, execl and _exit.
      const std::string config = (dir / "sshd_config").string();
      // With -D sshd stays in the foreground, so this pid is the server itself and the waitpid and
      // kill calls act on the right process.
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(kSshd, kSshd, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      bool reaped = false;
      // Up to 100 polls with pauses of 50 ms give sshd about five seconds to listen. The WNOHANG
      // wait notices a child that has already exited, for example because its port was taken, and
      // moves on to the next attempt without using up the time.
      for (int i = 0; i < 100 && pid > 0; ++i) {
        if (accepts(port)) {
          pid_ = pid;
          break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          reaped = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // A reaped child's number may already be another process's.
      if (pid_ <= 0 && pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    return pid_ > 0;
  }
  // Waits for sshd to end before the members go, so the directory with its keys and config is
  // removed only afterwards. The test for a positive pid matters: kill with -1 would signal every
  // process the user may signal.
  ~GuestSshd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string host_key() const { return first_two_fields(dir / "host_ed25519.pub"); }

  TempDir dir;
  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
};

class RecordingSession final : public ManifestAppTaskSessionRecorder {
 public:
  Async<Outcome<void>> begin(std::string container) override {
    words.push_back("begin " + container);
    co_return Outcome<void>{};
  }
  Async<Outcome<void>> finish(std::string outcome) override {
    words.push_back("finish " + outcome);
    co_return Outcome<void>{};
  }
  const RunContext* run_context() const override { return nullptr; }
  Async<std::vector<std::string>> stop_retired_generations(std::string, std::string, std::string) override {
    co_return std::vector<std::string>{};
  }
  std::vector<std::string> words;
};

// Drains the road's events into the job log as the executor's forwarder does.
ae::Async<int> forward_all(ae::Receiver<EngineEvent> events, LogSender log) {
  // Holds the unfinished line of each stream between chunks, so one object has to live for the
  // whole drain.
  EngineLogLines lines;
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    EngineEvent chunk = std::move(*event);
    auto sending = forward_engine_event(log, lines, std::move(chunk));
    auto sent = co_await std::move(sending);
    if (!sent) co_return 0;
  }
  // Reached only when the events channel has ended. It sends what is left of a last line without a
  // line feed, which no further chunk would complete.
  auto rest = finish_engine_lines(log, lines);
  (void)co_await std::move(rest);
  co_return 0;
}

ae::Async<std::vector<std::string>> drain(ae::Receiver<std::string> log) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = co_await log.recv();
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  co_return lines;
}

std::string current_user() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

class GuestRoadTest : public ::testing::Test {
 protected:
  // A missing sshd skips the tests on a developer's machine but fails them in CI, where a skip
  // could go unnoticed. The state directory then gets what the road looks for: the private key
  // with mode 0600 and the host key pinned for this port.
  void SetUp() override {
    if (!std::filesystem::exists(kSshd)) {
      if (vorn_test::in_ci()) FAIL() << "openssh-server is not installed (scripts/setup.sh installs it)";
      GTEST_SKIP() << "no sshd on this machine";
    }
    ASSERT_TRUE(sshd.start()) << "sshd did not start";
    std::filesystem::create_directories(state / "guest-ssh");
    ::chmod((state / "guest-ssh").c_str(), 0700);
    write(state / "guest-ssh/id_ed25519", vorn_test::read_file(sshd.dir / "id_ed25519"));
    pin(sshd.host_key());
    guest.ssh_user = current_user();
    guest.ssh_port = sshd.port;
  }

  // The bracketed host with a port is the known_hosts form for a port other than 22. A second call
  // overwrites the file, which is how a test swaps in a wrong key.
  void pin(const std::string& key) {
    write(state / ("guest-ssh/known_hosts-" + std::to_string(sshd.port)), "[127.0.0.1]:" + std::to_string(sshd.port) + " " + key + "\n",
          0644);
  }

  struct Ride {
    Outcome<std::string> result;
    std::vector<std::string> lines;
  };

  // Runs the road once and collects its result and log. The forwarder is started first so that
  // events are taken while the road runs. The only event sender is moved into the road, so its end
  // closes that channel and lets the forwarder finish. The log is read last, so a run's lines have
  // to fit in the 4096 places of its channel.
  Ride ride(std::chrono::nanoseconds deadline = std::chrono::seconds(60), std::uint64_t budget = 1 << 20,
            ae::CancellationToken token = ae::CancellationToken()) {
    auto [log_tx, log_rx] = ae::channel<std::string>(4096);
    auto [events_tx, events_rx] = ae::channel<EngineEvent>(1024);
    std::optional<LogSender> log(std::move(log_tx));
    auto forwarder = runtime.spawn(forward_all(std::move(events_rx), *log));
    Ride out;
    out.result = runtime.block_on(run_manifest_guest_road(ManifestGuestRoad{
        budget, ae::Deadline::after(deadline), token, *log, std::move(events_tx), recorder, state.path(), transport, "build",
        ws.path(), "vorn-setup-abc", "sha256:img", guest}));
    (void)runtime.block_on(forwarder.join());
    // Drops the log sender held here; the drain ends only once no sender is left, so keeping it
    // would leave the drain waiting.
    log.reset();
    out.lines = runtime.block_on(drain(std::move(log_rx)));
    return out;
  }

  // Members are destroyed in reverse order: the runtime goes first, while the directories and sshd
  // that its work may use still exist, and sshd goes last.
  GuestSshd sshd;
  TempDir ws, state, remote;
  ManifestGuestTask guest;
  std::shared_ptr<RecordingSession> recorder = std::make_shared<RecordingSession>();
  std::shared_ptr<const GuestSshTaskTransport> transport = std::make_shared<NativeGuestSshTaskTransport>();
  ae::Runtime runtime = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What one stream of the task wrote, from its job log lines.
std::string stream_text(const std::vector<std::string>& lines, std::string_view prefix) {
  std::string out;
  for (const auto& line : lines)
    if (line.starts_with(prefix)) out += line.substr(prefix.size());
  return out;
}

// The workdir has a space and a quote in its name, so pwd shows that quoting survives both the
// local call and the remote shell.
TEST_F(GuestRoadTest, CopiesThePayloadAndRunsTheTaskInItsWorkdir) {
  write(ws / "dist/app.tar", "payload bytes");
  const std::filesystem::path workdir = remote / "it's here";
  std::filesystem::create_directories(workdir);
  std::filesystem::create_directories(remote / "in");
  const std::string destination = (remote / "in/app.tar").string();
  guest.payload = ManifestGuestPayload{"dist/app.tar", destination};
  guest.workdir = workdir.string();
  // The payload has no line feed, so the bare echo supplies it and the expected stdout is the
  // workdir line followed by the payload line. The note goes to stderr to show that the streams
  // stay apart in the log.
  guest.command = "pwd; cat " + destination + "; echo; echo note >&2";
  auto r = ride();
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(*r.result, "completed declared manifest guest task build through managed container vorn-setup-abc with image sha256:img");
  EXPECT_EQ(vorn_test::read_file(destination), "payload bytes");
  EXPECT_TRUE(has_line(r.lines, "[manifest-guest-app-task] verifying guest SSH readiness"));
  EXPECT_TRUE(has_line(r.lines, "[manifest-guest-app-task] copying declared payload through verified guest SCP"));
  EXPECT_TRUE(has_line(r.lines, "[manifest-guest-app-task] running declared task build through verified guest SSH"));
  EXPECT_EQ(stream_text(r.lines, "[stdout] "), workdir.string() + "\npayload bytes\n");
  EXPECT_EQ(stream_text(r.lines, "[stderr] "), "note\n");
  EXPECT_EQ(recorder->words, (std::vector<std::string>{"begin vorn-setup-abc", "finish succeeded"}));
}

TEST_F(GuestRoadTest, ExitStatusesAndTimeOut) {
  struct Case {
    std::string command;
    std::chrono::nanoseconds deadline;
    std::string message;
    std::string word;
  };
  // Status 7 or 3 is the command's own, so the run failed, with stderr as the detail or stdout
  // when stderr is empty. Status 255 is also what ssh gives for its own errors, and a deadline
  // ends only the local client, so both finish as uncertain. The 20 seconds must also cover the
  // readiness step, while the sleep of 120 outlasts them.
  const std::vector<Case> cases = {
      {"echo out; echo boom >&2; exit 7", std::chrono::seconds(60), "declared manifest guest task exited with 7: boom", "failed"},
      {"echo only stdout; exit 3", std::chrono::seconds(60), "declared manifest guest task exited with 3: only stdout", "failed"},
      {"exit 255", std::chrono::seconds(60), "guest SSH exited 255; remote task completion is unknown", "uncertain"},
      {"sleep 120", std::chrono::seconds(20),
       "guest SSH client ended; remote task completion is unknown: Docker CLI exceeded its deadline and was reaped", "uncertain"},
  };
  for (const auto& c : cases) {
    recorder->words.clear();
    guest.command = c.command;
    auto r = ride(c.deadline);
    ASSERT_FALSE(r.result) << c.command;
    EXPECT_EQ(r.result.error(), c.message);
    EXPECT_EQ(recorder->words, (std::vector<std::string>{"begin vorn-setup-abc", "finish " + c.word})) << c.command;
  }
}

TEST_F(GuestRoadTest, RefusesAGuestWithoutItsPinnedHostKey) {
  guest.command = "touch " + (remote / "ran").string();
  // Another key pinned for the port: the peer is refused at readiness.
  ASSERT_EQ(shell("ssh-keygen -q -t ed25519 -N '' -f " + (remote / "other").string()), 0);
  pin(first_two_fields(remote / "other.pub"));
  auto wrong = ride();
  ASSERT_FALSE(wrong.result);
  EXPECT_EQ(wrong.result.error(), "manifest guest SSH readiness failed with exit 255; the declared task was not started");
  // Nothing pinned: refused before any ssh runs.
  std::filesystem::remove(state / ("guest-ssh/known_hosts-" + std::to_string(sshd.port)));
  auto unpinned = ride();
  ASSERT_FALSE(unpinned.result);
  EXPECT_EQ(unpinned.result.error(), "manifest guest SSH host key is not pinned in daemon state");
  EXPECT_FALSE(has_line(unpinned.lines, "[manifest-guest-app-task] verifying guest SSH readiness"));
  EXPECT_FALSE(std::filesystem::exists(remote / "ran"));
  EXPECT_TRUE(recorder->words.empty());
}

// Four rides, each stopped at a different step: a token cancelled beforehand, a budget of 3 that
// cannot be split, a payload missing from the workspace, and an upload into a directory that does
// not exist. None of them may reach the recorder's begin.
TEST_F(GuestRoadTest, RefusalsBeforeTheTaskStarts) {
  guest.command = "true";
  ae::CancellationSource source;
  source.cancel();
  EXPECT_EQ(ride(std::chrono::seconds(60), 1 << 20, source.token()).result.error(),
            "manifest guest app task ended before SSH readiness; remote task was not started");
  EXPECT_EQ(ride(std::chrono::seconds(60), 3).result.error(),
            "manifest guest app task output budget cannot fund readiness, payload, and execution");
  guest.payload = ManifestGuestPayload{"missing.bin", (remote / "x").string()};
  EXPECT_EQ(ride().result.error(), "declared manifest guest payload does not exist");
  write(ws / "p.bin", "x");
  guest.payload = ManifestGuestPayload{"p.bin", (remote / "no/such/dir/x").string()};
  auto upload = ride();
  ASSERT_FALSE(upload.result);
  EXPECT_TRUE(upload.result.error().starts_with("manifest guest SCP payload upload failed with exit 1; declared task was not started: "))
      << upload.result.error();
  EXPECT_TRUE(recorder->words.empty());
}

TEST(GuestTexts, RemoteCommandBudgetAndDetail) {
  EXPECT_EQ(guest_remote_command("make", std::nullopt).value(), "make");
  // A quote in the path closes the quoted text, adds the quote inside double quotes and opens it
  // again; && keeps make from running when the directory cannot be entered.
  EXPECT_EQ(guest_remote_command("make", "/Users/it's").value(), "cd '/Users/it'\"'\"'s' && make");
  EXPECT_TRUE(guest_remote_command(std::string(16384, 'a'), std::nullopt));
  EXPECT_EQ(guest_remote_command(std::string(16385, 'a'), std::nullopt).error(), "manifest guest task command is unsafe");
  // The length is given because a plain literal would end at the zero byte and test only the
  // command a.
  EXPECT_EQ(guest_remote_command(std::string("a\0b", 3), std::nullopt).error(), "manifest guest task command is unsafe");
  EXPECT_EQ(guest_remote_command("make", "/a/../b").error(), "macOS guest workdir is not a normalized absolute path");

  // Readiness and payload each get a quarter and the task gets the rest: 8 becomes 2, 2 and 4.
  // Without a payload its share stays with the task, so 4 becomes 1, 0 and 3. A quarter of 3
  // rounds down to 0, so it cannot be split.
  EXPECT_FALSE(split_guest_budget(3, false));
  EXPECT_EQ(split_guest_budget(4, false), (GuestBudget{1, 0, 3}));
  EXPECT_EQ(split_guest_budget(8, true), (GuestBudget{2, 2, 4}));
  EXPECT_EQ(split_guest_budget(4, true), (GuestBudget{1, 1, 2}));

  vorn_engine::CommandResult r;
  r.stdout = "  out \n";
  r.stderr = " \n";
  EXPECT_EQ(bounded_guest_failure_detail(r), "out");
  r.stderr = std::string(3000, 'e');
  // 2045 characters and three dots make 2048 in all, so the dots count toward the limit.
  EXPECT_EQ(bounded_guest_failure_detail(r), std::string(2045, 'e') + "...");
}

TEST(GuestFiles, IdentityKnownHostsAndPayload) {
  TempDir state, ws;
  std::filesystem::create_directories(state / "guest-ssh");
  EXPECT_EQ(manifest_guest_ssh_identity_file(state.path()).error(), "manifest guest SSH identity is not provisioned in daemon state");
  write(state / "guest-ssh/id_ed25519", "key", 0640);
  EXPECT_EQ(manifest_guest_ssh_identity_file(state.path()).error(), "manifest guest SSH identity must not be group- or world-readable");
  ::chmod((state / "guest-ssh/id_ed25519").c_str(), 0604);
  EXPECT_EQ(manifest_guest_ssh_identity_file(state.path()).error(), "manifest guest SSH identity must not be group- or world-readable");
  ::chmod((state / "guest-ssh/id_ed25519").c_str(), 0600);
  EXPECT_EQ(manifest_guest_ssh_identity_file(state.path()).value(), std::filesystem::canonical(state.path()) / "guest-ssh/id_ed25519");

  // Host keys are public, so reading is allowed and only writing by others is refused: 0664 fails,
  // 0644 passes.
  write(state / "guest-ssh/known_hosts-2222", "[127.0.0.1]:2222 ssh-ed25519 AAAA\n", 0664);
  EXPECT_EQ(manifest_guest_known_hosts_file(state.path(), 2222).error(),
            "manifest guest SSH known-hosts file must not be group- or world-writable");
  ::chmod((state / "guest-ssh/known_hosts-2222").c_str(), 0644);
  EXPECT_TRUE(manifest_guest_known_hosts_file(state.path(), 2222));
  EXPECT_EQ(manifest_guest_known_hosts_file(state.path(), 2223).error(), "manifest guest SSH host key is not pinned in daemon state");
  std::filesystem::create_symlink(state / "guest-ssh/known_hosts-2222", state / "guest-ssh/known_hosts-2224");
  EXPECT_EQ(manifest_guest_known_hosts_file(state.path(), 2224).error(),
            "manifest guest SSH known-hosts file is not a regular daemon-state file");

  write(ws / "real/p.bin", "x");
  // A link in the middle of the path and a link as the last part are refused with different
  // messages, even though both lead to a regular file inside the workspace.
  std::filesystem::create_symlink(ws / "real", ws / "linked");
  std::filesystem::create_symlink(ws / "real/p.bin", ws / "p-link.bin");
  EXPECT_EQ(manifest_guest_payload_file(ws.path(), "linked/p.bin").error(),
            "declared manifest guest payload must not traverse a symlink");
  EXPECT_EQ(manifest_guest_payload_file(ws.path(), "p-link.bin").error(), "declared manifest guest payload is not a regular file");
  EXPECT_EQ(manifest_guest_payload_file(ws.path(), "../p.bin").error(), "manifest guest payload must be a safe workspace-relative path");
  // Sparse files of exactly the limit and one byte more.
  for (const auto& [size, ok] : {std::pair{kMaxGuestPayloadBytes, true}, std::pair{kMaxGuestPayloadBytes + 1, false}}) {
    const auto big = ws / "big.bin";
    // Emptying and then resizing the file sets its size without writing 4 GiB of data, on file
    // systems that support holes. The limit itself is allowed; one byte more is refused.
    write(big, "");
    std::filesystem::resize_file(big, size);
    auto r = manifest_guest_payload_file(ws.path(), "big.bin");
    if (ok) EXPECT_EQ(r.value(), (std::filesystem::canonical(ws.path()) / "big.bin").string());
    else EXPECT_EQ(r.error(), "declared manifest guest payload exceeds the 4294967296 byte limit");
  }
}

}  // namespace
}  // namespace vorn_service::executors
