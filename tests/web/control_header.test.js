"use strict";
// The header text once the viewer page turned control off by itself, before any host reply: a
// watchdog, a refused send, or a stop that a frozen host never answers. The header must never
// keep saying "in control" (or "resynchronizing" once nothing resynchronizes) beside a page that
// has given control up, and must not wipe a notice that says why control ended.
// ORVO_APP_JS may name another build of app.js.
const test = require("node:test");
const assert = require("node:assert/strict");

const rules = require(process.env.ORVO_APP_JS || require.resolve("../../web/app.js"));

const IN_CONTROL = ["正在控制", "In control"];
const VIEW_ONLY = ["仅查看", "View only"];
const RESYNC = ["正在重同步画面，随后恢复控制…", "Resynchronizing video; control will resume…"];
const TAKEN_OVER = ["其他连接已接管控制，你仍可继续观看", "Another viewer took control; you can keep watching"];
const INPUT_REFUSED = ["输入未生效，请重新启用控制", "Input was rejected; enable control again"];

test("the texts are the page's own pairs", () => {
  assert.deepEqual([...rules.IN_CONTROL_TEXT], IN_CONTROL);
  assert.deepEqual([...rules.VIEW_ONLY_TEXT], VIEW_ONLY);
  assert.deepEqual([...rules.RESYNC_TEXT], RESYNC);
});

test("a header that claims what is gone reads view only; a notice of why control ended stays", () => {
  const cases = [
    // shown text, connected, a resynchronisation still runs, expected (null: leave it)
    [IN_CONTROL, true, false, VIEW_ONLY],
    [IN_CONTROL, true, true, VIEW_ONLY],
    [["正在控制", "In control"], true, false, VIEW_ONLY], // compared by content, not identity
    [RESYNC, true, false, VIEW_ONLY], // the resynchronisation ended with control
    [RESYNC, true, true, null], // it goes on: control comes back on its own
    [TAKEN_OVER, true, false, null],
    [INPUT_REFUSED, true, false, null],
    ["视频未继续显示，已停止控制", true, false, null], // a host's own text
    [VIEW_ONLY, true, false, null],
    ["正在控制", true, false, null], // a host string is never the page's own claim
    [["正在控制"], true, false, null],
    [["正在控制", "In control", ""], true, false, null],
    // Without a connection the tear-down and the reconnect say what happened.
    [IN_CONTROL, false, false, null],
    [RESYNC, false, false, null],
    [undefined, true, false, null],
    [null, true, false, null],
  ];
  for (const [shown, connected, resynchronizing, expected] of cases) {
    const header = rules.headerAfterLocalControlOff(shown, connected, resynchronizing);
    const what = JSON.stringify({ shown, connected, resynchronizing });
    if (expected === null) assert.equal(header, null, what);
    else assert.deepEqual([...header], expected, what);
  }
});
