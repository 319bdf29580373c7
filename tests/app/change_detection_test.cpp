/*
 * Tests detect_clock_changes, which compares each status snapshot with a ChangeMemory carried
 * between calls and returns marks: a pending announcement, new stop rows, a send decision, a new
 * voice clip or a partner clip. The first call only records baselines, apart from a clip that is
 * already ready. A counter that falls sets new baselines and reports nothing. A counter missing
 * from a snapshot leaves the baseline as it was. With the third argument true (the parley-clock
 * case), stop rows and permission-key announcements are not reported.
 */
#include <gtest/gtest.h>

#include "state/change_detection.h"
#include "state/glint_state.h"

namespace kh {
namespace {

using SessionRow = GlintSession;
using Snapshot = GlintState;

// Fixes agent, repo, risk and updated_at_s=100, so a confirm key built from row "b" reads
// "b:PermissionRequest:100:run rm" (id, event, updated_at_s, summary).
SessionRow row(std::string id, std::string event, uint64_t slot = 0, std::string summary = "s") {
  SessionRow r;
  r.session_id = std::move(id);
  r.agent = "claude";
  r.repo = "hub";
  r.risk_level = "HIGH";
  r.event = std::move(event);
  r.slot = slot;
  r.summary = std::move(summary);
  r.updated_at_s = 100;
  return r;
}

TEST(ChangeDetection, FirstConnectedTickOnlyRecordsCountersExceptAReadyClip) {
  for (const char* voice_state : {"CLIP_READY", "IDLE"}) {
    ChangeMemory memory;
    Snapshot s;
    s.notification_seq = 7;
    s.notification_msg = "hello";
    s.voice_clip_seq = 3;
    s.voice_state = voice_state;
    s.voice_decision_seq = 4;
    s.voice_decision = "send";
    // This is the baseline call, so counters 7, 3 and 4 are only stored. A CLIP_READY state still
    // hands clip 3 over, while IDLE does not.
    auto marks = detect_clock_changes(memory, s, false);
    EXPECT_FALSE(marks.pending_announcement);
    EXPECT_FALSE(marks.send_decision);
    EXPECT_EQ(memory.last_notification_seq, 7u);
    EXPECT_EQ(memory.last_voice_clip_seq, 3u);
    EXPECT_EQ(marks.new_voice_clip, std::string(voice_state) == "CLIP_READY" ? std::optional<uint64_t>(3) : std::nullopt);
  }
}

TEST(ChangeDetection, NotificationsAndConfirmations) {
  ChangeMemory memory;
  Snapshot s;
  s.notification_seq = 7;
  detect_clock_changes(memory, s, false);

  s.notification_seq = 8;
  // A message that is only whitespace announces nothing, but its sequence number is still
  // consumed.
  s.notification_msg = "   ";
  EXPECT_FALSE(detect_clock_changes(memory, s, false).pending_announcement);
  EXPECT_EQ(memory.last_notification_seq, 8u);

  // No session rows: the defaults speak for the clock.
  s.notification_seq = 9;
  // The message is trimmed. With no session rows, the agent, repo and risk fall back to TaskLamp,
  // workspace and LOW.
  s.notification_msg = " Build finished ";
  auto a = detect_clock_changes(memory, s, false).pending_announcement;
  ASSERT_TRUE(a);
  EXPECT_EQ(a->agent, "TaskLamp");
  EXPECT_EQ(a->repo, "workspace");
  EXPECT_EQ(a->risk_level, "LOW");
  EXPECT_EQ(a->text, "Build finished");
  EXPECT_EQ(a->scene, AnnouncementScene::notify);

  // A rise while the focused row asks for permission: one confirm announcement, its key kept.
  s.sessions = {row("a", "Stop", 0), row("b", "PermissionRequest", 1, "run rm")};
  // active_index picks row "b", which asks for permission, so the rise in notification_seq becomes
  // a confirm announcement keyed on that row.
  s.active_index = 1;
  s.notification_seq = 10;
  a = detect_clock_changes(memory, s, false).pending_announcement;
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scene, AnnouncementScene::confirm);
  EXPECT_EQ(memory.last_confirm_key, "b:PermissionRequest:100:run rm");
  // The same snapshot again (same seq and key) announces nothing.
  EXPECT_FALSE(detect_clock_changes(memory, s, false).pending_announcement);

  // The request's summary changes: a new key, announced from its detail.
  s.sessions[1].summary = "run rm -rf";
  // The changed summary gives a new key, and the text comes from the trimmed detail rather than
  // the notification message.
  s.sessions[1].detail = "  wants to delete build/ ";
  a = detect_clock_changes(memory, s, false).pending_announcement;
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "wants to delete build/");
  EXPECT_EQ(a->agent, "claude");
  EXPECT_EQ(a->scene, AnnouncementScene::confirm);
  // The row turns into a stop: the old key stays.
  s.sessions[1].event = "Stop";
  detect_clock_changes(memory, s, false);
  EXPECT_EQ(memory.last_confirm_key, "b:PermissionRequest:100:run rm -rf");
}

TEST(ChangeDetection, StopRowsOnlyOffTheParleyEdition) {
  ChangeMemory memory;
  Snapshot s;
  s.sessions = {row("a", "Stop")};
  // The first call only records the rows already present as seen.
  EXPECT_TRUE(detect_clock_changes(memory, s, false).new_stop_rows.empty()) << "baseline tick";
  s.sessions.push_back(row("b", "Stop", 1));
  auto stops = detect_clock_changes(memory, s, false).new_stop_rows;
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].session_id, "b");
  EXPECT_TRUE(detect_clock_changes(memory, s, false).new_stop_rows.empty());
  s.sessions[0].content_seq = 2;
  // A higher content_seq on an already seen row reports it again.
  EXPECT_EQ(detect_clock_changes(memory, s, false).new_stop_rows.size(), 1u);
  s.sessions[0].summary = "again";
  // On parley-clock no stop rows are reported, and stop_rows_seen keeps row "a" with its old
  // summary.
  EXPECT_TRUE(detect_clock_changes(memory, s, true).new_stop_rows.empty()) << "parley-clock: hook events instead";
  EXPECT_EQ(memory.stop_rows_seen.at("a").summary, "s") << "left untouched on parley-clock";
  s.sessions = {row("c", "PermissionRequest")};
  s.notification_seq = 0;
  EXPECT_FALSE(detect_clock_changes(memory, s, true).pending_announcement) << "no key announcements on parley-clock";
}

TEST(ChangeDetection, VoiceDecisionAndPartnerClips) {
  ChangeMemory memory;
  Snapshot s;
  detect_clock_changes(memory, s, false);
  s.voice_decision_seq = 1;
  s.voice_decision = "SEND";
  // "SEND" counts as send regardless of case; "sent" on the next seq does not.
  EXPECT_TRUE(detect_clock_changes(memory, s, false).send_decision);
  EXPECT_FALSE(detect_clock_changes(memory, s, false).send_decision);
  s.voice_decision_seq = 2;
  s.voice_decision = "sent";
  EXPECT_FALSE(detect_clock_changes(memory, s, false).send_decision);

  s.partner_dialogue = true;
  s.partner_dialogue_state = "WAITING";
  s.voice_clip_seq = 5;
  // While a partner dialogue is WAITING, clip 5 goes to partner_clip instead of new_voice_clip.
  auto marks = detect_clock_changes(memory, s, false);
  EXPECT_FALSE(marks.new_voice_clip);
  EXPECT_EQ(marks.partner_clip, std::optional<uint64_t>(5));
  EXPECT_FALSE(detect_clock_changes(memory, s, false).partner_clip);
  s.partner_dialogue_state = "LISTENING";
  detect_clock_changes(memory, s, false);
  s.partner_dialogue_state = "WAITING";
  // Leaving WAITING and coming back hands the same clip number over again.
  EXPECT_EQ(detect_clock_changes(memory, s, false).partner_clip, std::optional<uint64_t>(5)) << "same number again";

  s.partner_dialogue = false;
  s.voice_clip_seq = 6;
  // Without a partner dialogue, the rise to 6 is an ordinary new voice clip.
  EXPECT_EQ(detect_clock_changes(memory, s, false).new_voice_clip, std::optional<uint64_t>(6));
}

TEST(ChangeDetection, ARestartedClockSetsNewBaselines) {
  ChangeMemory memory;
  Snapshot s;
  s.notification_seq = 40;
  s.voice_clip_seq = 30;
  s.voice_decision_seq = 20;
  detect_clock_changes(memory, s, false);
  // The clock reboots: its counters start again.
  s.notification_seq = 0;
  s.voice_clip_seq = 0;
  s.voice_decision_seq = 0;
  // Every counter fell, so this is read as a restart: baselines drop to 0 and nothing is reported.
  auto marks = detect_clock_changes(memory, s, false);
  EXPECT_FALSE(marks.pending_announcement);
  EXPECT_FALSE(marks.new_voice_clip);
  EXPECT_EQ(memory.last_notification_seq, 0u);
  EXPECT_EQ(memory.last_voice_clip_seq, 0u);
  // What it reports next is new.
  s.notification_seq = 1;
  s.notification_msg = "first after reboot";
  s.voice_clip_seq = 1;
  s.voice_decision_seq = 1;
  s.voice_decision = "send";
  marks = detect_clock_changes(memory, s, false);
  EXPECT_TRUE(marks.pending_announcement);
  EXPECT_EQ(marks.new_voice_clip, std::optional<uint64_t>(1));
  EXPECT_TRUE(marks.send_decision);
  // A restart that already holds a clip ready hands that clip over.
  s.voice_clip_seq = 0;
  detect_clock_changes(memory, s, false);
  memory.last_voice_clip_seq = 9;
  s.voice_clip_seq = 2;
  s.voice_state = "CLIP_READY";
  EXPECT_EQ(detect_clock_changes(memory, s, false).new_voice_clip, std::optional<uint64_t>(2));
}

// A snapshot without a counter (a failed status exchange leaves only INFO) must not look like a
// restart, or the next full snapshot replays the last event.
TEST(ChangeDetection, ACounterTheClockLeftOutChangesNothing) {
  struct Step {
    std::optional<uint64_t> reported;  // absent: the snapshot lacks the counters
    bool event;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"absent between equal values", {{7, false}, {std::nullopt, false}, {7, false}}},
      {"absent, then a rise", {{7, false}, {std::nullopt, false}, {8, true}}},
      {"absent on the first tick", {{std::nullopt, false}, {7, false}, {7, false}}},
      {"a reported restart", {{7, false}, {1, false}, {2, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeMemory memory;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      Snapshot s;
      s.notification_msg = "Build finished";
      s.voice_decision = "send";
      s.voice_state = "IDLE";
      // All three counters are marked reported or absent together; absent counters are zero-filled
      // but must not count as a fall.
      s.counters_reported = {step.reported.has_value(), step.reported.has_value(), step.reported.has_value()};
      s.notification_seq = s.voice_clip_seq = s.voice_decision_seq = step.reported.value_or(0);
      auto marks = detect_clock_changes(memory, s, false);
      EXPECT_EQ(marks.pending_announcement.has_value(), step.event) << "tick " << i;
      EXPECT_EQ(marks.send_decision, step.event) << "tick " << i;
      EXPECT_EQ(marks.new_voice_clip, step.event ? step.reported : std::nullopt) << "tick " << i;
    }
  }
}

}  // namespace
}  // namespace kh
