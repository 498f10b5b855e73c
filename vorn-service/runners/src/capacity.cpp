/*
 * Builds a runner's capacity settings in layers: defaults derived from the processor count, then a
 * `key = value` file in the state directory, then environment variables. File entries and
 * variables both go through `set`, so a key has the same syntax and limits wherever it comes from,
 * and a later layer overwrites an earlier one. The parsers refuse by returning an error or an
 * empty optional, and `load` hands back either a complete capacity or one message that names the
 * place of the first refused value.
 */
#include "vorn_service/capacity.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vorn_base/io_error.hpp"
#include "vorn_base/quoted.hpp"
#include "vorn_base/text.hpp"
#include "vorn_base/utf8.hpp"

namespace vorn_service {
namespace {

bool valid_utf8(std::string_view s) { return vorn_base::is_utf8(s); }

// The value between double quotes with quotes, backslashes and control
// characters escaped, so that a refused value is shown unambiguously.
std::string quoted(std::string_view s) { return vorn_base::debug_quoted(s); }

// Decimal digits with one optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_whole(std::string_view s) {
  // `std::from_chars` accepts no leading plus, so it is stripped here. A lone "+" then becomes
  // empty and is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Only digits are left at this point, so what this catches is overflow: 18446744073709551616,
  // one more than 64 bits hold, is refused instead of wrapping.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// A floating-point number in decimal notation: optional sign, fraction,
// exponent; the words inf, infinity and nan are numbers too (then refused by
// the range check).
std::optional<double> parse_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this test "+-1" would lose its plus and be read as -1.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Checked before the range error, so that trailing text makes the input no number at all,
  // however large its leading part is.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large in magnitude: still a number, refused by the range check.
    return s.front() == '-' ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

struct EnvSetting {
  std::string_view variable;
  std::string_view key;
};

// Each key must be one that `set` knows, or `load` fails with an unknown setting as soon as the
// variable is given a value. No key occurs twice, so the order decides only which of several bad
// variables is reported.
constexpr EnvSetting kEnvSettings[] = {
    {"VORN_RUNNER_SLOTS", "slots"},     {"VORN_CONTROL_SLOTS", "control_slots"},
    {"VORN_RUNNER_CPUS", "cpus"},       {"VORN_RUNNER_MEMORY", "memory"},
    {"VORN_STALL_SECONDS", "stall_seconds"}, {"VORN_DOCKER_PROXY", "docker_proxy"},
};

// Has three outcomes: the whole text, an empty optional when the file does not exist, or an error
// for any other failure. `load` relies on the distinction to treat a missing file as normal and an
// unreadable one as fatal.
std::expected<std::optional<std::string>, vorn_base::IoError> read_text(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    return std::unexpected(vorn_base::IoError::from_errno(err));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before data arrives; that is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      // Saved before `close`, which may overwrite `errno`.
      const int err = errno;
      ::close(fd);
      return std::unexpected(vorn_base::IoError::from_errno(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked once over the whole text, because a multi-byte character may be split between two
  // 4096-byte reads.
  if (!valid_utf8(text)) {
    return std::unexpected(vorn_base::IoError::custom(vorn_base::IoErrorKind::InvalidData,
                                                     "stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>{std::move(text)};
}

}  // namespace

// Zero is refused along with anything above the maximum, so a stored slot count is at least 1. The
// key is passed in only to name the setting in the message.
std::expected<std::uint64_t, std::string> parse_count(std::string_view key,
                                                      std::string_view value) {
  const auto n = parse_whole(value);
  if (!n || *n < 1 || *n > kMaxCapacityCount) {
    return std::unexpected(
        fmt::format("`{}` must be a whole number in 1..={}", key, kMaxCapacityCount));
  }
  return *n;
}

// Turns a size with an optional binary unit into bytes, ignoring case and a trailing "b". For
// "512MB" the text becomes "512mb", then "512m", then "512" with a multiplier of 1048576, which
// gives 536870912. A plain number is taken as bytes, and zero is passed through for the caller to
// interpret.
std::expected<std::uint64_t, std::string> parse_bytes(std::string_view value) {
  const auto refuse = [&] {
    return std::unexpected(fmt::format("`memory` must be a size like 8g or 512m, not {}",
                                       quoted(value)));
  };
  std::string s(value);
  // Works on a copy, so the refusal message still shows the value as it was written.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!s.empty() && s.back() == 'b') s.pop_back();
  std::uint64_t multiplier = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'k': multiplier = 1ULL << 10; break;
      case 'm': multiplier = 1ULL << 20; break;
      case 'g': multiplier = 1ULL << 30; break;
      case 't': multiplier = 1ULL << 40; break;
      default: break;
    }
    // A letter is removed only if it was a known unit. Any other one stays in the text and makes
    // `parse_whole` refuse it.
    if (multiplier != 1) s.pop_back();
  }
  const auto n = parse_whole(vorn_base::trim_ascii_space(s));
  if (!n) return refuse();
  // Dividing the limit avoids a product that wraps. With "t" the largest accepted number is
  // 16777215, since 16777216 times 2^40 is exactly 2^64.
  if (*n > std::numeric_limits<std::uint64_t>::max() / multiplier) return refuse();
  return *n * multiplier;
}

// Gives two runner slots per processor and one control slot per two processors, with a floor of 2
// control slots. Eight processors give 16 and 4; four give 8 and 2. An unknown or zero count
// leaves the values a new `RunnerCapacity` starts with.
RunnerCapacity RunnerCapacity::defaults(std::optional<std::uint64_t> parallelism) {
  RunnerCapacity c;
  if (!parallelism || *parallelism == 0) return c;
  const std::uint64_t p = *parallelism;
  // Compared with half the maximum before doubling, so that a huge count is capped and cannot
  // overflow.
  c.slots = p > kMaxCapacityCount / 2 ? kMaxCapacityCount : p * 2;
  const std::uint64_t half = p / 2;
  c.control_slots = half >= 3 ? std::min(half, kMaxCapacityCount) : 2;
  return c;
}

// Prefers the affinity mask, which counts only the processors this process may be scheduled on and
// can be smaller than the machine.
std::optional<std::uint64_t> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  // Used when the mask cannot be read, for instance because the machine has more processors than
  // `cpu_set_t` can describe. Zero here means unknown and becomes an empty optional.
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return std::nullopt;
  return n;
}

// Caps a configured limit at the processors present: 16 on an 8-processor machine becomes 8, while
// 2.5 stays 2.5. Zero means no limit and must come back unchanged, not as the processor count. The
// negated comparison also lets NaN through unchanged.
double applied_cpus(double configured, std::optional<std::uint64_t> processors) {
  if (!(configured > 0.0) || !processors || *processors == 0) return configured;
  return std::min(configured, static_cast<double>(*processors));
}

RunnerCapacity RunnerCapacity::machine_defaults() { return defaults(usable_processors()); }

// Each branch parses first and assigns its field only on success, so a refused value leaves the
// capacity as it was. Messages carry no location; `apply_file` and `load` put the line or variable
// in front.
std::expected<void, std::string> RunnerCapacity::set(std::string_view key,
                                                     std::string_view raw) {
  const std::string_view value = vorn_base::trim_ascii_space(raw);
  if (key == "slots" || key == "control_slots") {
    auto n = parse_count(key, value);
    if (!n) return std::unexpected(std::move(n.error()));
    (key == "slots" ? slots : control_slots) = *n;
    return {};
  }
  if (key == "cpus") {
    const auto f = parse_float(value);
    if (!f) {
      return std::unexpected(
          fmt::format("`{}` must be a number of CPUs, not {}", key, quoted(value)));
    }
    // `parse_float` can return infinities and NaN. NaN compares false with both bounds, so it
    // needs the explicit finiteness test.
    if (!std::isfinite(*f) || *f < 0.0 || *f > kMaxRunnerCpus) {
      return std::unexpected(
          fmt::format("`{}` must be within 0..={} (0 = no limit)", key, kMaxCapacityCount));
    }
    cpus = *f;
    return {};
  }
  if (key == "memory") {
    auto n = parse_bytes(value);
    if (!n) return std::unexpected(std::move(n.error()));
    // Zero is stored as an empty optional, the form that `describe` shows as no memory limit.
    memory = *n == 0 ? std::nullopt : std::optional<std::uint64_t>(*n);
    return {};
  }
  if (key == "stall_seconds") {
    const auto n = parse_whole(value);
    if (!n) {
      return std::unexpected(fmt::format("`{}` must be whole seconds, not {}", key, quoted(value)));
    }
    // Seconds beyond what a duration holds are as good as never.
    if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max())) {
      return std::unexpected(fmt::format("`{}` must be whole seconds, not {}", key, quoted(value)));
    }
    // Zero switches the stall teardown off, again as an empty optional. The cast is within range
    // because larger values were refused above.
    stall_seconds = *n == 0 ? std::nullopt
                            : std::optional<std::chrono::seconds>(
                                  std::chrono::seconds(static_cast<std::int64_t>(*n)));
    return {};
  }
  if (key == "docker_proxy") {
    if (value == "1" || value == "on" || value == "yes" || value == "true") {
      docker_proxy = true;
    } else if (value == "0" || value == "off" || value == "no" || value == "false") {
      docker_proxy = false;
    } else {
      return std::unexpected(fmt::format("`{}` must be true or false", key));
    }
    return {};
  }
  return std::unexpected(fmt::format("unknown setting `{}`", key));
}

// Applies the lines in order, so a repeated key takes its last value. It stops at the first bad
// line with the earlier ones already applied; `load` discards the object in that case.
std::expected<void, std::string> RunnerCapacity::apply_file(std::string_view text) {
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Counted before blank and comment lines are skipped, so reported numbers match the file.
    ++line_no;
    const auto nl = text.find('\n', pos);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    // Advanced before any `continue`, otherwise a blank line would be read again forever.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = vorn_base::trim_ascii_space(line);
    if (line.empty()) continue;
    const std::string location = fmt::format("{} line {}", kRunnersFileName, line_no);
    // Splits at the first equals sign, so further ones belong to the value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(fmt::format("{}: expected `key = value`", location));
    }
    const std::string_view key = vorn_base::trim_ascii_space(line.substr(0, eq));
    std::string_view value = vorn_base::trim_ascii_space(line.substr(eq + 1));
    if (!value.empty() && value.front() == '"') {
      // The length test catches a value that is a single quote character, which would otherwise
      // count as both its opening and its closing quote.
      if (value.size() < 2 || value.back() != '"') {
        return std::unexpected(fmt::format("{}: unterminated string", location));
      }
      value = value.substr(1, value.size() - 2);
    } else if (!value.empty() &&
               (value.front() == '\'' || value.front() == '[' || value.front() == '{')) {
      return std::unexpected(fmt::format("{}: `{}` must be a scalar", location, key));
    }
    if (auto r = set(key, value); !r) {
      return std::unexpected(fmt::format("{}: {}", location, r.error()));
    }
  }
  return {};
}

// The order of the steps sets the precedence: machine defaults, then the file, then the
// environment.
std::expected<RunnerCapacity, std::string> RunnerCapacity::load(
    const std::filesystem::path& state_dir) {
  RunnerCapacity capacity = machine_defaults();
  auto text = read_text(state_dir / kRunnersFileName);
  if (!text) return std::unexpected(fmt::format("{}: {}", kRunnersFileName, text.error().text()));
  if (*text) {
    if (auto r = capacity.apply_file(**text); !r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& setting : kEnvSettings) {
    const std::string name(setting.variable);
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) continue;
    const std::string_view value(raw);
    // A variable that is blank or not valid UTF-8 counts as unset, so the value from the file or
    // the defaults stands.
    if (!valid_utf8(value) || vorn_base::trim_ascii_space(value).empty()) continue;
    if (auto r = capacity.set(setting.key, value); !r) {
      return std::unexpected(fmt::format("{}: {}", setting.variable, r.error()));
    }
  }
  return capacity;
}

std::string RunnerCapacity::describe() const {
  std::string cpu_text = "no CPU limit";
  if (cpus > 0.0) {
    // Three decimals are printed and then trimmed: 2.500 becomes "2.5" and 4.000 becomes "4". The
    // point stops the zero loop, so 10.000 ends as "10" and not "1".
    std::string n = fmt::format("{:.3f}", cpus);
    while (!n.empty() && n.back() == '0') n.pop_back();
    if (!n.empty() && n.back() == '.') n.pop_back();
    cpu_text = fmt::format("{} CPUs", n);
  }
  const std::string memory_text =
      memory ? fmt::format("{} bytes", *memory) : std::string("no memory limit");
  const std::string stall_text =
      stall_seconds ? fmt::format("{}s", stall_seconds->count()) : std::string("off");
  return fmt::format("{} runner slots x {}, {}; {} control slots; stall teardown {}; docker proxy {}",
                     slots, cpu_text, memory_text, control_slots, stall_text,
                     docker_proxy ? "on" : "off");
}

}  // namespace vorn_service
