#include "platform/open_external.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/text.h"
#include "platform/child_process.h"

namespace kh::platform {

namespace {

// The opener's standard error as one line of plain text: it goes into a message the page shows.
std::string opener_reason(const std::string& err) {
  const std::string text = to_valid_utf8(err);
  std::string shown;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    i += decode_utf8_char(text, i, c);
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
    if (control) shown += ' ';
    else append_utf8_char(c, shown);
  }
  return trim_to_chars(join_words(shown), kOpenerReasonLimit);
}

std::chrono::milliseconds opener_verdict_wait() {
  const char* value = std::getenv(kTestOpenerWaitVariable);
  if (value == nullptr) return kOpenerVerdictWait;
  const char* end = value + std::strlen(value);
  unsigned long ms = 0;
  auto [stop, error] = std::from_chars(value, end, ms);
  if (error != std::errc() || stop != end || value == end) return kOpenerVerdictWait;
  if (std::chrono::milliseconds(ms) < kOpenerVerdictWait || ms > 10000) return kOpenerVerdictWait;
  return std::chrono::milliseconds(ms);
}

}  // namespace

Status open_external(const std::string& target) {
  auto outcome = run_launcher({"xdg-open", target}, opener_verdict_wait());
  if (!outcome) return Error{outcome.error()};
  if (outcome->still_running || outcome->exit_code == 0) return {};
  if (std::string reason = opener_reason(outcome->err); !reason.empty()) return fail(reason);
  if (outcome->signal != 0) return fail("ended by signal " + std::to_string(outcome->signal));
  return fail("exit status " + std::to_string(outcome->exit_code));
}

}  // namespace kh::platform
