// Shared pieces of the end-to-end runs: temporary homes, the hub and the simulated clock as child
// processes, and Chromium through playwright-core.
import { spawn } from "node:child_process";
import { chmodSync, chownSync, copyFileSync, mkdtempSync, mkdirSync, readdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(join(process.env.KH_FRONTEND_DIR, "package.json"));
export const { chromium } = require("playwright-core");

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

// A loopback port where no peer answers: every connection is dropped at once. The port stays
// held until the run ends, so no other test's server can take it while a hub still points there.
export async function closedPort() {
  const server = createServer((socket) => socket.destroy());
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  server.unref();
  return server.address().port;
}

// A home whose settings point every peer at loopback: the clock at a closed port unless given,
// the cloud at another closed port. It lies in the temporary folder unless `parent` is given.
export async function tempHome(extra = {}, parent = tmpdir()) {
  const home = mkdtempSync(join(parent, "kh-e2e-home-"));
  mkdirSync(join(home, ".kalvory"), { recursive: true });
  const settings = {
    clock_url: `http://127.0.0.1:${await closedPort()}`,
    preferred_usb_port: "/nonexistent/kalvory-e2e-tty",
    transport_mode: "http",
    cloud_base_url: `http://127.0.0.1:${await closedPort()}`,
    language: "en",
    asr_locale: "en-US",
    ...extra,
  };
  writeFileSync(join(home, ".kalvory", "desktop_config.json"), JSON.stringify(settings, null, 2));
  return {
    home,
    settings,
    savedSettings: () => JSON.parse(readFileSync(join(home, ".kalvory", "desktop_config.json"), "utf8")),
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

// Its temporary folder (where the USB lock file lives) is its own, inside its home, so hubs of
// other tests never share it. The simulated clock is a process of its own that a busy machine can
// hold back past the product's short PONG waits (160 and 220 ms): the hub waits 1.5 s instead,
// and no request to the clock's LAN API waits less than 2 s (the product's are as short as 500 ms).
// It has no sound server: one named server that is not there, so that playing on this computer
// fails at once instead of starting a server of the home's own, which outlived the hub and wrote
// into the home while it was being removed.
// With `account` ({ uid, gid }) the hub runs as that account, with the home made its own and no
// run-time folder of this user's.
export function startHub(binary, args, home, account = null) {
  const tmp = join(home, "tmp");
  mkdirSync(tmp, { recursive: true });
  const inherited = { ...process.env };
  if (account) {
    delete inherited.XDG_RUNTIME_DIR;
    chownTree(home, account);
  }
  const child = spawn(binary, args, {
    ...(account ?? {}),
    env: {
      ...inherited,
      HOME: home,
      TMPDIR: tmp,
      DISPLAY: "",
      WAYLAND_DISPLAY: "",
      PULSE_SERVER: `unix:${join(home, "no-sound-server")}`,
      KALVORY_TEST_USB_PING_MS: "1500",
      KALVORY_TEST_PROBE_MS: "1500",
      KALVORY_TEST_CLOCK_HTTP_MS: "2000",
    },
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

function chownTree(path, { uid, gid }) {
  chownSync(path, uid, gid);
  for (const entry of readdirSync(path, { withFileTypes: true })) {
    if (entry.isDirectory()) chownTree(join(path, entry.name), { uid, gid });
    else chownSync(join(path, entry.name), uid, gid);
  }
}

// A hub on the simulated clock's terminal over USB alone that its account may not open, as a user
// outside "dialout" may not open the clock's port: as root the hub runs as `nobody` and the
// terminal is root's alone (0600); otherwise it runs as this user and the terminal is open to no
// one (0000, which only root passes). `fn(hub, home, giveAccess)`; `giveAccess()` opens the
// terminal to the hub's account. Root's hub is a copy of the program in a folder of its own in
// /tmp, where `nobody` may pass (the build and the temporary folders may be closed to it).
export async function withHubRefusedThePort(hubBinary, sim, settings, fn) {
  const root = process.getuid() === 0;
  const account = root ? { uid: 65534, gid: 65534 } : null;
  const own = root ? mkdtempSync("/tmp/kh-e2e-account-") : null;
  let binary = hubBinary;
  if (root) {
    chmodSync(own, 0o711);
    binary = join(own, "kalvory-hub");
    copyFileSync(hubBinary, binary);
    chmodSync(binary, 0o755);
  }
  chmodSync(sim.port, root ? 0o600 : 0o000);
  const giveAccess = () => chmodSync(sim.port, 0o666);
  const home = await tempHome({ ...settings, clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "usb" }, own ?? tmpdir());
  try {
    const hub = await startHub(binary, ["--headless", "--ui-port", "0"], home.home, account);
    try {
      await fn(hub, home, giveAccess);
    } finally {
      hub.child.stdin.end();
      await stopChild(hub.child);
    }
  } finally {
    home.remove();
    if (own) rmSync(own, { recursive: true, force: true });
  }
}

export async function call(hub, name, args) {
  const res = await fetch(`http://127.0.0.1:${hub.port}/ipc/${name}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${hub.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return { status: res.status, body: await res.json() };
}

// The fake vendor cloud; resolves with its process and base URL once it has printed it.
export function startCloudSim(binary, args = []) {
  const child = spawn(binary, args, { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no base URL from cloud-sim: ${out}`)), 20000);
    child.on("exit", (code) => reject(new Error(`cloud-sim exited with ${code}: ${out}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = out.match(/^Cloud base URL: (http:\/\/127\.0\.0\.1:\d+)$/m);
      if (match) {
        clearTimeout(timer);
        child.removeAllListeners("exit");
        resolve({ child, url: match[1] });
      }
    });
  });
}

// The simulated clock; `log` collects what it received (its stderr) unless quiet.
export function startClockSim(binary, args = []) {
  const child = spawn(binary, args, { stdio: ["ignore", "pipe", "pipe"] });
  const sim = { child, log: "", out: "" };
  child.stderr.on("data", (chunk) => (sim.log += chunk));
  child.stdout.on("data", (chunk) => (sim.out += chunk));
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no addresses from clock-sim: ${out}`)), 20000);
    child.on("exit", (code) => reject(new Error(`clock-sim exited with ${code}: ${out} ${sim.log}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const port = out.match(/^preferred_usb_port: (.+)$/m);
      const url = out.match(/^clock_url: (http:\/\/127\.0\.0\.1:\d+)$/m);
      if (port && url) {
        clearTimeout(timer);
        child.removeAllListeners("exit");
        resolve(Object.assign(sim, { port: port[1], url: url[1] }));
      }
    });
  });
}

// The JSON commands the clock received over USB, from the simulator's log, in order.
export function usbCommands(log) {
  const out = [];
  for (const m of log.matchAll(/serial <- @@HIL:ACTION:B64_MCP:([A-Za-z0-9+/=]+)@@/g)) {
    try {
      out.push(JSON.parse(Buffer.from(m[1], "base64").toString("utf8")));
    } catch {
      // a frame that is not JSON is not a command
    }
  }
  return out;
}

// The Chromium that tests without switches of their own share. Starting one takes seconds on a busy
// machine, longer than most tests; each test still gets a context of its own (its own storage,
// cookies and permissions) and closes it.
let sharedBrowser = null;
async function browserForTests() {
  const running = sharedBrowser && (await sharedBrowser.catch(() => null));
  if (!running?.isConnected()) {
    sharedBrowser = chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
  }
  return sharedBrowser;
}

async function closeSharedBrowser() {
  const running = sharedBrowser && (await sharedBrowser.catch(() => null));
  sharedBrowser = null;
  await running?.close();
}

// Console errors, less the bridge's refusals of commands (400: the command failed, 404: it lands
// in a later update): the page handles those itself, as a toast or silently where it should.
// `extraArgs` adds Chromium switches (a fake microphone, for instance); such a test gets a browser
// of its own.
export async function withBrowser(fn, viewport = { width: 1240, height: 840 }, extraArgs = []) {
  let context;
  let profile = null;
  if (extraArgs.length === 0) {
    context = await (await browserForTests()).newContext({ viewport });
  } else {
    profile = mkdtempSync(join(tmpdir(), "kh-e2e-chromium-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [...CHROMIUM_ARGS, ...extraArgs],
      viewport,
    });
  }
  try {
    // Every toast the page shows, in order: a toast is gone after seconds, which a page starved by
    // a busy machine may never draw in time for a poll of what is visible. The observer runs with
    // every change of the page, so none is missed.
    await context.addInitScript(() => {
      window.__khToasts = [];
      const recorded = new WeakMap();
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('[data-testid="toast"]')) {
          const text = el.textContent;
          if (recorded.get(el) === text) continue;
          recorded.set(el, text);
          window.__khToasts.push(text);
        }
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    page.on("console", (msg) => {
      if (msg.type() === "error" && !/status of 40[04]/.test(msg.text())) problems.push(msg.text());
    });
    page.on("pageerror", (err) => problems.push(String(err)));
    await fn(page, problems, context);
  } finally {
    await context.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
  }
}

// A toast with `text` (a substring, case and runs of blanks aside, or a RegExp) shown since the
// last toast this found, or showing now.
async function waitForToast(page, text, timeout) {
  const pattern = text instanceof RegExp ? { source: text.source, flags: text.flags } : { plain: String(text) };
  await page.waitForFunction(
    ({ source, flags, plain }) => {
      const fold = (t) => t.replace(/\s+/g, " ").trim().toLowerCase();
      const matches = (t) => (plain !== undefined ? fold(t).includes(fold(plain)) : new RegExp(source, flags).test(t));
      const shown = window.__khToasts ?? [];
      for (let i = window.__khToastsFound ?? 0; i < shown.length; i++) {
        if (matches(shown[i])) {
          window.__khToastsFound = i + 1;
          return true;
        }
      }
      return [...document.querySelectorAll('[data-testid="toast"]')].some((el) => matches(el.textContent));
    },
    pattern,
    { timeout, polling: 100 },
  );
}

export async function expectText(page, testId, text, timeout = 15000) {
  try {
    if (testId === "toast") await waitForToast(page, text, timeout);
    else await page.getByTestId(testId).filter({ hasText: text }).first().waitFor({ timeout });
  } catch (err) {
    // Name what the page showed instead, so that a failure on a busy machine says why.
    const shown = await page.getByTestId(testId).allInnerTexts().catch(() => []);
    // The stack was written with the first message: the runner prints the stack.
    const toasts = await page.evaluate(() => window.__khToasts ?? []).catch(() => []);
    const seen = `\n${testId} shows: ${JSON.stringify(shown)}\ntoasts shown: ${JSON.stringify(toasts)}`;
    err.message += seen;
    if (err.stack) err.stack += seen;
    throw err;
  }
}

// Polls `check` (which returns a truthy value when done) without a fixed sleep as a sync point.
export async function eventually(check, what, timeout = 15000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

export async function runTests(tests) {
  let failed = 0;
  for (const [name, fn] of tests) {
    const started = Date.now();
    try {
      await fn();
      console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (err) {
      failed++;
      console.log(`not ok - ${name}\n${err.stack ?? err}`);
    }
  }
  console.log(`${tests.length - failed} passed, ${failed} failed`);
  await closeSharedBrowser();
  process.exit(failed ? 1 : 0);
}

// A real hub on a temporary home; `fn(hub, home)`.
export async function withHub(hubBinary, settings, fn, binary = hubBinary, args = ["--headless", "--ui-port", "0"]) {
  const home = await tempHome(settings);
  const hub = await startHub(binary, args, home.home);
  try {
    await fn(hub, home);
  } finally {
    hub.child.stdin.end();
    await stopChild(hub.child);  // gone before a simulator around it lets its terminal go
    home.remove();
  }
}

export async function withSim(clockSimBinary, args, fn) {
  const sim = await startClockSim(clockSimBinary, args);
  try {
    await fn(sim);
  } finally {
    sim.child.kill("SIGTERM");
  }
}

// Ends a program and waits until it is gone.
export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  await gone;
}

// A 16 kHz mono 16-bit WAV file.
export function buildWav(samples) {
  const out = Buffer.alloc(44 + samples.length * 2);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + samples.length * 2, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(16000, 24);
  out.writeUInt32LE(32000, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((x, i) => out.writeInt16LE(x, 44 + 2 * i));
  return out;
}

// Texts of the page whose contrast against what lies under them (the backgrounds of their
// ancestors laid over one another) is under 4.5:1, one line per text; disabled controls are left
// out. Runs in the page: `page.evaluate(contrastFaults)`.
export function contrastFaults() {
  const parse = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const luminance = ({ r, g, b }) => {
    const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const faults = [];
  for (const el of document.body.querySelectorAll("*")) {
    const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
    if (!own || el.closest(":disabled, select, [aria-hidden=true], .sr-only, [data-dark-lock]") || el.getClientRects().length === 0) continue;
    const chain = [];
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) {
      chain.unshift(e);
      opacity *= Number(getComputedStyle(e).opacity);
    }
    if (getComputedStyle(el).visibility === "hidden" || opacity === 0) continue;
    let under = { r: 255, g: 255, b: 255, a: 1 };
    for (const e of chain) {
      const style = getComputedStyle(e);
      const colour = parse(style.backgroundColor);
      if (colour && colour.a > 0) under = over(colour, under);
      const tint = parse(style.backgroundImage);
      if (tint && tint.a > 0) under = over(tint, under);
    }
    const fg = parse(getComputedStyle(el).color);
    const shownColour = over({ ...fg, a: fg.a * opacity }, under);
    const value = ratio(shownColour, under);
    if (value < 4.5) faults.push(`contrast ${value.toFixed(2)}:1: ${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${el.textContent.trim().slice(0, 40)}"`);
  }
  return faults;
}
