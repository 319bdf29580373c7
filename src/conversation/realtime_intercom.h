#pragma once
// The OpenAI Realtime exchange of a local-talk turn: the recording goes up as 24 kHz PCM over one
// WebSocket, the spoken answer comes back and becomes the clock's IMA-ADPCM clip. Blocks; the
// caller bounds it with a deadline.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kh {

// "wss://api.openai.com/v1/realtime?model=gpt-realtime" in production; tests give a ws:// fake.
std::string default_realtime_url();

struct RealtimeIntercomReply {
  std::string clip;  // IMA-ADPCM at 16 kHz
  std::string user_transcript;
  std::string assistant_transcript;
};

// Linear interpolation at positions 2i/3: n samples become floor(3n/2).
std::vector<std::int16_t> upsample_16k_to_24k(const std::vector<std::int16_t>& samples);

// An open Realtime WebSocket.
class RealtimeConnection {
 public:
  struct Impl;
  explicit RealtimeConnection(std::unique_ptr<Impl> impl);
  ~RealtimeConnection();
  RealtimeConnection(RealtimeConnection&&) noexcept;
  RealtimeConnection& operator=(RealtimeConnection&&) noexcept;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the socket with "Authorization: Bearer {key trimmed}", giving up at `deadline`.
Result<RealtimeConnection> connect_realtime_intercom(const std::string& key, const std::string& url,
                                                     std::chrono::steady_clock::time_point deadline);

// Sends the session, the history, the audio, commit and response.create, then reads until the
// response is done or `deadline` passes ("OpenAI Realtime timed out"). The connection is dropped.
Result<RealtimeIntercomReply> run_realtime_intercom_session(RealtimeConnection connection,
                                                            const std::vector<std::int16_t>& samples,
                                                            const std::string& instructions,
                                                            const std::vector<std::pair<std::string, std::string>>& history,
                                                            std::chrono::steady_clock::time_point deadline);

// The front-end key test: the given key when not blank, else the stored one; null on success.
Status test_openai_intercom_key(const std::optional<std::string>& key, const std::string& url);

}  // namespace kh
