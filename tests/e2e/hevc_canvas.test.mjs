// The viewer page's HEVC canvas path in Chromium against the console host on an Xvfb display of
// its own. Debian's Chromium cannot decode HEVC, so the page gets the stand-in decoder: WebCodecs
// then "can" decode, and the page must play the host's real stream on the canvas, lease control
// readiness with "video_ready", keep its prefetch window, report on the status bar, switch formats
// and renderers, and stop reporting while hidden. One host, one browser and one tab serve the
// whole file, in this order, with a single login.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";

import { sampleScreen } from "./support/browser.mjs";
import { artifactsFolder, logIn, randomPassword, startRig } from "./support/rig.mjs";
import { installStandInDecoder } from "./support/stand_in_decoder.mjs";
import { delay, waitFor } from "./support/wait.mjs";

const artifacts = artifactsFolder();
const password = randomPassword("hevc");

const FRAME_INFO =
  /^(\d+) × (\d+) · HEVC \/ fMP4 · WebCodecs · \d+\.\d\d Mbps · 目标 \d+\.\d Mbps$/;
const BUFFER_INFO = /^WebCodecs · 播放缓冲 0 ms · 待解码 \d+$/;
const LATENCY_INFO = /^延迟≈\d+ ms$/;
// The MediaSource renderer without WebCodecs: this Chromium has no HEVC media source either.
const NO_HEVC_DETAIL = "当前主机或浏览器没有可用 HEVC 支持，JPEG 回退已禁用";
const JPEG_WIDTH = 1920;
// The page's lease interval; the page clock is the one the recorder reads, so only rounding
// separates the two.
const LEASE_MS = 800;
const LEASE_SLACK_MS = 2;
// Messages that answer the oldest outstanding "frame".
const ANSWERS = new Set(["video_wait", "waiting", "binary"]);

let rig;
let host;
let page;
let watched;

// Runs in the page before its scripts. Records, per socket and on the page's own clock, every
// message the page sends and receives (in the order the page handles them: this listener comes
// before the page's own) and every "orvo:render" event. While `__orvoE2eLinkDelayMs` is above 0
// it also holds the host's messages back by that long, in order, like a slow link would.
function installSocketRecorder() {
  const traffic = [];
  window.__orvoE2eTraffic = traffic;
  window.__orvoE2eLinkDelayMs = 0;
  let sockets = 0;
  const summary = (data) => {
    if (typeof data !== "string") return { type: "binary", bytes: data.byteLength ?? data.size };
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return { type: "unparsed" };
    }
    const { type, format, generation, reset, width, height, fps, codec } = message;
    return { type, format, generation, reset, width, height, fps, codec };
  };
  window.addEventListener("orvo:render", (event) => {
    const { format, generation, wall, mediaEpoch, mediaTime, width, height } = event.detail || {};
    traffic.push({
      dir: "render", at: performance.now(), format, generation, wall, mediaEpoch, mediaTime, width, height,
    });
  });
  const NativeSocket = window.WebSocket;
  class RecordedSocket extends NativeSocket {
    constructor(...args) {
      super(...args);
      const socket = ++sockets;
      this.__orvoE2eSocket = socket;
      const held = [];
      const released = new WeakSet();
      let timer = null;
      const release = () => {
        timer = null;
        while (held.length > 0 && held[0].due <= performance.now()) {
          const event = new MessageEvent("message", { data: held.shift().data });
          released.add(event);
          this.dispatchEvent(event);
        }
        if (held.length > 0) timer = setTimeout(release, held[0].due - performance.now());
      };
      this.addEventListener("message", (event) => {
        const wait = Number(window.__orvoE2eLinkDelayMs) || 0;
        if (!released.has(event) && (wait > 0 || held.length > 0)) {
          event.stopImmediatePropagation();
          held.push({ data: event.data, due: performance.now() + wait });
          if (timer === null) timer = setTimeout(release, wait);
          return;
        }
        traffic.push({ socket, dir: "received", at: performance.now(), ...summary(event.data) });
      });
    }
    send(data) {
      super.send(data);
      traffic.push({ socket: this.__orvoE2eSocket, dir: "sent", at: performance.now(), ...summary(data) });
    }
  }
  window.WebSocket = RecordedSocket;
}

before(async () => {
  rig = await startRig({
    display: { width: 1920, height: 1080 },
    password,
    browser: {
      viewport: { width: 1920, height: 1080 },
      initScripts: [installStandInDecoder, installSocketRecorder],
    },
  });
  ({ host, page, watched } = rig);
});

after(() => rig?.stop());

function text(selector) {
  return page.locator(selector).evaluate((element) => element.textContent.trim());
}

function shown(selector) {
  return page.locator(selector).isVisible();
}

function pageNow() {
  return page.evaluate(() => performance.now());
}

// The recorded entries of the page's newest socket (and the render events), from `since` on.
async function traffic(since = 0) {
  const entries = await page.evaluate(() => window.__orvoE2eTraffic);
  const newest = Math.max(0, ...entries.map((entry) => entry.socket ?? 0));
  return entries.filter((entry) => entry.at >= since && (entry.dir === "render" || entry.socket === newest));
}

const sent = (entries, type) =>
  entries.filter((entry) => entry.dir === "sent" && entry.type === type);
const received = (entries, type) =>
  entries.filter((entry) => entry.dir === "received" && entry.type === type);

// For every "frame" the page sent, how many were outstanding once it was out: each answer
// settles the oldest, and a stream confirmation makes the page forget them all.
function outstandingAtSends(entries) {
  let outstanding = 0;
  const sends = [];
  for (const entry of entries) {
    if (entry.dir === "received" && entry.type === "stream") outstanding = 0;
    else if (entry.dir === "received" && ANSWERS.has(entry.type)) outstanding = Math.max(0, outstanding - 1);
    else if (entry.dir === "sent" && entry.type === "frame") {
      outstanding += 1;
      sends.push({ at: entry.at, outstanding });
    }
  }
  return sends;
}

async function canvasState() {
  return page.evaluate(() => {
    const canvas = document.getElementById("canvasScreen");
    return { width: canvas.width, height: canvas.height };
  });
}

// The page asked for HEVC after `since`; waits for the reset header the host answered with and
// for the canvas to show that generation at its size. Returns the header.
async function waitForCanvasPlayback(since, what) {
  const reset = await waitFor(`a reset header (${what})`, async () => {
    const entries = await traffic(since);
    const asked = sent(entries, "stream").some((message) => message.format === "hevc-fmp4");
    return asked && received(entries, "video").find((header) => header.reset === true);
  }, { timeout: 20000, describe: async () => (await traffic(since)).slice(-12) });
  await waitFor(`the canvas to show generation ${reset.generation} (${what})`, async () => {
    const size = await canvasState();
    const entries = await traffic(since);
    const rendered = entries.some((entry) => entry.dir === "render" && entry.generation === reset.generation);
    return rendered && size.width === reset.width && size.height === reset.height &&
      (await shown("#canvasScreen")) && !(await shown("#emptyState"));
  }, {
    timeout: 15000,
    describe: async () => ({
      canvas: await canvasState(),
      canvasShown: await shown("#canvasScreen"),
      detail: await text("#emptyDetail"),
      notice: await text("#mediaNotice"),
    }),
  });
  return reset;
}

// "video_ready" belongs to the generation shown, and the first one of a generation goes out on
// that generation's first rendered frame.
function assertLeases(entries, generation) {
  const leases = sent(entries, "video_ready");
  assert.ok(leases.length > 0, `no "video_ready" for generation ${generation}`);
  assert.deepEqual([...new Set(leases.map((lease) => lease.generation))], [generation],
    '"video_ready" names another generation');
  const first = entries.indexOf(leases[0]);
  const renders = entries.slice(0, first)
    .filter((entry) => entry.dir === "render" && entry.generation === generation);
  assert.equal(renders.length, 1, 'the first "video_ready" did not follow the first rendered frame');
}

test("in auto the page plays the host's HEVC on the canvas at the reset header's size", async () => {
  await logIn(page, `${host.url}?diagnostics=1`, password);
  assert.equal(await page.locator("#mediaSelect").inputValue(), "auto");
  const reset = await waitForCanvasPlayback(0, "after login");

  const entries = await traffic();
  assert.deepEqual(sent(entries, "stream").map(({ type, format }) => ({ type, format })),
    [{ type: "stream", format: "hevc-fmp4" }]);
  assert.ok(!(await shown("#screen")), "#screen is shown beside the canvas");
  assert.ok(!(await shown("#videoScreen")), "#videoScreen is shown on the canvas path");
  const info = await waitFor("#frameInfo to describe the stream",
    async () => (await text("#frameInfo")).match(FRAME_INFO),
    { describe: () => text("#frameInfo") });
  assert.deepEqual([Number(info[1]), Number(info[2])], [reset.width, reset.height]);
  await page.screenshot({ path: path.join(artifacts, "hevc-canvas.png") });
});

test('"video_ready" follows the first presented frame, then comes about every 800 ms, never closer', async () => {
  const started = await pageNow();
  await delay(5000);
  const all = await traffic();
  const reset = received(all, "video").filter((header) => header.reset === true).at(-1);
  const entries = all.slice(all.indexOf(reset));
  assertLeases(entries, reset.generation);
  const leases = sent(entries, "video_ready");
  const gaps = leases.slice(1).map((lease, i) => lease.at - leases[i].at);
  const closest = Math.min(...gaps);
  assert.ok(closest >= LEASE_MS - LEASE_SLACK_MS,
    `two "video_ready" ${closest.toFixed(1)} ms apart`);
  const inWindow = leases.filter((lease) => lease.at >= started && lease.at < started + 5000).length;
  assert.ok(inWindow >= 4 && inWindow <= 8, `${inWindow} "video_ready" in 5 s, expected about 6`);
});

test("the status bar reports canvas draws against the configured rate, the empty playout buffer and a latency", async () => {
  await page.locator("#diagnosticButton").click();
  const toggle = page.locator("#connectionInfoToggle");
  await waitFor("the connection-info toggle to be shown", () => toggle.isVisible());
  await toggle.click();
  await waitFor("the status bar to be shown", () => shown("#connectionInfo"));
  await page.locator("#diagnosticButton").click();

  const fps = await waitFor("#fpsInfo to give a rate",
    async () => {
      const value = await text("#fpsInfo");
      return /\d FPS \/ /.test(value) && value;
    }, { describe: () => text("#fpsInfo") });
  assert.ok(fps.startsWith("Canvas 绘制："), `#fpsInfo: ${fps}`);
  assert.ok(fps.includes(" / 配置 30 FPS"), `#fpsInfo: ${fps}`);
  assert.match(await text("#bufferInfo"), BUFFER_INFO);
  await waitFor("#latencyInfo to give an estimate",
    async () => LATENCY_INFO.test(await text("#latencyInfo")),
    { timeout: 10000, describe: () => text("#latencyInfo") });
});

test("on a slow link the prefetch window holds: 3 requests outstanding at most with 3, one with 1", async () => {
  assert.equal(await page.locator("#prefetchSelect").inputValue(), "3");
  await page.evaluate(() => {
    window.__orvoE2eLinkDelayMs = 150;
  });
  try {
    const wide = await pageNow();
    await delay(2000);
    await page.locator("#prefetchSelect").selectOption("1");
    const narrow = await pageNow();
    await delay(2000);
    const end = await pageNow();
    const sends = outstandingAtSends(await traffic());
    const during = (from, to) => sends.filter((send) => send.at >= from && send.at < to);
    const wideSends = during(wide, narrow);
    const narrowSends = during(narrow, end);
    assert.ok(wideSends.length > 10 && narrowSends.length > 3,
      `too few pulls to judge: ${wideSends.length} with 3, ${narrowSends.length} with 1`);
    // Both windows are judged together, so that one report tells about both.
    const seen = {
      mostWithThree: Math.max(...wideSends.map((send) => send.outstanding)),
      mostWithOne: Math.max(...narrowSends.map((send) => send.outstanding)),
      sentWithOneWhileOutstanding: narrowSends.filter((send) => send.outstanding > 1).length,
    };
    assert.deepEqual(seen, { mostWithThree: 3, mostWithOne: 1, sentWithOneWhileOutstanding: 0 },
      "the outstanding requests did not stay within the prefetch window");
  } finally {
    await page.evaluate(() => {
      window.__orvoE2eLinkDelayMs = 0;
    });
    await page.locator("#prefetchSelect").selectOption("3");
  }
  await delay(500);
  assert.ok(await shown("#canvasScreen"), "the canvas went away after the slow link");
});

// Headless Chromium keeps every tab visible (another tab in front, a minimised window), so the
// hidden state is given to the page the way a browser reports it.
function setHidden(hidden) {
  return page.evaluate((value) => {
    if (value) {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    } else {
      delete document.hidden;
      delete document.visibilityState;
    }
    document.dispatchEvent(new Event("visibilitychange"));
    return performance.now();
  }, hidden);
}

test('a hidden page sends no "video_ready"; visible again, frames are drawn and leased again', async () => {
  const hiddenAt = await setHidden(true);
  let visibleAt;
  try {
    await delay(2500);
  } finally {
    visibleAt = await setHidden(false);
  }
  const whileHidden = (await traffic(hiddenAt)).filter((entry) => entry.at < visibleAt);
  assert.deepEqual(sent(whileHidden, "video_ready"), [], '"video_ready" sent while hidden');
  assert.deepEqual(whileHidden.filter((entry) => entry.dir === "render"), [], "a frame counted while hidden");

  await waitFor('frames and a "video_ready" after the page is visible again', async () => {
    const entries = await traffic(visibleAt);
    return received(entries, "binary").length > 0 &&
      entries.some((entry) => entry.dir === "render") && sent(entries, "video_ready").length > 0;
  }, { timeout: 10000, describe: async () => (await traffic(visibleAt)).slice(-8) });
  assert.ok(await shown("#canvasScreen"), "the canvas is not shown after the return");
  assert.ok(!(await shown("#emptyState")), "the empty state covers the canvas after the return");
});

test("JPEG in the selector shows JPEG pictures instead of the canvas; auto plays HEVC again and follows the new reset", async () => {
  const toJpeg = await pageNow();
  await page.locator("#mediaSelect").selectOption("jpeg");
  await waitFor("a JPEG picture at the host's JPEG width", async () => {
    const sample = await sampleScreen(page, [[0.5, 0.5]]);
    return sample && sample.width === JPEG_WIDTH && (await shown("#screen"));
  }, { describe: () => sampleScreen(page, [[0.5, 0.5]]) });
  assert.ok(!(await shown("#canvasScreen")), "the canvas is still shown in JPEG");
  assert.deepEqual(sent(await traffic(toJpeg), "stream").map((message) => message.format), ["jpeg"]);

  const toAuto = await pageNow();
  await page.locator("#mediaSelect").selectOption("auto");
  const reset = await waitForCanvasPlayback(toAuto, "back in auto");
  assert.ok(!(await shown("#screen")), "the JPEG picture is still shown in HEVC");
  await delay(1000);
  const entries = await traffic(toAuto);
  assert.deepEqual(sent(entries, "stream").map((message) => message.format), ["hevc-fmp4"]);
  assertLeases(entries, reset.generation);
  // JPEG pictures decoded before the switch may still render; every HEVC frame is of the new reset.
  const renders = entries.filter((entry) => entry.dir === "render" && entry.format === "hevc-fmp4");
  assert.deepEqual([...new Set(renders.map((render) => render.generation))], [reset.generation]);
});

test("the MediaSource renderer, without HEVC here, blanks with the reason and asks for no stream; auto plays on the canvas again", async () => {
  const toMse = await pageNow();
  await page.locator("#rendererSelect").selectOption("mse");
  await waitFor("the reason in #emptyDetail", async () => (await text("#emptyDetail")) === NO_HEVC_DETAIL,
    { describe: () => text("#emptyDetail") });
  assert.equal(await text("#mediaNotice"), NO_HEVC_DETAIL, "#mediaNotice");
  assert.ok(await shown("#emptyState"), "the empty state is not shown");
  assert.ok(!(await shown("#canvasScreen")), "the canvas is still shown");
  // Answers already in flight must not bring anything back.
  await delay(2500);
  const entries = await traffic(toMse);
  assert.deepEqual(sent(entries, "stream"), [], '"stream" sent for a renderer without HEVC');
  assert.equal(await text("#emptyDetail"), NO_HEVC_DETAIL, "#emptyDetail later");
  assert.equal(await text("#mediaNotice"), NO_HEVC_DETAIL, "#mediaNotice later");

  const toAuto = await pageNow();
  await page.locator("#rendererSelect").selectOption("auto");
  const reset = await waitForCanvasPlayback(toAuto, "renderer back in auto");
  assert.equal(await text("#mediaNotice"), "", "#mediaNotice kept the old reason");
  assertLeases(await traffic(toAuto), reset.generation);
});

function percentile(sorted, fraction) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

test("measurement: canvas draws per second and media-to-draw latency with the stand-in decoder (printed only)", async (t) => {
  const started = await pageNow();
  await delay(8000);
  const ended = await pageNow();
  const entries = (await traffic(started)).filter((entry) => entry.at < ended);
  const renders = entries.filter((entry) => entry.dir === "render");
  const packets = received(entries, "binary").length;
  assert.ok(renders.length > 0, "no orvo:render event with diagnostics=1");
  assert.deepEqual([...new Set(renders.map((render) => render.format))], ["hevc-fmp4"]);
  const latencies = renders
    .filter(({ wall, mediaEpoch, mediaTime }) =>
      Number.isFinite(wall) && mediaEpoch > 0 && Number.isFinite(mediaTime))
    .map(({ wall, mediaEpoch, mediaTime }) => wall - (mediaEpoch + mediaTime * 1000))
    .sort((a, b) => a - b);
  const perSecond = (count) => ((count * 1000) / (ended - started)).toFixed(1);
  const ms = (value) => (value === null ? "—" : value.toFixed(0));
  t.diagnostic(
    `measure: hevc-canvas (stand-in decoder) fps=${perSecond(renders.length)} ` +
    `latency_p50=${ms(percentile(latencies, 0.5))}ms p90=${ms(percentile(latencies, 0.9))}ms ` +
    `packets=${perSecond(packets)}/s page=${await text("#latencyInfo")}`);
});

test("the whole run raised no CSP violation, page error or unexpected console error", (t) => {
  for (const entry of watched.tolerated) t.diagnostic(`tolerated: ${entry.text} (${entry.source})`);
  assert.deepEqual(watched.problems, []);
});
