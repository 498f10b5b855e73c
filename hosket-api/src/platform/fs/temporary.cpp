/*
 * Creates private temporary directories with random names and deletes each one with its contents
 * when the owning object goes away. A prefix is validated first, then random names are tried until
 * mkdir accepts one. The stored path doubles as the ownership mark: when it is empty, there is
 * nothing to remove, and moves rely on that.
 */
#include "hosket_api/platform/fs/temporary.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "vorn_base/random_name.hpp"

namespace hosket_api::platform::fs::temporary {

namespace {

// Fresh names drawn before a run of clashes is reported as already-exists.
constexpr int kMaxNameAttempts = 64;

// Decodes one UTF-8 sequence at `i`; nullopt for an invalid one.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte sets how many continuation bytes follow and the smallest value that length may
  // encode. C3 A9 starts with 3, and (3 << 6) | 0x29 gives 0xE9.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The caller guarantees i < s.size(), so this subtraction cannot wrap.
  if (s.size() - i - 1 < extra) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF would decode to 0x2F, a slash, but 0x2F is below
  // 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += extra + 1;
  return cp;
}


}  // namespace

// An empty prefix is valid; the name is then the random part alone.
bool valid_temporary_prefix(std::string_view prefix) {
  if (prefix.size() > kMaxPrefixLen || prefix == "." || prefix == "..") return false;
  std::size_t i = 0;
  while (i < prefix.size()) {
    auto cp = next_code_point(prefix, i);
    if (!cp) return false;
    // Refuses both control ranges and DEL, 0x7F.
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return false;
    switch (*cp) {
      case U'\\': case U'/': case U'<': case U'>': case U':': case U'"': case U'|': case U'?': case U'*':
        return false;
      default: break;
    }
  }
  return true;
}

std::expected<TemporaryDirectory, IoError> TemporaryDirectory::in_directory(const std::filesystem::path& directory,
                                                                            std::string_view prefix) {
  if (!valid_temporary_prefix(prefix))
    return std::unexpected(IoError::custom(vorn_base::IoErrorKind::InvalidInput, "invalid temporary-directory prefix"));
  IoError last = IoError::from_errno(EEXIST);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto random = vorn_base::random_alphanumeric(kRandomNameLen);
    if (!random) return std::unexpected(IoError::from_errno(random.error()));
    std::string name = std::string(prefix) + *random;
    std::filesystem::path path = directory / name;
    // mkdir is itself the test for a free name, so no other process can slip in between a check
    // and the creation.
    if (::mkdir(path.c_str(), 0700) == 0) return TemporaryDirectory(std::move(path));
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  return std::unexpected(std::move(last));
}

std::expected<TemporaryDirectory, IoError> TemporaryDirectory::create() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return in_directory(dir, "hosket-");
}

TemporaryDirectory::~TemporaryDirectory() { remove(); }

// A moved-from path has an unspecified value; clearing it keeps the old object from deleting the
// directory that now belongs to the new one.
TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
  if (this != &other) {
    // The directory owned so far must go before its path is overwritten, or nothing would remove
    // it later.
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

// Failures are dropped because the destructor has no way to report them, and the path is cleared
// either way, so removal is tried once.
void TemporaryDirectory::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // remove_all does not follow symbolic links inside the tree.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace hosket_api::platform::fs::temporary
