/*
 * Drives power actions, audio tests, chimes and voice-clip transfers against a simulated clock
 * reached over a pseudo-terminal (USB) and over its HTTP side (LAN). The LiveClock base supplies
 * the shared state, the simulator, settings(), mcp_count and use(mode), which picks transport mode
 * usb, http or auto. SimClockDevices records what the clock was asked to do. A second simulator
 * answers no PING, so pointing the preferred port at it leaves the USB leg without a device, and
 * mode auto then moves on to the LAN.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "state/commands.h"
#include "device_ops/clock_audio_ops.h"
#include "device_ops/power_control.h"
#include "link/base64.h"
#include "support/live_clock.h"
#include "support/sim_clock_uploads.h"
#include "app/registry.h"

namespace kh {
namespace {

using J = nlohmann::json;
using test::SimReply;
using test::SimSerialRequest;

// How many descriptors of this process are open on `path` (the simulator keeps one of its own on
// its terminal; the hub, which runs in this process, any others).
std::size_t descriptors_open_on(const std::string& path) {
  std::size_t count = 0;
  // Each entry of /proc/self/fd is a symlink to what the descriptor refers to. A read error leaves
  // an empty path that never equals the terminal path, so it is not counted.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

// A deterministic pattern makes any wrong, lost or reordered byte fail the comparison. For
// example, byte 1 is 18 and byte 20 is (265 & 0xFF) = 9.
std::string clip_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + 5) & 0xFF);
  return bytes;
}

class ClockPowerAndSound : public ::testing::Test, protected test::LiveClock {
 protected:
  // With no down time after a restart, a simulated clock that was told to reboot can be reached
  // again at once, so a test can go on.
  test::SimClockDevices devices{sim, quick_restart()};
  test::SimClock silent;

  static test::SimDeviceOptions quick_restart() {
    test::SimDeviceOptions options;
    options.restart_down_ms = 0;
    return options;
  }
  ClockPowerAndSound() {
    // An empty reply to PING means no device answers on this port.
    silent.on_serial("PING", [](const SimSerialRequest&) -> SimReply { return {}; });
  }
  void use_silent_port(const std::string& mode) {
    use(mode);
    // Only the preferred port is redirected. The mode set by use() still decides whether the LAN
    // is tried afterwards.
    state->settings.write([&](DesktopSettings& s) { s.preferred_usb_port = silent.pty_path(); });
  }
  Result<CommandResult> power(const std::string& action) { return device_power_control(*state, settings(), action); }
  // stall makes the simulated clock stop sending after that many bytes, and total overrides the
  // size it announces. Each call keeps the quick restart.
  void set_clip(const std::string& clip, std::optional<std::size_t> stall = {}, std::optional<std::size_t> total = {}) {
    test::SimDeviceOptions options = quick_restart();
    options.voice_clip = clip;
    options.stall_after = stall;
    options.declared_total = total;
    devices.set_options(options);
  }
  // Offsets of every voice_pull command the simulator received, in order, which shows how the clip
  // was chunked.
  std::vector<std::size_t> pull_offsets() const {
    std::vector<std::size_t> offsets;
    for (const auto& r : sim.mcp_commands())
      if (r.command.value("action", "") == "voice_pull") offsets.push_back(r.command["offset"].get<std::size_t>());
    return offsets;
  }
};

TEST_F(ClockPowerAndSound, PowerActionsOverUsbAndTheLan) {
  use("auto");
  auto done = power("reboot");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->via, "usb");
  // In mode auto a reachable USB clock takes the reboot as a raw HIL line, returns no data and
  // leaves the LAN untouched.
  EXPECT_EQ(done->detail, "USB reboot 已执行");
  EXPECT_FALSE(done->data);
  EXPECT_EQ(sim.serial_frames().back(), "@@HIL:REBOOT@@");
  EXPECT_TRUE(sim.http_requests().empty());

  // Written is done, with or without an acknowledgement.
  sim.on_serial("REBOOT_DL", [](const SimSerialRequest&) -> SimReply { return {}; });
  done = power("usb_download");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->detail, "USB usb_download 已执行");
  EXPECT_EQ(sim.serial_frames().back(), "@@HIL:REBOOT_DL@@");
  // poweroff goes as an MCP command, unlike the two raw lines, and its detail reflects the clock's
  // MCP answer.
  done = power("poweroff");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->detail, "USB B64_MCP OK");
  EXPECT_EQ(mcp_count("poweroff"), 1u);

  // The LAN paths, after a silent USB port in mode auto and directly in mode http.
  struct Case {
    std::string mode;
    std::string action;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{{"auto", "reboot", "/api/reboot"},
                                         {"http", "usb_download", "/api/system/usb-download"},
                                         {"http", "poweroff", "/api/system/poweroff"}}) {
    SCOPED_TRACE(c.action);
    use_silent_port(c.mode);
    done = power(c.action);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->via, "http");
    EXPECT_EQ(done->detail, "HTTP " + c.path + " OK");
    EXPECT_EQ(sim.http_requests().back().target, c.path);
    EXPECT_EQ(sim.http_requests().back().body, "{}");
  }
  // The device log lists USB actions by line name or MCP action and LAN actions by path, in the
  // order they happened.
  EXPECT_EQ(devices.power_actions(), (std::vector<std::string>{"REBOOT", "poweroff", "/api/reboot",
                                                               "/api/system/usb-download", "/api/system/poweroff"}));

  sim.on_http("POST", "/api/reboot", [](const test::ServedRequest&) {
    return test::ServedResponse{500, "text/plain", "no"};
  });
  // A 500 from the clock becomes a fixed failure text naming the path, without the body.
  EXPECT_EQ(power("reboot").error(), "HTTP /api/reboot failed");
  use_silent_port("usb");
  // Mode usb has no LAN leg, so a silent port ends in the missing-device error.
  EXPECT_EQ(power("reboot").error(), "no_active_usb_hil_device");
}

TEST_F(ClockPowerAndSound, UnknownPowerActionsTouchNothing) {
  // Action names match exactly: a capitalised, padded, unknown or empty name is rejected before
  // anything is sent, in either mode.
  for (const std::string action : {"Reboot", " reboot", "shutdown", ""}) {
    SCOPED_TRACE(action);
    for (const std::string mode : {"usb", "http"}) {
      use(mode);
      sim.clear_records();
      EXPECT_EQ(power(action).error(), "Unknown power action: " + action);
      EXPECT_TRUE(sim.serial_frames().empty());
      EXPECT_TRUE(sim.http_requests().empty());
    }
  }
  EXPECT_TRUE(devices.power_actions().empty());
}

// After a raw power line the hub holds nothing of the port: it closed it as the line went out,
// and the next USB command opens and probes the port afresh instead of writing into the port the
// restarting clock left, reports the missing clock, and reaches it again once it is back.
TEST_F(ClockPowerAndSound, ARawPowerLineLeavesThePortClosedAndTheNextCommandProbesAfresh) {
  test::SimDeviceOptions options;
  // A long down time keeps the simulated clock away after the power line, until power_cycle brings
  // it back.
  options.restart_down_ms = 60000;
  devices.set_options(options);
  // The simulator's own descriptors are counted once, so only extra ones show that the hub holds
  // the terminal.
  const std::size_t simulators_own = descriptors_open_on(sim.pty_path());
  // The hub holds the port if its serial slot is filled or if more descriptors than the
  // simulator's own are open on the terminal.
  auto hub_holds_the_port = [&] {
    bool open = false;
    state->link.usb.serial_port->write([&](SerialPortSlot& slot) { open = slot.has_value(); });
    return open || descriptors_open_on(sim.pty_path()) != simulators_own;
  };
  for (const std::string action : {"reboot", "usb_download"}) {
    SCOPED_TRACE(action);
    sim.power_cycle(0, 0);
    auto done = power(action);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->via, "usb");
    EXPECT_FALSE(hub_holds_the_port());

    sim.clear_records();
    EXPECT_EQ(send_clock_chime(*state, settings(), "done").error(), "no_active_usb_hil_device");
    ASSERT_FALSE(sim.serial_frames().empty());
    // While the clock is down, the hub only probes; no command frame reaches the port.
    for (const auto& frame : sim.serial_frames()) EXPECT_EQ(frame, "@@HIL:PING@@") << "nothing but probes";
    EXPECT_FALSE(hub_holds_the_port());

    sim.power_cycle(0, 0);
    sim.clear_records();
    ASSERT_TRUE(send_clock_chime(*state, settings(), "done").ok());
    ASSERT_GE(sim.serial_frames().size(), 2u);
    // Once the clock is back, the first frame is again a probe, and the chime follows it.
    EXPECT_EQ(sim.serial_frames().front(), "@@HIL:PING@@");
    EXPECT_EQ(mcp_count("chime"), 1u);
    EXPECT_FALSE(hub_holds_the_port());
  }
}

TEST_F(ClockPowerAndSound, AudioTestModesAndLegs) {
  const std::vector<std::pair<std::string, std::string>> modes = {
      {" Voice ", "voice"}, {"SIGNATURE", "signature"}, {"", "full"}, {"loud", "full"}, {"full", "full"}};
  // Modes are trimmed and lowercased, and an empty or unrecognised mode becomes full.
  for (const auto& [given, mode] : modes) EXPECT_EQ(normalize_audio_test_mode(given), mode) << given;

  auto done = run_clock_audio_test(*state, settings(), "voice");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->detail, "USB B64_MCP audio_test (voice) OK");
  EXPECT_EQ(devices.audio_tests().back(), (J{{"action", "audio_test"}, {"mode", "voice"}}));

  // A refusal: mode usb reports it, mode auto asks the LAN instead.
  sim.on_mcp("audio_test", [](const J&) { return J{{"ok", false}}; });
  // The fixture's mode here is usb, so there is no LAN retry. A refusal without text reads
  // usb_audio_test_failed; one with text returns the clock's error as is.
  EXPECT_EQ(run_clock_audio_test(*state, settings(), "").error(), "usb_audio_test_failed");
  sim.on_mcp("audio_test", [](const J&) { return J{{"ok", false}, {"error", "speaker_off"}}; });
  EXPECT_EQ(run_clock_audio_test(*state, settings(), "").error(), "speaker_off");
  use("auto");
  done = run_clock_audio_test(*state, settings(), "signature");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->via, "http");
  EXPECT_EQ(done->detail, "HTTP /api/v1/device/audio-test (signature) OK");
  // The LAN body carries only the mode, with no action key.
  EXPECT_EQ(devices.audio_tests().back(), (J{{"mode", "signature"}}));

  use("http");
  sim.on_http("POST", "/api/v1/device/audio-test", [](const test::ServedRequest&) {
    return test::ServedResponse{409, "text/plain", "playing"};
  });
  // A non-success LAN status keeps its code and body in the error. An unplugged clock gives the
  // fixed failure text instead.
  EXPECT_EQ(run_clock_audio_test(*state, settings(), "full").error(), "HTTP 409: playing");
  sim.unplug();
  EXPECT_EQ(run_clock_audio_test(*state, settings(), "full").error(), "HTTP /api/v1/device/audio-test failed");
}

TEST_F(ClockPowerAndSound, ChimeKinds) {
  // Only the exact kind click is renamed to ptt. A capitalised or padded click, and every other
  // kind, is sent unchanged.
  for (const auto& [kind, sent] : std::vector<std::pair<std::string, std::string>>{
           {"click", "ptt"}, {"Click", "Click"}, {" click", " click"}, {"done", "done"}, {"chaching", "chaching"}}) {
    auto done = send_clock_chime(*state, settings(), kind);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(sim.mcp_commands().back().command, (J{{"action", "chime"}, {"kind", sent}})) << kind;
  }
}

// A clock that refuses a command over either link is an error with its own words, never "OK". In
// mode "auto" a refusal over USB is the clock's answer: the command is not sent again over the LAN.
TEST_F(ClockPowerAndSound, RefusedClockCommandsAreErrorsOnBothLegs) {
  struct Case {
    std::string command;
    J args;
    std::string action;    // the MCP command the clock refuses
    std::string lan_path;  // where the LAN leg goes
  };
  // An empty action marks reboot. It goes over USB as a raw line with no MCP answer, so only its
  // LAN leg can be refused, and the refused action name is taken from the args.
  const std::vector<Case> cases = {
      {"ota_swap_slot", J::object(), "ota_swap", "/api/system/ota-swap"},
      {"ota_pull_firmware", {{"variant", "task-lamp"}, {"optionalUrl", ""}}, "ota_pull", "/api/system/ota-pull"},
      {"device_power_control", {{"action", "poweroff"}}, "poweroff", "/api/system/poweroff"},
      {"device_power_control", {{"action", "reboot"}}, "", "/api/reboot"},
      {"play_clock_chime", {{"chime", "done"}}, "chime", "/api/v1/agent/mcp"},
      {"trigger_pet_interact", J::object(), "pet_interact", "/api/v1/agent/mcp"},
  };
  // The command table is built once and shared by every case.
  static const auto table = build_command_table();
  // dispatch_command replies through a callback. The promise turns that into a blocking call, and
  // the dispatch itself must accept the command.
  auto call = [&](const Case& c) {
    std::promise<CommandReply> answer;
    EXPECT_TRUE(dispatch_command(*table, state, c.command, CommandPayload{c.args},
                                 [&](CommandReply reply) { answer.set_value(std::move(reply)); }));
    return answer.get_future().get();
  };
  const std::vector<std::pair<J, std::string>> refusals = {{{{"ok", false}, {"error", "low battery"}}, "low battery"},
                                                           {{{"ok", false}}, ""}};
  for (const auto& c : cases) {
    for (const auto& [reply, text] : refusals) {
      for (const std::string mode : {"usb", "http", "auto"}) {
        if (mode != "http" && c.action.empty()) continue;  // a raw restart line has no answer to read
        SCOPED_TRACE(c.command + " " + c.args.dump() + " " + mode + " " + reply.dump());
        use(mode);
        sim.clear_records();
        const std::string action = c.action.empty() ? c.args["action"].get<std::string>() : c.action;
        // MCP-over-LAN commands and every USB leg are refused through the MCP handler. The other
        // LAN legs are refused by a 200 reply whose JSON body says ok false.
        if (c.lan_path == "/api/v1/agent/mcp" || mode != "http") {
          sim.on_mcp(action, [reply = reply](const J&) { return reply; });
        } else {
          sim.on_http("POST", c.lan_path, [reply = reply](const test::ServedRequest&) {
            return test::ServedResponse{200, "application/json", reply.dump()};
          });
        }
        auto done = call(c);
        ASSERT_FALSE(done.ok()) << done->dump();
        // A refusal without text becomes the action name plus _failed, for example
        // ota_pull_failed.
        EXPECT_EQ(done.error(), text.empty() ? action + "_failed" : text);
        if (mode == "auto") {
          // A single MCP attempt and no HTTP request show that auto treats the USB refusal as
          // final.
          EXPECT_EQ(mcp_count(action), 1u) << "refused over USB";
          EXPECT_TRUE(sim.http_requests().empty()) << "nothing sent over the LAN";
        }
      }
    }
  }
}

TEST_F(ClockPowerAndSound, VoiceClipPulledWholeInChunks) {
  set_clip(clip_bytes(1000));
  auto clip = fetch_voice_clip(*state, settings());
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_EQ(clip->via, "usb");
  EXPECT_EQ(clip->bytes, clip_bytes(1000));
  // Pulls go in 480-byte steps: 1000 bytes take offsets 0, 480 and 960, and the last pull brings
  // the remaining 40.
  EXPECT_EQ(pull_offsets(), (std::vector<std::size_t>{0, 480, 960}));
  EXPECT_EQ(sim.mcp_commands().front().command, (J{{"action", "voice_pull"}, {"max_bytes", 480}, {"offset", 0}}));

  // Far past the 300 steps a capped pull would stop at.
  sim.clear_records();
  set_clip(clip_bytes(300000));
  clip = fetch_voice_clip(*state, settings());
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_EQ(clip->bytes, clip_bytes(300000));
  // 300000 / 480 = 625 pulls exactly, none cut short.
  EXPECT_EQ(pull_offsets().size(), 625u);

  ASSERT_TRUE(clear_clock_voice(*state, settings()).ok());
  EXPECT_EQ(devices.voice_clears(), 1u);
  // Clearing a second time still succeeds with the same confirmation detail.
  EXPECT_EQ(clear_clock_voice(*state, settings())->detail, "已确认并清除设备语音状态");
}

TEST_F(ClockPowerAndSound, VoiceClipThatCannotBeWholeIsRefused) {
  struct Case {
    std::string name;
    std::size_t size;
    std::optional<std::size_t> stall;
    std::optional<std::size_t> total;
    std::string error;
    std::size_t pulls;
  };
  // Expected errors carry received/total bytes or the declared size against the 1 MiB cap. A
  // declared size over the cap fails after one pull, and a 0- or 3-byte clip is refused as empty.
  const std::vector<Case> cases = {
      {"the clock stops sending", 2000, 960, {}, "incomplete_usb_voice_clip (960/2000)", 5},
      {"declared size over the cap", 2000, {}, 1048577, "usb_voice_clip_too_large: 1048577 B (max 1048576 B)", 1},
      {"nothing recorded", 0, {}, {}, "empty_usb_voice_clip", 1},
      {"three bytes", 3, {}, {}, "empty_usb_voice_clip", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear_records();
    set_clip(clip_bytes(c.size), c.stall, c.total);
    EXPECT_EQ(fetch_voice_clip(*state, settings()).error(), c.error);
    EXPECT_EQ(pull_offsets().size(), c.pulls);
  }

  // A refusal reads as an empty reply; eof without the rest is no clip either.
  sim.on_mcp("voice_pull", [](const J&) { return J{{"ok", false}, {"error", "busy"}}; });
  EXPECT_EQ(fetch_voice_clip(*state, settings()).error(), "empty_usb_voice_clip");
  sim.on_mcp("voice_pull", [](const J&) {
    return J{{"total_bytes", 1000}, {"data", base64_encode(clip_bytes(480))}};
  });
  EXPECT_EQ(fetch_voice_clip(*state, settings()).error(), "incomplete_usb_voice_clip (480/1000)");
  // Data that does not decode is skipped and the same offset asked again.
  int calls = 0;
  sim.on_mcp("voice_pull", [&](const J& command) -> J {
    // The first reply's data is not valid base64, so offset 0 is requested again, and the second
    // reply delivers all 8 bytes with eof.
    if (++calls == 1) return {{"total_bytes", 8}, {"data", "***"}, {"eof", false}};
    return {{"total_bytes", 8}, {"data", base64_encode(clip_bytes(8))}, {"eof", true}, {"at", command["offset"]}};
  });
  auto clip = fetch_voice_clip(*state, settings());
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_EQ(pull_offsets().back(), 0u);
}

// The size the first reply announced is the clip's size: a later reply that refuses, drops or
// changes it, or bytes beyond it, leave the pull unfinished rather than a clip of the wrong length.
TEST_F(ClockPowerAndSound, VoiceClipKeepsTheSizeTheFirstReplyAnnounced) {
  struct Case {
    std::string name;
    std::function<void(test::SimDeviceOptions&)> script;
    std::string error;
  };
  // Each script alters only the replies after the first. The first 480 of 1000 bytes arrive, then
  // the size is held to the announced 1000, and ignoring the offset overshoots it to 1440.
  const std::vector<Case> cases = {
      {"a later refusal", [](test::SimDeviceOptions& o) { o.later_pull_reply = J{{"ok", false}, {"error", "busy"}}; },
       "incomplete_usb_voice_clip (480/1000)"},
      {"a later reply without a size", [](test::SimDeviceOptions& o) { o.later_pull_drops_total = true; },
       "incomplete_usb_voice_clip (480/1000)"},
      {"a later, smaller size", [](test::SimDeviceOptions& o) { o.later_pull_total = 480; },
       "incomplete_usb_voice_clip (480/1000)"},
      {"a later, larger size", [](test::SimDeviceOptions& o) { o.later_pull_total = 1440; },
       "incomplete_usb_voice_clip (480/1000)"},
      {"the offset ignored, bytes past the size", [](test::SimDeviceOptions& o) { o.ignore_pull_offset = true; },
       "incomplete_usb_voice_clip (1440/1000)"},
  };
  for (const std::string mode : {"usb", "auto"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + ": " + c.name);
      use(mode);
      test::SimDeviceOptions options = quick_restart();
      options.voice_clip = clip_bytes(1000);
      c.script(options);
      devices.set_options(options);
      auto clip = fetch_voice_clip(*state, settings());
      if (mode == "usb") {
        EXPECT_EQ(clip.error(), c.error);
      } else {
        // Mode auto sets the cut pull aside and takes the clip whole over the LAN.
        ASSERT_TRUE(clip.ok()) << clip.error();
        EXPECT_EQ(clip->via, "http");
        EXPECT_EQ(clip->bytes, clip_bytes(1000));
      }
    }
  }
  // A refusal at once is still no clip at all.
  use("usb");
  test::SimDeviceOptions options = quick_restart();
  options.voice_clip = clip_bytes(1000);
  devices.set_options(options);
  sim.on_mcp("voice_pull", [](const J&) { return J{{"ok", false}, {"error", "busy"}}; });
  EXPECT_EQ(fetch_voice_clip(*state, settings()).error(), "empty_usb_voice_clip");
}

TEST_F(ClockPowerAndSound, VoiceClipOverTheLan) {
  // The silent port makes mode auto go to the LAN at once.
  use_silent_port("auto");
  test::SimDeviceOptions options = quick_restart();
  options.voice_clip = clip_bytes(43);
  options.first_clip_path = true;
  devices.set_options(options);
  // With this clip neither path yields a clip. Both paths were asked, in this order, and the error
  // names both.
  EXPECT_EQ(fetch_voice_clip(*state, settings()).error(),
            "HTTP /api/v1/agent/voice/clip.wav and /api/v1/voice/clip.wav failed");
  std::vector<std::string> asked;
  for (const auto& r : sim.http_requests()) asked.push_back(r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/v1/agent/voice/clip.wav", "/api/v1/voice/clip.wav"}));

  options.voice_clip = clip_bytes(44);
  options.first_clip_path = false;
  devices.set_options(options);
  auto clip = fetch_voice_clip(*state, settings());
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_EQ(clip->via, "http");
  EXPECT_EQ(clip->bytes, clip_bytes(44));

  // The LAN reads at most 1 MiB.
  options.voice_clip = clip_bytes(kVoiceClipMaxBytes + 1);
  options.first_clip_path = true;
  devices.set_options(options);
  // One byte over kVoiceClipMaxBytes is refused over the LAN.
  EXPECT_FALSE(fetch_voice_clip(*state, settings()).ok());

  ASSERT_TRUE(clear_clock_voice(*state, settings()).ok());
  // Clearing goes over the LAN as a POST with an empty JSON object, and the clock records one
  // clear.
  EXPECT_EQ(sim.http_requests().back().target, "/api/v1/agent/voice/clear");
  EXPECT_EQ(sim.http_requests().back().body, "{}");
  EXPECT_EQ(devices.voice_clears(), 1u);
}

}  // namespace
}  // namespace kh
