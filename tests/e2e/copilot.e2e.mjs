// End to end in Debian's Chromium through the loopback bridge: the copilot panel on the home view.
// A coding agent's hook event shows its session with the simulated parley clock on USB, and "no"
// typed in the panel holds it on the clock; a chat message and a push-to-talk clip (Chromium's
// fake microphone playing a WAV made here) get the fake cloud's reply, spoken; a rich card edited
// in the panel, and one the hub asks for, reach the clock whole.
// The full-duplex call goes through the fake cloud program.
//   node copilot.e2e.mjs HUB_BINARY HUB_HARNESS_BINARY CLOCK_SIM_BINARY PACKBITS_BINARY CLOUD_SIM_BINARY [SCREENSHOT_DIR]
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildWav, call, eventually, expectText, runTests, startCloudSim, stopChild, usbCommands, withBrowser, withHub, withSim } from "./harness.mjs";

const [hubBinary, harnessBinary, clockSimBinary, packbitsBinary, cloudSimBinary, screenshotDir] = process.argv.slice(2);
const WAIT = { timeout: 20000 };
const CARD_W = 308;
const CARD_H = 148;
const EN_DEFAULT_CARD = "✅ All firmware and desktop checks passed! 🚀 Ready for your next command 🎉";
const ZH_DEFAULT_CARD = "✅ 固件与桌面端检查全部通过！🚀 随时等你下一条指令 🎉";

// The cards the clock took in whole: begin, chunks in order, commit.
function receivedCards(log) {
  const cards = [];
  let open = null;
  for (const c of usbCommands(log)) {
    if (c.action === "card_begin") open = { begin: c, bytes: Buffer.alloc(0) };
    else if (c.action === "card_chunk" && open) open.bytes = Buffer.concat([open.bytes, Buffer.from(c.data ?? "", "base64")]);
    else if (c.action === "card_commit" && open) {
      cards.push(open);
      open = null;
    }
  }
  return cards;
}

const rgb565 = (hex) => {
  const v = parseInt(hex.slice(1), 16);
  return (((v >> 16) >> 3) << 11) | ((((v >> 8) & 0xff) >> 2) << 5) | ((v & 0xff) >> 3);
};

// The vendor cloud's chat, recognition and speech on loopback.
async function withFakeCloud(fn) {
  const seen = [];
  const reply = "The build is green and every test passed.";
  const spoken = buildWav(Array.from({ length: 3200 }, (_, i) => Math.round(6000 * Math.sin((2 * Math.PI * 330 * i) / 16000))));
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const path = req.url.split("?")[0];
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch {
        // kept as text
      }
      seen.push({ path, json, auth: req.headers.authorization ?? "" });
      if (req.method === "POST" && path === "/api/v1/cloud/chat") {
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({ ok: true, reply }));
      } else if (req.method === "POST" && path === "/api/v1/cloud/asr") {
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({ ok: true, text: "Is the build green yet?", provider: "e2e" }));
      } else if (req.method === "POST" && path === "/api/v1/cloud/tts") {
        res.setHeader("Content-Type", "audio/wav");
        res.end(spoken);
      } else {
        res.statusCode = 404;
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({ ok: false, error: "not here" }));
      }
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  try {
    await fn({ url: `http://127.0.0.1:${server.address().port}`, seen, reply });
  } finally {
    server.close();
  }
}

// Counts the WAV files the page decodes for playback.
const COUNT_WAV_PLAYBACK = () => {
  window.__wavDecoded = 0;
  const original = AudioContext.prototype.decodeAudioData;
  AudioContext.prototype.decodeAudioData = function (buffer, ...rest) {
    const head = new Uint8Array(buffer, 0, 4);
    if (String.fromCharCode(...head) === "RIFF") window.__wavDecoded++;
    return original.call(this, buffer, ...rest);
  };
};

// For a person checking the look. The view scrolls inside the shell: the window grows to the
// view's height for the panel's picture, and the page is also kept as the window shows it.
async function shoot(page, name) {
  if (!screenshotDir) return;
  const size = page.viewportSize();
  await page.screenshot({ path: join(screenshotDir, `${name}-${size.width}-window.png`) });
  const extra = await page.getByTestId("view").evaluate((el) => el.scrollHeight - el.clientHeight);
  await page.setViewportSize({ width: size.width, height: size.height + extra });
  for (const theme of ["light", "dark"]) {
    await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
    await page.getByTestId("copilot-panel").screenshot({ path: join(screenshotDir, `${name}-${size.width}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-klv-mode", "light"));
  await page.setViewportSize(size);
}

async function hookSessionIsHeldFromThePanel() {
  await withSim(clockSimBinary, ["--scenario", "parley-usb"], async (sim) => {
    const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "usb", language: "en" };
    await withHub(hubBinary, settings, async (hub, home) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await expectText(page, "copilot-empty", "No updates yet.", 20000);
        await expectText(page, "connection", "USB", 20000);

        // The coding agent's hook leaves its event in the inbox; the tick takes it in.
        const inbox = join(home.home, ".kalvory", "pending-completions");
        mkdirSync(inbox, { recursive: true });
        const now = Date.now();
        const event = {
          session_id: "e2e-sess-1",
          repo: "kalvory-hub",
          event: "PermissionRequest",
          agent: "claude-code",
          summary: "Drop the staging table",
          detail: "Claude Code asks to run the migration",
          risk_level: "HIGH",
          unix_ts: Math.floor(now / 1000),
          observed_at_ms: now,
        };
        writeFileSync(join(inbox, "e2e-1.json.tmp"), JSON.stringify(event));
        // Renamed into place, as the hook does, so the tick never reads half a file.
        execFileSync("mv", [join(inbox, "e2e-1.json.tmp"), join(inbox, "e2e-1.json")]);
        await expectText(page, "slot-row", "claude-code · kalvory-hub", 20000);
        await expectText(page, "slot-row", "Awaiting Approval");

        // This browser has no microphone: the reason shows under the button, no toast.
        await page.getByTestId("ptt").hover();
        await page.mouse.down();
        await page.mouse.up();
        await expectText(page, "mic-error", "Microphone permission was denied or unavailable.");
        await expectText(page, "ptt", "Hold to Talk");

        // The hub waits 1.5 s for each PONG (the harness widens the product's 220 ms), so a
        // simulator held back by a busy machine still takes the one decision.
        const before = usbCommands(sim.log).length;
        await page.getByTestId("composer").fill("no");
        await page.getByTestId("composer").press("Enter");
        await eventually(
          () => usbCommands(sim.log).slice(before).some((c) => c.action === "reject" && c.session_id === "e2e-sess-1"),
          "the reject on the clock",
          20000,
        );
        const undelivered = page.getByTestId("feed-item").filter({ hasText: "couldn't deliver the decision to the clock" });
        assert.equal(await undelivered.count(), 0, "the decision reached the clock the first time");
        assert.equal(usbCommands(sim.log).slice(before).filter((c) => c.action === "approve").length, 0);
        // The user's word and the held step show, newest first.
        const user = page.getByTestId("feed-item").filter({ hasText: "You" }).filter({ hasText: "no" });
        await user.first().waitFor(WAIT);
        const held = page.getByTestId("feed-item").filter({ hasText: "paused this confirmation step ✋" });
        await held.first().waitFor(WAIT);
        await expectText(page, "feed-item", "Held / Adjusted");
        await expectText(page, "feed-item", "Command handling");
        assert.equal(await page.getByTestId("composer").inputValue(), "", "a sent message leaves the composer");
        const order = await page.getByTestId("feed-item").allTextContents();
        assert.ok(order.findIndex((t) => t.includes("paused this")) < order.findIndex((t) => t.startsWith("You")), order.join("\n"));
        assert.deepEqual(problems, []);
      });
    });
  });
}

async function chatAndPushToTalkGetSpokenReplies() {
  const folder = mkdtempSync(join(tmpdir(), "kh-e2e-mic-"));
  // Two seconds of a voice-like tone, looped by the fake microphone.
  const wav = join(folder, "mic.wav");
  writeFileSync(wav, buildWav(Array.from({ length: 32000 }, (_, i) => Math.round(9000 * Math.sin((2 * Math.PI * 220 * i) / 16000) * Math.sin((Math.PI * i) / 32000)))));
  const mic = ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${wav}`, "--autoplay-policy=no-user-gesture-required"];
  try {
    await withFakeCloud(async (cloud) => {
      const settings = { ai_service: "kalvory", cloud_base_url: cloud.url, cloud_api_token: "e2e-token", language: "en" };
      await withHub(hubBinary, settings, async (hub) => {
        await withBrowser(
          async (page, problems, context) => {
            await context.addInitScript(COUNT_WAV_PLAYBACK);
            await page.goto(hub.url);
            const panel = page.getByTestId("copilot-panel");
            await panel.waitFor(WAIT);
            await expectText(page, "copilot-empty", "No updates yet.");

            await page.getByTestId("composer").fill("  How is the build?  ");
            await page.getByTestId("composer-send").click();
            await expectText(page, "feed-item", cloud.reply, 20000);
            await expectText(page, "feed-item", "Kalvory Cloud model");
            const chat = cloud.seen.find((r) => r.path === "/api/v1/cloud/chat");
            assert.equal(chat.json.message, "How is the build?");
            assert.equal(chat.auth, "Bearer e2e-token");
            // Spoken: the reply went to speech and the page played the WAV it got back.
            await eventually(() => cloud.seen.some((r) => r.path === "/api/v1/cloud/tts" && r.json?.text === cloud.reply), "the reply spoken");
            await eventually(() => page.evaluate(() => window.__wavDecoded >= 1), "the reply played");

            // No clock here: a screen message fails and stays in the composer.
            await page.getByTestId("composer-screen").click();
            await page.getByTestId("composer").fill("Stretch break");
            await page.getByTestId("composer-send").click();
            await expectText(page, "toast", /^Failed sending message: /);
            assert.equal(await page.getByTestId("composer").inputValue(), "Stretch break");
            await page.getByTestId("composer-chat").click();

            // Push-to-talk: hold, let a second of the fake microphone in, release.
            const ptt = page.getByTestId("ptt");
            await expectText(page, "ptt", "Hold to Talk");
            await ptt.hover();
            await page.mouse.down();
            await eventually(async () => {
              const m = (await ptt.textContent()).match(/\((\d+\.\d)s · (\d+)%\)/);
              return m && Number(m[1]) >= 1.0;
            }, "a second recorded");
            await page.mouse.up();
            await expectText(page, "feed-item", "Is the build green yet?", 20000);
            const asr = cloud.seen.find((r) => r.path === "/api/v1/cloud/asr");
            const clip = Buffer.from(asr.json.audio_b64, "base64");
            assert.equal(clip.toString("ascii", 0, 4), "RIFF");
            assert.equal(clip.readUInt32LE(24), 16000, "16 kHz");
            assert.equal(clip.readUInt16LE(22), 1, "mono");
            assert.ok(clip.length > 44 + 16000, `about a second of speech (${clip.length} bytes)`);
            let peak = 0;
            for (let i = 44; i + 1 < clip.length; i += 2) peak = Math.max(peak, Math.abs(clip.readInt16LE(i)));
            assert.ok(peak > 1000, `the fake microphone's tone is in the clip (peak ${peak})`);
            await eventually(() => cloud.seen.filter((r) => r.path === "/api/v1/cloud/chat").length === 2, "the clip's chat turn");
            await eventually(() => page.evaluate(() => window.__wavDecoded >= 2), "the second reply played");
            await expectText(page, "ptt", "Hold to Talk");
            await page.getByTestId("copilot-prefs").locator("summary").click();
            await shoot(page, "copilot");
            assert.deepEqual(problems, []);
          },
          { width: 1240, height: 840 },
          mic,
        );
      });
    });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

async function richCardsReachTheClock() {
  await withSim(clockSimBinary, [], async (sim) => {
    const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "usb", language: "en" };
    await withHub(
      harnessBinary,
      settings,
      async (hub) => {
        await withBrowser(
          async (page, problems) => {
            await page.goto(hub.url);

            // A digest of 20 items shows the newest 12, newest on top.
            const items = Array.from({ length: 20 }, (_, i) => ({ id: `d${i + 1}`, role: "assistant", agent: "codex", text: `step ${i + 1} done`, source: "ollama" }));
            await eventually(async () => {
              hub.child.stdin.write(`emit glint://assistant-digest ${JSON.stringify({ item: items[19], snapshot: { items, pending_confirm_count: 0 } })}\n`);
              return (await page.getByTestId("feed-item").count()) === 12;
            }, "the digest's feed");
            const shown = await page.getByTestId("feed-item").allTextContents();
            assert.ok(shown[0].includes("step 20 done") && shown[11].includes("step 9 done"), shown.join("\n"));
            await expectText(page, "feed-item", "Local Ollama");
            await eventually(async () => {
              hub.child.stdin.write("emit glint://partner-conversation-error\n");
              return (await page.getByTestId("toast").filter({ hasText: "The clock conversation could not finish." }).count()) > 0;
            }, "the conversation error toast");

            // Screen mode sends the text to the clock's screen and then clears it.
            await page.getByTestId("composer-screen").click();
            await page.getByTestId("composer").fill("  Lunch at noon 🍜  ");
            await page.getByTestId("composer").press("Enter");
            await eventually(() => usbCommands(sim.log).some((c) => c.action === "notify" && c.message === "Lunch at noon 🍜"), "the screen message");
            await expectText(page, "toast", /^Sent message to .+ \(USB\)$/);
            await eventually(async () => (await page.getByTestId("composer").inputValue()) === "", "the composer cleared");
            await page.getByTestId("composer-chat").click();

            await page.getByTestId("rich-card-fold").locator("summary").click();
            await expectText(page, "card-status", "91,168 B → ");
            // Until edited, the body follows the interface language; once edited it stays.
            const body = page.getByTestId("card-body");
            const language = page.getByTestId("language-select");
            assert.equal(await body.inputValue(), EN_DEFAULT_CARD);
            await language.selectOption("zh-CN");
            await eventually(async () => (await body.inputValue()) === ZH_DEFAULT_CARD, "the Chinese default body");
            await body.fill("Migration done");
            await language.selectOption("en");
            await page.getByTestId("copilot-panel").getByText("Warm AI Copilot & Live Digest").waitFor(WAIT);
            assert.equal(await body.inputValue(), "Migration done");
            await page.getByTestId("card-agent").fill("Codex");
            await page.getByTestId("card-repo").fill("kalvory/hub");
            await page.getByTestId("card-risk").selectOption("CRITICAL");
            await page.getByTestId("card-body").fill("迁移完成 ✅ 12 tests green");
            await expectText(page, "card-status", /^91,168 B → [\d,]+ B \(\d+\.\d%\) · CRC [0-9A-F]{8}$/);
            await page.getByTestId("card-push").click();
            await expectText(page, "toast", /^USB: USB .+ \(\d+ B RLE\)$/, 20000);
            // The push draws the card again (its clock time moves on): the status tells that one.
            const status = await page.getByTestId("card-status").textContent();

            const [card] = await eventually(() => {
              const cards = receivedCards(sim.log);
              return cards.length === 1 ? cards : null;
            }, "the card on the clock");
            assert.equal(card.begin.width, CARD_W);
            assert.equal(card.begin.height, CARD_H);
            assert.equal(card.begin.rle_bytes, card.bytes.length);
            assert.ok(status.includes(`→ ${card.bytes.length.toLocaleString("en-US")} B`), status);
            const raw = execFileSync(packbitsBinary, ["decode", String(CARD_W * CARD_H)], { input: card.bytes });
            assert.equal(raw.length, CARD_W * CARD_H * 2);
            const pixel = (bytes, x, y) => bytes.readUInt16BE((y * CARD_W + x) * 2);
            assert.equal(pixel(raw, 0, 0), rgb565("#EF4444"), "the critical accent frames the card");
            assert.equal(pixel(raw, 3, 30), rgb565("#101216"), "the body");
            assert.equal(pixel(raw, 150, 126), rgb565("#161920"), "the footer");
            await shoot(page, "copilot-card");

            // The hub asks for a card after an agent's reply: drawn and pushed at once, with the
            // fallbacks for what the request leaves out. Said again until the page has heard it
            // (its event socket may open late); every hearing pushes the same card.
            await eventually(async () => {
              hub.child.stdin.write(`emit glint://rich-card-trigger {"agent":"Claude Code","risk_level":"HIGH"}\n`);
              return (await page.getByTestId("card-body").inputValue()) === "Task completed";
            }, "the editor to take the request", 20000);
            assert.equal(await page.getByTestId("card-agent").inputValue(), "Claude Code");
            assert.equal(await page.getByTestId("card-repo").inputValue(), "workspace");
            assert.equal(await page.getByTestId("card-risk").inputValue(), "HIGH");
            const asked = await eventually(() => receivedCards(sim.log)[1], "the asked-for card on the clock");
            const raw2 = execFileSync(packbitsBinary, ["decode", String(CARD_W * CARD_H)], { input: asked.bytes });
            assert.equal(pixel(raw2, 0, 0), rgb565("#FF5500"), "the high accent");
            assert.deepEqual(problems, []);
          },
          { width: 960, height: 640 },
        );
      },
      harnessBinary,
      [],
    );
  });
}

// A clock whose agent waits: the digest asks for the user's OK, approved with a follow-up.
async function waitingDigestIsApprovedWithItsFollowUp() {
  await withSim(clockSimBinary, ["--scenario", "confirm"], async (sim) => {
    const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "usb", language: "en" };
    await withHub(hubBinary, settings, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        const waiting = page.getByTestId("feed-item").filter({ has: page.getByTestId("approve") });
        await waiting.first().waitFor({ timeout: 30000 });
        await expectText(page, "copilot-pending", "1 · Needs Your OK");
        await expectText(page, "feed-item", "Needs Your OK: ");
        await waiting.getByTestId("follow-up").fill("   run the unit tests too   ");
        await shoot(page, "copilot-waiting");
        const before = usbCommands(sim.log).length;
        await waiting.getByTestId("approve").click();
        await eventually(
          () => usbCommands(sim.log).slice(before).some((c) => c.action === "approve" && c.session_id === "sim-session-1"),
          "the approval on the clock",
          20000,
        );
        await expectText(page, "feed-item", 'approved this step and noted "run the unit tests too" ✨', 20000);
        await expectText(page, "feed-item", "Approved");
        assert.equal(await page.getByTestId("approve").count(), 0, "nothing waits any more");
        assert.equal(await page.getByTestId("copilot-pending").count(), 0);
        assert.deepEqual(problems, []);
      }, { width: 960, height: 640 });
    });
  });
}

// Full duplex: choosing it only saves; a call starts and shows its channel; choosing half
// duplex during the call ends it and saves "half_duplex".
async function fullDuplexCallStartsAndEnds() {
  const cloud = await startCloudSim(cloudSimBinary, ["--quiet", "--agora"]);
  try {
    await withHub(hubBinary, { cloud_base_url: cloud.url, ai_service: "kalvory", voice_duplex_mode: "half_duplex" }, async (hub, home) => {
      const login = await call(hub, "cloud_login_email", { email: "user@kalvory.test", password: "password123" });
      assert.equal(login.status, 200, JSON.stringify(login.body));
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await page.getByTestId("ptt").waitFor(WAIT);
        await page.getByTestId("duplex-full_duplex").click();
        await eventually(() => home.savedSettings().voice_duplex_mode === "full_duplex", "full duplex saved");
        await page.getByTestId("call-start").click();
        await expectText(page, "toast", "Agora Conversational AI (TEN agent) is live on the realtime channel", 20000);
        await expectText(page, "call-session", /^agora-parley · kalvory-rtc-/);
        assert.equal(await page.getByTestId("ptt").count(), 0, "no push-to-talk during a call");
        await shoot(page, "copilot-call");

        await page.getByTestId("duplex-half_duplex").click();
        await expectText(page, "toast", "Realtime RTC channel stopped", 20000);
        await page.getByTestId("ptt").waitFor(WAIT);
        assert.equal(await page.getByTestId("call-session").count(), 0);
        await eventually(() => home.savedSettings().voice_duplex_mode === "half_duplex", "half duplex saved");
        assert.deepEqual(problems, []);
      }, { width: 960, height: 640 });
    });
  } finally {
    await stopChild(cloud.child);
  }
}

await runTests([
  ["a hook session shows and 'no' in the panel holds it on the clock", hookSessionIsHeldFromThePanel],
  ["a waiting digest is approved with its follow-up", waitingDigestIsApprovedWithItsFollowUp],
  ["chat and push-to-talk get the cloud's spoken replies", chatAndPushToTalkGetSpokenReplies],
  ["a full-duplex call starts and ends with the switch", fullDuplexCallStartsAndEnds],
  ["an edited card and an asked-for card reach the clock whole", richCardsReachTheClock],
]);
