/*
 * Checks the hub's commands for recordings kept on the clock and on its SD-card recorder, driven
 * through call() on a fixture whose simulated clock serves the files and records each request's
 * target. Recognition goes to a local HTTP server that counts transcriptions and can be made to
 * fail. Downloads are converted to WAV under recordings_dir() before recognition, so tests check
 * both the saved file and the reply. Extra helpers build an oversized KLVY recording and a raw
 * socket server that sends past kMaxRecordingDownloadBytes, to show that size caps stop uploads
 * and downloads.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "audio/toolkit.h"
#include "core/paths.h"
#include "recorder/clock_recordings.h"
#include "recorder/klvy.h"
#include "recorder_fixture.h"
#include "support/audio_tools.h"
#include "support/served_json.h"

namespace kh {
namespace {

using nlohmann::json;
using test::ServedResponse;

// The recognition service: an OpenAI-compatible endpoint that names the audio it got.
struct Recordings : ::testing::Test, test::RecorderClock {
  // Counted so tests can prove that no recognition request was made.
  std::atomic<int> transcriptions{0};
  // The status the fake service answers with; setting it to 500 makes recognition fail.
  std::atomic<int> asr_status{200};
  test::HttpServer asr{[this](const test::ServedRequest&) {
    ++transcriptions;
    // The text carries blanks on both sides; the hub's reply holds it trimmed.
    return test::body_reply(asr_status, R"({"text":"  hello from the clock  "})");
  }};
  // A 300 Hz tone at 16 kHz for 0.2 s: 3200 samples.
  std::vector<std::int16_t> tone = test::sine_samples(300, 16000, 0.2);

  // Whisper mode pointed at the fake service, so every transcription goes there unless a test
  // changes the settings.
  Recordings() {
    state->settings.write([&](DesktopSettings& s) {
      s.asr_mode = "whisper";
      s.whisper_base_url = asr.base_url();
      s.whisper_api_key = "k";
    });
  }
  std::string klvy() const { return test::encode_klvy(tone, 16000); }
};

TEST_F(Recordings, BaseUrlPrefersTheClocksWifiUnlessItRunsItsAccessPoint) {
  GlintState glint;
  glint.wifi_ip = " 192.168.1.7 ";
  state->glint_state.set(glint);
  EXPECT_EQ(clock_base_url(*state), "http://192.168.1.7");
  glint.is_ap = true;
  state->glint_state.set(glint);
  state->settings.write([](DesktopSettings& s) { s.clock_url = " desk:8080/ "; });
  // When the clock runs its access point the clock_url setting is used, only trimmed, with no
  // scheme added.
  EXPECT_EQ(clock_base_url(*state), "desk:8080/");
  glint.is_ap = false;
  glint.wifi_ip = "0.0.0.0";
  state->glint_state.set(glint);
  state->settings.write([](DesktopSettings& s) { s.clock_url = "  "; });
  EXPECT_EQ(clock_base_url(*state), kDefaultClockUrl);
}

TEST_F(Recordings, ListDownloadTranscribeAndDelete) {
  // The blank, & and # in the name test the escaping seen later as %20, %26 and %23.
  recorder.add_clock_recording({"take 1&2#.klvy", klvy(), 0.2});
  auto listed = call("list_clock_recordings");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["files"][0]["name"], "take 1&2#.klvy");
  EXPECT_EQ((*listed)["sdcard_total_mb"], 256);

  // The name is trimmed before it is used.
  auto got = call("download_and_transcribe_clock_recording", {{"name", " take 1&2#.klvy "}});
  ASSERT_TRUE(got) << got.error();
  // The .klvy extension is replaced by .wav.
  auto saved = recordings_dir() / "take 1&2#.wav";
  // The first 10 characters of {"ok":true} drop its closing brace, so the whole reply text, key
  // order included, is compared.
  EXPECT_EQ(got->dump(), json({{"ok", true}}).dump().substr(0, 10) + R"(,"name":"take 1&2#.klvy","saved_wav_path":")" +
                             saved.string() + R"(","transcript":"hello from the clock","engine":"whisper-api"})");
  EXPECT_EQ(targets("GET").back(), "/api/v1/recordings/raw?name=take%201%262%23.klvy");
  auto wav = parse_wav(home.read(".kalvory/recordings/take 1&2#.wav"));
  ASSERT_TRUE(wav);
  // The saved WAV holds every sample of the tone: 3200.
  EXPECT_EQ(wav->samples.size(), tone.size());

  auto deleted = call("delete_clock_recording", {{"name", "take 1&2#.klvy"}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ((*deleted)["deleted"], "take 1&2#.klvy");
  EXPECT_EQ(targets("DELETE").back(), "/api/v1/recordings?name=take%201%262%23.klvy");
  // Deletion removes the file from the simulated clock.
  EXPECT_TRUE(recorder.clock_recording_names().empty());
}

TEST_F(Recordings, DownloadFallsBackOnlyWhenTheRawRequestFails) {
  std::string ready = build_wav(16000, tone);
  // A recording whose raw path answers 404 is fetched again through the download path; its name
  // gains .wav rather than losing its extension.
  recorder.add_clock_recording({"ready.wav", ready, 0.2, {}, "", "wav"});  // the raw path answers 404
  auto got = call("download_and_transcribe_clock_recording", {{"name", "ready.wav"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(home.read(".kalvory/recordings/ready.wav.wav"), ready);
  EXPECT_EQ(targets("GET").back(), "/api/v1/recordings/download?name=ready.wav");

  // The raw request succeeds here but conversion fails, and that failure must not start the
  // fallback request.
  recorder.add_clock_recording({"junk.klvy", "not a recording at all", 1});
  std::size_t gets = targets("GET").size();
  auto junk = call("download_and_transcribe_clock_recording", {{"name", "junk.klvy"}});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "Invalid KLVY/WAV recording header");
  EXPECT_EQ(targets("GET").size(), gets + 1) << "no second attempt after a conversion failure";

  // For a name the clock lacks, the error is the status of the failed request.
  auto missing = call("download_and_transcribe_clock_recording", {{"name", "nothing.klvy"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404");

  // A failed recognition keeps the WAV.
  asr_status = 500;
  recorder.add_clock_recording({"kept.klvy", klvy(), 0.2});
  EXPECT_FALSE(call("download_and_transcribe_clock_recording", {{"name", "kept.klvy"}}));
  // The WAV is written before recognition, so a failed recognition still leaves it.
  EXPECT_TRUE(std::filesystem::exists(recordings_dir() / "kept.wav"));
}

// A KLVY recording of `bytes` in all: the header, then blocks of made-up codes.
std::string long_klvy(std::size_t bytes) {
  // The header bytes are zero apart from "KLVY" at 0 and the sample rate 16000, little-endian, at
  // bytes 8 and 9.
  std::string out(bytes, '\0');
  std::copy_n("KLVY", 4, out.data());
  out[8] = static_cast<char>(16000 & 0xFF);
  out[9] = static_cast<char>(16000 >> 8);
  // A fixed seed gives the same body bytes on every run; each byte is bits 16 to 23 of the
  // generator's state.
  std::uint32_t x = 12345;
  for (std::size_t i = 32; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

std::vector<std::string> recordings_folder_names() {
  std::vector<std::string> names;
  // With the error_code overload a missing folder yields no entries instead of throwing; the names
  // are sorted for comparison.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(recordings_dir(), ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Recordings, ALongRecordingStreamsToItsFileAndIsNotUploadedWhole) {
  // About 18 MiB of KLVY: some 71 MiB of WAV, more than a recognition request carries.
  const std::string recording = long_klvy(32 + 256 * 73000 + 100);
  recorder.add_clock_recording({"long.klvy", recording, 1168});
  // The whole-recording conversion serves as the reference for the streamed file.
  const auto expected = convert_klvy_recording(recording);
  ASSERT_TRUE(expected);
  // Rounds the size up to whole MiB: one byte past 71 MiB reads as 72.
  const std::string mib = std::to_string((expected->size() + (1u << 20) - 1) >> 20);
  auto refused = call("download_and_transcribe_clock_recording", {{"name", "long.klvy"}});
  ASSERT_FALSE(refused);
  const std::string saved = (recordings_dir() / "long.wav").string();
  EXPECT_EQ(refused.error(), "The Whisper API takes recordings of at most 64 MiB; " + saved + " has " + mib + " MiB");
  // The size check refuses before any request reaches the recognition service.
  EXPECT_EQ(transcriptions.load(), 0);
  // The file holds what the whole-recording conversion gives, and nothing else is left behind.
  EXPECT_EQ(std::filesystem::file_size(saved), expected->size());
  EXPECT_TRUE(home.read(".kalvory/recordings/long.wav") == *expected);
  // Only the finished WAV is left: no partial or temporary file.
  EXPECT_EQ(recordings_folder_names(), std::vector<std::string>{"long.wav"});

  // The cloud request, which carries the audio as Base64 in JSON, refuses it the same way.
  state->settings.write([&](DesktopSettings& s) {
    s.asr_mode = "kalvory_cloud";
    s.cloud_api_token = "token";
    s.cloud_base_url = asr.base_url();
    s.cloud_fallback_to_local = false;
  });
  auto cloud = call("download_and_transcribe_clock_recording", {{"name", "long.klvy"}});
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error(), "Kalvory Cloud ASR takes recordings of at most 64 MiB; " + saved + " has " + mib + " MiB");
  // The cloud URL is the same fake server, so no request at all proves the refusal came first.
  EXPECT_EQ(asr.requests().size(), 0u);
}

// A device answering for the clock's address with more than the clock can hold: one path
// announces the length, the other sends without one until the hub hangs up.
class EndlessRecordingServer {
 public:
  // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname reads
  // back.
  EndlessRecordingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes accept4 fail, so serve returns and the join can finish.
  ~EndlessRecordingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t sent() const { return sent_; }

 private:
  void serve() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // Reads until the blank line that ends the request headers, or until the client stops
      // sending.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // The raw path announces one byte more than the cap, so the hub can refuse from the header
      // alone; other paths send no length at all.
      const bool announced = request.find("/raw?") != std::string::npos;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
      if (announced) head += "Content-Length: " + std::to_string(kMaxRecordingDownloadBytes + 1) + "\r\n";
      head += "\r\n";
      // A ready WAV: passed on as it comes, so only the cap can stop it.
      std::string piece(1 << 16, '\0');
      // Only the first piece starts with a WAV header; the assign below zeroes every later one.
      std::copy_n("RIFF\0\0\0\0WAVE", 12, piece.data());
      bool ok = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      // Sends 64 KiB pieces until the total passes the cap or a send fails because the hub hung
      // up.
      for (std::uint64_t total = 0; ok && total <= kMaxRecordingDownloadBytes; total += piece.size()) {
        ok = ::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size());
        // Counts only pieces sent whole.
        if (ok) sent_ += piece.size();
        piece.assign(piece.size(), '\0');
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  // Atomic because serve writes it while the test's thread reads it.
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

TEST_F(Recordings, ADownloadPastWhatTheClockCanHoldIsRefused) {
  EndlessRecordingServer device;
  state->settings.write([&](DesktopSettings& s) { s.clock_url = device.url(); });
  // An empty clock state carries no Wi-Fi address, so requests go to the clock_url set above.
  state->glint_state.set(GlintState{});
  for (const char* command : {"download_and_transcribe_clock_recording", "download_recorder_sd_file"}) {
    SCOPED_TRACE(command);
    auto refused = call(command, {{"name", "huge.klvy"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "body_err: response body exceeds " + std::to_string(kMaxRecordingDownloadBytes) + " bytes");
    EXPECT_TRUE(recordings_folder_names().empty());
  }
  // The unannounced body can only be refused after the hub has read it up to the cap.
  EXPECT_GE(device.sent(), kMaxRecordingDownloadBytes) << "the unannounced body was read up to the cap";
  EXPECT_EQ(transcriptions.load(), 0);
}

TEST_F(Recordings, NamesThatCouldEscapeAreRefusedBeforeAnyRequest) {
  // Requests counted before, to show that the bad names cause none.
  std::size_t before = sim.http_requests().size();
  // Parent steps, a backslash, a blank name, an embedded NUL and a newline are each refused by all
  // four commands.
  for (const std::string& bad : {std::string(".."), std::string("a/../b"), std::string("..\\x"), std::string(" "),
                                 std::string("a\0b", 3), std::string("a\nb")}) {
    for (const char* command : {"download_and_transcribe_clock_recording", "delete_clock_recording",
                                "download_recorder_sd_file", "delete_recorder_sd_file"}) {
      auto reply = call(command, {{"name", bad}});
      ASSERT_FALSE(reply) << command;
      EXPECT_EQ(reply.error(), "Invalid recording filename") << command;
    }
  }
  EXPECT_EQ(sim.http_requests().size(), before);
  auto deleted = call("delete_clock_recording", {{"name", "x.klvy"}});
  ASSERT_FALSE(deleted);
  // A 404 on delete becomes an error naming the delete.
  EXPECT_EQ(deleted.error(), "Delete recording HTTP 404");
  // Scripts one empty 204 reply; an empty body is no JSON, so the call fails.
  recorder.script("DELETE", "/api/v1/recordings", test::body_reply(204, ""), 1);
  auto empty = call("delete_clock_recording", {{"name", "x.klvy"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("Invalid JSON reply: ", 0), 0u);
}

TEST_F(Recordings, SdCardRecorderCommands) {
  // With umask 0 any file left at default modes would be open to others; the check below finds
  // none.
  test::ScopedUmask umask(0);  // the recordings are the user's alone all the same
  recorder.add_recorder_file({" rec01.klvy", klvy(), 0.2, {1}, "  said this  "});
  recorder.add_recorder_file({"rec02.KLVY", klvy(), 0.2});
  recorder.add_recorder_file({"a.wav", build_wav(16000, tone), 0.2, {}, "", "wav"});

  auto listed = call("list_recorder_sd_files");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["files"].size(), 3u);
  // When the recorder listing fails, the recordings listing is used, and its reply has
  // sdcard_mounted.
  recorder.script("GET", "/api/v1/recorder/files", test::body_reply(404, "{}"), 1);
  auto fallback = call("list_recorder_sd_files");
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->contains("sdcard_mounted"));
  recorder.script("GET", "/api/v1/recorder/files", test::body_reply(500, "{}"), 1);
  // When both listings fail, the error is the status of the second.
  recorder.script("GET", "/api/v1/recordings", test::body_reply(503, "{}"), 1);
  auto both = call("list_recorder_sd_files");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "HTTP 503");

  // The card holds " rec01.klvy" with a leading blank; the trimmed name is not found until a file
  // by that name is added.
  auto first = call("download_recorder_sd_file", {{"name", "  rec01.klvy "}});
  ASSERT_FALSE(first) << "the name on the card has a leading blank; trimmed it is not found";
  recorder.add_recorder_file({"rec01.klvy", klvy(), 0.2, {1}, "  said this  "});
  auto got = call("download_recorder_sd_file", {{"name", "  rec01.klvy "}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["saved_wav_path"], (recordings_dir() / "rec01.wav").string());
  EXPECT_EQ((*got)["saved_txt_path"], (recordings_dir() / "rec01.txt").string());
  EXPECT_EQ((*got)["transcript"], "  said this  ");
  EXPECT_EQ((*got)["raw_bytes"], klvy().size());
  // A 44-byte WAV header plus 3200 samples of 2 bytes: 6444.
  EXPECT_EQ((*got)["wav_bytes"], 44 + tone.size() * 2);
  // The transcript is saved as sent, blanks included.
  EXPECT_EQ(home.read(".kalvory/recordings/rec01.txt"), "  said this  ");

  auto upper = call("download_recorder_sd_file", {{"name", "rec02.KLVY"}});
  ASSERT_TRUE(upper);
  // The uppercase extension is not replaced, and a file with no transcript saves no text file.
  EXPECT_EQ((*upper)["saved_wav_path"], (recordings_dir() / "rec02.KLVY.wav").string());
  EXPECT_TRUE((*upper)["saved_txt_path"].is_null());
  auto wav = call("download_recorder_sd_file", {{"name", "a.wav"}});
  ASSERT_TRUE(wav);
  EXPECT_EQ((*wav)["saved_wav_path"], (recordings_dir() / "a.wav").string());
  EXPECT_EQ(test::entries_open_to_others(recordings_dir()), std::vector<std::string>{});

  // Delete: the recorder path, else the recordings path whatever its status.
  auto deleted = call("delete_recorder_sd_file", {{"name", "a.wav"}});
  ASSERT_TRUE(deleted) << deleted.error();
  recorder.script("DELETE", "/api/v1/recorder/delete", test::body_reply(404, "{}"), 1);
  // When the recorder delete answers 404, the recordings delete is tried, and its JSON body is
  // returned as the reply despite its 500 status.
  recorder.script("DELETE", "/api/v1/recordings", test::body_reply(500, R"({"ok":false,"why":"busy"})"), 1);
  auto fell = call("delete_recorder_sd_file", {{"name", "rec02.KLVY"}});
  ASSERT_TRUE(fell) << fell.error();
  EXPECT_EQ((*fell)["why"], "busy");
  // A 200 reply that is no JSON is an error.
  recorder.script("DELETE", "/api/v1/recorder/delete", test::body_reply(200, "ok!"), 1);
  auto odd = call("delete_recorder_sd_file", {{"name", "rec02.KLVY"}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().rfind("Invalid JSON: ", 0), 0u);

  // An empty action is passed on as it stands, as the recorded list shows.
  ASSERT_TRUE(call("control_recorder_device", {{"action", ""}}));
  ASSERT_TRUE(call("control_recorder_device", {{"action", "start"}}));
  EXPECT_EQ(recorder.control_actions(), (std::vector<std::string>{"", "start"}));
  auto saved = call("save_recorder_asr_config", {{"config", {{"model", "whisper-large-v3-turbo"}, {"cloud_api_key", "k"}}}});
  ASSERT_TRUE(saved);
  auto config = call("get_recorder_asr_config");
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["model"], "whisper-large-v3-turbo");
  // After the key is saved, the config reports has_cloud_api_key as true.
  EXPECT_EQ((*config)["has_cloud_api_key"], true);
}

}  // namespace
}  // namespace kh
