// Hook inbox files come from a program outside the hub: the reader must stay sound on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "copilot/hook_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = kh::parse_hook_task_event(std::string_view(reinterpret_cast<const char*>(data), size));
  if (event && event->agent.size() > size) __builtin_trap();
  return 0;
}
