#pragma once
// Request targets: the parsed form of what a request line names, and the
// percent-decoding of query components.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn_base/io_error.hpp"

namespace hosket_api::http_server::target {

using vorn_base::IoError;

inline constexpr std::string_view kDecodeError = "invalid UTF-8 percent-encoded target component";

// Decodes "%XX" escapes (either case) and, when `plus_is_space`, "+" as a
// space. A "%" without two hexadecimal digits after it, or a result that is
// not valid UTF-8, fails with invalid-data.
[[nodiscard]] std::expected<std::string, IoError> decode(std::string_view text, bool plus_is_space);

// A parsed request target: origin form ("/p?q"), absolute form
// ("http://host/p?q"), authority form ("host:443") or "*".
class Uri {
 public:
  // Parses a request-target; nothing when it is none of the four forms.
  static std::optional<Uri> parse(std::string_view text);

  // The scheme of the absolute form; empty for the other forms.
  std::string_view scheme() const { return scheme_; }
  // The host (and port) of the absolute and authority forms; else empty.
  std::string_view authority() const { return authority_; }
  // The path as sent: may be empty (authority form, or absolute form without a path).
  std::string_view path() const { return path_; }
  // The text after the first "?", possibly empty; nothing without "?".
  std::optional<std::string_view> query() const;
  // The target re-serialised: scheme and authority when present, the path
  // ("/" for an empty path of the absolute form), then "?" and the query.
  std::string to_string() const;

 private:
  std::string scheme_;
  std::string authority_;
  std::string path_;
  std::string query_;
  bool has_query_ = false;
};

// The query's pairs: pieces split at "&", empty pieces skipped, each split at
// its first "=", name and value decoded with "+" meaning space.
class QueryPairs {
 public:
  using Item = std::expected<std::pair<std::string, std::string>, IoError>;
  // The pairs of `query`, which must outlive them.
  explicit QueryPairs(std::string_view query) : rest_(query), done_(false) {}
  // No pairs at all.
  QueryPairs() : done_(true) {}

  // The next pair or the decoding error of its name (tried first) or value;
  // nothing once the query is used up. Iteration may go on after an error.
  std::optional<Item> next();

 private:
  std::string_view rest_;
  bool done_;
};

}  // namespace hosket_api::http_server::target
