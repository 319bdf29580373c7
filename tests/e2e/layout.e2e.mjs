// End to end in Debian's Chromium through the loopback bridge, with the simulated clock: every
// view at the smallest window (960×640) and at 1240×840, in the three interface languages and
// both themes, with every fold open, shows its navigation labels, the brand line, its buttons,
// badges, labels and select values (the speech panel's under each recognition engine) and the top
// bar whole and inside the window, never grows the page past the window, keeps the sidebar's items
// where they were whichever view is chosen, and (dark theme) keeps every text at 4.5:1 against
// what lies under it; the onboarding dialog keeps its main action in view and the keyboard inside
// it.
//   node layout.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY [LANGUAGES] [SCREENSHOT_DIR]
// LANGUAGES (comma-separated, "en" by default) are the interface languages of the pass over
// every view; the other checks run with English only, so that each run stays short. With
// SCREENSHOT_DIR every view of the pass is also saved as a picture there.
import assert from "node:assert/strict";
import { join } from "node:path";
import { contrastFaults, eventually, expectText, runTests, withBrowser, withHub, withSim } from "./harness.mjs";

const [hubBinary, clockSimBinary, languageList = "en", screenshotDir] = process.argv.slice(2);
const LANGUAGES = languageList.split(",");
const VIEWS = ["home", "characters", "configure", "workshop", "cloud", "settings"];
const SMALL = { width: 960, height: 640 };
const LARGE = { width: 1240, height: 840 };

// What is cut or outside the window on the page as shown, one line per fault.
function faultsOnPage() {
  const faults = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ""} "${el.textContent.trim().slice(0, 40)}"`;
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const cutAcross = (el) => el.scrollWidth > el.clientWidth + 1;
  for (const label of document.querySelectorAll("[data-testid=nav] .nav-item > :last-child")) {
    if (cutAcross(label) || label.getBoundingClientRect().right > label.closest("aside").getBoundingClientRect().right) {
      faults.push(`navigation label cut: ${name(label)}`);
    }
  }
  const brand = document.querySelector("[data-testid=brand-line]");
  if (!brand) faults.push("no brand line");
  else if (!brand.textContent.includes("v3.0.4") || brand.scrollHeight > brand.clientHeight + 1 || cutAcross(brand)) {
    faults.push(`brand line cut: ${name(brand)}`);
  }
  const bar = document.querySelector(".topbar");
  if (cutAcross(bar)) faults.push("the top bar overflows");
  const rows = new Set([...bar.querySelectorAll(":scope > * > *")].filter(shown).map((el) => {
    const box = el.getBoundingClientRect();
    return Math.round(box.top + box.height / 2) > bar.getBoundingClientRect().top + bar.clientHeight / 2 + 12 ? "below" : "row";
  }));
  if (rows.has("below")) faults.push("the top bar wraps to a second row");
  const view = document.querySelector("[data-testid=view]");
  if (cutAcross(view)) faults.push(`the view scrolls sideways by ${view.scrollWidth - view.clientWidth} px`);
  for (const button of document.querySelectorAll("button")) {
    if (!shown(button)) continue;
    const box = button.getBoundingClientRect();
    if (cutAcross(button)) faults.push(`button text cut: ${name(button)}`);
    if (box.left < -1 || box.right > innerWidth + 1) faults.push(`button outside the window: ${name(button)}`);
  }
  // Only the main scroll area scrolls: the page itself never outgrows the window, whatever is open
  // (a positioned element placed against the page would grow it and let the whole shell scroll).
  const page = document.scrollingElement;
  if (page.scrollHeight > innerHeight + 1) faults.push(`the page is ${page.scrollHeight - innerHeight} px taller than the window`);
  if (page.scrollWidth > innerWidth + 1) faults.push(`the page is ${page.scrollWidth - innerWidth} px wider than the window`);
  for (const el of document.body.querySelectorAll("*")) {
    if (!shown(el)) continue;
    const style = getComputedStyle(el);
    if (style.textOverflow === "ellipsis" && style.overflowX !== "visible" && !el.matches(".sr-only") && cutAcross(el)) faults.push(`text cut with an ellipsis: ${name(el)}`);
    const clamp = style.webkitLineClamp;
    if (clamp && clamp !== "none" && el.scrollHeight > el.clientHeight + 1) faults.push(`text cut after ${clamp} lines: ${name(el)}`);
  }
  return faults;
}

// Selects whose chosen option does not fit: a select never shows its cut in its own sizes, so a
// copy holding only the chosen option is laid out at its natural width (text, padding and arrow,
// in the select's own font) and compared.
function selectFaults() {
  const faults = [];
  for (const select of document.querySelectorAll("select")) {
    const option = select.options[select.selectedIndex];
    if (!option || select.getClientRects().length === 0) continue;
    const style = getComputedStyle(select);
    if (style.visibility === "hidden" || style.opacity === "0") continue;
    const probe = select.cloneNode(false);
    probe.removeAttribute("data-testid");
    probe.append(option.cloneNode(true));
    probe.style.cssText = "position: absolute; left: 0; top: 0; visibility: hidden; width: max-content; min-width: 0; max-width: none;";
    select.parentElement.append(probe);
    const needed = probe.getBoundingClientRect().width;
    probe.remove();
    const width = select.getBoundingClientRect().width;
    const label = select.getAttribute("aria-label") || select.labels[0]?.querySelector(".label")?.textContent || select.dataset.testid || "";
    if (width + 1 < needed) faults.push(`select value cut (${Math.round(width)} px of ${Math.round(needed)}): select "${label}" "${option.textContent.trim()}"`);
  }
  return faults;
}

// Where each navigation item sits in the sidebar (against the sidebar's content, so that its own
// scrolling does not count) and how tall it is.
function navigationBoxes() {
  const aside = document.querySelector("[data-testid=nav]").closest("aside");
  const origin = aside.getBoundingClientRect();
  return [...aside.querySelectorAll(".nav-item")].map((item) => {
    const box = item.getBoundingClientRect();
    const round = (v) => Math.round(v * 10) / 10;
    return { id: item.dataset.testid, top: round(box.top - origin.top + aside.scrollTop), left: round(box.left - origin.left), width: round(box.width), height: round(box.height) };
  });
}

// Opens every fold, and the folds that opening revealed, until none is left closed.
async function openEveryFold(page) {
  for (let round = 0; round < 5; round++) {
    const opened = await page.evaluate(() => {
      let count = 0;
      for (const fold of document.querySelectorAll("details:not([open])")) {
        fold.open = true;
        count++;
      }
      for (const head of document.querySelectorAll("button[aria-expanded=false]")) {
        head.click();
        count++;
      }
      return count;
    });
    if (opened === 0) return;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
}

async function everyViewFitsInEveryLanguage() {
  await withSim(clockSimBinary, ["--quiet"], async (sim) => {
    for (const language of LANGUAGES) {
      const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "auto", language };
      await withHub(hubBinary, settings, async (hub) => {
        await withBrowser(async (page, problems) => {
          await page.goto(hub.url);
          await eventually(async () => (await page.evaluate(() => document.documentElement.lang)) === language, "the language");
          await expectText(page, "connection", /USB|Wi-Fi/, 20000);
          for (const theme of ["light", "dark"]) {
            await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
            for (const viewport of [SMALL, LARGE]) {
              await page.setViewportSize(viewport);
              const faults = [];
              let sidebar = null;
              for (const view of VIEWS) {
                await showView(page, view);
                const boxes = await page.evaluate(navigationBoxes);
                sidebar ??= { view, boxes };
                faults.push(...sidebarMoves(view, boxes, sidebar));
                await openEveryFold(page);
                faults.push(...(await page.evaluate(faultsOnPage)).map((f) => `${view}: ${f}`));
                faults.push(...(await page.evaluate(selectFaults)).map((f) => `${view}: ${f}`));
                if (view === "characters") faults.push(...(await selectsOfEverySpeechEngine(page)));
                if (theme === "dark") faults.push(...(await page.evaluate(contrastFaults)).map((f) => `${view}: ${f}`));
                if (screenshotDir) await shoot(page, `${language}-${view}-${viewport.width}-${theme}`);
                if (view === "characters") faults.push(...(await charactersFaults(page)));
              }
              assert.deepEqual(faults, [], `${language} at ${viewport.width}×${viewport.height}, ${theme}`);
            }
          }
          assert.deepEqual(problems, []);
        }, SMALL);
      });
    }
  });
}

// The sidebar stays as it was when the first view was shown: choosing another view (its label
// drawn heavier) moves no navigation item and changes none's size.
function sidebarMoves(view, boxes, first) {
  const ids = (list) => list.map((box) => box.id).join(", ");
  if (ids(boxes) !== ids(first.boxes)) return [`${view}: the sidebar's items changed since ${first.view} was shown: ${ids(boxes)}`];
  const faults = [];
  for (const [i, box] of boxes.entries()) {
    const before = first.boxes[i];
    const moved = ["top", "left", "width", "height"].filter((key) => Math.abs(box[key] - before[key]) > 0.5);
    if (moved.length > 0) faults.push(`${view}: the sidebar moved since ${first.view} was shown: ${box.id} ${moved.map((key) => `${key} ${before[key]} → ${box[key]}`).join(", ")}`);
  }
  return faults;
}

// The speech panel's selects under each other recognition engine (each shows its own fields);
// the panel is left on the engine it started with.
async function selectsOfEverySpeechEngine(page) {
  const engines = page.locator("[data-testid=speech-panel] [data-testid^=asr-mode-]");
  const ids = await engines.evaluateAll((buttons) => buttons.map((b) => b.dataset.testid));
  const started = await engines.evaluateAll((buttons) => buttons.find((b) => b.getAttribute("aria-pressed") === "true")?.dataset.testid);
  if (ids.length < 2 || !started) return [`characters: the speech panel's engines are not shown: ${ids} (chosen: ${started})`];
  const choose = async (id) => {
    await page.getByTestId(id).click();
    await eventually(async () => (await page.getByTestId(id).getAttribute("aria-pressed")) === "true", id);
  };
  const faults = [];
  for (const id of ids.filter((other) => other !== started)) {
    await choose(id);
    faults.push(...(await page.evaluate(selectFaults)).map((f) => `characters, ${id}: ${f}`));
  }
  await choose(started);
  return faults;
}

async function showView(page, view) {
  await page.getByTestId(`nav-${view}`).click();
  await eventually(async () => (await page.getByTestId("view").getAttribute("data-view")) === view, view);
  await page.getByTestId(`${view}-view`).waitFor({ timeout: 20000 });
}

// Home's talk link and the AI service panel's footer, read from one state of the clock's
// connection: the sidebar's badge, read in the same instant as each text, is the same at both.
// A busy machine's status refresh can change the connection between the two views; the pair is
// then read again, and a connection that changes at every reading is a fault of its own.
async function talkLinksOfOneState(page) {
  const read = async (testId) => {
    await page.getByTestId(testId).waitFor({ timeout: 20000 });
    return page.evaluate(
      (id) => ({
        text: document.querySelector(`[data-testid="${id}"]`).innerText,
        connection: document.querySelector('[data-testid="connection"]').innerText,
      }),
      testId,
    );
  };
  const seen = [];
  for (let reading = 0; reading < 5; reading++) {
    await showView(page, "home");
    const home = await read("talk-link");
    await showView(page, "characters");
    const footer = await read("ai-service-footer");
    if (home.connection === footer.connection) return { home: home.text, footer: footer.text };
    seen.push(home.connection, footer.connection);
  }
  return { changing: seen };
}

// The characters view: the AI service panel names the clock's talk link as home does (one rule
// for both), the talk help stands alone in the companion card, not inside a field's label, and
// focusing the avatar's file input (as Tab does) never scrolls the window. Ends on the view.
async function charactersFaults(page) {
  const faults = [];
  const help = await page.getByTestId("talk-help").evaluate((el) => ({
    inCard: Boolean(el.closest("[data-testid=companion-card]")),
    inLabel: Boolean(el.closest("label")),
    text: el.textContent.trim(),
  }));
  if (!help.inCard || help.inLabel || help.text.length < 8) faults.push(`the talk help is not a line of its own in the companion card: ${JSON.stringify(help)}`);
  await page.locator("[data-testid=custom-avatar] input[type=file]").focus();
  const scrolled = await page.evaluate(() => [scrollX, scrollY]);
  if (scrolled.some((v) => v !== 0)) faults.push(`focusing the avatar's file input scrolls the window to ${scrolled}`);
  await page.evaluate(() => document.activeElement?.blur());
  const links = await talkLinksOfOneState(page);
  if (links.changing) faults.push(`the clock's connection changed at every reading: ${JSON.stringify(links.changing)}`);
  else if (!links.footer.startsWith(links.home.split(" · ")[0]))
    faults.push(`the AI service panel says "${links.footer}", home says "${links.home}"`);
  return faults;
}

// The whole view as one picture: the window grows to the view's height for it.
async function shoot(page, name) {
  const size = page.viewportSize();
  const extra = await page.getByTestId("view").evaluate((el) => el.scrollHeight - el.clientHeight);
  await page.setViewportSize({ width: size.width, height: size.height + extra });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
  await page.setViewportSize(size);
}

// The clock's two volumes each in their own view; the bar under the mirrored screen stays inside
// the screen's bezel; the language grid keeps four per row; the configuration inspector's hint
// says what a click does.
async function homeAndConfigureDetails() {
  await withSim(clockSimBinary, ["--quiet"], async (sim) => {
    const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "auto" };
    await withHub(hubBinary, settings, async (hub) => {
      await withBrowser(async (page, problems) => {
        await page.goto(hub.url);
        await expectText(page, "connection", /USB|Wi-Fi/, 20000);
        const inside = await page.evaluate(() => {
          const bar = document.querySelector(".speaker-bar").getBoundingClientRect();
          const bezel = document.querySelector(".bezel").getBoundingClientRect();
          return bar.left >= bezel.left && bar.right <= bezel.right;
        });
        assert.equal(inside, true, "the speaker bar stays inside the bezel");
        // Each view keeps its own source: the clock's status (60) at home, the clock's
        // configuration (55) in the sound studio, never the document's default 75.
        await expectText(page, "volume-value", "60%", 20000);
        await page.getByTestId("nav-characters").click();
        await expectText(page, "studio-volume-value", "55%", 20000);

        await page.getByTestId("nav-configure").click();
        const grid = page.getByRole("group", { name: "Clock Language" });
        // The view draws once its code has loaded: measure the grid only once it is there.
        await grid.waitFor();
        const tops = await grid.locator("button").evaluateAll((buttons) => buttons.map((b) => Math.round(b.getBoundingClientRect().top)));
        assert.deepEqual(tops.map((top) => tops.filter((t) => t === top).length), Array(8).fill(4), "four languages per row");

        const fold = page.locator("details", { has: page.getByTestId("json-size") });
        const hint = async () => (await fold.locator("summary").innerText()).trim();
        assert.match(await hint(), /Expand$/);
        await fold.locator("summary").click();
        assert.match(await hint(), /Collapse$/);
        assert.deepEqual(problems, []);
      }, SMALL);
    });
  });
}

async function onboardingFitsAndKeepsTheKeyboard() {
  const seeded = { cloud_api_token: "seeded-token", active_device_sku: "rz-52", cloud_onboarding_prompted: false };
  await withHub(hubBinary, seeded, async (hub) => {
    await withBrowser(async (page, problems) => {
      await page.goto(hub.url);
      const dialog = page.getByRole("dialog");
      await dialog.waitFor({ timeout: 15000 });
      const main = dialog.getByRole("button", { name: "Step 1: Bind My Clock" });
      const box = await main.boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= SMALL.height && box.x + box.width <= SMALL.width, `the main action in view: ${JSON.stringify(box)}`);

      // The dialog's stops in document order: its buttons and its scrolling body.
      const stops = '[role=dialog] button:not([disabled]), [role=dialog] [tabindex="0"]';
      const focused = () => page.evaluate((sel) => [...document.querySelectorAll(sel)].indexOf(document.activeElement), stops);
      const count = await page.locator(stops).count();
      assert.ok(count >= 3, `the dialog's stops: ${count}`);
      assert.equal(await focused(), 0, "focus starts on the first control");
      for (let i = 0; i < count; i++) await page.keyboard.press("Tab");
      assert.equal(await focused(), 0, "Tab past the last control comes back to the first");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await focused(), count - 1, "Shift+Tab from the first goes to the last");
      // A click outside the dialog does not take the keyboard out of it.
      await page.mouse.click(5, 5);
      await page.keyboard.press("Tab");
      assert.notEqual(await focused(), -1, "focus is back inside after a click outside");
      assert.deepEqual(problems, []);
    }, SMALL);
  });
}

const english = LANGUAGES.includes("en");
await runTests([
  [`every view fits at 960×640 and 1240×840 in ${LANGUAGES.join(", ")}`, everyViewFitsInEveryLanguage],
  ...(english
    ? [
        ["the two volumes, the speaker bar, the language grid and the inspector's hint", homeAndConfigureDetails],
        ["the onboarding dialog fits the smallest window and keeps the keyboard", onboardingFitsAndKeepsTheKeyboard],
      ]
    : []),
]);
