#include "hosket_api/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace hosket_api::curl_library {
namespace {

// The soname of the ABI the header describes; never a bare "libcurl.so",
// which only a development package provides.
constexpr const char* kSoname = "libcurl.so.4";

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

std::expected<Functions, std::string> open_library() {
  // Never closed: handles and strings it gave out live as long as the process.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("cannot load {}: {}", kSoname, why != nullptr ? why : "unknown error"));
  }
  Functions f{};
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
  if (!missing.empty()) return std::unexpected(fmt::format("{} lacks {}", kSoname, missing));
  if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return std::unexpected(fmt::format("{}: curl_global_init failed", kSoname));
  return f;
}

}  // namespace

const std::expected<Functions, std::string>& functions() {
  static const std::expected<Functions, std::string> loaded = open_library();
  return loaded;
}

const Functions& opened() {
  const auto& loaded = functions();
  if (!loaded) {
    std::fprintf(stderr, "hosket-api: libcurl used before its loading was checked: %s\n", loaded.error().c_str());
    std::abort();
  }
  return *loaded;
}

}  // namespace hosket_api::curl_library
