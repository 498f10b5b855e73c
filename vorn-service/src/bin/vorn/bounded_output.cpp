#include "bounded_output.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

namespace vorn_native::bounded {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 8192;
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr auto kExitPoll = std::chrono::milliseconds(10);

// Kills the child's whole group while the child is still unreaped (so the
// group id cannot have been reused), then reaps the child. Errors are
// ignored: the caller's failure text stands whatever happens here.
void stop(velquist::platform::ChildProcess& child) {
  (void)child.signal_group(SIGKILL);
  (void)child.kill();
  (void)child.wait();
}

// Whether the child has exited, without reaping it, so that its group can
// still be addressed; an error when the query itself fails.
std::expected<bool, int> exited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace

std::expected<std::string, std::string_view> bounded_output(velquist::platform::Command command,
                                                            std::chrono::nanoseconds time_limit,
                                                            std::size_t byte_limit) {
  command.stdout = velquist::platform::StdioMode::Piped;
  command.stderr = velquist::platform::StdioMode::Piped;
  // Its own group, so a time-out reaches whatever it started; bound to this
  // process, so a verb stopped from outside (which leaves the group out of
  // the terminal's reach) does not leave it running.
  velquist::platform::configure_process_command_for_bounded_owner_death(command, std::nullopt, true);
  auto spawned = velquist::platform::spawn(command);
  if (!spawned) return std::unexpected(kUnavailable);
  auto& child = spawned->child;
  std::array<velquist::platform::UniqueFd, 2> pipes = {std::move(spawned->stdout_fd), std::move(spawned->stderr_fd)};
  const auto start = Clock::now();
  std::string collected;
  std::size_t total = 0;
  std::array<char, kChunk> buffer{};

  auto fail = [&](std::string_view text) -> std::expected<std::string, std::string_view> {
    stop(child);
    return std::unexpected(text);
  };

  for (;;) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    std::array<std::size_t, 2> which{};
    for (std::size_t k = 0; k < pipes.size(); ++k) {
      if (!pipes[k].valid()) continue;
      fds[n] = pollfd{pipes[k].get(), POLLIN, 0};
      which[n++] = k;
    }
    if (n == 0) break;
    const auto elapsed = Clock::now() - start;
    if (elapsed > time_limit) return fail(kTimedOut);
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit - elapsed);
    const auto slice = std::min<std::chrono::milliseconds>(remaining + std::chrono::milliseconds(1), kWaitSlice);
    const int ready = ::poll(fds.data(), n, static_cast<int>(slice.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(kEndedUnexpectedly);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      auto& pipe = pipes[which[i]];
      const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      // A read error counts as the end of that stream.
      if (got <= 0) {
        pipe.reset();
        continue;
      }
      const auto size = static_cast<std::size_t>(got);
      total = total > SIZE_MAX - size ? SIZE_MAX : total + size;
      if (total > byte_limit) return fail(kOverLimit);
      if (which[i] == 0) collected.append(buffer.data(), size);
    }
  }

  for (;;) {
    auto done = exited(child.pid());
    if (!done) return fail(kNotReaped);
    if (*done) {
      // The child is a zombie and still holds its group id: whatever it left
      // running in its group goes with it.
      (void)child.signal_group(SIGKILL);
      auto status = child.wait();
      if (!status) return std::unexpected(kNotReaped);
      if (*status != 0) return std::unexpected(kFailed);
      return collected;
    }
    if (Clock::now() - start >= time_limit) return fail(kTimedOut);
    std::this_thread::sleep_for(kExitPoll);
  }
}

}  // namespace vorn_native::bounded
