// The page's rules for messages of the gateway page that embeds it: which messages are taken,
// which transport statistics are believed, and how the status bar writes byte counts.
const test = require("node:test");
const assert = require("node:assert/strict");
const rules = require(process.env.ORVO_APP_JS || require.resolve("../../web/app.js"));
const RtcMetrics = require("../../web/rtc-metrics.js");

const goodStats = { path: "p2p", upBytes: 10, downBytes: 20, totalBytes: 30, connected: true, rttMs: 12.5 };

test("transport statistics are taken only with whole, non-negative byte counts and a known path", () => {
  const cases = [
    ["good", goodStats, true],
    ["negative upBytes", { ...goodStats, upBytes: -1 }, false],
    ["fractional downBytes", { ...goodStats, downBytes: 1.5 }, false],
    ["missing totalBytes", { ...goodStats, totalBytes: undefined }, false],
    ["byte count as text", { ...goodStats, upBytes: "10" }, false],
    ["unsafe integer", { ...goodStats, totalBytes: 2 ** 53 }, false],
    ["unknown path", { ...goodStats, path: "tcp" }, false],
    ["relay", { ...goodStats, path: "relay" }, true],
    ["no path counts as unknown", { ...goodStats, path: undefined }, true],
    ["not an object", "p2p", false],
    ["null", null, false],
  ];
  for (const [name, stats, taken] of cases) {
    assert.equal(rules.parseTransportStats(stats) !== null, taken, name);
  }
  assert.equal(rules.parseTransportStats({ ...goodStats, path: undefined }).path, "unknown");
});

test("taken statistics keep only what the bar and the journal read", () => {
  const parsed = rules.parseTransportStats({ ...goodStats, accounting: "ice-pair-stats", rttMs: "fast", extra: 1 });
  assert.equal(parsed.accounting, "ice-pair-stats");
  assert.equal(parsed.rttMs, null);
  assert.equal(parsed.connected, true);
  assert.equal("extra" in parsed, false);
  assert.equal(rules.parseTransportStats({ ...goodStats, accounting: "other" }).accounting, "data-channel-stats");
  assert.equal(rules.parseTransportStats({ ...goodStats, connected: "yes" }).connected, false);
});

test("only the window's own parent of the page's origin is listened to", () => {
  const parent = {};
  const self = {};
  const origin = "http://127.0.0.1:8787";
  const cases = [
    ["parent, same origin", { source: parent, origin }, parent, true],
    ["another origin", { source: parent, origin: "http://evil.example" }, parent, false],
    ["another window", { source: {}, origin }, parent, false],
    ["a top-level page has no parent", { source: self, origin }, self, false],
    ["no event", null, parent, false],
  ];
  for (const [name, event, parentWindow, accepted] of cases) {
    assert.equal(rules.acceptsParentMessage(event, parentWindow, self, origin), accepted, name);
  }
});

// The status bar writes its byte counts with the metrics library's formatter.
test("byte counts of the status bar", () => {
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1536, "1.5 KiB"],
    [1048575, "1024.0 KiB"],
    [1048576, "1.00 MiB"],
    [5 * 1048576 + 1, "5.00 MiB"],
    [NaN, "—"],
    [Infinity, "—"],
    [undefined, "—"],
  ];
  for (const [value, text] of cases) assert.equal(RtcMetrics.bytes(value), text, String(value));
});
