"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const P = require("../../web/hevc-player.js");

const MIB = 1024 * 1024;
const HEADER = { generation: 3, codec: "hvc1.1.6.L93.B0", width: 1280, height: 720, reset: true };
const NEXT = Object.assign({}, HEADER, { reset: false });
const FRAME_US = 16667;

const flush = () => new Promise((resolve) => setImmediate(resolve));

function keySample(timestamp = 0, overrides = {}) {
  return Object.assign({
    description: new Uint8Array([1, 2, 3]), width: 1280, height: 720, timescale: 90000,
    lengthSize: 4, timestamp, duration: FRAME_US, type: "key", data: new Uint8Array(100),
  }, overrides);
}

function deltaSample(timestamp, size = 100) {
  return { timescale: 90000, lengthSize: 4, timestamp, duration: FRAME_US, type: "delta",
    data: new Uint8Array(size) };
}

// The fake demuxer hands back the "bytes" it is given, which in these tests are the samples.
function fakeDemux() {
  const calls = [];
  return {
    calls,
    parse(bytes, options) {
      calls.push(options);
      if (bytes instanceof Error) throw bytes;
      return bytes;
    },
  };
}

function fakeScope(settings = {}) {
  const decoders = [];
  const supportCalls = [];
  const frames = [];
  class VideoDecoder {
    static isConfigSupported(config) {
      supportCalls.push(config);
      return typeof settings.support === "function"
        ? settings.support(config)
        : Promise.resolve(settings.support || { supported: true, config });
    }
    constructor(init) {
      this.init = init;
      this.state = "unconfigured";
      this.decodeQueueSize = 0;
      this.chunks = [];
      this.configs = [];
      this.closeCalls = 0;
      this.listeners = [];
      if (settings.noEventTarget) this.addEventListener = undefined;
      decoders.push(this);
    }
    addEventListener(type, listener) { if (type === "dequeue") this.listeners.push(listener); }
    configure(config) {
      if (settings.configureThrows) throw new Error("configure refused");
      this.configs.push(config);
      this.state = "configured";
    }
    decode(chunk) {
      this.chunks.push(chunk);
      this.decodeQueueSize++;
    }
    close() {
      this.closeCalls++;
      this.state = "closed";
    }
    // Test controls: the decoder takes chunks off its queue, or hands out a picture.
    dequeue(count = 1) {
      this.decodeQueueSize -= count;
      for (const listener of this.listeners) listener();
      if (this.ondequeue) this.ondequeue();
    }
    emit(timestamp, width = 1280, height = 720) {
      const frame = { timestamp, displayWidth: width, displayHeight: height, closed: 0,
        close() { this.closed++; } };
      frames.push(frame);
      this.init.output(frame);
      return frame;
    }
  }
  class EncodedVideoChunk {
    constructor(init) { Object.assign(this, init); }
  }
  return { scope: { VideoDecoder, EncodedVideoChunk }, decoders, supportCalls, frames };
}

function fakeCanvas(settings = {}) {
  const draws = [];
  const contextCalls = [];
  const canvas = {
    width: 300, height: 150, isConnected: true, rect: { width: 640, height: 360 },
    draws, contextCalls,
    getContext(kind, attributes) {
      contextCalls.push([kind, attributes]);
      if (settings.noContext) return null;
      return { drawImage: (...args) => draws.push({ args, width: canvas.width, height: canvas.height }) };
    },
    getBoundingClientRect() { return canvas.rect; },
  };
  return canvas;
}

// One player on fake WebCodecs, a fake canvas, manual clocks and a manual animation-frame queue.
function setup(settings = {}) {
  const web = fakeScope(settings);
  const canvas = fakeCanvas(settings);
  const demux = fakeDemux();
  const clock = { now: 1000, wall: 1.7e12, hidden: false };
  const frameQueue = [];
  let nextHandle = 1;
  const calls = { presented: [], errors: [], unsupported: 0, draw: 0, drain: 0 };
  const player = P.create({
    scope: settings.scope || web.scope,
    demux,
    canvas,
    onPresented: (time, media, meta) => calls.presented.push({ time, media, meta }),
    onError: (error) => calls.errors.push(error),
    onUnsupported: () => calls.unsupported++,
    onDraw: () => calls.draw++,
    onDrain: () => calls.drain++,
    now: () => clock.now,
    wall: () => clock.wall,
    hidden: () => clock.hidden,
    requestFrame: (callback) => {
      const handle = nextHandle++;
      frameQueue.push({ handle, callback });
      return handle;
    },
    cancelFrame: (handle) => {
      const index = frameQueue.findIndex((entry) => entry.handle === handle);
      if (index >= 0) frameQueue.splice(index, 1);
    },
  });
  // Runs the callbacks requested before this frame; ones they request wait for the next.
  const runFrame = (time = clock.now) => {
    for (const entry of frameQueue.splice(0)) entry.callback(time);
  };
  const decoder = () => web.decoders[0];
  const allFramesClosedOnce = () => {
    for (const frame of web.frames) assert.equal(frame.closed, 1, `frame ${frame.timestamp} close count`);
  };
  return { player, web, canvas, demux, clock, frameQueue, calls, runFrame, decoder,
    allFramesClosedOnce };
}

async function started(settings) {
  const env = setup(settings);
  env.player.enqueue(HEADER, keySample(0));
  await flush();
  assert.ok(env.player.stats.configured, "the first sample configures the decoder");
  return env;
}

// ---------------------------------------------------------------------------------------------
// Availability and configuration

test("available wants both WebCodecs constructors on the scope", () => {
  const fn = function () {};
  const cases = [
    [{ VideoDecoder: fn, EncodedVideoChunk: fn }, true],
    [{ VideoDecoder: fn }, false],
    [{ EncodedVideoChunk: fn }, false],
    [{ VideoDecoder: {}, EncodedVideoChunk: fn }, false],
    [{}, false],
    [null, false],
    [undefined, false],
  ];
  for (const [scope, expected] of cases) assert.equal(P.available(scope), expected, JSON.stringify(scope));
});

test("the first sample asks for support, then configures, gets an opaque 2D context and drains", async () => {
  const env = setup();
  const sample = keySample(0);
  env.player.enqueue(HEADER, sample);
  assert.deepEqual(env.demux.calls, [{ reset: true }]);
  assert.equal(env.player.stats.preparing, true);
  assert.equal(env.player.stats.configured, false);
  const expected = {
    codec: HEADER.codec, codedWidth: 1280, codedHeight: 720, description: sample.description,
    optimizeForLatency: true, hardwareAcceleration: "prefer-hardware",
  };
  assert.deepEqual(env.web.supportCalls, [expected]);
  await flush();
  assert.deepEqual(env.canvas.contextCalls, [["2d", { alpha: false }]]);
  assert.deepEqual(env.decoder().configs, [expected]);
  assert.equal(env.player.stats.preparing, false);
  assert.equal(env.player.stats.configured, true);
  assert.equal(env.calls.drain, 1);
  const chunk = env.decoder().chunks[0];
  assert.equal(chunk instanceof env.web.scope.EncodedVideoChunk, true);
  assert.deepEqual({ ...chunk }, { type: "key", timestamp: 0, duration: FRAME_US, data: sample.data });

  env.player.enqueue(NEXT, deltaSample(FRAME_US));
  assert.deepEqual(env.demux.calls[1], { reset: false, timescale: 90000, lengthSize: 4 });
  assert.equal(env.decoder().chunks[1].type, "delta");
});

test("samples queued while support is asked are submitted once the decoder exists", async () => {
  let answer;
  const env = setup({ support: () => new Promise((resolve) => { answer = resolve; }) });
  env.player.enqueue(HEADER, keySample(0));
  env.player.enqueue(NEXT, deltaSample(FRAME_US));
  await flush();
  assert.equal(env.web.decoders.length, 0);
  assert.equal(env.player.stats.pending, 2);
  answer({ supported: true });
  await flush();
  assert.deepEqual(env.decoder().chunks.map((c) => c.timestamp), [0, FRAME_US]);
});

test("an unsupported configuration closes the player and calls onUnsupported, not onError", async () => {
  const cases = [{ supported: false }, {}, null];
  for (const result of cases) {
    const env = setup({ support: () => Promise.resolve(result) });
    env.player.enqueue(HEADER, keySample(0));
    await flush();
    assert.equal(env.calls.unsupported, 1);
    assert.deepEqual(env.calls.errors, []);
    assert.equal(env.web.decoders.length, 0);
    assert.equal(env.player.blocked, true);
    assert.throws(() => env.player.enqueue(NEXT, deltaSample(FRAME_US)), { message: "HEVC decoder is closed" });
  }
});

test("a player closed while support is asked does nothing with the answer", async () => {
  for (const supported of [true, false]) {
    let answer;
    const env = setup({ support: () => new Promise((resolve) => { answer = resolve; }) });
    env.player.enqueue(HEADER, keySample(0));
    env.player.close();
    answer({ supported });
    await flush();
    assert.equal(env.web.decoders.length, 0);
    assert.equal(env.calls.unsupported, 0);
    assert.deepEqual(env.calls.errors, []);
  }
});

test("failures while configuring fail the player once through onError", async () => {
  const cases = [
    ["support query rejects", { support: () => Promise.reject(new Error("bad codec")) }, "bad codec"],
    ["support query throws", { support: () => { throw new TypeError("no codec"); } }, "no codec"],
    ["no 2D context", { noContext: true }, "Canvas 2D is unavailable"],
    ["configure throws", { configureThrows: true }, "configure refused"],
  ];
  for (const [name, settings, message] of cases) {
    const env = setup(settings);
    env.player.enqueue(HEADER, keySample(0));
    await flush();
    assert.equal(env.calls.errors.length, 1, name);
    assert.equal(env.calls.errors[0].message, message, name);
    assert.equal(env.calls.unsupported, 0, name);
    assert.equal(env.player.stats.configured, false, name);
    for (const decoder of env.web.decoders) assert.equal(decoder.state, "closed", name);
    assert.throws(() => env.player.enqueue(NEXT, deltaSample(FRAME_US)), { message: "HEVC decoder is closed" }, name);
  }
});

// ---------------------------------------------------------------------------------------------
// Accepting samples

test("the first sample must be a reset key sample of the header's size", async () => {
  const cases = [
    ["header without reset", Object.assign({}, HEADER, { reset: false }), keySample(0)],
    ["delta sample", HEADER, Object.assign(keySample(0), { type: "delta" })],
    ["other width", HEADER, keySample(0, { width: 1920 })],
    ["other height", HEADER, keySample(0, { height: 1080 })],
    ["no description", HEADER, keySample(0, { description: undefined })],
    ["no header", undefined, keySample(0)],
  ];
  for (const [name, meta, sample] of cases) {
    const env = setup();
    assert.throws(() => env.player.enqueue(meta, sample),
      { message: "HEVC initialization is missing or inconsistent" }, name);
    await flush();
    assert.equal(env.web.supportCalls.length, 0, name);
    // A refused sample cannot be skipped, so the player refuses everything after it.
    assert.throws(() => env.player.enqueue(HEADER, keySample(FRAME_US)), { message: "HEVC decoder is closed" }, name);
  }
});

test("a header that changes the generation's configuration without reset is refused", async () => {
  const cases = [
    ["generation", { generation: 4 }],
    ["codec", { codec: "hvc1.2.4.L120.B0" }],
    ["width", { width: 1920 }],
    ["height", { height: 1080 }],
    ["reset flag", { reset: true }],
  ];
  for (const pendingSupport of [false, true]) {
    for (const [name, change] of cases) {
      const env = setup(pendingSupport ? { support: () => new Promise(() => {}) } : {});
      env.player.enqueue(HEADER, keySample(0));
      await flush();
      const label = `${name}${pendingSupport ? " while support is asked" : ""}`;
      assert.throws(() => env.player.enqueue(Object.assign({}, NEXT, change), deltaSample(FRAME_US)),
        { message: "HEVC generation/config changed without reset" }, label);
      assert.equal(env.demux.calls.length, 1, label);
      if (env.decoder()) assert.deepEqual(env.decoder().chunks.map((c) => c.timestamp), [0], label);
    }
  }
});

test("a timestamp not above the last accepted one is refused", async () => {
  for (const timestamp of [FRAME_US, FRAME_US - 1, 0]) {
    const env = await started();
    env.player.enqueue(NEXT, deltaSample(FRAME_US));
    assert.throws(() => env.player.enqueue(NEXT, deltaSample(timestamp)),
      { message: "non-monotonic HEVC timestamp" }, String(timestamp));
    assert.equal(env.decoder().chunks.length, 2);
  }
});

test("a demuxer refusal is passed on and closes the player", async () => {
  const env = await started();
  assert.throws(() => env.player.enqueue(NEXT, new Error("invalid HEVC NAL")), { message: "invalid HEVC NAL" });
  assert.equal(env.decoder().state, "closed");
  assert.throws(() => env.player.enqueue(NEXT, deltaSample(FRAME_US)), { message: "HEVC decoder is closed" });
});

test("without WebCodecs on the scope enqueue fails with WebCodecs unavailable", () => {
  for (const scope of [{}, { VideoDecoder: function () {} }]) {
    const env = setup({ scope });
    assert.throws(() => env.player.enqueue(HEADER, keySample(0)), { message: "WebCodecs unavailable" });
    assert.equal(env.demux.calls.length, 0);
  }
});

test("a closed player refuses samples; close is idempotent and drops everything", async () => {
  const env = await started();
  env.player.enqueue(NEXT, deltaSample(FRAME_US));
  env.player.close();
  env.player.close();
  assert.equal(env.decoder().closeCalls, 1);
  assert.throws(() => env.player.enqueue(NEXT, deltaSample(2 * FRAME_US)), { message: "HEVC decoder is closed" });
  assert.deepEqual(env.player.stats, {
    preparing: false, configured: false, pending: 0, queuedBytes: 0, decodeQueue: 0, decoded: 0, drawn: 0,
  });
  assert.equal(env.player.blocked, true);
  // A picture the decoder still hands out is only released.
  const frame = env.decoder().emit(0);
  assert.equal(frame.closed, 1);
  assert.equal(env.canvas.draws.length, 0);
  assert.deepEqual(env.calls.errors, []);
});

test("the ninth pending sample overflows and blocked starts at four", async () => {
  const env = await started();
  const blocked = [env.player.blocked];
  for (let i = 1; i < 8; i++) {
    env.player.enqueue(NEXT, deltaSample(i * FRAME_US));
    blocked.push(env.player.blocked);
  }
  assert.deepEqual(blocked, [false, false, false, true, true, true, true, true]);
  assert.equal(env.player.stats.pending, 8);
  assert.throws(() => env.player.enqueue(NEXT, deltaSample(8 * FRAME_US)), { message: "HEVC decode queue overflow" });
  assert.deepEqual(env.calls.errors, []);
});

test("pending samples are limited to 8 MiB, counted until their picture comes out", async () => {
  const cases = [
    // [sizes accepted after a 100-byte first sample, next size, refused?]
    [[4 * MIB, 4 * MIB - 100], 0, false],
    [[4 * MIB, 4 * MIB - 100], 1, true],
    [[8 * MIB - 100], 1, true],
    [[8 * MIB - 101], 1, false],
  ];
  for (const [sizes, next, refused] of cases) {
    const env = await started();
    let timestamp = 0;
    for (const size of sizes) env.player.enqueue(NEXT, deltaSample(timestamp += FRAME_US, size));
    const counted = 100 + sizes.reduce((a, b) => a + b, 0);
    assert.equal(env.player.stats.queuedBytes, counted);
    assert.equal(env.player.blocked, counted >= 8 * MIB);
    const attempt = () => env.player.enqueue(NEXT, deltaSample(timestamp + FRAME_US, next));
    if (refused) assert.throws(attempt, { message: "HEVC decode queue overflow" }, `${sizes} + ${next}`);
    else attempt();
  }

  const env = await started();
  env.player.enqueue(NEXT, deltaSample(FRAME_US, 8 * MIB - 100));
  env.decoder().emit(0);
  assert.equal(env.player.stats.queuedBytes, 8 * MIB - 100);
  env.player.enqueue(NEXT, deltaSample(2 * FRAME_US, 100));
  assert.equal(env.player.stats.queuedBytes, 8 * MIB);
});

for (const noEventTarget of [false, true]) {
  test(`draining keeps at most four chunks in the decoder (${noEventTarget ? "ondequeue" : "dequeue listener"})`, async () => {
    const env = await started({ noEventTarget });
    for (let i = 1; i < 7; i++) env.player.enqueue(NEXT, deltaSample(i * FRAME_US));
    const decoder = env.decoder();
    const submitted = () => decoder.chunks.map((c) => c.timestamp / FRAME_US);
    assert.deepEqual(submitted(), [0, 1, 2, 3]);
    assert.equal(env.player.stats.decodeQueue, 4);
    assert.equal(env.player.stats.pending, 7);
    decoder.dequeue();
    assert.deepEqual(submitted(), [0, 1, 2, 3, 4]);
    assert.equal(decoder.decodeQueueSize, 4);
    decoder.dequeue(2);
    assert.deepEqual(submitted(), [0, 1, 2, 3, 4, 5, 6]);
    assert.equal(decoder.decodeQueueSize, 4);
    // Pictures coming out do not free decoder slots by themselves: nothing more to submit.
    decoder.emit(0);
    assert.equal(env.player.stats.pending, 6);
    assert.equal(decoder.decodeQueueSize, 4);
  });
}

test("a picture coming out drains queued samples and calls onDrain", async () => {
  const env = await started();
  for (let i = 1; i < 6; i++) env.player.enqueue(NEXT, deltaSample(i * FRAME_US));
  const decoder = env.decoder();
  assert.equal(decoder.chunks.length, 4);
  decoder.decodeQueueSize = 2; // taken off without a dequeue event
  const drains = env.calls.drain;
  decoder.emit(0);
  assert.equal(decoder.chunks.length, 6);
  assert.equal(env.calls.drain, drains + 1);
});

// ---------------------------------------------------------------------------------------------
// Decoded pictures

test("a decoded picture is drawn at once over the whole, resized canvas and released", async () => {
  const env = await started();
  const frame = env.decoder().emit(0);
  assert.equal(env.canvas.width, 1280);
  assert.equal(env.canvas.height, 720);
  assert.deepEqual(env.canvas.draws, [{ args: [frame, 0, 0, 1280, 720], width: 1280, height: 720 }]);
  assert.equal(env.calls.draw, 1);
  assert.equal(env.player.stats.decoded, 1);
  assert.equal(env.player.stats.drawn, 1);
  env.allFramesClosedOnce();
});

test("a bad decoded picture fails the player once and every picture is released once", async () => {
  const cases = [
    ["never submitted", (d) => d.emit(5), "unmatched/non-monotonic HEVC decoded timestamp"],
    ["the same picture twice", (d) => { d.emit(0); d.emit(0); }, "unmatched/non-monotonic HEVC decoded timestamp"],
    ["out of order", (d) => { d.emit(FRAME_US); d.emit(0); }, "unmatched/non-monotonic HEVC decoded timestamp"],
    ["other width", (d) => d.emit(0, 1920, 720), "decoded HEVC dimensions changed"],
    ["other height", (d) => d.emit(0, 1280, 1080), "decoded HEVC dimensions changed"],
    ["decoder error", (d) => d.init.error(new Error("decode failed")), "decode failed"],
  ];
  for (const [name, act, message] of cases) {
    const env = await started();
    env.player.enqueue(NEXT, deltaSample(FRAME_US));
    const decoder = env.decoder();
    act(decoder);
    decoder.init.error(new Error("late"));
    decoder.emit(2 * FRAME_US);
    assert.equal(env.calls.errors.length, 1, name);
    assert.equal(env.calls.errors[0].message, message, name);
    assert.equal(decoder.closeCalls, 1, name);
    assert.equal(env.player.blocked, true, name);
    assert.throws(() => env.player.enqueue(NEXT, deltaSample(3 * FRAME_US)), { message: "HEVC decoder is closed" }, name);
    env.runFrame();
    env.runFrame();
    assert.deepEqual(env.calls.presented, [], name);
    env.allFramesClosedOnce();
  }
});

test("a picture decoded while hidden is never drawn or reported; the next visible one is", async () => {
  const env = await started();
  env.player.enqueue(NEXT, deltaSample(FRAME_US));
  env.clock.hidden = true;
  env.decoder().emit(0);
  assert.equal(env.canvas.draws.length, 0);
  assert.equal(env.calls.draw, 0);
  assert.equal(env.frameQueue.length, 0);
  assert.deepEqual([env.player.stats.decoded, env.player.stats.drawn], [1, 0]);

  env.clock.hidden = false;
  env.runFrame();
  env.runFrame();
  assert.deepEqual(env.calls.presented, []);
  env.clock.now += 10;
  const frame = env.decoder().emit(FRAME_US);
  assert.equal(env.canvas.draws.length, 1);
  assert.equal(env.canvas.draws[0].args[0], frame);
  env.runFrame();
  env.runFrame();
  assert.deepEqual(env.calls.presented.map((p) => p.media), [FRAME_US / 1e6]);
  env.allFramesClosedOnce();
});

// ---------------------------------------------------------------------------------------------
// Presentation reports

test("a drawn picture is reported only after two animation frames, with its metadata", async () => {
  const env = await started();
  env.player.enqueue(NEXT, deltaSample(FRAME_US));
  env.clock.now = 1012;
  env.clock.wall = 1.7e12 + 500;
  env.decoder().emit(0);
  env.clock.now = 1030;
  env.clock.wall = 1.7e12 + 530;
  env.decoder().emit(FRAME_US);
  assert.equal(env.frameQueue.length, 1, "one acknowledgement at a time");
  env.runFrame(1040);
  assert.deepEqual(env.calls.presented, []);
  env.runFrame(1056);
  assert.deepEqual(env.calls.presented, [{
    time: 1056,
    media: FRAME_US / 1e6,
    meta: { renderer: "webcodecs", submittedWall: 1.7e12 + 530, processingDuration: 0.03,
      presentedFrames: 2, width: 1280, height: 720 },
  }]);
  // The newer picture took the place of the older one, so nothing is left to report.
  assert.equal(env.frameQueue.length, 0);
});

test("a picture drawn during an acknowledgement gets its own report afterwards", async () => {
  const env = await started();
  env.player.enqueue(NEXT, deltaSample(FRAME_US));
  env.decoder().emit(0);
  env.runFrame();
  env.decoder().emit(FRAME_US);
  assert.equal(env.frameQueue.length, 1);
  env.runFrame();
  assert.deepEqual(env.calls.presented.map((p) => p.media), [0]);
  env.runFrame();
  env.runFrame();
  assert.deepEqual(env.calls.presented.map((p) => [p.media, p.meta.presentedFrames]), [[0, 1], [FRAME_US / 1e6, 2]]);
  assert.equal(env.frameQueue.length, 0);
});

test("a page hidden during an acknowledgement asks for no further animation frames", async () => {
  const env = await started();
  env.player.enqueue(NEXT, deltaSample(FRAME_US));
  env.decoder().emit(0);
  env.runFrame();
  env.decoder().emit(FRAME_US);
  env.clock.hidden = true;
  env.runFrame();
  assert.deepEqual(env.calls.presented, []);
  assert.equal(env.frameQueue.length, 0);
});

test("no report for a stale picture, a hidden page or a canvas that is not on screen", async () => {
  const cases = [
    ["drawn 250 ms before the second frame", (env) => { env.clock.now += 250; }, true],
    ["drawn 251 ms before the second frame", (env) => { env.clock.now += 251; }, false],
    ["page hidden", (env) => { env.clock.hidden = true; }, false],
    ["canvas detached", (env) => { env.canvas.isConnected = false; }, false],
    ["zero on-screen width", (env) => { env.canvas.rect = { width: 0, height: 360 }; }, false],
    ["zero on-screen height", (env) => { env.canvas.rect = { width: 640, height: 0 }; }, false],
  ];
  for (const [name, change, reported] of cases) {
    const env = await started();
    env.decoder().emit(0);
    env.runFrame();
    change(env);
    env.runFrame();
    assert.equal(env.calls.presented.length, reported ? 1 : 0, name);
  }
});

test("suspend cancels a pending report at either frame and forgets the picture", async () => {
  for (const framesBefore of [0, 1]) {
    const env = await started();
    env.player.enqueue(NEXT, deltaSample(FRAME_US));
    env.decoder().emit(0);
    for (let i = 0; i < framesBefore; i++) env.runFrame();
    env.player.suspend();
    assert.equal(env.frameQueue.length, 0, `after ${framesBefore} frames`);
    env.runFrame();
    env.runFrame();
    assert.deepEqual(env.calls.presented, []);
    // The next drawn picture is acknowledged again.
    env.decoder().emit(FRAME_US);
    env.runFrame();
    env.runFrame();
    assert.deepEqual(env.calls.presented.map((p) => p.media), [FRAME_US / 1e6]);
  }
});

test("close cancels a pending report", async () => {
  const env = await started();
  env.decoder().emit(0);
  env.runFrame();
  env.player.close();
  assert.equal(env.frameQueue.length, 0);
  assert.deepEqual(env.calls.presented, []);
  assert.deepEqual(env.calls.errors, []);
});

test("stats follow samples from the queue through the decoder to the canvas", async () => {
  const env = setup();
  assert.deepEqual(env.player.stats, {
    preparing: false, configured: false, pending: 0, queuedBytes: 0, decodeQueue: 0, decoded: 0, drawn: 0,
  });
  env.player.enqueue(HEADER, keySample(0));
  assert.deepEqual(env.player.stats, {
    preparing: true, configured: false, pending: 1, queuedBytes: 100, decodeQueue: 0, decoded: 0, drawn: 0,
  });
  await flush();
  for (let i = 1; i < 6; i++) env.player.enqueue(NEXT, deltaSample(i * FRAME_US, 10));
  assert.deepEqual(env.player.stats, {
    preparing: false, configured: true, pending: 6, queuedBytes: 150, decodeQueue: 4, decoded: 0, drawn: 0,
  });
  env.decoder().decodeQueueSize = 3;
  env.decoder().emit(0);
  env.clock.hidden = true;
  env.decoder().emit(FRAME_US);
  assert.deepEqual(env.player.stats, {
    preparing: false, configured: true, pending: 4, queuedBytes: 40, decodeQueue: 4, decoded: 2, drawn: 1,
  });
  env.allFramesClosedOnce();
});
