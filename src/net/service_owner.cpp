/*
 * Reads both ends of a connected socket and hands them, as address text and port, to the
 * platform's loopback owner check.
 */
#include "net/service_owner.h"

namespace kh {

Status check_connected_service(const boost::asio::ip::tcp::socket& socket, platform::LoopbackOwners owners) {
  boost::system::error_code service_error, own_error;
  const auto service = socket.remote_endpoint(service_error);
  const auto own = socket.local_endpoint(own_error);
  // If either end cannot be read, the connection is refused, with the remote end's error taking
  // precedence.
  if (service_error || own_error)
    return fail("connection lost before sending: " + (service_error ? service_error : own_error).message());
  return platform::check_loopback_service({service.address().to_string(), service.port()},
                                          {own.address().to_string(), own.port()}, owners);
}

}  // namespace kh
