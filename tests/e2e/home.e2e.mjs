// End to end in Debian's Chromium through the loopback bridge: the home view with the simulated
// clock in its scripted states (pet, greeting, mirror clicks, a session awaiting permission,
// Wi-Fi over USB), and on a clock's port the hub may not open.
//   node home.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY
import assert from "node:assert/strict";
import {
  call,
  eventually,
  expectText,
  runTests,
  withBrowser,
  withHub as hubIn,
  withHubRefusedThePort,
  withSim as simIn,
} from "./harness.mjs";

const [hubBinary, clockSimBinary] = process.argv.slice(2);
const withHub = (settings, fn) => hubIn(hubBinary, settings, fn);
const withSim = (args, fn) => simIn(clockSimBinary, args, fn);

async function petToastsTheLinkAndLaterCommandsToastTheirError() {
  await withSim(["--quiet"], async (sim) => {
    await withHub({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "http" }, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await expectText(page, "connection", "Wi-Fi Ready");
        await page.getByTestId("pet").click();
        await expectText(page, "toast", /is beaming with joy! \(HTTP\)$/);
        // A command of a later update answers "not found"; the toast says so, nothing is faked.
        const answer = await call(hub, "play_clock_chime", { chime: "done" });
        if (answer.status === 404) {
          await page.getByRole("button", { name: "Play Chime" }).click();
          await expectText(page, "toast", "Failed playing greeting chime: command play_clock_chime not found");
        }
        assert.deepEqual(problems, []);
      });
    });
  });
}

// Clicks on the mirrored screen at screen pixel (x, y).
async function clickScreen(page, x, y) {
  const box = await page.getByTestId("mirror").boundingBox();
  await page.mouse.click(box.x + (x / 320) * box.width, box.y + (y / 240) * box.height);
}

async function mirrorClicksDriveTheClock() {
  await withSim(["--scenario", "settings-menu"], async (sim) => {
    await withHub({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "auto" }, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await expectText(page, "connection", "USB + Wi-Fi");
        await eventually(async () => (await call(hub, "get_device_state", {})).body.ui_state === "SETTINGS_MENU", "the menu");
        // Wait until the page knows the menu is open too: its side button then closes it.
        await eventually(
          () => page.evaluate(() => document.querySelector(".side-btn.right") !== null),
          "the virtual clock",
        );
        await eventually(async () => {
          await page.getByTestId("refresh").click();
          return (await call(hub, "get_device_state", {})).body.ui_state === "SETTINGS_MENU";
        }, "a refreshed snapshot");
        // The middle selects the cursor's row, the first: the clock's speaker mute, which the
        // hub's snapshot then reports.
        await clickScreen(page, 160, 150);
        await expectText(page, "toast", "SIM_MENU_SELECT");
        await eventually(async () => (await call(hub, "refresh_now", {})).body.muted === true, "the clock muted from its menu");
        await clickScreen(page, 250, 230);
        await expectText(page, "toast", "SIM_CLOSE_SETTINGS");
        await eventually(() => sim.log.includes("SIM_CLOSE_SETTINGS"), "the clock received the close");
        await eventually(async () => (await call(hub, "refresh_now", {})).body.ui_state === "HOME", "the menu closed");
        assert.deepEqual(problems, []);
      });
    });
  });
}

async function sessionAwaitingPermissionIsApproved() {
  await withSim(["--quiet", "--scenario", "confirm"], async (sim) => {
    await withHub({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "auto" }, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await expectText(page, "slot-row", "Awaiting Approval", 20000);
        await expectText(page, "slot-row", "kalvory-hub");
        await page.getByTestId("slot-allow").click();
        await page.getByTestId("slot-allow").waitFor({ state: "detached", timeout: 20000 });
        assert.deepEqual(problems, []);
      });
    });
  });
}

async function longNetworkNameFailsWithoutACommand() {
  await withSim(["--scenario", "parley-usb"], async (sim) => {
    await withHub({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "usb" }, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await expectText(page, "wifi-panel", "Connect your clock to Wi-Fi", 20000);
        await page.getByTestId("wifi-open").click();
        // maxlength counts UTF-16 units: eleven three-byte characters fit the field, not the 32 bytes.
        await page.getByTestId("wifi-ssid").fill("网".repeat(11));
        const before = sim.log.length;
        await page.getByTestId("wifi-save").click();
        await expectText(page, "wifi-status", "Wi-Fi settings could not be sent");
        assert.doesNotMatch(sim.log.slice(before), /wifi/i, "no provisioning frame reached the clock");
        assert.deepEqual(problems, []);
      });
    });
  });
}

// A clock on USB reports whether it is bound to a cloud account (the simulated one is not): home
// then offers to bind it, instead of checking for good.
async function aClockOnUsbReportsItsBinding() {
  await withSim(["--quiet"], async (sim) => {
    await withHub({ clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "usb" }, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await expectText(page, "connection", "USB Direct", 20000);
        await expectText(page, "bind-row", "Bind account");
        assert.equal((await call(hub, "get_device_state", {})).body.device_paired, false);
        assert.deepEqual(problems, []);
      });
    });
  });
}

// A volume answer that names no link (a result without "via") shows no empty brackets.
async function volumeToastWithoutALink() {
  await withHub({}, async (hub) => {
    await withBrowser(async (page, problems) => {
      await page.route("**/ipc/set_clock_audio", (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, via: null, detail: "" }) }),
      );
      await page.goto(hub.url);
      await expectText(page, "connection", "Waiting");
      const slider = page.getByRole("slider", { name: "Volume" });
      await slider.focus();
      await slider.press("ArrowLeft");
      await expectText(page, "toast", /^Volume synced \d+%$/);
      assert.deepEqual(problems, []);
    });
  });
}

// The clock's port is there but the hub's account may not open it (a user outside "dialout"):
// home says why the clock is not connected, in view at the window's default size, with the port
// and both ways to access, and lets it go once access is given and the clock answers.
async function aPortTheHubMayNotOpenIsExplained() {
  await withSim(["--quiet"], async (sim) => {
    await withHubRefusedThePort(hubBinary, sim, {}, async (hub, home, giveAccess) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await expectText(page, "usb-access", sim.port);
        await expectText(page, "connection", "Waiting");
        const notice = page.getByTestId("usb-access");
        const text = await notice.innerText();
        const parts = [
          "The clock's USB port needs access",
          `This account may not open ${sim.port}`,
          "Join the dialout group, then log out and in again",
          'sudo usermod -aG dialout "$USER"',
          "scripts/install-udev-rule",
        ];
        assert.deepEqual(parts.filter((part) => !text.includes(part)), [], `the notice reads: ${text}`);
        const box = await notice.boundingBox();
        assert.ok(box.y >= 0 && box.y + box.height <= 840, `the notice in view without scrolling: ${JSON.stringify(box)}`);
        // The hub's own reason is left as it was.
        const snapshot = (await call(hub, "get_device_state", {})).body;
        assert.equal(snapshot.last_error, `Permission denied opening ${sim.port}: the clock's USB port needs access (see the README's "USB access")`);

        giveAccess();
        await expectText(page, "connection", "USB Direct", 20000);
        await notice.waitFor({ state: "detached", timeout: 15000 });
        assert.deepEqual(problems, []);
      });
    });
  });
}

await runTests([
  ["a clock's port the hub may not open is explained with the ways to access", aPortTheHubMayNotOpenIsExplained],
  ["a volume answer without a link shows no empty brackets", volumeToastWithoutALink],
  ["pet toasts the link; a later command toasts its error", petToastsTheLinkAndLaterCommandsToastTheirError],
  ["clicks on the mirrored settings menu reach the clock", mirrorClicksDriveTheClock],
  ["a session awaiting permission is approved from its slot", sessionAwaitingPermissionIsApproved],
  ["a 33-byte network name fails without a command", longNetworkNameFailsWithoutACommand],
  ["a clock on USB reports its binding, and home offers to bind it", aClockOnUsbReportsItsBinding],
]);
