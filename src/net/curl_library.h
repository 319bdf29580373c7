#pragma once
// libcurl, opened at the first HTTP request instead of being linked: with its TLS, Kerberos, LDAP
// and SSH libraries it would otherwise be loaded at every start of the hub, --version included.
// Include this instead of <curl/curl.h>; calls go through the table, with curl's declared types.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rewrite calls through the table
#include <curl/curl.h>

#include "core/result.h"

namespace kh {

struct CurlFunctions {
  decltype(&::curl_global_init) curl_global_init = nullptr;
  decltype(&::curl_easy_init) curl_easy_init = nullptr;
  decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
  decltype(&::curl_easy_perform) curl_easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) curl_easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) curl_easy_strerror = nullptr;
  decltype(&::curl_slist_append) curl_slist_append = nullptr;
  decltype(&::curl_slist_free_all) curl_slist_free_all = nullptr;
  decltype(&::curl_mime_init) curl_mime_init = nullptr;
  decltype(&::curl_mime_addpart) curl_mime_addpart = nullptr;
  decltype(&::curl_mime_name) curl_mime_name = nullptr;
  decltype(&::curl_mime_data) curl_mime_data = nullptr;
  decltype(&::curl_mime_filename) curl_mime_filename = nullptr;
  decltype(&::curl_mime_type) curl_mime_type = nullptr;
  decltype(&::curl_mime_free) curl_mime_free = nullptr;
};

// Opens libcurl and runs its global set-up the first time; later calls answer the same table (or
// the same error).
Result<const CurlFunctions*> curl_library();

}  // namespace kh
