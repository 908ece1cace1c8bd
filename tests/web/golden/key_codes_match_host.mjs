// The viewer's list of keys it may send against the host's key table (written by the
// key_code_table tool into ORVO_KEY_CODES_JSON): a key only the viewer knows would close the
// session at the host, a key only the host knows could never be typed from the browser.
import test from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const hostFile = process.env.ORVO_KEY_CODES_JSON;
const appFile = process.env.ORVO_APP_JS || require.resolve("../../../web/app.js");

test("the viewer sends exactly the keys the host accepts", () => {
  assert.ok(hostFile, "ORVO_KEY_CODES_JSON names the file the tool wrote");
  const host = JSON.parse(readFileSync(hostFile, "utf8"));
  const rules = require(appFile);
  assert.ok(rules && Array.isArray(rules.ALLOWED_CODES), `${appFile} exports its input rules`);
  const viewer = [...rules.ALLOWED_CODES];

  assert.ok(Array.isArray(host) && host.every((name) => typeof name === "string"));
  assert.equal(host.length, 81, "host table size");
  assert.equal(new Set(host).size, 81, "host names are distinct");
  assert.equal(viewer.length, 81, "viewer table size");
  assert.equal(new Set(viewer).size, 81, "viewer names are distinct");

  const onlyViewer = viewer.filter((name) => !host.includes(name));
  const onlyHost = host.filter((name) => !viewer.includes(name));
  assert.deepEqual({ onlyViewer, onlyHost }, { onlyViewer: [], onlyHost: [] });
});
