#pragma once
// The desktop's own speech synthesizer: espeak-ng, driven as a child program.
#include <optional>
#include <string>
#include <vector>

namespace kh::platform {

struct InstalledVoice {
  std::string name;     // the voice name espeak-ng knows it by
  std::string culture;  // culture form of its language, for example en-US
  std::string file;     // the voice file -v takes, with a "+variant" ("roa/fr+m3")
  std::string description;
};

// Where espeak-ng is installed, if it is.
std::optional<std::string> speech_synthesizer_path();

// The installed voices in espeak-ng's order; empty when it is missing or fails.
std::vector<InstalledVoice> list_installed_voices();

// Reads the voice table espeak-ng prints for --voices.
std::vector<InstalledVoice> parse_voice_table(const std::string& text);

// "en-us" gives "en-US", "en-gb-x-rp" gives "en-GB-x-rp", "cmn" stays.
std::string culture_name(const std::string& language);

}  // namespace kh::platform
