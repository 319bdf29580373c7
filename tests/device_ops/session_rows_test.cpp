/*
 * Checks how merge_session_rows fills a status reply's session list over USB. It compares each
 * slot's number in session_revisions with a cache tied to one serial port, asks the clock for a
 * slot's row through the SessionGet callback only when that number changed, and writes the cached
 * rows back as status["sessions"], listing at most sixteen. FakeSlots plays the clock and records
 * which slots were asked for.
 */
#include <gtest/gtest.h>

#include "device_ops/session_rows.h"

namespace kh {
namespace {

using J = nlohmann::json;

// Each getter call records its slot first, so tests see attempts even when the exchange fails.
struct FakeSlots {
  std::map<uint64_t, J> replies;  // slot -> reply; absent: the exchange fails
  std::vector<uint64_t> asked;
  SessionGet getter() {
    return [this](uint64_t slot) -> Result<J> {
      asked.push_back(slot);
      auto it = replies.find(slot);
      if (it == replies.end()) return fail("usb_action_timeout:session_get");
      return it->second;
    };
  }
};

// A reply holds a one-row sessions array whose slot may differ from the slot asked for.
J row_reply(uint64_t slot, uint64_t seq, const std::string& summary = "") {
  return {{"sessions", J::array({{{"slot", slot}, {"event_seq", seq}, {"summary", summary}}})}};
}

TEST(SessionRows, FetchesOnlyChangedSlotsAndListsTheFirstSixteen) {
  UsbSessionCache cache;
  FakeSlots clock;
  clock.replies[1] = row_reply(1, 5, "one");
  // Only slot 1 has a nonzero revision, so only slot 1 is fetched, and the clock's own "sessions"
  // value is overwritten.
  J status = {{"session_revisions", {0, 5, 0}}, {"sessions", "the clock's own"}};
  merge_session_rows(cache, "/dev/pts/3", status, clock.getter());
  EXPECT_EQ(clock.asked, std::vector<uint64_t>{1});
  ASSERT_EQ(status["sessions"].size(), 1u);
  EXPECT_EQ(status["sessions"][0]["summary"], "one");

  clock.asked.clear();
  J again = {{"session_revisions", {0, 5, 0}}};
  merge_session_rows(cache, "/dev/pts/3", again, clock.getter());
  EXPECT_TRUE(clock.asked.empty()) << "revision unchanged: no session_get";
  EXPECT_EQ(again["sessions"].size(), 1u);

  J other_port = {{"session_revisions", {0, 5, 0}}};
  // The cache belongs to one port, so switching from pts/3 to pts/4 drops it and fetches slot 1
  // again.
  merge_session_rows(cache, "/dev/pts/4", other_port, clock.getter());
  EXPECT_EQ(clock.asked, std::vector<uint64_t>{1}) << "a new port starts a new cache";

  J many = {{"session_revisions", J::array()}};
  // Twenty slots at revision 1 are all fetched and cached, but the listed rows stop at sixteen.
  for (uint64_t j = 0; j < 20; ++j) {
    many["session_revisions"].push_back(1);
    clock.replies[j] = row_reply(j, 1);
  }
  merge_session_rows(cache, "/dev/pts/4", many, clock.getter());
  EXPECT_EQ(many["sessions"].size(), 16u);
  EXPECT_EQ(cache.slots.size(), 20u);
}

TEST(SessionRows, RevisionKindsRemovalsAndFailures) {
  UsbSessionCache cache;
  FakeSlots clock;
  for (uint64_t j = 0; j < 4; ++j) clock.replies[j] = row_reply(j, 2);
  J status = {{"session_revisions", {2, 2, 2, 2}}};
  merge_session_rows(cache, "p", status, clock.getter());
  ASSERT_EQ(cache.slots.size(), 4u);

  // 5.0 and "5" are no revisions: those slots leave the cache. Slot 0's empty list removes it.
  clock.replies[0] = {{"sessions", J::array()}};
  // Slot 3 is asked for but the reply describes slot 2, so slot 3's cached row and revision 2 stay
  // as they were.
  clock.replies[3] = row_reply(2, 9);  // a reply for another slot changes nothing
  clock.asked.clear();
  J next = {{"session_revisions", {3, 5.0, "5", 3}}};
  merge_session_rows(cache, "p", next, clock.getter());
  // Only the slots with integer revisions, 0 and 3, are asked for; slots 1 and 2 are dropped
  // without a fetch.
  EXPECT_EQ(clock.asked, (std::vector<uint64_t>{0, 3}));
  ASSERT_EQ(cache.slots.size(), 1u);
  EXPECT_EQ(cache.slots.at(3).first, 2u);

  // A failed exchange ends the loop; later slots keep their rows.
  clock.replies.erase(0);
  clock.asked.clear();
  // Slot 0's revision changed and its reply is now missing, so the first fetch fails and slot 3's
  // change to 7 is never asked for; slot 3's older row stays in the list.
  J failing = {{"session_revisions", {4, 0, 0, 7}}};
  merge_session_rows(cache, "p", failing, clock.getter());
  EXPECT_EQ(clock.asked, std::vector<uint64_t>{0});
  EXPECT_EQ(failing["sessions"].size(), 1u);

  // A reply without session_revisions clears the whole cache, port included.
  J no_list = {{"sessions", J::array({1})}};
  merge_session_rows(cache, "p", no_list, clock.getter());
  EXPECT_TRUE(cache.port.empty());
  EXPECT_TRUE(cache.slots.empty());
  EXPECT_EQ(no_list["sessions"], J::array({1})) << "kept as it came";
}

}  // namespace
}  // namespace kh
