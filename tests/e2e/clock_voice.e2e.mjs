// End to end in Debian's Chromium through the loopback bridge: the clock audio panel of the
// characters view drives the simulated clock's speaker (typed text spoken, volume sent, scenes
// previewed).
//   node clock_voice.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY
import assert from "node:assert/strict";
import { call, eventually, expectText, runTests, withBrowser, withHub as hubIn, withSim as simIn } from "./harness.mjs";

const [hubBinary, clockSimBinary] = process.argv.slice(2);
const withHub = (settings, fn) => hubIn(hubBinary, settings, fn);
const withSim = (args, fn) => simIn(clockSimBinary, args, fn);

async function quickSpeakAndVolumeReachTheClock() {
  await withSim([], async (sim) => {
    await withHub({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "http" }, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await page.getByTestId("nav-characters").click();
        await page.getByTestId("clock-audio-panel").waitFor();

        // The system voice speaks the text; the clip is posted to the clock.
        await page.getByTestId("quick-talk-text").fill("Build finished");
        await page.getByTestId("quick-talk-send").click();
        await expectText(page, "toast", /^Clock spoke your text/);
        await eventually(() => sim.log.includes("POST /api/v1/agent/tts-adpcm"), "the clip reached the clock");

        const volume = page.getByTestId("clock-volume");
        await volume.focus();
        await page.keyboard.press("End");
        await expectText(page, "toast", /^Volume synced 100%/);
        await eventually(() => sim.log.includes("POST /api/v1/agent/config"), "the volume reached the clock");
        assert.deepEqual(problems, []);
      });
    });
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
  ["scene previews follow the configuration", scenePreviewsFollowTheConfiguration],
]);
