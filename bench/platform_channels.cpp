// Bounded-channel throughput: one producer task and one consumer task on a
// two-worker runtime, against a mutex + condition-variable bounded queue
// between two threads, measured in the same run. Run by hand.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "hosket_api/async_engine.hpp"

namespace ae = hosket_api::async_engine;

namespace {

constexpr std::size_t kMessages = 1'000'000;
constexpr std::size_t kCapacity = 64;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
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

int main() {
  double best_channel = 0, best_baseline = 0;
  for (int round = 0; round < 3; ++round) {
    best_channel = std::max(best_channel, channel_run());
    best_baseline = std::max(best_baseline, baseline_run());
  }
  std::printf("bounded channel (capacity %zu): %.0f messages/s\n", kCapacity, best_channel);
  std::printf("mutex+condvar queue (capacity %zu): %.0f messages/s\n", kCapacity, best_baseline);
  std::printf("ratio channel/baseline: %.2f (target >= 1.00)\n", best_channel / best_baseline);
  return 0;
}
