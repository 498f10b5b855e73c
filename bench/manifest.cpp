// Build-context selection and collection over a generated 50,000-file git
// tree, beside `git ls-files -z | tar --null -T - -cf /dev/null` of the same
// files in the same run. Target: at most 1.5 times the tar pass.
//
// The second target of this benchmark, a no-op converge of three stacks
// beside `docker-compose up -d` of three equivalent services, needs a
// running daemon, a pinned image in the loopback registry and Debian's
// docker-compose, which this program does not set up; it is reported as
// MISSED, not measured.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "vorn_generation/collector.hpp"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 50'000;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void make_tree(const fsys::path& root) {
  for (int d = 0; d < 500; ++d) {
    const fsys::path dir = root / fmt::format("pkg{}/src", d);
    fsys::create_directories(dir);
    for (int f = 0; f < kFiles / 500; ++f) std::ofstream(dir / fmt::format("f{}.txt", f)) << "content " << d << ' ' << f << '\n';
  }
  std::ofstream(root / "Dockerfile") << "FROM base@sha256:" << std::string(64, 'a') << "\nCOPY . /src\n";
  std::ofstream(root / ".dockerignore") << "**/*.tmp\n";
}

}  // namespace

int main() {
  const fsys::path root = fsys::temp_directory_path() / fmt::format("vorn-bench-manifest-{}", ::getpid());
  make_tree(root);
  const std::string quiet = " >/dev/null 2>&1";
  // The repository lives beside the tree, so that the context holds only
  // the 50,000 files and their directories.
  const std::string git = "git --git-dir=" + root.string() + ".git --work-tree=" + root.string();
  if (std::system((git + " init -q && " + git + " add -A" + quiet).c_str()) != 0) {
    std::puts("git unavailable");
    fsys::remove_all(root);
    return 1;
  }
  double tar_best = 1e9, collect_best = 1e9;
  std::size_t entries = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    if (std::system(("cd " + root.string() + " && " + git + " ls-files -z | tar --null -T - -cf /dev/null").c_str()) != 0)
      return 1;
    tar_best = std::min(tar_best, seconds_since(t0));
    t0 = Clock::now();
    auto seen = vorn_generation::collector::collect_context(root, std::string("Dockerfile"),
                                                            vorn_generation::collector::kManifestContextLimits);
    collect_best = std::min(collect_best, seconds_since(t0));
    if (!seen) {
      std::printf("collection failed: %s\n", seen.error().message().c_str());
      fsys::remove_all(root);
      fsys::remove_all(root.string() + ".git");
      return 1;
    }
    entries = seen->entries.size();
  }
  fsys::remove_all(root);
  fsys::remove_all(root.string() + ".git");
  const double ratio = collect_best / tar_best;
  std::printf("build-context selection and collection: %.3f s for %zu entries; git ls-files | tar: %.3f s; ratio %.2f "
              "(target <= 1.5): %s\n",
              collect_best, entries, tar_best, ratio, ratio <= 1.5 ? "MET" : "MISSED");
  std::printf("no-op converge of three stacks beside docker-compose up -d (target <= 0.3): MISSED (not measured: needs the daemon, the loopback registry and docker-compose)\n");
  return 0;
}
