#include "bounded_output.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

namespace vorn_native::bounded {

namespace {

using Clock = std::chrono::steady_clock;
using hosket_api::UniqueFd;
constexpr std::size_t kChunk = 8192;
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr auto kExitPoll = std::chrono::milliseconds(10);
// The signals that stop a verb from its terminal or its supervisor; the
// child's own group is out of the terminal's reach, so the run passes them on.
constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// The stop signal a run took and stopped its child for, until the caller
// has cleaned up and raises it again.
thread_local std::optional<int> pending_stop;

// Kills the child's whole group while the child is still unreaped (so the
// group id cannot have been reused), then reaps the child. Errors are
// ignored: the caller's failure text stands whatever happens here.
void stop(hosket_api::ChildProcess& child) {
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

// Holds the stop signals as a descriptor for the length of a run, and gives
// the calling thread its signal mask back at the end.
class StopSignals {
 public:
  StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    if (::pthread_sigmask(SIG_BLOCK, &set, &previous_) != 0) return;
    blocked_ = true;
    fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    fd_.reset();
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  int fd() const { return fd_.get(); }
  // Takes a pending stop signal and keeps it for raise_pending_stop().
  bool take() {
    signalfd_siginfo info{};
    if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return false;
    pending_stop = static_cast<int>(info.ssi_signo);
    return true;
  }

 private:
  sigset_t previous_{};
  bool blocked_ = false;
  UniqueFd fd_;
};

}  // namespace

std::expected<std::string, std::string_view> bounded_output(hosket_api::SpawnSpec spec,
                                                            std::chrono::nanoseconds time_limit,
                                                            std::size_t byte_limit) {
  spec.stdout = hosket_api::StdioMode::Piped;
  spec.stderr = hosket_api::StdioMode::Piped;
  spec.create_process_group = true;
  StopSignals signals;
  auto spawned = hosket_api::process_adapter::spawn_unattended(spec);
  if (!spawned) return std::unexpected(kUnavailable);
  auto& child = spawned->child;
  std::array<UniqueFd, 2> pipes = {std::move(spawned->stdout_fd), std::move(spawned->stderr_fd)};
  const auto start = Clock::now();
  std::string collected;
  std::size_t total = 0;
  std::array<char, kChunk> buffer{};

  auto fail = [&](std::string_view text) -> std::expected<std::string, std::string_view> {
    stop(child);
    return std::unexpected(text);
  };

  for (;;) {
    // Slot 0 the stop signals, then the streams still open.
    std::array<pollfd, 3> fds{};
    fds[0] = pollfd{signals.fd(), POLLIN, 0};
    nfds_t n = 1;
    std::array<std::size_t, 3> which{};
    for (std::size_t k = 0; k < pipes.size(); ++k) {
      if (!pipes[k].valid()) continue;
      fds[n] = pollfd{pipes[k].get(), POLLIN, 0};
      which[n++] = k;
    }
    if (n == 1) break;
    const auto elapsed = Clock::now() - start;
    if (elapsed > time_limit) return fail(kTimedOut);
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit - elapsed);
    const auto slice = std::min<std::chrono::milliseconds>(remaining + std::chrono::milliseconds(1), kWaitSlice);
    const int ready = ::poll(fds.data(), n, static_cast<int>(slice.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(kEndedUnexpectedly);
    }
    if (fds[0].revents != 0 && signals.take()) return fail(kEndedUnexpectedly);
    for (nfds_t i = 1; i < n; ++i) {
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
    // Wakes at once when the child exits or a stop signal comes, else after
    // one poll interval.
    std::array<pollfd, 2> fds = {pollfd{signals.fd(), POLLIN, 0}, pollfd{child.pidfd(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(kExitPoll.count())) > 0 && fds[0].revents != 0 &&
        signals.take())
      return fail(kEndedUnexpectedly);
  }
}

void raise_pending_stop() {
  if (const auto signal = std::exchange(pending_stop, std::nullopt)) ::raise(*signal);
}

}  // namespace vorn_native::bounded
