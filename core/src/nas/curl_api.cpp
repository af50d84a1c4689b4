/*
 * Binds libcurl at run time. load_curl opens the shared object and fills a table of function
 * pointers by name; curl_api does this once for the process, runs curl's global initialisation and
 * hands every caller a pointer to the same table. The outcome is stored either way, so a failed
 * load is not tried again.
 */
#include "nas/curl_api.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <mutex>

namespace pw::core::nas {

std::expected<CurlApi, std::string> load_curl(const char* soname) {
  // RTLD_NOW makes unresolved references fail here instead of in the middle of a transfer;
  // RTLD_LOCAL keeps the library's symbols out of the lookups of other objects.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("libcurl could not be loaded: ") + (why ? why : soname));
  }
  CurlApi api{};
  std::string missing;
  // The cast target comes from the slot itself, so each pointer takes the signature declared in
  // CurlApi. Only the first missing name is kept for the message.
  auto resolve = [&](auto& slot, const char* name) {
    void* found = ::dlsym(handle, name);
    if (found == nullptr && missing.empty()) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(found);
  };
  resolve(api.global_init, "curl_global_init");
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.multi_init, "curl_multi_init");
  resolve(api.multi_cleanup, "curl_multi_cleanup");
  resolve(api.multi_add_handle, "curl_multi_add_handle");
  resolve(api.multi_remove_handle, "curl_multi_remove_handle");
  resolve(api.multi_perform, "curl_multi_perform");
  resolve(api.multi_poll, "curl_multi_poll");
  resolve(api.multi_info_read, "curl_multi_info_read");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) {
    ::dlclose(handle);
    return std::unexpected(std::string("libcurl could not be loaded: ") + soname + " has no " +
                           missing);
  }
  return api;
}

std::expected<const CurlApi*, std::string> curl_api() {
  static std::once_flag once;
  // Built once, never freed: transfers on worker threads may outlive main.
  static std::expected<CurlApi, std::string>* loaded = nullptr;
  std::call_once(once, [] {
    // OpenSSL's own exit handler would free its state while worker threads
    // that made requests still hold their per-thread part of it; the state
    // lives as long as the process instead.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    loaded = new std::expected<CurlApi, std::string>(load_curl(kCurlLibrary));
    // A failed initialisation replaces the filled table with an error, so no caller gets function
    // pointers into an uninitialised library.
    if (*loaded && (*loaded)->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      *loaded = std::unexpected(std::string("libcurl could not be initialised"));
  });
  if (!*loaded) return std::unexpected(loaded->error());
  return &**loaded;
}

}  // namespace pw::core::nas
