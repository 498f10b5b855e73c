// The backend's command layer: bounded docker runs, the volume probe, and
// the two ways files reach an engine (a file on docker exec's standard input,
// a directory as a tar archive unpacked inside).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "hosket_api/process_adapter.hpp"
#include "vorn_base/unique_fd.hpp"
#include "vorn_service/ci/backend.hpp"

namespace vorn_service::ci::engine {

namespace {

std::string errno_text(int err) { return vorn_base::IoError::from_errno(err).text(); }

}  // namespace

// A nonzero exit status still counts as success here: the error side means only that the capture
// itself failed. Callers must look at status themselves, as volume_exists and stream_in do, or go
// through checked.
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

// Adds to run the rule that a nonzero status is an error. The label opens that message, so a
// status of 1 with "denied" on stderr under "docker info" reads "docker info failed: denied";
// errors from run pass through without the label. On success only the trimmed stdout is returned,
// so callers can't rely on leading or trailing blanks.
Async<Result<std::string>> DockerActBackend::checked(std::string label, std::vector<std::string> args,
                                                     std::chrono::nanoseconds timeout) const {
  auto pending1 = run(std::move(args), timeout);
  auto out = co_await std::move(pending1);
  if (!out) co_return std::unexpected(out.error());
  if (out->status != 0)
    co_return std::unexpected(fmt::format("{} failed: {}", label, act_engine::trimmed(act_engine::lossy_utf8(out->stderr))));
  co_return act_engine::trimmed(act_engine::lossy_utf8(out->stdout));
}

// The exit status alone is the answer: zero is true, any other status is false, and stderr is not
// read. An error comes back only when run itself fails.
Async<Result<bool>> DockerActBackend::volume_exists(std::string name) const {
  // The -- ends docker's options, so a name that begins with a dash is still read as a name.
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
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
  // O_CLOEXEC keeps the descriptor from leaking into other programs started meanwhile.
  vorn_base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) co_return std::unexpected(fmt::format("{}: {}", label, errno_text(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) co_return std::unexpected(fmt::format("{}: {}", label, errno_text(errno)));
  // The size comes from the open descriptor, not from the path, so it describes the very file that
  // is sent even if the path is replaced in between.
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Without -i the script would find no input to read. With -e the shell stops at a failing
  // command, whose status then reaches the check below.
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

// Puts the archive beside the directory, so that tar does not pack its own output: "/w/src" gives
// "/w/src.engine.tar", and "/w/src.d" gives "/w/src.engine.tar" too, since an extension is
// replaced. The path must not end in a slash, or the name would land inside the directory.
std::filesystem::path DockerActBackend::archive_path(const std::filesystem::path& dir) {
  std::filesystem::path p = dir;
  if (p.has_extension()) return p.replace_extension("engine.tar");
  return std::filesystem::path(p.string() + ".engine.tar");
}

// Packs the directory into a temporary archive on the host, then has stream_in feed it to a tar
// inside the container. The target directory under kRunRoot must exist already, because tar -C
// does not create it.
Async<Result<void>> DockerActBackend::copy_tree(std::string container, std::string name,
                                                std::filesystem::path dir) const {
  const std::filesystem::path archive = archive_path(dir);
  hosket_api::process_adapter::SpawnSpec tar("tar");
  // Entering the directory and packing "." keeps the entries relative, so the contents land
  // directly in the target, without the host's path.
  tar.args = {"-C", dir.string(), "-cf", archive.string(), "."};
  auto pending3 = hosket_api::run_bounded_command_async(std::move(tar), kArchiveDeadline, kOutputLimit);
  auto packed = co_await std::move(pending3);
  std::error_code ignored;
  if (!packed) {
    // A tar that failed or ran out of time may leave a partial archive. The error_code overload
    // does not throw, so a file that was never made does no harm.
    std::filesystem::remove(archive, ignored);
    co_return std::unexpected(fmt::format("{} archive: {}", name, packed.error().text()));
  }
  if (packed->exit_code != 0) {
    std::filesystem::remove(archive, ignored);
    co_return std::unexpected(
        fmt::format("{} archive failed: {}", name, act_engine::trimmed(act_engine::lossy_utf8(packed->stderr))));
  }
  auto pending4 = stream_in(std::move(container), fmt::format("{} copy", name), archive,
                                   fmt::format("tar -xf - -C {}/{}", kRunRoot, name));
  auto copied = co_await std::move(pending4);
  // Only after the copy has ended, since stream_in opens the archive by its path; it goes whether
  // or not the copy succeeded, and the copy's own result is what the caller gets.
  std::filesystem::remove(archive, ignored);
  co_return copied;
}

}  // namespace vorn_service::ci::engine
