#pragma once
// The wall-clock timers and the median the benchmarks share, and the
// verdict line each target prints.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_bench {

// How long one call of `fn` takes, in seconds.
template <class Fn>
double seconds(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds from `start` to now.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The middle value of the figures (the upper middle of an even count).
inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// A figure with as many decimals as its size needs: 4812345, 812.3, 0.812.
inline const char* figure_format(double v) {
  const double a = v < 0 ? -v : v;
  return a >= 1000 ? "%.0f" : a >= 1 ? "%.1f" : "%.3f";
}

// Every target a benchmark judges is counted here, so that its last line
// says how many of them were met and names the ones that were not.
struct TargetTally {
  int met = 0;
  std::vector<std::string> missed;
};

inline TargetTally& target_tally() {
  static TargetTally tally;
  return tally;
}

// Counts one target's verdict; gives `met` back.
inline bool count_target(std::string_view what, bool met) {
  if (met) ++target_tally().met;
  else target_tally().missed.emplace_back(what);
  return met;
}

// "N of M targets MET", then "; MISSED: " and the missed targets' names.
inline void print_target_summary() {
  const TargetTally& t = target_tally();
  std::printf("%d of %zu targets MET", t.met, static_cast<std::size_t>(t.met) + t.missed.size());
  for (std::size_t i = 0; i < t.missed.size(); ++i) std::printf("%s%s", i == 0 ? "; MISSED: " : "; ", t.missed[i].c_str());
  std::printf("\n");
}

// Which side of the target a ratio must stay on.
enum class Bound { AtMost, AtLeast };

// One target's line: our figure, the baseline's, the ratio ours/baseline,
// the target and MET or MISSED. A baseline of zero (it did not run) is a
// miss. Returns whether the target is met.
inline bool verdict(const char* what, double ours, double baseline, const char* unit, double target, Bound bound) {
  const bool measured = baseline > 0;
  const double ratio = measured ? ours / baseline : 0;
  const bool met = measured && (bound == Bound::AtMost ? ratio <= target : ratio >= target);
  std::printf("%s: ours ", what);
  std::printf(figure_format(ours), ours);
  std::printf(" %s, baseline ", unit);
  std::printf(figure_format(baseline), baseline);
  std::printf(" %s, ratio %.2f (target %s %.2f) %s\n", unit, ratio, bound == Bound::AtMost ? "at most" : "at least",
              target, met ? "MET" : (measured ? "MISSED" : "MISSED (no baseline)"));
  return count_target(what, met);
}

}  // namespace vorn_bench
