// The CI run service's hot paths, each against a baseline taken in the same
// run. Run by hand: bench_ci_service [end-to-end | observer] measures all of
// them, or the one named.
// Deep log page: a `logs` page near the end of a 1,000,000-record log, read
// from the offset the run's log index gives, against the first page of the
// same log. Target: at most 2 times.
// `show` during a scan: the p50 of `show` of a run while a filtered `logs`
// scan of its 1,000,000-record log runs, against `show` alone, both through
// the runtime's request handling on one worker thread and the blocking pool
// as the daemon runs them. Target: at most 2 times.
// Observer: 200,000 lines of act's output (the fixture corpus, repeated) as
// 8192-byte chunks through the line cutter, masking, parsing, `log.jsonl`
// and publishing, against `docker exec cat` of the same bytes in a plain
// container, each round of the observer paired with a read of its own, the
// figure the median of the rounds' ratios. Target: at least 0.5 times its
// lines per second.
// End to end (in a build with the test-only stand-in engine): a one-step
// workflow from submit to concluded through the stand-in daemon and the
// fake docker program, on an engine of its own (no spare), against the same
// Docker calls (create, start, execs, rm and the inspections around them)
// replayed one after the other through the same recording wrapper, each
// ending as it did in the run. Target: at most 1.3 times.

#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache_volume.hpp"
#include "observer_run.hpp"
#include "timing.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/pins.hpp"
#include "vorn_service/ci/run_pump.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/daemon_serve.hpp"

namespace {

using namespace vorn_service::ci;
constexpr std::uint64_t kRecords = 1'000'000;
constexpr int kRuns = 50;

template <class Fn>
double best_of(Fn&& fn) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) best = std::min(best, vorn_bench::seconds(fn));
  return best;
}

std::filesystem::path temp_state() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-bench-ci-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A finished run `id` with a log of kRecords records in jobs "build" and
// "test"; its index checkpoints in `index`.
bool write_run(const store::Store& store, const std::string& id, std::vector<store::LogIndexEntry>& index) {
  wire::RunRecord record;
  record.id = id;
  record.state = wire::RunState::Done;
  record.log_records = kRecords;
  if (!store.save_run(record)) return false;
  auto writer = store.log_writer(id);
  if (!writer) return false;
  for (std::uint64_t seq = 1; seq <= kRecords; ++seq) {
    writer->append({seq, "stdout", seq % 3 ? "build" : "test", "Main:" + std::to_string(seq % 7),
                    "compiling unit " + std::to_string(seq) + " of the project with the usual flags"});
    if (seq % 1000 == 0) {
      writer->flush();
      for (const auto& e : writer->take_index()) index.push_back(e);
    }
  }
  writer->flush();
  for (const auto& e : writer->take_index()) index.push_back(e);
  return true;
}

bool deep_log_page() {
  const std::filesystem::path state = temp_state();
  if (state.empty()) return false;
  auto store = store::Store::open(state);
  if (!store) return false;
  const std::string id = "00000000-0000-4000-8000-000000000001";
  std::vector<store::LogIndexEntry> index;
  if (!write_run(*store, id, index)) return false;
  // The most a page may hold, so that both pages carry the same 500 records.
  store::LogQuery first;
  first.through = kRecords;
  first.limit = 500;
  first.max_bytes = 262144;
  store::LogQuery deep = first;
  deep.after = kRecords - 600;
  std::size_t got_first = 0, got_deep = 0;
  const double t_first = best_of([&] { got_first = store->read_log(id, 0, first).records.size(); });
  const double t_deep = best_of([&] {
    got_deep = store->read_log(id, store::start_offset(index, deep.after), deep).records.size();
  });
  const double ratio = t_deep / t_first;
  std::error_code size_ec;
  std::printf("log: %llu bytes, %zu index checkpoints\n",
              static_cast<unsigned long long>(std::filesystem::file_size(store->log_path(id), size_ec)), index.size());
  const bool met = vorn_bench::count_target("deep log page", ratio <= 2.0 && got_first == got_deep);
  std::printf("deep log page (%zu records near %llu of %llu)  deep %8.1f us  first %8.1f us  ratio %.2f "
              "(target <= 2.00) %s\n",
              got_deep, static_cast<unsigned long long>(deep.after), static_cast<unsigned long long>(kRecords),
              t_deep * 1e6, t_first * 1e6, ratio, met ? "MET" : "MISSED");
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
  return met;
}

namespace ae = hosket_api::async_engine;
constexpr int kShows = 2000;

// The p50 of kShows `show` requests of `id`, in seconds.
ae::Async<double> show_p50(runtime::CiRuntime runtime, std::string id) {
  std::vector<double> took;
  for (int i = 0; i < kShows; ++i) {
    const auto start = std::chrono::steady_clock::now();
    wire::CiRequest request{wire::CiRequest::Show{id, true}};
    auto handled = runtime.handle(std::move(request));
    auto shown = co_await std::move(handled);
    if (!shown) co_return -1;
    took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(took.begin(), took.begin() + kShows / 2, took.end());
  co_return took[kShows / 2];
}

struct Scans {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  double seconds = 0;  // of the first scan
  bool whole = true;   // every scan went through the whole log and matched nothing
};

// `logs` of a job no record has, again and again until told to stop: each
// request reads every record of the log.
ae::Async<void> scan_until_stopped(runtime::CiRuntime runtime, std::string id, std::shared_ptr<Scans> scans) {
  while (!scans->stop.load()) {
    ++scans->started;
    const auto start = std::chrono::steady_clock::now();
    wire::CiRequest request{wire::CiRequest::Logs{id, std::string("lint"), std::nullopt, 0, 5000, 262144}};
    auto handled = runtime.handle(std::move(request));
    auto page = co_await std::move(handled);
    if (!page || !(*page)["records"].empty() || (*page)["more"].get<bool>()) scans->whole = false;
    if (scans->started == 1) scans->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

bool show_during_scan() {
  const std::filesystem::path state = temp_state();
  if (state.empty()) return false;
  const std::string id = "00000000-0000-4000-8000-000000000003";
  {
    auto store = store::Store::open(state);
    std::vector<store::LogIndexEntry> index;
    if (!store || !write_run(*store, id, index)) return false;
  }
  auto scans = std::make_shared<Scans>();
  double alone = -1, during = -1;
  {
    // The daemon's shape: one worker thread and the blocking pool.
    auto built = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
    if (!built) return false;
    auto [a, d] = built->block_on([](std::filesystem::path state, std::string id,
                                     std::shared_ptr<Scans> scans) -> ae::Async<std::pair<double, double>> {
      auto runtime = runtime::CiRuntime::start(state, std::nullopt, nullptr, 1);
      auto measuring = show_p50(runtime, id);
      const double alone = co_await std::move(measuring);
      auto scanning = ae::spawn(scan_until_stopped(runtime, id, scans));
      while (scans->started.load() == 0) {
        auto pause = ae::sleep(std::chrono::milliseconds(1));
        co_await std::move(pause);
      }
      auto measuring_during = show_p50(runtime, id);
      const double during = co_await std::move(measuring_during);
      scans->stop = true;
      auto joining = scanning.join();
      (void)co_await std::move(joining);
      co_return std::pair{alone, during};
    }(state, id, scans));
    alone = a;
    during = d;
  }
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
  const double ratio = during / alone;
  const bool met =
      vorn_bench::count_target("show during a scan", alone > 0 && during > 0 && scans->whole && ratio <= 2.0);
  std::printf("show during a scan (%d shows each; %d scans of %llu records, the first %.2f s)  during %8.1f us  "
              "alone %8.1f us  ratio %.2f (target <= 2.00) %s\n",
              kShows, scans->started.load(), static_cast<unsigned long long>(kRecords), scans->seconds,
              during * 1e6, alone * 1e6, ratio, met ? "MET" : "MISSED");
  return met;
}

using vorn_bench::kObserverLines;

// Seconds to read every byte of `docker exec <c> cat <file>`; negative on failure.
double docker_cat(const std::string& container, std::size_t expect) {
  std::size_t got = 0;
  const double t = vorn_bench::seconds([&] {
    FILE* p = ::popen(fmt::format("docker exec {} cat /tmp/lines", container).c_str(), "r");
    if (!p) return;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) got += n;
    ::pclose(p);
  });
  return got == expect ? t : -1;
}

// The observer moves by half its figure between runs of one build with what
// else the machine does, so each of its rounds is paired with a read of the
// baseline taken right before it and the verdict is the median of the pairs.
constexpr int kObserverRounds = 7;

// The observer's whole line path for `bytes`, in seconds.
double observe(ae::Runtime& rt, const std::filesystem::path& state, const std::string& bytes, std::uint64_t& records) {
  return rt.block_on([](std::filesystem::path state, const std::string& bytes,
                        std::uint64_t& records) -> ae::Async<double> {
    auto runtime = runtime::CiRuntime::start(state, std::nullopt, nullptr, 1);
    auto observing = vorn_bench::observe_lines(runtime, bytes, records);
    co_return co_await std::move(observing);
  }(state, bytes, records));
}

bool observer() {
  const std::string bytes = vorn_bench::fixture_lines();
  const std::filesystem::path lines_file = temp_state();
  if (lines_file.empty()) return false;
  {
    FILE* f = std::fopen((lines_file / "lines").c_str(), "wb");
    if (!f) return false;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const char* image_env = std::getenv("VORN_TEST_IMAGE");
  const std::string image = image_env ? image_env : "vorn-test-busybox:1";
  const std::string container = fmt::format("vorn-bench-observer-{}", ::getpid());
  const bool started =
      std::system(fmt::format("docker run -d --name {} {} sleep 600 >/dev/null", container, image).c_str()) == 0 &&
      std::system(fmt::format("docker cp {} {}:/tmp/lines >/dev/null", (lines_file / "lines").string(), container).c_str()) == 0;
  std::vector<double> ours, cats, ratios;
  bool read = started;
  std::uint64_t records = 0;
  std::vector<std::filesystem::path> states;
  {
    // The daemon's shape: its worker threads and the blocking pool.
    auto built = ae::RuntimeBuilder::multi_thread().worker_threads(vorn_service::kDaemonWorkerThreads).enable_drivers().build();
    if (!built) return false;
    for (int i = 0; read && i < kObserverRounds; ++i) {
      const double t_cat = docker_cat(container, bytes.size());
      if (t_cat <= 0) {
        read = false;
        break;
      }
      states.push_back(temp_state());
      const double t = observe(*built, states.back(), bytes, records);
      ours.push_back(t);
      cats.push_back(t_cat);
      ratios.push_back(t_cat / t);
      std::printf("observer round %d: %.2f s  docker exec cat %.2f s  ratio %.2f%s\n", i + 1, t, t_cat, t_cat / t,
                  t_cat / t < 0.5 ? "  below target" : "");
    }
  }  // the runtime ends with the last detached record saves, before the states go
  (void)std::system(fmt::format("docker rm -f {} >/dev/null 2>&1", container).c_str());
  std::error_code ec;
  for (const auto& state : states) std::filesystem::remove_all(state, ec);
  std::filesystem::remove_all(lines_file, ec);
  if (!read || ratios.empty()) {
    std::printf("observer: docker exec cat of the lines failed  MISSED\n");
    vorn_bench::count_target("observer", false);
    return false;
  }
  const double lps = static_cast<double>(kObserverLines) / vorn_bench::median_of(ours);
  const double cat_lps = static_cast<double>(kObserverLines) / vorn_bench::median_of(cats);
  const double ratio = vorn_bench::median_of(ratios);
  const bool met = vorn_bench::count_target("observer", ratio >= 0.5 && records > 0);
  std::printf("observer (%zu lines, %llu records, %zu bytes)  observer %.0f lines/s  docker exec cat %.0f lines/s  "
              "(medians) ratio %.2f (median of %zu paired rounds; target >= 0.50) %s\n",
              kObserverLines, static_cast<unsigned long long>(records), bytes.size(), lps, cat_lps, ratio, ratios.size(),
              met ? "MET" : "MISSED");
  return met;
}

#ifdef VORN_STANDIN_BIN

// The program a daemon finds as `docker`: the fake docker, each call's
// arguments, exit status (and standard input, for `-i`) kept under
// $VORN_BENCH_CALLS in files named by the call's start. Its clock is the
// shell's and it starts no process of its own but `tee` for standard input,
// so it adds little to a call; the replay goes through it as well.
constexpr std::string_view kRecorder = R"(#!/usr/bin/env bash
d="$VORN_BENCH_CALLS/${EPOCHREALTIME/[.,]/}-$$"
printf '%s\0' "$@" >"$d.argv"
for a in "$@"; do
  if [ "$a" = -i ]; then
    tee "$d.stdin" | "$VORN_BENCH_FAKE" "$@"
    s=${PIPESTATUS[1]}
    echo "$s" >"$d.status"
    exit "$s"
  fi
done
"$VORN_BENCH_FAKE" "$@"
s=$?
echo "$s" >"$d.status"
exit "$s"
)";

// Replays the recorded calls in order through the same recorder (into a
// scratch folder, so both sides pay for it alike), the old engine id replaced
// by the one the replayed create prints; the storage samples, which run
// beside the line path, are left out. Every call must end as it did in the
// run: a call that fails where it succeeded (an engine that is not there)
// costs a fraction of the real one and would make the baseline meaningless.
// Fails naming the first call that ended otherwise.
//   replay ENGINE_ID RECORDER SCRATCH
constexpr std::string_view kReplay = R"(#!/usr/bin/env bash
set -u
old=$1 new=$1 recorder=$2 scratch=$3 calls=0
for f in $(ls "$VORN_BENCH_CALLS" | grep '\.argv$' | sort); do
  d=$VORN_BENCH_CALLS/${f%.argv}
  mapfile -d '' -t args <"$d.argv"
  case " ${args[*]} " in *" df -Pk "*) continue ;; esac
  for i in "${!args[@]}"; do args[$i]=${args[$i]//$old/$new}; done
  in=/dev/null
  [ -f "$d.stdin" ] && in="$d.stdin"
  if [ "${args[0]}" = create ]; then
    new=$(VORN_BENCH_CALLS=$scratch "$recorder" "${args[@]}" <"$in")
    s=$?
  else
    VORN_BENCH_CALLS=$scratch "$recorder" "${args[@]}" <"$in" >/dev/null 2>&1
    s=$?
  fi
  read -r want <"$d.status" || want=missing
  if [ "$s" != "$want" ]; then
    echo "call $((calls + 1)) (${args[*]:0:2}) exited $s in the replay, $want in the run" >&2
    exit 1
  fi
  calls=$((calls + 1))
done
echo "$calls"
)";

bool write_file(const std::filesystem::path& p, std::string_view text, bool executable) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return true;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// One submission of `repo` from submit to concluded, in seconds; negative
// when it did not succeed.
double one_run(ae::Runtime& rt, vorn_service::client::Client& client, const std::filesystem::path& repo,
               std::string& id) {
  const auto start = std::chrono::steady_clock::now();
  client::SubmitOptions options;
  options.workspace = repo;
  auto submitted = rt.block_on(client::ci_submit(client, options));
  if (!submitted) {
    std::printf("end to end: submission refused: %s\n", submitted.error().display().c_str());
    return -1;
  }
  id = submitted->run;
  for (;;) {
    auto shown = rt.block_on(client::ci_show(client, id, false));
    if (!shown) return -1;
    if (shown->record.state == wire::RunState::Done) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (shown->record.conclusion == wire::Conclusion::Success) return t;
      std::printf("end to end: run %s ended: %s\n", id.c_str(), shown->record.reason.value_or("").c_str());
      return -1;
    }
    ::usleep(2000);
  }
}

bool end_to_end() {
  const std::filesystem::path dir = temp_state();
  if (dir.empty()) return false;
  const auto bin = dir / "bin", calls = dir / "calls", state = dir / "state", repo = dir / "repo",
             scratch = dir / "replayed";
  for (const auto& d : {bin, calls, state, repo, scratch}) std::filesystem::create_directories(d);
  const std::string fake = std::string(VORN_CI_STANDIN_TOOLS) + "/fake-docker";
  // No spare engine: with one, the measured run takes over an engine made
  // before it began while the next spare is made beside it, so the calls of
  // the run alone could not be replayed (its engine would be gone).
  bool ok = write_file(bin / "docker", kRecorder, true) && write_file(dir / "replay", kReplay, true) &&
            write_file(state / "config.toml",
                       "[engine]\nmemory_gib = 2\nstorage = \"memory\"\nstorage_gib = 1\nspares = 0\n", false);
  std::filesystem::create_directories(repo / ".github" / "workflows");
  ok = ok && write_file(repo / ".github" / "workflows" / "ci.yml",
                        "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo one\n", false);
  ok = ok && write_file(repo / ".vorn-standin-act", "exit=0\n", false) &&
       sh(fmt::format("cd {} && git init -q -b main . && git -c user.name=b -c user.email=b@example.invalid commit -q "
                      "--allow-empty -m root && git add -A && git -c user.name=b -c user.email=b@example.invalid "
                      "commit -q -m ci",
                      repo.string())) == 0;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The fake finds the real program itself, but would take the recorder
  // for it: name it.
  std::string real;
  if (FILE* p = ::popen("command -v docker", "r")) {
    char buf[4096] = {};
    if (std::fgets(buf, sizeof buf, p)) real = buf;
    ::pclose(p);
    while (!real.empty() && real.back() == '\n') real.pop_back();
  }
  ::setenv("VORN_REAL_DOCKER", real.c_str(), 1);
  ::setenv("VORN_BENCH_FAKE", fake.c_str(), 1);
  ::setenv("VORN_BENCH_CALLS", calls.c_str(), 1);
  ::setenv("VORN_FAKE_DOCKER_LABEL", "com.brannoc.vorn.test=bench-ci-service", 1);
  // The stand-in engine image, blob by blob into the loopback registry.
  ok = ok && sh(fmt::format("bash {}/push-image.sh {} {} >/dev/null 2>&1", VORN_CI_STANDIN_TOOLS, VORN_CI_STANDIN_DIR,
                            pins::engine_image()->registry_host)) == 0;
  const std::string daemon_path = bin.string() + ":" + path;
  const std::string daemon = fmt::format("PATH={} {} daemon serve --state-dir {} >{} 2>&1 &", daemon_path, VORN_STANDIN_BIN,
                                         state.string(), (dir / "daemon.log").string());
  double t_run = -1, t_bare = -1;
  std::string registry_id;
  std::string id, why = ok ? "" : "the repository, the scripts or the stand-in image could not be made";
  if (ok && sh(daemon) == 0) {
    auto built = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
    if (built) {
      vorn_service::client::Client client{state};
      for (int i = 0; i < 600 && !built->block_on(client.ping()); ++i) ::usleep(100000);
      if (auto status = built->block_on(client.status())) registry_id = status->registry_id;
      // A first run fills the cache volume (act, the runner image) as any
      // machine's first run does; the second one is measured.
      std::string warm;
      if (one_run(*built, client, repo, warm) > 0) {
        sh(fmt::format("echo changed >>{}/.vorn-standin-act && rm -rf {}/*", repo.string(), calls.string()));
        t_run = one_run(*built, client, repo, id);
        if (t_run <= 0) why = "the measured run did not succeed";
      } else {
        why = "the first run did not succeed";
      }
      (void)built->block_on(client.shutdown_and_wait(std::chrono::seconds(30)));
    }
  }
  if (t_run > 0) {
    // The engine id the measured run's record names.
    std::string engine;
    if (FILE* p = ::popen(fmt::format("sed -n 's/.*\"engine_id\": *\"\\([0-9a-f]*\\)\".*/\\1/p' {}/ci/runs/{}/run.json",
                                      state.string(), id)
                              .c_str(),
                          "r")) {
      char buf[256] = {};
      if (std::fgets(buf, sizeof buf, p)) engine = buf;
      ::pclose(p);
      while (!engine.empty() && engine.back() == '\n') engine.pop_back();
    }
    bool replayed = false;
    const auto replay_out = dir / "replay.out";
    if (!engine.empty()) {
      t_bare = vorn_bench::seconds([&] {
        replayed = sh(fmt::format("{} {} {} {} >{} 2>&1", (dir / "replay").string(), engine, (bin / "docker").string(),
                                  scratch.string(), replay_out.string())) == 0;
      });
    }
    std::string replay_said;
    if (FILE* f = std::fopen(replay_out.c_str(), "r")) {
      char buf[512] = {};
      if (std::fgets(buf, sizeof buf, f)) replay_said = buf;
      std::fclose(f);
      while (!replay_said.empty() && replay_said.back() == '\n') replay_said.pop_back();
    }
    if (!replayed) {
      t_bare = -1;
      why = "the replay of its docker calls failed: " + replay_said;
    } else {
      std::printf("end to end: %s docker calls replayed, each ending as it did in the run\n", replay_said.c_str());
    }
  }
  if (t_run <= 0 || t_bare <= 0) {
    std::printf("end to end: %s; the daemon's log ends:\n", why.c_str());
    std::fflush(stdout);
    sh(fmt::format("tail -n 20 {}", (dir / "daemon.log").string()));
  }
  sh("docker ps -aq --filter label=com.brannoc.vorn.test=bench-ci-service | xargs -r docker rm -f -v >/dev/null 2>&1");
  if (!id.empty()) sh(fmt::format("docker rm -f -v vorn-act-{} >/dev/null 2>&1", id));
  vorn_bench::remove_cache_volume_of(registry_id);
  if (t_run <= 0 || t_bare <= 0) {
    std::printf("end to end: not measured (kept %s)  MISSED\n", dir.c_str());
    vorn_bench::count_target("end to end", false);
    return false;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const double ratio = t_run / t_bare;
  const bool met = vorn_bench::count_target("end to end", ratio <= 1.3);
  std::printf("end to end (one-step workflow on the stand-in engine)  run %.2f s  bare docker calls %.2f s  ratio %.2f "
              "(target <= 1.30) %s\n",
              t_run, t_bare, ratio, met ? "MET" : "MISSED");
  return met;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  // "end-to-end" measures only that, "observer" only the observer (for a
  // profiler to look at).
  const bool only_whole = argc > 1 && std::string_view(argv[1]) == "end-to-end";
  const bool only_observer = argc > 1 && std::string_view(argv[1]) == "observer";
  const bool skip = only_whole || only_observer;
  const bool deep = skip || deep_log_page();
  const bool show = skip || show_during_scan();
  const bool observed = only_whole || observer();
  if (only_observer) {
    vorn_bench::print_target_summary();
    return observed ? 0 : 1;
  }
#ifdef VORN_STANDIN_BIN
  const bool whole = end_to_end();
#else
  const bool whole = true;
  std::printf("end to end: needs a build with tests (the stand-in engine); not measured MISSED\n");
  vorn_bench::count_target("end to end", false);
#endif
  vorn_bench::print_target_summary();
  return deep && show && observed && whole ? 0 : 1;
}
