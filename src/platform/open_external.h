#pragma once
// Opens a folder or a URL with the desktop's default program (xdg-open).
#include <chrono>
#include <cstddef>
#include <string>

#include "core/result.h"

namespace kh::platform {

// How long the opener is given to say that it failed. One still running then has started the
// program it chose (some desktops' openers wait for that program to end) and counts as opened.
inline constexpr std::chrono::milliseconds kOpenerVerdictWait{2000};
// The environment setting KALVORY_TEST_OPENER_WAIT_MS, meant for tests only: on a loaded machine
// a stand-in opener that ends at once may take longer than the product's wait to get going. Only
// whole numbers from the product's wait up to 10000 count; anything else leaves the product's.
inline constexpr const char* kTestOpenerWaitVariable = "KALVORY_TEST_OPENER_WAIT_MS";
// At most this many bytes of the opener's own words, beside the length of what it opens, go into
// the error.
inline constexpr std::size_t kOpenerReasonLimit = 300;

// Runs the opener and waits up to kOpenerVerdictWait (or the test setting) for it. The error is the
// system's text when it cannot start; when it ends with a failure, its verdict: the last line it
// wrote on standard error with words on it (without control characters, bounded), else "exit
// status N" or "ended by signal N". An opener still running is never stopped; its exit is
// collected in the background.
Status open_external(const std::string& target);

}  // namespace kh::platform
