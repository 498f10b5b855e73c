/*
 * Decides from the text alone whether a setup config locator is an https URL or a local path, and
 * refuses other schemes. Length and characters are checked first, then the `://` form, then drive
 * paths, then a bare `scheme:` prefix; whatever remains is a local path. The drive test must
 * precede the prefix test, or `C:/x` would be refused as a scheme named `C`.
 */
#include <fmt/format.h>

#include "vorn_core/quoted.hpp"
#include "vorn_core/setup.hpp"

namespace vorn_core::setup {

namespace {
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::expected<SetupConfigLocator, SetupError> parse_setup_config_locator(std::string_view text) {
  bool clean = !text.empty() && text.size() <= kMaxLocatorBytes;
  for (char ch : text) {
    // Without the unsigned cast, bytes of UTF-8 text could be negative and fail the test as
    // control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7F) clean = false;
  }
  if (!clean)
    return std::unexpected(
        SetupError{"setup config locator is empty, oversized, or contains whitespace/control characters"});

  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const auto scheme = text.substr(0, sep);
    if (scheme != "https")
      return std::unexpected(SetupError{
          fmt::format("unsupported remote setup config scheme {}; only https is allowed", quoted_text(scheme))});
    const auto rest = text.substr(sep + 3);
    // The host part ends at the first `/`, `?` or `#`, so an `@` later in the path is allowed.
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        text.find('#') != std::string_view::npos)
      return std::unexpected(
          SetupError{"HTTPS setup config URL needs a host and must not contain credentials or a fragment"});
    return HttpsLocator{std::string(text)};
  }
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\'))
    return LocalLocator{std::string(text)};
  // `ssh:x` is refused, while `./a:b` stays local because no scheme starts with a dot. Requiring
  // `colon > 0` makes `prefix[0]` valid.
  if (const auto colon = text.find(':'); colon != std::string_view::npos && colon > 0) {
    const auto prefix = text.substr(0, colon);
    const char first = prefix[0];
    bool scheme = is_ascii_letter(first) || is_ascii_digit(first) || first == '+' || first == '-';
    for (char c : prefix.substr(1))
      if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) scheme = false;
    if (scheme)
      return std::unexpected(SetupError{"unsupported remote setup config scheme; only https is allowed"});
  }
  return LocalLocator{std::string(text)};
}

}  // namespace vorn_core::setup
