"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const Demux = require("../../web/hevc-demux.js");

// A box tree written the way the host writes its fragments: { type, head, kids } nodes, where
// head is the payload before the child boxes. Writing records each node's offset, so a case can
// corrupt the bytes of one box afterwards.
const KEY = 0x02000000;
const DELTA = 0x01010000;

const u8 = (...values) => values;
const u16 = (v) => [(v >>> 8) & 255, v & 255];
const u32 = (v) => [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
const u64 = (v) => [...u32(Math.floor(v / 2 ** 32)), ...u32(v % 2 ** 32)];
const ascii = (text) => [...text].map((c) => c.charCodeAt(0));
const zeros = (n) => new Array(n).fill(0);
const word = (version, flags) => u32(version * 0x1000000 + flags);

const box = (type, head = [], kids = []) => ({ type, head: [...head], kids });
const raw = (bytes) => ({ raw: [...bytes] });

function write(root) {
  const out = [];
  const emit = (node) => {
    node.offset = out.length;
    if (node.raw) return out.push(...node.raw);
    const at = out.length;
    out.push(0, 0, 0, 0, ...ascii(node.type), ...node.head);
    node.kids.forEach(emit);
    out.splice(at, 4, ...u32(node.size ?? out.length - at));
  };
  root.kids.forEach(emit);
  return Uint8Array.from(out);
}

function lookup(root, path) {
  let node = root;
  for (const type of path.split("/")) {
    node = node && node.kids ? node.kids.find((kid) => kid.type === type) : undefined;
  }
  return node;
}
function find(root, path) {
  const node = lookup(root, path);
  if (!node) throw new Error(`no ${path}`);
  return node;
}
function parentOf(root, path) {
  const parts = path.split("/");
  return parts.length === 1 ? root : find(root, parts.slice(0, -1).join("/"));
}
const remove = (path) => (root) => {
  const parent = parentOf(root, path);
  parent.kids.splice(parent.kids.indexOf(find(root, path)), 1);
};
const duplicate = (path) => (root) => {
  const parent = parentOf(root, path);
  const node = find(root, path);
  parent.kids.splice(parent.kids.indexOf(node) + 1, 0, structuredClone(node));
};
const setHead = (path, head) => (root) => { find(root, path).head = head; };
const patch = (bytes, offset, values) => bytes.set(values, offset);

const nal = (type, length = 6) => [type << 1, 1, ...zeros(length - 2).map((_, i) => i + 1)];
const sampleOf = (units) => units.flatMap((unit) => [...u32(unit.length), ...unit]);

// A decoder configuration record with a 4-byte NAL length and VPS, SPS and PPS arrays.
function hvcc({ version = 1, lengthByte = 0x1b } = {}) {
  const sets = [[0x40, 1, 12, 1], [0x42, 1, 1, 1, 0x60], [0x44, 1, 0xc1]];
  return [
    version, 0x01, 0x60, 0, 0, 0, 0xb0, 0, 0, 0, 0, 0, 0x5d,
    0xf0, 0x00, 0xfc, 0xfd, 0xf8, 0xf8, 0x00, 0x00, lengthByte, 0x03,
    ...sets.flatMap((set, i) => [0xa0 + i, ...u16(1), ...u16(set.length), ...set]),
  ];
}

function fragmentTree(p) {
  const kids = [];
  if (p.reset) {
    const mdhd = p.mdhdVersion === 1
      ? [...word(1, 0), ...u64(0), ...u64(0), ...u32(p.timescale), ...u64(0), ...u16(0x55c4), 0, 0]
      : [...word(p.mdhdVersion, 0), ...u32(0), ...u32(0), ...u32(p.timescale), ...u32(0),
        ...u16(0x55c4), 0, 0];
    const hvc1 = [...zeros(6), ...u16(1), ...zeros(16), ...u16(p.width), ...u16(p.height),
      ...u32(0x480000), ...u32(0x480000), ...u32(0), ...u16(1), ...zeros(32), ...u16(0x18),
      ...u16(0xffff)];
    const empty = [...word(0, 0), ...u32(0)];
    kids.push(
      box("ftyp", [...ascii("iso6"), ...u32(1), ...ascii("iso6mp41hvc1")]),
      box("moov", [], [
        box("mvhd", zeros(100)),
        box("trak", [], [
          box("tkhd", zeros(84)),
          box("mdia", [], [
            box("mdhd", mdhd),
            box("hdlr", [...word(0, 0), ...u32(0), ...ascii("vide"), ...zeros(12),
              ...ascii("Quillet Video"), 0]),
            box("minf", [], [
              box("vmhd", [...word(0, 1), ...zeros(8)]),
              box("dinf", [], [box("dref", [...word(0, 0), ...u32(1)], [box("url ", word(0, 1))])]),
              box("stbl", [], [
                box("stsd", [...word(0, 0), ...u32(1)], [box("hvc1", hvc1, [box("hvcC", p.hvcc)])]),
                box("stts", empty), box("stsc", empty), box("stsz", [...empty, ...u32(0)]),
                box("stco", empty),
              ]),
            ]),
          ]),
        ]),
        box("mvex", [], [box("trex", [...word(0, 0), ...u32(1), ...u32(1), ...zeros(12)])]),
      ]));
  }
  const tfdt = p.tfdtVersion === 1
    ? [...word(1, 0), ...u64(p.decodeTime)]
    : [...word(p.tfdtVersion, 0), ...u32(p.decodeTime)];
  kids.push(
    box("moof", [], [
      box("mfhd", [...word(0, 0), ...u32(p.reset ? 1 : 2)]),
      box("traf", [], [
        box("tfhd", [...word(0, 0x020000), ...u32(1)]),
        box("tfdt", tfdt),
        box("trun", [...word(0, p.trunFlags), ...u32(1), ...u32(0), ...u32(p.duration),
          ...u32(p.sampleSize ?? p.sample.length), ...u32(p.flags)]),
      ]),
    ]),
    box("mdat", p.sample));
  return { kids };
}

const RESET = {
  reset: true, mdhdVersion: 0, timescale: 90000, width: 640, height: 360, hvcc: hvcc(),
  decodeTime: 0, tfdtVersion: 1, duration: 3000, flags: KEY, trunFlags: 0x000701,
  sample: sampleOf([nal(35, 3), nal(39, 5), nal(19, 40)]),
};
const DELTA_FRAGMENT = {
  ...RESET, reset: false, decodeTime: 3000, flags: DELTA, sample: sampleOf([nal(1, 30)]),
};

// The fragment's bytes after the tree and byte edits of a case. The data offset is the one the
// host writes (first sample byte relative to the moof) unless the case fixes its own.
function fragment(params = {}, edit = {}) {
  const p = { ...(params.reset === false ? DELTA_FRAGMENT : RESET), ...params };
  const root = fragmentTree(p);
  if (edit.tree) edit.tree(root);
  const bytes = write(root);
  const moof = root.kids.find((kid) => kid.type === "moof");
  const mdat = root.kids.find((kid) => kid.type === "mdat");
  const trun = moof && lookup(moof, "traf/trun");
  if (mdat && trun && trun.head.length >= 12) {
    patch(bytes, trun.offset + 16, u32(p.dataOffset ?? mdat.offset + 8 - moof.offset));
  }
  if (edit.bytes) edit.bytes(bytes, root);
  return bytes;
}

const resetOptions = { reset: true };
const deltaOptions = { timescale: 90000, lengthSize: 4 };

test("a reset fragment yields its configuration and its key sample as copies", () => {
  const bytes = fragment();
  const sample = Demux.parse(bytes, { reset: true, timescale: 1, lengthSize: 2 });
  assert.deepEqual(Object.keys(sample).sort(), ["data", "description", "duration", "height",
    "lengthSize", "timescale", "timestamp", "type", "width"]);
  assert.equal(sample.width, 640);
  assert.equal(sample.height, 360);
  assert.equal(sample.timescale, 90000, "the reset's own mdhd, not the caller's");
  assert.equal(sample.lengthSize, 4);
  assert.equal(sample.timestamp, 0);
  assert.equal(sample.duration, 33333);
  assert.equal(sample.type, "key");
  assert.deepEqual([...sample.description], hvcc());
  assert.deepEqual([...sample.data], RESET.sample);

  bytes.fill(0xee);
  assert.deepEqual([...sample.data], RESET.sample, "the sample survives reuse of the payload");
  assert.deepEqual([...sample.description], hvcc());
});

test("a delta fragment takes its generation's timescale and has no configuration", () => {
  const bytes = fragment({ reset: false, decodeTime: 1000, duration: 1000 });
  const sample = Demux.parse(bytes, { timescale: 30000 });
  assert.deepEqual(sample, {
    description: null, width: null, height: null, timescale: 30000, lengthSize: 4,
    timestamp: 33333, duration: 33333, type: "delta", data: Uint8Array.from(DELTA_FRAGMENT.sample),
  });
  // Options for a reset apply only with a reset fragment.
  assert.throws(() => Demux.parse(bytes, { reset: true }), { message: "missing/duplicate moov" });
});

test("the payload may be an ArrayBuffer or a view into a larger buffer", () => {
  const bytes = fragment();
  const larger = new Uint8Array(bytes.length + 24).fill(0x55);
  larger.set(bytes, 11);
  const view = larger.subarray(11, 11 + bytes.length);
  const dataView = new DataView(larger.buffer, 11, bytes.length);
  for (const input of [bytes.buffer, view, dataView]) {
    const sample = Demux.parse(input, resetOptions);
    assert.deepEqual([...sample.data], RESET.sample);
    assert.equal(sample.width, 640);
  }
});

test("decode times and durations become rounded microseconds", () => {
  const cases = [
    [90000, 90000, 1000000], [1000, 30000, 33333], [2000, 30000, 66667], [3, 2, 1500000],
    [1, 2000000, 1], [1, 1000000000, 0], [2 ** 53 - 1, 1000000000, 9007199254741],
    [2 ** 40 + 1, 1000000, 2 ** 40 + 1],
  ];
  for (const [value, timescale, expected] of cases) {
    const bytes = fragment({ reset: false, decodeTime: value, duration: value % 2 ** 32 || 1 });
    const sample = Demux.parse(bytes, { timescale });
    assert.equal(sample.timestamp, expected, `${value} at ${timescale}`);
  }
  const sample = Demux.parse(fragment({ reset: false, duration: 90000 }), deltaOptions);
  assert.equal(sample.duration, 1000000);
});

test("the other accepted variants: mdhd version 1, tfdt version 0, other key pictures", () => {
  const v1 = Demux.parse(fragment({ mdhdVersion: 1, timescale: 1000000000 }), resetOptions);
  assert.equal(v1.timescale, 1000000000);
  const v0 = Demux.parse(fragment({ reset: false, tfdtVersion: 0, decodeTime: 180000 }),
    deltaOptions);
  assert.equal(v0.timestamp, 2000000);
  for (const type of [16, 18, 20, 21]) {
    const sample = Demux.parse(fragment({ sample: sampleOf([nal(type)]) }), resetOptions);
    assert.equal(sample.type, "key", `NAL type ${type}`);
  }
  const mixed = sampleOf([nal(39), nal(1), nal(0), nal(9)]);
  assert.equal(Demux.parse(fragment({ reset: false, sample: mixed }), deltaOptions).type, "delta");
  const ignored = fragment({}, { tree: (root) => root.kids.push(box("free", [1, 2, 3])) });
  assert.equal(Demux.parse(ignored, resetOptions).type, "key");
});

test("box lists: at most 128 boxes, no room lost at the end", () => {
  const frees = (n) => Array.from({ length: n }, () => box("free"));
  const fits = fragment({ reset: false }, { tree: (root) => root.kids.push(...frees(126)) });
  assert.equal(Demux.parse(fits, deltaOptions).type, "delta");
  const over = fragment({ reset: false }, { tree: (root) => root.kids.push(...frees(127)) });
  assert.throws(() => Demux.parse(over, deltaOptions), { message: "invalid MP4 boxes" });
  const nested = fragment({ reset: false }, {
    tree: (root) => find(root, "moof/traf").kids.push(...frees(126)),
  });
  assert.throws(() => Demux.parse(nested, deltaOptions), { message: "invalid MP4 boxes" });
});

const MDHD = "moov/trak/mdia/mdhd";
const HVC1 = "moov/trak/mdia/minf/stbl/stsd/hvc1";
const headOf = (p, path) => find(fragmentTree({ ...RESET, ...p }), path).head;
const sizeAt = (path, size) => (bytes, root) => patch(bytes, find(root, path).offset, u32(size));

// Each malformed input with the one error text it must give.
const malformed = [
  ["7 bytes", { input: new Uint8Array(7) }, deltaOptions, "invalid fMP4 size"],
  ["above 8 MiB", { input: new Uint8Array(8388609) }, deltaOptions, "invalid fMP4 size"],
  ["not bytes", { input: "not bytes" }, deltaOptions, "invalid fMP4 size"],
  ["no payload", { input: undefined }, deltaOptions, "invalid fMP4 size"],
  ["8 bytes pass the size check", { input: Uint8Array.from([...u32(8), ...ascii("free")]) },
    deltaOptions, "missing/duplicate moof"],
  ["1 to 7 bytes after the last box", { tree: (root) => root.kids.push(raw([0, 0, 0, 4, 1])) },
    resetOptions, "invalid MP4 boxes"],
  ["129 boxes at the top", { tree: (root) => root.kids.push(...Array.from({ length: 125 },
    () => box("skip"))) }, resetOptions, "invalid MP4 boxes"],
  ["box size 4", { bytes: sizeAt(MDHD, 4) }, resetOptions, "invalid MP4 box size"],
  ["box size 7", { bytes: sizeAt("moof", 7) }, resetOptions, "invalid MP4 box size"],
  ["box size 0 (to the end)", { bytes: sizeAt("mdat", 0) }, resetOptions, "invalid MP4 box size"],
  ["64-bit box size", { tree: (root) => {
    const mdat = find(root, "mdat");
    root.kids[root.kids.indexOf(mdat)] = raw([...u32(1), ...ascii("mdat"),
      ...u64(16 + mdat.head.length), ...mdat.head]);
  } }, resetOptions, "invalid MP4 box size"],
  ["box beyond the payload", { bytes: (bytes, root) =>
    patch(bytes, find(root, "mdat").offset, u32(bytes.length - find(root, "mdat").offset + 1)) },
  resetOptions, "invalid MP4 box size"],
  ["child box beyond its parent", { bytes: (bytes, root) =>
    patch(bytes, find(root, "moof/traf/tfhd").offset, u32(17 + 20 + 32)) },
  resetOptions, "invalid MP4 box size"],
  ...[
    "moov", "moov/trak", "moov/trak/mdia", MDHD, "moov/trak/mdia/minf",
    "moov/trak/mdia/minf/stbl", "moov/trak/mdia/minf/stbl/stsd", HVC1, `${HVC1}/hvcC`,
    "moof", "moof/traf", "moof/traf/tfhd", "moof/traf/tfdt", "moof/traf/trun", "mdat",
  ].flatMap((path) => {
    const message = `missing/duplicate ${path.split("/").pop()}`;
    return [
      [`missing ${path}`, { tree: remove(path) }, resetOptions, message],
      [`duplicate ${path}`, { tree: duplicate(path) }, resetOptions, message],
    ];
  }),
  ["two mdat in a delta fragment", { params: { reset: false }, tree: duplicate("mdat") },
    deltaOptions, "missing/duplicate mdat"],
  ["missing moof in a delta fragment", { params: { reset: false }, tree: remove("moof") },
    deltaOptions, "missing/duplicate moof"],
  ["mdhd version 2", { tree: setHead(MDHD, [2, ...headOf({}, MDHD).slice(1)]) }, resetOptions,
    "unsupported mdhd version"],
  ["mdhd of 8 bytes", { tree: setHead(MDHD, []) }, resetOptions, "truncated mdhd"],
  ["mdhd of 8 bytes at the very end", { tree: (root) => {
    root.kids.push(root.kids.splice(1, 1)[0]);
    const moov = find(root, "moov");
    moov.kids.push(moov.kids.splice(1, 1)[0]);
    const mdia = find(root, "moov/trak/mdia");
    mdia.kids = [...mdia.kids.filter((kid) => kid.type !== "mdhd"), box("mdhd")];
  } }, resetOptions, "truncated mdhd"],
  ["mdhd version 0 without timescale", { tree: setHead(MDHD, headOf({}, MDHD).slice(0, 15)) },
    resetOptions, "truncated mdhd"],
  ["mdhd version 1 without timescale", { params: { mdhdVersion: 1 },
    tree: setHead(MDHD, headOf({ mdhdVersion: 1 }, MDHD).slice(0, 23)) },
  resetOptions, "truncated mdhd"],
  ["stsd under 16 bytes", { tree: (root) => {
    const stsd = find(root, "moov/trak/mdia/minf/stbl/stsd");
    stsd.head = word(0, 0);
    stsd.kids = [];
  } }, resetOptions, "unsupported sample entries"],
  ["two sample entries", { tree: setHead("moov/trak/mdia/minf/stbl/stsd", [...word(0, 0), ...u32(2)]) },
    resetOptions, "unsupported sample entries"],
  ["hvc1 of 85 bytes", { tree: (root) => {
    const hvc1 = find(root, HVC1);
    hvc1.head = hvc1.head.slice(0, 77);
    hvc1.kids = [];
  } }, resetOptions, "truncated HEVC sample entry"],
  ["hvcC of 22 bytes", { params: { hvcc: hvcc().slice(0, 22) } }, resetOptions, "invalid hvcC"],
  ["hvcC version 0", { params: { hvcc: hvcc({ version: 0 }) } }, resetOptions, "invalid hvcC"],
  ["hvcC version 2", { params: { hvcc: hvcc({ version: 2 }) } }, resetOptions, "invalid hvcC"],
  ["mdhd timescale 0", { params: { timescale: 0 } }, resetOptions, "invalid/missing timescale"],
  ...[undefined, null, 0, -1, 1.5, 1000000001, NaN, Infinity, "90000"].map((timescale) =>
    [`delta with timescale ${String(timescale)}`, { params: { reset: false } },
      { timescale, lengthSize: 4 }, "invalid/missing timescale"]),
  ["delta without options", { params: { reset: false } }, undefined,
    "invalid/missing timescale"],
  ["NAL length size 2 in hvcC", { params: { hvcc: hvcc({ lengthByte: 0x19 }) } }, resetOptions,
    "unsupported NAL length size"],
  ...[1, 2, 3, "4", null].map((lengthSize) =>
    [`delta with length size ${String(lengthSize)}`, { params: { reset: false } },
      { timescale: 90000, lengthSize }, "unsupported NAL length size"]),
  ["tfhd of 20 bytes", { tree: setHead("moof/traf/tfhd", [...word(0, 0x020000), ...u32(1),
    ...u32(0)]) }, resetOptions, "unsupported tfhd"],
  ["tfhd without default-base-is-moof", { tree: setHead("moof/traf/tfhd", [...word(0, 0),
    ...u32(1)]) }, resetOptions, "unsupported tfhd"],
  ["tfhd with a base data offset flag", { tree: setHead("moof/traf/tfhd",
    [...word(0, 0x020001), ...u32(1)]) }, resetOptions, "unsupported tfhd"],
  ["tfhd of track 2", { tree: setHead("moof/traf/tfhd", [...word(0, 0x020000), ...u32(2)]) },
    resetOptions, "unsupported tfhd"],
  ["tfdt of 12 bytes", { tree: setHead("moof/traf/tfdt", word(1, 0)) }, resetOptions,
    "truncated tfdt"],
  ["tfdt version 1 of 16 bytes", { tree: setHead("moof/traf/tfdt", [...word(1, 0), ...u32(0)]) },
    resetOptions, "invalid tfdt"],
  ["tfdt version 1 of 24 bytes", { tree: setHead("moof/traf/tfdt",
    [...word(1, 0), ...u64(0), ...u32(0)]) }, resetOptions, "invalid tfdt"],
  ["tfdt at 2^53", { params: { reset: false, decodeTime: 2 ** 53 } }, deltaOptions,
    "unsafe timestamp"],
  ["tfdt at 2^64 - 1", { params: { reset: false }, tree: setHead("moof/traf/tfdt",
    [...word(1, 0), ...zeros(8).fill(255)]) }, deltaOptions, "unsafe timestamp"],
  ["tfdt version 0 of 20 bytes", { tree: setHead("moof/traf/tfdt", [...word(0, 0), ...u64(0)]) },
    resetOptions, "unsupported tfdt"],
  ["tfdt version 2 of 16 bytes", { tree: setHead("moof/traf/tfdt", [...word(2, 0), ...u32(0)]) },
    resetOptions, "unsupported tfdt"],
  ["tfdt version 2", { tree: setHead("moof/traf/tfdt", [...word(2, 0), ...u64(0)]) },
    resetOptions, "unsupported tfdt"],
  ["trun flags 0x000301 (no sample flags)", { params: { trunFlags: 0x000301 } }, resetOptions,
    "unsupported trun"],
  ["trun flags 0x000301 of 28 bytes", { tree: (root) => {
    const trun = find(root, "moof/traf/trun");
    trun.head = [...word(0, 0x000301), ...trun.head.slice(4, 20)];
  } }, resetOptions, "unsupported trun"],
  ["trun version 1", { tree: (root) => { find(root, "moof/traf/trun").head[0] = 1; } },
    resetOptions, "unsupported trun"],
  ["trun of 36 bytes", { tree: (root) => { find(root, "moof/traf/trun").head.push(0, 0, 0, 0); } },
    resetOptions, "unsupported trun"],
  ["trun of two samples", { tree: (root) => {
    find(root, "moof/traf/trun").head.splice(4, 4, ...u32(2));
  } }, resetOptions, "unsupported trun"],
  ...[0, -8, 107, 109, 2 ** 31].map((dataOffset) =>
    [`data offset ${dataOffset}`, { params: { reset: false, dataOffset } }, deltaOptions,
      "invalid sample bounds"]),
  ["duration 0", { params: { duration: 0 } }, resetOptions, "invalid sample bounds"],
  ["sample size 0", { params: { sampleSize: 0 } }, resetOptions, "invalid sample bounds"],
  ["sample size one short", { params: { sampleSize: RESET.sample.length - 1 } }, resetOptions,
    "invalid sample bounds"],
  ["sample size one over", { params: { sampleSize: RESET.sample.length + 1 } }, resetOptions,
    "invalid sample bounds"],
  ["mdat before moof", { params: { reset: false }, tree: (root) => root.kids.reverse() },
    deltaOptions, "invalid sample bounds"],
  ["3 bytes after the last NAL", { params: { sample: [...sampleOf([nal(19)]), 0, 0, 1] } },
    resetOptions, "truncated NAL size"],
  ["NAL of 1 byte", { params: { sample: [...sampleOf([nal(19)]), ...u32(1), 0x26] } },
    resetOptions, "invalid HEVC NAL"],
  ["NAL of 0 bytes", { params: { sample: [...u32(0), ...sampleOf([nal(19)])] } }, resetOptions,
    "invalid HEVC NAL"],
  ["NAL beyond the sample", { params: { sample: [...u32(7), ...nal(19)] } }, resetOptions,
    "invalid HEVC NAL"],
  ["no picture NAL", { params: { reset: false, sample: sampleOf([nal(35), nal(39), nal(40)]) } },
    deltaOptions, "invalid HEVC NAL"],
  ["IDR marked non-sync", { params: { flags: DELTA } }, resetOptions, "HEVC sync flag mismatch"],
  ["IDR with only the non-sync bit", { params: { flags: 0x10000 } }, resetOptions,
    "HEVC sync flag mismatch"],
  ["trailing picture marked sync", { params: { reset: false, flags: KEY } }, deltaOptions,
    "HEVC sync flag mismatch"],
  ["RASL picture marked sync", { params: { reset: false, flags: KEY,
    sample: sampleOf([nal(8)]) } }, deltaOptions, "HEVC sync flag mismatch"],
  ["microseconds beyond 2^53 - 1", { params: { reset: false, decodeTime: 2 ** 53 - 1 } },
    { timescale: 1 }, "unsafe microsecond timestamp"],
  ["microseconds at exactly 2^53", { params: { reset: false, decodeTime: 2 ** 52 } },
    { timescale: 500000 }, "unsafe microsecond timestamp"],
  ["microseconds just beyond 2^53 - 1", { params: { reset: false,
    decodeTime: Math.ceil((2 ** 53) / 1000) } }, { timescale: 1000 },
  "unsafe microsecond timestamp"],
];

test("malformed fragments fail with their own error text", () => {
  for (const [name, edit, options, message] of malformed) {
    const bytes = "input" in edit ? edit.input : fragment(edit.params, edit);
    assert.throws(() => Demux.parse(bytes, options), (error) => {
      assert.ok(error instanceof Error, name);
      assert.equal(error.message, message, name);
      return true;
    }, name);
  }
});

test("the malformed table starts from fragments that parse", () => {
  assert.doesNotThrow(() => Demux.parse(fragment(), resetOptions));
  assert.doesNotThrow(() => Demux.parse(fragment({ reset: false }), deltaOptions));
  assert.doesNotThrow(() => Demux.parse(fragment({ reset: false, dataOffset: 108 }), deltaOptions));
  assert.doesNotThrow(() => Demux.parse(fragment({ reset: false, decodeTime: 2 ** 53 - 1 }),
    { timescale: 1000000 }));
});
