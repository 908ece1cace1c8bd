"use strict";
// The rules behind remote input: pacing of moves and wheel, the position grid, wheel units, the
// text limits, the key table and the gestures' constants. The host closes the session on an
// input message out of range, so these are the values it must never see broken.
// app.js hands these rules to Node before touching the page; ORVO_APP_JS may name another build.
const test = require("node:test");
const assert = require("node:assert/strict");

const appPath = process.env.ORVO_APP_JS || require.resolve("../../web/app.js");

function loadRules() {
  let rules;
  try {
    rules = require(appPath);
  } catch (error) {
    assert.fail(`${appPath} must export its input rules to Node before using the page: ${error.message}`);
  }
  assert.ok(rules && Array.isArray(rules.ALLOWED_CODES), `${appPath} exports no input rules`);
  return rules;
}

const rules = loadRules();
const GRID = 2047;

test("the key table holds the 81 host key names, once each, in order", () => {
  const codes = rules.ALLOWED_CODES;
  assert.equal(codes.length, 81);
  assert.equal(new Set(codes).size, 81);
  const expected = [
    ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("").map((c) => "Key" + c),
    ..."0123456789".split("").map((d) => "Digit" + d),
    "Enter", "Escape", "Backspace", "Tab", "Space", "Minus", "Equal", "BracketLeft", "BracketRight",
    "Backslash", "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash",
    "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown", "Delete",
    "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
  ];
  assert.deepEqual([...codes], expected);
  assert.throws(() => { codes.push("NumpadEnter"); }, TypeError, "the table cannot grow at run time");
  for (const code of codes) assert.equal(rules.allowedCode(code), true, code);
});

test("keys outside the table stay with the browser", () => {
  for (const code of ["NumpadEnter", "Numpad0", "CapsLock", "IntlBackslash", "F13", "ContextMenu", "Insert",
    "keya", "KeyA ", "", undefined, null, 65, "__proto__", "constructor"]) {
    assert.equal(rules.allowedCode(code), false, String(code));
  }
});

test("moves and wheel are paced by the slower of the video and 20 a second", () => {
  const cases = [
    // format, header fps, rendered fps, interval ms
    ["hevc-fmp4", 30, 30, 50], // 60 Hz mouse over 30 fps: at most 20 a second
    ["hevc-fmp4", 30, 29.4, 50],
    ["hevc-fmp4", 10, 10, 100], // a 10 fps stream: at most 10 a second
    ["hevc-fmp4", 10, 9.2, 100], // rendered rate rounded up
    ["hevc-fmp4", 60, 60, 50],
    ["hevc-fmp4", 30, 5, 200], // the player shows fewer frames than the header says
    ["hevc-fmp4", 30, 0, 50], // nothing rendered yet: the header rate
    ["hevc-fmp4", 10, 0, 100],
    ["hevc-fmp4", 10, null, 100],
    ["hevc-fmp4", undefined, 0, 50], // no header rate: 30
    ["hevc-fmp4", 0, NaN, 50],
    ["hevc-fmp4", 0.5, 0, 1000], // never below one a second
    ["hevc-fmp4", 30, 0.2, 1000],
    ["jpeg", 5, 60, 50], // JPEG: 20, the header does not count
    ["jpeg", undefined, 0, 50],
    ["jpeg", 30, 4, 250],
  ];
  for (const [format, header, rendered, interval] of cases) {
    assert.equal(rules.inputInterval(format, header, rendered), interval, `${format} ${header} ${rendered}`);
  }
});

test("positions are put on the 1/2047 grid, nearest point, inside 0..1", () => {
  const cases = [
    [0, 0], [1, 1], [0.5, 1024 / GRID], [1 / GRID, 1 / GRID], [0.49 / GRID, 0], [0.51 / GRID, 1 / GRID],
    [0.123456, Math.round(0.123456 * GRID) / GRID], [-0.2, 0], [1.3, 1], [NaN, 0], [Infinity, 0], [undefined, 0],
  ];
  for (const [value, expected] of cases) {
    const move = rules.compactMove({ x: value, y: 1 - (Number.isFinite(value) ? value : 0) });
    assert.equal(move.x, expected, String(value));
    assert.ok(move.y >= 0 && move.y <= 1);
    assert.ok(Math.abs(move.y * GRID - Math.round(move.y * GRID)) < 1e-9, "y on the grid");
  }
});

test("a change below one grid step sends nothing; one step on either axis does", () => {
  const at = (x, y) => rules.compactMove({ x, y });
  const base = at(0.3, 0.7);
  const cases = [
    [at(0.3 + 0.2 / GRID, 0.7 + 0.2 / GRID), false],
    [at(0.3, 0.7), false],
    [{ x: base.x + 1 / GRID, y: base.y }, true],
    [{ x: base.x, y: base.y - 1 / GRID }, true],
    [at(0.31, 0.7), true],
  ];
  for (const [next, moved] of cases) assert.equal(rules.movedEnough(base, next), moved, JSON.stringify(next));
  // Neighbouring grid points stay apart across the whole range despite the rounding of k/2047.
  for (let k = 0; k < GRID; k += 1) {
    assert.equal(rules.movedEnough({ x: k / GRID, y: 0 }, { x: (k + 1) / GRID, y: 0 }), true, String(k));
  }
  assert.equal(rules.movedEnough(null, base), true, "nothing sent yet");
});

test("wheel deltas become units of 1/120 notch, one notch at most per event", () => {
  const cases = [
    // deltaMode, deltaX, deltaY, dx, dy
    [1, 0, 3, 0, 48], // one notch in line mode, three lines
    [0, 0, 100, 0, 100],
    [0, -4.5, 0, -4.5, 0],
    [0, 0, 500, 0, 120],
    [1, -10, 0, -120, 0],
    [2, 1, -1, 120, -120],
    [2, 0.5, 0, 60, 0],
    [undefined, 0, 40, 0, 40], // no mode: pixels
    [0, NaN, Infinity, 0, 0],
  ];
  for (const [deltaMode, deltaX, deltaY, dx, dy] of cases) {
    assert.deepEqual(rules.wheelUnits({ deltaMode, deltaX, deltaY }), { dx, dy }, `${deltaMode} ${deltaX} ${deltaY}`);
  }
});

test("ten quick notches go out as 120 per step, at most 960 kept", () => {
  let acc = { dx: 0, dy: 0 };
  for (let i = 0; i < 10; i += 1) acc = rules.accumulateWheel(acc, rules.wheelUnits({ deltaMode: 0, deltaX: 0, deltaY: 120 }));
  assert.deepEqual(acc, { dx: 0, dy: 960 });
  const steps = [];
  for (;;) {
    const { step, rest } = rules.takeWheelStep(acc);
    if (step.dx === 0 && step.dy === 0) break;
    steps.push(step.dy);
    acc = rest;
  }
  assert.deepEqual(steps, [120, 120, 120, 120, 120, 120, 120, 120]);
  assert.deepEqual(rules.accumulateWheel({ dx: -950, dy: 0 }, { dx: -120, dy: 0 }), { dx: -960, dy: 0 });
});

test("a wheel step takes at most a notch per axis and keeps the rest, fractions included", () => {
  const cases = [
    [{ dx: 200, dy: -30 }, { dx: 120, dy: -30 }, { dx: 80, dy: 0 }],
    [{ dx: -960, dy: 960 }, { dx: -120, dy: 120 }, { dx: -840, dy: 840 }],
    [{ dx: 2.5 + 2.5, dy: 0 }, { dx: 5, dy: 0 }, { dx: 0, dy: 0 }],
    [{ dx: 0.4, dy: -0.4 }, { dx: 0, dy: 0 }, { dx: 0.4, dy: -0.4 }],
    [{ dx: 121.75, dy: -1.5 }, { dx: 120, dy: -1 }, { dx: 1.75, dy: -0.5 }],
  ];
  for (const [acc, step, rest] of cases) {
    const taken = rules.takeWheelStep(acc);
    assert.deepEqual(taken.step, step, JSON.stringify(acc));
    assert.ok(Object.is(taken.step.dx, step.dx) && Object.is(taken.step.dy, step.dy), "no negative zero");
    assert.ok(Math.abs(taken.rest.dx - rest.dx) < 1e-12 && Math.abs(taken.rest.dy - rest.dy) < 1e-12);
  }
});

test("a text passes at 2000 characters and 6000 UTF-8 bytes at most", () => {
  const cases = [
    ["😀".repeat(2000), false], // 8000 bytes
    ["😀".repeat(1500), true], // 6000 bytes
    ["😀".repeat(1501), false],
    ["中".repeat(2000), true], // 6000 bytes
    ["中".repeat(2001), false],
    ["a".repeat(2000), true],
    ["a".repeat(2001), false],
    ["é".repeat(2000), true], // 4000 bytes
    ["é".repeat(2001), false],
    ["a".repeat(1999) + "😀", true], // 2000 code points, though 2001 UTF-16 units
    ["", true],
    [undefined, false],
  ];
  for (const [text, ok] of cases) {
    assert.equal(rules.textWithinLimits(text), ok, typeof text === "string" ? `${text.length} units` : String(text));
    if (typeof text === "string" && ok) {
      assert.ok(Buffer.byteLength(text, "utf8") <= 6000 && [...text].length <= 2000, "agrees with UTF-8");
    }
  }
});

test("a text is made sendable: lone surrogates replaced, null characters dropped", () => {
  const cases = [
    ["plain 文字 😀", "plain 文字 😀"],
    ["a\uD83D", "a\uFFFD"],
    ["\uDE00b", "\uFFFDb"],
    ["\uDE00\uD83D", "\uFFFD\uFFFD"],
    ["x\u0000y\u0000", "xy"],
    [undefined, ""],
  ];
  for (const [text, sendable] of cases) {
    const result = rules.sendableText(text);
    assert.equal(result, sendable, JSON.stringify(text));
    assert.equal(result.isWellFormed(), true);
  }
});

test("click counts are 1 to 3, 1 when missing", () => {
  const cases = [[undefined, 1], [null, 1], [0, 1], [-1, 1], [NaN, 1], [1, 1], [2, 2], [2.7, 2], [3, 3], [4, 3], [99, 3], ["2", 1]];
  for (const [detail, clicks] of cases) assert.equal(rules.clampClicks(detail), clicks, String(detail));
});

test("the MIME type is the content type before any ';', trimmed, in lower case", () => {
  const cases = [
    ["text/plain; charset=utf-8", "text/plain"],
    ["Text/Plain;charset=UTF-8", "text/plain"],
    ["  IMAGE/PNG  ", "image/png"],
    ["image/png;", "image/png"],
    ["application/json", "application/json"],
    ["", ""],
    [null, ""],
    [undefined, ""],
  ];
  for (const [contentType, mime] of cases) assert.equal(rules.mimeOf(contentType), mime, String(contentType));
});

test("only Ctrl+Alt+Shift+Escape, by key position, stops control", () => {
  const chord = { ctrlKey: true, altKey: true, shiftKey: true, metaKey: false, code: "Escape" };
  const cases = [
    [chord, true],
    [{ ...chord, key: "Unidentified" }, true],
    [{ ...chord, metaKey: true }, true],
    [{ ...chord, shiftKey: false }, false],
    [{ ...chord, altKey: false }, false],
    [{ ...chord, ctrlKey: false, metaKey: true }, false],
    [{ ...chord, code: "Backquote", key: "Escape" }, false],
    [null, false],
  ];
  for (const [event, stops] of cases) assert.equal(rules.isStopChord(event), stops, JSON.stringify(event));
});

test("mouse events made up from touch are recognised", () => {
  const now = 10000;
  const cases = [
    [{ sourceCapabilities: { firesTouchEvents: true } }, -Infinity, true],
    [{ sourceCapabilities: { firesTouchEvents: false } }, now - 100, true],
    [{}, now - 699, true],
    [{}, now - 700, false],
    [{}, now - 5000, false],
    [{ sourceCapabilities: null }, -Infinity, false],
  ];
  for (const [event, lastTouchAt, emulated] of cases) {
    assert.equal(rules.isEmulatedMouse(event, lastTouchAt, now), emulated, `${JSON.stringify(event)} ${lastTouchAt}`);
  }
});

test("touch gestures use their fixed timings and slop", () => {
  assert.deepEqual(
    [rules.TOUCH_JOIN_MS, rules.TOUCH_TAP_MS, rules.TOUCH_HOLD_MS, rules.TOUCH_SLOP, rules.EMULATED_MOUSE_MS],
    [200, 450, 350, 12, 700]);
});
