// End to end in Debian's Chromium through the loopback bridge: the clock audio panel of the
// characters view drives the simulated clock's speaker (typed text spoken, volume sent, scenes
// previewed), the sound studio's volume slider sends only where a drag ends, and its save asks to
// be retried while the clock cannot take the completion voice.
//   node clock_voice.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { call, eventually, expectText, runTests, withBrowser, withHub as hubIn, withSim as simIn } from "./harness.mjs";

const [hubBinary, clockSimBinary] = process.argv.slice(2);
const withHub = (settings, fn) => hubIn(hubBinary, settings, fn);
const withSim = (args, fn) => simIn(clockSimBinary, args, fn);

async function quickSpeakAndVolumeReachTheClock() {
  await withSim([], async (sim) => {
    await withHub({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "http" }, async (hub) => {
      await withBrowser(async (page, problems) => {
        // The clock states the hub sends the page, as its socket receives them.
        const states = [];
        page.on("websocket", (ws) =>
          ws.on("framereceived", ({ payload }) => {
            if (typeof payload === "string" && payload.includes('"glint://state"')) states.push(payload);
          }),
        );
        await page.goto(hub.url);
        await page.getByTestId("nav-characters").click();
        await page.getByTestId("clock-audio-panel").waitFor();

        // The system voice speaks the text; the clip is posted to the clock.
        await page.getByTestId("quick-talk-text").fill("Build finished");
        await page.getByTestId("quick-talk-send").click();
        await expectText(page, "toast", /^Clock spoke your text/);
        await eventually(() => sim.log.includes("POST /api/v1/agent/tts-adpcm"), "the clip reached the clock");

        // The clock reports another volume while the key is still down (as the hub's own polls
        // do whenever they land there): the slider stays where the user put it and that value is
        // the one sent.
        const volume = page.getByTestId("clock-volume");
        await volume.focus();
        await page.keyboard.down("End");
        await page.getByTestId("clock-audio-panel").getByText("Clock Volume · 100%").waitFor();
        const seen = states.length;
        await fetch(`${sim.url}/api/v1/agent/mcp`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ action: "set_config", volume: 30, muted: false }),
        });
        assert.equal((await call(hub, "refresh_now", {})).status, 200);
        await eventually(() => states.slice(seen).some((s) => s.includes('"volume":30')), "the clock's new volume on the page's socket");
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
        await page.keyboard.up("End");
        await expectText(page, "toast", /^Volume synced 100%/);
        await eventually(async () => (await clockState(sim)).volume === 100, "the volume reached the clock");
        assert.deepEqual(problems, []);
      });
    });
  });
}

// The simulator logs each request before it serves it, on its standard error, which this process
// reads on its own schedule: once the line of a request of our own is in, every earlier line is.
let logMarks = 0;
async function logCaughtUp(sim) {
  const mark = `/api/state?log_mark=${++logMarks}`;
  await fetch(`${sim.url}${mark}`);
  await eventually(() => sim.log.includes(`GET ${mark}\n`), "the simulator's log");
}

const configPosts = (sim) => sim.log.split("\n").filter((line) => line.includes("POST /api/v1/agent/config")).length;

async function clockState(sim) {
  const res = await fetch(`${sim.url}/api/state`);
  return res.json();
}

async function studioVolumeDragSendsOnce() {
  await withSim([], async (sim) => {
    await withHub({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "http" }, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await page.getByTestId("nav-characters").click();
        const slider = page.getByTestId("studio-volume");
        await slider.scrollIntoViewIfNeeded();
        await logCaughtUp(sim);
        const before = configPosts(sim);

        // A drag from 10 to 35 (the clock starts at 60): the slider's input events in one go, so
        // that no pause of a busy machine splits it in two.
        await slider.evaluate((el) => {
          const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
          for (let v = 10; v <= 35; v += 5) {
            setValue.call(el, String(v));
            el.dispatchEvent(new Event("input", { bubbles: true }));
          }
        });
        const last = 35;
        await expectText(page, "studio-volume-value", "35%");
        await expectText(page, "studio-status", "Unsaved changes");

        await eventually(async () => (await clockState(sim)).volume === last, `the clock's volume at ${last}`);
        await logCaughtUp(sim);
        assert.equal(configPosts(sim) - before, 1, "one volume command for the whole drag");
        assert.equal((await clockState(sim)).muted, false);
        assert.deepEqual(problems, []);
      });
    });
  });
}

// Without a clock the completion voice cannot be brought in line: the settings are kept and the
// studio says to press Save again; the next save asks the back end to retry.
async function studioSaveAsksForRetry() {
  await withHub({}, async (hub, home) => {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await page.getByTestId("nav-characters").click();
      await page.getByTestId("scene-notify-phrase").click();
      await expectText(page, "studio-status", "Unsaved changes");
      await page.getByTestId("config-save").click();
      await expectText(page, "toast", /^Clock unreachable — press Save again to retry/);
      await expectText(page, "studio-status", "Clock unreachable");
      await page.getByTestId("save-retry").waitFor();
      const stored = JSON.parse(readFileSync(join(home.home, ".kalvory", "device_config.json"), "utf8"));
      assert.equal(stored.audio.on_notify_mode, "phrase");
      await page.getByTestId("config-save").click();
      await expectText(page, "toast", /^Clock unreachable — press Save again to retry/);
      assert.deepEqual(problems, []);
    }, { width: 960, height: 640 });
  });
}

// The done scene set to off (through the configuration command, so that the clock holds the same
// document); the notify scene keeps its chime.
async function scenePreviewsFollowTheConfiguration() {
  await withSim([], async (sim) => {
    await withHub({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "http" }, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await page.getByTestId("nav-characters").click();
        await page.getByTestId("clock-audio-panel").waitFor();
        await expectText(page, "connection", "Wi-Fi Ready");
        const config = { audio: { on_done_mode: "off", on_notify_mode: "chime", volume_pct: 60, system_voice_name: "en-us" } };
        assert.equal((await call(hub, "device_config_set", { config })).status, 200);

        const posts = () => sim.log.split("POST /api/v1/agent/tts-adpcm").length - 1;
        let before = 0;
        await eventually(async () => {
          before = posts();
          await page.getByTestId("scene-preview-done").click();
          await page.getByTestId("scene-preview-done").filter({ hasText: "▶ Test" }).waitFor();
          return (await page.getByTestId("scene-preview-result").textContent()) === "Scene is set to off (silent)";
        }, "the off scene's answer");
        await logCaughtUp(sim);
        assert.equal(posts(), before, "an off scene sends nothing to the clock");

        await page.getByTestId("scene-preview-notify").click();
        await expectText(page, "scene-preview-result", "chime · done · clock");
        await expectText(page, "toast", /^Scene preview triggered: chime · done · clock/);
        await eventually(() => posts() > before, "the preview reached the clock");
        if (process.env.KH_E2E_SHOT) await page.screenshot({ path: process.env.KH_E2E_SHOT, fullPage: true });
        assert.deepEqual(problems, []);
      });
    });
  });
}

await runTests([
  ["quick speak and the volume reach the simulated clock", quickSpeakAndVolumeReachTheClock],
  ["a volume drag in the sound studio sends one command with its last value", studioVolumeDragSendsOnce],
  ["the studio's save asks for a retry while the clock is away", studioSaveAsksForRetry],
  ["scene previews follow the configuration", scenePreviewsFollowTheConfiguration],
]);
