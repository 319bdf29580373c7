// End to end in Debian's Chromium through the loopback bridge: the Cloud view against the fake
// vendor cloud (cloud-sim) with the simulated clock on a pseudo-terminal over USB. Demo, e-mail,
// code and browser sign-in, binding the USB clock with its bonus, the already-bound card, a
// voucher, a device profile save and the cloud's voices in a bound device's voice choice.
//   node cloud.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY CLOUD_SIM_BINARY [SCREENSHOT_DIR]
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { call, contrastFaults, eventually, expectText, runTests, stopChild, withBrowser, withHub, withSim } from "./harness.mjs";

const [hubBinary, clockSimBinary, cloudSimBinary, screenshotDir] = process.argv.slice(2);

// xdg-open hands the console page to $BROWSER when it finds no desktop; this one returns at once
// and follows the console's redirect back to the hub's listener in the background.
const scratch = mkdtempSync(join(tmpdir(), "kh-e2e-cloud-"));
const browserScript = join(scratch, "browser");
writeFileSync(browserScript, '#!/bin/sh\n(curl -s -L -o /dev/null "$1" </dev/null >/dev/null 2>&1 &)\nexit 0\n');
chmodSync(browserScript, 0o755);
Object.assign(process.env, { BROWSER: browserScript, no_proxy: "127.0.0.1,localhost", NO_PROXY: "127.0.0.1,localhost" });
for (const name of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"]) delete process.env[name];

async function withCloud(fn) {
  const child = spawn(cloudSimBinary, [], { stdio: ["ignore", "pipe", "pipe"] });
  const cloud = { child, log: "", url: "" };
  child.stderr.on("data", (chunk) => (cloud.log += chunk));
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  try {
    cloud.url = await eventually(() => out.match(/^Cloud base URL: (http:\/\/127\.0\.0\.1:\d+)$/m)?.[1], "the cloud's address");
    await fn(cloud);
  } finally {
    await stopChild(child);
  }
}

// The clock on USB, the cloud at the fake; `fn(page, hub, sim, cloud, problems)`.
async function cloudRun(fn, viewport) {
  await withCloud(async (cloud) => {
    await withSim(clockSimBinary, ["--quiet"], async (sim) => {
      const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "usb", cloud_base_url: cloud.url };
      await withHub(hubBinary, settings, async (hub, home) => {
        await withBrowser(async (page, problems) => {
          await page.goto(hub.url);
          await page.getByTestId("nav-cloud").click();
          await fn(page, { hub, sim, cloud, home, problems });
        }, viewport);
      });
    });
  });
}

const toast = (page, text, timeout = 20000) => expectText(page, "toast", text, timeout);

// A cloud that offers the demo account signs the hub in with it at start until the user signs out.
async function signOutOfTheDemo(page) {
  await expectText(page, "account-badge", "Signed In · Demo", 20000);
  await page.getByTestId("logout").click();
  await toast(page, "Signed out of Kalvory Cloud");
  await expectText(page, "account-badge", "Not Signed In");
}

// The view scrolls inside the shell: the window grows to the view's height for the picture.
async function shoot(page, name) {
  if (!screenshotDir) return;
  const size = page.viewportSize();
  const extra = await page.getByTestId("view").evaluate((el) => el.scrollHeight - el.clientHeight);
  await page.setViewportSize({ width: size.width, height: size.height + extra });
  for (const theme of ["light", "dark"]) {
    await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
    await page.screenshot({ path: join(screenshotDir, `${name}-${size.width}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-klv-mode", "light"));
  await page.setViewportSize(size);
}

async function demoBindProfileVoucherAndSignOut() {
  await cloudRun(async (page, { home, cloud, problems }) => {
    await signOutOfTheDemo(page);
    // Signed out: the demo card (the fake offers it), devices need a sign-in, binding is held.
    await expectText(page, "demo-card", "(demo@kalvory.test)");
    await expectText(page, "devices-need-login", "Sign in to see the devices");
    await expectText(page, "detected-mac", /aa:bb:cc:dd:ee:01/i);
    assert.equal(await page.getByTestId("bind-clock").isDisabled(), true, "no binding while signed out");
    await shoot(page, "cloud-signed-out");

    await page.getByTestId("demo-login").click();
    await toast(page, "Signed in with staging test account");
    await expectText(page, "account-badge", "Signed In · Demo");
    // Signed in without devices: the guide comes first, with the clock already detected.
    await expectText(page, "bind-guide", "Clock detected — ready to bind");
    await expectText(page, "devices-empty", "No devices bound yet.");
    // The guide's active step in the dark theme: its badge's text stays readable on the step's tint.
    await page.evaluate(() => document.documentElement.setAttribute("data-klv-mode", "dark"));
    assert.deepEqual(await page.evaluate(contrastFaults), [], "texts of the dark theme with the guide shown");
    await page.evaluate(() => document.documentElement.setAttribute("data-klv-mode", "light"));
    assert.equal(await page.getByTestId("sign-in").count(), 0);

    await page.getByTestId("bind-nickname").fill("Desk Buddy");
    await page.getByTestId("bind-avatar").selectOption("fox");
    await page.getByTestId("bind-clock").click();
    await toast(page, "Clock bound! First-bind bonus +2000 credits awarded.");
    const card = page.locator('[data-testid^="device-dev-"]');
    await card.first().waitFor({ timeout: 20000 });
    await expectText(page, "devices", "My Bound Devices (1)");
    await expectText(page, "devices", "Desk Buddy");
    await expectText(page, "devices", /aa:bb:cc:dd:ee:01/i);
    await expectText(page, "devices", "Companion: Sparky");
    // The clock on this USB port is marked as bound and as connected here, whatever the cloud's
    // online flag says.
    await expectText(page, "bind-card-bound", "Bound to this account");
    await expectText(page, "device-usb-here", "USB · on this computer");
    assert.equal(await page.getByTestId("bind-guide").count(), 0, "the guide goes once a device is bound");

    // A profile save: new nickname, a built-in voice, Japanese, and an emptied prompt sent as "".
    await card.locator("summary").click();
    const fields = await card
      .locator(".device-edit [data-testid^='profile-']")
      .evaluateAll((elements) => elements.map((e) => e.dataset.testid));
    assert.deepEqual(
      fields,
      ["profile-nickname", "profile-voice", "profile-language", "profile-prompt", "profile-avatar", "profile-save"],
      "the companion comes after the prompt",
    );
    await card.getByTestId("profile-nickname").fill("Night Owl");
    await card.getByTestId("profile-voice").selectOption("en-US-GuyNeural");
    await card.getByTestId("profile-language").selectOption("ja-JP");
    await card.getByTestId("profile-prompt").fill("");
    await card.getByTestId("profile-save").click();
    await toast(page, "Updated persona and voice for “Night Owl”");
    await expectText(page, "devices", "Voice: en-US-GuyNeural · ja-JP · rz-40-smart-clock");
    assert.equal(await card.getByTestId("profile-nickname").inputValue(), "Night Owl");
    const patch = cloud.log.match(/PATCH \/api\/v1\/devices\/dev-\S+/);
    assert.ok(patch, `the cloud received the profile: ${cloud.log.slice(-800)}`);

    // A voucher adds to the wallet; the same code a second time is refused.
    const before = await page.getByTestId("wallet-balance").textContent();
    await page.getByTestId("redeem-code").fill(" WELCOME100 ");
    await page.getByTestId("redeem-code").press("Enter");
    await eventually(async () => /\+100|100/.test((await page.getByTestId("toast").textContent()) ?? ""), "the voucher toast", 20000);
    assert.equal(await page.getByTestId("redeem-code").inputValue(), "");
    await eventually(async () => (await page.getByTestId("wallet-balance").textContent()) !== before, "a new balance");
    await page.getByTestId("redeem-code").fill("WELCOME100");
    await page.getByTestId("redeem").click();
    await toast(page, /^Redeem failed: /);
    await page.getByTestId("redeem-code").fill("   ");
    await page.getByTestId("redeem").click();
    await toast(page, "Please enter a voucher code");
    await shoot(page, "cloud-signed-in");

    await page.getByTestId("logout").click();
    await toast(page, "Signed out of Kalvory Cloud");
    await expectText(page, "account-badge", "Not Signed In");
    await expectText(page, "devices-need-login", "Sign in");
    assert.equal(home.savedSettings().cloud_api_token ?? "", "");
    assert.deepEqual(problems, []);
  });
}

async function emailSignInMeetsTheAlreadyBoundClock() {
  await cloudRun(async (page, { hub, problems }) => {
    // Another account already holds this clock. The bind reads the clock the hub has detected:
    // before the page shows it, the hub has none to bind.
    await expectText(page, "detected-mac", /aa:bb:cc:dd:ee:01/i);
    assert.equal((await call(hub, "cloud_login_demo", {})).status, 200);
    assert.equal((await call(hub, "cloud_bind_connected_clock", { nickname: null, avatarId: null })).status, 200);
    assert.equal((await call(hub, "cloud_logout", {})).status, 200);
    await page.reload();
    await page.getByTestId("nav-cloud").click();
    await expectText(page, "account-badge", "Not Signed In");

    await page.getByTestId("email-submit").click();
    await toast(page, "Please enter email and password");
    await page.getByTestId("cloud-email").fill("  user@kalvory.test ");
    await page.getByTestId("cloud-password").fill("wrong-password");
    await page.getByTestId("cloud-password").press("Enter");
    await toast(page, /^Action failed: /);
    assert.equal(await page.getByTestId("cloud-password").inputValue(), "");
    await page.getByTestId("cloud-password").fill("password123");
    await page.getByTestId("email-submit").click();
    await toast(page, "Signed in successfully!");
    await expectText(page, "account-badge", "Signed In · Test User");

    await expectText(page, "detected-mac", /aa:bb:cc:dd:ee:01/i);
    await page.getByTestId("bind-clock").click();
    await toast(page, "Device Already Bound (409 DEVICE_ALREADY_BOUND)");
    await expectText(page, "already-bound", "⚠️ Device Already Bound (409 DEVICE_ALREADY_BOUND)");
    await expectText(page, "already-bound", "To prevent device hijacking");
    await shoot(page, "cloud-already-bound");
    // The warning stays until the next attempt or sign-out.
    await page.getByTestId("logout").click();
    await toast(page, "Signed out of Kalvory Cloud");
    assert.equal(await page.getByTestId("already-bound").count(), 0);
    assert.deepEqual(problems, []);
  });
}

async function codeSignIn() {
  await cloudRun(async (page, { cloud, problems }) => {
    await signOutOfTheDemo(page);
    await page.getByTestId("tab-otp").click();
    await page.getByTestId("cloud-email").fill("");
    await page.getByTestId("send-otp").click();
    await toast(page, "Please enter your email address first");
    await page.getByTestId("cloud-email").fill("newcomer@kalvory.test");
    await page.getByTestId("send-otp").click();
    await toast(page, "Verification code sent to newcomer@kalvory.test");
    await shoot(page, "cloud-code-tab");
    const code = await eventually(() => cloud.log.match(/mail to newcomer@kalvory\.test: your code is (\S+)/)?.[1], "the mailed code");
    await page.getByTestId("verify-otp").click();
    await toast(page, "Please enter your email and 6-digit code");
    await page.getByTestId("cloud-otp").fill(` ${code} `);
    await page.getByTestId("verify-otp").click();
    await toast(page, "Email OTP sign-in succeeded!");
    await expectText(page, "account-badge", "Signed In · newcomer@kalvory.test");
    await expectText(page, "bind-guide", "Clock detected — ready to bind");
    await shoot(page, "cloud-new-account");
    assert.deepEqual(problems, []);
  }, { width: 960, height: 640 });
}

async function browserSignIn() {
  await cloudRun(async (page, { cloud, home, problems }) => {
    await signOutOfTheDemo(page);
    await page.getByTestId("browser-login").click();
    await toast(page, "Browser sign-in succeeded! Kalvory Cloud connected.", 30000);
    await expectText(page, "account-badge", "Signed In · Browser User");
    await expectText(page, "wallet", "browser@kalvory.test");
    assert.equal(home.savedSettings().cloud_user_email, "browser@kalvory.test");
    assert.match(cloud.log, /GET \/console/);
    // The developer section shows the fake's address; the presets name their hosts.
    await page.getByTestId("cloud-developer").locator("summary").click();
    assert.equal(await page.getByTestId("cloud-base-url").inputValue(), cloud.url);
    assert.equal(await page.getByTestId("preset-staging").textContent(), "api-staging.kalvory.com");
    assert.equal(await page.getByTestId("preset-production").textContent(), "api.kalvory.com");
    assert.equal(await page.getByTestId("preset-production").getAttribute("aria-pressed"), "false");
    await shoot(page, "cloud-browser");
    assert.deepEqual(problems, []);
  });
}

// The shell's speech catalogue from the cloud feeds a bound device's voice choice: the cloud's own
// voices (flat, nested under a provider, by locale) come first, the built-in ones after them.
async function providerVoicesComeFirst() {
  await cloudRun(async (page, { problems }) => {
    await expectText(page, "account-badge", "Signed In · Demo", 20000);
    await expectText(page, "detected-mac", /aa:bb:cc:dd:ee:01/i);
    await page.getByTestId("bind-clock").click();
    await toast(page, /^Clock bound!/);
    const card = page.locator('[data-testid^="device-dev-"]');
    await card.first().waitFor({ timeout: 20000 });
    await card.first().locator("summary").click();
    const voices = card.first().getByTestId("profile-voice");
    const ids = await eventually(async () => {
      const values = await voices.locator("option").evaluateAll((options) => options.map((o) => o.value));
      return values.includes("cloud-aria-en") ? values : null;
    }, "the cloud's voices in the choice");
    assert.deepEqual(ids.slice(0, 4), ["auto", "cloud-aria-en", "cloud-meiling-tw", "fish-bright-en"]);
    const firstBuiltIn = ids.indexOf("zh-TW-HsiaoChenNeural");
    assert.ok(firstBuiltIn > 3 && ids.includes("en-US-GuyNeural"), `built-in voices follow: ${ids.join(", ")}`);
    assert.equal(new Set(ids).size, ids.length, "each voice once");
    assert.match((await voices.locator('option[value="cloud-meiling-tw"]').textContent()) ?? "", /Meiling/);
    assert.deepEqual(problems, []);
  });
}

process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
await runTests([
  ["demo sign-in, binding with the bonus, a profile save, a voucher and sign-out", demoBindProfileVoucherAndSignOut],
  ["e-mail sign-in meets a clock bound to another account", emailSignInMeetsTheAlreadyBoundClock],
  ["e-mail code sign-in", codeSignIn],
  ["browser sign-in through the console redirect", browserSignIn],
  ["the cloud's speech catalogue puts its voices before the built-in ones", providerVoicesComeFirst],
]);
