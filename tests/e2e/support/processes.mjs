// Child programs of a browser test: an Xvfb display of the test's own, the console host on it,
// and short X clients (xsetroot, xdotool). Every child is registered so that nothing outlives the
// test process, whether it ends normally, by a signal, or because the runner above it died.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const living = new Set();
const signalNumbers = { SIGHUP: 1, SIGINT: 2, SIGABRT: 6, SIGKILL: 9, SIGSEGV: 11, SIGTERM: 15 };

function register(child, stopSignal) {
  const entry = { child, stopSignal };
  living.add(entry);
  child.once("exit", () => living.delete(entry));
  return entry;
}

// Synchronous, so that it also works from an "exit" handler. Xvfb gets SIGTERM, which lets it
// remove its socket and lock files; everything else is killed.
export function killAllChildren() {
  for (const { child, stopSignal } of living) {
    try {
      child.kill(stopSignal);
    } catch {
      // Already gone.
    }
  }
  living.clear();
}

process.once("exit", killAllChildren);
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(signal, () => {
    killAllChildren();
    process.exit(128 + signalNumbers[signal]);
  });
}
// The test runner may be killed without passing anything on (a CTest time-out); this process is
// then re-parented, and takes its children with it.
const parentAtStart = process.ppid;
setInterval(() => {
  if (process.ppid !== parentAtStart) {
    killAllChildren();
    process.exit(1);
  }
}, 1000).unref();

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once("exit", resolve));
}

function statusOf(child) {
  if (child.exitCode !== null) return child.exitCode;
  if (child.signalCode !== null) return 128 + (signalNumbers[child.signalCode] ?? 0);
  return null;
}

// Waits for the child's end for at most `ms`; true when it ended.
async function endsWithin(child, ms) {
  let timer;
  const timedOut = new Promise((resolve) => {
    timer = setTimeout(() => resolve(false), ms);
  });
  const ended = await Promise.race([exited(child).then(() => true), timedOut]);
  clearTimeout(timer);
  return ended;
}

// Keeps the last few kilobytes of a stream, for error messages.
function tailOf(stream, limit = 4000) {
  const tail = { text: "" };
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    tail.text = (tail.text + chunk).slice(-limit);
  });
  return tail;
}

// Hands every whole line of `stream` to `listener` with the time its chunk arrived.
function onLines(stream, listener) {
  let pending = "";
  stream.setEncoding("utf8").on("data", (chunk) => {
    const at = performance.now();
    pending += chunk;
    let newline;
    while ((newline = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, newline);
      pending = pending.slice(newline + 1);
      listener(line, at);
    }
  });
}

// Resolves with the first value `recognise` finds in a line of `stream`: the child is ready. A
// child that ends first, cannot be started, or is not ready within 20 s is stopped with
// `stopSignal`, and the error says what `explain` makes of it.
function readyLine(child, stream, { recognise, stopSignal, explain }) {
  return new Promise((resolve, reject) => {
    const settle = () => {
      clearTimeout(timer);
      child.removeListener("exit", ended);
    };
    const fail = (message) => {
      settle();
      child.kill(stopSignal);
      reject(new Error(message));
    };
    const ended = (code, signal) => fail(explain.ended(code, signal));
    const timer = setTimeout(() => fail(explain.late()), 20000);
    child.once("error", (error) => fail(explain.unstartable(error)));
    child.once("exit", ended);
    onLines(stream, (line) => {
      const found = recognise(line);
      if (found === undefined) return;
      settle();
      resolve(found);
    });
  });
}

// Runs a short program to its end: { status, stdout, stderr }.
export function runProgram(argv, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(argv[0], argv.slice(1), {
      env: { ...process.env, ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    register(child, "SIGKILL");
    let stdout = "";
    let stderr = "";
    child.stdout.setEncoding("utf8").on("data", (chunk) => (stdout += chunk));
    child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
    child.once("error", (error) => resolve({ status: 127, stdout, stderr: String(error) }));
    child.once("close", () => resolve({ status: statusOf(child), stdout, stderr }));
  });
}

// A long-running program (an X client of the test: xterm, xev, xclip) with its standard output
// handed over line by line as it comes, each line with the time it arrived.
export function startProgram(argv, env = {}) {
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  register(child, "SIGKILL");
  const errors = tailOf(child.stderr);
  const listeners = new Set();
  onLines(child.stdout, (line, at) => {
    for (const listener of listeners) listener(line, at);
  });
  child.once("error", () => {});
  return {
    pid: child.pid,
    onLine(listener) {
      listeners.add(listener);
    },
    stderr: () => errors.text,
    running: () => statusOf(child) === null,
    async stop() {
      if (statusOf(child) !== null) return;
      child.kill("SIGKILL");
      await exited(child);
    },
  };
}

// An Xvfb server on a free display number (-displayfd) that keeps what short clients set
// (-noreset).
export async function startXvfb({ width = 1920, height = 1080 } = {}) {
  const child = spawn(
    "Xvfb",
    ["-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", `${width}x${height}x24`],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] },
  );
  register(child, "SIGTERM");
  const log = tailOf(child.stderr);
  // The display number is the one line Xvfb writes to that descriptor.
  const number = await readyLine(child, child.stdio[3], {
    recognise: (line) => (/^\d+$/.test(line) ? Number(line) : undefined),
    stopSignal: "SIGTERM",
    explain: {
      ended: () => `Xvfb ended before accepting connections:\n${log.text}`,
      late: () => `Xvfb did not start in time:\n${log.text}`,
      unstartable: (error) => `Xvfb could not be started: ${error.message}`,
    },
  });
  const display = `:${number}`;
  return {
    display,
    pid: child.pid,
    // Runs an X client against this display.
    run(argv) {
      return runProgram(argv, { DISPLAY: display });
    },
    // Starts an X client that keeps running against this display.
    start(argv, env = {}) {
      return startProgram(argv, { ...env, DISPLAY: display });
    },
    async stop() {
      if (statusOf(child) !== null) return;
      child.kill("SIGTERM");
      if (await endsWithin(child, 3000)) return;
      child.kill("SIGKILL");
      await exited(child);
      // A killed server leaves its socket and lock behind.
      for (const leftover of [`/tmp/.X11-unix/X${number}`, `/tmp/.X${number}-lock`]) {
        fs.rmSync(leftover, { force: true });
      }
    },
  };
}

// The console host under test: the build's program unless ORVO_QUILLET_WINDOWS names another.
export function consoleHostExecutable() {
  const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
  const executable = process.env.ORVO_QUILLET_WINDOWS ||
    path.join(repoRoot, "build/src/bin/quillet-windows/quillet-windows");
  if (!fs.existsSync(executable)) {
    throw new Error(`no console host at ${executable} (set ORVO_QUILLET_WINDOWS)`);
  }
  return executable;
}

// The console host on `display`, listening on `port` (0: the system picks one, read back from the
// banner). Returns once the banner says it listens.
export async function startHost({ executable, display, password, port = 0, options = [] }) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    // Options and development switches from the caller's shell would change what is tested.
    if (name.startsWith("QUILLET_") || name === "ORVO_GPU_PIPELINE") continue;
    env[name] = value;
  }
  env.DISPLAY = display;
  const child = spawn(executable, ["--port", String(port), "--password", password, ...options], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  register(child, "SIGKILL");
  const errors = tailOf(child.stderr);
  const banner = [];
  const boundPort = await readyLine(child, child.stdout, {
    recognise: (line) => {
      banner.push(line);
      const address = line.match(/^Browser: http:\/\/127\.0\.0\.1:(\d+)$/);
      return address ? Number(address[1]) : undefined;
    },
    stopSignal: "SIGKILL",
    explain: {
      ended: (code, signal) =>
        `the host ended (${code ?? signal}) before listening:\n${errors.text}`,
      late: () => `the host printed no banner in time:\n${banner.join("\n")}\n${errors.text}`,
      unstartable: (error) => `cannot start the host ${executable}: ${error.message}`,
    },
  });
  return {
    port: boundPort,
    url: `http://127.0.0.1:${boundPort}/`,
    pid: child.pid,
    banner,
    stderr: () => errors.text,
    running: () => statusOf(child) === null,
    // Ctrl+C, as a user at the console would stop it; killed when it does not end in time.
    // Returns the exit status and whether the kill was needed.
    async stop(graceMs = 6000) {
      if (statusOf(child) === null) {
        child.kill("SIGINT");
        if (!(await endsWithin(child, graceMs))) {
          child.kill("SIGKILL");
          await exited(child);
          return { status: statusOf(child), killed: true };
        }
      }
      return { status: statusOf(child), killed: false };
    },
  };
}
