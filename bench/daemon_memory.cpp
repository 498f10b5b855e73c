// The daemon's memory after real work, and its start against the runs it
// keeps on disk:
//   1. what work leaves behind in a daemon at rest: its private dirty memory
//      (/proc/PID/smaps_rollup) after SETUP setup jobs (prepare of a small
//      document pinning a local image by digest) and CI CI runs of the
//      example workflow (the test-only stand-in build and its stand-in
//      engine, as the CI tests run them), and what the same work once more
//      adds to it; targets under 10 MB, and under 1 MB added. Resident
//      memory counts the pages shared with every other program, so it and
//      the PSS are printed beside it as figures;
//   2. start to first answer (exec to the first `ci list` answered with the
//      newest stored run) of the program users run with 1,000 stored runs against 10, taken in turn, and its
//      resident memory then; targets at most 1.5 for time, under 20 MB.
//
//   bench_daemon_memory [rounds [setup-jobs [ci-runs]]]   (default 5 100 100)
// Item 1 needs the engine, the loopback registry and the stand-in build
// (bash scripts/test-docker.sh up); it pushes the stand-in engine image to
// the registry itself, and without them it prints MISSED (not measured, with
// what was missing) and item 2 still runs. VORN_SOURCE_DIR overrides the source tree
// (default: the parent of the build folder).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_daemon.hpp"
#include "cache_volume.hpp"
#include "docker_steps.hpp"
#include "hosket_api/async_engine.hpp"
#include "sample_record.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/client.hpp"
#include "timing.hpp"

extern char** environ;

namespace {

namespace ae = hosket_api::async_engine;
namespace ci = vorn_service::ci;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMemoryTargetMb = 20.0;
constexpr double kDirtyTargetMb = 10.0;
constexpr double kDirtyGrowthTargetMb = 1.0;
constexpr const char* kAfterWork = "private dirty after setup jobs and CI runs";
constexpr const char* kGrowth = "private dirty added by the same work again";
constexpr double kStartTarget = 1.5;

std::filesystem::path build_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("VORN_SOURCE_DIR")) return dir;
  return build_dir().parent_path();
}

using vorn_bench::sh;

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

using vorn_bench::median_of;

// Resident, proportional and private dirty memory of a process, in MB.
struct Memory {
  double rss = 0, pss = 0, dirty = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double kb = 0;
  std::string unit;
  while (in >> key) {
    if (key == "Rss:" || key == "Pss:" || key == "Private_Dirty:") {
      in >> kb >> unit;
      if (key == "Rss:") m.rss = kb / 1024;
      if (key == "Pss:") m.pss = kb / 1024;
      if (key == "Private_Dirty:") m.dirty = kb / 1024;
    } else {
      std::string rest;
      std::getline(in, rest);
    }
  }
  return m;
}

// With VORN_BENCH_SMAPS set: the mappings holding the most resident memory,
// summed by what they map (the profile behind the figure).
void print_top_mappings(pid_t pid, const char* when) {
  if (!std::getenv("VORN_BENCH_SMAPS")) return;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<double, double>> by_name;  // rss, private dirty (kB)
  // The anonymous mappings one by one: size, rss, private dirty (kB).
  std::vector<std::pair<std::string, std::array<double, 3>>> anonymous;
  std::string line, name, range;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 &&
        line.find(':') > 20) {
      std::istringstream fields(line);
      std::string perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      name.clear();
      std::getline(fields >> std::ws, name);
      if (name.empty()) {
        name = "[anonymous]";
        anonymous.push_back({range + " " + perms, {}});
      } else if (auto slash = name.rfind('/'); slash != std::string::npos) {
        name = name.substr(slash + 1);
      }
    } else if (line.starts_with("Size:")) {
      if (name == "[anonymous]") anonymous.back().second[0] = std::atof(line.c_str() + 5);
    } else if (line.starts_with("Rss:")) {
      by_name[name].first += std::atof(line.c_str() + 4);
      if (name == "[anonymous]") anonymous.back().second[1] = std::atof(line.c_str() + 4);
    } else if (line.starts_with("Private_Dirty:")) {
      by_name[name].second += std::atof(line.c_str() + 14);
      if (name == "[anonymous]") anonymous.back().second[2] = std::atof(line.c_str() + 14);
    }
  }
  std::vector<std::pair<std::string, std::pair<double, double>>> top(by_name.begin(), by_name.end());
  std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::printf("  top mappings %s (RSS kB, private dirty kB):\n", when);
  for (std::size_t i = 0; i < top.size() && i < 30; ++i)
    std::printf("    %8.0f %8.0f  %s\n", top[i].second.first, top[i].second.second, top[i].first.c_str());
  std::sort(anonymous.begin(), anonymous.end(), [](const auto& a, const auto& b) { return a.second[1] > b.second[1]; });
  std::printf("  anonymous mappings holding memory (size kB, RSS kB, private dirty kB):\n");
  for (const auto& [where, kb] : anonymous)
    if (kb[1] >= 16) std::printf("    %8.0f %8.0f %8.0f  %s\n", kb[0], kb[1], kb[2], where.c_str());
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.starts_with("Threads:")) std::printf("  %s\n", l.c_str());
}

using vorn_bench::has_children;
using vorn_bench::spawn_daemon;

// Waits until the daemon has run no child for `quiet`, at most 120 s.
void wait_until_quiet(pid_t daemon, std::chrono::milliseconds quiet) {
  const auto give_up = Clock::now() + 120s;
  auto quiet_since = Clock::now();
  while (Clock::now() < give_up) {
    if (has_children(daemon)) quiet_since = Clock::now();
    else if (Clock::now() - quiet_since >= quiet) return;
    std::this_thread::sleep_for(20ms);
  }
}

void stop(ae::Runtime& rt, const vorn_service::client::Client& client, pid_t pid) {
  (void)rt.block_on(client.shutdown_and_wait(20s));
  vorn_bench::reap_after_shutdown(pid);
}

void memory_line(const char* what, const Memory& m) {
  const bool met = vorn_bench::count_target(what, m.rss < kMemoryTargetMb);
  std::printf("%-44s RSS %.1f MB (PSS %.1f, private dirty %.1f); target < %.0f MB  %s\n", what, m.rss, m.pss, m.dirty,
              kMemoryTargetMb, met ? "MET" : "MISSED");
}

// Item 1's two verdicts missed for `why`.
void work_not_measured(const std::string& why) {
  for (const char* what : {kAfterWork, kGrowth}) {
    vorn_bench::count_target(what, false);
    std::printf("%-44s %s  MISSED\n", what, why.c_str());
  }
}

// ---- 1. memory after work ----

bool setup_prepare(ae::Runtime& rt, const vorn_service::client::Client& client, const std::filesystem::path& ws,
                   const std::string& config) {
  auto id = rt.block_on(client.submit_setup_prepare(ws, config, vorn_service::wire::SetupPolicy::Refresh, 120s, 1 << 20));
  if (!id) return false;
  for (;;) {
    auto s = rt.block_on(client.job_status(*id));
    if (!s) return false;
    if (s->state == "Succeeded") return true;
    if (s->state != "Queued" && s->state != "Running") {
      std::fprintf(stderr, "bench_daemon_memory: setup job ended %s: %s\n", s->state.c_str(),
                   s->error.value_or("").c_str());
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// A stored run as a real run leaves it: its record and its log.
struct StoredRun {
  ci::wire::RunRecord record;
  std::string log;
};

// Item 1; gives the newest CI run it made, to seed item 2 with.
std::optional<StoredRun> after_work(int setup_jobs, int ci_runs) {
  const auto build = build_dir(), src = source_dir();
  const auto standin = build / "test-bin" / "vorn-standin";
  const char* port_env = std::getenv("VORN_TEST_REGISTRY_PORT");
  const std::string port = port_env ? port_env : "5055";
  const std::string image = "vorn-test-busybox:1";
  // What is missing, in the order it is looked for; the stand-in engine
  // image is pushed to the loopback registry here, as the CI tests do.
  std::string missing;
  if (!std::filesystem::exists(standin)) missing = "the stand-in build (" + standin.string() + ")";
  else if (sh("docker info >/dev/null 2>&1") != 0) missing = "a Docker engine that answers";
  else if (sh("docker image inspect " + image + " >/dev/null 2>&1") != 0) missing = "the test image " + image;
  else if (sh("bash " + quoted(src / "vorn-service/ci/tests/standin/push-image.sh") + " " +
              quoted(build / "vorn-service/ci/standin-image") + " 127.0.0.1:" + port + " >/dev/null 2>&1") != 0)
    missing = "the stand-in engine image pushed to the loopback registry on port " + port;
  if (!missing.empty()) {
    std::fprintf(stderr, "bench_daemon_memory: item 1 needs %s (bash scripts/test-docker.sh up)\n", missing.c_str());
    work_not_measured("not measured: no " + missing);
    return std::nullopt;
  }
  char tmpl[] = "/tmp/vorn-bench-memory-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto state = dir / "S", bin = dir / "B", ws = dir / "ws", repo = dir / "R";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(ws);
  std::filesystem::create_symlink(src / "vorn-service/ci/tests/standin/fake-docker", bin / "docker");
  std::ofstream(state / "config.toml") << "[engine]\nmemory_gib = 2\nstorage = \"memory\"\nstorage_gib = 1\n";

  // The setup document pins a local image by its registry digest.
  const std::string tag = "127.0.0.1:" + port + "/vorn-bench-memory-" + std::to_string(::getpid());
  std::string digest;
  sh("docker tag " + image + " " + tag + ":1 && docker push " + tag +
         ":1 2>&1 | sed -n 's/.*digest: \\(sha256:[0-9a-f]*\\).*/\\1/p'",
     &digest);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  const std::string config = (ws / "setup.toml").string();
  std::ofstream(config) << "version = 1\n[app]\nimage = \"" << tag << "@" << digest
                        << "\"\ncommand = \"sleep 3600\"\n";
  sh("git init -q " + quoted(repo) + " && cp -r " + quoted(src / "examples/ci/.github") + " " + quoted(repo) +
     "/ && git -C " + quoted(repo) + " add .github && git -C " + quoted(repo) +
     " -c user.name=me -c user.email=me@localhost commit -qm 'the example workflow'");

  const pid_t pid = spawn_daemon(standin, state, dir / "daemon.log", bin);
  const std::filesystem::path kept_log = dir.string() + "-daemon.log";
  ae::Runtime rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  const vorn_service::client::Client client(state);
  bool up = false;
  for (int i = 0; i < 600 && !(up = rt.block_on(client.ping()).has_value()); ++i) std::this_thread::sleep_for(50ms);
  std::string registry_id;
  if (up) {
    if (auto status = rt.block_on(client.status())) registry_id = status->registry_id;
    wait_until_quiet(pid, 1s);
    const Memory fresh = memory_of(pid);
    print_top_mappings(pid, "fresh");
    int setups = 0, runs = 0;
    const std::string ci_run = quoted(standin) + " ci run --state-dir " + quoted(state) + " --workspace " +
                               quoted(repo) + " --wait >/dev/null 2>&1";
    // One batch of the work, then the daemon at rest: the spare engine
    // prepared, no child running, a moment after.
    const auto work = [&] {
      for (int i = 0; i < setup_jobs; ++i) setups += setup_prepare(rt, client, ws, config) ? 1 : 0;
      for (int i = 0; i < ci_runs; ++i) runs += sh(ci_run) == 0 ? 1 : 0;
      wait_until_quiet(pid, 3s);
      return memory_of(pid);
    };
    const Memory rest = work();
    print_top_mappings(pid, "after the work, at rest");
    const Memory again = work();
    print_top_mappings(pid, "after the same work again, at rest");
    std::printf("fresh daemon (stand-in build)                RSS %.1f MB (PSS %.1f, private dirty %.1f)\n", fresh.rss,
                fresh.pss, fresh.dirty);
    std::printf("work done twice: %d of %d setup prepare jobs, %d of %d CI runs succeeded\n", setups,
                2 * setup_jobs, runs, 2 * ci_runs);
    if (setups == 2 * setup_jobs && runs == 2 * ci_runs) {
      const bool dirty_met = vorn_bench::count_target(kAfterWork, rest.dirty < kDirtyTargetMb);
      std::printf("%-44s %.1f MB (RSS %.1f, PSS %.1f) after %d setup jobs and %d CI runs; target < %.0f MB  %s\n",
                  kAfterWork, rest.dirty, rest.rss, rest.pss, setup_jobs, ci_runs, kDirtyTargetMb,
                  dirty_met ? "MET" : "MISSED");
      const double added = again.dirty - rest.dirty;
      const bool growth_met = vorn_bench::count_target(kGrowth, added < kDirtyGrowthTargetMb);
      std::printf("%-44s %+.2f MB (to %.1f; RSS %.1f, PSS %.1f) over the next %d setup jobs and %d CI runs; target "
                  "< %.0f MB  %s\n",
                  kGrowth, added, again.dirty, again.rss, again.pss, setup_jobs, ci_runs, kDirtyGrowthTargetMb,
                  growth_met ? "MET" : "MISSED");
    } else {
      // The log the line names outlives the clean-up below; a copy that
      // fails must not end the benchmark before its other lines.
      std::error_code copied;
      std::filesystem::copy_file(dir / "daemon.log", kept_log, std::filesystem::copy_options::overwrite_existing,
                                 copied);
      work_not_measured(std::string("work failed (see ") +
                        (copied ? "the daemon log, which could not be kept" : kept_log.c_str()) + ")");
    }
    stop(rt, client, pid);
  } else {
    work_not_measured("daemon did not answer");
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::optional<StoredRun> newest;
  if (auto runs = ci::store::Store::at(state).load_runs(); !runs.empty()) {
    std::ifstream log(ci::store::Store::at(state).log_path(runs.back().id), std::ios::binary);
    newest = StoredRun{runs.back(), std::string(std::istreambuf_iterator<char>(log), {})};
  }
  // Everything the benchmark made goes again; the spare and the run engines
  // are retired by the daemon's shutdown, which stop() waits out.
  sh("docker image rm -f " + tag + ":1 " + tag + "@" + digest + " >/dev/null 2>&1");
  vorn_bench::remove_cache_volume_of(registry_id);
  std::filesystem::remove_all(dir);
  return newest;
}

// ---- 2. start against stored runs ----

// A state directory holding `count` finished runs as the store keeps them,
// each with its record, snapshot, event and log.
void seed(const std::filesystem::path& state, unsigned count, const StoredRun& like) {
  auto store = ci::store::Store::open(state);
  if (!store) return;
  for (unsigned n = 1; n <= count; ++n) {
    auto r = like.record;
    r.id = fmt::format("00000000-0000-4000-8000-{:012}", n);
    r.created_at = 1700000000.0 + n;
    r.state = ci::wire::RunState::Done;
    r.conclusion = ci::wire::Conclusion::Success;
    const auto staged = store->staging(fmt::format("11111111-0000-4000-8000-{:012}", n));
    std::filesystem::create_directories(staged / "source");
    std::ofstream(staged / "source" / "f.txt") << "snapshot\n";
    (void)store->place(r.id, staged, "{}");
    (void)store->save_run(r);
    std::ofstream(store->log_path(r.id), std::ios::binary) << like.log;
  }
}

struct Start {
  double ms = 0;
  Memory memory;
};

std::optional<Start> start_once(const std::filesystem::path& program, const std::filesystem::path& seeded,
                                const std::filesystem::path& state) {
  std::filesystem::remove_all(state);
  if (sh("cp -a " + quoted(seeded) + " " + quoted(state)) != 0) return std::nullopt;
  ae::Runtime rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  const vorn_service::client::Client client(state);
  const auto t0 = Clock::now();
  const pid_t pid = spawn_daemon(program, state, state.parent_path() / "daemon.log", std::nullopt);
  if (pid < 0) return std::nullopt;
  // The first answer that needs the stored runs: the newest of them listed.
  bool up = false;
  while (!up && Clock::now() - t0 < 30s) {
    auto listed = rt.block_on(ci::client::ci_list(client, std::nullopt, std::nullopt, 1));
    up = listed && !listed->runs.empty();
    if (!up) std::this_thread::sleep_for(1ms);
  }
  Start s;
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  s.memory = memory_of(pid);
  stop(rt, client, pid);
  if (!up) return std::nullopt;
  return s;
}

void stored_runs(int rounds, const StoredRun& like) {
  char tmpl[] = "/tmp/vorn-bench-start-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto few = dir / "few", many = dir / "many", state = dir / "run" / "S";
  seed(few, 10, like);
  seed(many, 1000, like);
  std::filesystem::create_directories(state.parent_path());
  const auto program = build_dir() / "bin" / "vorn";
  std::vector<double> few_ms, many_ms;
  std::vector<Memory> many_memory;
  for (int i = 0; i < rounds; ++i) {
    auto a = start_once(program, few, state);
    auto b = start_once(program, many, state);
    if (!a || !b) continue;
    few_ms.push_back(a->ms);
    many_ms.push_back(b->ms);
    many_memory.push_back(b->memory);
  }
  if (few_ms.empty()) {
    std::printf("%-44s daemon did not answer  MISSED\n", "start with 1,000 stored runs against 10");
    vorn_bench::count_target("start to first answer, 1,000 runs against 10", false);
    vorn_bench::count_target("resident at first answer, 1,000 runs", false);
  } else {
    const double ratio = median_of(many_ms) / median_of(few_ms);
    vorn_bench::count_target("start to first answer, 1,000 runs against 10", ratio <= kStartTarget);
    std::printf("%-44s %.1f ms against %.1f ms, ratio %.2f (target <= %.1f)  %s\n",
                "start to first answer, 1,000 runs against 10", median_of(many_ms), median_of(few_ms), ratio, kStartTarget,
                ratio <= kStartTarget ? "MET" : "MISSED");
    // The round of the median resident figure, its PSS and dirty beside it.
    std::sort(many_memory.begin(), many_memory.end(), [](const Memory& a, const Memory& b) { return a.rss < b.rss; });
    memory_line("resident at first answer, 1,000 runs", many_memory[many_memory.size() / 2]);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int setup_jobs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 100;
  const int ci_runs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 100;
  std::printf("bench_daemon_memory: %d rounds; %d setup jobs, %d CI runs\n", rounds, setup_jobs, ci_runs);
  auto newest = after_work(setup_jobs, ci_runs);
  // Stored runs like the newest real one; without one, a record with every
  // field filled and a job tree.
  if (newest) std::printf("stored runs seeded like the newest CI run (%zu log bytes)\n", newest->log.size());
  else std::printf("stored runs seeded with a sample record (no CI run)\n");
  stored_runs(rounds, newest ? *newest : StoredRun{ci::test_records::full_record(), {}});
  vorn_bench::print_target_summary();
  return 0;
}
