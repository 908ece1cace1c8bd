// Bounded journal of connection, video and control events, and the drawer that shows it.
// Rows carry scalar counters only, never input contents, passwords, cookies or session
// descriptions: details pass a key whitelist and a character rule before they are stored.
// The gateway page shares this script, so rows from either side can be imported by the other.
(function (root) {
  "use strict";

  var MAX_ROWS = 400;
  var MIN_ROWS = 10;
  var MAX_IDS = 2048;
  var MAX_ID_LENGTH = 100;
  var MAX_TITLE_CHARS = 160;
  var MAX_VIEW_ROWS = 120;
  var DEFAULT_VIEW_ROWS = 60;
  var DRAWER_ROWS = 60;
  var RENDER_GAP_MS = 500;
  var URL_LIFETIME_MS = 1000;
  var SCOPE = "current page; bounded logs; no SDP/cookie/input payload";

  var CATEGORIES = ["transport", "media", "control", "ws", "system"];
  var LEVELS = ["info", "warn", "error"];
  var EVENT_NAME = /^[a-z][a-z0-9-]{0,50}$/;
  var DETAIL_TEXT = /^[A-Za-z0-9_ .:\/-]{0,80}$/;
  var BUILD_LABEL = /^[A-Za-z0-9-]{1,80}$/;

  var DETAIL_KEYS = new Set([
    "attempt", "session", "pcState", "iceState", "dcState", "wsState", "path", "rttMs",
    "bufferedAmount", "timeoutMs", "forceRelay", "generation", "format", "renderIdleMs",
    "packetIdleMs", "bufferAheadMs", "targetMs", "mediaTime", "bufferStart", "bufferEnd",
    "seekFrom", "seekTo", "playbackRate", "readyState", "paused", "appendPending", "appendUpdating",
    "controlling", "framePending", "hidden", "code", "reason", "elapsedMs", "receivedPackets",
    "renderedFrames", "leaseAgeMs", "wsBufferedAmount", "mediaLatencyMs", "renderedFps", "decodeMs",
    "playbackStrategy", "inflight", "thresholdMs", "enabled", "hostResetReason", "hostStartReason",
    "hostEncoderInstance", "hostResetId", "hostResetVersion", "hostResetGeneration",
    "hostQueuePackets", "hostQueueBytes", "hostQueueOldestMs", "hostQueuePacketLimit",
    "hostQueueByteLimit", "hostEncodedSampleBytes", "hostDroppedPackets", "hostTotalDroppedPackets",
    "hostOverflowCount", "hostCoalescedOverflows", "hostSkippedSamples", "hostResyncWaitMs",
    "hostTriggerSeq", "hostOutputSeq", "hostPacketSequence", "hostMediaEpoch", "statusMediaEpoch",
    "mediaEpochMatchesHost", "hostEpochDeltaMs", "hostInFlight", "hostDequeueGapMs", "hostSourceMs",
    "hostNv12Ms", "hostEncodeMs", "hostWidth", "hostHeight", "hostFps", "hostBitrate",
    "hostRequestGapMs", "hostBackendMs", "hostLastSendMs", "hostPacketBytes",
    "hostPacketsDelivered", "hostEmptyPolls", "hostQueuedNow", "hostQueuedBytesNow",
    "hostOldestNowMs", "hostQueuePopMs", "hostPopGapMs", "hostWaitingKeyframe", "hostResetsEmitted",
    "heldFrameVisible", "lastDisruptionReason", "lastDisruptionWall", "underrunCushionMs",
    "hostBuild", "hostCaptureBackpressured", "hostCapturePauseCount", "hostCapturePausedMs",
    "hostCaptureSkippedSlots", "hostEncoderInFlight", "hostLastOutputAgeMs", "hostFlowPacketBudget",
    "hostOverflowsTotal", "hostEncoderInstanceNow", "hostStartReasonNow", "hostLastResetIdNow",
    "hostLastResetReasonNow", "hostEncoderBackend", "waitingEvents", "waitingTotalMs",
    "waitingMaxMs", "waitingActiveMs", "icePolicy", "localCandidateHost", "localCandidateSrflx",
    "localCandidateRelay", "remoteCandidateHost", "remoteCandidateSrflx", "remoteCandidateRelay",
    "remoteCandidateCount", "relayRetry", "iceServerCount", "iceStunCount", "iceTurnUdp",
    "iceTurnTcp", "iceTurnTls", "nativeCandidateHost", "nativeCandidateSrflx",
    "nativeCandidateRelay", "nativeCandidateCount", "nativeRelayUdp", "nativeRelayTcp",
    "nativeRelayTls", "nativeSelectedLocalType", "nativeSelectedLocalProtocol",
    "nativeSelectedRemoteType", "nativeSelectedRemoteProtocol", "requestId", "requestGeneration",
    "serverGeneration", "replyRecoverable", "errorCode", "controlRequestPending", "controlProtocol",
    "latencyEpoch", "latencyEpochSource", "agentRequestTracked", "agentRequestToHeaderMs",
    "agentBufferedAtRequest", "agentQueueAtRequest", "agentOldestAtRequestMs",
    "agentBufferedAtHeader", "agentQueueAtHeader", "agentOldestAtHeaderMs", "agentBufferedNow",
    "agentQueueBytesNow", "agentQueueLengthNow", "agentQueueOldestNowMs", "logPanelOpen",
    "logRenderMs", "logRowsRendered", "frameRequestIntervalMs", "frameCadenceLateMs",
    "frameSkippedSlots", "frameTimerLateMs", "frameSchedulerBlocked", "playbackRateTarget",
    "playbackRateMode", "filteredBufferAheadMs", "adaptiveTargetMs", "arrivalJitterMs",
    "frameInflight", "prefetchWindow", "appendQueuedBytes", "controlForwarded", "controlAcked",
    "controlRejected", "controlInputRejected", "controlPointerForwarded", "controlInputBytes",
    "controlPending", "controlOldestPendingMs", "controlLastAckMs", "controlLastReadyAgeMs",
    "controlLastServerEnabled", "controlServerInputGranted", "controlLastReason",
    "controlTrackEvicted", "controlLegacyReplies", "hevcRenderer", "decodeQueue", "decodePending",
    "disposeReason", "waitingDurationMs", "requestToBinaryMs", "fallbackPolicy"
  ]);

  var COUNTED_EVENTS = {
    "dc-close": "dcClose",
    "pc-disconnected": "pcDisconnected",
    "reconnect-attempt": "reconnectAttempts",
    "dc-open": "dcOpen",
    "media-generation-reset": "videoReset",
    "host-encoder-instance": "encoderChanges",
    "media-stall": "mediaStall",
    "media-seek": "seek",
    "control-stopped": "controlStop"
  };
  // The gateway owns the transport; its history carries these totals even when its rows are gone.
  var SYNCED_COUNTERS = ["dcClose", "pcDisconnected", "reconnectAttempts", "dcOpen"];
  var TRANSPORT_EVENTS = new Set(["dc-close", "pc-disconnected", "reconnect-attempt", "dc-open"]);
  var PLAYBACK_EVENTS = new Set([
    "media-generation-reset", "host-encoder-instance", "media-stall", "media-seek",
    "control-stopped", "media-render-resumed"
  ]);

  var FILTERS = [
    ["important", "关键事件"],
    ["all", "全部（含5秒快照）"],
    ["transport", "DC / ICE"],
    ["media", "fMP4 播放"],
    ["control", "控制"],
    ["ws", "WebSocket"]
  ];

  // Facts worth reading without opening the full detail; "also" joins a second value after "/".
  var FACTS = [
    { label: "尝试#", key: "attempt" },
    { label: "DC代次#", key: "session" },
    { label: "ICE=", key: "icePolicy" },
    { label: "本端relay=", key: "localCandidateRelay" },
    { label: "远端relay=", key: "remoteCandidateRelay" },
    { label: "远端候选=", key: "remoteCandidateCount" },
    { label: "PC=", key: "pcState" },
    { label: "DC=", key: "dcState" },
    { label: "原因=", key: "reason" },
    { label: "主机reset=", key: "hostResetReason" },
    { label: "清理前队列=", key: "hostQueuePackets", also: "hostQueuePacketLimit", unit: "包" },
    { label: "最老包=", key: "hostQueueOldestMs", unit: "ms" },
    { label: "丢旧包=", key: "hostDroppedPackets" },
    { label: "等关键帧=", key: "hostResyncWaitMs", unit: "ms" },
    { label: "无渲染=", key: "renderIdleMs", unit: "ms" },
    { label: "播放缓冲=", key: "bufferAheadMs", unit: "ms" },
    { label: "DC积压=", key: "bufferedAmount", scale: 1024, unit: "KiB" },
    { label: "RTT=", key: "rttMs", unit: "ms" },
    { label: "恢复耗时=", key: "elapsedMs", unit: "ms" }
  ];

  function finite(value) {
    return typeof value === "number" && isFinite(value);
  }

  function cleanDetail(detail) {
    var clean = {};
    if (!detail || typeof detail !== "object") return clean;
    var keys = Object.keys(detail);
    for (var i = 0; i < keys.length; i++) {
      var key = keys[i];
      if (!DETAIL_KEYS.has(key)) continue;
      var value = detail[key];
      if (value === null || typeof value === "boolean" || finite(value) ||
          (typeof value === "string" && DETAIL_TEXT.test(value))) {
        clean[key] = value;
      }
    }
    return clean;
  }

  function cleanTitle(title, event) {
    if (typeof title !== "string" || title === "") return event;
    if (title.length <= MAX_TITLE_CHARS) return title;
    // By code point, so a cut never leaves half a surrogate pair behind.
    return Array.from(title).slice(0, MAX_TITLE_CHARS).join("");
  }

  function copyRow(row) {
    if (!row) return null;
    return {
      id: row.id,
      wall: row.wall,
      source: row.source,
      category: row.category,
      event: row.event,
      level: row.level,
      title: row.title,
      detail: Object.assign({}, row.detail)
    };
  }

  function randomTag() {
    var tag = "";
    for (var i = 0; i < 6; i++) tag += Math.floor(Math.random() * 36).toString(36);
    return tag;
  }

  function reportListenerError(error) {
    if (typeof root.reportError === "function") root.reportError(error);
  }

  function createStore(options) {
    var opts = options || {};
    var source = opts.source === "gateway" ? "gateway" : "app";
    var build = typeof opts.build === "string" ? opts.build : "unknown";
    var now = typeof opts.now === "function" ? opts.now : Date.now;
    var capacity = finite(opts.capacity)
      ? Math.min(MAX_ROWS, Math.max(MIN_ROWS, Math.floor(opts.capacity)))
      : MAX_ROWS;
    var created = now();
    var prefix = source + "-" + (finite(created) ? Math.floor(created).toString(36) : "0") + "-" +
      randomTag();
    var sequence = 0;
    var revision = 0;
    var rows = [];
    // Outlives the rows: a gateway that resends its history must not get rows in twice.
    var seen = new Set();
    var listeners = [];
    var counters = {};
    Object.keys(COUNTED_EVENTS).forEach(function (event) { counters[COUNTED_EVENTS[event]] = 0; });

    function notify(value) {
      var list = listeners.slice();
      for (var i = 0; i < list.length; i++) {
        try {
          list[i](value);
        } catch (error) {
          reportListenerError(error);
        }
      }
    }

    function remember(id) {
      seen.add(id);
      if (seen.size > MAX_IDS) seen.delete(seen.values().next().value);
    }

    function accept(id, wall, rowSource, category, event, level, title, detail) {
      if (typeof id !== "string" || id.length > MAX_ID_LENGTH || seen.has(id)) return null;
      if (CATEGORIES.indexOf(category) < 0) return null;
      if (typeof event !== "string" || !EVENT_NAME.test(event)) return null;
      if (!finite(wall)) return null;
      // Frozen, so listeners and callers can share the stored row without copying it.
      var row = Object.freeze({
        id: id,
        wall: wall,
        source: rowSource === "gateway" ? "gateway" : "app",
        category: category,
        event: event,
        level: LEVELS.indexOf(level) >= 0 ? level : "info",
        title: cleanTitle(title, event),
        detail: Object.freeze(cleanDetail(detail))
      });
      remember(id);
      revision++;
      rows.push(row);
      if (rows.length > capacity) rows.splice(0, rows.length - capacity);
      if (Object.prototype.hasOwnProperty.call(COUNTED_EVENTS, event)) counters[COUNTED_EVENTS[event]]++;
      notify(row);
      return row;
    }

    function byWall() {
      // Imported history may be older than rows already taken; the sort is stable for ties.
      return rows.slice().sort(function (a, b) { return a.wall - b.wall; });
    }

    function newestOf(ordered, events) {
      for (var i = ordered.length - 1; i >= 0; i--) {
        if (events.has(ordered[i].event)) return ordered[i];
      }
      return null;
    }

    return {
      add: function (category, event, level, title, detail) {
        sequence++;
        return accept(prefix + "-" + sequence, now(), source, category, event, level, title, detail);
      },
      importRow: function (row) {
        if (!row || typeof row !== "object") return null;
        return accept(row.id, row.wall, row.source, row.category, row.event, row.level, row.title,
          row.detail);
      },
      syncTransportCounters: function (values) {
        if (!values || typeof values !== "object") return false;
        var changed = false;
        for (var i = 0; i < SYNCED_COUNTERS.length; i++) {
          var name = SYNCED_COUNTERS[i];
          var value = values[name];
          if (Number.isSafeInteger(value) && value > counters[name]) {
            counters[name] = value;
            changed = true;
          }
        }
        if (changed) revision++;
        notify(null);
        return changed;
      },
      view: function (limit, predicate) {
        var count = finite(limit)
          ? Math.min(MAX_VIEW_ROWS, Math.max(1, Math.floor(limit)))
          : DEFAULT_VIEW_ROWS;
        var match = typeof predicate === "function" ? predicate : null;
        var ordered = byWall();
        var picked = [];
        for (var i = ordered.length - 1; i >= 0 && picked.length < count; i--) {
          if (!match || match(ordered[i])) picked.push(copyRow(ordered[i]));
        }
        picked.reverse();
        return {
          rows: picked,
          revision: revision,
          total: rows.length,
          counters: Object.assign({}, counters),
          latestTransport: copyRow(newestOf(ordered, TRANSPORT_EVENTS)),
          latestPlayback: copyRow(newestOf(ordered, PLAYBACK_EVENTS))
        };
      },
      snapshot: function () {
        return {
          version: 1,
          clientBuild: BUILD_LABEL.test(build) ? build : "unknown",
          scope: SCOPE,
          counters: Object.assign({}, counters),
          rows: byWall().map(copyRow)
        };
      },
      clear: function () {
        rows = [];
        revision++;
        notify(null);
      },
      subscribe: function (listener) {
        if (typeof listener !== "function") return function () {};
        listeners.push(listener);
        return function () {
          var index = listeners.indexOf(listener);
          if (index >= 0) listeners.splice(index, 1);
        };
      }
    };
  }

  function pad(value, width) {
    var text = String(value);
    while (text.length < width) text = "0" + text;
    return text;
  }

  function clockText(wall, withMilliseconds) {
    var date = new Date(wall);
    if (isNaN(date.getTime())) return "--:--:--";
    var text = pad(date.getHours(), 2) + ":" + pad(date.getMinutes(), 2) + ":" +
      pad(date.getSeconds(), 2);
    return withMilliseconds ? text + "." + pad(date.getMilliseconds(), 3) : text;
  }

  function stateText(value) {
    if (typeof value === "string" && value !== "") return value;
    if (finite(value)) return String(value);
    return "—";
  }

  function msText(value) {
    return finite(value) ? Math.round(value) + "ms" : "—";
  }

  function factValue(value, scale) {
    if (finite(value)) return String(Math.round(value / (scale || 1)));
    if (typeof value === "boolean" || (typeof value === "string" && value !== "")) return String(value);
    return null;
  }

  function factsText(detail) {
    var parts = [];
    for (var i = 0; i < FACTS.length; i++) {
      var fact = FACTS[i];
      var value = factValue(detail[fact.key], fact.scale);
      if (value === null) continue;
      if (fact.also) {
        var second = factValue(detail[fact.also]);
        value += "/" + (second === null ? "—" : second);
      }
      parts.push(fact.label + value + (fact.unit || ""));
    }
    return parts.join(" · ");
  }

  function summaryText(counters) {
    return "DC 关闭 " + counters.dcClose +
      " · PC disconnected " + counters.pcDisconnected +
      " · 重建尝试 " + counters.reconnectAttempts +
      " · DC 打开 " + counters.dcOpen +
      " · 视频初始化/重同步 " + counters.videoReset +
      " · 播放停顿 " + counters.mediaStall +
      " · seek " + counters.seek +
      " · 停控 " + counters.controlStop +
      "（界面最近60条；导出完整400条；清空行不清计数）";
  }

  function alertText(context) {
    var path = typeof context.path === "string" && context.path !== "" ? context.path : "unknown";
    var text = "当前 PC=" + stateText(context.pcState) + " / DC=" + stateText(context.dcState) +
      " / " + path + "；最后渲染间隔 " + msText(context.renderIdleMs) + "，缓冲 " +
      msText(context.bufferAheadMs) + "。";
    if (context.dcState === "open" && context.pcState === "connected") {
      return text + "DC 仍连接；如画面停顿，检查 MEDIA / CONTROL 事件，不要等同于断线。";
    }
    return text + "传输未确认正常；检查红色 DC/ICE 事件与恢复时间。";
  }

  function briefText(row) {
    return row ? clockText(row.wall, false) + " " + row.title : "—";
  }

  function filterFor(value) {
    if (value === "all") return null;
    if (value === "important") return function (row) { return row.event !== "health-sample"; };
    return function (row) { return row.category === value; };
  }

  function monotonic() {
    var perf = root.performance;
    return perf && typeof perf.now === "function" ? perf.now() : Date.now();
  }

  function mount(store, options) {
    var opts = options || {};
    var doc = opts.document || (typeof document !== "undefined" ? document : null);
    var button = opts.button;
    if (!doc || !button || !store || typeof store.view !== "function") return null;
    var container = opts.container || doc.body;
    if (!container) return null;
    var label = typeof opts.label === "string" ? opts.label : "诊断日志";
    var context = typeof opts.context === "function" ? opts.context : null;

    function make(tag, className, text) {
      var node = doc.createElement(tag);
      if (className) node.classList.add(className);
      if (text !== undefined) node.textContent = text;
      return node;
    }

    function makeButton(text) {
      var node = make("button", null, text);
      node.setAttribute("type", "button");
      return node;
    }

    var panel = make("section", "orvo-log-panel");
    panel.hidden = true;
    panel.setAttribute("aria-label", "连接与播放器诊断日志");

    var head = make("div", "orvo-log-head");
    head.appendChild(make("strong", "orvo-log-title", "连接 / fMP4 / 控制 时间线"));
    var filter = make("select", "orvo-log-filter");
    filter.setAttribute("aria-label", "日志类别");
    FILTERS.forEach(function (entry) {
      var option = make("option", null, entry[1]);
      option.setAttribute("value", entry[0]);
      filter.appendChild(option);
    });
    filter.value = "important";
    head.appendChild(filter);
    var pauseButton = makeButton("暂停滚动");
    pauseButton.setAttribute("aria-pressed", "false");
    var exportButton = makeButton("导出 JSON");
    var clearButton = makeButton("清空可见日志");
    var closeButton = makeButton("收起");
    [pauseButton, exportButton, clearButton, closeButton].forEach(function (node) {
      head.appendChild(node);
    });
    panel.appendChild(head);

    function line(id, className, focusable) {
      var node = make("div", className);
      node.setAttribute("id", id);
      if (focusable) node.setAttribute("tabindex", "0");
      panel.appendChild(node);
      return node;
    }
    var summary = line("orvoLogSummary", "orvo-log-summary");
    var alertLine = line("orvoLogAlert", "orvo-log-alert");
    var recent = line("orvoLogRecent", "orvo-log-summary");
    var list = line("orvoLogRows", "orvo-log-rows", true);
    container.appendChild(panel);

    if (opts.floating) button.classList.add("orvo-log-float");
    button.setAttribute("aria-expanded", "false");

    var open = false;
    var paused = false;
    var filterValue = "important";
    var dirty = false;
    var timer = null;
    var lastRenderAt = -Infinity;
    var renderMs = 0;
    var rowsRendered = 0;
    var nodes = new Map();

    function readContext() {
      if (!context) return {};
      try {
        var value = context();
        return value && typeof value === "object" ? value : {};
      } catch (error) {
        return {};
      }
    }

    function rowNode(row) {
      var node = make("div", "orvo-log-row");
      node.setAttribute("data-level", row.level);
      node.setAttribute("data-event", row.event);
      node.appendChild(make("div", "orvo-log-line", clockText(row.wall, true) + " [" +
        row.category.toUpperCase() + " · " + row.event + "] " + row.title));
      var facts = factsText(row.detail);
      if (facts) node.appendChild(make("div", "orvo-log-facts", facts));
      var more = make("details", "orvo-log-more");
      more.appendChild(make("summary", null, "展开完整状态快照"));
      var body = make("pre", "orvo-log-json");
      more.appendChild(body);
      var formatted = false;
      // Most rows are never opened; formatting every detail up front would dominate a render.
      more.addEventListener("toggle", function () {
        if (!more.open || formatted) return;
        formatted = true;
        body.textContent = JSON.stringify(row.detail, null, 2);
      });
      node.appendChild(more);
      return node;
    }

    function renderRows(rows) {
      var wanted = new Set();
      rows.forEach(function (row) { wanted.add(row.id); });
      var moved = false;
      nodes.forEach(function (node, id) {
        if (wanted.has(id)) return;
        if (node.parentNode === list) list.removeChild(node);
        nodes.delete(id);
        moved = true;
      });
      rows.forEach(function (row, index) {
        var node = nodes.get(row.id);
        if (!node) {
          node = rowNode(row);
          nodes.set(row.id, node);
        }
        if (list.children[index] !== node) {
          list.insertBefore(node, list.children[index] || null);
          moved = true;
        }
      });
      rowsRendered = rows.length;
      if (moved) list.scrollTop = list.scrollHeight;
    }

    // Pausing freezes the list for reading; the counters and the state lines keep running.
    function render(withRows) {
      var started = monotonic();
      var view = store.view(DRAWER_ROWS, filterFor(filterValue));
      summary.textContent = summaryText(view.counters);
      alertLine.textContent = alertText(readContext());
      recent.textContent = "最近传输：" + briefText(view.latestTransport) + " ｜ 最近播放/停控：" +
        briefText(view.latestPlayback);
      if (withRows) renderRows(view.rows);
      dirty = false;
      lastRenderAt = monotonic();
      renderMs = Math.round((lastRenderAt - started) * 10) / 10;
    }

    function flush() {
      timer = null;
      if (open && dirty) render(!paused);
    }

    function markDirty() {
      dirty = true;
      if (!open || timer !== null) return;
      timer = setTimeout(flush, Math.max(0, RENDER_GAP_MS - (monotonic() - lastRenderAt)));
    }

    function setOpen(value) {
      open = value;
      panel.hidden = !value;
      button.setAttribute("aria-expanded", value ? "true" : "false");
      if (value) render(true);
    }

    function exportSnapshot() {
      var win = doc.defaultView || root;
      var urls = win.URL;
      if (typeof win.Blob !== "function" || !urls || typeof urls.createObjectURL !== "function") return;
      var text = JSON.stringify(store.snapshot(), null, 2);
      var url = urls.createObjectURL(new win.Blob([text], { type: "application/json" }));
      var link = doc.createElement("a");
      link.setAttribute("href", url);
      link.setAttribute("download", "orvo-diagnostics-" + Date.now() + ".json");
      var host = doc.body || container;
      host.appendChild(link);
      link.click();
      host.removeChild(link);
      setTimeout(function () { urls.revokeObjectURL(url); }, URL_LIFETIME_MS);
    }

    button.addEventListener("click", function () { setOpen(!open); });
    closeButton.addEventListener("click", function () { setOpen(false); });
    filter.addEventListener("change", function () {
      var value = filter.value;
      filterValue = FILTERS.some(function (entry) { return entry[0] === value; }) ? value : "important";
      if (open) render(true);
    });
    pauseButton.addEventListener("click", function () {
      paused = !paused;
      pauseButton.textContent = paused ? "继续滚动" : "暂停滚动";
      pauseButton.setAttribute("aria-pressed", paused ? "true" : "false");
      if (open && !paused) render(true);
    });
    exportButton.addEventListener("click", exportSnapshot);
    clearButton.addEventListener("click", function () {
      store.clear();
      // An explicit clear empties the list even while it is paused.
      if (open) render(true);
    });

    store.subscribe(function (row) {
      // Kept until the page reloads, so an error that scrolled away is still noticed.
      if (row && row.level === "error") {
        button.classList.add("orvo-log-attention");
        button.textContent = label + " · 有异常";
      }
      markDirty();
    });

    return {
      refresh: markDirty,
      metrics: function () {
        return { open: open, paused: paused, renderMs: renderMs, rowsRendered: rowsRendered };
      },
      panel: panel,
      head: head
    };
  }

  var OrvoDiagnosticLog = {
    createStore: createStore,
    mount: mount,
    cleanDetail: cleanDetail,
    MAX_ROWS: MAX_ROWS
  };

  if (typeof module !== "undefined" && module.exports) module.exports = OrvoDiagnosticLog;
  else root.OrvoDiagnosticLog = OrvoDiagnosticLog;
})(typeof globalThis !== "undefined" ? globalThis : this);
