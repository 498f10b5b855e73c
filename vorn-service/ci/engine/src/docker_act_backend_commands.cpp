// DockerActBackend's command layer: bounded docker runs, the volume probe,
// and the two ways files reach an engine (a file on docker exec's standard
// input, a directory as a tar archive unpacked inside).
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "hosket_api/process_adapter.hpp"
#include "vorn_base/unique_fd.hpp"
#include "vorn_service/ci/backend.hpp"

namespace vorn_service::ci::engine {

namespace {

std::string errno_text(int err) { return vorn_base::IoError::from_errno(err).text(); }

// The largest unit the value reaches is used, thresholds included: 1048575 stays "1048575 bytes",
// 1048576 becomes "1.0 MiB" and 1572864 becomes "1.5 MiB".
std::string size_text(std::uint64_t bytes) {
  constexpr double kMiB = 1024.0 * 1024.0;
  if (bytes >= storage::kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(storage::kGiB));
  if (bytes >= (1U << 20)) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
  return fmt::format("{} bytes", bytes);
}

// One member of a tar archive: its path, its size, and where its data ends
// in the archive.
struct Member {
  std::string path;
  std::uint64_t size = 0;
  // Offset just past the data, before the padding to the next 512-byte block; copy_tree compares
  // it with the engine's free space.
  std::uint64_t end = 0;
};

// Tar writes numbers as octal text, or as big-endian binary when the top bit of the first byte is
// set. The text "00000001750" gives 1000.
std::uint64_t header_number(const char* field, std::size_t width) {
  std::uint64_t n = 0;
  if ((static_cast<unsigned char>(field[0]) & 0x80) != 0) {  // base-256
    // The first byte serves as the marker alone; the bytes after it are shifted in, most
    // significant first.
    for (std::size_t i = 1; i < width; ++i) n = (n << 8) | static_cast<unsigned char>(field[i]);
    return n;
  }
  // A NUL ends the number, while other characters that are not octal digits, such as padding
  // spaces, are passed over.
  for (std::size_t i = 0; i < width && field[i] != '\0'; ++i)
    if (field[i] >= '0' && field[i] <= '7') n = n * 8 + static_cast<std::uint64_t>(field[i] - '0');
  return n;
}

// A name that fills its field has no terminating NUL, so the scan is bounded by the width as well.
std::string header_text(const char* field, std::size_t width) {
  std::size_t n = 0;
  while (n < width && field[n] != '\0') ++n;
  return std::string(field, n);
}

// The regular files of the archive `tar` made, read header by header (the
// data is passed over); GNU long names and pax paths are followed.
std::vector<Member> archive_files(const std::filesystem::path& archive) {
  std::vector<Member> out;
  vorn_base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  // An archive that cannot be opened gives an empty list; copy_tree then still reports the lack of
  // space, but names no file.
  if (fd.get() < 0) return out;
  std::uint64_t at = 0;
  // Name taken from an 'L' or 'x' record, held until the member it belongs to has been read.
  std::optional<std::string> long_name;
  std::array<char, 512> header{};
  for (;;) {
    // A short read ends the scan, and the members found so far are still returned.
    if (::pread(fd.get(), header.data(), header.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(header.size()))
      break;
    // A block of zeros marks the end of a tar archive.
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) break;
    const std::uint64_t size = header_number(header.data() + 124, 12);
    const char type = header[156];
    const std::uint64_t data = at + 512;
    // Data is padded to whole 512-byte blocks: for a header at 0 and a size of 1000, the data
    // starts at 512 and the next header is at 512 + 1024 = 1536.
    const std::uint64_t next = data + (size + 511) / 512 * 512;
    // The limit of 1 MiB bounds the buffer allocated from a size the archive states. A larger name
    // record falls through to the last branch and is skipped.
    if ((type == 'L' || type == 'x') && size <= (1U << 20)) {
      std::string text(size, '\0');
      if (::pread(fd.get(), text.data(), size, static_cast<off_t>(data)) != static_cast<ssize_t>(size)) break;
      if (type == 'L') {
        long_name = header_text(text.data(), text.size());
      } else if (const auto key = text.find(" path="); key != std::string::npos) {
        // A pax record reads "18 path=dir/a.txt" and ends in a newline. Skipping the six
        // characters of " path=" and stopping before the newline leaves "dir/a.txt".
        const auto end = text.find('\n', key);
        long_name = text.substr(key + 6, end == std::string::npos ? std::string::npos : end - key - 6);
      }
    } else if (type == '0' || type == '\0') {
      std::string path = long_name ? *long_name : header_text(header.data(), 100);
      // The ustar format splits a long path: prefix "a/b" and name "c.txt" join to "a/b/c.txt". A
      // name from an 'L' or 'x' record is already whole and takes no prefix.
      if (!long_name && std::string_view(header.data() + 257, 5) == "ustar")
        if (const auto prefix = header_text(header.data() + 345, 155); !prefix.empty()) path = prefix + "/" + path;
      // copy_tree packs ".", so member names start with "./"; without it, messages show the path
      // relative to the copied directory.
      if (path.starts_with("./")) path.erase(0, 2);
      out.push_back(Member{std::move(path), size, data + size});
      long_name.reset();
    } else {
      // A directory or link uses up its long name too, or the name would pass to the next regular
      // file.
      long_name.reset();
    }
    // A huge stated size can wrap the sum around; stopping when the offset does not grow keeps the
    // loop finite.
    if (next <= at) break;
    at = next;
  }
  return out;
}

}  // namespace

// A command that ran and exited nonzero is no error here: the status is in the result, for checked
// and volume_exists to judge.
Async<Result<vorn_engine::CommandResult>> DockerActBackend::run(std::vector<std::string> args,
                                                                 std::chrono::nanoseconds timeout) const {
  // The handle and the pending run are named: GCC 12 mishandles temporaries
  // that live across a suspension.
  const vorn_engine::DockerEngine command = docker_.with_args(args);
  auto op = command.capture_async(vorn_engine::CommandLimits{kOutputLimit, timeout});
  auto out = co_await std::move(op);
  if (!out) co_return std::unexpected(out.error().text());
  co_return std::move(*out);
}

// Builds on run, but makes a nonzero status an error carrying the label and the command's standard
// error. Success gives standard output without surrounding whitespace.
Async<Result<std::string>> DockerActBackend::checked(std::string label, std::vector<std::string> args,
                                                     std::chrono::nanoseconds timeout) const {
  auto pending1 = run(std::move(args), timeout);
  auto out = co_await std::move(pending1);
  if (!out) co_return std::unexpected(out.error());
  if (out->status != 0)
    co_return std::unexpected(fmt::format("{} failed: {}", label, act_engine::trimmed(act_engine::lossy_utf8(out->stderr))));
  co_return act_engine::trimmed(act_engine::lossy_utf8(out->stdout));
}

Async<Result<bool>> DockerActBackend::volume_exists(std::string name) const {
  // The "--" ends the options, so a name starting with a dash is still read as a name.
  std::vector<std::string> inspect_args = {"volume", "inspect", "--", name};
  auto pending2 = run(std::move(inspect_args), kInspectDeadline);
  auto out = co_await std::move(pending2);
  if (!out) co_return std::unexpected(out.error());
  co_return out->status == 0;
}

Async<Result<void>> DockerActBackend::stream_in(std::string container, std::string label, std::filesystem::path file,
                                                std::string script) const {
  // The container goes where docker exec reads a name: only a Docker name
  // may stand there, never something read as an option.
  if (!vorn_engine::is_docker_name(container))
    co_return std::unexpected(fmt::format("{}: engine container name refused", label));
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  vorn_base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) co_return std::unexpected(fmt::format("{}: {}", label, errno_text(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) co_return std::unexpected(fmt::format("{}: {}", label, errno_text(errno)));
  // The size comes from the open descriptor, not from the path, so it belongs to the very file
  // that is sent.
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<std::string> exec_args = {"exec", "-i", container, "sh", "-ec", script};
  const vorn_engine::DockerEngine command = docker_.with_args(exec_args);
  auto op = command.capture_with_stdin_file_async(vorn_engine::CommandLimits{kOutputLimit, kStreamDeadline},
                                                  std::move(fd), size);
  auto out = co_await std::move(op);
  if (!out) co_return std::unexpected(fmt::format("{}: {}", label, out.error().text()));
  if (out->status != 0)
    co_return std::unexpected(
        fmt::format("{} failed: {}", label, act_engine::trimmed(act_engine::lossy_utf8(out->stderr))));
  co_return Result<void>{};
}

// The archive lies beside the directory, not in it, so tar does not meet its own output: "/w/src"
// gives "/w/src.engine.tar", and "/w/run.snap" gives "/w/run.engine.tar".
std::filesystem::path DockerActBackend::archive_path(const std::filesystem::path& dir) {
  std::filesystem::path p = dir;
  if (p.has_extension()) return p.replace_extension("engine.tar");
  return std::filesystem::path(p.string() + ".engine.tar");
}

// Packs on the host, measures the engine's free space, then unpacks through stream_in. The unpack
// directory under kRunRoot must already exist; prepare_engine makes "src" and "overlay".
Async<Result<void>> DockerActBackend::copy_tree(std::string container, std::string name,
                                                std::filesystem::path dir) const {
  const std::filesystem::path archive = archive_path(dir);
  hosket_api::process_adapter::SpawnSpec tar("tar");
  // Changing into the directory and packing "." leaves its own name out of the archive, so the
  // contents land directly in the target.
  tar.args = {"-C", dir.string(), "-cf", archive.string(), "."};
  auto pending3 = hosket_api::run_bounded_command_async(std::move(tar), kArchiveDeadline, kOutputLimit);
  auto packed = co_await std::move(pending3);
  std::error_code ignored;
  if (!packed) {
    // A partial archive may remain; a failed removal is ignored so that the caller gets tar's
    // error.
    std::filesystem::remove(archive, ignored);
    co_return std::unexpected(fmt::format("{} archive: {}", name, packed.error().text()));
  }
  if (packed->exit_code != 0) {
    std::filesystem::remove(archive, ignored);
    co_return std::unexpected(
        fmt::format("{} archive failed: {}", name, act_engine::trimmed(act_engine::lossy_utf8(packed->stderr))));
  }
  // Files that cannot fit the engine's storage are named before anything
  // is sent: the one at which the space would run out.
  const std::uint64_t archive_bytes = std::filesystem::file_size(archive, ignored);
  auto measuring = storage_usage(container);
  auto usage = co_await std::move(measuring);
  // When the usage cannot be read, the check is skipped and the copy is tried anyway.
  if (usage && archive_bytes > usage->available) {
    const auto files = archive_files(archive);
    std::filesystem::remove(archive, ignored);
    // With 5000 bytes free and members ending at 1512 and 6048, the second is named. If just the
    // padding at the end exceeds the space, no member matches and the message names none.
    const auto at = std::find_if(files.begin(), files.end(), [&](const Member& m) { return m.end > usage->available; });
    std::string where;
    if (at != files.end()) where = fmt::format(": the space runs out at {} ({})", at->path, size_text(at->size));
    co_return std::unexpected(fmt::format("{} copy: the files ({}) do not fit the engine's storage ({} free){}", name,
                                          size_text(archive_bytes), size_text(usage->available), where));
  }
  auto pending4 = stream_in(container, fmt::format("{} copy", name), archive,
                                   fmt::format("tar -xf - -C {}/{}", kRunRoot, name));
  auto copied = co_await std::move(pending4);
  // Space can still run out while unpacking, so tar's own message is looked for. The archive must
  // still be there to list its files, which is why its removal comes last.
  if (!copied && copied.error().find("No space left on device") != std::string::npos) {
    const auto files = archive_files(archive);
    const auto largest = std::max_element(files.begin(), files.end(),
                                          [](const Member& a, const Member& b) { return a.size < b.size; });
    if (largest != files.end())
      copied = std::unexpected(fmt::format("{}: the engine's storage is full; the largest of the files is {} ({})",
                                           copied.error(), largest->path, size_text(largest->size)));
  }
  std::filesystem::remove(archive, ignored);
  co_return copied;
}

}  // namespace vorn_service::ci::engine
