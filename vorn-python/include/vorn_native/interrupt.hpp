#pragma once
// How a native call learns that its Python caller wants it to end (Ctrl-C):
// while a Scope lives on a thread, the calls of that thread that wait (on
// the daemon, for the pause of a CI wait, for the MCP server's input) ask
// its check about every kStopCheckPeriod, and once it says yes they end at
// once, a daemon call with the Io error "interrupted". No Python here: the
// module's check is the one that looks at the interpreter's signals.

#include <functional>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_native::interrupt {

// A check: `fn(context)` says whether to end. Both stay valid while the
// Scope that holds them lives.
struct Check {
  bool (*fn)(void*) = nullptr;
  void* context = nullptr;
  bool operator()() const { return fn != nullptr && fn(context); }
};

// Installs `check` for this thread until it is dropped; the check it
// replaced (a nested call's caller) is in force again afterwards.
class Scope {
 public:
  explicit Scope(Check check) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Check check_;
  const Check* previous_;
};

// The check of this thread, or none.
[[nodiscard]] const Check* current() noexcept;

// This thread's check as a function for the runtime's stopped waits;
// empty without one.
[[nodiscard]] std::function<bool()> stop_function();

// The error of a call its check ended.
[[nodiscard]] vorn_service::Error interrupted();

// `op` to its end on `runtime`, or, once this thread's check says yes while
// it waits, the Io error "interrupted" (the operation aborted and ended).
// Without a check, block_on. `R` is an expected with vorn_service::Error.
template <class R>
R wait_for(hosket_api::async_engine::Runtime& runtime, hosket_api::async_engine::Async<R> op) {
  const Check* check = current();
  if (check == nullptr) return runtime.block_on(std::move(op));
  auto done =
      runtime.block_on_until_stopped(std::move(op), hosket_api::async_engine::kStopCheckPeriod, [check] { return (*check)(); });
  if (!done) return R(std::unexpected(interrupted()));
  return std::move(*done);
}

}  // namespace vorn_native::interrupt
