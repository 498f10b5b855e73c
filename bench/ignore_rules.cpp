// The build-context selection against hostile ignore files and sources: how
// much of a core one selection may spend before its matching-work budget
// refuses it, for the shapes of input that cost the most per unit of
// counted work, beside an ordinary large context that must pass. Target:
// no hostile shape spends more than 3 s of a core, and the ordinary context
// (100,000 entries, 40 rules) passes in at most 1 s.
//
//   bench_ignore_rules [TEXT]    only the shapes whose description holds TEXT

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.hpp"
#include "vorn_generation/collector.hpp"
#include "vorn_generation/dockerfile.hpp"

namespace {

namespace vg = vorn_generation;

// Adds user and system time of the whole process, so a difference of two calls counts the work of
// all its threads and leaves out time spent waiting for a core.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // The seconds are summed as integers and the microseconds scaled separately: 2 s + 1 s and
  // 300,000 us + 400,000 us give 3.7.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so a reading at the end
// of main covers the largest shape, its generated input included.
long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One input for select_positions: `what` is both the printed label and the text the command-line
// filter searches, and `paths` are the context's files besides the Dockerfile and ignore file.
struct Shape {
  std::string what;
  std::string dockerfile;
  std::string ignore;
  std::vector<std::string> paths;
};

// `n` files, `depth` directories deep, whose names hold "a", "b" and "t"
// so that rules naming those characters cannot pass them over unread.
std::vector<std::string> flat(std::size_t n, std::size_t depth = 1) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string p;
    // Directory names cycle through 97 values, shifted by one per level: file 100 at depth 3 is
    // ab3/ab4/ab5/a-file100.bat, since 100 % 97 = 3.
    for (std::size_t d = 0; d < depth; ++d) p += fmt::format("ab{}/", (i + d) % 97);
    out.push_back(p + fmt::format("a-file{}.bat", i));
  }
  return out;
}

// Ends each copy with a newline, the last one too, so the text has times * (rule.size() + 1)
// bytes.
std::string repeated(std::string_view rule, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(rule).push_back('\n');
  return out;
}

// 2,000 "**" in a row, then `end`.
std::string stars_then(std::string_view end) {
  // 2,000 rounds of two characters make 4,000 stars, so a two-character `end` gives a rule of
  // 4,002 bytes.
  std::string r;
  for (int i = 0; i < 2000; ++i) r += "**";
  return r.append(end);
}

std::string long_rule(std::string_view start, std::string_view unit) {
  std::string rule(start);
  while (rule.size() + unit.size() <= vg::dockerfile::kMaxPatternBytes) rule += unit;
  return rule;
}

std::vector<Shape> shapes() {
  // A sha256 digest has 64 hex digits, so the made-up one has the right form. `COPY .` asks for
  // the whole context, which leaves the ignore rules to decide about every path.
  const std::string copy_all = "FROM base@sha256:" + std::string(64, 'a') + "\nCOPY . /src\n";
  std::vector<Shape> out;
  out.push_back({"16 MB of rules x (8 M rules)", copy_all, repeated("x", 8'000'000), flat(20000)});
  out.push_back({"13,000 rules a*b (52 KB) over 20,000 files", copy_all, repeated("a*b", 13000), flat(20000)});
  out.push_back({"10,000 rules a*b over 20,000 files", copy_all, repeated("a*b", 10000), flat(20000)});
  out.push_back({"10,000 rules **t over 20,000 files", copy_all, repeated("**t", 10000), flat(20000)});
  out.push_back({"10,000 rules *a* over 20,000 files", copy_all, repeated("*a*", 10000), flat(20000)});
  // No path in the context holds a z, so this rule can never match, unlike its neighbours built
  // from letters the paths do hold.
  out.push_back({"10,000 rules *z over 20,000 files", copy_all, repeated("*z", 10000), flat(20000)});
  out.push_back({"10,000 rules **a- over 20,000 files", copy_all, repeated("**a-", 10000), flat(20000)});
  out.push_back({"10,000 rules a**a- over 20,000 files", copy_all, repeated("a**a-", 10000), flat(20000)});
  out.push_back({"10,000 rules a*t over 20,000 files", copy_all, repeated("a*t", 10000), flat(20000)});
  out.push_back({"10,000 rules **-t over 20,000 files", copy_all, repeated("**-t", 10000), flat(20000)});
  out.push_back({"10,000 rules ab**-t over 20,000 files 20 deep", copy_all, repeated("ab**-t", 10000), flat(20000, 20)});
  out.push_back({"250 rules of 2,000 ** then a- over 20,000 files", copy_all, repeated(stars_then("a-"), 250),
                 flat(20000)});
  out.push_back({"250 rules of 2,000 ** then -t over 20,000 files", copy_all, repeated(stars_then("-t"), 250),
                 flat(20000)});
  // Each rule is 2 + 60 * 6 + 2 = 364 bytes. The generated paths hold no x, so [!x] turns down
  // none of their letters and the matcher has many ways to split a path among the stars.
  out.push_back({"2,000 rules of 60 classes then -t over 20,000 files 20 deep", copy_all,
                 repeated([] {
                   std::string r = "**";
                   for (int i = 0; i < 60; ++i) r += "[!x]**";
                   return r + "-t";
                 }(), 2000),
                 flat(20000, 20)});
  out.push_back({"10,000 rules x over 20,000 files", copy_all, repeated("x", 10000), flat(20000)});
  out.push_back({"10,000 plain rules ab1/a-fileN.bat over 20,000 files", copy_all,
                 [] {
                   std::string r;
                   // Builds the same name as flat() at depth 1, so rule 100 is ab3/a-file100.bat.
                   // The 10,000 rules are all different and name exactly the first half of the
                   // 20,000 files.
                   for (int i = 0; i < 10000; ++i) r += fmt::format("ab{}/a-file{}.bat\n", i % 97, i);
                   return r;
                 }(),
                 flat(20000)});
  out.push_back({"200 rules **/*a*a... of 4 KiB over 20,000 files", copy_all, repeated(long_rule("**/", "*a"), 200),
                 flat(20000)});
  out.push_back({"200 rules of 4 KiB classes over 20,000 files", copy_all, repeated(long_rule("", "[a-y]"), 200),
                 flat(20000)});
  out.push_back({"200 rules ab1/ab2/... of 4 KiB over 20,000 deep files", copy_all,
                 repeated(long_rule("", "ab1/"), 200), flat(20000, 40)});
  out.push_back({"1,000 rules **/x over 20,000 files 60 directories deep", copy_all, repeated("**/x", 1000),
                 flat(20000, 60)});
  std::string sources = "FROM base@sha256:" + std::string(64, 'a') + "\n";
  // Here the patterns are COPY sources instead of ignore rules. For i = 7, `?` takes the e and
  // `[a]` the a of a-file7.bat; a-file17.bat does not fit, because `?` stands for one character
  // only.
  for (int i = 0; i < 5000; ++i) sources += fmt::format("COPY **/a*-fil?{}.b[a]t /src/\n", i);
  out.push_back({"5,000 glob sources of one file each over 20,000 files", sources, "", flat(20000)});
  return out;
}

// Builds the context in memory, so the selection can be measured without creating the files on
// disk.
std::vector<vg::dockerfile::ContextEntry> entries_of(const Shape& s) {
  std::vector<vg::dockerfile::ContextEntry> out;
  out.push_back(vg::dockerfile::ContextEntry::file("Dockerfile", s.dockerfile, false));
  // A shape without rules gets no .dockerignore entry at all, rather than an empty one.
  if (!s.ignore.empty()) out.push_back(vg::dockerfile::ContextEntry::file(".dockerignore", s.ignore, false));
  for (const auto& p : s.paths) out.push_back(vg::dockerfile::ContextEntry::file(p, "", false));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The filter applies to the hostile shapes only; the ordinary context below runs whatever the
  // argument is.
  const std::string only = argc > 1 ? argv[1] : "";
  std::uint64_t spent_units = 0;
  auto budget = vg::collector::selection_budget(nullptr);
  // The selection reports its counted units through this pointer, so spent_units must outlive
  // every use of budget.
  budget.spent = &spent_units;
  double worst = 0;
  for (const auto& shape : shapes()) {
    if (!only.empty() && shape.what.find(only) == std::string::npos) continue;
    // The entries are built before the clock is read, so that generating them is not charged to
    // the selection.
    const auto entries = entries_of(shape);
    const double t0 = cpu_seconds();
    auto kept = vg::dockerfile::select_positions(entries, "Dockerfile", budget);
    const double spent = cpu_seconds() - t0;
    worst = std::max(worst, spent);
    // A refusal is an acceptable outcome for a hostile shape: its message is printed in place of
    // the count, and only the time enters the verdict.
    std::printf("%-58s %6.2f s of a core, %5.2f G units: %s\n", shape.what.c_str(), spent, spent_units / 1e9,
                kept ? fmt::format("selected {}", kept->size()).c_str() : kept.error().message().c_str());
  }
  // An ordinary large context: 100,000 entries, 40 rules of the usual kinds.
  std::string ignore;
  // These 15 rules and the 25 generated ones below make the 40. None of them matches a path from
  // flat(), so all 100,000 files stay in the context and each has to be checked.
  for (const char* rule : {"**/node_modules", "**/*.log", "*.tmp", ".git", "build", "dist", "coverage", "**/__pycache__",
                           "*.pyc", "target", "!target/keep", ".env", "**/.DS_Store", "docs/**/*.png", "vendor/**"})
    ignore += std::string(rule) + "\n";
  for (int i = 0; i < 25; ++i) ignore += fmt::format("generated/part{}/**\n", i);
  // The two COPY sources overlap: ab1 holds the 1,031 files with i % 97 == 1, and `.` takes them
  // again with all the rest.
  Shape ordinary{"", "FROM base@sha256:" + std::string(64, 'a') + "\nCOPY ab1 /src\nCOPY . /all\n", ignore,
                 flat(100000, 3)};
  const auto entries = entries_of(ordinary);
  const double t0 = cpu_seconds();
  auto kept = vg::dockerfile::select_positions(entries, "Dockerfile", budget);
  const double ordinary_spent = cpu_seconds() - t0;
  std::printf("%-58s %6.2f s of a core, %5.2f G units: %s\n", "ordinary: 100,000 entries, 40 rules", ordinary_spent,
              spent_units / 1e9,
              kept ? fmt::format("selected {}", kept->size()).c_str() : kept.error().message().c_str());
  // has_value() is needed because a refusal could come quickly and meet the time limit without the
  // context having passed.
  const bool met = vorn_bench::count_target("worst hostile shape and ordinary context",
                                            worst <= 3.0 && ordinary_spent <= 1.0 && kept.has_value());
  std::printf("worst hostile shape %.2f s (target <= 3), ordinary %.2f s (target <= 1): %s; peak resident %ld KiB\n",
              worst, ordinary_spent, met ? "MET" : "MISSED", peak_kib());
  vorn_bench::print_target_summary();
  // The exit status is 0 even for a missed target; the verdict is only in the printed text.
  return 0;
}
