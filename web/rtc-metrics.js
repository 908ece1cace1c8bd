// Transport bookkeeping of the gateway page's WebRTC tunnel: the path in use, byte accounting
// and the control requests it forwards. Pure logic, so Node can test it outside a browser.
(function (root) {
  "use strict";

  var MAX_TRAFFIC_KEYS = 64;
  var MAX_STREAMS = 32;
  var MAX_PENDING_CONTROL = 64;
  var MAX_ID = 4294967295;

  var INPUT_TYPES = ["pointer", "button", "key", "scroll", "text", "control", "release", "video_ready"];
  var STATUS_TYPES = ["hello", "status", "waiting", "video_wait"];
  var KNOWN_REASONS = [
    "video-lease-expired", "video-not-ready", "video-generation-stale", "native-control-denied"
  ];

  function byteCount(value) {
    return Number.isSafeInteger(value) && value >= 0;
  }

  function validId(value) {
    return Number.isSafeInteger(value) && value >= 0 && value <= MAX_ID;
  }

  function statsEntries(report) {
    var entries = [];
    if (!report || typeof report !== "object") return entries;
    if (typeof report.forEach === "function") {
      report.forEach(function (entry) { entries.push(entry); });
    } else {
      Object.keys(report).forEach(function (key) { entries.push(report[key]); });
    }
    return entries.filter(function (entry) { return entry && typeof entry === "object"; });
  }

  function selectedPath(report) {
    var entries = statsEntries(report);
    var byId = new Map();
    entries.forEach(function (entry) { if (entry.id !== undefined) byId.set(entry.id, entry); });

    var pair = null;
    for (var i = 0; i < entries.length && !pair; i++) {
      var transport = entries[i];
      if (transport.type !== "transport" || !transport.selectedCandidatePairId) continue;
      if (transport.dtlsState !== undefined && transport.dtlsState !== null &&
          transport.dtlsState !== "connected") continue;
      var chosen = byId.get(transport.selectedCandidatePairId);
      if (chosen && chosen.state === "succeeded") pair = chosen;
    }
    if (!pair) {
      // Without a transport entry only an unambiguous pair can be trusted to be the one in use.
      var candidates = entries.filter(function (entry) {
        return entry.type === "candidate-pair" && entry.state === "succeeded" &&
          (entry.selected === true || entry.nominated === true);
      });
      if (candidates.length === 1) pair = candidates[0];
    }
    if (!pair) return { path: "unknown", pair: null, local: null, remote: null, rttMs: null };

    var local = byId.get(pair.localCandidateId) || null;
    var remote = byId.get(pair.remoteCandidateId) || null;
    var localType = local && typeof local.candidateType === "string" ? local.candidateType : "";
    var remoteType = remote && typeof remote.candidateType === "string" ? remote.candidateType : "";
    var path = "unknown";
    if (localType === "relay" || remoteType === "relay") path = "relay";
    else if (localType && remoteType) path = "p2p";
    var rtt = pair.currentRoundTripTime;
    var rttMs = typeof rtt === "number" && isFinite(rtt) ? rtt * 1000 : null;
    return { path: path, pair: pair, local: local, remote: remote, rttMs: rttMs };
  }

  function Traffic() {
    this.reset();
  }
  Traffic.prototype.reset = function () {
    this.up = 0;
    this.down = 0;
    this.last = null;
  };
  Traffic.prototype.sent = function (bytes) {
    if (byteCount(bytes)) this.up += bytes;
  };
  Traffic.prototype.received = function (bytes) {
    if (byteCount(bytes)) this.down += bytes;
  };
  Traffic.prototype.snapshot = function (now) {
    var upRate = 0;
    var downRate = 0;
    if (this.last !== null) {
      var elapsed = now - this.last.time;
      if (elapsed > 0) {
        upRate = (this.up - this.last.up) * 1000 / elapsed;
        downRate = (this.down - this.last.down) * 1000 / elapsed;
      }
    }
    this.last = { time: now, up: this.up, down: this.down };
    return { up: this.up, down: this.down, upRate: upRate, downRate: downRate };
  };

  // Totals from cumulative browser counters; they live outside any one peer connection so that
  // path changes and reconnects keep adding to the same figures.
  function StatsTraffic() {
    this.up = 0;
    this.down = 0;
    this.last = new Map();
    // Weak, so a closed peer connection can be collected while its number stays unique.
    this.peers = new WeakMap();
    this.nextPeer = 1;
  }
  StatsTraffic.prototype.peerNumber = function (peer) {
    if (!peer || (typeof peer !== "object" && typeof peer !== "function")) return 0;
    var number = this.peers.get(peer);
    if (number === undefined) {
      number = this.nextPeer++;
      this.peers.set(peer, number);
    }
    return number;
  };
  StatsTraffic.prototype.update = function (peer, key, up, down) {
    if (!byteCount(up) || !byteCount(down)) return null;
    var counter = this.peerNumber(peer) + ":" + key;
    var previous = this.last.get(counter);
    // A counter smaller than before was restarted, so all of it is new traffic.
    var addUp = previous && up >= previous.up ? up - previous.up : up;
    var addDown = previous && down >= previous.down ? down - previous.down : down;
    this.up += addUp;
    this.down += addDown;
    // Re-inserted so that the keys still being updated are the last to be dropped.
    this.last.delete(counter);
    this.last.set(counter, { up: up, down: down });
    while (this.last.size > MAX_TRAFFIC_KEYS) this.last.delete(this.last.keys().next().value);
    return { upBytes: this.up, downBytes: this.down, totalBytes: this.up + this.down };
  };

  // Diagnostics only: it watches what the tunnel forwards, decides nothing and keeps no payloads.
  function ControlFlow() {
    this.streams = new Map();
    this.pending = new Map();
    this.controlForwarded = 0;
    this.controlAcked = 0;
    this.controlRejected = 0;
    this.controlInputRejected = 0;
    this.controlPointerForwarded = 0;
    this.controlInputBytes = 0;
    this.controlTrackEvicted = 0;
    this.controlLegacyReplies = 0;
    this.lastReady = null;
    this.lastAck = null;
    this.serverEnabled = null;
    this.inputGranted = null;
    this.lastReason = "none";
  }
  ControlFlow.prototype.open = function (stream) {
    if (!validId(stream)) return false;
    this.close(stream);
    while (this.streams.size >= MAX_STREAMS) this.close(this.streams.keys().next().value);
    this.streams.set(stream, true);
    return true;
  };
  ControlFlow.prototype.close = function (stream) {
    if (!this.streams.has(stream)) return;
    this.streams.delete(stream);
    var prefix = stream + ":";
    var self = this;
    Array.from(this.pending.keys()).forEach(function (key) {
      if (key.indexOf(prefix) === 0) self.pending.delete(key);
    });
  };
  ControlFlow.prototype.sent = function (stream, message, bytes, now) {
    if (!this.streams.has(stream) || !message || typeof message !== "object") return;
    var type = message.type;
    if (INPUT_TYPES.indexOf(type) >= 0 && byteCount(bytes)) this.controlInputBytes += bytes;
    if (type === "pointer") this.controlPointerForwarded++;
    if (type === "video_ready") this.lastReady = now;
    if (type !== "control" || typeof message.enabled !== "boolean") return;
    this.controlForwarded++;
    if (!validId(message.requestId)) return;
    var key = stream + ":" + message.requestId;
    this.pending.delete(key);
    this.pending.set(key, {
      time: now,
      generation: Number.isSafeInteger(message.generation) ? message.generation : null,
      enabled: message.enabled
    });
    while (this.pending.size > MAX_PENDING_CONTROL) {
      this.pending.delete(this.pending.keys().next().value);
      this.controlTrackEvicted++;
    }
  };
  ControlFlow.prototype.received = function (stream, message, now) {
    if (!message || typeof message !== "object") return;
    var type = message.type;
    if (STATUS_TYPES.indexOf(type) >= 0) {
      var status = message.status && typeof message.status === "object" ? message.status : message;
      if (typeof status.input === "boolean") this.inputGranted = status.input;
      return;
    }
    if (type === "input_error") {
      this.controlInputRejected++;
      this.lastReason = "input-error";
      return;
    }
    if (type !== "control" || typeof message.enabled !== "boolean") return;
    this.serverEnabled = message.enabled;
    var reason = null;
    for (var i = 0; i < KNOWN_REASONS.length && !reason; i++) {
      if (message.reason === KNOWN_REASONS[i] || message.errorCode === KNOWN_REASONS[i]) {
        reason = KNOWN_REASONS[i];
      }
    }
    if (!reason) {
      if (message.error) reason = "server-refused";
      else reason = message.enabled ? "server-enabled" : "server-disabled";
    }
    this.lastReason = reason;
    if (!validId(message.requestId)) {
      // Hosts from before request numbers answer without one; nothing can be matched.
      this.controlLegacyReplies++;
      return;
    }
    var key = stream + ":" + message.requestId;
    var request = this.pending.get(key);
    if (!request) return;
    if (request.generation !== null && request.generation !== message.generation) return;
    this.pending.delete(key);
    this.controlAcked++;
    this.lastAck = now - request.time;
    if (request.enabled && message.enabled === false) this.controlRejected++;
  };
  ControlFlow.prototype.snapshot = function (now) {
    var oldest = 0;
    this.pending.forEach(function (request) { oldest = Math.max(oldest, now - request.time); });
    return {
      controlForwarded: this.controlForwarded,
      controlAcked: this.controlAcked,
      controlRejected: this.controlRejected,
      controlInputRejected: this.controlInputRejected,
      controlPointerForwarded: this.controlPointerForwarded,
      controlInputBytes: this.controlInputBytes,
      controlPending: this.pending.size,
      controlOldestPendingMs: oldest,
      controlLastAckMs: this.lastAck,
      controlLastReadyAgeMs: this.lastReady === null ? null : now - this.lastReady,
      controlLastServerEnabled: this.serverEnabled,
      controlServerInputGranted: this.inputGranted,
      controlLastReason: this.lastReason,
      controlTrackEvicted: this.controlTrackEvicted,
      controlLegacyReplies: this.controlLegacyReplies
    };
  };

  function bytes(n) {
    if (typeof n !== "number" || !isFinite(n) || n < 0) return "—";
    if (n < 1024) return Math.floor(n) + " B";
    if (n < 1048576) return (n / 1024).toFixed(1) + " KiB";
    return (n / 1048576).toFixed(2) + " MiB";
  }

  var OrvoRtcMetrics = {
    selectedPath: selectedPath,
    Traffic: Traffic,
    StatsTraffic: StatsTraffic,
    ControlFlow: ControlFlow,
    bytes: bytes
  };

  if (typeof module !== "undefined" && module.exports) module.exports = OrvoRtcMetrics;
  else root.OrvoRtcMetrics = OrvoRtcMetrics;
})(typeof globalThis !== "undefined" ? globalThis : this);
