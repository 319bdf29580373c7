#pragma once
// The local brains: an OpenClaw agent, an Ollama server or the coding terminal answer a prompt
// without the vendor cloud. Blocks; safe to call from any thread.
#include <optional>
#include <string>

namespace kh {

struct DesktopSettings;

struct LocalBrainReply {
  std::string brain_used;
  std::string reply;                 // text to speak or show; a help text on failure
  std::optional<std::string> error;  // only when ok is false
  bool ok = false;
};

// Runs the named brain ("openclaw", "ollama", "terminal"), or the setting `local_brain_target`
// when none is named, with its fallbacks. Always returns a reply; never fails as a call.
LocalBrainReply ask_local_brain(const std::optional<std::string>& target, const std::string& prompt,
                                const DesktopSettings& settings, bool allow_openclaw_cli);

}  // namespace kh
