// The viewer page embedded by a gateway page of its own origin, as a tunnel would serve it: the
// journal rows and the history that cross between the two windows, the transport statistics the
// gateway sends (and the ones the page refuses), the gateway's duplicate controls hidden while
// the page is shown, and a tunnel-down notice that ends control.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { logIn, randomPassword, startRig } from "./support/rig.mjs";
import { waitFor } from "./support/wait.mjs";

const password = randomPassword("e2e");

// The gateway page: it frames the viewer, keeps what the viewer posts, answers the history
// request with one row of its own, and holds the three controls the viewer hides.
const GATEWAY_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>gateway</title></head>
<body>
<button id="btnDiag">diag</button><div id="diag">journal</div><button id="btnJournal">journal</button>
<iframe id="viewer" src="/?format=jpeg" width="1280" height="720"></iframe>
<script>
  window.received = [];
  window.addEventListener("message", (event) => {
    if (event.origin !== location.origin) return;
    window.received.push(event.data);
    if (event.data && event.data.k === "orvo-diagnostic-request") {
      event.source.postMessage({ k: "orvo-diagnostic-history", snapshot: {
        rows: [{ id: "gateway-1", wall: Date.now() - 1000, source: "gateway", category: "transport",
                 event: "dc-open", level: "info", title: "gateway channel open", detail: {} }],
        counters: { dcOpen: 3, dcClose: 1 } } }, location.origin);
    }
  });
  window.toViewer = (message) =>
    document.getElementById("viewer").contentWindow.postMessage(message, location.origin);
</script>
</body></html>`;

let rig;
let page;
let watched;
let viewer;

before(async () => {
  rig = await startRig({
    display: { width: 1920, height: 1080 },
    password,
    // Pages that the test itself answers count to Chromium as coming from outside this machine,
    // and its local-network checks would then keep their frames from reaching the host.
    browser: {
      viewport: { width: 1400, height: 900 },
      extraArgs: ["--disable-features=LocalNetworkAccessChecks"],
    },
  });
  ({ page, watched } = rig);
  const { host } = rig;
  const origin = `http://127.0.0.1:${host.port}`;
  // The gateway serves the viewer page itself, so the host's "no framing" policy is not the one
  // the framed page gets; everything else of the answer is the host's.
  await page.route(`${origin}/gateway.html`, (route) =>
    route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: GATEWAY_PAGE }));
  await page.route(`${origin}/?format=jpeg`, async (route) => {
    const answer = await route.fetch();
    const headers = { ...answer.headers() };
    headers["content-security-policy"] = headers["content-security-policy"]
      .replace("frame-ancestors 'none'", "frame-ancestors 'self'");
    delete headers["x-frame-options"];
    route.fulfill({ response: answer, headers });
  });
  // Log in first, outside the frame; the frame then finds its session.
  await logIn(page, `${origin}/`, password);
  await page.goto(`${origin}/gateway.html`);
  viewer = page.frameLocator("#viewer");
  await waitFor("the framed page's JPEG pictures", () =>
    viewer.locator("#screen").evaluate((image) => image.naturalWidth === 1920 && !image.classList.contains("hidden")));
});

after(() => rig?.stop());

function gatewayReceived() {
  return page.evaluate(() => window.received);
}

function viewerSnapshot() {
  return viewer.locator("body").evaluate(() => window.__orvoDiagnosticSnapshot);
}

test("the framed page asks the gateway for its history and posts every journal row to it", async () => {
  const received = await gatewayReceived();
  assert.ok(received.some((message) => message.k === "orvo-diagnostic-request"));
  const rows = received.filter((message) => message.k === "orvo-app-diagnostic");
  assert.ok(rows.length > 0, "no journal row reached the gateway");
  assert.ok(rows.some((message) => message.row.event === "ws-open"));
  for (const { row } of rows) assert.equal(row.source, "app");
});

test("the gateway's history is imported once, and its counters taken over", async () => {
  const snapshot = await viewerSnapshot();
  const imported = snapshot.rows.filter((row) => row.id === "gateway-1");
  assert.equal(imported.length, 1);
  assert.equal(imported[0].source, "gateway");
  assert.equal(snapshot.counters.dcOpen, 3);
  assert.equal(snapshot.counters.dcClose, 1);
  await page.evaluate(() => window.toViewer({ k: "orvo-diagnostic-event", row: {
    id: "gateway-1", wall: Date.now(), source: "gateway", category: "transport", event: "dc-open",
    level: "info", title: "again", detail: {} } }));
  await page.waitForTimeout(300);
  const again = await viewerSnapshot();
  assert.equal(again.rows.filter((row) => row.id === "gateway-1").length, 1);
});

test("the gateway's duplicate diagnostics controls are hidden while the page is shown", async () => {
  for (const id of ["btnDiag", "diag", "btnJournal"]) {
    assert.equal(await page.locator(`#${id}`).evaluate((element) => element.style.display), "none", id);
  }
});

test("transport statistics from the gateway fill the status bar; negative counts are ignored", async () => {
  const transport = viewer.locator("#transportInfo");
  await waitFor("the waiting transport text",
    async () => (await transport.textContent()) === "DataChannel · 未连接/等待统计");
  await page.evaluate(() => window.toViewer({ k: "orvo-transport-stats", stats: {
    path: "relay", connected: true, rttMs: 12.4, upBytes: 2048, downBytes: 3 * 1048576, totalBytes: 3 * 1048576 + 2048 } }));
  await waitFor("the relay path", async () =>
    (await transport.textContent()) === "DataChannel · TURN 转发 · RTT 12 ms");
  assert.equal(await transport.getAttribute("data-path"), "relay");
  assert.equal(await viewer.locator("#trafficInfo").textContent(), "本次 DC ↑2.0 KiB ↓3.00 MiB · 合计 3.00 MiB");
  await page.evaluate(() => window.toViewer({ k: "orvo-transport-stats", stats: {
    path: "p2p", connected: true, upBytes: -1, downBytes: 0, totalBytes: 0 } }));
  await page.waitForTimeout(700);
  assert.equal(await transport.textContent(), "DataChannel · TURN 转发 · RTT 12 ms");
});

test("a tunnel-down notice for a replaced viewer ends control", async () => {
  const button = viewer.locator("#controlButton");
  await waitFor("the control button to be enabled", async () => !(await button.isDisabled()));
  await button.click();
  await waitFor("control", async () => (await viewer.locator("#stateText").textContent()) === "正在控制");
  await page.evaluate(() => window.toViewer({ k: "tunnel-down", reason: "replaced", code: 4001 }));
  await waitFor("view only", async () => (await button.textContent()) === "开始控制");
  const history = await viewer.locator("body").evaluate(() => window.__orvoControlDiagnostics);
  assert.equal(history.at(-1).enabled, false);
  assert.equal(history.at(-1).reason, "viewer-replaced");
  const snapshot = await viewerSnapshot();
  assert.ok(snapshot.rows.some((row) => row.event === "tunnel-notification" && row.detail.code === 4001));
});

test("no page error, CSP violation or unexpected console error in either window", () => {
  assert.deepEqual(watched.problems, []);
});
