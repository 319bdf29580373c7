// End to end in Debian's Chromium through the loopback bridge: the speech panel's status and
// Authorize, a local audition through espeak-ng, and a recorded voice clip replayed.
//   node voice.e2e.mjs HUB_BINARY [SCREENSHOT_DIR]
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildWav, eventually, expectText, runTests, startHub, tempHome, withBrowser } from "./harness.mjs";

const [hubBinary, screenshotDir] = process.argv.slice(2);

// A hub on a prepared home; `prepare(home)` writes files before it starts, `env` adds to its
// environment.
async function withPreparedHub(settings, prepare, fn, env = {}) {
  const home = await tempHome(settings);
  prepare(home.home);
  const saved = { ...process.env };
  Object.assign(process.env, env);
  const started = startHub(hubBinary, ["--headless", "--ui-port", "0"], home.home);
  for (const key of Object.keys(env)) {
    if (saved[key] === undefined) delete process.env[key];
    else process.env[key] = saved[key];
  }
  const hub = await started;
  try {
    await fn(hub, home);
  } finally {
    hub.child.stdin.end();
    hub.child.kill("SIGTERM");
    home.remove();
  }
}

async function openVoicePanels(page, hub) {
  await page.goto(hub.url);
  await page.getByTestId("nav-characters").click();
  // The speech panel sits in the view's folded developer section.
  const fold = page.locator("details", { has: page.getByTestId("speech-panel") }).first();
  await fold.locator("summary").first().click();
  await page.getByTestId("speech-panel").waitFor();
}

// The hub finds espeak-ng on its PATH at each status read: without it recognition is
// "unavailable"; once installed, Authorize reads the new status.
async function speechStatusAndAuthorize() {
  const bin = mkdtempSync(join(tmpdir(), "kh-e2e-bin-"));
  try {
    await withPreparedHub({}, () => {}, async (hub) => {
      await withBrowser(async (page, problems) => {
        await openVoicePanels(page, hub);
        await expectText(page, "speech-status", "PocketSphinx: unavailable");
        symlinkSync("/usr/bin/espeak-ng", join(bin, "espeak-ng"));
        await page.getByTestId("authorize-speech").click();
        await expectText(page, "toast", "Speech recognition authorized");
        await expectText(page, "speech-status", "PocketSphinx: authorized");
        await page.getByTestId("authorize-speech").waitFor({ state: "detached" });
        assert.deepEqual(problems, []);
      });
    }, { PATH: bin });
  } finally {
    rmSync(bin, { recursive: true, force: true });
  }
}

// A muted clock: the audition and the replay run for real but play nothing on this machine.
function mutedClockWithClips(home) {
  const data = join(home, ".kalvory");
  const wav = join(data, "voice_1.wav");
  writeFileSync(wav, buildWav(new Int16Array(1600)));
  writeFileSync(join(data, "device_config.json"), JSON.stringify({ audio: { muted: true, volume_pct: 40, system_voice_name: "en-us" } }));
  const clip = (seq, path, transcript, error, delivered) => ({
    seq,
    timestamp_iso: `2026-12-13T10:0${seq}:00Z`,
    wav_path: path,
    sample_count: 1600,
    duration_ms: 1250,
    transcript,
    asr_engine: "pocketsphinx",
    decision: "",
    delivered,
    error,
  });
  writeFileSync(
    join(data, "voice_history.json"),
    JSON.stringify([clip(2, join(data, "voice_2.wav"), "", "no speech found", false), clip(1, wav, "run the tests", null, true)]),
  );
  return { wav, missing: join(data, "voice_2.wav") };
}

async function localAuditionAndClipReplay() {
  let paths;
  await withPreparedHub({}, (home) => (paths = mutedClockWithClips(home)), async (hub, home) => {
    await withBrowser(async (page, problems) => {
      await openVoicePanels(page, hub);
      await page.getByTestId("audition").click();
      await expectText(page, "voice-name", "en-us");
      await expectText(page, "audition-result", /\(macos-say · \d+ ms\)$/, 30000);

      const clips = page.getByTestId("voice-clip");
      await eventually(async () => (await clips.count()) === 2, "both clips");
      await expectText(page, "voice-history", "Voice Transcripts (2)");
      await expectText(page, "voice-clip", "“run the tests”");
      await expectText(page, "voice-clip", "Recognition error: no speech found");

      const replayed = page.waitForResponse((r) => r.url().endsWith("/ipc/play_voice_clip"));
      await clips.nth(1).getByTestId("clip-replay").click();
      const answer = await replayed;
      assert.equal(answer.status(), 200);
      assert.equal(JSON.parse(answer.request().postData()).wavPath, paths.wav);
      assert.equal(await page.getByTestId("toast").count(), 0);

      await clips.nth(0).getByTestId("clip-replay").click();
      await expectText(page, "toast", `Playback failed: Recording file missing: ${paths.missing}`);
      // Into this hub's own home: a fixed name in the shared temporary folder may be another
      // account's file, or its link.
      await page.screenshot({ path: join(screenshotDir ?? home.home, "voice-panels.png"), fullPage: true });
      assert.deepEqual(problems, []);
    });
  });
}

await runTests([
  ["speech status and Authorize", speechStatusAndAuthorize],
  ["a local audition and a voice clip replayed", localAuditionAndClipReplay],
]);
