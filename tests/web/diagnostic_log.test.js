"use strict";
// Row times are shown in local time; pin the zone so the expected clock texts hold everywhere.
process.env.TZ = "UTC";

const test = require("node:test");
const assert = require("node:assert/strict");
const D = require("../../web/diagnostic-log.js");

const WALL = Date.UTC(2024, 0, 2, 3, 4, 5, 67); // 03:04:05.067

function row(overrides) {
  return Object.assign({
    id: "gateway-x-1", wall: WALL, source: "gateway", category: "transport",
    event: "dc-open", level: "info", title: "DC open", detail: {},
  }, overrides);
}

function clockStore(start = WALL, options = {}) {
  let time = start;
  const store = D.createStore(Object.assign({ now: () => time }, options));
  return { store, advance: (ms) => { time += ms; }, set: (ms) => { time = ms; } };
}

// ---------------------------------------------------------------------------------------------
// Store

test("rows that break the row rules are refused and change nothing", () => {
  const cases = [
    ["category outside the five", { category: "clipboard" }],
    ["capital letter in the event", { event: "dc-Open" }],
    ["camel-case event", { event: "dcOpen" }],
    ["event starting with a digit", { event: "1-open" }],
    ["event of 52 characters", { event: "a" + "b".repeat(51) }],
    ["event with an underscore", { event: "dc_open" }],
    ["NaN wall", { wall: NaN }],
    ["infinite wall", { wall: Infinity }],
    ["wall as text", { wall: String(WALL) }],
    ["id of 101 characters", { id: "x".repeat(101) }],
    ["numeric id", { id: 17 }],
    ["missing id", { id: undefined }],
  ];
  for (const [name, overrides] of cases) {
    const store = D.createStore();
    const before = store.view().revision;
    assert.equal(store.importRow(row(overrides)), null, name);
    const view = store.view();
    assert.equal(view.total, 0, name);
    assert.equal(view.revision, before, name);
  }
  const store = D.createStore();
  for (const value of [null, undefined, "row", 5]) assert.equal(store.importRow(value), null);
  assert.equal(store.add("clipboard", "paste", "info", "x"), null);
  assert.equal(store.add("media", "Media-stall", "info", "x"), null);
  const stopped = D.createStore({ now: () => NaN });
  assert.equal(stopped.add("media", "media-stall", "warn", "x"), null);
});

test("boundary rows are taken", () => {
  const cases = [
    { id: "x".repeat(100) },
    { event: "a" + "b".repeat(50) },
    { event: "a" },
    { event: "media-2nd-try" },
    { wall: 0 },
    { wall: -5 },
  ];
  for (const overrides of cases) {
    const store = D.createStore();
    assert.ok(store.importRow(row(overrides)), JSON.stringify(overrides));
  }
});

test("rows are normalised: level, title, source", () => {
  const cases = [
    [{ level: "fatal" }, { level: "info" }],
    [{ level: "error" }, { level: "error" }],
    [{ level: undefined }, { level: "info" }],
    [{ title: "" }, { title: "dc-open" }],
    [{ title: 42 }, { title: "dc-open" }],
    [{ title: "界".repeat(200) }, { title: "界".repeat(160) }],
    [{ title: "😀".repeat(161) }, { title: "😀".repeat(160) }],
    [{ source: "gateway" }, { source: "gateway" }],
    [{ source: "relay" }, { source: "app" }],
    [{ source: undefined }, { source: "app" }],
  ];
  for (const [overrides, expected] of cases) {
    const taken = D.createStore().importRow(row(overrides));
    for (const [key, value] of Object.entries(expected)) assert.equal(taken[key], value, key);
  }
});

test("add stamps the store's source, clock and a fresh id", () => {
  const { store, advance } = clockStore(1000, { source: "gateway" });
  const first = store.add("ws", "ws-open", "info", "open", { wsState: 1 });
  advance(25);
  const second = store.add("ws", "ws-close", "warn", "", { code: 1006 });
  assert.equal(first.source, "gateway");
  assert.equal(first.wall, 1000);
  assert.equal(second.wall, 1025);
  assert.equal(second.title, "ws-close");
  assert.notEqual(first.id, second.id);
  assert.ok(first.id.startsWith("gateway-") && first.id.length <= 100);
  assert.deepEqual(second.detail, { code: 1006 });
  const other = D.createStore({ now: () => 1000 });
  assert.notEqual(other.add("ws", "ws-open").id, first.id, "stores made at once use other ids");
  assert.equal(other.add("ws", "ws-open").source, "app");
});

test("the 401st row drops the oldest while the counters keep counting", () => {
  const { store, advance } = clockStore();
  const ids = [];
  for (let i = 0; i < 401; i++) {
    ids.push(store.add("media", "media-stall", "warn", "stall " + i).id);
    advance(1);
  }
  const snapshot = store.snapshot();
  assert.equal(snapshot.rows.length, D.MAX_ROWS);
  assert.equal(D.MAX_ROWS, 400);
  assert.equal(snapshot.rows[0].id, ids[1]);
  assert.equal(snapshot.rows[399].id, ids[400]);
  assert.equal(snapshot.counters.mediaStall, 401);
});

test("capacity is clamped between 10 and 400", () => {
  const cases = [[undefined, 400], [5, 10], [10, 10], [55.9, 55], [1000, 400], [NaN, 400], ["50", 400]];
  for (const [capacity, expected] of cases) {
    const store = D.createStore({ capacity });
    for (let i = 0; i < 450; i++) store.add("system", "health-sample", "info", "s");
    assert.equal(store.view().total, expected, String(capacity));
  }
});

test("each counted event raises its own counter, other events none", () => {
  const events = {
    "dc-close": "dcClose", "pc-disconnected": "pcDisconnected",
    "reconnect-attempt": "reconnectAttempts", "dc-open": "dcOpen",
    "media-generation-reset": "videoReset", "host-encoder-instance": "encoderChanges",
    "media-stall": "mediaStall", "media-seek": "seek", "control-stopped": "controlStop",
  };
  const zero = Object.fromEntries(Object.values(events).map((name) => [name, 0]));
  assert.deepEqual(D.createStore().view().counters, zero);
  for (const [event, name] of Object.entries(events)) {
    const store = D.createStore();
    store.add("transport", event, "info", "x");
    store.add("media", event, "info", "x");
    assert.deepEqual(store.view().counters, Object.assign({}, zero, { [name]: 2 }), event);
  }
  const store = D.createStore();
  for (const event of ["constructor", "health-sample", "media-render-resumed", "ws-open"]) {
    assert.ok(store.add("system", event, "info", "x"), event);
  }
  assert.deepEqual(store.view().counters, zero);
});

test("cleanDetail keeps only whitelisted scalars", () => {
  const cases = [
    ["line break", { reason: "a\nb" }, {}],
    ["81 characters", { reason: "a".repeat(81) }, {}],
    ["80 characters", { reason: "a".repeat(80) }, { reason: "a".repeat(80) }],
    ["allowed punctuation", { path: "relay:tcp/443 _x.y-z" }, { path: "relay:tcp/443 _x.y-z" }],
    ["empty text", { reason: "" }, { reason: "" }],
    ["other characters", { reason: "a=b" }, {}],
    ["non-ASCII text", { reason: "断线" }, {}],
    ["boolean", { paused: false, hidden: true }, { paused: false, hidden: true }],
    ["null", { session: null }, { session: null }],
    ["numbers", { rttMs: 12.5, code: -1, attempt: 0 }, { rttMs: 12.5, code: -1, attempt: 0 }],
    ["not whitelisted", { password: "x", sdp: "v=0", cookie: "a" }, {}],
    ["prototype names", { constructor: 1, __proto__: { rttMs: 1 }, toString: 2 }, {}],
    ["non-finite number", { rttMs: NaN, elapsedMs: Infinity, decodeMs: -Infinity }, {}],
    ["nested values", { path: ["p2p"], reason: { text: "x" }, code: () => 1 }, {}],
    ["undefined", { reason: undefined }, {}],
  ];
  for (const [name, detail, expected] of cases) assert.deepEqual(D.cleanDetail(detail), expected, name);
  for (const value of [null, undefined, "rttMs", 5, ["rttMs"]]) assert.deepEqual(D.cleanDetail(value), {});
  const store = D.createStore();
  const taken = store.add("transport", "dc-close", "error", "x", { reason: "a\nb", rttMs: 3, pin: 1 });
  assert.deepEqual(taken.detail, { rttMs: 3 });
});

test("an imported row is taken once, even after the rows were cleared", () => {
  const store = D.createStore();
  const seen = [];
  store.subscribe((value) => seen.push(value));
  assert.ok(store.importRow(row()));
  assert.equal(store.importRow(row({ title: "again" })), null);
  assert.equal(store.view().total, 1);
  assert.equal(store.view().counters.dcOpen, 1);
  store.clear();
  assert.equal(store.importRow(row()), null);
  assert.equal(seen.length, 2, "one row and one clear");
});

test("remembered ids are bounded, the oldest forgotten first", () => {
  const store = D.createStore({ capacity: 10 });
  for (let i = 0; i < 2049; i++) assert.ok(store.importRow(row({ id: "g-" + i, wall: i })));
  assert.equal(store.importRow(row({ id: "g-2048", wall: 5 })), null);
  assert.equal(store.importRow(row({ id: "g-1", wall: 5 })), null);
  assert.ok(store.importRow(row({ id: "g-0", wall: 5 })), "the oldest id was forgotten");
});

test("syncTransportCounters only raises the transport counters, and only to safe integers", () => {
  const cases = [
    ["raise all four", { dcClose: 3, pcDisconnected: 2, reconnectAttempts: 7, dcOpen: 4 },
      { dcClose: 3, pcDisconnected: 2, reconnectAttempts: 7, dcOpen: 4 }],
    ["lower is ignored", { dcClose: 0, dcOpen: 1 }, { dcClose: 1, dcOpen: 1 }],
    ["fraction", { dcClose: 2.5 }, { dcClose: 1 }],
    ["text", { dcClose: "9" }, { dcClose: 1 }],
    ["unsafe integer", { dcClose: 2 ** 53 }, { dcClose: 1 }],
    ["largest safe integer", { dcClose: Number.MAX_SAFE_INTEGER }, { dcClose: Number.MAX_SAFE_INTEGER }],
    ["negative", { pcDisconnected: -4 }, { pcDisconnected: 0 }],
    ["other counters untouched", { mediaStall: 9, seek: 9, videoReset: 9 }, { mediaStall: 0, seek: 0 }],
  ];
  for (const [name, values, expected] of cases) {
    const store = D.createStore();
    store.add("transport", "dc-close", "error", "x");
    store.add("transport", "dc-open", "info", "x");
    store.syncTransportCounters(values);
    const counters = store.view().counters;
    for (const [key, value] of Object.entries(expected)) assert.equal(counters[key], value, name + " " + key);
  }
  const store = D.createStore();
  const seen = [];
  store.subscribe((value) => seen.push(value));
  const before = store.view().revision;
  assert.equal(store.syncTransportCounters({ dcOpen: 2 }), true);
  assert.ok(store.view().revision > before);
  assert.deepEqual(seen, [null]);
  assert.equal(store.syncTransportCounters(null), false);
  assert.equal(store.view().total, 0, "a sync adds no row");
});

test("view: limits, predicate, wall-time order and copies", () => {
  const { store, advance } = clockStore();
  for (let i = 0; i < 200; i++) {
    store.add(i % 2 ? "media" : "system", i % 2 ? "media-waiting" : "health-sample", "info", "r" + i);
    advance(10);
  }
  const limits = [[undefined, 60], [0, 1], [-5, 1], [1, 1], [2.7, 2], [119, 119], [500, 120], [NaN, 60]];
  for (const [limit, expected] of limits) {
    const rows = store.view(limit).rows;
    assert.equal(rows.length, expected, String(limit));
    assert.equal(rows[rows.length - 1].title, "r199", "newest row last for " + limit);
  }
  const media = store.view(5, (r) => r.category === "media").rows;
  assert.deepEqual(media.map((r) => r.title), ["r191", "r193", "r195", "r197", "r199"]);

  // Imported history is older than the local rows: it is shown by wall time, not by arrival.
  store.importRow(row({ id: "old", wall: WALL - 1, category: "media", event: "media-seek" }));
  const ordered = store.view(3).rows;
  assert.deepEqual(ordered.map((r) => r.title), ["r197", "r198", "r199"]);
  assert.equal(store.view(120, (r) => r.id === "old").rows.length, 1);
  const all = store.snapshot().rows;
  assert.equal(all[0].id, "old");

  const view = store.view(1);
  view.rows[0].title = "changed";
  view.rows[0].detail.rttMs = 1;
  view.counters.seek = 99;
  assert.equal(store.view(1).rows[0].title, "r199");
  assert.deepEqual(store.view(1).rows[0].detail, {});
  assert.equal(store.view().counters.seek, 1);
  assert.equal(view.total, 201);
});

test("view names the newest transport and playback rows whatever the predicate", () => {
  const { store, advance } = clockStore();
  assert.equal(store.view().latestTransport, null);
  assert.equal(store.view().latestPlayback, null);
  const steps = [
    ["transport", "dc-open", "t1"],
    ["media", "media-stall", "p1"],
    ["transport", "legacy-dc-state", "not transport-counted"],
    ["transport", "pc-disconnected", "t2"],
    ["control", "control-stopped", "p2"],
    ["media", "media-render-resumed", "p3"],
    ["media", "media-waiting", "not playback-listed"],
  ];
  for (const [category, event, title] of steps) {
    store.add(category, event, "info", title);
    advance(5);
  }
  const view = store.view(1, () => false);
  assert.equal(view.rows.length, 0);
  assert.equal(view.latestTransport.title, "t2");
  assert.equal(view.latestPlayback.title, "p3");
  store.importRow(row({ id: "late", wall: WALL + 1000, event: "reconnect-attempt", title: "t3" }));
  store.importRow(row({ id: "early", wall: 0, event: "dc-close", title: "old close" }));
  assert.equal(store.view().latestTransport.title, "t3");
});

test("snapshot shape and the build label rule", () => {
  const builds = [
    [undefined, "unknown"],
    ["orvo-webcodecs-control-v0.1.4", "unknown"],
    ["gateway-2024-01", "gateway-2024-01"],
    ["a".repeat(80), "a".repeat(80)],
    ["a".repeat(81), "unknown"],
    ["", "unknown"],
    ["build 7", "unknown"],
    [42, "unknown"],
  ];
  for (const [build, expected] of builds) {
    assert.equal(D.createStore({ build }).snapshot().clientBuild, expected, String(build));
  }
  const { store } = clockStore(WALL + 50, { build: "b1" });
  store.add("control", "control-stopped", "error", "stop", { reason: "user-stop" });
  store.importRow(row({ id: "first", wall: WALL }));
  const snapshot = store.snapshot();
  assert.deepEqual(Object.keys(snapshot), ["version", "clientBuild", "scope", "counters", "rows"]);
  assert.equal(snapshot.version, 1);
  assert.equal(snapshot.scope, "current page; bounded logs; no SDP/cookie/input payload");
  assert.equal(snapshot.counters.controlStop, 1);
  assert.equal(snapshot.counters.dcOpen, 1);
  assert.deepEqual(snapshot.rows.map((r) => r.id.startsWith("app-") ? "own" : r.id), ["first", "own"]);
  assert.deepEqual(Object.keys(snapshot.rows[1]),
    ["id", "wall", "source", "category", "event", "level", "title", "detail"]);
  assert.deepEqual(JSON.parse(JSON.stringify(snapshot)), snapshot);
});

test("clear removes the rows and keeps the counters", () => {
  const store = D.createStore();
  store.add("transport", "dc-close", "error", "x");
  store.add("media", "media-seek", "info", "x");
  const before = store.view();
  store.clear();
  const after = store.view();
  assert.equal(after.total, 0);
  assert.deepEqual(after.counters, before.counters);
  assert.ok(after.revision > before.revision);
  assert.equal(after.latestTransport, null);
  assert.ok(store.add("media", "media-seek", "info", "x"));
  assert.equal(store.view().counters.seek, 2);
});

test("listeners get each new row, null after a clear or sync, and nothing once unsubscribed", () => {
  const store = D.createStore();
  const seen = [];
  const broken = () => { throw new Error("listener fault"); };
  store.subscribe(broken);
  const stop = store.subscribe((value) => seen.push(value));
  const added = store.add("ws", "ws-open", "info", "open", { wsState: 1 });
  assert.ok(added, "a throwing listener does not lose the row");
  const imported = store.importRow(row());
  store.importRow(row());
  store.add("clipboard", "paste", "info", "refused");
  store.clear();
  store.syncTransportCounters({ dcOpen: 5 });
  assert.deepEqual(seen, [added, imported, null, null]);
  assert.equal(seen[0].title, "open");
  assert.deepEqual(seen[0].detail, { wsState: 1 });
  stop();
  stop();
  store.add("ws", "ws-close", "warn", "close");
  assert.equal(seen.length, 4);
  assert.equal(typeof store.subscribe("not a function"), "function");
});

// ---------------------------------------------------------------------------------------------
// Drawer, on a fake document just big enough for it

class FakeClassList {
  constructor() { this.names = new Set(); }
  add(...names) { names.forEach((n) => this.names.add(n)); }
  remove(...names) { names.forEach((n) => this.names.delete(n)); }
  contains(name) { return this.names.has(name); }
  toggle(name, force) {
    const on = force === undefined ? !this.names.has(name) : force;
    if (on) this.names.add(name); else this.names.delete(name);
    return on;
  }
}

class FakeElement {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parentNode = null;
    this.attributes = {};
    this.listeners = {};
    this.classList = new FakeClassList();
    this.textContent = "";
    this.hidden = false;
    this.open = false;
    this.value = "";
    this.scrollTop = 0;
    this.scrollHeight = 0;
    this.clicks = 0;
  }
  setAttribute(name, value) { this.attributes[name] = String(value); }
  getAttribute(name) { return name in this.attributes ? this.attributes[name] : null; }
  addEventListener(type, listener) { (this.listeners[type] ||= []).push(listener); }
  dispatch(type) { (this.listeners[type] || []).forEach((listener) => listener({ type, target: this })); }
  click() { this.clicks++; this.dispatch("click"); }
  appendChild(child) { return this.insertBefore(child, null); }
  insertBefore(child, reference) {
    if (child.parentNode) child.parentNode.removeChild(child);
    const index = reference ? this.children.indexOf(reference) : this.children.length;
    if (index < 0) throw new Error("reference is not a child");
    this.children.splice(index, 0, child);
    child.parentNode = this;
    this.scrollHeight = this.children.length * 20;
    return child;
  }
  removeChild(child) {
    const index = this.children.indexOf(child);
    if (index < 0) throw new Error("not a child");
    this.children.splice(index, 1);
    child.parentNode = null;
    return child;
  }
}

function fakeDocument() {
  const created = [];
  const doc = {
    body: new FakeElement("body"),
    createElement(tag) { const node = new FakeElement(tag); created.push(node); return node; },
    created,
  };
  return doc;
}

function walk(node, match, found = []) {
  if (match(node)) found.push(node);
  node.children.forEach((child) => walk(child, match, found));
  return found;
}
const byId = (root, id) => walk(root, (n) => n.getAttribute("id") === id)[0];
const byClass = (root, name) => walk(root, (n) => n.classList.contains(name));
const byText = (root, text) => walk(root, (n) => n.tagName === "BUTTON" && n.textContent === text)[0];

function setup(t, options = {}) {
  t.mock.timers.enable({ apis: ["setTimeout", "Date"], now: WALL });
  const doc = fakeDocument();
  const deskView = new FakeElement("main");
  const button = new FakeElement("button");
  button.textContent = "诊断";
  let context = options.context || {};
  const { store, advance } = clockStore();
  const drawer = D.mount(store, Object.assign({
    document: doc, button, container: deskView, label: "诊断",
    context: () => (typeof context === "function" ? context() : context),
  }, options.mount));
  const rowsList = () => byId(drawer.panel, "orvoLogRows");
  return {
    doc, deskView, button, store, advance, drawer, rowsList,
    titles: () => rowsList().children.map((n) => n.children[0].textContent.replace(/^.*\] /, "")),
    tick: (ms = 600) => t.mock.timers.tick(ms),
    setContext: (value) => { context = value; },
  };
}

test("mount needs a document and a button", () => {
  const store = D.createStore();
  const doc = fakeDocument();
  const cases = [
    [{ document: doc }, null],
    [{ document: doc, button: null }, null],
    [{ button: new FakeElement("button") }, null],
  ];
  for (const [options, expected] of cases) assert.equal(D.mount(store, options), expected);
  assert.equal(D.mount(store), null);
  assert.equal(doc.created.length, 0, "nothing is built when mounting is refused");
  const drawer = D.mount(store, { document: doc, button: new FakeElement("button") });
  assert.equal(drawer.panel.parentNode, doc.body, "the container defaults to the body");
});

test("the drawer's structure: head, filter options, buttons and lines", (t) => {
  const { drawer, deskView, button } = setup(t);
  const panel = drawer.panel;
  assert.equal(panel.tagName, "SECTION");
  assert.equal(panel.parentNode, deskView);
  assert.ok(panel.classList.contains("orvo-log-panel"));
  assert.equal(panel.hidden, true);
  assert.equal(panel.getAttribute("aria-label"), "连接与播放器诊断日志");
  assert.equal(button.getAttribute("aria-expanded"), "false");
  assert.equal(button.classList.contains("orvo-log-float"), false);

  const head = panel.children[0];
  assert.equal(drawer.head, head);
  assert.ok(head.classList.contains("orvo-log-head"));
  assert.equal(head.children[0].textContent, "连接 / fMP4 / 控制 时间线");
  const select = head.children.find((n) => n.tagName === "SELECT");
  assert.equal(select.getAttribute("aria-label"), "日志类别");
  assert.equal(select.value, "important");
  assert.deepEqual(select.children.map((o) => [o.getAttribute("value"), o.textContent]), [
    ["important", "关键事件"], ["all", "全部（含5秒快照）"], ["transport", "DC / ICE"],
    ["media", "fMP4 播放"], ["control", "控制"], ["ws", "WebSocket"],
  ]);
  const buttons = head.children.filter((n) => n.tagName === "BUTTON");
  assert.deepEqual(buttons.map((b) => b.textContent), ["暂停滚动", "导出 JSON", "清空可见日志", "收起"]);
  assert.ok(buttons.every((b) => b.getAttribute("type") === "button"));

  assert.deepEqual(panel.children.slice(1).map((n) => [n.getAttribute("id"), [...n.classList.names]]), [
    ["orvoLogSummary", ["orvo-log-summary"]],
    ["orvoLogAlert", ["orvo-log-alert"]],
    ["orvoLogRecent", ["orvo-log-summary"]],
    ["orvoLogRows", ["orvo-log-rows"]],
  ]);
  assert.equal(byId(panel, "orvoLogRows").getAttribute("tabindex"), "0");
  assert.deepEqual(drawer.metrics(), { open: false, paused: false, renderMs: 0, rowsRendered: 0 });
});

test("floating mode marks the button", () => {
  const button = new FakeElement("button");
  D.mount(D.createStore(), { document: fakeDocument(), button, floating: true });
  assert.ok(button.classList.contains("orvo-log-float"));
});

test("the toggle opens and renders the rows in wall-time order; collapse hides", (t) => {
  const s = setup(t);
  s.store.add("transport", "dc-close", "error", "DC closed", { reason: "ice-failed", rttMs: 12.6 });
  s.advance(1000);
  s.store.add("system", "health-sample", "info", "5秒状态快照（不等于断线）");
  s.store.importRow(row({ id: "older", wall: WALL - 60000, title: "gateway open" }));
  assert.equal(s.rowsList().children.length, 0, "nothing is drawn while closed");

  s.button.click();
  assert.equal(s.drawer.panel.hidden, false);
  assert.equal(s.button.getAttribute("aria-expanded"), "true");
  assert.deepEqual(s.titles(), ["gateway open", "DC closed"], "health samples are not important");
  const node = s.rowsList().children[1];
  assert.ok(node.classList.contains("orvo-log-row"));
  assert.equal(node.getAttribute("data-level"), "error");
  assert.equal(node.getAttribute("data-event"), "dc-close");
  assert.equal(node.children[0].textContent, "03:04:05.067 [TRANSPORT · dc-close] DC closed");
  assert.equal(node.children[1].textContent, "原因=ice-failed · RTT=13ms");
  assert.ok(s.rowsList().scrollTop > 0, "the list scrolled to its end");
  assert.equal(s.drawer.metrics().open, true);
  assert.equal(s.drawer.metrics().rowsRendered, 2);

  const first = s.rowsList().children[0];
  s.store.importRow(row({ id: "oldest", wall: WALL - 120000, title: "late history" }));
  s.tick();
  assert.deepEqual(s.titles(), ["late history", "gateway open", "DC closed"]);
  assert.equal(s.rowsList().children[1], first, "a shown row keeps its node");

  const select = s.drawer.head.children.find((n) => n.tagName === "SELECT");
  // "system" is a category but no filter: an unknown value falls back to the important rows.
  const filters = [["all", 4], ["media", 0], ["transport", 3], ["ws", 0], ["system", 3], ["bogus", 3]];
  for (const [value, count] of filters) {
    select.value = value;
    select.dispatch("change");
    assert.equal(s.rowsList().children.length, count, value);
  }

  byText(s.drawer.head, "收起").click();
  assert.equal(s.drawer.panel.hidden, true);
  assert.equal(s.button.getAttribute("aria-expanded"), "false");
  s.button.click();
  s.button.click();
  assert.equal(s.drawer.panel.hidden, true, "the toolbar button toggles");
});

test("the detail line lists the present facts with their labels", (t) => {
  const cases = [
    [{ attempt: 3, session: 2, icePolicy: "relay", localCandidateRelay: 1, remoteCandidateRelay: 0,
      remoteCandidateCount: 4 }, "尝试#3 · DC代次#2 · ICE=relay · 本端relay=1 · 远端relay=0 · 远端候选=4"],
    [{ pcState: "failed", dcState: "closed", reason: "timeout", hostResetReason: "encoder-start" },
      "PC=failed · DC=closed · 原因=timeout · 主机reset=encoder-start"],
    [{ hostQueuePackets: 7, hostQueuePacketLimit: 8, hostQueueOldestMs: 120.4, hostDroppedPackets: 3,
      hostResyncWaitMs: 33.5 }, "清理前队列=7/8包 · 最老包=120ms · 丢旧包=3 · 等关键帧=34ms"],
    [{ hostQueuePackets: 7 }, "清理前队列=7/—包"],
    [{ renderIdleMs: 1499.6, bufferAheadMs: 80, bufferedAmount: 5120, rttMs: 9.4, elapsedMs: 2000 },
      "无渲染=1500ms · 播放缓冲=80ms · DC积压=5KiB · RTT=9ms · 恢复耗时=2000ms"],
    [{ hidden: true, session: null, reason: "" }, null],
    [{}, null],
  ];
  const s = setup(t);
  s.button.click();
  const select = s.drawer.head.children.find((n) => n.tagName === "SELECT");
  select.value = "all";
  select.dispatch("change");
  for (const [detail, expected] of cases) {
    s.store.add("media", "media-stall", "warn", "x", detail);
    s.tick();
    const node = s.rowsList().children.at(-1);
    const facts = byClass(node, "orvo-log-facts")[0];
    assert.equal(facts ? facts.textContent : null, expected, JSON.stringify(detail));
  }
});

test("the full detail is formatted only when its details element is first opened", (t) => {
  const s = setup(t);
  s.store.add("media", "media-stall", "warn", "stall", { bufferAheadMs: 0, paused: false });
  s.button.click();
  const more = s.rowsList().children[0].children.find((n) => n.tagName === "DETAILS");
  assert.equal(more.children[0].tagName, "SUMMARY");
  assert.equal(more.children[0].textContent, "展开完整状态快照");
  const body = more.children[1];
  assert.equal(body.textContent, "");
  more.dispatch("toggle");
  assert.equal(body.textContent, "", "a closing toggle formats nothing");
  more.open = true;
  more.dispatch("toggle");
  assert.equal(body.textContent, JSON.stringify({ bufferAheadMs: 0, paused: false }, null, 2));
});

test("summary, alert and recent lines", (t) => {
  const s = setup(t, { context: { pcState: "connected", dcState: "open", path: "p2p",
    renderIdleMs: 16.4, bufferAheadMs: 80.5 } });
  s.button.click();
  const text = (id) => byId(s.drawer.panel, id).textContent;
  assert.equal(text("orvoLogSummary"),
    "DC 关闭 0 · PC disconnected 0 · 重建尝试 0 · DC 打开 0 · 视频初始化/重同步 0 · 播放停顿 0 · " +
    "seek 0 · 停控 0（界面最近60条；导出完整400条；清空行不清计数）");
  assert.equal(text("orvoLogAlert"), "当前 PC=connected / DC=open / p2p；最后渲染间隔 16ms，缓冲 81ms。" +
    "DC 仍连接；如画面停顿，检查 MEDIA / CONTROL 事件，不要等同于断线。");
  assert.equal(text("orvoLogRecent"), "最近传输：— ｜ 最近播放/停控：—");

  const events = ["dc-close", "dc-close", "pc-disconnected", "reconnect-attempt", "dc-open",
    "media-generation-reset", "media-stall", "media-seek", "control-stopped", "host-encoder-instance"];
  events.forEach((event, i) => s.store.importRow(row({ id: "e" + i, wall: WALL + i * 1000, event, title: event })));
  s.setContext({ pcState: "connected", dcState: "closing", renderIdleMs: NaN });
  s.tick();
  assert.equal(text("orvoLogSummary"),
    "DC 关闭 2 · PC disconnected 1 · 重建尝试 1 · DC 打开 1 · 视频初始化/重同步 1 · 播放停顿 1 · " +
    "seek 1 · 停控 1（界面最近60条；导出完整400条；清空行不清计数）");
  assert.equal(text("orvoLogAlert"), "当前 PC=connected / DC=closing / unknown；最后渲染间隔 —，缓冲 —。" +
    "传输未确认正常；检查红色 DC/ICE 事件与恢复时间。");
  assert.equal(text("orvoLogRecent"), "最近传输：03:04:09 dc-open ｜ 最近播放/停控：03:04:14 host-encoder-instance");

  s.setContext(() => { throw new Error("context fault"); });
  s.drawer.refresh();
  s.tick();
  assert.match(text("orvoLogAlert"), /^当前 PC=— \/ DC=— \/ unknown；/);
});

test("with the drawer paused the summary still updates but no row is added or removed", (t) => {
  const s = setup(t);
  for (let i = 0; i < 60; i++) {
    s.store.add("media", "media-waiting", "info", "r" + i);
    s.advance(10);
  }
  s.button.click();
  const pause = byText(s.drawer.head, "暂停滚动");
  pause.click();
  assert.equal(pause.textContent, "继续滚动");
  assert.equal(pause.getAttribute("aria-pressed"), "true");
  assert.equal(s.drawer.metrics().paused, true);
  const shown = s.rowsList().children.slice();

  s.store.add("transport", "dc-close", "error", "late close");
  s.tick();
  assert.match(byId(s.drawer.panel, "orvoLogSummary").textContent, /^DC 关闭 1 · /);
  assert.match(byId(s.drawer.panel, "orvoLogRecent").textContent, /late close/);
  assert.deepEqual(s.rowsList().children, shown, "the same nodes, in the same order");

  pause.click();
  assert.equal(pause.textContent, "暂停滚动");
  assert.equal(pause.getAttribute("aria-pressed"), "false");
  const rows = s.rowsList().children;
  assert.equal(rows.length, 60);
  assert.equal(s.titles()[0], "r1", "the oldest row left the drawer");
  assert.equal(s.titles()[59], "late close");
  assert.equal(rows[0], shown[1], "rows still shown keep their nodes");
});

test("clearing empties the list and keeps the counters", (t) => {
  const s = setup(t);
  s.store.add("transport", "dc-close", "error", "close");
  s.button.click();
  byText(s.drawer.head, "清空可见日志").click();
  assert.equal(s.rowsList().children.length, 0);
  assert.equal(s.store.view().total, 0);
  assert.match(byId(s.drawer.panel, "orvoLogSummary").textContent, /^DC 关闭 1 · /);
});

test("an error row marks the toolbar button until reload", (t) => {
  const cases = [
    [["info", "warn"], false],
    [["error"], true],
    [["error", "info"], true],
  ];
  for (const [levels, marked] of cases) {
    const s = setup(t);
    levels.forEach((level) => s.store.add("control", "control-stopped", level, "stop"));
    assert.equal(s.button.classList.contains("orvo-log-attention"), marked, levels.join());
    assert.equal(s.button.textContent, marked ? "诊断 · 有异常" : "诊断", levels.join());
    t.mock.timers.reset();
  }
  const button = new FakeElement("button");
  const store = D.createStore();
  D.mount(store, { document: fakeDocument(), button });
  store.importRow(row({ level: "error" }));
  assert.equal(button.textContent, "诊断日志 · 有异常", "the default label, for an imported row too");
});

test("export downloads the snapshot through a blob URL revoked later", (t) => {
  const s = setup(t);
  const blobs = [];
  const revoked = [];
  s.doc.defaultView = {
    Blob: class { constructor(parts, options) { this.text = parts.join(""); this.type = options.type; } },
    URL: {
      createObjectURL: (blob) => { blobs.push(blob); return "blob:fake/1"; },
      revokeObjectURL: (url) => revoked.push(url),
    },
  };
  s.store.add("media", "media-seek", "info", "seek");
  byText(s.drawer.head, "导出 JSON").click();
  const link = s.doc.created.find((n) => n.tagName === "A");
  assert.equal(link.getAttribute("download"), `orvo-diagnostics-${WALL}.json`);
  assert.equal(link.getAttribute("href"), "blob:fake/1");
  assert.equal(link.clicks, 1);
  assert.equal(link.parentNode, null, "the link is removed again");
  const exported = JSON.parse(blobs[0].text);
  assert.equal(blobs[0].text, JSON.stringify(s.store.snapshot(), null, 2));
  assert.equal(exported.version, 1);
  assert.equal(exported.rows.length, 1);
  assert.deepEqual(revoked, [], "the URL outlives the click");
  s.tick(1000);
  assert.deepEqual(revoked, ["blob:fake/1"]);
});
