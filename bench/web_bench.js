// The browser page's speed, beside the native program's, on one 4096 x 4096
// RGBA image:
//
// - the conversion in memory (the file's bytes to the bytes `ximconv FILE`
//   writes, through the library), natively with the row loops in their
//   baseline version and in the version the system chose
//   (bench/memory_bench), and in WebAssembly under node with and without
//   its vector instructions;
// - the page in headless Chromium: from the file given to its file chooser
//   to the pixels drawn on the card's canvas;
// - the PNG image of `ximconv -png`, natively on one thread with zlib and in
//   the page's WebAssembly with pako, which deflates to the same bytes.
//
// Each round runs every contender once, in turn, each a median of its own
// runs; the table gives the median of the rounds, and each share is the
// median over rounds of the native baseline time over the WebAssembly time
// of the same round (above 1: faster than native).
//
//   cmake --workflow --preset bench && cmake --workflow --preset web &&
//   cmake --build --preset web --target web_core_scalar && node bench/web_bench.js
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..');
const web = path.join(root, 'build', 'web');
process.env.XIMCONV_PAGE ??= path.join(web, 'ximconv.html');
process.env.XIMCONV ??= path.join(web, 'ximconv');
process.env.XIMGEN ??= path.join(web, 'ximgen');
process.env.XIMCONV_NPM_DIR ??= path.join(web, 'web', 'npm');
process.env.XIMCONV_WORK ??= path.join(web, 'bench-work');
const browser = require(path.join(root, 'web', 'tests', 'browser.js'));

const rounds = Number(process.env.ROUNDS || 7);
const runs = 5;
const benchDir = path.join(root, 'build', 'bench', 'bench');
const image = browser.generated('rgba', 4096, 4096, 'rgba-4096.xim');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The library natively: built as it ships, or with its row loops in one
// version only, for the baseline processor ('plain').
function native(build, png = false) {
  const program = path.join(benchDir, build === 'plain' ? 'memory_bench_plain' : 'memory_bench');
  const args = [image, String(runs), ...(png ? ['png'] : [])];
  const [ms, ran] = execFileSync(program, args, { encoding: 'utf8' }).trim().split(' ');
  return { ms: Number(ms), ran };
}

// The module under a node of its own, so that each round starts afresh as
// a page's worker does; task 2 is the PPM image, 5 the PNG image.
function wasm(core, task = 2) {
  const script = `
    const create = require(${JSON.stringify(core)});
    const fs = require('fs');
    create({ wasmBinary: fs.readFileSync(${JSON.stringify(core.replace(/\.js$/, '.wasm'))}) }).then((M) => {
      const bytes = fs.readFileSync(${JSON.stringify(image)});
      const times = [];
      for (let i = 0; i < ${runs}; ++i) {
        const at = M._ximweb_alloc(bytes.length);
        M.HEAPU8.set(bytes, at);
        const start = performance.now();
        M._ximweb_convert(at, bytes.length, ${task});
        times.push(performance.now() - start);
        M._ximweb_free(at);
      }
      times.sort((a, b) => a - b);
      console.log(times[Math.floor(times.length / 2)]);
    });`;
  return Number(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' }).trim());
}

async function page() {
  const context = await browser.openPage();
  try {
    await browser.chooseFiles(context.tab, [image]);
    await browser.settledCards(context.tab, 1);
    return await context.tab.$eval('#cards > li', (card) => ({ drawn: Number(card.dataset.drawnMs), convert: Number(card.dataset.convertMs) }));
  } finally {
    await context.close();
  }
}

(async () => {
  const simd = path.join(web, 'web', 'page_core.js');
  const scalar = path.join(web, 'web', 'page_core_scalar.js');
  const results = {
    plain: [], chosen: [], simd: [], scalar: [], drawn: [], pageConvert: [], simdRatio: [], scalarRatio: [],
    nativePng: [], wasmPng: [], pngRatio: [],
  };
  let chosenLoops = '';
  for (let round = 0; round < rounds; ++round) {
    const shown = await page();
    const plain = native('plain').ms;
    const chosen = native('chosen');
    chosenLoops = chosen.ran;
    const withSimd = wasm(simd);
    const withoutSimd = wasm(scalar);
    results.plain.push(plain);
    results.chosen.push(chosen.ms);
    results.simd.push(withSimd);
    results.scalar.push(withoutSimd);
    results.drawn.push(shown.drawn);
    results.pageConvert.push(shown.convert);
    results.simdRatio.push(plain / withSimd);
    results.scalarRatio.push(plain / withoutSimd);
    const nativePng = native('chosen', true).ms;
    const wasmPng = wasm(simd, 5);
    results.nativePng.push(nativePng);
    results.wasmPng.push(wasmPng);
    results.pngRatio.push(nativePng / wasmPng);
    process.stderr.write(`round ${round + 1} of ${rounds}\n`);
  }
  const ms = (values) => `${median(values).toFixed(1)} ms`;
  console.log(`4096 x 4096 RGBA, ${rounds} rounds, ${os.cpus()[0].model}, ${os.cpus().length} CPUs, node ${process.version}`);
  console.log('| what | median | speed, as a share of the native baseline build |');
  console.log('| --- | --- | --- |');
  console.log(`| native, baseline row loops | ${ms(results.plain)} | 1 |`);
  console.log(`| native, ${chosenLoops} row loops (the system's choice) | ${ms(results.chosen)} | |`);
  console.log(`| WebAssembly with SIMD (the page's) | ${ms(results.simd)} | ${median(results.simdRatio).toFixed(2)} |`);
  console.log(`| WebAssembly without SIMD | ${ms(results.scalar)} | ${median(results.scalarRatio).toFixed(2)} |`);
  console.log(`| the page: its worker's conversion (PPM and PGM, RGBA pixels) | ${ms(results.pageConvert)} | |`);
  console.log(`| the page: file chosen to pixels drawn | ${ms(results.drawn)} | |`);
  console.log('');
  console.log('| PNG image, one thread | median | speed, as a share of native |');
  console.log('| --- | --- | --- |');
  console.log(`| native, zlib | ${ms(results.nativePng)} | 1 |`);
  console.log(`| WebAssembly with SIMD, pako (the page's) | ${ms(results.wasmPng)} | ${median(results.pngRatio).toFixed(2)} |`);
  fs.rmSync(image);
})();
