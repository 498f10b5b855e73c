#pragma once
// libcurl, opened on first use instead of at program start. libcurl and the
// two dozen libraries it needs take a command-line call longer to map and
// relocate than the call itself takes, and most calls never make an HTTP
// request. Only libcurl's types and constants come from its header; every
// function is reached through the table below.

#include <curl/curl.h>

#include <expected>
#include <string>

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

// The library's functions, with curl_global_init already called; or why the
// library could not be opened. Opened once per process; safe from any thread.
const std::expected<Functions, std::string>& functions();

// The functions, for code whose entry point has already checked
// `functions()`; ends the process when the library was never opened.
const Functions& opened();

}  // namespace hosket_api::curl_library
