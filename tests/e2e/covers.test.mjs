// Covers in Chromium against the harness, the fake Audiobookshelf server and a picture server on
// 127.0.0.1: the list's thumbnails, "Find Better Cover" → "Use This" changing the detail panel's
// picture, and the push sending that picture to the server. Screenshots go to build/e2e/covers-*.png.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, outDir, startFakeAbs, until, writeServerSettings } from './support.mjs';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
/** A real PNG of one colour, width × height, that the browser can decode. */
function png(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, 'ascii'), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const PICKED = png(37, 53, [200, 40, 40]);

let browser;
let pictures;
let picturesUrl;
before(async () => {
  browser = await launchBrowser();
  pictures = createServer((req, res) => {
    if (req.url === '/covers/picked.png') {
      res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PICKED.length });
      res.end(PICKED);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('Not Found');
    }
  });
  await new Promise((r) => pictures.listen(0, '127.0.0.1', r));
  picturesUrl = `http://127.0.0.1:${pictures.address().port}`;
});
after(async () => {
  await new Promise((r) => (pictures ? pictures.close(r) : r()));
  await browser?.close();
});

const row = (page, title) => page.locator('[role=option]', { has: page.locator('.book-title', { hasText: new RegExp(`^${title}$`) }) });

test('the list shows thumbnails, a picked cover replaces the panel picture and the push sends it', async () => {
  const abs = await startFakeAbs({
    seed: {
      books: [
        { id: 'li_amber', title: 'Tides of Amber', authors: ['Mira Quell'], has_cover: true },
        { id: 'li_glass', title: 'Glass Orchard', authors: ['Ivo Marsh'], has_cover: true },
        { id: 'li_bare', title: 'Bare Shelf', authors: ['Noor Vale'] },
      ],
      cover_search: { audible: [`${picturesUrl}/covers/picked.png`], google: [`${picturesUrl}/covers/picked.png`] },
    },
  });
  const w = await openPage(browser);
  try {
    writeServerSettings(w.configPath, abs);
    const { page } = w;
    await page.goto(w.server.url);
    await page.getByRole('button', { name: 'Load from AudiobookShelf' }).click();
    await until(async () => (await page.locator('[role=option]').count()) === 3, 'three books in the list', 30_000);

    // Thumbnails for the two books with a server cover, the placeholder for the other.
    await until(async () => (await page.locator('.book-thumb img').count()) === 2, 'two thumbnails');
    assert.equal(await row(page, 'Tides of Amber').locator('.book-thumb img').count(), 1);
    assert.equal(await row(page, 'Glass Orchard').locator('.book-thumb img').count(), 1);
    assert.equal(await row(page, 'Bare Shelf').locator('.book-thumb img').count(), 0);
    await page.screenshot({ path: join(outDir, 'covers-list.png') });

    // The panel's picture before and after "Use This".
    await row(page, 'Tides of Amber').click();
    const panel = page.getByRole('region', { name: 'Book details' });
    // The fake server's cover bytes are no decodable picture, so the panel hides that image.
    const img = panel.locator('.detail-cover img[alt="Tides of Amber cover"]');
    await img.waitFor({ state: 'attached' });
    const before = await img.getAttribute('src');
    await panel.getByRole('button', { name: 'Find Better Cover' }).click();
    const dialog = page.getByRole('dialog', { name: 'Find Better Cover' });
    await dialog.getByText('1 covers found').waitFor();
    assert.match(await dialog.textContent(), /Audible/);
    // The candidate loads as a picture (fetched by the back end, inside the page's policy), and its
    // button names it.
    const candidate = dialog.locator('.cover-option img');
    await until(async () => (await candidate.evaluate((e) => e.complete && e.naturalWidth)) === 37, 'the candidate shown as a picture');
    assert.match(await candidate.getAttribute('src'), /^blob:/);
    await dialog.getByRole('button', { name: /^Use the Audible cover/ }).click();
    await dialog.waitFor({ state: 'detached' });
    await until(async () => (await img.getAttribute('src')) !== before, 'a new panel picture');
    await until(async () => (await img.evaluate((e) => e.complete && e.naturalWidth)) === 37, 'the picked picture shown');
    assert.equal(await img.evaluate((e) => e.naturalHeight), 53);
    assert.ok(await img.isVisible(), 'the picked picture is shown');
    assert.match(await panel.locator('.cover-badge').textContent(), /^1KB$/);
    await page.screenshot({ path: join(outDir, 'covers-picked.png') });

    // The push of that book uploads the picked picture.
    await page.getByRole('button', { name: 'Push to AudiobookShelf' }).click();
    const push = page.getByRole('dialog', { name: 'Push to AudiobookShelf' });
    await push.getByRole('button', { name: 'Push to ABS' }).click();
    await until(async () => {
      const r = await fetch(`${abs.baseUrl}/api/items/li_amber/cover?raw=1`);
      return r.ok && Buffer.from(await r.arrayBuffer()).equals(PICKED);
    }, 'the picked cover on the server', 30_000);
    const other = Buffer.from(await (await fetch(`${abs.baseUrl}/api/items/li_glass/cover?raw=1`)).arrayBuffer());
    assert.ok(!other.equals(PICKED), 'another book keeps its cover');
  } finally {
    await w.close();
    await abs.stop();
  }
});
