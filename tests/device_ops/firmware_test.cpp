/*
 * Exercises the hub's firmware-update path, from reading version strings to a clock running the
 * new build. Version parsing, catalogue parsing, offer choice and base selection are checked as
 * plain functions. find_firmware_update is then run against the served catalogue of a
 * FirmwareFixture. The FirmwareUpdates fixture joins a simulated clock and that catalogue to a
 * live state and sends commands through the dispatch table, checking replies, the requests the
 * clock received and the snapshot refresh_now builds. Each fixture test relies on the constructor
 * having set the catalogue origin, published 2.5.0 and marked a connected 2.4.1 clock before its
 * first call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "state/commands.h"
#include "device_ops/firmware_catalog.h"
#include "device_ops/firmware_update.h"
#include "core/text.h"
#include "device_ops/status_refresh.h"
#include "support/firmware_fixture.h"
#include "support/live_clock.h"
#include "support/sim_clock_ota.h"
#include "app/registry.h"

namespace kh {
namespace {

using J = nlohmann::json;

// The lookup result is dereferenced unchecked, so every catalogue test relies on the "task-lamp"
// edition being defined.
const FirmwareEdition& task_lamp() { return *find_firmware_edition("task-lamp"); }

// Builds a downloadable package member that matches the task-lamp edition. Each key of extra
// overwrites or adds one field, so a case differs from a good package only in what it names.
J package(const std::string& version, J extra = J::object()) {
  J p = {{"id", "rz40-task-lamp"},
         {"version", version},
         {"filename", "kalvory-clock-task-lamp.bin"},
         {"downloadUrl", "/firmware/kalvory-clock-task-lamp.bin"},
         {"downloadAvailable", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

// Wraps the packages in a catalogue with a single "rz-40" device and returns JSON text, because
// parse_firmware_catalog reads text rather than a parsed value.
std::string catalog_with(const J& packages) {
  return J{{"devices", {{{"id", "rz-40"}, {"packages", packages}}}}}.dump();
}

TEST(FirmwareVersion, StripsOneLowerCaseVAndOrdersBySemanticVersioning) {
  // Each input is paired with its expected printed form; nullopt means the text must be rejected:
  // an upper-case or doubled v, two parts, surrounding spaces, a leading zero in the core or in a
  // numeric pre-release part, and empty text.
  const std::vector<std::pair<std::string, std::optional<std::string>>> reads = {
      {"1.2.3", "1.2.3"},          {"v1.2.3", "1.2.3"}, {"v1.2.3-rc.1+build.7", "1.2.3-rc.1+build.7"},
      {"V1.2.3", std::nullopt},    {"vv1.2.3", std::nullopt}, {"2.4", std::nullopt},
      {" 1.2.3", std::nullopt},    {"1.2.3 ", std::nullopt}, {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [text, printed] : reads) {
    auto version = parse_firmware_version(text);
    // Printing through semver_text checks parsing and printing together: "v1.2.3-rc.1+build.7"
    // comes back without the v but keeps pre-release and build.
    EXPECT_EQ(version ? std::optional<std::string>(semver_text(*version)) : std::nullopt, printed) << text;
  }
  // Every neighbour pair must compare strictly less: numeric parts compare as numbers (beta.2 <
  // beta.11, 1.0.1 < 1.10.0), a shorter pre-release list precedes a longer one with the same
  // start, and any pre-release precedes its release.
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                                              "1.10.0"};
  for (std::size_t i = 1; i < ascending.size(); ++i)
    EXPECT_LT(compare_semver(*parse_firmware_version(ascending[i - 1]), *parse_firmware_version(ascending[i])), 0)
        << ascending[i - 1] << " < " << ascending[i];
  // Build metadata and the leading v take no part in precedence, so these two compare equal.
  EXPECT_EQ(compare_semver(*parse_firmware_version("1.3.0+a"), *parse_firmware_version("v1.3.0+b")), 0);
}

TEST(FirmwareCatalog, DocumentRules) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const std::string p = package("1.0.0").dump();
  // Duplicate keys are refused only for members the parser reads (devices, a device id, a package
  // version); repeated unknown keys pass. downloadAvailable must be a boolean, while a null
  // downloadUrl is accepted at parse time and only rules out an offer later.
  const std::vector<Case> cases = {
      {"plain", catalog_with(J::array({package("1.0.0")})), true},
      {"unknown members are ignored", R"({"devices":[],"notes":1,"notes":2})", true},
      {"no devices", R"({"models":[]})", false},
      {"package without filename", catalog_with(J::array({{{"id", "a"}, {"version", "1.0.0"}}})), false},
      {"devices twice", R"({"devices":[],"devices":[]})", false},
      {"device id twice", R"({"devices":[{"id":"rz-40","id":"rz-41","packages":[]}]})", false},
      {"package version twice",
       R"({"devices":[{"id":"rz-40","packages":[{"id":"a","version":"1.0.0","version":"2.0.0","filename":"f"}]}]})",
       false},
      {"unlisted key twice inside a package",
       R"({"devices":[{"id":"rz-40","packages":[{"id":"a","version":"1.0.0","filename":"f","x":1,"x":2}]}]})", true},
      {"downloadAvailable of the wrong type", catalog_with(J::array({package("1.0.0", {{"downloadAvailable", "yes"}})})),
       false},
      {"downloadUrl null", catalog_with(J::array({package("1.0.0", {{"downloadUrl", nullptr}})})), true},
      {"not JSON", "<html>moved</html>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_firmware_catalog(c.text).has_value(), c.valid) << c.name;
}

TEST(FirmwareCatalog, ChoosesTheNewestReleasedMatchingPackage) {
  struct Case {
    std::string name;
    J packages;
    std::string current;
    std::optional<std::string> offered;
  };
  // Packages missing the field altogether, to set beside the explicit false and null in the cases
  // below.
  J no_available = package("1.3.0");
  no_available.erase("downloadAvailable");
  J no_url = package("1.3.0");
  no_url.erase("downloadUrl");
  // Only a released, downloadable package with a relative path, the edition's id and filename, and
  // precedence above the current version is offered. Among equal-precedence packages the later one
  // in the list wins, and an unparsable current version yields no offer at all.
  const std::vector<Case> cases = {
      {"newest wins, printed without v", J::array({package("v1.3.0"), package("1.2.9")}), "1.2.8", "1.3.0"},
      {"pre-release never offered", J::array({package("1.3.0-beta.1")}), "1.2.8", std::nullopt},
      {"not newer", J::array({package("1.2.8"), package("1.2.7")}), "v1.2.8", std::nullopt},
      {"release after own pre-release", J::array({package("1.2.0")}), "1.2.0-beta.1", "1.2.0"},
      {"unparsable current version", J::array({package("9.0.0")}), "2.4", std::nullopt},
      {"equal precedence: the later wins", J::array({package("1.3.0+b1"), package("1.3.0+b2")}), "1.2.0",
       "1.3.0+b2"},
      {"download not available", J::array({no_available, package("1.3.0", {{"downloadAvailable", false}})}), "1.2.0",
       std::nullopt},
      {"no or null download path", J::array({no_url, package("1.3.0", {{"downloadUrl", nullptr}})}), "1.2.0",
       std::nullopt},
      {"full address as download path",
       J::array({package("1.3.0", {{"downloadUrl", "https://cdn.example.test/firmware/kalvory-clock-task-lamp.bin"}})}),
       "1.2.0", std::nullopt},
      {"other edition or file", J::array({package("1.3.0", {{"id", "rz40-quillon"}}),
                                          package("1.3.0", {{"filename", "kalvory-clock-quillon.bin"}})}),
       "1.2.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = parse_firmware_catalog(catalog_with(c.packages));
    ASSERT_TRUE(catalog);
    // The offer's url is the base joined to the package's downloadUrl, and current_version is
    // echoed exactly as passed in.
    auto offer = choose_firmware_update(*catalog, task_lamp(), "task-lamp", c.current, "https://fw.example.test");
    EXPECT_EQ(offer ? std::optional<std::string>(offer->version) : std::nullopt, c.offered);
    if (offer) {
      EXPECT_EQ(offer->url, "https://fw.example.test/firmware/kalvory-clock-task-lamp.bin");
      EXPECT_EQ(offer->current_version, c.current);
    }
  }
  // Only the first "rz-40" device counts.
  const std::string two = J{{"devices",
                             {{{"id", "rz-40"}, {"packages", J::array()}},
                              {{"id", "rz-40"}, {"packages", J::array({package("3.0.0")})}}}}}
                              .dump();
  // The duplicate device holds 3.0.0, yet nothing is offered because the first device lists no
  // packages; the base "b" never matters here.
  EXPECT_FALSE(choose_firmware_update(*parse_firmware_catalog(two), task_lamp(), "task-lamp", "1.0.0", "b"));
}

TEST(FirmwareCatalog, BaseFollowsTheClocksReportedAddress) {
  const FirmwareCatalogOrigins origins{"https://prod.example.test", "https://test.example.test"};
  // An empty report, or the test origin with any number of trailing slashes, selects the test
  // origin; a report with a path or another host selects production.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", origins.test},
      {"https://test.example.test", origins.test},
      {"https://test.example.test///", origins.test},
      {"https://test.example.test/ota", origins.production},
      {"http://192.168.1.20/ota", origins.production},
  };
  for (const auto& [reported, base] : cases) EXPECT_EQ(firmware_catalog_base(reported, origins), base) << reported;
  // Given an override, firmware_catalog_origins makes that address the base even for a report that
  // would otherwise select production.
  const auto one = firmware_catalog_origins(std::optional<std::string>("http://127.0.0.1:9"));
  EXPECT_EQ(firmware_catalog_base("http://192.168.1.20/ota", one), "http://127.0.0.1:9");
}

TEST(FirmwareCatalog, LookUpFetchesOnlyWhenItCanOfferAndFailsQuietly) {
  test::FirmwareFixture fixture;
  fixture.publish({"rz40-task-lamp", "task-lamp", "kalvory-clock-task-lamp.bin", "2.5.0"});
  const auto origins = firmware_catalog_origins(std::optional<std::string>(fixture.origin()));
  GlintState s;
  s.connected = true;
  s.fw_variant = "task-lamp";
  s.fw_version = "2.4.1";
  auto offer = find_firmware_update(s, origins);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "2.5.0");
  EXPECT_EQ(offer->url, fixture.origin() + "/firmware/kalvory-clock-task-lamp.bin");
  // Exactly one catalogue request was made for this one successful look-up.
  EXPECT_EQ(fixture.catalog_requests(), 1u);

  // A disconnected clock, or an edition that differs only in case, returns nothing before any
  // request, so the count stays at one.
  GlintState off = s;
  off.connected = false;
  GlintState upper = s;
  upper.fw_variant = "Task-Lamp";
  EXPECT_FALSE(find_firmware_update(off, origins));
  EXPECT_FALSE(find_firmware_update(upper, origins));
  EXPECT_EQ(fixture.catalog_requests(), 1u) << "no request without a known edition on a connected clock";

  GlintState two_part = s;
  // A two-part version still costs a request, because the current version is parsed only after the
  // catalogue arrives.
  two_part.fw_version = "2.4";
  EXPECT_FALSE(find_firmware_update(two_part, origins));
  EXPECT_EQ(fixture.catalog_requests(), 2u) << "the version is read after the fetch";

  struct Answer {
    int status;
    std::string body;
  };
  const std::string good = catalog_with(J::array({package("2.5.0")}));
  // A redirect, a 404, and a good catalogue padded with 1 << 20 (1048576) spaces each give no
  // offer rather than an error.
  for (const Answer& a : std::vector<Answer>{{302, good}, {404, good}, {200, good + std::string(1 << 20, ' ')}}) {
    SCOPED_TRACE(a.status);
    // The handler rewrites every later catalogue response; the redirect carries a Location, and
    // still yields no offer.
    fixture.on_catalog([&](test::ServedResponse& r) {
      r.status = a.status;
      r.body = a.body;
      if (a.status == 302) r.headers["Location"] = "/manifests/firmware-catalog.json";
    });
    EXPECT_FALSE(find_firmware_update(s, origins));
  }
}

// LiveClock supplies state, sim, model, use and mcp_count. The catalogue fixture is a member, so
// the base is constructed first and the constructor can point the state at the fixture's origin
// and put the simulated clock on the sim's pty port.
class FirmwareUpdates : public ::testing::Test, protected test::LiveClock {
 protected:
  test::FirmwareFixture fixture;
  FirmwareUpdates() {
    state->firmware_catalog_origin = fixture.origin();
    fixture.publish({"rz40-task-lamp", "task-lamp", "kalvory-clock-task-lamp.bin", "2.5.0"});
    state->glint_state.write([](GlintState& s) {
      s.connected = true;
      s.fw_variant = "task-lamp";
      s.fw_version = "2.4.1";
      s.device_mac = "aa:bb:cc:dd:ee:01";
    });
    state->glint_state.write([&](GlintState& s) { s.usb_port = sim.pty_path(); });
  }
  // Dispatches through a table built once per process and blocks on the promise until the reply
  // callback has run, so every call returns only after the command finished.
  CommandReply call(const std::string& name, J args = J::object()) {
    static const auto table = build_command_table();
    std::promise<CommandReply> answer;
    EXPECT_TRUE(dispatch_command(*table, state, name, CommandPayload{std::move(args)},
                                 [&](CommandReply reply) { answer.set_value(std::move(reply)); }));
    return answer.get_future().get();
  }
  // The defaults match the constructor's state and the published package, so a bare install() is a
  // valid request.
  CommandReply install(const std::string& version = "2.5.0", const std::string& current = "2.4.1") {
    return call("install_firmware_update", {{"variant", "task-lamp"}, {"currentVersion", current}, {"version", version}});
  }
};

TEST_F(FirmwareUpdates, InstallChecksTheClockAndTheCatalogueAroundTheFetch) {
  auto offer = call("check_firmware_update");
  ASSERT_TRUE(offer.ok());
  // The offer carries the edition, the running version and the newest version, and nothing else.
  EXPECT_EQ(offer->dump(), R"({"variant":"task-lamp","current_version":"2.4.1","version":"2.5.0"})");

  // A stale current version and a version absent from the catalogue are both refused before the
  // clock is asked to pull anything.
  EXPECT_EQ(install("2.5.0", "2.4.0").error(), "The connected firmware changed. Check for an update again.");
  EXPECT_EQ(install("2.6.0").error(), "This firmware update is no longer available.");
  EXPECT_EQ(mcp_count("ota_pull"), 0u);

  // While the catalogue is on its way another clock of the same firmware is plugged in, the clock
  // goes away, or it turns up on another port.
  const std::vector<std::pair<std::string, std::function<void(GlintState&)>>> changes = {
      {"another clock", [](GlintState& s) { s.device_mac = "aa:bb:cc:dd:ee:02"; }},
      {"no clock", [](GlintState& s) { s.connected = false; }},
      {"another port", [](GlintState& s) { s.usb_port = "/dev/ttyACM9"; }},
  };
  // Each change is applied from inside the catalogue handler, that is while the hub is fetching,
  // so only a comparison of the clock before and after the fetch can catch it. Clearing the
  // handler and restoring the snapshot gives every case the same start.
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    const GlintState before = glint_state_snapshot(*state);
    fixture.on_catalog([&, change = change](test::ServedResponse&) { state->glint_state.write(change); });
    EXPECT_EQ(install().error(), "The connected device changed. Check for an update again.");
    EXPECT_EQ(mcp_count("ota_pull"), 0u);
    fixture.on_catalog({});
    state->glint_state.set(before);
  }

  // The clock's answer decides: only an "ok" of false refuses.
  struct Case {
    J reply;
    bool accepted;
  };
  // Only a boolean false in "ok" refuses; the string "false" and a reply without "ok" are
  // accepted, and the clock's reply comes back whole under "data" with "via" set to usb.
  for (const Case& c : std::vector<Case>{{{{"ok", false}, {"error", "low battery"}}, false},
                                         {{{"ok", "false"}}, true},
                                         {{{"state", "downloading"}}, true}}) {
    SCOPED_TRACE(c.reply.dump());
    sim.on_mcp("ota_pull", [&](const J&) { return c.reply; });
    auto done = install();
    if (c.accepted) {
      ASSERT_TRUE(done.ok()) << done.error();
      EXPECT_EQ((*done)["via"], "usb");
      EXPECT_EQ((*done)["data"], c.reply);
    } else {
      EXPECT_EQ(done.error(), "The device did not accept the firmware update.");
    }
  }
  // The last USB command names the action, the edition and the full image address from the offer.
  EXPECT_EQ(sim.mcp_commands().back().command,
            (J{{"action", "ota_pull"},
                {"variant", "task-lamp"},
                {"url", fixture.origin() + "/firmware/kalvory-clock-task-lamp.bin"}}));
  EXPECT_TRUE(fixture.image_requests().empty()) << "the hub never fetches an image itself";
}

TEST_F(FirmwareUpdates, PullAndSwapRequestsOverEachLink) {
  // Selects the LAN link, so both commands go to the clock as HTTP POSTs.
  use("http");
  for (const char* path : {"/api/system/ota-pull", "/api/system/ota-swap"})
    sim.on_http("POST", path, [](const test::ServedRequest&) {
      return test::ServedResponse{200, "application/json", R"({"ok":true})"};
    });
  // The variant is trimmed in the request body but shown untrimmed in the detail text, and a blank
  // address is left out of the body.
  auto pulled = call("ota_pull_firmware", {{"variant", " parley-clock "}, {"optionalUrl", "  "}});
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  EXPECT_EQ((*pulled)["detail"], "已下发云端拉取指令:  parley-clock ");
  EXPECT_EQ(sim.http_requests().back().target, "/api/system/ota-pull");
  EXPECT_EQ(J::parse(sim.http_requests().back().body), (J{{"variant", "parley-clock"}}));
  // An empty variant is left out, so the body carries only the address.
  ASSERT_TRUE(call("ota_pull_firmware", {{"variant", ""}, {"optionalUrl", "http://127.0.0.1:1/x.bin"}}).ok());
  EXPECT_EQ(J::parse(sim.http_requests().back().body), (J{{"url", "http://127.0.0.1:1/x.bin"}}));

  // The swap request carries an empty object as its body.
  auto swapped = call("ota_swap_slot");
  ASSERT_TRUE(swapped.ok()) << swapped.error();
  EXPECT_EQ((*swapped)["detail"], "双槽位 FAST SWAP 已触发，闹钟正在重启切换");
  EXPECT_EQ(J::parse(sim.http_requests().back().body), J::object());

  // Addresses the clock should not be sent to.
  for (const std::string url : {"ftp://host/x.bin", "/firmware/x.bin", "http:///x.bin", "http://host/a b.bin",
                                "https://host/x.bin\r\nHost: evil"}) {
    SCOPED_TRACE(url);
    sim.clear_records();
    EXPECT_EQ(call("ota_pull_firmware", {{"variant", "task-lamp"}, {"optionalUrl", url}}).error(),
              "Invalid firmware image URL: " + std::string(trim(url)));
    EXPECT_TRUE(sim.http_requests().empty());
  }

  // A clock that does not answer the LAN: the fixed texts.
  sim.on_http("POST", "/api/system/ota-pull", [](const test::ServedRequest&) {
    return test::ServedResponse{503, "text/plain", "busy"};
  });
  sim.on_http("POST", "/api/system/ota-swap", [](const test::ServedRequest&) {
    return test::ServedResponse{503, "text/plain", "busy"};
  });
  EXPECT_EQ(call("ota_pull_firmware", {{"variant", "x"}, {"optionalUrl", ""}}).error(), "HTTP /api/system/ota-pull failed");
  EXPECT_EQ(call("ota_swap_slot").error(), "HTTP /api/system/ota-swap failed");

  // Mode usb with no clock on USB: the USB error, and no LAN request.
  test::SimClock silent;
  silent.on_serial("PING", [](const test::SimSerialRequest&) -> test::SimReply { return {}; });
  use("usb");
  state->settings.write([&](DesktopSettings& s) { s.preferred_usb_port = silent.pty_path(); });
  sim.clear_records();
  EXPECT_EQ(call("ota_pull_firmware", {{"variant", "x"}, {"optionalUrl", ""}}).error(), "no_active_usb_hil_device");
  EXPECT_EQ(call("ota_swap_slot").error(), "no_active_usb_hil_device");
  EXPECT_TRUE(sim.http_requests().empty());
}

// The whole road as the hub sees it: the offer, the install request, the clock's progress copied
// into the hub's snapshot at every step (the clock holds after each report until the hub has read
// it), the slot switcher, and builds whose images do not check out, which the hub reports and
// still offers.
TEST_F(FirmwareUpdates, OfferInstallAndProgressToTheNewSlot) {
  // A 20 ms step and no restart downtime keep the simulated install short.
  test::SimOtaOptions quick;
  quick.step_ms = 20;
  quick.restart_down_ms = 0;
  test::SimClockOta ota(sim, model, quick);
  use("http");
  auto refreshed = [&] { return refresh_now(*state); };
  // Returns the body of the last ota-pull request, or a null value if there was none.
  auto last_pull = [&] {
    J body;
    for (const auto& r : sim.http_requests())
      if (r.target == "/api/system/ota-pull") body = J::parse(r.body);
    return body;
  };
  const std::string image = fixture.origin() + "/firmware/kalvory-clock-task-lamp.bin";
  GlintState s = refreshed();
  ASSERT_TRUE(s.connected);
  EXPECT_EQ(s.fw_version, "2.4.1");

  auto offer = call("check_firmware_update");
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(offer->is_null());
  // With reports held, the clock pauses after each progress report until released, so every step
  // below is observed exactly once.
  ota.hold_reports(true);
  auto done = install((*offer)["version"], (*offer)["current_version"]);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ((*done)["via"], "http");
  // Over HTTP the pull body holds the offered image address and the edition.
  EXPECT_EQ(last_pull(), (J{{"url", image}, {"variant", "task-lamp"}}));

  // A 6000-byte image: the clock counts whole kilobytes.
  struct Step {
    std::string state;
    std::int32_t progress;
    std::uint64_t received_kb, total_kb;
    std::string running;
  };
  // Kilobytes are floored: 6000 bytes gives 5 in total, and 25%, 50% and 75% are 1500, 3000 and
  // 4500 bytes, giving 1, 2 and 4.
  const Step steps[] = {{"downloading", 0, 0, 0, "2.4.1"},   {"downloading", 25, 1, 5, "2.4.1"},
                        {"downloading", 50, 2, 5, "2.4.1"},  {"downloading", 75, 4, 5, "2.4.1"},
                        {"downloading", 100, 5, 5, "2.4.1"}, {"verifying", 100, 5, 5, "2.4.1"},
                        {"rebooting", 100, 5, 5, "2.4.1"},   {"idle", 100, 5, 5, "2.5.0"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.state + " " + std::to_string(step.progress));
    // Waits up to 20000 for the clock to hold, then reads the snapshot, checks it and releases the
    // clock for its next report.
    ASSERT_TRUE(ota.wait_held(20000));
    s = refreshed();
    ASSERT_TRUE(s.ota_slots);
    EXPECT_EQ(s.ota_slots->pull_state, step.state);
    EXPECT_EQ(s.ota_slots->pull_progress, step.progress);
    EXPECT_EQ(s.ota_slots->pull_received_kb, step.received_kb);
    EXPECT_EQ(s.ota_slots->pull_total_kb, step.total_kb);
    EXPECT_EQ(s.ota_slots->pull_target, "ota_1");
    EXPECT_EQ(s.ota_slots->pull_error, "");
    // The running version stays 2.4.1 through downloading, verifying and rebooting, and becomes
    // 2.5.0 only at idle.
    EXPECT_EQ(s.fw_version, step.running);
    ota.release();
  }
  // Stops holding so the clock can finish, then waits for it to settle.
  ota.hold_reports(false);
  ASSERT_TRUE(ota.wait_idle(20000));
  s = refreshed();
  EXPECT_EQ(s.fw_version, "2.5.0");
  ASSERT_TRUE(s.ota_slots);
  EXPECT_EQ(s.ota_slots->running_partition, "ota_1");
  EXPECT_EQ(s.running_partition, "ota_1");
  EXPECT_EQ(s.ota_slots->running_version, "2.5.0");
  // After the install the old build stays in the other slot, marked valid both in the slot record
  // and at top level.
  EXPECT_EQ(s.ota_slots->other_version, "2.4.1");
  EXPECT_TRUE(s.other_valid);
  // A null offer means no newer release than the running one.
  EXPECT_TRUE(call("check_firmware_update")->is_null()) << "up to date";

  // The slot switcher goes back to the old build and forth again.
  for (const std::string expected : {"2.4.1", "2.5.0"}) {
    auto swapped = call("ota_swap_slot");
    ASSERT_TRUE(swapped.ok()) << swapped.error();
    EXPECT_EQ((*swapped)["data"]["ok"], true);
    EXPECT_EQ(sim.http_requests().back().target, "/api/system/ota-swap");
    EXPECT_EQ(refreshed().fw_version, expected);
  }

  // A newer build whose image arrives cut: the hub asked for the image it was offered, shows the
  // clock's verdict, lets the swap button go (no valid other slot) and still offers the build.
  fixture.publish({"rz40-task-lamp", "task-lamp", "kalvory-clock-task-lamp.bin", "2.6.0"});
  // From here the fixture serves a truncated image for the published 2.6.0.
  fixture.set_image_kind(test::FirmwareImageKind::cut);
  ASSERT_TRUE(install("2.6.0", "2.5.0").ok());
  EXPECT_EQ(last_pull(), (J{{"url", image}, {"variant", "task-lamp"}}));
  ASSERT_TRUE(ota.wait_idle(20000));
  s = refreshed();
  // The clock keeps running 2.5.0 from ota_1, reports the verify failure, and marks the other slot
  // invalid.
  EXPECT_EQ(s.fw_version, "2.5.0");
  EXPECT_EQ(s.ota_slots->running_partition, "ota_1");
  EXPECT_EQ(s.ota_slots->pull_state, "error");
  EXPECT_EQ(s.ota_slots->pull_error, "image_verify_failed");
  EXPECT_FALSE(s.ota_slots->other_valid);
  EXPECT_FALSE(s.other_valid);
  auto still = call("check_firmware_update");
  ASSERT_TRUE(still.ok());
  // The failed build is offered again against the still-running 2.5.0.
  EXPECT_EQ(still->dump(), R"({"variant":"task-lamp","current_version":"2.5.0","version":"2.6.0"})");

  // One that arrives corrupted from an address typed in by hand: the hub sends that address as
  // typed (trimmed), and reports the clock's verdict the same way.
  fixture.set_image_kind(test::FirmwareImageKind::whole);
  const std::string corrupt = fixture.origin() + "/firmware/corrupt/kalvory-clock-task-lamp.bin";
  // The hand-typed address is padded with spaces and a newline, which are trimmed before it is
  // sent on.
  auto pulled = call("ota_pull_firmware", {{"variant", "task-lamp"}, {"optionalUrl", "  " + corrupt + "\n"}});
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  EXPECT_EQ((*pulled)["detail"], "已下发云端拉取指令: task-lamp");
  EXPECT_EQ(last_pull(), (J{{"url", corrupt}, {"variant", "task-lamp"}}));
  ASSERT_TRUE(ota.wait_idle(20000));
  s = refreshed();
  EXPECT_EQ(s.fw_version, "2.5.0");
  EXPECT_EQ(s.ota_slots->pull_state, "error");
  EXPECT_EQ(s.ota_slots->pull_error, "image_verify_failed");
  // The swap needs a valid other slot; the clock refuses, and the hub reports the refusal.
  EXPECT_EQ(call("ota_swap_slot").error(), "other_slot_invalid");
  // The refused swap leaves the running build unchanged.
  EXPECT_EQ(refreshed().fw_version, "2.5.0");
}

}  // namespace
}  // namespace kh
