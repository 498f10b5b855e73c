/*
 * Spools the body of a build request into an unnamed temporary file and reads it there as a tar
 * stream, to decide whether the build may go on. spool_context fills the file and hands its
 * descriptor to a SpooledContext, which closes it when destroyed. context_refusal then walks the
 * tar entries by offset and gives the text of matching Dockerfiles to dockerfile_refusal; send
 * writes the same stored bytes to a socket. The two checks answer with a reason to refuse, or an
 * empty optional when they find none, while an IoError means that the file could not be read.
 */
#include "vorn_service/docker_proxy_build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "vorn_generation/dockerfile.hpp"
#include "vorn_service/docker_proxy_routes.hpp"

namespace vorn_service::docker_proxy {

namespace {

namespace df = vorn_generation::dockerfile;
using vorn_base::IoErrorKind;

constexpr std::size_t kBlock = 512;
// A PAX or GNU long-name entry read for the name it gives.
constexpr std::uint64_t kMaxNameEntryBytes = 1 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A context path as the engine reads it: "." and empty components dropped,
// ".." taking one away.
std::string normal_path(std::string_view path) {
  // A ".." with nothing left to take away is dropped, so the result stays relative to the context
  // root: "./a//b/../Dockerfile" becomes "a/Dockerfile" and "/../x" becomes "x".
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto part : parts) out += (out.empty() ? "" : "/") + std::string(part);
  return out;
}

// Fills `out` with exactly `n` bytes, looping because pread may return fewer. pread ignores the
// descriptor's own offset, so no seek is needed after the spooling writes.
std::expected<void, IoError> read_at(int fd, std::uint64_t at, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(IoError::from_errno(errno));
    if (got == 0) return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "build context ends early"));
    out += got;
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

std::string field(const char* at, std::size_t n) {
  // A field filled to its full width has no NUL; find then returns its end and all `n` bytes
  // count.
  const char* end = std::find(at, at + n, '\0');
  return std::string(at, end);
}

// The size field: octal digits (spaces and NULs around them), or base-256
// when its first byte has the high bit set.
std::optional<std::uint64_t> entry_size(const char* at) {
  const auto* u = reinterpret_cast<const unsigned char*>(at);
  std::uint64_t n = 0;
  if (u[0] & 0x80) {
    for (std::size_t i = 1; i < 12; ++i) {
      // The shift below needs the top byte free; a value that would lose bits is refused, not
      // truncated.
      if (n >> 56) return std::nullopt;
      n = (n << 8) | u[i];
    }
    return (u[0] & 0x7f) == 0 ? std::optional<std::uint64_t>(n) : std::nullopt;
  }
  std::size_t i = 0;
  while (i < 12 && (at[i] == ' ' || at[i] == '\0')) ++i;
  bool digits = false;
  // Each digit adds three bits: "1750" is 1*512 + 7*64 + 5*8 + 0 = 1000 bytes.
  for (; i < 12 && at[i] >= '0' && at[i] <= '7'; ++i) {
    if (n >> 60) return std::nullopt;
    n = n * 8 + static_cast<std::uint64_t>(at[i] - '0');
    digits = true;
  }
  for (; i < 12; ++i)
    if (at[i] != ' ' && at[i] != '\0') return std::nullopt;
  return digits ? std::optional<std::uint64_t>(n) : std::optional<std::uint64_t>(0);
}

// Contents fill whole blocks in a tar stream: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
std::uint64_t padded(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// The "path" record of a PAX header's content ("<len> path=<value>\n").
std::optional<std::string> pax_path(std::string_view records) {
  // The length in front counts the whole record, its own digits, the space and the newline
  // included: in "12 path=abc\n" it is 2 + 1 + 8 + 1 = 12, so the next record starts 12 bytes on.
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::size_t len = 0;
    for (const char c : records.substr(0, space)) {
      if (c < '0' || c > '9' || len > records.size()) return std::nullopt;
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    // A record must reach past its own digits and space, or the subtraction below could wrap.
    if (len <= space + 1 || len > records.size()) return std::nullopt;
    std::string_view record = records.substr(space + 1, len - space - 1);
    if (record.ends_with('\n')) record.remove_suffix(1);
    if (record.starts_with("path=")) return std::string(record.substr(5));
    records.remove_prefix(len);
  }
  return std::nullopt;
}

// Writes all of `bytes` to a file.
std::expected<void, IoError> write_file(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoError too_large() {
  return IoError::custom(IoErrorKind::PermissionDenied,
                         fmt::format("build context larger than {} bytes", kMaxBuildContextBytes));
}

// Chunk data to the file, within the bound; the framing is not kept.
class FileSink final : public ChunkWrite {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<void, IoError> data(std::string_view bytes) override {
    // `written_` stays within the bound, so this subtraction cannot wrap.
    if (bytes.size() > kMaxBuildContextBytes - written_) return std::unexpected(too_large());
    written_ += bytes.size();
    return write_file(fd_, bytes);
  }
  [[nodiscard]] std::expected<void, IoError> framing(std::string_view) override { return {}; }
  std::uint64_t written() const { return written_; }

 private:
  int fd_;
  std::uint64_t written_ = 0;
};

}  // namespace

SpooledContext::~SpooledContext() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> SpooledContext::send(int out) const {
  std::string buf(kCopyPieceBytes, '\0');
  for (std::uint64_t at = 0; at < size_;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - at));
    if (auto r = read_at(fd_, at, buf.data(), n); !r) return r;
    if (auto w = write_all(out, std::string_view(buf).substr(0, n)); !w) return w;
    at += n;
  }
  return {};
}

// For a chunked body Content-Length is not looked at, and the bound applies as the chunks arrive;
// a declared length is checked before the file is opened. `in` must stand at the first body byte,
// as read_head leaves it.
std::expected<std::unique_ptr<SpooledContext>, IoError> spool_context(BufferedReader& in, const Head& head) {
  std::uint64_t length = 0;
  if (!head.chunked()) {
    auto n = head.content_length();
    if (!n) return std::unexpected(n.error());
    if (*n > kMaxBuildContextBytes) return std::unexpected(too_large());
    length = *n;
  }
  // O_TMPFILE creates a file with no directory entry, and O_EXCL keeps it from being linked to a
  // name later. It is opened for reading too, since the checks and send read it back.
  const int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto spooled = std::make_unique<SpooledContext>(fd, 0);  // closes it on every early return
  if (head.chunked()) {
    FileSink sink(fd);
    if (auto r = read_chunked(in, sink); !r) return std::unexpected(r.error());
    length = sink.written();
  } else {
    std::string piece(kCopyPieceBytes, '\0');
    for (std::uint64_t left = length; left > 0;) {
      auto got = in.read_some(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size())));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(framing_error("request body ended early"));
      if (auto w = write_file(fd, std::string_view(piece).substr(0, *got)); !w) return std::unexpected(w.error());
      left -= *got;
    }
  }
  spooled->set_size(length);
  return spooled;
}

// Examines the sources of ADD instructions alone and returns the first reason to refuse. An ADD
// that cannot be parsed is a reason too, since its sources are then unknown.
std::optional<std::string> dockerfile_refusal(std::string_view text) {
  for (const auto& line : df::logical_lines(text)) {
    auto [op, rest] = df::split_op(line);
    if (op == "ONBUILD") std::tie(op, rest) = df::split_op(rest);
    if (op != "ADD") continue;
    auto parsed = df::copy(rest, "ADD");
    if (!parsed) return fmt::format("its Dockerfile cannot be read: {}", parsed.error().message());
    // The last word is the destination: of "ADD a b /dst/" only a and b are looked at.
    for (std::size_t i = 0; i + 1 < parsed->words.size(); ++i) {
      const std::string& source = parsed->words[i];
      if (source.starts_with("<<")) continue;
      const std::string low = lower(source);
      if (low.starts_with("http://") || low.starts_with("https://"))
        return fmt::format("ADD of the URL {} is not allowed: the engine would fetch it from its own network, the "
                           "host's loopback included (download it in a RUN step instead)",
                           shown(source));
      if (source.find('$') != std::string::npos)
        return fmt::format("ADD source {} holds a variable, which could name a URL (use COPY for files of the "
                           "context)",
                           shown(source));
    }
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, IoError> context_refusal(int fd, std::uint64_t size,
                                                                   std::string_view dockerfile) {
  using Refusal = std::optional<std::string>;
  if (size >= 6) {
    char magic[6];
    if (auto r = read_at(fd, 0, magic, sizeof magic); !r) return std::unexpected(r.error());
    const std::string_view m(magic, sizeof magic);
    // The third literal is split after \xfd because a hex escape takes in every hex digit that
    // follows, and the 7 would become part of it.
    if (m.starts_with("\x1f\x8b") || m.starts_with("BZh") || m.starts_with("\xfd" "7zXZ") ||
        m.starts_with("\x28\xb5\x2f\xfd"))
      return Refusal("a compressed build context cannot be checked; send it uncompressed");
  }
  std::vector<std::string> wanted;
  // With no name asked for, or the default in a form such as "./Dockerfile", both spellings are
  // looked for; another name must match exactly once normalised.
  const std::string asked = normal_path(dockerfile);
  if (asked.empty() || asked == "Dockerfile") wanted = {"Dockerfile", "dockerfile"};
  else wanted = {asked};

  std::vector<std::string> links;
  bool found = false;
  // A name read from an 'x' or 'L' entry waits here for the entry it belongs to, which uses and
  // clears it.
  std::string long_name;
  char hdr[kBlock];
  for (std::uint64_t off = 0; off + kBlock <= size;) {
    if (auto r = read_at(fd, off, hdr, kBlock); !r) return std::unexpected(r.error());
    if (std::all_of(hdr, hdr + kBlock, [](char c) { return c == '\0'; })) break;
    const auto length = entry_size(hdr + 124);
    if (!length) return Refusal("its build context is not a tar stream the proxy can read");
    const char type = hdr[156];
    off += kBlock;
    // The loop condition left room for the header, so `off` is at most `size` here. A length of
    // 600 with 512 bytes left is refused before it can size a buffer.
    if (*length > size - std::min(off, size)) return Refusal("its build context ends inside an entry");
    if (type == 'x' || type == 'L') {
      if (*length > kMaxNameEntryBytes) return Refusal("its build context has a name entry that is too long");
      std::string content(static_cast<std::size_t>(*length), '\0');
      if (auto r = read_at(fd, off, content.data(), content.size()); !r) return std::unexpected(r.error());
      if (type == 'L') long_name = field(content.data(), content.size());
      else if (auto path = pax_path(content)) long_name = *path;
      off += padded(*length);
      continue;
    }
    if (type == 'g' || type == 'K') {
      off += padded(*length);
      continue;
    }
    std::string path = long_name;
    long_name.clear();
    if (path.empty()) {
      path = field(hdr, 100);
      // ustar splits a long path in two: prefix "a/b" and name "Dockerfile" give "a/b/Dockerfile".
      if (std::string_view(hdr + 257, 5) == "ustar")
        if (const std::string prefix = field(hdr + 345, 155); !prefix.empty()) path = prefix + "/" + path;
    }
    const std::string name = normal_path(path);
    const bool wanted_name = std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    // Links are judged after the walk, by their own names; where they point plays no part.
    if (type == '1' || type == '2') {
      links.push_back(name);
    } else if (wanted_name && (type == '0' || type == '\0' || type == '7')) {
      if (*length > kMaxDockerfileBytes)
        return Refusal(fmt::format("its Dockerfile {} is larger than {} bytes", shown(name), kMaxDockerfileBytes));
      std::string content(static_cast<std::size_t>(*length), '\0');
      if (auto r = read_at(fd, off, content.data(), content.size()); !r) return std::unexpected(r.error());
      // Every copy of it counts: a later entry of the name replaces an
      // earlier one when the engine unpacks the context.
      if (auto why = dockerfile_refusal(content)) return why;
      found = true;
    }
    off += padded(*length);
  }
  // A link matters if it is the Dockerfile itself or a directory above it. For "a/b/Dockerfile"
  // the link "a/b" is refused but "a/bc" is not, as the added slash makes whole components match.
  for (const auto& link : links)
    for (const auto& want : wanted)
      if (link == want || want.starts_with(link + "/"))
        return Refusal(fmt::format("its Dockerfile {} is reached through the link {}, which the proxy does not follow",
                                   shown(want), shown(link)));
  if (!found) return Refusal(fmt::format("its Dockerfile {} is not a file of its build context", shown(wanted.front())));
  return Refusal();
}

}  // namespace vorn_service::docker_proxy
