// Debian's Chromium has no HEVC in its MediaSource, so pages that must play the host's fMP4
// through MediaSource get this stand-in instead: `MediaSource` and `SourceBuffer` that read the
// boxes of every appended payload (the initialisation segment's timescale and picture size, each
// fragment's decode time and sample durations) into buffered ranges, and a playout clock for
// `<video>` elements given a stand-in source's URL: the playhead advances at the element's
// playback rate through buffered media, waits where there is none, seeks, and reports every new
// frame to `requestVideoFrameCallback`. Elements with any other source keep the browser's own
// behaviour.
//
// The test steers it through `window.__orvoMse.knobs` (how the next source, buffer and appends
// behave, how fast the clock runs) and reads what the page did from `window.__orvoMse.log()`
// and `window.__orvoMse.state()`. Give the function to `addInitScript`; it runs in the page
// before the page's scripts and must stay self-contained.
export function installStandInMediaSource() {
  const knobs = {
    // "throw": the constructor throws.
    construct: "ok",
    // "throw": addSourceBuffer throws.
    addSourceBuffer: "ok",
    // "throw": appendBuffer throws QuotaExceededError; "error": the append fails as a decode
    // error ("error", then "updateend"); "hang": the append never finishes until released.
    append: "ok",
    // How long an append takes, in milliseconds.
    appendMs: 2,
    // A codec string the type check refuses (all others matching hvc1 are accepted).
    refuseCodec: null,
    // How fast media time passes against real time, before the element's playback rate.
    speed: 1,
  };
  const log = { sources: [], rates: [], seeks: [] };
  const sourcesByUrl = new Map();
  // Element → playout state, for elements playing a stand-in source.
  const bound = new Map();
  const now = () => performance.now();
  const domError = (name, message) => new DOMException(message, name);
  const later = (fn, ms = 0) => setTimeout(fn, ms);

  // ---- the fMP4 boxes the host writes ---------------------------------------------------------

  function boxesIn(view, start, end) {
    const boxes = [];
    let at = start;
    while (at < end) {
      if (end - at < 8) throw new Error("truncated box header");
      let size = view.getUint32(at);
      let header = 8;
      const type = String.fromCharCode(
        view.getUint8(at + 4), view.getUint8(at + 5), view.getUint8(at + 6), view.getUint8(at + 7));
      if (size === 1) {
        size = Number(view.getBigUint64(at + 8));
        header = 16;
      } else if (size === 0) {
        size = end - at;
      }
      if (size < header || at + size > end) throw new Error(`bad size of box ${type}`);
      boxes.push({ type, start: at, body: at + header, end: at + size });
      at += size;
    }
    return boxes;
  }

  function child(view, box, type, skip = 0) {
    const found = boxesIn(view, box.body + skip, box.end).find((b) => b.type === type);
    if (!found) throw new Error(`no ${type} in ${box.type}`);
    return found;
  }

  function readInit(view, moov) {
    const trak = child(view, moov, "trak");
    const mdia = child(view, trak, "mdia");
    const mdhd = child(view, mdia, "mdhd");
    const timescale = view.getUint32(mdhd.body + (view.getUint8(mdhd.body) === 1 ? 20 : 12));
    const stsd = child(view, child(view, child(view, mdia, "minf"), "stbl"), "stsd");
    const entry = child(view, stsd, "hvc1", 8);
    return { timescale, width: view.getUint16(entry.start + 32), height: view.getUint16(entry.start + 34) };
  }

  // The samples of one fragment as [start, end) in seconds.
  function readFragment(view, moof, timescale) {
    const traf = child(view, moof, "traf");
    const tfhd = child(view, traf, "tfhd");
    const tfhdFlags = view.getUint32(tfhd.body) & 0xffffff;
    let at = tfhd.body + 8;
    if (tfhdFlags & 0x1) at += 8;
    if (tfhdFlags & 0x2) at += 4;
    const defaultDuration = tfhdFlags & 0x8 ? view.getUint32(at) : 0;
    const tfdt = child(view, traf, "tfdt");
    let decodeTime = view.getUint8(tfdt.body) === 1
      ? Number(view.getBigUint64(tfdt.body + 4))
      : view.getUint32(tfdt.body + 4);
    const trun = child(view, traf, "trun");
    const flags = view.getUint32(trun.body) & 0xffffff;
    const count = view.getUint32(trun.body + 4);
    at = trun.body + 8;
    if (flags & 0x1) at += 4;
    if (flags & 0x4) at += 4;
    const samples = [];
    for (let i = 0; i < count; i++) {
      const duration = flags & 0x100 ? view.getUint32(at) : defaultDuration;
      at += [0x100, 0x200, 0x400, 0x800].filter((bit) => flags & bit).length * 4;
      if (!(duration > 0)) throw new Error("a sample without a duration");
      samples.push({ start: decodeTime / timescale, end: (decodeTime + duration) / timescale });
      decodeTime += duration;
    }
    return samples;
  }

  // ---- SourceBuffer -----------------------------------------------------------------------------

  class StandInTimeRanges {
    constructor(ranges) {
      this.ranges = ranges;
    }
    get length() {
      return this.ranges.length;
    }
    start(i) {
      if (i >= this.ranges.length) throw domError("IndexSizeError", "no such range");
      return this.ranges[i].start;
    }
    end(i) {
      if (i >= this.ranges.length) throw domError("IndexSizeError", "no such range");
      return this.ranges[i].end;
    }
  }

  class StandInSourceBuffer extends EventTarget {
    constructor(source, entry) {
      super();
      this.source = source;
      this.entry = entry;
      this.modeValue = "segments";
      this.updating = false;
      this.removed = false;
      this.init = null;
      // Coded frames by start time: [start, end) in seconds.
      this.samples = [];
      this.pending = null;
    }
    get mode() {
      return this.modeValue;
    }
    set mode(value) {
      this.modeValue = value;
      this.entry.mode = value;
    }
    get buffered() {
      if (this.removed) throw domError("InvalidStateError", "the source buffer was removed");
      return new StandInTimeRanges(this.ranges());
    }
    ranges() {
      const ranges = [];
      for (const sample of this.samples) {
        const last = ranges[ranges.length - 1];
        if (last && sample.start - last.end < 1e-4) last.end = Math.max(last.end, sample.end);
        else ranges.push({ start: sample.start, end: sample.end });
      }
      return ranges;
    }
    usable() {
      if (this.removed || this.source.readyState !== "open") {
        throw domError("InvalidStateError", "the source buffer is not attached");
      }
      if (this.updating) throw domError("InvalidStateError", "an update is in progress");
    }
    appendBuffer(data) {
      this.usable();
      if (knobs.append === "throw") throw domError("QuotaExceededError", "the buffer is full");
      const bytes = new Uint8Array(data instanceof ArrayBuffer ? data : data.buffer,
        data.byteOffset || 0, data.byteLength);
      const append = { at: now(), bytes: bytes.byteLength, boxes: [], init: false, samples: [], done: false };
      this.entry.appends.push(append);
      this.updating = true;
      this.dispatchEvent(new Event("updatestart"));
      const finish = () => {
        if (this.pending !== finish) return;
        this.pending = null;
        this.parse(bytes.slice(), append);
      };
      this.pending = finish;
      if (knobs.append === "hang") {
        append.hung = true;
        return;
      }
      later(finish, knobs.appendMs);
    }
    parse(bytes, append) {
      let samples = [];
      try {
        if (knobs.append === "error") throw new Error("decode error (stand-in)");
        const view = new DataView(bytes.buffer);
        for (const box of boxesIn(view, 0, bytes.byteLength)) {
          append.boxes.push(box.type);
          if (box.type === "moov") {
            this.init = readInit(view, box);
            append.init = true;
          } else if (box.type === "moof") {
            if (!this.init) throw new Error("a fragment before the initialisation segment");
            samples = samples.concat(readFragment(view, box, this.init.timescale));
          }
        }
      } catch (error) {
        append.error = String(error.message || error);
        append.done = true;
        this.updating = false;
        this.dispatchEvent(new Event("error"));
        this.dispatchEvent(new Event("updateend"));
        return;
      }
      append.samples = samples;
      append.done = true;
      for (const sample of samples) {
        this.samples = this.samples.filter((kept) => kept.end <= sample.start || kept.start >= sample.end);
        this.samples.push(sample);
      }
      this.samples.sort((a, b) => a.start - b.start);
      this.updating = false;
      this.dispatchEvent(new Event("update"));
      this.dispatchEvent(new Event("updateend"));
    }
    remove(start, end) {
      this.usable();
      const playback = this.source.element ? bound.get(this.source.element) : null;
      const ranges = this.ranges();
      this.entry.removes.push({
        at: now(), start, end, playhead: playback ? playback.time : null,
        bufferedStart: ranges.length ? ranges[0].start : null,
        bufferedEnd: ranges.length ? ranges[ranges.length - 1].end : null,
      });
      this.updating = true;
      this.dispatchEvent(new Event("updatestart"));
      const finish = () => {
        if (this.pending !== finish) return;
        this.pending = null;
        this.samples = this.samples.filter((sample) => sample.start < start || sample.start >= end);
        this.updating = false;
        this.dispatchEvent(new Event("update"));
        this.dispatchEvent(new Event("updateend"));
      };
      this.pending = finish;
      later(finish, 2);
    }
    abort() {
      if (this.removed) throw domError("InvalidStateError", "the source buffer was removed");
      this.entry.aborts += 1;
      if (!this.updating) return;
      this.pending = null;
      this.updating = false;
      this.dispatchEvent(new Event("abort"));
      this.dispatchEvent(new Event("updateend"));
    }
    // Drops coded frames as a browser under memory pressure may, from the start of the buffer
    // up to `seconds` past the playhead.
    evict(seconds) {
      const playback = this.source.element ? bound.get(this.source.element) : null;
      const upTo = (playback ? playback.time : 0) + seconds;
      this.samples = this.samples.filter((sample) => sample.start >= upTo);
      return upTo;
    }
  }

  // ---- MediaSource ------------------------------------------------------------------------------

  class StandInMediaSource extends EventTarget {
    static isTypeSupported(mime) {
      const match = /^video\/mp4; codecs="(hvc1(?:\.[A-Za-z0-9]+)*)"$/.exec(String(mime));
      return Boolean(match) && match[1] !== knobs.refuseCodec;
    }
    constructor() {
      if (knobs.construct === "throw") throw domError("NotSupportedError", "no media source (stand-in)");
      super();
      this.readyState = "closed";
      this.durationValue = NaN;
      this.buffers = [];
      this.element = null;
      this.entry = {
        id: log.sources.length + 1, createdAt: now(), mimes: [], mode: null, duration: null,
        liveRanges: [], appends: [], removes: [], aborts: 0, opened: false, closed: false,
      };
      log.sources.push(this.entry);
    }
    get sourceBuffers() {
      return this.buffers.filter((buffer) => !buffer.removed);
    }
    get duration() {
      return this.durationValue;
    }
    set duration(value) {
      if (this.readyState !== "open") throw domError("InvalidStateError", "the source is not open");
      this.durationValue = value;
      this.entry.duration = value === Infinity ? "Infinity" : value;
    }
    addSourceBuffer(mime) {
      if (this.readyState !== "open") throw domError("InvalidStateError", "the source is not open");
      if (knobs.addSourceBuffer === "throw") throw domError("QuotaExceededError", "no more source buffers");
      if (!StandInMediaSource.isTypeSupported(mime)) throw domError("NotSupportedError", `unsupported ${mime}`);
      this.entry.mimes.push(mime);
      const buffer = new StandInSourceBuffer(this, this.entry);
      this.entry.mode = buffer.mode;
      this.buffers.push(buffer);
      return buffer;
    }
    setLiveSeekableRange(start, end) {
      if (this.readyState !== "open") throw domError("InvalidStateError", "the source is not open");
      this.entry.liveRanges.push({ at: now(), start, end });
    }
    endOfStream() {
      this.readyState = "ended";
    }
    open(element) {
      this.element = element;
      this.readyState = "open";
      this.entry.opened = true;
      later(() => {
        if (this.element === element) this.dispatchEvent(new Event("sourceopen"));
      });
    }
    close() {
      this.element = null;
      this.readyState = "closed";
      this.entry.closed = true;
      for (const buffer of this.buffers) {
        buffer.removed = true;
        buffer.pending = null;
        buffer.updating = false;
      }
      this.dispatchEvent(new Event("sourceclose"));
    }
    buffer() {
      return this.sourceBuffers[0] || null;
    }
  }

  const nativeCreateObjectURL = URL.createObjectURL;
  const nativeRevokeObjectURL = URL.revokeObjectURL;
  URL.createObjectURL = function (object) {
    if (!(object instanceof StandInMediaSource)) return nativeCreateObjectURL.call(URL, object);
    const url = nativeCreateObjectURL.call(URL, new Blob([]));
    sourcesByUrl.set(url, object);
    return url;
  };
  URL.revokeObjectURL = function (url) {
    sourcesByUrl.delete(url);
    return nativeRevokeObjectURL.call(URL, url);
  };

  // ---- the playout clock of elements that play a stand-in source ------------------------------

  function sampleAt(playback, time) {
    const buffer = playback.source.buffer();
    if (!buffer) return null;
    return buffer.samples.find((sample) => sample.start - 1e-6 <= time && time < sample.end - 1e-6) || null;
  }

  // End of the buffered range holding `time`, or null.
  function rangeEndAt(playback, time) {
    const buffer = playback.source.buffer();
    if (!buffer) return null;
    const range = buffer.ranges().find((r) => r.start - 1e-6 <= time && time < r.end - 1e-6);
    return range ? range.end : null;
  }

  // Playback starts at the first buffered frame when it lies this close after the playhead, as
  // browsers' does (a first fragment that starts a frame after 0, say). Any other gap leaves
  // the playhead waiting.
  const START_GAP_S = 0.1;

  // Start of the buffered range that begins after `time` but within `limit` of it, when `time`
  // lies in no range; else null.
  function nextRangeWithin(playback, time, limit) {
    const buffer = playback.source.buffer();
    if (!buffer || rangeEndAt(playback, time) !== null) return null;
    const next = buffer.ranges().find((r) => r.start > time);
    return next && next.start - time <= limit ? next.start : null;
  }

  function readyState(playback) {
    const buffer = playback.source.buffer();
    if (!buffer || !buffer.init) return 0;
    const end = rangeEndAt(playback, playback.time);
    if (end === null) return 1;
    return end - playback.time > 0.1 ? 4 : 2;
  }

  function attach(element, source, url) {
    const playback = {
      element, source, url, time: 0, rate: 1, paused: !element.autoplay, seeking: false,
      seekTo: null, callbacks: new Map(), nextHandle: 1, presented: 0, shownStart: null,
      starved: false, lastTick: now(), lastTimeUpdate: 0, error: null,
    };
    bound.set(element, playback);
    source.open(element);
  }

  function detach(element) {
    const playback = bound.get(element);
    if (!playback) return;
    bound.delete(element);
    playback.source.close();
  }

  function fire(element, type) {
    element.dispatchEvent(new Event(type));
  }

  function present(playback, sample, at) {
    playback.shownStart = sample.start;
    playback.presented += 1;
    const callbacks = [...playback.callbacks.values()];
    playback.callbacks.clear();
    const init = playback.source.buffer().init;
    const metadata = {
      mediaTime: sample.start, presentedFrames: playback.presented, presentationTime: at,
      expectedDisplayTime: at + 16, width: init.width, height: init.height, processingDuration: 0.002,
    };
    for (const callback of callbacks) {
      try {
        callback(at, metadata);
      } catch (error) {
        reportError(error);
      }
    }
  }

  function tick() {
    const at = now();
    for (const playback of bound.values()) {
      const elapsed = (at - playback.lastTick) / 1000;
      playback.lastTick = at;
      const { element } = playback;
      if (playback.seeking) {
        if (!sampleAt(playback, playback.seekTo)) continue;
        playback.time = playback.seekTo;
        playback.seeking = false;
        playback.shownStart = null;
        fire(element, "seeked");
        fire(element, "timeupdate");
      }
      const start = playback.presented === 0 ? nextRangeWithin(playback, playback.time, START_GAP_S) : null;
      if (start !== null) playback.time = start;
      const end = rangeEndAt(playback, playback.time);
      if (end === null) {
        if (!playback.starved && !playback.paused && readyState(playback) >= 1) {
          playback.starved = true;
          fire(element, "waiting");
        }
        continue;
      }
      if (playback.starved) {
        playback.starved = false;
        fire(element, "playing");
      }
      if (!playback.paused) {
        playback.time = Math.min(end - 1e-6, playback.time + elapsed * playback.rate * knobs.speed);
        if (at - playback.lastTimeUpdate >= 250) {
          playback.lastTimeUpdate = at;
          fire(element, "timeupdate");
        }
      }
      const sample = sampleAt(playback, playback.time);
      if (sample && sample.start !== playback.shownStart) present(playback, sample, at);
    }
  }
  setInterval(tick, 10);

  const mediaProto = HTMLMediaElement.prototype;
  const videoProto = HTMLVideoElement.prototype;

  function overrideProperty(proto, name, get, set) {
    const native = Object.getOwnPropertyDescriptor(proto, name);
    Object.defineProperty(proto, name, {
      configurable: true,
      enumerable: native.enumerable,
      get() {
        const playback = bound.get(this);
        return playback ? get(playback) : native.get.call(this);
      },
      set(value) {
        const playback = bound.get(this);
        if (playback && set) set(playback, value);
        else if (native.set) native.set.call(this, value);
      },
    });
  }

  function overrideMethod(proto, name, simulated) {
    const native = proto[name];
    proto[name] = function (...args) {
      const playback = bound.get(this);
      return playback ? simulated(playback, ...args) : native.apply(this, args);
    };
  }

  const nativeSrc = Object.getOwnPropertyDescriptor(mediaProto, "src");
  Object.defineProperty(mediaProto, "src", {
    configurable: true,
    enumerable: nativeSrc.enumerable,
    get() {
      const playback = bound.get(this);
      return playback ? playback.url : nativeSrc.get.call(this);
    },
    set(value) {
      detach(this);
      const source = sourcesByUrl.get(String(value));
      if (source) attach(this, source, String(value));
      else nativeSrc.set.call(this, value);
    },
  });
  // load() starts over with whatever source the element has now; the stand-in's is gone then.
  const nativeLoad = mediaProto.load;
  mediaProto.load = function () {
    detach(this);
    return nativeLoad.call(this);
  };

  overrideProperty(mediaProto, "currentTime", (p) => (p.seeking ? p.seekTo : p.time), (p, value) => {
    const to = Number(value);
    const buffer = p.source.buffer();
    const ranges = buffer ? buffer.ranges() : [];
    log.seeks.push({
      at: now(), source: p.source.entry.id, from: p.time, to,
      bufferedStart: ranges.length ? ranges[0].start : null,
      bufferedEnd: ranges.length ? ranges[ranges.length - 1].end : null,
    });
    p.seeking = true;
    p.seekTo = to;
    queueMicrotask(() => {
      if (bound.get(p.element) === p) fire(p.element, "seeking");
    });
  });
  overrideProperty(mediaProto, "playbackRate", (p) => p.rate, (p, value) => {
    const rate = Number(value);
    if (rate === p.rate) return;
    p.rate = rate;
    log.rates.push({ at: now(), source: p.source.entry.id, rate });
    fire(p.element, "ratechange");
  });
  overrideProperty(mediaProto, "readyState", readyState);
  overrideProperty(mediaProto, "seeking", (p) => p.seeking);
  overrideProperty(mediaProto, "paused", (p) => p.paused);
  overrideProperty(mediaProto, "duration", (p) => p.source.duration);
  overrideProperty(mediaProto, "error", (p) => p.error);
  overrideProperty(mediaProto, "buffered", (p) => {
    const buffer = p.source.buffer();
    return new StandInTimeRanges(buffer ? buffer.ranges() : []);
  });
  overrideProperty(videoProto, "videoWidth", (p) => (readyState(p) >= 1 ? p.source.buffer().init.width : 0));
  overrideProperty(videoProto, "videoHeight", (p) => (readyState(p) >= 1 ? p.source.buffer().init.height : 0));
  overrideMethod(mediaProto, "play", (p) => {
    if (p.paused) {
      p.paused = false;
      fire(p.element, "play");
    }
    return Promise.resolve();
  });
  overrideMethod(mediaProto, "pause", (p) => {
    if (!p.paused) {
      p.paused = true;
      fire(p.element, "pause");
    }
  });
  overrideMethod(videoProto, "requestVideoFrameCallback", (p, callback) => {
    const handle = p.nextHandle++;
    p.callbacks.set(handle, callback);
    return handle;
  });
  overrideMethod(videoProto, "cancelVideoFrameCallback", (p, handle) => {
    p.callbacks.delete(handle);
  });
  overrideMethod(videoProto, "getVideoPlaybackQuality", (p) => ({
    creationTime: now(), droppedVideoFrames: 0, totalVideoFrames: p.presented, corruptedVideoFrames: 0,
  }));

  window.MediaSource = StandInMediaSource;
  window.SourceBuffer = StandInSourceBuffer;
  delete window.ManagedMediaSource;

  const current = () => [...bound.values()].at(-1) || null;
  window.__orvoMse = {
    knobs,
    log: () => JSON.parse(JSON.stringify(log)),
    // The element now playing a stand-in source: its clock and buffer.
    state() {
      const playback = current();
      if (!playback) return null;
      const buffer = playback.source.buffer();
      const ranges = buffer ? buffer.ranges() : [];
      const end = rangeEndAt(playback, playback.time);
      return {
        source: playback.source.entry.id, time: playback.time, rate: playback.rate,
        paused: playback.paused, seeking: playback.seeking, readyState: readyState(playback),
        ahead: end === null ? 0 : end - playback.time, ranges, presented: playback.presented,
        updating: Boolean(buffer && buffer.updating),
      };
    },
    // See StandInSourceBuffer.evict; returns where the retained media now starts.
    evict(seconds) {
      const playback = current();
      const buffer = playback && playback.source.buffer();
      return buffer ? buffer.evict(seconds) : null;
    },
    // Lets hung appends finish.
    releaseAppends() {
      knobs.append = "ok";
      for (const playback of bound.values()) {
        const buffer = playback.source.buffer();
        if (buffer && buffer.pending) later(buffer.pending);
      }
    },
    // The element fails as a browser's does when it cannot decode what it was given.
    failElement() {
      const playback = current();
      if (!playback) return false;
      playback.error = { code: 3, message: "decode error (stand-in)" };
      fire(playback.element, "error");
      return true;
    },
  };
}
