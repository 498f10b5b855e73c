#pragma once
// Per-thread stacks of debug scopes: which runner operation each thread is
// in. Every thread that enters a scope registers its stack once, under its
// thread key, in a process-wide registry that only grows.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velquist {

struct DebugFrame {
  std::string function;
  std::string file;
  std::uint32_t line = 0;
  bool operator==(const DebugFrame&) const = default;
};

struct DebugStack {
  std::mutex lock;
  std::vector<DebugFrame> frames;
};

class FerlDebugScopeGuard {
 public:
  // Pushes the frame on the calling thread's stack; the guard pops it.
  [[nodiscard]] static FerlDebugScopeGuard enter(std::string function, std::string file,
                                                 std::uint32_t line);
  ~FerlDebugScopeGuard();
  FerlDebugScopeGuard(FerlDebugScopeGuard&& other) noexcept = default;
  FerlDebugScopeGuard& operator=(FerlDebugScopeGuard&&) = delete;
  FerlDebugScopeGuard(const FerlDebugScopeGuard&) = delete;

 private:
  explicit FerlDebugScopeGuard(std::shared_ptr<DebugStack> stack) : stack_(std::move(stack)) {}
  std::shared_ptr<DebugStack> stack_;
};

// The calling thread's key: "name (tid)" for a thread named apart from the
// process, the tid alone otherwise.
std::string thread_key();

// A copy of the frames registered under a thread key (empty when none).
std::vector<DebugFrame> debug_frames_of(const std::string& key);

}  // namespace velquist

// Enters a scope for the rest of the enclosing block.
#define VELQUIST_DEBUG_SCOPE(name) \
  auto velquist_debug_scope_ = ::velquist::FerlDebugScopeGuard::enter((name), __FILE__, __LINE__)
