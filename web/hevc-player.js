// Feeds the host's HEVC samples to a WebCodecs decoder and draws every picture on a canvas the
// moment it comes out: no playout buffer. A picture is reported as presented only after two
// animation frames, so a real rendering opportunity lies between the draw and the report.
// Pure library: the caller hands in the scope, the demuxer, the canvas and the clocks.
(function (root) {
  "use strict";

  var MAX_PENDING = 8;
  var MAX_BYTES = 8388608;
  var BLOCKED_PENDING = 4;
  var DECODER_QUEUE = 4;
  var REPORT_AGE_MS = 250;

  function available(scope) {
    return !!scope && typeof scope.VideoDecoder === "function" &&
      typeof scope.EncodedVideoChunk === "function";
  }

  function asError(error) {
    return error instanceof Error ? error : new Error(String(error));
  }

  function byteLength(data) {
    if (!data) return 0;
    return typeof data.byteLength === "number" ? data.byteLength : data.length || 0;
  }

  function create(options) {
    var opts = options || {};
    var scope = opts.scope || root;
    var demux = opts.demux || root.OrvoHevcDemux;
    var canvas = opts.canvas;
    var onPresented = opts.onPresented || function () {};
    var onError = opts.onError || function () {};
    var onUnsupported = opts.onUnsupported || function () {};
    var onDraw = opts.onDraw;
    var onDrain = opts.onDrain;
    var now = opts.now || function () {
      return scope.performance && typeof scope.performance.now === "function"
        ? scope.performance.now() : Date.now();
    };
    var wall = opts.wall || function () { return Date.now(); };
    var hidden = opts.hidden || function () { return !!(scope.document && scope.document.hidden); };
    var requestFrame = opts.requestFrame || function (callback) {
      return scope.requestAnimationFrame(callback);
    };
    var cancelFrame = opts.cancelFrame || function (handle) {
      scope.cancelAnimationFrame(handle);
    };

    var closed = false;
    var decoder = null;
    var configured = false;
    var preparing = false;
    var ctx = null;
    var timescale = null;
    var lengthSize = null;
    var header = null;
    var lastAccepted = null;
    var lastOutput = null;
    var queue = [];
    var countedBytes = 0;
    var submitted = new Map();
    var decoded = 0;
    var drawn = 0;
    var latest = null;
    // Acknowledgement in progress: 0 none, 1 waiting for the first frame, 2 for the second.
    var ackStage = 0;
    var ackHandle = null;

    function pending() {
      return queue.length + submitted.size;
    }

    function cancelAck() {
      if (ackStage !== 0) {
        var handle = ackHandle;
        ackStage = 0;
        ackHandle = null;
        try { cancelFrame(handle); } catch (e) { /* the callback is ignored once the stage is reset */ }
      }
    }

    function close() {
      if (closed) return;
      closed = true;
      cancelAck();
      latest = null;
      queue = [];
      countedBytes = 0;
      submitted.clear();
      configured = false;
      preparing = false;
      ctx = null;
      var old = decoder;
      decoder = null;
      if (old && old.state !== "closed") {
        try { old.close(); } catch (e) { /* already torn down by the browser */ }
      }
    }

    function fail(error) {
      if (closed) return;
      close();
      onError(asError(error));
    }

    function refuse(text) {
      // A refused sample cannot be skipped (later pictures depend on it), so nothing after it
      // may be decoded either; the exception is the caller's one report of the failure.
      close();
      throw new Error(text);
    }

    function releaseFrame(frame) {
      try { frame.close(); } catch (e) { /* nothing left to release */ }
    }

    function canvasOnScreen() {
      if (!canvas) return false;
      if (canvas.isConnected === false) return false;
      if (typeof canvas.getBoundingClientRect === "function") {
        var rect = canvas.getBoundingClientRect();
        return !!rect && rect.width > 0 && rect.height > 0;
      }
      return canvas.width > 0 && canvas.height > 0;
    }

    function acknowledge() {
      if (closed || ackStage !== 0 || !latest || hidden()) return;
      ackStage = 1;
      ackHandle = requestFrame(firstFrame);
    }

    function firstFrame() {
      if (closed || ackStage !== 1) return;
      var picture = latest;
      latest = null;
      if (!picture) {
        ackStage = 0;
        ackHandle = null;
        return;
      }
      ackStage = 2;
      ackHandle = requestFrame(function (time) { secondFrame(time, picture); });
    }

    function secondFrame(time, picture) {
      if (closed || ackStage !== 2) return;
      ackStage = 0;
      ackHandle = null;
      try {
        if (!hidden() && now() - picture.at <= REPORT_AGE_MS && canvasOnScreen()) {
          onPresented(time, picture.timestamp / 1000000, {
            renderer: "webcodecs",
            submittedWall: picture.wall,
            processingDuration: picture.decodeMs / 1000,
            presentedFrames: picture.drawn,
            width: picture.width,
            height: picture.height
          });
        }
      } catch (e) {
        fail(e);
        return;
      }
      acknowledge();
    }

    function drain() {
      if (closed || !configured || !decoder) return;
      try {
        while (queue.length > 0 && decoder.decodeQueueSize < DECODER_QUEUE) {
          var item = queue.shift();
          var chunk = new scope.EncodedVideoChunk({
            type: item.type,
            timestamp: item.timestamp,
            duration: item.duration,
            data: item.data
          });
          // Recorded before decode() so an output that arrives at once still finds its record.
          submitted.set(item.timestamp, { at: now(), bytes: item.bytes });
          decoder.decode(chunk);
        }
      } catch (e) {
        fail(e);
      }
    }

    function drainAndNotify() {
      drain();
      if (!closed && onDrain) onDrain();
    }

    function output(frame) {
      if (closed) {
        releaseFrame(frame);
        return;
      }
      try {
        var timestamp = frame.timestamp;
        var record = submitted.get(timestamp);
        if (record) {
          submitted.delete(timestamp);
          countedBytes -= record.bytes;
        }
        if (!record || (lastOutput !== null && !(timestamp > lastOutput))) {
          throw new Error("unmatched/non-monotonic HEVC decoded timestamp");
        }
        lastOutput = timestamp;
        decoded++;
        // A size change without a reset is a broken stream whether or not anyone is looking.
        var width = frame.displayWidth;
        var height = frame.displayHeight;
        if (width !== header.width || height !== header.height) {
          throw new Error("decoded HEVC dimensions changed");
        }
        // A hidden picture is decoded (later ones depend on it) but never drawn or reported.
        if (!hidden()) {
          if (canvas.width !== width) canvas.width = width;
          if (canvas.height !== height) canvas.height = height;
          ctx.drawImage(frame, 0, 0, canvas.width, canvas.height);
          drawn++;
          var at = now();
          var drawnWall = wall();
          if (onDraw) onDraw();
          if (!closed) {
            latest = {
              timestamp: timestamp,
              at: at,
              wall: drawnWall,
              decodeMs: at - record.at,
              drawn: drawn,
              width: width,
              height: height
            };
            acknowledge();
          }
        }
      } catch (e) {
        releaseFrame(frame);
        fail(e);
        return;
      }
      releaseFrame(frame);
      if (!closed) drainAndNotify();
    }

    function dequeued() {
      if (!closed) drain();
    }

    function configure(config) {
      preparing = true;
      var support;
      try {
        support = Promise.resolve(scope.VideoDecoder.isConfigSupported(config));
      } catch (e) {
        support = Promise.reject(e);
      }
      support.then(function (result) {
        if (closed) return;
        if (!result || result.supported !== true) {
          close();
          onUnsupported();
          return;
        }
        var context = canvas && typeof canvas.getContext === "function"
          ? canvas.getContext("2d", { alpha: false }) : null;
        if (!context) throw new Error("Canvas 2D is unavailable");
        ctx = context;
        decoder = new scope.VideoDecoder({ output: output, error: fail });
        if (typeof decoder.addEventListener === "function") {
          decoder.addEventListener("dequeue", dequeued);
        } else {
          decoder.ondequeue = dequeued;
        }
        decoder.configure(config);
        configured = true;
        preparing = false;
        drainAndNotify();
      }).catch(fail);
    }

    function enqueue(meta, bytes) {
      if (closed) throw new Error("HEVC decoder is closed");
      if (!available(scope)) refuse("WebCodecs unavailable");
      var video = meta && typeof meta === "object" ? meta : {};
      var first = header === null;
      // Checked from the first accepted sample on, not only once the decoder is configured:
      // a second initialisation while support is still being asked must not slip through.
      if (!first && (video.generation !== header.generation || video.codec !== header.codec ||
          video.width !== header.width || video.height !== header.height || video.reset)) {
        refuse("HEVC generation/config changed without reset");
      }
      // Without this a non-reset first sample would fail in the demuxer for want of a timescale.
      if (first && !video.reset) refuse("HEVC initialization is missing or inconsistent");
      var sample;
      try {
        sample = first
          ? demux.parse(bytes, { reset: true })
          : demux.parse(bytes, { reset: false, timescale: timescale, lengthSize: lengthSize });
      } catch (e) {
        close();
        throw e;
      }
      if (lastAccepted !== null && !(sample.timestamp > lastAccepted)) {
        refuse("non-monotonic HEVC timestamp");
      }
      if (first && (sample.type !== "key" || !sample.description ||
          sample.width !== video.width || sample.height !== video.height)) {
        refuse("HEVC initialization is missing or inconsistent");
      }
      var size = byteLength(sample.data);
      if (pending() >= MAX_PENDING || countedBytes + size > MAX_BYTES) {
        refuse("HEVC decode queue overflow");
      }
      lastAccepted = sample.timestamp;
      if (first) {
        timescale = sample.timescale;
        lengthSize = sample.lengthSize;
        header = {
          generation: video.generation,
          codec: video.codec,
          width: video.width,
          height: video.height
        };
      }
      queue.push({
        type: sample.type,
        timestamp: sample.timestamp,
        duration: sample.duration,
        data: sample.data,
        bytes: size
      });
      countedBytes += size;
      if (first) {
        configure({
          codec: header.codec,
          codedWidth: header.width,
          codedHeight: header.height,
          description: sample.description,
          optimizeForLatency: true,
          hardwareAcceleration: "prefer-hardware"
        });
      } else {
        drain();
      }
    }

    function suspend() {
      cancelAck();
      latest = null;
    }

    return {
      enqueue: enqueue,
      close: close,
      suspend: suspend,
      get blocked() {
        return closed || pending() >= BLOCKED_PENDING || countedBytes >= MAX_BYTES;
      },
      get stats() {
        return {
          preparing: preparing,
          configured: configured,
          pending: pending(),
          queuedBytes: countedBytes,
          decodeQueue: decoder ? decoder.decodeQueueSize : 0,
          decoded: decoded,
          drawn: drawn
        };
      }
    };
  }

  var OrvoHevcPlayer = {
    available: available,
    create: create
  };

  if (typeof module !== "undefined" && module.exports) module.exports = OrvoHevcPlayer;
  else root.OrvoHevcPlayer = OrvoHevcPlayer;
})(typeof globalThis !== "undefined" ? globalThis : this);
