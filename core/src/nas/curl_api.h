// libcurl, loaded the first time a network location is used rather than with
// the program: it and the thirty-odd libraries behind it (Kerberos, LDAP,
// GnuTLS, SSH, ...) would otherwise be mapped and relocated before the first
// window shows. Only the types and constants come from <curl/curl.h>; every
// call goes through the table below.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace pw::core::nas {

// The libcurl functions the NAS client calls.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library this build's NAS client loads.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// Loads `soname` and resolves every function of the table; the loader's
// words on failure (no such library, a function missing). Does not call
// curl_global_init. A handle that loaded is kept for the process.
std::expected<CurlApi, std::string> load_curl(const char* soname);

// kCurlLibrary loaded and initialised once per process (later calls give the
// first outcome), or why it could not be.
std::expected<const CurlApi*, std::string> curl_api();

}  // namespace pw::core::nas
