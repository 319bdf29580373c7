// End to end in Debian's Chromium through the loopback bridge: the settings view offers the newer
// firmware of the fixture catalogue, installs it after confirmation, shows the clock's download
// progress and ends on the new slot and version.
//   node settings.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY [SCREENSHOT_DIR]
import assert from "node:assert/strict";
import { join } from "node:path";
import { eventually, expectText, runTests, withBrowser, withHub, withSim } from "./harness.mjs";

const [hubBinary, clockSimBinary, screenshotDir] = process.argv.slice(2);

async function offeredUpdateInstallsIntoTheOtherSlot() {
  // Slow progress reports, so the page's 1.5 s state ticks see the download under way.
  await withSim(clockSimBinary, ["--quiet", "--firmware-catalog", "--ota-step-ms", "2500"], async (sim) => {
    const origin = await eventually(() => sim.out.match(/^firmware_catalog: (http:\/\/127\.0\.0\.1:\d+)$/m)?.[1], "the catalogue");
    const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "http" };
    const args = ["--headless", "--ui-port", "0", "--firmware-catalog", origin];
    await withHub(hubBinary, settings, async (hub) => {
      await withBrowser(async (page, problems) => {
        const dialogs = [];
        page.on("dialog", (dialog) => {
          dialogs.push(dialog.message());
          void dialog.accept();
        });
        await page.goto(hub.url);
        await page.getByTestId("nav-settings").click();
        await expectText(page, "firmware-offer", "task-lamp · 2.4.1 → 2.5.0", 20000);
        if (screenshotDir) {
          for (const theme of ["light", "dark"]) {
            await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
            await page.screenshot({ path: join(screenshotDir, `settings-${theme}.png`), fullPage: true });
          }
        }

        // The clock still runs ota_0 with a valid other slot.
        await page.getByTestId("developer").locator("summary").click();
        await expectText(page, "developer", "slot: ota_0 · other: task-lamp 2.4.0");

        await page.getByTestId("offer-install").click();
        assert.deepEqual(dialogs, [
          "Update the connected device to firmware 2.5.0? Keep the device powered and connected. It will restart when the update completes.",
        ]);
        await expectText(page, "toast", "Started OTA update to 2.5.0 (HTTP)");

        await page.getByTestId("advanced").locator("summary").click();
        await expectText(page, "ota-progress", /Updating: ota_1 \d+%/, 20000);
        await expectText(page, "offer-progress", /Updating · \d+%/);
        assert.equal(await page.getByTestId("offer-install").isDisabled(), true, "no second install while one runs");

        await expectText(page, "current-mode", "task-lamp v2.5.0", 40000);
        await expectText(page, "developer", "slot: ota_1 · other: task-lamp 2.4.1");
        await expectText(page, "edition-task-lamp", "Running");
        // Nothing newer than what now runs: the offer is gone.
        await eventually(async () => (await page.getByTestId("firmware-offer").count()) === 0, "the offer to go");
        await eventually(() => page.getByTestId("ota-progress").count().then((n) => n === 0), "the progress card to go");
        if (screenshotDir) {
          for (const [name, part] of [["slots", "slot-switcher"], ["developer", "developer"]]) {
            await page.getByTestId(part).scrollIntoViewIfNeeded();
            await page.screenshot({ path: join(screenshotDir, `settings-${name}.png`) });
          }
        }
        assert.deepEqual(problems, []);
      });
    }, hubBinary, args);
  });
}

async function powerOffAsksFirstAndNoSendsNothing() {
  await withSim(clockSimBinary, [], async (sim) => {
    const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "http" };
    await withHub(hubBinary, settings, async (hub) => {
      await withBrowser(async (page, problems) => {
        const dialogs = [];
        page.on("dialog", (dialog) => {
          dialogs.push(dialog.message());
          void dialog.dismiss();
        });
        await page.goto(hub.url);
        await page.getByTestId("nav-settings").click();
        await page.getByTestId("developer").locator("summary").click();
        await expectText(page, "developer", "via: http", 20000);
        const before = sim.log.length;
        await page.getByTestId("power-poweroff").click();
        assert.equal(dialogs.length, 1);
        assert.match(dialogs[0], /^Completely power off the clock\?/);
        // Then a reboot, which asks nothing, shows the command went through the same link.
        await page.getByTestId("power-reboot").click();
        await expectText(page, "toast", /^HTTP: /);
        assert.equal(dialogs.length, 1, "a reboot asks nothing");
        assert.doesNotMatch(sim.log.slice(before), /poweroff/i, "the refused power-off sent nothing");
        assert.deepEqual(problems, []);
      });
    });
  });
}

await runTests([
  ["an offered firmware update installs after confirmation into the other slot", offeredUpdateInstallsIntoTheOtherSlot],
  ["power-off asks first; no sends nothing", powerOffAsksFirstAndNoSendsNothing],
]);
