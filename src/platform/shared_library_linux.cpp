/*
 * Loads optional libraries at run time and looks up their functions. Each library is opened at
 * most once per process, and the outcome is cached whether it succeeded or failed. Callers then
 * resolve each function by name from the returned handle.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace kh::platform {

Result<void*> open_shared_library(const std::string& soname) {
  static std::mutex mutex;
  // Failures are cached as well as handles, so a missing library answers the same error on every
  // later call without calling dlopen again.
  static std::map<std::string, Result<void*>> opened;
  std::lock_guard lock(mutex);
  if (auto known = opened.find(soname); known != opened.end()) return known->second;
  // Never closed: the features keep function pointers into it.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* why = handle == nullptr ? dlerror() : nullptr;
  Result<void*> outcome =
      handle != nullptr ? Result<void*>(handle) : Result<void*>(fail("cannot load " + soname + ": " + (why ? why : "unknown error")));
  opened.emplace(soname, outcome);
  return outcome;
}

Result<void*> library_symbol(void* library, const char* name) {
  // Clears any pending dlerror state before the lookup.
  dlerror();
  void* address = dlsym(library, name);
  if (address == nullptr) return fail(std::string("missing function ") + name);
  return address;
}

}  // namespace kh::platform
