// Loads the service's page in headless Chromium and runs it as a person and
// as a script would: both directions through the buttons and through
// window.kestrixSpeedtest.run, the plot checked on a screenshot, every
// request checked to stay on the page's origin.
//
//   node page_check.mjs [--cert FILE] [--screenshot FILE] URL...
//
// --cert names the PEM certificate an https service presents; Chromium is
// told to accept that key alone. The first page is also run through the
// script interface. Exits 0 when every page passes.
import { X509Certificate, createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import puppeteer from 'puppeteer-core';
import { formatMbps } from '../../web/measure.mjs';

const args = process.argv.slice(2);
const urls = [];
let cert = null;
let screenshot = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--cert') cert = args[++i];
  else if (args[i] === '--screenshot') screenshot = args[++i];
  else urls.push(args[i]);
}
if (urls.length === 0) {
  console.error('usage: node page_check.mjs [--cert FILE] [--screenshot FILE] URL...');
  process.exit(2);
}

const problems = [];
const check = (ok, what) => {
  if (!ok) problems.push(what);
  return ok;
};
// Generous: a busy machine may take long to start a test, never to fail one.
const runBound = 90_000;

function spkiHash(file) {
  const key = new X509Certificate(readFileSync(file)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(key).digest('base64');
}

const launchArgs = [
  // Names resolve nowhere: the page can only reach the addresses it was
  // loaded from, and the browser's own services reach nobody.
  `--host-resolver-rules=MAP * ~NOTFOUND${[...new Set(urls.map((u) => new URL(u).hostname))].map((h) => `, EXCLUDE ${h}`).join('')}`,
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];
if (cert) launchArgs.push(`--ignore-certificate-errors-spki-list=${spkiHash(cert)}`);
// Chromium's sandbox refuses to run as root.
if (process.getuid?.() === 0) launchArgs.push('--no-sandbox');

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: launchArgs,
  protocolTimeout: runBound * 2,
});

// Pixels of each series' colour in a PNG screenshot, decoded by the browser
// on a blank page of its own (the checked page's policy rightly refuses
// data: images).
async function seriesPixels(png) {
  const blank = await browser.newPage();
  try {
    return await blank.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const near = (i, [r, gr, b]) => Math.abs(d[i] - r) + Math.abs(d[i + 1] - gr) + Math.abs(d[i + 2] - b) < 60;
      let down = 0;
      let up = 0;
      for (let i = 0; i < d.length; i += 4) {
        if (near(i, [0x0b, 0x4f, 0x8a])) down++;
        if (near(i, [0xa3, 0x3a, 0x00])) up++;
      }
      return { down, up };
    }, png.toString('base64'));
  } finally {
    await blank.close();
  }
}

const numberForm = /^(\d\.\d|[1-9]\d+) Mbit\/s$/;

// Wrong calls and a service that answers wrongly (answers made up by the
// browser's own request interception) reject with the failure text, which
// the page shows too.
async function checkFailures(page, url) {
  const calls = [
    ['down', { connections: 17 }, 'connection count must be 1..16'],
    ['sideways', {}, 'the direction must be "down" or "up"'],
  ];
  for (const [mode, options, text] of calls) {
    const got = await page.evaluate((m, o) => window.kestrixSpeedtest.run(m, o).then(() => 'resolved', (e) => e.message),
      mode, options);
    check(got === text, `${url}: run(${JSON.stringify(mode)}, ${JSON.stringify(options)}) gave "${got}"`);
  }
  await page.setRequestInterception(true);
  const answer = (r) => {
    const path = new URL(r.url()).pathname;
    if (path.endsWith('/down')) r.respond({ status: 503, contentType: 'text/plain', body: 'busy' });
    else if (path.endsWith('/upload')) r.respond({ status: 200, contentType: 'application/json', body: '{"acceptedBytes":1}' });
    else r.continue();
  };
  page.on('request', answer);
  const faults = [
    ['down', 'unexpected speed test response: 503 Service Unavailable'],
    ['up', 'server did not acknowledge the complete upload'],
  ];
  for (const [mode, text] of faults) {
    const got = await page.evaluate((m) => window.kestrixSpeedtest.run(m, { connections: 2 }).then(() => 'resolved', (e) => e.message), mode);
    check(got === text, `${url}: ${mode} against a faulty answer gave "${got}"`);
    const status = await page.$eval('#status', (e) => e.textContent);
    check(status === `Speed test failed: ${text}`, `${url}: the page says "${status}"`);
  }
  page.off('request', answer);
  await page.setRequestInterception(false);
}

async function checkPage(url, withApi) {
  const origin = new URL(url).origin;
  const page = await browser.newPage();
  const foreign = [];
  const headers = new Map();
  const errors = [];
  page.on('request', (r) => {
    if (new URL(r.url()).origin !== origin) foreign.push(r.url());
  });
  page.on('response', (r) => headers.set(new URL(r.url()).pathname.replace(/.*\//, '/'), r.headers()));
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/favicon|404/.test(m.text())) errors.push(m.text());
  });

  const res = await page.goto(url, { waitUntil: 'load' });
  check(res.status() === 200, `${url}: the page answered ${res.status()}`);
  const csp = res.headers()['content-security-policy'] ?? '';
  check(/script-src 'self'/.test(csp) && !/unsafe/.test(csp) && /connect-src 'self'/.test(csp),
    `${url}: Content-Security-Policy is "${csp}"`);
  check(res.headers()['x-content-type-options'] === 'nosniff', `${url}: no X-Content-Type-Options`);
  await page.waitForFunction(() => window.kestrixSpeedtest !== undefined, { timeout: runBound });

  // As a person: the button for both directions, results read from the page.
  await page.click('#run-both');
  await page.waitForFunction(
    () => !document.querySelector('#run-both').disabled && document.querySelector('#result-up').textContent !== '…'
      && document.querySelector('#result-up').textContent !== '–',
    { timeout: runBound * 2, polling: 200 });
  const shown = await page.evaluate(() => ({
    down: document.querySelector('#result-down').textContent,
    up: document.querySelector('#result-up').textContent,
    status: document.querySelector('#status').textContent,
  }));
  check(numberForm.test(shown.down) && numberForm.test(shown.up), `${url}: results shown as ${JSON.stringify(shown)}`);
  const pixels = await seriesPixels(await (await page.$('#plot')).screenshot());
  check(pixels.down > 100 && pixels.up > 100, `${url}: the plot shows ${JSON.stringify(pixels)} pixels of the two series`);
  if (screenshot) {
    // The page down to its results; the explanations below are text.
    const bottom = await page.$eval('.results', (e) => e.getBoundingClientRect().bottom);
    const width = await page.evaluate(() => document.documentElement.clientWidth);
    writeFileSync(screenshot, await page.screenshot({ clip: { x: 0, y: 0, width, height: Math.ceil(bottom) + 16 } }));
  }

  // As a script (on the first page only, to keep the check short): the
  // records, and the page showing the same numbers.
  const records = {};
  for (const mode of withApi ? ['down', 'up'] : []) {
    const record = await page.evaluate((m) => window.kestrixSpeedtest.run(m, { connections: 4 }), mode);
    records[mode] = record;
    const keys = Object.keys(record).join(',');
    check(keys === 'bytes,seconds,mbps,connections', `${url} ${mode}: record keys ${keys}`);
    check(Number.isSafeInteger(record.bytes) && record.bytes > 0, `${url} ${mode}: bytes ${record.bytes}`);
    check(record.connections >= 1 && record.connections <= 4, `${url} ${mode}: connections ${record.connections}`);
    const rate = (record.bytes * 8) / record.seconds / 1e6;
    check(Math.abs(rate - record.mbps) <= 1e-9 * rate, `${url} ${mode}: mbps ${record.mbps} for ${rate}`);
    if (mode === 'down') check(record.seconds === 5, `${url} down: seconds ${record.seconds}`);
    else check(record.seconds > 4 && record.seconds < 9, `${url} up: seconds ${record.seconds}`);
    const text = await page.$eval(`#result-${mode}`, (e) => e.textContent);
    check(text === `${formatMbps(record.mbps)} Mbit/s`, `${url} ${mode}: the page shows "${text}" for ${record.mbps}`);
  }

  for (const path of ['/latency', '/down', '/upload']) {
    check(headers.get(path)?.['cache-control'] === 'no-store', `${url}: ${path} Cache-Control ${headers.get(path)?.['cache-control']}`);
  }
  check(foreign.length === 0, `${url}: requests to other origins: ${foreign.join(' ')}`);
  check(errors.length === 0, `${url}: page errors: ${errors.join(' | ')}`);
  // Last: the made-up answers would show among the headers and errors above.
  if (withApi) await checkFailures(page, url);
  await page.close();
  console.log(`${url}: shown ${shown.down} down, ${shown.up} up; plot pixels ${JSON.stringify(pixels)}; api ${JSON.stringify(records)}`);
}

try {
  for (const [i, url] of urls.entries()) await checkPage(url, i === 0);
} catch (e) {
  problems.push(e.stack || String(e));
} finally {
  await browser.close();
}
for (const p of problems) console.error(`page check: ${p}`);
process.exit(problems.length === 0 ? 0 : 1);
