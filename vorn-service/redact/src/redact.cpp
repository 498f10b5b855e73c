#include "vorn_native/redact.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn_native {

namespace {

// The byte length of the Unicode white-space character that starts at `at`,
// or 0 when the character there is not white space.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && at + 1 < s.size() && (b(at + 1) == 0x85 || b(at + 1) == 0xa0)) return 2;
  if (at + 2 >= s.size()) return 0;
  const unsigned char c1 = b(at + 1), c2 = b(at + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
  if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) {
    return c2 >= 0x80 ? 3 : 0;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Where the URL authority that starts at `from` ends.
std::size_t authority_end(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '/' || s[i] == '?' || white_space_at(s, i) != 0) return i;
  }
  return s.size();
}

// Where the value that starts at `from` ends.
std::size_t value_end(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '&' || s[i] == '"' || s[i] == '\'' || white_space_at(s, i) != 0) return i;
  }
  return s.size();
}

std::string redact_userinfo(std::string_view text, std::string_view scheme) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = text.find(scheme, pos);
    if (found == std::string_view::npos) break;
    const std::size_t start = found + scheme.size();
    const std::size_t end = authority_end(text, start);
    const std::size_t at = text.substr(start, end - start).find('@');
    if (at == std::string_view::npos) {
      pos = end;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out.append(kRedactedUserinfo);
    copied = pos = start + at + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// One pass for one needle: the text is lower-cased once and searched by
// offset, so a pass costs time linear in the text however many values match.
std::string redact_values(std::string_view text, std::string_view needle) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = lower.find(needle, pos);
    if (found == std::string::npos) break;
    const std::size_t start = found + needle.size();
    const std::size_t end = value_end(text, start);
    out.append(text.substr(copied, start - copied));
    out.append(kRedactedValue);
    copied = pos = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_diagnostic(std::string_view text) {
  std::string work = redact_userinfo(text, "https://");
  work = redact_userinfo(work, "http://");
  static constexpr std::array<std::string_view, 7> kKeys = {"token=",  "access_token=", "password=",     "secret=",
                                                            "api_key=", "apikey=",       "authorization="};
  for (std::string_view needle : kKeys) work = redact_values(work, needle);
  return redact_values(work, "bearer ");
}

}  // namespace vorn_native
