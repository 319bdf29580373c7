// Desktop playback without a sound server: every path that ends before the speaker, and the
// errors a caller must see instead of a silent success. With a private PulseAudio server: how
// quickly a stop silences what plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "audio/toolkit.h"
#include "speech/host_playback.h"
#include "speech/temp_files.h"
#include "support/audio_tools.h"
#include "support/sound_server.h"
#include "support/temp_home.h"

namespace kh {
namespace {

namespace fs = std::filesystem;

class NoSoundServer : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScopedEnv server{"PULSE_SERVER", "unix:/nonexistent/kalvory-pulse"};
  test::ScopedEnv config{"PULSE_CLIENTCONFIG", "/nonexistent"};

  static std::size_t staged_files() {
    const fs::path folder = temp_file_path("probe", "x")->parent_path();
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with("klvy_play_")) ++n;
    return n;
  }
};

TEST_F(NoSoundServer, WavBytes) {
  const std::string tone = build_wav(16000, std::vector<std::int16_t>(1600, 1000));
  const std::string empty = build_wav(16000, {});
  ASSERT_EQ(empty.size(), 44u);
  const std::size_t before = staged_files();
  struct Case {
    const char* name;
    std::string bytes;
    std::uint8_t volume;
    std::string error_prefix;  // empty: success
  };
  for (const auto& c : std::vector<Case>{
           {"43 bytes", empty.substr(0, 43), 0, "WAV payload too short"},
           {"volume 0 never stages", std::string(100, 'x'), 0, ""},
           {"empty clip plays nothing", empty, 50, ""},
           {"no sound server is an error", tone, 50, "No sound server for desktop playback: "},
           {"undecodable audio is an error", std::string(100, '\x01'), 50, "Audio format probe failed: "},
           // A rate outside what any output takes is refused before any server is asked.
           {"a rate no output takes", build_wav(2000000, std::vector<std::int16_t>(1600, 1000)), 50,
            "Unsupported audio sample rate 2000000"},
       }) {
    SCOPED_TRACE(c.name);
    Status played = play_wav_bytes_on_host(c.bytes, c.volume);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(played.ok()) << played.error();
    } else {
      ASSERT_FALSE(played.ok());
      EXPECT_TRUE(played.error().starts_with(c.error_prefix)) << played.error();
    }
    EXPECT_EQ(staged_files(), before) << "no staged file is left behind";
  }
}

TEST_F(NoSoundServer, StagedAndRecordedFiles) {
  const std::string tone = build_wav(16000, std::vector<std::int16_t>(1600, 1000));
  home.write("staged.wav", tone);
  ASSERT_TRUE(play_staged_audio_file(home.path() / "staged.wav", 0).ok());
  EXPECT_FALSE(fs::exists(home.path() / "staged.wav")) << "volume 0 still deletes the staged file";

  auto unreadable = play_staged_audio_file(home.path() / "gone.wav", 40);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().starts_with("Failed reading staged audio file: ")) << unreadable.error();

  const fs::path missing = home.path() / "none.wav";
  auto not_there = play_audio_file_on_host(missing, 0);
  ASSERT_FALSE(not_there.ok());
  EXPECT_EQ(not_there.error(), "Recording file missing: " + missing.string());

  home.write("clip.wav", tone);
  EXPECT_TRUE(play_audio_file_on_host(home.path() / "clip.wav", 0).ok());
  auto no_server = play_audio_file_on_host(home.path() / "clip.wav", 100);
  ASSERT_FALSE(no_server.ok());
  EXPECT_TRUE(no_server.error().starts_with("No sound server for desktop playback: ")) << no_server.error();
}

TEST_F(NoSoundServer, PcmGainAndStops) {
  const std::string tone = build_wav(8000, std::vector<std::int16_t>(600, 1000));
  EXPECT_TRUE(play_pcm_on_host(tone, "wav", 0.0f).ok()) << "gain 0 opens no device";
  EXPECT_TRUE(play_pcm_on_host(tone, "wav", -1.0f).ok());
  EXPECT_FALSE(play_pcm_on_host(tone, "wav", 1.5f).ok());
  EXPECT_EQ(apply_gain({32767, -32768, 101, -101, 3}, 1.5f), (std::vector<std::int16_t>{32767, -32768, 101, -101, 3}));
  EXPECT_EQ(apply_gain({101, -101, 3}, 0.5f), (std::vector<std::int16_t>{51, -51, 2}));

  const auto before = host_playback_generation();
  stop_host_playback();
  EXPECT_EQ(host_playback_generation(), before + 1);
  // A queue first stops what plays, then runs under the new generation.
  play_clip_queue_on_host({{tone, "wav"}}, 1.0f);
  EXPECT_EQ(host_playback_generation(), before + 2);
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A stop in the clip's last second, when every sample may have been handed to the server and only
// what it buffers is left to play: the play returns at once and its stream is gone. (The server's
// default buffer held two seconds, and a drain of it could not be interrupted.) The bound leaves
// room for a busy machine; the stop itself is noticed within 15 ms.
TEST(HostPlaybackOnAServer, StopSilencesTheLastSecondAtOnce) {
  test::PrivateSoundServer server;
  ASSERT_TRUE(server.running()) << server.failure();
  const std::string clip = build_wav(16000, test::sine_samples(440, 16000, 5.0, 8000.0));
  std::atomic<bool> done{false};
  Clock::time_point returned;
  std::thread player([&] {
    Status played = play_pcm_on_host(clip, std::string("wav"), 1.0f, true);
    EXPECT_TRUE(played.ok()) << played.error();
    returned = Clock::now();
    done = true;
  });
  // The null sink plays no faster than real time, so the five-second clip cannot be over yet.
  std::this_thread::sleep_for(4000ms);
  ASSERT_FALSE(done.load()) << "the clip ended early";
  const auto stopped = Clock::now();
  stop_host_playback();
  player.join();
  EXPECT_LT(returned - stopped, 500ms);
  EXPECT_EQ(server.playing_streams(), 0);
}

// The sink stalls in the middle of a clip far longer than the server's buffer, as a suspended sound
// card: the server holds what it has and takes no more. The play waits for room in steps it can
// leave, so a stop ends it at once. (A write into the full buffer blocked until the sink moved
// again, and the stop with it.) Nothing but the stop can end the play while the sink stalls, so
// the bounds only need to be far shorter than the clip.
TEST(HostPlaybackOnAServer, StopEndsAPlayWhoseAudioTheServerStillHolds) {
  test::PrivateSoundServer server;
  ASSERT_TRUE(server.running()) << server.failure();
  constexpr double kClipSeconds = 20.0;
  const std::string clip = build_wav(16000, test::sine_samples(440, 16000, kClipSeconds, 8000.0));
  std::promise<Clock::time_point> returned;
  const auto started = Clock::now();
  std::thread player([&] {
    Status played = play_pcm_on_host(clip, std::string("wav"), 1.0f, true);
    EXPECT_TRUE(played.ok()) << played.error();
    returned.set_value(Clock::now());
  });
  auto ended = returned.get_future();
  std::this_thread::sleep_for(300ms);
  const bool suspended = server.suspend_sink(true);
  // Longer than the buffer and than the wait for a sink that stopped at the end of a clip.
  std::this_thread::sleep_for(500ms);
  const bool ended_before_stop = ended.wait_for(0ms) == std::future_status::ready;
  stop_host_playback();
  const bool in_time = ended.wait_for(5s) == std::future_status::ready;
  server.suspend_sink(false);  // lets a play that did not stop go on, so the thread can end
  player.join();
  ASSERT_TRUE(suspended);
  EXPECT_FALSE(ended_before_stop) << "the play ended while the sink stalled";
  EXPECT_TRUE(in_time) << "the play did not end at the stop";
  EXPECT_LT(ended.get() - started, std::chrono::duration<double>(kClipSeconds / 2))
      << "the play ended long after the stop";
}

// Plays that nothing stops still play to their end, the buffered tail included.
TEST(HostPlaybackOnAServer, UnstoppedClipPlaysToItsEnd) {
  test::PrivateSoundServer server;
  ASSERT_TRUE(server.running()) << server.failure();
  const std::string clip = build_wav(16000, test::sine_samples(440, 16000, 0.6, 8000.0));
  const auto started = Clock::now();
  Status played = play_pcm_on_host(clip, std::string("wav"), 1.0f, true);
  ASSERT_TRUE(played.ok()) << played.error();
  // All but the last 100 ms must have been played before the last piece could be written.
  EXPECT_GE(Clock::now() - started, 450ms) << "returned before the clip could have played";
  EXPECT_EQ(server.playing_streams(), 0);
}

// Waits until `holds` is true, at most `limit`; true when it came.
template <typename Condition>
bool wait_until(Condition holds, std::chrono::seconds limit = 30s) {
  for (const auto deadline = Clock::now() + limit; !holds();) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A reply of several clips plays; a newer reply replaces it and the first queue's thread ends. A
// stop then ends the newer reply's clip at once. (The first queue went on to its next clip,
// registered that clip's stop flag over the newer one's, found itself replaced and cleared the
// registration as it left: the stop reached nothing and the newer clip played to its end.)
// The newer reply comes while the first plays a clip, or while it prepares its next one (a long
// clip being decoded, which looks at no stop). The newer queue's thread registers its flag as soon
// as it starts. While a clip plays, the first thread needs a stop poll and its output's teardown to
// reach its next clip, so which thread comes first is the scheduler's choice (on the old code the
// loss showed in most runs, not all); while a clip is decoded, the first thread reaches its next
// clip only after the decoding, long after the newer thread started, and the old code lost the
// stop every time. The bounds only need to be far shorter than the clips.
TEST(HostPlaybackOnAServer, AStopAfterANewerReplyReplacedAPlayingOneEndsTheNewer) {
  test::PrivateSoundServer server;
  ASSERT_TRUE(server.running()) << server.failure();
  const std::string long_clip = build_wav(16000, test::sine_samples(440, 16000, 20.0, 8000.0));
  const std::string short_clip = build_wav(16000, test::sine_samples(660, 16000, 0.5, 8000.0));
  const std::string opening = build_wav(16000, test::sine_samples(550, 16000, 3.0, 8000.0));
  test::AudioScratch scratch;
  test::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=16000:duration=900", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "16k",
                  (scratch.path() / "long.mp3").string()});
  const std::string slow_to_decode = scratch.read("long.mp3");
  struct Case {
    const char* name;
    std::vector<QueuedClip> first;
    bool wait_for_the_next_clip;  // the newer reply comes once the first clip has ended
  };
  const std::vector<Case> cases = {
      {"while a clip plays", {{long_clip, "wav"}, {short_clip, "wav"}, {short_clip, "wav"}}, false},
      {"while the next clip is decoded", {{opening, "wav"}, {slow_to_decode, "mp3"}, {short_clip, "wav"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play_clip_queue_on_host(c.first, 1.0f);
    ASSERT_TRUE(wait_until([&] { return server.playing_streams() == 1; })) << "the first reply never played";
    if (c.wait_for_the_next_clip)
      ASSERT_TRUE(wait_until([&] { return server.playing_streams() == 0; })) << "the first clip never ended";
    play_clip_queue_on_host({{long_clip, "wav"}, {short_clip, "wav"}}, 1.0f);
    EXPECT_TRUE(wait_until([] { return running_host_playback_queues() == 1; })) << "the first reply never ended";
    EXPECT_TRUE(wait_until([&] { return server.playing_streams() == 1; })) << "the newer reply never played";
    stop_host_playback();
    EXPECT_TRUE(wait_for_host_playback_idle(10s)) << "the newer reply played on after the stop";
    EXPECT_EQ(server.playing_streams(), 0);
    // A play left running would reach the next case's or test's server.
    ASSERT_TRUE(wait_for_host_playback_idle(60s));
  }
}

// A sound server that takes the connection and never answers, as a hung daemon: a stop while a
// queued clip is still connecting ends the play there. (The connection was waited for without
// looking at the stop, until the client library gave up after 30 s.) The bound only needs to be
// far shorter than that.
TEST(HostPlaybackOnAStalledServer, StopEndsAPlayStillConnecting) {
  test::TempHome home;
  test::StalledSoundServer server;
  ASSERT_TRUE(server.running()) << server.failure();
  const std::string clip = build_wav(16000, test::sine_samples(440, 16000, 1.0, 8000.0));
  play_clip_queue_on_host({{clip, "wav"}}, 1.0f);
  ASSERT_TRUE(server.wait_for_client(30s)) << "the play never connected";
  stop_host_playback();
  EXPECT_TRUE(wait_for_host_playback_idle(10s)) << "the play went on waiting for the server after the stop";
  // A play left running would reach the next test's server; it gives up with the client library.
  EXPECT_TRUE(wait_for_host_playback_idle(60s));
}

// A stop that comes while a queued clip's thread starts ends the queue wherever it lands: before the
// thread looks at the playback generation, after it registered the clip's stop flag, or between the
// two, where it was lost (the clip went on to play in full). Nothing in the queue waits between the
// two steps, so no test can place a stop there for certain: each stop comes a little sooner after
// the queue than the last when the last came late (its play reached the server), a little later
// when it came early, so that stops keep landing around the point where the thread looks. A stop
// that is lost leaves its play waiting on the stalled server.
TEST(HostPlaybackOnAStalledServer, AStopWhileAQueuedClipStartsIsNeverLost) {
  test::TempHome home;
  test::StalledSoundServer server;
  ASSERT_TRUE(server.running()) << server.failure();
  const std::string clip = build_wav(16000, std::vector<std::int16_t>(1600, 1000));
  std::chrono::nanoseconds wait{0};
  bool lost = false;
  int queues = 0;
  for (; queues < 1000 && !lost; ++queues) {
    const int reached = server.clients();
    play_clip_queue_on_host({{clip, "wav"}}, 1.0f);
    for (const auto until = Clock::now() + wait; Clock::now() < until;) {
    }
    stop_host_playback();
    lost = !wait_for_host_playback_idle(10s);
    const std::chrono::nanoseconds step = std::max<std::chrono::nanoseconds>(50ns, wait / 16);
    wait = server.clients() > reached ? std::max<std::chrono::nanoseconds>(wait - step, 0ns) : wait + step;
  }
  EXPECT_FALSE(lost) << "a stop was lost (queue " << queues << ", " << wait.count() << " ns after it)";
  // A play left waiting would reach the next test's server; it gives up with the client library.
  EXPECT_TRUE(wait_for_host_playback_idle(60s));
}

TEST(TempFiles, PrivateFolderAndNamePattern) {
  auto a = temp_file_path("klvy_tts", "wav");
  auto b = temp_file_path("klvy_tts", "wav");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), b->parent_path());
  EXPECT_TRUE(a->filename().string().starts_with("klvy_tts_"));
  EXPECT_EQ(a->extension(), ".wav");
  const auto perms = fs::status(a->parent_path()).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace kh
