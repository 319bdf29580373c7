// End to end in Debian's Chromium: the hub serves its page on the loopback bridge; the page shows
// the settings' language, follows "glint://settings" after a save, follows "glint://state", and
// shows the simulated clock live with its mirrored screen.
//   node ui.e2e.mjs HUB_BINARY HARNESS_BINARY CLOCK_SIM_BINARY
import assert from "node:assert/strict";
import { call, eventually, expectText, runTests, startClockSim, startHub, tempHome, withBrowser } from "./harness.mjs";

const [hubBinary, harnessBinary, clockSimBinary] = process.argv.slice(2);

async function realHubShowsAndSavesSettings() {
  const home = await tempHome();
  const hub = await startHub(hubBinary, ["--headless", "--ui-port", "0"], home.home);
  try {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await expectText(page, "connection", "Waiting");
      assert.equal(await page.getByTestId("language-select").inputValue(), "en");

      const current = await call(hub, "get_settings", {});
      assert.equal(current.status, 200);
      const saved = await call(hub, "save_desktop_settings", { settings: { ...current.body, language: "zh-TW" } });
      assert.equal(saved.status, 200, JSON.stringify(saved.body));
      await eventually(async () => (await page.getByTestId("language-select").inputValue()) === "zh-TW", "zh-TW shown");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-TW");
      assert.equal(home.savedSettings().language, "zh-TW");
      assert.deepEqual(problems, [], "the page ran without errors (a blocked request would show here)");
    });
  } finally {
    hub.child.kill("SIGTERM");
    home.remove();
  }
}

async function pageFollowsClockState() {
  const home = await tempHome();
  const hub = await startHub(harnessBinary, [], home.home);
  try {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await expectText(page, "connection", "Waiting");
      // The page may not listen on the events door yet: publish until it shows the snapshot.
      const state = { connected: true, via: "usb", fw_variant: "parley-clock", fw_version: "1.0.9", clock_hhmm: "09:41", last_error: null };
      await eventually(async () => {
        hub.child.stdin.write(`emit glint://state ${JSON.stringify(state)}\n`);
        return (await page.getByTestId("connection").textContent()) === "USB Direct";
      }, "the connected snapshot");
      await expectText(page, "device-card", "09:41");
      assert.deepEqual(problems, []);
    });
  } finally {
    hub.child.stdin.end();
    hub.child.kill("SIGTERM");
    home.remove();
  }
}

async function pageShowsTheLiveClock() {
  const sim = await startClockSim(clockSimBinary, ["--quiet"]);
  const home = await tempHome({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "auto" });
  const hub = await startHub(hubBinary, ["--headless", "--ui-port", "0"], home.home);
  try {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await expectText(page, "connection", "USB + Wi-Fi");
      await expectText(page, "device-card", "22.5°C · 41%");
      await eventually(
        () => page.getByTestId("mirror").evaluate((c) => c.dataset.shows === "frame" && c.width === 320 && c.height === 240),
        "the mirrored frame",
      );
      // Unplugged: the next ticks show the clock offline.
      sim.child.kill("SIGTERM");
      await expectText(page, "connection", "Waiting");
      assert.deepEqual(problems, []);
    });
  } finally {
    sim.child.kill("SIGTERM");
    hub.child.kill("SIGTERM");
    home.remove();
  }
}

await runTests([
  ["the real hub's page shows and follows the settings", realHubShowsAndSavesSettings],
  ["the page follows glint://state", pageFollowsClockState],
  ["the page shows the simulated clock live", pageShowsTheLiveClock],
]);
