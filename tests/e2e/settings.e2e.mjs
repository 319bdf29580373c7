// End to end in Debian's Chromium through the loopback bridge: the settings view offers the newer
// firmware of the fixture catalogue, installs it after confirmation, shows the clock's download
// progress and ends on the new slot and version; its Wi-Fi card saves the network and syncs the
// time; an edition card pulls a hand-typed image and the slot switcher swaps back; the port list
// marks a port the hub may not open and says how to give access.
//   node settings.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY [SCREENSHOT_DIR]
import assert from "node:assert/strict";
import { join } from "node:path";
import { call, eventually, expectText, runTests, usbCommands, withBrowser, withHub, withHubRefusedThePort, withSim } from "./harness.mjs";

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

// Runs `fn` with the time zone of the programs it starts set to `zone`.
async function withZone(zone, fn) {
  const saved = process.env.TZ;
  process.env.TZ = zone;
  try {
    return await fn();
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
}

// The Wi-Fi card over USB: what the fields hold reaches the clock as one "set_config", and the
// time sync sends the desktop's clock; each answers with its toast, and the clock's new network
// comes back into the form.
async function wifiSaveAndTimeSyncFromTheCard() {
  await withSim(clockSimBinary, [], async (sim) => {
    const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "usb" };
    // A zone away from UTC, written out so that no zone database is needed: the offset the hub
    // sends must be its own.
    await withZone("KHT-5:30", () => withHub(hubBinary, settings, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await page.getByTestId("nav-settings").click();
        const card = page.getByTestId("wifi-card");
        const ssid = page.getByTestId("settings-wifi-ssid");
        // The form starts from the network the clock reports.
        await eventually(async () => (await ssid.inputValue()) === "sim-desk", "the clock's network in the form", 20000);

        await page.getByTestId("developer").locator("summary").click();
        await page.getByLabel("Firmware Update Server").fill(" http://127.0.0.1:9/ota ");
        await ssid.fill(" Studio 5G ");
        await card.locator('input[type="password"]').fill(" pass word 8 ");
        await card.getByRole("button", { name: "Save Only" }).click();
        await expectText(page, "toast", "Wi-Fi config saved (USB)");
        // The simulator's log comes through a pipe of its own: wait for the command to show there.
        const saved = await eventually(() => usbCommands(sim.log).find((c) => c.action === "set_config" && "wifi_ssid" in c), "the Wi-Fi command");
        assert.deepEqual(saved, { action: "set_config", ota_base_url: "http://127.0.0.1:9/ota", reboot: false, wifi_pass: " pass word 8 ", wifi_ssid: "Studio 5G" });

        // The hub's own sync on connecting sends the time too: the one wanted is the first after the click.
        const before = usbCommands(sim.log).filter((c) => c.action === "set_persona").length;
        const asked = Math.floor(Date.now() / 1000);
        await card.getByRole("button", { name: "🕒 Sync Time" }).click();
        await expectText(page, "toast", "Clock time & language synced to host (USB)");
        const sent = await eventually(
          () => usbCommands(sim.log).filter((c) => c.action === "set_persona").find((c, i) => i >= before && c.unix_ts >= asked - 1),
          "the time on the clock",
        );
        assert.ok(sent.unix_ts <= Math.floor(Date.now() / 1000) + 1, `unix_ts ${sent.unix_ts} after ${asked}`);
        assert.equal(sent.tz_offset_min, 330, "the hub's own zone, five and a half hours east");

        // Coming back to the view seeds the form afresh from the clock, which now reports the new
        // network once the hub has read its state again (the view may open before that).
        await eventually(async () => {
          await page.getByTestId("nav-home").click();
          await page.getByTestId("nav-settings").click();
          return (await page.getByTestId("settings-wifi-ssid").inputValue()) === "Studio 5G";
        }, "the new network in the form", 30000);
        assert.deepEqual(problems, []);
      });
    }));
  });
}

// The edition cards pull whatever image address the developer field holds, and the slot switcher
// goes back to the build the clock ran before; the page follows the clock through both.
async function editionSwitchWithACustomImageAndTheSlotSwap() {
  await withSim(clockSimBinary, ["--firmware-catalog", "--ota-step-ms", "200"], async (sim) => {
    const origin = await eventually(() => sim.out.match(/^firmware_catalog: (http:\/\/127\.0\.0\.1:\d+)$/m)?.[1], "the catalogue");
    const image = `${origin}/firmware/rastovel-nightly.bin`;
    const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "auto" };
    const args = ["--headless", "--ui-port", "0", "--firmware-catalog", origin];
    await withHub(hubBinary, settings, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await page.getByTestId("nav-settings").click();
        await page.getByTestId("developer").locator("summary").click();
        await expectText(page, "developer", "via: usb+http", 20000);
        await expectText(page, "developer", "slot: ota_0 · other: task-lamp 2.4.0");
        await page.getByLabel("Custom Firmware Image URL").fill(`  ${image}  `);

        await page.getByTestId("advanced").locator("summary").click();
        await page.getByTestId("edition-rastovel-board").getByRole("button", { name: "Install / Switch" }).click();
        await expectText(page, "toast", "Started OTA update to rastovel-board (USB)");
        const pull = await eventually(() => usbCommands(sim.log).find((c) => c.action === "ota_pull"), "the pull on the clock");
        assert.deepEqual(pull, { action: "ota_pull", url: image, variant: "rastovel-board" });
        await expectText(page, "current-mode", "rastovel-board v1.3.0", 40000);
        await expectText(page, "edition-rastovel-board", "Running");
        await expectText(page, "developer", "slot: ota_1 · other: task-lamp 2.4.1");

        await page.getByTestId("swap-slot").click();
        await expectText(page, "toast", "Swapping OTA partition... (USB)");
        const swap = await eventually(() => usbCommands(sim.log).find((c) => c.action === "ota_swap"), "the swap on the clock");
        assert.deepEqual(swap, { action: "ota_swap" });
        assert.equal(usbCommands(sim.log).filter((c) => c.action === "ota_pull").length, 1, "one pull in all");
        await expectText(page, "current-mode", "task-lamp v2.4.1", 40000);
        await expectText(page, "edition-task-lamp", "Running");
        await expectText(page, "developer", "slot: ota_0 · other: rastovel-board 1.3.0");
        assert.deepEqual(problems, []);
      });
    }, hubBinary, args);
  });
}

// The clock's port is there but the hub's account may not open it: the closed developer fold says
// so, the port list marks that port, and the notice under it names the port and both ways to
// access, until access is given.
async function thePortListMarksAPortTheHubMayNotOpen() {
  await withSim(clockSimBinary, ["--quiet"], async (sim) => {
    await withHubRefusedThePort(hubBinary, sim, {}, async (hub, home, giveAccess) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await page.getByTestId("nav-settings").click();
        const developer = page.getByTestId("developer");
        await expectText(page, "usb-access-badge", "USB port needs access");
        assert.equal(await developer.evaluate((fold) => fold.open), false, "the fold is still closed");
        await developer.locator("summary").click();
        const portList = developer
          .locator("label.field")
          .filter({ has: page.locator("span.label", { hasText: /^USB Port$/ }) })
          .locator("select");
        assert.equal(await portList.inputValue(), sim.port);
        assert.equal((await portList.locator("option:checked").innerText()).trim(), `${sim.port} · no access`);
        const notice = developer.getByTestId("usb-access");
        const text = await notice.innerText();
        for (const part of [`This account may not open ${sim.port}`, 'sudo usermod -aG dialout "$USER"', "scripts/install-udev-rule"]) {
          assert.ok(text.includes(part), `"${part}" in the notice: ${text}`);
        }
        if (screenshotDir) {
          for (const theme of ["light", "dark"]) {
            await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
            await developer.scrollIntoViewIfNeeded();
            await page.screenshot({ path: join(screenshotDir, `settings-usb-access-${theme}.png`) });
          }
        }

        giveAccess();
        await expectText(page, "developer", "via: usb", 20000);
        await notice.waitFor({ state: "detached", timeout: 15000 });
        await page.getByTestId("usb-access-badge").waitFor({ state: "detached" });
        assert.equal((await portList.locator("option:checked").innerText()).trim(), sim.port);
        assert.deepEqual(problems, []);
      });
    });
  });
}

// The catalogue follows the edition the simulator runs: a parley clock on USB is offered its own
// next build, installs it and comes back as that edition.
async function catalogueOffersTheRunningEditionsNextBuild() {
  await withSim(clockSimBinary, ["--quiet", "--scenario", "parley-usb", "--firmware-catalog", "--ota-step-ms", "50"], async (sim) => {
    const origin = await eventually(() => sim.out.match(/^firmware_catalog: (http:\/\/127\.0\.0\.1:\d+)$/m)?.[1], "the catalogue");
    const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "usb" };
    const args = ["--headless", "--ui-port", "0", "--firmware-catalog", origin];
    await withHub(hubBinary, settings, async (hub) => {
      await eventually(async () => (await call(hub, "refresh_now", {})).body.connected === true, "the clock on USB", 20000);
      const offer = (await call(hub, "check_firmware_update", {})).body;
      assert.deepEqual([offer?.variant, offer?.current_version, offer?.version], ["parley-clock", "1.0.2", "1.1.0"]);
      const started = await call(hub, "install_firmware_update", { variant: "parley-clock", currentVersion: "1.0.2", version: "1.1.0" });
      assert.equal(started.status, 200, JSON.stringify(started.body));
      await eventually(async () => {
        const s = (await call(hub, "refresh_now", {})).body;
        return s.fw_variant === "parley-clock" && s.fw_version === "1.1.0";
      }, "the clock on its new build", 30000);
    }, hubBinary, args);
  });
}

await runTests([
  ["the port list marks a port the hub may not open and says how to give access", thePortListMarksAPortTheHubMayNotOpen],
  ["the catalogue offers the running edition's next build", catalogueOffersTheRunningEditionsNextBuild],
  ["an offered firmware update installs after confirmation into the other slot", offeredUpdateInstallsIntoTheOtherSlot],
  ["power-off asks first; no sends nothing", powerOffAsksFirstAndNoSendsNothing],
  ["the Wi-Fi card saves the network and syncs the time over USB", wifiSaveAndTimeSyncFromTheCard],
  ["an edition switch pulls the custom image, and the slot swap goes back", editionSwitchWithACustomImageAndTheSlotSwap],
]);
