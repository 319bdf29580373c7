// End to end in Debian's Chromium through the loopback bridge: the clock audio panel of the
// characters view drives the simulated clock's speaker (typed text spoken, volume sent).
//   node clock_voice.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY
import assert from "node:assert/strict";
import { eventually, expectText, runTests, withBrowser, withHub as hubIn, withSim as simIn } from "./harness.mjs";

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

await runTests([["quick speak and the volume reach the simulated clock", quickSpeakAndVolumeReachTheClock]]);
