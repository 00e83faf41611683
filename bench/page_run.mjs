// One run of the service's browser page in headless Chromium, for the
// benchmarks: prints the record window.kestrixSpeedtest.run resolved to, or
// the failure text on standard error with exit status 1.
//
//   node bench/page_run.mjs URL down|up [CONNECTIONS]
import { createRequire } from 'node:module';

const [url, mode, connections = '8'] = process.argv.slice(2);
if (!url || !['down', 'up'].includes(mode)) {
  console.error('usage: node bench/page_run.mjs URL down|up [CONNECTIONS]');
  process.exit(2);
}
// The driver installed for the browser check (scripts/setup.sh).
const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const { default: puppeteer } = await import(require.resolve('puppeteer-core'));

const args = ['--disable-background-networking', '--disable-component-update', '--no-first-run'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args,
});
let status = 0;
try {
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.kestrixSpeedtest !== undefined);
  const record = await page.evaluate((m, n) => window.kestrixSpeedtest.run(m, { connections: Number(n) }), mode, connections);
  console.log(JSON.stringify(record));
} catch (e) {
  console.error(e.message);
  status = 1;
} finally {
  await browser.close();
}
process.exit(status);
