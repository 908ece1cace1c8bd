// Read-only HEVC latency lab: pulls the host's fMP4 samples one at a time, decodes them with
// WebCodecs and draws each picture the moment it comes out, with no playout buffer at all. It
// never asks for control and never claims a rendered frame, so the host can tell it apart from a
// viewer and nothing it does moves the remote desktop.
(function (root) {
  "use strict";

  const doc = root.document;
  const Metrics = root.OrvoMediaMetrics;

  const SESSION_TIMEOUT_MS = 8000;
  const LOGIN_TIMEOUT_MS = 12000;
  const FRAME_WATCHDOG_MS = 8000;
  const PING_INTERVAL_MS = 1000;
  const REPORT_INTERVAL_MS = 250;
  const SEND_BUFFER_LIMIT = 32768;
  const SEND_RETRY_MS = 100;
  const VIDEO_WAIT_BACKOFF_MS = 8;
  // Pull admission stops earlier than the backlog stop, so that a healthy decoder never hits it.
  const PULL_DECODE_QUEUE = 4;
  const BACKLOG_DECODE_QUEUE = 8;
  const BACKLOG_SUBMITTED = 16;
  const SAMPLE_HISTORY = 60;
  const ERROR_HISTORY = 20;
  const CODEC_PATTERN = /^hvc1(?:\.[A-Za-z0-9]+)+$/;
  // The lab speaks only these; anything touching control, input or "video_ready" is refused here.
  const CLIENT_TYPES = new Set(["stream", "frame", "ping"]);

  const TEXT = {
    checking: "正在检查会话…",
    loginPrompt: "输入本机实验实例的访问密码；不会保存到 Local Storage。",
    loginRefused: "密码错误或访问被拒绝",
    loginUnreachable: "无法连接主机，登录未完成",
    sessionFailed: "会话检查失败 ",
    connecting: "连接中；不发送控制或键鼠消息。",
    noHevc: "主机不支持 HEVC",
    jpegImpostor: "禁止 JPEG 冒充低延迟 HEVC",
    outOfOrder: "分片顺序无效",
    badHeader: "分片头无效",
    noHeader: "没有分片头",
    notJson: "主机消息不是 JSON",
    sendBlocked: "WebSocket 发送受阻",
    hostError: "主机错误",
    noWebCodecs: "浏览器没有 WebCodecs；需要安全上下文和支持 HEVC 的真实浏览器",
    noDemuxer: "缺少 HEVC 解封装脚本",
    configMismatch: "HEVC 配置与容器尺寸不一致",
    unsupported: "当前浏览器 WebCodecs 不支持主机 HEVC 参数 ",
    noGeneration: "缺少当前代次的 HEVC 配置",
    backlog: "解码器积压，已停止而不是丢依赖帧",
    noCanvas: "Canvas 2D 不可用",
    decodeFailed: "HEVC 解码失败：",
    drawn: "HEVC WebCodecs · 只读 · 已实际绘制画面",
    watchdog: "8 秒没有收到分片",
    socketFailed: "WebSocket 连接失败",
    closed: "只读观看连接已关闭；点击重新连接。",
    stopped: "观看已停止，没有发送任何控制消息。",
    noMetrics: "缺少 media-metrics.js，实验无法启动。",
  };

  const el = {
    status: doc.getElementById("status"),
    login: doc.getElementById("login"),
    password: doc.getElementById("password"),
    connect: doc.getElementById("connect"),
    stop: doc.getElementById("stop"),
    metrics: doc.getElementById("metrics"),
    surface: doc.getElementById("surface"),
    report: doc.getElementById("labReport"),
  };

  const monotonicNow = () => root.performance.now();
  const wallNow = () => Date.now();
  const runStartedWall = wallNow();
  const runStartedMonotonic = monotonicNow();
  const collect = new URLSearchParams(root.location.search).get("collect") === "1";

  function setStatus(text) {
    el.status.textContent = text;
  }

  if (!Metrics) {
    setStatus(TEXT.noMetrics);
    return;
  }

  // Everything one connection attempt owns. `ticket` changes on every tear-down; every callback
  // that may run later captures it and does nothing once it changed.
  const state = {
    ticket: 0,
    socket: null,
    streaming: false,
    requestOutstanding: false,
    pendingHeader: null,
    notBefore: 0,
    pullTimer: null,
    watchdog: null,
    pingTimer: null,
    decoder: null,
    preparing: false,
    generation: 0,
    timescale: undefined,
    lengthSize: 4,
    epoch: null,
    submitted: new Map(),
    context: null,
  };

  // Measurements of one run, cleared by every connection attempt. `errors`, `hostBuild` and the
  // run's start outlive attempts, so that a stopped lab still says why it stopped.
  let stats;
  let clock;
  const errors = [];
  let hostBuild = null;

  function resetStats() {
    const now = monotonicNow();
    stats = {
      received: 0,
      decoded: 0,
      painted: 0,
      resets: 0,
      requests: 0,
      waits: 0,
      decodeTimes: [],
      latencies: [],
      lastPaint: null,
      renderRate: new Metrics.RenderRate(now),
      mediaTimings: null,
      configSupported: null,
    };
    clock = new Metrics.ClockSync();
    state.epoch = null;
  }

  function remember(list, value, limit) {
    list.push(value);
    if (list.length > limit) list.splice(0, list.length - limit);
  }

  function messageOf(error) {
    if (error && typeof error.message === "string" && error.message) return error.message;
    return String(error);
  }

  const isPositiveSafeInteger = (value) => Number.isSafeInteger(value) && value > 0;

  // ---- requests ----------------------------------------------------------------------------

  async function fetchWithTimeout(resource, options, timeoutMs) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    try {
      // A relative name, so that the lab also works below a directory prefix.
      return await fetch(resource, Object.assign({ credentials: "same-origin", signal: abort.signal }, options));
    } finally {
      clearTimeout(timer);
    }
  }

  function send(message) {
    const socket = state.socket;
    if (!CLIENT_TYPES.has(message.type)) return false;
    if (!socket || socket.readyState !== WebSocket.OPEN || socket.bufferedAmount > SEND_BUFFER_LIMIT) return false;
    socket.send(JSON.stringify(message));
    return true;
  }

  function sendPing() {
    const wall = wallNow();
    if (send({ type: "ping", clientTime: wall })) clock.sent(wall, monotonicNow());
  }

  // ---- connection life ---------------------------------------------------------------------

  function closeDecoder() {
    const decoder = state.decoder;
    state.decoder = null;
    state.preparing = false;
    state.submitted.clear();
    if (decoder && decoder.state !== "closed") {
      try {
        decoder.close();
      } catch (error) {
        // closing a decoder that failed by itself
      }
    }
  }

  function clearRequest() {
    state.requestOutstanding = false;
    if (state.watchdog !== null) clearTimeout(state.watchdog);
    state.watchdog = null;
  }

  function teardown() {
    state.ticket += 1;
    clearRequest();
    if (state.pullTimer !== null) clearTimeout(state.pullTimer);
    state.pullTimer = null;
    if (state.pingTimer !== null) clearInterval(state.pingTimer);
    state.pingTimer = null;
    const socket = state.socket;
    state.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      try {
        socket.close();
      } catch (error) {
        // already closed
      }
    }
    closeDecoder();
    state.streaming = false;
    state.pendingHeader = null;
    state.notBefore = 0;
    state.generation = 0;
    state.timescale = undefined;
    state.lengthSize = 4;
  }

  function clearCanvas() {
    if (state.context) state.context.clearRect(0, 0, el.surface.width, el.surface.height);
  }

  function fail(message) {
    remember(errors, message, ERROR_HISTORY);
    teardown();
    clearCanvas();
    setStatus("实验停止：" + message + "。可返回原 MSE 页面；不会自动降成 JPEG。");
  }

  function showLogin() {
    el.login.hidden = false;
    setStatus(TEXT.loginPrompt);
    el.password.focus();
  }

  async function connect() {
    teardown();
    const ticket = state.ticket;
    resetStats();
    setStatus(TEXT.checking);
    let answer;
    try {
      answer = await fetchWithTimeout("api/session", { cache: "no-store" }, SESSION_TIMEOUT_MS);
    } catch (error) {
      if (ticket === state.ticket) fail(TEXT.sessionFailed + (error && error.name === "AbortError" ? "超时" : "网络错误"));
      return;
    }
    if (ticket !== state.ticket) return;
    if (answer.status === 401) {
      showLogin();
      return;
    }
    if (!answer.ok) {
      fail(TEXT.sessionFailed + answer.status);
      return;
    }
    el.login.hidden = true;
    openSocket(ticket);
  }

  async function login(event) {
    event.preventDefault();
    const password = el.password.value;
    el.password.value = "";
    teardown();
    const ticket = state.ticket;
    const button = el.login.querySelector("button");
    if (button) button.disabled = true;
    let answer = null;
    try {
      answer = await fetchWithTimeout("api/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ password }),
      }, LOGIN_TIMEOUT_MS);
    } catch (error) {
      answer = null;
    } finally {
      if (button) button.disabled = false;
    }
    if (ticket !== state.ticket) return;
    if (answer === null) {
      setStatus(TEXT.loginUnreachable);
      return;
    }
    if (!answer.ok) {
      setStatus(TEXT.loginRefused);
      el.password.focus();
      return;
    }
    connect();
  }

  function openSocket(ticket) {
    const url = new URL("ws", root.location.href);
    url.protocol = root.location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(url.href);
    socket.binaryType = "arraybuffer";
    state.socket = socket;
    setStatus(TEXT.connecting);
    const current = () => ticket === state.ticket && socket === state.socket;
    socket.onmessage = (event) => {
      if (current()) onMessage(event.data);
    };
    socket.onclose = () => {
      if (!current()) return;
      teardown();
      setStatus(TEXT.closed);
    };
    socket.onerror = () => {
      if (current()) fail(TEXT.socketFailed);
    };
  }

  // ---- host messages -----------------------------------------------------------------------

  function onMessage(data) {
    if (typeof data !== "string") {
      onPayload(data);
      return;
    }
    let message;
    try {
      message = JSON.parse(data);
    } catch (error) {
      fail(TEXT.notJson);
      return;
    }
    if (!message || typeof message !== "object") return;
    switch (message.type) {
      case "hello": return onHello(message);
      case "stream": return onStream(message);
      case "video": return onVideoHeader(message);
      case "video_wait": return onVideoWait(message);
      case "status": return onStatus(message);
      case "error":
        return fail(typeof message.message === "string" && message.message ? message.message : TEXT.hostError);
      default: return undefined;
    }
  }

  function onHello(message) {
    const ticket = state.ticket;
    const identity = message.identity && typeof message.identity === "object" ? message.identity : null;
    hostBuild = identity && typeof identity.build === "string" ? identity.build : null;
    applyStatus(message.status);
    if (ticket !== state.ticket) return;
    if (!Array.isArray(message.formats) || !message.formats.includes("hevc-fmp4")) {
      fail(TEXT.noHevc);
      return;
    }
    if (!send({ type: "stream", format: "hevc-fmp4" })) {
      fail(TEXT.sendBlocked);
      return;
    }
    sendPing();
    if (state.pingTimer !== null) clearInterval(state.pingTimer);
    state.pingTimer = setInterval(() => {
      if (ticket === state.ticket) sendPing();
    }, PING_INTERVAL_MS);
  }

  function onStream(message) {
    if (message.format !== "hevc-fmp4") {
      fail(TEXT.jpegImpostor);
      return;
    }
    state.streaming = true;
    pull();
  }

  function onVideoHeader(message) {
    if (state.pendingHeader || !state.requestOutstanding) {
      fail(TEXT.outOfOrder);
      return;
    }
    if (!isPositiveSafeInteger(message.generation) || typeof message.codec !== "string") {
      fail(TEXT.badHeader);
      return;
    }
    state.pendingHeader = message;
  }

  function onVideoWait(message) {
    const ticket = state.ticket;
    stats.waits += 1;
    clearRequest();
    applyStatus(message.status);
    if (ticket === state.ticket) schedulePull(VIDEO_WAIT_BACKOFF_MS);
  }

  function onStatus(message) {
    clock.received(message.clientTime, message.serverTime, wallNow(), monotonicNow());
    applyStatus(message.status);
  }

  function applyStatus(status) {
    if (!status || typeof status !== "object") return;
    if (status.mediaTimings && typeof status.mediaTimings === "object") stats.mediaTimings = status.mediaTimings;
    // A status written before our reset packet still names the previous stream's epoch.
    const sameGeneration = !Number.isSafeInteger(status.videoGeneration) || status.videoGeneration === state.generation;
    if (isPositiveSafeInteger(status.mediaEpoch) && sameGeneration) state.epoch = status.mediaEpoch;
    if (typeof status.mediaError === "string" && status.mediaError) fail(status.mediaError);
  }

  function onPayload(data) {
    const header = state.pendingHeader;
    if (!header) {
      fail(TEXT.noHeader);
      return;
    }
    state.pendingHeader = null;
    stats.received += 1;
    const ticket = state.ticket;
    decodePayload(header, new Uint8Array(data));
    if (ticket !== state.ticket) return;
    clearRequest();
    pull();
  }

  // ---- decoding ----------------------------------------------------------------------------

  function webCodecsAvailable() {
    return typeof root.VideoDecoder === "function" && typeof root.EncodedVideoChunk === "function";
  }

  function decodePayload(header, bytes) {
    const Demux = root.OrvoHevcDemux;
    if (!Demux || typeof Demux.parse !== "function") {
      fail(TEXT.noDemuxer);
      return;
    }
    const reset = header.reset === true;
    if (!reset && (!state.decoder || header.generation !== state.generation)) {
      fail(TEXT.noGeneration);
      return;
    }
    let sample;
    try {
      sample = reset
        ? Demux.parse(bytes, { reset: true })
        : Demux.parse(bytes, { reset: false, timescale: state.timescale, lengthSize: state.lengthSize });
    } catch (error) {
      fail(messageOf(error));
      return;
    }
    if (reset) startGeneration(header, sample);
    else submit(sample);
  }

  function startGeneration(header, sample) {
    if (!webCodecsAvailable()) {
      fail(TEXT.noWebCodecs);
      return;
    }
    if (!CODEC_PATTERN.test(header.codec) || sample.width !== header.width || sample.height !== header.height) {
      fail(TEXT.configMismatch);
      return;
    }
    closeDecoder();
    state.timescale = sample.timescale;
    state.lengthSize = sample.lengthSize;
    state.generation = header.generation;
    if (isPositiveSafeInteger(header.mediaEpoch)) state.epoch = header.mediaEpoch;
    else if (header.diagnostics && isPositiveSafeInteger(header.diagnostics.mediaEpoch)) state.epoch = header.diagnostics.mediaEpoch;
    stats.resets += 1;

    const config = {
      codec: header.codec,
      codedWidth: header.width,
      codedHeight: header.height,
      description: sample.description,
      optimizeForLatency: true,
      hardwareAcceleration: "prefer-hardware",
    };
    const unsupported = TEXT.unsupported + header.codec;
    // Nothing is pulled while the browser answers, so the reset sample is the only one waiting.
    state.preparing = true;
    const ticket = state.ticket;
    let check;
    try {
      check = root.VideoDecoder.isConfigSupported(config);
    } catch (error) {
      check = Promise.reject(error);
    }
    Promise.resolve(check).then((answer) => {
      if (ticket !== state.ticket) return;
      stats.configSupported = Boolean(answer && answer.supported === true);
      if (!stats.configSupported) {
        fail(unsupported);
        return;
      }
      configure(config, ticket);
      if (ticket !== state.ticket) return;
      submit(sample);
      if (ticket !== state.ticket) return;
      pull();
    }, () => {
      if (ticket !== state.ticket) return;
      stats.configSupported = false;
      fail(unsupported);
    });
  }

  function configure(config, ticket) {
    if (!state.context) state.context = el.surface.getContext("2d", { alpha: false });
    if (!state.context) {
      fail(TEXT.noCanvas);
      return;
    }
    let decoder = null;
    const current = () => ticket === state.ticket && decoder !== null && decoder === state.decoder;
    try {
      decoder = new root.VideoDecoder({
        output: (frame) => onFrame(frame, current),
        error: (error) => {
          if (current()) fail(TEXT.decodeFailed + messageOf(error));
        },
      });
      // Older decoders have no "dequeue" event; the output callback still pulls for them.
      if (typeof decoder.addEventListener === "function") {
        decoder.addEventListener("dequeue", () => {
          if (current()) pull();
        });
      }
      state.decoder = decoder;
      decoder.configure(config);
      state.preparing = false;
    } catch (error) {
      fail(TEXT.decodeFailed + messageOf(error));
    }
  }

  function submit(sample) {
    const decoder = state.decoder;
    // Dropping a sample would break every picture that depends on it; stopping is the honest end.
    if (decoder.decodeQueueSize >= BACKLOG_DECODE_QUEUE || state.submitted.size >= BACKLOG_SUBMITTED) {
      fail(TEXT.backlog);
      return;
    }
    try {
      const chunk = new root.EncodedVideoChunk({
        type: sample.type,
        timestamp: sample.timestamp,
        duration: sample.duration,
        data: sample.data,
      });
      state.submitted.set(sample.timestamp, monotonicNow());
      decoder.decode(chunk);
    } catch (error) {
      fail(TEXT.decodeFailed + messageOf(error));
    }
  }

  function onFrame(frame, current) {
    if (!current()) {
      frame.close();
      return;
    }
    try {
      const now = monotonicNow();
      const wall = wallNow();
      stats.decoded += 1;
      const submittedAt = state.submitted.get(frame.timestamp);
      state.submitted.delete(frame.timestamp);
      if (submittedAt !== undefined) remember(stats.decodeTimes, now - submittedAt, SAMPLE_HISTORY);
      const canvas = el.surface;
      const width = frame.displayWidth;
      const height = frame.displayHeight;
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
      }
      state.context.drawImage(frame, 0, 0, width, height);
      stats.painted += 1;
      stats.lastPaint = now;
      stats.renderRate.note(now);
      const latency = clock.latency(wall, state.epoch, frame.timestamp / 1e6);
      if (latency !== null) remember(stats.latencies, latency, SAMPLE_HISTORY);
      setStatus(TEXT.drawn);
    } catch (error) {
      fail(TEXT.decodeFailed + messageOf(error));
    } finally {
      frame.close();
    }
    if (current()) pull();
  }

  // ---- frame pulls -------------------------------------------------------------------------

  function schedulePull(delayMs) {
    state.notBefore = Math.max(state.notBefore, monotonicNow() + delayMs);
    armPullTimer();
  }

  function armPullTimer() {
    if (state.pullTimer !== null) return;
    const ticket = state.ticket;
    const wait = Math.max(0, state.notBefore - monotonicNow());
    state.pullTimer = setTimeout(() => {
      state.pullTimer = null;
      if (ticket === state.ticket) pull();
    }, wait);
  }

  function pull() {
    const socket = state.socket;
    if (!socket || socket.readyState !== WebSocket.OPEN || !state.streaming || state.requestOutstanding) return;
    if (state.preparing) return;
    const decoder = state.decoder;
    if (decoder && (decoder.state !== "configured" || decoder.decodeQueueSize >= PULL_DECODE_QUEUE)) return;
    if (monotonicNow() < state.notBefore) {
      armPullTimer();
      return;
    }
    if (!send({ type: "frame" })) {
      schedulePull(SEND_RETRY_MS);
      return;
    }
    state.requestOutstanding = true;
    stats.requests += 1;
    const ticket = state.ticket;
    state.watchdog = setTimeout(() => {
      state.watchdog = null;
      if (ticket === state.ticket && state.requestOutstanding) fail(TEXT.watchdog);
    }, FRAME_WATCHDOG_MS);
  }

  // ---- report ------------------------------------------------------------------------------

  function rounded(value, digits) {
    if (typeof value !== "number" || !Number.isFinite(value)) return null;
    const scale = 10 ** digits;
    return Math.round(value * scale) / scale;
  }

  function shown(value, digits) {
    const number = rounded(value, digits);
    return number === null ? "—" : number.toFixed(digits);
  }

  function buildReport() {
    const now = monotonicNow();
    const timings = stats.mediaTimings || {};
    const best = clock.best();
    return {
      variant: "webcodecs",
      run: runStartedWall,
      elapsed: Math.round(now - runStartedMonotonic),
      last: {
        at: wallNow(),
        format: "hevc-fmp4",
        renderer: "webcodecs-canvas",
        latencyMs: rounded(Metrics.median(stats.latencies), 1),
        bufferMs: 0,
        targetMs: 0,
        fps: rounded(stats.renderRate.fps(now), 1),
        queueMs: rounded(timings.queueMs, 1),
        queuedPackets: rounded(timings.queuedPackets, 0),
        decodeMs: rounded(Metrics.median(stats.decodeTimes), 1),
        decodeQueue: state.decoder ? state.decoder.decodeQueueSize : 0,
        received: stats.received,
        decoded: stats.decoded,
        painted: stats.painted,
        renderIdleMs: stats.lastPaint === null ? null : Math.round(now - stats.lastPaint),
      },
      counters: { resets: stats.resets, requests: stats.requests, waits: stats.waits },
      errors: errors.slice(),
      hostBuild,
      clockRtt: best ? rounded(best.rtt, 1) : null,
      configSupported: stats.configSupported,
      controls: "not implemented; no control/input/video_ready messages",
    };
  }

  function summaryLine(report) {
    const last = report.last;
    return "提交延迟≈" + shown(last.latencyMs, 0) + "ms · 绘制 " + shown(last.fps, 1) + "FPS · 排队 " +
      shown(last.queueMs, 0) + "ms · 解码回调 " + shown(last.decodeMs, 1) + "ms · MSE缓冲 0ms";
  }

  let probeInFlight = false;

  function postReport(report) {
    // One post at a time: a slow collector must not pile requests up on the host.
    if (probeInFlight) return;
    probeInFlight = true;
    fetch("__probe", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(report),
      cache: "no-store",
    }).then(() => {}, () => {}).finally(() => {
      probeInFlight = false;
    });
  }

  function refreshReport() {
    const report = buildReport();
    el.report.textContent = JSON.stringify(report, null, 2);
    el.metrics.textContent = summaryLine(report);
    if (collect) postReport(report);
  }

  // ---- start -------------------------------------------------------------------------------

  el.login.addEventListener("submit", login);
  el.connect.addEventListener("click", () => connect());
  el.stop.addEventListener("click", () => {
    teardown();
    setStatus(TEXT.stopped);
  });
  root.addEventListener("pagehide", () => teardown());

  resetStats();
  setInterval(refreshReport, REPORT_INTERVAL_MS);
  connect();
})(typeof globalThis !== "undefined" ? globalThis : this);
