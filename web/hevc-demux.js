// Checks one fragment of the host's fragmented MP4 (one WebSocket payload holding exactly one
// HEVC picture) and extracts its sample for a WebCodecs decoder. Nothing is repaired or
// skipped: any deviation from what the host writes is an error, because a decoder fed a
// guessed sample would drift silently instead of failing.
(function (root) {
  "use strict";

  var MIN_BYTES = 8;
  var MAX_BYTES = 8388608;
  var MAX_BOXES_PER_LIST = 128;
  var MAX_TIMESCALE = 1000000000;
  var TFHD_FLAGS = 0x020000;          // default-base-is-moof
  var TRUN_FLAGS = 0x000701;          // data offset, duration, size and flags of each sample
  var NON_SYNC_SAMPLE = 0x10000;
  var MAX_SAFE_HIGH_WORD = 0x1fffff;  // upper 32 bits of 2^53 - 1
  var MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

  function fail(text) {
    throw new Error(text);
  }

  function asBytes(input) {
    if (input instanceof Uint8Array) return input;
    if (input instanceof ArrayBuffer) return new Uint8Array(input);
    if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
    return null;
  }

  function Reader(bytes) {
    this.bytes = bytes;
  }
  Reader.prototype.check = function (offset, length) {
    if (offset < 0 || offset + length > this.bytes.length) fail("truncated MP4 field");
  };
  Reader.prototype.u8 = function (offset) {
    this.check(offset, 1);
    return this.bytes[offset];
  };
  Reader.prototype.u16 = function (offset) {
    this.check(offset, 2);
    return (this.bytes[offset] << 8) | this.bytes[offset + 1];
  };
  Reader.prototype.u32 = function (offset) {
    this.check(offset, 4);
    var b = this.bytes;
    return (b[offset] * 0x1000000) + ((b[offset + 1] << 16) | (b[offset + 2] << 8) | b[offset + 3]);
  };
  Reader.prototype.i32 = function (offset) {
    return this.u32(offset) | 0;
  };
  Reader.prototype.type = function (offset) {
    this.check(offset, 4);
    var b = this.bytes;
    return String.fromCharCode(b[offset], b[offset + 1], b[offset + 2], b[offset + 3]);
  };

  // Headers of the boxes between start and end. Sizes 0 (to the end) and 1 (64-bit) are below
  // 8 and so refused with the rest: the host never writes them.
  function boxList(reader, start, end) {
    var boxes = [];
    var offset = start;
    while (offset < end) {
      if (boxes.length === MAX_BOXES_PER_LIST || end - offset < 8) fail("invalid MP4 boxes");
      var size = reader.u32(offset);
      if (size < 8 || size > end - offset) fail("invalid MP4 box size");
      boxes.push({ type: reader.type(offset + 4), start: offset, end: offset + size });
      offset += size;
    }
    return boxes;
  }

  function only(boxes, type) {
    var found = null;
    for (var i = 0; i < boxes.length; i++) {
      if (boxes[i].type !== type) continue;
      if (found) fail("missing/duplicate " + type);
      found = boxes[i];
    }
    if (!found) fail("missing/duplicate " + type);
    return found;
  }

  function childrenOf(reader, box, headerBytes) {
    return boxList(reader, box.start + headerBytes, box.end);
  }

  function size(box) {
    return box.end - box.start;
  }

  // The initialisation boxes: timescale, picture size and the decoder configuration record.
  function readInit(reader, top) {
    var moov = only(top, "moov");
    var trak = only(childrenOf(reader, moov, 8), "trak");
    var mdiaChildren = childrenOf(reader, only(childrenOf(reader, trak, 8), "mdia"), 8);
    var mdhd = only(mdiaChildren, "mdhd");
    var minf = only(mdiaChildren, "minf");

    // A box too short for its version word is as truncated as one missing its timescale; the
    // byte after it would belong to the next box.
    if (size(mdhd) < 12) fail("truncated mdhd");
    var version = reader.u8(mdhd.start + 8);
    if (version !== 0 && version !== 1) fail("unsupported mdhd version");
    var timescaleAt = version === 0 ? 20 : 28;
    if (size(mdhd) < timescaleAt + 4) fail("truncated mdhd");
    var timescale = reader.u32(mdhd.start + timescaleAt);

    var stbl = only(childrenOf(reader, minf, 8), "stbl");
    var stsd = only(childrenOf(reader, stbl, 8), "stsd");
    if (size(stsd) < 16 || reader.u32(stsd.start + 12) !== 1) fail("unsupported sample entries");
    var hvc1 = only(childrenOf(reader, stsd, 16), "hvc1");
    if (size(hvc1) < 86) fail("truncated HEVC sample entry");
    var width = reader.u16(hvc1.start + 32);
    var height = reader.u16(hvc1.start + 34);
    var hvcC = only(childrenOf(reader, hvc1, 86), "hvcC");
    var record = hvcC.start + 8;
    if (hvcC.end - record < 23 || reader.u8(record) !== 1) fail("invalid hvcC");
    return {
      timescale: timescale,
      lengthSize: (reader.u8(record + 21) & 3) + 1,
      description: reader.bytes.slice(record, hvcC.end),
      width: width,
      height: height
    };
  }

  function readDecodeTime(reader, tfdt) {
    if (size(tfdt) < 16) fail("truncated tfdt");
    var version = reader.u8(tfdt.start + 8);
    if (version === 1) {
      if (size(tfdt) !== 20) fail("invalid tfdt");
      var high = reader.u32(tfdt.start + 12);
      if (high > MAX_SAFE_HIGH_WORD) fail("unsafe timestamp");
      return high * 0x100000000 + reader.u32(tfdt.start + 16);
    }
    if (version === 0 && size(tfdt) === 16) return reader.u32(tfdt.start + 12);
    fail("unsupported tfdt");
  }

  // Exact value x 1e6 / timescale, rounded half up: a double product would lose the last
  // microsecond of long timelines at fine timescales.
  function microseconds(value, timescale) {
    var scaled = BigInt(value) * 2000000n;
    var divisor = 2n * BigInt(timescale);
    var result = (scaled + BigInt(timescale)) / divisor;
    if (result > MAX_SAFE) fail("unsafe microsecond timestamp");
    return Number(result);
  }

  // Walks the length-prefixed NAL units; whether they hold a picture and a random-access one.
  function scanNalUnits(bytes, start, end) {
    var picture = false;
    var randomAccess = false;
    var offset = start;
    while (offset < end) {
      if (end - offset < 4) fail("truncated NAL size");
      var length = (bytes[offset] * 0x1000000) +
        ((bytes[offset + 1] << 16) | (bytes[offset + 2] << 8) | bytes[offset + 3]);
      offset += 4;
      if (length < 2 || length > end - offset) fail("invalid HEVC NAL");
      var type = (bytes[offset] >> 1) & 0x3f;
      if (type < 32) picture = true;
      if (type >= 16 && type <= 21) randomAccess = true;
      offset += length;
    }
    // Parameter sets or SEI alone give the decoder nothing to output.
    if (!picture) fail("invalid HEVC NAL");
    return randomAccess;
  }

  function parse(input, options) {
    var opts = options || {};
    var reset = opts.reset === true;
    var bytes = asBytes(input);
    if (!bytes || bytes.length < MIN_BYTES || bytes.length > MAX_BYTES) fail("invalid fMP4 size");
    var reader = new Reader(bytes);
    var top = boxList(reader, 0, bytes.length);

    var init = reset ? readInit(reader, top) : null;
    var timescale = init ? init.timescale : opts.timescale;
    var lengthSize = init ? init.lengthSize : (opts.lengthSize === undefined ? 4 : opts.lengthSize);
    if (typeof timescale !== "number" || !Number.isInteger(timescale) ||
        timescale < 1 || timescale > MAX_TIMESCALE) {
      fail("invalid/missing timescale");
    }
    if (lengthSize !== 4) fail("unsupported NAL length size");

    var moof = only(top, "moof");
    var traf = childrenOf(reader, only(childrenOf(reader, moof, 8), "traf"), 8);
    var tfhd = only(traf, "tfhd");
    var tfdt = only(traf, "tfdt");
    var trun = only(traf, "trun");
    if (size(tfhd) !== 16 || reader.u32(tfhd.start + 8) !== TFHD_FLAGS ||
        reader.u32(tfhd.start + 12) !== 1) {
      fail("unsupported tfhd");
    }
    var decodeTime = readDecodeTime(reader, tfdt);
    if (size(trun) !== 32 || reader.u32(trun.start + 8) !== TRUN_FLAGS ||
        reader.u32(trun.start + 12) !== 1) {
      fail("unsupported trun");
    }
    var dataOffset = reader.i32(trun.start + 16);
    var duration = reader.u32(trun.start + 20);
    var sampleSize = reader.u32(trun.start + 24);
    var sampleFlags = reader.u32(trun.start + 28);

    var mdat = only(top, "mdat");
    var dataStart = mdat.start + 8;
    if (dataOffset <= 0 || moof.start + dataOffset !== dataStart || duration === 0 ||
        sampleSize === 0 || sampleSize !== mdat.end - dataStart) {
      fail("invalid sample bounds");
    }

    var randomAccess = scanNalUnits(bytes, dataStart, mdat.end);
    var key = (sampleFlags & NON_SYNC_SAMPLE) === 0;
    if (key !== randomAccess) fail("HEVC sync flag mismatch");

    return {
      description: init ? init.description : null,
      width: init ? init.width : null,
      height: init ? init.height : null,
      timescale: timescale,
      lengthSize: lengthSize,
      timestamp: microseconds(decodeTime, timescale),
      duration: microseconds(duration, timescale),
      type: key ? "key" : "delta",
      data: bytes.slice(dataStart, mdat.end)
    };
  }

  var OrvoHevcDemux = { parse: parse };

  if (typeof module !== "undefined" && module.exports) module.exports = OrvoHevcDemux;
  else root.OrvoHevcDemux = OrvoHevcDemux;
})(typeof globalThis !== "undefined" ? globalThis : this);
