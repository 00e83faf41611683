// The page: buttons, live plot and results, all driven through
// window.kestrixSpeedtest.run, the same function other scripts may call.
import { run as measure } from './run.mjs';
import { formatMbps, parseConnections, settings } from './measure.mjs';

const names = { down: 'Download', up: 'Upload' };
const $ = (id) => document.getElementById(id);
const canvas = $('plot');
const series = { down: [], up: [] };

function colour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// Rounds the scale up to 1, 2 or 5 times a power of ten.
function scaleTop(v) {
  if (!(v > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(v));
  return [1, 2, 5, 10].map((m) => m * p).find((m) => m >= v);
}

function draw() {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || 640;
  const height = canvas.clientHeight || 240;
  if (canvas.width !== Math.round(width * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  const left = 48, right = 10, top = 10, bottom = 24;
  const w = width - left - right, h = height - top - bottom;
  const seconds = (settings.windowMs + settings.drainMs) / 1000;
  const all = [...series.down, ...series.up];
  const ymax = scaleTop(Math.max(0, ...all));
  g.font = '12px system-ui, sans-serif';
  g.fillStyle = colour('--muted');
  g.strokeStyle = '#d0d0d0';
  g.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const y = top + h - (h * i) / 4;
    g.beginPath();
    g.moveTo(left, y);
    g.lineTo(left + w, y);
    g.stroke();
    g.textAlign = 'right';
    g.fillText(i === 0 ? '0' : formatMbps((ymax * i) / 4), left - 6, y + 4);
  }
  g.textAlign = 'center';
  for (let s = 0; s <= seconds; s += 2) g.fillText(`${s} s`, left + (w * s) / seconds, height - 6);
  for (const mode of ['down', 'up']) {
    const points = series[mode];
    if (points.length === 0) continue;
    g.strokeStyle = colour(mode === 'down' ? '--down' : '--up');
    g.lineWidth = 2.5;
    g.beginPath();
    points.forEach((v, i) => {
      const x = left + (w * Math.min((i + 1) * settings.tickMs / 1000, seconds)) / seconds;
      const y = top + h - (h * v) / ymax;
      if (i === 0) g.moveTo(x, y);
      else g.lineTo(x, y);
    });
    g.stroke();
  }
}

// Phases and results are announced; the readings every 250 ms are only
// shown, or a screen reader would speak nothing else.
function say(text, reading = '') {
  $('status').textContent = text;
  $('reading').textContent = reading;
}

// Runs one direction with the page showing it; the record, or a rejection
// with the failure text.
async function run(mode, options = {}) {
  if (!Object.hasOwn(names, mode)) throw new Error('the direction must be "down" or "up"');
  const connections = options.connections ?? parseConnections($('connections').value);
  if (connections === null) throw new Error('connection count must be 1..16');
  series[mode] = [];
  draw();
  say(`${names[mode]}: warming up…`);
  $(`result-${mode}`).textContent = '…';
  try {
    const record = await measure(mode, {
      connections,
      onReading: (v) => {
        series[mode].push(v);
        draw();
        if (series[mode].length === 1) say(`${names[mode]}: measuring…`);
        $('reading').textContent = `${formatMbps(v)} Mbit/s`;
        canvas.setAttribute('aria-label', `${names[mode]} rate now ${formatMbps(v)} Mbit/s.`);
        options.onReading?.(v);
      },
    });
    const text = `${formatMbps(record.mbps)} Mbit/s`;
    $(`result-${mode}`).textContent = text;
    say(`${names[mode]}: ${text} over ${record.connections} connection${record.connections === 1 ? '' : 's'}.`);
    canvas.setAttribute('aria-label', `${names[mode]} result ${text}.`);
    return record;
  } catch (e) {
    $(`result-${mode}`).textContent = 'failed';
    say(`Speed test failed: ${e.message}`);
    throw e;
  }
}

window.kestrixSpeedtest = Object.freeze({ run });

const buttons = [...document.querySelectorAll('button[data-modes]')];
for (const button of buttons) {
  button.addEventListener('click', async () => {
    for (const b of buttons) b.disabled = true;
    try {
      for (const mode of button.dataset.modes.split(' ')) await run(mode);
    } catch {
      // The status line already says why.
    } finally {
      for (const b of buttons) b.disabled = false;
      button.focus();
    }
  });
}
window.addEventListener('resize', draw);
draw();
