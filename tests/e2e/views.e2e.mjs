// End to end in Debian's Chromium through the loopback bridge, with the simulated clock: the
// configure view saves only the clock's system and controls; choosing a character sends the
// store, the persona and the configuration in that order; the custom avatar's packed bytes decode
// to 88×88 with the back end's own decoder and the clock takes them.
//   node views.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY PACKBITS_BINARY
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { call, eventually, runTests, startClockSim, startHub, tempHome, withBrowser } from "./harness.mjs";

const [hubBinary, clockSimBinary, packbitsBinary] = process.argv.slice(2);
const WAIT = { timeout: 20000 };

// A hub on a fresh HOME linked to a fresh simulated clock, and a browser page on its UI that
// records every command the page sends, in order.
async function withLiveHub(fn, characters = null) {
  const sim = await startClockSim(clockSimBinary, ["--quiet"]);
  const home = await tempHome({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "auto" });
  if (characters) writeFileSync(join(home.home, ".kalvory", "characters.json"), JSON.stringify(characters, null, 2));
  let hub = null;
  try {
    hub = await startHub(hubBinary, ["--headless", "--ui-port", "0"], home.home);
    await withBrowser(async (page, problems) => {
      const sent = [];
      page.on("request", (req) => {
        const m = new URL(req.url()).pathname.match(/^\/ipc\/([a-z0-9_]+)$/);
        if (m && req.method() === "POST") sent.push({ name: m[1], args: JSON.parse(req.postData() || "{}") });
      });
      await page.goto(hub.url);
      await page.getByTestId("connection").filter({ hasText: /USB|Wi-Fi/ }).waitFor(WAIT);
      await fn({ page, hub, home: home.home, sent });
      assert.deepEqual(problems, [], "the page ran without errors");
    });
  } finally {
    hub?.child.kill("SIGTERM");
    sim.child.kill("SIGTERM");
    home.remove();
  }
}

function waitForCommand(sent, name) {
  return eventually(() => sent.find((c) => c.name === name), `the page to send ${name}`, 20000);
}

async function toast(page, pattern) {
  await page.getByTestId("toast").filter({ hasText: pattern }).waitFor(WAIT);
}

async function configureSavesOnlySystemAndControls() {
  await withLiveHub(async ({ page, hub, sent }) => {
    await page.getByTestId("nav-configure").click();
    await page.getByTestId("configure-view").waitFor(WAIT);
    const before = (await call(hub, "device_config_get")).body;
    assert.equal(typeof before?.audio?.volume_pct, "number", JSON.stringify(before));

    // The knob in volume mode changes the working copy's volume; the save must not carry it.
    await page.getByRole("group", { name: "Rotary Knob" }).getByRole("button", { name: /Volume/ }).click();
    const turn = before.audio.volume_pct >= 50 ? "↺ Turn Left" : "↻ Turn Right";
    await page.getByRole("button", { name: turn }).click();
    await page.getByRole("button", { name: turn }).click();
    const osd = await page.getByTestId("knob-sim").locator(".sim-osd").textContent();
    assert.match(osd, /OSD (VOL \d+%|MUTED)/);

    const brightness = page.getByTestId("brightness");
    await brightness.focus();
    await brightness.press("Home");
    await page.getByRole("button", { name: "日本語" }).click();
    await page.getByTestId("tz-offset").fill("900");
    await page.getByTestId("tz-offset").blur();

    await page.getByTestId("config-save").first().click();
    const saved = await waitForCommand(sent, "device_config_set");
    await toast(page, /Configuration saved to clock|Saved locally/);
    const config = saved.args.config;
    assert.equal(config.system.brightness_pct, 5);
    assert.equal(config.system.ui_lang, "ja");
    assert.equal(config.system.tz_offset_min, 840);
    assert.equal(config.controls.knob_mode, "volume");
    assert.deepEqual(config.audio, before.audio, "the simulator's volume stays out of the save");
    assert.deepEqual(config.persona, before.persona);
  });
}

async function characterChoiceSendsStorePersonaConfig() {
  await withLiveHub(async ({ page, home, sent }) => {
    await page.getByTestId("nav-characters").click();
    await page.getByTestId("characters-view").waitFor(WAIT);
    const from = sent.length;
    await page.locator('[data-character="fox"]').click();
    await toast(page, /is now on your desk|is now active here/);
    await waitForCommand(sent, "device_config_set");
    const order = sent.slice(from).map((c) => c.name).filter((n) => ["save_character_store", "set_clock_persona", "device_config_set"].includes(n));
    assert.deepEqual(order.slice(0, 3), ["save_character_store", "set_clock_persona", "device_config_set"]);
    const persona = sent.find((c) => c.name === "set_clock_persona").args;
    assert.equal(persona.avatarId, "fox");
    assert.equal(sent.find((c) => c.name === "device_config_set").args.config.persona.avatar_id, "fox");
    const stored = JSON.parse(readFileSync(join(home, ".kalvory", "characters.json"), "utf8"));
    assert.equal(stored.active_avatar_id, "fox");
  });
}

async function avatarUploadSendsClockPicture() {
  await withLiveHub(async ({ page, sent }) => {
    await page.getByTestId("nav-characters").click();
    await page.getByTestId("custom-avatar").locator("summary").click();
    const file = page.getByTestId("avatar-file");
    await file.setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("not a picture") });
    await toast(page, "Please choose an image file");

    // A wide picture with stripes, a strong blue and a lone dot, drawn by the browser itself.
    const png = await page.evaluate(() => {
      const c = document.createElement("canvas");
      c.width = 160;
      c.height = 90;
      const g = c.getContext("2d");
      for (let x = 0; x < 160; x += 20) {
        g.fillStyle = x % 40 ? "#1040e0" : "#f0c020";
        g.fillRect(x, 0, 20, 90);
      }
      g.fillStyle = "#ffffff";
      g.fillRect(80, 45, 1, 1);
      return c.toDataURL("image/png").split(",")[1];
    });
    await file.setInputFiles({ name: "me.png", mimeType: "image/png", buffer: Buffer.from(png, "base64") });
    await page.getByTestId("avatar-size").waitFor(WAIT);
    await page.getByTestId("avatar-upload").click();
    const upload = await waitForCommand(sent, "upload_custom_avatar");
    await toast(page, /^Custom avatar uploaded \((USB|HTTP)\)$/);

    const rle = Buffer.from(upload.args.rleBytes);
    assert.ok(upload.args.rleBytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 255));
    const raw = execFileSync(packbitsBinary, ["decode", String(88 * 88)], { input: rle });
    assert.equal(raw.length, 88 * 88 * 2);
    // The corner outside the rounded tile keeps the tile's background #12151B.
    assert.equal(raw.readUInt16BE(0), ((0x12 >> 3) << 11) | ((0x15 >> 2) << 5) | (0x1b >> 3));
    assert.match(upload.args.pngB64, /^iVBORw0KGgo/);
    assert.equal(typeof upload.args.avatarName, "string");
  });
}

async function devaWithLocalRoleOnlyDeactivatesTheRole() {
  const characters = {
    active_avatar_id: "deva",
    active_local_role_id: "r1",
    local_roles: [{ id: "r1", name: "Night Reviewer", personality: "calm", speaking_style: "brief" }],
  };
  await withLiveHub(async ({ page, home, sent }) => {
    await page.getByTestId("nav-characters").click();
    await page.getByTestId("effective-name").filter({ hasText: "Night Reviewer" }).waitFor(WAIT);
    const from = sent.length;
    await page.locator('[data-character="deva"]').click();
    const activated = await waitForCommand(sent, "activate_local_role");
    assert.equal(activated.args.roleId, null);
    await page.getByTestId("effective-name").filter({ hasNotText: "Night Reviewer" }).waitFor(WAIT);
    const after = sent.slice(from).map((c) => c.name);
    assert.ok(!after.includes("set_clock_persona") && !after.includes("save_character_store"), after.join(", "));
    const stored = JSON.parse(readFileSync(join(home, ".kalvory", "characters.json"), "utf8"));
    assert.equal(stored.active_local_role_id ?? "", "");
  }, characters);
}

const tests = [
  ["configure saves only the system and controls parts", configureSavesOnlySystemAndControls],
  ["a character choice sends store, persona, configuration in order", characterChoiceSendsStorePersonaConfig],
  ["choosing Deva while a local role is active only deactivates the role", devaWithLocalRoleOnlyDeactivatesTheRole],
  ["the avatar upload's bytes decode to 88×88 with the back end's decoder", avatarUploadSendsClockPicture],
];
await runTests(tests);
