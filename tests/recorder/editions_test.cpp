/*
 * Tests the device-edition commands end to end through the recorder fixture's call(), with a
 * simulated device answering over HTTP. The commands cover Quillon macro slots, the Rastovel
 * ticker webhook, and the Marisole recorder file list and delete. recorder.script replaces the
 * device's next reply on one method and path, so error shapes can be forced without changing the
 * simulator. targets() and sim.http_requests() show what actually went out, which lets the tests
 * prove that refused input sends nothing.
 */
#include <gtest/gtest.h>

#include "recorder/editions.h"
#include "recorder_fixture.h"
#include "support/served_json.h"

namespace kh {
namespace {

using nlohmann::json;
using test::ServedResponse;

struct Editions : ::testing::Test, test::RecorderClock {
  // Returned as json so it can sit directly inside a call's argument object.
  json url() const { return sim.http_url(); }
};

TEST_F(Editions, MacroSlotsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    json macros;
    std::string error;
  } cases[] = {
      {json::array(), "Quillon 宏槽位数量必须为 1~6 个，当前为 0"},
      {json::array({{{"slot", 0}}, {{"slot", 1}}, {{"slot", 2}}, {{"slot", 3}}, {{"slot", 4}}, {{"slot", 5}}, {{"slot", 9}}}),
       "Quillon 宏槽位数量必须为 1~6 个，当前为 7"},
      {json::array({{{"slot", 3}}, {{"slot", 3}}}), "存在重复的宏槽位编号: 3"},
      {json::array({{{"slot", 9}}, {{"slot", 9}}}), "宏槽位索引越界: 9（允许范围 0..5）"},
  };
  // The 7-entry case fails on its count even though it also holds the out-of-range slot 9, so the
  // count is checked first. The two 9s give the range error rather than the duplicate error.
  for (const auto& c : cases) {
    auto reply = call("quillon_save_macros", {{"deviceUrl", url()}, {"macros", c.macros}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  // The slot 3.0 is whole in value but refused because its JSON type is a float.
  auto fraction = call("quillon_save_macros", {{"deviceUrl", url()}, {"macros", json::array({{{"slot", 3.0}}})}});
  ASSERT_FALSE(fraction);
  // None of the refused cases above reached the device as a POST.
  EXPECT_TRUE(targets("POST").empty());
}

TEST_F(Editions, SavingNormalisesSortsAndUsesTheDevicesList) {
  std::string long_label(40, 'L');
  // The input mixes object and array entries in unsorted slot order. It has a 40-character label,
  // a blank action, and a label that is only spaces.
  json macros = json::array({{{"slot", 5}, {"label", "  Paste "}, {"action", " "}, {"keys", "CMD+V"}},
                             {{"slot", 0}, {"label", long_label}, {"action", "dictate"}},
                             {{"slot", 2}, {"label", "   "}},
                             json::array({4, "Arr", "text", "hi"})});
  // The padding and the "/x" path are dropped by URL normalisation, so the reply reports the bare
  // base URL.
  auto reply = call("quillon_save_macros", {{"deviceUrl", "  " + sim.http_url() + "/x  "}, {"macros", macros}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["device_url"], sim.http_url());
  auto list = (*reply)["macros"];
  // The list comes back sorted by slot (0, 2, 4, 5). The blank-label slot 2 is named "KEY 3" (slot
  // + 1) with the default action "hotkey". The long label is cut to 32 characters, and a missing
  // keys field becomes "".
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].dump(), R"({"slot":0,"label":")" + std::string(32, 'L') + R"(","action":"dictate","keys":""})");
  EXPECT_EQ(list[1]["label"], "KEY 3");
  EXPECT_EQ(list[1]["action"], "hotkey");
  EXPECT_EQ(list[2]["slot"], 4);
  EXPECT_EQ(list[3]["label"], "Paste");
  // On the wire each entry's keys are in byte order.
  auto body = sim.http_requests().back().body;
  EXPECT_EQ(body.rfind(R"({"macros":[{"action":"dictate","keys":"","label":")" + std::string(32, 'L') + R"(","slot":0},)", 0),
            0u)
      << body;

  // The simulated device keeps what was posted, so fetching returns exactly the saved list.
  auto fetched = call("quillon_fetch_macros", {{"deviceUrl", url()}});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ((*fetched)["macros"], list);

  // A device reply that does not validate is ignored in favour of what was sent; plain text too.
  recorder.script("POST", "/api/v1/quillon/macros", test::body_reply(200, R"({"macros":[{"slot":1},{"slot":1}]})"), 1);
  auto kept = call("quillon_save_macros", {{"deviceUrl", url()}, {"macros", json::array({{{"slot", 4}}})}});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["macros"][0]["label"], "KEY 5");
  recorder.script("POST", "/api/v1/quillon/macros", test::body_reply(200, "saved"), 1);
  EXPECT_TRUE(call("quillon_save_macros", {{"deviceUrl", url()}, {"macros", json::array({{{"slot", 1}}})}}));
  // ok:false with no error text is reported with the fallback code save_macros_failed.
  recorder.script("POST", "/api/v1/quillon/macros", test::body_reply(200, R"({"ok":false})"), 1);
  auto refused = call("quillon_save_macros", {{"deviceUrl", url()}, {"macros", json::array({{{"slot", 1}}})}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "保存 Quillon 宏配置失败: save_macros_failed");
}

TEST_F(Editions, ReadingMacrosToleratesEmptyAndRefusesMalformedLists) {
  struct Case {
    std::string body;
    // An empty error means the call must succeed with an empty list. Otherwise the error must
    // start with the given text, since parse details follow it.
    std::string error;  // empty: an empty list
  } cases[] = {
      {R"({"ok":true})", ""},
      {R"({"macros":[]})", ""},
      {R"([1,2])", ""},
      {R"({"ok":"false","macros":[]})", ""},
      {R"({"macros":null})", "解析 Quillon 宏列表失败: "},
      {R"({"ok":false,"error":"locked"})", "Quillon 返回错误: locked"},
      {R"({"ok":false})", "Quillon 返回错误: device_returned_error"},
  };
  // Only a missing list, an empty list, or a non-object body reads as empty. "ok" given as the
  // string "false" is not a refusal, while an explicit null list is a parse error.
  for (const auto& c : cases) {
    recorder.script("GET", "/api/v1/quillon/macros", test::body_reply(200, c.body), 1);
    auto reply = call("quillon_fetch_macros", {{"deviceUrl", url()}});
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.body << ": " << reply.error();
      EXPECT_EQ((*reply)["macros"], nlohmann::ordered_json::array());
    } else {
      ASSERT_FALSE(reply) << c.body;
      EXPECT_EQ(reply.error().rfind(c.error, 0), 0u) << reply.error();
    }
  }
}

TEST_F(Editions, TickerSendsTheOrderAndPassesTheReplyOn) {
  // No deviceUrl is passed, yet the POST reaches the simulated device. The amount is trimmed and
  // the blank currency becomes USD.
  auto sent = call("trigger_rastovel_test_webhook", {{"amount", " 42 "}, {"currency", "  "}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["ok"], true);
  EXPECT_EQ((*sent)["via"], "http");
  EXPECT_EQ((*sent)["detail"], "Rastovel test webhook sent (42 · Kalvory Test Order)");
  EXPECT_EQ((*sent)["data"]["animation"], "flip");
  // The body's keys come out in byte order, and the fixed label and source fields are always
  // added.
  EXPECT_EQ(sim.http_requests().back().body,
            R"({"amount":"42","amount_display":"42","chime":"chaching","currency":"USD","event":"order.paid",)"
            R"("label":"Kalvory Test Order","source":"tasklamp-workshop","symbol":"USD"})");

  // A device-level ok:false still returns success, with the device's error passed on under "data".
  // Only a non-2xx status fails the call.
  recorder.script("POST", "/api/v1/ticker/webhook", test::body_reply(200, R"({"ok":false,"error":"busy"})"), 1);
  auto busy = call("trigger_rastovel_test_webhook", {{"deviceUrl", url()}});
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["data"]["error"], "busy");
  recorder.script("POST", "/api/v1/ticker/webhook", test::body_reply(500, "jammed"), 1);
  auto jammed = call("trigger_rastovel_test_webhook", {{"deviceUrl", url()}});
  ASSERT_FALSE(jammed);
  EXPECT_EQ(jammed.error(), "HTTP 500: jammed");
  auto bad = call("trigger_rastovel_test_webhook", {{"deviceUrl", "ws://x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "不支持的设备协议: ws（仅允许 http / https）");
}

TEST_F(Editions, RecorderListReadsStrictlyAndDeleteEncodesTheName) {
  // The file's 12 s duration and bookmark 3 are whole numbers but are listed as 12.0 and 3.0. The
  // storage and capacity fields come from the simulated device.
  recorder.add_recorder_file({"会议 a.wav", std::string(100, 'x'), 12, {3, 7.5}, "", "wav"});
  auto listed = call("recorder_list_files", {{"deviceUrl", url()}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump(),
            R"({"ok":true,"device_url":")" + sim.http_url() +
                R"(","storage":"sdcard","free_kb":204800,"total_kb":262144,"recording":false,"files":[{"name":"会议 a.wav",)"
                R"("size_bytes":100,"duration_sec":12.0,"bookmarks_sec":[3.0,7.5],"format":"wav"}]})");

  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"ok":true})", ""},
      {R"({"files":null,"storage":"sd"})", ""},
      {R"({"ok":false,"files":[{"name":"x"}]})", ""},
      {R"({"ok":false})", "Marisole 未返回有效的录音列表响应"},
      {R"({"ok":true,"files":[{"size_bytes":1024.5}]})", "解析 Marisole 录音列表失败: "},
      {R"({"ok":true,"free_kb":1024.0})", "解析 Marisole 录音列表失败: "},
      {R"({"ok":true,"free_kb":-1})", "解析 Marisole 录音列表失败: "},
      {R"({"ok":true,"storage":null})", "解析 Marisole 录音列表失败: "},
  };
  for (const auto& c : cases) {
    recorder.script("GET", "/api/v1/recorder/files", test::body_reply(200, c.body), 1);
    auto reply = call("recorder_list_files", {{"deviceUrl", url()}});
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.body << ": " << reply.error();
    } else {
      ASSERT_FALSE(reply) << c.body;
      EXPECT_EQ(reply.error().rfind(c.error, 0), 0u) << reply.error();
    }
  }

  // The name is trimmed before use. In the query its UTF-8 bytes and the space are
  // percent-encoded.
  auto deleted = call("recorder_delete_file", {{"deviceUrl", url()}, {"fileName", "  会议 a.wav "}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->dump(), R"({"ok":true,"file_name":"会议 a.wav","detail":"已从设备删除录音 会议 a.wav"})");
  EXPECT_EQ(targets("DELETE").back(), "/api/v1/recorder/delete?file=%E4%BC%9A%E8%AE%AE%20a.wav");
  EXPECT_TRUE(recorder.recorder_file_names().empty());

  std::size_t deletes = targets("DELETE").size();
  // Path traversal, '#', '&', an empty name and an embedded NUL are all refused locally, before
  // any DELETE is sent.
  for (const char* bad : {"../etc/passwd", "a#b.wav", "a&b.wav", ""}) {
    EXPECT_FALSE(call("recorder_delete_file", {{"deviceUrl", url()}, {"fileName", bad}})) << bad;
  }
  EXPECT_FALSE(call("recorder_delete_file", {{"deviceUrl", url()}, {"fileName", std::string("a\0b", 3)}}));
  EXPECT_EQ(targets("DELETE").size(), deletes) << "refused names send nothing";

  // A plain-text 200 reply counts as success. ok:false maps to delete_failed, and an HTTP error
  // keeps its status and body.
  recorder.script("DELETE", "/api/v1/recorder/delete", test::body_reply(200, "done"), 1);
  EXPECT_TRUE(call("recorder_delete_file", {{"deviceUrl", url()}, {"fileName", "x.wav"}}));
  recorder.script("DELETE", "/api/v1/recorder/delete", test::body_reply(200, R"({"ok":false})"), 1);
  auto no = call("recorder_delete_file", {{"deviceUrl", url()}, {"fileName", "x.wav"}});
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error(), "删除录音失败: delete_failed");
  recorder.script("DELETE", "/api/v1/recorder/delete", test::body_reply(404, "gone"), 1);
  auto gone = call("recorder_delete_file", {{"deviceUrl", url()}, {"fileName", "x.wav"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "HTTP 404: gone");
}

}  // namespace
}  // namespace kh
