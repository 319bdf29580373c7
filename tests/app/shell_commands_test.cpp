/*
 * Tests shell-facing commands through the command table: opening output folders, playing voice
 * clips, WAV decoding and gain for host playback, speech engine status and voice listing, voice
 * history, and refusing blank clipboard text. run dispatches one named command with JSON arguments
 * against a given AppState and returns its single reply, or a failure when no reply came. The
 * folder tests put a shell script named xdg-open first on PATH to record or act out the desktop
 * opener, and one of them goes through HubFixture's HTTP bridge to check status codes and bodies.
 * The playback tests point PulseAudio at a socket that does not exist, so no real sound server is
 * used.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "state/app_state.h"
#include "state/commands.h"
#include "core/paths.h"
#include "platform/open_external.h"
#include "platform/system_speech.h"
#include "audio/toolkit.h"
#include "speech/host_playback.h"
#include "speech/speech_status.h"
#include "support/hub_fixture.h"
#include "support/temp_home.h"
#include "app/registry.h"

namespace kh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

CommandReply run(const std::shared_ptr<AppState>& state, const std::string& name, json args = json::object()) {
  // The table is built once and shared by every test in this file.
  static auto table = build_command_table();
  std::optional<CommandReply> reply;
  // dispatch_command returns whether the name was found; the reply comes through the callback.
  EXPECT_TRUE(dispatch_command(*table, state, name, {std::move(args)}, [&](CommandReply r) { reply.emplace(std::move(r)); }));
  // A missing reply becomes a failure, so tests see an error instead of an empty optional.
  return reply ? std::move(*reply) : fail("<no answer>");
}

// A 16-bit mono WAV of `samples` samples at `rate`.
std::string wav_bytes(std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  // le appends the low n bytes of v, least significant byte first, which is the order the WAV
  // fields use.
  auto le = [](std::string& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string out = "RIFF";
  // The RIFF size counts everything after this field: 36 header bytes plus 2 per sample, so 1600
  // samples give 3236.
  le(out, 36 + static_cast<std::uint32_t>(samples.size() * 2), 4);
  out += "WAVEfmt ";
  // The fmt chunk is 16 bytes long, with format 1 (PCM) and one channel.
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, rate, 4);
  // The byte rate is rate times 2 bytes per mono 16-bit frame, so 16000 Hz gives 32000; a block
  // align of 2 and 16 bits per sample follow.
  le(out, rate * 2, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, static_cast<std::uint32_t>(samples.size() * 2), 4);
  // The cast through uint16_t keeps the two's-complement bits, so -32768 is written as 0x8000.
  for (auto s : samples) le(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

TEST(OutputFolders, OpensTheChosenFolderWithTheDesktopOpener) {
  test::TempHome home;
  // A stand-in for xdg-open that records what it was asked to open.
  fs::path bin = home.path() / "bin";
  // The script appends its first argument and a newline to opened.txt under the test's HOME.
  home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // bin goes ahead of the existing PATH, or of /usr/bin:/bin when PATH is unset, so this xdg-open
  // is found first.
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  test::ScopedEnv path_env("PATH", path.c_str());
  auto state = std::make_shared<AppState>();

  // The kind is trimmed and lowercased, so "  Minutes " selects the minutes folder; the reply is
  // the folder's path, and the folder exists afterwards.
  auto minutes = run(state, "open_kalvory_output_dir", {{"kind", "  Minutes "}});
  ASSERT_TRUE(minutes) << minutes.error();
  EXPECT_EQ(*minutes, minutes_dir().string());
  EXPECT_TRUE(fs::is_directory(minutes_dir()));
  // "WAV" selects the recordings folder.
  auto wav = run(state, "open_kalvory_output_dir", {{"kind", "WAV"}});
  ASSERT_TRUE(wav);
  EXPECT_EQ(*wav, recordings_dir().string());

  auto pdf = run(state, "open_kalvory_output_dir", {{"kind", " PDF"}});
  ASSERT_FALSE(pdf);
  // The error quotes the kind after trimming and lowercasing, so " PDF" is reported as pdf.
  EXPECT_EQ(pdf.error(), "不支持的目录类型: pdf");

  // Both openers run detached, in either order: wait until each has written its line.
  auto both_opened = [&] {
    std::string text = home.read("opened.txt");
    return text.find(minutes_dir().string() + "\n") != std::string::npos &&
           text.find(recordings_dir().string() + "\n") != std::string::npos;
  };
  // The loop polls up to 1000 times at 10 ms, about ten seconds, and then asserts either way, so a
  // slow opener fails with the file's text shown.
  for (int i = 0; i < 1000 && !both_opened(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string opened = home.read("opened.txt");
  EXPECT_NE(opened.find(minutes_dir().string() + "\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find(recordings_dir().string() + "\n"), std::string::npos) << opened;
}

// Through the bridge as the page asks: a desktop with no program for folders makes the opener fail,
// and that is the command's failure; an opener still running (it waits for the file manager it
// started) has opened the folder and is left running.
TEST(OutputFolders, TheOpenersFailureIsTheCommandsAndOneRunningOnHasOpened) {
  test::HubFixture hub;
  const fs::path bin = hub.home().path() / "bin";
  const fs::path release = hub.home().path() / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  test::ScopedEnv path_env("PATH", path.c_str());
  auto stand_in = [&](const std::string& body) {
    hub.home().write("bin/xdg-open", "#!/bin/sh\n" + body + "\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
  };
  auto open_dir = [&](const std::string& kind) {
    // With allow_exceptions false, a body that is not JSON parses to a discarded value instead of
    // throwing.
    auto answer = hub.call("open_kalvory_output_dir", json{{"kind", kind}}.dump());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? std::make_pair(answer->status, json::parse(answer->body, nullptr, false)) : std::make_pair(0L, json());
  };

  // A stand-in that ends at once may be slow to start on a loaded machine.
  std::optional<test::ScopedEnv> widened(std::in_place, platform::kTestOpenerWaitVariable, "10000");
  stand_in("printf \"xdg-open: no method available for opening '%s'\\n\" \"$1\" >&2\nexit 3");
  auto [failed_status, failed] = open_dir("minutes");
  EXPECT_EQ(failed_status, 400);
  EXPECT_EQ(failed, json({{"error", "打开资源管理器失败: xdg-open: no method available for opening '" +
                                        minutes_dir().string() + "'"}}));

  // An exit with no output gives an error that names the exit status instead.
  stand_in("exit 4");
  auto [silent_status, silent] = open_dir("recordings");
  EXPECT_EQ(silent_status, 400);
  EXPECT_EQ(silent, json({{"error", "打开资源管理器失败: exit status 4"}}));

  widened.reset();  // one that runs on waits out the product's wait
  // The pid goes to a temporary file and is then renamed, so the test never reads a half-written
  // pid; the script then blocks reading release.
  stand_in("echo $$ > \"$HOME/pid.tmp\"; mv \"$HOME/pid.tmp\" \"$HOME/pid\"\nread line < '" + release.string() + "'");
  auto [running_status, running] = open_dir("recordings");
  EXPECT_EQ(running_status, 200);
  EXPECT_EQ(running, json(recordings_dir().string()));
  for (int i = 0; i < 3000 && !fs::exists(hub.home().path() / "pid"); ++i)  // a failure guard only
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t pid = 0;
  std::ifstream(hub.home().path() / "pid") >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 only checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the opener is left running";
  std::ofstream(release) << "go\n";
}

TEST(OutputFolders, AFolderThatCannotBeMadeIsReported) {
  test::TempHome home;
  // A regular file at the minutes path makes creating that folder fail, and the error starts with
  // the folder's path.
  home.write(".kalvory/minutes", "a file in the way");
  auto state = std::make_shared<AppState>();
  auto made = run(state, "open_kalvory_output_dir", {{"kind", "md"}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().rfind("创建目录 " + minutes_dir().string() + " 失败: ", 0), 0u) << made.error();
}

TEST(PlayVoiceClip, PlaysOnlyExistingClipsOfTheDataFolder) {
  test::TempHome home;
  // PULSE_SERVER names a missing socket and PULSE_CLIENTCONFIG a missing file, so no real sound
  // server is reached or spawned.
  test::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/kalvory-pulse");
  test::ScopedEnv no_autospawn("PULSE_CLIENTCONFIG", "/nonexistent");
  // 1600 samples at 16000 Hz make a 100 ms clip.
  home.write(".kalvory/recordings/clip_1.wav", wav_bytes(16000, std::vector<std::int16_t>(1600, 1000)));
  home.write("elsewhere.wav", wav_bytes(16000, std::vector<std::int16_t>(1600, 1000)));
  std::string clip = (home.data_dir() / "recordings" / "clip_1.wav").string();
  auto state = std::make_shared<AppState>();
  bool muted = false;
  // The hook reads muted by reference, so changing muted later changes what the command sees.
  state->hooks.configured_audio = [&muted](AppState&) { return ConfiguredAudio{80, muted}; };

  auto missing = run(state, "play_voice_clip", {{"wavPath", (home.data_dir() / "recordings/none.wav").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Recording file missing: " + (home.data_dir() / "recordings/none.wav").string());

  auto outside = run(state, "play_voice_clip", {{"wavPath", (home.path() / "elsewhere.wav").string()}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().rfind("Only files in the Kalvory data folder can be played: ", 0), 0u);
  // A path that starts inside the data folder but climbs out with .. is refused just like one
  // plainly outside.
  auto climbing = run(state, "play_voice_clip", {{"wavPath", (home.data_dir() / "../elsewhere.wav").string()}});
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().rfind("Only files in the Kalvory data folder can be played: ", 0), 0u);

  // An existing clip played unmuted fails here because no sound server is reachable.
  auto no_server_answer = run(state, "play_voice_clip", {{"wavPath", clip}});
  ASSERT_FALSE(no_server_answer);
  EXPECT_EQ(no_server_answer.error().rfind("No sound server for desktop playback: ", 0), 0u) << no_server_answer.error();

  muted = true;
  // When muted, the same clip answers null without playing, while a missing file still fails.
  auto silent = run(state, "play_voice_clip", {{"wavPath", clip}});
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_TRUE(silent->is_null());
  auto still_missing = run(state, "play_voice_clip", {{"wavPath", (home.data_dir() / "recordings/none.wav").string()}});
  EXPECT_FALSE(still_missing) << "a missing file is reported even while muted";
}

TEST(HostPlayback, DecodesWavAndScalesWithoutOverflow) {
  auto clip = parse_wav(wav_bytes(8000, {0, 32767, -32768, 100}));
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->sample_rate, 8000u);
  EXPECT_EQ(clip->samples, (std::vector<std::int16_t>{0, 32767, -32768, 100}));
  EXPECT_EQ(apply_gain(clip->samples, 1.5f), clip->samples) << "a gain above 1 plays at full scale";
  // Half gain rounds halves away from zero: 101 gives 51, -101 gives -51 and 3 gives 2.
  EXPECT_EQ(apply_gain({101, -101, 3}, 0.5f), (std::vector<std::int16_t>{51, -51, 2}));
  // A RIFF header with no fmt or data chunk is rejected, and so is a file that is not RIFF at all.
  EXPECT_FALSE(parse_wav("RIFF\x04\0\0\0WAVE"));
  EXPECT_FALSE(parse_wav("ID3 not a wav"));
  // stop_remote_agent_audio_cmd is expected to raise the playback generation by exactly one.
  auto stop_before = host_playback_generation();
  auto state = std::make_shared<AppState>();
  ASSERT_TRUE(run(state, "stop_remote_agent_audio_cmd"));
  EXPECT_EQ(host_playback_generation(), stop_before + 1);
}

TEST(SpeechEngine, SameStatusForEveryLocaleAndVoicesFromEspeak) {
  // An empty locale and zh-TW give equal status.
  auto a = speech_engine_status("");
  EXPECT_EQ(a, speech_engine_status("zh-TW"));
  // The first JSON key must be helper_found, so the record's field order is part of its output.
  EXPECT_EQ(json_record::to_json(a).begin().key(), "helper_found");
  EXPECT_NE(a.auth_status, "not_determined");
  auto state = std::make_shared<AppState>();
  RecordedEvents events;
  state->emit = events.emitter();
  // No event is expected for this engine, which needs no permission.
  startup_speech_check(*state, "en-US");
  EXPECT_TRUE(events.events.empty()) << "no start-up event for an engine that needs no permission";

  // The table is in the espeak-ng voice-list layout: a header, then one row per voice; the broken
  // line lacks the columns and is skipped, which leaves three voices.
  auto voices = platform::parse_voice_table(
      "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
      " 5  af              --/M      Afrikaans          gmw/af\n"
      " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
      " 5  en-gb-x-rp      --/F      English_(Received_Pronunciation) gmw/en-GB-x-rp       (en-gb 4)(en 5)\n"
      "broken line\n");
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ(voices[1].name, "English_(America)");
  EXPECT_EQ(voices[1].culture, "en-US");
  EXPECT_EQ(voices[2].culture, "en-GB-x-rp");
  EXPECT_EQ(voices[2].file, "gmw/en-GB-x-rp");
  // Underscores in the name become spaces in the description, which also gives the voice file and
  // the gender letter.
  EXPECT_EQ(voices[2].description, "English (Received Pronunciation) (espeak-ng gmw/en-GB-x-rp, F)");

  auto listed = run(state, "list_macos_system_voices");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->is_array());
  // The list must always be an array, but it has to be non-empty only when the helper was found.
  if (a.helper_found) {
    ASSERT_FALSE(listed->empty());
    EXPECT_EQ(listed->at(0).begin().key(), "name");
  }
}

TEST(VoiceHistoryCommand, AnswersTheHistoryNewestFirst) {
  auto state = std::make_shared<AppState>();
  // An empty history answers an empty JSON array.
  EXPECT_EQ(run(state, "get_voice_history")->dump(), "[]");
  VoiceClipRecord newer, older;
  newer.seq = 2;
  older.seq = 1;
  older.error = "empty_asr";
  // The stored order is kept, so seq 2 comes first.
  state->voice_history.set({newer, older});
  auto history = run(state, "get_voice_history");
  ASSERT_TRUE(history);
  EXPECT_EQ((*history)[0]["seq"], 2);
  EXPECT_EQ((*history)[1]["error"], "empty_asr");
  // A record with no error serializes error as null.
  EXPECT_TRUE((*history)[0]["error"].is_null());
}

TEST(ClipboardCommand, BlankTextIsRefused) {
  auto state = std::make_shared<AppState>();
  // Text made only of spaces, tabs and newlines counts as blank.
  auto blank = run(state, "copy_text_to_clipboard_cmd", {{"text", " \n\t "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Cannot inject or paste empty voice text");
}

}  // namespace
}  // namespace kh
