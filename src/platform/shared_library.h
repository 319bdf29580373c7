#pragma once
// Libraries that only some features need (FFmpeg, PulseAudio, the Secret Service) are opened on
// first use instead of being linked: a linked library is loaded, with everything it pulls in, at
// every start of the hub, even for --version.
#include <string>

#include "core/result.h"

namespace kh::platform {

// Opens the library by its file name (a soname such as "libpulse.so.0") the first time and
// keeps it for the life of the process; later calls answer the first outcome.
Result<void*> open_shared_library(const std::string& soname);

// The address of `name` in the library or in the libraries it depends on.
Result<void*> library_symbol(void* library, const char* name);

// Fills a function pointer from the library, keeping its declared type.
template <class Function>
Status resolve_function(void* library, const char* name, Function*& out) {
  auto address = library_symbol(library, name);
  if (!address) return Error{address.error()};
  out = reinterpret_cast<Function*>(*address);
  return {};
}

}  // namespace kh::platform
