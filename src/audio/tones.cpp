/*
 * Synthesizes note sequences at 16 kHz into 16-bit samples and chooses the device's signature
 * sound. Each note is a decaying tone shaped by a timbre, and notes overlap. The sum is
 * soft-clipped with tanh and normalized to a peak of 22000. render_signature_sound selects an
 * imported clip, custom notes, silence or a named preset, and halves whatever it synthesizes.
 */
#include "audio/tones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/toolkit.h"
#include "core/text.h"
#include "state/device_config.h"
#include "device_config/set_flow.h"

namespace kh {

namespace {

struct Timbre {
  int attack;     // samples of the attack ramp
  int tail;       // samples the last note rings on
  double tau;     // decay time constant in seconds
  // The wave takes the phase and the seconds since the note began, so overtones can decay faster
  // than the fundamental.
  double (*wave)(double theta, double t);
};

// Names match exactly here; any unknown timbre name plays as a plain sine.
const Timbre& timbre_named(const std::string& name) {
  static const Timbre bell{64, 6720, 0.36, [](double th, double t) {
    return 0.62 * std::sin(th) + 0.25 * std::sin(2 * th) * std::exp(-8 * t) + 0.13 * std::sin(3 * th) * std::exp(-12 * t);
  }};
  static const Timbre bowl{400, 8800, 0.48, [](double th, double t) {
    return 0.58 * std::sin(th) + 0.28 * std::sin(2.756 * th) * std::exp(-3 * t) +
           0.14 * std::sin(5.404 * th) * std::exp(-5 * t);
  }};
  static const Timbre marimba{64, 3840, 0.20, [](double th, double t) {
    return 0.74 * std::sin(th) + 0.18 * std::sin(4 * th) * std::exp(-22 * t) + 0.08 * std::sin(2 * th) * std::exp(-14 * t);
  }};
  static const Timbre synth{96, 2560, 0.18, [](double th, double) {
    return 0.56 * std::sin(th) + 0.28 * std::sin(2 * th) + 0.16 * std::sin(3 * th);
  }};
  static const Timbre square{64, 2560, 0.12, [](double th, double) {
    return 0.64 * std::sin(th) + 0.22 * std::sin(3 * th) + 0.13 * std::sin(5 * th) + 0.07 * std::sin(7 * th);
  }};
  static const Timbre sine{64, 2560, 0.18, [](double th, double) { return std::sin(th); }};
  if (name == "bell") return bell;
  if (name == "bowl") return bowl;
  if (name == "marimba") return marimba;
  if (name == "synth") return synth;
  if (name == "square") return square;
  return sine;
}

struct Preset {
  const char* name;
  std::vector<std::uint16_t> notes;
  const char* timbre;
  std::uint16_t step_ms;
};

const std::vector<Preset>& presets() {
  static const std::vector<Preset> table = {
      {"zen_bowl", {294, 440, 587, 0}, "bowl", 190},
      {"cyber_pulse", {784, 0, 1047, 1319}, "synth", 75},
      {"warm_marimba", {440, 554, 659, 880}, "marimba", 110},
      {"retro_arcade", {523, 659, 784, 1047}, "square", 80},
  };
  return table;
}

// Every other preset ("crystal_chord" and the empty text among them).
const Preset kDefaultPreset{"", {523, 659, 784, 988}, "bell", 95};

std::vector<std::int16_t> halved(std::vector<std::int16_t> samples) {
  for (auto& s : samples) s = static_cast<std::int16_t>(s / 2);
  return samples;
}

}  // namespace

std::vector<std::int16_t> synthesize_tones(const std::vector<std::uint16_t>& notes, const std::string& timbre_name,
                                           std::uint16_t step_ms) {
  // An empty list, or one holding only rests (0 Hz), renders nothing.
  if (std::all_of(notes.begin(), notes.end(), [](std::uint16_t f) { return f == 0; })) return {};
  const Timbre& timbre = timbre_named(timbre_name);
  // Samples per note step: step_ms is clamped to 40..500 ms and 16 samples make a millisecond, so
  // the default 95 ms gives 1520 samples.
  const long step = 16L * std::clamp<long>(step_ms, 40, 500);
  const long n = static_cast<long>(notes.size());
  // Total length is clamped to 800..32000 samples. The default preset gives 4 * 1520 + 6720 =
  // 12800, and notes that would start past the end are dropped below.
  const long length = std::clamp<long>(n * step + timbre.tail, 800, 32000);
  std::vector<double> buffer(static_cast<std::size_t>(length), 0.0);

  for (long i = 0; i < n; ++i) {
    const double f = notes[static_cast<std::size_t>(i)];
    if (f == 0) continue;
    const long start = i * step;
    if (start >= length) break;
    // The last note rings longer (1.35 tau) than the others (0.85 tau), and tau never falls below
    // 0.05 s.
    const double tau = std::max(timbre.tau * (i == n - 1 ? 1.35 : 0.85), 0.05);
    // Each note sounds for its step plus the tail, overlapping the next notes, and is cut at the
    // buffer's end.
    const long k = std::max(1L, std::min(step + timbre.tail, length - start));
    for (long l = 0; l < k; ++l) {
      const double t = static_cast<double>(l) / 16000.0;
      const double ramp = l < timbre.attack ? static_cast<double>(l) / timbre.attack : 1.0;
      const double theta = 2.0 * std::numbers::pi * f * t;
      buffer[static_cast<std::size_t>(start + l)] += ramp * std::exp(-t / tau) * timbre.wave(theta, t) * 0.55;
    }
  }
  // A 20 ms linear fade closes the buffer; the final sample (d = 0) becomes 0.
  for (long d = 0; d < std::min<long>(320, length); ++d) buffer[static_cast<std::size_t>(length - 1 - d)] *= d / 320.0;
  double peak = 0.0;
  for (double& v : buffer) {
    v = std::tanh(v);
    peak = std::max(peak, std::abs(v));
  }
  // A silent buffer keeps gain 22000 instead of dividing by a near-zero peak.
  const double gain = peak > 0.000001 ? 22000.0 / peak : 22000.0;
  std::vector<std::int16_t> out(buffer.size());
  for (std::size_t i = 0; i < buffer.size(); ++i) out[i] = round_to_sample(buffer[i] * gain, -32767.0, 32767.0);
  return out;
}

std::vector<std::int16_t> render_signature_sound(const DeviceConfigV1& config, const std::string& preset) {
  // Only the exact text selects the imported clip; a clip that fails the clip rule falls back to
  // the custom notes below.
  if (preset == "custom" && config.imported_chime) {
    // An imported clip that decodes is returned as is, without the halving the synthesized sounds
    // get.
    if (auto clip = validate_clock_clip(*config.imported_chime)) {
      if (auto samples = decode_ima_adpcm(*clip)) return std::move(*samples);
    }
  }
  const std::string key = ascii_lower(trim(preset));
  if (key == "custom") {
    const auto& audio = config.audio;
    std::vector<std::uint16_t> notes;
    // At most 16 custom notes are used. Zeros stay rests, and other frequencies are clamped to
    // 130..4000 Hz.
    for (std::size_t i = 0; i < audio.custom_signature_notes.size() && i < 16; ++i) {
      const std::uint16_t f = audio.custom_signature_notes[i];
      notes.push_back(f == 0 ? 0 : std::clamp<std::uint16_t>(f, 130, 4000));
    }
    if (notes.empty()) notes = {523, 659, 784, 988};
    return halved(synthesize_tones(notes, audio.custom_signature_timbre, audio.custom_signature_tempo_ms));
  }
  if (key == "none") return {};
  const Preset* chosen = &kDefaultPreset;
  // An unknown name keeps the default bell preset.
  for (const auto& p : presets())
    if (key == p.name) chosen = &p;
  return halved(synthesize_tones(chosen->notes, chosen->timbre, chosen->step_ms));
}

}  // namespace kh
