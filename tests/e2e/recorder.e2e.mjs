// End to end in Debian's Chromium through the loopback bridge: the workshop view (macro keys,
// the recorder edition's recordings turned into minutes, the ticker's test order) and the
// recorder and notes panel (SD-card export, a note with its mind map, the webhook, the SVG).
// Recognition, the chat model and the webhook receiver are one small loopback server.
//   node recorder.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY [SCREENSHOT_DIR]
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { closedPort, eventually, expectText, runTests, withBrowser, withHub, withSim } from "./harness.mjs";

const [hubBinary, clockSimBinary, screenshotDir] = process.argv.slice(2);

// The outside services: "/v1/audio/transcriptions", "/v1/chat/completions" and "/hook".
async function withServices(fn) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      seen.push({ path: req.url, body, auth: req.headers.authorization ?? "" });
      res.setHeader("Content-Type", "application/json");
      if (req.url.endsWith("/audio/transcriptions")) {
        res.end(JSON.stringify({ text: "We must ship the recorder on Friday. Ana will test the notes." }));
      } else if (req.url.endsWith("/chat/completions")) {
        const content = "# Recorder launch\n## Plan\n- Ship on Friday\n- Test the notes\n## Owners\n- Ana";
        res.end(JSON.stringify({ choices: [{ message: { content } }] }));
      } else if (req.url === "/hook") {
        res.end("{}");
      } else {
        res.statusCode = 404;
        res.end("{}");
      }
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  try {
    await fn(`http://127.0.0.1:${server.address().port}`, seen);
  } finally {
    server.close();
  }
}

async function shot(page, name) {
  if (!screenshotDir) return;
  for (const theme of ["light", "dark"]) {
    await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
    await page.screenshot({ path: join(screenshotDir, `${name}-${theme}.png`), fullPage: true });
  }
}

async function settingsFor(sim, services) {
  return {
    clock_url: sim.url,
    preferred_usb_port: sim.port,
    transport_mode: "http",
    asr_mode: "whisper",
    whisper_base_url: services,
    whisper_api_key: "sk-e2e",
    ollama_base_url: `http://127.0.0.1:${await closedPort()}`,
  };
}

async function workshopDrivesTheEditions() {
  await withSim(clockSimBinary, ["--quiet"], async (sim) => {
    await withServices(async (services, seen) => {
      await withHub(hubBinary, await settingsFor(sim, services), async (hub, home) => {
        await withBrowser(async (page, problems) => {
          const dialogs = [];
          page.on("dialog", (dialog) => {
            dialogs.push(dialog.message());
            void dialog.accept();
          });
          await page.goto(hub.url);
          await page.getByTestId("nav-workshop").click();
          await eventually(async () => (await page.getByTestId("device-address").inputValue()) === sim.url, "the address to follow the clock");

          // Macro keys: the clock's own six come in, then an edited label goes to the clock and
          // comes back merged.
          await page.getByRole("button", { name: "↓ Read from Device" }).click();
          await expectText(page, "toast", `Loaded 6-key macros from ${sim.url}`);
          assert.equal(await page.getByTestId("macro-slot-4").locator("input").first().inputValue(), "Terminal");
          await page.getByTestId("macro-slot-1").locator("input").first().fill("Copy Link");
          await page.getByRole("button", { name: "✓ Save to Device" }).click();
          await expectText(page, "toast", `Saved 6-key macros to ${sim.url}`);
          await page.getByRole("button", { name: "Restore Template" }).click();
          assert.equal(await page.getByTestId("macro-slot-1").locator("input").first().inputValue(), "Copy");
          await page.getByRole("button", { name: "↓ Read from Device" }).click();
          await expectText(page, "toast", `Loaded 6-key macros from ${sim.url}`);
          assert.equal(await page.getByTestId("macro-slot-1").locator("input").first().inputValue(), "Copy Link");

          // The recorder edition: list, minutes, delete.
          await page.getByRole("button", { name: "Fetch Recordings" }).click();
          await expectText(page, "toast", "2 recordings loaded from Marisole");
          await expectText(page, "marisole-card", "🔖 2 bookmarks (1s, 2s)");
          await expectText(page, "marisole-card", "00:02 · 62.5 KB");
          const meeting = page.getByTestId("recording-row").filter({ hasText: "meeting 01.wav" });
          await meeting.getByRole("button", { name: "📝 Transcribe & Summarize" }).click();
          await expectText(page, "latest-minutes", "whisper-api + offline-rule-summary", 30000);
          await expectText(page, "latest-minutes", "- [ ] We must ship the recorder on Friday.");
          assert.ok(existsSync(join(home.home, ".kalvory", "minutes", "meeting 01.md")));
          await shot(page, "workshop");

          await page.getByTestId("recording-row").filter({ hasText: "memo.klvy" }).getByRole("button", { name: "Delete" }).click();
          await expectText(page, "toast", "已从设备删除录音 memo.klvy");
          assert.deepEqual(dialogs, ['Delete recording "memo.klvy" from Marisole? This cannot be undone.']);
          assert.equal(await page.getByTestId("recording-row").count(), 1);

          // The ticker's test order.
          await page.getByRole("button", { name: "💸 Send Test Order" }).click();
          await expectText(page, "ticker-result", "Rastovel test webhook sent ($199.00 · Kalvory Store · Test Order)");
          assert.ok(seen.some((r) => r.path.endsWith("/audio/transcriptions")));
          assert.deepEqual(problems, []);
        });
      });
    });
  });
}

async function recorderPanelExportsANoteWithItsMindMap() {
  await withSim(clockSimBinary, ["--quiet"], async (sim) => {
    await withServices(async (services, seen) => {
      await withHub(hubBinary, await settingsFor(sim, services), async (hub, home) => {
        await withBrowser(async (page, problems) => {
          await page.goto(hub.url);
          await page.getByTestId("nav-settings").click();
          const panel = page.getByTestId("recorder-panel");
          // The settings view draws once its code has loaded: look at the panel only once it is there.
          await panel.waitFor();
          if ((await page.getByTestId("recorder-notes").count()) === 0) await panel.locator(".collapsible-head").click();
          await expectText(page, "recorder-notes", "200 MB / 256 MB (~7.1h left)");

          const notesDir = join(home.home, "vault");
          await page.getByTestId("export-dir").fill(notesDir);
          await page.getByTestId("webhook-url").fill(`${services}/hook`);
          await page.getByRole("button", { name: "Save Export Config" }).click();
          await expectText(page, "recorder-status", `✅ Saved export folder & webhook: ${notesDir}`);

          await page.getByTestId("sd-row").filter({ hasText: "meeting 01.wav" }).getByRole("button", { name: "Fast Export WAV+TXT" }).click();
          await expectText(page, "recorder-status", "Exported meeting 01.wav (63 KB raw -> 63 KB WAV)");
          await expectText(page, "last-export", "Agenda: ship the recorder on Friday.");

          await page.getByRole("button", { name: "🧠 Mindmap" }).click();
          await expectText(page, "recorder-status", `✅ Exported Markdown (ownkey_llm): ${join(notesDir, "meeting 01_mindmap.md")} · Webhook: HTTP 200`, 30000);
          const texts = await page.locator(".mindmap-svg text").allTextContents();
          assert.deepEqual(texts, ["Ship on Friday", "Test the notes", "Plan", "Ana", "Owners", "Recorder laun…"]);
          const markdown = readFileSync(join(notesDir, "meeting 01_mindmap.md"), "utf8");
          assert.match(markdown, /## Bookmarks\n\n- 🚩 00:00\n- 🚩 00:01\n/);
          const hook = JSON.parse(seen.find((r) => r.path === "/hook").body);
          assert.deepEqual(hook.bookmarks_sec, [0, 1]);
          assert.equal(hook.event, "recording.note_ready");
          await shot(page, "recorder-panel");

          await page.getByTestId("export-svg").click();
          await expectText(page, "recorder-status", `✅ Exported SVG mindmap: ${join(notesDir, "meeting 01_mindmap.svg")}`);
          const svg = readFileSync(join(notesDir, "meeting 01_mindmap.svg"), "utf8");
          assert.match(svg, /^<svg [^>]*xmlns="http:\/\/www.w3.org\/2000\/svg"[^>]* viewBox="0 0 760 180"/);
          assert.match(svg, /Recorder laun…/);

          await page.getByRole("button", { name: "● Start" }).click();
          await expectText(page, "recorder-status", "Sent command: start");
          assert.deepEqual(problems, []);
        });
      });
    });
  });
}

async function clockRecordingsAreTranscribedAndDeleted() {
  await withSim(clockSimBinary, ["--quiet"], async (sim) => {
    await withServices(async (services) => {
      await withHub(hubBinary, await settingsFor(sim, services), async (hub, home) => {
        await withBrowser(async (page, problems) => {
          await page.goto(hub.url);
          await page.getByTestId("nav-settings").click();
          const row = page.getByTestId("recording-rec_0001.klvy");
          await row.waitFor({ timeout: 20000 });
          await row.getByRole("button", { name: "Transcribe" }).click();
          await expectText(page, "transcription", "rec_0001.klvy", 30000);
          await expectText(page, "transcription", "We must ship the recorder on Friday.");
          assert.ok(existsSync(join(home.home, ".kalvory", "recordings", "rec_0001.wav")));
          await row.getByRole("button", { name: "Delete" }).click();
          await row.waitFor({ state: "detached", timeout: 20000 });
          assert.deepEqual(problems, []);
        });
      });
    });
  });
}

await runTests([
  ["the workshop drives the macro keys, the recorder edition and the ticker", workshopDrivesTheEditions],
  ["the recorder panel exports a note with its mind map", recorderPanelExportsANoteWithItsMindMap],
  ["the clock's recordings are transcribed and deleted from the settings view", clockRecordingsAreTranscribedAndDeleted],
]);
