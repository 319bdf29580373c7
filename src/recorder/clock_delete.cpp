/*
 * Sends an HTTP DELETE for a path on the clock, after resolve_clock_host turns the link state and
 * base URL into a URL and an optional Host header. The outcome records how far the request got:
 * resolved, sent, and the status and body.
 */
#include "recorder/clock_delete.h"

#include "core/text.h"
#include "state/link_state.h"
#include "link/mdns.h"
#include "net/http_client.h"

namespace kh {

ClockDeleteOutcome clock_http_delete(const DeviceLinkState& link, const std::string& base_url, const std::string& path,
                                     std::uint64_t deadline_ms) {
  ClockDeleteOutcome outcome;
  auto resolved = resolve_clock_host(link, base_url, path);
  // A failed resolution leaves both resolved and sent false, with the reason in `error`.
  if (!resolved) {
    outcome.error = resolved.error();
    return outcome;
  }
  outcome.resolved = true;
  HttpRequest request;
  request.method = "DELETE";
  request.url = resolved->url;
  request.timeout = std::chrono::milliseconds(deadline_ms);
  // The same deadline bounds both the connection and the whole request.
  request.connect_timeout = std::chrono::milliseconds(deadline_ms);
  if (resolved->host_header) request.headers.emplace_back("Host", *resolved->host_header);
  auto sent = http_send(link.http_client, request);
  if (auto* error = std::get_if<HttpError>(&sent)) {
    // Status 0 means no response arrived at all, so `sent` stays false.
    if (error->status == 0) {
      outcome.error = error->message;
      return outcome;
    }
    // The status came but the body did not: it counts as empty text.
    outcome.sent = true;
    outcome.answer.status = error->status;
    return outcome;
  }
  auto& response = std::get<HttpResponse>(sent);
  outcome.sent = true;
  outcome.answer.status = response.status;
  // The body is converted to valid UTF-8 before it is stored as text.
  outcome.answer.body = to_valid_utf8(response.body);
  return outcome;
}

}  // namespace kh
