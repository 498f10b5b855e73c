// `vorn ci runners`: shows and steers the daemon's CI run capacity and its
// cache.

#include <array>

#include <fmt/format.h>

#include "ci/verbs.hpp"
#include "ci/words.hpp"
#include "vorn_service/ci/ci_calls.hpp"

namespace vorn_native::ci {

namespace {

using Action = vorn_service::ci::wire::RunnerAction;

constexpr std::array<std::string_view, 3> kRunnersValues = {"--state-dir", "--older-than-secs", "--max-bytes"};
constexpr std::array<std::string_view, 1> kRunnersSwitches = {"--json"};

// Turns the positional words into one request without contacting the daemon. No words at all means
// the same as `list`; every failure here carries code 3, as a bad flag does in `runners`.
std::expected<Action, Failure> action_of(const Flags& flags) {
  const auto& words = flags.positional;
  const auto usage = [] { return std::unexpected(Failure{ci_usage(), 3}); };
  if (words.empty()) return Action{Action::List{}};
  // The one form with two words, so it is matched before the count check below. `set-limit abc`
  // gets its own message, while `set-limit` alone passes that check, matches no word and ends in
  // the usage text.
  if (words.size() == 2 && words[0] == "set-limit") {
    const auto limit = words::decimal<std::uint64_t>(words[1]);
    if (!limit) return std::unexpected(Failure{"set-limit needs a number", 3});
    return Action{Action::SetLimit{*limit}};
  }
  if (words.size() != 1) return usage();
  const auto& word = words[0];
  if (word == "list") return Action{Action::List{}};
  if (word == "drain") return Action{Action::Drain{}};
  if (word == "resume") return Action{Action::Resume{}};
  if (word == "cache") return Action{Action::CacheUsage{}};
  if (word == "clear-cache") return Action{Action::ClearCache{}};
  // An option left out stays an empty optional in the request, distinct from a given 0.
  if (word == "prune-cache") {
    auto older = Flags::number(flags.values, "--older-than-secs");
    if (!older) return std::unexpected(Failure{older.error(), 3});
    auto bytes = Flags::number(flags.values, "--max-bytes");
    if (!bytes) return std::unexpected(Failure{bytes.error(), 3});
    return Action{Action::PruneCache{*older, *bytes}};
  }
  return usage();
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The bound on `unit` keeps the index inside `kUnits`: 1536 bytes give 1.5 KiB, 1048576 give 1.0
  // MiB, and 5 PiB stays in the last unit as 5120.0 TiB.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::expected<int, Failure> runners(std::span<const std::string> args) {
  auto flags = Flags::parse(args, kRunnersValues, kRunnersSwitches);
  if (!flags) return std::unexpected(Failure{flags.error(), 3});
  // Settled before `connect`, so a mistyped command line is reported even when no daemon can be
  // reached.
  auto action = action_of(*flags);
  if (!action) return std::unexpected(action.error());
  auto session = connect(*flags);
  if (!session) return std::unexpected(session.error());
  auto answer = session->block(vorn_service::ci::client::ci_runners(session->client, *action));
  if (!answer) return std::unexpected(describe(answer.error()));
  if (flags->switches.contains("--json")) {
    if (auto printed = print_json(*answer); !printed) return std::unexpected(printed.error());
    return 0;
  }
  std::string out = runners_line(answer->runners);
  // Tests presence, not size: a prune that removed nothing still prints a count of 0.
  if (answer->pruned_runs) out += fmt::format("pruned runs: {}\n", answer->pruned_runs->size());
  if (const auto& cache = answer->cache) {
    // A size of zero prints as `0 B`; only an absent size prints `(none)`.
    out += cache->bytes ? fmt::format("cache: {} {}\n", cache->volume, size_text(*cache->bytes))
                        : fmt::format("cache: {} (none)\n", cache->volume);
  }
  (void)cli::write_out(out);
  return 0;
}

}  // namespace vorn_native::ci
