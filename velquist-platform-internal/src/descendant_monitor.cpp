#include "velquist/platform/descendant_monitor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "velquist/platform/process_table.hpp"
#include "velquist/platform/unique_fd.hpp"

namespace velquist::platform {

namespace {

// The handle whose monitor runs on this thread: that thread can stop its own
// handle but never join itself.
thread_local const DescendantMonitorStop* t_pump_of = nullptr;

}  // namespace

void DescendantMonitorStop::signal() {
  std::lock_guard lock(m_);
  if (!stopped_.exchange(true, std::memory_order_acq_rel)) cv_.notify_all();
}

void DescendantMonitorStop::join_pumps() {
  std::lock_guard lock(join_m_);
  for (auto& pump : pumps_)
    if (pump.joinable()) pump.join();
  pumps_.clear();
}

void DescendantMonitorStop::stop() {
  signal();
  if (t_pump_of != this) join_pumps();
}

DescendantMonitorStop::~DescendantMonitorStop() {
  signal();
  if (t_pump_of != this) {
    join_pumps();
    return;
  }
  // The monitor's callback held the last reference (it keeps the watch or
  // observer that keeps this handle) and let it go as the monitor thread
  // ended: that thread is past its last use of the handle and cannot join
  // itself, so it is let go to finish on its own.
  for (auto& pump : pumps_) {
    if (pump.get_id() == std::this_thread::get_id())
      pump.detach();
    else if (pump.joinable())
      pump.join();
  }
}

bool DescendantMonitorStop::wait_timeout(std::chrono::nanoseconds duration) {
  if (is_stopped()) return true;
  std::unique_lock lock(m_);
  if (!is_stopped()) cv_.wait_for(lock, duration);
  return is_stopped();
}

namespace {

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return UniqueFd();
}

struct Known {
  pid_t parent = 0;
  UniqueFd pidfd;      // readable once the process has exited
  bool fired = false;  // its exit was seen already; not polled again
};

// A process is named by its pid together with its start time.
bool same_process(const std::optional<ProcessSnapshotEntry>& e, const ProcessSnapshotEntry& root) {
  return e && e->start_time_sec == root.start_time_sec && e->start_time_usec == root.start_time_usec;
}

// `stop` owns this thread and joins it before it goes, so a plain pointer
// is enough here and for the waker.
void pump_loop(pid_t root, DescendantMonitorStop* stop, ProcessSnapshotEntry root_entry,
               const DescendantCallback& callback) {
  // A stop must wake the loop at once, not after its current pause: a waker
  // thread turns the stop into an eventfd write. Without one the loop polls.
  auto wake_fd = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::thread waker;
  if (wake_fd->valid()) {
    try {
      waker = std::thread([stop, wake_fd] {
        ::pthread_setname_np(::pthread_self(), kDescendantStopThreadName);
        while (!stop->wait_timeout(std::chrono::hours(24))) {
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd->get(), &one, sizeof one);
      });
    } catch (const std::system_error&) {
      wake_fd->reset();
    }
  }
  // Every way out of the loop comes with the monitor stopped (by its owner,
  // or here when the root has gone), which ends the waker; it is joined then.
  struct JoinWaker {
    std::thread& waker;
    DescendantMonitorStop& stop;
    ~JoinWaker() {
      stop.stop();
      if (waker.joinable()) waker.join();
    }
  } join_waker{waker, *stop};

  if (stop->is_stopped()) {
    callback(DescendantEvent{DescendantEvent::Kind::Ended, 0, 0});
    return;
  }

  UniqueFd root_pidfd = open_pidfd(root);
  bool root_fired = false;
  std::map<pid_t, Known> known;

  for (;;) {
    auto first = read_process_info(root);
    auto table = process_snapshot();
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    for (const auto& e : table) children[e.parent_pid].push_back(e.pid);
    std::map<pid_t, pid_t> current;  // pid -> parent
    std::vector<pid_t> stack{root};
    while (!stack.empty()) {
      pid_t p = stack.back();
      stack.pop_back();
      auto it = children.find(p);
      if (it == children.end()) continue;
      for (pid_t c : it->second) {
        if (c == root || current.count(c)) continue;
        current.emplace(c, p);
        stack.push_back(c);
      }
    }
    auto second = read_process_info(root);
    if (!same_process(first, root_entry) || !same_process(second, root_entry)) {
      for (const auto& [pid, k] : known)
        callback(DescendantEvent{DescendantEvent::Kind::Vanished, 0, pid});
      stop->stop();
      callback(DescendantEvent{DescendantEvent::Kind::Ended, 0, 0});
      return;
    }
    for (const auto& [pid, parent] : current) {
      if (known.count(pid)) continue;
      callback(DescendantEvent{DescendantEvent::Kind::Appeared, parent, pid});
      known.emplace(pid, Known{parent, open_pidfd(pid), false});
    }
    for (auto it = known.begin(); it != known.end();) {
      if (current.count(it->first)) {
        ++it;
        continue;
      }
      callback(DescendantEvent{DescendantEvent::Kind::Vanished, 0, it->first});
      it = known.erase(it);
    }

    // Pause until the next pass: at most the pass interval, sooner when the
    // root or a descendant exits or the monitor is stopped.
    std::vector<pollfd> fds;
    std::vector<pid_t> owners;  // 0 for the wake descriptor, the root's pid for the root
    if (wake_fd->valid()) {
      fds.push_back(pollfd{wake_fd->get(), POLLIN, 0});
      owners.push_back(0);
    }
    if (root_pidfd && !root_fired) {
      fds.push_back(pollfd{root_pidfd.get(), POLLIN, 0});
      owners.push_back(root);
    }
    for (auto& [pid, k] : known) {
      if (k.pidfd && !k.fired) {
        fds.push_back(pollfd{k.pidfd.get(), POLLIN, 0});
        owners.push_back(pid);
      }
    }
    if (fds.empty()) {
      stop->wait_timeout(kDescendantPassInterval);
    } else {
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(kDescendantPassInterval.count()));
      if (n > 0) {
        // An exited process stays readable until it is reaped; watch it no
        // further so that a zombie does not turn the pause into a spin.
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents == 0 || owners[i] == 0) continue;
          if (owners[i] == root) {
            root_fired = true;
          } else if (auto it = known.find(owners[i]); it != known.end()) {
            it->second.fired = true;
          }
        }
      }
    }
    if (stop->is_stopped()) {
      callback(DescendantEvent{DescendantEvent::Kind::Ended, 0, 0});
      return;
    }
  }
}

}  // namespace

std::expected<void, IoError> start_descendant_monitor(pid_t root,
                                                      std::shared_ptr<DescendantMonitorStop> stop,
                                                      DescendantCallback callback) {
  auto st = read_process_info(root);
  if (!st) {
    callback(DescendantEvent{DescendantEvent::Kind::Ended, 0, 0});
    return {};
  }
  try {
    DescendantMonitorStop* owner = stop.get();
    std::lock_guard lock(owner->join_m_);
    owner->pumps_.emplace_back([root, owner, entry = *st, callback = std::move(callback)] {
      t_pump_of = owner;
      ::pthread_setname_np(::pthread_self(), kDescendantPumpThreadName);
      pump_loop(root, owner, entry, callback);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::custom(
        IoErrorKind::Other, fmt::format("spawn descendant monitor: {}",
                                        IoError::from_errno(e.code().value()).text())));
  }
  return {};
}

}  // namespace velquist::platform
