// Owner-private directories of the runner ledger under the shared temporary
// directory, and the per-job Docker proxy directory and socket names.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "runners_internal.hpp"
#include "vorn_service/runners.hpp"

namespace vorn_service::runners {

namespace fs = std::filesystem;
using hosket_api::platform::fs::File;

namespace detail {

namespace {

// Creates and checks directories that only the current user may enter, and derives the paths of
// the per-job proxy sockets inside them. The checks meet in open_private_dir, which works on an
// open descriptor and either repairs or refuses a wrong mode, depending on the policy. proxy_dir
// picks the place, ensure_proxy_dir has to prepare it with the same tmp_base before a socket is
// bound there, and proxy_socket only builds a name.
IoError refusal(const fs::path& shown, std::string_view found) {
  return IoError::custom(IoErrorKind::PermissionDenied,
                         fmt::format("refusing {}: it must be a directory of user {} with mode 0700, not {}",
                                     shown.string(), ::geteuid(), found));
}

}  // namespace

// path may be relative to dirfd, so shown_in gives the full path for error texts; it has no effect
// on what is opened.
std::expected<File, IoError> open_private_dir(int dirfd, const fs::path& path, DirPolicy policy,
                                              const fs::path& shown_in) {
  const fs::path& shown = shown_in.empty() ? path : shown_in;
  bool created = false;
  // Creating first and accepting EEXIST leaves no gap between a test for existence and the
  // creation.
  if (::mkdirat(dirfd, path.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno));
  }
  int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved because the fstatat below may overwrite errno.
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      // Serves only the wording of the refusal; the open has already failed.
      bool link = ::fstatat(dirfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return std::unexpected(refusal(shown, link ? "a symbolic link" : "something that is not a directory"));
    }
    return std::unexpected(IoError::from_errno(err));
  }
  File dir(fd);
  struct stat st {};
  // Owner and mode are read from the open descriptor, so they describe the directory that is
  // returned even if the path is replaced meanwhile.
  if (::fstat(dir.fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refusal(shown, "something that is not a directory"));
  if (st.st_uid != ::geteuid()) return std::unexpected(refusal(shown, fmt::format("a directory of user {}", st.st_uid)));
  // The mask keeps the setuid, setgid and sticky bits, so 02700 does not count as 0700.
  mode_t mode = st.st_mode & 07777;
  if (mode != 0700) {
    // A directory made just now may still differ from 0700, through the umask or a setgid bit
    // inherited from its parent, so it is corrected even under Strict.
    if (policy == DirPolicy::Strict && !created)
      return std::unexpected(refusal(shown, fmt::format("a directory of mode {:04o}", static_cast<unsigned>(mode))));
    if (::fchmod(dir.fd(), 0700) != 0) return std::unexpected(IoError::from_errno(errno));
  }
  return dir;
}

// Compares whole path parts, so /tmp/a lies within /tmp but /tmpa does not. A path lies within
// itself, an empty base contains every path, and links are not resolved.
bool path_within(const fs::path& path, const fs::path& base) {
  auto p = path.lexically_normal();
  auto b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator of the base
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

}  // namespace detail

fs::path default_private_base() { return hosket_api::platform::fs::account_cache_dir(); }

fs::path user_tmp_dir(const fs::path& tmp_base) { return tmp_base / fmt::format("vorn-{}", ::geteuid()); }

std::expected<File, IoError> open_user_tmp_dir(const fs::path& tmp_base) {
  // A relative base would depend on the working directory, so it is refused like an empty one.
  if (tmp_base.empty() || !tmp_base.is_absolute())
    return std::unexpected(IoError::custom(IoErrorKind::NotFound,
                                           "no private directory for vorn: the user's account names no home directory"));
  // A fresh home has no cache folder yet.
  if (::mkdir(tmp_base.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  fs::path dir = user_tmp_dir(tmp_base);
  return detail::open_private_dir(AT_FDCWD, dir, detail::DirPolicy::Strict);
}

fs::path proxy_dir(const fs::path& state_dir, const fs::path& tmp_base) {
  fs::path inside = state_dir / "dp";
  // A socket address has a small fixed size, so a state directory with a long path cannot hold the
  // sockets. The fallback adds the state identity, which keeps the daemons of different state
  // directories apart.
  if (inside.native().size() + kProxySocketNameBudget < kProxySocketAddressLimit) return inside;
  return user_tmp_dir(tmp_base) / ("dp-" + state_identity(state_dir));
}

std::expected<void, IoError> ensure_proxy_dir(const fs::path& dir, const fs::path& tmp_base) {
  fs::path parent = dir.parent_path();
  if (parent == user_tmp_dir(tmp_base)) {
    // The fallback: the per-user directory, which is refused unless it is
    // this user's own.
    auto user = open_user_tmp_dir(tmp_base);
    if (!user) return std::unexpected(user.error());
    // Opened by its last name relative to the checked user directory, with the full path passed
    // for messages only.
    auto own = detail::open_private_dir(user->fd(), dir.filename(), detail::DirPolicy::Strict, dir);
    if (!own) return std::unexpected(own.error());
    return {};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  // Under a shared temporary base the parent is made private too, since write access to it would
  // let others replace the directory inside. This changes the mode of the state directory itself
  // to 0700. The test for an empty tmp_base is needed because path_within accepts any path for an
  // empty base.
  if (!parent.empty() &&
      (detail::path_within(parent, kSharedTmpBase) || (!tmp_base.empty() && detail::path_within(parent, tmp_base)))) {
    auto p = detail::open_private_dir(AT_FDCWD, parent, detail::DirPolicy::Tighten);
    if (!p) return std::unexpected(p.error());
  }
  auto own = detail::open_private_dir(AT_FDCWD, dir, detail::DirPolicy::Tighten);
  if (!own) return std::unexpected(own.error());
  return {};
}

std::optional<fs::path> Runners::proxy_socket(std::uint64_t job_id) const {
  if (!proxy_dir_) return std::nullopt;
  // Mixes clock, job and process id so that a new socket is unlikely to meet a leftover one. Of
  // the shifted job id only the low eight bits survive the 48-bit mask below, but the name also
  // has the full id.
  std::uint64_t t = wall_clock_ms() ^ (job_id << 40) ^ static_cast<std::uint64_t>(::getpid());
  std::string stamp = fmt::format("{:012x}", t & 0xFFFF'FFFF'FFFFull);
  // At most 39 characters: j, up to 20 digits, a hyphen, 12 hex digits and .sock.
  // kProxySocketNameBudget in proxy_dir has to cover any longer form.
  return *proxy_dir_ / fmt::format("j{}-{}.sock", job_id, stamp);
}

}  // namespace vorn_service::runners
