/*
 * Runs the background tick's local-talk steps. The sync step gives a USB clock its LAN pairing key
 * when needed, reports the desktop's readiness over LAN and USB, and writes the result into the
 * tick's snapshot. The role step sends the active character's persona role, and a display name on
 * newer firmware. The turn step starts one turn task per new recording sequence. Each step keeps
 * its last action in a state cell, keyed by clock and content, so repeated ticks within a short
 * window send nothing again.
 */
#include "conversation/local_talk_tick.h"

#include <cctype>
#include <chrono>

#include "state/app_state.h"
#include "conversation/local_talk_turn.h"
#include "core/builtin_characters.h"
#include "core/text.h"
#include "link/clock_lan_key.h"
#include "link/provisioning.h"
#include "link/semver.h"

namespace kh {
namespace {

// A version that does not parse counts as too old. For example, "1.0.7" passes 1,0,7, and "1.0.6"
// does not.
bool firmware_at_least(const std::string& version, std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  auto parsed = parse_semver(version);
  return parsed && compare_semver(*parsed, SemVer{major, minor, patch}) >= 0;
}

// Compares the full duration, not whole seconds, and is strict: exactly 30 s old is no longer
// young.
bool younger_than(SteadyTime then, SteadyTime now, std::chrono::seconds window) { return now - then < window; }

// Only a-f are raised, so "aa:bb:0c" becomes "AA:BB:0C" and any other character stays as it is.
std::string upper_hex_letters(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Gives a USB clock that can talk over the LAN its pairing key, at most once every 30 s per MAC.
void provision_lan_key_over_usb(AppState& state, GlintState& snapshot, SteadyTime now) {
  // A clock that already talks over the LAN and whose key is stored here needs nothing.
  if (snapshot.local_talk_lan_ready && read_clock_lan_key(snapshot.device_mac)) return;
  bool attempt = false;
  // The attempt is claimed inside the cell's write, so two ticks for the same MAC within 30 s
  // start only one attempt.
  bool usable = state.local_talk.lan_key_provisioning.write([&](std::optional<LanKeyProvisioning>& last) {
    if (last && last->mac == snapshot.device_mac && younger_than(last->attempted_at, now, std::chrono::seconds(30))) return;
    // Recorded before the attempt, so a failing clock is asked again only after the window.
    last = LanKeyProvisioning{snapshot.device_mac, now};
    attempt = true;
  });
  // A false result from the write, or a claim refused by the window, ends the step without
  // touching the clock.
  if (!usable || !attempt) return;
  auto key = load_or_create_clock_lan_key(snapshot.device_mac);
  if (!key) return;
  // These checks come after the attempt was recorded, so a bad MAC, a blank port or an unreadable
  // key also waits out the 30 s window.
  if (!is_colon_mac(snapshot.device_mac) || trim(snapshot.usb_port).empty() || !decode_clock_lan_key(*key)) return;
  UsbProvisioningRequest request;
  request.preferred_port = snapshot.usb_port;
  request.payload = nlohmann::json{{"device_mac", upper_hex_letters(snapshot.device_mac)}, {"key", *key}};
  request.kind = kLocalIntercomKeyKind;
  request.minimum_firmware = SemVer{1, 0, 6};
  request.reboot = false;
  // Only a successful provisioning marks the snapshot ready; a failure leaves it for the next
  // window.
  if (run_usb_provisioning(state, request)) snapshot.local_talk_lan_ready = true;
}

// At most `limit` characters of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
  // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx). The cut falls at the lead
  // byte of character number limit+1, so "héllo" with limit 2 gives "hé" and never splits a
  // character.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == limit) return text.substr(0, i);
  }
  return text;
}

// The active local role's name comes first, then the active avatar's nickname. Line breaks become
// spaces and the result is cut to 47 characters.
std::string display_name_for_role(const CharacterStore& store) {
  std::string name;
  if (auto role = active_local_role(store)) {
    name = role->name;
  } else if (const CharacterProfile* profile = find_character_profile(store.profiles, store.active_avatar_id)) {
    name = profile->nickname;
  }
  for (char& c : name) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return first_chars(trim(name), 47);
}

}  // namespace

// For example, "aa:bb:cc:dd:ee:ff" passes. Positions 2, 5, 8, 11 and 14 must be ':' and every
// other position a hex digit of either case.
bool is_colon_mac(const std::string& mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2) {
      if (mac[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(mac[i]))) {
      return false;
    }
  }
  return true;
}

void sync_local_talk_host(AppState& state, TickContext& tick, const SteadyNow& now) {
  GlintState& snapshot = tick.snapshot;
  const bool usb_usable = local_talk_usb_supported(snapshot);
  if (usb_usable && lan_local_talk_supported(snapshot)) provision_lan_key_over_usb(state, snapshot, steady_now(now));

  std::optional<std::string> reported;
  // The LAN report key joins the Wi-Fi address and the clock's challenge, so a new address or
  // challenge is reported at once despite the 3 s window.
  if (auto target = clock_lan_target(snapshot, state.link.clock_lan_accept_loopback)) {
    const std::string key = snapshot.wifi_ip + "|" + snapshot.local_talk_lan_challenge;
    ClockIntercomLink link{std::nullopt, *target};
    auto outcome = report_local_talk_host_state(state.local_talk.lan_report, state, link, key, tick.settings, now);
    if (outcome.kind == LocalTalkHostOutcome::reported) {
      reported = outcome.state;
      // Only a report the clock accepted records the pairing. A failure clears it, and a skipped
      // report leaves it as it was.
      state.lan_pairing.set(LanPairing{snapshot.wifi_ip, snapshot.local_talk_lan_challenge});
    } else if (outcome.kind == LocalTalkHostOutcome::failed) {
      state.lan_pairing.set(std::nullopt);
    }
  } else {
    // Clearing the last report means the next LAN target is reported on its first tick.
    state.local_talk.lan_report.set(std::nullopt);
    state.lan_pairing.set(std::nullopt);
  }

  // Runs after the LAN step has set or cleared the pairing, and before the USB report.
  if (state.hooks.tick.lan_pairing_still_valid) state.hooks.tick.lan_pairing_still_valid(state, snapshot);

  if (usb_usable) {
    ClockIntercomLink link{snapshot.usb_port, std::nullopt};
    auto outcome =
        report_local_talk_host_state(state.local_talk.usb_report, state, link, snapshot.usb_port, tick.settings, now);
    // The USB report is keyed by the port alone, so moving to another port reports again at once.
    if (outcome.kind == LocalTalkHostOutcome::reported) reported = outcome.state;  // USB's wins over the LAN's
  } else {
    state.local_talk.usb_report.set(std::nullopt);
  }

  // When both reports were skipped, the snapshot keeps its previous state; "off" is written only
  // when neither USB nor the LAN can carry a report.
  if (reported) {
    snapshot.local_talk_host_state = *reported;
  } else if (!usb_usable && !snapshot.local_talk_lan_ready) {
    snapshot.local_talk_host_state = "off";
  }
}

void push_local_talk_role(AppState& state, TickContext& tick, SteadyTime now) {
  const GlintState& snapshot = tick.snapshot;
  // An empty role in the snapshot means the clock has not reported one, and nothing is pushed.
  if (snapshot.local_talk_role.empty()) return;
  ClockIntercomLink link;
  // USB is preferred whenever it is supported; the LAN is used only without it.
  if (local_talk_usb_supported(snapshot)) {
    link.usb_port = snapshot.usb_port;
  } else if (auto target = clock_lan_target(snapshot, state.link.clock_lan_accept_loopback)) {
    link.lan = *target;
  } else {
    return;
  }
  const CharacterStore store = character_store_snapshot(state);
  const std::string role = persona_role_for_character(store.active_avatar_id);
  // The role "revavaz-assistant" is never pushed.
  if (role == "revavaz-assistant") return;
  nlohmann::json command = {{"action", "local_talk_role"}, {"role", role}};
  std::string display_name;
  // Older firmware gets no display name, so the comparison below matches it against an empty name.
  if (firmware_at_least(snapshot.fw_version, 1, 0, 7)) {
    display_name = display_name_for_role(store);
    command["display_name"] = display_name;
  }
  // Nothing is sent when the clock already shows this role and name.
  if (snapshot.local_talk_role == role && snapshot.role_display_name == display_name) return;
  bool send = false;
  // The send is recorded before it happens and its result is ignored, so the same MAC, role and
  // name are not sent again for 3 s, even after a failure.
  state.local_talk.role_sent.write([&](std::optional<LocalTalkRoleSent>& last) {
    if (last && last->mac == snapshot.device_mac && last->role == role && last->display_name == display_name &&
        younger_than(last->sent_at, now, std::chrono::seconds(3))) {
      return;
    }
    last = LocalTalkRoleSent{snapshot.device_mac, role, display_name, now};
    send = true;
  });
  if (send) (void)send_clock_intercom_command(command, link, state);
}

void serve_local_talk_turn(AppState& state, TickContext& tick, const LocalTalkTurnStart& start) {
  const GlintState& snapshot = tick.snapshot;
  const std::uint64_t seq = snapshot.local_talk_seq;
  std::optional<ClockIntercomLink> link;
  // A "lan" turn needs a LAN target; any other transport uses the USB port when USB is supported.
  if (snapshot.local_talk_turn_transport == "lan") {
    if (auto target = clock_lan_target(snapshot, state.link.clock_lan_accept_loopback))
      link = ClockIntercomLink{std::nullopt, *target};
  } else if (local_talk_usb_supported(snapshot)) {
    link = ClockIntercomLink{snapshot.usb_port, std::nullopt};
  }
  // Without a MAC, the USB port stands in as the clock's key; local_talk_turn_still_current
  // accepts that same fallback.
  const std::string clock_key = snapshot.device_mac.empty() ? snapshot.usb_port : snapshot.device_mac;
  state.local_talk.turn_served.write([&](std::optional<LocalTalkTurnServed>& served) {
    // A sequence of 0 means no recording, and clearing the record lets a later non-zero sequence
    // start even if it equals an earlier one.
    if (seq == 0) {
      served.reset();
      return;
    }
    if (!link) return;  // not recorded: the turn starts as soon as a link exists
    if (served && served->clock_key == clock_key && served->seq == seq) return;
    served = LocalTalkTurnServed{clock_key, seq};
    // The turn starts right after the record is written inside the same write, so each clock key
    // and sequence pair starts at most once through this cell.
    start(state, tick.settings, clock_key, *link, seq);
  });
}

void install_local_talk_tick_hooks(TickStepHooks& hooks) {
  // The sync step gets the default `now`, so it reads fresh instants around each slow exchange;
  // the role step reads the clock once per tick.
  hooks.sync_local_talk_host = [](AppState& state, TickContext& tick) { sync_local_talk_host(state, tick); };
  hooks.push_local_talk_role = [](AppState& state, TickContext& tick) {
    push_local_talk_role(state, tick, std::chrono::steady_clock::now());
  };
  hooks.serve_local_talk_turn = [](AppState& state, TickContext& tick) {
    serve_local_talk_turn(state, tick, start_local_talk_turn);
  };
}

}  // namespace kh
