// Puts the page together: one HTML file holding its style, its script, the
// zip library, and the worker's script with the WebAssembly module inside
// it, so that it opens from disk with nothing beside it.
//
//   node build_page.js SOURCE_DIR CORE_JS ZIP_LIBRARY OUTPUT_HTML
//
// The content security policy allows exactly the page's own script and
// style, by their hashes, a worker made from the page's own bytes, and the
// compiling of WebAssembly; nothing is fetched from anywhere.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [sourceDir, coreJs, zipLibrary, output] = process.argv.slice(2);
if (!output) {
  console.error('usage: node build_page.js SOURCE_DIR CORE_JS ZIP_LIBRARY OUTPUT_HTML');
  process.exit(2);
}
const read = (file) => fs.readFileSync(file, 'utf8');

// The module's loader looks for the WebAssembly beside itself; the worker
// hands it the bytes instead, so the loader never fetches anything.
const wasm = fs.readFileSync(coreJs.replace(/\.js$/, '.wasm')).toString('base64');
const worker = [
  read(coreJs),
  `const XIMCONV_WASM = ${JSON.stringify(wasm)};`,
  read(path.join(sourceDir, 'worker.js')),
].join('\n');

// A script inside <script> must not close the element early or open a
// comment; JSON's escapes keep the worker's text inert, and the other
// scripts are checked.
const inert = (text, name) => {
  if (/<\/script|<!--/i.test(text)) {
    console.error(`${name} holds a sequence that would end its <script> element`);
    process.exit(1);
  }
  return text;
};
const workerLiteral = JSON.stringify(worker).replace(/</g, '\\u003c');
const script = [
  `const XIMCONV_WORKER_SOURCE = ${workerLiteral};`,
  inert(read(zipLibrary), 'the zip library'),
  inert(read(path.join(sourceDir, 'page.js')), 'page.js'),
].join('\n');
const style = inert(read(path.join(sourceDir, 'page.css')), 'page.css');

const hash = (text) => `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;
const policy = [
  "default-src 'none'",
  `script-src ${hash(script)} 'wasm-unsafe-eval'`,
  `style-src ${hash(style)}`,
  'worker-src blob:',
  'img-src blob:',
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

let page = read(path.join(sourceDir, 'page.html'));
const fill = (marker, text) => {
  if (!page.includes(marker)) {
    console.error(`page.html lacks ${marker}`);
    process.exit(1);
  }
  // A function, so that "$" in the text is taken as it stands.
  page = page.replace(marker, () => text);
};
fill('@POLICY@', policy);
fill('@STYLE@', style);
fill('@SCRIPT@', script);
fs.writeFileSync(output, page);
