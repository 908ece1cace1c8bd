// Polling with a limit, for states the page reaches on its own time.

export function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Calls `probe` until it returns something truthy and returns that. On time-out the error names
// `what` and shows what `describe` (default: the probe's last result) made of the last state.
export async function waitFor(what, probe, { timeout = 15000, interval = 100, describe } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  let lastError;
  for (;;) {
    try {
      last = await probe();
      lastError = undefined;
      if (last) return last;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) break;
    await delay(interval);
  }
  const seen = lastError
    ? `error: ${lastError.message}`
    : JSON.stringify(describe ? await describe() : last);
  throw new Error(`timed out after ${timeout} ms waiting for ${what}; last seen: ${seen}`);
}
