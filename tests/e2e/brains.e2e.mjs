// End to end in Debian's Chromium through the loopback bridge: the AI service, local roles and LAN
// realtime panels of the characters view against an Ollama server and an OpenClaw gateway faked on
// 127.0.0.1.
//   node brains.e2e.mjs HUB_BINARY [SCREENSHOT_DIR]
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { call, eventually, expectText, runTests, withBrowser, withHub } from "./harness.mjs";

const [hubBinary, screenshotDir] = process.argv.slice(2);

// One server for both peers: the Ollama API ("tags", "show", "chat" and the OpenAI-compatible
// chat) and the gateway's chat completions, told apart by the model asked for.
async function fakeBrains() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      requests.push({ method: req.method, url: req.url, body, headers: req.headers });
      const json = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (req.url === "/api/tags") return json(200, { models: [{ name: "llama3:8b", size: 4683087332 }] });
      if (req.url === "/api/show") return json(200, { capabilities: ["completion"] });
      if (req.url === "/api/chat") return json(200, { done: true, message: { role: "assistant", content: "ready" } });
      if (req.url === "/v1/chat/completions") {
        const model = JSON.parse(body || "{}").model ?? "";
        const content = model.startsWith("openclaw:") ? "Hello from the gateway." : "Hello from Ollama.";
        return json(200, { choices: [{ index: 0, message: { role: "assistant", content } }] });
      }
      json(404, { error: "not found" });
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, requests, url: `http://127.0.0.1:${server.address().port}` };
}

async function openCharacters(page, hub) {
  await page.goto(hub.url);
  await page.getByTestId("nav-characters").click();
  await page.getByTestId("ai-service-panel").waitFor();
}

async function openLanPanel(page) {
  const fold = page.locator("details", { has: page.getByTestId("lan-realtime-panel") }).first();
  await fold.locator("summary").first().click();
  await page.getByTestId("lan-realtime-panel").waitFor();
}

async function shoot(page, testId, name) {
  if (!screenshotDir) return;
  for (const size of [{ width: 960, height: 640 }, { width: 1240, height: 840 }]) {
    await page.setViewportSize(size);
    for (const theme of ["light", "dark"]) {
      await page.evaluate((mode) => document.documentElement.setAttribute("data-klv-mode", mode), theme);
      await page.getByTestId(testId).screenshot({ path: join(screenshotDir, `${name}-${size.width}-${theme}.png`) });
    }
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-klv-mode", "light"));
}

async function localModelIsPolledAndTested() {
  const brains = await fakeBrains();
  try {
    const settings = { ai_service: "local", ollama_base_url: brains.url, ollama_model: "llama3:8b" };
    await withHub(hubBinary, settings, async (hub, home) => {
      await withBrowser(async (page, problems) => {
        await openCharacters(page, hub);
        const section = page.getByTestId("local-model-settings");
        await section.locator("summary").click();
        // The poll's quick check says ready, then its test passes.
        await expectText(page, "local-model-status", "Available · llama3:8b");
        await eventually(() => brains.requests.some((r) => r.url === "/api/chat"), "the model test");
        await shoot(page, "local-roles-panel", "local-roles");

        // A role of the user's own: written, saved and listed.
        await expectText(page, "local-roles-empty", "No roles of your own yet.");
        await page.getByTestId("local-role-add").click();
        await page.getByTestId("local-role-editor").locator("input").first().fill("Night Owl");
        await page.getByTestId("local-role-save").click();
        await expectText(page, "toast", "Role saved");
        await expectText(page, "local-role-row", "Night Owl");

        // An address off this machine is refused and nothing is saved.
        await page.getByTestId("local-model-endpoint").fill("http://192.168.1.5:11434");
        await page.getByTestId("local-model-save").click();
        await expectText(page, "local-model-status", "Enter a localhost address");
        assert.equal(home.savedSettings().ollama_base_url, brains.url);

        // Switching the service away hides the section and stops the poll.
        await page.getByTestId("ai-service-select").selectOption("kalvory");
        await page.getByTestId("ai-sign-in").waitFor();
        await section.waitFor({ state: "detached" });
        await eventually(() => home.savedSettings().ai_service === "kalvory", "the service saved");
        assert.deepEqual(problems, []);
      });
    });
  } finally {
    brains.server.close();
  }
}

async function lanPanelProbesAndTestsTheBrains() {
  const brains = await fakeBrains();
  try {
    const settings = {
      ai_service: "local",
      realtime_voice_enabled: true,
      lan_realtime_port: 0,
      local_brain_target: "",
      openclaw_base_url: brains.url,
      ollama_base_url: brains.url,
      ollama_model: "llama3:8b",
    };
    await withHub(hubBinary, settings, async (hub, home) => {
      await withBrowser(async (page, problems) => {
        await openCharacters(page, hub);
        await openLanPanel(page);
        await expectText(page, "rt-openclaw-badge", "OpenClaw Ready");
        await expectText(page, "rt-ollama-badge", "Ollama Ready");
        await expectText(page, "rt-detail", `${brains.url} · agent=main`);

        await page.getByTestId("rt-test").click();
        await expectText(page, "toast", /^Brain replied: openclaw:http:main \(\d+ ms\)$/);
        await expectText(page, "rt-last-test", "Hello from the gateway.");
        const sent = brains.requests.find((r) => r.url === "/v1/chat/completions");
        assert.equal(sent.headers["x-openclaw-agent-id"], "main");
        assert.equal(JSON.parse(sent.body).messages[1].content, "Say hello to me in one short, friendly sentence.");

        await page.getByTestId("rt-brain-ollama").click();
        await eventually(() => home.savedSettings().local_brain_target === "ollama", "the brain saved");
        assert.equal(home.savedSettings().realtime_transport_mode, "lan");
        await expectText(page, "rt-test", "Test Ollama");
        await page.getByTestId("rt-test").click();
        await expectText(page, "toast", /^Brain replied: ollama:llama3:8b \(\d+ ms\)$/);
        await shoot(page, "lan-realtime-panel", "lan-realtime");

        // Port 0 means the default, 18790, or the next free one when other hubs of the test run
        // hold it: the address shown is that of the port the listener took.
        const status = (await call(hub, "get_lan_realtime_status_cmd", {})).body;
        assert.ok(status.port >= 18790 && status.port <= 18799, `listening on ${status.port}`);
        await expectText(page, "rt-ws-url", `:${status.port}/api/v1/realtime/ws`);
        await page.getByTestId("rt-copy").click();
        await expectText(page, "toast", "Gateway address copied");

        // A port below 1024 is not taken: the field shows the saved one again.
        await page.getByTestId("rt-advanced").locator("summary").click();
        await page.getByTestId("rt-port").fill("80");
        await page.getByTestId("rt-port").blur();
        await eventually(async () => (await page.getByTestId("rt-port").inputValue()) === "18790", "the field restored");
        assert.notEqual(home.savedSettings().lan_realtime_port, 80);
        await page.getByTestId("rt-port").fill("18795");
        await page.getByTestId("rt-port").blur();
        await eventually(() => home.savedSettings().lan_realtime_port === 18795, "the port saved");

        await page.getByTestId("rt-enable").uncheck();
        await expectText(page, "rt-disabled", "The LAN realtime channel is off.");
        assert.deepEqual(problems, []);
      });
    });
  } finally {
    brains.server.close();
  }
}

await runTests([
  ["the local model is polled, tested and refused off this machine", localModelIsPolledAndTested],
  ["the LAN realtime panel probes, tests and copies", lanPanelProbesAndTestsTheBrains],
]);
