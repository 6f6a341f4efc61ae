// Pages of another origin in headless Chromium: a second local HTTP server
// on another port serves a page that calls the service by fetch (a JSON POST,
// so the browser sends a CORS preflight first) and by WebSocket. Started with
// no graphical session, the service refuses that origin, so both calls fail;
// started with --allow-origin for it, both work and the page reads the
// results. The service's own demo page keeps working either way.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";

import { launchChromium } from "./chromium.mjs";

import { Service } from "./service.mjs";
import { ECHO, echoRequest } from "./samples.mjs";


// The page of the other origin. ?service=PORT names the service; the outcome
// of each call lands in window.outcome.
const kPage = `<!doctype html><meta charset="utf-8"><title>other origin</title>
<script>
const port = new URLSearchParams(location.search).get("service");
const request = JSON.parse(decodeURIComponent(location.hash.slice(1)));
window.outcome = {};
(async () => {
  try {
    const r = await fetch("http://127.0.0.1:" + port + "/components", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(request),
    });
    window.outcome.fetch = { status: r.status, result: JSON.parse(await r.text()) };
  } catch (e) {
    window.outcome.fetch = { error: String(e) };
  }
})();
const ws = new WebSocket("ws://127.0.0.1:" + port + "/");
ws.onopen = () => ws.send(JSON.stringify(request));
ws.onmessage = (m) => {
  const reply = JSON.parse(m.data);
  if (reply.rsp_type === "return") window.outcome.ws = { result: reply };
};
ws.onclose = (e) => { if (!window.outcome.ws) window.outcome.ws = { closed: e.code }; };
</script>`;

// Environment without a graphical session: an unknown origin is refused
// at once instead of being asked about.
function headlessEnv() {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

describe("a page of another origin in Chromium", { timeout: 120000 }, () => {
  let pageServer;
  let pageOrigin;
  let browser;

  before(async () => {
    pageServer = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(kPage);
    });
    await new Promise((resolve) => pageServer.listen(0, "127.0.0.1", resolve));
    pageOrigin = `http://127.0.0.1:${pageServer.address().port}`;
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await new Promise((resolve) => pageServer?.close(resolve));
  });

  // Opens the other origin's page against `service`; returns both outcomes.
  async function callFromOtherOrigin(service) {
    const page = await browser.newPage();
    try {
      const request = encodeURIComponent(JSON.stringify(echoRequest("from another origin")));
      await page.goto(`${pageOrigin}/?service=${service.port}#${request}`);
      await page.waitForFunction(() => window.outcome.fetch && window.outcome.ws, null,
                                 { timeout: 30000 });
      return await page.evaluate(() => window.outcome);
    } finally {
      await page.close();
    }
  }

  test("refused: the fetch fails and the WebSocket never opens", async () => {
    const service = await new Service({ env: headlessEnv() }).start();
    try {
      const outcome = await callFromOtherOrigin(service);
      assert.match(outcome.fetch.error ?? "", /TypeError/, JSON.stringify(outcome));
      assert.equal(outcome.ws.closed, 1006, JSON.stringify(outcome));
    } finally {
      await service.stop();
    }
  });

  test("with --allow-origin both calls work and the page reads the results", async () => {
    const service = await new Service({ env: headlessEnv(), args: ["--allow-origin", pageOrigin] })
        .start();
    try {
      const outcome = await callFromOtherOrigin(service);
      assert.equal(outcome.fetch.status, 200, JSON.stringify(outcome));
      assert.equal(outcome.fetch.result.code, 0);
      assert.equal(outcome.fetch.result.return_data.request.component, ECHO.name);
      assert.equal(outcome.ws.result.code, 0, JSON.stringify(outcome));
      assert.equal(outcome.ws.result.return_data.request.params, "from another origin");
    } finally {
      await service.stop();
    }
  });
});
