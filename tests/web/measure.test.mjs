// The page's counting rules under node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatMbps, mbps, downloadWindow, chooseSize, uploadRate, peakOverlap, resultOf, parseConnections,
  settings, errors,
} from '../../web/measure.mjs';

test('rates are written as the command-line program writes them', () => {
  const cases = [
    [0, '0.0'], [-0, '0.0'], [-3, '0.0'], [NaN, '0.0'], [0.04, '0.0'], [0.05, '0.1'],
    [9.9, '9.9'], [9.94, '9.9'], [9.95, '9.9'], [9.96, '10.0'], [9.999, '10.0'],
    [10, '10'], [10.49, '10'], [943.2, '943'], [1e6 + 0.7, '1000001'],
    // Exact binary ties go to the even digit, as C++'s to_chars rounds them.
    [0.25, '0.2'], [0.75, '0.8'], [1.25, '1.2'], [2.5, '2.5'], [9.75, '9.8'],
    [10.5, '10'], [11.5, '12'], [999.5, '1000'], [12.5000001, '13'],
  ];
  for (const [v, text] of cases) assert.equal(formatMbps(v), text, `formatMbps(${v})`);
});

test('a rate is bytes times eight over the seconds, 0 without time', () => {
  assert.equal(mbps(62_500_000, 5), 100);
  assert.equal(mbps(1, 0), 0);
  assert.equal(mbps(1, -1), 0);
});

test('the download window opens at the first byte and counts until its end, not at it', () => {
  const win = new downloadWindow(5000);
  assert.ok(win.open(123), 'open before any byte');
  const opened = [];
  assert.ok(win.count(1000, (end) => opened.push(end)));
  assert.deepEqual(opened, [6000], 'the first byte fixes the end once');
  assert.ok(win.count(5999.999, (end) => opened.push(end)));
  assert.equal(win.count(6000, (end) => opened.push(end)), false, 'a chunk at the end is not counted');
  assert.deepEqual(opened, [6000], 'later chunks do not open it again');
  assert.ok(win.open(5999));
  assert.equal(win.open(6000), false);
});

test('closing the window cuts every download registered so far', () => {
  const win = new downloadWindow(5000);
  const cut = [];
  win.cutAll();
  win.register(() => cut.push('a'));
  win.register(() => cut.push('b'));
  win.cutAll();
  assert.deepEqual(cut, ['a', 'b']);
});

test('a window cut just before its end is closed all the same', () => {
  const win = new downloadWindow(5000);
  win.count(1000);
  win.cutAll();  // fired by a timer at 5999.3, say
  assert.equal(win.open(5999.5), false);
  assert.equal(win.count(5999.5), false);
});

test('upload sizes climb one rung at a time and fit the time left', () => {
  const ladder = settings.uploadSizes;
  // [current, latency ms, remaining ms, rate bytes/s, size or null]
  const cases = [
    [65536, 20, 4200, 12.5e6, 1048576],
    [1048576, 20, 4200, 12.5e6, 8388608],
    [8388608, 30, 3000, 2e6, 1048576],
    [8388608, 20, 500, 12.5e6, 1048576],
    [1048576, 100, 2500, 50_000, 16384],
    [65536, 1200, 4000, 1e6, 16384],
    [100000, 20, 4200, 12.5e6, 8388608],
    [1048576, 100, 300, 50_000, null],
    [16384, 0, 1000, 16384, 16384],
  ];
  for (const [current, latency, remaining, rate, want] of cases) {
    assert.equal(chooseSize(ladder, current, latency, remaining, rate), want,
      `chooseSize(${current}, ${latency} ms, ${remaining} ms, ${rate})`);
  }
  assert.equal(chooseSize([4096], 4096, 0, 5000, 1e9), 4096, 'a one-rung ladder falls back to it');
});

test('an upload rate takes off the latency, with a floor of 1 ms', () => {
  assert.equal(uploadRate(1048576, 120, 20), 10485760);
  assert.equal(uploadRate(1000, 20, 20), 1e6);
  assert.equal(uploadRate(1000, 5, 20), 1e6);
});

test('the connections that carried data at once are the deepest overlap', () => {
  const cases = [
    [[], 0],
    [[[0, 10]], 1],
    [[[0, 10], [10, 20]], 1],
    [[[0, 10], [5, 20], [6, 7], [19, 30]], 3],
    [[[5, 5], [0, 1]], 1],
    // Six at once, then a seventh and eighth as the first two end.
    [[[0, 9], [0, 9], [0, 10], [0, 10], [0, 10], [0, 10], [9, 12], [9, 12]], 6],
  ];
  for (const [spans, want] of cases) assert.equal(peakOverlap(spans), want, JSON.stringify(spans));
});

test('results carry the keys of the --json record in its order, or the failure', () => {
  assert.deepEqual(Object.keys(resultOf('down', 62_500_000, 5000, 8)), ['bytes', 'seconds', 'mbps', 'connections']);
  assert.deepEqual(resultOf('down', 62_500_000, 5000, 8), { bytes: 62_500_000, seconds: 5, mbps: 100, connections: 8 });
  assert.deepEqual(resultOf('down', 0, 5000, 0), { bytes: 0, seconds: 5, mbps: 0, connections: 0 });
  assert.deepEqual(resultOf('up', 0, 5100, 8), { error: errors.tooSlow });
  assert.equal(resultOf('up', 1_000_000, 4000, 3).mbps, 2);
});

test('a connection count is a whole number from 1 to 16', () => {
  const cases = [['1', 1], ['8', 8], [' 16 ', 16], [16, 16], ['0', null], ['17', null], ['', null],
    ['8.5', null], ['-1', null], ['1e1', null], ['0x10', null]];
  for (const [text, want] of cases) assert.equal(parseConnections(text), want, `parseConnections(${JSON.stringify(text)})`);
});
