#pragma once
// The owner check of a service on loopback for the clients that hold an Asio socket: once
// connected, before the first byte of a request goes out.
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"
#include "platform/peer_owner.h"

namespace kh {

// Refuses the connected service when it is on loopback and belongs to an account other than
// `owners` (see platform::check_loopback_service); a socket that no longer names its ends is
// refused too.
Status check_connected_service(const boost::asio::ip::tcp::socket& socket, platform::LoopbackOwners owners);

}  // namespace kh
