/*
 * Turns the session table into the payload the parley-clock shows and sends it over USB or LAN.
 * Each tick, merge_hook_events first drains the hook inbox into tick memory's session table and
 * copies that table into the tick's snapshot. push_clock_task_list then builds either the
 * structured list (firmware 1.0.10 on) or up to three legacy lines (1.0.8 on). It skips the send
 * when the same clock already accepted the same payload, and it may start the task worker. The
 * last accepted payload lives in the copilot state and is cleared when the clock disconnects.
 */
#include "copilot/clock_task_list.h"

#include "state/app_state.h"
#include "state/tick_hooks.h"
#include "conversation/clock_intercom.h"
#include "copilot/assistant_feed.h"
#include "copilot/clock_tasks.h"
#include "copilot/hook_inbox.h"
#include "chat/text_rules.h"
#include "core/clock_identity.h"
#include "core/text.h"
#include "link/clock_lan_key.h"
#include "core/json_record.h"

namespace kh {

using nlohmann::json;

namespace {

bool blank(const std::string& text) { return trim(text).empty(); }

// Cuts to at most `limit` characters on a character boundary.
std::string cut_chars(const std::string& text, std::size_t limit) {
  // Counts characters, not bytes. i advances by each decoded sequence's length, or by one byte
  // when decoding fails, so an invalid byte counts as one character and the cut never splits a
  // valid multi-byte sequence.
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
    char32_t cp = 0;
    std::size_t len = decode_valid_utf8_char(text, i, cp);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

}  // namespace

std::vector<json> build_clock_task_rows(const std::vector<GlintSession>& sessions, std::size_t max_rows) {
  std::vector<json> rows;
  for (std::size_t i = 0; i < sessions.size() && i < max_rows; ++i) {
    const GlintSession& s = sessions[i];
    // A permission wait (2) outranks "Stop" (1); every other event is 0.
    const std::uint64_t status = s.awaiting_permission ? 2 : s.event == "Stop" ? 1 : 0;
    // Newlines become spaces so the title stays one line, and a blank summary falls back to the
    // event name.
    const std::string title = replace_all(s.agent + " \u00B7 " + (blank(s.summary) ? s.event : s.summary), "\n", " ");
    json row = json::object();  // sorted keys
    row["id"] = clock_task_id(s);
    row["title"] = clock_safe_text(title, 64);
    // The full detail is preferred; a blank detail falls back to the summary.
    row["result"] = clock_safe_text(blank(s.detail) ? s.summary : s.detail, 160);
    row["next"] = clock_safe_text(s.next_step, 72);
    row["updated"] = s.updated_at_s;
    row["status"] = status;
    // The clock is told about at most 3 pictures, even when the session has more.
    row["images"] = static_cast<std::uint64_t>(std::min<std::size_t>(s.local_images.size(), 3));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> format_legacy_task_rows(const std::vector<GlintSession>& sessions, std::size_t max_rows) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < sessions.size() && i < max_rows; ++i) {
    const GlintSession& s = sessions[i];
    std::string task = trim(s.summary);
    if (task.empty()) task = s.event;
    // The joined text is trimmed before the cut, so leading or trailing spaces don't use up the
    // 111 characters.
    lines.push_back(cut_chars(trim(s.agent + " \u00B7 " + task), 111));
  }
  return lines;
}

json clock_task_list_payload(const std::vector<GlintSession>& sessions) {
  json payload = {{"action", "clock_task_list"}, {"rows", build_clock_task_rows(sessions, kSessionTableRows)}};
  // Each pass shortens every row's result further: to 112 characters, then 64, then empty with
  // "next" cleared. The loop stops as soon as the compact dump fits in 2700 bytes; the payload
  // after the last pass is returned without another size check.
  const std::size_t cuts[] = {112, 64, 0};
  for (std::size_t cut : cuts) {
    if (json_record::dump_compact(payload).size() <= kClockTaskListMaxBytes) break;
    for (json& row : payload["rows"]) {
      const json& result = row["result"];
      // A result that is not a string becomes empty.
      row["result"] = result.is_string() ? trim_to_chars(result.get<std::string>(), cut) : std::string();
      if (cut == 0) row["next"] = "";
    }
  }
  return payload;
}

void merge_hook_events(AppState& state, TickContext& tick) {
  // Any other firmware gets an empty event list, and the inbox is not drained.
  if (tick.snapshot.fw_variant != "parley-clock") {
    tick.hook_events = std::vector<HookTaskEvent>{};
    return;
  }
  const std::vector<HookTaskEvent> events = drain_pending_completions();
  tick.hook_events = events;
  // Merging and copying happen in one write, so the snapshot gets exactly the merged table;
  // active_index is reset to the first row.
  state.tick_memory.write([&](TickMemory& memory) {
    merge_events_into_session_table(memory.session_table, events);
    tick.snapshot.sessions = memory.session_table;
    tick.snapshot.session_count = memory.session_table.size();
    tick.snapshot.active_index = 0;
  });
}

void push_clock_task_list(AppState& state, const TickContext& tick) {
  const GlintState& snapshot = tick.snapshot;
  // Forgetting the last payload on disconnect makes the next connection resend the list, even if
  // it has not changed.
  if (!snapshot.connected) {
    assistant_state(state).clock_task_list_sent.set(std::nullopt);
    return;
  }
  if (snapshot.fw_variant != "parley-clock" || !firmware_at_least(snapshot.fw_version, 1, 0, 8)) return;
  ClockIntercomLink link;
  // USB is preferred over LAN. With neither, the step sends nothing and starts no worker.
  if (local_talk_usb_supported(snapshot))
    link.usb_port = snapshot.usb_port;
  else if (auto lan = clock_lan_target(snapshot, state.link.clock_lan_accept_loopback))
    link.lan = *lan;
  else
    return;
  const bool structured = firmware_at_least(snapshot.fw_version, 1, 0, 10);
  json payload = structured ? clock_task_list_payload(snapshot.sessions)
                            : json{{"action", "clock_tasks"}, {"rows", format_legacy_task_rows(snapshot.sessions, 3)}};
  bool unchanged = false;
  // The list counts as unchanged only when both the MAC and the whole payload match, so a
  // different clock always gets it.
  if (auto sent = assistant_state(state).clock_task_list_sent.read(); sent && *sent)
    unchanged = (*sent)->first == snapshot.device_mac && (*sent)->second == payload;
  if (!unchanged) {
    // The payload is remembered only after a successful send, so a failed send is retried on the
    // next tick.
    if (send_clock_intercom_command(payload, link, state))
      assistant_state(state).clock_task_list_sent.set(std::make_pair(snapshot.device_mac, payload));
  }
  // Checked whether or not the list was sent, and run over the same link. A false return, meaning
  // a worker is already busy, is ignored.
  if (clock_task_request_due(snapshot)) (void)start_clock_task_worker(state, snapshot.sessions, link);
}

}  // namespace kh
