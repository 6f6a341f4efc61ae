// The pages in headless Chromium, served by the real service: the demo page
// runs both sample components, the page's origin answers fetch calls, a
// directory listing sorts itself, and the demo page tells the user when the
// service is not reachable. Screenshots go to <build>/artifacts/.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { chromium } from "playwright-core";

import { BINARY_DIR, RUN_DIR, Service, freePort } from "./service.mjs";
import { ECHO, PROC, echoRequest, procRequest } from "./samples.mjs";

const kChromium = "/usr/bin/chromium";
const kArtifacts = path.join(BINARY_DIR || os.tmpdir(), "artifacts");

describe("pages in Chromium", { timeout: 120000 }, () => {
  let service;
  let profile;
  let browser;
  let page;

  before(async () => {
    service = await new Service().start();
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "vl-chromium-"));
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: kChromium,
      headless: true,
      viewport: { width: 1100, height: 860 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    page = await browser.newPage();
    fs.mkdirSync(kArtifacts, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
    await service?.stop();
  });

  // Uncaught errors of the page fail the test that caused them.
  function watchErrors(p) {
    const errors = [];
    p.on("pageerror", (e) => errors.push(e.message));
    return errors;
  }

  async function runForm(p, { action, component, params, transport = "ws" }) {
    await p.selectOption("#action", action);
    await p.fill("#component", component);
    await p.fill("#params", params);
    await p.check(`input[name="transport"][value="${transport}"]`);
    await p.click("#run");
    await p.waitForFunction(() => {
      const o = document.getElementById("outcome").dataset.outcome;
      return o === "success" || o === "failure";
    });
  }

  test("demo page: library component over WebSocket shows three progress messages, then the result",
       async () => {
    const errors = watchErrors(page);
    await page.goto(`${service.url}/`);
    await page.waitForSelector('#status[data-state="connected"]');

    // Record what the page shows in the order it shows it.
    await page.evaluate(() => {
      window.shown = [];
      new MutationObserver(() => {
        const n = document.querySelectorAll("#progress li").length;
        const o = document.getElementById("outcome").dataset.outcome;
        window.shown.push(`${n}:${o}`);
      }).observe(document.querySelector("main"), { childList: true, subtree: true, attributes: true });
    });
    await runForm(page, { action: "so", component: ECHO.name, params: "from the page" });

    assert.equal(await page.locator("#outcome").getAttribute("data-outcome"), "success");
    assert.equal(await page.locator("#progress li").count(), 3);
    const shown = await page.evaluate(() => window.shown);
    const firstResult = shown.findIndex((s) => s.endsWith(":success"));
    assert.ok(firstResult >= 0 && shown[firstResult].startsWith("3:"), `shown: ${shown}`);
    assert.ok(!shown.slice(0, firstResult).some((s) => s.endsWith(":success")));

    const result = JSON.parse(await page.textContent("#result"));
    assert.equal(result.code, 0);
    assert.equal(ECHO.paramsOf(result.return_data), "from the page");
    assert.equal(await page.isVisible("#error"), false);
    await page.screenshot({ path: path.join(kArtifacts, "demo.png"), fullPage: true });
    assert.deepEqual(errors, []);
  });

  test("demo page: process component result, and a failing one shown as a failure", async () => {
    const errors = watchErrors(page);
    await runForm(page, procRequest(0));
    assert.equal(await page.locator("#outcome").getAttribute("data-outcome"), "success");
    PROC.checkResult(JSON.parse(await page.textContent("#result")).return_data, 0);
    assert.equal(await page.locator("#progress li").count(), 0);

    await runForm(page, { ...procRequest(3), transport: "http" });
    assert.equal(await page.locator("#outcome").getAttribute("data-outcome"), "failure");
    assert.equal(JSON.parse(await page.textContent("#result")).code, 1);
    assert.ok(await page.isVisible("#error"));
    assert.deepEqual(errors, []);
  });

  test("fetch from the page: /components and /api/sum with a form body", async () => {
    const got = await page.evaluate(async (request) => {
      const c = await fetch("/components", { method: "POST", body: JSON.stringify(request) });
      const s = await fetch("/api/sum", { method: "POST", body: new URLSearchParams({ n1: "1.5", n2: "2" }) });
      return { components: await c.text(), sum: await s.text(), sumType: s.headers.get("content-type") };
    }, echoRequest("over fetch"));
    const result = JSON.parse(got.components);
    assert.equal(result.code, 0);
    assert.equal(ECHO.paramsOf(result.return_data), "over fetch");
    assert.equal(got.sum, '{"result":3.500000}');
    assert.match(got.sumType, /^text\/plain/);

    // The page's own sum form posts the same body.
    await page.fill("#n1", "40");
    await page.fill("#n2", "2.25");
    await page.click("#sum-run");
    await page.waitForFunction(() => document.getElementById("sum-out").textContent !== "");
    assert.equal(await page.textContent("#sum-out"), "= 42.25");
  });

  test("directory listing sorts by the clicked column and records it in the fragment", async () => {
    const name = `listing-${process.pid}`;
    const dir = path.join(RUN_DIR, "web", name);
    fs.mkdirSync(path.join(dir, "sub"), { recursive: true });
    fs.writeFileSync(path.join(dir, "b-small.txt"), "x".repeat(10));
    fs.writeFileSync(path.join(dir, "a-large.bin"), Buffer.alloc(2048));
    fs.writeFileSync(path.join(dir, "c-medium.txt"), "y".repeat(1500));
    try {
      await page.goto(`${service.url}/${name}/`);
      const names = () => page.$$eval("#tb tr td:first-child a", (as) => as.map((a) => a.textContent));
      // Initial order: size, directories first, then larger first.
      assert.deepEqual(await names(), ["sub/", "a-large.bin", "c-medium.txt", "b-small.txt"]);
      assert.equal(await page.textContent("#tb tr:nth-child(2) td:nth-child(3)"), "2.0k");

      await page.click('th a[rel="0"]');
      assert.equal(new URL(page.url()).hash, "#sc=0&so=1");
      assert.deepEqual(await names(), ["sub/", "a-large.bin", "b-small.txt", "c-medium.txt"]);

      await page.click('th a[rel="0"]');
      assert.equal(new URL(page.url()).hash, "#sc=0&so=-1");
      assert.deepEqual(await names(), ["c-medium.txt", "b-small.txt", "a-large.bin", "sub/"]);

      await page.click('th a[rel="2"]');
      assert.equal(new URL(page.url()).hash, "#sc=2&so=1");
      await page.screenshot({ path: path.join(kArtifacts, "listing.png"), fullPage: true });

      // A fragment given on load picks the initial order (a fresh load, not
      // a same-document fragment change).
      await page.goto("about:blank");
      await page.goto(`${service.url}/${name}/#sc=2&so=-1`);
      assert.deepEqual(await names(), ["b-small.txt", "c-medium.txt", "a-large.bin", "sub/"]);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test("the example of web/README.md works as written", async () => {
    const guide = fs.readFileSync(path.join(RUN_DIR, "web", "README.md"), "utf8");
    const example = /```html\n([\s\S]*?)```/.exec(guide)[1];
    const file = `readme-example-${process.pid}.html`;
    // The guide talks to the usual port; this service has its own.
    fs.writeFileSync(path.join(RUN_DIR, "web", file),
                     example.replaceAll("127.0.0.1:7999", `127.0.0.1:${service.port}`));
    try {
      const errors = watchErrors(page);
      await page.goto(`${service.url}/${file}`);
      await page.click("#go");
      await page.waitForFunction(() => document.getElementById("out").textContent !== "");
      assert.deepEqual(await page.$$eval("#progress li", (li) => li.map((e) => e.textContent)),
                       ECHO.progress);
      assert.equal(ECHO.paramsOf(JSON.parse(await page.textContent("#out"))), "hello");
      assert.deepEqual(errors, []);
    } finally {
      fs.rmSync(path.join(RUN_DIR, "web", file), { force: true });
    }
  });

  test("demo page pointed at a service that is not running says so", async () => {
    const errors = watchErrors(page);
    const port = await freePort();
    await page.goto(`${service.url}/?service=ws://127.0.0.1:${port}`);
    await page.waitForSelector('#status[data-state="unreachable"]');
    await runForm(page, { action: "so", component: ECHO.name, params: "x" });
    assert.ok(await page.isVisible("#error"));
    assert.match(await page.textContent("#error"), /not reachable/);
    assert.match(await page.textContent("#error"), new RegExp(`127\\.0\\.0\\.1:${port}`));
    await page.screenshot({ path: path.join(kArtifacts, "unreachable.png"), fullPage: true });
    assert.deepEqual(errors, []);
  });
});
