"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const M = require("../../web/media-metrics.js");

const close = (actual, expected, eps = 1e-9) =>
  assert.ok(Math.abs(actual - expected) < eps, `${actual} is not close to ${expected}`);

test("bufferTarget by frame rate and profile", () => {
  const cases = [
    [30, "low", 2 / 30], [30, "stable", 0.2], [5, "low", 0.4], [5, "stable", 0.6],
    [0, "low", 2 / 30], [undefined, undefined, 2 / 30], [NaN, "stable", 0.2],
    [-10, "low", 2 / 30], ["60", "low", 2 / 30], [120, "low", 0.05], [Infinity, "low", 2 / 30],
  ];
  for (const [rate, profile, expected] of cases) close(M.bufferTarget(rate, profile), expected);
  assert.equal(M.bufferTarget(0), M.bufferTarget(30));
});

test("median takes the upper middle and leaves the list alone", () => {
  const list = [3, 1, 2, 4];
  assert.equal(M.median(list), 3);
  assert.deepEqual(list, [3, 1, 2, 4]);
  assert.equal(M.median([]), null);
  assert.equal(M.median(undefined), null);
  assert.equal(M.median([7]), 7);
  assert.equal(M.median([10, 2, 33]), 10);
});

test("FrameCadence paces 5 % above the frame rate, at most 125 pulls a second", () => {
  const cadence = new M.FrameCadence();
  close(cadence.period(30), 1000 / 31.5);
  assert.equal(cadence.period(1000), 8);
  close(cadence.period(undefined), 1000 / 31.5);
  assert.equal(cadence.due(100), 100);
  cadence.sent(100, 30);
  assert.equal(cadence.intervalMs, null);
  assert.equal(cadence.lateMs, 0);
  close(cadence.next, 100 + 1000 / 31.5);
  close(cadence.due(105), 100 + 1000 / 31.5);
  cadence.sent(cadence.next, 30);
  close(cadence.intervalMs, 1000 / 31.5);
  assert.equal(cadence.skippedSlots, 0);
  cadence.reset();
  assert.deepEqual({ ...cadence },
    { next: null, last: null, intervalMs: null, lateMs: 0, skippedSlots: 0 });
});

test("FrameCadence keeps two catch-up slots after a send 100 ms late", () => {
  const cadence = new M.FrameCadence();
  const period = 1000 / 31.5;
  cadence.sent(0, 30);
  const planned = cadence.next;
  const now = planned + 100;
  cadence.sent(now, 30);
  close(cadence.lateMs, 100);
  assert.equal(cadence.skippedSlots, 1);
  // Two catch-up pulls, 8 ms apart, and then the plan is back on time.
  assert.equal(cadence.due(now), now + 8);
  cadence.sent(now + 8, 30);
  assert.equal(cadence.due(now + 8), now + 16);
  cadence.sent(now + 16, 30);
  close(cadence.due(now + 16), now + period);
  assert.equal(cadence.skippedSlots, 1);
});

test("playableAhead counts only the range that holds the playhead", () => {
  const timeRanges = (list) => ({
    length: list.length, start: (i) => list[i][0], end: (i) => list[i][1],
  });
  const cases = [
    [timeRanges([[0, 2]]), 1.5, 30, 0.5],
    [timeRanges([[1, 2], [3, 5]]), 1.5, 30, 0.5],
    [timeRanges([[1, 2], [3, 5]]), 2.5, 30, 0],
    [timeRanges([[1, 2]]), 1 - 1 / 60, 30, 1 + 1 / 60],
    [timeRanges([[1, 2]]), 0.9, 30, 0],
    [timeRanges([[1, 2]]), 0.9, 5, 1.1],
    [[[0, 4]], 1, undefined, 3],
    [[{ start: 0, end: 4 }], 3, NaN, 1],
    [timeRanges([]), 0, 30, 0],
    [undefined, 1, 30, 0],
    [timeRanges([[0, 2]]), NaN, 30, 0],
    [timeRanges([[0, 2]]), undefined, 30, 0],
    [timeRanges([[0, 2]]), 2, 30, 0],
  ];
  for (const [ranges, time, rate, expected] of cases) {
    close(M.playableAhead(ranges, time, rate), expected);
  }
});

test("PlaybackDelay starts steady and holds the rate on target", () => {
  const delay = new M.PlaybackDelay();
  assert.equal(delay.rate, 1);
  assert.equal(delay.mode, "steady");
  assert.equal(delay.filteredAhead, null);
  const result = delay.update(0, 2 / 30, 30);
  close(result.target, 2 / 30);
  assert.equal(result.rate, 1);
  assert.equal(result.mode, "steady");
  assert.equal(result.desiredRate, 1);
  assert.equal(delay.update(100, 2 / 30, 30).rate, 1);
});

test("PlaybackDelay with nothing ahead cuts a fast rate to 1 at once", () => {
  for (const ahead of [0, -1, NaN, undefined]) {
    const delay = new M.PlaybackDelay();
    delay.rate = 1.2;
    const result = delay.update(0, ahead, 30, "low");
    assert.equal(result.rate, 1);
    assert.ok(result.desiredRate >= 0.9 && result.desiredRate < 1);
    assert.equal(delay.filteredAhead, 0);
  }
});

test("PlaybackDelay slews towards catch-up with a deep buffer", () => {
  const delay = new M.PlaybackDelay();
  delay.update(0, 1, 30);
  const result = delay.update(100, 1, 30);
  assert.equal(result.desiredRate, 1.3);
  assert.equal(result.rate, 1.02);
  assert.equal(result.mode, "catch-up");
  // The step never exceeds 0.05 however long the gap.
  assert.equal(delay.update(10000, 1, 30).rate, 1.07);
});

test("PlaybackDelay slows down into a cushion when the buffer runs low", () => {
  const delay = new M.PlaybackDelay();
  delay.update(0, 0.2, 30, "stable");
  const result = delay.update(200, 0.05, 30, "stable");
  close(result.target, 0.2);
  assert.equal(result.desiredRate, 0.925);
  assert.equal(result.rate, 0.96);
  assert.equal(result.mode, "cushion");
});

test("PlaybackDelay jitter and underrun cushion raise the target", () => {
  const delay = new M.PlaybackDelay();
  delay.arrived(0, 30);
  assert.equal(delay.jitterMs, 0);
  delay.arrived(100, 30);
  close(delay.jitterMs, 100 - 1000 / 30);
  delay.arrived(90, 30);
  close(delay.jitterMs, 100 - 1000 / 30);
  delay.arrived(1000, 30);
  close(delay.jitterMs, 100);
  close(delay.update(1000, 0.5, 30).target, 2 / 30 + 0.08);
  close(delay.update(1001, 0.5, 30, "stable").target, 0.2 + 0.1);

  const cushion = new M.PlaybackDelay();
  cushion.recoveredUnderrun(0, 79);
  cushion.recoveredUnderrun(0, NaN);
  assert.equal(cushion.underrunMs, 0);
  cushion.recoveredUnderrun(0, 80);
  assert.equal(cushion.underrunMs, 40);
  cushion.recoveredUnderrun(10, 400);
  assert.equal(cushion.underrunMs, 200);
  cushion.recoveredUnderrun(20, 1000);
  assert.equal(cushion.underrunMs, 250);
  assert.equal(cushion.lastUnderrun, 20);
  close(cushion.update(100, 1, 30).target, 2 / 30 + 0.18);
  cushion.update(20010, 1, 30);
  assert.equal(cushion.underrunMs, 250);
  cushion.update(21010, 1, 30);
  close(cushion.underrunMs, 248);
  cushion.reset();
  assert.equal(cushion.underrunMs, 0);
  assert.equal(cushion.rate, 1);
  assert.equal(cushion.mode, "steady");
});

test("RenderRate counts frames over a 2 s window", () => {
  const render = new M.RenderRate(0);
  assert.equal(render.fps(100), null);
  for (let t = 0; t < 1000; t += 10) render.note(t);
  assert.equal(render.fps(249), null);
  assert.equal(render.fps(1000), 100);
  render.note(3500);
  assert.equal(render.samples.length, 1);
  assert.equal(render.fps(3500), 0.5);
  render.reset(4000);
  assert.equal(render.fps(4100), null);
  assert.equal(render.samples.length, 0);
});

test("RenderRate uses the presented-frames counter when given", () => {
  const render = new M.RenderRate(0);
  const cases = [[10, 1], [15, 5], [14, 0], [-3, 1], [1.5, 1], ["20", 1], [20, 6]];
  let t = 0;
  for (const [counter, count] of cases) {
    render.note(++t, counter);
    assert.equal(render.samples.at(-1).count, count, `counter ${counter}`);
  }
});

test("RenderRate keeps at most 500 samples", () => {
  const render = new M.RenderRate(0);
  for (let i = 0; i < 600; i++) render.note(1000 + i);
  assert.equal(render.samples.length, 500);
  assert.equal(render.samples[0].time, 1100);
});

function synced(offset = 0, rtt = 10) {
  const clock = new M.ClockSync();
  clock.sent(1000, 0);
  assert.equal(clock.received(1000, 1000 + rtt / 2 - offset, 1000 + rtt, rtt), true);
  return clock;
}

test("ClockSync takes a sample from a ping round trip", () => {
  const clock = synced(250, 10);
  assert.deepEqual(clock.best(), { rtt: 10, offset: 250, at: 10 });
  assert.equal(clock.pending.size, 0);
  assert.equal(new M.ClockSync().best(), null);
});

test("ClockSync rejects unknown, slow and inconsistent answers", () => {
  const cases = [
    ["never sent", (c) => c.received(999, 1000, 1010, 10)],
    ["rtt 16 s", (c) => { c.sent(1000, 0); return c.received(1000, 1000, 17000, 16000); }],
    ["negative rtt", (c) => { c.sent(1000, 50); return c.received(1000, 1000, 1010, 10); }],
    ["server time NaN", (c) => { c.sent(1000, 0); return c.received(1000, NaN, 1010, 10); }],
    ["server time missing", (c) => { c.sent(1000, 0); return c.received(1000, undefined, 1010, 10); }],
    ["wall clock stepped", (c) => { c.sent(1000, 0); return c.received(1000, 1000, 3010, 10); }],
  ];
  for (const [name, run] of cases) {
    const clock = new M.ClockSync();
    assert.equal(run(clock), false, name);
    assert.equal(clock.samples.length, 0, name);
  }
});

test("ClockSync bounds pending pings and samples", () => {
  const clock = new M.ClockSync();
  for (let i = 0; i < 20; i++) clock.sent(i, i);
  assert.equal(clock.pending.size, 16);
  assert.equal(clock.pending.has(3), false);
  assert.equal(clock.pending.has(4), true);
  for (let i = 0; i < 25; i++) {
    clock.sent(i * 100, i * 100);
    clock.received(i * 100, i * 100, i * 100 + 5, i * 100 + 5);
  }
  assert.equal(clock.samples.length, 20);
  clock.sent(70000, 70000);
  clock.received(70000, 70000, 70005, 70005);
  assert.equal(clock.samples.length, 1);
});

test("ClockSync drops its samples when the host's clock jumps", () => {
  const clock = synced(0, 10);
  clock.sent(2000, 100);
  assert.equal(clock.received(2000, 2000 + 5 - 5000, 2010, 110), true);
  assert.equal(clock.samples.length, 1);
  assert.equal(clock.best().offset, 5000);
  // A far worse round trip with a far other offset is only noise.
  clock.sent(3000, 200);
  assert.equal(clock.received(3000, 3000, 3500, 700), true);
  assert.equal(clock.samples.length, 2);
  assert.equal(clock.best().offset, 5000);
});

test("ClockSync latency against the host's media time-line", () => {
  const clock = synced(0, 10);
  const cases = [
    [100, 0, 0, 100], [1100, 100, 0.5, 500], [997, 1000, 0, 0], [980, 1000, 0, null],
    [61000, 1000, 0, null], [1000, NaN, 0, null], [1000, 0, undefined, null],
    [undefined, 0, 0, null],
  ];
  for (const [wall, epoch, media, expected] of cases) {
    assert.equal(clock.latency(wall, epoch, media), expected, `${wall} ${epoch} ${media}`);
  }
  assert.equal(new M.ClockSync().latency(100, 0, 0), null);
});
