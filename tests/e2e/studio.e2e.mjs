// End to end in Debian's Chromium through the loopback bridge, against the fake cloud program:
// the sound studio's four cloud calls (voices, a sound effect, a voice clone from a picked file,
// deleting it) and the shell's speech catalogue from the same cloud.
//   node studio.e2e.mjs HUB_BINARY CLOUD_SIM_BINARY
import assert from "node:assert/strict";
import { join } from "node:path";
import { buildWav, call, eventually, expectText, runTests, startCloudSim, stopChild, withBrowser, withHub } from "./harness.mjs";

const [hubBinary, cloudSimBinary] = process.argv.slice(2);

// One second of a 440 Hz tone.
function toneWav() {
  return buildWav(Array.from({ length: 16000 }, (_, i) => Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 16000))));
}

async function withSignedInHub(fn) {
  const cloud = await startCloudSim(cloudSimBinary, ["--quiet"]);
  try {
    await withHub(hubBinary, { cloud_base_url: cloud.url }, async (hub, home) => {
      const login = await call(hub, "cloud_login_email", { email: "user@kalvory.test", password: "password123" });
      assert.equal(login.status, 200, JSON.stringify(login.body));
      await fn(hub, home);
    });
  } finally {
    await stopChild(cloud.child);
  }
}

async function studioCalls() {
  await withSignedInHub(async (hub) => {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await page.getByTestId("nav-characters").click();
      const studio = page.getByTestId("sound-studio");
      await studio.waitFor();
      await expectText(page, "studio-credits", "300");
      // The cloud's voices fill the cloud engine's choice, grouped by vendor.
      await page.getByTestId("studio-engine-cloud").click();
      await eventually(async () => (await page.getByTestId("studio-voice-select").locator("option").allTextContents()).some((t) => t.includes("Rachel")), "the cloud voices");

      await page.getByTestId("studio-chime").locator("summary").first().click();
      await page.getByTestId("studio-sfx-prompt").fill("Crystal chime ping");
      await page.getByTestId("studio-sfx-generate").click();
      await expectText(page, "toast", "AI sound generated");
      await expectText(page, "studio-sfx-result", "elevenlabs-sfx");
      await expectText(page, "studio-credits", "285");

      // A clone from a picked file becomes the chosen voice of the studio's working copy.
      await page.getByTestId("studio-engine-cloned").click();
      await page.getByTestId("studio-clone-name").fill("My Calm Voice");
      await page.getByTestId("studio-clone-file").setInputFiles({ name: "me.wav", mimeType: "audio/wav", buffer: toneWav() });
      await expectText(page, "studio-clone-sample", "Sample ready");
      await page.getByTestId("studio-clone-submit").click();
      await expectText(page, "toast", "Voice cloned & selected: My Calm Voice (vc_");
      await expectText(page, "studio-clone-list", "My Calm Voice");
      await page.getByTestId("studio-clone-list").locator('button[aria-pressed="true"]').waitFor();
      await expectText(page, "studio-credits", "255");

      // For a person checking the look: KH_SCREENSHOT_DIR=/some/folder keeps a picture.
      if (process.env.KH_SCREENSHOT_DIR) await studio.screenshot({ path: join(process.env.KH_SCREENSHOT_DIR, "studio.png") });

      page.once("dialog", (dialog) => void dialog.accept());
      await page.getByTestId("studio-clone-list").getByRole("button", { name: /Delete/ }).click();
      await expectText(page, "toast", "Cloned voice deleted: My Calm Voice");
      await page.getByTestId("studio-clone-empty").waitFor();
      assert.deepEqual(problems, []);
    });
  });
}

async function signedOutPrompt() {
  await withHub(hubBinary, {}, async (hub) => {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await page.getByTestId("nav-characters").click();
      await page.getByTestId("studio-sign-in").waitFor();
      await page.getByTestId("studio-engine-cloud").click();
      await expectText(page, "studio-cloud-panel", "Sign in to unlock Cloud AI SFX");
      // Paid actions ask for sign-in first and call nothing.
      await page.getByTestId("studio-audition-clock").click();
      await expectText(page, "toast", "Please sign in under Cloud & Credits");
      if (process.env.KH_SCREENSHOT_DIR)
        await page.getByTestId("sound-studio").screenshot({ path: join(process.env.KH_SCREENSHOT_DIR, "studio-signed-out-960.png") });
      assert.deepEqual(problems, []);
    }, { width: 960, height: 640 });
  });
}

async function speechCatalogue() {
  await withSignedInHub(async (hub) => {
    const catalog = await call(hub, "fetch_cloud_providers", {});
    assert.equal(catalog.status, 200);
    assert.equal(catalog.body.from_cloud, true);
    assert.deepEqual(catalog.body.voices.slice(0, 3).map((v) => v.id), ["cloud-aria-en", "cloud-meiling-tw", "fish-bright-en"]);
    const modes = await call(hub, "fetch_remote_agent_modes_cmd", {});
    assert.equal(modes.body.modes[0].id, "dual_host_podcast");
    const rtc = await call(hub, "start_agora_rtc_agent_cmd", { mode: "persona_copilot", deviceId: null });
    assert.equal(rtc.status, 200, JSON.stringify(rtc.body));
    assert.equal(rtc.body.degraded_to_edge_do, true);
    assert.equal(rtc.body.channel, "kalvory-edge-do");
    const stop = await call(hub, "stop_agora_rtc_agent_cmd", { sessionId: rtc.body.session_id });
    assert.equal(stop.body.message, "Edge DO fallback channel stopped.");
  });
}

await runTests([
  ["the studio's four calls against the fake cloud", studioCalls],
  ["signed out, the studio offers sign-in", signedOutPrompt],
  ["the speech catalogue, the modes and a realtime start with its fallback", speechCatalogue],
]);
