// The workflow overlay's rewrite of 200 workflow files (localize_tree: read,
// parse, five passes, emit and write) against a bare parse and emit of the
// same files with the YAML library, in the same run. Target: at most 3 times.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "timing.hpp"
#include "vorn_core/yaml_value.hpp"
#include "vorn_service/ci/checkout.hpp"

namespace {

// Largest accepted ratio of localize_tree's time to the bare pass's time.
constexpr double kTarget = 3.0;
constexpr int kFiles = 200;

using vorn_bench::seconds;

// A workflow of ordinary size: checkouts, run steps, a matrix job, a Pages
// job and a deploy job.
std::string workflow(int n) {
  // The text goes through fmt, so a literal brace is written twice: `{{}}` comes out as `{}`.
  std::string out = fmt::format("name: ci {}\non:\n  push:\n    branches: [main]\n  pull_request: {{}}\n"
                                "env:\n  CARGO_TERM_COLOR: always\njobs:\n",
                                n);
  for (int j = 0; j < 4; ++j) {
    // Four braces come out as two, which gives the `${{ ... }}` of a workflow expression. The
    // second checkout's ref is 39 hex digits and j % 10, which keeps it at the 40 digits of a full
    // commit id.
    out += fmt::format(
        "  build{}:\n    runs-on: ${{{{ matrix.os }}}}\n    strategy:\n      matrix:\n        os: [ubuntu-latest, "
        "macos-latest]\n        version: ['1.{}', '2.{}']\n    steps:\n"
        "      - uses: actions/checkout@v4\n        with:\n          ref: ${{{{ github.head_ref }}}}\n"
        "          fetch-depth: 0\n"
        "      - uses: actions/checkout@v4\n        with:\n          repository: other/tool\n"
        "          ref: 0123456789abcdef0123456789abcdef0123456{}\n          path: tools\n"
        "      - name: Build\n        run: |\n          make -j4 all\n          make check VERSION=${{{{ matrix.version }}}}\n"
        "      - name: Test\n        if: success()\n        shell: bash\n        run: ./run-tests.sh --job {}\n"
        "      - uses: actions/upload-artifact@v4\n        with:\n          name: out-{}\n          path: out/\n",
        j, j, j, j % 10, j, j);
  }
  // Plain literals that do not pass through fmt, so braces would need no doubling here.
  out += "  pages:\n    runs-on: ubuntu-latest\n    steps:\n      - uses: actions/configure-pages@v5\n"
         "      - run: echo site\n"
         "  deploy:\n    runs-on: ubuntu-latest\n    permissions:\n      id-token: write\n    steps:\n"
         "      - uses: actions/deploy-pages@v4\n";
  return out;
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
  // name of the directory made.
  char dir_template[] = "/tmp/vorn-bench-localize-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 2;
  const std::filesystem::path tmp = dir_template;
  const auto source = tmp / "source";
  std::filesystem::create_directories(source / ".github/workflows");
  std::size_t bytes = 0;
  for (int n = 0; n < kFiles; ++n) {
    const auto text = workflow(n);
    bytes += text.size();
    // The temporary stream closes at the end of the statement, so each file is complete before it
    // is read. The names run from w000.yml to w199.yml, and the bare pass below builds the same
    // ones.
    std::ofstream(source / fmt::format(".github/workflows/w{:03}.yml", n)) << text;
  }

  double ours = 0, bare = 0;
  std::size_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    // Each round writes to a directory of its own, so that no round meets the output of an earlier
    // one.
    const auto overlay = tmp / fmt::format("overlay{}", round);
    const double o = seconds([&] {
      auto tree = vorn_service::ci::checkout::localize_tree(source, overlay, "acme/widget");
      if (!tree) std::fprintf(stderr, "localize_tree failed: %s\n", tree.error().text().c_str());
      else sink += tree->written.size() + tree->traps;
    });
    // Reads the same source files but keeps the emitted text in memory, so the cost of writing
    // files falls on localize_tree alone. Adding the sizes to sink gives the results a use.
    const double b = seconds([&] {
      for (int n = 0; n < kFiles; ++n) {
        std::ifstream in(source / fmt::format(".github/workflows/w{:03}.yml", n), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        auto doc = vorn_core::read_yaml(s.str());
        if (doc)
          if (auto text = vorn_core::write_yaml(*doc)) sink += text->size();
      }
    });
    // Keeps the fastest round of each side, with round 0 setting the first value. The two minima
    // may come from different rounds, which keeps a passing disturbance on one side out of the
    // ratio.
    if (round == 0 || o < ours) ours = o;
    if (round == 0 || b < bare) bare = b;
  }
  // Takes the sources and all five overlays away, after the last measurement.
  std::filesystem::remove_all(tmp);
  if (sink == 0) std::puts("nothing rewritten");
  const double ratio = ours / bare;
  std::printf("localize_tree %.1f ms   bare parse + emit %.1f ms   (%d files, %zu bytes)\n", ours * 1e3, bare * 1e3,
              kFiles, bytes);
  const bool met = vorn_bench::count_target("localize_tree vs bare parse + emit", ratio <= kTarget);
  std::printf("localize_tree vs bare parse + emit  ratio %.2f (target <= %.2f) %s\n", ratio, kTarget,
              met ? "MET" : "MISSED");
  vorn_bench::print_target_summary();
  // The exit status carries the verdict: 0 for met, 1 for missed, while 2 above means that no
  // temporary directory could be made.
  return met ? 0 : 1;
}
