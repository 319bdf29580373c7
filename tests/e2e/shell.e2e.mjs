// End to end in Debian's Chromium through the loopback bridge: the shell's frame, theme,
// languages, device switcher, onboarding and the order of start-up answers and saves.
//   node shell.e2e.mjs HUB_BINARY HARNESS_BINARY CLOCK_SIM_BINARY
import assert from "node:assert/strict";
import { call, eventually, expectText, runTests, withBrowser, withHub as hubIn } from "./harness.mjs";

const [hubBinary, harnessBinary] = process.argv.slice(2);
const withHub = (settings, fn, ...rest) => hubIn(hubBinary, settings, fn, ...rest);

const htmlLang = (page) => page.evaluate(() => document.documentElement.lang);

async function darkFirstPaintWithoutTheBundle() {
  await withHub({}, async (hub) => {
    await withBrowser(async (page) => {
      // No script of the bundle runs: only the small theme file in <head> may set the colours.
      await page.route(/\/assets\/.*\.js$/, (route) => route.abort());
      for (const [stored, mode, background] of [
        [null, "light", "rgb(245, 245, 247)"],
        ["dark", "dark", "rgb(9, 10, 12)"],
        ["sepia", "light", "rgb(245, 245, 247)"],
      ]) {
        await page.goto(hub.url);
        await page.evaluate((v) => (v === null ? localStorage.clear() : localStorage.setItem("kalvory_theme_mode", v)), stored);
        await page.reload();
        const shown = await page.evaluate(() => [
          document.documentElement.getAttribute("data-klv-mode"),
          getComputedStyle(document.body).backgroundColor,
          document.getElementById("root").childElementCount,
        ]);
        assert.deepEqual(shown, [mode, background, 0], `stored ${stored}`);
      }
    });
  });
}

async function languageSelectSavesLanguageAndSpeechLocale() {
  await withHub({ language: "en", asr_locale: "en-US" }, async (hub, home) => {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await expectText(page, "nav", "My Companion");
      await page.getByTestId("language-select").selectOption("zh-TW");
      await eventually(() => home.savedSettings().language === "zh-TW", "the saved language");
      assert.equal(home.savedSettings().asr_locale, "zh-TW");
      assert.equal(await htmlLang(page), "zh-TW");
      await expectText(page, "nav", "我的夥伴");

      // The user's own speech locale stays.
      const current = (await call(hub, "get_settings", {})).body;
      assert.equal((await call(hub, "save_desktop_settings", { settings: { ...current, asr_locale: "ja-JP" } })).status, 200);
      await eventually(async () => (await call(hub, "get_settings", {})).body.asr_locale === "ja-JP", "ja-JP saved");
      await page.getByTestId("language-select").selectOption("zh-CN");
      await eventually(() => home.savedSettings().language === "zh-CN", "zh-CN saved");
      assert.equal(home.savedSettings().asr_locale, "ja-JP");
      assert.deepEqual(problems, []);
    });
  });
}

async function settingsEventSwitchesTextsAndDocumentLanguage() {
  await withHub({}, async (hub) => {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await expectText(page, "nav", "My Companion");
      assert.equal(await htmlLang(page), "en");
      // The page listens on the events door once it has drawn; a save from elsewhere reaches it.
      const current = (await call(hub, "get_settings", {})).body;
      await eventually(async () => {
        await call(hub, "save_desktop_settings", { settings: { ...current, language: "zh-CN" } });
        return (await page.getByTestId("nav").textContent()).includes("我的伙伴");
      }, "the Simplified Chinese texts");
      assert.equal(await htmlLang(page), "zh-CN");
      assert.equal(await page.getByTestId("language-select").inputValue(), "zh-CN");
      assert.deepEqual(problems, []);
    });
  });
}

async function connectionTexts() {
  await withHub({}, async (hub) => {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await expectText(page, "connection", "Waiting");
      for (const [state, text] of [
        [{ connected: true, via: "usb" }, "USB Direct"],
        [{ connected: true, via: "http" }, "Wi-Fi Ready"],
        [{ connected: true, via: "usb+http" }, "USB + Wi-Fi"],
        [{ connected: false, via: "none" }, "Waiting"],
      ]) {
        await eventually(async () => {
          hub.child.stdin.write(`emit glint://state ${JSON.stringify(state)}\n`);
          return (await page.getByTestId("connection").textContent()) === text;
        }, text);
      }
      assert.deepEqual(problems, []);
    });
  }, harnessBinary, []);
}

async function switcherHidesTheWorkshop() {
  await withHub({}, async (hub, home) => {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      await page.getByTestId("nav-workshop").click();
      await expectText(page, "view-title", "Firmware Workshop");
      await page.getByTestId("device-switcher").selectOption("sku:desk-sentry-bot");
      await expectText(page, "view-title", "My Companion");
      assert.equal(await page.getByTestId("nav-workshop").count(), 0);
      await eventually(() => home.savedSettings().active_device_sku === "desk-sentry-bot", "the saved model");
      assert.equal(home.savedSettings().active_cloud_device_id, "");
      // The radar bot's card replaces the virtual clock.
      assert.equal(await page.getByTestId("mirror").count(), 0);
      await expectText(page, "home-view", "Desk Sentry Bot");
      assert.deepEqual(problems, []);
    });
  });
}

async function onboardingThenKeepLocal() {
  const seeded = { cloud_api_token: "seeded-token", active_device_sku: "rz-52", cloud_onboarding_prompted: false };
  await withHub(seeded, async (hub, home) => {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      const dialog = page.getByRole("dialog", { name: "Bind Your Clock to Claim +500 Credits & Unlock Cloud Voices" });
      await dialog.waitFor({ timeout: 15000 });
      await page.getByTestId("onboard-local").click();
      await dialog.waitFor({ state: "detached", timeout: 15000 });
      await expectText(page, "toast", "switch anytime");
      await eventually(() => home.savedSettings().cloud_onboarding_prompted === true, "the prompted flag");
      const saved = home.savedSettings();
      assert.equal(saved.cloud_api_token, "seeded-token", "the user's token survives");
      assert.equal(saved.active_device_sku, "rz-52");
      assert.equal(saved.tts_mode, "macos", "keep local leaves speech alone");
      await page.reload();
      await expectText(page, "nav", "My Companion");
      assert.equal(await page.getByRole("dialog").count(), 0, "the dialog never opens again");
      assert.deepEqual(problems, []);
    });
  });
}

async function noSaveBeforeTheSettingsArrived() {
  await withHub({ language: "en", cloud_api_token: "kept-token" }, async (hub, home) => {
    await withBrowser(async (page) => {
      // The settings never arrive: the page keeps its defaults and must not write them back.
      await page.route("**/ipc/get_settings", (route) => route.abort());
      await page.goto(hub.url);
      await expectText(page, "nav", "My Companion");
      await page.getByTestId("language-select").selectOption("zh-CN");
      await expectText(page, "toast", "尚未从后台读取设置");
      const saved = home.savedSettings();
      assert.equal(saved.cloud_api_token, "kept-token");
      assert.equal(saved.language, "en");
    });
  });
}

async function lateStartupAnswerDoesNotUndoAnEvent() {
  await withHub({ language: "en" }, async (hub) => {
    await withBrowser(async (page, problems) => {
      let release;
      const gate = new Promise((r) => (release = r));
      let held = false;
      await page.route("**/ipc/get_settings", async (route) => {
        const response = await route.fetch();
        held = true;
        await gate;
        await route.fulfill({ response });
      });
      await page.goto(hub.url);
      await eventually(() => held, "the held start-up answer");
      // A newer value arrives as an event while the old answer (language "en") is still out.
      const current = (await call(hub, "get_settings", {})).body;
      await eventually(async () => {
        await call(hub, "save_desktop_settings", { settings: { ...current, language: "zh-CN" } });
        return (await page.getByTestId("nav").textContent()).includes("我的伙伴");
      }, "the event's language");
      // The page asks for the cloud account right after it has handled the settings answer.
      const handled = page.waitForRequest("**/ipc/cloud_refresh_account");
      release();
      await handled;
      assert.equal(await page.getByTestId("language-select").inputValue(), "zh-CN");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
      assert.deepEqual(problems, []);
    });
  });
}

await runTests([
  ["the first paint is dark from the stored theme without the bundle", darkFirstPaintWithoutTheBundle],
  ["the language select saves language and asr_locale", languageSelectSavesLanguageAndSpeechLocale],
  ["a settings event switches the texts and <html lang>", settingsEventSwitchesTextsAndDocumentLanguage],
  ["the connection texts follow glint://state", connectionTexts],
  ["the device switcher hides the workshop", switcherHidesTheWorkshop],
  ["onboarding opens for a seeded token on rz-52, then keep local", onboardingThenKeepLocal],
  ["no save before the settings arrived", noSaveBeforeTheSettingsArrived],
  ["a late start-up answer does not undo a newer event", lateStartupAnswerDoesNotUndoAnEvent],
]);
