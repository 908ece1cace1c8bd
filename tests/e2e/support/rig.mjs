// What every browser test stands on: an Xvfb display, the console host on it and a Chromium, set
// up in that order and torn down in the reverse one, together with whatever the test file starts
// in between. Also the login through the viewer page that several files go through the same way.
import { randomBytes } from "node:crypto";
import fs from "node:fs";

import { launchBrowser, launchChromium, watchProblems } from "./browser.mjs";
import { consoleHostExecutable, startHost, startXvfb } from "./processes.mjs";
import { waitFor } from "./wait.mjs";

export function randomPassword(prefix = "e2e") {
  return `${prefix}-${randomBytes(8).toString("hex")}`;
}

// The folder for screenshots and figures, made when missing.
export function artifactsFolder() {
  const folder = process.env.ORVO_E2E_ARTIFACTS || "/tmp/orvo-e2e";
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// Nothing is started yet; each step records how it is undone, and `stop` undoes them newest
// first. A step that fails to undo does not keep the older ones from being undone.
export function createRig({ password = randomPassword() } = {}) {
  const undo = [];
  const rig = {
    password,
    xvfb: undefined,
    // The first host started; `hosts` has every one.
    host: undefined,
    hosts: [],
    browser: undefined,
    page: undefined,
    watched: undefined,

    defer(step) {
      undo.push(step);
    },
    // Anything with a `stop()`, stopped with the rest; returned as given.
    adopt(thing) {
      undo.push(() => thing.stop());
      return thing;
    },

    async startDisplay(size) {
      rig.xvfb = rig.adopt(await startXvfb(size));
      return rig.xvfb;
    },

    // Another host on the same display and with the same password, also after the first one
    // stopped (for a restart on its port).
    async startHost({ port = 0, options = [] } = {}) {
      const host = rig.adopt(await startHost({
        executable: consoleHostExecutable(), display: rig.xvfb.display, password, port, options,
      }));
      rig.hosts.push(host);
      rig.host ??= host;
      return host;
    },

    // One context with its first tab, watched for problems from the start; `initScripts` are
    // added to the context after the watch.
    async launchBrowser({ viewport, extraArgs, initScripts = [] } = {}) {
      rig.browser = await launchBrowser({ viewport, extraArgs });
      // A browser that went away by itself cannot be closed; the tests have said so already.
      rig.defer(() => rig.browser.close().catch(() => {}));
      const { context } = rig.browser;
      context.setDefaultTimeout(15000);
      rig.watched = await watchProblems(context);
      for (const script of initScripts) await context.addInitScript(script);
      rig.page = context.pages()[0] ?? (await context.newPage());
      return rig.browser;
    },

    // A browser that hands out contexts of their own, for several viewers at once.
    async launchChromium() {
      rig.browser = await launchChromium();
      rig.defer(() => rig.browser.close().catch(() => {}));
      return rig.browser;
    },

    // Every step is tried; the first failure is thrown once all have run.
    async stop() {
      let failed = false;
      let first;
      while (undo.length > 0) {
        try {
          await undo.pop()();
        } catch (error) {
          if (!failed) first = error;
          failed = true;
        }
      }
      if (failed) throw first;
    },
  };
  return rig;
}

// The usual stand: display, one host and one browser tab. What was started is stopped again when
// a later step fails, since the caller then has no rig to stop.
export async function startRig({ display, host, browser, password } = {}) {
  const rig = createRig({ password });
  try {
    await rig.startDisplay(display);
    await rig.startHost(host);
    await rig.launchBrowser(browser);
  } catch (error) {
    await rig.stop().catch(() => {});
    throw error;
  }
  return rig;
}

// Logging in through the viewer page's own form.
export async function submitPassword(page, password) {
  await page.locator("#password").fill(password);
  await page.locator("#loginButton").click();
}

export async function waitForDesk(page) {
  const shown = (selector) => page.locator(selector).isVisible();
  await waitFor(
    "the desk view instead of the login view",
    async () => (await shown("#deskView")) && !(await shown("#loginView")),
    {
      describe: async () => ({
        desk: await shown("#deskView"),
        login: await shown("#loginView"),
        error: (await page.locator("#loginError").textContent())?.trim(),
      }),
    },
  );
}

// Opens `url` (a page of the viewer) and logs in there.
export async function logIn(page, url, password) {
  await page.goto(url);
  await submitPassword(page, password);
  await waitForDesk(page);
}
