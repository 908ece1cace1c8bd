// The viewer page in Chromium against the console host on an Xvfb display of its own: login, the
// HEVC stream this browser cannot decode, JPEG streaming that follows the screen, the status bar,
// logout, and a host that stops and comes back on the same port. One host, one browser and one
// tab serve the whole file, in this order; the host allows 5 login attempts a minute per address,
// and the run makes 3 against the first host process and 1 against the second.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { recordSockets, sampleScreen } from "./support/browser.mjs";
import {
  artifactsFolder,
  createRig,
  randomPassword,
  submitPassword as submitPasswordIn,
  waitForDesk as waitForDeskIn,
} from "./support/rig.mjs";
import { delay, waitFor } from "./support/wait.mjs";

const artifacts = artifactsFolder();
const password = randomPassword("e2e");

// What the empty state and the media notice say once the page left HEVC with JPEG fall-back off,
// because neither WebCodecs nor a media source of this browser decodes the host's HEVC.
const NO_DECODER_DETAIL = "浏览器无可用的 HEVC 解码器，JPEG 回退已禁用";
const SESSION_EXPIRED = "会话已过期或共享已重启，请重新登录";
// The host's JPEG width cap, which is also the display's width.
const JPEG_WIDTH = 1920;
// The centre and the middles of the four quarters. The pointer is parked in a corner so that no
// cursor covers them.
const SAMPLE_POINTS = [
  [0.5, 0.5],
  [0.25, 0.25],
  [0.75, 0.25],
  [0.25, 0.75],
  [0.75, 0.75],
];
// A solid colour survives JPEG within a few steps per channel.
const COLOUR_TOLERANCE = 40;

const rig = createRig({ password });
let xvfb;
let host;
let browser;
let page;
let watched;
let sockets;

before(async () => {
  xvfb = await rig.startDisplay({ width: 1920, height: 1080 });
  await xvfb.run(["xdotool", "mousemove", "0", "0"]);
  await setRootColour("#2f4f4f");
  host = await rig.startHost();
  browser = await rig.launchBrowser({ viewport: { width: 1920, height: 1080 } });
  ({ page, watched } = rig);
  sockets = recordSockets(page);
});

after(() => rig.stop());

async function setRootColour(colour) {
  const result = await xvfb.run(["xsetroot", "-solid", colour]);
  assert.equal(result.status, 0, `xsetroot -solid ${colour} failed: ${result.stderr}`);
}

function rgb(colour) {
  return [1, 3, 5].map((at) => parseInt(colour.slice(at, at + 2), 16));
}

function text(selector) {
  return page.locator(selector).evaluate((element) => element.textContent.trim());
}

function shown(selector) {
  return page.locator(selector).isVisible();
}

function waitForText(selector, expected, options) {
  return waitFor(
    `${selector} to read ${JSON.stringify(expected)}`,
    async () => (await text(selector)) === expected,
    { describe: () => text(selector), ...options },
  );
}

function waitForDesk() {
  return waitForDeskIn(page);
}

async function waitForLoginView() {
  await waitFor("the login view",
    async () => (await shown("#loginView")) && !(await shown("#deskView")));
}

function submitPassword(value) {
  return submitPasswordIn(page, value);
}

// The newest socket once the host's "hello" has come through it.
function waitForHello(afterCount = 0) {
  return waitFor('a WebSocket that received "hello"', () => {
    const socket = sockets.latest();
    const greeted = socket && socket.received.some((message) => message.type === "hello");
    return sockets.all.length > afterCount && greeted && socket;
  });
}

function streamRequests(socket) {
  return socket.sent.filter((message) => message.type === "stream");
}

// Waits until every sampled pixel of `#screen` shows `colour`; returns the sample.
function waitForScreenColour(colour, timeout = 15000) {
  const want = rgb(colour);
  const matches = (pixel) =>
    pixel.every((channel, i) => Math.abs(channel - want[i]) <= COLOUR_TOLERANCE);
  return waitFor(
    `#screen to show ${colour}`,
    async () => {
      const sample = await sampleScreen(page, SAMPLE_POINTS);
      return sample && sample.pixels.every(matches) && sample;
    },
    { timeout, describe: () => sampleScreen(page, SAMPLE_POINTS) },
  );
}

// Live pictures: each change of the screen's colour shows up in `#screen`, at the full JPEG width,
// from a blob URL, with the empty state gone.
async function assertLivePictures(colours) {
  let sample;
  for (const colour of colours) {
    await setRootColour(colour);
    sample = await waitForScreenColour(colour);
  }
  assert.equal(sample.width, JPEG_WIDTH, "the picture is not at the host's JPEG width");
  assert.match(sample.src, /^blob:/);
  assert.ok(await shown("#screen"), "#screen is not shown");
  assert.ok(!(await shown("#emptyState")), "the empty state still covers the picture");
}

test("the login page reads Chinese by default and English with lang=en, JPEG fall-back off", async () => {
  const cases = [
    { query: "", lang: "zh-CN", title: "连接这台电脑", button: "连接" },
    { query: "?lang=en", lang: "en", title: "Connect to this computer", button: "Connect" },
  ];
  for (const { query, lang, title, button } of cases) {
    await page.goto(host.url + query);
    await waitForLoginView();
    await waitForText("#loginTitle", title);
    assert.equal(await text("#loginButton"), button, `login button with "${query}"`);
    const root = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      noFallback: document.documentElement.dataset.noJpegFallback,
    }));
    assert.deepEqual(root, { lang, noFallback: "true" }, `root element with "${query}"`);
  }
});

test("a wrong password is refused with the host's text; the right one opens the desk with a strict session cookie", async () => {
  await page.goto(host.url);
  await waitForLoginView();
  await submitPassword(`${password}-wrong`);
  await waitForText("#loginError", "访问密码不正确");
  assert.ok(await shown("#loginView"), "the login view went away after a refused password");
  assert.ok(!(await shown("#deskView")), "the desk view appeared after a refused password");

  await submitPassword(password);
  await waitForDesk();
  const cookies = await browser.context.cookies(host.url);
  const session = cookies.find((cookie) => cookie.name === "quillet_session");
  assert.ok(session, `no quillet_session among ${cookies.map((cookie) => cookie.name).join(", ")}`);
  assert.equal(session.httpOnly, true, "the session cookie is readable by scripts");
  assert.equal(session.sameSite, "Strict");
  assert.equal(await page.evaluate(() => document.cookie.includes("quillet_session")), false);
});

test("in the default auto format the page asks for HEVC, finds no decoder for it and stays blank with the reason, fall-back off", async () => {
  const socket = await waitForHello();
  assert.equal(await page.locator("#mediaSelect").inputValue(), "auto");
  await waitFor('a "stream" message', () => streamRequests(socket).length > 0);
  assert.deepEqual(streamRequests(socket), [{ type: "stream", format: "hevc-fmp4" }]);
  await waitFor("the host's reset packet",
    () => socket.received.some((message) => message.type === "video" && message.reset === true));
  await waitForText("#emptyDetail", NO_DECODER_DETAIL);
  assert.equal(await text("#mediaNotice"), NO_DECODER_DETAIL, "#mediaNotice");
  assert.ok(await shown("#emptyState"), "the empty state is not shown");

  // Answers to requests sent before the failure may still arrive; after them the page is quiet.
  await delay(1000);
  const framesSent = () => socket.sent.filter((message) => message.type === "frame").length;
  const statuses = () => socket.received.filter((message) => message.type === "status").length;
  const frames = framesSent();
  const statusesBefore = statuses();
  await waitFor("three more status messages", () => statuses() >= statusesBefore + 3,
    { timeout: 10000 });
  assert.equal(await text("#emptyDetail"), NO_DECODER_DETAIL, "#emptyDetail after status updates");
  assert.equal(await text("#mediaNotice"), NO_DECODER_DETAIL, "#mediaNotice after status updates");
  assert.ok(await shown("#emptyState"), "the empty state went away after status updates");
  assert.deepEqual(socket.sent.filter((message) => message.type === "video_ready"), [],
    '"video_ready" sent without a shown frame');
  assert.equal(streamRequests(socket).length, 1, '"stream" sent again after the failure');
  assert.equal(framesSent(), frames, '"frame" sent after the pipeline failed');
});

test("choosing JPEG in the selector asks for JPEG and shows live pictures that follow the screen", async () => {
  const socket = await waitForHello();
  const earlier = streamRequests(socket).length;
  await page.locator("#mediaSelect").selectOption("jpeg");
  await waitFor('a new "stream" message', () => streamRequests(socket).length > earlier);
  assert.deepEqual(streamRequests(socket).slice(earlier), [{ type: "stream", format: "jpeg" }]);
  await assertLivePictures(["#ff0000", "#0000ff"]);

  await setRootColour("#2f4f4f");
  await waitForScreenColour("#2f4f4f");
  await page.screenshot({ path: path.join(artifacts, "viewer-after-login.png") });
});

test("the drawer's connection-info toggle shows the status bar with latency and the direct transport", async () => {
  assert.ok(!(await shown("#connectionInfo")), "the status bar is shown before it was asked for");
  await page.locator("#diagnosticButton").click();
  const toggle = page.locator("#connectionInfoToggle");
  await waitFor("the connection-info toggle to be shown", () => toggle.isVisible());
  const place = await toggle.evaluate((element) => ({
    inPanel: element.closest(".orvo-log-panel") !== null,
    inHead: element.closest(".orvo-log-head") !== null,
  }));
  assert.deepEqual(place, { inPanel: true, inHead: true }, "the toggle is not in the drawer head");
  assert.equal(await text("#connectionInfoToggle"), "显示连接信息");

  await toggle.click();
  await waitFor("the status bar to be shown", () => shown("#connectionInfo"));
  assert.equal(await text("#connectionInfoToggle"), "隐藏连接信息");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("orvo.connectionInfo")), "visible");
  await waitFor(
    "#latencyInfo to give an estimate",
    async () => /^延迟≈\d+ ms$/.test(await text("#latencyInfo")),
    { timeout: 10000, describe: () => text("#latencyInfo") },
  );
  assert.equal(await text("#transportInfo"), "直接 WebSocket（非 DataChannel）");

  await page.locator("#diagnosticButton").click();
  await waitFor("the drawer to close",
    async () => !(await page.locator(".orvo-log-panel").isVisible()));
});

test("with format=jpeg in the address the page streams JPEG without touching the selector", async () => {
  const before = sockets.all.length;
  await page.goto(`${host.url}?format=jpeg`);
  await waitForDesk();
  const socket = await waitForHello(before);
  await waitFor('a "stream" message', () => streamRequests(socket).length > 0, {
    describe: async () => ({
      selector: await page.locator("#mediaSelect").inputValue(),
      detail: await text("#emptyDetail"),
    }),
  });
  assert.deepEqual(streamRequests(socket), [{ type: "stream", format: "jpeg" }]);
  assert.equal(await page.locator("#mediaSelect").inputValue(), "jpeg");
  await assertLivePictures(["#00ff00", "#ff00ff"]);
});

function percentile(sorted, fraction) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

test("measurement: JPEG pictures per second and capture-to-render latency (printed only)", async (t) => {
  const before = sockets.all.length;
  await page.goto(`${host.url}?format=jpeg&diagnostics=1`);
  await waitForDesk();
  const socket = await waitForHello(before);
  const notes = [];
  try {
    await waitFor('a "stream" message', () => streamRequests(socket).length > 0, { timeout: 5000 });
  } catch {
    // The address alone did not start JPEG (reported by the test above); measure anyway.
    notes.push("format=jpeg did not select JPEG; chosen in the selector");
    await page.locator("#mediaSelect").selectOption("jpeg");
  }
  await waitFor("a picture at the JPEG width",
    async () => (await sampleScreen(page, [[0.5, 0.5]]))?.width === JPEG_WIDTH);

  await page.evaluate(() => {
    window.__orvoE2eRenders = [];
    window.addEventListener("orvo:render", (event) => {
      const { format, wall, mediaEpoch, width, height } = event.detail || {};
      window.__orvoE2eRenders.push({ format, wall, mediaEpoch, width, height });
    });
  });
  // Something has to change on the screen for every picture.
  const colours = ["#ff0000", "#00ff00", "#0000ff", "#ffffff"];
  const started = Date.now();
  for (let i = 0; Date.now() - started < 10000; i += 1) {
    await setRootColour(colours[i % colours.length]);
    await delay(100);
  }
  const elapsed = Date.now() - started;
  const renders = await page.evaluate(() => window.__orvoE2eRenders);
  const pageLatency = await text("#latencyInfo");

  assert.ok(renders.length > 0, "no orvo:render event fired with diagnostics=1");
  assert.deepEqual([...new Set(renders.map((render) => render.format))], ["jpeg"]);
  const latencies = renders
    .filter(({ wall, mediaEpoch }) => Number.isFinite(wall) && mediaEpoch > 0)
    .map((render) => render.wall - render.mediaEpoch)
    .sort((a, b) => a - b);
  const size = `${renders[renders.length - 1].width}x${renders[renders.length - 1].height}`;
  const result = {
    format: "jpeg",
    size,
    viewport: "1920x1080",
    seconds: Number((elapsed / 1000).toFixed(2)),
    pictures: renders.length,
    fps: Number(((renders.length * 1000) / elapsed).toFixed(1)),
    stampedPictures: latencies.length,
    latencyP50Ms: percentile(latencies, 0.5),
    latencyP90Ms: percentile(latencies, 0.9),
    pageLatency,
    notes,
  };
  const line =
    `measure: jpeg ${size} fps=${result.fps} latency_p50=${result.latencyP50Ms}ms ` +
    `p90=${result.latencyP90Ms}ms page=${pageLatency}`;
  t.diagnostic(line);
  for (const note of notes) t.diagnostic(`note: ${note}`);
  fs.writeFileSync(path.join(artifacts, "measurements.json"),
    `${JSON.stringify(result, null, 2)}\n`);
});

test("signing out returns to the login view with the signed-out notice and ends the session", async () => {
  await page.locator("#logoutButton").click();
  await waitForLoginView();
  await waitForText("#loginError", "已退出");
  await page.reload();
  await waitForLoginView();
  await delay(500);
  assert.ok(!(await shown("#deskView")), "a reload after signing out opened the desk view");
});

test("a stopped host leaves the page reconnecting; a new one on the port asks for a login, then streams", async (t) => {
  await page.goto(host.url);
  await waitForLoginView();
  await submitPassword(password);
  await waitForDesk();
  await waitForHello();
  // The page tries HEVC first; a choice made while that selection is under way would be dropped.
  await waitForText("#emptyDetail", NO_DECODER_DETAIL);
  await page.locator("#mediaSelect").selectOption("jpeg");
  await assertLivePictures(["#ff8000"]);

  const port = host.port;
  const first = host;
  const stopped = await first.stop();
  const how = stopped.killed ? " after a kill" : "";
  t.diagnostic(`the first host ended with status ${stopped.status}${how}`);
  // The page alternates between this state and a connection attempt every 3 s.
  const state = () => page.evaluate(() => ({
    text: document.getElementById("stateText").textContent.trim(),
    offline: document.getElementById("stateDot").classList.contains("offline"),
  }));
  await waitFor("the reconnect state", async () => {
    const { text: shownText, offline } = await state();
    return shownText === "等待重连" && offline;
  }, { interval: 50, describe: state });

  host = await rig.startHost({ port });
  assert.equal(host.port, port);
  await waitForLoginView();
  await waitForText("#loginError", SESSION_EXPIRED, { timeout: 20000 });

  const before = sockets.all.length;
  await submitPassword(password);
  await waitForDesk();
  await waitForHello(before);
  await assertLivePictures(["#ffff00", "#00ffff"]);
});

test("the whole run raised no CSP violation, page error or unexpected console error", (t) => {
  for (const entry of watched.tolerated) t.diagnostic(`tolerated: ${entry.text} (${entry.source})`);
  assert.deepEqual(watched.problems, []);
});
