/*
 * Checks the text of single option values and stores the accepted ones. The plain checks build on
 * each other: a name or a relative path must first pass as request text, which in turn must be
 * UTF-8. The set-once functions each hand a check to one shared template that also refuses
 * repeated and absent values, so a caller has just one bool to test.
 */
#include "args.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "vorn_base/text.hpp"
#include "vorn_base/utf8.hpp"

namespace vorn_native::args {

bool is_utf8(std::string_view s) { return vorn_base::is_utf8(s); }

std::optional<std::uint64_t> parse_u64(std::string_view value) { return vorn_base::parse_decimal_u64(value); }

std::optional<std::size_t> parse_usize(std::string_view value) {
  // Holds the build to a 64-bit size_t, so the parsed value converts without loss.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  return parse_u64(value);
}

std::optional<std::string> parse_setup_request_text(std::string_view value) {
  if (value.empty() || value.size() > kMaxRequestTextBytes || !is_utf8(value) ||
      value.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(value);
}

// Walks the text against a decimal grammar and hands it to strtod only if the whole of it fits.
// For "-1.5e3" the sign is skipped, two digits are counted, the exponent has one, and the result
// is -1500; "0x10" stops at the x and is refused.
std::optional<double> parse_number(std::string_view value) {
  if (!is_utf8(value) || value.empty()) return std::nullopt;
  // strtod would also take hexadecimal forms and leading blanks; the number
  // syntax here is decimal only.
  std::size_t i = 0;
  if (value[i] == '+' || value[i] == '-') ++i;
  std::string_view rest = value.substr(i);
  // Folds only `a`; `b` has to be given in lower case.
  const auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
    return true;
  };
  if (lower_eq(rest, "inf") || lower_eq(rest, "infinity")) {
    return value[0] == '-' ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
  }
  if (lower_eq(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t digits = 0;
  std::size_t k = 0;
  while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k, ++digits;
  if (k < rest.size() && rest[k] == '.') {
    ++k;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k, ++digits;
  }
  // Lets ".5" and "5." through, but not "." or "e3", which have no digit before the exponent.
  if (digits == 0) return std::nullopt;
  if (k < rest.size() && (rest[k] == 'e' || rest[k] == 'E')) {
    ++k;
    if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
    std::size_t exp_digits = 0;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (k != rest.size()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. A value that is too large,
  // such as "1e999", comes back as infinity and is left to the caller.
  const std::string text(value);
  return std::strtod(text.c_str(), nullptr);
}

bool is_relative_path(std::string_view value) {
  // The request-text check runs first and refuses an empty value, so front() has a character to
  // read.
  if (!parse_setup_request_text(value) || value.front() == '/' ||
      value.find('\\') != std::string_view::npos)
    return false;
  return vorn_base::plain_path_components(value);
}

bool is_name(std::string_view value) {
  if (!parse_setup_request_text(value) || value.size() > kMaxNameBytes) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(value.front())) return false;
  for (char c : value)
    if (!alnum(c) && c != '-' && c != '_') return false;
  return true;
}

namespace {

template <class T, class Check>
bool set_once(std::optional<T>& slot, const std::optional<std::string_view>& value, Check check) {
  if (slot.has_value() || !value.has_value()) return false;
  std::optional<T> checked = check(*value);
  if (!checked) return false;
  slot = std::move(checked);
  return true;
}

}  // namespace

bool set_once_text(std::optional<std::string>& slot, const std::optional<std::string_view>& value) {
  return set_once(slot, value, [](std::string_view v) -> std::optional<std::string> {
    if (!is_utf8(v)) return std::nullopt;
    return std::string(v);
  });
}

bool set_once_number(std::optional<double>& slot, const std::optional<std::string_view>& value) {
  return set_once(slot, value, [](std::string_view v) -> std::optional<double> {
    auto n = parse_number(v);
    // parse_number() accepts "inf" and "nan", so they are turned away here; a filled slot
    // therefore holds a finite number that is not below zero.
    if (!n || !std::isfinite(*n) || *n < 0) return std::nullopt;
    return n;
  });
}

bool set_once_relative_path(std::optional<std::string>& slot,
                            const std::optional<std::string_view>& value) {
  return set_once(slot, value, [](std::string_view v) -> std::optional<std::string> {
    if (!is_relative_path(v)) return std::nullopt;
    return std::string(v);
  });
}

bool set_once_name(std::optional<std::string>& slot, const std::optional<std::string_view>& value) {
  return set_once(slot, value, [](std::string_view v) -> std::optional<std::string> {
    if (!is_name(v)) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace vorn_native::args
