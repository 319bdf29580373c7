#pragma once
// The one kept WebSocket to the clock's encrypted channel, shared by the whole application.
// Exchanges over it run one at a time: the slot's mutex is held from connecting to the reply.
#include <memory>
#include <mutex>
#include <string>

namespace kh {

struct ClockLanWsConnection;  // an open WebSocket; defined with the transport

struct ClockLanWsSlot {
  std::mutex mutex;
  std::shared_ptr<ClockLanWsConnection> connection;  // empty when nothing is kept
  std::string url;                                   // what `connection` was opened for
};

}  // namespace kh
