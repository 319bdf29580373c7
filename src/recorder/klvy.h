#pragma once
// The clock recorder's KLVY file (a 32-byte header, then mono IMA ADPCM blocks of 256 bytes, each
// restarting its predictor) turned into a 16-bit PCM WAV. A RIFF/WAVE input passes unchanged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

inline constexpr std::size_t kWavHeaderBytes = 44;

// WAV bytes, or "Invalid KLVY/WAV recording header".
Result<std::string> convert_klvy_recording(std::string_view bytes);

// The same conversion for a recording that arrives in pieces of any size (a download): the WAV
// goes to `sink` block by block, so that neither the recording nor the WAV is ever held whole.
// For a KLVY input the sink gets a 44-byte header with lengths of 0 first; `finish` gives the
// final header, to be written over those first 44 bytes. A RIFF/WAVE input passes through
// unchanged and `finish` gives nothing to write over. A header that can be neither fails `feed`
// as soon as it is seen, and `finish` when the input ended too short; a failing sink fails
// `feed` with the sink's error.
class KlvyWavStream {
 public:
  using Sink = std::function<Status(std::string_view bytes)>;
  explicit KlvyWavStream(Sink sink);

  Status feed(std::string_view bytes);
  Result<std::optional<std::string>> finish();

 private:
  enum class Mode { undecided, pass_through, klvy, failed };
  Status decide();
  Status decode_block(std::string_view block);
  Status flush_samples();

  Sink sink_;
  Mode mode_ = Mode::undecided;
  std::string pending_;  // the header while undecided, then the bytes of the block being filled
  std::uint32_t rate_ = 8000;
  std::uint32_t declared_ = 0;
  std::uint64_t samples_ = 0;
  std::string out_;  // decoded samples not yet handed to the sink
};

}  // namespace kh
