// The demuxer against payloads that the host's own engine and fragment writer made (written by
// the hevc_golden_payloads tool into ORVO_HEVC_GOLDEN_DIR): every payload parses, times and
// types agree with the packet headers, the samples turned back into an Annex B stream decode
// frame for frame with ffmpeg, and ffmpeg's own MP4 reader sees the same samples in the same
// payloads.
import test from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";

const require = createRequire(import.meta.url);
const Demux = require("../../../web/hevc-demux.js");

const root = process.env.ORVO_HEVC_GOLDEN_DIR;
const tool = (name) => {
  const value = process.env[name];
  return value && !value.endsWith("-NOTFOUND") ? value : null;
};
const ffmpeg = tool("ORVO_FFMPEG");
const ffprobe = tool("ORVO_FFPROBE");
// A missing decoder skips its checks on a developer's machine; where CI is set it fails them.
const toolMissing = (t, what) => {
  if (process.env.CI) assert.fail(`${what} (CI is set: a missing test tool fails the run)`);
  return t.skip(what);
};

const streams = root ? JSON.parse(readFileSync(path.join(root, "index.json"), "utf8")).streams : [];
const scratch = mkdtempSync(path.join(tmpdir(), "hevc-golden-"));
test.after(() => rmSync(scratch, { recursive: true, force: true }));

test("the golden payloads are there", () => {
  assert.ok(root, "ORVO_HEVC_GOLDEN_DIR names the folder the tool wrote");
  assert.deepEqual(streams, ["fps-1", "fps-2", "fps-30"]);
});

// Parses a stream's payloads the way the viewer does: a reset payload starts a generation and
// gives its timescale and length size, which every later payload of the generation needs.
function demuxStream(name) {
  const folder = path.join(root, name);
  const index = JSON.parse(readFileSync(path.join(folder, "index.json"), "utf8"));
  let generation = null;
  const packets = index.packets.map((header) => {
    const payload = new Uint8Array(readFileSync(path.join(folder, header.file)));
    assert.equal(payload.length, header.bytes, header.file);
    const options = header.reset
      ? { reset: true }
      : { timescale: generation.timescale, lengthSize: generation.lengthSize };
    const sample = Demux.parse(payload, options);
    if (header.reset) {
      generation = { number: header.generation, timescale: sample.timescale,
        lengthSize: sample.lengthSize, description: sample.description };
    }
    return { header, payload, sample, generation };
  });
  return { index, packets };
}

// The parameter-set arrays of a decoder configuration record, in the record's order.
function parameterSets(record) {
  const units = [];
  let offset = 23;
  for (let array = 0; array < record[22]; array++) {
    const count = (record[offset + 1] << 8) | record[offset + 2];
    offset += 3;
    for (let i = 0; i < count; i++) {
      const length = (record[offset] << 8) | record[offset + 1];
      units.push(record.subarray(offset + 2, offset + 2 + length));
      offset += 2 + length;
    }
  }
  assert.equal(offset, record.length, "the record ends after its arrays");
  return units;
}

function nalUnits(sample) {
  const units = [];
  for (let offset = 0; offset < sample.length;) {
    const length = new DataView(sample.buffer, sample.byteOffset + offset, 4).getUint32(0);
    units.push(sample.subarray(offset + 4, offset + 4 + length));
    offset += 4 + length;
  }
  return units;
}

// One MP4 file holds one initialisation segment, so the MP4 checks look at one generation.
function firstGeneration(packets) {
  const end = packets.findIndex(({ header }, i) => i > 0 && header.reset);
  return end < 0 ? packets : packets.slice(0, end);
}

const START_CODE = [0, 0, 0, 1];

function annexB(packets) {
  const parts = [];
  for (const { header, sample, generation } of packets) {
    if (header.reset) {
      for (const unit of parameterSets(generation.description)) parts.push(START_CODE, unit);
    }
    for (const unit of nalUnits(sample.data)) parts.push(START_CODE, unit);
  }
  const bytes = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let offset = 0;
  for (const part of parts) {
    bytes.set(part, offset);
    offset += part.length;
  }
  return bytes;
}

function run(program, args) {
  const result = spawnSync(program, args, { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
  assert.equal(result.error, undefined, `${program} could not run`);
  assert.equal(result.status, 0, `${program} ${args.join(" ")}\n${result.stderr}`);
  assert.equal(result.stderr, "", `${program} reported problems`);
  return result.stdout;
}

// One MD5 per decoded picture, in decoding order.
function pictureHashes(args) {
  const out = run(ffmpeg, ["-v", "error", "-err_detect", "explode", ...args,
    "-fps_mode", "passthrough", "-f", "framemd5", "-"]);
  return out.split("\n").filter((line) => line && !line.startsWith("#"))
    .map((line) => line.split(",").pop().trim());
}

for (const name of streams) {
  test(`${name}: every payload parses with its generation's parameters`, () => {
    const { index, packets } = demuxStream(name);
    assert.ok(packets.length >= 24, "a few dozen packets");
    assert.equal(packets[0].header.reset, true, "a stream starts with a reset payload");
    const frame = 1e6 / index.fps;
    let previous = null;
    let first = 0;
    for (const [i, { header, sample, generation }] of packets.entries()) {
      const label = `${name}/${header.file}`;
      assert.equal(header.fps, index.fps, label);
      assert.equal(header.codec.startsWith("hvc1."), true, label);
      if (header.reset) {
        assert.equal(sample.width, header.width, label);
        assert.equal(sample.height, header.height, label);
        assert.equal(sample.width, index.width, label);
        assert.equal(sample.height, index.height, label);
        assert.equal(sample.timescale, index.fps * 1000, label);
        assert.equal(sample.timestamp, 0, `${label}: a generation's timeline starts at 0`);
        previous = null;
        first = i;
      } else {
        assert.equal(sample.description, null, label);
        assert.equal(header.generation, generation.number, label);
      }
      assert.equal(sample.lengthSize, 4, label);
      assert.equal(sample.type, header.keyframe ? "key" : "delta", label);
      assert.equal(sample.duration, Math.round(frame), `${label}: one frame at ${index.fps} fps`);
      assert.equal(sample.timestamp, Math.round((i - first) * frame), label);
      if (previous !== null) assert.ok(sample.timestamp > previous, `${label} moves forward`);
      previous = sample.timestamp;
    }
    assert.ok(packets.some(({ sample }) => sample.type === "key"));
    if (index.fps > 1) assert.ok(packets.some(({ sample }) => sample.type === "delta"));
  });

  test(`${name}: the samples decode frame for frame as an Annex B stream`, (t) => {
    if (!ffmpeg) return toolMissing(t, "ffmpeg is not installed");
    const { packets } = demuxStream(name);
    const file = path.join(scratch, `${name}.hevc`);
    writeFileSync(file, annexB(packets));
    const hashes = pictureHashes(["-f", "hevc", "-i", file]);
    assert.equal(hashes.length, packets.length, "one picture per sample");

    // ffmpeg's own MP4 reader, fed the payloads one after another, shows the same pictures.
    const generation = firstGeneration(packets);
    const mp4 = path.join(scratch, `${name}.mp4`);
    writeFileSync(mp4, Buffer.concat(generation.map(({ payload }) => payload)));
    assert.deepEqual(pictureHashes(["-i", mp4]), hashes.slice(0, generation.length));
  });

  test(`${name}: ffprobe's MP4 reader finds the same samples`, (t) => {
    if (!ffprobe) return toolMissing(t, "ffprobe is not installed");
    const packets = firstGeneration(demuxStream(name).packets);
    const mp4 = path.join(scratch, `${name}-probe.mp4`);
    writeFileSync(mp4, Buffer.concat(packets.map(({ payload }) => payload)));
    const probed = JSON.parse(run(ffprobe, ["-v", "error", "-show_streams", "-show_packets",
      "-of", "json", mp4]));
    const [stream] = probed.streams;
    assert.equal(stream.codec_name, "hevc");
    assert.equal(stream.width, packets[0].sample.width);
    assert.equal(stream.height, packets[0].sample.height);
    assert.equal(stream.time_base, `1/${packets[0].sample.timescale}`);
    assert.equal(probed.packets.length, packets.length);
    for (const [i, found] of probed.packets.entries()) {
      const { sample, header } = packets[i];
      const timescale = sample.timescale;
      assert.equal(Number(found.size), sample.data.length, header.file);
      assert.equal(Math.round(Number(found.dts) * 1e6 / timescale), sample.timestamp, header.file);
      assert.equal(Math.round(Number(found.duration) * 1e6 / timescale), sample.duration,
        header.file);
      assert.equal(found.flags.startsWith("K"), sample.type === "key", header.file);
    }
  });
}
