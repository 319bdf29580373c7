/*
 * Loads libcurl on first use, fills a table with its function pointers, and runs its global set-up
 * once. The result is kept in a function-local static, whether it is the table or an error. Every
 * later caller gets that same result, and nothing is retried. The table is itself a static, so the
 * pointer handed out stays valid for the rest of the program.
 */
#include "net/curl_library.h"

#include "platform/shared_library.h"

namespace kh {

Result<const CurlFunctions*> curl_library() {
  // The lambda runs only once, because the language initialises a function-local static once even
  // when callers race. A failed load is cached the same way as a successful one.
  static const Result<const CurlFunctions*> loaded = []() -> Result<const CurlFunctions*> {
    auto library = platform::open_shared_library("libcurl.so.4");
    if (!library) return Error{library.error()};
    // Static so that the returned `&found` outlives the lambda. When a lookup fails, the error is
    // returned instead, so no caller ever sees a partly filled table.
    static CurlFunctions found;
    // All lookups run while the initializer list is built, before any status is checked. The first
    // failing name in list order supplies the error.
    for (auto status : {platform::resolve_function(*library, "curl_global_init", found.curl_global_init),
                        platform::resolve_function(*library, "curl_easy_init", found.curl_easy_init),
                        platform::resolve_function(*library, "curl_easy_setopt", found.curl_easy_setopt),
                        platform::resolve_function(*library, "curl_easy_perform", found.curl_easy_perform),
                        platform::resolve_function(*library, "curl_easy_getinfo", found.curl_easy_getinfo),
                        platform::resolve_function(*library, "curl_easy_cleanup", found.curl_easy_cleanup),
                        platform::resolve_function(*library, "curl_easy_strerror", found.curl_easy_strerror),
                        platform::resolve_function(*library, "curl_slist_append", found.curl_slist_append),
                        platform::resolve_function(*library, "curl_slist_free_all", found.curl_slist_free_all),
                        platform::resolve_function(*library, "curl_mime_init", found.curl_mime_init),
                        platform::resolve_function(*library, "curl_mime_addpart", found.curl_mime_addpart),
                        platform::resolve_function(*library, "curl_mime_name", found.curl_mime_name),
                        platform::resolve_function(*library, "curl_mime_data", found.curl_mime_data),
                        platform::resolve_function(*library, "curl_mime_filename", found.curl_mime_filename),
                        platform::resolve_function(*library, "curl_mime_type", found.curl_mime_type),
                        platform::resolve_function(*library, "curl_mime_free", found.curl_mime_free)})
      if (!status) return Error{status.error()};
    // Runs only after every pointer is resolved, and before any caller can create a handle.
    if (found.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl could not be set up");
    return &found;
  }();
  return loaded;
}

}  // namespace kh
