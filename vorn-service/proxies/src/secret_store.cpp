#include "vorn_service/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "hosket_api/platform/fs.hpp"
#include "vorn_base/text.hpp"
#include "vorn_base/write_all.hpp"

namespace vorn_service::secrets {

namespace {

namespace fs = std::filesystem;

// A stored file is the value and its line feed.
constexpr std::size_t kMaxStoredBytes = kMaxValueBytes + 1;

// The next code point of strict UTF-8 at `i`, advancing `i`; nothing when
// the bytes there are not a valid sequence.
std::optional<std::uint32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  i += len;
  return cp;
}

bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// What a value may hold: the visible ASCII characters, letters, digits and
// punctuation. Every token the store is for (and every value an HTTP
// credential header carries intact) is made of these; anything else, a
// zero-width space or a byte-order mark among them, would be stored and then
// silently not match.
bool is_token_char(std::uint32_t cp) { return cp >= 0x21 && cp <= 0x7E; }

constexpr std::string_view kLinkedDir = "secret directory must be a real directory, not a symlink";
constexpr std::string_view kNotADir = "secret directory is not a directory";

// Why the secrets directory, as lstat saw it, may not be used.
std::string not_a_directory(const struct stat& st) {
  return std::string(S_ISLNK(st.st_mode) ? kLinkedDir : kNotADir);
}

// The secrets directory opened without following a link at its last step, or
// why not; nothing when it does not exist.
std::expected<std::optional<int>, std::string> open_secrets_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<int>();
    return std::unexpected(std::string("secret directory cannot be inspected"));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(not_a_directory(st));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Replaced by a link or a file since the look above.
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(std::string(errno == ELOOP ? kLinkedDir : kNotADir));
    return std::unexpected(std::string("secret directory cannot be inspected"));
  }
  return std::optional<int>(fd);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view state_word(State state) {
  switch (state) {
    case State::Missing: return "missing";
    case State::Present: return "present";
    case State::Refused: return "refused";
  }
  return "refused";
}

fs::path secrets_dir(const fs::path& state_dir) { return state_dir / "secrets"; }

std::expected<void, std::string> known(std::string_view name) {
  for (const auto& k : kKnownSecrets)
    if (k.name == name) return {};
  std::string names;
  for (const auto& k : kKnownSecrets) {
    if (!names.empty()) names += ", ";
    names += k.name;
  }
  return std::unexpected(fmt::format("unknown secret {}; known secrets: {}", quoted(name), names));
}

std::optional<std::string_view> secret_env_name(std::string_view name) {
  for (const auto& k : kKnownSecrets)
    if (k.name == name) return k.env;
  return std::nullopt;
}

std::expected<std::string, std::string> validate_value(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (!next_code_point(bytes, i)) return std::unexpected(std::string("is not UTF-8"));
  }
  bytes = vorn_base::trim_line_ends(bytes);
  if (bytes.empty()) return std::unexpected(std::string("is empty"));
  if (bytes.size() > kMaxValueBytes) return std::unexpected(std::string("is too large"));
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint32_t cp = *next_code_point(bytes, i);
    if (vorn_base::is_white_space(cp) || is_control(cp))
      return std::unexpected(std::string("must be a single token without whitespace"));
    if (!is_token_char(cp)) return std::unexpected(std::string(kTokenCharsReason));
  }
  return std::string(bytes);
}

std::expected<std::optional<std::string>, std::string> read_secret(const fs::path& state_dir, std::string_view name) {
  if (auto k = known(name); !k) return std::unexpected(k.error());
  const fs::path dir = secrets_dir(state_dir);
  struct stat dst {};
  if (::lstat(dir.c_str(), &dst) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::string("secret directory cannot be inspected"));
  }
  if (!S_ISDIR(dst.st_mode)) return std::unexpected(not_a_directory(dst));
  const fs::path file = dir / std::string(name);
  struct stat fst {};
  if (::lstat(file.c_str(), &fst) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(fmt::format("secret {} cannot be inspected", name));
  }
  if (S_ISLNK(fst.st_mode)) return std::unexpected(fmt::format("secret {} must not be a symlink", name));
  if (!S_ISREG(fst.st_mode)) return std::unexpected(fmt::format("secret {} is not a regular file", name));
  std::error_code ec;
  const fs::path canon_dir = fs::canonical(dir, ec);
  if (ec) return std::unexpected(std::string("secret directory cannot be canonicalized"));
  const fs::path canon_file = fs::canonical(file, ec);
  if (ec) return std::unexpected(fmt::format("secret {} cannot be canonicalized", name));
  if (canon_dir / std::string(name) != canon_file)
    return std::unexpected(fmt::format("secret {} must not traverse a symlink", name));
  if ((fst.st_mode & 0077) != 0)
    return std::unexpected(fmt::format("secret {} must not be group- or world-accessible (chmod 600)", name));
  if (static_cast<std::uint64_t>(fst.st_size) > kMaxStoredBytes)
    return std::unexpected(fmt::format("secret {} is too large", name));
  // O_NOFOLLOW and the identity check close the gap between the checks above
  // and the read: what is read is the file that was checked.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("secret {} cannot be read", name));
  struct stat ost {};
  std::string content;
  bool ok = ::fstat(fd, &ost) == 0 && ost.st_dev == fst.st_dev && ost.st_ino == fst.st_ino && S_ISREG(ost.st_mode);
  char buf[kMaxStoredBytes + 1];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > kMaxStoredBytes) {
      ::close(fd);
      return std::unexpected(fmt::format("secret {} is too large", name));
    }
  }
  ::close(fd);
  if (!ok) return std::unexpected(fmt::format("secret {} cannot be read", name));
  auto value = validate_value(content);
  if (!value) return std::unexpected(fmt::format("secret {} {}", name, value.error()));
  return std::optional<std::string>(std::move(*value));
}

std::expected<void, std::string> write_secret(const fs::path& state_dir, std::string_view name,
                                              std::string_view value_bytes) {
  if (auto k = known(name); !k) return std::unexpected(k.error());
  auto value = validate_value(value_bytes);
  if (!value) return std::unexpected(fmt::format("secret value {}", value.error()));
  // The state directory is held to the daemon's rule before anything is
  // stored in it: made owner-only when missing, and refused when another user
  // owns it or every user may write to it, since whoever may change it may
  // remove or replace the secret however private its own file is.
  if (auto made = hosket_api::platform::fs::ensure_owner_private_directory(state_dir); !made) {
    if (made.error().os_code) return std::unexpected(std::string("secret directory cannot be created"));
    return std::unexpected(made.error().message);
  }
  const fs::path dir = secrets_dir(state_dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::string("secret directory cannot be created"));
  auto opened = open_secrets_dir(dir);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::unexpected(std::string("secret directory cannot be created"));
  const Fd dfd{**opened};
  if (::fchmod(dfd.fd, 0700) != 0) return std::unexpected(std::string("secret directory permissions cannot be set"));
  const std::string target(name);
  const std::string tmp = fmt::format(".{}.{}.tmp", name, ::getpid());
  ::unlinkat(dfd.fd, tmp.c_str(), 0);
  const auto failed = [&](int fd) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dfd.fd, tmp.c_str(), 0);
    return std::unexpected(fmt::format("secret {} cannot be written", name));
  };
  const int fd = ::openat(dfd.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(-1);
  // The umask may only take bits away; make sure nothing else was added.
  if (::fchmod(fd, 0600) != 0) return failed(fd);
  if (!vorn_base::write_all(fd, *value) || !vorn_base::write_all(fd, "\n") || ::fsync(fd) != 0) return failed(fd);
  if (::renameat(dfd.fd, tmp.c_str(), dfd.fd, target.c_str()) != 0) return failed(fd);
  ::close(fd);
  return {};
}

std::expected<void, std::string> remove_secret(const fs::path& state_dir, std::string_view name) {
  if (auto k = known(name); !k) return std::unexpected(k.error());
  // Through the directory as opened, never through a link put in its place.
  auto opened = open_secrets_dir(secrets_dir(state_dir));
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};
  const Fd dfd{**opened};
  if (::unlinkat(dfd.fd, std::string(name).c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("secret {} cannot be removed", name));
  return {};
}

std::vector<StatusRow> secret_status(const fs::path& state_dir) {
  std::vector<StatusRow> rows;
  for (const auto& k : kKnownSecrets) {
    StatusRow row{std::string(k.name), State::Missing, {}};
    auto r = read_secret(state_dir, k.name);
    if (!r) {
      row.state = State::Refused;
      row.reason = r.error();
    } else if (r->has_value()) {
      row.state = State::Present;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::json status_json(const StatusRow& row) {
  nlohmann::json o = nlohmann::json::object();
  const auto env = secret_env_name(row.name);
  o["env"] = env ? nlohmann::json(std::string(*env)) : nlohmann::json(nullptr);
  o["name"] = row.name;
  o["reason"] = row.state == State::Refused ? nlohmann::json(row.reason) : nlohmann::json(nullptr);
  o["status"] = std::string(state_word(row.state));
  return o;
}

}  // namespace vorn_service::secrets
