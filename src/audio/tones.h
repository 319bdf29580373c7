#pragma once
// The clock's short sounds: an additive tone synthesizer and the signature-sound presets.
#include <cstdint>
#include <string>
#include <vector>

namespace kh {

struct DeviceConfigV1;

// Renders notes (Hz, 0 = rest) one step apart in a timbre ("bell", "bowl", "marimba", "synth",
// "square"; anything else is a sine) as 16 kHz samples peaking at +-22000, at most 2 s long.
// Empty when there is no sounding note.
std::vector<std::int16_t> synthesize_tones(const std::vector<std::uint16_t>& notes, const std::string& timbre,
                                           std::uint16_t step_ms);

// The configured signature sound: the imported clip for the exact preset "custom", else the
// preset's (or the custom) notes synthesised at half scale.
std::vector<std::int16_t> render_signature_sound(const DeviceConfigV1& config, const std::string& preset);

}  // namespace kh
