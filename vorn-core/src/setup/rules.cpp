// Path, image and name rules of setup documents, shared with the Compose
// translation.

#include "vorn_core/setup.hpp"

namespace vorn_core::setup {

namespace {

// An empty segment stands for a doubled or trailing slash, so `a//b` and `a/` fail just as
// `a/../b` does. A `.` segment passes, which is why parse_files removes dots before it compares
// paths.
bool has_bad_segment(std::string_view rest) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = rest.find('/', start);
    const auto seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_safe_relative_path(std::string_view v) {
  if (v.empty() || v.size() > kMaxPathBytes) return false;
  if (v.find('\0') != std::string_view::npos || v.find('\\') != std::string_view::npos) return false;
  if (v.front() == '/') return false;
  // `C:/x` doesn't start with a slash, yet it is absolute on Windows.
  if (v.size() >= 3 && is_ascii_letter(v[0]) && v[1] == ':' && (v[2] == '/' || v[2] == '\\')) return false;
  return !has_bad_segment(v);
}

bool is_container_path(std::string_view v) {
  if (v.empty() || v.size() > kMaxPathBytes) return false;
  if (v.find('\0') != std::string_view::npos || v.find('\\') != std::string_view::npos) return false;
  if (v.front() != '/') return false;
  // The root needs its own case: without its slash it is one empty segment, which has_bad_segment
  // refuses.
  if (v == "/") return true;
  return !has_bad_segment(v.substr(1));
}

// A comma would start a new option, an equals sign splits key from value, and a quote opens a
// quoted field. Non-ASCII bytes pass.
bool is_mount_option_safe(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == ',' || c == '=' || c == '"') return false;
  }
  return true;
}

// The tests run in a fixed order, and a reference that breaks several rules reports the first.
std::optional<ImageFault> check_pinned_image(std::string_view ref) {
  if (ref.size() > kMaxImageBytes) return ImageFault::TooLong;
  for (char ch : ref) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return ImageFault::WhitespaceOrControl;
  }
  // A reference is a positional docker argument: a leading "-" would be read
  // as an option.
  if (!ref.empty() && ref.front() == '-') return ImageFault::LeadingDash;
  constexpr std::string_view kMarker = "@sha256:";
  const auto at = ref.rfind(kMarker);
  if (at == std::string_view::npos || at == 0) return ImageFault::NotPinned;
  const auto name = ref.substr(0, at);
  // `at` marks the last marker, so an earlier digest would still be in `name`; the `@` gives it
  // away. A tag, as in `repo:1@sha256:...`, is allowed.
  if (name.find('@') != std::string_view::npos) return ImageFault::NotPinned;
  const auto hex = ref.substr(at + kMarker.size());
  if (hex.size() != 64) return ImageFault::NotPinned;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return ImageFault::NotPinned;
  return std::nullopt;
}

bool is_environment_name(std::string_view name) {
  if (name.empty()) return false;
  if (!(name[0] == '_' || is_ascii_letter(name[0]))) return false;
  for (char c : name.substr(1))
    if (!(c == '_' || is_ascii_letter(c) || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace vorn_core::setup
