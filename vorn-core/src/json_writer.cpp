#include "vorn_core/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "vorn_base/text.hpp"

namespace vorn_core::json {

namespace {

void append_integer(std::string& out, auto n) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, p);
}

// The bytes with a short escape, and the letter each is written with after
// the reverse solidus.
constexpr std::string_view kShortEscaped = "\"\\\b\f\n\r\t";
constexpr std::string_view kShortEscapes = "\"\\bfnrt";

// Decimal exponents written in plain notation.
constexpr int kPlainMinExponent = -5;
constexpr int kPlainMaxExponent = 16;

}  // namespace

void append_string(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  detail::append_string_from(out, s, detail::plain_prefix(s, invalid), invalid);
}

void detail::append_string_from(std::string& out, std::string_view s, std::size_t from, InvalidUtf8 invalid) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  out.append(s.data(), from);
  std::size_t i = from;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // One character, or one byte that starts none.
      const std::string_view one = vorn_base::first_chars(s.substr(i), 1);
      if (one.size() == 1) out += "\xEF\xBF\xBD";
      else out.append(one);
      i += one.size();
    } else if (const auto k = kShortEscaped.find(static_cast<char>(c)); k != std::string_view::npos) {
      out += '\\';
      out += kShortEscapes[k];
      ++i;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    }
    const std::size_t run = i + plain_prefix(s.substr(i), invalid);
    out.append(s.data() + i, run - i);
    i = run;
  }
  out += '"';
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Plain notation for everyday magnitudes (times, durations), the exponent
  // form only for very large or very small values; shortest digits either way.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view digits(buf, std::size_t(p - buf));
  int exponent = 0;
  if (auto e = digits.find('e'); e != std::string_view::npos)
    std::from_chars(digits.data() + e + (digits[e + 1] == '+' ? 2 : 1), digits.data() + digits.size(), exponent);
  if (d == 0 || (exponent >= kPlainMinExponent && exponent < kPlainMaxExponent)) {
    auto [q, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    (void)ec2;
    digits = std::string_view(buf, std::size_t(q - buf));
  }
  (void)ec;
  out += digits;
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void Writer::u64(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
}

void Writer::i64(std::int64_t n) {
  before_value();
  append_integer(out_, n);
}

void Writer::f64(double d) {
  before_value();
  append_double(out_, d);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::nullable(const std::optional<std::string>& s) {
  if (s) string(*s);
  else null();
}

void Writer::nullable(const std::optional<std::uint64_t>& n) {
  if (n) u64(*n);
  else null();
}

void Writer::nullable(const std::optional<std::int32_t>& n) {
  if (n) i64(*n);
  else null();
}

void Writer::nullable(const std::optional<double>& d) {
  if (d) f64(*d);
  else null();
}

void Writer::nullable(const std::optional<bool>& b) {
  if (b) boolean(*b);
  else null();
}

void Writer::generic(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      null();
      break;
    case nlohmann::json::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      u64(v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      i64(v.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      f64(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& item : v) generic(item);
      end_array();
      break;
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        generic(it.value());
      }
      end_object();
      break;
  }
}

std::string dump_sorted(const nlohmann::json& v) {
  Writer w;
  w.generic(v);
  return w.take();
}

}  // namespace vorn_core::json
