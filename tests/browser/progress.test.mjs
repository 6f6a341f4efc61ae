// Live progress in headless Chromium: the demo page shows each progress
// message of a library component when the component reports it, not all of
// them together with the result. The service runs from a temporary copy of its
// run folder that also holds the test library vlfixture.so, whose "tick=N"
// reports N messages 300 ms apart.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchChromium } from "./chromium.mjs";

import { BINARY_DIR, RUN_DIR, Service } from "./service.mjs";

const kFixture = path.join(BINARY_DIR, "tests", "service", "vlfixture.so");
const kTickMs = 300;

describe("live progress in Chromium", { timeout: 120000 }, () => {
  let runDir;
  let service;
  let browser;

  before(async () => {
    runDir = fs.mkdtempSync(path.join(os.tmpdir(), "vl-progress-run-"));
    fs.copyFileSync(path.join(RUN_DIR, "componentservice"), path.join(runDir, "componentservice"));
    fs.chmodSync(path.join(runDir, "componentservice"), 0o755);
    fs.cpSync(path.join(RUN_DIR, "web"), path.join(runDir, "web"), { recursive: true });
    fs.copyFileSync(kFixture, path.join(runDir, "vlfixture.so"));
    service = await new Service({ runDir }).start();
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    if (runDir) fs.rmSync(runDir, { recursive: true, force: true });
  });

  test("demo page shows each progress line when it is reported, before the result", async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(`${service.url}/`);
    await page.waitForSelector('#status[data-state="connected"]');

    // Note when each line appears and when the result does, by the page's clock.
    await page.evaluate(() => {
      window.seen = { lines: [], result: null };
      new MutationObserver(() => {
        const items = document.querySelectorAll("#progress li span");
        for (let i = window.seen.lines.length; i < items.length; i++) {
          window.seen.lines.push({ text: items[i].textContent, at: performance.now() });
        }
        const o = document.getElementById("outcome").dataset.outcome;
        if ((o === "success" || o === "failure") && window.seen.result === null) {
          window.seen.result = performance.now();
        }
      }).observe(document.querySelector("main"), { childList: true, subtree: true, attributes: true });
    });

    await page.selectOption("#action", "so");
    await page.fill("#component", "vlfixture");
    await page.fill("#params", "tick=4");
    await page.check('input[name="transport"][value="ws"]');
    await page.click("#run");
    await page.waitForFunction(() => window.seen.result !== null, null, { timeout: 60000 });

    const seen = await page.evaluate(() => window.seen);
    assert.equal(await page.locator("#outcome").getAttribute("data-outcome"), "success");
    assert.deepEqual(seen.lines.map((l) => l.text), ["tick 0", "tick 1", "tick 2", "tick 3"]);
    // Three gaps of 300 ms lie between the first report and the last, so
    // lines shown as they come are spread over at least two of them; lines
    // held back until the result would all appear in one burst at the end.
    const at = seen.lines.map((l) => l.at);
    assert.ok(at[3] - at[0] >= 2 * kTickMs, `lines at ${at.join(", ")} ms`);
    assert.ok(seen.result - at[0] >= 2 * kTickMs, `first line ${at[0]}, result ${seen.result}`);
    for (let i = 1; i < at.length; i++) assert.ok(at[i] > at[i - 1], `lines at ${at.join(", ")} ms`);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
