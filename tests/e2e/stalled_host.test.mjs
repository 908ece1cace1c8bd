// The viewer page in Chromium against a console host that stops answering: the host process is
// frozen with SIGSTOP (its sockets stay open, nothing comes back) and thawed with SIGCONT. The
// page must not trust the dead socket: the header never claims control that the page has given
// up, and once the frame watchdog gives up on the socket the page reconnects by itself, long
// before Chromium would report the socket closed (its closing handshake waits 60 s for a host
// that never answers). Also: a plain JPEG start sends no control traffic at all. One host, one
// browser and one tab serve the whole file, in this order, with a single login.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { recordSockets } from "./support/browser.mjs";
import { artifactsFolder, logIn, randomPassword, startRig } from "./support/rig.mjs";
import { delay, waitFor } from "./support/wait.mjs";

const artifacts = artifactsFolder();
const password = randomPassword("stall");

const VIEW_ONLY = "仅查看";
const IN_CONTROL = "正在控制";
const WAITING_TO_RECONNECT = "等待重连";
// The page's frame watchdog gives up 8 s after the oldest unanswered "frame"; its reconnect
// follows 3 s later. Chromium alone would report the close only after 60 s more.
const RECONNECT_BOUND_MS = 12000;

let rig;
let host;
let page;
let watched;
let sockets;
let frozen = false;
// Every session check the page starts, with this process's performance.now().
const sessionChecks = [];

// Runs in the page before its scripts: notes every header text with the page's clock, and every
// moment the header says "正在控制" while the page itself does not control (button and surface
// are the page's own view of control).
function watchHeader() {
  window.__orvoE2eStates = [];
  window.__orvoE2eHeaderLies = [];
  const check = () => {
    const state = document.getElementById("stateText");
    const button = document.getElementById("controlButton");
    if (!state || !button) return;
    const text = state.textContent.trim();
    const dot = document.getElementById("stateDot");
    const states = window.__orvoE2eStates;
    const last = states[states.length - 1];
    if (!last || last.text !== text) {
      states.push({ at: performance.now(), text, dot: dot ? dot.className : "" });
    }
    const surfaceControlling = ["screen", "videoScreen", "canvasScreen"]
      .some((id) => document.getElementById(id)?.classList.contains("controlling"));
    const buttonText = button.textContent.trim();
    const lie = text === "正在控制" && (buttonText !== "停止控制" || !surfaceControlling);
    // One entry per time the header starts lying, not one per change elsewhere on the page.
    if (lie && !lying) {
      window.__orvoE2eHeaderLies.push({ at: performance.now(), button: buttonText, surfaceControlling });
    }
    lying = lie;
  };
  let lying = false;
  document.addEventListener("DOMContentLoaded", () => {
    new MutationObserver(check).observe(document.body, {
      subtree: true, childList: true, characterData: true, attributes: true,
      attributeFilter: ["class"],
    });
    check();
  });
}

before(async () => {
  rig = await startRig({ password, browser: { initScripts: [watchHeader] } });
  ({ host, page, watched } = rig);
  // Newest first: a frozen host is thawed before the rig stops it.
  rig.defer(() => thaw());
  await rig.xvfb.run(["xsetroot", "-solid", "#2f4f4f"]);
  sockets = recordSockets(page);
  page.on("request", (request) => {
    if (request.url().endsWith("/api/session")) sessionChecks.push(performance.now());
  });
});

after(() => rig?.stop());

// Stops the host and waits until the kernel has stopped it. Gives the moment of the signal.
async function freeze() {
  process.kill(host.pid, "SIGSTOP");
  frozen = true;
  const at = performance.now();
  await waitFor("the host to be stopped", () => processState(host.pid) === "T", { interval: 20 });
  return at;
}

// The state letter of /proc/<pid>/stat ("T" once stopped).
function processState(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
}

// What the host sent before it stopped may still be on its way to the page: waits until the
// socket has taken nothing new for a second, the page answering all the while.
async function quietAfterFreeze(socket) {
  const seen = () => socket.received.length + socket.binaryReceived;
  let count = seen();
  let since = performance.now();
  await waitFor("the traffic of the stopped host to end", async () => {
    await page.evaluate(() => 0);
    if (seen() !== count) {
      count = seen();
      since = performance.now();
      return false;
    }
    return performance.now() - since >= 1000;
  }, { interval: 50 });
}

function thaw() {
  if (!frozen) return;
  frozen = false;
  process.kill(host.pid, "SIGCONT");
}

function text(selector) {
  return page.locator(selector).evaluate((element) => element.textContent.trim());
}

function header() {
  return page.evaluate(() => ({
    state: document.getElementById("stateText").textContent.trim(),
    dot: document.getElementById("stateDot").className,
    button: document.getElementById("controlButton").textContent.trim(),
    buttonEnabled: !document.getElementById("controlButton").disabled,
    controlling: document.getElementById("screen").classList.contains("controlling"),
  }));
}

function journalRows(event) {
  return page.evaluate((name) =>
    window.__orvoDiagnosticSnapshot.rows.filter((row) => row.event === name), event);
}

function ofTypes(messages, types) {
  return messages.filter((message) => types.includes(message.type));
}

// The newest socket once the host's "hello" has come through it, among those after `afterCount`.
function waitForHello(afterCount = 0, options = {}) {
  return waitFor('a WebSocket that received "hello"', () => {
    const socket = sockets.latest();
    const greeted = socket && socket.received.some((message) => message.type === "hello");
    return sockets.all.length > afterCount && greeted && socket;
  }, options);
}

// A new JPEG picture in #screen: its blob URL differs from the one shown before.
async function waitForNewPicture(options) {
  const shownPicture = () => page.evaluate(() => {
    const image = document.getElementById("screen");
    return image.complete && image.naturalWidth > 0 && !image.classList.contains("hidden") && image.src;
  });
  const before = await shownPicture();
  return waitFor("a new JPEG picture in #screen", async () => {
    const now = await shownPicture();
    return now && now !== before && now;
  }, options);
}

async function takeControl() {
  const socket = sockets.latest();
  const sentMark = socket.sent.length;
  await waitFor("#controlButton to be enabled", () => page.locator("#controlButton").isEnabled());
  assert.equal(await text("#controlButton"), "开始控制");
  await page.locator("#controlButton").click();
  const request = await waitFor('a "control" request to enable',
    () => socket.sent.slice(sentMark).find((m) => m.type === "control" && m.enabled === true));
  await waitFor("the page to show control", async () => {
    const now = await header();
    return now.state === IN_CONTROL && now.button === "停止控制" && now.controlling;
  }, { describe: header });
  return request;
}

test("a JPEG start sends no control request and no release in its first second, and journals no stale control reply", async () => {
  await logIn(page, `${host.url}?format=jpeg`, password);
  const socket = await waitForHello();
  await waitForNewPicture();
  await waitFor("the socket to be a second old", () => performance.now() - socket.createdAt >= 1000);
  const firstSecond = socket.sent.filter((_, i) => socket.sentAt[i] - socket.createdAt <= 1000);
  assert.ok(firstSecond.some((message) => message.type === "frame"), "no frame was pulled in the first second");
  assert.deepEqual(ofTypes(socket.sent, ["control", "release"]), [],
    "the page sent control traffic without ever having asked for control");
  assert.deepEqual(await journalRows("control-stale-reply"), []);
  assert.deepEqual(await journalRows("control-request-sent"), []);
  assert.deepEqual(await header(),
    { state: VIEW_ONLY, dot: "dot online", button: "开始控制", buttonEnabled: true, controlling: false });
});

test("stopping control while the host is frozen turns the header to view only at once; the host confirms after the thaw", async () => {
  await takeControl();
  const socket = sockets.latest();
  const sentMark = socket.sent.length;
  let receivedMark;
  let disable;
  try {
    await freeze();
    await quietAfterFreeze(socket);
    // Counted from here on, nothing can come from the stopped host.
    receivedMark = socket.received.length;
    await page.locator("#controlButton").click();
    disable = await waitFor('a "control" request to disable',
      () => socket.sent.slice(sentMark).find((m) => m.type === "control" && m.enabled === false));
    // Nothing can have come back: the header follows the page's own decision.
    assert.equal(socket.received.length, receivedMark, "a frozen host answered");
    // Well before the page's frame watchdog (8 s) could give up on the socket.
    await waitFor("the header to read view only", async () => (await header()).state === VIEW_ONLY,
      { timeout: 4000, describe: header });
    assert.deepEqual(await header(),
      { state: VIEW_ONLY, dot: "dot online", button: "开始控制", buttonEnabled: true, controlling: false });
    await page.screenshot({ path: path.join(artifacts, "stalled-host-stopped-control.png") });
  } finally {
    thaw();
  }
  await waitFor("the host's confirmation of the disable", () => socket.received.slice(receivedMark)
    .find((m) => m.type === "control" && m.requestId === disable.requestId));
  await waitForNewPicture();
  assert.equal(sockets.latest(), socket, "the page reconnected although the host came back in time");
  assert.deepEqual(await header(),
    { state: VIEW_ONLY, dot: "dot online", button: "开始控制", buttonEnabled: true, controlling: false });
});

// While the host stays frozen: the page gives up on the socket, waits for its reconnect, and
// starts the next attempt within the bound, counted from the freeze.
async function reconnectBeginsWhileFrozen(t, socket, frozenAt, checksBefore) {
  const stateSeen = await waitFor("the page to wait for its reconnect", async () => {
    const now = await header();
    return now.state === WAITING_TO_RECONNECT && now.dot === "dot offline" && now;
  }, { timeout: RECONNECT_BOUND_MS, interval: 50, describe: header });
  assert.deepEqual(stateSeen, {
    state: WAITING_TO_RECONNECT, dot: "dot offline", button: "开始控制", buttonEnabled: false, controlling: false,
  });
  const tornDownAfter = performance.now() - frozenAt;
  await page.screenshot({ path: path.join(artifacts, "stalled-host-waiting-to-reconnect.png") });
  await waitFor("a new session check", () => sessionChecks.length > checksBefore,
    { timeout: Math.max(0, frozenAt + RECONNECT_BOUND_MS - performance.now()), interval: 20 });
  const attemptAfter = sessionChecks[checksBefore] - frozenAt;
  t.diagnostic(`frozen host: torn down after ${Math.round(tornDownAfter)} ms, ` +
    `new attempt after ${Math.round(attemptAfter)} ms`);
  assert.ok(attemptAfter <= RECONNECT_BOUND_MS, `the new attempt began ${attemptAfter} ms after the freeze`);
  const timeouts = await journalRows("media-receive-timeout");
  assert.equal(timeouts.length, 1, JSON.stringify(timeouts));
  const closes = await journalRows("ws-close");
  assert.equal(closes.length, 1, JSON.stringify(closes));
  assert.equal(closes[0].detail.reason, "frame-watchdog");
  assert.equal(socket.closed, false, "Chromium reported the old socket closed already; nothing was proved");
}

test("a host frozen while the page controls: the frame watchdog drops the socket and the page reconnects within 12 s, then stays view-only", async (t) => {
  await takeControl();
  const socket = sockets.latest();
  const socketCount = sockets.all.length;
  const checksBefore = sessionChecks.length;
  let frozenAt;
  try {
    frozenAt = await freeze();
    await reconnectBeginsWhileFrozen(t, socket, frozenAt, checksBefore);
  } finally {
    thaw();
  }
  const fresh = await waitForHello(socketCount);
  await waitForNewPicture();
  t.diagnostic(`frozen host: new socket greeted after ${Math.round(performance.now() - frozenAt)} ms`);
  await waitFor("the header to read view only", async () => (await header()).state === VIEW_ONLY,
    { describe: header });
  // The old socket's own close arrives once the host answers its closing handshake; it must not
  // end the new connection.
  await waitFor("the old socket's close", () => socket.closed, { timeout: 10000 });
  await delay(4000);
  assert.equal(sockets.latest(), fresh, "the old socket's late close started another connection");
  assert.equal(sockets.all.length, socketCount + 1);
  assert.equal((await journalRows("ws-close")).length, 1, "the old socket's late close was handled");
  assert.deepEqual(await header(),
    { state: VIEW_ONLY, dot: "dot online", button: "开始控制", buttonEnabled: true, controlling: false });
  assert.deepEqual(ofTypes(fresh.sent, ["control"]), [], "the page asked for control again by itself");
  await waitForNewPicture();
  await page.screenshot({ path: path.join(artifacts, "stalled-host-reconnected.png") });
});

test("the header never claimed control while the page did not control", async () => {
  const lies = await page.evaluate(() => window.__orvoE2eHeaderLies);
  assert.deepEqual(lies, [], JSON.stringify(await page.evaluate(() => window.__orvoE2eStates)));
});

test("the whole run raised no CSP violation, page error or unexpected console error", (t) => {
  for (const entry of watched.tolerated) t.diagnostic(`tolerated: ${entry.text} (${entry.source})`);
  assert.deepEqual(watched.problems, []);
});
