"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const R = require("../../web/rtc-metrics.js");

const report = (...entries) => new Map(entries.map((entry) => [entry.id, entry]));
const local = (type) => ({ id: "L", type: "local-candidate", candidateType: type });
const remote = (type) => ({ id: "R", type: "remote-candidate", candidateType: type });
const pair = (extra) => ({
  id: "P", type: "candidate-pair", state: "succeeded", localCandidateId: "L",
  remoteCandidateId: "R", currentRoundTripTime: 0.025, ...extra,
});

test("selectedPath follows the transport's selected pair", () => {
  const cases = [
    ["host pair", [{ id: "T", type: "transport", selectedCandidatePairId: "P", dtlsState: "connected" },
      pair(), local("host"), remote("srflx")], "p2p", 25],
    ["relay local", [{ id: "T", type: "transport", selectedCandidatePairId: "P" },
      pair(), local("relay"), remote("host")], "relay", 25],
    ["relay remote", [{ id: "T", type: "transport", selectedCandidatePairId: "P" },
      pair({ currentRoundTripTime: undefined }), local("host"), remote("relay")], "relay", null],
    ["unknown type", [{ id: "T", type: "transport", selectedCandidatePairId: "P" },
      pair(), local("host")], "unknown", 25],
    ["dtls not connected", [{ id: "T", type: "transport", selectedCandidatePairId: "P", dtlsState: "connecting" },
      pair(), local("host"), remote("host")], "unknown", null],
    ["pair not succeeded", [{ id: "T", type: "transport", selectedCandidatePairId: "P" },
      pair({ state: "in-progress" }), local("host"), remote("host")], "unknown", null],
    ["lone nominated pair", [pair({ nominated: true }), local("host"), remote("host")], "p2p", 25],
    ["lone unmarked pair", [pair(), local("host"), remote("host")], "unknown", null],
    ["two nominated pairs", [pair({ nominated: true }), pair({ id: "Q", selected: true }),
      local("host"), remote("host")], "unknown", null],
  ];
  for (const [name, entries, path, rttMs] of cases) {
    const result = R.selectedPath(report(...entries));
    assert.equal(result.path, path, name);
    assert.equal(result.rttMs, rttMs, name);
  }
  const found = R.selectedPath([pair({ selected: true }), local("host"), remote("prflx")]);
  assert.equal(found.pair.id, "P");
  assert.equal(found.local.id, "L");
  assert.equal(found.remote.id, "R");
  for (const bad of [undefined, null, 5, "x", {}, new Map()]) {
    assert.deepEqual(R.selectedPath(bad),
      { path: "unknown", pair: null, local: null, remote: null, rttMs: null });
  }
});

test("Traffic adds valid byte counts and reports rates", () => {
  const traffic = new R.Traffic();
  for (const bad of [-1, 1.5, NaN, undefined, "10", Infinity]) {
    traffic.sent(bad);
    traffic.received(bad);
  }
  traffic.sent(100);
  traffic.received(300);
  assert.deepEqual(traffic.snapshot(1000), { up: 100, down: 300, upRate: 0, downRate: 0 });
  traffic.sent(50);
  traffic.received(1000);
  assert.deepEqual(traffic.snapshot(1500), { up: 150, down: 1300, upRate: 100, downRate: 2000 });
  assert.deepEqual(traffic.snapshot(1500), { up: 150, down: 1300, upRate: 0, downRate: 0 });
  traffic.reset();
  assert.deepEqual(traffic.snapshot(2000), { up: 0, down: 0, upRate: 0, downRate: 0 });
});

test("StatsTraffic accumulates counter increases across peers and restarts", () => {
  const stats = new R.StatsTraffic();
  const first = {};
  const second = {};
  assert.deepEqual(stats.update(first, "dc", 100, 1000), { upBytes: 100, downBytes: 1000, totalBytes: 1100 });
  assert.deepEqual(stats.update(first, "dc", 150, 1000), { upBytes: 150, downBytes: 1000, totalBytes: 1150 });
  // A counter that fell from 1000 to 200 restarted: all 200 are new.
  assert.deepEqual(stats.update(first, "dc", 150, 200), { upBytes: 150, downBytes: 1200, totalBytes: 1350 });
  assert.deepEqual(stats.update(second, "dc", 10, 20), { upBytes: 160, downBytes: 1220, totalBytes: 1380 });
  assert.equal(stats.peerNumber(first), 1);
  assert.equal(stats.peerNumber(second), 2);
  assert.equal(stats.last.has("2:dc"), true);
  for (const [up, down] of [[-1, 0], [0, NaN], [1.5, 2], [undefined, 1], ["1", 1], [1, 2 ** 53]]) {
    assert.equal(stats.update(first, "dc", up, down), null, `${up} ${down}`);
  }
  assert.equal(stats.up, 160);
});

test("StatsTraffic keeps at most 64 counter keys", () => {
  const stats = new R.StatsTraffic();
  const peer = {};
  for (let i = 0; i < 70; i++) stats.update(peer, "k" + i, 1, 1);
  assert.equal(stats.last.size, 64);
  assert.equal(stats.last.has("1:k5"), false);
  assert.equal(stats.last.has("1:k6"), true);
  assert.equal(stats.up, 70);
});

function flow() {
  const control = new R.ControlFlow();
  assert.equal(control.open(7), true);
  return control;
}

test("ControlFlow starts empty", () => {
  assert.deepEqual(new R.ControlFlow().snapshot(0), {
    controlForwarded: 0, controlAcked: 0, controlRejected: 0, controlInputRejected: 0,
    controlPointerForwarded: 0, controlInputBytes: 0, controlPending: 0,
    controlOldestPendingMs: 0, controlLastAckMs: null, controlLastReadyAgeMs: null,
    controlLastServerEnabled: null, controlServerInputGranted: null, controlLastReason: "none",
    controlTrackEvicted: 0, controlLegacyReplies: 0,
  });
});

test("ControlFlow validates stream ids", () => {
  const control = new R.ControlFlow();
  for (const bad of [-1, 4294967296, 1.5, NaN, undefined, "1"]) assert.equal(control.open(bad), false);
  assert.equal(control.open(0), true);
  assert.equal(control.open(4294967295), true);
  for (let i = 1; i <= 40; i++) control.open(i);
  assert.equal(control.streams.size, 32);
  assert.equal(control.streams.has(0), false);
});

test("ControlFlow counts forwarded input on open streams only", () => {
  const control = flow();
  const cases = [
    ["pointer", 10], ["button", 20], ["key", 30], ["scroll", 40], ["text", 50],
    ["release", 60], ["video_ready", 70], ["stream", 1000], ["frame", 1000],
  ];
  for (const [type, size] of cases) control.sent(7, { type }, size, 500);
  control.sent(7, { type: "key" }, -5, 500);
  control.sent(7, { type: "key" }, NaN, 500);
  control.sent(8, { type: "pointer" }, 1000, 600);
  control.sent(7, undefined, 1000, 600);
  const snap = control.snapshot(800);
  assert.equal(snap.controlInputBytes, 280);
  assert.equal(snap.controlPointerForwarded, 1);
  assert.equal(snap.controlLastReadyAgeMs, 300);
  assert.equal(snap.controlForwarded, 0);
});

test("ControlFlow tracks control requests to their answers", () => {
  const control = flow();
  control.sent(7, { type: "control", enabled: true, requestId: 1, generation: 3 }, 40, 100);
  control.sent(7, { type: "control", enabled: true, requestId: 2 }, 40, 200);
  control.sent(7, { type: "control", enabled: "yes", requestId: 3 }, 40, 200);
  control.sent(7, { type: "control", enabled: false, requestId: -1 }, 40, 200);
  let snap = control.snapshot(300);
  assert.equal(snap.controlForwarded, 3);
  assert.equal(snap.controlPending, 2);
  assert.equal(snap.controlOldestPendingMs, 200);
  assert.equal(snap.controlInputBytes, 160);

  // A reply for another generation is not the answer to this request.
  control.received(7, { type: "control", enabled: true, requestId: 1, generation: 4 }, 350);
  assert.equal(control.snapshot(350).controlAcked, 0);
  control.received(7, { type: "control", enabled: false, requestId: 1, generation: 3, reason: "video-not-ready" }, 400);
  control.received(7, { type: "control", enabled: true, requestId: 2 }, 450);
  control.received(7, { type: "control", enabled: false }, 500);
  snap = control.snapshot(500);
  assert.equal(snap.controlAcked, 2);
  assert.equal(snap.controlRejected, 1);
  assert.equal(snap.controlLastAckMs, 250);
  assert.equal(snap.controlPending, 0);
  assert.equal(snap.controlOldestPendingMs, 0);
  assert.equal(snap.controlLegacyReplies, 1);
  assert.equal(snap.controlLastServerEnabled, false);
  assert.equal(snap.controlLastReason, "server-disabled");
});

test("ControlFlow names the reason of a control reply", () => {
  const cases = [
    [{ enabled: true }, "server-enabled"],
    [{ enabled: false }, "server-disabled"],
    [{ enabled: false, error: "nope" }, "server-refused"],
    [{ enabled: false, reason: "video-lease-expired" }, "video-lease-expired"],
    [{ enabled: false, errorCode: "native-control-denied", error: "x" }, "native-control-denied"],
    [{ enabled: false, reason: "video-generation-stale", errorCode: "video-not-ready" }, "video-not-ready"],
    [{ enabled: false, reason: "other" }, "server-disabled"],
  ];
  for (const [fields, reason] of cases) {
    const control = flow();
    control.received(7, { type: "control", ...fields }, 0);
    assert.equal(control.snapshot(0).controlLastReason, reason, JSON.stringify(fields));
  }
  const control = flow();
  control.received(7, { type: "control", enabled: "true" }, 0);
  assert.equal(control.snapshot(0).controlLastReason, "none");
});

test("ControlFlow follows input grants and rejections", () => {
  const control = flow();
  control.received(7, { type: "hello", status: { input: true } }, 0);
  assert.equal(control.snapshot(0).controlServerInputGranted, true);
  control.received(7, { type: "video_wait", status: { input: false } }, 0);
  assert.equal(control.snapshot(0).controlServerInputGranted, false);
  control.received(7, { type: "waiting", status: { input: "yes" } }, 0);
  control.received(7, { type: "frame", status: { input: true } }, 0);
  assert.equal(control.snapshot(0).controlServerInputGranted, false);
  control.received(7, { type: "input_error" }, 0);
  const snap = control.snapshot(0);
  assert.equal(snap.controlInputRejected, 1);
  assert.equal(snap.controlLastReason, "input-error");
});

test("ControlFlow bounds pending requests and forgets closed streams", () => {
  const control = flow();
  for (let i = 0; i < 70; i++) control.sent(7, { type: "control", enabled: true, requestId: i }, 1, i);
  let snap = control.snapshot(100);
  assert.equal(snap.controlPending, 64);
  assert.equal(snap.controlTrackEvicted, 6);
  assert.equal(snap.controlOldestPendingMs, 94);
  control.open(7);
  assert.equal(control.snapshot(100).controlPending, 0);
  control.sent(7, { type: "control", enabled: true, requestId: 1 }, 1, 0);
  control.close(7);
  snap = control.snapshot(100);
  assert.equal(snap.controlPending, 0);
  control.sent(7, { type: "control", enabled: true, requestId: 2 }, 1, 0);
  assert.equal(control.snapshot(100).controlForwarded, 71);
});

test("bytes formats sizes", () => {
  const cases = [
    [0, "0 B"], [1023, "1023 B"], [512.7, "512 B"], [1024, "1.0 KiB"], [1536, "1.5 KiB"],
    [1048575, "1024.0 KiB"], [1048576, "1.00 MiB"], [5 * 1048576 + 524288, "5.50 MiB"],
    [-1, "—"], [NaN, "—"], [Infinity, "—"], [undefined, "—"], ["1024", "—"], [null, "—"],
  ];
  for (const [value, text] of cases) assert.equal(R.bytes(value), text, String(value));
});
