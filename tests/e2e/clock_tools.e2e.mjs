// End to end in Debian's Chromium through the loopback bridge: the clock tools and recordings panel
// in the settings view. The readiness advice for a small local model, switching tools on and off
// (kept in "clock_tools.json", a switch waiting for its answer), the test run only with a clock, and the recent calls re-read when
// the hub announces a tool call.
//   node clock_tools.e2e.mjs HUB_BINARY HUB_HARNESS_BINARY CLOCK_SIM_BINARY [SCREENSHOT_DIR]
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { join } from "node:path";
import { eventually, expectText, runTests, withBrowser, withHub, withSim } from "./harness.mjs";

const [hubBinary, harnessBinary, clockSimBinary, screenshotDir] = process.argv.slice(2);

const TOOL_IDS = [
  "set_alarm",
  "list_alarms",
  "set_timer",
  "read_environment",
  "set_volume",
  "set_brightness",
  "start_recording",
  "stop_recording",
];

async function openPanel(page, url) {
  await page.goto(url);
  await page.getByTestId("nav-settings").click();
  await page.getByTestId("clock-tools").waitFor({ timeout: 20000 });
  await page.getByTestId("tool-set_alarm").waitFor({ timeout: 20000 });
}

// The view scrolls inside the shell: the window grows to the view's height for the picture.
async function shoot(page, name) {
  if (!screenshotDir) return;
  const size = page.viewportSize();
  const extra = await page.getByTestId("view").evaluate((el) => el.scrollHeight - el.clientHeight);
  await page.setViewportSize({ width: size.width, height: size.height + extra });
  for (const theme of ["light", "dark"]) {
    await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
    await page.getByTestId("tools-panel").screenshot({ path: join(screenshotDir, `${name}-${size.width}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-klv-mode", "light"));
  await page.setViewportSize(size);
}

async function withoutClockToolsSwitchButNothingRuns() {
  const settings = { ai_service: "local", ollama_model: "phi3:3.8b" };
  await withHub(hubBinary, settings, async (hub, home) => {
    await withBrowser(async (page, problems) => {
      await openPanel(page, hub.url);
      const panel = page.getByTestId("clock-tools");
      for (const id of TOOL_IDS) await panel.getByTestId(`tool-${id}`).waitFor();
      await expectText(page, "model-readiness", "Ollama · phi3:3.8b");
      await expectText(page, "model-readiness", "<7B Limited");
      await expectText(page, "model-readiness", "Local 3.8B (<7B) may miss JSON tool schemas");
      await expectText(page, "tool-count", "8/3 rec. tools");

      // No clock: nothing to try, and the card is not asked for its recordings.
      for (const id of TOOL_IDS) assert.equal(await page.getByTestId(`try-${id}`).isDisabled(), true, id);
      await expectText(page, "recordings-empty", "No recordings yet.");

      // Switching works without the clock: it only changes the desktop's tool state.
      const box = page.getByTestId("tool-read_environment").locator('input[type="checkbox"]');
      await box.click();
      await expectText(page, "tool-count", "7/3 rec. tools");
      assert.equal(await box.isChecked(), false);
      const file = join(home.home, ".kalvory", "clock_tools.json");
      await eventually(() => existsSync(file) && readFileSync(file, "utf8").includes("read_environment"), "the saved switch");
      await page.getByTestId("tool-set_timer").locator('input[type="checkbox"]').click();
      await expectText(page, "tool-count", "6/3 rec. tools");

      // Two quick clicks on one switch: the second waits for the first answer, so it switches the
      // tool back on instead of sending "off" a second time.
      const volume = page.getByTestId("tool-set_volume").locator('input[type="checkbox"]');
      await volume.click();
      await volume.click();
      await eventually(async () => (await volume.isChecked()) && !(await volume.isDisabled()), "the switch back on");
      await expectText(page, "tool-count", "6/3 rec. tools");
      assert.ok(!readFileSync(file, "utf8").includes("set_volume"), "set_volume stays on in the file");

      // The switches survive a new page.
      await openPanel(page, hub.url);
      await expectText(page, "tool-count", "6/3 rec. tools");
      assert.equal(await page.getByTestId("tool-read_environment").locator('input[type="checkbox"]').isChecked(), false);
      await box.click();
      await expectText(page, "tool-count", "7/3 rec. tools");

      assert.deepEqual(problems, []);
    });
  });
}

async function withTheClockATestRunGoesOut() {
  await withSim(clockSimBinary, ["--quiet"], async (sim) => {
    const settings = { clock_url: sim.url, preferred_usb_port: sim.port, transport_mode: "http", ai_service: "kalvory" };
    await withHub(hubBinary, settings, async (hub) => {
      await withBrowser(async (page, problems) => {
        await openPanel(page, hub.url);
        await expectText(page, "model-readiness", "Kalvory Cloud");
        await expectText(page, "model-readiness", "Optimal");
        await eventually(async () => !(await page.getByTestId("try-set_volume").isDisabled()), "the clock to enable the test run", 20000);
        await page.getByTestId("try-set_volume").click();
        // The copilot's tool execution answers with its result; either way the toast names the tool.
        await expectText(page, "toast", /^(✅ Executed set_volume|set_volume: .+)$/, 20000);
        await eventually(async () => !(await page.getByTestId("try-set_volume").isDisabled()), "the test run to end");
        await shoot(page, "clock-tools");
        assert.deepEqual(problems, []);
      }, { width: 960, height: 640 });
    });
  });
}

// A loopback relay in front of the simulated clock's HTTP API: everything reaches the clock, but
// the listing of its recordings fails (500) while `relay.failListing` is set. The clock names its
// own address in its status, where the hub then sends its requests: the relay names itself there.
async function withListingRelay(simUrl, fn) {
  const target = new URL(simUrl);
  const relay = { url: "", failListing: false };
  const server = createServer((req, res) => {
    if (relay.failListing && req.method === "GET" && req.url.split("?")[0] === "/api/v1/recordings") {
      res.writeHead(500, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ ok: false, error: "sd card read failed" }));
      return;
    }
    const onward = httpRequest(
      { host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        const chunks = [];
        answer.on("data", (chunk) => chunks.push(chunk));
        answer.on("end", () => {
          let body = Buffer.concat(chunks);
          if (/json/.test(answer.headers["content-type"] ?? ""))
            body = Buffer.from(body.toString("utf8").replaceAll(target.host, new URL(relay.url).host));
          const headers = { ...answer.headers, "content-length": String(body.length) };
          delete headers["transfer-encoding"];
          res.writeHead(answer.statusCode, headers);
          res.end(body);
        });
      },
    );
    onward.on("error", () => res.destroy());
    req.pipe(onward);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  relay.url = `http://127.0.0.1:${server.address().port}`;
  try {
    await fn(relay);
  } finally {
    server.closeAllConnections();
    server.close();
  }
}

// A listing that cannot be read fails silently: the list keeps what it showed before and no error
// text appears.
async function aFailedListingKeepsTheRecordingsShown() {
  await withSim(clockSimBinary, ["--quiet"], async (sim) => {
    await withListingRelay(sim.url, async (relay) => {
      const settings = { clock_url: relay.url, preferred_usb_port: sim.port, transport_mode: "http" };
      await withHub(hubBinary, settings, async (hub) => {
        await withBrowser(async (page, problems) => {
          await openPanel(page, hub.url);
          const recordings = page.getByTestId("recordings");
          await page.getByTestId("recording-rec_0001.klvy").waitFor({ timeout: 20000 });
          const shown = await recordings.innerText();
          assert.match(shown, /rec_0001\.klvy/);

          relay.failListing = true;
          // A read the page started before may still answer with the list; the failed one follows.
          const answered = page.waitForResponse(
            (r) => r.url().endsWith("/ipc/list_clock_recordings") && r.status() !== 200,
            { timeout: 20000 },
          );
          await page.getByTestId("clock-tools-refresh").click();
          const failed = await answered;
          await failed.finished();
          // The page has handled the answer once two frames have been drawn after it.
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          assert.equal(await recordings.innerText(), shown, "the list and its heading stay as they were");
          assert.equal(await page.getByTestId("recordings-empty").count(), 0);
          // The browser logs the failed request itself; the page adds nothing.
          assert.deepEqual(problems.filter((p) => !/status of 5\d\d/.test(p)), []);
        });
      });
    });
  });
}

async function announcedToolCallsAreReread() {
  await withHub(hubBinary, { language: "zh-CN" }, async (hub) => {
    await withBrowser(async (page, problems) => {
      await openPanel(page, hub.url);
      await expectText(page, "clock-tools", "管理大模型可调用的硬件工具");
      assert.equal(await page.getByTestId("recent-calls").count(), 0, "no trace before the first call");
      for (let i = 1; i <= 6; i++) {
        const call = { tool: "set_timer", args: { minutes: i }, ok: i !== 6, summary: `timer ${i} ${"x".repeat(i === 6 ? 300 : 0)}` };
        hub.child.stdin.write(`tool-call ${JSON.stringify(call)}\n`);
      }
      // Newest first, five at most, read again on the announcement without a refresh.
      // The announcement may come before the page's event socket is open: say it again until seen.
      await eventually(async () => {
        hub.child.stdin.write(`emit glint://tool-call {"tool":"set_timer"}\n`);
        return (await page.getByTestId("recent-calls").count()) === 1;
      }, "the trace after the announcement");
      await expectText(page, "recent-calls", "最近工具调用日志");
      await eventually(async () => (await page.locator(".call-line").count()) === 5 &&
        (await page.locator(".call-line").first().textContent()).startsWith("❌set_timer({\"minutes\":6})"), "five calls, newest first");
      await expectText(page, "recent-calls", 'set_timer({"minutes":2})');
      assert.equal(await page.getByTestId("recent-calls").filter({ hasText: '{"minutes":1}' }).count(), 0);
      const summary = page.locator(".call-summary").first();
      assert.ok((await summary.evaluate((el) => el.getBoundingClientRect().width)) <= 280, "the summary is cut at 280 px");
      await page.getByTestId("tool-set_alarm").getByText("▶ 试跑").waitFor();
      await shoot(page, "clock-tools-zh");
      assert.deepEqual(problems, []);
    });
  }, harnessBinary, []);
}

await runTests([
  ["without a clock the tools switch but nothing runs", withoutClockToolsSwitchButNothingRuns],
  ["with the clock a test run goes out", withTheClockATestRunGoesOut],
  ["a failed listing keeps the recordings shown", aFailedListingKeepsTheRecordingsShown],
  ["announced tool calls are read again", announcedToolCallsAreReread],
]);
