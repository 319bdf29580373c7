/*
 * Checks two rules kept from one tick to the next: when a persona push is due and which character
 * it carries, and when a mirrored frame must be captured and which checksum is remembered. Each
 * test drives a memory struct by hand through a sequence of clock faces, times or checksums, and
 * checks the answer at each step.
 */
#include <gtest/gtest.h>

#include "state/tick_rules.h"

namespace kh {
namespace {

using std::chrono::seconds;

TEST(PersonaPush, OncePerConnectionAndEvery30sWhileTheClockShows0730) {
  const auto t0 = TickClock::time_point{} + std::chrono::hours(1);
  PersonaPushMemory memory;
  // First connected tick: a first sync, whatever the clock shows.
  EXPECT_EQ(take_persona_push(memory, "12:00", t0), std::optional<bool>(true));
  // An answer of true means a first sync, false a repeat, and nullopt nothing to push.
  EXPECT_EQ(take_persona_push(memory, "12:00", t0 + seconds(1)), std::nullopt);
  EXPECT_EQ(take_persona_push(memory, "12:00", t0 + seconds(99)), std::nullopt);
  // The clock falls back to its unsynchronised face: repeats every 30 s, never a first sync.
  EXPECT_EQ(take_persona_push(memory, "07:30", t0 + seconds(100)), std::optional<bool>(false));
  EXPECT_EQ(take_persona_push(memory, "07:30", t0 + seconds(101)), std::nullopt);
  EXPECT_EQ(take_persona_push(memory, "07:30", t0 + seconds(129)), std::nullopt);
  // 130 s is exactly 30 s after the repeat at 100 s, so the boundary itself is due, while 129 s is
  // not.
  EXPECT_EQ(take_persona_push(memory, "07:30", t0 + seconds(130)), std::optional<bool>(false));
  EXPECT_EQ(take_persona_push(memory, "07:30", t0 + seconds(159)), std::nullopt);
  EXPECT_EQ(take_persona_push(memory, " 07:30", t0 + seconds(300)), std::nullopt) << "exact text only";
  // An offline tick clears the flag: the next connected tick is a first sync again.
  memory.pushed = false;
  EXPECT_EQ(take_persona_push(memory, "07:30", t0 + seconds(161)), std::optional<bool>(true));
}

TEST(PersonaPush, ARepeatKeepsTheCharacterTheClockShows) {
  // On a first sync the third argument is sent. On a repeat the clock's own id is sent, unless it
  // is only blanks, and then the third argument is sent.
  EXPECT_EQ(choose_persona_character(true, "fox", "deva"), "deva");
  EXPECT_EQ(choose_persona_character(false, "fox", "deva"), "fox");
  EXPECT_EQ(choose_persona_character(false, " \t", "deva"), "deva");
  EXPECT_EQ(choose_persona_character(false, " fox", "deva"), " fox") << "the clock's id is sent as reported";
}

// An empty memory always wants a frame. After that, a frame is due only for a non-empty reported
// checksum that differs from the remembered one.
TEST(MirrorForwarding, FirstFrameAlwaysThenOnlyOnANewChecksum) {
  const auto now = TickClock::now();
  MirrorMemory memory;
  EXPECT_TRUE(mirror_capture_due(memory, ""));
  remember_forwarded_frame(memory, "", "00A1B2C3", now);
  EXPECT_EQ(memory.last_mirror_crc, "00A1B2C3") << "without a reported checksum the frame's own is kept";
  EXPECT_FALSE(mirror_capture_due(memory, ""));
  EXPECT_FALSE(mirror_capture_due(memory, "00A1B2C3"));
  EXPECT_TRUE(mirror_capture_due(memory, "1234"));
  remember_forwarded_frame(memory, "1234", "FFFFFFFF", now);
  EXPECT_EQ(memory.last_mirror_crc, "1234");
  EXPECT_FALSE(mirror_capture_due(memory, "1234"));
}

}  // namespace
}  // namespace kh
