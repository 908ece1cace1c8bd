// The browser side of the end-to-end tests: the distribution's Chromium driven through
// playwright-core (never a downloaded browser), a recorder of everything the page did wrong, and
// a recorder of the page's WebSocket traffic.
import { chromium } from "playwright-core";

export const chromiumPath = process.env.ORVO_CHROMIUM || "/usr/bin/chromium";

const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--no-first-run",
  "--disable-sync",
  "--disable-quic",
];

// A headless Chromium with a fresh profile. Given an empty profile path, playwright makes a
// temporary one and removes it when the browser closes, also when this process exits without
// closing it.
export async function launchBrowser({ viewport = { width: 1920, height: 1080 }, extraArgs = [] } = {}) {
  const context = await chromium.launchPersistentContext("", {
    executablePath: chromiumPath,
    headless: true,
    args: [...chromiumArgs, ...extraArgs],
    viewport,
  });
  return {
    context,
    close: () => context.close(),
  };
}

// A headless Chromium that hands out separate contexts (their own cookies, permissions and
// viewport), for tests that need several viewers at once.
export async function launchChromium() {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
  });
  return {
    browser,
    newContext: (options = {}) => browser.newContext(options),
    close: () => browser.close(),
  };
}

// Chromium reports every failed request (the 401 of the session check before login, a refused
// connection while the host is down) as a console error; those are the network's doing, not the
// page's.
const failedResourceLoad = /^Failed to load resource: /;

// Collects page errors, uncaught exceptions and rejections, Content-Security-Policy violations
// (both the console's report and the DOM event) and unexpected console errors, for every page of
// the context, across navigations. Call before the pages load the viewer.
export async function watchProblems(context) {
  const problems = [];
  const tolerated = [];
  await context.exposeBinding("__orvoE2eReport", ({ page }, kind, text) => {
    problems.push({ kind, text, url: page?.url() });
  });
  await context.addInitScript(() => {
    window.__orvoE2eViolations = [];
    const report = (kind, text) => {
      try {
        window.__orvoE2eReport(kind, text);
      } catch {
        // The binding is missing only in frames the test does not drive.
      }
    };
    window.addEventListener(
      "securitypolicyviolation",
      (event) => {
        const violation = {
          directive: event.violatedDirective,
          blocked: event.blockedURI,
          source: event.sourceFile,
          line: event.lineNumber,
          sample: event.sample,
        };
        window.__orvoE2eViolations.push(violation);
        report("csp-violation", JSON.stringify(violation));
      },
      true,
    );
    window.addEventListener("unhandledrejection", (event) => {
      const reason = event.reason;
      report("unhandled-rejection", String((reason && reason.stack) || reason));
    });
  });
  const watch = (page) => {
    page.on("pageerror", (error) => {
      problems.push({ kind: "page-error", text: String(error.stack || error), url: page.url() });
    });
    page.on("console", (message) => {
      if (message.type() !== "error") return;
      const text = message.text();
      const where = message.location();
      const entry = { text, url: page.url(), source: where && where.url };
      if (/Content Security Policy/i.test(text)) problems.push({ kind: "csp-console", ...entry });
      else if (failedResourceLoad.test(text)) tolerated.push(entry);
      else problems.push({ kind: "console-error", ...entry });
    });
  };
  context.pages().forEach(watch);
  context.on("page", watch);
  return { problems, tolerated };
}

// Keeps, per WebSocket the page opens, the JSON messages it sent and received and the number of
// binary messages received; `createdAt` and `sentAt` (one per sent message) are this process's
// performance.now() when the page made the socket and handed each message to it.
export function recordSockets(page) {
  const sockets = [];
  const parse = (payload) => {
    try {
      return JSON.parse(payload);
    } catch {
      return { unparsed: String(payload) };
    }
  };
  page.on("websocket", (ws) => {
    const entry = {
      url: ws.url(), createdAt: performance.now(), sent: [], sentAt: [], received: [], binaryReceived: 0,
      closed: false,
    };
    sockets.push(entry);
    ws.on("framesent", ({ payload }) => {
      entry.sentAt.push(performance.now());
      entry.sent.push(typeof payload === "string" ? parse(payload) : { binary: payload.length });
    });
    ws.on("framereceived", ({ payload }) => {
      if (typeof payload === "string") entry.received.push(parse(payload));
      else entry.binaryReceived += 1;
    });
    ws.on("close", () => {
      entry.closed = true;
    });
  });
  return {
    all: sockets,
    latest: () => sockets[sockets.length - 1],
  };
}

// Draws the picture `#screen` shows into a canvas (a same-origin blob URL, so not tainted) and
// reads a few of its pixels, at fractions of its size.
export function sampleScreen(page, points) {
  return page.evaluate((spots) => {
    const image = document.getElementById("screen");
    if (!image || !image.complete || image.naturalWidth === 0) return null;
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    context.drawImage(image, 0, 0);
    return {
      src: image.currentSrc || image.src,
      width: image.naturalWidth,
      height: image.naturalHeight,
      pixels: spots.map(([fx, fy]) => {
        const x = Math.min(canvas.width - 1, Math.floor(fx * canvas.width));
        const y = Math.min(canvas.height - 1, Math.floor(fy * canvas.height));
        return Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3));
      }),
    };
  }, points);
}
