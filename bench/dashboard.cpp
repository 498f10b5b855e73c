// The dashboard's own cost, each figure against a baseline taken in the same
// run. Run by hand: build/bench/bench_dashboard [api | watchers | lockout]
// [calls].
// - API: the p50 and p99 of GET /v1/runs?limit=100 (200 stored runs) and of
//   GET /v1/runs/ID (a 50-job run with its tree) over one keep-alive
//   connection with a valid session, against the same `list` and `show`
//   through the daemon client over the socket, on a real daemon
//   (build/bin/vorn). Target: p50 at most 1.25 times, for each.
// - Watchers: the observer run (200,000 lines of act's output) in a daemon
//   process of its own with its dashboard serving and 50 event streams
//   open, one of which never reads, against the same run with no stream.
//   Targets: at least 0.9 times its lines per second; the process's peak
//   memory at most 32 MiB above the baseline's; every stream that reads sees
//   every event in order, or one resync with the exact count.
// - Lockout: a real daemon while 64 peers ask it without a session every
//   5 s and 2,000 sockets are open that say nothing: 20 signed-in requests,
//   each on a connection of its own, and 20 `daemon status` calls, against
//   the same at rest. Targets: every signed-in request answered within 2 s;
//   the daemon's status p50 at most 50 ms.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_daemon.hpp"
#include "hosket_api/async_engine.hpp"
#include "loopback_connection.hpp"
#include "observer_run.hpp"
#include "stored_runs.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/runtime.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/ui/server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ci = vorn_service::ci;
namespace ae = hosket_api::async_engine;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultCalls = 1000;
constexpr int kStreams = 50;
// One observer run takes a fifth of a second, and on this kind of machine
// the same run reads anywhere from 0.52 to 1.37 million lines a second from
// one round to the next, now and then a fast one among slow ones. Over
// several runs of one build, the best of each side's rounds put the ratio
// between 0.47 and 1.42 with three rounds and between 0.63 and 1.52 with
// nine; the median of the rounds' own ratios (each watched round against
// the round without streams just before it) between 0.89 and 1.27 with
// nine rounds and between 0.96 and 1.07 with fifteen.
constexpr int kRounds = 15;
constexpr std::string_view kConfig = "[ui]\nenabled = true\nport = 0\n[widget]\nauto_launch = \"never\"\n[engine]\nspares = 0\n";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

fs::path temp_dir(const char* what) {
  std::string tmpl = (fs::temp_directory_path() / fmt::format("vorn-bench-{}-XXXXXX", what)).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::canonical(tmpl);
}

using vorn_test_support::Connection;

// The port and the target ("/auth?…") of a sign-in link.
bool split_link(const std::string& url, std::uint16_t& port, std::string& target) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return false;
  const auto slash = url.find('/', kPrefix.size());
  if (slash == std::string::npos) return false;
  port = static_cast<std::uint16_t>(std::atoi(url.substr(kPrefix.size(), slash - kPrefix.size()).c_str()));
  target = url.substr(slash);
  return port != 0;
}

// Redeems the link and asks for the session's page key as the signed-in
// page does; gives the "Cookie: vorn_ui=…" and "x-vorn-key: …" header
// lines, as the dashboard's pages send them.
std::optional<std::string> sign_in(std::uint16_t port, const std::string& target) {
  Connection c(port);
  if (!c.ok() || !c.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port)))
    return std::nullopt;
  if (!c.read_until("\r\n\r\n") || !c.buffered.starts_with("HTTP/1.1 303")) {
    std::printf("sign-in refused: %.200s\n", c.buffered.c_str());
    return std::nullopt;
  }
  const auto at = c.buffered.find("vorn_ui=");
  if (at == std::string::npos) return std::nullopt;
  const std::string cookie = "Cookie: " + c.buffered.substr(at, c.buffered.find(';', at) - at);
  Connection k(port);
  if (!k.ok() || !k.send(fmt::format("POST /auth/key HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nOrigin: http://127.0.0.1:{0}\r\n"
                                     "{1}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                     port, cookie)))
    return std::nullopt;
  constexpr std::string_view kKeyField = "\"key\":\"";
  if (!k.read_until("\"}") || !k.buffered.starts_with("HTTP/1.1 200")) {
    std::printf("page key refused: %.200s\n", k.buffered.c_str());
    return std::nullopt;
  }
  const auto key = k.buffered.find(kKeyField);
  if (key == std::string::npos) return std::nullopt;
  return cookie + "\r\nx-vorn-key: " + k.buffered.substr(key + kKeyField.size(), 64);
}

// ---- API ----

// Waits up to 30 s for the daemon to answer and its log to say the dashboard
// listens (`up`), then signs in through a link the daemon grants: the
// signed-in cookie header and the dashboard's `port`, or nothing.
std::optional<std::string> dashboard_sign_in(ae::Runtime& runtime, const vorn_service::client::Client& client,
                                             const std::string& log, bool& up, std::uint16_t& port) {
  for (int k = 0; k < 600 && !up; ++k) {
    up = runtime.block_on(client.ping()).has_value() &&
         vorn_bench::read_all(log).find("dashboard listening on") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) return std::nullopt;
  std::string target;
  auto granted = runtime.block_on(ci::client::ci_ui_grant(client, std::nullopt));
  if (!granted || !split_link(granted->url, port, target)) return std::nullopt;
  return sign_in(port, target);
}

// The daemon of `state` (its log root/daemon.log) with its dashboard,
// reached on the runtime `make_runtime` gives: once signed in,
// `measure(runtime, client, port, cookie header, log)` gives whether its
// targets were met; `what` starts the line of a daemon that gave no sign-in.
// Then the daemon is asked to shut down and killed, and `root` goes when the
// targets were met.
template <class MakeRuntime, class Measure>
bool on_dashboard(const char* what, const fs::path& root, const fs::path& state, MakeRuntime make_runtime,
                  Measure measure) {
  const std::string log = (root / "daemon.log").string();
  const pid_t daemon = vorn_bench::spawn_daemon(vorn_bench::vorn_program(), state, log);
  if (daemon < 0) return false;

  bool ok = false;
  bool up = false;
  {
    auto runtime = make_runtime();
    if (!runtime) return false;
    const vorn_service::client::Client client(state);
    std::uint16_t port = 0;
    const std::optional<std::string> cookie = dashboard_sign_in(*runtime, client, log, up, port);
    if (cookie) ok = measure(*runtime, client, port, *cookie, log);
    else {
      std::printf("%s: the daemon gave no dashboard sign-in (daemon log: %s)  MISSED\n", what, log.c_str());
      vorn_bench::count_target(what, false);
    }
    if (up) (void)runtime->block_on(client.shutdown_and_wait(std::chrono::seconds(20)));
  }
  if (up) {
    vorn_bench::reap_after_shutdown(daemon);
  } else {
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
  }
  if (ok) fs::remove_all(root);
  return ok;
}

struct Pair {
  std::vector<double> http, socket;
};

bool api(int calls) {
  const fs::path root = temp_dir("dashboard-api");
  if (root.empty()) return false;
  const fs::path state = root / "state";
  const auto seeded = ci::test_records::seed_stored_runs(state, 10, [](std::uint64_t seq) {
    return fmt::format("line {}", seq);
  });
  if (!seeded) return false;
  std::ofstream(state / "config.toml") << kConfig;
  const auto one_worker = [] { return ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build(); };
  const auto measure = [&](ae::Runtime& runtime, const vorn_service::client::Client& client, std::uint16_t port,
                           const std::string& cookie, const std::string& log) {
    Connection c(port);
    const auto get = [&](const std::string& path, std::string_view expect) {
      int status = 0;
      std::string body;
      return c.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n\r\n", path, port, cookie)) &&
             c.answer(status, body) && status == 200 && body.find(expect) != std::string::npos;
    };
    const std::string list_target = "/v1/runs?limit=100", show_target = "/v1/runs/" + seeded->tree_run;
    // Each reply is checked to be the full answer once: 100 runs, and the
    // tree with its last job.
    const auto list_socket = [&] {
      auto listed = runtime.block_on(ci::client::ci_list(client, std::nullopt, std::nullopt, 100));
      return listed && listed->runs.size() == 100;
    };
    const auto show_socket = [&] {
      auto shown = runtime.block_on(ci::client::ci_show(client, seeded->tree_run, true));
      return shown && shown->record.tree.groups.size() == 1 &&
             shown->record.tree.groups[0].jobs.size() == static_cast<std::size_t>(ci::test_records::kTreeJobs);
    };
    bool ok = c.ok() && get(list_target, "\"runs\"") && get(show_target, "\"job-49\"") && list_socket() && show_socket();
    if (!ok) std::printf("api: a first request failed (daemon log: %s)\n", log.c_str());
    // Alternate the two ways, so that a change of the machine's load
    // meets both.
    const auto time = [&](const std::function<bool()>& http, const std::function<bool()>& socket, Pair& out) {
      for (int i = 0; i < calls && ok; ++i) {
        auto t0 = Clock::now();
        ok = http();
        out.http.push_back(vorn_bench::elapsed_ms(t0));
        t0 = Clock::now();
        ok = ok && socket();
        out.socket.push_back(vorn_bench::elapsed_ms(t0));
      }
    };
    Pair list, show;
    time([&] { return get(list_target, "\"runs\""); }, list_socket, list);
    time([&] { return get(show_target, "\"job-49\""); }, show_socket, show);
    const auto verdict = [&](const char* what, const Pair& p) {
      const double http50 = percentile(p.http, 0.5), sock50 = percentile(p.socket, 0.5);
      const double ratio = http50 / sock50;
      const bool met = vorn_bench::count_target(what, ratio <= 1.25);
      std::printf("%s (%d calls each): dashboard p50 %.3f ms p99 %.3f ms; daemon client p50 %.3f ms p99 %.3f ms; "
                  "p50 ratio %.2f (target <= 1.25) %s\n",
                  what, calls, http50, percentile(p.http, 0.99), sock50, percentile(p.socket, 0.99), ratio,
                  met ? "MET" : "MISSED");
      return met;
    };
    if (ok) ok = verdict("GET /v1/runs?limit=100 vs list", list) & verdict("GET /v1/runs/ID (50 jobs) vs show", show);
    else {
      std::printf("api: a request failed (daemon log: %s)  MISSED\n", log.c_str());
      vorn_bench::count_target("api", false);
    }
    return ok;
  };
  return on_dashboard("api", root, state, one_worker, measure);
}

// ---- Lockout ----

bool lockout() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2400) {
    std::printf("lockout: needs 2,400 open files, the limit is %llu  MISSED\n",
                static_cast<unsigned long long>(files.rlim_cur));
    vorn_bench::count_target("lockout", false);
    return false;
  }
  const fs::path root = temp_dir("dashboard-lockout");
  if (root.empty()) return false;
  const fs::path state = root / "state";
  fs::create_directories(state);
  fs::permissions(state, fs::perms::owner_all);
  std::ofstream(state / "config.toml") << kConfig;
  const auto current_thread = [] { return ae::RuntimeBuilder::current_thread().enable_drivers().build(); };
  const auto measure = [](ae::Runtime& runtime, const vorn_service::client::Client& client, std::uint16_t port,
                          const std::string& signed_in, const std::string& log) {
    const std::string ask = fmt::format("GET /v1/runs HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n\r\n", port, signed_in);
    // One signed-in request on a connection of its own: its time, or
    // nothing when it got no 200 within 30 s.
    const auto owner = [&]() -> std::optional<double> {
      const auto t0 = Clock::now();
      Connection c(port);
      int status = 0;
      std::string body;
      if (!c.ok() || !c.send(ask)) return std::nullopt;
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0 || !c.answer(status, body) || status != 200) return std::nullopt;
      return vorn_bench::elapsed_ms(t0);
    };
    const auto status_ms = [&]() -> std::optional<double> {
      const auto t0 = Clock::now();
      if (!runtime.block_on(client.status())) return std::nullopt;
      return vorn_bench::elapsed_ms(t0);
    };
    const auto sample = [&](std::vector<double>& requests, std::vector<double>& statuses) {
      for (int i = 0; i < 20; ++i) {
        auto r = owner();
        auto s = status_ms();
        if (!r || !s) return false;
        requests.push_back(*r);
        statuses.push_back(*s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return true;
    };
    std::vector<double> rest_requests, rest_statuses, busy_requests, busy_statuses;
    bool ok = sample(rest_requests, rest_statuses);
    std::atomic<bool> stop{false};
    std::vector<std::thread> peers;
    for (int i = 0; i < 64 && ok; ++i)
      peers.emplace_back([&] {
        std::optional<Connection> c;
        while (!stop) {
          if (!c || c->closed) c.emplace(port);
          if (c->send(fmt::format("GET /v1/runs HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port)))
            (void)c->read(std::chrono::milliseconds(10000), "\r\n\r\n");
          for (int t = 0; t < 50 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    std::vector<Connection> idle;
    if (ok) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      idle.reserve(2000);
      for (int i = 0; i < 2000; ++i) idle.emplace_back(port);
      ok = sample(busy_requests, busy_statuses);
    }
    stop = true;
    for (auto& t : peers) t.join();
    if (ok) {
      const double worst = *std::max_element(busy_requests.begin(), busy_requests.end());
      const double status50 = percentile(busy_statuses, 0.5);
      const bool requests_met = vorn_bench::count_target("lockout signed-in requests", worst <= 2000.0);
      const bool status_met = vorn_bench::count_target("lockout daemon status", status50 <= 50.0);
      std::printf("lockout (64 refused peers every 5 s, 2000 idle sockets): signed-in request p50 %.3f ms max %.3f ms "
                  "(at rest p50 %.3f ms max %.3f ms; target max <= 2000 ms) %s\n",
                  percentile(busy_requests, 0.5), worst, percentile(rest_requests, 0.5),
                  *std::max_element(rest_requests.begin(), rest_requests.end()), requests_met ? "MET" : "MISSED");
      std::printf("lockout daemon status p50 %.3f ms max %.3f ms (at rest p50 %.3f ms max %.3f ms; target p50 <= 50 ms) %s\n",
                  status50, *std::max_element(busy_statuses.begin(), busy_statuses.end()),
                  percentile(rest_statuses, 0.5), *std::max_element(rest_statuses.begin(), rest_statuses.end()),
                  status_met ? "MET" : "MISSED");
      ok = requests_met && status_met;
    } else {
      std::printf("lockout: a signed-in request or a status call failed (daemon log: %s)  MISSED\n", log.c_str());
      vorn_bench::count_target("lockout", false);
    }
    return ok;
  };
  return on_dashboard("lockout", root, state, current_thread, measure);
}

// ---- Watchers ----

// The daemon side of one watchers round, in a process of its own so that its
// peak memory is its own: the CI runtime and the dashboard on STATE. It
// prints its sign-in link, waits for "go", observes the lines, prints
// "SECONDS RECORDS", and ends at "quit".
// A line of standard input, read on the blocking pool.
auto next_line() {
  return ae::launch_blocking([] {
    char buf[64] = {};
    return std::fgets(buf, sizeof buf, stdin) ? std::string(buf) : std::string();
  });
}

int watch_daemon(const fs::path& state) {
  const std::string bytes = vorn_bench::fixture_lines();
  auto built = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
  if (!built) return 1;
  const int status = built->block_on([](fs::path state, const std::string& bytes) -> ae::Async<int> {
    auto runtime = ci::runtime::CiRuntime::start(state, std::nullopt, nullptr, 1);
    auto starting = ci::ui::start(runtime, state);
    auto ui = co_await std::move(starting);
    if (!ui) co_return 1;
    auto granting = runtime.handle(ci::wire::CiRequest{ci::wire::CiRequest::UiGrant{std::nullopt}});
    auto granted = co_await std::move(granting);
    if (!granted) co_return 1;
    std::printf("%s\n", (*granted)["url"].get<std::string>().c_str());
    std::fflush(stdout);
    auto go = next_line();
    (void)co_await go.join();
    std::uint64_t records = 0;
    auto observing = vorn_bench::observe_lines(runtime, bytes, records);
    const double seconds = co_await std::move(observing);
    std::printf("%.6f %llu\n", seconds, static_cast<unsigned long long>(records));
    std::fflush(stdout);
    auto quit = next_line();
    (void)co_await quit.join();
    co_return 0;
  }(state, bytes));
  return status;
}

// What one reading stream saw.
struct Seen {
  std::uint64_t events = 0, resyncs = 0, skipped = 0;
  std::uint64_t last_records = 0;
  bool in_order = true;
};

// Moves the payload of the whole chunks of a chunked body from `raw` to
// `payload`.
void take_chunks(std::string& raw, std::string& payload) {
  while (true) {
    const auto eol = raw.find("\r\n");
    if (eol == std::string::npos) return;
    const std::size_t size = std::strtoull(raw.c_str(), nullptr, 16);
    if (size == 0 || raw.size() < eol + 2 + size + 2) return;
    payload.append(raw, eol + 2, size);
    raw.erase(0, eol + 2 + size + 2);
  }
}

// Takes the whole frames out of the stream's bytes `raw` into `seen`.
void take_frames(std::string& raw, std::string& buffered, Seen& seen) {
  take_chunks(raw, buffered);
  for (std::size_t end; (end = buffered.find("\n\n")) != std::string::npos;) {
    const std::string frame = buffered.substr(0, end);
    buffered.erase(0, end + 2);
    if (!frame.starts_with("data: ")) continue;  // a keep-alive comment
    const auto event = nlohmann::json::parse(frame.substr(6), nullptr, false);
    if (event.is_discarded()) {
      seen.in_order = false;
    } else if (event.value("type", "") == "resync") {
      ++seen.resyncs;
      seen.skipped += event.value("skipped", std::uint64_t{0});
    } else if (event.value("run", "") == vorn_bench::kObservedRun) {
      ++seen.events;
      const auto records = event.value("log_records", std::uint64_t{0});
      if (records < seen.last_records) seen.in_order = false;
      seen.last_records = records;
    }
  }
}

struct Round {
  double lines_per_second = 0;
  long peak_kib = 0;
  std::vector<Seen> seen;  // of the reading streams
  std::uint64_t records = 0;
};

// One watchers round: a daemon process, `streams` event streams (the last
// one never reading once its head came), the observer run.
std::optional<Round> watch_round(int streams) {
  const fs::path state = temp_dir("dashboard-watch");
  if (state.empty()) return std::nullopt;
  std::ofstream(state / "config.toml") << kConfig;
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  const std::string self = fs::read_symlink("/proc/self/exe").string(), dir = state.string();
  const char* argv[] = {self.c_str(), "watch-daemon", dir.c_str(), nullptr};
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, self.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(to[0]);
  ::close(from[1]);
  FILE* out = ::fdopen(from[0], "r");
  std::optional<Round> round;
  const auto say = [&](std::string_view what) { return ::write(to[1], what.data(), what.size()) > 0; };
  char buf[4096] = {};
  std::uint16_t port = 0;
  std::string target;
  if (spawned && out && std::fgets(buf, sizeof buf, out) && split_link(std::string(buf, std::strcspn(buf, "\n")), port, target)) {
    std::vector<std::unique_ptr<Connection>> open;
    bool ok = true;
    if (streams > 0) {
      const auto cookie = sign_in(port, target);
      ok = cookie.has_value();
      for (int i = 0; i < streams && ok; ++i) {
        // The one that never reads asks for the smallest window the
        // kernel gives.
        open.push_back(std::make_unique<Connection>(port, i == streams - 1 ? 1 : 0));
        ok = open.back()->ok() &&
             open.back()->send(fmt::format("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n\r\n", port, *cookie)) &&
             open.back()->read_until("\r\n\r\n") && open.back()->buffered.starts_with("HTTP/1.1 200");
        if (ok) open.back()->buffered.erase(0, open.back()->buffered.find("\r\n\r\n") + 4);
      }
    }
    std::vector<Seen> seen(open.empty() ? 0 : open.size() - 1);
    std::vector<std::string> payloads(seen.size());
    std::atomic<bool> done{false};
    // The readers: every stream but the last, read as fast as it comes.
    std::thread readers([&] {
      std::vector<pollfd> fds;
      for (std::size_t i = 0; i < seen.size(); ++i) {
        take_frames(open[i]->buffered, payloads[i], seen[i]);
        fds.push_back(pollfd{open[i]->fd(), POLLIN, 0});
      }
      auto quiet_since = Clock::now();
      while (!fds.empty() && !(done && Clock::now() - quiet_since > std::chrono::milliseconds(500))) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
          char chunk[65536];
          const auto n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
          if (n <= 0) {
            fds[i].fd = -1;
            continue;
          }
          open[i]->buffered.append(chunk, static_cast<std::size_t>(n));
          take_frames(open[i]->buffered, payloads[i], seen[i]);
          quiet_since = Clock::now();
        }
      }
    });
    if (!ok) std::printf("watchers: the streams could not be opened (%zu opened)\n", open.size());
    double seconds = 0;
    unsigned long long records = 0;
    if (ok && say("go\n") && std::fgets(buf, sizeof buf, out) && std::sscanf(buf, "%lf %llu", &seconds, &records) == 2 &&
        seconds > 0) {
      round.emplace();
      round->lines_per_second = static_cast<double>(vorn_bench::kObserverLines) / seconds;
      round->records = records;
    }
    done = true;
    readers.join();
    if (round) round->seen = seen;
    open.clear();  // the streams end before the daemon does
  }
  (void)say("quit\n");
  ::close(to[1]);
  if (out) std::fclose(out);
  if (pid > 0) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (round) round->peak_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("watchers: the daemon process with %d streams ended with status %d\n", streams, status);
      round.reset();
    }
  }
  std::error_code ec;
  fs::remove_all(state, ec);
  return round;
}

bool watchers() {
  std::vector<Round> bare, watched;
  for (int r = 0; r < kRounds; ++r) {
    auto b = watch_round(0);
    auto w = watch_round(kStreams);
    if (!b || !w) {
      std::printf("watchers: a round failed  MISSED\n");
      vorn_bench::count_target("watchers", false);
      return false;
    }
    bare.push_back(std::move(*b));
    watched.push_back(std::move(*w));
  }
  std::vector<double> ratios, bare_rates, watched_rates;
  for (int r = 0; r < kRounds; ++r) {
    ratios.push_back(watched[r].lines_per_second / bare[r].lines_per_second);
    bare_rates.push_back(bare[r].lines_per_second);
    watched_rates.push_back(watched[r].lines_per_second);
  }
  const auto peak = [](const std::vector<Round>& v) {
    long x = 0;
    for (const auto& r : v) x = std::max(x, r.peak_kib);
    return x;
  };
  const double ratio = vorn_bench::median_of(ratios);
  const double extra_mib = static_cast<double>(peak(watched) - peak(bare)) / 1024.0;
  // Every reading stream of a round accounts for the same events: those it
  // read and those a resync told it it missed, in order, with at most one
  // resync.
  bool complete = true;
  std::uint64_t events = 0, resyncs = 0;
  for (const auto& r : watched) {
    std::uint64_t most = 0;
    for (const auto& s : r.seen) most = std::max(most, s.events + s.skipped);
    for (const auto& s : r.seen) {
      complete = complete && s.in_order && s.resyncs <= 1 && s.events + s.skipped == most && most > 0;
      resyncs += s.resyncs;
    }
    events += most;
  }
  const bool rate_met = vorn_bench::count_target("watchers rate", ratio >= 0.9);
  const bool memory_met = vorn_bench::count_target("watchers peak memory", extra_mib <= 32.0);
  vorn_bench::count_target("watchers events", complete);
  std::printf("watchers (%zu lines, %llu records; %d streams, one never reading; medians of %d paired rounds)  "
              "watched %.0f lines/s  no stream %.0f lines/s  ratio %.2f (target >= 0.90) %s\n",
              vorn_bench::kObserverLines, static_cast<unsigned long long>(watched.back().records), kStreams, kRounds,
              vorn_bench::median_of(watched_rates), vorn_bench::median_of(bare_rates), ratio, rate_met ? "MET" : "MISSED");
  std::printf("watchers peak memory  watched %.1f MiB  no stream %.1f MiB  above it %.1f MiB (target <= 32.0) %s\n",
              static_cast<double>(peak(watched)) / 1024.0, static_cast<double>(peak(bare)) / 1024.0, extra_mib,
              memory_met ? "MET" : "MISSED");
  std::printf("watchers events  %d reading streams per round, %llu events a stream over %d rounds, %llu resyncs; "
              "each saw all in order or one resync with the exact count %s\n",
              kStreams - 1, static_cast<unsigned long long>(events), kRounds, static_cast<unsigned long long>(resyncs),
              complete ? "MET" : "MISSED");
  return rate_met && memory_met && complete;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "watch-daemon" && argc == 3) return watch_daemon(argv[2]);
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : kDefaultCalls;
  ::signal(SIGPIPE, SIG_IGN);
  if (!(mode.empty() || mode == "api" || mode == "watchers" || mode == "lockout")) {
    std::fprintf(stderr, "usage: bench_dashboard [api | watchers | lockout] [calls]\n");
    return 2;
  }
  const bool all = mode.empty();
  const bool a = !(all || mode == "api") || api(calls);
  const bool w = !(all || mode == "watchers") || watchers();
  const bool l = !(all || mode == "lockout") || lockout();
  vorn_bench::print_target_summary();
  return a && w && l ? 0 : 1;
}
