// The C++ side of bench/python_module: the baselines its Python figures are
// compared with, and the seeding of a state directory's run store.
//   seed STATE                 stores one finished run of 50 jobs, prints its id
//   status STATE CALLS         p50 of Client::status with a fresh one-worker
//                              runtime per call, as the module's bridge does
//   ci-show STATE RUN CALLS    p50 of the bare ci_show with the tree, likewise
//   ci-call STATE RUN CALLS    p50 of the module's native CI tool call for
//                              the same show: what Client.ci adds its
//                              Python conversions to
//   redact                     the redactor over 256 lines of 8 KiB, dense
//                              with matches, and over as many bytes with none
// Figures are printed in microseconds, one per line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_daemon.hpp"
#include "hosket_api/async_engine.hpp"
#include "sample_record.hpp"
#include "stored_runs.hpp"
#include "vorn_native/checks.hpp"
#include "vorn_native/redact.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/client.hpp"

namespace {

namespace ci = vorn_service::ci;
namespace ae = hosket_api::async_engine;
using Clock = std::chrono::steady_clock;

double p50_us(int calls, const std::function<bool()>& call) {
  std::vector<double> us;
  if (!call()) return -1;  // warm
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    if (!call()) return -1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

template <class Op>
bool on_fresh_runtime(Op op) {
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
  if (!rt) return false;
  return rt->block_on(op()).has_value();
}

int seed(const std::filesystem::path& state) {
  auto store = ci::store::Store::open(state);
  if (!store) return 1;
  auto r = ci::test_records::sample_record();
  r.id = "00000000-0000-4000-8000-000000000050";
  r.state = ci::wire::RunState::Done;
  r.conclusion = ci::wire::Conclusion::Success;
  r.finished_at = r.created_at + 60;
  r.tree = ci::test_records::stored_tree();
  if (!store->save_run(r)) return 1;
  std::printf("%s\n", r.id.c_str());
  return 0;
}

int redact() {
  std::vector<std::string> dense, plain;
  for (int i = 0; i < 256; ++i) {
    std::string d, p;
    while (d.size() < 8192) d += "token=abc" + std::to_string(i) + " https://u:p@host/x ";
    while (p.size() < d.size()) p += "nothing to see in this line here ";
    p.resize(d.size());
    dense.push_back(std::move(d));
    plain.push_back(std::move(p));
  }
  auto over = [](const std::vector<std::string>& lines) {
    return [&lines] {
      std::size_t n = 0;
      for (const auto& l : lines) n += vorn_native::redact_diagnostic(l).size();
      return n > 0;
    };
  };
  // The two passes alternate, one of each per round, so that both meet the
  // same machine: taken one after the other, this machine's speed moved
  // enough between them to put the ratio anywhere from 0.95 to 2.8.
  const auto p50 = vorn_bench::alternate(21, over(dense), over(plain));
  if (!p50) return 1;
  std::printf("%.1f\n%.1f\n", p50->measured * 1e3, p50->bare * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seed" && argc == 3) return seed(argv[2]);
  if (mode == "redact") return redact();
  if (mode == "status" && argc == 4) {
    const vorn_service::client::Client client(argv[2]);
    std::printf("%.1f\n", p50_us(std::atoi(argv[3]), [&] { return on_fresh_runtime([&] { return client.status(); }); }));
    return 0;
  }
  if (mode == "ci-show" && argc == 5) {
    const vorn_service::client::Client client(argv[2]);
    const std::string run = argv[3];
    std::printf("%.1f\n", p50_us(std::atoi(argv[4]), [&] {
                  return on_fresh_runtime([&] { return ci::client::ci_show(client, run, true); });
                }));
    return 0;
  }
  if (mode == "ci-call" && argc == 5) {
    const std::filesystem::path state = argv[2];
    const std::string arguments = fmt::format(R"({{"run":"{}","tree":true}})", argv[3]);
    std::printf("%.1f\n", p50_us(std::atoi(argv[4]), [&] {
                  return vorn_native::checks::ci_call(state, "vorn_ci_status", arguments).has_value();
                }));
    return 0;
  }
  std::fprintf(stderr, "usage: bench_python_module_helper seed|status|ci-show|ci-call|redact ...\n");
  return 2;
}
