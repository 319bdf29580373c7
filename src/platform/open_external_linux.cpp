#include "platform/open_external.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/text.h"
#include "platform/child_process.h"

namespace kh::platform {

namespace {

// One line of the opener's standard error as plain text: it goes into a message the page shows.
std::string plain_line(std::string_view line) {
  const std::string text = to_valid_utf8(line);
  std::string shown;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    i += decode_utf8_char(text, i, c);
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
    if (control) shown += ' ';
    else append_utf8_char(c, shown);
  }
  return join_words(shown);
}

// The opener's verdict: the last line of its standard error with any words on it. What came before
// is what the programs it tried said on the way (xdg-open tries one browser after another). The
// bound leaves room for the target, which the verdict usually quotes, to be shown whole.
std::string opener_reason(const std::string& err, const std::string& target) {
  std::string_view rest = err;
  while (!rest.empty()) {
    const std::size_t newline = rest.rfind('\n');
    const bool first = newline == std::string_view::npos;
    if (std::string shown = plain_line(first ? rest : rest.substr(newline + 1)); !shown.empty())
      return trim_to_chars(shown, kOpenerReasonLimit + target.size());
    rest = rest.substr(0, first ? 0 : newline);
  }
  return {};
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
  if (std::string reason = opener_reason(outcome->err, target); !reason.empty()) return fail(reason);
  if (outcome->signal != 0) return fail("ended by signal " + std::to_string(outcome->signal));
  return fail("exit status " + std::to_string(outcome->exit_code));
}

}  // namespace kh::platform
