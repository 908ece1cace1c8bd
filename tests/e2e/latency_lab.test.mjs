// The read-only latency lab in Chromium against the console host on an Xvfb display of its own:
// the login it asks for, the read-only stream it pulls, and how it stops on a browser whose
// WebCodecs cannot decode the host's HEVC (Debian's Chromium) instead of falling back to JPEG.
// One host, one browser and one tab serve the whole file, in this order.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { recordSockets } from './support/browser.mjs';
import { randomPassword, startRig } from './support/rig.mjs';
import { installStandInDecoder } from './support/stand_in_decoder.mjs';
import { delay, waitFor } from './support/wait.mjs';

const password = randomPassword('lab');

const LOGIN_PROMPT = '输入本机实验实例的访问密码；不会保存到 Local Storage。';
const LOGIN_REFUSED = '密码错误或访问被拒绝';
const STOPPED_BY_USER = '观看已停止，没有发送任何控制消息。';
const unsupportedText = (codec) => `当前浏览器 WebCodecs 不支持主机 HEVC 参数 ${codec}`;
const stopText = (reason) => `实验停止：${reason}。可返回原 MSE 页面；不会自动降成 JPEG。`;
// Everything the lab may ever say to the host; control, input and "video_ready" never.
const LAB_MESSAGE_TYPES = new Set(['stream', 'frame', 'ping']);

let rig;
let host;
let browser;
let page;
let watched;
let sockets;

before(async () => {
  rig = await startRig({
    display: { width: 1280, height: 720 },
    password,
    browser: { viewport: { width: 1280, height: 720 } },
  });
  ({ host, browser, page, watched } = rig);
  sockets = recordSockets(page);
});

after(() => rig?.stop());

function text(selector) {
  return page.locator(selector).evaluate((element) => element.textContent);
}

function waitForStatus(expected, options) {
  return waitFor(`#status to read ${JSON.stringify(expected)}`, async () => (await text('#status')) === expected, {
    describe: () => text('#status'),
    ...options,
  });
}

async function report() {
  return JSON.parse(await text('#labReport'));
}

// The report is rebuilt on a timer of its own, so it catches up with the status a little later.
function waitForReport(what, probe) {
  return waitFor(`the report to show ${what}`, async () => {
    const lab = await report();
    return probe(lab) && lab;
  }, { describe: report });
}

function sentTypes(socket) {
  return socket.sent.map((message) => message.type);
}

// The reset header of the newest socket, once the host's first HEVC packet has come through it.
function waitForResetHeader() {
  return waitFor(
    'a reset "video" header from the host',
    () => sockets.latest()?.received.find((message) => message.type === 'video' && message.reset === true),
    { timeout: 30000 },
  );
}

function assertReadOnly(socket) {
  for (const message of socket.sent) {
    assert.ok(LAB_MESSAGE_TYPES.has(message.type), `the lab sent ${JSON.stringify(message)}`);
  }
}

test('without a session the lab shows its login form and opens no socket', async () => {
  await page.goto(`${host.url}latency-lab.html`);
  await waitForStatus(LOGIN_PROMPT);
  assert.equal(await page.locator('#login').isVisible(), true);
  // Without a name the field can never end up in a URL, even when the form is sent before the
  // script runs.
  const field = await page.locator('#password').evaluate((input) => ({
    type: input.type,
    autocomplete: input.autocomplete,
    name: input.getAttribute('name'),
  }));
  assert.deepEqual(field, { type: 'password', autocomplete: 'current-password', name: null });
  assert.equal(sockets.all.length, 0);
});

test('a wrong password is refused and the field is cleared', async () => {
  await page.locator('#password').fill(`${password}-wrong`);
  await page.locator('#login button[type=submit]').click();
  await waitForStatus(LOGIN_REFUSED);
  assert.equal(await page.locator('#login').isVisible(), true);
  assert.equal(await page.locator('#password').inputValue(), '');
  assert.equal(sockets.all.length, 0);
});

test('the right password connects read-only and stops where WebCodecs cannot decode the host HEVC', async () => {
  await page.locator('#password').fill(password);
  await page.locator('#login button[type=submit]').click();
  const header = await waitForResetHeader();
  const expected = stopText(unsupportedText(header.codec));
  await waitForStatus(expected);
  assert.equal(await page.locator('#login').isVisible(), false);
  assert.equal(new URL(page.url()).search, '', 'the password never reaches the URL');

  const socket = sockets.latest();
  assert.equal(sockets.all.length, 1);
  assert.equal(new URL(socket.url).pathname, '/ws');
  assertReadOnly(socket);
  assert.deepEqual(socket.sent[0], { type: 'stream', format: 'hevc-fmp4' });
  assert.ok(sentTypes(socket).includes('ping'));
  // Each "frame" waited for its answer: never more requests than answers plus one.
  const answers = socket.received.filter((message) => message.type === 'video' || message.type === 'video_wait');
  const requests = sentTypes(socket).filter((type) => type === 'frame');
  assert.equal(requests.length, answers.length, 'the lab stopped on the reset packet with nothing outstanding');
  await waitFor('the lab to close its socket', () => socket.closed);

  const lab = await waitForReport('the stop', (current) => current.errors.length === 1);
  assert.equal(lab.variant, 'webcodecs');
  assert.equal(lab.configSupported, false);
  assert.equal(lab.controls, 'not implemented; no control/input/video_ready messages');
  assert.deepEqual(lab.errors, [unsupportedText(header.codec)]);
  assert.equal(lab.counters.resets, 1);
  assert.deepEqual(
    { received: lab.last.received, decoded: lab.last.decoded, painted: lab.last.painted, renderer: lab.last.renderer },
    { received: 1, decoded: 0, painted: 0, renderer: 'webcodecs-canvas' },
  );
  assert.equal(typeof lab.hostBuild, 'string');
  // The paint rate needs 250 ms of rendering behind it; a lab that stopped sooner shows none.
  assert.match(await text('#metrics'), /^提交延迟≈—ms · 绘制 (?:—|[0-9.]+)FPS · 排队 (?:—|[0-9.]+)ms · 解码回调 —ms · MSE缓冲 0ms$/);
  assert.equal(await page.locator('#surface').evaluate((canvas) => canvas.width), 0, 'nothing was drawn');
});

test('reconnecting starts over with fresh counters and stops the same way', async () => {
  const before = sockets.all.length;
  await page.locator('#connect').click();
  await waitFor('a second socket', () => sockets.all.length > before);
  const header = await waitForResetHeader();
  await waitForStatus(stopText(unsupportedText(header.codec)));
  assertReadOnly(sockets.latest());
  const lab = await waitForReport('the second stop', (current) => current.errors.length === 2);
  assert.equal(lab.counters.resets, 1, 'counters belong to one connection attempt');
  assert.equal(lab.last.received, 1);
  assert.deepEqual(lab.errors, [unsupportedText(header.codec), unsupportedText(header.codec)], 'errors are kept');
});

test('with collect=1 the report is posted to __probe; the stop button ends the run', async () => {
  const probe = page.waitForRequest((request) => new URL(request.url()).pathname === '/__probe');
  const before = sockets.all.length;
  await page.goto(`${host.url}latency-lab.html?collect=1`);
  const posted = await probe;
  assert.equal(posted.method(), 'POST');
  assert.equal(posted.headers()['content-type'], 'application/json');
  assert.equal(JSON.parse(posted.postData()).variant, 'webcodecs');

  // The session cookie from the login still holds, so the page connects by itself.
  await waitFor('a socket of the reloaded page', () => sockets.all.length > before);
  await page.locator('#stop').click();
  await waitForStatus(STOPPED_BY_USER);
  const socket = sockets.latest();
  await waitFor('the stopped lab to close its socket', () => socket.closed);
  const sent = socket.sent.length;
  // A running lab pings every second; a stopped one says nothing more.
  await delay(1500);
  assert.equal(socket.sent.length, sent);
  assert.equal(await text('#status'), STOPPED_BY_USER);
  assertReadOnly(socket);
});

// The page's socket traffic in the order it happened: 'frame' for a pull, 'answer' for a
// "video_wait" or a payload, and the type of every other message.
function recordTraffic(target) {
  const events = [];
  target.on('websocket', (ws) => {
    ws.on('framesent', ({ payload }) => {
      let message = {};
      try {
        message = JSON.parse(payload);
      } catch {
        // not JSON: recorded as such
      }
      events.push({ sent: true, type: message.type ?? 'unparsed' });
    });
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload !== 'string') events.push({ sent: false, type: 'payload' });
      else events.push({ sent: false, type: JSON.parse(payload).type });
    });
  });
  return events;
}

test('with a decoder that can decode, every picture is drawn as it comes out, one request at a time', async () => {
  const labPage = await browser.context.newPage();
  try {
    await labPage.addInitScript(installStandInDecoder);
    const traffic = recordTraffic(labPage);
    let resetHeader = null;
    labPage.on('websocket', (ws) => {
      ws.on('framereceived', ({ payload }) => {
        if (typeof payload !== 'string') return;
        const message = JSON.parse(payload);
        if (message.type === 'video' && message.reset === true) resetHeader ??= message;
      });
    });
    const labText = (selector) => labPage.locator(selector).evaluate((element) => element.textContent);
    await labPage.goto(`${host.url}latency-lab.html`);
    await waitFor('the lab to draw', async () => (await labText('#status')) === 'HEVC WebCodecs · 只读 · 已实际绘制画面', {
      timeout: 30000,
      describe: () => labText('#status'),
    });
    const lab = await waitFor('ten painted pictures in the report', async () => {
      const current = JSON.parse(await labText('#labReport'));
      return current.last.painted >= 10 && current;
    }, { timeout: 30000, describe: () => labText('#labReport') });

    assert.equal(lab.configSupported, true);
    assert.deepEqual(lab.errors, []);
    assert.equal(lab.counters.resets, 1);
    assert.equal(lab.last.decoded, lab.last.painted, 'every decoded picture is drawn at once');
    assert.ok(lab.last.received >= lab.last.painted);
    assert.equal(typeof lab.last.decodeMs, 'number');
    assert.equal(typeof lab.last.latencyMs, 'number', 'the clock samples and the media epoch give a latency');
    assert.equal(typeof lab.clockRtt, 'number');
    assert.match(await labText('#metrics'), /^提交延迟≈\d+ms · 绘制 [0-9.]+FPS · 排队 (?:—|\d+)ms · 解码回调 [0-9.]+ms · MSE缓冲 0ms$/);
    const size = await labPage.locator('#surface').evaluate((canvas) => [canvas.width, canvas.height]);
    assert.deepEqual(size, [resetHeader.width, resetHeader.height]);

    let outstanding = 0;
    for (const event of traffic) {
      if (event.sent) {
        assert.ok(LAB_MESSAGE_TYPES.has(event.type), `the lab sent "${event.type}"`);
        if (event.type === 'frame') outstanding += 1;
        assert.ok(outstanding <= 1, 'a second "frame" went out before the first was answered');
      } else if (event.type === 'video_wait' || event.type === 'payload') {
        outstanding -= 1;
        assert.ok(outstanding >= 0, 'an answer without a request');
      }
    }
  } finally {
    await labPage.close();
  }
});

test('no page error, console error or policy violation during the run', () => {
  assert.deepEqual(watched.problems, []);
  for (const socket of sockets.all) assertReadOnly(socket);
});
