#pragma once
// The local brains: an OpenClaw agent, an Ollama server or the coding terminal answer a prompt
// without the vendor cloud.
#include <optional>
#include <string>

namespace kh {

struct DesktopSettings;

struct LocalBrainReply {
  std::string brain_used;
  std::string reply;
  std::optional<std::string> error;
  bool ok = false;
};

// Runs the chosen brain (the setting `local_brain_target` when `target` is blank) with its
// fallbacks; never fails as a call. Blocks.
LocalBrainReply ask_local_brain(const std::optional<std::string>& target, const std::string& prompt,
                                const DesktopSettings& settings, bool allow_openclaw_cli);

}  // namespace kh
