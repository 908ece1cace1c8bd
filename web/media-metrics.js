// Pure measurement and pacing logic of the viewer: no network, page or control access, so the
// viewer page, the lab page and the gateway page share it and Node can test it as it is.
// Times are milliseconds of the caller's clock; media and buffer amounts are seconds.
(function (root) {
  "use strict";

  var MIN_PULL_GAP_MS = 8;
  var RENDER_WINDOW_MS = 2000;
  var RENDER_MAX_SAMPLES = 500;
  var CLOCK_MAX_PENDING = 16;
  var CLOCK_MAX_SAMPLES = 20;
  var CLOCK_SAMPLE_AGE_MS = 60000;

  function frameRate(rate) {
    return typeof rate === "number" && isFinite(rate) && rate > 0 ? rate : 30;
  }

  function finite(value) {
    return typeof value === "number" && isFinite(value);
  }

  function bufferTarget(rate, profile) {
    var fps = frameRate(rate);
    if (profile === "stable") return Math.max(0.2, 3 / fps);
    return Math.max(0.05, 2 / fps);
  }

  function median(list) {
    if (!Array.isArray(list) || list.length === 0) return null;
    var sorted = list.slice().sort(function (a, b) { return a - b; });
    return sorted[Math.floor(sorted.length / 2)];
  }

  // Plans against a deadline instead of "last send plus one period": a timer that fires late
  // would otherwise lower the pull rate for good.
  function FrameCadence() {
    this.reset();
  }
  FrameCadence.prototype.reset = function () {
    this.next = null;
    this.last = null;
    this.intervalMs = null;
    this.lateMs = 0;
    this.skippedSlots = 0;
  };
  // Pulls run 5 % ahead of the video so the host's queue drains, but never above 125 a second.
  FrameCadence.prototype.period = function (rate) {
    return Math.max(MIN_PULL_GAP_MS, 1000 / (frameRate(rate) * 1.05));
  };
  FrameCadence.prototype.due = function (now) {
    var next = this.next === null ? now : this.next;
    var spaced = this.last === null ? now : this.last + MIN_PULL_GAP_MS;
    return Math.max(now, next, spaced);
  };
  FrameCadence.prototype.sent = function (now, rate) {
    var period = this.period(rate);
    var planned = this.next === null ? now : this.next;
    this.intervalMs = this.last === null ? null : now - this.last;
    this.lateMs = Math.max(0, now - planned);
    // At most two missed slots are worth catching up; older ones would only burst the host.
    var bounded = Math.max(planned, now - 2 * period);
    var skipped = Math.floor((bounded - planned) / period);
    if (skipped > 0) this.skippedSlots += skipped;
    this.next = bounded + period;
    this.last = now;
  };

  function rangeAt(ranges, index) {
    if (typeof ranges.start === "function" && typeof ranges.end === "function") {
      return [ranges.start(index), ranges.end(index)];
    }
    var range = ranges[index];
    if (Array.isArray(range)) return [range[0], range[1]];
    if (range && typeof range === "object") return [range.start, range.end];
    return [NaN, NaN];
  }

  // Only the range holding the playhead is playable: a range beyond a gap would stall first.
  function playableAhead(ranges, time, rate) {
    if (!ranges || typeof ranges.length !== "number" || ranges.length === 0) return 0;
    if (!finite(time)) return 0;
    var slack = 1 / frameRate(rate);
    for (var i = 0; i < ranges.length; i++) {
      var range = rangeAt(ranges, i);
      if (range[0] - slack <= time && time <= range[1]) return Math.max(0, range[1] - time);
    }
    return 0;
  }

  // Continuous feedback on the buffer error; it never seeks and keeps no accumulated debt, so
  // a long stall is not paid back later by a burst of fast playback.
  function PlaybackDelay() {
    this.reset();
  }
  PlaybackDelay.prototype.reset = function () {
    this.lastArrival = null;
    this.lastUpdate = null;
    this.jitterMs = 0;
    this.target = bufferTarget(30, "low");
    this.rate = 1;
    this.filteredAhead = null;
    this.desiredRate = 1;
    this.mode = "steady";
    this.underrunMs = 0;
    this.lastUnderrun = null;
  };
  PlaybackDelay.prototype.arrived = function (now, rate) {
    if (!finite(now)) return;
    if (this.lastArrival !== null) {
      var period = 1000 / frameRate(rate);
      var gap = Math.max(0, now - this.lastArrival);
      // Rises at once with a late frame, then leaks away slowly with time.
      var jitter = Math.max(this.jitterMs - gap * 0.005, Math.min(100, Math.max(0, gap - period)));
      this.jitterMs = Math.max(0, jitter);
    }
    this.lastArrival = now;
  };
  PlaybackDelay.prototype.recoveredUnderrun = function (now, durationMs) {
    if (!finite(durationMs) || durationMs < 80) return;
    this.underrunMs = Math.min(250, Math.max(this.underrunMs + 40, durationMs * 0.5));
    this.lastUnderrun = now;
  };
  PlaybackDelay.prototype.update = function (now, ahead, rate, profile) {
    var stable = profile === "stable";
    var fps = frameRate(rate);
    var frame = 1 / fps;
    var base = bufferTarget(fps, stable ? "stable" : "low");
    var raw = finite(ahead) && ahead > 0 ? ahead : 0;
    var elapsed = this.lastUpdate === null ? 0 : Math.max(0, now - this.lastUpdate);
    if (!finite(elapsed)) elapsed = 0;

    // The cushion bought by an underrun is given back only once playback has been calm a while.
    if (this.lastUnderrun === null || now - this.lastUnderrun > 20000) {
      this.underrunMs = Math.max(0, this.underrunMs - 0.002 * elapsed);
    }

    var jitter = Math.min(stable ? 0.1 : 0.08, this.jitterMs / 1000);
    var cushion = Math.min(stable ? 0.25 : 0.18, this.underrunMs / 1000);
    var target = base + Math.max(jitter, cushion);

    var filtered;
    if (this.filteredAhead === null) {
      filtered = raw;
    } else {
      var alpha = 1 - Math.exp(-Math.min(1000, elapsed) / 250);
      filtered = this.filteredAhead + alpha * (raw - this.filteredAhead);
    }

    var deadBand = Math.min(0.025, frame / 2);
    var error = filtered - target;
    var effective = error > 0 ? Math.max(0, error - deadBand) : Math.min(0, error + deadBand);
    var desired = Math.min(1.3, Math.max(0.9, 1 + effective * 0.5));

    // The raw value overrides the smoothed history, so the controller never keeps
    // accelerating into an underrun.
    if (raw <= target) {
      filtered = Math.min(filtered, raw);
      if (target - raw > deadBand) {
        desired = Math.max(0.9, 1 - (target - raw) / Math.max(target, frame) * 0.1);
      } else {
        desired = 1;
      }
      if (this.rate > 1) this.rate = 1;
    } else if (raw - target >= deadBand) {
      desired = Math.max(desired, 1);
    }

    var step = Math.min(0.05, elapsed * 0.0002);
    var moved = this.rate + Math.max(-step, Math.min(step, desired - this.rate));
    this.rate = Math.round(moved * 10000) / 10000;

    this.target = target;
    this.filteredAhead = filtered;
    this.desiredRate = desired;
    this.mode = this.rate > 1.001 ? "catch-up" : this.rate < 0.999 ? "cushion" : "steady";
    this.lastUpdate = now;
    return { target: target, rate: this.rate, desiredRate: desired, mode: this.mode };
  };

  function RenderRate(now) {
    this.reset(finite(now) ? now : 0);
  }
  RenderRate.prototype.reset = function (now) {
    this.start = finite(now) ? now : 0;
    this.samples = [];
    this.presented = null;
  };
  RenderRate.prototype.note = function (now, presented) {
    var count = 1;
    if (Number.isSafeInteger(presented) && presented >= 0) {
      // The browser's counter also covers frames that arrived between two callbacks.
      if (this.presented !== null) count = Math.max(0, presented - this.presented);
      this.presented = presented;
    }
    this.samples.push({ time: now, count: count });
    this.trim(now);
  };
  RenderRate.prototype.trim = function (now) {
    var limit = now - RENDER_WINDOW_MS;
    var drop = 0;
    while (drop < this.samples.length && this.samples[drop].time <= limit) drop++;
    if (this.samples.length - drop > RENDER_MAX_SAMPLES) drop = this.samples.length - RENDER_MAX_SAMPLES;
    if (drop > 0) this.samples.splice(0, drop);
  };
  RenderRate.prototype.fps = function (now) {
    var span = now - this.start;
    // Too short a window gives wild numbers right after a start or a reset.
    if (!(span >= 250)) return null;
    var total = 0;
    for (var i = 0; i < this.samples.length; i++) total += this.samples[i].count;
    return total * 1000 / Math.min(RENDER_WINDOW_MS, span);
  };

  // Offsets between the browser's and the host's wall clocks from "ping" round trips; the
  // sample with the shortest round trip has the smallest error.
  function ClockSync() {
    this.pending = new Map();
    this.samples = [];
  }
  ClockSync.prototype.sent = function (wall, monotonic) {
    this.pending.delete(wall);
    this.pending.set(wall, monotonic);
    while (this.pending.size > CLOCK_MAX_PENDING) {
      this.pending.delete(this.pending.keys().next().value);
    }
  };
  ClockSync.prototype.received = function (clientTime, serverTime, wall, monotonic) {
    if (!this.pending.has(clientTime)) return false;
    var then = this.pending.get(clientTime);
    this.pending.delete(clientTime);
    if (!finite(serverTime) || !finite(wall) || !finite(monotonic)) return false;
    var rtt = monotonic - then;
    if (!finite(rtt) || rtt < 0 || rtt > 15000) return false;
    // A wall clock that stepped during the round trip makes the sample meaningless.
    if (Math.abs(wall - clientTime - rtt) > 1000) return false;
    var offset = wall - rtt / 2 - serverTime;
    var best = this.best();
    if (best && Math.abs(best.offset - offset) > 1000 && rtt < best.rtt + 100) {
      // As good a round trip with a far other offset: the host's clock jumped.
      this.samples = [];
    }
    this.samples.push({ rtt: rtt, offset: offset, at: monotonic });
    this.samples = this.samples.filter(function (sample) {
      return monotonic - sample.at < CLOCK_SAMPLE_AGE_MS;
    });
    if (this.samples.length > CLOCK_MAX_SAMPLES) {
      this.samples = this.samples.slice(this.samples.length - CLOCK_MAX_SAMPLES);
    }
    return true;
  };
  ClockSync.prototype.best = function () {
    var best = null;
    for (var i = 0; i < this.samples.length; i++) {
      if (best === null || this.samples[i].rtt < best.rtt) best = this.samples[i];
    }
    return best;
  };
  ClockSync.prototype.latency = function (wall, epoch, mediaTime) {
    var best = this.best();
    if (!best || !finite(wall) || !finite(epoch) || !finite(mediaTime)) return null;
    var value = wall - best.offset - (epoch + mediaTime * 1000);
    // Slightly negative values are within the clock error; anything further off is a bad epoch.
    if (!(value >= -best.rtt / 2 - 5 && value < 60000)) return null;
    return Math.max(0, value);
  };

  var OrvoMediaMetrics = {
    bufferTarget: bufferTarget,
    median: median,
    ClockSync: ClockSync,
    FrameCadence: FrameCadence,
    PlaybackDelay: PlaybackDelay,
    playableAhead: playableAhead,
    RenderRate: RenderRate
  };

  if (typeof module !== "undefined" && module.exports) module.exports = OrvoMediaMetrics;
  else root.OrvoMediaMetrics = OrvoMediaMetrics;
})(typeof globalThis !== "undefined" ? globalThis : this);
