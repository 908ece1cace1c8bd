// Viewer application: login, the one WebSocket to the host, stream selection, frame pulls,
// JPEG pictures, the empty state, the journal's context and the status bar.
(function () {
  "use strict";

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
    renderPasswordToggle();
    renderState();
    renderEmptyState();
    renderPermissionInfo();
    renderBuildInfo();
    renderMediaNotice();
    renderConnectionInfoToggle();
    refreshTelemetry(true);
    refreshControls();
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

  // The HEVC pipeline arrives with the WebCodecs player; until then the page has none, so
  // HEVC is never selected and nothing is ever queued for appending.
  const video = {
    currentGeneration: 0,
    videoTicket: 0,
    videoMeta: null,
    appendQueue: [],
    appendQueuedBytes: 0,
    appendUpdating: false,
    managedStreaming: true,
  };

  // Control arrives with the input part of the page; until then the viewer only watches.
  const control = { controlling: false };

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
      heldFrameVisible: false,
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
      controlRequestPending: false,
      controlProtocol: connection.controlProtocolV2 ? 2 : 1,
      controlling: control.controlling,
      framePending: stream.framePending,
      hidden: document.hidden,
      pcState: "absent",
      dcState: "absent",
      iceState: "absent",
      wsState: connection.ws ? connection.ws.readyState : 3,
      path: inTunnel ? "unknown" : "direct-ws",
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
    Object.assign(context, deliveryContext);
    if (drawer && drawer.metrics) {
      const metrics = drawer.metrics();
      context.logPanelOpen = Boolean(metrics.open);
      context.logRenderMs = metrics.renderMs;
      context.logRowsRendered = metrics.rowsRendered;
    }
    return context;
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
    stopControl(connection.connected ? "frame-unavailable" : "connection-closed");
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
    refreshControls();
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

  function renderFps(now) {
    if (!el.fpsInfo) return;
    const fps = document.hidden ? null : media.renderRate.fps(now);
    el.fpsInfo.textContent =
      t("实时渲染：", "Rendered: ") + (fps === null ? "—" : formatOne(fps)) + " FPS";
    el.fpsInfo.title = t(
      "最近2秒呈现帧数，每0.5秒刷新；优先使用浏览器呈现计数，旧浏览器/JPEG为回调估算。不是编码配置值，也不是网络丢包率。",
      "Presented frames over the last 2s, refreshed every 0.5s; callback estimate for older browsers/JPEG. Not configured FPS or network packet loss.");
  }

  function renderLatency() {
    if (!el.latencyInfo) return;
    const median = Metrics.median(media.latencySamples);
    if (!stream.hasFrame) {
      el.latencyInfo.textContent = t("延迟：等待新画面", "Latency: waiting for frames");
    } else if (median === null || median === undefined) {
      el.latencyInfo.textContent = t("延迟：校时中…", "Latency: synchronizing…");
    } else {
      el.latencyInfo.textContent = t("延迟≈", "Latency ≈") + Math.round(median) + " ms";
    }
    let title = t(
      "经时钟校正的媒体时间轴→浏览器渲染估算；不含输入/采样前画面年龄/屏幕扫描。",
      "Clock-corrected media timeline→render estimate; excludes input, pre-sampling frame age and display scanout.");
    const best = clockSync.best();
    if (best) title += " RTT " + formatOne(best.rtt) + " ms, ±" + formatOne(best.rtt / 2) + " ms";
    el.latencyInfo.title = title;
  }

  function renderBuffer() {
    if (!el.bufferInfo) return;
    if (stream.mediaFormat === "jpeg") {
      el.bufferInfo.textContent = "";
      el.bufferInfo.title = "";
    }
  }

  function renderTransport() {
    if (!el.transportInfo) return;
    if (!inTunnel && !inFrame) {
      el.transportInfo.textContent = t("直接 WebSocket（非 DataChannel）", "Direct WebSocket (not DataChannel)");
      if (el.trafficInfo) el.trafficInfo.textContent = "";
      return;
    }
    // Inside the gateway page without its statistics yet.
    el.transportInfo.textContent = t("DataChannel · 未连接/等待统计", "DataChannel · waiting for stats");
    el.transportInfo.setAttribute("data-path", "unknown");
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

  // ---- video pipeline and control (the page's watch-only forms) -----------------------------

  function wantsWebCodecs() {
    return false; // no WebCodecs player is loaded on this page yet
  }

  function supportsHevc() {
    return wantsWebCodecs();
  }

  function resetVideo() {
    video.videoTicket += 1;
    video.currentGeneration = 0;
    video.videoMeta = null;
    video.appendQueue = [];
    video.appendQueuedBytes = 0;
    video.appendUpdating = false;
    video.managedStreaming = true;
    stream.pendingVideoHeader = null;
    hideElement(el.videoScreen);
    hideElement(el.canvasScreen);
    hideElement(el.heldVideoFrame);
  }

  // Without a pipeline an HEVC payload cannot be played; leaving HEVC says so.
  function receiveVideo() {
    fallbackToJpeg(["HEVC 播放器不可用", "The HEVC player is unavailable"]);
  }

  function stopControl() {
    if (!control.controlling) return;
    control.controlling = false;
    refreshControls();
  }

  function controlPrefersSingleFrame() {
    return control.controlling;
  }

  function releaseAllInput() {}

  function refreshControls() {
    // Control, text and clipboard need control of the host, which this page does not take yet.
    for (const button of [el.controlButton, el.pasteButton, el.clipboardButton]) {
      if (button) button.disabled = true;
    }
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
    forgetFrameRequests();
    stream.frameCadence.reset();
    stream.frameNotBefore = 0;
    stream.pendingVideoHeader = null;
    stream.mediaFormat = message.format === "hevc-fmp4" ? "hevc-fmp4" : "jpeg";
    if (stream.mediaFormat === "jpeg") resetVideo();
    refreshControls();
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
    const waiting = video.appendQueue.length;
    if (windowSize <= 1) return waiting > 0 || video.appendUpdating;
    return waiting + (video.appendUpdating ? 1 : 0) + stream.frameRequests.length >= ADMISSION_FRAGMENTS ||
      video.appendQueuedBytes >= ADMISSION_BYTES;
  }

  function pullFrame() {
    if (!connection.connected || stream.selectingStream ||
        (stream.mediaFormat === "hevc-fmp4" && !video.managedStreaming)) {
      stream.frameSchedulerBlocked = "inactive";
      return;
    }
    const windowSize = prefetchWindow();
    if (stream.frameRequests.length >= window) {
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
      socket.__orvoLocalFrameClose = true;
      try {
        socket.close();
      } catch (error) {
        // already closing
      }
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
    refreshControls();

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
    if (control.controlling && (!connection.inputGranted || status.control === false)) {
      stopControl(connection.inputGranted ? "host-control-disabled" : "input-unavailable");
      setState("online", ["仅查看", "View only"]);
    }
    refreshControls();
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
    socket.send(JSON.stringify(message));
    if (isControl) journal("control", "control-request-sent", "info", "已发送控制请求", {});
    return true;
  }

  function sendPing() {
    const wall = wallNow();
    if (send({ type: "ping", clientTime: wall })) clockSync.sent(wall, monotonicNow());
  }

  function closeSocket() {
    const socket = connection.ws;
    if (!socket) return;
    try {
      socket.close();
    } catch (error) {
      // already closing
    }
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
      default: return undefined; // "control" and "input_error" belong to the control part
    }
  }

  function onHello(message) {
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
    el.mediaSelect.addEventListener("change", () => {
      stream.userChoseFormat = true;
      if (connection.connected) selectStream();
    });
    el.rendererSelect.addEventListener("change", () => {
      if (connection.connected) selectStream();
    });
    el.latencySelect.addEventListener("change", () => {
      journal("media", "media-buffer-profile", "info", "播放缓冲：" + el.latencySelect.value, {});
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
    document.addEventListener("visibilitychange", () => {
      journal("system", "page-visibility", "info", document.hidden ? "页面已隐藏" : "页面已显示", {});
    });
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
  Object.defineProperty(window, "__orvoDiagnosticSnapshot", {
    configurable: true,
    get: () => (journalStore ? journalStore.snapshot() : null),
  });
  journal("system", "diagnostic-start", "info", "诊断日志已启动", {});
  if (inFrame) postToParent({ k: "orvo-diagnostic-request" });
  startTimers();
  startUp();
})();
