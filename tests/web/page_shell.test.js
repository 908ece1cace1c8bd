"use strict";
// The viewer page is served under "script-src 'self'; style-src 'self'" and its ids are what the
// scripts and style sheets hold on to, so a stray inline handler or a renamed id breaks the page
// without any error at build time. These checks read the files as text.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const WEB = path.join(__dirname, "..", "..", "web");
const html = fs.readFileSync(path.join(WEB, "index.html"), "utf8");
const css = fs.readFileSync(path.join(WEB, "style.css"), "utf8");

// ---- a tiny markup reader: start tags with their attributes, in document order ----

const markup = html.replace(/<!--[\s\S]*?-->/g, "");
const ATTR = /([^\s=/"'>]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))?/g;

function parseAttrs(text) {
  const attrs = new Map();
  for (const m of (text || "").matchAll(ATTR)) {
    const name = m[1].toLowerCase();
    if (attrs.has(name)) throw new Error(`attribute ${name} given twice in <${text}>`);
    attrs.set(name, m[2] ?? m[3] ?? m[4] ?? "");
  }
  return attrs;
}

const tags = [...markup.matchAll(/<([a-zA-Z][\w-]*)(\s[^>]*)?>/g)].map((m) => ({
  name: m[1].toLowerCase(),
  attrs: parseAttrs((m[2] || "").replace(/\/\s*$/, "")),
  start: m.index,
  end: m.index + m[0].length,
}));

function byId(id) {
  const found = tags.filter((t) => t.attrs.get("id") === id);
  assert.equal(found.length, 1, `id ${id} must occur exactly once, found ${found.length}`);
  return found[0];
}

// Text of a leaf-like element: everything up to its closing tag, inner tags removed.
function textOf(id) {
  const tag = byId(id);
  const close = markup.indexOf(`</${tag.name}>`, tag.end);
  assert.ok(close >= 0, `element ${id} is not closed`);
  return markup.slice(tag.end, close).replace(/<[^>]*>/g, "").trim();
}

function classesOf(id) {
  return (byId(id).attrs.get("class") || "").split(/\s+/).filter(Boolean);
}

// ---- page structure: id, element ----

const PAGE_IDS = [
  ["loginView", "main"], ["loginTitle", "h1"], ["loginLead", "p"], ["loginForm", "form"],
  ["passwordLabel", "label"], ["password", "input"], ["showPassword", "button"],
  ["loginButton", "button"], ["loginError", "output"], ["loginHint", "p"],
  ["deskView", "main"], ["stateDot", "span"], ["stateText", "span"],
  ["mediaSelect", "select"], ["rendererSelect", "select"], ["latencySelect", "select"],
  ["prefetchSelect", "select"], ["controlButton", "button"], ["pasteButton", "button"],
  ["clipboardButton", "button"], ["diagnosticButton", "button"], ["fullscreenButton", "button"],
  ["logoutButton", "button"], ["screenStage", "section"], ["emptyState", null],
  ["emptyTitle", "strong"], ["emptyDetail", "span"], ["screen", "img"], ["videoScreen", "video"],
  ["canvasScreen", "canvas"], ["heldVideoFrame", "canvas"], ["connectionInfoToggle", "button"],
  ["connectionInfo", "footer"], ["fpsInfo", "span"], ["frameInfo", "span"],
  ["latencyInfo", "span"], ["bufferInfo", "span"], ["transportInfo", "span"],
  ["trafficInfo", "span"], ["buildInfo", "span"], ["mediaNotice", "span"],
  ["permissionInfo", "span"], ["textDialog", "dialog"], ["textForm", "form"],
  ["textDialogTitle", null], ["textDialogLead", null], ["textInput", "textarea"],
  ["textError", null], ["cancelText", "button"], ["sendTextClipboard", "button"],
  ["sendText", "button"], ["clipboardDialog", "dialog"], ["clipboardDialogTitle", null],
  ["clipboardDialogLead", null], ["clipboardText", "textarea"], ["clipboardImage", "img"],
  ["clipboardError", null], ["clipboardDownload", "button"], ["clipboardRetry", "button"],
  ["clipboardClose", "button"], ["appToast", "div"],
];

test("markup stays inside the content security policy", () => {
  for (const m of markup.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    const attrs = parseAttrs(m[1]);
    assert.ok(attrs.get("src"), `inline script: ${m[0].slice(0, 60)}`);
    assert.equal(m[2].trim(), "", `script with src must have no body: ${attrs.get("src")}`);
  }
  assert.equal((markup.match(/<script\b/gi) || []).length, 6);
  assert.doesNotMatch(markup, /<style\b/i, "no <style> element");
  for (const tag of tags) {
    for (const name of tag.attrs.keys()) {
      assert.doesNotMatch(name, /^on/, `event handler attribute ${name} on <${tag.name}>`);
      assert.notEqual(name, "style", `style attribute on <${tag.name}>`);
    }
    for (const [name, value] of tag.attrs) {
      assert.doesNotMatch(value, /^\s*javascript:/i, `${name} on <${tag.name}>`);
    }
  }
});

test("the root element is exactly the markup the server rewrites, once", () => {
  const root = '<html lang="zh-CN">';
  assert.equal(Buffer.byteLength(root), 19);
  assert.equal(html.split(root).length - 1, 1);
  assert.equal(tags.filter((t) => t.name === "html").length, 1);
  assert.ok(html.indexOf(root) < html.search(/<head\b/i));
});

test("head: charset, dark scheme, title, sheets and deferred scripts in order", () => {
  const metas = tags.filter((t) => t.name === "meta");
  assert.ok(metas.some((t) => (t.attrs.get("charset") || "").toLowerCase() === "utf-8"));
  assert.ok(metas.some((t) => t.attrs.get("name") === "viewport"));
  assert.ok(metas.some((t) => t.attrs.get("name") === "color-scheme" && t.attrs.get("content") === "dark"));
  assert.match(markup, /<title>Orvo<\/title>/);

  const sheets = tags.filter((t) => t.name === "link" && t.attrs.get("rel") === "stylesheet");
  assert.deepEqual(sheets.map((t) => t.attrs.get("href")), ["style.css", "diagnostic-log.css"]);

  const scripts = tags.filter((t) => t.name === "script");
  assert.deepEqual(scripts.map((t) => t.attrs.get("src")), [
    "media-metrics.js", "rtc-metrics.js", "diagnostic-log.js",
    "hevc-demux.js", "hevc-player.js", "app.js",
  ]);
  for (const s of scripts) {
    assert.ok(s.attrs.has("defer"), `${s.attrs.get("src")} must be deferred`);
    assert.ok(!s.attrs.has("async") && !s.attrs.has("type"), `${s.attrs.get("src")}: plain classic script`);
  }
  // Relative names keep the client working below a directory prefix.
  for (const t of tags) {
    for (const name of ["src", "href"]) {
      const value = t.attrs.get(name);
      if (value !== undefined) assert.doesNotMatch(value, /^(\/|[a-z]+:)/i, `${name}="${value}"`);
    }
  }
});

test("every id the scripts use is present once, on the expected element", () => {
  for (const [id, element] of PAGE_IDS) {
    const tag = byId(id);
    if (element) assert.equal(tag.name, element, `#${id}`);
  }
  const all = tags.map((t) => t.attrs.get("id")).filter(Boolean);
  assert.equal(new Set(all).size, all.length, "duplicate ids");
});

test("initial states and attributes the scripts rely on", () => {
  const cases = [
    ["password", "type", "password"], ["password", "autocomplete", "current-password"],
    ["password", "minlength", "6"], ["password", "maxlength", "256"],
    ["password", "required", ""], ["password", "autofocus", ""],
    ["showPassword", "type", "button"], ["loginButton", "type", "submit"],
    ["loginError", "aria-live", "polite"], ["mediaNotice", "role", "status"],
    ["appToast", "aria-live", "polite"], ["heldVideoFrame", "aria-hidden", "true"],
    ["screen", "draggable", "false"], ["screen", "tabindex", "0"],
    ["videoScreen", "tabindex", "0"], ["canvasScreen", "tabindex", "0"],
    ["videoScreen", "autoplay", ""], ["videoScreen", "muted", ""], ["videoScreen", "playsinline", ""],
    ["controlButton", "disabled", ""], ["pasteButton", "disabled", ""], ["clipboardButton", "disabled", ""],
    ["connectionInfoToggle", "hidden", ""], ["diagnosticButton", "title", "连接信息与诊断日志"],
    ["latencyInfo", "title", "媒体时间轴到渲染的估算，不是网络 RTT"],
    ["textForm", "method", "dialog"], ["textInput", "maxlength", "2000"], ["textInput", "rows", "7"],
    ["clipboardText", "readonly", ""], ["clipboardText", "hidden", ""],
    ["clipboardImage", "hidden", ""], ["clipboardDownload", "hidden", ""],
  ];
  for (const [id, name, value] of cases) {
    assert.equal(byId(id).attrs.get(name), value, `#${id} ${name}`);
  }
  assert.ok(!byId("screen").attrs.has("src"), "the JPEG surface starts without a picture");
  for (const id of ["loginButton", "showPassword", "cancelText", "sendText", "sendTextClipboard",
    "clipboardDownload", "clipboardRetry", "clipboardClose", "controlButton", "logoutButton"]) {
    assert.ok(byId(id).attrs.has("type"), `#${id} needs an explicit type`);
  }
  // The password must never ride a plain form submission (a GET before the scripts run).
  assert.ok(!byId("password").attrs.has("name"));

  assert.deepEqual(classesOf("deskView").sort(), ["desk", "hidden"]);
  assert.deepEqual(classesOf("loginView"), ["login-shell"]);
  assert.deepEqual(classesOf("appToast").sort(), ["hidden", "toast"]);
  assert.deepEqual(classesOf("stateDot"), ["dot"]);
  assert.ok(classesOf("connectionInfo").includes("statusbar"));
  assert.ok(classesOf("logoutButton").includes("danger"));

  for (const id of ["textDialog", "clipboardDialog"]) {
    const dialog = byId(id);
    const close = markup.indexOf("</dialog>", dialog.end);
    assert.ok(tags.some((t) => t.name === "form" && t.start > dialog.end && t.start < close &&
      t.attrs.get("method") === "dialog"), `#${id} holds a form of method dialog`);
  }
});

test("selectors: values, texts and defaults", () => {
  const options = (id) => {
    const select = byId(id);
    const close = markup.indexOf("</select>", select.end);
    return [...markup.slice(select.end, close).matchAll(/<option\b([^>]*)>([^<]*)<\/option>/g)]
      .map((m) => { const a = parseAttrs(m[1]); return [a.get("value"), m[2].trim(), a.has("selected")]; });
  };
  assert.deepEqual(options("mediaSelect"), [["auto", "自动 · HEVC 优先", true], ["jpeg", "JPEG 兼容", false]]);
  assert.deepEqual(options("rendererSelect"), [["auto", "WebCodecs 低延迟优先", true], ["mse", "MSE 兼容播放", false]]);
  assert.deepEqual(options("latencySelect"), [["low", "低延迟", true], ["stable", "稳定缓冲", false]]);
  assert.deepEqual(options("prefetchSelect"), [["3", "预取 3 帧", true], ["1", "单帧拉取（对照）", false]]);
  const labels = [["mediaSelect", "画面编码格式"], ["rendererSelect", "HEVC 播放器"],
    ["latencySelect", "播放缓冲"], ["prefetchSelect", "视频取包窗口"], ["screenStage", "远程桌面"]];
  for (const [id, label] of labels) assert.equal(byId(id).attrs.get("aria-label"), label, `#${id}`);
});

test("initial Chinese texts", () => {
  const cases = [
    ["loginTitle", "连接这台电脑"], ["passwordLabel", "访问密码"], ["showPassword", "显示"],
    ["loginButton", "连接"], ["stateText", "正在连接…"], ["controlButton", "开始控制"],
    ["logoutButton", "退出"], ["diagnosticButton", "诊断"], ["emptyTitle", "正在等待第一帧画面"],
    ["emptyDetail", "请确认服务端已授予“屏幕录制”权限"], ["sendText", "发送"], ["clipboardClose", "关闭"],
  ];
  for (const [id, text] of cases) assert.equal(textOf(id), text, `#${id}`);
});

test("status bar fields in order with their initial texts", () => {
  const bar = byId("connectionInfo");
  const close = markup.indexOf("</footer>", bar.end);
  const spans = tags.filter((t) => t.start > bar.end && t.start < close && t.name === "span");
  const expected = [
    ["fpsInfo", "实时渲染：— FPS"], ["frameInfo", "—"], ["latencyInfo", "延迟：校时中…"],
    ["bufferInfo", "缓冲：—"], ["transportInfo", "本地 WebSocket（非 DataChannel）"], ["trafficInfo", ""],
    ["buildInfo", "客户端 Orvo 本地基线 · 主机待确认"], ["mediaNotice", ""],
    ["permissionInfo", "屏幕：检查中 · 控制：检查中"],
  ];
  assert.deepEqual(spans.map((t) => t.attrs.get("id")), expected.map(([id]) => id));
  for (const [id, text] of expected) assert.equal(textOf(id), text, `#${id}`);
});

// ---- main style sheet ----

const sheet = css.replace(/\/\*[\s\S]*?\*\//g, "");

function rulesFor(selector) {
  const out = [];
  for (const m of sheet.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const selectors = m[1].split(",").map((s) => s.trim().replace(/\s+/g, " "));
    if (selectors.includes(selector)) out.push(m[2]);
  }
  return out;
}

test("style sheet: colour properties with their exact values", () => {
  const props = [
    ["--bg", "#0b1220"], ["--surface", "#121e30"], ["--surface-2", "#19283d"], ["--line", "#374b66"],
    ["--text", "#edf3fb"], ["--muted", "#bac8dc"], ["--blue", "#3264c9"], ["--blue-hover", "#3a71df"],
    ["--green", "#65dfb0"], ["--amber", "#ffd080"], ["--red", "#ff9f9f"],
  ];
  const root = rulesFor(":root").join(";");
  for (const [name, value] of props) {
    const found = [...root.matchAll(new RegExp(`(?:^|[;\\s])${name}\\s*:\\s*([^;]+)`, "g"))].map((m) => m[1].trim());
    assert.deepEqual(found, [value], name);
  }
  assert.match(root, /color-scheme\s*:\s*dark/);
});

test("style sheet: hiding wins over every other rule", () => {
  for (const selector of [".hidden", "[hidden]"]) {
    const body = rulesFor(selector).join(";");
    assert.match(body, /display\s*:\s*none\s*!important/, selector);
  }
});

test("style sheet: nothing the policy would block, and no selector for a missing id", () => {
  assert.doesNotMatch(sheet, /url\(\s*["']?\s*(data:|https?:|\/\/)/i);
  assert.doesNotMatch(sheet, /@import/i);
  assert.doesNotMatch(sheet, /expression\s*\(/i);
  const ids = new Set(tags.map((t) => t.attrs.get("id")).filter(Boolean));
  for (const m of sheet.matchAll(/([^{}]+)\{/g)) {
    if (m[1].trim().startsWith("@")) continue;
    for (const ref of m[1].matchAll(/#([A-Za-z][\w-]*)/g)) {
      assert.ok(ids.has(ref[1]), `style.css refers to #${ref[1]}, which the page does not have`);
    }
  }
});

test("style sheet: status bar and grid follow the info switch", () => {
  const twoRows = rulesFor('#deskView[data-info-hidden="true"]').join(";");
  assert.match(twoRows, /grid-template-rows\s*:/);
  const bar = rulesFor('#deskView[data-info-hidden="true"] .statusbar').join(";");
  assert.match(bar, /display\s*:\s*none/);
});
