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

// What follows one match: the text up to `end` is replaced by the mark, or,
// when `replace` is false, left as it is with the search going on at `end`.
struct Span {
  std::size_t end;
  bool replace;
};

// Copies `text`, and after each match of `needle` in `haystack` (the text
// itself or a same-length copy of it) puts `mark` over the span `span_at`
// gives for the offset just past the match. The search goes on past each
// span, so a pass costs time linear in the text however many spans match.
template <class SpanAt>
std::string replace_after(std::string_view text, std::string_view haystack, std::string_view needle,
                          std::string_view mark, SpanAt span_at) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = haystack.find(needle, pos);
    if (found == std::string_view::npos) break;
    const std::size_t start = found + needle.size();
    const Span span = span_at(start);
    if (!span.replace) {
      pos = span.end;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out.append(mark);
    copied = pos = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

// The user information of every URL of `scheme`: its authority up to and
// with the first "@", when the authority has one.
std::string redact_userinfo(std::string_view text, std::string_view scheme) {
  return replace_after(text, text, scheme, kRedactedUserinfo, [&](std::size_t start) {
    const std::size_t end = authority_end(text, start);
    const std::size_t at = text.substr(start, end - start).find('@');
    return at == std::string_view::npos ? Span{end, false} : Span{start + at + 1, true};
  });
}

// The value after every match of `needle`, found without regard to case:
// the text is lower-cased once and searched by offset.
std::string redact_values(std::string_view text, std::string_view needle) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return replace_after(text, lower, needle, kRedactedValue,
                       [&](std::size_t start) { return Span{value_end(text, start), true}; });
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
