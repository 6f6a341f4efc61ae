// Debian's Chromium, headless, driven through playwright-core: one way to
// start it for every browser test. Each browser gets a profile folder of its
// own, removed again by close(). The flags keep it off the network (this
// machine's network is closed; without them Chromium tries many connections
// at every start).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

const kChromium = "/usr/bin/chromium";
const kArgs = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// A browser context; `options` go to launchPersistentContext (a viewport, say).
export async function launchChromium(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vl-chromium-"));
  let browser;
  try {
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: kChromium, headless: true, args: kArgs, ...options,
    });
  } catch (e) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try {
      await close();
    } finally {
      fs.rmSync(profile, { recursive: true, force: true });
    }
  };
  return browser;
}
