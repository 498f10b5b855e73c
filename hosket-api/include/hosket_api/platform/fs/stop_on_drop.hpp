#pragma once
// `StopOnDrop` ties a blocking worker to the caller that awaits it: the
// caller holds the guard, the worker holds the flag, and when the caller goes
// away (returns, times out or is cancelled) the guard's drop raises the flag
// so that the worker discards what it produced.

#include <atomic>
#include <memory>
#include <utility>

namespace hosket_api::platform::fs::async_io {

// The shared stop flag (initially false).
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A fresh, lowered stop flag.
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Raises its flag when dropped; movable, not copyable.
class StopOnDrop {
 public:
  // Guards `flag`; a null flag is never raised.
  explicit StopOnDrop(StopFlag flag) : flag_(std::move(flag)) {}
  // Takes over the flag; the moved-from guard raises nothing. Assigning over
  // a guard raises its own flag first.
  StopOnDrop(StopOnDrop&& o) noexcept : flag_(std::move(o.flag_)) {}
  StopOnDrop& operator=(StopOnDrop&& o) noexcept {
    if (this != &o) {
      raise();
      flag_ = std::move(o.flag_);
    }
    return *this;
  }
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  ~StopOnDrop() { raise(); }

  // The flag this guard raises.
  const StopFlag& flag() const { return flag_; }

 private:
  void raise() {
    if (flag_) flag_->store(true, std::memory_order_release);
  }
  StopFlag flag_;
};

// True once the guard over `flag` was dropped.
inline bool stop_requested(const StopFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

}  // namespace hosket_api::platform::fs::async_io
