#pragma once
// What the simulated clock records and the edition devices keep: the clock's own recordings
// ("/api/v1/recordings": list, KLVY raw, ready WAV, delete), the SD-card recorder and recorder
// edition ("/api/v1/recorder/": files, raw, download, transcript, delete, control, asr/config),
// the macro keys ("/api/v1/quillon/macros") and the ticker webhook. Routes can be given scripted
// answers, and every control action, ticker event and saved macro list is kept.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_clock.h"

namespace kh::test {

// A KLVY recording of `samples` at `rate`: the 32-byte header (sample count `declared`, the real
// count when absent) and mono IMA ADPCM blocks of 256 bytes (505 samples each; the last shorter).
std::string encode_klvy(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                        std::optional<std::uint32_t> declared = std::nullopt);
// The same blocks wrapped as an IMA ADPCM WAV (format 17, block align 256), for sox and ffmpeg.
std::string klvy_blocks_as_ima_wav(const std::string& klvy);

struct SimRecording {
  std::string name;
  std::string bytes;        // what the raw path serves (KLVY, WAV or anything)
  double duration_sec = 0;
  std::vector<double> bookmarks_sec;
  std::string transcript;   // the recorder's own transcript ("" for none)
  std::string format = "klvy";
};

class SimClockRecorder {
 public:
  explicit SimClockRecorder(SimClock& sim);

  void add_clock_recording(SimRecording recording);
  void add_recorder_file(SimRecording recording);
  std::vector<std::string> clock_recording_names() const;
  std::vector<std::string> recorder_file_names() const;

  // The next requests to METHOD and path (no query) get this answer (times < 0: every one).
  void script(const std::string& method, const std::string& path, ServedResponse response, int times = -1);
  void clear_scripts();

  std::vector<std::string> control_actions() const;
  std::vector<nlohmann::json> ticker_events() const;
  nlohmann::json macros() const;
  void set_macros(nlohmann::json macros);
  nlohmann::json asr_config() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A few recordings to try the hub with: a KLVY recording on the clock, and on the recorder a WAV
// with bookmarks and the recorder's transcript and a KLVY memo.
void add_sample_recordings(SimClockRecorder& recorder);
// Six macro keys to read from the clock: dictation, the usual editing keys of a Linux desktop, a
// terminal and a typed text.
void add_sample_macros(SimClockRecorder& recorder);

// The value of `key` in a request target's query, percent-decoded.
std::optional<std::string> query_value(const std::string& target, const std::string& key);

}  // namespace kh::test
