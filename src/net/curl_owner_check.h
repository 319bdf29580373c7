#pragma once
// The check libcurl runs once connected, before a byte of a request goes out: a listening end on
// loopback must belong to one of the client's owners (platform::check_loopback_service).
#include <string>

#include "net/curl_library.h"
#include "platform/peer_owner.h"

namespace kh {

struct LoopbackOwnerCheck {
  platform::LoopbackOwners owners;
  std::string refusal;  // why an end was refused, for the error; empty while none was
};

// Sets the check on the handle; `check` must outlive the transfer. False when libcurl cannot run it.
bool check_loopback_end_before_sending(const CurlFunctions& api, CURL* curl, LoopbackOwnerCheck& check);

}  // namespace kh
