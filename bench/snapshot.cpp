// The working-tree snapshot of a generated repository (10,000 files, 1 GiB
// in all, 200 of them modified and 100 untracked) against `cp -a` of the
// same files followed by `sha256sum` over them, in the same run.
// Target: at most 1.5 times the baseline.
//   bench_snapshot [TOTAL_MIB]   default 1024

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "timing.hpp"
#include "vorn_service/ci/snapshot.hpp"

namespace {

// Builds a throwaway git repository under /tmp, commits it, dirties it, then times the snapshot
// call and a shell copy-and-hash pipeline in turn over the same tree. The set-up order matters:
// the modified and new files are written after the commit, so git sees them as changes. Each side
// keeps its fastest round, and the ratio of the two decides both the printed verdict and the exit
// status.
constexpr double kTarget = 1.5;
constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr int kModified = 200;
constexpr int kUntracked = 100;

// Returns the raw status from std::system, so callers can only test it against zero. A failure is
// reported here but does not stop the program; the caller decides that.
int run(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "bench_snapshot: `%s` failed (%d)\n", command.c_str(), rc);
  return rc;
}

using vorn_bench::seconds;

// Source-like text: compressible, distinct per file.
void write_file(const std::filesystem::path& path, int file, std::size_t bytes, int revision) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  // Whole lines are written until the size is reached, so a file may exceed `bytes` by less than
  // one line.
  for (std::size_t written = 0; written < bytes; written += line.size()) {
    // Revisions 0 and 1 have the same width, so a modified file keeps its committed length and
    // differs only in content.
    line = fmt::format("// file {} revision {} line {}: int value_{} = {};\n", file, revision, written, written, file);
    out << line;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // Integer division: the default 1024 MiB gives 1073741824 / 10000 = 107374 bytes per file.
  const std::size_t file_bytes = total_mib * 1024 * 1024 / (kDirectories * kFilesPerDirectory);
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char dir_template[] = "/tmp/vorn-bench-snapshot-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 2;
  const std::filesystem::path tmp = dir_template;
  const auto ws = tmp / "ws";
  // The sources sit one level below the repository root, so the baseline's copy of this directory
  // leaves .git out.
  const auto tree = ws / "src";
  ::setenv("HOME", tmp.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // With HOME redirected and the system config disabled, the commit takes its identity from these
  // variables.
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "bench", 1);
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "bench@example.invalid", 1);

  std::printf("generating %d files of %zu bytes under %s ...\n", kDirectories * kFilesPerDirectory, file_bytes,
              tmp.c_str());
  for (int d = 0; d < kDirectories; ++d) {
    std::filesystem::create_directories(tree / fmt::format("d{:03}", d));
    for (int f = 0; f < kFilesPerDirectory; ++f)
      write_file(tree / fmt::format("d{:03}/f{:03}.c", d, f), d * kFilesPerDirectory + f, file_bytes, 0);
  }
  // No automatic gc after the commit: it would repack in the background
  // while the rounds below are timed.
  if (run(fmt::format("cd '{}' && git init -q -b main . && git add -A && git -c gc.auto=0 commit -q -m generated && "
                      "git -c pack.window=0 repack -a -d -q",
                      ws.string())) != 0)
    return 2;
  for (int m = 0; m < kModified; ++m) {
    // The step is 10000 / 200 = 50, which spreads the edits evenly: m = 3 gives file 150, that is
    // d001/f050.c.
    const int file = m * (kDirectories * kFilesPerDirectory / kModified);
    write_file(tree / fmt::format("d{:03}/f{:03}.c", file / kFilesPerDirectory, file % kFilesPerDirectory), file,
               file_bytes, 1);
  }
  for (int u = 0; u < kUntracked; ++u) write_file(tree / fmt::format("d{:03}/new{:03}.c", u % kDirectories, u), u, file_bytes, 2);
  run(fmt::format("cd '{}' && git status --porcelain >/dev/null", ws.string()));  // warm the index's stat data

  double ours = 0, bare = 0;
  for (int round = 0; round < 2; ++round) {
    const auto staged = tmp / fmt::format("staged{}", round);
    const auto copied = tmp / fmt::format("copied{}", round);
    // Flushes pending writes first, so that their writeback does not fall into the timed section.
    run("sync");
    const double o = seconds([&] {
      auto receipt = vorn_service::ci::snapshot::snapshot(ws, staged, std::nullopt);
      if (!receipt) std::fprintf(stderr, "snapshot failed: %s\n", receipt.error().text().c_str());
      else if (round == 0)
        std::printf("receipt: dirty %d, commit %s, %llu cloned, %llu byte-copied\n", receipt->dirty,
                    receipt->commit.value_or("none").c_str(), static_cast<unsigned long long>(receipt->cloned_files),
                    static_cast<unsigned long long>(receipt->byte_copied_files));
    });
    run("sync");
    const double b = seconds([&] {
      run(fmt::format("cp -a '{}' '{}' && cd '{}' && find . -type f -print0 | xargs -0 sha256sum >/dev/null",
                      tree.string(), copied.string(), copied.string()));
    });
    // The round 0 test is needed because the initial 0 would otherwise stay the minimum.
    if (round == 0 || o < ours) ours = o;
    if (round == 0 || b < bare) bare = b;
    std::filesystem::remove_all(staged);
    std::filesystem::remove_all(copied);
  }
  std::filesystem::remove_all(tmp);
  const double ratio = ours / bare;
  std::printf("snapshot %.2f s   cp -a + sha256sum %.2f s   (%zu MiB, %d files)\n", ours, bare, total_mib,
              kDirectories * kFilesPerDirectory);
  const bool met = vorn_bench::count_target("snapshot vs cp -a + sha256sum", ratio <= kTarget);
  std::printf("snapshot vs cp -a + sha256sum  ratio %.2f (target <= %.2f) %s\n", ratio, kTarget,
              met ? "MET" : "MISSED");
  vorn_bench::print_target_summary();
  // Exit status 1 means the target was missed; 2 is kept for a failed set-up.
  return met ? 0 : 1;
}
