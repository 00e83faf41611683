// The page's counting rules, without the network or the page: the shared
// download window, the upload sizes, rates and the number form. Times are
// milliseconds from one monotonic clock (performance.now()).

export const settings = Object.freeze({
  connections: 8,
  maxConnections: 16,
  warmupMs: 6000,
  windowMs: 5000,
  drainMs: 3000,
  tickMs: 250,
  downloadSize: 64 * 1024 * 1024,
  uploadSizes: Object.freeze([16384, 65536, 1048576, 8388608]),
  warmStepMs: 250,
});

export const errors = Object.freeze({
  connectTimeout: 'speed test connection timed out',
  timedOut: 'speed test timed out',
  tooSlow: 'the connection is too slow to finish an upload in the test window',
  windowClosed: 'measurement window closed',
  incompleteDownload: 'incomplete test download',
  invalidAck: 'invalid upload acknowledgement',
  incompleteAck: 'server did not acknowledge the complete upload',
  firstByte: 'the speed test service took more than 3s to send the first byte',
  connections: 'connection count must be 1..16',
});

// A rate in megabits per second as the command-line program prints it:
// below 10 with one decimal, from 10 up without; an exact tie goes to the
// even digit, as C++'s to_chars does (JavaScript's toFixed rounds it up).
export function formatMbps(v) {
  if (!(v >= 0)) v = 0;
  if (v < 10) {
    // An exact tie at one decimal is an odd multiple of 1/4.
    if (Number.isInteger(v * 4) && (v * 4) % 2 === 1) {
      const low = Math.floor(v * 10);
      const tenths = low % 2 === 0 ? low : low + 1;
      return `${Math.floor(tenths / 10)}.${tenths % 10}`;
    }
    return v.toFixed(1);
  }
  if (Number.isInteger(v * 2) && (v * 2) % 2 === 1) {
    const low = Math.floor(v);
    return String(low % 2 === 0 ? low : low + 1);
  }
  return v.toFixed(0);
}

// Megabits per second of `bytes` over `seconds`; 0 when no time passed.
export function mbps(bytes, seconds) {
  return seconds > 0 ? (bytes * 8) / seconds / 1e6 : 0;
}

// The one window all download connections share: it opens at the first byte
// any of them reads during the measurement and closes `lengthMs` later, the
// same instant for all; bytes count only while it is open.
export class downloadWindow {
  constructor(lengthMs) {
    this.lengthMs = lengthMs;
    this.end = null;
    this.cut = false;
    this.cuts = [];
  }

  // Registers a function that cuts one connection's download in flight.
  register(cut) {
    this.cuts.push(cut);
  }

  // Whether a chunk of `n` bytes read at `t` counts. The first call opens the
  // window; `onOpen(end)` then arms the cut at its end.
  count(t, onOpen) {
    if (this.end === null) {
      this.end = t + this.lengthMs;
      onOpen?.(this.end);
    }
    return !this.cut && t < this.end;
  }

  open(t) {
    return !this.cut && (this.end === null || t < this.end);
  }

  // Closes the window and cuts the downloads in flight. The timer that calls
  // it at the end may fire up to a millisecond early (a timer's delay is
  // whole milliseconds): a download cut then must still see a closed window.
  cutAll() {
    this.cut = true;
    for (const cut of this.cuts.slice()) cut();
  }
}

// Bytes a second of one upload of `size` bytes that took `ms`, less the
// connection's latency, with a floor of 1 ms.
export function uploadRate(size, ms, latencyMs) {
  return size / (Math.max(ms - latencyMs, 1) / 1000);
}

// The next upload's size from the ladder, given the last one, the latency,
// the time left and the rate: up at most one rung a request, down as far as
// needed to finish within a second and within the time left; null: stop,
// not even the smallest fits the time left.
export function chooseSize(sizes, current, latencyMs, remainingMs, rate) {
  const latency = latencyMs / 1000;
  const remaining = remainingMs / 1000;
  if (sizes[0] / rate + latency > remaining) return null;
  const at = sizes.indexOf(current);
  const top = at >= 0 && at + 1 < sizes.length ? at + 1 : sizes.length - 1;
  const budget = rate * Math.max(Math.min(remaining, 1) - latency, 0);
  for (let i = top; i >= 1; i--) {
    if (sizes[i] <= budget) return sizes[i];
  }
  return sizes[0];
}

// How many of the intervals [start, end) overlap at most at one instant.
export function peakOverlap(intervals) {
  const edges = [];
  for (const [start, end] of intervals) {
    if (end > start) edges.push([start, 1], [end, -1]);
  }
  // An end and a start at the same instant do not overlap.
  edges.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let open = 0;
  let peak = 0;
  for (const [, step] of edges) {
    open += step;
    peak = Math.max(peak, open);
  }
  return peak;
}

// The result record of a finished run, as the command-line program prints
// it with --json, or the failure text.
export function resultOf(mode, bytes, ms, connections) {
  if (mode === 'up' && bytes === 0) return { error: errors.tooSlow };
  const seconds = ms / 1000;
  return { bytes, seconds, mbps: ms > 0 ? mbps(bytes, seconds) : 0, connections };
}

// The connection count asked for: a whole number from 1 to 16.
export function parseConnections(text) {
  const s = String(text).trim();
  if (!/^[0-9]+$/.test(s)) return null;
  const n = Number(s);
  return n >= 1 && n <= settings.maxConnections ? n : null;
}
