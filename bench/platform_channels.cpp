// Bounded-channel throughput: one producer task and one consumer task on a
// two-worker runtime, against a mutex + condition-variable bounded queue
// between two threads, measured in the same run. Run by hand.
//
//   bench_platform_channels [cpu]
//
// A hand-off between two threads costs what the scheduler makes of it: the
// queue moved 1.0 to 7.6 million messages a second from run to run, left to
// land where it would, and still 0.7 to 1.5 million with its two threads
// pinned to two CPUs (a wake-up across CPUs is as slow as the other CPU is
// busy). With both threads on one CPU no wake-up crosses CPUs, and the queue
// holds still within about a tenth, faster than on two: that is its floor,
// held to the idlest CPU at start (or the one named). The channel runs as
// the daemon runs it, a two-worker runtime placed by the scheduler; its
// figure on the queue's one CPU is printed beside it. The rounds alternate
// and the figures are their medians.
//
// Target: the channel moves at least as many messages a second as the queue.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "timing.hpp"

namespace ae = hosket_api::async_engine;

namespace {

constexpr std::size_t kMessages = 1'000'000;
constexpr std::size_t kCapacity = 64;
constexpr int kRounds = 7;
constexpr double kTarget = 1.0;

using vorn_bench::seconds_since;

// Holds the calling thread (and the threads it starts from now on) to `set`.
bool pin(const cpu_set_t& set) { return ::sched_setaffinity(0, sizeof set, &set) == 0; }

cpu_set_t only(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

// Idle ticks of each CPU, from /proc/stat.
std::vector<unsigned long long> idle_ticks() {
  std::vector<unsigned long long> out;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line);
    std::string name;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    fields >> name >> user >> nice >> system >> idle >> iowait;
    const int cpu = std::atoi(name.c_str() + 3);
    if (cpu >= static_cast<int>(out.size())) out.resize(static_cast<std::size_t>(cpu) + 1);
    out[static_cast<std::size_t>(cpu)] = idle + iowait;
  }
  return out;
}

// The CPU, among those this process may use, that was idlest over a short
// sample; nothing when none can be read.
std::optional<int> idlest_cpu() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  const auto before = idle_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto after = idle_ticks();
  std::optional<int> best;
  unsigned long long most = 0;
  for (std::size_t c = 0; c < std::min(before.size(), after.size()); ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    const unsigned long long idle = after[c] - before[c];
    if (!best || idle > most) best = static_cast<int>(c), most = idle;
  }
  return best;
}

double channel_run() {
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value();
  auto start = std::chrono::steady_clock::now();
  std::size_t sum = rt.block_on([]() -> ae::Async<std::size_t> {
    auto [tx, rx] = ae::channel<std::size_t>(kCapacity);
    auto producer = ae::spawn([](ae::Sender<std::size_t> tx) -> ae::Async<void> {
      for (std::size_t i = 0; i < kMessages; ++i) (void)co_await tx.send(i);
    }(std::move(tx)));
    std::size_t total = 0;
    while (auto v = co_await rx.recv()) total += *v;
    (void)co_await producer.join();
    co_return total;
  }());
  double s = seconds_since(start);
  if (sum != kMessages * (kMessages - 1) / 2) std::printf("channel lost messages\n");
  return kMessages / s;
}

double baseline_run() {
  std::mutex m;
  std::condition_variable not_empty, not_full;
  std::deque<std::size_t> q;
  bool done = false;
  auto start = std::chrono::steady_clock::now();
  std::thread producer([&] {
    for (std::size_t i = 0; i < kMessages; ++i) {
      std::unique_lock lock(m);
      not_full.wait(lock, [&] { return q.size() < kCapacity; });
      q.push_back(i);
      lock.unlock();
      not_empty.notify_one();
    }
    std::lock_guard lock(m);
    done = true;
    not_empty.notify_one();
  });
  std::size_t total = 0;
  for (;;) {
    std::unique_lock lock(m);
    not_empty.wait(lock, [&] { return !q.empty() || done; });
    if (q.empty()) break;
    total += q.front();
    q.pop_front();
    lock.unlock();
    not_full.notify_one();
  }
  producer.join();
  double s = seconds_since(start);
  if (total != kMessages * (kMessages - 1) / 2) std::printf("baseline lost messages\n");
  return kMessages / s;
}

}  // namespace

int main(int argc, char** argv) {
  cpu_set_t all;
  std::optional<int> cpu = argc == 2 ? std::optional<int>(std::atoi(argv[1])) : idlest_cpu();
  if (::sched_getaffinity(0, sizeof all, &all) != 0 || !cpu || !pin(only(*cpu)) || !pin(all)) {
    std::fprintf(stderr, "bench_platform_channels: cannot hold a thread to one CPU\n");
    return 1;
  }
  std::vector<double> channel, channel_one, baseline;
  for (int round = 0; round < kRounds; ++round) {
    channel.push_back(channel_run());
    // Threads started while the main thread is held to the CPU stay on it.
    pin(only(*cpu));
    baseline.push_back(baseline_run());
    channel_one.push_back(channel_run());
    pin(all);
  }
  std::sort(channel.begin(), channel.end());
  std::sort(channel_one.begin(), channel_one.end());
  std::sort(baseline.begin(), baseline.end());
  std::printf("%d alternating rounds of %zu messages, capacity %zu; the queue on CPU %d\n", kRounds, kMessages,
              kCapacity, *cpu);
  std::printf("  bounded channel, two workers: median %.0f messages/s (lowest %.0f, highest %.0f)\n",
              vorn_bench::median_of(channel), channel.front(), channel.back());
  std::printf("  bounded channel, on CPU %d only: median %.0f messages/s (lowest %.0f, highest %.0f)\n", *cpu,
              vorn_bench::median_of(channel_one), channel_one.front(), channel_one.back());
  std::printf("  mutex+condvar queue, on CPU %d: median %.0f messages/s (lowest %.0f, highest %.0f)\n", *cpu,
              vorn_bench::median_of(baseline), baseline.front(), baseline.back());
  vorn_bench::verdict("bounded channel against mutex+condvar queue", vorn_bench::median_of(channel),
                      vorn_bench::median_of(baseline), "messages/s", kTarget, vorn_bench::Bound::AtLeast);
  vorn_bench::print_target_summary();
  return 0;
}
