// The pages in headless Chromium, served by the real service: the demo page
// runs both sample components, explains failures, passes axe-core's checks at
// desktop and phone widths, the page's origin answers fetch calls, a
// directory listing sorts itself, and the demo page tells the user when the
// service is not reachable. Screenshots go to <build>/artifacts/.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { after, before, describe, test } from "node:test";

import { launchChromium } from "./chromium.mjs";

import { BINARY_DIR, RUN_DIR, Service, freePort } from "./service.mjs";
import { ECHO, PROC, echoRequest, procRequest } from "./samples.mjs";

const kArtifacts = path.join(BINARY_DIR || os.tmpdir(), "artifacts");
const kAxe = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

describe("pages in Chromium", { timeout: 120000 }, () => {
  let service;
  let browser;
  let page;

  before(async () => {
    service = await new Service().start();
    browser = await launchChromium({ viewport: { width: 1100, height: 860 } });
    page = await browser.newPage();
    fs.mkdirSync(kArtifacts, { recursive: true });
  });

  after(async () => {
    await browser?.close();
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

  // axe-core's findings on the page as it is now (every rule axe runs by
  // default: WCAG 2.1 A and AA, and its best practices), as readable lines.
  async function axeViolations(p) {
    if (!(await p.evaluate(() => typeof window.axe === "object"))) {
      await p.addScriptTag({ path: kAxe });
    }
    const violations = await p.evaluate(async () => (await window.axe.run(document)).violations);
    return violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`);
  }

  // Controls whose border has less than 3:1 contrast with what surrounds
  // them (WCAG 2.1 1.4.11, which axe-core does not check). Surroundings are
  // the nearest ancestor with an opaque background.
  function faintControlBorders(p) {
    return p.evaluate(() => {
      const rgb = (c) => c.match(/[\d.]+/g).map(Number);
      const lum = ([r, g, b]) => {
        const f = (v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
      const faint = [];
      for (const el of document.querySelectorAll("input, select, textarea, button")) {
        if (el.disabled || el.type === "radio" || !el.offsetParent) continue;
        let around = el.parentElement;
        while (around && rgb(getComputedStyle(around).backgroundColor)[3] === 0) around = around.parentElement;
        const border = rgb(getComputedStyle(el).borderTopColor);
        const back = rgb(around ? getComputedStyle(around).backgroundColor : "rgb(255,255,255)");
        const r = ratio(border, back);
        if (r < 3) faint.push(`${el.id || el.className || el.tagName}: ${r.toFixed(2)}:1`);
      }
      return faint;
    });
  }

  test("demo page at 1280 and 360 px: no axe-core violations, no sideways scrolling", async () => {
    const errors = watchErrors(page);
    try {
      for (const width of [1280, 360]) {
        await page.setViewportSize({ width, height: 900 });
        await page.goto(`${service.url}/`);
        await page.waitForSelector('#status[data-state="connected"]');
        await runForm(page, { action: "so", component: ECHO.name, params: "a result to look at" });
        assert.deepEqual(await axeViolations(page), [], `at ${width} px`);
        assert.deepEqual(await faintControlBorders(page), [], `at ${width} px`);
        await page.screenshot({ path: path.join(kArtifacts, `demo-${width}.png`), fullPage: true });

        // A failure brings its own colours and texts: checked as well.
        await runForm(page, { action: "so", component: "nosuch", params: "" });
        assert.deepEqual(await axeViolations(page), [], `failure at ${width} px`);
        const sideways = await page.evaluate(() => document.documentElement.scrollWidth -
                                                   document.documentElement.clientWidth);
        assert.equal(sideways, 0, `scrolls sideways by ${sideways} px at ${width} px`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.setViewportSize({ width: 1100, height: 860 });
    }
  });

  test("demo page: a failure shows its kind, an English explanation and the service's text", async () => {
    const errors = watchErrors(page);
    await page.setViewportSize({ width: 360, height: 900 });
    try {
      await page.goto(`${service.url}/`);
      await page.waitForSelector('#status[data-state="connected"]');
      const cases = [
        ["so", "nosuch", "", "not_found", /could not load/, "动态库加载失败:nosuch"],
        ["exe", PROC.name, "silent signal=9", "killed", /crashed or was killed/, "进程被信号终止:9 (SIGKILL)"],
        ["so", ECHO.name, "fail", "failed", /reported a failure/, ECHO.failMsg],
      ];
      for (const [action, component, params, kind, explanation, original] of cases) {
        await runForm(page, { action, component, params });
        assert.equal(await page.getAttribute("#error", "data-kind"), kind);
        assert.match(await page.textContent("#error"), explanation);
        assert.equal(await page.textContent("#error-msg"), original);
        // The result object itself is shown untouched.
        assert.equal(JSON.parse(await page.textContent("#result")).msg, original);
        if (kind === "not_found") {
          await page.screenshot({ path: path.join(kArtifacts, "failure-explained.png"), fullPage: true });
        }
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.setViewportSize({ width: 1100, height: 860 });
    }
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
