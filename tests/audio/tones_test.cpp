// The tone synthesizer and the signature-sound presets.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio/tones.h"
#include "audio/toolkit.h"
#include "state/device_config.h"
#include "link/base64.h"

namespace kh {
namespace {

// Returns the largest absolute sample; widening to int first lets -32768 count as 32768 without
// overflowing.
int peak_of(const std::vector<std::int16_t>& s) {
  int peak = 0;
  for (auto v : s) peak = std::max(peak, std::abs(int(v)));
  return peak;
}

// The lengths show 16 samples per millisecond: the step is clamped to 40..500 ms, so 10 becomes
// 640 samples and 900 becomes 8000. Each note takes one step, then a tail set by the timbre is
// added: 2560 for sine, 6720 for bell, 3840 for marimba. The total is cut at 32000 samples. Every
// render peaks at exactly 22000 and ends on 0.
TEST(Tones, LengthsPeakAndSilentEnd) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> notes;
    std::string timbre;
    std::uint16_t step;
    std::size_t length;
  };
  const std::vector<std::uint16_t> sixteen(16, 330);
  for (const auto& c : std::vector<Case>{{"step floor 40 ms", {440}, "sine", 10, 640 + 2560},
                                         {"four bells", {523, 659, 784, 988}, "bell", 95, 4 * 1520 + 6720},
                                         {"cut at 2 s", sixteen, "bowl", 500, 32000},
                                         {"step ceiling 500 ms", {440, 0}, "marimba", 900, 2 * 8000 + 3840},
                                         {"unknown timbre is a sine", {440}, "Bell", 40, 640 + 2560}}) {
    SCOPED_TRACE(c.name);
    auto s = synthesize_tones(c.notes, c.timbre, c.step);
    ASSERT_EQ(s.size(), c.length);
    EXPECT_EQ(peak_of(s), 22000);
    EXPECT_EQ(s.back(), 0);
  }
  // A list made only of rests, or no notes at all, renders nothing rather than silence of some
  // length.
  EXPECT_TRUE(synthesize_tones({0, 0}, "bell", 95).empty());
  EXPECT_TRUE(synthesize_tones({}, "bell", 95).empty());
}

TEST(Tones, NotesStartingPastTheEndAreNotRendered) {
  // Sixteen bowl notes at 500 ms: only the first four start inside the 32000 samples, so the
  // result is the same whatever the later notes are.
  std::vector<std::uint16_t> a(16, 330), b(16, 330);
  for (std::size_t i = 4; i < 16; ++i) b[i] = 1000;
  EXPECT_EQ(synthesize_tones(a, "bowl", 500), synthesize_tones(b, "bowl", 500));
  // Note 3 starts at 3 * 8000 = 24000, inside the cut, so changing it must change the output.
  b[3] = 1000;
  EXPECT_NE(synthesize_tones(a, "bowl", 500), synthesize_tones(b, "bowl", 500));
}

TEST(Tones, TimbresDiffer) {
  std::vector<std::vector<std::int16_t>> seen;
  for (const char* t : {"bell", "bowl", "marimba", "synth", "square", "sine"}) {
    auto s = synthesize_tones({440, 660}, t, 100);
    // Each timbre must give samples unlike every earlier one for the same notes and step.
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), s) == seen.end()) << t;
    seen.push_back(s);
  }
}

TEST(SignatureSound, PresetsAndCustom) {
  DeviceConfigV1 config;
  // The custom notes come back as {130, 4000, 0, 440}: pitches are clamped to 130..4000 and a rest
  // stays 0.
  config.audio.custom_signature_notes = {100, 5000, 0, 440};
  config.audio.custom_signature_timbre = "marimba";
  config.audio.custom_signature_tempo_ms = 120;
  // Presets render at half level, so their peak is 11000; dividing each sample by 2 truncates
  // toward zero, as the renderer's output must.
  auto half = [](std::vector<std::int16_t> s) {
    for (auto& v : s) v = static_cast<std::int16_t>(v / 2);
    return s;
  };
  struct Case {
    const char* preset;
    std::vector<std::int16_t> expected;
  };
  const auto bell_default = half(synthesize_tones({523, 659, 784, 988}, "bell", 95));
  for (const auto& c : std::vector<Case>{
           {"zen_bowl", half(synthesize_tones({294, 440, 587, 0}, "bowl", 190))},
           {"  Zen_Bowl ", half(synthesize_tones({294, 440, 587, 0}, "bowl", 190))},
           {"cyber_pulse", half(synthesize_tones({784, 0, 1047, 1319}, "synth", 75))},
           {"warm_marimba", half(synthesize_tones({440, 554, 659, 880}, "marimba", 110))},
           {"retro_arcade", half(synthesize_tones({523, 659, 784, 1047}, "square", 80))},
           {"crystal_chord", bell_default},
           {"", bell_default},
           {"none", {}},
           {"custom", half(synthesize_tones({130, 4000, 0, 440}, "marimba", 120))},
       }) {
    SCOPED_TRACE(c.preset);
    auto s = render_signature_sound(config, c.preset);
    EXPECT_EQ(s, c.expected);
    if (!s.empty()) EXPECT_EQ(peak_of(s), 11000);
  }
  // Only the first 16 custom notes are read, so the 2000 at index 16 has no effect.
  config.audio.custom_signature_notes.assign(20, 523);
  config.audio.custom_signature_notes[16] = 2000;  // beyond the first 16: never played
  EXPECT_EQ(render_signature_sound(config, "custom"), half(synthesize_tones(std::vector<std::uint16_t>(16, 523), "marimba", 120)));
  // With no custom notes, the default four pitches are used, but the custom timbre and tempo still
  // apply.
  config.audio.custom_signature_notes.clear();
  EXPECT_EQ(render_signature_sound(config, "custom"), half(synthesize_tones({523, 659, 784, 988}, "marimba", 120)));
}

TEST(SignatureSound, ImportedClipOnlyForExactCustom) {
  DeviceConfigV1 config;
  config.audio.custom_signature_notes = {440};
  // The chime is stored as base64 of an IMA-ADPCM clip, and only the exact name "custom" plays it
  // at full level.
  const std::string clip = encode_ima_adpcm(std::vector<std::int16_t>(400, 3000));
  config.imported_chime = base64_encode(clip);
  EXPECT_EQ(render_signature_sound(config, "custom"), *decode_ima_adpcm(clip));  // not halved
  // "Custom" differs in case, so it renders the halved custom notes instead of the imported clip.
  const auto notes = render_signature_sound(config, "Custom");
  EXPECT_EQ(peak_of(notes), 11000);
  // A clip that fails the clip rule falls back to the custom notes, not to silence.
  config.imported_chime = "not base64!";
  EXPECT_EQ(render_signature_sound(config, "custom"), notes);
}

}  // namespace
}  // namespace kh
