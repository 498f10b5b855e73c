/*
 * Splits an HTTP request target into scheme, authority, path and query, and turns query text into
 * name and value pairs. Parsing keeps each part as raw, still-escaped text; decoding happens
 * later, when a caller uses decode or pulls pairs from QueryPairs. Malformed input comes back as
 * an empty optional from the parser and as an InvalidData error from the decoder.
 */
#include "hosket_api/http_server/target.hpp"

#include <cctype>
#include <cstdint>

#include "vorn_base/utf8.hpp"

namespace hosket_api::http_server::target {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) { return vorn_base::is_utf8(s); }

IoError decode_error() { return IoError::custom(vorn_base::IoErrorKind::InvalidData, std::string(kDecodeError)); }

}  // namespace

// Undoes percent escapes byte by byte. UTF-8 is checked only on the finished string, because one
// character may be spread over several escapes, such as %C3%A9.
std::expected<std::string, IoError> decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%4" the index i + 2 is 2, equal to the size, so
      // it is refused.
      if (i + 2 >= text.size()) return std::unexpected(decode_error());
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(decode_error());
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!is_utf8(out)) return std::unexpected(decode_error());
  return out;
}

std::optional<Uri> Uri::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The unsigned cast keeps bytes from 0x80 up out of this range test, so non-ASCII text passes.
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  Uri uri;
  std::string_view rest = text;
  if (text == "*") {
    uri.path_ = "*";
    return uri;
  }
  if (text.front() != '/') {
    auto sep = text.find("://");
    // A target starting with "://" has no scheme; it drops to the authority branch, where its
    // slashes get it refused.
    if (sep != std::string_view::npos && sep > 0) {
      uri.scheme_ = std::string(text.substr(0, sep));
      for (char c : uri.scheme_)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
      rest = text.substr(sep + 3);
      auto end = rest.find_first_of("/?#");
      uri.authority_ = std::string(rest.substr(0, end));
      if (uri.authority_.empty()) return std::nullopt;
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    } else {
      // Authority form (CONNECT host:port): no path, no query.
      if (text.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
      uri.authority_ = std::string(text);
      return uri;
    }
  }
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    uri.path_ = std::string(rest);
  } else {
    uri.path_ = std::string(rest.substr(0, q));
    uri.query_ = std::string(rest.substr(q + 1));
    // Separates "/a?", whose query is present but empty, from "/a", which has none.
    uri.has_query_ = true;
  }
  return uri;
}

std::optional<std::string_view> Uri::query() const {
  if (!has_query_) return std::nullopt;
  return std::string_view(query_);
}

std::string Uri::to_string() const {
  std::string out;
  if (!scheme_.empty()) {
    out = scheme_ + "://" + authority_;
    out += path_.empty() ? "/" : path_;
  } else if (!authority_.empty()) {
    return authority_;
  } else {
    out = path_;
  }
  if (has_query_) {
    out += '?';
    out += query_;
  }
  return out;
}

// Splits on the raw separators before decoding, so an escaped %26 or %3D stays part of a name or
// value. A piece that fails to decode is already consumed, and the next call goes on after it.
std::optional<QueryPairs::Item> QueryPairs::next() {
  while (!done_) {
    std::string_view piece;
    auto amp = rest_.find('&');
    if (amp == std::string_view::npos) {
      piece = rest_;
      done_ = true;
    } else {
      piece = rest_.substr(0, amp);
      rest_ = rest_.substr(amp + 1);
    }
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    auto n = decode(name, true);
    if (!n) return Item(std::unexpect, n.error());
    auto v = decode(value, true);
    if (!v) return Item(std::unexpect, v.error());
    return Item(std::in_place, std::move(*n), std::move(*v));
  }
  return std::nullopt;
}

}  // namespace hosket_api::http_server::target
