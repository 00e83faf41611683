// One speed test from the browser, against the service that served the page,
// with its three exchanges: parallel connections warm up, start measuring
// at one instant, and count downloads inside one shared window and uploads
// from the service's acknowledgements.
import {
  settings, errors, downloadWindow, chooseSize, uploadRate, peakOverlap, resultOf,
  parseConnections,
} from './measure.mjs';

const now = () => performance.now();

// A failure whose message is the text the user sees.
class failure extends Error {}

// The exchanges live beside the page: "/" serves it, "/prefix/" under a prefix.
const at = (name) => new URL(name, document.baseURI);

function unexpected(res) {
  return new failure(`unexpected speed test response: ${res.status} ${res.statusText}`.trim());
}

// A controller aborted when `parent` is, or after `ms` with `reason`.
function deadline(parent, ms, reason) {
  const c = new AbortController();
  const follow = () => c.abort(parent.reason);
  if (parent.aborted) follow();
  else parent.addEventListener('abort', follow, { once: true });
  const timer = ms === null ? null : setTimeout(() => c.abort(new failure(reason)), Math.max(ms, 0));
  c.release = () => {
    clearTimeout(timer);
    parent.removeEventListener('abort', follow);
  };
  return c;
}

// The browser's own network failures ("Failed to fetch") say nothing more.
async function request(url, init) {
  try {
    return await fetch(url, { cache: 'no-store', credentials: 'omit', ...init });
  } catch (e) {
    if (init.signal?.aborted) throw init.signal.reason;
    throw new failure(`cannot reach the speed test service (${e.message})`);
  }
}

// Zero-filled bodies, one per size, shared by every connection and every
// request: a Blob is handed to the network once, where an array would be
// copied for each request (in Chromium, 8 MiB took over a second so).
const zeros = new Map();
function zeroBody(size) {
  if (!zeros.has(size)) zeros.set(size, new Blob([new Uint8Array(size)]));
  return zeros.get(size);
}

class worker {
  constructor(mode) {
    this.mode = mode;
    this.bytes = 0;       // counted: downloaded in the window, or acknowledged uploads
    this.answered = false; // the service has answered it once: it has a connection
    this.latencyMs = 0;
    this.warmSize = 0;
    this.warmMs = 0;
    this.busy = [];       // [from, to) while a download response held a connection
  }

  async probe(signal) {
    const t = now();
    const res = await request(at('latency'), { signal });
    await res.arrayBuffer();
    if (res.status !== 204) throw unexpected(res);
    this.answered = true;
    return now() - t;
  }

  async upload(size, signal, measuring) {
    const t = now();
    const res = await request(at('upload'), { method: 'POST', body: zeroBody(size), signal });
    const text = await res.text();
    this.answered = true;
    if (res.status !== 200) throw unexpected(res);
    let accepted;
    try {
      accepted = JSON.parse(text).acceptedBytes;
    } catch {
      accepted = undefined;
    }
    if (!Number.isSafeInteger(accepted) || accepted < 0) throw new failure(errors.invalidAck);
    if (accepted !== size) throw new failure(errors.incompleteAck);
    if (measuring) this.bytes += size;
    return now() - t;
  }

  // Two probes, the second timed as the latency; an upload climbs the ladder
  // while each rung takes under 250 ms, then probes once more.
  async warm(signal) {
    await this.probe(signal);
    this.latencyMs = await this.probe(signal);
    if (this.mode === 'down') return;
    const sizes = settings.uploadSizes;
    let size = sizes[0];
    let ms = await this.upload(size, signal, false);
    for (let i = 1; i < sizes.length && ms < settings.warmStepMs; i++) {
      size = sizes[i];
      ms = await this.upload(size, signal, false);
    }
    this.warmSize = size;
    this.warmMs = ms;
    await this.probe(signal);
  }

  async download(win, signal, onOpen) {
    const res = await request(at(`down?bytes=${settings.downloadSize}`), { signal });
    if (res.status !== 200) {
      await res.body?.cancel();
      throw unexpected(res);
    }
    const from = now();
    const reader = res.body.getReader();
    let got = 0;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (!win.count(now(), onOpen)) throw new failure(errors.windowClosed);
        got += value.byteLength;
        this.bytes += value.byteLength;
      }
    } catch (e) {
      reader.cancel().catch(() => {});
      throw signal.aborted ? signal.reason : e;
    } finally {
      this.busy.push([from, now()]);
    }
    if (got !== settings.downloadSize) throw new failure(errors.incompleteDownload);
  }

  // Back-to-back 64 MiB downloads until the shared window closes, which cuts
  // the one in flight.
  async measureDown(scope, start, win, onOpen) {
    const limit = deadline(scope, start + settings.windowMs + settings.drainMs - now(), errors.firstByte);
    win.register(() => limit.abort(new failure(errors.windowClosed)));
    try {
      while (win.open(now())) {
        try {
          await this.download(win, limit.signal, onOpen);
        } catch (e) {
          if (!win.open(now())) break;
          throw e;
        }
      }
      return now();
    } finally {
      limit.release();
    }
  }

  // Back-to-back uploads sized to the rate until the window ends, then a
  // probe; the worker's end is when that probe is answered.
  async measureUp(scope, start) {
    const windowEnd = start + settings.windowMs;
    const limit = deadline(scope, windowEnd + settings.drainMs - now(), errors.timedOut);
    try {
      let rate = uploadRate(this.warmSize, this.warmMs, this.latencyMs);
      let current = this.warmSize;
      while (now() < windowEnd) {
        const size = chooseSize(settings.uploadSizes, current, this.latencyMs, windowEnd - now(), rate);
        if (size === null) break;
        current = size;
        const ms = await this.upload(size, limit.signal, true);
        rate = uploadRate(size, ms, this.latencyMs);
      }
      await this.probe(limit.signal);
      return now();
    } finally {
      limit.release();
    }
  }
}

// The most upload requests the browser had on the wire at once, from its
// own timings (requestStart leaves out the time a request queued for a
// connection); null when it kept none.
function uploadConnections(start) {
  const spans = performance
    .getEntriesByType('resource')
    .filter((e) => e.name.endsWith('/upload') && e.startTime >= start && e.requestStart > 0)
    .map((e) => [e.requestStart, e.responseEnd]);
  return spans.length > 0 ? peakOverlap(spans) : null;
}

let running = false;

// Runs one test, "down" or "up". Resolves to the record the command-line
// program prints with --json; rejects with an Error whose message is the
// failure text. `onReading(mbps)` gets a live reading every 250 ms.
export async function run(mode, { connections = settings.connections, onReading } = {}) {
  if (mode !== 'down' && mode !== 'up') throw new Error('the direction must be "down" or "up"');
  const count = parseConnections(connections);
  if (count === null) throw new Error(errors.connections);
  if (running) throw new Error('a speed test is already running');
  running = true;
  const scope = new AbortController();
  const timers = [];
  try {
    performance.clearResourceTimings();
    performance.setResourceTimingBufferSize(2000);
    const workers = Array.from({ length: count }, () => new worker(mode));

    // Warm-up: a connection that never got an answer within the time is
    // left out; any other failure ends the run at once.
    const warmLimit = deadline(scope.signal, settings.warmupMs, errors.connectTimeout);
    let dropped = null;
    let warmed;
    try {
      warmed = await Promise.all(
        workers.map((w) =>
          w.warm(warmLimit.signal).then(
            () => w,
            (e) => {
              const late = warmLimit.signal.aborted && !scope.signal.aborted;
              if (late && !w.answered) {
                dropped = e;
                return null;
              }
              throw late ? new failure(errors.connectTimeout) : e;
            },
          ),
        ),
      );
    } finally {
      warmLimit.release();
    }
    const ready = warmed.filter((w) => w !== null);
    if (ready.length === 0) throw dropped ?? new failure(errors.connectTimeout);

    // Measurement, from one common start.
    const start = now();
    const win = new downloadWindow(settings.windowMs);
    const total = () => ready.reduce((sum, w) => sum + w.bytes, 0);
    timers.push(
      setInterval(() => {
        const elapsed = now() - start;
        onReading?.(elapsed > 0 ? (total() * 8) / (elapsed / 1000) / 1e6 : 0);
      }, settings.tickMs),
    );
    const onOpen = (end) => timers.push(setTimeout(() => win.cutAll(), end - now()));
    const timeout = new Promise((_, reject) => {
      const ms = settings.windowMs + settings.drainMs + 1000;
      timers.push(setTimeout(() => reject(new failure(errors.timedOut)), ms));
    });
    const ends = await Promise.race([
      Promise.all(
        ready.map((w) =>
          mode === 'down' ? w.measureDown(scope.signal, start, win, onOpen) : w.measureUp(scope.signal, start),
        ),
      ),
      timeout,
    ]);

    if (mode === 'down') {
      const held = peakOverlap(ready.flatMap((w) => w.busy));
      return resultOf('down', total(), settings.windowMs, held);
    }
    const latest = Math.max(start, ...ends);
    const result = resultOf('up', total(), latest - start, uploadConnections(start) ?? ready.length);
    if (result.error) throw new failure(result.error);
    return result;
  } catch (e) {
    // Callers get a plain Error with the failure text, whatever failed.
    throw new Error(e?.message || String(e));
  } finally {
    for (const t of timers) clearTimeout(t);
    scope.abort(new failure('the speed test ended'));
    running = false;
  }
}
