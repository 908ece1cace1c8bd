// Viewer application: login, the one WebSocket to the host, stream selection, frame pulls,
// JPEG pictures, the HEVC pipeline (WebCodecs canvas or MediaSource), the empty state, the
// journal's context and the status bar.
(function () {
  "use strict";

  // ---- input rules ---------------------------------------------------------------------------
  // Pacing, quantising, wheel, text and key rules of remote input. They touch neither the page
  // nor the connection, so Node loads this file and gets them before anything of the page runs.
  // The host ends the session on a malformed input message (a coordinate outside 0..1, a wheel
  // amount above one notch, an unknown key, broken text), so every value is made valid here.

  const MOVE_STEPS = 2047;
  const MAX_INPUT_RATE = 20;
  const JPEG_INPUT_RATE = 20;
  const DEFAULT_VIDEO_FPS = 30;
  const WHEEL_NOTCH = 120;
  const WHEEL_BACKLOG = 960;
  const WHEEL_MODE_FACTORS = [1, 16, 120]; // pixel, line, page
  const TEXT_MAX_CHARACTERS = 2000;
  const TEXT_MAX_BYTES = 6000;
  const EMULATED_MOUSE_MS = 700;
  const TOUCH_JOIN_MS = 200;
  const TOUCH_TAP_MS = 450;
  const TOUCH_HOLD_MS = 350;
  const TOUCH_SLOP = 12;

  // Exactly the names the host maps to scan codes; anything else must stay with the browser.
  const ALLOWED_CODES = Object.freeze([
    ...Array.from({ length: 26 }, (_, i) => "Key" + String.fromCharCode(65 + i)),
    ...Array.from({ length: 10 }, (_, i) => "Digit" + i),
    "Enter", "Escape", "Backspace", "Tab", "Space", "Minus", "Equal", "BracketLeft",
    "BracketRight", "Backslash", "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash",
    "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End", "PageUp", "PageDown",
    "Delete", "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight",
    "MetaLeft", "MetaRight",
    ...Array.from({ length: 12 }, (_, i) => "F" + (i + 1)),
  ]);
  const ALLOWED_CODE_SET = new Set(ALLOWED_CODES);

  function allowedCode(code) {
    return typeof code === "string" && ALLOWED_CODE_SET.has(code);
  }

  function positiveNumber(value) {
    return typeof value === "number" && Number.isFinite(value) && value > 0;
  }

  function clampUnit(value) {
    return typeof value === "number" && Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  }

  function clampMagnitude(value, limit) {
    if (typeof value !== "number" || !Number.isFinite(value)) return 0;
    return Math.max(-limit, Math.min(limit, value));
  }

  // Milliseconds between pointer moves and between wheel messages: never faster than the video
  // shows, so input cannot crowd out the frames it is meant to follow.
  function inputInterval(format, headerFps, renderedFps) {
    const n = format === "hevc-fmp4"
      ? (positiveNumber(headerFps) ? headerFps : DEFAULT_VIDEO_FPS)
      : JPEG_INPUT_RATE;
    const r = positiveNumber(renderedFps) ? Math.ceil(renderedFps) : n;
    return 1000 / Math.max(1, Math.min(MAX_INPUT_RATE, n, r));
  }

  function compactMove(point) {
    return {
      x: Math.round(clampUnit(point && point.x) * MOVE_STEPS) / MOVE_STEPS,
      y: Math.round(clampUnit(point && point.y) * MOVE_STEPS) / MOVE_STEPS,
    };
  }

  // Whether b lies at least one grid step (1/2047) from a on some axis; the small tolerance keeps
  // neighbouring grid points apart despite the rounding of k/2047.
  function movedEnough(a, b) {
    if (!a || !b) return true;
    const step = 1 - 1e-9;
    return Math.abs(a.x - b.x) * MOVE_STEPS >= step || Math.abs(a.y - b.y) * MOVE_STEPS >= step;
  }

  function wheelUnits(event) {
    const factor = WHEEL_MODE_FACTORS[event && event.deltaMode] || 1;
    return {
      dx: clampMagnitude(event && event.deltaX * factor, WHEEL_NOTCH),
      dy: clampMagnitude(event && event.deltaY * factor, WHEEL_NOTCH),
    };
  }

  function accumulateWheel(acc, units) {
    return {
      dx: clampMagnitude((acc ? acc.dx : 0) + (units ? units.dx : 0), WHEEL_BACKLOG),
      dy: clampMagnitude((acc ? acc.dy : 0) + (units ? units.dy : 0), WHEEL_BACKLOG),
    };
  }

  // Whole units only: the host rounds each message, so fractions of fine-grained touchpad
  // scrolling are carried over rather than rounded away one message at a time.
  function wheelPart(value) {
    const whole = Math.trunc(clampMagnitude(value, WHEEL_NOTCH));
    return whole === 0 ? 0 : whole;
  }

  function takeWheelStep(acc) {
    const dx = acc ? acc.dx : 0;
    const dy = acc ? acc.dy : 0;
    const step = { dx: wheelPart(dx), dy: wheelPart(dy) };
    return { step: step, rest: { dx: dx - step.dx, dy: dy - step.dy } };
  }

  function utf8Bytes(codePoint) {
    if (codePoint < 0x80) return 1;
    if (codePoint < 0x800) return 2;
    return codePoint < 0x10000 ? 3 : 4;
  }

  function textWithinLimits(text) {
    if (typeof text !== "string") return false;
    let characters = 0;
    let bytes = 0;
    for (const character of text) {
      characters += 1;
      bytes += utf8Bytes(character.codePointAt(0));
      if (characters > TEXT_MAX_CHARACTERS || bytes > TEXT_MAX_BYTES) return false;
    }
    return true;
  }

  // The text as the host can take it: a lone surrogate (a pair cut by a paste) becomes U+FFFD
  // and null characters are dropped, because either makes the host refuse the message and
  // close the session.
  function sendableText(text) {
    if (typeof text !== "string") return "";
    return text
      .replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD")
      .replace(/\u0000/g, "");
  }

  function clampClicks(detail) {
    if (typeof detail !== "number" || !Number.isFinite(detail) || detail < 1) return 1;
    return Math.min(3, Math.floor(detail));
  }

  function mimeOf(contentType) {
    if (typeof contentType !== "string") return "";
    return contentType.split(";")[0].trim().toLowerCase();
  }

  function isStopChord(event) {
    return Boolean(event && event.ctrlKey && event.altKey && event.shiftKey && event.code === "Escape");
  }

  // A mouse event the browser made up from a touch: its source fires touch events, or it comes
  // shortly after a touch event (browsers without source capabilities).
  function isEmulatedMouse(event, lastTouchAt, now) {
    const source = event && event.sourceCapabilities;
    if (source && source.firesTouchEvents === true) return true;
    return typeof lastTouchAt === "number" && now - lastTouchAt < EMULATED_MOUSE_MS;
  }

  const inputRules = Object.freeze({
    ALLOWED_CODES: ALLOWED_CODES,
    EMULATED_MOUSE_MS: EMULATED_MOUSE_MS,
    TOUCH_JOIN_MS: TOUCH_JOIN_MS,
    TOUCH_TAP_MS: TOUCH_TAP_MS,
    TOUCH_HOLD_MS: TOUCH_HOLD_MS,
    TOUCH_SLOP: TOUCH_SLOP,
    allowedCode: allowedCode,
    inputInterval: inputInterval,
    compactMove: compactMove,
    movedEnough: movedEnough,
    wheelUnits: wheelUnits,
    accumulateWheel: accumulateWheel,
    takeWheelStep: takeWheelStep,
    textWithinLimits: textWithinLimits,
    sendableText: sendableText,
    clampClicks: clampClicks,
    clampUnit: clampUnit,
    mimeOf: mimeOf,
    isStopChord: isStopChord,
    isEmulatedMouse: isEmulatedMouse,
  });

  // ---- gateway message rules -----------------------------------------------------------------
  const TRANSPORT_PATHS = new Set(["unknown", "p2p", "relay"]);

  const nonNegativeInteger = (value) => Number.isSafeInteger(value) && value >= 0;

  // "orvo-transport-stats": counters must be whole byte counts, the path one of three.
  function parseTransportStats(stats) {
    if (!stats || typeof stats !== "object") return null;
    const path = stats.path === undefined ? "unknown" : stats.path;
    if (!TRANSPORT_PATHS.has(path)) return null;
    if (![stats.upBytes, stats.downBytes, stats.totalBytes].every(nonNegativeInteger)) return null;
    return {
      path: path,
      connected: stats.connected === true,
      rttMs: Number.isFinite(stats.rttMs) ? stats.rttMs : null,
      upBytes: stats.upBytes,
      downBytes: stats.downBytes,
      totalBytes: stats.totalBytes,
      accounting: stats.accounting === "ice-pair-stats" ? "ice-pair-stats" : "data-channel-stats",
      pcState: typeof stats.pcState === "string" ? stats.pcState : undefined,
      dcState: typeof stats.dcState === "string" ? stats.dcState : undefined,
      iceState: typeof stats.iceState === "string" ? stats.iceState : undefined,
      session: stats.session,
      bufferedAmount: Number.isFinite(stats.bufferedAmount) ? stats.bufferedAmount : undefined,
    };
  }

  // A message of the gateway page: from the window's own parent, of this page's origin.
  function acceptsParentMessage(event, parentWindow, selfWindow, origin) {
    return Boolean(event) && parentWindow !== selfWindow && event.source === parentWindow &&
      event.origin === origin;
  }

  // The status bar's byte counts.
  const bridgeRules = Object.freeze({ parseTransportStats, acceptsParentMessage });

  // ---- header texts of control ---------------------------------------------------------------
  const VIEW_ONLY_TEXT = Object.freeze(["仅查看", "View only"]);
  const IN_CONTROL_TEXT = Object.freeze(["正在控制", "In control"]);
  const RESYNC_TEXT = Object.freeze(["正在重同步画面，随后恢复控制…", "Resynchronizing video; control will resume…"]);

  // A header text is a Chinese and English pair or a host's own string.
  function sameText(a, b) {
    if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((part, i) => part === b[i]);
    return a === b;
  }

  // The header text once the page turned control off by itself, with no host reply to say so (a
  // watchdog, a refused send, a stop the frozen host never answers), or null to leave it: a
  // header that still says "in control", or "resynchronizing" once no resynchronisation runs any
  // more, would claim what is gone, so it reads "view only"; a notice that says why control ended
  // (a take-over, refused input, a host's error) stays. Without a connection the texts of the
  // tear-down and the reconnect stand.
  function headerAfterLocalControlOff(shownText, connected, resynchronizing) {
    if (!connected) return null;
    if (sameText(shownText, IN_CONTROL_TEXT)) return VIEW_ONLY_TEXT;
    if (sameText(shownText, RESYNC_TEXT) && !resynchronizing) return VIEW_ONLY_TEXT;
    return null;
  }

  const controlRules = Object.freeze({
    VIEW_ONLY_TEXT, IN_CONTROL_TEXT, RESYNC_TEXT, headerAfterLocalControlOff,
  });

  if (typeof module !== "undefined" && module.exports) {
    module.exports = Object.freeze(Object.assign({}, inputRules, bridgeRules, controlRules));
    return;
  }

  const Metrics = window.OrvoMediaMetrics;
  if (!Metrics) return; // pacing and clock sync live there; nothing works without them
  const DiagnosticLog = window.OrvoDiagnosticLog || null;

  const CLIENT_BUILD = "orvo-webcodecs-control-v0.1.4";
  const SESSION_TIMEOUT_MS = 8000;
  const LOGIN_TIMEOUT_MS = 12000;
  const LOGOUT_TIMEOUT_MS = 8000;
  const RECONNECT_DELAY_MS = 3000;
  const PING_INTERVAL_MS = 2000;
  const SEND_BUFFER_LIMIT = 32768;
  const FRAME_WATCHDOG_MS = 8000;
  const SEND_RETRY_MS = 100;
  const JPEG_WAIT_BACKOFF_MS = 700;
  const JPEG_DECODE_BACKOFF_MS = 500;
  const HEVC_READY_BACKOFF_MS = 16;
  const HEVC_NOT_READY_BACKOFF_MS = 100;
  const ADMISSION_FRAGMENTS = 4;
  const ADMISSION_BYTES = 8388608;
  const LATENCY_SAMPLES = 15;
  const FRAME_INFO_WINDOW_MS = 1000;
  const TELEMETRY_MIN_GAP_MS = 300;
  const TELEMETRY_FORCE_MS = 500;
  const HEALTH_SAMPLE_MS = 5000;
  const CONNECTION_INFO_KEY = "orvo.connectionInfo";
  const EXPECTED_DISPOSE_REASONS = new Set([
    "show-login", "connect-replace", "user-logout", "pagehide", "unspecified-cleanup",
  ]);

  const $ = (id) => document.getElementById(id);
  const monotonicNow = () => performance.now();
  const wallNow = () => Date.now();
  const showElement = (element) => element && element.classList.remove("hidden");
  const hideElement = (element) => element && element.classList.add("hidden");
  const isSafeInteger = (value) => Number.isSafeInteger(value);

  // ---- page configuration ------------------------------------------------------------------

  const query = new URLSearchParams(window.location.search);
  const root = document.documentElement;
  const inTunnel = Boolean(window.__tunnelWsShim);
  const inFrame = window.parent && window.parent !== window;
  const jpegFallbackDisabled =
    query.get("noJpegFallback") === "1" ||
    root.getAttribute("data-no-jpeg-fallback") === "true" ||
    window.__ORVO_NO_JPEG_FALLBACK__ === true;
  const pageEventsEnabled = query.get("diagnostics") === "1" || window.__ORVO_DIAGNOSTICS__ === true;
  let language = query.get("lang") === "en" ? "en" : "zh";

  const appBase = (() => {
    if (inTunnel) return "/";
    const path = window.location.pathname || "/";
    return path.endsWith("/") ? path : path.slice(0, path.lastIndexOf("/") + 1);
  })();
  const appPath = (resource) => appBase + resource;

  const el = {
    loginView: $("loginView"), loginForm: $("loginForm"), password: $("password"),
    showPassword: $("showPassword"), loginButton: $("loginButton"), loginError: $("loginError"),
    deskView: $("deskView"), stateDot: $("stateDot"), stateText: $("stateText"),
    mediaSelect: $("mediaSelect"), rendererSelect: $("rendererSelect"),
    latencySelect: $("latencySelect"), prefetchSelect: $("prefetchSelect"),
    controlButton: $("controlButton"), pasteButton: $("pasteButton"),
    clipboardButton: $("clipboardButton"), diagnosticButton: $("diagnosticButton"),
    fullscreenButton: $("fullscreenButton"), logoutButton: $("logoutButton"),
    screenStage: $("screenStage"), emptyState: $("emptyState"), emptyTitle: $("emptyTitle"),
    emptyDetail: $("emptyDetail"), screen: $("screen"), videoScreen: $("videoScreen"),
    canvasScreen: $("canvasScreen"), heldVideoFrame: $("heldVideoFrame"),
    connectionInfoToggle: $("connectionInfoToggle"), connectionInfo: $("connectionInfo"),
    fpsInfo: $("fpsInfo"), frameInfo: $("frameInfo"), latencyInfo: $("latencyInfo"),
    bufferInfo: $("bufferInfo"), transportInfo: $("transportInfo"), trafficInfo: $("trafficInfo"),
    buildInfo: $("buildInfo"), mediaNotice: $("mediaNotice"), permissionInfo: $("permissionInfo"),
  };

  // ---- localisation ------------------------------------------------------------------------

  const TEXT_DIALOG_LEAD_EN =
    '"Send" types the text into the focused remote window. To paste it elsewhere, use ' +
    '"Copy to remote clipboard" instead. Up to 2000 characters / 6000 bytes. Click the remote ' +
    "screen before pressing shortcuts; some system shortcuts are captured locally.";
  const STATIC_TEXT = [
    ["loginTitle", "连接这台电脑", "Connect to this computer"],
    ["loginLead", "输入服务端 App 中显示的访问密码。", "Enter the access password shown in the host app."],
    ["passwordLabel", "访问密码", "Access password"],
    ["loginHint", "仅供可信内网或 VPN 使用。不要把此 HTTP 端口直接暴露到公网。", "For trusted LAN or VPN use only. Never expose this HTTP port to the internet."],
    ["showPassword", "显示", "Show"],
    ["loginButton", "连接", "Connect"],
    ["controlButton", "开始控制", "Start control"],
    ["pasteButton", "发送文字", "Send text"],
    ["clipboardButton", "获取剪贴板", "Get clipboard"],
    ["fullscreenButton", "全屏", "Fullscreen"],
    ["logoutButton", "退出", "Sign out"],
    ["emptyTitle", "正在等待第一帧画面", "Waiting for the first frame"],
    ["emptyDetail", "请确认服务端已授予“屏幕录制”权限", "Make sure the host has granted Screen Recording"],
    ["textDialogTitle", "发送文字到远程电脑", "Send text to the remote computer"],
    ["textDialogLead", "“发送”会把文字模拟键入当前远程窗口；如需在其他应用里粘贴，请用“写入远程剪贴板”。最多 2000 字 / 6000 字节。快捷键请先点击远程画面再按；部分系统快捷键会被本机截获。", TEXT_DIALOG_LEAD_EN],
    ["cancelText", "取消", "Cancel"],
    ["sendTextClipboard", "写入远程剪贴板", "Copy to remote clipboard"],
    ["sendText", "发送", "Send"],
    ["clipboardDialogTitle", "远程剪贴板", "Remote clipboard"],
    ["clipboardDialogLead", "浏览器未能自动写入本机剪贴板。请点“重试复制”，或在文本框内按 Ctrl+C。", "The browser could not write to the local clipboard automatically. Choose Retry copy, or press Ctrl+C in the text box."],
    ["clipboardRetry", "重试复制", "Retry copy"],
    ["clipboardDownload", "下载 PNG", "Download PNG"],
    ["clipboardClose", "关闭", "Close"],
  ];
  const STATIC_ATTR = [
    ["screen", "alt", "远程桌面画面，点击此处后可输入快捷键", "Remote desktop image; click here to send keystrokes"],
    ["videoScreen", "aria-label", "远程桌面 HEVC 视频，点击此处后可输入快捷键", "Remote desktop HEVC video; click here to send keystrokes"],
    ["canvasScreen", "aria-label", "远程桌面 HEVC 低延迟画面，点击此处后可输入快捷键", "Remote desktop low-latency HEVC canvas; click here to send keystrokes"],
    ["rendererSelect", "aria-label", "HEVC 播放器", "HEVC renderer"],
    ["screenStage", "aria-label", "远程桌面", "Remote desktop"],
    ["clipboardButton", "title", "读取远程电脑剪贴板并复制到本机（需要控制权限）", "Read the remote clipboard into this device (requires control)"],
    ["mediaSelect", "aria-label", "画面编码格式", "Frame encoding format"],
    ["textInput", "placeholder", "在这里粘贴或输入文字…", "Paste or type text here…"],
  ];
  const SERVER_EN = new Map([
    ["访问密码不正确", "Incorrect access password."],
    ["尝试过于频繁，请 60 秒后重试", "Too many attempts. Try again in 60 seconds."],
    ["请求过多", "Too many requests."],
    ["认证暂不可用", "Authentication is temporarily unavailable."],
    ["仅允许使用 App 中显示的本机或内网地址", "Only the local or LAN address shown in the host app may be used."],
    ["服务已经启动", "The service is already running."],
    ["会话已退出或过期，请重新登录", "The session ended or expired. Please sign in again."],
    ["会话已失效", "The session is no longer valid."],
    ["已有浏览器连接，请先断开原会话", "Another browser is already connected. Disconnect that session first."],
    ["来源不匹配，请从当前地址登录", "Origin mismatch. Sign in from the current address."],
    ["来源不匹配", "Origin mismatch."],
    ["拒绝跨站请求", "Cross-site request rejected."],
    ["无法创建会话", "Could not create a session."],
    ["服务状态不可用", "Service status is unavailable."],
    ["不支持此画面格式", "This frame format is not supported."],
    ["画面速度需要在 1–60 FPS 之间", "Frame rate must be between 1 and 60 FPS."],
    ["画面格式切换过快，请重新连接", "Frame format changed too quickly. Reconnect."],
    ["控制消息无效", "Invalid control message."],
    ["客户端只能发送 JSON 控制消息", "The client may only send JSON control messages."],
    ["坐标必须在 0 到 1 之间", "Coordinates must be between 0 and 1."],
    ["不支持此按键", "Unsupported key."],
    ["不支持此鼠标按钮", "Unsupported mouse button."],
    ["滚动超出范围", "Scroll amount out of range."],
    ["文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符", "Text is limited to 2000 characters / 6000 UTF-8 bytes and cannot contain null characters."],
    ["桌面后台异常", "The desktop backend failed."],
    ["桌面后台响应无效", "The desktop backend returned an invalid response."],
    ["桌面后台没有声明可用画面格式", "The desktop backend declared no usable frame format."],
    ["原生桌面后台不可用", "The native desktop backend is unavailable."],
    ["画面数据过大", "Frame data is too large."],
    ["HEVC 格式参数无效", "Invalid HEVC format parameters."],
    ["HEVC 分片大小无效", "Invalid HEVC packet size."],
    ["HEVC 分片头无效", "Invalid HEVC packet header."],
    ["HEVC 分片元数据无效", "Invalid HEVC packet metadata."],
    ["HEVC MP4 分片结构无效", "Invalid HEVC MP4 fragment structure."],
    ["HEVC MP4 box 大小无效", "Invalid HEVC MP4 box size."],
    ["HEVC 分片存在多余数据", "HEVC packet has trailing data."],
    ["HEVC 视频缺少初始化分片", "HEVC video is missing its initialization fragment."],
    ["视频未继续显示，已停止控制", "Video stopped updating; control was stopped."],
    ["连接超时，已释放鼠标键盘", "Connection timed out; mouse and keyboard were released."],
    ["输入请求过快，已断开连接", "Too many input requests; the connection was closed."],
    ["剪贴板只支持 text/plain 或 image/png", "The clipboard supports only text/plain or image/png."],
    ["剪贴板内容不能超过 1 MiB", "Clipboard text cannot exceed 1 MiB."],
    ["剪贴板内容不能超过 4 MiB", "Clipboard image cannot exceed 4 MiB."],
    ["Windows 剪贴板中没有可读取的文字或图片", "The Windows clipboard has no readable text or image."],
    ["剪贴板线程异常", "The clipboard worker failed."],
    ["请先登录", "Please sign in first."],
  ]);
  const MEDIA_OPTIONS = [
    ["自动 · HEVC 优先", "Auto · prefer HEVC"],
    ["JPEG 兼容", "JPEG compatible"],
  ];

  function t(zh, en) {
    return language === "en" ? en : zh;
  }

  // A [zh, en] pair is ours; a plain string came from the host and is translated when known.
  function lt(text) {
    if (Array.isArray(text)) return t(text[0], text[1]);
    if (typeof text !== "string") return "";
    if (language !== "en") return text;
    return SERVER_EN.has(text) ? SERVER_EN.get(text) : text;
  }

  function applyI18n() {
    root.setAttribute("lang", language === "en" ? "en" : "zh-CN");
    for (const [id, zh, en] of STATIC_TEXT) {
      const element = $(id);
      if (element) element.textContent = t(zh, en);
    }
    for (const [id, attribute, zh, en] of STATIC_ATTR) {
      const element = $(id);
      if (element) element.setAttribute(attribute, t(zh, en));
    }
    if (el.mediaSelect) {
      MEDIA_OPTIONS.forEach((pair, index) => {
        const option = el.mediaSelect.options[index];
        if (option) option.textContent = t(pair[0], pair[1]);
      });
    }
    renderInputTexts();
    renderPasswordToggle();
    renderState();
    renderEmptyState();
    renderPermissionInfo();
    renderBuildInfo();
    renderMediaNotice();
    renderConnectionInfoToggle();
    refreshTelemetry(true);
    updateControls();
  }

  function setLanguage(next) {
    if ((next !== "en" && next !== "zh") || next === language) return;
    language = next;
    applyI18n();
  }

  // ---- connection and stream state ---------------------------------------------------------

  const connection = {
    wanted: false,
    connected: false,
    epoch: 0,
    ws: null,
    connectionIdentity: null,
    multiViewerMode: false,
    controlProtocolV2: false,
    hostPrefetchLimit: 1,
    lastStatus: null,
    inputGranted: false,
    initialAuthPending: true,
    deferredLogin: false,
    pingTimer: null,
    reconnectTimer: null,
    buildKnown: false,
    lastState: { kind: "", text: ["正在连接…", "Connecting…"] },
  };

  const stream = {
    mediaFormat: "jpeg",
    selectingStream: false,
    requestedFormat: null,
    availableFormats: ["jpeg"],
    userChoseFormat: false,
    hasSelectedStream: false,
    frameRequests: [],
    framePending: false,
    frameTimer: null,
    frameTimerDue: Infinity,
    frameNotBefore: 0,
    frameCadence: new Metrics.FrameCadence(),
    frameSchedulerBlocked: "none",
    frameTimerLateMs: 0,
    requestToBinaryMs: null,
    watchdog: null,
    pendingVideoHeader: null,
    jpegSampleEpoch: null,
    currentUrl: null,
    hasFrame: false,
    lastBlank: null,
    fallbackNotice: "",
    fallbackSuppressed: false,
    reselectAfterConfirm: false,
    lastDisruptionReason: null,
    lastDisruptionWall: null,
  };

  // What the status bar and the journal show of the media; renewed at every tear-down.
  function freshMediaStats() {
    return {
      renderRate: new Metrics.RenderRate(monotonicNow()),
      latencySamples: [],
      receivedPackets: 0,
      renderedFrames: 0,
      lastPacketAt: null,
      windowBytes: 0,
      windowStart: monotonicNow(),
    };
  }
  let clockSync = new Metrics.ClockSync();
  let media = freshMediaStats();

  // ---- journal -----------------------------------------------------------------------------

  const journalStore = DiagnosticLog
    ? DiagnosticLog.createStore({ source: "app", build: CLIENT_BUILD })
    : null;
  let drawer = null;

  function journal(category, event, level, title, detail) {
    if (!journalStore) return null;
    const row = journalStore.add(
      category, event, level, title, Object.assign(diagnosticContext(), detail || {}));
    if (row && inFrame) postToParent({ k: "orvo-app-diagnostic", row: row });
    return row;
  }

  function postToParent(message) {
    try {
      window.parent.postMessage(message, window.location.origin);
    } catch (error) {
      // a parent of another origin or a closed one: the row stays local
    }
  }

  const MEDIA_TIMING_KEYS = [
    ["queuedPackets", "hostQueuedNow"], ["queuedBytes", "hostQueuedBytesNow"],
    ["oldestQueueMs", "hostOldestNowMs"], ["queueMs", "hostQueuePopMs"],
    ["dequeueGapMs", "hostPopGapMs"], ["encoderInstance", "hostEncoderInstanceNow"],
    ["lastResetId", "hostLastResetIdNow"], ["resetsEmitted", "hostResetsEmitted"],
    ["overflowCount", "hostOverflowsTotal"], ["capturePauseCount", "hostCapturePauseCount"],
    ["capturePausedMs", "hostCapturePausedMs"], ["captureSkippedSlots", "hostCaptureSkippedSlots"],
    ["encoderInFlight", "hostEncoderInFlight"], ["flowPacketBudget", "hostFlowPacketBudget"],
    ["lastOutputAgeMs", "hostLastOutputAgeMs"],
  ];
  const RESET_DIAGNOSTIC_KEYS = [
    ["version", "hostResetVersion"], ["encoderInstance", "hostEncoderInstance"],
    ["resetId", "hostResetId"], ["queuePacketsBefore", "hostQueuePackets"],
    ["queueBytesBefore", "hostQueueBytes"], ["queueOldestMs", "hostQueueOldestMs"],
    ["queuePacketLimit", "hostQueuePacketLimit"], ["queueByteLimit", "hostQueueByteLimit"],
    ["encodedSampleBytes", "hostEncodedSampleBytes"], ["droppedPackets", "hostDroppedPackets"],
    ["totalDroppedPackets", "hostTotalDroppedPackets"], ["overflowCount", "hostOverflowCount"],
    ["coalescedOverflows", "hostCoalescedOverflows"], ["skippedUntilKeyframe", "hostSkippedSamples"],
    ["resyncWaitMs", "hostResyncWaitMs"], ["triggerOutputSeq", "hostTriggerSeq"],
    ["outputSeq", "hostOutputSeq"], ["packetSequence", "hostPacketSequence"],
    ["mediaEpoch", "hostMediaEpoch"], ["inFlight", "hostInFlight"],
    ["dequeueGapMs", "hostDequeueGapMs"], ["sourceMs", "hostSourceMs"], ["nv12Ms", "hostNv12Ms"],
    ["encodeMs", "hostEncodeMs"],
  ];
  const DELIVERY_KEYS = [
    ["requestGapMs", "hostRequestGapMs"], ["backendMs", "hostBackendMs"],
    ["lastSendMs", "hostLastSendMs"], ["packetBytes", "hostPacketBytes"],
    ["packetsDelivered", "hostPacketsDelivered"], ["emptyPolls", "hostEmptyPolls"],
  ];
  const KNOWN_START_REASONS = new Set([
    "unspecified", "stream-begin", "restart-no-output", "restart-capture-size",
    "restart-encoder-error", "probe",
  ]);
  const hostResetLabels = {
    "encoder-start": "编码器新实例首个初始化包",
    "queue-packet-limit": "主机编码输出队列包数超限",
    "queue-byte-limit": "主机编码输出队列字节超限",
    "queue-both-limits": "主机队列包数/字节门槛均曾触发",
    unreported: "主机未上报重置原因（旧版本）",
  };
  let deliveryContext = {};

  function copyKeys(target, source, pairs) {
    if (!source || typeof source !== "object") return;
    for (const [from, to] of pairs) {
      if (source[from] !== undefined) target[to] = source[from];
    }
  }

  function encoderBackend(encoder) {
    const text = typeof encoder === "string" ? encoder.toLowerCase() : "";
    if (!text || text.includes("未运行") || text.includes("not running")) return "unreported";
    for (const vendor of ["nvidia", "intel", "amd"]) {
      if (text.includes(vendor)) return vendor;
    }
    return "unreported";
  }

  // Scalar counters of the page taken into every journal row; the store keeps the whitelisted.
  function diagnosticContext() {
    const now = monotonicNow();
    const status = connection.lastStatus || {};
    const timings = status.mediaTimings || {};
    const context = {
      fallbackPolicy: jpegFallbackDisabled ? "hevc-only" : "jpeg-automatic",
      heldFrameVisible: video.heldFrameVisible,
      lastDisruptionReason: stream.lastDisruptionReason,
      lastDisruptionWall: stream.lastDisruptionWall,
      requestToBinaryMs: stream.requestToBinaryMs,
      frameInflight: stream.frameRequests.length,
      prefetchWindow: prefetchWindow(),
      appendQueuedBytes: video.appendQueuedBytes,
      frameRequestIntervalMs: stream.frameCadence.intervalMs,
      frameCadenceLateMs: stream.frameCadence.lateMs,
      frameSkippedSlots: stream.frameCadence.skippedSlots,
      frameTimerLateMs: stream.frameTimerLateMs,
      frameSchedulerBlocked: stream.frameSchedulerBlocked,
      controlRequestPending: enableOutstanding() || disableOutstanding(),
      leaseAgeMs: video.lastVideoReady > 0 ? Math.round(now - video.lastVideoReady) : null,
      controlProtocol: connection.controlProtocolV2 ? 2 : 1,
      controlling: control.controlling,
      framePending: stream.framePending,
      hidden: document.hidden,
      wsState: connection.ws ? connection.ws.readyState : 3,
      wsBufferedAmount: connection.ws ? connection.ws.bufferedAmount : 0,
      mediaLatencyMs: Metrics.median(media.latencySamples),
      renderedFps: media.renderRate.fps(now),
      playbackStrategy: el.latencySelect ? el.latencySelect.value : "low",
      generation: video.currentGeneration,
      format: stream.mediaFormat,
      packetIdleMs: media.lastPacketAt === null ? null : Math.round(now - media.lastPacketAt),
      receivedPackets: media.receivedPackets,
      renderedFrames: media.renderedFrames,
      hostEncoderBackend: encoderBackend(status.encoder),
      hostBuild: connection.connectionIdentity ? connection.connectionIdentity.build : null,
    };
    if (isSafeInteger(status.mediaEpoch)) context.statusMediaEpoch = status.mediaEpoch;
    copyKeys(context, timings, MEDIA_TIMING_KEYS);
    if (timings.captureBackpressured === true) context.hostCaptureBackpressured = true;
    if (typeof timings.waitingForKeyframe === "boolean") {
      context.hostWaitingKeyframe = timings.waitingForKeyframe;
    }
    if (hostResetLabels[timings.lastResetReason]) {
      context.hostLastResetReasonNow = timings.lastResetReason;
    }
    if (KNOWN_START_REASONS.has(timings.encoderStartReason)) {
      context.hostStartReasonNow = timings.encoderStartReason;
    }
    Object.assign(context, video.resetContext, deliveryContext, pipelineContext(now, status), transportContext());
    if (drawer && drawer.metrics) {
      const metrics = drawer.metrics();
      context.logPanelOpen = Boolean(metrics.open);
      context.logRenderMs = metrics.renderMs;
      context.logRowsRendered = metrics.rowsRendered;
    }
    return context;
  }

  // The pipeline's part of the journal context.
  function pipelineContext(now, status) {
    const waiting = video.waiting;
    const delay = video.playbackDelay;
    const context = {
      waitingEvents: waiting.events,
      waitingTotalMs: Math.round(waiting.totalMs),
      waitingMaxMs: Math.round(waiting.maxMs),
      waitingActiveMs: waiting.since === null ? 0 : Math.round(now - waiting.since),
      latencyEpoch: video.videoTimelineEpoch,
      latencyEpochSource: video.latencyEpochSource,
      hevcRenderer: video.hevcRenderer,
      decodeMs: video.decodeMs,
      renderIdleMs: isHevc() && video.currentGeneration > 0
        ? Math.round(now - (video.lastRenderedAt || video.videoStartedAt))
        : null,
      mediaTime: video.lastMediaTime >= 0 ? video.lastMediaTime : null,
    };
    const resetEpoch = video.resetContext.hostMediaEpoch;
    if (isSafeInteger(status.mediaEpoch) && isSafeInteger(resetEpoch)) {
      context.mediaEpochMatchesHost = resetEpoch === status.mediaEpoch;
      context.hostEpochDeltaMs = resetEpoch - status.mediaEpoch;
    }
    if (isCanvas()) {
      const stats = video.hevcPlayer ? video.hevcPlayer.stats : null;
      Object.assign(context, {
        decodeQueue: stats ? stats.decodeQueue : 0,
        decodePending: stats ? stats.pending : 0,
        appendPending: stats ? stats.pending : 0,
        appendUpdating: false,
        bufferAheadMs: 0,
        targetMs: 0,
        playbackRate: 1,
        readyState: stream.hasFrame ? 2 : 0,
        paused: false,
      });
      return context;
    }
    const element = el.videoScreen;
    const buffer = video.sourceBuffer;
    const ranges = buffer ? bufferedRanges(buffer) : [];
    Object.assign(context, {
      appendPending: video.appendQueue.length,
      appendUpdating: Boolean(buffer && buffer.updating),
      bufferAheadMs: Math.round(currentAhead() * 1000),
      targetMs: Math.round(videoTarget() * 1000),
      adaptiveTargetMs: Math.round(delay.target * 1000),
      arrivalJitterMs: Math.round(delay.jitterMs),
      playbackRateTarget: delay.desiredRate,
      playbackRateMode: delay.mode,
      filteredBufferAheadMs: delay.filteredAhead === null ? null : Math.round(delay.filteredAhead * 1000),
      playbackRate: element ? element.playbackRate : 1,
      readyState: element ? element.readyState : 0,
      paused: element ? element.paused : true,
    });
    if (ranges.length > 0) {
      context.bufferStart = ranges[ranges.length - 1].start;
      context.bufferEnd = ranges[ranges.length - 1].end;
    }
    return context;
  }

  // ---- the gateway page around this one ----------------------------------------------------

  const RtcMetrics = window.OrvoRtcMetrics || null;
  const PARENT_WATCH_MS = 500;
  const STATS_FALLBACK_MS = 1000;
  const STATS_FRESH_MS = 2500;
  const HISTORY_IMPORT = 400;
  const PARENT_CONTROL_IDS = ["btnDiag", "diag", "btnJournal"];

  const bridge = {
    transportStats: null,
    lastStatsMessageAt: -Infinity,
    statsPollRunning: false,
    watchedPeer: null,
    watchedChannel: null,
    lastPcState: null,
    lastDcState: null,
    hiddenParentControls: new Map(),
    helloSeen: false,
  };

  // The parent window when it is of this page's origin, else null.
  function sameOriginParent() {
    if (!inFrame) return null;
    try {
      return window.parent.location.origin === window.location.origin ? window.parent : null;
    } catch (error) {
      return null;
    }
  }


  function onParentMessage(event) {
    if (!acceptsParentMessage(event, window.parent, window, window.location.origin)) return;
    const data = event.data;
    if (!data || typeof data !== "object") return;
    switch (data.k) {
      case "orvo-diagnostic-event":
        if (journalStore && data.row) journalStore.importRow(data.row);
        return;
      case "orvo-diagnostic-history":
        importHistory(data.snapshot);
        return;
      case "orvo-transport-stats": {
        const stats = parseTransportStats(data.stats);
        if (!stats) return;
        bridge.transportStats = stats;
        bridge.lastStatsMessageAt = monotonicNow();
        refreshTelemetry(true);
        return;
      }
      case "tunnel-down":
        onTunnelDown(data);
        return;
      default:
        return;
    }
  }

  function importHistory(snapshot) {
    if (!journalStore || !snapshot || typeof snapshot !== "object") return;
    const rows = Array.isArray(snapshot.rows) ? snapshot.rows.slice(-HISTORY_IMPORT) : [];
    for (const row of rows) journalStore.importRow(row);
    if (snapshot.counters && typeof snapshot.counters === "object") {
      journalStore.syncTransportCounters(snapshot.counters);
    }
  }

  function onTunnelDown(data) {
    const code = isSafeInteger(data.code) ? data.code : 1006;
    journal("transport", "tunnel-notification", "warn", "收到网关 tunnel-down 通知", {
      reason: typeof data.reason === "string" ? data.reason : undefined,
      code: code,
    });
    if (code >= 4000) stopControl("viewer-replaced");
    else if (bridge.helloSeen) stopControl("connection-closed");
  }

  // ---- the transport fields of the status bar ----------------------------------------------


  function renderTransport() {
    if (!el.transportInfo) return;
    if (!inTunnel && !inFrame) {
      el.transportInfo.textContent = t("直接 WebSocket（非 DataChannel）", "Direct WebSocket (not DataChannel)");
      el.transportInfo.removeAttribute("data-path");
      if (el.trafficInfo) {
        el.trafficInfo.textContent = "";
        el.trafficInfo.title = "";
      }
      return;
    }
    const stats = bridge.transportStats;
    let text;
    if (stats && stats.connected) {
      text = stats.path === "relay"
        ? t("DataChannel · TURN 转发", "DataChannel · TURN relay")
        : stats.path === "p2p"
          ? t("DataChannel · P2P 直连", "DataChannel · direct P2P")
          : t("DataChannel · 路径探测中", "DataChannel · detecting route");
    } else {
      text = t("DataChannel · 未连接/等待统计", "DataChannel · waiting for stats");
    }
    if (stats && stats.rttMs !== null) text += " · RTT " + Math.round(stats.rttMs) + " ms";
    el.transportInfo.textContent = text;
    el.transportInfo.setAttribute("data-path", stats ? stats.path : "unknown");
    if (!el.trafficInfo || !RtcMetrics) return;
    if (!stats) {
      el.trafficInfo.textContent = "";
      el.trafficInfo.title = "";
      return;
    }
    // The statistics are non-negative integers by now, for which this is the bar's format.
    const bytes = RtcMetrics.bytes;
    el.trafficInfo.textContent = t("本次 DC ↑", "Session DC ↑") + bytes(stats.upBytes) + " ↓" +
      bytes(stats.downBytes) + t(" · 合计 ", " · total ") + bytes(stats.totalBytes);
    el.trafficInfo.title = stats.accounting === "ice-pair-stats"
      ? t("按实际选中 ICE 传输统计累计，可能包含协议开销；路径切换/自动重连累计。",
        "Cumulative selected ICE transport statistics, possibly including protocol overhead; survives path changes/reconnects.")
      : t("DataChannel 应用数据（含隧道帧头/HTTP/控制），不含 UDP/DTLS 开销；本页通话累计（含重新连通），刷新外层页面归零。",
        "DataChannel application data including tunnel/HTTP/control framing, excluding UDP/DTLS overhead; includes reconnects; reset on outer-page reload.");
  }

  // The transport keys of the journal context.
  function transportContext() {
    const parent = sameOriginParent();
    const stats = bridge.transportStats;
    const peer = parent ? parent.__pc : null;
    const channel = parent ? parent.__dc : null;
    const context = {
      pcState: peer && typeof peer.connectionState === "string" ? peer.connectionState : stats && stats.pcState ? stats.pcState : "absent",
      dcState: channel && typeof channel.readyState === "string" ? channel.readyState : stats && stats.dcState ? stats.dcState : "absent",
      iceState: peer && typeof peer.iceConnectionState === "string" ? peer.iceConnectionState : stats && stats.iceState ? stats.iceState : "absent",
      path: stats ? stats.path : inTunnel ? "unknown" : "direct-ws",
    };
    if (stats) {
      context.session = stats.session;
      context.rttMs = stats.rttMs;
      context.bufferedAmount = stats.bufferedAmount;
    }
    return context;
  }

  // ---- watching the parent's peer connection and data channel ------------------------------

  function watchParentTransport() {
    const parent = sameOriginParent();
    if (!parent) return;
    try {
      const ownJournal = Boolean(parent.__orvoDiagnosticLog);
      const peer = parent.__pc || null;
      const channel = parent.__dc || null;
      if (peer && peer !== bridge.watchedPeer) {
        bridge.watchedPeer = peer;
        bridge.lastPcState = null;
        peer.addEventListener("connectionstatechange", () => {
          if (peer.connectionState === "failed" && bridge.helloSeen) stopControl("connection-closed");
        });
      }
      if (channel && channel !== bridge.watchedChannel) {
        bridge.watchedChannel = channel;
        bridge.lastDcState = null;
        channel.addEventListener("close", () => {
          if (!parent.__orvoDiagnosticLog) journal("transport", "dc-close", "error", "‼ 旧网关 DC 实际 CLOSE 事件", {});
          if (bridge.helloSeen) stopControl("connection-closed");
        });
      }
      if (ownJournal) return;
      if (peer && peer.connectionState !== bridge.lastPcState) {
        const state = peer.connectionState;
        bridge.lastPcState = state;
        const bad = state === "disconnected" || state === "failed" || state === "closed";
        journal("transport", state === "disconnected" ? "pc-disconnected" : "legacy-pc-state", bad ? "error" : "info",
          "旧网关观测 PC → " + state, {});
      }
      if (channel && channel.readyState !== bridge.lastDcState) {
        const state = channel.readyState;
        bridge.lastDcState = state;
        journal("transport", state === "open" ? "dc-open" : "legacy-dc-state", state === "closed" ? "error" : "info",
          "旧网关观测 DC → " + state, {});
      }
    } catch (error) {
      // the parent went away or changed origin
    }
  }

  // Gateways that send no statistics of their own: read them from the parent's peer.
  async function pollParentStats() {
    const parent = sameOriginParent();
    if (!parent || !inTunnel || bridge.statsPollRunning || !RtcMetrics) return;
    if (monotonicNow() - bridge.lastStatsMessageAt < STATS_FRESH_MS) return;
    const peer = parent.__pc;
    if (!peer || typeof peer.getStats !== "function") return;
    bridge.statsPollRunning = true;
    try {
      const report = await peer.getStats();
      const route = RtcMetrics.selectedPath(report);
      const channel = parent.__dc || null;
      const entries = [];
      report.forEach((entry) => entries.push(entry));
      const sources = parent.__orvoTrafficSources || (parent.__orvoTrafficSources = new WeakMap());
      if (!parent.__orvoTrafficAccounting) parent.__orvoTrafficAccounting = new RtcMetrics.StatsTraffic();
      const channelEntry = entries.find((entry) => entry.type === "data-channel" &&
        (entry.label === "tunnel" || (channel && entry.dataChannelIdentifier === channel.id)));
      if (!sources.has(peer)) sources.set(peer, channelEntry ? "data-channel" : "ice-pair");
      const source = sources.get(peer);
      const counters = source === "data-channel" ? channelEntry : route.pair;
      if (!counters) return;
      const totals = parent.__orvoTrafficAccounting.update(peer, source, counters.bytesSent, counters.bytesReceived);
      if (!totals) return;
      bridge.transportStats = {
        path: route.path,
        connected: Boolean(channel && channel.readyState === "open"),
        rttMs: route.rttMs,
        upBytes: totals.upBytes,
        downBytes: totals.downBytes,
        totalBytes: totals.totalBytes,
        accounting: source === "data-channel" ? "data-channel-stats" : "ice-pair-stats",
      };
      refreshTelemetry(true);
    } catch (error) {
      // statistics are best effort
    } finally {
      bridge.statsPollRunning = false;
    }
  }

  // The parent's own diagnostics entries would duplicate this page's drawer while it is shown.
  function hideParentControls() {
    const parent = sameOriginParent();
    if (!parent) return;
    try {
      const frame = window.frameElement;
      if (!frame) return;
      for (const id of PARENT_CONTROL_IDS) {
        const element = parent.document.getElementById(id);
        if (!element) continue;
        if (!bridge.hiddenParentControls.has(id)) bridge.hiddenParentControls.set(id, element.style.display);
        element.style.display = "none";
      }
    } catch (error) {
      // not reachable
    }
  }

  function restoreParentControls() {
    const parent = sameOriginParent();
    if (!parent) return;
    try {
      for (const [id, display] of bridge.hiddenParentControls) {
        const element = parent.document.getElementById(id);
        if (element) element.style.display = display;
      }
    } catch (error) {
      // not reachable
    }
    bridge.hiddenParentControls.clear();
  }

  let parentWatchTimer = null;

  function startBridge() {
    window.addEventListener("message", onParentMessage);
    hideParentControls();
    if (inFrame) {
      postToParent({ k: "orvo-diagnostic-request" });
      parentWatchTimer = setInterval(watchParentTransport, PARENT_WATCH_MS);
      setInterval(pollParentStats, STATS_FALLBACK_MS);
    }
    window.addEventListener("pagehide", () => {
      if (parentWatchTimer !== null) clearInterval(parentWatchTimer);
      parentWatchTimer = null;
      restoreParentControls();
    });
    window.addEventListener("pageshow", (event) => {
      hideParentControls();
      if (event.persisted && inFrame && parentWatchTimer === null) {
        parentWatchTimer = setInterval(watchParentTransport, PARENT_WATCH_MS);
      }
    });
  }

  // ---- what the page shows -----------------------------------------------------------------

  function setState(kind, text) {
    connection.lastState = { kind: kind || "", text: text };
    renderState();
  }

  function renderState() {
    if (el.stateDot) el.stateDot.className = connection.lastState.kind ? "dot " + connection.lastState.kind : "dot";
    if (el.stateText) el.stateText.textContent = lt(connection.lastState.text);
  }

  function renderPermissionInfo() {
    if (!el.permissionInfo) return;
    const status = connection.lastStatus;
    if (!status) {
      el.permissionInfo.textContent = t("尚未连接 · 无法检查服务端权限", "Not connected · cannot check host permissions");
      return;
    }
    const word = (granted) => (granted ? t("已授权", "granted") : t("未授权", "not granted"));
    el.permissionInfo.textContent =
      t("屏幕：", "Screen: ") + word(Boolean(status.capture)) +
      t(" · 控制：", " · Control: ") + word(status.input === true);
  }

  function renderBuildInfo() {
    if (!el.buildInfo || !connection.buildKnown) return;
    const identity = connection.connectionIdentity;
    const hostBuild = identity && typeof identity.build === "string" && identity.build
      ? identity.build
      : t("未报告版本", "unknown version");
    el.buildInfo.textContent =
      t("客户端", "Client") + " " + CLIENT_BUILD + " · " + t("主机", "Host") + " " + hostBuild;
  }

  function renderMediaNotice() {
    if (el.mediaNotice) el.mediaNotice.textContent = lt(stream.fallbackNotice);
  }

  function setMediaNotice(notice) {
    stream.fallbackNotice = notice || "";
    renderMediaNotice();
  }

  function renderEmptyState() {
    if (!stream.lastBlank) return;
    if (el.emptyTitle) el.emptyTitle.textContent = lt(stream.lastBlank.title);
    if (el.emptyDetail) el.emptyDetail.textContent = lt(stream.lastBlank.detail);
  }

  function connectedTitle() {
    return ["正在等待可用画面", "Waiting for an available frame"];
  }

  function setEmptyDetail(detail) {
    if (!stream.lastBlank) stream.lastBlank = { title: connectedTitle(), detail: detail };
    else stream.lastBlank.detail = detail;
    renderEmptyState();
  }

  function clearJpeg() {
    if (stream.currentUrl) URL.revokeObjectURL(stream.currentUrl);
    stream.currentUrl = null;
    if (el.screen) el.screen.removeAttribute("src");
  }

  function blankScreen(detail, clearMedia = true, level = "warn", reason = "blank-screen") {
    stream.lastDisruptionReason = reason;
    stream.lastDisruptionWall = wallNow();
    journal("media", "media-blank-screen", level, "画面已清空", { reason: reason });
    stream.hasFrame = false;
    removeCover();
    // Only off here: the host keeps its side until a stop or its own checks end it, so a page
    // that never asked for control sends nothing on each of the blanks of a start.
    setControl(false, connection.connected ? "frame-unavailable" : "connection-closed");
    clearJpeg();
    hideElement(el.screen);
    hideElement(el.videoScreen);
    hideElement(el.canvasScreen);
    if (clearMedia) resetVideo();
    showElement(el.emptyState);
    stream.lastBlank = {
      title: connection.connected
        ? connectedTitle()
        : ["画面与控制已停用", "Screen and control are disabled"],
      detail: detail,
    };
    renderEmptyState();
    if (el.frameInfo) el.frameInfo.textContent = "—";
    updateControls();
  }

  // ---- status bar --------------------------------------------------------------------------

  let lastTelemetryAt = -Infinity;

  function formatOne(value) {
    return Number.isFinite(value) ? value.toFixed(1) : "—";
  }

  function refreshTelemetry(force) {
    const now = monotonicNow();
    if (!force && now - lastTelemetryAt < TELEMETRY_MIN_GAP_MS) return;
    lastTelemetryAt = now;
    renderFps(now);
    renderLatency();
    renderBuffer();
    renderTransport();
  }

  function configuredFps() {
    const meta = video.videoMeta;
    return meta && Number.isFinite(meta.fps) && meta.fps > 0 ? meta.fps : null;
  }

  function renderFps(now) {
    if (!el.fpsInfo) return;
    const canvas = isCanvas();
    const fps = document.hidden ? null : media.renderRate.fps(now);
    let text = (canvas ? t("Canvas 绘制：", "Canvas draws: ") : t("实时渲染：", "Rendered: ")) +
      (fps === null ? "—" : formatOne(fps)) + " FPS";
    const configured = configuredFps();
    if (isHevc() && configured !== null) {
      text += t(" / 配置 " + configured + " FPS", " / configured " + configured + " FPS");
    }
    el.fpsInfo.textContent = text;
    el.fpsInfo.title = (canvas
      ? t("最近2秒成功的 Canvas 绘制提交次数（含合并到下一渲染机会的画面），不等于显示器扫描帧率。",
        "Successful Canvas draw submissions over 2s; not display scanout FPS.")
      : "") + t(
      "最近2秒呈现帧数，每0.5秒刷新；优先使用浏览器呈现计数，旧浏览器/JPEG为回调估算。不是编码配置值，也不是网络丢包率。",
      "Presented frames over the last 2s, refreshed every 0.5s; callback estimate for older browsers/JPEG. Not configured FPS or network packet loss.");
  }

  const HOST_TIMING_FIELDS = ["sourceMs", "gpuConvertMs", "nv12ReadbackMs", "mftInputMs", "mftOutputMs", "fmp4WrapMs", "queueMs"];

  function hostTimingsText() {
    const timings = connection.lastStatus && connection.lastStatus.mediaTimings;
    if (!timings || typeof timings !== "object") return "";
    if (!HOST_TIMING_FIELDS.some((field) => Number.isFinite(timings[field]))) return "";
    const v = (field) => formatOne(timings[field]);
    return " · 主机准备 " + v("sourceMs") + " / GPU转色 " + v("gpuConvertMs") + " / NV12回读 " +
      v("nv12ReadbackMs") + " / MFT入 " + v("mftInputMs") + " / MFT出 " + v("mftOutputMs") +
      " / fMP4 " + v("fmp4WrapMs") + " / 排队 " + v("queueMs") + " ms";
  }

  function renderLatency() {
    if (!el.latencyInfo) return;
    const median = Metrics.median(media.latencySamples);
    const staleHevc = isHevc() && video.lastRenderedAt > 0 && monotonicNow() - video.lastRenderedAt > 1500;
    if (!stream.hasFrame || staleHevc) {
      el.latencyInfo.textContent = t("延迟：等待新画面", "Latency: waiting for frames");
    } else if (median === null || median === undefined) {
      el.latencyInfo.textContent = t("延迟：校时中…", "Latency: synchronizing…");
    } else {
      el.latencyInfo.textContent = t("延迟≈", "Latency ≈") + Math.round(median) + " ms";
    }
    let title = isCanvas()
      ? t("WebCodecs 媒体时间轴→Canvas绘制提交估算；不是光学/输入到屏幕延迟。",
        "WebCodecs timeline→Canvas submission estimate; not optical/input-to-photon latency.")
      : "";
    title += t(
      "经时钟校正的媒体时间轴→浏览器渲染估算；不含输入/采样前画面年龄/屏幕扫描。",
      "Clock-corrected media timeline→render estimate; excludes input, pre-sampling frame age and display scanout.");
    const best = clockSync.best();
    if (best) title += " RTT " + formatOne(best.rtt) + " ms, ±" + formatOne(best.rtt / 2) + " ms";
    el.latencyInfo.title = title + hostTimingsText();
  }

  function renderBuffer() {
    if (!el.bufferInfo) return;
    if (!isHevc()) {
      el.bufferInfo.textContent = "";
      el.bufferInfo.title = "";
      return;
    }
    const decode = video.decodeMs === null ? "—" : formatOne(video.decodeMs);
    if (isCanvas()) {
      const pending = video.hevcPlayer ? video.hevcPlayer.stats.pending : 0;
      el.bufferInfo.textContent = t("WebCodecs · 播放缓冲 0 ms · 待解码 ", "WebCodecs · playout buffer 0 ms · pending ") + pending;
      el.bufferInfo.title = t("解码即绘制；绘制后渲染机会确认控制就绪；解码回调 ", "Decode-to-canvas; readiness after a render opportunity; decode callback ") + decode + " ms";
      return;
    }
    const delay = video.playbackDelay;
    el.bufferInfo.textContent = t("缓冲 ", "Buffer ") + Math.round(currentAhead() * 1000) + " ms";
    el.bufferInfo.title = t("目标 ", "Target ") + Math.round(videoTarget() * 1000) + t(" ms；播放 ", " ms; playback ") +
      delay.rate.toFixed(3) + t("×；解码 ", "×; decode ") + decode + " ms";
  }

  // The playout target in seconds: none on the canvas, else the controller's.
  function videoTarget() {
    if (isCanvas()) return 0;
    if (video.playbackDelay.lastUpdate !== null) return video.playbackDelay.target;
    const profile = el.latencySelect && el.latencySelect.value === "stable" ? "stable" : "low";
    return Metrics.bufferTarget(currentFrameRate(), profile);
  }

  // The status bar is hidden unless the user showed it in this tab.
  let connectionInfoShown = (() => {
    try {
      return window.sessionStorage.getItem(CONNECTION_INFO_KEY) === "visible";
    } catch (error) {
      return false;
    }
  })();

  function renderConnectionInfoToggle() {
    const visible = connectionInfoShown;
    if (el.deskView) el.deskView.setAttribute("data-info-hidden", visible ? "false" : "true");
    if (el.connectionInfo) el.connectionInfo.hidden = !visible;
    const toggle = el.connectionInfoToggle;
    if (!toggle) return;
    toggle.textContent = visible
      ? t("隐藏连接信息", "Hide connection info")
      : t("显示连接信息", "Show connection info");
    toggle.setAttribute("aria-expanded", visible ? "true" : "false");
    toggle.setAttribute("aria-pressed", visible ? "true" : "false");
  }

  function toggleConnectionInfo() {
    connectionInfoShown = !connectionInfoShown;
    try {
      window.sessionStorage.setItem(CONNECTION_INFO_KEY, connectionInfoShown ? "visible" : "hidden");
    } catch (error) {
      // storage refused (private mode): the bar still toggles for this page
    }
    renderConnectionInfoToggle();
    refreshTelemetry(true);
  }

  // ---- control -----------------------------------------------------------------------------

  const CONTROL_DEADLINE_MS = 2500;
  const CONTROL_RETRY_MS = 200;
  const MAX_PENDING_CONTROL = 32;
  const CONTROL_HISTORY = 64;
  const MAX_REQUEST_ID = 4294967295;
  const RECOVERABLE_CODES = new Set(["video-not-ready", "video-generation-stale"]);
  const stopReasons = {
    "control-taken-over": "其他连接已接管控制，保持观看",
    "video-render-timeout": "播放器 2.5 秒没有新渲染帧",
    "video-lease-expired": "服务端 video_ready 续租超时",
    "video-buffer-discontinuity": "播放位置已脱离保留缓冲，执行重同步",
    "video-generation-reset": "fMP4 代次/初始化重置",
    "video-resync-timeout": "播放器重同步等待超时",
    "connection-closed": "应用 WebSocket 关闭",
    "page-hidden": "页面切到后台",
    "user-stop": "用户主动停止",
    "server-input-rejected": "服务端拒绝输入，需重新确认开启控制",
  };

  const control = {
    controlling: false,
    controlRequestSeq: 0,
    pendingControlRequests: new Map(),
    latestEnableRequest: null,
    latestDisableRequest: null,
    controlResume: null,
    resumeTimer: null,
    resumeCancelled: false,
    controlHistory: [],
  };

  function identityMatches(a, b) {
    return Boolean(a && b && typeof a.hostInstance === "string" && a.hostInstance &&
      typeof a.sessionId === "string" && a.sessionId &&
      a.hostInstance === b.hostInstance && a.sessionId === b.sessionId);
  }

  // The generation a control request names: the HEVC generation being played, if any.
  function playingGeneration() {
    return isHevc() && video.currentGeneration > 0 ? video.currentGeneration : null;
  }

  function nextRequestId() {
    control.controlRequestSeq = control.controlRequestSeq >= MAX_REQUEST_ID ? 1 : control.controlRequestSeq + 1;
    return control.controlRequestSeq;
  }

  // Called by `send` for every "control" it is about to write: numbers the request and keeps it
  // until its reply.
  function numberControlRequest(message) {
    if (!connection.controlProtocolV2) return null;
    const id = nextRequestId();
    const generation = playingGeneration();
    message.requestId = id;
    if (generation !== null) message.generation = generation;
    const resume = control.controlResume;
    control.pendingControlRequests.set(id, {
      id: id,
      enabled: message.enabled === true,
      generation: generation,
      epoch: connection.epoch,
      identity: connection.connectionIdentity,
      deadline: resume ? resume.deadline : monotonicNow() + CONTROL_DEADLINE_MS,
    });
    while (control.pendingControlRequests.size > MAX_PENDING_CONTROL) {
      control.pendingControlRequests.delete(control.pendingControlRequests.keys().next().value);
    }
    if (message.enabled === true) {
      control.latestEnableRequest = id;
    } else {
      control.latestDisableRequest = id;
      control.latestEnableRequest = null;
    }
    return id;
  }

  // Sends "control"; the request number on success, else null.
  function sendControl(enabled) {
    const message = { type: "control", enabled: enabled };
    if (!send(message)) return null;
    return message.requestId === undefined ? 0 : message.requestId;
  }

  function enableOutstanding() {
    const id = control.latestEnableRequest;
    return id !== null && control.pendingControlRequests.has(id);
  }

  function disableOutstanding() {
    const id = control.latestDisableRequest;
    return id !== null && control.pendingControlRequests.has(id);
  }

  function controlPrefersSingleFrame() {
    return control.controlling || enableOutstanding() || disableOutstanding() || control.controlResume !== null;
  }

  function forgetLatestEnable() {
    control.latestEnableRequest = null;
  }

  function forgetControlRequests() {
    control.pendingControlRequests.clear();
    control.latestEnableRequest = null;
    control.latestDisableRequest = null;
  }

  function describeStop(reason) {
    return stopReasons[reason] || reason;
  }

  function lastBufferedRange() {
    const buffer = video.sourceBuffer;
    const ranges = buffer ? bufferedRanges(buffer) : [];
    return ranges.length > 0 ? ranges[ranges.length - 1] : null;
  }

  function setControl(enabled, reason = "local-reset") {
    const wasResuming = control.controlResume !== null;
    const wasControlling = control.controlling;
    if (enabled || reason !== "video-generation-reset") cancelResume();
    // Only control that was on can have left keys or buttons down on the host; a "release" for a
    // page that never controlled would be noise on every blank screen.
    if (!enabled) releaseAllInput(wasControlling);
    const next = enabled === true && connection.connected && stream.hasFrame;
    const changed = next !== control.controlling;
    control.controlling = next;
    if (changed || (!next && wasResuming && reason !== "video-generation-reset")) {
      noteControlChange(next, reason);
      // A host reply sets its own text right after; this covers control that ends here alone.
      const header = next ? null : headerAfterLocalControlOff(
        connection.lastState.text, connection.connected, control.controlResume !== null);
      if (header) setState("online", header);
    }
    updateControls();
    if (next) {
      const surface = activeSurface();
      if (surface) surface.focus({ preventScroll: true });
    } else {
      closeTextDialog();
    }
  }

  function noteControlChange(enabled, reason) {
    if (enabled) {
      journal("control", "control-enabled", "info", "控制已开启（服务端确认）", {});
    } else {
      journal("control", "control-stopped", reason === "user-stop" ? "info" : "error",
        "控制已停止：" + describeStop(reason), { reason: reason });
    }
    const range = lastBufferedRange();
    const entry = {
      enabled: enabled,
      reason: reason,
      at: monotonicNow(),
      generation: video.currentGeneration,
      mediaTime: video.lastMediaTime >= 0 ? video.lastMediaTime : null,
      bufferStart: range ? range.start : null,
      bufferEnd: range ? range.end : null,
    };
    control.controlHistory.push(entry);
    if (control.controlHistory.length > CONTROL_HISTORY) control.controlHistory.shift();
    if (el.controlButton) {
      el.controlButton.title = enabled
        ? t("指针移动跟随视频帧率发送，最多每秒 20 次", "Pointer moves follow the video frame rate, at most 20 per second")
        : t("控制停止原因", "Control stop reason") + ": " + reason;
    }
    firePageEvent("orvo:control", Object.assign({}, entry));
  }

  function stopControl(reason = "user-stop") {
    control.resumeCancelled = true;
    forgetLatestEnable();
    sendControl(false);
    setControl(false, reason);
  }

  function suspendForResync(generation, deadline) {
    cancelResume();
    control.controlResume = {
      generation: generation,
      deadline: deadline,
      requested: false,
      retryAt: 0,
      awaitDisable: false,
      disableRequested: false,
      disableRequestId: null,
    };
    setState("online", RESYNC_TEXT);
    const ticket = connection.epoch;
    control.resumeTimer = setTimeout(() => {
      control.resumeTimer = null;
      if (ticket === connection.epoch && control.controlResume) stopControl("video-resync-timeout");
    }, Math.max(0, deadline - monotonicNow()));
    updateControls();
    return control.controlResume;
  }

  function cancelResume() {
    if (control.resumeTimer !== null) clearTimeout(control.resumeTimer);
    control.resumeTimer = null;
    control.controlResume = null;
  }

  function resumeAllowed() {
    return connection.connected && connection.inputGranted && !document.hidden;
  }

  // Before a new generation resets anything: whether control is to come back on it, and until
  // when. None when nothing was on or wanted.
  function decideControlResume() {
    const running = control.controlResume;
    const pendingId = control.latestEnableRequest;
    const pending = pendingId !== null ? control.pendingControlRequests.get(pendingId) : null;
    const pendingWanted = Boolean(pending && !control.resumeCancelled &&
      identityMatches(pending.identity, connection.connectionIdentity));
    if (!(control.controlling || running || pendingWanted) || !resumeAllowed()) return null;
    const deadline = running ? running.deadline : pendingWanted ? pending.deadline : monotonicNow() + CONTROL_DEADLINE_MS;
    if (!(deadline > monotonicNow())) return null;
    return {
      deadline: deadline,
      awaitDisable: Boolean(running && running.awaitDisable),
      disableRequested: Boolean(running && running.disableRequested),
      disableRequestId: running ? running.disableRequestId : null,
    };
  }

  function armControlResume(resume) {
    if (!resume) return;
    control.resumeCancelled = false;
    const record = suspendForResync(video.currentGeneration, resume.deadline);
    record.awaitDisable = resume.awaitDisable;
    record.disableRequested = resume.disableRequested;
    record.disableRequestId = resume.disableRequestId;
  }

  // The playhead fell out of the retained buffer: control pauses until the host confirmed the
  // disable and the video shows again.
  function suspendForEviction() {
    const disableId = sendControl(false);
    setControl(false, "video-buffer-discontinuity");
    const record = suspendForResync(video.currentGeneration, monotonicNow() + CONTROL_DEADLINE_MS);
    record.awaitDisable = true;
    record.disableRequested = disableId !== null;
    record.disableRequestId = disableId;
  }

  // On every rendered frame of the current generation.
  function proceedControlResume() {
    const record = control.controlResume;
    if (!record) return;
    const now = monotonicNow();
    if (record.awaitDisable) {
      if (!record.disableRequested) {
        const id = sendControl(false);
        if (id !== null) {
          record.disableRequested = true;
          record.disableRequestId = id;
        }
      }
      return;
    }
    if (record.requested || record.generation !== video.currentGeneration || !(now < record.deadline) ||
        now < record.retryAt || !resumeAllowed()) {
      return;
    }
    if (!sendVideoReady(now)) return;
    if (sendControl(true) !== null) record.requested = true;
  }

  function onControlMessage(message) {
    journal("control", "control-server-ack", message.enabled === false ? "warn" : "info", "服务端控制回复", {
      enabled: message.enabled,
      reason: message.reason,
      requestId: message.requestId,
      requestGeneration: message.generation,
      serverGeneration: message.currentGeneration,
      replyRecoverable: message.recoverable,
      errorCode: message.errorCode,
    });
    handleControlReply(message);
  }

  function handleControlReply(message) {
    if (message.reason === "control-taken-over" || message.errorCode === "control-taken-over") {
      stopControl("control-taken-over");
      setState("online", ["其他连接已接管控制，你仍可继续观看", "Another viewer took control; you can keep watching"]);
      return;
    }
    const hasError = typeof message.error === "string" && message.error !== "";
    const recoverable = message.enabled === false && RECOVERABLE_CODES.has(message.errorCode) &&
      message.recoverable === true;
    if (message.enabled === true && message.requestId === undefined) {
      journal("control", "control-stale-reply", "warn", "忽略没有关联请求编号的开启回复", {});
      return;
    }
    const id = message.requestId;
    let request = null;
    if (id !== undefined && (!hasError || recoverable)) {
      request = control.pendingControlRequests.get(id) || null;
      control.pendingControlRequests.delete(id);
      if (replyIsStale(request, id, message)) {
        journal("control", "control-stale-reply", "warn", "忽略已过期的控制回复；不取消新代次恢复", { requestId: id });
        return;
      }
    } else if (id !== undefined) {
      control.pendingControlRequests.delete(id);
    }
    if (recoverable && retryAfterRefusal(request, id)) return;
    const resume = control.controlResume;
    if (message.enabled === false && !hasError && resume && resume.awaitDisable &&
        (id === resume.disableRequestId || id === control.latestDisableRequest)) {
      resume.awaitDisable = false;
      return;
    }
    if (message.enabled === true &&
        (control.resumeCancelled || document.hidden || !connection.inputGranted || !stream.hasFrame)) {
      sendControl(false);
      return;
    }
    if (message.enabled === true || (hasError && message.reason !== "video-lease-expired")) forgetLatestEnable();
    setControl(message.enabled === true,
      message.reason || message.errorCode || message.error || "server-control");
    // The host has the last word, also over a take-over or refusal notice shown before: once it
    // confirms the page's own disable, the page is plainly view-only.
    setState("online", hasError ? message.error : control.controlling ? IN_CONTROL_TEXT : VIEW_ONLY_TEXT);
  }

  function replyIsStale(request, id, message) {
    if (!request || request.epoch !== connection.epoch) return true;
    if (request.enabled) {
      if (id !== control.latestEnableRequest || request.generation !== playingGeneration()) return true;
    } else {
      const resume = control.controlResume;
      const awaited = resume && resume.awaitDisable && id === resume.disableRequestId;
      if (id !== control.latestDisableRequest && !awaited) return true;
    }
    return request.generation !== null && message.generation !== request.generation;
  }

  // A refusal because the video was not ready yet: keep a bounded intent to resume.
  function retryAfterRefusal(request, id) {
    const resume = control.controlResume;
    if (!request || !(resume || id === control.latestEnableRequest)) return false;
    const deadline = resume ? resume.deadline : request.deadline;
    const now = monotonicNow();
    if (control.resumeCancelled || document.hidden || !connection.connected || !connection.inputGranted ||
        !connection.wanted || !(deadline > now) || !identityMatches(request.identity, connection.connectionIdentity)) {
      return false;
    }
    const record = resume || suspendForResync(video.currentGeneration, deadline);
    record.requested = false;
    record.retryAt = now + CONTROL_RETRY_MS;
    forgetLatestEnable();
    journal("control", "control-retry-wait", "warn", "视频尚未就绪：保留有界恢复意图，等待当前代次真实渲染", {});
    updateControls();
    return true;
  }

  function onInputError(message) {
    journal("control", "input-rejected", "error", "服务端拒绝输入", {});
    stopControl("server-input-rejected");
    setState("online", typeof message.message === "string" && message.message
      ? message.message
      : ["输入未生效，请重新启用控制", "Input was rejected; enable control again"]);
  }

  function onControlButton() {
    if (control.controlling || control.controlResume || enableOutstanding()) {
      stopControl("user-stop");
      return;
    }
    control.resumeCancelled = false;
    sendControl(true);
  }

  function updateControls() {
    const connected = connection.connected;
    const hevc = isHevc();
    if (el.prefetchSelect) {
      el.prefetchSelect.disabled = connection.hostPrefetchLimit === 1 || !hevc;
      el.prefetchSelect.title = connection.hostPrefetchLimit === 1
        ? "旧主机不支持预取，实际使用单帧"
        : controlPrefersSingleFrame()
          ? "控制优先：实际使用单帧拉取，停止控制后恢复预取"
          : "最多3个在途请求，最多4个待处理分片；控制时自动切换单帧";
    }
    for (const select of [el.mediaSelect, el.rendererSelect]) {
      if (select) select.disabled = !connected || stream.selectingStream;
    }
    if (el.latencySelect) {
      el.latencySelect.disabled = isCanvas();
      el.latencySelect.title = isCanvas() ? "WebCodecs 解码即绘制，不使用 MSE 播放缓冲" : "MSE 播放缓冲策略";
    }
    const resuming = control.controlResume !== null;
    if (el.controlButton) {
      el.controlButton.disabled = !connected || !connection.inputGranted || (!stream.hasFrame && !resuming);
      el.controlButton.textContent = control.controlling
        ? t("停止控制", "Stop control")
        : resuming
          ? t("取消恢复控制", "Cancel control recovery")
          : enableOutstanding()
            ? t("取消开启控制", "Cancel enabling control")
            : t("开始控制", "Start control");
    }
    if (el.pasteButton) el.pasteButton.disabled = !control.controlling;
    if (el.clipboardButton) {
      el.clipboardButton.disabled = !control.controlling || clipboard.busy;
      el.clipboardButton.textContent = clipboard.busy ? t("读取中…", "Reading…") : t("获取剪贴板", "Get clipboard");
    }
    for (const surface of [el.screen, el.videoScreen, el.canvasScreen]) {
      if (surface) surface.classList.toggle("controlling", control.controlling);
    }
  }


  // ---- input: pointer, buttons, wheel, keys, touch, text and clipboard -----------------------

  const CLIPBOARD_TIMEOUT_MS = 12000;
  const TOAST_MS = 3200;
  const DOWNLOAD_REVOKE_MS = 10000;
  const MOVE_SLACK_MS = 0.01;
  const BUTTON_BITS = [1, 4, 2]; // `buttons` bit of left, middle, right
  const CLIPBOARD_PICTURE_NAME = "orvo-clipboard.png";
  const TEXT_LIMIT_TEXT = [
    "最多 2000 字 / 6000 UTF-8 字节（表情符号可能占更多字节）",
    "At most 2000 characters / 6000 UTF-8 bytes (emoji may use more bytes)",
  ];
  const SESSION_EXPIRED_TEXT = [
    "会话已过期或共享已重启，请重新登录",
    "The session expired or sharing restarted. Please sign in again.",
  ];
  const TEXT_NOT_SENT_TEXT = [
    "连接繁忙，文字未发送，请稍后重试",
    "The connection is busy; the text was not sent. Try again.",
  ];
  const CLIPBOARD_WRITE_FAILED = ["写入远程剪贴板失败", "Could not write to the remote clipboard"];
  const CLIPBOARD_READ_FAILED = ["读取远程剪贴板失败", "Could not read the remote clipboard"];
  const CLIPBOARD_IMAGE_LEAD = [
    "远程剪贴板是一张图片，浏览器未能自动写入本机剪贴板。可点“重试复制”，或下载 PNG。",
    "The remote clipboard contains an image the browser could not write automatically. Retry copy, or download the PNG.",
  ];
  const CLIPBOARD_TEXT_LEAD = [
    "浏览器未能自动写入本机剪贴板。请点“重试复制”，或在文本框内按 Ctrl+C。",
    "The browser could not write to the local clipboard. Choose Retry copy, or press Ctrl+C in the text box.",
  ];
  const CLIPBOARD_IMAGE_ALT = ["远程剪贴板图片", "Remote clipboard image"];

  Object.assign(el, {
    textDialog: $("textDialog"), textForm: $("textForm"), textInput: $("textInput"),
    textError: $("textError"), cancelText: $("cancelText"),
    sendTextClipboard: $("sendTextClipboard"), sendText: $("sendText"),
    clipboardDialog: $("clipboardDialog"), clipboardDialogLead: $("clipboardDialogLead"),
    clipboardText: $("clipboardText"), clipboardImage: $("clipboardImage"),
    clipboardError: $("clipboardError"), clipboardDownload: $("clipboardDownload"),
    clipboardRetry: $("clipboardRetry"), clipboardClose: $("clipboardClose"),
    appToast: $("appToast"),
  });

  let moveQueued = null;
  let moveTimer = null;
  let lastMoveAt = -Infinity;
  let lastSentMove = null; // { x, y, epoch }: a new connection's host has seen no position yet
  let scrollQueued = { dx: 0, dy: 0 };
  let scrollTimer = null;
  let lastScrollAt = -Infinity;
  const heldKeys = new Set();
  const touchPoints = new Map(); // pointer id → { startX, startY, clientX, clientY }
  let touchGesture = null;
  let touchHoldTimer = null;
  let suppressTouchMouseUntil = -Infinity;
  const clipboard = { busy: false, capture: null, objectUrl: null };
  let toastTimer = null;
  let textErrorShown = null; // kept as given, so a language switch renders it again
  let clipboardErrorShown = null;

  function activeSurface() {
    if (!isHevc()) return el.screen;
    return isCanvas() ? el.canvasScreen : el.videoScreen;
  }

  function inputReady() {
    return control.controlling && stream.hasFrame;
  }

  function currentInputInterval() {
    return inputInterval(stream.mediaFormat, currentFrameRate(), media.renderRate.fps(monotonicNow()));
  }

  // The surfaces are sized to their picture, so the bounding box is the picture itself. None
  // while the surface has no size (hidden): a position there would mean nothing.
  function normalized(event, surface = activeSurface()) {
    if (!surface || !event) return null;
    const box = surface.getBoundingClientRect();
    if (!(box.width > 0) || !(box.height > 0)) return null;
    return {
      x: clampUnit((event.clientX - box.left) / box.width),
      y: clampUnit((event.clientY - box.top) / box.height),
    };
  }

  function focusSurface(surface = activeSurface()) {
    if (surface) surface.focus({ preventScroll: true });
  }

  // ---- pointer moves ----

  function queueMove(point) {
    if (!point || !inputReady()) return;
    const move = compactMove(point);
    const last = lastSentMove && lastSentMove.epoch === connection.epoch ? lastSentMove : null;
    if (last && !movedEnough(last, move)) {
      // Back where the host already is: an older queued position must not be sent after it.
      moveQueued = null;
      return;
    }
    moveQueued = move;
    if (moveTimer === null) armMoveTimer(Math.max(0, lastMoveAt + currentInputInterval() - monotonicNow()));
  }

  function armMoveTimer(delay) {
    const ticket = connection.epoch;
    moveTimer = setTimeout(() => {
      moveTimer = null;
      if (ticket === connection.epoch) flushMove();
    }, delay);
  }

  function flushMove() {
    if (!moveQueued) return;
    if (!inputReady()) {
      moveQueued = null;
      return;
    }
    const interval = currentInputInterval();
    const wait = lastMoveAt + interval - monotonicNow();
    if (wait > MOVE_SLACK_MS) {
      armMoveTimer(wait);
      return;
    }
    const move = moveQueued;
    if (send({ type: "pointer", x: move.x, y: move.y })) {
      lastMoveAt = monotonicNow();
      lastSentMove = { x: move.x, y: move.y, epoch: connection.epoch };
      moveQueued = null;
    } else {
      armMoveTimer(interval); // the connection is congested: only the newest position waits
    }
  }

  // ---- mouse and pen buttons ----

  function emulatedMouse(event) {
    return event.pointerType === "mouse" &&
      isEmulatedMouse(event, suppressTouchMouseUntil - inputRules.EMULATED_MOUSE_MS, monotonicNow());
  }

  function sendButton(point, button, down, clicks) {
    return send({ type: "button", x: point.x, y: point.y, button: button, down: down, clicks: clicks });
  }

  function pressButton(event, surface) {
    if (!inputReady() || surface !== activeSurface()) return;
    const point = normalized(event, surface);
    if (!point) return;
    event.preventDefault();
    moveQueued = null;
    focusSurface(surface);
    try {
      surface.setPointerCapture(event.pointerId);
    } catch (error) {
      // without capture the release after the click is made at the button up
    }
    sendButton(point, event.button, true, clampClicks(event.detail));
  }

  function releaseButton(event, surface) {
    if (!control.controlling) return;
    event.preventDefault();
    const point = normalized(event, surface);
    if (point) sendButton(point, event.button, false, clampClicks(event.detail));
  }

  function isSentButton(button) {
    return button === 0 || button === 1 || button === 2;
  }

  function onSurfacePointerDown(event) {
    const surface = event.currentTarget;
    if (event.pointerType === "touch") {
      onTouchDown(event, surface);
      return;
    }
    if (emulatedMouse(event) || !isSentButton(event.button)) return;
    pressButton(event, surface);
  }

  function onSurfacePointerMove(event) {
    const surface = event.currentTarget;
    if (event.pointerType === "touch") {
      onTouchMove(event);
      return;
    }
    if (emulatedMouse(event)) return;
    // A second button pressed or released while another is held comes as a move.
    if (isSentButton(event.button)) {
      if ((event.buttons & BUTTON_BITS[event.button]) !== 0) pressButton(event, surface);
      else releaseButton(event, surface);
      return;
    }
    if (surface === activeSurface()) queueMove(normalized(event, surface));
  }

  function onSurfacePointerUp(event) {
    if (event.pointerType === "touch" || emulatedMouse(event) || !isSentButton(event.button)) return;
    const surface = event.currentTarget;
    releaseButton(event, surface);
    // The capture's end releases everything after the click; without one, do it here.
    if (control.controlling && !surface.hasPointerCapture(event.pointerId)) releaseAllInput();
  }

  function onSurfacePointerCancel(event) {
    if (event.pointerType !== "touch") releaseAllInput(); // touch contacts: onWindowTouchEnd
  }

  function onLostPointerCapture(event) {
    // A touch contact already handled by its gesture loses its capture normally.
    if (event.pointerType === "touch" && !touchPoints.has(event.pointerId)) return;
    releaseAllInput();
  }

  function onContextMenu(event) {
    if (control.controlling) event.preventDefault();
  }

  // ---- wheel ----

  function onWheel(event) {
    if (!control.controlling) return;
    event.preventDefault();
    if (!stream.hasFrame) {
      scrollQueued = { dx: 0, dy: 0 };
      return;
    }
    scrollQueued = accumulateWheel(scrollQueued, wheelUnits(event));
    if (scrollTimer === null) {
      armScrollTimer(Math.max(0, lastScrollAt + currentInputInterval() - monotonicNow()));
    }
  }

  function armScrollTimer(delay) {
    const ticket = connection.epoch;
    scrollTimer = setTimeout(() => {
      scrollTimer = null;
      if (ticket === connection.epoch) flushScroll();
    }, delay);
  }

  function flushScroll() {
    if (!inputReady()) {
      scrollQueued = { dx: 0, dy: 0 };
      return;
    }
    const interval = currentInputInterval();
    const wait = lastScrollAt + interval - monotonicNow();
    if (wait > MOVE_SLACK_MS) {
      armScrollTimer(wait);
      return;
    }
    const { step, rest } = takeWheelStep(scrollQueued);
    if (step.dx === 0 && step.dy === 0) return; // a fraction of a unit waits for more
    if (send({ type: "scroll", dx: step.dx, dy: step.dy })) {
      lastScrollAt = monotonicNow();
      scrollQueued = rest;
    }
    const left = takeWheelStep(scrollQueued).step;
    if (left.dx !== 0 || left.dy !== 0) armScrollTimer(interval);
  }

  // ---- keys ----

  function textDialogOpen() {
    return Boolean(el.textDialog && el.textDialog.open);
  }

  function onKeyDown(event) {
    if (!control.controlling || textDialogOpen()) return;
    if (isStopChord(event)) {
      event.preventDefault();
      stopControl("user-stop");
      return;
    }
    const surface = activeSurface();
    if (!surface || document.activeElement !== surface) return;
    if (event.isComposing || event.keyCode === 229 || !allowedCode(event.code)) return;
    event.preventDefault();
    // Auto-repeat stays local: the key is held on the host until its key up.
    if (event.repeat || heldKeys.has(event.code)) return;
    heldKeys.add(event.code);
    send({ type: "key", code: event.code, down: true, repeat: false });
  }

  function onKeyUp(event) {
    if (!heldKeys.has(event.code)) return;
    event.preventDefault();
    heldKeys.delete(event.code);
    send({ type: "key", code: event.code, down: false, repeat: false });
  }

  // ---- touch ----

  function markTouch() {
    suppressTouchMouseUntil = monotonicNow() + inputRules.EMULATED_MOUSE_MS;
  }

  function clearHoldTimer() {
    if (touchHoldTimer !== null) clearTimeout(touchHoldTimer);
    touchHoldTimer = null;
  }

  function touchAllowed(gesture) {
    return Boolean(gesture && !gesture.cancelled && control.controlling && connection.connected &&
      connection.inputGranted && stream.hasFrame && !document.hidden &&
      gesture.epoch === connection.epoch && gesture.generation === video.currentGeneration &&
      gesture.surface === activeSurface());
  }

  // A gesture's button is never retried: control ends rather than leave a button pressed.
  function sendTouchButton(point, button, down) {
    if (sendButton(point, button, down, 1)) return true;
    stopControl("touch-input-send-failed");
    return false;
  }

  function startDrag(gesture) {
    clearHoldTimer();
    if (!touchAllowed(gesture) || gesture.two || gesture.down) return;
    gesture.down = true;
    sendTouchButton(gesture.start, 0, true);
  }

  function onTouchDown(event, surface) {
    event.preventDefault();
    markTouch();
    if (!inputReady() || document.hidden || surface !== activeSurface()) return;
    if (event.isPrimary && touchPoints.size > 0) {
      // The earlier contacts ended without our seeing it.
      releaseAllInput();
      touchPoints.clear();
      touchGesture = null;
    }
    if (!event.isPrimary && touchPoints.size === 0) return;
    const start = normalized(event, surface);
    if (!start) return;
    moveQueued = null;
    focusSurface(surface);
    try {
      surface.setPointerCapture(event.pointerId);
    } catch (error) {
      releaseAllInput();
      return;
    }
    touchPoints.set(event.pointerId, {
      startX: event.clientX, startY: event.clientY, clientX: event.clientX, clientY: event.clientY,
    });
    if (touchPoints.size === 1) {
      startGesture(start, surface);
    } else {
      joinGesture();
    }
  }

  function startGesture(start, surface) {
    const gesture = {
      start: start,
      startAt: monotonicNow(),
      surface: surface,
      epoch: connection.epoch,
      generation: video.currentGeneration,
      two: false,
      down: false,
      cancelled: false,
      centre: null,
    };
    touchGesture = gesture;
    clearHoldTimer();
    touchHoldTimer = setTimeout(() => {
      touchHoldTimer = null;
      if (touchGesture === gesture) startDrag(gesture);
    }, inputRules.TOUCH_HOLD_MS);
  }

  function joinGesture() {
    clearHoldTimer();
    const gesture = touchGesture;
    const joined = gesture && !gesture.cancelled && !gesture.two && !gesture.down &&
      touchPoints.size === 2 && monotonicNow() - gesture.startAt <= inputRules.TOUCH_JOIN_MS;
    if (!joined) {
      releaseAllInput();
      return;
    }
    const [first, second] = Array.from(touchPoints.values());
    const centre = normalized({
      clientX: (first.startX + second.startX) / 2,
      clientY: (first.startY + second.startY) / 2,
    }, gesture.surface);
    if (!centre) {
      releaseAllInput();
      return;
    }
    gesture.two = true;
    gesture.centre = centre;
  }

  function onTouchMove(event) {
    const contact = touchPoints.get(event.pointerId);
    if (!contact) return;
    event.preventDefault();
    markTouch();
    contact.clientX = event.clientX;
    contact.clientY = event.clientY;
    const gesture = touchGesture;
    if (!gesture || gesture.cancelled) return;
    const travel = Math.hypot(contact.clientX - contact.startX, contact.clientY - contact.startY);
    if (travel > inputRules.TOUCH_SLOP) {
      if (gesture.two) {
        releaseAllInput();
        return;
      }
      if (!gesture.down) startDrag(gesture);
    }
    if (gesture.down && touchAllowed(gesture)) queueMove(normalized(contact, gesture.surface));
  }

  // Touch ends are taken on the window: a contact may end outside the surface.
  function onWindowTouchEnd(event) {
    if (event.pointerType !== "touch") return;
    const contact = touchPoints.get(event.pointerId);
    if (!contact) return;
    markTouch();
    if (event.type === "pointercancel") {
      touchPoints.delete(event.pointerId);
      releaseAllInput();
      if (touchPoints.size === 0) touchGesture = null;
      return;
    }
    event.preventDefault();
    contact.clientX = event.clientX;
    contact.clientY = event.clientY;
    touchPoints.delete(event.pointerId);
    if (touchPoints.size > 0) return;
    clearHoldTimer();
    const gesture = touchGesture;
    touchGesture = null;
    if (!touchAllowed(gesture)) return;
    finishGesture(gesture, normalized(contact, gesture.surface));
  }

  function finishGesture(gesture, lift) {
    if (gesture.two) {
      if (monotonicNow() - gesture.startAt <= inputRules.TOUCH_TAP_MS) {
        if (sendTouchButton(gesture.centre, 2, true)) sendTouchButton(gesture.centre, 2, false);
      }
      return;
    }
    if (!lift) return;
    // The button carries the lift position, so a queued move to it would only come late.
    moveQueued = null;
    if (gesture.down) {
      sendTouchButton(lift, 0, false);
      return;
    }
    if (sendTouchButton(lift, 0, true)) sendTouchButton(lift, 0, false);
  }

  // ---- releasing everything ----

  function releaseAllInput(tellHost = true) {
    clearHoldTimer();
    if (touchGesture) touchGesture.cancelled = true;
    moveQueued = null;
    if (moveTimer !== null) clearTimeout(moveTimer);
    moveTimer = null;
    scrollQueued = { dx: 0, dy: 0 };
    if (scrollTimer !== null) clearTimeout(scrollTimer);
    scrollTimer = null;
    heldKeys.clear();
    if (tellHost && connection.connected) send({ type: "release" });
  }

  // ---- typing a text ----

  function renderTextError() {
    if (el.textError) el.textError.textContent = textErrorShown === null ? "" : lt(textErrorShown);
  }

  function setTextError(text) {
    textErrorShown = text === undefined ? null : text;
    renderTextError();
  }

  function openTextDialog() {
    if (!control.controlling || !el.textDialog) return;
    releaseAllInput();
    setTextError(null);
    if (!el.textDialog.open) {
      try {
        el.textDialog.showModal();
      } catch (error) {
        return; // not in the document, or already open without being modal
      }
    }
    if (el.textInput) el.textInput.focus();
  }

  function closeTextDialog() {
    if (el.textDialog && el.textDialog.open) el.textDialog.close();
  }

  // "发送" is the form's submit button: a refused text must keep the dialog open.
  function onSendText(event) {
    event.preventDefault();
    const text = sendableText(el.textInput.value);
    if (!textWithinLimits(text)) {
      setTextError(TEXT_LIMIT_TEXT);
      return;
    }
    // The text is typed only once the host has it; a refused send keeps it for another try.
    if (control.controlling && text !== "" && !send({ type: "text", text: text })) {
      setTextError(TEXT_NOT_SENT_TEXT);
      return;
    }
    el.textInput.value = "";
    setTextError(null);
    closeTextDialog();
    focusSurface();
  }

  // The host's error text of a failed answer, if it gave one.
  async function answerError(answer) {
    try {
      const body = await answer.json();
      return body && typeof body.error === "string" && body.error ? body.error : null;
    } catch (error) {
      return null;
    }
  }

  async function writeTextToRemoteClipboard() {
    const text = el.textInput.value;
    if (text === "") {
      setTextError(["请先输入要写入的文字", "Enter text to copy first"]);
      return;
    }
    if (!textWithinLimits(text)) {
      setTextError(TEXT_LIMIT_TEXT);
      return;
    }
    const ticket = connection.epoch;
    el.sendTextClipboard.disabled = true;
    try {
      const answer = await fetchWithTimeout("api/clipboard", {
        method: "PUT",
        headers: { "content-type": "text/plain; charset=utf-8" },
        body: text,
        cache: "no-store",
      }, CLIPBOARD_TIMEOUT_MS);
      if (ticket !== connection.epoch) return;
      if (answer.status === 401) {
        closeTextDialog();
        showLogin(SESSION_EXPIRED_TEXT);
        return;
      }
      if (!answer.ok) {
        const error = await answerError(answer);
        if (ticket === connection.epoch) setTextError(error || CLIPBOARD_WRITE_FAILED);
        return;
      }
      el.textInput.value = "";
      setTextError(null);
      closeTextDialog();
      focusSurface();
      showToast(["已写入远程剪贴板，可在远程电脑上粘贴", "Copied to the remote clipboard; paste on the remote computer"]);
    } catch (error) {
      if (ticket === connection.epoch) setTextError(CLIPBOARD_WRITE_FAILED);
    } finally {
      el.sendTextClipboard.disabled = false;
    }
  }

  // ---- reading the remote clipboard ----

  async function captureRemoteClipboard() {
    if (!control.controlling || clipboard.busy) return;
    const ticket = connection.epoch;
    const current = () => ticket === connection.epoch;
    clipboard.busy = true;
    updateControls();
    try {
      const failure = await readRemoteClipboard(current);
      if (failure && current()) showToast(failure);
    } catch (error) {
      if (current()) showToast(CLIPBOARD_READ_FAILED);
    } finally {
      clipboard.busy = false;
      updateControls();
    }
  }

  // What went wrong (a host text or a pair), or null when done or no longer current.
  async function readRemoteClipboard(current) {
    const answer = await fetchWithTimeout("api/clipboard", { cache: "no-store" }, CLIPBOARD_TIMEOUT_MS);
    if (!current()) return null;
    if (answer.status === 401) {
      showLogin(SESSION_EXPIRED_TEXT);
      return null;
    }
    if (!answer.ok) {
      const error = await answerError(answer);
      return current() ? error || CLIPBOARD_READ_FAILED : null;
    }
    const mime = mimeOf(answer.headers.get("content-type"));
    if (mime === "image/png") {
      const received = await answer.blob();
      if (!current()) return null;
      const picture = received.type === "image/png" ? received : new Blob([received], { type: "image/png" });
      const copied = await writePictureToBrowser(picture);
      if (!current()) return null;
      if (copied) showToast(["远程剪贴板图片已复制到本机", "Remote clipboard image copied to this device"]);
      else openClipboardDialog({ mime: mime, picture: picture }, null);
      return null;
    }
    if (mime === "text/plain") {
      const text = await answer.text();
      if (!current()) return null;
      const copied = await writeTextToBrowser(text);
      if (!current()) return null;
      if (copied) showToast(["远程剪贴板文字已复制到本机", "Remote clipboard text copied to this device"]);
      else openClipboardDialog({ mime: mime, text: text }, null);
      return null;
    }
    return ["远程剪贴板返回了不支持的格式", "The remote clipboard returned an unsupported format"];
  }

  // ---- the browser's clipboard ----

  async function writeTextToBrowser(text) {
    const api = navigator.clipboard;
    if (window.isSecureContext && api && typeof api.writeText === "function") {
      try {
        await api.writeText(text);
        return true;
      } catch (error) {
        // refused (no permission, no user activation): the copy command may still work
      }
    }
    return copyWithCommand(text);
  }

  // Plain HTTP on a LAN is no secure context, so this is the common path there. Inside an open
  // modal dialog the rest of the page is inert, so the buffer goes into the dialog.
  function copyWithCommand(text) {
    const host = el.clipboardDialog && el.clipboardDialog.open ? el.clipboardDialog : document.body;
    if (!host) return false;
    const buffer = document.createElement("textarea");
    buffer.className = "clipboard-copy-buffer";
    buffer.readOnly = true;
    buffer.tabIndex = -1;
    buffer.setAttribute("aria-hidden", "true");
    buffer.value = text;
    const previous = document.activeElement;
    host.appendChild(buffer);
    let copied = false;
    try {
      buffer.focus({ preventScroll: true });
      buffer.select();
      buffer.setSelectionRange(0, buffer.value.length);
      copied = document.execCommand("copy") === true;
    } catch (error) {
      copied = false;
    } finally {
      buffer.remove();
      if (previous && previous !== document.body && previous.isConnected && typeof previous.focus === "function") {
        previous.focus({ preventScroll: true });
      }
    }
    return copied;
  }

  // Pictures have no fall-back: only a clipboard item of type "image/png" carries them.
  async function writePictureToBrowser(picture) {
    const api = navigator.clipboard;
    if (!window.isSecureContext || !api || typeof api.write !== "function") return false;
    if (typeof ClipboardItem !== "function") return false;
    if (typeof ClipboardItem.supports === "function" && !ClipboardItem.supports("image/png")) return false;
    try {
      await api.write([new ClipboardItem({ "image/png": picture })]);
      return true;
    } catch (error) {
      return false;
    }
  }

  // ---- fall-back dialog ----

  function revokeClipboardUrl() {
    if (clipboard.objectUrl) URL.revokeObjectURL(clipboard.objectUrl);
    clipboard.objectUrl = null;
    if (el.clipboardImage) el.clipboardImage.removeAttribute("src");
  }

  function renderClipboardError() {
    if (el.clipboardError) {
      el.clipboardError.textContent = clipboardErrorShown === null ? "" : lt(clipboardErrorShown);
    }
  }

  function setClipboardError(text) {
    clipboardErrorShown = text === undefined ? null : text;
    renderClipboardError();
  }

  // The texts that depend on what the dialog shows; the language switch renders them again.
  function renderClipboardDialog() {
    const content = clipboard.capture;
    if (!content) return;
    const picture = content.mime === "image/png";
    if (el.clipboardDialogLead) el.clipboardDialogLead.textContent = lt(picture ? CLIPBOARD_IMAGE_LEAD : CLIPBOARD_TEXT_LEAD);
    if (picture && el.clipboardImage) el.clipboardImage.alt = lt(CLIPBOARD_IMAGE_ALT);
    renderClipboardError();
  }

  function selectClipboardText() {
    const content = clipboard.capture;
    if (!content || content.mime === "image/png" || !el.clipboardText) return;
    el.clipboardText.focus({ preventScroll: true });
    el.clipboardText.select();
  }

  function openClipboardDialog(content, error) {
    if (!el.clipboardDialog) return;
    revokeClipboardUrl();
    clipboard.capture = content;
    for (const element of [el.clipboardText, el.clipboardImage, el.clipboardDownload]) {
      if (element) element.hidden = true;
    }
    clipboardErrorShown = error || null;
    if (content.mime === "image/png") {
      clipboard.objectUrl = URL.createObjectURL(content.picture);
      if (el.clipboardImage) {
        el.clipboardImage.src = clipboard.objectUrl;
        el.clipboardImage.hidden = false;
      }
      if (el.clipboardDownload) el.clipboardDownload.hidden = false;
    } else if (el.clipboardText) {
      el.clipboardText.value = content.text;
      el.clipboardText.hidden = false;
    }
    renderClipboardDialog();
    if (!el.clipboardDialog.open) {
      try {
        el.clipboardDialog.showModal();
      } catch (error) {
        return;
      }
    }
    selectClipboardText();
  }

  async function retryClipboardCopy() {
    const content = clipboard.capture;
    if (!content) return;
    const ticket = connection.epoch;
    const copied = content.mime === "image/png"
      ? await writePictureToBrowser(content.picture)
      : await writeTextToBrowser(content.text);
    if (ticket !== connection.epoch || clipboard.capture !== content) return;
    if (copied) {
      setClipboardError(null);
      showToast(["已复制到本机剪贴板", "Copied to this device's clipboard"]);
      if (el.clipboardDialog.open) el.clipboardDialog.close();
      return;
    }
    setClipboardError(["浏览器仍拒绝写入，请手动选择内容后按 Ctrl+C。", "The browser still refused. Select the content and press Ctrl+C."]);
    selectClipboardText();
  }

  function downloadClipboardPicture() {
    const content = clipboard.capture;
    if (!content || content.mime !== "image/png") return;
    const url = URL.createObjectURL(content.picture);
    const link = document.createElement("a");
    link.href = url;
    link.download = CLIPBOARD_PICTURE_NAME;
    link.hidden = true;
    (el.clipboardDialog && el.clipboardDialog.open ? el.clipboardDialog : document.body).appendChild(link);
    link.click();
    link.remove();
    // Not tied to the connection: the URL is freed whatever happens meanwhile.
    setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_REVOKE_MS);
  }

  // However the dialog closes ("关闭", Escape): the picture URL and the content go.
  function onClipboardDialogClosed() {
    revokeClipboardUrl();
    clipboard.capture = null;
    clipboardErrorShown = null;
    if (el.clipboardText) el.clipboardText.value = "";
  }

  // ---- toast ----

  function showToast(message) {
    if (!el.appToast) return;
    el.appToast.textContent = lt(message);
    showElement(el.appToast);
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toastTimer = null;
      hideElement(el.appToast);
    }, TOAST_MS);
  }

  // For applyI18n: the texts of this section that stay on screen across a language switch.
  function renderInputTexts() {
    renderTextError();
    renderClipboardDialog();
  }

  function bindInput() {
    for (const surface of [el.screen, el.videoScreen, el.canvasScreen]) {
      if (!surface) continue;
      surface.addEventListener("pointerdown", onSurfacePointerDown);
      surface.addEventListener("pointermove", onSurfacePointerMove);
      surface.addEventListener("pointerup", onSurfacePointerUp);
      surface.addEventListener("pointercancel", onSurfacePointerCancel);
      surface.addEventListener("lostpointercapture", onLostPointerCapture);
      surface.addEventListener("wheel", onWheel, { passive: false });
      surface.addEventListener("contextmenu", onContextMenu);
      surface.addEventListener("blur", () => releaseAllInput());
    }
    window.addEventListener("pointerup", onWindowTouchEnd);
    window.addEventListener("pointercancel", onWindowTouchEnd);
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", () => releaseAllInput());
    if (el.pasteButton) el.pasteButton.addEventListener("click", openTextDialog);
    if (el.sendText) el.sendText.addEventListener("click", onSendText);
    if (el.sendTextClipboard) el.sendTextClipboard.addEventListener("click", writeTextToRemoteClipboard);
    if (el.clipboardButton) el.clipboardButton.addEventListener("click", captureRemoteClipboard);
    if (el.clipboardRetry) el.clipboardRetry.addEventListener("click", retryClipboardCopy);
    if (el.clipboardDownload) el.clipboardDownload.addEventListener("click", downloadClipboardPicture);
    if (el.clipboardDialog) el.clipboardDialog.addEventListener("close", onClipboardDialogClosed);
  }

  // ---- HEVC pipeline -----------------------------------------------------------------------

  const MAX_VIDEO_PAYLOAD = 8388608;
  const MSE_ADMISSION_PAYLOADS = 4;
  const CODEC_PATTERN = /^hvc1(?:\.[A-Za-z0-9]+)+$/;
  const HEVC_PROBE_CODECS = ["hvc1.1.6.L60.B0", "hvc1.1.6.L93.B0", "hvc1.1.6.L120.B0", "hvc1"];
  const VIDEO_READY_INTERVAL_MS = 800;
  const VIDEO_READY_BLOCKED_JOURNAL_MS = 2000;
  const RATE_JOURNAL_MS = 2000;
  const RENDER_WATCHDOG_MS = 1000;
  const STALL_AFTER_MS = 2500;
  const PLAYBACK_TIMEOUT_MS = 8000;
  const PRUNE_EVERY_MS = 1000;
  const PRUNE_KEEP_LIVE_S = 3.0;
  const PRUNE_KEEP_BEHIND_S = 1.0;
  const PRUNE_MIN_S = 0.5;
  const WAITING_JOURNAL_MIN_MS = 100;
  const WAITING_JOURNAL_GAP_MS = 1000;
  const COVER_MAX_SIDE = 1920;
  const HevcDemux = window.OrvoHevcDemux || null;
  const HevcPlayer = window.OrvoHevcPlayer || null;

  function freshWaiting() {
    return { since: null, playing: false, events: 0, totalMs: 0, maxMs: 0, lastJournal: -Infinity };
  }

  const video = {
    currentGeneration: 0,
    videoMeta: null,
    videoTicket: 0,
    hevcRenderer: "mse",
    webCodecsRejected: false,
    hevcPlayer: null,
    mediaSource: null,
    mediaSourceKind: null,
    sourceBuffer: null,
    videoUrl: null,
    managedStreaming: true,
    appendQueue: [],
    appendQueuedBytes: 0,
    lastVideoReady: 0,
    lastReadyBlockedJournal: -Infinity,
    videoStartedAt: 0,
    lastRenderedAt: 0,
    lastMediaTime: -1,
    videoTimelineEpoch: null,
    latencyEpochSource: "unavailable",
    mediaStalled: false,
    renderedInGeneration: false,
    heldFrameVisible: false,
    playbackDelay: new Metrics.PlaybackDelay(),
    lastRateJournal: -Infinity,
    lastPrune: 0,
    lastLiveRange: null,
    renderWatchdog: null,
    frameCallback: null,
    decodeMs: null,
    waiting: freshWaiting(),
    resetContext: {},
  };

  const streamMime = (codec) => 'video/mp4; codecs="' + codec + '"';
  const isHevc = () => stream.mediaFormat === "hevc-fmp4";

  function wantsWebCodecs() {
    return Boolean(
      (!el.rendererSelect || el.rendererSelect.value !== "mse") && !video.webCodecsRejected &&
      HevcPlayer && HevcDemux && HevcPlayer.available(window));
  }

  function isCanvas() {
    return isHevc() && video.hevcRenderer === "webcodecs";
  }

  // The standard media source (or its prefixed form), else the managed one, whose type check
  // accepts the MIME type; a missing check or an empty type accepts.
  function mediaSourceChoice(mime) {
    const candidates = [
      { kind: "mse", type: window.MediaSource || window.WebKitMediaSource },
      { kind: "managed", type: window.ManagedMediaSource },
    ];
    for (const candidate of candidates) {
      if (typeof candidate.type !== "function") continue;
      const check = candidate.type.isTypeSupported;
      if (!mime || typeof check !== "function") return candidate;
      try {
        if (check.call(candidate.type, mime)) return candidate;
      } catch (error) {
        // a type check that throws refuses
      }
    }
    return null;
  }

  function supportsHevc() {
    if (wantsWebCodecs()) return true;
    return HEVC_PROBE_CODECS.some((codec) => mediaSourceChoice(streamMime(codec)) !== null);
  }

  function videoFailure(message) {
    if (!isHevc()) return;
    journal("media", "media-pipeline-failed", "error", "HEVC 播放管线失败", {});
    fallbackToJpeg(message);
  }

  // ---- admitting payloads ------------------------------------------------------------------

  function receiveVideo(header, payload) {
    if (!connection.connected) return;
    // Fragments still in flight for a pipeline that already failed change nothing: the failure
    // that ended it stays on screen. Only a reset packet starts over.
    if (stream.fallbackSuppressed && header.reset !== true) return;
    const size = payload ? payload.byteLength : 0;
    if (size === 0 || size > MAX_VIDEO_PAYLOAD) {
      fallbackToJpeg(["HEVC 视频分片大小无效", "Invalid HEVC video packet size"]);
      return;
    }
    const codec = header.codec;
    const playable = wantsWebCodecs() || isCanvas() || mediaSourceChoice(streamMime(codec)) !== null;
    if (!CODEC_PATTERN.test(codec) || !playable) {
      fallbackToJpeg(["浏览器不支持服务端 HEVC 格式 " + codec, "This browser does not support the host HEVC format " + codec]);
      return;
    }
    if (header.reset === true) {
      startGeneration(header, payload);
      return;
    }
    const hasPipeline = video.mediaSource !== null || isCanvas();
    if (!hasPipeline || header.generation !== video.currentGeneration) {
      fallbackToJpeg(["HEVC 视频时间线无效", "Invalid HEVC video timeline"]);
      return;
    }
    if (isCanvas()) {
      try {
        video.hevcPlayer.enqueue(header, payload);
      } catch (error) {
        fallbackToJpeg(["HEVC WebCodecs 分片/解码队列失败", "HEVC WebCodecs sample/decoder queue failed"]);
        return;
      }
      scheduleFrame();
      return;
    }
    if (video.appendQueue.length >= MSE_ADMISSION_PAYLOADS ||
        video.appendQueuedBytes + size > MAX_VIDEO_PAYLOAD) {
      fallbackToJpeg(["浏览器处理 HEVC 速度不足", "This browser cannot keep up with HEVC"]);
      return;
    }
    video.playbackDelay.arrived(monotonicNow(), currentFrameRate());
    queuePayload(payload);
    pumpVideo();
  }

  function queuePayload(payload) {
    video.appendQueue.push(payload);
    video.appendQueuedBytes += payload.byteLength;
  }

  // ---- generations -------------------------------------------------------------------------

  function resetReasonOf(header) {
    const diagnostics = header.diagnostics;
    if (diagnostics && diagnostics.version === 1 && hostResetLabels[diagnostics.resetReason]) {
      return diagnostics.resetReason;
    }
    return "unreported";
  }

  function takeResetContext(header) {
    const diagnostics = header.diagnostics && typeof header.diagnostics === "object" ? header.diagnostics : {};
    const context = {
      hostResetReason: resetReasonOf(header),
      hostResetGeneration: header.generation,
      hostWidth: header.width,
      hostHeight: header.height,
      hostFps: header.fps,
      hostBitrate: header.bitrate,
    };
    if (KNOWN_START_REASONS.has(diagnostics.startReason)) context.hostStartReason = diagnostics.startReason;
    copyKeys(context, diagnostics, RESET_DIAGNOSTIC_KEYS);
    video.resetContext = context;
    deliveryContext = {};
    copyKeys(deliveryContext, header.deliveryDiagnostics, DELIVERY_KEYS);
  }

  function epochFrom(value) {
    return isSafeInteger(value) && value > 0 ? value : null;
  }

  function startGeneration(header, payload) {
    stream.lastDisruptionReason = "generation-reset";
    stream.lastDisruptionWall = wallNow();
    takeResetContext(header);
    const reason = video.resetContext.hostResetReason;
    const first = reason === "encoder-start" && header.generation === 1;
    journal("media", "media-generation-reset", first ? "info" : "warn",
      (first ? "fMP4 初始化" : "fMP4 重同步") + "：" + hostResetLabels[reason] + "（不是 DC 断开）", {});
    const resume = decideControlResume();

    resetVideo();
    media = freshMediaStats();
    stream.mediaFormat = "hevc-fmp4";
    if (stream.fallbackSuppressed) setMediaNotice("");
    stream.fallbackSuppressed = false;
    video.currentGeneration = header.generation;
    video.videoMeta = header;
    const headerEpoch = epochFrom(header.mediaEpoch);
    const diagnosticsEpoch = epochFrom(header.diagnostics && header.diagnostics.mediaEpoch);
    video.videoTimelineEpoch = headerEpoch !== null ? headerEpoch : diagnosticsEpoch;
    video.latencyEpochSource =
      headerEpoch !== null ? "video-header" : diagnosticsEpoch !== null ? "reset-diagnostics" : "unavailable";
    sendPing();

    video.lastVideoReady = 0;
    video.lastPrune = 0;
    video.lastMediaTime = -1;
    video.videoStartedAt = monotonicNow();
    video.lastRenderedAt = 0;
    video.renderedInGeneration = false;
    video.mediaStalled = false;
    stream.hasFrame = false;
    stopControl("video-generation-reset");
    armControlResume(resume);

    clearJpeg();
    hideElement(el.screen);
    showElement(el.emptyState);
    stream.lastBlank = { title: connectedTitle(), detail: ["正在初始化 HEVC / fMP4 播放器…", "Initializing the HEVC / fMP4 player…"] };
    renderEmptyState();
    const ticket = video.videoTicket;
    if (wantsWebCodecs()) startCanvasPath(header, payload, ticket);
    else startMediaSourcePath(header, payload, ticket);
  }

  function startCanvasPath(header, payload, ticket) {
    video.hevcRenderer = "webcodecs";
    hideElement(el.videoScreen);
    showElement(el.canvasScreen);
    setEmptyDetail(["正在初始化 HEVC WebCodecs 低延迟播放器…", "Initializing the low-latency HEVC WebCodecs player…"]);
    const active = () => ticket === video.videoTicket && isCanvas();
    video.hevcPlayer = HevcPlayer.create({
      scope: window,
      demux: HevcDemux,
      canvas: el.canvasScreen,
      onDraw: () => {
        if (active() && !document.hidden) showElement(el.canvasScreen);
      },
      onPresented: (time, mediaTime, metadata) => {
        if (active()) noteVideoFrame(time, mediaTime, metadata);
      },
      onError: () => {
        if (active()) videoFailure(["HEVC WebCodecs 解码或绘制失败", "HEVC WebCodecs decoding or drawing failed"]);
      },
      onUnsupported: () => {
        if (active()) webCodecsRefused(header);
      },
      onDrain: () => {
        if (active()) scheduleFrame();
      },
    });
    startRenderWatchdog(ticket);
    try {
      video.hevcPlayer.enqueue(header, payload);
    } catch (error) {
      videoFailure(["HEVC WebCodecs 初始化失败", "HEVC WebCodecs initialization failed"]);
      return;
    }
    scheduleFrame();
  }

  function webCodecsRefused(header) {
    video.webCodecsRejected = true;
    if (mediaSourceChoice(streamMime(header.codec)) === null) {
      videoFailure(["浏览器无可用的 HEVC 解码器", "No usable HEVC decoder in this browser"]);
      return;
    }
    journal("media", "media-renderer-fallback", "warn", "WebCodecs 不支持此配置，改用 MSE", { reason: "webcodecs-unsupported" });
    stopControl("renderer-unsupported");
    selectStream();
    setMediaNotice(["WebCodecs 不支持此 HEVC 配置，当前使用 MSE 兼容播放", "WebCodecs cannot decode this HEVC configuration; using MSE compatibility playback"]);
  }

  function startMediaSourcePath(header, payload, ticket) {
    const mime = streamMime(header.codec);
    const choice = mediaSourceChoice(mime);
    if (!choice) {
      fallbackToJpeg(["浏览器不支持此 HEVC 编码参数", "This browser does not support these HEVC parameters"]);
      return;
    }
    let source;
    try {
      source = new choice.type();
    } catch (error) {
      videoFailure(["无法启动 HEVC MediaSource", "Could not start the HEVC MediaSource"]);
      return;
    }
    video.hevcRenderer = "mse";
    video.mediaSource = source;
    video.mediaSourceKind = choice.kind;
    queuePayload(payload);
    const current = () => ticket === video.videoTicket;
    const element = el.videoScreen;
    video.managedStreaming = choice.kind === "mse";
    if (choice.kind === "managed") {
      source.addEventListener("startstreaming", () => {
        if (!current()) return;
        video.managedStreaming = true;
        if (video.appendQueue.length === 0 && !(video.sourceBuffer && video.sourceBuffer.updating)) scheduleFrame();
      });
      source.addEventListener("endstreaming", () => {
        if (!current()) return;
        video.managedStreaming = false;
        stopControl("managed-streaming-ended");
      });
      element.disableRemotePlayback = true;
      element.setAttribute("disableremoteplayback", "");
    }
    element.muted = true;
    element.playsInline = true;
    video.videoUrl = URL.createObjectURL(source);
    const url = video.videoUrl;
    element.src = url;
    showElement(element);
    watchVideoFrames(element, ticket);
    element.onerror = () => {
      if (current() && video.videoUrl === url) videoFailure(["浏览器 HEVC 解码失败", "HEVC decoding failed in this browser"]);
    };
    attachElementJournal(element, ticket);
    startRenderWatchdog(ticket);
    source.addEventListener("sourceopen", () => {
      if (!current() || video.sourceBuffer) return;
      openSourceBuffer(source, mime, ticket);
    }, { once: true });
  }

  function openSourceBuffer(source, mime, ticket) {
    let buffer;
    try {
      buffer = source.addSourceBuffer(mime);
      buffer.mode = "segments";
    } catch (error) {
      videoFailure(["无法创建 HEVC SourceBuffer", "Could not create the HEVC SourceBuffer"]);
      return;
    }
    try {
      source.duration = Infinity;
    } catch (error) {
      // some sources keep a finite duration; live playback does not need it
    }
    video.sourceBuffer = buffer;
    buffer.addEventListener("updateend", () => {
      if (ticket === video.videoTicket) pumpVideo();
    });
    buffer.addEventListener("error", () => {
      if (ticket === video.videoTicket) videoFailure(["HEVC SourceBuffer 解码失败", "HEVC SourceBuffer decoding failed"]);
    });
    pumpVideo();
  }

  function watchVideoFrames(element, ticket) {
    if (typeof element.requestVideoFrameCallback === "function") {
      const onFrame = (time, metadata) => {
        if (ticket !== video.videoTicket) return;
        noteVideoFrame(time, metadata.mediaTime, metadata);
        video.frameCallback = element.requestVideoFrameCallback(onFrame);
      };
      video.frameCallback = element.requestVideoFrameCallback(onFrame);
      return;
    }
    element.ontimeupdate = () => {
      if (ticket === video.videoTicket) noteVideoFrame(monotonicNow(), element.currentTime, null);
    };
  }

  // ---- the MediaSource path: appending, pruning, seeking, rate -----------------------------

  function bufferedRanges(buffer) {
    const ranges = [];
    try {
      const list = buffer.buffered;
      for (let i = 0; i < list.length; i++) ranges.push({ start: list.start(i), end: list.end(i) });
    } catch (error) {
      // a removed buffer has no ranges
    }
    return ranges;
  }

  function pumpVideo() {
    if (isCanvas()) {
      scheduleFrame();
      return;
    }
    const buffer = video.sourceBuffer;
    if (!buffer || buffer.updating || !isHevc()) return;
    try {
      if (video.appendQueue.length > 0) {
        const payload = video.appendQueue.shift();
        video.appendQueuedBytes -= payload.byteLength;
        buffer.appendBuffer(payload);
        if (prefetchWindow() > 1) scheduleFrame();
        return;
      }
      const ranges = bufferedRanges(buffer);
      if (ranges.length === 0) {
        scheduleFrame();
        return;
      }
      const element = el.videoScreen;
      const firstStart = ranges[0].start;
      const lastEnd = ranges[ranges.length - 1].end;
      const ahead = Metrics.playableAhead(ranges, element.currentTime, currentFrameRate());
      updatePlaybackRate(ahead);
      if (playheadEvicted(element, firstStart)) seekToRetained(element, firstStart, ranges);
      setLiveRange(firstStart, lastEnd);
      const playing = element.play();
      if (playing && playing.catch) playing.catch(() => {});
      if (prune(buffer, element, firstStart, lastEnd)) return;
      scheduleFrame();
    } catch (error) {
      videoFailure(["HEVC 播放缓冲失败", "HEVC playback buffering failed"]);
    }
  }

  function playheadEvicted(element, firstStart) {
    return element.readyState >= 1 && element.currentTime < firstStart - 1 / currentFrameRate();
  }

  function seekToRetained(element, firstStart, ranges) {
    if (stream.hasFrame && control.controlling) suspendForEviction();
    stream.hasFrame = false;
    const seekFrom = element.currentTime;
    element.currentTime = firstStart;
    journal("media", "media-seek", "warn", "播放位置已被清出缓冲，跳到最早保留位置", {
      reason: "buffer-evicted", seekFrom: seekFrom, seekTo: firstStart,
      bufferStart: firstStart, bufferEnd: ranges[ranges.length - 1].end,
    });
    video.playbackDelay.rate = 1;
    video.playbackDelay.filteredAhead = null;
    video.playbackDelay.lastUpdate = null;
    element.playbackRate = 1;
  }

  function setLiveRange(start, end) {
    const source = video.mediaSource;
    if (!source || source.readyState !== "open" || typeof source.setLiveSeekableRange !== "function") return;
    if (video.lastLiveRange && video.lastLiveRange.start === start && video.lastLiveRange.end === end) return;
    source.setLiveSeekableRange(start, end);
    video.lastLiveRange = { start: start, end: end };
  }

  function prune(buffer, element, firstStart, lastEnd) {
    const now = monotonicNow();
    if (now - video.lastPrune <= PRUNE_EVERY_MS) return false;
    const cutOff = Math.min(lastEnd - PRUNE_KEEP_LIVE_S, element.currentTime - PRUNE_KEEP_BEHIND_S);
    if (!(cutOff - firstStart > PRUNE_MIN_S)) return false;
    video.lastPrune = now;
    buffer.remove(firstStart, cutOff);
    return true;
  }

  function updatePlaybackRate(ahead) {
    if (isCanvas()) return;
    const profile = el.latencySelect && el.latencySelect.value === "stable" ? "stable" : "low";
    const before = el.videoScreen.playbackRate;
    const result = video.playbackDelay.update(monotonicNow(), ahead, currentFrameRate(), profile);
    el.videoScreen.playbackRate = result.rate;
    const now = monotonicNow();
    if (result.rate !== before && now - video.lastRateJournal >= RATE_JOURNAL_MS) {
      video.lastRateJournal = now;
      journal("media", "media-rate-adjust", "info", "播放速率 " + result.rate.toFixed(3) + "×", {});
    }
  }

  // ---- rendered frames ---------------------------------------------------------------------

  function surfaceShows(metadata) {
    if (isCanvas()) {
      return Boolean(video.hevcPlayer && metadata && metadata.renderer === "webcodecs" && el.canvasScreen.width);
    }
    const element = el.videoScreen;
    return !element.seeking && element.readyState >= 2 && element.videoWidth > 0;
  }

  function noteVideoFrame(time, mediaTime, metadata) {
    if (!isHevc() || stream.selectingStream || video.currentGeneration < 1 || document.hidden ||
        !video.managedStreaming || !Number.isFinite(mediaTime) || mediaTime === video.lastMediaTime ||
        !surfaceShows(metadata)) {
      return;
    }
    const now = monotonicNow();
    removeCover();
    if (video.mediaStalled) {
      video.mediaStalled = false;
      journal("media", "media-render-resumed", "info", "视频恢复显示", {});
    }
    closeWaitingEpisode(now);

    const presented = metadata && isSafeInteger(metadata.presentedFrames) ? metadata.presentedFrames : undefined;
    media.renderRate.note(now, presented);
    media.renderedFrames += 1;
    video.lastRenderedAt = now;
    video.renderedInGeneration = true;
    video.lastMediaTime = mediaTime;
    if (!isCanvas()) {
      const buffer = video.sourceBuffer;
      const ahead = buffer
        ? Metrics.playableAhead(bufferedRanges(buffer), el.videoScreen.currentTime, currentFrameRate())
        : 0;
      updatePlaybackRate(ahead);
    }
    if (metadata && Number.isFinite(metadata.processingDuration)) video.decodeMs = metadata.processingDuration * 1000;

    const wall = renderWall(now, metadata);
    const latency = clockSync.latency(wall, video.videoTimelineEpoch, mediaTime);
    if (latency !== null) {
      media.latencySamples.push(latency);
      if (media.latencySamples.length > LATENCY_SAMPLES) media.latencySamples.shift();
    }
    refreshTelemetry();
    fireRenderEvent(now, wall, mediaTime);

    if (!stream.hasFrame) {
      journal("media", "media-first-render", "info", "首帧已显示", {});
      stream.hasFrame = true;
      hideElement(el.emptyState);
      showElement(isCanvas() ? el.canvasScreen : el.videoScreen);
      hideElement(el.screen);
      updateControls();
      refreshTelemetry(true);
    }
    renewVideoReady(now);
    proceedControlResume();
    reportVideoFrameInfo(now);
  }

  // When the frame reaches the screen: the canvas draws at once; the element's frame callback
  // says how far ahead its expected display lies.
  function renderWall(now, metadata) {
    if (isCanvas() && metadata && Number.isFinite(metadata.submittedWall)) return metadata.submittedWall;
    const expected = metadata && Number.isFinite(metadata.expectedDisplayTime) ? metadata.expectedDisplayTime : now;
    return wallNow() + Math.max(0, expected - now);
  }

  function fireRenderEvent(now, wall, mediaTime) {
    if (!pageEventsEnabled) return;
    const element = el.videoScreen;
    const quality = !isCanvas() && typeof element.getVideoPlaybackQuality === "function"
      ? element.getVideoPlaybackQuality()
      : null;
    const meta = video.videoMeta || {};
    firePageEvent("orvo:render", {
      format: "hevc-fmp4", at: now, wall: wall, mediaEpoch: video.videoTimelineEpoch,
      mediaTime: mediaTime, generation: video.currentGeneration, ahead: currentAhead(),
      dropped: quality ? quality.droppedVideoFrames : 0, total: quality ? quality.totalVideoFrames : media.renderedFrames,
      width: meta.width, height: meta.height, fps: meta.fps, codec: meta.codec,
    });
  }

  // "video_ready" for the generation shown; the renewal clock starts again when it went out.
  function sendVideoReady(now) {
    if (!send({ type: "video_ready", generation: video.currentGeneration })) return false;
    video.lastVideoReady = now;
    return true;
  }

  function renewVideoReady(now) {
    if (video.lastVideoReady !== 0 && now - video.lastVideoReady < VIDEO_READY_INTERVAL_MS) return;
    if (sendVideoReady(now)) return;
    if (now - video.lastReadyBlockedJournal >= VIDEO_READY_BLOCKED_JOURNAL_MS) {
      video.lastReadyBlockedJournal = now;
      journal("control", "video-ready-blocked", "warn", "video_ready 发送受阻，下一帧重试", {});
    }
  }

  function reportVideoFrameInfo(now) {
    const elapsed = now - media.windowStart;
    if (elapsed < FRAME_INFO_WINDOW_MS) return;
    const meta = video.videoMeta || {};
    const mbps = (media.windowBytes * 8) / (elapsed * 1000);
    const target = Number.isFinite(meta.bitrate) ? (meta.bitrate / 1000000).toFixed(1) : "—";
    if (el.frameInfo) {
      el.frameInfo.textContent = meta.width + " × " + meta.height + " · HEVC / fMP4 · " +
        (isCanvas() ? "WebCodecs" : "MSE") + " · " + mbps.toFixed(2) + " Mbps · " + t("目标", "target") +
        " " + target + " Mbps";
    }
    media.windowBytes = 0;
    media.windowStart = now;
  }

  function currentAhead() {
    if (isCanvas() || !video.sourceBuffer) return 0;
    return Metrics.playableAhead(bufferedRanges(video.sourceBuffer), el.videoScreen.currentTime, currentFrameRate());
  }

  // ---- watchdog, waiting episodes and the underrun cover -----------------------------------

  function startRenderWatchdog(ticket) {
    stopRenderWatchdog();
    video.renderWatchdog = setInterval(() => {
      if (ticket !== video.videoTicket) {
        stopRenderWatchdog();
        return;
      }
      if (document.hidden || !video.managedStreaming) return;
      const now = monotonicNow();
      const idle = now - (video.lastRenderedAt || video.videoStartedAt);
      if (idle > STALL_AFTER_MS && video.renderedInGeneration && !video.mediaStalled) {
        video.mediaStalled = true;
        journal("media", "media-stall", "error", "视频超过 2.5 秒未继续显示", { renderIdleMs: Math.round(idle) });
        stopControl("video-render-timeout");
        stream.hasFrame = false;
        showElement(el.emptyState);
        setEmptyDetail(["视频暂未继续显示，已停止控制", "Video stopped updating; control was disabled"]);
      }
      if (idle > PLAYBACK_TIMEOUT_MS) {
        journal("media", "media-playback-timeout", "error", "视频超过 8 秒未显示", { renderIdleMs: Math.round(idle) });
        videoFailure(["HEVC 播放超时", "HEVC playback timed out"]);
      }
    }, RENDER_WATCHDOG_MS);
  }

  function stopRenderWatchdog() {
    if (video.renderWatchdog !== null) clearInterval(video.renderWatchdog);
    video.renderWatchdog = null;
  }

  function attachElementJournal(element, ticket) {
    const journalEvent = (type) => () => {
      if (ticket !== video.videoTicket || !isHevc()) return;
      const level = type === "error" ? "error" : type === "waiting" ? "info" : "warn";
      journal("media", "media-" + type, level, "fMP4 元素事件：" + type, {});
      if (type === "waiting" || type === "stalled") openWaitingEpisode(element);
      if (type === "seeking") video.waiting.playing = false;
    };
    for (const type of ["waiting", "stalled", "seeking", "seeked", "error"]) {
      const handler = journalEvent(type);
      element.addEventListener(type, handler);
      elementHandlers.push([element, type, handler]);
    }
  }

  const elementHandlers = [];

  function detachElementHandlers() {
    for (const [element, type, handler] of elementHandlers.splice(0)) element.removeEventListener(type, handler);
    el.videoScreen.onerror = null;
    el.videoScreen.ontimeupdate = null;
  }

  function openWaitingEpisode(element) {
    if (video.waiting.since !== null) return;
    video.waiting.since = monotonicNow();
    video.waiting.playing = stream.hasFrame && !element.seeking && !document.hidden;
    video.waiting.events += 1;
    drawCover(element);
  }

  function closeWaitingEpisode(now) {
    const waiting = video.waiting;
    if (waiting.since === null) return;
    const duration = now - waiting.since;
    waiting.since = null;
    waiting.totalMs += duration;
    waiting.maxMs = Math.max(waiting.maxMs, duration);
    if (waiting.playing) video.playbackDelay.recoveredUnderrun(now, duration);
    if (duration >= WAITING_JOURNAL_MIN_MS || now - waiting.lastJournal >= WAITING_JOURNAL_GAP_MS) {
      waiting.lastJournal = now;
      journal("media", "media-waiting-ended", "info", "播放等待结束", { waitingDurationMs: Math.round(duration) });
    }
  }

  function abortWaitingEpisode() {
    if (video.waiting.since === null) return;
    video.waiting.since = null;
    const transition = stream.selectingStream;
    journal("media", "media-waiting-aborted", transition ? "info" : "warn", "播放等待被中止",
      { reason: transition ? "format-transition" : "pipeline-cleanup" });
  }

  function drawCover(element) {
    const cover = el.heldVideoFrame;
    if (!cover || !stream.hasFrame || document.hidden || element.seeking || !element.videoWidth) return;
    try {
      const scale = Math.min(1, COVER_MAX_SIDE / Math.max(element.videoWidth, element.videoHeight));
      cover.width = Math.max(1, Math.round(element.videoWidth * scale));
      cover.height = Math.max(1, Math.round(element.videoHeight * scale));
      cover.getContext("2d").drawImage(element, 0, 0, cover.width, cover.height);
      const box = element.getBoundingClientRect();
      cover.style.width = box.width + "px";
      cover.style.height = box.height + "px";
      showElement(cover);
      video.heldFrameVisible = true;
    } catch (error) {
      removeCover();
    }
  }

  function removeCover() {
    hideElement(el.heldVideoFrame);
    video.heldFrameVisible = false;
  }

  // ---- tearing the pipeline down -----------------------------------------------------------

  function resetVideo() {
    if (video.hevcPlayer) video.hevcPlayer.close();
    video.hevcPlayer = null;
    hideElement(el.canvasScreen);
    if (el.canvasScreen) {
      el.canvasScreen.width = 0;
      el.canvasScreen.height = 0;
    }
    video.hevcRenderer = "mse";
    removeCover();
    abortWaitingEpisode();
    cancelResume();
    video.videoTicket += 1;
    video.appendQueue = [];
    video.appendQueuedBytes = 0;
    // A header already taken stays: its bytes are the next message, and a failure that ran in
    // between must not make them look like a host that broke the protocol.
    video.managedStreaming = true;
    stopRenderWatchdog();
    const element = el.videoScreen;
    if (element && video.frameCallback !== null && typeof element.cancelVideoFrameCallback === "function") {
      element.cancelVideoFrameCallback(video.frameCallback);
    }
    video.frameCallback = null;
    if (element) detachElementHandlers();
    const buffer = video.sourceBuffer;
    video.mediaSource = null;
    video.mediaSourceKind = null;
    video.sourceBuffer = null;
    video.videoMeta = null;
    video.currentGeneration = 0;
    video.videoTimelineEpoch = null;
    video.latencyEpochSource = "unavailable";
    video.lastLiveRange = null;
    forgetLatestEnable();
    video.playbackDelay.reset();
    if (buffer && buffer.updating) {
      try {
        buffer.abort();
      } catch (error) {
        // the source may already be closed
      }
    }
    if (element) {
      element.playbackRate = 1;
      element.pause();
      hideElement(element);
      element.removeAttribute("src");
      element.load();
    }
    if (video.videoUrl) URL.revokeObjectURL(video.videoUrl);
    video.videoUrl = null;
  }

  function onVisibilityChange() {
    const hidden = document.hidden;
    journal("system", "page-visibility", "warn", hidden ? "页面切入后台，按安全策略停控" : "页面回到前台", {});
    media.renderRate.reset(monotonicNow());
    removeCover();
    if (hidden) {
      stopControl("page-hidden");
      if (isCanvas() && video.hevcPlayer) {
        video.hevcPlayer.suspend();
        stream.hasFrame = false;
      }
      return;
    }
    video.lastRenderedAt = monotonicNow();
    if (isHevc()) pumpVideo();
  }

  // ---- stream selection --------------------------------------------------------------------

  function clearFrameTimer() {
    if (stream.frameTimer !== null) clearTimeout(stream.frameTimer);
    stream.frameTimer = null;
    stream.frameTimerDue = Infinity;
  }

  function clearWatchdog() {
    if (stream.watchdog !== null) clearTimeout(stream.watchdog);
    stream.watchdog = null;
  }

  function forgetFrameRequests() {
    stream.frameRequests = [];
    stream.framePending = false;
    clearFrameTimer();
    clearWatchdog();
  }

  function selectStream(formats) {
    if (stream.selectingStream) return;
    if (Array.isArray(formats)) stream.availableFormats = formats.slice();
    const preferHevc = !el.mediaSelect || el.mediaSelect.value !== "jpeg";
    if (preferHevc && (!stream.availableFormats.includes("hevc-fmp4") || !supportsHevc())) {
      stream.mediaFormat = "hevc-fmp4";
      stream.selectingStream = false;
      fallbackToJpeg(["当前主机或浏览器没有可用 HEVC 支持", "No usable HEVC support on this host/browser"]);
      return;
    }
    requestStream(preferHevc ? "hevc-fmp4" : "jpeg");
  }

  function requestStream(format) {
    stream.selectingStream = true;
    stream.fallbackSuppressed = false;
    stream.requestedFormat = format;
    stream.hasSelectedStream = true;
    stream.framePending = false;
    clearFrameTimer();
    clearWatchdog();
    resetVideo();
    stream.mediaFormat = format;
    clearJpeg();
    setMediaNotice("");
    blankScreen(
      format === "hevc-fmp4"
        ? ["正在启动 HEVC 硬件编码…", "Starting HEVC hardware encoding…"]
        : ["正在启动 JPEG 兼容画面…", "Starting JPEG-compatible frames…"],
      false, "info", "format-transition");
    if (!send({ type: "stream", format: format })) closeSocket();
  }

  function onStreamConfirmed(message) {
    if (!stream.selectingStream || message.format !== stream.requestedFormat) {
      closeSocket();
      return;
    }
    stream.selectingStream = false;
    if (stream.reselectAfterConfirm) {
      stream.reselectAfterConfirm = false;
      const preferred = el.mediaSelect && el.mediaSelect.value === "jpeg" ? "jpeg" : "hevc-fmp4";
      if (preferred !== message.format) {
        selectStream();
        return;
      }
    }
    forgetFrameRequests();
    stream.frameCadence.reset();
    stream.frameNotBefore = 0;
    stream.pendingVideoHeader = null;
    stream.mediaFormat = message.format === "hevc-fmp4" ? "hevc-fmp4" : "jpeg";
    if (stream.mediaFormat === "jpeg") resetVideo();
    updateControls();
    scheduleFrame();
  }

  // Leaving HEVC after a failure. This host disables the JPEG fall-back on every page it
  // serves, so the page then stays in HEVC without a pipeline and says why.
  function fallbackToJpeg(reason) {
    if (stream.mediaFormat === "jpeg") return;
    if (!jpegFallbackDisabled) {
      setMediaNotice(reason);
      stream.mediaFormat = "jpeg";
      stream.selectingStream = false;
      requestStream("jpeg");
      return;
    }
    journal("media", "media-fallback-suppressed", "error", "JPEG 回退已禁用", { reason: "fallback-disabled" });
    stream.mediaFormat = "hevc-fmp4";
    stream.selectingStream = false;
    forgetFrameRequests();
    stopControl("user-stop");
    resetVideo();
    const detail = Array.isArray(reason)
      ? [reason[0] + "，JPEG 回退已禁用", reason[1] + ", JPEG fallback is disabled for this run"]
      : reason;
    blankScreen(detail, true, "error", "fmp4-fallback-disabled");
    setMediaNotice(detail);
    stream.fallbackSuppressed = true;
  }

  // ---- frame pulls -------------------------------------------------------------------------

  function currentFrameRate() {
    return video.videoMeta && Number.isFinite(video.videoMeta.fps) && video.videoMeta.fps > 0
      ? video.videoMeta.fps
      : 30;
  }

  function prefetchWindow() {
    if (stream.mediaFormat !== "hevc-fmp4") return 1;
    if (!el.prefetchSelect || el.prefetchSelect.value !== "3") return 1;
    if (controlPrefersSingleFrame()) return 1;
    return connection.hostPrefetchLimit;
  }

  function scheduleFrame(delay) {
    const now = monotonicNow();
    if (delay > 0) stream.frameNotBefore = Math.max(stream.frameNotBefore, now + delay);
    const windowSize = prefetchWindow();
    const due = Math.max(stream.frameNotBefore, windowSize > 1 ? stream.frameCadence.due(now) : now);
    if (stream.frameTimer !== null && stream.frameTimerDue <= due &&
        stream.frameTimerDue >= stream.frameNotBefore) {
      return; // an earlier deadline stands
    }
    clearFrameTimer();
    const ticket = connection.epoch;
    const socket = connection.ws;
    stream.frameTimerDue = due;
    stream.frameTimer = setTimeout(() => {
      stream.frameTimer = null;
      stream.frameTimerDue = Infinity;
      if (ticket !== connection.epoch || socket !== connection.ws) return;
      stream.frameTimerLateMs = Math.max(0, Math.round(monotonicNow() - due));
      pullFrame();
    }, Math.max(0, due - now));
  }

  function admissionBlocked(windowSize) {
    if (stream.mediaFormat !== "hevc-fmp4") return false;
    if (video.hevcRenderer === "webcodecs") return !video.hevcPlayer || video.hevcPlayer.blocked;
    const waiting = video.appendQueue.length;
    const appending = Boolean(video.sourceBuffer && video.sourceBuffer.updating);
    if (windowSize <= 1) return waiting > 0 || appending;
    return waiting + (appending ? 1 : 0) + stream.frameRequests.length >= ADMISSION_FRAGMENTS ||
      video.appendQueuedBytes >= ADMISSION_BYTES;
  }

  function pullFrame() {
    // After a failure with the fall-back disabled nothing is pulled: the fragments would only
    // be dropped. A new selection or a reconnect starts again.
    if (!connection.connected || stream.selectingStream || stream.fallbackSuppressed ||
        (stream.mediaFormat === "hevc-fmp4" && !video.managedStreaming)) {
      stream.frameSchedulerBlocked = "inactive";
      return;
    }
    const windowSize = prefetchWindow();
    if (stream.frameRequests.length >= windowSize) {
      stream.frameSchedulerBlocked = "inflight";
      return;
    }
    if (admissionBlocked(windowSize)) {
      stream.frameSchedulerBlocked = "append";
      return;
    }
    if (!send({ type: "frame" })) {
      stream.frameSchedulerBlocked = "send";
      scheduleFrame(SEND_RETRY_MS);
      return;
    }
    const now = monotonicNow();
    stream.frameSchedulerBlocked = "none";
    stream.frameCadence.sent(now, currentFrameRate());
    stream.frameRequests.push(now);
    stream.framePending = true;
    armWatchdog();
    if (windowSize > 1 && stream.frameRequests.length < windowSize) scheduleFrame();
  }

  function completeFrameRequest() {
    if (stream.frameRequests.length === 0) return;
    const sentAt = stream.frameRequests.shift();
    stream.requestToBinaryMs = Math.round(monotonicNow() - sentAt);
    stream.framePending = stream.frameRequests.length > 0;
    armWatchdog();
  }

  function armWatchdog() {
    clearWatchdog();
    if (stream.frameRequests.length === 0) return;
    const ticket = connection.epoch;
    const socket = connection.ws;
    const wait = Math.max(0, stream.frameRequests[0] + FRAME_WATCHDOG_MS - monotonicNow());
    stream.watchdog = setTimeout(() => {
      stream.watchdog = null;
      if (ticket !== connection.epoch || socket !== connection.ws) return;
      if (stream.frameRequests.length === 0) return;
      journal("media", "media-receive-timeout", "error", "画面接收超时",
        { thresholdMs: FRAME_WATCHDOG_MS });
      closeSocket(true);
      blankScreen(["画面接收超时，已停用控制", "Timed out waiting for a frame; control was disabled"],
        true, "info", "receive-timeout");
    }, wait);
  }

  // ---- host answers ------------------------------------------------------------------------

  function onWaiting(message) {
    if (stream.selectingStream || stream.mediaFormat !== "jpeg") return;
    completeFrameRequest();
    updateStatus(message.status);
    const status = message.status || {};
    blankScreen(typeof status.message === "string" && status.message
      ? status.message
      : ["请在服务端授权屏幕录制，然后重新打开 App", "Grant Screen Recording in the host app, then reopen it"]);
    scheduleFrame(JPEG_WAIT_BACKOFF_MS);
  }

  function onVideoWait(message) {
    if (stream.selectingStream || stream.mediaFormat !== "hevc-fmp4") return;
    completeFrameRequest();
    updateStatus(message.status);
    const ready = message.status && message.status.ready === true;
    scheduleFrame(ready ? HEVC_READY_BACKOFF_MS : HEVC_NOT_READY_BACKOFF_MS);
  }

  function onVideoHeader(message) {
    if (stream.selectingStream) return;
    const generationValid = isSafeInteger(message.generation) && message.generation >= 1;
    if (stream.mediaFormat !== "hevc-fmp4" || stream.pendingVideoHeader ||
        !generationValid || typeof message.codec !== "string") {
      closeSocket();
      return;
    }
    stream.pendingVideoHeader = message;
  }

  function onBinary(bytes) {
    media.receivedPackets += 1;
    media.lastPacketAt = monotonicNow();
    completeFrameRequest();
    if (stream.selectingStream) {
      stream.pendingVideoHeader = null;
      return;
    }
    const header = stream.pendingVideoHeader;
    if (header) {
      stream.pendingVideoHeader = null;
      if (stream.mediaFormat !== "hevc-fmp4") return;
      media.windowBytes += bytes.byteLength;
      receiveVideo(header, bytes);
      if (prefetchWindow() > 1) scheduleFrame();
      return;
    }
    if (stream.mediaFormat !== "jpeg") {
      closeSocket();
      return;
    }
    media.windowBytes += bytes.byteLength;
    drawFrame(bytes, jpegCaptureTime(bytes));
  }

  // The host stamps each JPEG with a comment segment right after the start-of-image marker:
  // FF FE, length 14, "KWOP", then the capture time as big-endian Unix milliseconds.
  const CAPTURE_STAMP = [0xff, 0xfe, 0x00, 0x0e, 0x4b, 0x57, 0x4f, 0x50];

  function jpegCaptureTime(buffer) {
    if (buffer.byteLength < 18) return null;
    const bytes = new Uint8Array(buffer, 0, 18);
    for (let i = 0; i < CAPTURE_STAMP.length; i++) {
      if (bytes[2 + i] !== CAPTURE_STAMP[i]) return null;
    }
    const time = new DataView(buffer, 10, 8).getBigUint64(0, false);
    return time <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(time) : null;
  }

  function drawFrame(bytes, captureTime) {
    const url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
    const ticket = connection.epoch;
    const videoTicket = video.videoTicket;
    const socket = connection.ws;
    const image = new Image();
    const stale = () =>
      ticket !== connection.epoch || videoTicket !== video.videoTicket || socket !== connection.ws ||
      !connection.connected || stream.selectingStream || stream.mediaFormat !== "jpeg";
    stream.jpegSampleEpoch = captureTime;
    image.onload = () => {
      if (stale()) {
        URL.revokeObjectURL(url);
        return;
      }
      showJpeg(url, image, captureTime);
    };
    image.onerror = () => {
      URL.revokeObjectURL(url);
      if (stale()) return;
      stopControl("frame-decode-error");
      blankScreen(["JPEG 画面解码失败，正在重试", "JPEG frame failed to decode; retrying"]);
      scheduleFrame(JPEG_DECODE_BACKOFF_MS);
    };
    image.src = url;
  }

  function showJpeg(url, image, captureTime) {
    if (stream.currentUrl) URL.revokeObjectURL(stream.currentUrl);
    stream.currentUrl = url;
    el.screen.src = url;
    stream.hasFrame = true;
    hideElement(el.videoScreen);
    hideElement(el.canvasScreen);
    hideElement(el.emptyState);
    showElement(el.screen);
    updateControls();

    const now = monotonicNow();
    const wall = wallNow();
    media.renderRate.note(now);
    media.renderedFrames += 1;
    const latency = captureTime === null ? null : clockSync.latency(wall, captureTime, 0);
    if (latency !== null) {
      media.latencySamples.push(latency);
      if (media.latencySamples.length > LATENCY_SAMPLES) media.latencySamples.shift();
    }
    refreshTelemetry();
    firePageEvent("orvo:render", {
      format: "jpeg", at: now, wall: wall, mediaEpoch: captureTime, mediaTime: 0,
      width: image.naturalWidth, height: image.naturalHeight,
    });
    reportFrameInfo(now, image);
    scheduleFrame();
  }

  function reportFrameInfo(now, image) {
    const elapsed = now - media.windowStart;
    if (elapsed < FRAME_INFO_WINDOW_MS) return;
    const mbps = (media.windowBytes * 8) / (elapsed * 1000);
    if (el.frameInfo) {
      el.frameInfo.textContent =
        image.naturalWidth + " × " + image.naturalHeight + " · JPEG · " + mbps.toFixed(2) + " Mbps";
    }
    media.windowBytes = 0;
    media.windowStart = now;
  }

  function firePageEvent(name, detail) {
    if (!pageEventsEnabled) return;
    window.dispatchEvent(new CustomEvent(name, { detail: detail }));
  }

  // ---- host status -------------------------------------------------------------------------

  let lastEncoderInstance = null;

  function updateStatus(status) {
    if (!status || typeof status !== "object") return;
    if (status.mediaDelivery && typeof status.mediaDelivery === "object") {
      copyKeys(deliveryContext, status.mediaDelivery, DELIVERY_KEYS);
    }
    if (status.language === "en" || status.language === "zh") setLanguage(status.language);

    if (!stream.userChoseFormat && el.mediaSelect &&
        (status.format === "auto" || status.format === "jpeg") &&
        status.format !== el.mediaSelect.value) {
      el.mediaSelect.value = status.format;
      if (stream.hasSelectedStream && connection.connected && !stream.selectingStream) selectStream();
    }

    connection.lastStatus = status;
    const statusEpoch = status.mediaEpoch;
    if (isHevc() && video.currentGeneration > 0 && status.videoGeneration === video.currentGeneration &&
        isSafeInteger(statusEpoch) && statusEpoch > 0 && video.videoTimelineEpoch === null) {
      video.videoTimelineEpoch = statusEpoch;
      video.latencyEpochSource = "generation-status";
      media.latencySamples = [];
    }
    const timings = status.mediaTimings;
    const instance = timings && timings.encoderInstance;
    if (isSafeInteger(instance) && instance >= 0 && instance !== lastEncoderInstance) {
      journal("media", "host-encoder-instance", lastEncoderInstance === null ? "info" : "warn",
        "主机编码器实例：" + instance, { hostEncoderInstance: instance });
      lastEncoderInstance = instance;
    }

    connection.inputGranted = status.input === true;
    renderPermissionInfo();

    if (!stream.selectingStream && stream.mediaFormat === "hevc-fmp4" &&
        typeof status.mediaError === "string" && status.mediaError) {
      fallbackToJpeg(status.mediaError);
      return;
    }
    // A host that streams nothing is never ready; the reason already shown must stay.
    if (!stream.selectingStream && !stream.fallbackSuppressed &&
        (!status.capture || status.ready === false)) {
      blankScreen(typeof status.message === "string" && status.message
        ? status.message
        : ["正在等待画面，请检查被控电脑的屏幕录制权限", "Waiting for a frame; check Screen Recording on the host"]);
    }
    if (control.controlResume && (!connection.inputGranted || !status.capture)) {
      // stopControl ends the resynchronisation itself, and so notes it and clears its header.
      stopControl("input-unavailable");
    }
    if (control.controlling && (!connection.inputGranted || status.control === false)) {
      stopControl(connection.inputGranted ? "host-control-disabled" : "input-unavailable");
      setState("online", ["仅查看", "View only"]);
    }
    updateControls();
  }

  // ---- the connection ----------------------------------------------------------------------

  async function fetchWithTimeout(resource, options, timeoutMs) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    try {
      return await fetch(appPath(resource), Object.assign({ credentials: "same-origin", signal: abort.signal }, options));
    } finally {
      clearTimeout(timer);
    }
  }

  function checkSession() {
    return fetchWithTimeout("api/session", { cache: "no-store" }, SESSION_TIMEOUT_MS);
  }

  function send(message) {
    const socket = connection.ws;
    const isControl = message.type === "control" || message.type === "release";
    if (!socket || socket.readyState !== WebSocket.OPEN || socket.bufferedAmount > SEND_BUFFER_LIMIT) {
      if (isControl) journal("control", "control-send-blocked", "warn", "控制消息发送受阻", {});
      return false;
    }
    if (message.type === "control") numberControlRequest(message);
    socket.send(JSON.stringify(message));
    if (isControl) journal("control", "control-request-sent", "info", "已发送控制请求", { requestId: message.requestId });
    if (message.type === "control") updateControls();
    return true;
  }

  function sendPing() {
    const wall = wallNow();
    if (send({ type: "ping", clientTime: wall })) clockSync.sent(wall, monotonicNow());
  }

  // The page gives up on its socket by itself: no answer in time, a host that broke the
  // protocol, a refused "stream". The browser reports the close of such a socket only once the
  // host acknowledges it, which a frozen host or a dead network never does (the browser's own
  // closing handshake gives up after a minute), so the connection ends here as if the close had
  // been reported, and the reconnect starts. The tear-down waits for the end of the current task,
  // so that the handler that gave up finishes on the state it started with; nothing of the old
  // socket can run before it, and its late events find their handlers gone.
  function closeSocket(byWatchdog = false) {
    const socket = connection.ws;
    if (!socket) return;
    if (byWatchdog) socket.__orvoLocalFrameClose = true;
    try {
      socket.close();
    } catch (error) {
      // already closing
    }
    const ticket = connection.epoch;
    queueMicrotask(() => {
      if (ticket === connection.epoch && socket === connection.ws) onSocketClosed(socket, null);
    });
  }

  function disposeSocket(reason) {
    const expected = EXPECTED_DISPOSE_REASONS.has(reason);
    if (connection.ws) {
      journal("ws", "ws-dispose", expected ? "info" : "warn", "释放 WebSocket", { disposeReason: reason });
    }
    forgetFrameRequests();
    stream.frameCadence.reset();
    stream.frameNotBefore = 0;
    connection.hostPrefetchLimit = 1;
    forgetControlRequests();
    connection.controlProtocolV2 = false;

    connection.epoch += 1;
    if (connection.reconnectTimer !== null) clearTimeout(connection.reconnectTimer);
    connection.reconnectTimer = null;
    if (connection.pingTimer !== null) clearInterval(connection.pingTimer);
    connection.pingTimer = null;
    releaseAllInput();

    const socket = connection.ws;
    connection.ws = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      try {
        socket.close();
      } catch (error) {
        // already closed
      }
    }

    clockSync = new Metrics.ClockSync();
    media = freshMediaStats();
    connection.connected = false;
    connection.inputGranted = false;
    stream.framePending = false;
    stream.mediaFormat = "jpeg";
    stream.selectingStream = false;
    stream.reselectAfterConfirm = false;
    stream.fallbackSuppressed = false;
    stream.pendingVideoHeader = null;
    connection.lastStatus = null;
    renderPermissionInfo();
    blankScreen(["连接已断开，画面与控制均已停用", "The connection closed; screen and control are disabled"],
      true, expected ? "info" : "warn", expected ? "expected-dispose" : "connection-closed");
  }

  function retry(detail) {
    journal("ws", "ws-retry", "warn", "等待重连", {});
    if (!connection.wanted) return;
    setState("offline", ["等待重连", "Waiting to reconnect"]);
    setEmptyDetail(detail);
    if (connection.reconnectTimer !== null) clearTimeout(connection.reconnectTimer);
    connection.reconnectTimer = setTimeout(() => {
      connection.reconnectTimer = null;
      connect();
    }, RECONNECT_DELAY_MS);
  }

  async function connect() {
    if (!connection.wanted) return;
    disposeSocket("connect-replace");
    const ticket = connection.epoch;
    const stale = () => ticket !== connection.epoch || !connection.wanted;
    setState("", ["正在连接…", "Connecting…"]);
    const unreachable = [
      "无法连接服务端，请检查网络，并确认 App 已开始共享。正在自动重试…",
      "Could not reach the host. Check the network and that the host app is sharing. Retrying automatically…",
    ];
    try {
      const answer = await checkSession();
      if (stale()) return;
      if (answer.status === 401) {
        showLogin(["会话已过期或共享已重启，请重新登录", "The session expired or sharing restarted. Please sign in again."]);
        return;
      }
      if (!answer.ok) throw new Error("session check failed");
      const session = await answer.json();
      if (stale()) return;
      if (session && session.busy === true) {
        retry(["已有浏览器连接。请先退出原会话；本页会自动重试。", "Another browser is connected. Sign out that session first; this page retries automatically."]);
        return;
      }
      openSocket(ticket);
    } catch (error) {
      if (!stale()) retry(unreachable);
    }
  }

  function openSocket(ticket) {
    const scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
    const socket = new WebSocket(scheme + window.location.host + appPath("ws"));
    socket.binaryType = "arraybuffer";
    connection.ws = socket;
    journal("ws", "ws-connect-attempt", "info", "正在打开 WebSocket", {});
    const current = () => ticket === connection.epoch && socket === connection.ws;
    socket.onopen = () => {
      if (!current()) return;
      journal("ws", "ws-open", "info", "WebSocket 已连接", {});
      connection.connected = true;
      setState("online", ["仅查看", "View only"]);
      media = freshMediaStats();
      sendPing();
      connection.pingTimer = setInterval(() => {
        if (current()) sendPing();
      }, PING_INTERVAL_MS);
    };
    socket.onmessage = (event) => {
      if (current()) onSocketMessage(event.data);
    };
    socket.onclose = (event) => {
      if (current()) onSocketClosed(socket, event);
    };
    socket.onerror = () => {}; // the close event that follows does the work
  }

  function onSocketMessage(data) {
    if (typeof data !== "string") {
      onBinary(data);
      return;
    }
    let message;
    try {
      message = JSON.parse(data);
    } catch (error) {
      closeSocket();
      return;
    }
    if (!message || typeof message !== "object") return;
    switch (message.type) {
      case "hello": return onHello(message);
      case "status": return onStatus(message);
      case "stream": return onStreamConfirmed(message);
      case "waiting": return onWaiting(message);
      case "video_wait": return onVideoWait(message);
      case "video": return onVideoHeader(message);
      case "error": return onHostError(message);
      case "control": return onControlMessage(message);
      case "input_error": return onInputError(message);
      default: return undefined;
    }
  }

  function onHello(message) {
    bridge.helloSeen = true;
    const capabilities = message.capabilities || {};
    connection.multiViewerMode = capabilities.multiViewer === true;
    connection.controlProtocolV2 = capabilities.controlProtocol === 2;
    connection.hostPrefetchLimit = capabilities.videoPrefetch === 3 ? 3 : 1;
    connection.connectionIdentity =
      message.identity && typeof message.identity === "object" ? message.identity : null;
    connection.buildKnown = true;
    renderBuildInfo();
    updateStatus(message.status);
    selectStream(Array.isArray(message.formats) ? message.formats : ["jpeg"]);
  }

  function onStatus(message) {
    clockSync.received(message.clientTime, message.serverTime, wallNow(), monotonicNow());
    updateStatus(message.status);
    refreshTelemetry(true);
  }

  function onHostError(message) {
    const text = typeof message.message === "string" && message.message ? message.message : null;
    stream.selectingStream = false;
    stopControl(text || "server-error");
    setState("offline", text || ["连接异常", "Connection problem"]);
  }

  function onSocketClosed(socket, event) {
    const byWatchdog = socket.__orvoLocalFrameClose === true;
    journal("ws", "ws-close", "warn", "WebSocket 已关闭", {
      code: event && event.code ? event.code : 1006,
      reason: byWatchdog ? "frame-watchdog" : "socket-close",
    });
    stopControl("connection-closed");
    disposeSocket(byWatchdog ? "frame-watchdog" : "ws-onclose");
    retry(["连接已断开，已停用控制。正在尝试重新连接…", "The connection closed and control was disabled. Reconnecting…"]);
  }

  // ---- views, login and logout -------------------------------------------------------------

  let passwordShown = false;

  function renderPasswordToggle() {
    if (el.showPassword) el.showPassword.textContent = passwordShown ? t("隐藏", "Hide") : t("显示", "Show");
  }

  function setPasswordShown(shown) {
    passwordShown = shown;
    if (el.password) el.password.type = shown ? "text" : "password";
    renderPasswordToggle();
  }

  let loginMessage = null;

  function renderLoginError() {
    if (el.loginError) el.loginError.textContent = loginMessage === null ? "" : lt(loginMessage);
  }

  function setLoginMessage(message) {
    loginMessage = message === undefined ? null : message;
    renderLoginError();
  }

  function showLogin(message) {
    connection.wanted = false;
    disposeSocket("show-login");
    hideElement(el.deskView);
    showElement(el.loginView);
    setLoginMessage(message);
    setPasswordShown(false);
    if (el.password) el.password.focus();
  }

  function showDesk() {
    connection.wanted = true;
    hideElement(el.loginView);
    showElement(el.deskView);
    connect();
  }

  async function submitLogin(event) {
    if (event) event.preventDefault();
    if (connection.initialAuthPending) {
      connection.deferredLogin = true;
      return;
    }
    if (connection.wanted && el.loginView.classList.contains("hidden")) return;
    connection.epoch += 1;
    const ticket = connection.epoch;
    el.loginButton.disabled = true;
    setLoginMessage(null);
    try {
      const answer = await fetchWithTimeout("api/login", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ password: el.password.value }),
      }, LOGIN_TIMEOUT_MS);
      let body = {};
      try {
        body = (await answer.json()) || {};
      } catch (error) {
        body = {};
      }
      if (ticket !== connection.epoch) return;
      if (!answer.ok) {
        setLoginMessage(typeof body.error === "string" && body.error ? body.error : ["无法登录", "Could not sign in"]);
        return;
      }
      el.password.value = "";
      showDesk();
    } catch (error) {
      if (ticket === connection.epoch) setLoginMessage(["无法登录", "Could not sign in"]);
    } finally {
      el.loginButton.disabled = false;
    }
  }

  async function logout() {
    connection.wanted = false;
    disposeSocket("user-logout");
    let confirmed = false;
    try {
      const answer = await fetchWithTimeout("api/logout", { method: "POST" }, LOGOUT_TIMEOUT_MS);
      confirmed = answer.ok;
    } catch (error) {
      confirmed = false;
    }
    showLogin(confirmed
      ? ["已退出", "Signed out"]
      : ["已断开控制，但未能确认服务器退出。请恢复网络后重新退出，或在 App 停止共享。",
        "Control was disconnected, but the host did not confirm the sign-out. Restore the network and sign out again, or stop sharing in the host app."]);
  }

  async function startUp() {
    const ticket = connection.epoch;
    let answer = null;
    try {
      answer = await checkSession();
    } catch (error) {
      answer = null;
    }
    connection.initialAuthPending = false;
    if (ticket !== connection.epoch) return;
    if (answer === null) {
      showLogin(["无法连接服务端", "Could not reach the host"]);
      return;
    }
    if (answer.status === 200) {
      connection.deferredLogin = false;
      showDesk();
      return;
    }
    showLogin();
    if (connection.deferredLogin && el.password.value) {
      connection.deferredLogin = false;
      submitLogin();
    }
  }

  function toggleFullscreen() {
    const request = document.fullscreenElement
      ? document.exitFullscreen()
      : el.deskView.requestFullscreen();
    if (request && request.catch) request.catch(() => {});
  }

  // ---- set-up ------------------------------------------------------------------------------

  function applyPageConfiguration() {
    const format = query.get("format");
    // A format named in the address is the user's choice: the host's status must not undo it.
    if (el.mediaSelect && (format === "auto" || format === "jpeg")) {
      el.mediaSelect.value = format;
      stream.userChoseFormat = true;
    }
    if (el.latencySelect && query.get("latency") === "stable") el.latencySelect.value = "stable";
    if (el.prefetchSelect && el.prefetchSelect.value !== "1" && el.prefetchSelect.value !== "3") {
      el.prefetchSelect.value = "3";
    }
    if (inTunnel && el.deskView) el.deskView.setAttribute("data-tunnel", "true");
  }

  function mountDiagnostics() {
    if (!journalStore) return;
    drawer = DiagnosticLog.mount(journalStore, {
      button: el.diagnosticButton,
      document: document,
      context: diagnosticContext,
      container: el.deskView,
      label: "诊断",
    });
    const toggle = el.connectionInfoToggle;
    if (drawer && drawer.head && toggle) {
      drawer.head.appendChild(toggle);
      toggle.hidden = false;
      toggle.classList.remove("hidden");
    }
  }

  function bindControls() {
    el.loginForm.addEventListener("submit", submitLogin);
    el.showPassword.addEventListener("click", () => setPasswordShown(!passwordShown));
    el.logoutButton.addEventListener("click", logout);
    if (el.fullscreenButton) el.fullscreenButton.addEventListener("click", toggleFullscreen);
    if (el.connectionInfoToggle) el.connectionInfoToggle.addEventListener("click", toggleConnectionInfo);
    if (el.controlButton) el.controlButton.addEventListener("click", onControlButton);
    bindInput();
    el.mediaSelect.addEventListener("change", () => {
      stream.userChoseFormat = true;
      // A choice made while a selection runs is taken up once it is confirmed.
      if (stream.selectingStream) stream.reselectAfterConfirm = true;
      else if (connection.connected) selectStream();
    });
    el.rendererSelect.addEventListener("change", () => {
      video.webCodecsRejected = false;
      stopControl("renderer-change");
      if (connection.connected) selectStream();
    });
    el.latencySelect.addEventListener("change", () => {
      journal("media", "media-buffer-profile", "info", "播放缓冲：" + el.latencySelect.value, {});
      if (isHevc()) pumpVideo();
    });
    el.prefetchSelect.addEventListener("change", () => {
      journal("media", "media-prefetch-window", "info", "视频取包窗口：" + el.prefetchSelect.value, {});
      scheduleFrame();
    });
    window.addEventListener("pagehide", () => {
      connection.wanted = false;
      disposeSocket("pagehide");
    });
    window.addEventListener("pageshow", (event) => {
      if (event.persisted) showLogin(["页面已恢复，请重新连接", "The page was restored. Please reconnect."]);
    });
    document.addEventListener("visibilitychange", onVisibilityChange);
    window.addEventListener("resize", removeCover);
    if (typeof ResizeObserver === "function" && el.videoScreen) {
      new ResizeObserver(removeCover).observe(el.videoScreen);
    }
    if (el.canvasScreen) {
      el.canvasScreen.addEventListener("contextlost", () => {
        if (isCanvas()) videoFailure(["HEVC 画布上下文丢失", "HEVC canvas context was lost"]);
      });
    }
  }

  function startTimers() {
    setInterval(() => refreshTelemetry(true), TELEMETRY_FORCE_MS);
    setInterval(() => {
      if (!connection.wanted && !inTunnel) return;
      journal("system", "health-sample", "info", "5秒状态快照（不等于断线）", {});
      if (drawer && drawer.refresh) drawer.refresh();
    }, HEALTH_SAMPLE_MS);
  }

  applyPageConfiguration();
  mountDiagnostics();
  bindControls();
  applyI18n();
  window.__ORVO_CLIENT_BUILD__ = CLIENT_BUILD;
  Object.defineProperty(window, "__orvoControlDiagnostics", {
    configurable: true,
    get: () => control.controlHistory.map((entry) => Object.assign({}, entry)),
  });
  Object.defineProperty(window, "__orvoDiagnosticSnapshot", {
    configurable: true,
    get: () => (journalStore ? journalStore.snapshot() : null),
  });
  journal("system", "diagnostic-start", "info", "诊断日志已启动", {});
  startBridge();
  startTimers();
  startUp();
})();
