#pragma once
// The shortest decimal digits of a finite double that read back to the same
// value, and the two ways the documents write them.

#include <charconv>
#include <cstdlib>
#include <string>

namespace vorn_core::detail {

struct ShortestDecimal {
  bool negative = false;
  std::string digits;  // no leading zeros, at least one digit ("0" for zero)
  int exponent = 0;    // value = d.ddd x 10^exponent
};

inline ShortestDecimal shortest_decimal(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, res.ptr);
  ShortestDecimal out;
  std::size_t i = 0;
  if (text[i] == '-') {
    out.negative = true;
    ++i;
  }
  const auto e = text.find('e');
  for (std::size_t k = i; k < e; ++k)
    if (text[k] != '.') out.digits.push_back(text[k]);
  out.exponent = std::atoi(text.c_str() + e + 1);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Plain notation; with `point` at least one digit after a decimal point,
// without it no point for whole numbers (1.0 gives "1").
inline std::string plain_decimal(const ShortestDecimal& d, bool point) {
  std::string out = d.negative ? "-" : "";
  if (d.exponent >= 0) {
    const std::size_t whole = static_cast<std::size_t>(d.exponent) + 1;
    if (d.digits.size() <= whole) {
      out += d.digits;
      out.append(whole - d.digits.size(), '0');
      if (point) out += ".0";
    } else {
      out += d.digits.substr(0, whole);
      out += ".";
      out += d.digits.substr(whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

inline std::string exponent_decimal(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += ".";
    out += d.digits.substr(1);
  }
  out += "e" + std::to_string(d.exponent);
  return out;
}

}  // namespace vorn_core::detail
