/*
 * Hooks a check into libcurl's pre-request callback. Once connected, and before the request goes
 * out, the callback asks the platform whether the far end on loopback belongs to an allowed owner.
 * A refusal, or an exception thrown during the check, aborts the transfer, and the reason is left
 * in the shared check record for the caller's error message.
 */
#include "net/curl_owner_check.h"

#include <exception>

namespace kh {

namespace {

// The refusal is kept for the error.
int before_sending(void* user, char* service_ip, char* own_ip, int service_port, int own_port) {
  auto* check = static_cast<LoopbackOwnerCheck*>(user);
  try {
    // libcurl hands the ports over as int; they are narrowed to 16 bits for the platform check.
    auto owner = platform::check_loopback_service({service_ip, static_cast<std::uint16_t>(service_port)},
                                                  {own_ip, static_cast<std::uint16_t>(own_port)}, check->owners);
    if (owner) return CURL_PREREQFUNC_OK;
    check->refusal = owner.error();
  } catch (const std::exception&) {
    // No exception may unwind back into libcurl's C code, so any exception becomes a refusal
    // instead.
    check->refusal = "could not check the service at " + std::string(service_ip) + "; nothing was sent to it";
  }
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

bool check_loopback_end_before_sending(const CurlFunctions& api, CURL* curl, LoopbackOwnerCheck& check) {
  // The typed variable makes the variadic setopt receive a pointer of exactly the callback type
  // libcurl expects.
  curl_prereq_callback callback = before_sending;
  return api.curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, callback) == CURLE_OK &&
         api.curl_easy_setopt(curl, CURLOPT_PREREQDATA, &check) == CURLE_OK;
}

}  // namespace kh
