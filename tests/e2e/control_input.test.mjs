// Control and input of the viewer page in Chromium against the console host on an Xvfb display of
// its own, in JPEG mode: taking control, pointer positions at several viewport sizes, typed text
// and keys arriving in an X client, the text limits, the wheel, touch gestures, a take-over by a
// second viewer, and the clipboard both ways with and without the browser's clipboard permissions.
// What reaches the display is read back from X: the pointer through xdotool, button and wheel
// events through xev on the root window, typed bytes through an xterm that runs `cat` in raw mode.
// One host serves the whole file; four browser contexts log in once each (the host allows 5
// login attempts a minute per address).
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import zlib from "node:zlib";

import { recordSockets, watchProblems } from "./support/browser.mjs";
import { artifactsFolder, createRig, logIn, randomPassword } from "./support/rig.mjs";
import { delay, waitFor } from "./support/wait.mjs";

const artifacts = artifactsFolder();
const password = randomPassword("e2e");

const DISPLAY_WIDTH = 1920;
// The picture width of the host that the touch gestures run against.
const TOUCH_PICTURE_WIDTH = 640;
const DISPLAY_HEIGHT = 1080;
const TAKEN_OVER = "其他连接已接管控制，你仍可继续观看";
const VIEW_ONLY = "仅查看";
const TEXT_LIMIT = "最多 2000 字 / 6000 UTF-8 字节（表情符号可能占更多字节）";
const INPUT_TYPES = new Set(["pointer", "button", "scroll", "key", "text", "release", "control"]);
// The xterm that records typed bytes sits in this corner of the display; pointer spots keep out
// of it, so that xev on the root window sees every motion and click and no middle click pastes.
const XTERM_AREA = { left: 1380, top: 900 };
// X wheel buttons: the host turns a positive "dy" (the browser's scroll down) into a wheel turn
// towards the user.
const WHEEL_DOWN_BUTTON = 5;
const WHEEL_UP_BUTTON = 4;
// A second finger must follow within this to make a two-finger gesture; holding one this long
// starts a drag.
const TOUCH_JOIN_MS = 200;
const TOUCH_HOLD_MS = 350;

const rig = createRig({ password });
let xvfb;
let host;
let touchHost;
let chromium;
let xev;
let xterm;
let workDir;
let typedFile;
const watchedContexts = [];
// The viewer that holds the clipboard permissions; it also reads the browser's clipboard back.
let main;
// The CDP session whose permission overrides deny the clipboard to one context.
let denial;

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "orvo-input-e2e-"));
  rig.defer(() => fs.rmSync(workDir, { recursive: true, force: true }));
  typedFile = path.join(workDir, "typed.bin");
  xvfb = await rig.startDisplay({ width: DISPLAY_WIDTH, height: DISPLAY_HEIGHT });
  await xvfb.run(["xsetroot", "-solid", "#2f4f4f"]);
  xev = rig.adopt(watchRootEvents());
  // Also proves that xev listens before anything is measured through it.
  await waitFor("xev to report a pointer motion on the root window", async () => {
    await xvfb.run(["xdotool", "mousemove", "10", String(10 + (xev.mark() % 2))]);
    return xev.events.some((event) => event.kind === "MotionNotify");
  }, { timeout: 10000, interval: 200, describe: () => xev.stderr() });
  xterm = rig.adopt(await startTypingTerminal());
  host = await rig.startHost();
  // Small pictures keep the renderer free for input: touch gestures are told apart by the time
  // between contacts, which a renderer busy decoding full-size pictures would stretch on a
  // machine of two cores. Positions are fractions of the picture, so its size does not matter.
  touchHost = await rig.startHost({ options: ["--jpeg-width", String(TOUCH_PICTURE_WIDTH)] });
  chromium = await rig.launchChromium();
});

after(async () => {
  await denial?.detach().catch(() => {});
  await rig.stop();
});

// ---- X side ----------------------------------------------------------------------------------

// Button, wheel and motion events on the root window as xev prints them, each with the time its
// line arrived here.
function watchRootEvents() {
  const client = xvfb.start(["xev", "-root", "-event", "mouse"]);
  const events = [];
  let kind = null;
  client.onLine((line, at) => {
    const head = line.match(/^(MotionNotify|ButtonPress|ButtonRelease) event/);
    if (head) {
      kind = head[1];
      return;
    }
    if (!kind) return;
    const where = line.match(/root:\((-?\d+),(-?\d+)\)/);
    if (where) {
      const event = { kind, x: Number(where[1]), y: Number(where[2]), at };
      events.push(event);
      if (kind === "MotionNotify") kind = null;
      else event.pending = true;
      return;
    }
    const button = line.match(/button (\d+),/);
    if (button && events.length > 0 && events[events.length - 1].pending) {
      const event = events[events.length - 1];
      event.button = Number(button[1]);
      delete event.pending;
      kind = null;
    }
  });
  return {
    events,
    mark: () => events.length,
    since: (mark) => events.slice(mark).filter((event) => !event.pending),
    stderr: () => client.stderr(),
    stop: () => client.stop(),
  };
}

// An xterm in a UTF-8 locale whose tty is raw, so that every byte the keys produce (control
// characters included) goes straight into the file; it holds the X input focus.
async function startTypingTerminal() {
  const title = `orvo-typing-${process.pid}`;
  const client = xvfb.start(
    ["xterm", "-u8", "-title", title, "-geometry", `60x8+${XTERM_AREA.left}+${XTERM_AREA.top}`,
      "-e", "sh", "-c", `stty raw -echo; exec cat > '${typedFile}'`],
    { LC_ALL: "C.UTF-8", LANG: "C.UTF-8" },
  );
  // The shell makes the file only after the tty is raw.
  await waitFor("the xterm to open its output file", () => fs.existsSync(typedFile),
    { timeout: 15000, describe: () => client.stderr() });
  const search = await waitFor("the xterm window", async () => {
    const found = await xvfb.run(["xdotool", "search", "--name", title]);
    return found.status === 0 && found.stdout.trim().split("\n")[0];
  });
  const focused = await xvfb.run(["xdotool", "windowfocus", "--sync", search]);
  assert.equal(focused.status, 0, `xdotool windowfocus failed: ${focused.stderr}`);
  return client;
}

function typedBytes() {
  return fs.readFileSync(typedFile);
}

// Waits until the xterm received `expected` (a Buffer) after `mark` bytes and nothing else.
async function expectTyped(mark, expected, what) {
  await waitFor(`${what} to arrive in the xterm`,
    () => typedBytes().length >= mark + expected.length,
    { timeout: 10000, describe: () => JSON.stringify(typedBytes().subarray(mark).toString("utf8")) });
  // Anything typed after it would come right behind.
  await delay(150);
  assert.deepEqual(typedBytes().subarray(mark), expected, what);
}

async function pointerLocation() {
  const result = await xvfb.run(["xdotool", "getmouselocation"]);
  const found = result.stdout.match(/x:(-?\d+) y:(-?\d+)/);
  assert.ok(found, `xdotool getmouselocation said ${JSON.stringify(result.stdout + result.stderr)}`);
  return { x: Number(found[1]), y: Number(found[2]) };
}

function near(a, b, tolerance = 1) {
  return Math.abs(a.x - b.x) <= tolerance && Math.abs(a.y - b.y) <= tolerance;
}

async function expectPointerAt(target, what) {
  await waitFor(`the X pointer at ${target.x},${target.y} (${what})`,
    async () => near(await pointerLocation(), target),
    { timeout: 5000, interval: 20, describe: pointerLocation });
}

// The X clipboard held by xclip in the foreground, so that the test can end it.
async function holdXClipboard(content, type) {
  const file = path.join(workDir, `clipboard-${randomBytes(4).toString("hex")}`);
  fs.writeFileSync(file, content);
  const argv = ["xclip", "-quiet", "-selection", "clipboard"];
  if (type) argv.push("-t", type);
  argv.push("-i", file);
  const client = xvfb.start(argv);
  await waitFor("xclip to own the clipboard", async () => {
    const read = await xvfb.run(["xclip", "-selection", "clipboard", "-o", "-t", type || "UTF8_STRING"]);
    return read.status === 0 && read.stdout.length > 0;
  }, { timeout: 5000 });
  return client;
}

// ---- a PNG of the test's own ---------------------------------------------------------------

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// An RGB picture whose left half is red and right half blue.
function makePng(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x += 1) {
      const red = x < width / 2;
      row.set(red ? [220, 30, 30] : [30, 30, 220], 1 + x * 3);
    }
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", header),
    pngChunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

const PNG_SIZE = { width: 40, height: 24 };
const PNG_LOOK = { ...PNG_SIZE, left: [220, 30, 30], right: [30, 30, 220] };
const png = makePng(PNG_SIZE.width, PNG_SIZE.height);

// Size and the colours of both halves of a PNG, decoded by the browser.
function pictureOf(page, bytes) {
  return page.evaluate(async (encoded) => {
    const data = Uint8Array.from(atob(encoded), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([data], { type: "image/png" }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext("2d");
    context.drawImage(bitmap, 0, 0);
    const left = Array.from(context.getImageData(2, 2, 1, 1).data.slice(0, 3));
    const right = Array.from(context.getImageData(bitmap.width - 3, 2, 1, 1).data.slice(0, 3));
    return { width: bitmap.width, height: bitmap.height, left, right };
  }, bytes.toString("base64"));
}

// ---- viewers ---------------------------------------------------------------------------------

async function newViewerContext(options) {
  const context = await chromium.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  context.setDefaultTimeout(15000);
  watchedContexts.push(await watchProblems(context));
  return context;
}

// A page of `context` logged in and showing JPEG pictures of the whole display.
async function openViewer(context, { through = host, pictureWidth = DISPLAY_WIDTH } = {}) {
  const page = await context.newPage();
  const sockets = recordSockets(page);
  await logIn(page, `${through.url}?format=jpeg`, password);
  await waitFor("a JPEG picture of the display in #screen", () => page.evaluate((width) => {
    const image = document.getElementById("screen");
    return image.complete && image.naturalWidth === width && !image.classList.contains("hidden");
  }, pictureWidth));
  const socket = await waitFor('a socket that received "hello"',
    () => sockets.latest()?.received.some((message) => message.type === "hello") && sockets.latest());
  return { page, sockets, socket };
}

// Notes in the page the time each "pointer" message is handed to the socket, on the clock that
// this process shares with the page (time origin plus monotonic time), for the latency split.
function notePointerSends() {
  window.__orvoE2ePointerSends = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === "string" && data.startsWith('{"type":"pointer"')) {
      window.__orvoE2ePointerSends.push(performance.timeOrigin + performance.now());
    }
    return send.call(this, data);
  };
}

function wallNow() {
  return performance.timeOrigin + performance.now();
}

function text(page, selector) {
  return page.locator(selector).evaluate((element) => element.textContent.trim());
}

function waitForText(page, selector, expected, options) {
  return waitFor(`${selector} to read ${JSON.stringify(expected)}`,
    async () => (await text(page, selector)) === expected,
    { describe: () => text(page, selector), ...options });
}

// The input and control messages the page sent after `mark`.
function inputSent(viewer, mark) {
  return viewer.socket.sent.slice(mark).filter((message) => INPUT_TYPES.has(message.type));
}

function ofType(messages, type) {
  return messages.filter((message) => message.type === type);
}

async function controlState(page) {
  return page.evaluate(() => ({
    button: document.getElementById("controlButton").textContent.trim(),
    state: document.getElementById("stateText").textContent.trim(),
    controlling: document.getElementById("screen").classList.contains("controlling"),
  }));
}

// Clicks "开始控制" and waits for the host's confirmation; returns the request and the reply.
async function takeControl(viewer) {
  const { page, socket } = viewer;
  const sentMark = socket.sent.length;
  const receivedMark = socket.received.length;
  await waitFor("#controlButton to be enabled", () => page.locator("#controlButton").isEnabled());
  assert.equal(await text(page, "#controlButton"), "开始控制");
  await page.locator("#controlButton").click();
  const request = await waitFor('a "control" request to enable',
    () => socket.sent.slice(sentMark).find((m) => m.type === "control" && m.enabled === true));
  const reply = await waitFor("the host's confirmation",
    () => socket.received.slice(receivedMark)
      .find((m) => m.type === "control" && m.requestId === request.requestId));
  await waitFor("the page to show control", async () => {
    const state = await controlState(page);
    return state.button === "停止控制" && state.state === "正在控制" && state.controlling;
  }, { describe: () => controlState(page) });
  return { request, reply };
}

// Where display pixel (x, y) lies in the page: the centre of its share of the shown picture,
// which `object-fit: contain` places inside the surface's box.
async function clientPoint(page, pixel) {
  const picture = await pictureRect(page);
  return {
    x: picture.left + ((pixel.x + 0.5) / DISPLAY_WIDTH) * picture.width,
    y: picture.top + ((pixel.y + 0.5) / DISPLAY_HEIGHT) * picture.height,
  };
}

function pictureRect(page) {
  return page.evaluate(() => {
    const image = document.getElementById("screen");
    const box = image.getBoundingClientRect();
    const stage = document.getElementById("screenStage");
    const style = getComputedStyle(stage);
    const room = {
      width: stage.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
      height: stage.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom),
    };
    const scale = Math.min(box.width / image.naturalWidth, box.height / image.naturalHeight);
    const width = image.naturalWidth * scale;
    const height = image.naturalHeight * scale;
    return {
      left: box.left + (box.width - width) / 2,
      top: box.top + (box.height - height) / 2,
      width,
      height,
      box: { left: box.left, top: box.top, width: box.width, height: box.height },
      room,
    };
  });
}

async function browserClipboardText() {
  return main.page.evaluate(() => navigator.clipboard.readText());
}

// ---- tests -----------------------------------------------------------------------------------

test("taking control: the button, the state and the surface follow the host's confirmation of the numbered request", async () => {
  const context = await newViewerContext();
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.url.replace(/\/$/, "") });
  await context.addInitScript(notePointerSends);
  main = await openViewer(context);
  const before = await controlState(main.page);
  assert.equal(before.button, "开始控制");
  assert.equal(before.controlling, false, "the surface is marked controlling before any request");
  assert.ok(await main.page.locator("#pasteButton").isDisabled(), "#pasteButton is enabled without control");
  const { request, reply } = await takeControl(main);
  assert.equal(typeof request.requestId, "number");
  assert.equal(reply.enabled, true, `the host's reply: ${JSON.stringify(reply)}`);
  assert.equal(reply.error, undefined, `the host's reply: ${JSON.stringify(reply)}`);
  assert.equal(await text(main.page, "#pasteButton"), "发送文字");
  assert.ok(await main.page.locator("#pasteButton").isEnabled(), "#pasteButton is disabled while controlling");
  assert.ok(await main.page.locator("#clipboardButton").isEnabled(),
    "#clipboardButton is disabled while controlling");
});

// Display pixels away from the xterm's corner: corners, centre and odd spots.
const POINTER_SPOTS = [
  { x: 0, y: 0 },
  { x: 960, y: 540 },
  { x: 1700, y: 150 },
  { x: 123, y: 1079 },
  { x: 1333, y: 777 },
];

test("pointer moves and clicks land on the matching display pixel when the picture fills the width, is letterboxed or pillarboxed", async (t) => {
  const { page } = main;
  // The picture fills the stage's room along one side and leaves bars along the other.
  const layouts = [
    { viewport: { width: 1280, height: 800 }, fills: "width" },
    { viewport: { width: 800, height: 1000 }, fills: "width" },
    { viewport: { width: 1600, height: 700 }, fills: "height" },
  ];
  const fitted = (rect, side) => Math.abs(rect.room[side] - rect[side]) < 1.5;
  for (const { viewport, fills } of layouts) {
    await page.setViewportSize(viewport);
    const rect = await waitFor(`the picture to fill the stage's ${fills} at ${viewport.width}x${viewport.height}`,
      async () => {
        const shown = await pictureRect(page);
        return fitted(shown, fills) && shown;
      }, { describe: () => pictureRect(page) });
    const across = fills === "width" ? "height" : "width";
    t.diagnostic(`viewport ${viewport.width}x${viewport.height}: picture ${rect.width.toFixed(1)}x` +
      `${rect.height.toFixed(1)} at ${rect.left.toFixed(1)},${rect.top.toFixed(1)}, bars of ` +
      `${(rect.room[across] - rect[across]).toFixed(1)} px across its ${across}`);
    // The page maps by the surface's box; it must be the picture itself, not a box with bars.
    assert.ok(Math.abs(rect.box.width - rect.width) < 1 && Math.abs(rect.box.height - rect.height) < 1,
      `#screen's box is not its picture: ${JSON.stringify(rect)}`);

    for (const [i, spot] of POINTER_SPOTS.entries()) {
      const at = await clientPoint(page, spot);
      const label = `${viewport.width}x${viewport.height} spot ${spot.x},${spot.y}`;
      if (i % 2 === 0) {
        await page.mouse.move(at.x, at.y);
        await expectPointerAt(spot, `move, ${label}`);
      } else {
        const mark = xev.mark();
        await page.mouse.click(at.x, at.y);
        await expectPointerAt(spot, `click, ${label}`);
        const buttons = await waitFor(`X button 1 press and release (${label})`, () => {
          const seen = xev.since(mark).filter((event) => event.kind !== "MotionNotify");
          return seen.length >= 2 && seen;
        }, { timeout: 5000, describe: () => xev.since(mark) });
        for (const event of buttons) {
          assert.equal(event.button, 1, `${label}: ${JSON.stringify(event)}`);
          assert.ok(near(event, spot), `${label}: X saw the click at ${event.x},${event.y}`);
        }
        assert.deepEqual(buttons.map((event) => event.kind), ["ButtonPress", "ButtonRelease"], label);
      }
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});

test("text from the dialog, ASCII and Chinese with a line break, is typed intact into the focused X client", async () => {
  const { page } = main;
  const sample = "Hello, e2e 123!\n你好，世界 ✓";
  const mark = typedBytes().length;
  const sentMark = main.socket.sent.length;
  await page.locator("#pasteButton").click();
  await waitFor("the text dialog to open", () => page.locator("#textDialog").isVisible());
  assert.ok(await page.locator("#textInput").evaluate((field) => field === document.activeElement),
    "#textInput has no focus in the opened dialog");
  await page.locator("#textInput").fill(sample);
  await page.locator("#sendText").click();
  await waitFor("the dialog to close", async () => !(await page.locator("#textDialog").isVisible()));
  assert.deepEqual(ofType(inputSent(main, sentMark), "text"), [{ type: "text", text: sample }]);
  // Raw mode: the Return key arrives as a carriage return.
  await expectTyped(mark, Buffer.from(sample.replace(/\n/g, "\r"), "utf8"), "the dialog's text");
  assert.ok(await page.locator("#screen").evaluate((image) => image === document.activeElement),
    "the surface did not get the focus back after sending");
});

test("keys pressed on the focused surface reach X with their modifiers", async () => {
  const { page } = main;
  await page.locator("#screen").focus();
  const cases = [
    { keys: "KeyQ", typed: "q", codes: ["KeyQ"] },
    { keys: "Shift+KeyA", typed: "A", codes: ["ShiftLeft", "KeyA"] },
    { keys: "Control+KeyA", typed: "\u0001", codes: ["ControlLeft", "KeyA"] },
    { keys: "Shift+Digit1", typed: "!", codes: ["ShiftLeft", "Digit1"] },
    { keys: "Enter", typed: "\r", codes: ["Enter"] },
  ];
  for (const { keys, typed, codes } of cases) {
    const mark = typedBytes().length;
    const sentMark = main.socket.sent.length;
    await page.keyboard.press(keys);
    await expectTyped(mark, Buffer.from(typed, "utf8"), keys);
    const downs = codes.map((code) => ({ type: "key", code, down: true, repeat: false }));
    const ups = [...codes].reverse().map((code) => ({ type: "key", code, down: false, repeat: false }));
    // The key that typed reached X before the page sent the modifier's release.
    const sent = await waitFor(`the page to send the keys of ${keys}`, () => {
      const messages = ofType(inputSent(main, sentMark), "key");
      return messages.length >= downs.length + ups.length && messages;
    }, { timeout: 5000, describe: () => ofType(inputSent(main, sentMark), "key") });
    assert.deepEqual(sent, [...downs, ...ups], keys);
  }
});

test("a held key sends one key down and one key up whatever the auto-repeat; NumpadEnter sends nothing and stays with the browser", async () => {
  const { page } = main;
  await page.locator("#screen").focus();
  await page.evaluate(() => {
    window.__orvoE2eKeys = [];
    window.addEventListener("keydown", (event) => {
      window.__orvoE2eKeys.push({ code: event.code, repeat: event.repeat, prevented: event.defaultPrevented });
    });
  });
  const mark = typedBytes().length;
  let sentMark = main.socket.sent.length;
  await page.keyboard.down("KeyB");
  for (let i = 0; i < 5; i += 1) await page.keyboard.down("KeyB");
  await page.keyboard.up("KeyB");
  await expectTyped(mark, Buffer.from("b"), "the held key");
  assert.deepEqual(ofType(inputSent(main, sentMark), "key"), [
    { type: "key", code: "KeyB", down: true, repeat: false },
    { type: "key", code: "KeyB", down: false, repeat: false },
  ]);
  const seen = await page.evaluate(() => window.__orvoE2eKeys);
  assert.equal(seen.filter((key) => key.repeat).length, 5, `the browser's repeats: ${JSON.stringify(seen)}`);

  sentMark = main.socket.sent.length;
  await page.keyboard.press("NumpadEnter");
  await delay(300);
  assert.deepEqual(ofType(inputSent(main, sentMark), "key"), []);
  const numpad = (await page.evaluate(() => window.__orvoE2eKeys)).filter((key) => key.code === "NumpadEnter");
  assert.deepEqual(numpad, [{ code: "NumpadEnter", repeat: false, prevented: false }]);
  assert.equal(typedBytes().length, mark + 1, "NumpadEnter reached the xterm");
});

test("texts over 2000 characters or 6000 UTF-8 bytes are refused in the dialog with the limit text and not sent", async () => {
  const { page } = main;
  // The field's maxlength stops typing at 2000 UTF-16 units, within both limits; the check is for
  // what gets into the field otherwise, so the value is set directly.
  const cases = [
    { what: "2001 ASCII characters", value: "a".repeat(2001) },
    { what: "2000 emoji (8000 UTF-8 bytes)", value: "😀".repeat(2000) },
  ];
  await page.locator("#pasteButton").click();
  await waitFor("the text dialog to open", () => page.locator("#textDialog").isVisible());
  for (const { what, value } of cases) {
    const sentMark = main.socket.sent.length;
    await page.locator("#textInput").evaluate((field, v) => {
      field.value = v;
    }, value);
    await page.locator("#sendText").click();
    await waitForText(page, "#textError", TEXT_LIMIT);
    assert.ok(await page.locator("#textDialog").isVisible(), `the dialog closed after ${what}`);
    assert.equal(await page.locator("#textInput").inputValue(), value, `the field lost ${what}`);
    assert.deepEqual(ofType(inputSent(main, sentMark), "text"), [], `${what} was sent`);
    await page.locator("#textInput").evaluate((field) => {
      field.value = "";
    });
  }
  await page.locator("#cancelText").click();
  await waitFor("the dialog to close", async () => !(await page.locator("#textDialog").isVisible()));
});

// Scroll messages the page sent after `mark`, once no more have come for a while.
async function settledScrolls(mark) {
  let count = -1;
  await waitFor("the scrolls to stop", () => {
    const before = count;
    count = ofType(inputSent(main, mark), "scroll").length;
    return count > 0 && count === before;
  }, { timeout: 8000, interval: 400 });
  return ofType(inputSent(main, mark), "scroll");
}

function wheelPresses(mark) {
  return xev.since(mark).filter((event) => event.kind === "ButtonPress");
}

test("one wheel notch sends one scroll of 120 and turns the X wheel once; a burst is paced in notches with at most 960 waiting", async () => {
  const { page } = main;
  const over = await clientPoint(page, { x: 700, y: 400 });
  await page.mouse.move(over.x, over.y);
  await expectPointerAt({ x: 700, y: 400 }, "over the picture for the wheel");
  for (const { deltaY, button } of [{ deltaY: 120, button: WHEEL_DOWN_BUTTON }, { deltaY: -120, button: WHEEL_UP_BUTTON }]) {
    const sentMark = main.socket.sent.length;
    const mark = xev.mark();
    await page.mouse.wheel(0, deltaY);
    assert.deepEqual(await settledScrolls(sentMark), [{ type: "scroll", dx: 0, dy: deltaY }]);
    await waitFor(`an X wheel press for deltaY ${deltaY}`, () => wheelPresses(mark).length > 0,
      { timeout: 5000, describe: () => xev.since(mark) });
    await delay(200);
    assert.deepEqual(wheelPresses(mark).map((event) => event.button), [button],
      `X wheel buttons for deltaY ${deltaY}`);
  }

  // Wheel events dispatched on the surface in one task all come before the first send, which
  // real input cannot promise (Chromium merges or spreads them).
  const burst = (events) => page.locator("#screen").evaluate((surface, list) => {
    for (const init of list) {
      surface.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, ...init }));
    }
  }, events);
  const cases = [
    { what: "ten notches", events: Array(10).fill({ deltaY: 120, deltaMode: 0 }), dy: Array(8).fill(120) },
    { what: "one page up", events: [{ deltaY: -1, deltaMode: 2 }], dy: [-120] },
    { what: "a 600-pixel flick", events: [{ deltaY: 600, deltaMode: 0 }], dy: [120] },
    // Last: the host keeps the part of a notch, which would shift the X wheel of later cases.
    { what: "three lines", events: [{ deltaY: 3, deltaMode: 1 }], dy: [48] },
  ];
  for (const { what, events, dy } of cases) {
    await delay(200);
    const sentMark = main.socket.sent.length;
    const mark = xev.mark();
    await burst(events);
    const scrolls = await settledScrolls(sentMark);
    assert.deepEqual(scrolls, dy.map((amount) => ({ type: "scroll", dx: 0, dy: amount })), what);
    if (dy.every((amount) => Math.abs(amount) === 120)) {
      await waitFor(`one X wheel press per notch (${what})`, () => wheelPresses(mark).length >= dy.length,
        { timeout: 5000 });
      await delay(200);
      const expected = dy.map((amount) => (amount > 0 ? WHEEL_DOWN_BUTTON : WHEEL_UP_BUTTON));
      assert.deepEqual(wheelPresses(mark).map((event) => event.button), expected, what);
    }
  }
});

test("writing the remote clipboard from the dialog puts the text on the X clipboard and says so", async () => {
  const { page } = main;
  const sample = "剪贴板 from the browser ✓";
  await page.locator("#pasteButton").click();
  await waitFor("the text dialog to open", () => page.locator("#textDialog").isVisible());
  await page.locator("#textInput").fill(sample);
  await page.locator("#sendTextClipboard").click();
  await waitForText(page, "#appToast", "已写入远程剪贴板，可在远程电脑上粘贴");
  assert.ok(await page.locator("#appToast").isVisible(), "the toast is hidden");
  assert.ok(!(await page.locator("#textDialog").isVisible()), "the dialog stayed open");
  const read = await xvfb.run(["xclip", "-selection", "clipboard", "-o"]);
  assert.equal(read.status, 0, read.stderr);
  assert.equal(read.stdout, sample);
});

test("getting the remote clipboard with permissions copies its text, and its picture, into the browser's clipboard", async () => {
  const { page } = main;
  const sample = `从远程电脑 ${randomBytes(3).toString("hex")} ✓`;
  const textHolder = await holdXClipboard(Buffer.from(sample, "utf8"));
  try {
    await page.locator("#clipboardButton").click();
    await waitForText(page, "#appToast", "远程剪贴板文字已复制到本机");
    assert.equal(await browserClipboardText(), sample);
    assert.ok(!(await page.locator("#clipboardDialog").isVisible()), "the fall-back dialog opened");
  } finally {
    await textHolder.stop();
  }

  const pictureHolder = await holdXClipboard(png, "image/png");
  try {
    await waitFor("#clipboardButton to be free again", () => page.locator("#clipboardButton").isEnabled());
    await page.locator("#clipboardButton").click();
    // This Chromium writes pictures when the permission is granted.
    await waitForText(page, "#appToast", "远程剪贴板图片已复制到本机");
    assert.ok(!(await page.locator("#clipboardDialog").isVisible()), "the fall-back dialog opened");
    const copied = await page.evaluate(async () => {
      const items = await navigator.clipboard.read();
      const item = items.find((candidate) => candidate.types.includes("image/png"));
      if (!item) return { types: items.map((candidate) => candidate.types) };
      const bytes = new Uint8Array(await (await item.getType("image/png")).arrayBuffer());
      return Array.from(bytes);
    });
    assert.ok(Array.isArray(copied), `no PNG on the browser's clipboard: ${JSON.stringify(copied)}`);
    assert.deepEqual(await pictureOf(page, Buffer.from(copied)), PNG_LOOK);
  } finally {
    await pictureHolder.stop();
  }
});

function percentile(sorted, fraction) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

test("measurement: pointer latency from a move in the page to the X pointer (printed only)", async (t) => {
  const { page } = main;
  // The page sends moves no faster than the pictures it renders (at most 20 a second); moves
  // further apart than that go out at once, so pacing is not measured.
  const fpsText = await text(page, "#fpsInfo");
  const fps = Number((fpsText.match(/([\d.]+)\s*FPS/) || [])[1]);
  const interval = 1000 / Math.max(1, Math.min(20, Number.isFinite(fps) && fps > 0 ? Math.ceil(fps) : 20));
  const spacing = Math.max(60, interval + 10);
  const spots = [{ x: 600, y: 300 }, { x: 1000, y: 700 }];
  const points = [];
  for (const spot of spots) points.push(await clientPoint(page, spot));
  await page.evaluate(() => window.__orvoE2ePointerSends.splice(0));
  const moves = [];
  let lost = 0;
  let lastMove = -Infinity;
  for (let i = 0; i < 200; i += 1) {
    const target = spots[i % 2];
    const at = points[i % 2];
    const wait = lastMove + spacing - wallNow();
    if (wait > 0) await delay(wait);
    const mark = xev.mark();
    const started = wallNow();
    await page.mouse.move(at.x, at.y);
    let seen = null;
    const deadline = performance.now() + 2000;
    while (!seen && performance.now() < deadline) {
      seen = xev.since(mark).find((event) => event.kind === "MotionNotify" && near(event, target));
      if (!seen) await delay(1);
    }
    const sends = await page.evaluate(() => window.__orvoE2ePointerSends.splice(0));
    // The page's pacing counts from its last send.
    lastMove = Math.max(started, ...sends);
    if (!seen) {
      lost += 1;
      continue;
    }
    moves.push({ started, sent: sends.length === 1 ? sends[0] : null, seen: performance.timeOrigin + seen.at });
  }
  const summary = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const round = (value) => (value === null ? null : Number(value.toFixed(2)));
    return {
      n: sorted.length,
      p50Ms: round(percentile(sorted, 0.5)),
      p95Ms: round(percentile(sorted, 0.95)),
      maxMs: round(sorted.length ? sorted[sorted.length - 1] : null),
    };
  };
  const split = moves.filter((move) => move.sent !== null);
  const result = {
    format: "jpeg",
    moves: 200,
    lost,
    spacingMs: Number(spacing.toFixed(1)),
    pageFps: fpsText,
    pageToX: summary(moves.map((move) => move.seen - move.started)),
    pageToSocket: summary(split.map((move) => move.sent - move.started)),
    socketToX: summary(split.map((move) => move.seen - move.sent)),
    goalP95Ms: 20,
    observer: "xev -root MotionNotify, time its line arrived here; socket: WebSocket.send in the page",
  };
  const all = result.pageToX;
  t.diagnostic(`measure: input pointer latency p50=${all.p50Ms}ms p95=${all.p95Ms}ms (n=${all.n})`);
  t.diagnostic(`measure: of which page.mouse.move to WebSocket.send p50=${result.pageToSocket.p50Ms}ms ` +
    `p95=${result.pageToSocket.p95Ms}ms, WebSocket.send to X p50=${result.socketToX.p50Ms}ms ` +
    `p95=${result.socketToX.p95Ms}ms (n=${split.length}); moves ${result.spacingMs} ms apart, ${fpsText}`);
  if (lost > 0) t.diagnostic(`note: ${lost} moves never showed at their target`);
  fs.writeFileSync(path.join(artifacts, "input-latency.json"), `${JSON.stringify(result, null, 2)}\n`);
});

test("Ctrl+Alt+Shift+Escape ends control without sending the Escape key, and control can be taken again", async () => {
  const { page } = main;
  await page.locator("#screen").focus();
  const sentMark = main.socket.sent.length;
  await page.keyboard.down("Control");
  await page.keyboard.down("Alt");
  await page.keyboard.down("Shift");
  await page.keyboard.press("Escape");
  await page.keyboard.up("Shift");
  await page.keyboard.up("Alt");
  await page.keyboard.up("Control");
  await waitFor("control to end", async () => !(await controlState(page)).controlling,
    { describe: () => controlState(page) });
  assert.equal(await text(page, "#controlButton"), "开始控制");
  const sent = inputSent(main, sentMark);
  assert.deepEqual(sent.filter((message) => message.type === "key" && message.code === "Escape"), []);
  const keys = ofType(sent, "key");
  assert.deepEqual(keys, ["ControlLeft", "AltLeft", "ShiftLeft"]
    .map((code) => ({ type: "key", code, down: true, repeat: false })),
  "the modifiers go out as pressed and are released by \"release\", not by key ups");
  const disable = sent.find((message) => message.type === "control" && message.enabled === false);
  assert.ok(disable, `no "control" false among ${JSON.stringify(sent)}`);
  const releaseAt = sent.findIndex((message) => message.type === "release");
  assert.ok(releaseAt > sent.indexOf(keys[keys.length - 1]), `no "release" after the chord: ${JSON.stringify(sent)}`);
  assert.ok(!(await page.locator("#pasteButton").isEnabled()), "#pasteButton still enabled");
  await takeControl(main);
});

// From now on, every text `#stateText` shows, in order, as the page's microtasks see it: a text
// replaced within the same task never shows and is not listed.
async function recordStateTexts(page) {
  await page.evaluate(() => {
    const state = document.getElementById("stateText");
    window.__orvoE2eStateTexts = [];
    const note = () => {
      const texts = window.__orvoE2eStateTexts;
      const shown = state.textContent.trim();
      if (texts[texts.length - 1] !== shown) texts.push(shown);
    };
    new MutationObserver(note).observe(state, { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => window.__orvoE2eStateTexts.slice());
}

test("a second viewer taking control: the first one shows the take-over notice, then view only once the host confirmed its own disable, and stays so when the second one stops", async () => {
  const context = await newViewerContext();
  const second = await openViewer(context);
  const stateTexts = await recordStateTexts(main.page);
  const receivedMark = main.socket.received.length;
  const sentMark = main.socket.sent.length;
  await takeControl(second);
  const notice = await waitFor("the take-over notice on the first viewer",
    () => main.socket.received.slice(receivedMark).find((message) => message.type === "control" &&
      (message.reason === "control-taken-over" || message.errorCode === "control-taken-over")));
  assert.equal(notice.enabled, false);
  const disable = await waitFor('the first viewer\'s own "control" false',
    () => ofType(inputSent(main, sentMark), "control").find((message) => message.enabled === false));
  await waitFor("the host's confirmation of that disable",
    () => main.socket.received.slice(receivedMark)
      .find((message) => message.type === "control" && message.requestId === disable.requestId));
  await waitForText(main.page, "#stateText", VIEW_ONLY);
  assert.deepEqual(await stateTexts(), [TAKEN_OVER, VIEW_ONLY]);
  const viewOnly = { button: "开始控制", state: VIEW_ONLY, controlling: false };
  assert.deepEqual(await controlState(main.page), viewOnly);
  await main.page.screenshot({ path: path.join(artifacts, "control-taken-over-then-view-only.png") });

  // The second viewer lets go; the first hears nothing of it and stays view-only.
  await second.page.locator("#controlButton").click();
  await waitFor("the second viewer to be view-only", async () => {
    const state = await controlState(second.page);
    return state.button === "开始控制" && state.state === VIEW_ONLY && !state.controlling;
  }, { describe: () => controlState(second.page) });
  await delay(1500);
  assert.deepEqual(await controlState(main.page), viewOnly, "the first viewer after the second one stopped");
  assert.deepEqual(await stateTexts(), [TAKEN_OVER, VIEW_ONLY]);
  assert.ok(await main.page.locator("#controlButton").isEnabled(), "the first viewer cannot ask for control again");
  assert.deepEqual(ofType(inputSent(main, sentMark), "control").filter((message) => message.enabled), [],
    "the first viewer tried to take control back");
  // Fewer pages decoding pictures keep the renderer quick for the touch timings.
  await second.page.close();
});

// The page's own times of touch contacts going down, for gestures whose meaning depends on them.
function recordTouchDowns(page) {
  return page.evaluate(() => {
    window.__orvoE2eTouchDowns = [];
    window.addEventListener("pointerdown", (event) => {
      if (event.pointerType === "touch") {
        window.__orvoE2eTouchDowns.push({ id: event.pointerId, primary: event.isPrimary, at: performance.now() });
      }
    }, true);
  });
}

async function touchDowns(page) {
  return page.evaluate(() => window.__orvoE2eTouchDowns.splice(0));
}

test("touch: a tap clicks where it lands, a hold drags, two fingers right-click, a late second finger clicks nothing", async (t) => {
  const context = await newViewerContext({ hasTouch: true });
  const viewer = await openViewer(context, { through: touchHost, pictureWidth: TOUCH_PICTURE_WIDTH });
  const { page } = viewer;
  await takeControl(viewer);
  await recordTouchDowns(page);
  const cdp = await context.newCDPSession(page);
  const touch = (type, touchPoints) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints });
  const buttons = (mark) => ofType(inputSent(viewer, mark), "button");
  const xButtons = (mark) => xev.since(mark).filter((event) => event.kind !== "MotionNotify");
  // Past the time in which mouse events after a touch are ignored, and any earlier gesture.
  const settle = () => delay(800);

  // A tap.
  const tapSpot = { x: 400, y: 300 };
  const tapAt = await clientPoint(page, tapSpot);
  let sentMark = viewer.socket.sent.length;
  let mark = xev.mark();
  await page.touchscreen.tap(tapAt.x, tapAt.y);
  await expectPointerAt(tapSpot, "tap");
  await waitFor("the tap's press and release on X", () => xButtons(mark).length >= 2, { timeout: 5000 });
  const tap = buttons(sentMark);
  assert.deepEqual(tap.map(({ button, down, clicks }) => ({ button, down, clicks })),
    [{ button: 0, down: true, clicks: 1 }, { button: 0, down: false, clicks: 1 }]);
  for (const message of tap) {
    assert.ok(Math.abs(message.x * DISPLAY_WIDTH - (tapSpot.x + 0.5)) < 1.5 &&
      Math.abs(message.y * DISPLAY_HEIGHT - (tapSpot.y + 0.5)) < 1.5, `tap sent at ${message.x},${message.y}`);
  }
  assert.deepEqual(xButtons(mark).map(({ kind, button }) => [kind, button]),
    [["ButtonPress", 1], ["ButtonRelease", 1]]);

  // A hold, then a drag. A renderer busy with pictures can hand the contacts over late enough
  // to change the gesture, so an attempt that came out otherwise is tried again.
  const from = { x: 500, y: 500 };
  const to = { x: 800, y: 650 };
  const fromAt = await clientPoint(page, from);
  const toAt = await clientPoint(page, to);
  let drag = [];
  for (let attempt = 0; attempt < 4; attempt += 1) {
    await settle();
    sentMark = viewer.socket.sent.length;
    mark = xev.mark();
    await touch("touchStart", [{ x: fromAt.x, y: fromAt.y, id: 1 }]);
    await waitFor("the hold to press the button", () => buttons(sentMark).length === 1, { timeout: 3000 });
    assert.deepEqual(ofType(inputSent(viewer, sentMark), "pointer"), [], "moves before the finger moved");
    for (let step = 1; step <= 6; step += 1) {
      const f = step / 6;
      await touch("touchMove", [{ x: fromAt.x + (toAt.x - fromAt.x) * f, y: fromAt.y + (toAt.y - fromAt.y) * f, id: 1 }]);
      await delay(40);
    }
    await touch("touchEnd", []);
    await expectPointerAt(to, "drag end");
    await waitFor("the drag's press and release on X", () => xButtons(mark).length >= 2, { timeout: 5000 });
    await waitFor("the drag's button up", () => buttons(sentMark).length >= 2, { timeout: 2000 }).catch(() => {});
    drag = buttons(sentMark);
    if (drag.length === 2) break;
    t.diagnostic(`the drag ended with ${JSON.stringify(inputSent(viewer, sentMark).map((m) => m.type))}; again`);
    if (!(await controlState(page)).controlling) await takeControl(viewer);
  }
  assert.deepEqual(drag.map(({ button, down }) => ({ button, down })),
    [{ button: 0, down: true }, { button: 0, down: false }]);
  const [press, release] = xButtons(mark);
  assert.deepEqual([press.kind, press.button, release.kind, release.button], ["ButtonPress", 1, "ButtonRelease", 1]);
  assert.ok(near(press, from), `the drag pressed at ${press.x},${press.y}`);
  assert.ok(near(release, to), `the drag released at ${release.x},${release.y}`);
  assert.ok(ofType(inputSent(viewer, sentMark), "pointer").length > 0, "the drag sent no moves");

  // Two fingers, lifted together: a right click at their centre.
  const left = await clientPoint(page, { x: 300, y: 700 });
  const right = await clientPoint(page, { x: 700, y: 700 });
  const centre = { x: 500, y: 700 };
  // A renderer busy with pictures can hand the second contact over later than the join time, so
  // an attempt whose gap the page saw outside the case is tried again.
  let pair = [];
  for (let attempt = 0; attempt < 4; attempt += 1) {
    await settle();
    await touchDowns(page);
    sentMark = viewer.socket.sent.length;
    mark = xev.mark();
    await touch("touchStart", [{ x: left.x, y: left.y, id: 1 }]);
    await delay(50);
    await touch("touchStart", [{ x: left.x, y: left.y, id: 1 }, { x: right.x, y: right.y, id: 2 }]);
    await delay(80);
    await touch("touchEnd", []);
    pair = await touchDowns(page);
    if (pair.length === 2 && pair[1].at - pair[0].at < TOUCH_JOIN_MS - 10) break;
    t.diagnostic(`the second finger reached the page ${pair.length === 2 ? (pair[1].at - pair[0].at).toFixed(0) : "?"} ms after the first; again`);
    await waitFor("the attempt's buttons to settle on X", () => xButtons(mark).length >= 2, { timeout: 5000 }).catch(() => {});
  }
  await waitFor("the right click on X", () => xButtons(mark).length >= 2, {
    timeout: 5000,
    describe: () => ({ sent: inputSent(viewer, sentMark), downs: pair }),
  });
  assert.deepEqual(buttons(sentMark).map(({ button, down, clicks }) => ({ button, down, clicks })),
    [{ button: 2, down: true, clicks: 1 }, { button: 2, down: false, clicks: 1 }]);
  for (const event of xButtons(mark)) {
    assert.equal(event.button, 3, JSON.stringify(event));
    assert.ok(near(event, centre, 2), `the right click landed at ${event.x},${event.y}`);
  }

  // The second finger 250 ms after the first: no gesture, everything released. What the page
  // sees is the gap between the contacts as they reach it, which a busy renderer stretches or
  // shrinks; an attempt whose gap fell outside the case is tried again with the wait corrected.
  let gap = null;
  let wait = 250;
  for (let attempt = 0; attempt < 4; attempt += 1) {
    await settle();
    await touchDowns(page);
    sentMark = viewer.socket.sent.length;
    mark = xev.mark();
    await touch("touchStart", [{ x: left.x, y: left.y, id: 1 }]);
    await delay(wait);
    await touch("touchStart", [{ x: left.x, y: left.y, id: 1 }, { x: right.x, y: right.y, id: 2 }]);
    await delay(80);
    await touch("touchEnd", []);
    await delay(700); // longer than the hold that would start a drag
    const downs = await touchDowns(page);
    assert.equal(downs.length, 2, `touch contacts seen: ${JSON.stringify(downs)}`);
    gap = downs[1].at - downs[0].at;
    if (gap > TOUCH_JOIN_MS + 10 && gap < TOUCH_HOLD_MS - 10) break;
    t.diagnostic(`the second finger reached the page ${gap.toFixed(0)} ms after the first; again`);
    wait = Math.max(TOUCH_JOIN_MS + 20, wait + 275 - gap);
  }
  assert.ok(gap > TOUCH_JOIN_MS && gap < TOUCH_HOLD_MS, `the second finger came ${gap} ms after the first`);
  assert.deepEqual(buttons(sentMark), []);
  assert.ok(ofType(inputSent(viewer, sentMark), "release").length > 0, 'no "release" for the late finger');
  assert.deepEqual(xButtons(mark), []);
  assert.ok((await controlState(page)).controlling, "control ended");
  await cdp.detach();
});

test("without clipboard permissions a text is copied through the hidden text area and a picture opens the dialog that downloads it", async () => {
  const context = await newViewerContext();
  const viewer = await openViewer(context);
  const { page } = viewer;
  // This Chromium lets a page write the clipboard without any grant in a secure context
  // (127.0.0.1 is one); only an explicit denial makes the asynchronous writes refuse.
  const cdp = await context.newCDPSession(page);
  const { targetInfo } = await cdp.send("Target.getTargetInfo");
  await cdp.detach();
  // The denial lasts as long as the session that made it.
  denial = await chromium.browser.newBrowserCDPSession();
  for (const name of ["clipboard-write", "clipboard-read"]) {
    await denial.send("Browser.setPermission", {
      permission: { name },
      setting: "denied",
      origin: host.url.replace(/\/$/, ""),
      browserContextId: targetInfo.browserContextId,
    });
  }
  const refused = await page.evaluate(() =>
    navigator.clipboard.writeText("probe").then(() => "written", (error) => error.name));
  assert.equal(refused, "NotAllowedError", "the denied context could still write the clipboard");
  await takeControl(viewer);

  // Text: the copy command through a hidden, read-only buffer.
  await page.evaluate(() => {
    window.__orvoE2eBuffers = [];
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeType === 1 && node.classList.contains("clipboard-copy-buffer")) {
            window.__orvoE2eBuffers.push({
              tag: node.tagName, readOnly: node.readOnly, hidden: node.getAttribute("aria-hidden"), value: node.value,
            });
          }
        }
      }
    }).observe(document.documentElement, { childList: true, subtree: true });
  });
  const sample = `没有权限 ${randomBytes(3).toString("hex")}`;
  const textHolder = await holdXClipboard(Buffer.from(sample, "utf8"));
  try {
    await page.locator("#clipboardButton").click();
    await waitForText(page, "#appToast", "远程剪贴板文字已复制到本机");
    assert.deepEqual(await page.evaluate(() => window.__orvoE2eBuffers),
      [{ tag: "TEXTAREA", readOnly: true, hidden: "true", value: sample }]);
    assert.equal(await page.locator(".clipboard-copy-buffer").count(), 0, "the buffer stayed in the page");
    assert.ok(!(await page.locator("#clipboardDialog").isVisible()), "the fall-back dialog opened");
    assert.equal(await browserClipboardText(), sample);
  } finally {
    await textHolder.stop();
  }

  // A picture: no fall-back for writing it, so the dialog shows it for download.
  const pictureHolder = await holdXClipboard(png, "image/png");
  try {
    await waitFor("#clipboardButton to be free again", () => page.locator("#clipboardButton").isEnabled());
    await page.locator("#clipboardButton").click();
    await waitFor("the fall-back dialog", () => page.locator("#clipboardDialog").isVisible());
    const dialog = await page.evaluate(() => {
      const image = document.getElementById("clipboardImage");
      return {
        lead: document.getElementById("clipboardDialogLead").textContent.trim(),
        imageShown: !image.hidden,
        src: image.getAttribute("src") || "",
        alt: image.alt,
        textShown: !document.getElementById("clipboardText").hidden,
        download: document.getElementById("clipboardDownload").hidden ? null
          : document.getElementById("clipboardDownload").textContent.trim(),
        error: document.getElementById("clipboardError").textContent.trim(),
      };
    });
    assert.match(dialog.src, /^blob:/);
    assert.deepEqual({ ...dialog, src: "blob:" }, {
      lead: "远程剪贴板是一张图片，浏览器未能自动写入本机剪贴板。可点“重试复制”，或下载 PNG。",
      imageShown: true,
      src: "blob:",
      alt: "远程剪贴板图片",
      textShown: false,
      download: "下载 PNG",
      error: "",
    });
    await waitFor("the picture to load", () => page.locator("#clipboardImage").evaluate(
      (image) => image.complete && image.naturalWidth > 0));
    assert.deepEqual(await page.locator("#clipboardImage").evaluate(
      (image) => ({ width: image.naturalWidth, height: image.naturalHeight })), PNG_SIZE);

    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.locator("#clipboardDownload").click(),
    ]);
    assert.equal(download.suggestedFilename(), "orvo-clipboard.png");
    const saved = path.join(workDir, "downloaded.png");
    await download.saveAs(saved);
    // The host decodes and encodes the picture again, so the pixels are compared, not the bytes.
    assert.deepEqual(await pictureOf(page, fs.readFileSync(saved)), PNG_LOOK);

    await page.locator("#clipboardClose").click();
    await waitFor("the dialog to close", async () => !(await page.locator("#clipboardDialog").isVisible()));
    // The dialog's "close" event comes a task after it closed.
    await waitFor("the picture URL to go with the dialog",
      async () => (await page.locator("#clipboardImage").getAttribute("src")) === null,
      { timeout: 3000, describe: () => page.locator("#clipboardImage").getAttribute("src") });
  } finally {
    await pictureHolder.stop();
  }
});

test("the whole run raised no CSP violation, page error or unexpected console error", (t) => {
  const problems = [];
  for (const watched of watchedContexts) {
    for (const entry of watched.tolerated) t.diagnostic(`tolerated: ${entry.text} (${entry.source})`);
    problems.push(...watched.problems);
  }
  assert.deepEqual(problems, []);
});
