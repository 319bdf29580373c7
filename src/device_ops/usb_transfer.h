#pragma once
// The shared frame of the clock operations that have a USB and a LAN leg, and the one shape of the
// clock's byte transfers over USB (rich card, avatar, signature sound, custom voice):
// "{x}_begin", "{x}_chunk" slices with their byte offset and Base64 data, "{x}_commit", each an MCP
// exchange awaited up to its own deadline, all inside the caller's USB conversation.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_result.h"
#include "core/result.h"
#include "core/settings.h"
#include "state/link_state.h"
#include "link/transport.h"

namespace kh {

struct ChunkedTransfer {
  std::string prefix;  // "card", "avatar", "sig_sound", "custom_voice"
  nlohmann::json begin_fields = nlohmann::json::object();
  nlohmann::json commit_fields = nlohmann::json::object();
  std::size_t slice_bytes = 512;
  std::uint64_t begin_ms = 1200;
  std::uint64_t chunk_ms = 1200;
  std::uint64_t commit_ms = 1500;
};

enum class TransferStep { begin, chunk, commit };

struct TransferOutcome {
  std::optional<nlohmann::json> commit_reply;  // set when the transfer went through
  TransferStep failed_step = TransferStep::begin;
  std::string error;
  bool ok() const { return commit_reply.has_value(); }
};

// Sends `bytes` as begin, slices and commit. The first failed step ends the transfer with the
// exchange's error text, or for a refusal ({"ok": false}) with the reply's "error" text, else
// "{x}_{step}_failed": a clock that refused a piece never shows the rest as if it were whole.
// Call inside `run_usb_conversation`.
TransferOutcome run_chunked_transfer(const UsbSerialLink& link, const std::string& preferred_port,
                                     std::string_view bytes, const ChunkedTransfer& transfer);

// An object whose "ok" is the boolean false.
bool reply_refused(const nlohmann::json& reply);
// The reply's "error" when it is a text, else `fallback`.
std::string refusal_text(const nlohmann::json& reply, const std::string& fallback);

// A leg whose answer the clock refused ({"ok": false}) is an error with the clock's "error" text,
// else `fallback`; any other outcome passes unchanged.
Result<CommandResult> refusal_as_error(Result<CommandResult> result, const std::string& fallback);

// Runs a USB leg; a leg that throws gives "{join_label}: {cause}".
template <class F>
Result<CommandResult> guarded_usb_leg(const char* join_label, F&& leg) {
  try {
    return leg();
  } catch (const std::exception& e) {
    return fail(std::string(join_label) + ": " + e.what());
  } catch (...) {
    return fail(std::string(join_label) + ": unknown failure");
  }
}

// The transport rule of every two-legged operation: the USB leg first when the mode prefers it,
// final in mode "usb"; in mode "auto" a USB failure (no port, no clock, no reply) is dropped and
// the LAN leg answers. A reply of the clock is a result, even one that refuses: a leg that turns
// a refusal into a failure before this rule sees it would send the command a second time.
template <class Usb, class Lan>
Result<CommandResult> usb_then_lan(const DeviceLinkState& link, const DesktopSettings& settings, Usb&& usb_leg,
                                   Lan&& lan_leg) {
  const TransportMode mode = parse_transport_mode(settings.transport_mode);
  if (prefers_usb(link, mode, settings.preferred_usb_port)) {
    Result<CommandResult> usb = usb_leg();
    if (usb || mode == TransportMode::usb) return usb;
  }
  return lan_leg();
}

}  // namespace kh
