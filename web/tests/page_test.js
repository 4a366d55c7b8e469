// The page in headless Chromium, opened from file://, against this build's
// ximconv: what it draws, what it saves and what it says, for good files,
// bad ones and a batch; and that it asks nothing of any network.
'use strict';
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const test = require('node:test');
const b = require('./browser.js');

// Every request a page made: the page itself, and the worker it makes from
// its own bytes.
function assertNoRequests(context) {
  const others = context.requests.filter((url) => url !== context.url && !url.startsWith('blob:null/'));
  assert.deepEqual(others, []);
  assert.deepEqual(context.errors, []);
}

// The canvas against the command line's PPM and PGM, both scaled to 8 bits
// as the page shows them. A canvas keeps its colours multiplied by alpha,
// so a colour under partial alpha can read back rounded: exact where the
// pixel is opaque, within the rounding elsewhere; the alpha is exact.
function assertPixelsMatch(pixels, expected, label) {
  const colour = b.ppmSamples(expected.ppm);
  const alpha = b.ppmSamples(expected.pgm);
  assert.equal(pixels.width, colour.width, label);
  assert.equal(pixels.height, colour.height, label);
  let mismatches = 0;
  for (let p = 0; p < colour.width * colour.height; ++p) {
    const a = pixels.data[4 * p + 3];
    const wantAlpha = expected.hasAlpha ? alpha.samples[p] : 255;
    if (a !== wantAlpha) ++mismatches;
    const slack = a === 255 ? 0 : a === 0 ? 255 : Math.ceil(255 / a);
    for (let c = 0; c < 3; ++c) {
      if (Math.abs(pixels.data[4 * p + c] - colour.samples[3 * p + c]) > slack) ++mismatches;
    }
  }
  assert.equal(mismatches, 0, `${label}: pixels differ from the command line's`);
}

// "Colour only": the PPM's colours, every pixel opaque.
function assertColourOnly(pixels, ppm, label) {
  const colour = b.ppmSamples(ppm);
  for (let p = 0; p < colour.width * colour.height; ++p) {
    const at = 4 * p;
    for (let c = 0; c < 3; ++c) {
      if (pixels.data[at + c] !== colour.samples[3 * p + c]) assert.fail(`${label}: colour-only view differs at pixel ${p}`);
    }
    if (pixels.data[at + 3] !== 255) assert.fail(`${label}: colour-only view is not opaque at pixel ${p}`);
  }
}

// Turns on the card's view switch for `mode` and waits for the view.
async function flipSwitch(tab, index, mode) {
  const card = (await tab.$$('#cards > li'))[index];
  await (await card.$(`input[data-mode="${mode}"]`)).click();
  await tab.waitForFunction((n) => [...document.querySelectorAll('#cards > li')[n].querySelectorAll('input[role="switch"]')].every((s) => !s.disabled), {}, index);
  return tab.$$eval('#cards > li', (all, n) => [...all[n].querySelectorAll('input[role="switch"]')].map((s) => [s.dataset.mode, s.checked]), index);
}

function assertGreyMatches(pixels, pgm, label) {
  const alpha = b.ppmSamples(pgm);
  for (let p = 0; p < alpha.width * alpha.height; ++p) {
    const at = 4 * p;
    const want = alpha.samples[p];
    if (pixels.data[at] !== want || pixels.data[at + 1] !== want || pixels.data[at + 2] !== want || pixels.data[at + 3] !== 255) {
      assert.fail(`${label}: alpha view differs at pixel ${p}`);
    }
  }
}

// Images of every kind the converter handles, each with its own pattern.
function imageCases() {
  const examples = process.env.XIMCONV_EXAMPLES;
  const gradient = (bpl, height) => b.plane(bpl, height, 0);
  return [
    { label: 'colour-mapped example', file: path.join(examples, 'colormap.xim') },
    { label: 'RGB example', file: path.join(examples, 'rgb.xim') },
    { label: 'RGBA example', file: path.join(examples, 'rgba.xim'), hasAlpha: true },
    { label: 'RGB declaring 16 bits', file: b.generated('rgb16', 37, 23) },
    {
      label: 'RGBA declaring 12 bits',
      file: b.ximFile('twelve-bits.xim', { width: 14, height: 6, channels: 4, bits: 12, planes: [0, 1, 2, 3].map((s) => b.plane(14, 6, s)) }),
      hasAlpha: true,
    },
    {
      label: '4 bits with clamping',
      file: b.ximFile('four-bits.xim', { width: 9, height: 5, channels: 4, bits: 4, planes: [0, 1, 2, 3].map((s) => b.plane(9, 5, s)) }),
      hasAlpha: true,
    },
    {
      label: 'colour map of five colours',
      file: b.ximFile('five-colours.xim', {
        width: 11, height: 7, channels: 1, colors: 5,
        colormap: [[255, 0, 0], [0, 255, 0], [0, 0, 255], [10, 20, 30], [200, 100, 50]],
        planes: [Buffer.from(gradient(11, 7).map((v) => v % 7))],
      }),
    },
    {
      label: 'bytes per line below the width',
      file: b.ximFile('narrow-lines.xim', { width: 13, height: 6, channels: 3, bytesPerLine: 9, planes: [0, 1, 2].map((s) => b.plane(9, 6, s)) }),
    },
    {
      label: 'short file',
      file: b.ximFile('short.xim', { width: 10, height: 8, channels: 4, planes: [b.plane(10, 8, 0), b.plane(10, 8, 1).subarray(0, 37)] }),
      hasAlpha: true,
      damaged: true,
    },
  ];
}

test('images of each kind: drawn, saved and described as the command line converts them', async () => {
  const cases = imageCases();
  const context = await b.openPage();
  try {
    await b.chooseFiles(context.tab, cases.map((c) => c.file));
    const cards = await b.settledCards(context.tab, cases.length);
    for (const [i, c] of cases.entries()) {
      const expected = { ...b.commandLine(c.file), hasAlpha: c.hasAlpha };
      const card = cards[i];
      assert.equal(card.name, path.basename(c.file), 'cards keep the order the files were given in');
      assert.equal(card.state, c.damaged ? 'damaged' : 'converted', c.label);
      assert.equal(card.messages, expected.pageMessages, `${c.label}: the command line's messages`);
      assertPixelsMatch(await b.canvasPixels(context.tab, i), expected, c.label);

      const ppm = await b.saveFrom(context, i, 'Save PPM');
      assert.equal(ppm.name, path.basename(c.file, '.xim') + '.ppm');
      assert.ok(ppm.bytes.equals(expected.ppm), `${c.label}: saved PPM`);
      // Only an image with an alpha plane offers its alpha image.
      assert.deepEqual(card.saves, c.hasAlpha ? ['Save PNG', 'Save PPM', 'Save PGM (alpha)'] : ['Save PNG', 'Save PPM'], c.label);
      if (c.hasAlpha) {
        const pgm = await b.saveFrom(context, i, 'Save PGM (alpha)');
        assert.ok(pgm.bytes.equals(expected.pgm), `${c.label}: saved PGM`);
      }
      // The library's PNG writer, on a port of the command line's deflate:
      // the command line's bytes, colour type, depth, sBIT and texts alike.
      const png = await b.saveFrom(context, i, 'Save PNG');
      assert.equal(png.name, path.basename(c.file, '.xim') + '.png');
      assert.ok(expected.png.length > 0 && png.bytes.equals(expected.png), `${c.label}: saved PNG is the command line's -png`);

      // The views of an image with an alpha plane, one switch on at a time.
      const switches = await context.tab.$$eval('#cards > li', (all, n) => [...all[n].querySelectorAll('.switches')].filter((s) => !s.hidden).length, i);
      assert.equal(switches, c.hasAlpha ? 1 : 0, c.label);
      if (c.hasAlpha) {
        assert.deepEqual(await flipSwitch(context.tab, i, 'colour'), [['colour', true], ['alpha', false]], c.label);
        assertColourOnly(await b.canvasPixels(context.tab, i), expected.ppm, c.label);
        assert.deepEqual(await flipSwitch(context.tab, i, 'alpha'), [['colour', false], ['alpha', true]], c.label);
        assertGreyMatches(await b.canvasPixels(context.tab, i), expected.pgm, c.label);
        assert.deepEqual(await flipSwitch(context.tab, i, 'alpha'), [['colour', false], ['alpha', false]], c.label);
        assertPixelsMatch(await b.canvasPixels(context.tab, i), expected, `${c.label}, back to the image`);
      }
    }
    const rgba = cards[2].facts;
    assert.deepEqual([rgba.Size, rgba.Kind, rgba['Bits per channel'], rgba['Bytes per line']], ['128 × 96 pixels', 'RGBA', '8', '128']);
    assert.equal(cards[6].facts.Kind, 'colour-mapped, 5 colours');
    assert.match(cards[3].text, /samples are bytes, 0 to 255, under a maxval of 65535 \(16 bits\)/);
    assert.match(cards[4].text, /under a maxval of 4095 \(12 bits\)/);
    assert.match(cards[5].text, /scaled to 8 bits per channel; PPM and PGM keep the file's 4 bits/);
    // A deep image is not drawn nearly black: its brightest samples are the
    // file's brightest bytes.
    const deep = await b.canvasPixels(context.tab, 3);
    assert.ok(Math.max(...deep.data.filter((_, k) => k % 4 !== 3)) > 200, 'the 16-bit image is drawn bright');
    // The clamping warning names what the page saves.
    assert.match(cards[5].messages, /samples above maxval 15 were written as 15 in the PPM image\n/);
    assert.doesNotMatch(cards.map((c) => c.messages).join(''), /standard output/);
    assertNoRequests(context);
  } finally {
    await context.close();
  }
});

// Two images whose alpha a canvas would lose: colours under every alpha
// from 0 to 255, and one cut short in its alpha plane, whose colour planes
// are whole but whose pixels past the cut are fully transparent. Decoded,
// the page's PNG holds the PPM's colours and the PGM's alpha exactly,
// transparent pixels keeping their colour; it is the command line's -png,
// in a single save and in the zip.
test('lossless PNG: partly transparent and cut short in its alpha plane, as the command line writes them, in the zip too', async (t) => {
  const [width, height] = [23, 11];
  const colour = [0, 1, 2].map((s) => b.plane(width, height, s));
  const alpha = Buffer.alloc(width * height);
  for (let p = 0; p < alpha.length; ++p) alpha[p] = p % 5 === 0 ? 0 : (p * 37) & 0xff;
  const cases = [
    { label: 'partly transparent', file: b.ximFile('partly-transparent.xim', { width, height, channels: 4, author: 'Ann', program: 'paint', planes: [...colour, alpha] }) },
    { label: 'cut short in its alpha plane', file: b.ximFile('alpha-cut.xim', { width, height, channels: 4, planes: [...colour, alpha.subarray(0, 100)] }), damaged: true },
  ];
  const context = await b.openPage();
  try {
    await b.chooseFiles(context.tab, cases.map((c) => c.file));
    const cards = await b.settledCards(context.tab, cases.length);
    const singles = {};
    for (const [i, c] of cases.entries()) {
      assert.equal(cards[i].state, c.damaged ? 'damaged' : 'converted', c.label);
      const expected = b.commandLine(c.file);
      const png = await b.saveFrom(context, i, 'Save PNG');
      assert.ok(png.bytes.equals(expected.png), `${c.label}: the command line's -png`);
      singles[png.name] = png.bytes;

      const decoded = b.pillowDecode(png.bytes, `${path.basename(c.file)}.png`);
      if (!decoded) {
        assert.ok(!process.env.XIMCONV_REQUIRE_TOOLS, 'Pillow is missing from /usr/bin/python3');
        t.diagnostic('no Pillow under /usr/bin/python3: the decoded samples are not checked');
        continue;
      }
      assert.deepEqual([decoded.mode, decoded.width, decoded.height], ['RGBA', width, height], c.label);
      const ppm = b.ppmSamples(expected.ppm).samples;
      const pgm = b.ppmSamples(expected.pgm).samples;
      let transparentColour = 0;
      for (let p = 0; p < width * height; ++p) {
        const pixel = decoded.samples.subarray(4 * p, 4 * p + 4);
        if (!pixel.equals(Buffer.from([ppm[3 * p], ppm[3 * p + 1], ppm[3 * p + 2], pgm[p]]))) {
          assert.fail(`${c.label}: pixel ${p} is ${[...pixel]}, the command line's is ${[...ppm.subarray(3 * p, 3 * p + 3)]}, ${pgm[p]}`);
        }
        if (pgm[p] === 0 && (ppm[3 * p] || ppm[3 * p + 1] || ppm[3 * p + 2])) ++transparentColour;
      }
      assert.ok(transparentColour > 20, `${c.label}: the fixture has coloured pixels that are fully transparent`);
    }

    const zip = b.unzip((await b.downloadBy(context, () => context.tab.click('#save-all'))).bytes);
    for (const [name, bytes] of Object.entries(singles)) {
      assert.ok(zip[name] && Buffer.from(zip[name]).equals(bytes), `${name}: the zip holds the single save`);
    }
    assertNoRequests(context);
  } finally {
    await context.close();
  }
});

test('bad files: each a card with the command line\'s message, and the rest of the batch still converts', async () => {
  const png = path.join(b.work, 'picture.png');
  fs.writeFileSync(png, Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n\0\0\0\rIHDR', 'latin1'), Buffer.alloc(2000, 7)]));
  // compress's output, as old archives hold it: "Scan.xim.Z".
  const compressed = path.join(b.work, 'scan.xim.Z');
  fs.writeFileSync(compressed, Buffer.concat([Buffer.from([0x1f, 0x9d, 0x90]), Buffer.alloc(3000, 0x33)]));
  const empty = path.join(b.work, 'empty.xim');
  fs.writeFileSync(empty, '');
  const text = path.join(b.work, 'notes.txt');
  fs.writeFileSync(text, 'These are not the pixels you are looking for.\n'.repeat(40));
  const rgba = fs.readFileSync(path.join(process.env.XIMCONV_EXAMPLES, 'rgba.xim'));
  const truncated = path.join(b.work, 'truncated.xim');
  fs.writeFileSync(truncated, rgba.subarray(0, 700));
  // A header declaring 32767 x 32767 in 2 KB: the planes need 1 GB, the
  // images 3 GB more.
  const huge = b.ximFile('huge-header.xim', { width: 32767, height: 32767, channels: 3, planes: [Buffer.alloc(1024, 0x5a)] });
  // A file larger than the page can hold, with nothing on the disk past its
  // header.
  const large = b.ximFile('large.xim', { width: 30000, height: 30000, channels: 3, planes: [] });
  fs.truncateSync(large, 1024 + 3 * 30000 * 30000);
  // 57 KB of a colour-mapped image whose header claims 30000 x 30000.
  const claims = b.ximFile('claims-too-much.xim', { width: 30000, height: 30000, channels: 1, colors: 2, planes: [Buffer.alloc(57 * 1024, 1)] });
  const good = path.join(process.env.XIMCONV_EXAMPLES, 'rgb.xim');

  const cases = [
    { file: png, state: 'failed', hint: /looks like a PNG image/ },
    { file: compressed, state: 'failed', hint: /looks like compress'd data: decompress it first \('uncompress -c FILE \| ximconv' or 'gzip -dc FILE \| ximconv'\)\n/ },
    { file: empty, state: 'failed' },
    { file: text, state: 'failed' },
    { file: truncated, state: 'failed' },
    { file: huge, state: 'failed', tooLarge: true, claim: 'the header claims 32767 × 32767 pixels; the file holds less than 0.0001% of them' },
    { file: claims, state: 'failed', tooLarge: true, claim: 'the header claims 30000 × 30000 pixels; the file holds 0.006% of them' },
    { file: large, state: 'failed', tooLarge: true, noRun: true },
    { file: good, state: 'converted' },
  ];
  const context = await b.openPage();
  try {
    await b.dropFiles(context.tab, cases.map((c) => c.file));
    const cards = await b.settledCards(context.tab, cases.length);
    for (const [i, c] of cases.entries()) {
      const card = cards[i];
      const label = path.basename(c.file);
      assert.equal(card.state, c.state, label);
      if (!c.tooLarge) {
        assert.equal(card.messages, b.commandLine(c.file).pageMessages, `${label}: the command line's messages`);
      } else if (c.file === huge) {
        // The command line would write 3 GB here; its messages are those of
        // reading the file, which the page still does.
        assert.equal(card.messages, 'ximconv: unable to complete channel: 1024 / 1073676289 (0%)\nximconv: unable to complete channel: 0 / 1024 (0%)\n', label);
      }
      if (c.hint) assert.match(card.messages, c.hint, label);
      // Only an image has a canvas.
      assert.equal(await context.tab.$$eval('#cards > li', (all, n) => all[n].querySelectorAll('canvas').length, i), c.state === 'failed' ? 0 : 1, label);
      // A file far shorter than its header says is told so; a file that
      // holds what it claims, and is too large, is told what it needs.
      const memoryLines = card.text.split('\n').filter((line) => /needs about .* of memory/.test(line));
      assert.equal(memoryLines.length, c.tooLarge && !c.claim ? 1 : 0, `${label}: ${card.text}`);
      if (c.claim) assert.ok(card.text.includes(`Not converted: ${c.claim}.`), `${label}: ${card.text}`);
      assert.equal(/command line/.test(card.text), Boolean(c.tooLarge && !c.claim), `${label}: ${card.text}`);
    }
    const summary = await context.tab.$eval('#summary', (s) => s.textContent);
    assert.equal(summary, '1 converted, 0 damaged, 8 failed');
    assertNoRequests(context);
  } finally {
    await context.close();
  }
});

test('the header\'s texts are shown as text, never as markup', async () => {
  const file = b.ximFile('markup.xim', {
    width: 4, height: 3, channels: 3, author: '<img src=x onerror=alert(1)>', date: '<b>1994</b>', program: 'caf\xe9 & co',
    planes: [0, 1, 2].map((s) => b.plane(4, 3, s)),
  });
  const context = await b.openPage();
  try {
    await b.chooseFiles(context.tab, [file]);
    const [card] = await b.settledCards(context.tab, 1);
    assert.equal(card.facts.Author, '<img src=x onerror=alert(1)>');
    assert.equal(card.facts.Date, '<b>1994</b>');
    assert.equal(card.facts.Program, 'café & co');
    assert.equal(await context.tab.$$eval('#cards img, #cards b', (found) => found.length), 0);
    assertNoRequests(context);
  } finally {
    await context.close();
  }
});

test('a batch of 30 files: converted in order, counted, saved as one zip, and closed', async () => {
  const kinds = ['colormap', 'rgb', 'rgba', 'rgb16'];
  const files = Array.from({ length: 30 }, (_, i) => b.generated(kinds[i % 4], 40 + 9 * i, 30 + 5 * i, `batch-${String(i).padStart(2, '0')}.xim`));
  const context = await b.openPage();
  try {
    await b.dropFiles(context.tab, files);
    const cards = await b.settledCards(context.tab, files.length);
    assert.deepEqual(cards.map((c) => c.name), files.map((f) => path.basename(f)));
    assert.ok(cards.every((c) => c.state === 'converted'));
    assert.equal(await context.tab.$eval('#summary', (s) => s.textContent), '30 converted, 0 damaged, 0 failed');
    for (const i of [0, 17, 29]) {
      assertPixelsMatch(await b.canvasPixels(context.tab, i), { ...b.commandLine(files[i]), hasAlpha: i % 4 === 2 }, path.basename(files[i]));
    }

    const saved = await b.downloadBy(context, () => context.tab.click('#save-all'));
    assert.equal(saved.name, 'ximconv-images.zip');
    const names = [];
    // The zip's central directory: one entry per file, each named.
    for (let at = saved.bytes.indexOf('PK\x01\x02', 0, 'latin1'); at >= 0; at = saved.bytes.indexOf('PK\x01\x02', at + 4, 'latin1')) {
      const length = saved.bytes.readUInt16LE(at + 28);
      names.push(saved.bytes.toString('utf8', at + 46, at + 46 + length));
    }
    assert.deepEqual(names, [...files.map((f) => path.basename(f, '.xim') + '.png'), 'report.csv', 'report.json']);

    // Closing a card takes the keyboard on to the next one.
    const closeButtons = await context.tab.$$('#cards > li .close');
    await closeButtons[3].click();
    assert.equal(await context.tab.$$eval('#cards > li', (c) => c.length), 29);
    assert.equal(await context.tab.evaluate(() => document.activeElement.querySelector('h2')?.textContent), 'batch-04.xim');
    await (await context.tab.$$('#cards > li .close'))[28].click();
    assert.equal(await context.tab.evaluate(() => document.activeElement.querySelector('h2')?.textContent), 'batch-28.xim');
    assert.equal(await context.tab.$eval('#summary', (s) => s.textContent), '28 converted, 0 damaged, 0 failed');
    assertNoRequests(context);
  } finally {
    await context.close();
  }
});

// A folder of an archive: images at three depths, one cut short, one that
// is no image, a name in capitals, and a file that is not an .xim file.
function archiveFolder(name) {
  const root = path.join(b.work, name);
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(path.join(root, 'sub', 'deeper'), { recursive: true });
  const put = (relative, bytes) => fs.writeFileSync(path.join(root, relative), bytes);
  const examples = process.env.XIMCONV_EXAMPLES;
  put('a.xim', fs.readFileSync(path.join(examples, 'rgba.xim')));
  put('b.xim', fs.readFileSync(path.join(examples, 'rgb.xim')).subarray(0, 1024 + 160 * 120 + 500));
  put('sub/Scan 1991.XIM', fs.readFileSync(path.join(examples, 'colormap.xim')));
  put('sub/notes.txt', 'not an image\n');
  put('sub/deeper/c.xim', 'These are not the pixels you are looking for.\n');
  return {
    root,
    // As the page lists them: each folder's files in the order of their
    // names, the folder's name first.
    paths: [`${name}/a.xim`, `${name}/b.xim`, `${name}/sub/deeper/c.xim`, `${name}/sub/Scan 1991.XIM`],
    states: ['converted', 'damaged', 'failed', 'converted'],
  };
}

test('a dropped folder and a chosen one: their .xim files at any depth, filtered, and zipped with their folders and a report', async () => {
  const archive = archiveFolder('archive');
  const loose = path.join(process.env.XIMCONV_EXAMPLES, 'rgb.xim');
  const context = await b.openPage();
  try {
    await b.dropFiles(context.tab, [archive.root, loose]);
    const cards = await b.settledCards(context.tab, 5);
    assert.deepEqual(cards.map((c) => c.name), [...archive.paths, 'rgb.xim']);
    assert.deepEqual(cards.map((c) => c.state), [...archive.states, 'converted']);
    assert.equal(cards[2].messages, b.commandLine(path.join(archive.root, 'sub/deeper/c.xim')).pageMessages);
    assert.equal(await context.tab.$eval('#summary', (s) => s.textContent), '3 converted, 1 damaged, 1 failed');

    // The filter: all, damaged, failed, with their counts.
    const shown = () => context.tab.$$eval('#cards > li', (all) => all.filter((c) => !c.hidden).map((c) => c.querySelector('h2').textContent));
    const labels = await context.tab.$$eval('#filter label', (all) => all.map((l) => l.textContent.trim()));
    assert.deepEqual(labels, ['All (5)', 'Damaged (1)', 'Failed (1)']);
    await context.tab.click('#filter input[value="damaged"]');
    assert.deepEqual(await shown(), ['archive/b.xim']);
    await context.tab.click('#filter input[value="failed"]');
    assert.deepEqual(await shown(), ['archive/sub/deeper/c.xim']);
    // Closing the only failed card leaves the filter showing nothing, and
    // saying so.
    await (await context.tab.$$('#cards > li'))[2].$('.close').then((x) => x.click());
    assert.deepEqual(await shown(), []);
    assert.equal(await context.tab.$eval('#filter-empty', (p) => (p.hidden ? '' : p.textContent)), 'No failed files.');
    await context.tab.click('#filter input[value="all"]');
    assert.equal((await shown()).length, 4);
    assert.equal(await context.tab.$eval('#filter-empty', (p) => p.hidden), true);

    // A folder chosen with the folder chooser gives the same files.
    const chosen = archiveFolder('chosen');
    await b.chooseFiles(context.tab, [chosen.root], 'folder');
    const all = await b.settledCards(context.tab, 8);
    assert.deepEqual(all.slice(4).map((c) => c.name), chosen.paths);
    assert.deepEqual(all.slice(4).map((c) => c.state), chosen.states);

    // The zip: each image's PNG where its file was, and the report of every
    // file, the failed one among them.
    const saved = await b.downloadBy(context, () => context.tab.click('#save-all'));
    const zip = b.unzip(saved.bytes);
    assert.deepEqual(Object.keys(zip), [
      'archive/a.png', 'archive/b.png', 'archive/sub/Scan 1991.png', 'rgb.png',
      'chosen/a.png', 'chosen/b.png', 'chosen/sub/Scan 1991.png', 'report.csv', 'report.json',
    ]);
    for (const [name, bytes] of Object.entries(zip)) {
      if (name.endsWith('.png')) assert.ok(Buffer.from(bytes.subarray(0, 8)).equals(Buffer.from('\x89PNG\r\n\x1a\n', 'latin1')), name);
    }
    const report = JSON.parse(Buffer.from(zip['report.json']).toString('utf8')).files;
    assert.deepEqual(report.map((f) => [f.path, f.state, f.png]), [
      ['archive/a.xim', 'converted', 'archive/a.png'],
      ['archive/b.xim', 'damaged', 'archive/b.png'],
      ['archive/sub/Scan 1991.XIM', 'converted', 'archive/sub/Scan 1991.png'],
      ['rgb.xim', 'converted', 'rgb.png'],
      ['chosen/a.xim', 'converted', 'chosen/a.png'],
      ['chosen/b.xim', 'damaged', 'chosen/b.png'],
      ['chosen/sub/deeper/c.xim', 'failed', ''],
      ['chosen/sub/Scan 1991.XIM', 'converted', 'chosen/sub/Scan 1991.png'],
    ]);
    const [a, damaged, , , , , failed] = report;
    assert.deepEqual([a.width, a.height, a.kind, a.bits, a.maxval, a.bytesPerLine, a.colors, a.bytes], [128, 96, 'rgba', 8, 255, 128, null, fs.statSync(path.join(archive.root, 'a.xim')).size]);
    assert.equal(damaged.messages, b.commandLine(path.join(archive.root, 'b.xim')).pageMessages);
    assert.match(damaged.messages, /unable to complete channel/);
    assert.equal(failed.width, null);
    assert.equal(failed.messages, b.commandLine(path.join(chosen.root, 'sub/deeper/c.xim')).pageMessages);
    assert.notEqual(failed.messages, '');

    // The CSV holds the same, a line for each file, its fields quoted
    // where they hold commas, quotes or line ends.
    const csv = Buffer.from(zip['report.csv']).toString('utf8');
    const rows = [];
    for (const [, quoted, plain, end] of csv.matchAll(/(?:"((?:[^"]|"")*)"|([^",\r\n]*))(,|\r\n)/g)) {
      if (!rows.length || rows.at(-1).done) rows.push({ fields: [], done: false });
      rows.at(-1).fields.push(quoted !== undefined ? quoted.replace(/""/g, '"') : plain);
      if (end === '\r\n') rows.at(-1).done = true;
    }
    const [header, ...lines] = rows.map((r) => r.fields);
    assert.deepEqual(header.slice(0, 4), ['path', 'state', 'status', 'png']);
    assert.equal(lines.length, report.length);
    for (const [i, line] of lines.entries()) {
      const entry = Object.fromEntries(header.map((key, k) => [key, line[k]]));
      assert.equal(entry.path, report[i].path);
      assert.equal(entry.state, report[i].state);
      assert.equal(entry.messages, report[i].messages);
      assert.equal(entry.width, report[i].width === null ? '' : String(report[i].width));
    }
    assertNoRequests(context);
  } finally {
    await context.close();
  }
});

test('zoom: fit, 1:1, 2×, 4× and 8×, enlarged pixels kept sharp', async () => {
  const small = b.ximFile('speck.xim', { width: 17, height: 9, channels: 3, planes: [0, 1, 2].map((s) => b.plane(17, 9, s)) });
  const large = b.generated('rgb', 900, 300, 'wide.xim');
  const context = await b.openPage();
  try {
    await b.chooseFiles(context.tab, [small, large]);
    await b.settledCards(context.tab, 2);
    const look = (index) => context.tab.$$eval('#cards > li', (all, n) => {
      const canvas = all[n].querySelector('canvas');
      const view = all[n].querySelector('.view');
      const box = canvas.getBoundingClientRect();
      return {
        width: box.width, height: box.height, room: view.parentElement.clientWidth,
        rendering: getComputedStyle(canvas).imageRendering,
        pressed: [...all[n].querySelectorAll('.zoom button')].filter((z) => z.getAttribute('aria-pressed') === 'true').map((z) => z.textContent),
      };
    }, index);
    const zoom = async (index, text) => {
      const card = (await context.tab.$$('#cards > li'))[index];
      await (await card.$(`xpath/.//div[@class="zoom"]/button[normalize-space()="${text}"]`)).click();
      return look(index);
    };
    // Fit enlarges the speck to the card's width, sharply, and makes the
    // large image smaller, smoothly; both keep their proportions.
    let small17 = await look(0);
    assert.deepEqual(small17.pressed, ['Fit']);
    assert.ok(small17.width > 17 * 10 && small17.width <= small17.room, JSON.stringify(small17));
    assert.ok(Math.abs(small17.width / small17.height - 17 / 9) < 0.01);
    assert.equal(small17.rendering, 'pixelated');
    const wide = await look(1);
    assert.ok(wide.width < 900 && Math.abs(wide.width / wide.height - 3) < 0.01, JSON.stringify(wide));
    assert.notEqual(wide.rendering, 'pixelated');
    for (const [text, scale] of [['1:1', 1], ['2×', 2], ['4×', 4], ['8×', 8]]) {
      small17 = await zoom(0, text);
      assert.deepEqual([small17.width, small17.height, small17.rendering, small17.pressed], [17 * scale, 9 * scale, 'pixelated', [text]], text);
    }
    // At 1:1 the large image is its own size, the view scrolling over it.
    const actual = await zoom(1, '1:1');
    assert.deepEqual([actual.width, actual.height], [900, 300]);
    assert.ok(await context.tab.$$eval('#cards > li', (all) => {
      const view = all[1].querySelector('.view');
      return view.scrollWidth > view.clientWidth;
    }));
    small17 = await zoom(0, 'Fit');
    assert.ok(small17.width > 170);
    assertNoRequests(context);
  } finally {
    await context.close();
  }
});

test('a long name wraps after its separators, never inside a word', async () => {
  const name = 'scan_of_the_old_archive_from_nineteen-ninety-one_part-03_of_the_library.xim';
  const file = b.ximFile(name, { width: 4, height: 3, channels: 3, planes: [0, 1, 2].map((s) => b.plane(4, 3, s)) });
  const context = await b.openPage();
  try {
    await context.tab.setViewport({ width: 360, height: 740 });
    await b.chooseFiles(context.tab, [file]);
    const [card] = await b.settledCards(context.tab, 1);
    assert.equal(card.name, name);
    const layout = await context.tab.$eval('#cards > li h2', (title) => {
      const tops = new Set();
      const split = [];
      for (const node of title.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const rects = [...range.getClientRects()];
        if (rects.length !== 1) split.push(node.textContent);
        for (const r of rects) tops.add(Math.round(r.top));
      }
      return { lines: tops.size, split, right: title.closest('li').getBoundingClientRect().right };
    });
    assert.ok(layout.lines > 1, 'the name wraps');
    assert.deepEqual(layout.split, [], 'no piece between separators is broken');
    assert.ok(layout.right <= 360, `the card reaches ${layout.right} px`);
    assertNoRequests(context);
  } finally {
    await context.close();
  }
});

test('the page allows nothing from outside itself and works by keyboard', async () => {
  const html = fs.readFileSync(process.env.XIMCONV_PAGE, 'utf8');
  const policy = /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(html)[1];
  assert.match(policy, /default-src 'none'/);
  assert.doesNotMatch(policy, /https?:|\*|unsafe-inline|'unsafe-eval'/);
  assert.doesNotMatch(html, /<(script|link|img|iframe)[^>]*\s(src|href)=/i);

  const context = await b.openPage();
  try {
    // The file chooser is the first stop of the keyboard, and shows it.
    await context.tab.keyboard.press('Tab');
    const focused = await context.tab.evaluate(() => ({
      id: document.activeElement.id,
      outline: getComputedStyle(document.querySelector('label[for="files"]')).outlineStyle,
    }));
    assert.deepEqual(focused, { id: 'files', outline: 'solid' });
    const [chooser] = await Promise.all([context.tab.waitForFileChooser(), context.tab.keyboard.press('Space')]);
    await chooser.accept([path.join(process.env.XIMCONV_EXAMPLES, 'rgba.xim'), path.join(process.env.XIMCONV_EXAMPLES, 'rgb.xim')]);
    await b.settledCards(context.tab, 2);
    // An RGBA image, a short file and a failed one: what the README shows.
    const notes = path.join(b.work, 'notes.txt');
    fs.writeFileSync(notes, 'These are not the pixels you are looking for.\n');
    const cut = b.generated('rgb', 160, 120, 'cut-short.xim');
    fs.truncateSync(cut, 1024 + 160 * 120 + 160 * 50);
    await b.dropFiles(context.tab, [cut, notes]);
    await b.settledCards(context.tab, 4);
    await context.tab.setViewport({ width: 1280, height: 800 });
    await context.tab.screenshot({ path: path.join(path.dirname(process.env.XIMCONV_PAGE), 'page-screenshot.png'), fullPage: true });
    for (const scheme of ['dark', 'light']) {
      await context.tab.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      const background = await context.tab.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(background, scheme === 'dark' ? 'rgb(13, 17, 23)' : 'rgb(246, 247, 249)');
    }
    // A phone's width: no card wider than the screen.
    await context.tab.setViewport({ width: 360, height: 740 });
    const widest = await context.tab.$$eval('#cards > li', (cards) => Math.max(...cards.map((c) => c.getBoundingClientRect().right)));
    assert.ok(widest <= 360, `a card reaches ${widest} px`);
    assertNoRequests(context);
  } finally {
    await context.close();
  }
});
