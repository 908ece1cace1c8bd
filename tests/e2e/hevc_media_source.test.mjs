// The viewer page's MediaSource path of HEVC playback in Chromium against the console host on an
// Xvfb display of its own. Debian's Chromium has neither HEVC in WebCodecs nor in MediaSource, so
// the page gets the stand-in MediaSource (support/stand_in_media_source.mjs) while WebCodecs stays
// the browser's own and refuses: in auto the page must fall back to MediaSource and play the
// host's real fragments there, append them in order, prune, steer a backlog with the playback
// rate, recover from an evicted playhead and from a stall, and end every failure with its text.
// One host, one browser and one tab serve the whole file, in this order, with a single login.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";

import { recordSockets } from "./support/browser.mjs";
import { artifactsFolder, logIn, randomPassword, startRig } from "./support/rig.mjs";
import { installStandInMediaSource } from "./support/stand_in_media_source.mjs";
import { waitFor } from "./support/wait.mjs";

const artifacts = artifactsFolder();
const password = randomPassword("mse");

const WEBCODECS_REFUSED = "WebCodecs 不支持此 HEVC 配置，当前使用 MSE 兼容播放";
const STALLED = "视频暂未继续显示，已停止控制";
const FALLBACK_OFF = "，JPEG 回退已禁用";
const FRAME_INFO = /^(\d+) × (\d+) · HEVC \/ fMP4 · MSE · \d+\.\d\d Mbps · 目标 \d+\.\d Mbps$/;
const RATE_TITLE = /^播放速率 \d\.\d{3}×$/;
// The page's bounds: the playback rate, pruning, rate journal spacing.
const SLOWEST = 0.9;
const FASTEST = 1.3;
const PRUNE_EVERY_MS = 1000;
const KEEP_LIVE_S = 3;
const KEEP_BEHIND_S = 1;
const RATE_JOURNAL_MS = 2000;
const DEFAULT_KNOBS = {
  construct: "ok", addSourceBuffer: "ok", append: "ok", appendMs: 2, refuseCodec: null, speed: 1,
};

let rig;
let page;
let watched;
let sockets;

// Runs in the page before its scripts: keeps every WebSocket the page opens, so that a test can
// drop the connection as a network would. A test may also set `__orvoE2eBeforeFragmentBytes`:
// it is called once, just before the page sees the bytes of a fragment whose header it has
// already taken (this listener comes before the page's own handler).
function exposeSockets() {
  const NativeSocket = window.WebSocket;
  window.__orvoE2eSockets = [];
  window.__orvoE2eBeforeFragmentBytes = null;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      window.__orvoE2eSockets.push(this);
      let fragmentHeaderTaken = false;
      this.addEventListener("message", (event) => {
        if (typeof event.data === "string") {
          let message = null;
          try {
            message = JSON.parse(event.data);
          } catch {
            // not a header
          }
          fragmentHeaderTaken = message?.type === "video" && message.reset !== true;
          return;
        }
        const hook = window.__orvoE2eBeforeFragmentBytes;
        if (fragmentHeaderTaken && typeof hook === "function") {
          window.__orvoE2eBeforeFragmentBytes = null;
          hook();
        }
        fragmentHeaderTaken = false;
      });
    }
  };
}

before(async () => {
  rig = await startRig({
    display: { width: 1280, height: 720 },
    password,
    browser: {
      viewport: { width: 1280, height: 800 },
      initScripts: [installStandInMediaSource, exposeSockets],
    },
  });
  ({ page, watched } = rig);
  sockets = recordSockets(page);
});

after(() => rig?.stop());

// ---- what the page shows and did ------------------------------------------------------------

function text(selector) {
  return page.locator(selector).evaluate((element) => element.textContent.trim());
}

function shown(selector) {
  return page.locator(selector).isVisible();
}

function standIn() {
  return page.evaluate(() => window.__orvoMse.log());
}

function playout() {
  return page.evaluate(() => window.__orvoMse.state());
}

function setKnobs(knobs) {
  return page.evaluate((values) => Object.assign(window.__orvoMse.knobs, values), knobs);
}

async function journal() {
  return (await page.evaluate(() => window.__orvoDiagnosticSnapshot)).rows;
}

const rowsOf = (rows, event) => rows.filter((row) => row.event === event);

// The JSON messages of every socket the page opened, in order, from the mark `at` on.
function messages(direction, type, at = null) {
  const first = at ? sockets.all.indexOf(at.socket) : 0;
  return sockets.all.slice(first)
    .flatMap((entry, i) => (at && i === 0 ? entry[direction].slice(at[direction]) : entry[direction]))
    .filter((message) => message.type === type);
}
const sentOf = (type, at) => messages("sent", type, at);
const receivedOf = (type, at) => messages("received", type, at);
const resetHeaders = (at) => receivedOf("video", at).filter((header) => header.reset === true);

// Where everything stands now, to look at what came after. The journal keeps its newest rows
// only, so the rows are told apart by their ids.
async function mark() {
  const log = await standIn();
  const socket = sockets.latest();
  return {
    socket,
    sent: socket.sent.length,
    received: socket.received.length,
    sources: log.sources.length,
    rates: log.rates.length,
    seeks: log.seeks.length,
    rows: new Set((await journal()).map((row) => row.id)),
  };
}

async function rowsSince(at) {
  return (await journal()).filter((row) => !at.rows.has(row.id));
}

// Waits for a stand-in source made after `at` to show frames on #videoScreen; returns the
// source's log entry.
async function waitForMediaSourcePlayback(at, what) {
  const entry = await waitFor(`a new MediaSource to play (${what})`, async () => {
    const state = await playout();
    const log = await standIn();
    const source = log.sources.at(-1);
    return log.sources.length > at.sources && state && state.source === source.id &&
      state.presented > 0 && source;
  }, { timeout: 60000, describe: playout });
  await waitFor(`#videoScreen to show the video (${what})`, async () =>
    (await shown("#videoScreen")) && !(await shown("#emptyState")) && !(await shown("#canvasScreen")), {
    describe: async () => ({ detail: await text("#emptyDetail"), notice: await text("#mediaNotice") }),
  });
  return entry;
}

// A new stream selection through the toolbar (JPEG, then auto again), which builds a new
// pipeline for the next reset packet. The host allows four selections in ten seconds.
async function selectAgain() {
  const at = await mark();
  await page.locator("#mediaSelect").selectOption("jpeg");
  await waitFor("the host to confirm JPEG", () =>
    receivedOf("stream", at).some((message) => message.format === "jpeg"));
  await page.locator("#mediaSelect").selectOption("auto");
}

// The connection drops; the page connects again by itself and selects its stream anew.
async function reconnect() {
  const at = await mark();
  await page.evaluate(() => window.__orvoE2eSockets.at(-1).close());
  await waitFor("the page to connect again and ask for HEVC", () =>
    sockets.latest() !== at.socket && sentOf("stream", at).some((m) => m.format === "hevc-fmp4"),
  { timeout: 60000 });
}

// ---- the tests --------------------------------------------------------------------------------

test("in auto, with WebCodecs refusing HEVC, the page says so and plays the next generation through the MediaSource", async () => {
  await logIn(page, `${rig.host.url}?diagnostics=1`, password);
  const fallback = await waitFor("the renderer fall-back in the journal",
    async () => rowsOf(await journal(), "media-renderer-fallback")[0]);
  assert.equal(fallback.level, "warn");
  assert.equal(fallback.detail.reason, "webcodecs-unsupported");
  await waitForMediaSourcePlayback({ sources: 0 }, "after the fall-back");
  assert.equal(await text("#mediaNotice"), WEBCODECS_REFUSED);
  assert.deepEqual(sentOf("stream").map((message) => message.format), ["hevc-fmp4", "hevc-fmp4"],
    "the page asked for HEVC again after the refusal");
  assert.ok(resetHeaders().length >= 2, "no second reset header");
  const info = await waitFor("#frameInfo to describe the MSE stream",
    async () => (await text("#frameInfo")).match(FRAME_INFO), { describe: () => text("#frameInfo") });
  const reset = resetHeaders().at(-1);
  assert.deepEqual([Number(info[1]), Number(info[2])], [reset.width, reset.height]);
  await page.screenshot({ path: path.join(artifacts, "hevc-media-source.png") });
});

test("the initialisation segment is appended first, then every fragment once and in order, to one buffer in segments mode", async () => {
  const reset = resetHeaders().at(-1);
  const before = (await standIn()).sources.at(-1).appends.length;
  // Appends slower than the pictures come: fragments wait in the page's queue for their turn.
  await setKnobs({ appendMs: 60 });
  let source;
  try {
    source = await waitFor("40 slow appends", async () => {
      const entry = (await standIn()).sources.at(-1);
      return entry.appends.length >= before + 40 && entry;
    }, { timeout: 60000, describe: async () => (await standIn()).sources.at(-1).appends.length });
  } finally {
    await setKnobs({ appendMs: DEFAULT_KNOBS.appendMs });
  }
  assert.deepEqual(source.mimes, [`video/mp4; codecs="${reset.codec}"`]);
  assert.equal(source.mode, "segments");
  assert.equal(source.duration, "Infinity");
  // The newest append may still be under way.
  const appends = source.appends.filter((append) => append.done);
  assert.ok(appends.length >= source.appends.length - 1, "an append other than the newest never finished");
  const [first, ...rest] = appends;
  assert.deepEqual(first.boxes, ["ftyp", "moov", "moof", "mdat"]);
  for (const [i, append] of rest.entries()) {
    assert.deepEqual({ boxes: append.boxes, samples: append.samples.length, error: append.error },
      { boxes: ["moof", "mdat"], samples: 1, error: undefined }, `append ${i + 1}`);
  }
  // Each fragment starts where the one before it ended: none lost, none twice, none out of order.
  const samples = appends.flatMap((append) => append.samples);
  for (let i = 1; i < samples.length; i++) {
    assert.ok(Math.abs(samples[i].start - samples[i - 1].end) < 1e-9,
      `sample ${i} starts at ${samples[i].start}, the one before ended at ${samples[i - 1].end}`);
  }
  // A sample lasts until the next picture: whole frame times, longer where the screen stood still.
  for (const [i, sample] of samples.entries()) {
    const frames = (sample.end - sample.start) * reset.fps;
    assert.ok(Math.round(frames) >= 1 && Math.abs(frames - Math.round(frames)) < 1e-6,
      `sample ${i} lasts ${frames} frame times`);
  }
  // Earlier sources are closed; only the playing one is open.
  const log = await standIn();
  assert.deepEqual(log.sources.slice(0, -1).filter((entry) => !entry.closed), []);
  assert.ok(source.liveRanges.length > 0, "no live seekable range");
  for (const range of source.liveRanges) assert.ok(range.end > range.start, JSON.stringify(range));

  const leases = sentOf("video_ready");
  assert.ok(leases.length >= 2, '"video_ready" is not renewed');
  assert.equal(leases.at(-1).generation, reset.generation, '"video_ready" names another generation');
});

test("the buffer is pruned from its start at most once a second, keeping 3 s before the live end and 1 s behind the playhead", async () => {
  const source = await waitFor("three removals", async () => {
    const entry = (await standIn()).sources.at(-1);
    return entry.removes.length >= 3 && entry;
  }, { timeout: 60000, describe: async () => (await standIn()).sources.at(-1).removes });
  for (const [i, removal] of source.removes.entries()) {
    const what = `removal ${i}: ${JSON.stringify(removal)}`;
    assert.equal(removal.start, removal.bufferedStart, what);
    assert.ok(removal.end <= removal.bufferedEnd - KEEP_LIVE_S + 1e-9, what);
    assert.ok(removal.end <= removal.playhead - KEEP_BEHIND_S + 1e-9, what);
    if (i > 0) {
      assert.ok(removal.at - source.removes[i - 1].at >= PRUNE_EVERY_MS - 1,
        `${what} came ${removal.at - source.removes[i - 1].at} ms after the one before`);
    }
  }
});

const steadyPlayout = async () => {
  const state = await playout();
  return state.ahead < 0.3 && state.rate <= 1;
};

test("a backlog is worked off with a playback rate between 0.90 and 1.30, journalled, never with a seek", async () => {
  await waitFor("a steady playout to start from", steadyPlayout, { timeout: 30000, describe: playout });
  const start = await mark();
  // A decoder at half speed: the buffer ahead of the playhead grows.
  await setKnobs({ speed: 0.5 });
  try {
    await waitFor("a second of media ahead of the playhead",
      async () => (await playout()).ahead >= 1, { timeout: 30000, describe: playout });
    await waitFor("the rate to rise towards its limit", async () => (await playout()).rate >= 1.25,
      { timeout: 20000, describe: playout });
  } finally {
    await setKnobs({ speed: 1 });
  }
  await waitFor("the backlog worked off at rate 1 again", steadyPlayout, { timeout: 30000, describe: playout });

  const log = await standIn();
  const rates = log.rates.slice(start.rates).map(({ rate }) => rate);
  assert.deepEqual(rates.filter((rate) => rate < SLOWEST || rate > FASTEST), [], "a rate out of bounds");
  assert.deepEqual(log.seeks.slice(start.seeks), [], "the page seeked to drain the backlog");
  const rows = await rowsSince(start);
  assert.deepEqual(rowsOf(rows, "media-seek"), []);
  const adjusted = rowsOf(rows, "media-rate-adjust");
  assert.ok(adjusted.length > 0, "no rate change journalled");
  for (const row of adjusted) assert.match(row.title, RATE_TITLE);
  for (let i = 1; i < adjusted.length; i++) {
    assert.ok(adjusted[i].wall - adjusted[i - 1].wall >= RATE_JOURNAL_MS - 10,
      `two rate rows ${adjusted[i].wall - adjusted[i - 1].wall} ms apart`);
  }
});

// Clicks "开始控制" and waits for the host's confirmation.
async function takeControl() {
  const at = await mark();
  await waitFor("#controlButton to be enabled", () => page.locator("#controlButton").isEnabled(),
    { timeout: 30000 });
  await page.locator("#controlButton").click();
  const request = await waitFor('a "control" request to enable',
    () => sentOf("control", at).find((message) => message.enabled === true));
  await waitFor("the host's confirmation", () =>
    receivedOf("control", at).find((reply) => reply.requestId === request.requestId && reply.enabled));
  await waitFor("the page to show control", async () => (await text("#stateText")) === "正在控制",
    { describe: () => text("#stateText") });
}

test("an evicted playhead: control is given back, the page seeks to the first retained frame and takes control again once it shows", async () => {
  await takeControl();
  const start = await mark();
  await page.evaluate(() => window.__orvoMse.evict(0.5));
  const seek = await waitFor("a seek", async () => (await standIn()).seeks.slice(start.seeks)[0],
    { describe: playout });
  const fps = resetHeaders().at(-1).fps;
  // From a playhead more than a frame before the retained media to its first frame.
  assert.equal(seek.to, seek.bufferedStart, JSON.stringify(seek));
  assert.ok(seek.from < seek.bufferedStart - 1 / fps, JSON.stringify(seek));
  const row = await waitFor("the seek in the journal", async () => rowsOf(await rowsSince(start), "media-seek")[0]);
  assert.equal(row.level, "warn");
  assert.deepEqual(
    { reason: row.detail.reason, seekTo: row.detail.seekTo, bufferStart: row.detail.bufferStart },
    { reason: "buffer-evicted", seekTo: seek.to, bufferStart: seek.to });
  assert.ok(row.detail.bufferEnd > seek.to, "seeked to the live end");

  const enable = await waitFor('"control" sent again to enable', () =>
    sentOf("control", start).find((message) => message.enabled === true), { timeout: 20000 });
  const sent = sentOf("control", start);
  const disable = sent.find((message) => message.enabled === false);
  assert.ok(disable, 'no "control" disable before the resynchronisation');
  assert.ok(sent.indexOf(disable) < sent.indexOf(enable), "enabled again before giving control back");
  assert.ok(receivedOf("control", start).some((reply) =>
    reply.requestId === disable.requestId && reply.enabled === false), "the host did not confirm the disable");
  await waitFor("the host to grant control again", () =>
    receivedOf("control", start).find((reply) => reply.requestId === enable.requestId && reply.enabled));
  await waitFor("the page to show control again", async () => (await text("#stateText")) === "正在控制",
    { describe: () => text("#stateText") });
});

test("no new frame for 2.5 s stops control and says so; the next frame shows the video again", async () => {
  const start = await mark();
  await setKnobs({ append: "hang" });
  try {
    await waitFor("the stall notice", async () =>
      (await text("#emptyDetail")) === STALLED && (await shown("#emptyState")),
    { timeout: 20000, describe: () => text("#emptyDetail") });
  } finally {
    await page.evaluate(() => window.__orvoMse.releaseAppends());
  }
  const stall = rowsOf(await rowsSince(start), "media-stall");
  assert.equal(stall.length, 1);
  assert.equal(stall[0].level, "error");
  assert.equal(await text("#controlButton"), "开始控制", "control stayed on without video");
  await waitFor("the video again", async () =>
    rowsOf(await rowsSince(start), "media-render-resumed").length > 0 && !(await shown("#emptyState")),
  { timeout: 20000, describe: () => text("#emptyDetail") });
  assert.deepEqual(rowsOf(await rowsSince(start), "media-pipeline-failed"), []);
});

const FAILURES = [
  { name: "the MediaSource cannot be made", knobs: { construct: "throw" }, text: "无法启动 HEVC MediaSource" },
  { name: "the SourceBuffer cannot be made", knobs: { addSourceBuffer: "throw" }, text: "无法创建 HEVC SourceBuffer" },
  { name: "an append fails to decode", knobs: { append: "error" }, text: "HEVC SourceBuffer 解码失败" },
  { name: "appendBuffer throws", knobs: { append: "throw" }, text: "HEVC 播放缓冲失败" },
  { name: "the element fails to decode", failElement: true, text: "浏览器 HEVC 解码失败" },
  { name: "no append ever finishes", knobs: { append: "hang" }, text: "HEVC 播放超时", timeout: 30000 },
  { name: "the host's codec is refused", refuseHostCodec: true, text: "浏览器不支持服务端 HEVC 格式 ", direct: true },
];

test("every failure of the MediaSource path blanks the screen with its text and closes the source", async (t) => {
  const codec = resetHeaders().at(-1).codec;
  // The user's choice from here on; the page stays on MediaSource whatever WebCodecs says.
  await page.locator("#rendererSelect").selectOption("mse");
  for (const failure of FAILURES) {
    await t.test(failure.name, async () => {
      const start = await mark();
      const expected = failure.text + (failure.refuseHostCodec ? codec : "") + FALLBACK_OFF;
      await setKnobs({ ...failure.knobs, refuseCodec: failure.refuseHostCodec ? codec : null });
      try {
        // A failure leaves the page blank until a reconnect, a new selection or a new reset;
        // the host allows only a few selections in a row, so each case starts with a reconnect.
        await reconnect();
        if (failure.failElement) {
          await waitForMediaSourcePlayback(start, failure.name);
          assert.ok(await page.evaluate(() => window.__orvoMse.failElement()));
        }
        await waitFor(`"${expected}" in #emptyDetail`, async () => (await text("#emptyDetail")) === expected,
          { timeout: failure.timeout ?? 20000, describe: () => text("#emptyDetail") });
      } finally {
        await setKnobs(DEFAULT_KNOBS);
        await page.evaluate(() => window.__orvoMse.releaseAppends());
      }
      assert.equal(await text("#mediaNotice"), expected);
      assert.ok(await shown("#emptyState"), "the empty state is not shown");
      assert.ok(!(await shown("#videoScreen")), "#videoScreen is still shown");
      // Only a failure inside the pipeline is journalled as one; a refused header never built it.
      const generation = resetHeaders(start).at(-1).generation;
      const failed = rowsOf(await rowsSince(start), "media-pipeline-failed");
      assert.equal(failed.filter((row) => row.detail.generation === generation).length,
        failure.direct ? 0 : 1, JSON.stringify(failed.map((row) => row.detail)));
      const log = await standIn();
      assert.deepEqual(log.sources.filter((entry) => !entry.closed).map((entry) => entry.id), [],
        "a source is still open");
    });
  }
  // The page's own failure, run between a fragment's header and its bytes, must not make those
  // bytes look like a host that broke the protocol: the connection stays and the failure's text
  // with it, and no new session plays the failure a second time.
  await t.test("a failure between a fragment's header and its bytes keeps the connection", async () => {
    const start = await mark();
    await reconnect();
    await waitForMediaSourcePlayback(start, "before the failure");
    const playing = await mark();
    await page.evaluate(() => {
      window.__orvoE2eBeforeFragmentBytes = () => window.__orvoMse.failElement();
    });
    await waitFor("the failure before a fragment's bytes",
      () => page.evaluate(() => window.__orvoE2eBeforeFragmentBytes === null));
    // The bytes were handled in the same task as the failure, so a close would have begun.
    assert.equal(sockets.latest(), playing.socket, "the page opened another socket");
    assert.equal(await page.evaluate(() => window.__orvoE2eSockets.at(-1).readyState), 1);
    const rows = await rowsSince(playing);
    assert.deepEqual(rowsOf(rows, "ws-close"), []);
    assert.equal(rowsOf(rows, "media-pipeline-failed").length, 1);
    assert.equal(await text("#emptyDetail"), "浏览器 HEVC 解码失败" + FALLBACK_OFF);
  });
  await t.test("a new selection plays again", async () => {
    const start = await mark();
    await selectAgain();
    await waitForMediaSourcePlayback(start, "after the failures");
    assert.equal(await text("#mediaNotice"), "");
  });
});

test("every reset is journalled as the first initialisation or a resynchronisation by its reason and generation", async () => {
  // The journal keeps its newest rows; those still there are checked against their headers.
  const rows = rowsOf(await journal(), "media-generation-reset");
  const headers = resetHeaders();
  const generations = headers.map((header) => header.generation);
  assert.ok(rows.some((row) => row.detail.hostResetGeneration === generations.at(-1)),
    "the newest reset is not journalled");
  for (const row of rows) {
    const { hostResetGeneration: generation, hostResetReason: reason } = row.detail;
    assert.ok(headers.some((header) => header.generation === generation &&
      (header.diagnostics?.resetReason ?? "unreported") === reason),
    `a row for generation ${generation} (${reason}), which no reset header started`);
    const first = generation === 1 && reason === "encoder-start";
    assert.equal(row.level, first ? "info" : "warn", row.title);
    assert.ok(row.title.startsWith(first ? "fMP4 初始化：" : "fMP4 重同步："), row.title);
    assert.ok(row.title.endsWith("（不是 DC 断开）"), row.title);
  }
  assert.ok(rows.some((row) => row.title.startsWith("fMP4 重同步：")), "no resynchronisation journalled");
});

test("the whole run raised no CSP violation, page error or unexpected console error", (t) => {
  for (const entry of watched.tolerated) t.diagnostic(`tolerated: ${entry.text} (${entry.source})`);
  assert.deepEqual(watched.problems, []);
});
