// Banded JPEG pictures in the distribution's Chromium: every picture the host encodes in bands
// (restart markers between them) must decode, through createImageBitmap and through an <img>,
// to exactly the pixels of the same frame encoded in one piece. The pairs come from
// tests/tools/banded_jpeg_pairs, in the folder ORVO_BANDED_JPEG_DIR names; the page fetches them
// from an origin the test serves itself, so its canvas stays readable.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser } from "./support/browser.mjs";

const folder = process.env.ORVO_BANDED_JPEG_DIR;
const origin = "http://banded-jpeg.test";

let browser;
let page;

before(async () => {
  assert.ok(folder, "ORVO_BANDED_JPEG_DIR names the folder of banded_jpeg_pairs");
  browser = await launchBrowser({ viewport: { width: 800, height: 600 } });
  page = await browser.context.newPage();
  await page.route(`${origin}/**`, (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.slice(1));
    if (name === "") return route.fulfill({ contentType: "text/html", body: "<!doctype html><title>pairs</title>" });
    const file = path.join(folder, path.basename(name));
    if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ contentType: "image/jpeg", body: fs.readFileSync(file) });
  });
  await page.goto(`${origin}/`);
});

after(() => browser?.close());

// In the page: both pictures decoded both ways, their RGBA compared byte for byte there (a
// picture's pixels are megabytes), with what is needed to explain a difference.
function comparePair(name) {
  return page.evaluate(async (pair) => {
    const fetchBlob = async (file) => {
      const response = await fetch(file);
      if (!response.ok) throw new Error(`${file}: HTTP ${response.status}`);
      return response.blob();
    };
    const pixelsOf = (source, width, height) => {
      const canvas = new OffscreenCanvas(width, height);
      const context = canvas.getContext("2d", { willReadFrequently: true });
      context.drawImage(source, 0, 0);
      return context.getImageData(0, 0, width, height).data;
    };
    const viaBitmap = async (blob) => {
      const bitmap = await createImageBitmap(blob);
      const result = { width: bitmap.width, height: bitmap.height };
      result.pixels = pixelsOf(bitmap, bitmap.width, bitmap.height);
      bitmap.close();
      return result;
    };
    const viaImage = async (blob) => {
      const url = URL.createObjectURL(blob);
      try {
        const image = new Image();
        image.src = url;
        await image.decode();
        const { naturalWidth: width, naturalHeight: height } = image;
        return { width, height, pixels: pixelsOf(image, width, height) };
      } finally {
        URL.revokeObjectURL(url);
      }
    };
    const differences = (a, b) => {
      let count = 0;
      let first = -1;
      for (let i = 0; i < a.length; i += 1) {
        if (a[i] !== b[i]) {
          count += 1;
          if (first < 0) first = i;
        }
      }
      return { count, first };
    };
    const single = await fetchBlob(`${pair}.single.jpg`);
    const banded = await fetchBlob(`${pair}.banded.jpg`);
    const report = {};
    for (const [way, decode] of [["bitmap", viaBitmap], ["image", viaImage]]) {
      const a = await decode(single);
      const b = await decode(banded);
      const sameLength = a.pixels.length === b.pixels.length;
      let opaque = true;
      const colours = new Set();
      for (let i = 0; i < b.pixels.length; i += 4) {
        opaque &&= b.pixels[i + 3] === 255;
        if (colours.size < 16) colours.add((b.pixels[i] << 16) | (b.pixels[i + 1] << 8) | b.pixels[i + 2]);
      }
      report[way] = {
        single: [a.width, a.height],
        banded: [b.width, b.height],
        bytes: b.pixels.length,
        opaque,
        colours: colours.size,
        ...(sameLength ? differences(a.pixels, b.pixels) : { count: -1, first: -1 }),
      };
    }
    return report;
  }, name);
}

test("every banded picture decodes to the pixels of the picture encoded in one piece", async () => {
  const pairs = JSON.parse(fs.readFileSync(path.join(folder, "index.json"), "utf8"));
  assert.ok(pairs.length >= 20, `${pairs.length} pairs`);
  assert.ok(pairs.some((pair) => pair.bands > 8), "some picture cycles through all eight RST markers");
  for (const { name, width, height } of pairs) {
    const report = await comparePair(name);
    for (const way of ["bitmap", "image"]) {
      const seen = report[way];
      assert.deepEqual(seen.single, [width, height], `${name} (${way}): size of the single picture`);
      assert.deepEqual(seen.banded, [width, height], `${name} (${way}): size of the banded picture`);
      assert.equal(seen.bytes, width * height * 4, `${name} (${way})`);
      assert.ok(seen.opaque, `${name} (${way}): every pixel opaque`);
      assert.ok(seen.colours > 8, `${name} (${way}): the frame's content, not a flat picture`);
      assert.equal(seen.count, 0, `${name} (${way}): ${seen.count} bytes differ, the first at ${seen.first}`);
    }
  }
});
