// End to end in Debian's Chromium through the loopback bridge, with the simulated clock: every
// view at the smallest window (960×640) and at 1240×840, in the three interface languages and
// both themes, signed out and then signed in to the cloud, with every fold open, shows its
// navigation labels, the brand line, its buttons, badges, labels and select values (the speech
// panel's under each recognition engine) and the top bar whole and inside the window, breaks no
// word across lines, keeps the top bar at its one-line height with the title on one line and the
// workshop's macro slots level, never grows the page past the window, keeps the sidebar's items
// where they were whichever view is chosen, and (dark theme) keeps every text at 4.5:1 against
// what lies under it; every control of the top bar shows where the keyboard focus is; the
// onboarding dialog keeps its main action in view and the keyboard inside it. With a clock's port
// the hub may not open, home and settings show why, and keep to the same checks.
//   node layout.e2e.mjs HUB_BINARY CLOCK_SIM_BINARY [LANGUAGES] [SCREENSHOT_DIR] [--checks=WHICH]
//        [--themes=THEMES]
// LANGUAGES (comma-separated, "en" by default) are the interface languages of the pass over
// every view, the top bar's focus and the USB access notice; the other checks run in English.
// With SCREENSHOT_DIR every view of the pass is also saved as a picture there. WHICH
// (comma-separated; all by default) picks "views" (the pass over every view), "details" (the
// checks in English of single parts), "focus" and "usb-access"; THEMES ("light,dark" by default)
// the themes of the pass over every view. Each run takes a share, so that each stays short.
import assert from "node:assert/strict";
import { join } from "node:path";
import { call, contrastFaults, eventually, expectText, runTests, withBrowser, withHub, withHubRefusedThePort, withSim } from "./harness.mjs";

const options = process.argv.slice(2).filter((arg) => arg.startsWith("--"));
const [hubBinary, clockSimBinary, languageList = "en", screenshotDir] = process.argv.slice(2).filter((arg) => !arg.startsWith("--"));
const option = (name, fallback) => (options.find((arg) => arg.startsWith(`--${name}=`))?.slice(name.length + 3) ?? fallback).split(",");
const CHECKS = option("checks", "views,details,focus,usb-access");
const THEMES = option("themes", "light,dark");
const LANGUAGES = languageList.split(",");
const VIEWS = ["home", "characters", "configure", "workshop", "cloud", "settings"];
const SMALL = { width: 960, height: 640 };
const LARGE = { width: 1240, height: 840 };
// Above the width where the top bar's controls become icons.
const WIDE = { width: 1440, height: 900 };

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
  // A control that gives way to the title may end its text in an ellipsis when its title (the
  // tooltip) holds the whole text.
  const wholeOnHover = (el) => (el.closest("[title]")?.title ?? "").includes(el.textContent.trim());
  for (const el of document.body.querySelectorAll("*")) {
    if (!shown(el)) continue;
    const style = getComputedStyle(el);
    if (style.textOverflow === "ellipsis" && style.overflowX !== "visible" && !el.matches(".sr-only") && cutAcross(el) && !wholeOnHover(el)) faults.push(`text cut with an ellipsis: ${name(el)}`);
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

// Texts laid out with a line break inside a word, one line per break. A run of text that takes
// more than one line is laid out once more, in a copy with its words kept whole and no width, where
// the browser's own line breaker breaks at every place it may (for its language, fonts and
// punctuation); a line of the text as shown that starts anywhere else starts inside a word. Chinese
// may break between any two characters, so there a single character alone on the last line (with
// nothing else on that line) counts as a broken word as well. Only where lines start is compared,
// never sizes, so it holds for any font.
function brokenWordFaults() {
  const faults = [];
  const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });
  const range = document.createRange();
  const middle = (box) => box.top + box.height / 2;
  // Where each line of the pieces' text starts (offsets into their joined text), and the box of
  // the last character: a character whose middle lies below the previous one begins a new line.
  const lines = (pieces) => {
    const starts = [];
    let last = null;
    for (const { node, base } of pieces) {
      for (const { segment, index } of graphemes.segment(node.data)) {
        if (!segment.trim()) continue;
        range.setStart(node, index);
        range.setEnd(node, index + segment.length);
        const box = [...range.getClientRects()].find((r) => r.width > 0 || r.height > 0);
        if (!box) continue;
        if (!last || middle(box) > last.bottom) starts.push(base + index);
        last = box;
      }
    }
    return { starts, last };
  };
  // Whether other text of the block that lays out the run shares the line of `box`.
  const sharesLine = (el, nodes, box) => {
    let block = el;
    while (["inline", "contents"].includes(getComputedStyle(block).display)) block = block.parentElement;
    const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      if (nodes.includes(walker.currentNode)) continue;
      range.selectNodeContents(walker.currentNode);
      if ([...range.getClientRects()].some((r) => r.width > 0 && middle(r) > box.top && middle(r) < box.bottom)) return true;
    }
    return false;
  };
  const name = (el) => `${el.tagName.toLowerCase()}${el.dataset.testid ? `[${el.dataset.testid}]` : ""}${[...el.classList].map((c) => `.${c}`).join("")}`;
  for (const el of document.body.querySelectorAll("*")) {
    if (el.closest("select, textarea, script, style, svg, .sr-only") || el.getClientRects().length === 0) continue;
    // Neighbouring text nodes are one piece of text in the layout; an element between two starts
    // another (a flex container lays each out on its own).
    const runs = [];
    let run = null;
    for (const child of el.childNodes) {
      if (child.nodeType !== Node.TEXT_NODE) run = null;
      else if (run) run.push(child);
      else runs.push((run = [child]));
    }
    for (const nodes of runs) {
      const text = nodes.map((n) => n.data).join("");
      if (!text.trim()) continue;
      range.setStart(nodes[0], 0);
      range.setEnd(nodes.at(-1), nodes.at(-1).data.length);
      const boxes = [...range.getClientRects()].filter((r) => r.width > 0);
      if (boxes.every((b) => Math.abs(b.top - boxes[0].top) < b.height / 2)) continue;
      let base = 0;
      const shown = lines(nodes.map((node) => ({ node, base: (base += node.data.length) - node.data.length })));
      const starts = shown.starts.slice(1);
      if (starts.length === 0) continue;
      const probe = document.createElement("span");
      probe.style.cssText = "position: fixed; left: 0; top: 0; display: block; width: 0; visibility: hidden; overflow-wrap: normal; word-break: normal;";
      probe.textContent = text;
      el.append(probe);
      const allowed = new Set(lines([{ node: probe.firstChild, base: 0 }]).starts);
      probe.remove();
      const at = (i) => `"${`${text.slice(0, i)}|${text.slice(i)}`.trim().replace(/\s+/g, " ")}"`;
      for (const i of starts.filter((i) => !allowed.has(i))) faults.push(`word broken across lines: ${name(el)} ${at(i)}`);
      const last = [...graphemes.segment(text.slice(starts.at(-1)))].map((g) => g.segment).filter((g) => /[\p{L}\p{N}]/u.test(g));
      if (last.length === 1 && /\p{Script=Han}/u.test(last[0]) && !sharesLine(el, nodes, shown.last)) {
        faults.push(`a character alone on the last line: ${name(el)} ${at(starts.at(-1))}`);
      }
    }
  }
  return faults;
}

// What is kept on one line: the top bar is no taller than a copy of it as wide as its contents,
// where nothing wraps, and the view's title takes one line; in the workshop each macro slot's
// header takes one line and the fields of the slots in one row of the grid sit at the same heights.
function oneLineFaults() {
  const faults = [];
  // The lines of the text inside an element, from the boxes of its text alone (a range over an
  // element would add the element's own box, as tall as all its lines).
  const linesOf = (el) => {
    const range = document.createRange();
    const boxes = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      range.selectNodeContents(walker.currentNode);
      boxes.push(...[...range.getClientRects()].filter((r) => r.width > 0));
    }
    boxes.sort((a, b) => a.top - b.top);
    let lines = 0;
    let bottom = -Infinity;
    for (const box of boxes) {
      if (box.top + box.height / 2 > bottom) lines++;
      bottom = Math.max(bottom, box.bottom);
    }
    return lines;
  };
  const bar = document.querySelector(".topbar");
  const copy = bar.cloneNode(true);
  for (const el of [copy, ...copy.querySelectorAll("[data-testid]")]) el.removeAttribute("data-testid");
  copy.style.cssText = "position: absolute; left: 0; top: 0; width: max-content; visibility: hidden;";
  bar.after(copy);
  const oneLine = copy.getBoundingClientRect().height;
  copy.remove();
  const height = bar.getBoundingClientRect().height;
  if (height > oneLine + 1) faults.push(`the top bar is ${Math.round(height)} px tall, ${Math.round(oneLine)} px on one line`);
  const title = document.querySelector("[data-testid=view-title]");
  const titleLines = linesOf(title);
  if (titleLines !== 1) faults.push(`the title takes ${titleLines} lines in ${Math.round(title.getBoundingClientRect().width)} px: "${title.textContent}"`);

  const rows = new Map();
  for (const slot of document.querySelectorAll("[data-testid^=macro-slot-]")) {
    const box = slot.getBoundingClientRect();
    const header = slot.firstElementChild;
    const name = [...header.children].map((part) => part.textContent.trim()).join(" ");
    const lines = linesOf(header);
    if (lines !== 1) faults.push(`the macro slot header takes ${lines} lines: "${name}"`);
    const fields = [...slot.querySelectorAll("input, select")].map((f) => Math.round(f.getBoundingClientRect().top - box.top));
    const row = Math.round(box.top);
    rows.set(row, [...(rows.get(row) ?? []), { name, fields }]);
  }
  for (const [first, ...others] of rows.values()) {
    for (const slot of others) {
      if (slot.fields.some((top, i) => Math.abs(top - first.fields[i]) > 1)) faults.push(`the fields of "${slot.name}" sit at ${slot.fields} px, those of "${first.name}" at ${first.fields}`);
    }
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
          // Every case's faults, so that a failure names them all.
          const faults = [];
          for (const account of ["signed out", "signed in"]) {
            if (account === "signed in") await signIn(page, hub);
            for (const theme of THEMES) {
              await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
              for (const viewport of [SMALL, LARGE]) {
                await page.setViewportSize(viewport);
                const where = `${language}, ${account}, at ${viewport.width}×${viewport.height}, ${theme}`;
                const start = faults.length;
                let sidebar = null;
                for (const view of VIEWS) {
                  await showView(page, view);
                  const boxes = await page.evaluate(navigationBoxes);
                  sidebar ??= { view, boxes };
                  faults.push(...sidebarMoves(view, boxes, sidebar));
                  await openEveryFold(page);
                  faults.push(...(await page.evaluate(faultsOnPage)).map((f) => `${view}: ${f}`));
                  faults.push(...(await page.evaluate(selectFaults)).map((f) => `${view}: ${f}`));
                  faults.push(...(await page.evaluate(brokenWordFaults)).map((f) => `${view}: ${f}`));
                  faults.push(...(await page.evaluate(oneLineFaults)).map((f) => `${view}: ${f}`));
                  if (view === "characters") faults.push(...(await selectsOfEverySpeechEngine(page)));
                  if (theme === "dark") faults.push(...(await page.evaluate(contrastFaults)).map((f) => `${view}: ${f}`));
                  if (screenshotDir) await shoot(page, `${language}-${account.replace(" ", "-")}-${view}-${viewport.width}-${theme}`);
                  if (view === "characters") faults.push(...(await charactersFaults(page)));
                  if (view === "workshop") faults.push(...(await macroSlotsOfEveryAction(page)));
                }
                faults.splice(start, Infinity, ...faults.slice(start).map((f) => `${where}: ${f}`));
              }
            }
          }
          assert.deepEqual(faults, []);
          assert.deepEqual(problems, []);
        }, SMALL);
      });
    }
  });
}

// The notice of a clock's port the hub may not open, on home and in the settings (every fold
// open), at both sizes and in both themes.
async function usbAccessNoticeFits() {
  await withSim(clockSimBinary, ["--quiet"], async (sim) => {
    for (const language of LANGUAGES) {
      await withHubRefusedThePort(hubBinary, sim, { language }, async (hub) => {
        await withBrowser(async (page, problems) => {
          await page.goto(hub.url);
          await eventually(async () => (await page.evaluate(() => document.documentElement.lang)) === language, "the language");
          const faults = [];
          for (const theme of ["light", "dark"]) {
            await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
            for (const viewport of [SMALL, LARGE]) {
              await page.setViewportSize(viewport);
              for (const view of ["home", "settings"]) {
                await showView(page, view);
                await openEveryFold(page);
                await page.getByTestId("usb-access").waitFor({ timeout: 20000 });
                const where = `${language}, ${view} with the USB access notice, at ${viewport.width}×${viewport.height}, ${theme}`;
                const checks = [faultsOnPage, selectFaults, brokenWordFaults, ...(theme === "dark" ? [contrastFaults] : [])];
                for (const check of checks) faults.push(...(await page.evaluate(check)).map((f) => `${where}: ${f}`));
                if (screenshotDir) await shoot(page, `${language}-usb-access-${view}-${viewport.width}-${theme}`);
              }
            }
          }
          assert.deepEqual(faults, []);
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

// Signs in to the cloud through the saved settings (a token, a name and a balance, as a sign-in
// leaves them); the shell follows the settings' event, and the top bar's cloud badge then holds
// the longest text it shows.
async function signIn(page, hub) {
  const current = (await call(hub, "get_settings", {})).body;
  const signedIn = { ...current, cloud_api_token: "layout-pass-token", cloud_user_name: "Alex Chen", cloud_credits_balance: 12840 };
  assert.equal((await call(hub, "save_desktop_settings", { settings: signedIn })).status, 200);
  await expectText(page, "cloud-badge", "Alex Chen");
}

// The macro slots with every action at once (the badge of each slot names its action), for the
// widest badge beside a slot's number; the view starts afresh from the template when shown again.
async function macroSlotsOfEveryAction(page) {
  const selects = page.locator("[data-testid^=macro-slot-] select");
  const actions = await selects.first().evaluate((select) => [...select.options].map((o) => o.value));
  const chosen = [];
  for (let i = 0; i < (await selects.count()); i++) {
    chosen.push(actions[i % actions.length]);
    await selects.nth(i).selectOption(chosen[i]);
  }
  const badges = page.locator("[data-testid^=macro-slot-] .badge");
  await eventually(async () => (await badges.allInnerTexts()).join() === chosen.join(), `the slots' actions ${chosen}`);
  const faults = [];
  for (const check of [faultsOnPage, brokenWordFaults, oneLineFaults]) faults.push(...(await page.evaluate(check)));
  return faults.map((f) => `workshop, every action: ${f}`);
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

// The broken-word check on texts laid out to a known shape, in several font families (widths in
// em, so that each font breaks them alike): a word broken by overflow-wrap or word-break is found,
// a line broken at a space or between Chinese characters is not, and a Chinese character alone on
// a last line is found unless a hint shares that line.
async function brokenWordCheckFindsBrokenWords() {
  const cases = [
    { text: "Firmware Workshop", style: "width: 3em; overflow-wrap: anywhere", found: /word broken across lines/ },
    { text: "Persona, Voice &amp; Talk", style: "width: 3.5em; word-break: break-all", found: /word broken across lines/ },
    { text: "Firmware Workshop", style: "width: 3em", found: null },
    { text: "Persona, Voice &amp; Talk", style: "width: 3.5em", found: null },
    { text: "硬體與旋鈕", style: "width: 4.3em", found: /a character alone on the last line: .*"硬體與旋\|鈕"/ },
    { text: "我的夥伴", style: "width: 2.3em", found: null },
    { text: "<b>打开便签卡工作室投送到屏幕</b>", style: "width: 12.3em", found: /a character alone on the last line: b "打开便签卡工作室投送到屏\|幕"/ },
    { text: "<b>打开便签卡工作室投送到屏幕</b> <small>展开</small>", style: "width: 12.3em", found: null },
  ];
  const fonts = ["DejaVu Sans", "DejaVu Serif", "DejaVu Sans Mono", "Noto Sans CJK SC"];
  await withBrowser(async (page) => {
    const wrong = [];
    for (const font of fonts) {
      for (const c of cases) {
        await page.setContent(`<!doctype html><body><div lang="zh-CN" style="font: 16px '${font}'; ${c.style}">${c.text}</div></body>`);
        const faults = await page.evaluate(brokenWordFaults);
        if (c.found ? !(faults.length > 0 && faults.every((f) => c.found.test(f))) : faults.length > 0) wrong.push(`${font}, ${c.text} (${c.style}): ${JSON.stringify(faults)}`);
      }
    }
    assert.deepEqual(wrong, []);
  });
}

// Every control of the top bar, reached with Tab, shows that it holds the keyboard focus: the
// pixels around it (with room for a ring) change clearly when it takes the focus, over at least
// half its outline. Pixels rather than styles: a control drawn by another element (a select laid
// unseen over an icon) has an outline of its own where no one sees it.
async function topBarFocusIsSeen() {
  await withHub(hubBinary, { language: LANGUAGES[0] }, async (hub) => {
    await withBrowser(async (page, problems, context) => {
      // The pictures are compared in a page of their own; the page under test is brought back to
      // the front, where it draws at once (a page behind is drawn only now and then).
      const scratch = await context.newPage();
      await page.bringToFront();
      await page.goto(hub.url);
      await page.getByTestId("theme-toggle").waitFor({ timeout: 15000 });
      const faults = [];
      for (const language of LANGUAGES) {
        await showLanguage(page, hub, language);
        for (const theme of ["light", "dark"]) {
          await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
          for (const viewport of [SMALL, LARGE, WIDE]) {
            await page.setViewportSize(viewport);
            const where = `${language}, ${theme}, at ${viewport.width}×${viewport.height}`;
            const { reached, unmarked } = await focusMarksOfTheTopBar(page, scratch);
            const missing = ["device-switcher", "cloud-badge", "refresh", "language-select", "theme-toggle"].filter((id) => !reached.includes(id));
            if (missing.length > 0) faults.push(`${where}: Tab never reached ${missing} (reached ${reached})`);
            faults.push(...unmarked.map((f) => `${where}: ${f}`));
          }
        }
      }
      assert.deepEqual(faults, []);
      assert.deepEqual(problems, []);
    });
  });
}

// Switches the interface language through the saved settings; the shell follows their event
// once it listens, so the save is repeated until the page shows the language.
async function showLanguage(page, hub, language) {
  const current = (await call(hub, "get_settings", {})).body;
  await eventually(async () => {
    if (current.language !== language) await call(hub, "save_desktop_settings", { settings: { ...current, language } });
    return (await page.evaluate(() => document.documentElement.lang)) === language && (await page.getByTestId("language-select").inputValue()) === language;
  }, `the language ${language}`);
}

// Tabs from the view's title through the top bar. For each control that takes the focus, the
// region around it is shot focused and again with the focus taken away (then given back, so that
// Tab goes on from there). Returns the controls reached and those that showed no mark.
async function focusMarksOfTheTopBar(page, scratch) {
  // A click on the title (which takes no focus) starts the keyboard's way there; the pointer then
  // leaves the top bar so that no control is drawn hovered.
  await page.getByTestId("view-title").click();
  await page.mouse.move(0, page.viewportSize().height - 1);
  const focusedControl = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el?.closest(".topbar")) return null;
      const box = el.getBoundingClientRect();
      return { id: el.dataset.testid ?? el.tagName.toLowerCase(), left: box.left, top: box.top, width: box.width, height: box.height };
    });
  const reached = [];
  const unmarked = [];
  let control = null;
  for (let press = 0; press < 40 && !(control = await focusedControl()); press++) await page.keyboard.press("Tab");
  for (; control && !reached.includes(control.id); control = await focusedControl()) {
    reached.push(control.id);
    const margin = 6;
    const size = page.viewportSize();
    const left = Math.max(0, Math.floor(control.left - margin));
    const top = Math.max(0, Math.floor(control.top - margin));
    const clip = { x: left, y: top, width: Math.min(size.width, Math.ceil(control.left + control.width + margin)) - left, height: Math.min(size.height, Math.ceil(control.top + control.height + margin)) - top };
    // Animations are stopped, so that only the focus can tell the two pictures apart.
    const focused = await page.screenshot({ clip, animations: "disabled" });
    await page.evaluate(() => {
      window.__khFocused = document.activeElement;
      document.activeElement.blur();
    });
    const unfocused = await page.screenshot({ clip, animations: "disabled" });
    await page.evaluate(() => window.__khFocused.focus());
    const changed = await scratch.evaluate(clearlyChangedPixels, [focused.toString("base64"), unfocused.toString("base64")]);
    const needed = Math.round(control.width + control.height);
    if (changed < needed) unmarked.push(`${control.id} shows no mark of the keyboard focus (${changed} pixels change, ${needed} needed)`);
    await page.keyboard.press("Tab");
  }
  return { reached, unmarked };
}

// How many pixels of two pictures of the same size differ by more than a quarter of the scale in
// some colour. Runs in a page of its own: `scratch.evaluate(clearlyChangedPixels, [png, png])`
// with the pictures in base64.
async function clearlyChangedPixels(pictures) {
  const pixels = async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext("2d");
    context.drawImage(bitmap, 0, 0);
    return context.getImageData(0, 0, bitmap.width, bitmap.height).data;
  };
  const [a, b] = await Promise.all(pictures.map(pixels));
  if (a.length !== b.length) return 0;
  let changed = 0;
  for (let i = 0; i < a.length; i += 4) {
    if (Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2])) > 64) changed++;
  }
  return changed;
}

await runTests([
  ...(CHECKS.includes("views")
    ? [[`every view fits at 960×640 and 1240×840 in ${LANGUAGES.join(", ")}, ${THEMES.join(" and ")}`, everyViewFitsInEveryLanguage]]
    : []),
  ...(CHECKS.includes("focus")
    ? [[`the keyboard focus of every top-bar control is seen, in both themes, in ${LANGUAGES.join(", ")}`, topBarFocusIsSeen]]
    : []),
  ...(CHECKS.includes("usb-access")
    ? [[`the USB access notice fits home and settings in ${LANGUAGES.join(", ")}`, usbAccessNoticeFits]]
    : []),
  ...(CHECKS.includes("details")
    ? [
        ["the two volumes, the speaker bar, the language grid and the inspector's hint", homeAndConfigureDetails],
        ["the onboarding dialog fits the smallest window and keeps the keyboard", onboardingFitsAndKeepsTheKeyboard],
        ["the broken-word check finds words broken across lines in any font", brokenWordCheckFindsBrokenWords],
      ]
    : []),
]);
