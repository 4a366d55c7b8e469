// What the browser tests share: Chromium started headless on the built page
// from file://, files given to it through its file chooser or dropped on
// it, the cards read back, and the command line's own answers to compare.
'use strict';
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through ctest`);
  return value;
};
const page = env('XIMCONV_PAGE');
const ximconv = env('XIMCONV');
const ximgen = env('XIMGEN');
const work = env('XIMCONV_WORK');
const puppeteer = require(path.join(env('XIMCONV_NPM_DIR'), 'node_modules', 'puppeteer-core'));

// Chromium from XIMCONV_CHROMIUM or the PATH. Without it the tests are
// skipped (status 77), unless XIMCONV_REQUIRE_TOOLS says they must run.
function findChromium() {
  if (process.env.XIMCONV_CHROMIUM) return process.env.XIMCONV_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (found.status === 0) return found.stdout.trim();
  }
  return null;
}
const chromium = findChromium();
if (!chromium) {
  console.log('no Chromium found on the PATH or in XIMCONV_CHROMIUM');
  process.exit(process.env.XIMCONV_REQUIRE_TOOLS ? 1 : 77);
}

fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

// One browser, with a page on the built file, and every request any of its
// pages or workers makes.
async function openPage() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ximconv-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  // Chromium will not start as root with its sandbox; nobody else needs it off.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, defaultViewport: { width: 1280, height: 900 } });
  const requests = [];
  const watch = async (target) => {
    const session = await target.createCDPSession().catch(() => null);
    if (!session) return;
    session.on('Network.requestWillBeSent', ({ request }) => requests.push(request.url));
    await session.send('Network.enable').catch(() => {});
  };
  browser.on('targetcreated', watch);
  const tab = await browser.newPage();
  const errors = [];
  tab.on('pageerror', (error) => errors.push(String(error)));
  tab.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  const downloads = fs.mkdtempSync(path.join(work, 'downloads-'));
  const browserSession = await browser.target().createCDPSession();
  await browserSession.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  const url = `file://${page}`;
  await tab.goto(url, { waitUntil: 'load' });
  const close = async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { browser, tab, url, requests, errors, downloads, browserSession, close };
}

// Gives files to the page through its own file chooser, as a person does,
// or a folder through its folder chooser.
async function chooseFiles(tab, files, chooserId = 'files') {
  const [chooser] = await Promise.all([tab.waitForFileChooser(), tab.click(`label[for="${chooserId}"]`)]);
  await chooser.accept(files);
}

// Drops files or folders from disk on the page, as a file manager does.
async function dropFiles(tab, files) {
  const session = await tab.createCDPSession();
  const data = { items: [], files, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await session.send('Input.dispatchDragEvent', { type, x: 400, y: 300, data });
  }
  await session.detach();
}

// Waits until every card has finished, and returns what each shows.
async function settledCards(tab, count, timeout = 120000) {
  await tab.waitForFunction(
    (n) => {
      const cards = [...document.querySelectorAll('#cards > li')];
      return cards.length === n && cards.every((c) => ['converted', 'damaged', 'failed'].includes(c.dataset.state));
    },
    { timeout, polling: 100 },
    count,
  );
  return tab.$$eval('#cards > li', (cards) =>
    cards.map((c) => ({
      name: c.querySelector('h2').textContent,
      state: c.dataset.state,
      status: c.querySelector('.state').textContent,
      messages: c.querySelector('.messages').hidden ? '' : c.querySelector('.messages').textContent,
      text: c.innerText,
      saves: [...c.querySelectorAll('.saves button')].filter((s) => !s.hidden && !s.closest('[hidden]')).map((s) => s.textContent),
      facts: Object.fromEntries([...c.querySelectorAll('.facts dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
    })),
  );
}

// The pixels of card `index`'s canvas, RGBA.
async function canvasPixels(tab, index) {
  const encoded = await tab.$$eval(
    '#cards > li',
    (cards, i) => {
      const canvas = cards[i].querySelector('canvas');
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      let binary = '';
      for (let j = 0; j < data.length; j += 0x8000) binary += String.fromCharCode(...data.subarray(j, j + 0x8000));
      return { width: canvas.width, height: canvas.height, base64: btoa(binary) };
    },
    index,
  );
  return { width: encoded.width, height: encoded.height, data: Buffer.from(encoded.base64, 'base64') };
}

// Runs `click` and returns the name and bytes of the one file it made the
// page download, once the download is complete.
async function downloadBy(context, click) {
  // Chromium lets a page start at most ten downloads a second.
  await new Promise((resolve) => setTimeout(resolve, 120));
  const before = new Set(fs.readdirSync(context.downloads));
  const completed = new Promise((resolve) => {
    const listener = (event) => {
      if (event.state === 'completed') {
        context.browserSession.off('Browser.downloadProgress', listener);
        resolve();
      }
    };
    context.browserSession.on('Browser.downloadProgress', listener);
  });
  await click();
  await completed;
  const added = fs.readdirSync(context.downloads).filter((f) => !before.has(f) && !f.endsWith('.crdownload'));
  if (added.length !== 1) throw new Error(`expected one new download, found ${added.join(', ')}`);
  const file = path.join(context.downloads, added[0]);
  const bytes = fs.readFileSync(file);
  fs.rmSync(file);
  return { name: added[0], bytes };
}

// Clicks the button labelled `label` on card `index` and returns what it
// saved.
async function saveFrom(context, index, label) {
  const cards = await context.tab.$$('#cards > li');
  const button = await cards[index].$(`xpath/.//button[normalize-space()="${label}"]`);
  return downloadBy(context, () => button.click());
}

// The command line's answer for a file: `ximconv FILE`,
// `ximconv -alphaout=- FILE` and `ximconv -png FILE`; and its messages as
// the page gives them, which name the PPM image the page saves where the
// command line names its standard output.
function commandLine(file) {
  const ppm = spawnSync(ximconv, [file], { maxBuffer: 1 << 30 });
  const pgm = spawnSync(ximconv, ['-alphaout=-', file], { maxBuffer: 1 << 30 });
  const png = spawnSync(ximconv, ['-png', file], { maxBuffer: 1 << 30 });
  const messages = ppm.stderr.toString();
  const pageMessages = messages.replace(/ in standard output$/gm, ' in the PPM image');
  return { status: ppm.status, ppm: ppm.stdout, pgm: pgm.stdout, png: png.stdout, messages, pageMessages };
}

// A PNG image as Pillow decodes it (tests/png_pillow.py, under Debian's
// Python, which has Pillow): its mode, size and samples; null where Pillow
// is missing.
function pillowDecode(bytes, name) {
  const python = '/usr/bin/python3';
  if (!fs.existsSync(python)) return null;
  const image = path.join(work, name);
  const samples = `${image}.samples`;
  fs.writeFileSync(image, bytes);
  const run = spawnSync(python, [path.join(__dirname, '..', '..', 'tests', 'png_pillow.py'), image, samples], { encoding: 'utf8' });
  if (run.status === 77) return null;
  if (run.status !== 0) throw new Error(`Pillow could not decode ${name}: ${run.stderr}`);
  const [mode, width, height] = run.stdout.split('\n')[0].split(' ');
  return { mode, width: Number(width), height: Number(height), samples: fs.readFileSync(samples) };
}

// The entries of a zip archive, by name.
function unzip(bytes) {
  const fflate = require(path.join(env('XIMCONV_NPM_DIR'), 'node_modules', 'fflate'));
  return fflate.unzipSync(new Uint8Array(bytes));
}

// A PPM or PGM image's samples, scaled to 8 bits as the page shows them:
// from 0..maxval, or for a deep image, whose samples are the file's bytes,
// as those bytes.
function ppmSamples(bytes) {
  const header = /^P[56]\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(bytes.toString('latin1', 0, 64));
  const [width, height, maxval] = header.slice(1).map(Number);
  const data = bytes.subarray(header[0].length);
  const wide = maxval > 255;
  const count = data.length / (wide ? 2 : 1);
  const samples = new Uint8Array(count);
  for (let i = 0; i < count; ++i) {
    const value = wide ? data.readUInt16BE(2 * i) : data[i];
    samples[i] = wide ? Math.min(value, 255) : Math.round((value * 255) / maxval);
  }
  return { width, height, maxval, samples };
}

// Writes an Xim file built from its fields: the header's numbers as decimal
// text at their offsets, its texts, a colour map, then the planes.
function ximFile(name, { width, height, channels, bits = 8, bytesPerLine = 0, colors = 0, colormap = [], author = '', date = '', program = '', planes }) {
  const header = Buffer.alloc(1024);
  const put = (offset, value) => header.write(String(value), offset, 'latin1');
  put(0, 3);
  put(8, 1024);
  put(16, width);
  put(24, height);
  put(32, colors);
  put(40, channels);
  if (bytesPerLine) put(43, bytesPerLine);
  put(52, bits);
  header.write(author, 64, 'latin1');
  header.write(date, 112, 'latin1');
  header.write(program, 144, 'latin1');
  colormap.forEach(([r, g, b], i) => header.set([r, g, b], 256 + 3 * i));
  const file = path.join(work, name);
  fs.writeFileSync(file, Buffer.concat([header, ...planes]));
  return file;
}

// A plane whose byte at (column, row) depends on both and on the plane, so
// that a swapped channel, a flipped row or a shifted column shows.
function plane(bytesPerLine, height, seed) {
  const bytes = Buffer.alloc(bytesPerLine * height);
  for (let r = 0; r < height; ++r) {
    for (let c = 0; c < bytesPerLine; ++c) bytes[r * bytesPerLine + c] = (c * 7 + r * 31 + seed * 85) & 0xff;
  }
  return bytes;
}

function generated(kind, width, height, name = `${kind}-${width}x${height}.xim`) {
  const file = path.join(work, name);
  fs.writeFileSync(file, execFileSync(ximgen, [kind, String(width), String(height)], { maxBuffer: 1 << 30 }));
  return file;
}

module.exports = {
  openPage, chooseFiles, dropFiles, settledCards, canvasPixels, downloadBy, saveFrom, commandLine, ppmSamples,
  pillowDecode, ximFile, plane, generated, unzip, work,
};
