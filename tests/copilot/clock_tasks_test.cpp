/*
 * Tests the clock task helpers and the worker that answers the clock's task requests. First come
 * the free functions. clock_task_id hashes a session id with its content sequence, clock_safe_text
 * cleans and cuts text, and load_task_image_rgb565 checks a picture against its workspace and
 * scales it into RGB565. The TaskWorker fixture then queues a poll reply on SimClockTasks, takes
 * task_request_busy and calls serve_clock_task_request. That call polls once and answers with
 * detail, picture pieces or an error, and in each case here it hands the flag back. Last come the
 * due check and the single-worker guard.
 */
#include "copilot/clock_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "state/app_state.h"
#include "support/link_fixtures.h"
#include "support/sim_clock.h"
#include "support/sim_clock_tasks.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace kh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The row stride is w * channels bytes, so pixels must hold w * h * channels bytes. stbi_write_png
// returns 0 on failure, and ASSERT_NE turns that into a fatal failure that leaves only this
// helper.
void write_png(const fs::path& path, int w, int h, int channels, const std::vector<unsigned char>& pixels) {
  fs::create_directories(path.parent_path());
  ASSERT_NE(stbi_write_png(path.c_str(), w, h, channels, pixels.data(), w * channels), 0);
}

// A picture with a gradient, so that a wrong scale or channel order shows.
void write_gradient_png(const fs::path& path, int w, int h) {
  // Red rises with x and green with y, each from 0 towards 255, while blue stays at 200. A swapped
  // axis, a swapped channel or a wrong scale therefore changes the pixel bytes.
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = 200;
    }
  write_png(path, w, h, 3, px);
}

TEST(ClockTaskText, TaskIdAndClockText) {
  GlintSession row;
  row.session_id = "abc";
  // Pinned to what Python's hashlib.sha256(b"abc" + struct.pack(">Q", seq)) gives: the sequence
  // goes in big-endian, so a byte-order slip changes every id but the one of 0.
  const std::pair<std::uint64_t, const char*> ids[] = {
      {0, "4b5c6fd314d0d83d"},
      {1, "4902dec96bf400e2"},
      {0x0102030405060708, "c896cb5556857688"},
      {1700000000123, "eac545fa8def5f9a"},
  };
  for (const auto& [seq, id] : ids) {
    row.content_seq = seq;
    EXPECT_EQ(clock_task_id(row), id) << seq;
  }

  const std::string chinese_400 = [] {
    std::string s;
    // 400 copies of a three-byte sequence make 1200 bytes, above the 900-byte limit used below.
    for (int i = 0; i < 400; ++i) s += "\xe4\xbd\xa0";
    return s;
  }();
  // Tab and carriage return become spaces while newline stays. \x01, \x7f and the pair \xc2\x85
  // each turn into a single space, and the outer spaces are trimmed. The pair \xc2\xa0 passes
  // through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb\rc\nd", "a b c\nd"},
      {"  x\x01y\x7fz\xc2\x85w  ", "x y z w"},
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clock_safe_text(in, 900), out);
  // The 1200-byte input is cut to exactly 900 and, with a limit of 121, to 120. Both are multiples
  // of three, so the cut lands between whole sequences. Plain ASCII is cut at the limit itself.
  EXPECT_EQ(clock_safe_text(chinese_400, 900).size(), 900u);
  EXPECT_EQ(clock_safe_text(std::string(1000, 'e'), 900), std::string(900, 'e'));
  EXPECT_EQ(clock_safe_text(chinese_400, 121).size(), 120u);
}

TEST(ClockTaskImage, ScalesIntoTheClockSquare) {
  test::ScratchDir dir;
  const fs::path work = dir.path() / "work";
  struct Case {
    int w, h, out_w, out_h;
  } cases[] = {{300, 150, 144, 72}, {10, 10, 144, 144}, {144, 144, 144, 144}, {1, 400, 1, 144}};
  for (const Case& c : cases) {
    write_gradient_png(work / "p.png", c.w, c.h);
    auto image = load_task_image_rgb565(work, work / "p.png");
    ASSERT_TRUE(image) << c.w << "x" << c.h;
    EXPECT_EQ(image->width, c.out_w);
    EXPECT_EQ(image->height, c.out_h);
    EXPECT_EQ(image->pixels.size(), static_cast<std::size_t>(c.out_w) * c.out_h * 2);
  }
  // Transparent red stays red: alpha is dropped, not blended. Grey goes to all three channels.
  std::vector<unsigned char> clear_red(4 * 4 * 4);
  // Every fourth byte is the red channel of an RGBA pixel and is set to 255. Green, blue and alpha
  // stay 0, so the picture is fully transparent red.
  for (std::size_t i = 0; i < clear_red.size(); i += 4) clear_red[i] = 255;
  write_png(work / "alpha.png", 4, 4, 4, clear_red);
  auto red = load_task_image_rgb565(work, work / "alpha.png");
  ASSERT_TRUE(red);
  // Only the first pixel's two bytes are compared. Blending with a zero alpha would darken the red
  // and change them.
  EXPECT_EQ(red->pixels.substr(0, 2), std::string("\xF8\x00", 2));
  // A one-channel 2x2 picture at full value must fill all three colour channels, giving both bytes
  // with every bit set.
  write_png(work / "grey.png", 2, 2, 1, std::vector<unsigned char>(4, 0xFF));
  auto grey = load_task_image_rgb565(work, work / "grey.png");
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->pixels.substr(0, 2), std::string("\xFF\xFF", 2));
}

TEST(ClockTaskImage, RefusesWhatCannotBeServed) {
  test::ScratchDir dir;
  const fs::path work = dir.path() / "work";
  write_gradient_png(work / "ok.png", 8, 8);
  write_gradient_png(dir.path() / "work2" / "ok.png", 8, 8);
  write_gradient_png(work / "wide.png", 5000, 100);
  fs::create_directories(work / "folder.png");
  // A short file that starts with the GIF signature.
  std::ofstream(work / "anim.gif", std::ios::binary) << std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13);
  {
    std::ofstream big(work / "big.jpg", std::ios::binary);
    // A JPEG start marker followed by 13 MiB of zeros, so only its size and leading marker
    // describe it.
    big << std::string("\xFF\xD8\xFF\xE0", 4) << std::string(13 * 1024 * 1024, '\0');
  }
  // The link lies inside the workspace but points into work2. A check on the unresolved path alone
  // would accept it.
  fs::create_symlink(dir.path() / "work2" / "ok.png", work / "link-out.png");
  struct Case {
    const char* name;
    fs::path workspace, picture;
    bool served;
  } cases[] = {
      {"inside", work, work / "ok.png", true},
      {"workspace above", dir.path(), work / "ok.png", true},
      {"dot-dot in the workspace", work / ".." / "work", work / "." / "ok.png", true},
      {"neighbour folder", work, dir.path() / "work2" / "ok.png", false},
      {"link leading out", work, work / "link-out.png", false},
      {"root workspace", "/", work / "ok.png", false},
      {"missing", work, work / "nope.png", false},
      {"folder", work, work / "folder.png", false},
      {"gif", work, work / "anim.gif", false},
      {"13 MiB", work, work / "big.jpg", false},
      {"too wide", work, work / "wide.png", false},
  };
  // A workspace above the picture's folder is accepted, and dot and dot-dot segments resolve to
  // the same folder. "/" as the workspace is refused even though everything lies below it.
  for (const Case& c : cases) EXPECT_EQ(load_task_image_rgb565(c.workspace, c.picture).has_value(), c.served) << c.name;
}

class TaskWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<AppState>();
    state->link = test::loopback_link_state(scratch.path());
    GlintSession row;
    row.session_id = "s1";
    row.content_seq = 1700000000123;
    row.summary = "Summary text";
    // The detail is only blank characters, and next_step holds a tab that the answer must turn
    // into a space.
    row.detail = " \t ";
    row.next_step = "run\tthe tests";
    // The first picture lies inside the workspace and the second in the neighbouring work2, so
    // image index 0 can be served and index 1 cannot.
    row.task_workspace = (scratch.path() / "work").string();
    row.local_images = {(scratch.path() / "work" / "wide.png").string(),
                        (scratch.path() / "work2" / "out.png").string()};
    rows.push_back(row);
    write_gradient_png(scratch.path() / "work" / "wide.png", 300, 150);
    write_gradient_png(scratch.path() / "work2" / "out.png", 8, 8);
    id = clock_task_id(row);
  }

  void serve() {
    // The flag is taken first, as a starting worker would take it, and the call must hand it back.
    state->task_request_busy.store(true);
    serve_clock_task_request(state, rows, ClockIntercomLink{sim.pty_path(), std::nullopt});
    EXPECT_FALSE(state->task_request_busy.load());
  }

  test::ScratchDir scratch;
  test::SimClock sim;
  test::SimClockTasks tasks{sim};
  std::shared_ptr<AppState> state;
  std::vector<GlintSession> rows;
  std::string id;
};

TEST_F(TaskWorker, UnusablePollRepliesEndSilently) {
  // These are replies the worker must drop without answering: a missing request, a negative,
  // fractional or string request, a numeric id, and ok false.
  const json replies[] = {
      {{"ok", true}},
      {{"ok", true}, {"id", "x"}, {"detail", true}},
      {{"ok", true}, {"request", -1}, {"id", "x"}, {"detail", true}},
      {{"ok", true}, {"request", 1.5}, {"id", "x"}, {"detail", true}},
      {{"ok", true}, {"request", "2"}, {"id", "x"}, {"detail", true}},
      {{"ok", true}, {"request", 2}, {"id", 7}, {"detail", true}},
      {{"ok", false}, {"request", 2}, {"id", "x"}, {"detail", true}},
  };
  for (const json& reply : replies) {
    tasks.answer_next_poll(reply);
    serve();
  }
  // Every serve polls exactly once, even when the reply cannot be used.
  EXPECT_EQ(tasks.polls(), std::size(replies));
  EXPECT_TRUE(tasks.messages().empty());
}

TEST_F(TaskWorker, DetailRequestsAreAnswered) {
  tasks.answer_next_poll({{"ok", true}, {"request", 7}, {"id", id}, {"detail", true}, {"image", 0}});
  serve();
  // An id that matches no row still gets a detail answer, with an empty result and next, rather
  // than an error.
  tasks.answer_next_poll({{"ok", true}, {"request", 8}, {"id", "0000000000000000"}, {"detail", true}});
  serve();
  const auto messages = tasks.messages();
  ASSERT_EQ(messages.size(), 2u);
  // With a blank detail the result carries the summary, and the tab in next_step comes back as a
  // space.
  EXPECT_EQ(messages[0], (json{{"action", "clock_task_detail"}, {"request", 7}, {"result", "Summary text"},
                               {"next", "run the tests"}}));
  EXPECT_EQ(messages[1], (json{{"action", "clock_task_detail"}, {"request", 8}, {"result", ""}, {"next", ""}}));
}

TEST_F(TaskWorker, PictureArrivesInPiecesOfFixedSize) {
  tasks.answer_next_poll({{"ok", true}, {"request", 3}, {"id", id}, {"image", 0}});
  serve();
  const auto messages = tasks.messages();
  // 144x72 in RGB565 is 20736 bytes. At 1120 bytes a piece that makes 18 full pieces and a last
  // one of 576, so one begin message and 19 chunk messages.
  ASSERT_EQ(messages.size(), 20u);
  EXPECT_EQ(messages[0], (json{{"action", "clock_task_image_begin"}, {"request", 3}, {"width", 144}, {"height", 72}}));
  for (std::size_t i = 1; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["action"], "clock_task_image_chunk");
    EXPECT_EQ(messages[i]["request"], 3);
    EXPECT_EQ(messages[i]["offset"], (i - 1) * 1120);
  }
  // The last piece starts at 18 * 1120 = 20160, and its 576 bytes take 576 / 3 * 4 = 768 Base64
  // characters.
  EXPECT_EQ(messages.back()["offset"], 20160);
  EXPECT_EQ(messages.back()["data"].get<std::string>().size(), 768u);  // 576 bytes in Base64
  auto expected = load_task_image_rgb565(scratch.path() / "work", scratch.path() / "work" / "wide.png");
  ASSERT_TRUE(expected);
  // The reassembled bytes must equal a direct load of the same picture, so the pieces are neither
  // reordered nor changed.
  EXPECT_EQ(tasks.image_bytes(), expected->pixels);
  EXPECT_EQ(tasks.image_bytes().size(), 20736u);
}

TEST_F(TaskWorker, PicturesThatCannotBeServedGetTheErrorMessage) {
  GlintSession no_workspace = rows[0];
  no_workspace.session_id = "s2";
  no_workspace.task_workspace.reset();
  rows.push_back(no_workspace);
  // Each poll asks for something that cannot be served: a row without a workspace, an unknown id,
  // a negative index, or no image key beside a false detail. Every answer is an image error
  // carrying its poll's request number, so message i belongs to request i + 1.
  const json polls[] = {
      {{"ok", true}, {"request", 1}, {"id", id}, {"image", 2}},                       // index = count
      {{"ok", true}, {"request", 2}, {"id", id}, {"image", 1}},                       // beside the workspace
      {{"ok", true}, {"request", 3}, {"id", clock_task_id(no_workspace)}, {"image", 0}},
      {{"ok", true}, {"request", 4}, {"id", "ffffffffffffffff"}, {"image", 0}},
      {{"ok", true}, {"request", 5}, {"id", id}, {"image", -1}},
      {{"ok", true}, {"request", 6}, {"id", id}, {"detail", false}},
  };
  for (const json& poll : polls) {
    tasks.answer_next_poll(poll);
    serve();
  }
  const auto messages = tasks.messages();
  ASSERT_EQ(messages.size(), std::size(polls));
  for (std::size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(messages[i], (json{{"action", "clock_task_image_error"}, {"request", i + 1}}));
}

TEST_F(TaskWorker, AFailedSendStopsTheTransferWithoutAnError) {
  tasks.reject_message(0);  // the begin message
  tasks.answer_next_poll({{"ok", true}, {"request", 1}, {"id", id}, {"image", 0}});
  serve();
  // The rejected begin is still recorded, but nothing follows it and no error message is sent.
  EXPECT_EQ(tasks.messages().size(), 1u);

  test::SimClock other;
  // A fresh simulated clock counts its messages from zero. Index 0 is the begin, so index 3 is the
  // third chunk.
  test::SimClockTasks later{other};
  later.reject_message(3);  // the third piece
  later.answer_next_poll({{"ok", true}, {"request", 2}, {"id", id}, {"image", 0}});
  state->task_request_busy.store(true);
  serve_clock_task_request(state, rows, ClockIntercomLink{other.pty_path(), std::nullopt});
  EXPECT_FALSE(state->task_request_busy.load());
  const auto messages = later.messages();
  // The begin and three chunks arrive, the last of them rejected, and then the transfer stops.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages.back()["action"], "clock_task_image_chunk");
}

TEST(ClockTaskRequests, DueOnlyOnTheParleyEditionFrom1010WhenWaiting) {
  struct Case {
    std::string variant, version;
    bool waiting, due;
  } cases[] = {
      {"parley-clock", "1.0.10", true, true},   {"parley-clock", "1.2.0", true, true},
      {"parley-clock", "1.0.9", true, false},   {"parley-clock", "1.0.10", false, false},
      {"task-lamp", "2.4.1", true, false},
  };
  // 1.0.9 must count as older than 1.0.10. Comparing the versions as text would put it after,
  // because 9 sorts above 1.
  for (const Case& c : cases) {
    GlintState snapshot;
    snapshot.fw_variant = c.variant;
    snapshot.fw_version = c.version;
    snapshot.task_image_waiting = c.waiting;
    EXPECT_EQ(clock_task_request_due(snapshot), c.due) << c.variant << " " << c.version;
  }
}

TEST_F(TaskWorker, OnlyOneWorkerStarts) {
  state->task_request_busy.store(true);
  // With the flag already held, start returns false and leaves the flag set for its holder, and no
  // poll reaches the clock.
  EXPECT_FALSE(start_clock_task_worker(*state, rows, ClockIntercomLink{sim.pty_path(), std::nullopt}));
  EXPECT_TRUE(state->task_request_busy.load());
  EXPECT_EQ(tasks.polls(), 0u);
}

}  // namespace
}  // namespace kh
