// What the service sends of the page: small enough to load at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';

const web = new URL('../../web/', import.meta.url);

test('the page with all its files stays under 30 KB compressed', () => {
  const files = readdirSync(web);
  assert.ok(files.includes('index.html'));
  const compressed = files.reduce((sum, f) => sum + gzipSync(readFileSync(new URL(f, web)), { level: 9 }).length, 0);
  assert.ok(compressed < 30 * 1024, `${compressed} bytes compressed`);
});
