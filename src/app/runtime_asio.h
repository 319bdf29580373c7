#pragma once
// The runtime's I/O context, for the servers that run on its one thread. Include only in the
// translation units that run a server: Asio headers are heavy.
#include <boost/asio/io_context.hpp>

#include "app/runtime.h"

namespace kh {

boost::asio::io_context& server_io(Runtime& runtime);

}  // namespace kh
