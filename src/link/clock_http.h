#pragma once
// The clock's plain LAN HTTP API: the base URL rules, the candidate base URLs, and the four kinds
// of request (JSON GET and POST, byte GET and POST). Each request carries its caller's deadline,
// resolves ".local" names itself and follows no redirects. These functions block.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "state/link_state.h"
#include "net/http_client.h"

namespace kh {

// A failed clock request: the HTTP status when the clock answered with one, and the message.
struct ClockHttpError {
  std::optional<std::uint16_t> status;
  std::string message;
};

// A value or a `ClockHttpError`.
template <class T>
class [[nodiscard]] ClockHttpResult {
 public:
  ClockHttpResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}               // NOLINT
  ClockHttpResult(ClockHttpError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const ClockHttpError& error() const { return std::get<1>(state_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, ClockHttpError> state_;
};

// The base URL of a `clock_url` setting: trimmed, "http://" added unless it names http or https,
// every trailing "/" removed; the clock's default address when the text is blank.
std::string normalize_clock_url(std::string_view clock_url);

// The base URLs worth trying, never empty: the setting's, then in mode "auto" the clock's last
// usable Wi-Fi address.
std::vector<std::string> candidate_clock_base_urls(const DeviceLinkState& link, const std::string& clock_url,
                                                   const std::string& transport_mode);

// Remembers the Wi-Fi address the clock reported, for mode "auto", when it can lead to the clock
// on the user's network: not blank, not "192.168.4.1" or "0.0.0.0", and the clock not running its
// own access point. Otherwise the remembered address stays as it was.
void remember_clock_wifi_address(const DeviceLinkState& link, const std::string& address, bool is_access_point);

// GET with a JSON answer. Errors: the resolver's texts, "http_err: {}", "HTTP {}" (status set),
// "json_err: {}" (status set; an empty body is one).
ClockHttpResult<nlohmann::json> clock_http_get_json(const DeviceLinkState& link, const std::string& clock_url,
                                                    const std::string& path, std::uint64_t deadline_ms);

// POST of a JSON body. A 2xx answer that is not JSON gives {"ok": true, "raw": text}. Errors: the
// resolver's texts, "http_err: {}", "HTTP {}: {}" (status and body, status set).
ClockHttpResult<nlohmann::json> clock_http_post_json(const DeviceLinkState& link, const std::string& clock_url,
                                                     const std::string& path, const nlohmann::json& body,
                                                     std::uint64_t deadline_ms);

// GET of raw bytes. Errors (no status): "http_err: {}", "HTTP {}", "body_err: {}" (also for a body
// longer than `max_body_bytes`).
Result<std::string> clock_http_get_bytes(const DeviceLinkState& link, const std::string& clock_url,
                                         const std::string& path, std::uint64_t deadline_ms,
                                         std::optional<std::size_t> max_body_bytes = std::nullopt);

// GET whose body goes to `consume` piece by piece instead of memory, for downloads too large to
// hold: only a 2xx answer's body is passed on. The number of bytes received, or the errors of
// `clock_http_get_bytes`; "body_err: {}" also when `consume` returned false (the caller knows why).
Result<std::uint64_t> clock_http_get_stream(const DeviceLinkState& link, const std::string& clock_url,
                                            const std::string& path, std::uint64_t deadline_ms,
                                            std::size_t max_body_bytes,
                                            const std::function<bool(std::string_view piece)>& consume);

// POST of raw bytes ("application/octet-stream", then the caller's extra headers in order) to
// each candidate base in turn until one answers: its 2xx reply, or its status error. Only a
// transport failure moves on; none answering gives the last base's error.
ClockHttpResult<nlohmann::json> clock_http_post_bytes(const DeviceLinkState& link, const std::string& clock_url,
                                                      const std::string& transport_mode, const std::string& path,
                                                      std::string_view body, const HttpHeaders& extra_headers,
                                                      std::uint64_t deadline_ms);

}  // namespace kh
