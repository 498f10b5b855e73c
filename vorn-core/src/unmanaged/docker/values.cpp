/*
 * Turns the texts Docker prints for sizes, times and labels into byte counts, seconds since 1970
 * and label maps. The functions share no state; the size, offset and time parsers answer nullopt
 * for text they cannot read, while the label list has no failing case. An RFC 3339 time is
 * rewritten as date, clock and offset with spaces between them and handed to the Docker timestamp
 * reader, so both forms meet the same range checks.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_base/text.hpp"
#include "vorn_core/unmanaged/docker.hpp"

namespace vorn_core::unmanaged::docker {
namespace {

// A decimal that fits a signed 64-bit number, an optional leading "+".
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // std::from_chars takes a minus but no plus, so the plus is removed by hand. The second check
  // keeps "+-5" from being read as -5.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept, so "a,,b" gives three and an empty text gives one. The checks for exactly
// three date or clock pieces rely on this.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find(sep);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Docker's texts are read as they always were here: a lead byte with its
// continuation bytes is decoded as it stands.
std::string_view trim_unicode_space(std::string_view text) {
  return vorn_base::trim_white_space(text, vorn_base::Utf8Reading::lenient);
}

// Reads a number and an optional unit, so "1.5kB" gives 1500 and "1.5KiB" gives 1536. Trailing
// stars are dropped, and "N/A" in either case of its letters is no size.
std::optional<ByteCount> parse_docker_size(std::string_view text) {
  text = trim_unicode_space(text);
  while (!text.empty() && text.back() == '*') text.remove_suffix(1);
  text = trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  if (text.size() == 3 && (text[0] == 'n' || text[0] == 'N') && text[1] == '/' && (text[2] == 'a' || text[2] == 'A'))
    return std::nullopt;
  std::size_t n = 0;
  std::size_t dots = 0;
  bool digit = false;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) {
    if (text[n] == '.') ++dots;
    else digit = true;
    ++n;
  }
  // "1.2.3" and "." are refused. An exponent is not part of the number, so "1e3B" stops at the e
  // and later fails on the unknown unit "e3B".
  if (n == 0 || dots > 1 || !digit) return std::nullopt;
  std::string number(text.substr(0, n));
  if (number.front() == '.') number.insert(number.begin(), '0');
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;

  struct Unit {
    std::string_view name;
    double multiplier;
  };
  // Names match by exact case, so "kB" is found but "KB" is refused. A missing unit means bytes.
  static constexpr Unit kUnits[] = {
      {"", 1.0},           {"B", 1.0},          {"kB", 1e3},         {"MB", 1e6},
      {"GB", 1e9},         {"TB", 1e12},        {"PB", 1e15},        {"KiB", 1024.0},
      {"MiB", 1048576.0},  {"GiB", 1073741824.0}, {"TiB", 1099511627776.0}, {"PiB", 1125899906842624.0},
  };
  std::string_view unit = trim_unicode_space(text.substr(n));
  const Unit* found = nullptr;
  for (const Unit& u : kUnits)
    if (u.name == unit) found = &u;
  if (found == nullptr) return std::nullopt;

  const double product = value * found->multiplier;
  const double limit = std::ldexp(1.0, 127);
  if (!std::isfinite(product) || product > limit) return std::nullopt;
  const double rounded = std::round(product);  // halves away from zero
  // A double outside the target's range must not be cast, as that is undefined. A product above 2
  // to the 127th was refused just before, and one exactly at it becomes the largest ByteCount.
  if (rounded >= limit) return std::numeric_limits<ByteCount>::max();
  return static_cast<ByteCount>(rounded);
}

// "+02:00" and "+0200" both give 7200, and "-0530" gives -(5 * 3600 + 30 * 60) = -19800. The sign
// is required.
std::optional<std::int64_t> parse_offset(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t sign = 0;
  if (text[0] == '+') sign = 1;
  else if (text[0] == '-') sign = -1;
  else return std::nullopt;
  std::string digits;
  for (char c : text.substr(1))
    if (c != ':') digits.push_back(c);
  if (digits.size() != 4 || !all_digits(digits)) return std::nullopt;
  const std::int64_t hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  const std::int64_t minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  if (hours >= 24 || minutes >= 60) return std::nullopt;
  return sign * (hours * 3600 + minutes * 60);
}

// Days from 1970-01-01 to a civil date, with the year counted from March so that the leap day
// falls last. For 1970-01-01 the year becomes 1969, era 4 and year_of_era 369; day_of_era is
// 134685 + 92 - 3 + 306 + 1 = 135081, and 584388 + 135081 - 719469 = 0.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (month < 3) year -= 1;
  // Subtracting 399 makes the division round down for negative years, which keeps year_of_era in
  // 0..399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t month_days = (153 * ((month + 9) % 12) + 2) / 5;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + month_days + day;
  return era * 146097 + day_of_era - 719469;
}

// Expects a date, a clock and an offset, as in "2024-01-02 03:04:05 +0000 UTC". Words after the
// offset are ignored.
std::optional<double> parse_docker_timestamp(std::string_view text) {
  text = trim_unicode_space(text);
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, space);
  std::string_view rest = trim_unicode_space(text.substr(space + 1));
  auto space2 = rest.find(' ');
  if (space2 == std::string_view::npos) return std::nullopt;
  std::string_view time = rest.substr(0, space2);
  std::string_view zone = rest.substr(space2 + 1);

  auto date_pieces = split_all(date, '-');
  if (date_pieces.size() != 3) return std::nullopt;
  auto year = parse_i64(date_pieces[0]);
  auto month = parse_i64(date_pieces[1]);
  auto day = parse_i64(date_pieces[2]);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  std::string_view clock = time;
  std::optional<std::string_view> fraction;
  if (auto dot = time.find('.'); dot != std::string_view::npos) {
    clock = time.substr(0, dot);
    fraction = time.substr(dot + 1);
  }
  auto clock_pieces = split_all(clock, ':');
  if (clock_pieces.size() != 3) return std::nullopt;
  auto hours = parse_i64(clock_pieces[0]);
  auto minutes = parse_i64(clock_pieces[1]);
  auto seconds = parse_i64(clock_pieces[2]);
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!hours || !minutes || !seconds || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59 || *seconds < 0 ||
      *seconds > 60)
    return std::nullopt;

  double fraction_value = 0.0;
  if (fraction) {
    if (fraction->empty() || !all_digits(*fraction)) return std::nullopt;
    // At most nine digits are counted, so whole stays below 1,000,000,000 and cannot overflow;
    // ".25" gives 25 / 100.
    std::string_view counted = fraction->substr(0, 9);
    std::int64_t whole = 0;
    for (char c : counted) whole = whole * 10 + (c - '0');
    fraction_value = static_cast<double>(whole) / std::pow(10.0, static_cast<double>(counted.size()));
  }

  zone = trim_unicode_space(zone);
  zone = zone.substr(0, zone.find(' '));
  auto offset = parse_offset(zone);
  if (!offset) return std::nullopt;

  const std::int64_t clock_seconds = *hours * 3600 + *minutes * 60 + *seconds;
  // Years far beyond any real date would overflow the day arithmetic; such a
  // text has no meaningful point in time.
  constexpr std::int64_t kYearBound = 1'000'000'000'000;
  if (*year > kYearBound || *year < -kYearBound) return std::nullopt;
  const double days = static_cast<double>(days_from_civil(*year, *month, *day));
  // The offset is taken off to reach UTC: 12:00 at +0200 is 10:00.
  const double result =
      fraction_value + (static_cast<double>(clock_seconds) + days * 86400.0) - static_cast<double>(*offset);
  if (!std::isfinite(result)) return std::nullopt;
  return result;
}

// "2024-01-02T03:04:05Z" becomes "2024-01-02 03:04:05 +0000". A text without a T right after ten
// characters goes to the Docker reader as it is.
std::optional<double> parse_rfc3339_timestamp(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.size() < 11 || text[10] != 'T') return parse_docker_timestamp(text);
  std::string_view date = text.substr(0, 10);
  std::string_view rest = text.substr(11);
  if (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) {
    std::string rebuilt = std::string(date) + " " + std::string(rest.substr(0, rest.size() - 1)) + " +0000";
    return parse_docker_timestamp(rebuilt);
  }
  // The date is already cut off, so its hyphens cannot be mistaken for the sign of the offset.
  auto sign = rest.find_last_of("+-");
  if (sign == std::string_view::npos) return std::nullopt;
  std::string rebuilt =
      std::string(date) + " " + std::string(rest.substr(0, sign)) + " " + std::string(rest.substr(sign));
  return parse_docker_timestamp(rebuilt);
}

// "a=1, b,a=2" gives a as "2" and b as an empty string: a later equal name replaces the earlier
// one. A comma starts a new piece even inside a value.
LabelMap parse_label_list(std::string_view text) {
  LabelMap labels;
  for (std::string_view piece : split_all(text, ',')) {
    piece = trim_unicode_space(piece);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      labels.insert_or_assign(std::string(piece), std::string());
    } else {
      // The first equals sign splits the piece, so "k=x=y" keeps "x=y" as the value. White space
      // right after the sign stays in the value.
      labels.insert_or_assign(std::string(trim_unicode_space(piece.substr(0, eq))), std::string(piece.substr(eq + 1)));
    }
  }
  return labels;
}

}  // namespace vorn_core::unmanaged::docker
