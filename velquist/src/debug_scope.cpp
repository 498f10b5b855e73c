/*
 * Records, per thread, the stack of debug scopes it is currently inside, and lets other threads
 * copy that stack by key. The first `enter` on a thread creates the stack, publishes it in a
 * process-wide map under `thread_key()` and caches it in a thread-local pointer. Later enters and
 * guard destructors take only the stack's own lock. The registry lock and a stack lock are never
 * held together.
 */
#include "velquist/debug_scope.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

namespace velquist {

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<DebugStack>> stacks;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process, also past exit handlers
  return *r;
}

thread_local std::shared_ptr<DebugStack> t_stack;

std::string process_name() {
  char buf[64] = {};
  // The `e` flag makes the descriptor close-on-exec, so a child spawned by another thread
  // meanwhile does not inherit it.
  if (FILE* f = std::fopen("/proc/self/comm", "re")) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
    std::fclose(f);
  }
  std::string name(buf);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

std::string thread_key() {
  long tid = ::syscall(SYS_gettid);
  char name[32] = {};
  bool named = false;
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0] != 0) {
    // Threads inherit their creator's name; only one that differs from the
    // process's own counts as named.
    static const std::string own = process_name();
    named = own != name;
  }
  // A thread named "reader" with id 4242 gives "reader (4242)"; one still carrying the process's
  // name gives "4242".
  return named ? fmt::format("{} ({})", name, tid) : fmt::format("{}", tid);
}

FerlDebugScopeGuard FerlDebugScopeGuard::enter(std::string function, std::string file,
                                               std::uint32_t line) {
  if (!t_stack) {
    auto stack = std::make_shared<DebugStack>();
    // The key is computed once per thread, so a later rename leaves the stack under its first key.
    std::string key = thread_key();
    {
      Registry& r = registry();
      std::lock_guard guard(r.lock);
      r.stacks[key] = stack;
    }
    t_stack = stack;
  }
  {
    std::lock_guard guard(t_stack->lock);
    t_stack->frames.push_back(DebugFrame{std::move(function), std::move(file), line});
  }
  return FerlDebugScopeGuard(t_stack);
}

FerlDebugScopeGuard::~FerlDebugScopeGuard() {
  if (!stack_) return;
  std::lock_guard guard(stack_->lock);
  // Removes the newest frame, whichever guard pushed it, so guards on one thread must end in
  // reverse order of entry.
  if (!stack_->frames.empty()) stack_->frames.pop_back();
}

std::vector<DebugFrame> debug_frames_of(const std::string& key) {
  std::shared_ptr<DebugStack> stack;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.stacks.find(key);
    if (it == r.stacks.end()) return {};
    // Sharing ownership keeps the stack alive once the registry lock is released.
    stack = it->second;
  }
  std::lock_guard guard(stack->lock);
  return stack->frames;
}

}  // namespace velquist
