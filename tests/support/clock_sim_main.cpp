// clock-sim: the simulated clock as a program, so a person can try the hub without hardware.
// It prints the pseudo-terminal and the HTTP address to put into the hub's settings, logs every
// frame and request to standard error, and runs until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/toolkit.h"
#include "core/paths.h"
#include "speech/host_playback.h"
#include "support/firmware_fixture.h"
#include "support/sim_clock.h"
#include "support/sim_clock_ota.h"
#include "support/sim_clock_recorder.h"
#include "support/sim_clock_uploads.h"
#include "support/sim_clock_local_talk.h"
#include "support/sim_clock_voice.h"
#include "support/sim_clock_voice_clips.h"
#include "support/sim_clock_status.h"
#include "support/sim_clock_config.h"
#include "support/sim_parley.h"

namespace {

void print_help() {
  std::puts(
      "Usage: clock-sim [--http-port N] [--scenario NAME]... [--firmware-catalog] [--ota-step-ms N] [--play] [--quiet]\n"
      "                 [--voice-clip FILE.wav]\n"
      "\n"
      "Runs a simulated RZ-40 clock: the USB line protocol on a pseudo-terminal and the LAN HTTP\n"
      "API on 127.0.0.1. Its screen shows the time the hub sends (07:30 until then). Put the printed\n"
      "values into the hub's settings file, ~/.kalvory/desktop_config.json, as preferred_usb_port\n"
      "and clock_url (with the hub stopped). SIGUSR1 unplugs it (it goes silent but keeps its\n"
      "terminal and port); SIGUSR2 records a second of a tone as a local-talk question for the hub\n"
      "to answer; Ctrl+C stops it.\n"
      "\n"
      "  --http-port N  port of the HTTP API (default: any free port)\n"
      "  --scenario NAME  start in a scripted state: confirm (a coding-agent session awaiting\n"
      "                 permission), settings-menu (the clock's settings menu; the menu inputs\n"
      "                 move its cursor, select its rows and close it), parley-usb (the\n"
      "                 parley-clock edition 1.0.2 without Wi-Fi, to be used over USB),\n"
      "                 parley-talk (the same at 1.0.7, which talks with the desktop)\n"
      "  --firmware-catalog\n"
      "                 also serve a firmware catalogue on 127.0.0.1 with the next minor build of\n"
      "                 the edition the clock runs (task-lamp 2.5.0; parley-clock 1.1.0 with\n"
      "                 --scenario parley-usb); give its printed address to kalvory-hub\n"
      "                 --firmware-catalog (a rastovel-board 1.3.0 image is served at\n"
      "                 /firmware/rastovel-nightly.bin)\n"
      "  --ota-step-ms N  pause between the firmware download's progress reports (default 150)\n"
      "  --play         sound every clip the hub has the clock play on this desktop\n"
      "  --voice-clip FILE.wav\n"
      "                 the user has just spoken this clip; the clock answers \"send\" once the hub\n"
      "                 shows its text\n"
      "  --quiet        do not log frames and requests");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a hub that leaves mid-answer is a failed write, not the end
  kh::test::SimClockOptions options;
  bool quiet = false;
  std::vector<std::string> scenarios;
  bool catalog = false;
  bool play = false;
  std::string voice_clip;
  kh::test::SimOtaOptions ota_options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--http-port") == 0 && i + 1 < argc) {
      options.http_port = static_cast<unsigned short>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) {
      scenarios.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--firmware-catalog") == 0) {
      catalog = true;
    } else if (std::strcmp(argv[i], "--ota-step-ms") == 0 && i + 1 < argc) {
      ota_options.step_ms = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--voice-clip") == 0 && i + 1 < argc) {
      auto bytes = kh::read_file(argv[++i]);
      if (!bytes) {
        std::cerr << "clock-sim: cannot read the voice clip: " << bytes.error() << std::endl;
        return 2;
      }
      voice_clip = std::move(*bytes);
    } else if (std::strcmp(argv[i], "--play") == 0) {
      play = true;
    } else if (std::strcmp(argv[i], "--quiet") == 0) {
      quiet = true;
    } else {
      print_help();
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  sigaddset(&stop_signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    kh::test::SimClock clock(options);
    // A live-looking clock: status, battery, sessions, A/B slots and a screen that shows the time
    // the hub sends ("07:30" until then). The configuration document answers "config_set".
    kh::test::SimClockModel model(clock);
    // The scenario first: the firmware slots and the catalogue below follow the edition it runs.
    for (const auto& name : scenarios) {
      if (auto error = kh::test::apply_sim_scenario(model, name)) {
        std::cerr << "clock-sim: " << *error << std::endl;
        return 2;
      }
    }
    kh::test::SimClockConfig config(clock);
    // The parley edition: provisioning over USB and, once paired, the encrypted LAN channel.
    kh::test::SimParley parley(clock);
    // Uploads, power, audio test, chimes, the voice clip, and the two firmware slots.
    kh::test::SimClockDevices devices(clock);
    kh::test::SimClockOta ota(clock, model, ota_options);
    // Recordings on the clock and its recorder, the macro keys and the ticker.
    kh::test::SimClockRecorder recorder(clock);
    kh::test::add_sample_recordings(recorder);
    kh::test::add_sample_macros(recorder);
    // Speech pushed over USB, the LAN post and the encrypted channel, and a local-talk recording.
    kh::test::SimClockVoice voice(clock);
    // Local talk: host state, role and finish, and recordings started with SIGUSR2.
    kh::test::SimClockLocalTalk local_talk(clock, model, voice);
    local_talk.serve_channel(parley.channel());
    if (play) {
      voice.on_play([](const kh::test::SimVoiceClip& clip) {
        auto samples = kh::decode_ima_adpcm(clip.bytes);
        if (!samples) return;
        if (auto played = kh::play_wav_bytes_on_host(kh::build_wav(16000, *samples), 100); !played)
          std::cerr << "clock-sim: cannot play the clip: " << played.error() << std::endl;
      });
    }
    // The copilot's side: the clip the user spoke, previewed and sent, and the task list shown.
    kh::test::SimClockVoiceClips clips(clock, model, devices);
    clips.show_task_lists([](const std::string& line) { std::cerr << "[clock-sim] " << line << std::endl; });
    if (!voice_clip.empty()) {
      clips.send_on_preview(true);
      clips.record_clip(voice_clip);
    }
    std::unique_ptr<kh::test::FirmwareFixture> fixture;
    if (catalog) {
      fixture = std::make_unique<kh::test::FirmwareFixture>();
      const auto running = model.status();
      if (auto newer = kh::test::next_minor_release(running.fw_variant, running.fw_version)) fixture->publish(*newer);
      // A build of another edition under a file name the edition table does not know, so it is
      // never offered: the clock gets it only from an image address typed in by hand.
      fixture->publish({"rz40-rastovel-board", "rastovel-board", "rastovel-nightly.bin", "1.3.0"});
    }
    if (!quiet) {
      clock.set_log([](const std::string& line) {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::cerr << "[clock-sim] " << line << std::endl;
      });
    }
    std::cout << "preferred_usb_port: " << clock.pty_path() << "\n"
              << "clock_url: " << clock.http_url() << std::endl;
    if (fixture) std::cout << "firmware_catalog: " << fixture->origin() << std::endl;
    int signal = 0;
    while (sigwait(&stop_signals, &signal) == 0 && (signal == SIGUSR1 || signal == SIGUSR2)) {
      if (signal == SIGUSR1) clock.unplug();
      else std::cout << "local_talk_recording: " << local_talk.start_recording(kh::test::sim_local_talk_tone()) << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "clock-sim: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
