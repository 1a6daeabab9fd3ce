// libcurl, opened on the first outbound request instead of at exec: its
// dependency tree (TLS, Kerberos, LDAP, SSH, ...) is most of what the dynamic
// loader would otherwise bind at every start, and a program that never
// fetches never pays for it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace bv {

// The calls the HTTP client makes, resolved from the library.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
};

// Opens the library and runs its global set-up once per process (the first
// call from any thread; later calls return the same answer). None when the
// library is missing, lacks a call, or its set-up failed; `why` then says so.
const CurlApi* curl_api(std::string* why = nullptr);

}  // namespace bv
