#pragma once
// libcurl, opened on first use instead of at program start. libcurl and the
// two dozen libraries it needs take a command-line call longer to map and
// relocate than the call itself takes, and most calls never make an HTTP
// request. Only libcurl's types and constants come from its header; every
// function is reached through the table below.
//
// Every holder of a libcurl object (an easy or multi handle, a pool of them,
// a parsed URL) holds a `Lease` for as long as the object lives. A long
// running process that wants the library's memory back once its work is
// done has it closed when no lease has been held for a while
// (`close_when_idle`); the next lease opens it again.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "hosket_api/async_engine.hpp"

namespace hosket_api::curl_library {

struct Functions {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* easy);
  void (*easy_cleanup)(CURL* easy);
  void (*easy_reset)(CURL* easy);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  CURLU* (*url_dup)(const CURLU* url);
  void (*url_cleanup)(CURLU* url);
  CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** out, unsigned int flags);
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  void (*free)(void* p);
  CURLcode (*easy_pause)(CURL* easy, int bitmask);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int extra_count, int timeout_ms, int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multi_socket_action)(CURLM* multi, curl_socket_t socket, int events, int* running);
  CURLMcode (*multi_socket_all)(CURLM* multi, int* running);
};

// A hold on the open library: while one exists the library stays mapped,
// with curl_global_init called, and `opened()` gives its functions.
// Copying a lease holds the library once more. Safe from any thread.
class Lease {
 public:
  // A hold on the library, opening it when it is not open; or why it
  // could not be opened.
  static std::expected<Lease, std::string> take();
  // Another hold, for code that runs while its caller holds a lease; ends
  // the process when the library is not open.
  static Lease joined();

  Lease(const Lease& other);
  Lease(Lease&& other) noexcept;
  Lease& operator=(const Lease& other);
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

 private:
  explicit Lease(bool holds) : holds_(holds) {}
  void release();
  bool holds_ = false;
};

// The functions of the open library, for code that holds a lease; ends the
// process when the library is not open.
const Functions& opened();

// Closes the library (curl_global_cleanup, then dlclose) when no lease is
// held and none was given back within `quiet`. Gives how long to wait before
// asking again when the last lease went back less than `quiet` ago; nothing
// when it closed the library now, when the library is not open, or when a
// lease is held (the work that holds it asks again when it ends).
std::optional<std::chrono::milliseconds> close_if_idle(std::chrono::milliseconds quiet);

// For a long-running process, at the end of a piece of work that may have
// used the library: closes it once no lease has been held for `quiet`, then
// gives the heap it freed back to the system. Runs on a hosket-api runtime.
async_engine::Async<void> close_when_idle(std::chrono::milliseconds quiet);

// How long the library stays open after the last piece of work that may have
// used it, in case the next one follows at once.
inline constexpr std::chrono::milliseconds kQuietAfterWork{2000};

// For a long-running process, once a piece of work (a job, a CI run) has
// ended and freed what it held: gives the freed heap back to the system now,
// on the blocking pool, and closes the library once it has been quiet for
// kQuietAfterWork. Returns at once; runs on a hosket-api runtime.
void release_after_work();

// What the library's state is now, for tests and diagnostics.
struct Status {
  bool open = false;
  std::size_t leases = 0;
  std::size_t opens = 0;  // times the library was opened in this process
};
Status status();

}  // namespace hosket_api::curl_library
