#pragma once
// A DELETE to the clock: the host resolved like every other clock request (".local" names, the
// Host header), no body, one deadline for the whole exchange.
#include <cstdint>
#include <string>
#include <variant>

#include "core/result.h"

namespace kh {

struct DeviceLinkState;

struct ClockDeleteAnswer {
  long status = 0;
  std::string body;  // as text, invalid UTF-8 replaced; empty when it could not be read
};

// Resolution failures, then Error{"send: {cause}"}: callers tell them apart by `sent`.
struct ClockDeleteOutcome {
  bool resolved = false;  // false: `error` is the resolver's text
  bool sent = false;      // false with resolved: `error` is the transport's cause
  std::string error;
  ClockDeleteAnswer answer;
};

ClockDeleteOutcome clock_http_delete(const DeviceLinkState& link, const std::string& base_url, const std::string& path,
                                     std::uint64_t deadline_ms);

}  // namespace kh
