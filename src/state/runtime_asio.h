#pragma once
// The runtime's I/O context, for the servers that run on its one thread. A declaration only: the
// files that run a server include the Asio headers they use themselves.
#include "state/runtime.h"

namespace boost::asio {
class io_context;
}

namespace kh {

boost::asio::io_context& server_io(Runtime& runtime);

}  // namespace kh
