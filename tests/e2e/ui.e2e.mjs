// End to end in Debian's Chromium: the hub serves its page on the loopback bridge; the page shows
// the settings, follows "glint://settings" after a save, follows "glint://state", and shows the
// simulated clock live with its mirrored screen.
//   node ui.e2e.mjs HUB_BINARY HARNESS_BINARY CLOCK_SIM_BINARY
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import assert from "node:assert/strict";

const require = createRequire(join(process.env.KH_FRONTEND_DIR, "package.json"));
const { chromium } = require("playwright-core");

const [hubBinary, harnessBinary, clockSimBinary] = process.argv.slice(2);
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// A loopback port where no clock answers: every connection is dropped at once. The port stays
// held until the run ends, so no other test's server can take it while a hub still points there.
async function closedPort() {
  const server = createServer((socket) => socket.destroy());
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  server.unref();
  return server.address().port;
}

async function tempHome(extra = {}) {
  const home = mkdtempSync(join(tmpdir(), "kh-e2e-home-"));
  mkdirSync(join(home, ".kalvory"), { recursive: true });
  const settings = {
    clock_url: `http://127.0.0.1:${await closedPort()}`,
    preferred_usb_port: "/nonexistent/kalvory-e2e-tty",
    transport_mode: "http",
    language: "en",
    ...extra,
  };
  writeFileSync(join(home, ".kalvory", "desktop_config.json"), JSON.stringify(settings, null, 2));
  return { home, settings };
}

// Starts a hub program and waits for the UI address it prints. Its temporary folder (where the
// USB lock file lives) is its own, inside its home, so hubs of other tests never share it.
function startHub(binary, args, home) {
  const tmp = join(home, "tmp");
  mkdirSync(tmp, { recursive: true });
  const child = spawn(binary, args, {
    env: { ...process.env, HOME: home, TMPDIR: tmp, DISPLAY: "", WAYLAND_DISPLAY: "" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no UI address from ${binary}: ${out}`)), 20000);
    child.on("exit", (code) => reject(new Error(`${binary} exited with ${code}: ${out}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = out.match(/^Kalvory Hub UI: (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64}))$/m);
      if (match) {
        clearTimeout(timer);
        child.removeAllListeners("exit");
        resolve({ child, url: match[1], port: Number(match[2]), token: match[3] });
      }
    });
  });
}

async function call(hub, name, args) {
  const res = await fetch(`http://127.0.0.1:${hub.port}/ipc/${name}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${hub.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return { status: res.status, body: await res.json() };
}

async function withBrowser(fn) {
  const profile = mkdtempSync(join(tmpdir(), "kh-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(msg.text());
    });
    page.on("pageerror", (err) => problems.push(String(err)));
    await fn(page, problems);
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

async function expectText(page, testId, text) {
  await page.getByTestId(testId).filter({ hasText: text }).waitFor({ timeout: 15000 });
}

async function realHubShowsAndSavesSettings() {
  const { home, settings } = await tempHome();
  const hub = await startHub(hubBinary, ["--headless", "--ui-port", "0"], home);
  try {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await expectText(page, "language", "en");
      await expectText(page, "clock-url", settings.clock_url);
      await expectText(page, "transport", "http");
      await expectText(page, "connection", "Offline");

      const current = await call(hub, "get_settings", {});
      assert.equal(current.status, 200);
      const saved = await call(hub, "save_desktop_settings", { settings: { ...current.body, language: "zh-TW" } });
      assert.equal(saved.status, 200, JSON.stringify(saved.body));
      await expectText(page, "language", "zh-TW");
      const file = JSON.parse(readFileSync(join(home, ".kalvory", "desktop_config.json"), "utf8"));
      assert.equal(file.language, "zh-TW");
      assert.deepEqual(problems, [], "the page ran without errors (a blocked request would show here)");
    });
  } finally {
    hub.child.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
  }
}

async function pageFollowsClockState() {
  const { home } = await tempHome();
  const hub = await startHub(harnessBinary, [], home);
  try {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await expectText(page, "connection", "Offline");
      // The page may not listen on the events door yet: publish until it shows the snapshot.
      const state = { connected: true, via: "usb", fw_variant: "parley-clock", fw_version: "1.0.9", last_error: null };
      for (let attempt = 0; attempt < 50; attempt++) {
        hub.child.stdin.write(`emit glint://state ${JSON.stringify(state)}\n`);
        const shown = await page.getByTestId("connection").textContent();
        if (shown.includes("Connected")) break;
        await new Promise((r) => setTimeout(r, 200));
      }
      await expectText(page, "connection", "Connected (USB)");
      await expectText(page, "firmware", "parley-clock 1.0.9");
      assert.deepEqual(problems, []);
    });
  } finally {
    hub.child.stdin.end();
    hub.child.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
  }
}

// Starts the simulated clock and waits for the two addresses it prints.
function startClockSim() {
  const child = spawn(clockSimBinary, ["--quiet"], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no addresses from clock-sim: ${out}`)), 20000);
    child.on("exit", (code) => reject(new Error(`clock-sim exited with ${code}: ${out}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const port = out.match(/^preferred_usb_port: (.+)$/m);
      const url = out.match(/^clock_url: (http:\/\/127\.0\.0\.1:\d+)$/m);
      if (port && url) {
        clearTimeout(timer);
        child.removeAllListeners("exit");
        resolve({ child, port: port[1], url: url[1] });
      }
    });
  });
}

async function pageShowsTheLiveClock() {
  const sim = await startClockSim();
  const { home } = await tempHome({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "auto" });
  const hub = await startHub(hubBinary, ["--headless", "--ui-port", "0"], home);
  try {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await expectText(page, "connection", "Connected (USB + Wi-Fi)");
      await expectText(page, "firmware", "task-lamp 2.4.1");
      await expectText(page, "wifi", "sim-desk");
      await expectText(page, "battery", "40%");
      await page.getByTestId("mirror").waitFor({ timeout: 15000 });
      const drawn = await page.getByTestId("mirror").evaluate((c) => [c.width, c.height]);
      assert.deepEqual(drawn, [320, 240]);
      // Unplugged: the next ticks show the clock offline. The simulator keeps its terminal and
      // port until the hub has stopped, so no other test's clock can appear at the same address.
      sim.child.kill("SIGUSR1");
      await expectText(page, "connection", "Offline");
      assert.deepEqual(problems, []);
    });
  } finally {
    await stopChild(hub.child);
    await stopChild(sim.child);
    rmSync(home, { recursive: true, force: true });
  }
}

// Ends a program and waits until it is gone.
async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  await gone;
}

const tests = [
  ["the real hub's page shows and follows the settings", realHubShowsAndSavesSettings],
  ["the page follows glint://state", pageFollowsClockState],
  ["the page shows the simulated clock live", pageShowsTheLiveClock],
];
let failed = 0;
for (const [name, fn] of tests) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (err) {
    failed++;
    console.log(`not ok - ${name}\n${err.stack ?? err}`);
  }
}
console.log(`${tests.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
