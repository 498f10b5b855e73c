/*
 * Loads libcurl at run time and unloads it again after a quiet time without users. A Lease is a
 * counted hold: Lease::take opens the library when it is closed, and opened() then gives access to
 * the table of resolved functions. Giving back the last lease only records the time; close_if_idle
 * closes later, driven by the coroutine close_when_idle. Handle, table and count sit in one
 * process-wide Library guarded by its mutex, so callers need a lease before they call opened().
 */
#include "hosket_api/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace hosket_api::curl_library {
namespace {

// The soname of the ABI the header describes; never a bare "libcurl.so",
// which only a development package provides.
constexpr const char* kSoname = "libcurl.so.4";

// Records only the first missing name, so a caller can bind the whole list and check once at the
// end. On failure `out` keeps its old value.
template <class F>
bool bind(void* handle, const char* name, F& out, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

// The library while it is open. The table is written only while no lease
// exists, under the lock; a lease holder reads it after taking the lock once.
struct Library {
  std::mutex m;
  void* handle = nullptr;
  void (*global_cleanup)() = nullptr;
  std::size_t leases = 0;
  // Successful opens over the life of the process; closing does not reset it, so a library opened,
  // closed and opened again counts 2.
  std::size_t opens = 0;
  // Set when the count falls to zero; close_if_idle measures the quiet time from here.
  std::chrono::steady_clock::time_point last_release{};
  // Mirrors `handle != nullptr`, so that opened() can check it without taking the mutex.
  std::atomic<bool> open{false};
  Functions table{};
};

Library& library() {
  // Never destroyed: leases may be given back by static destructors.
  static Library* lib = new Library();
  return *lib;
}

std::expected<void, std::string> open_locked(Library& lib) {
  // RTLD_NOW makes unresolved functions fail here rather than in a later call; RTLD_LOCAL keeps
  // libcurl's symbols out of the global scope.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("cannot load {}: {}", kSoname, why != nullptr ? why : "unknown error"));
  }
  // Filled in locals first: a failure at any step leaves `lib` untouched, and the next take() can
  // try again.
  Functions f{};
  void (*global_cleanup)() = nullptr;
  std::string missing;
  bind(handle, "curl_global_init", f.global_init, missing);
  bind(handle, "curl_easy_init", f.easy_init, missing);
  bind(handle, "curl_easy_setopt", f.easy_setopt, missing);
  bind(handle, "curl_easy_getinfo", f.easy_getinfo, missing);
  bind(handle, "curl_easy_perform", f.easy_perform, missing);
  bind(handle, "curl_easy_cleanup", f.easy_cleanup, missing);
  bind(handle, "curl_easy_reset", f.easy_reset, missing);
  bind(handle, "curl_easy_strerror", f.easy_strerror, missing);
  bind(handle, "curl_slist_append", f.slist_append, missing);
  bind(handle, "curl_slist_free_all", f.slist_free_all, missing);
  bind(handle, "curl_url", f.url, missing);
  bind(handle, "curl_url_dup", f.url_dup, missing);
  bind(handle, "curl_url_cleanup", f.url_cleanup, missing);
  bind(handle, "curl_url_get", f.url_get, missing);
  bind(handle, "curl_url_set", f.url_set, missing);
  bind(handle, "curl_free", f.free, missing);
  bind(handle, "curl_easy_pause", f.easy_pause, missing);
  bind(handle, "curl_multi_init", f.multi_init, missing);
  bind(handle, "curl_multi_add_handle", f.multi_add_handle, missing);
  bind(handle, "curl_multi_remove_handle", f.multi_remove_handle, missing);
  bind(handle, "curl_multi_perform", f.multi_perform, missing);
  bind(handle, "curl_multi_poll", f.multi_poll, missing);
  bind(handle, "curl_multi_wakeup", f.multi_wakeup, missing);
  bind(handle, "curl_multi_info_read", f.multi_info_read, missing);
  bind(handle, "curl_multi_cleanup", f.multi_cleanup, missing);
  bind(handle, "curl_multi_setopt", f.multi_setopt, missing);
  bind(handle, "curl_multi_socket_action", f.multi_socket_action, missing);
  bind(handle, "curl_multi_socket_all", f.multi_socket_all, missing);
  bind(handle, "curl_global_cleanup", global_cleanup, missing);
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("{} lacks {}", kSoname, missing));
  }
  if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("{}: curl_global_init failed", kSoname));
  }
  lib.handle = handle;
  lib.global_cleanup = global_cleanup;
  lib.table = f;
  ++lib.opens;
  // Stored after the table is complete: the release pairs with the acquire in opened(), so a
  // thread that sees true also sees every pointer.
  lib.open.store(true, std::memory_order_release);
  return {};
}

// With no lease left, no handle, string or callback of the library is alive:
// every holder of one holds a lease.
void close_locked(Library& lib) {
  if (lib.handle == nullptr) return;
  lib.open.store(false, std::memory_order_release);
  // Must run before dlclose, while the library's code is still mapped.
  lib.global_cleanup();
  ::dlclose(lib.handle);
  lib.handle = nullptr;
  lib.global_cleanup = nullptr;
  lib.table = Functions{};
}

// Ends the process, because going on could mean a call through a null or unloaded function
// pointer.
[[noreturn]] void used_closed(const char* what) {
  std::fprintf(stderr, "hosket-api: libcurl %s without a lease on the open library\n", what);
  std::abort();
}

}  // namespace

// Opens under the mutex, so that threads arriving together share one open. A failed open leaves
// the count unchanged.
std::expected<Lease, std::string> Lease::take() {
  Library& lib = library();
  std::lock_guard lock(lib.m);
  if (lib.handle == nullptr) {
    if (auto opened = open_locked(lib); !opened) return std::unexpected(std::move(opened.error()));
  }
  ++lib.leases;
  return Lease(true);
}

// Adds a hold without ever opening, so it has no error to return and suits member initialisers. An
// open library with no leases is refused too, since it may be closed at any time.
Lease Lease::joined() {
  Library& lib = library();
  std::lock_guard lock(lib.m);
  if (lib.handle == nullptr || lib.leases == 0) used_closed("joined");
  ++lib.leases;
  return Lease(true);
}

Lease::Lease(const Lease& other) : holds_(false) {
  if (other.holds_) *this = joined();
}

Lease::Lease(Lease&& other) noexcept : holds_(other.holds_) { other.holds_ = false; }

Lease& Lease::operator=(const Lease& other) {
  if (this != &other) {
    // Where both sides hold, a count of 2 goes to 3 with the copy and back to 2 when the move
    // releases the old hold.
    Lease copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    holds_ = other.holds_;
    other.holds_ = false;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (!holds_) return;
  // Cleared first, so a second release, such as the destructor's, does not count down twice.
  holds_ = false;
  Library& lib = library();
  std::lock_guard lock(lib.m);
  if (--lib.leases == 0) lib.last_release = std::chrono::steady_clock::now();
}

// The reference points into the shared table, which close_locked blanks, so it is good only while
// the caller's lease lasts.
const Functions& opened() {
  Library& lib = library();
  if (!lib.open.load(std::memory_order_acquire)) used_closed("used");
  return lib.table;
}

// Returns the time still to wait, or nothing when waiting is pointless: the library is closed, was
// closed just now, or is leased. With a quiet time of 5000 ms and a last release 1200.4 ms ago, it
// returns 3800 ms; rounding down would wake the caller too early.
std::optional<std::chrono::milliseconds> close_if_idle(std::chrono::milliseconds quiet) {
  Library& lib = library();
  std::lock_guard lock(lib.m);
  if (lib.handle == nullptr || lib.leases > 0) return std::nullopt;
  const auto since = std::chrono::steady_clock::now() - lib.last_release;
  if (since < quiet) return std::chrono::ceil<std::chrono::milliseconds>(quiet - since);
  close_locked(lib);
  return std::nullopt;
}

async_engine::Async<void> close_when_idle(std::chrono::milliseconds quiet) {
  // Loops because a lease taken and given back during the sleep moves last_release forward.
  for (auto wait = quiet;;) {
    co_await async_engine::sleep(wait);
    auto again = close_if_idle(quiet);
    if (!again) break;
    wait = *again;
  }
  // Still open means that a lease is out or the library was opened again, so there is nothing to
  // trim yet.
  if (status().open) co_return;
#if defined(__GLIBC__)
  // What the library and its own libraries allocated is free now.
  auto trim = async_engine::launch_blocking([] { ::malloc_trim(0); });
  (void)co_await trim.join();
#endif
}

void release_after_work() {
#if defined(__GLIBC__)
  // Trims at once what the work itself freed, on the blocking pool so the event loop does not
  // wait; close_when_idle trims again after the library is closed.
  async_engine::launch_blocking([] { ::malloc_trim(0); }).detach();
#endif
  async_engine::spawn(close_when_idle(kQuietAfterWork)).detach();
}

Status status() {
  Library& lib = library();
  std::lock_guard lock(lib.m);
  return Status{lib.handle != nullptr, lib.leases, lib.opens};
}

}  // namespace hosket_api::curl_library
