// The page's worker: reads each file it is given and converts it with the
// WebAssembly module, off the page's thread, one task at a time.
//
// It receives {id, task, file} and answers with any number of
//   {id, type: 'info', info}            what the header says
//   {id, type: 'progress', stage, ...}  how far reading has come
// and then one
//   {id, type: 'done', converted, messages, ...}
// Tasks: 'show' (8-bit RGBA pixels), 'colour' (the same, opaque), 'alpha'
// (the alpha image in grey), 'ppm', 'pgm' and 'png' (the command line's
// bytes: its PNG image from the library's own writer, every sample as the
// file gives it, never through a canvas, which would multiply colour by
// alpha and cut deep samples to 8 bits).
'use strict';

// What one conversion may hold in the module's memory, which stops at 2 GB:
// that, less room for the module itself.
const BUDGET = 2 ** 31 - 2 ** 26;
const CHUNK = 16 << 20;
const TASKS = { show: 0, colour: 0, alpha: 1, ppm: 2, pgm: 3, readOnly: 4, png: 5 };

let core = null;
function loadCore() {
  if (!core) {
    const binary = atob(XIMCONV_WASM);
    const wasmBinary = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) wasmBinary[i] = binary.charCodeAt(i);
    // The program's messages come back as text; nothing goes to the console.
    core = createXimconvCore({ wasmBinary, print: () => {}, printErr: () => {} });
  }
  return core;
}

const utf8 = new TextDecoder('utf-8');
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
const latin1 = new TextDecoder('windows-1252');

function cString(M, at) {
  return utf8.decode(M.HEAPU8.subarray(at, M.HEAPU8.indexOf(0, at)));
}
function copyBytes(M, [at, length]) {
  return M.HEAPU8.slice(at, at + length);
}
// The header's texts are whatever bytes their writer put there: UTF-8 where
// they are that, else the single-byte code page such old files used.
function headerText(M, [at, length]) {
  const bytes = M.HEAPU8.subarray(at, at + length);
  try {
    return strictUtf8.decode(bytes);
  } catch {
    return latin1.decode(bytes);
  }
}

function describe(M, head, fileSize) {
  const at = M._ximweb_alloc(head.length || 1);
  M.HEAPU8.set(head, at);
  const info = JSON.parse(cString(M, M._ximweb_describe(at, head.length, fileSize)));
  M._ximweb_free(at);
  if (info.header) {
    for (const key of ['author', 'date', 'program']) info[key] = headerText(M, info[key]);
  }
  info.budget = BUDGET;
  return info;
}

// Copies the file into the module's memory a piece at a time, saying how
// far it has come; returns the address, or 0 when there is no room.
async function readInto(M, id, blob) {
  const size = blob.size;
  const at = M._ximweb_alloc(size || 1);
  if (!at) return 0;
  for (let offset = 0; offset < size; offset += CHUNK) {
    const part = new Uint8Array(await blob.slice(offset, offset + CHUNK).arrayBuffer());
    M.HEAPU8.set(part, at + offset);
    postMessage({ id, type: 'progress', stage: 'reading', done: offset + part.length, total: size });
  }
  return at;
}

function convert(M, at, size, task) {
  const answer = JSON.parse(cString(M, M._ximweb_convert(at, size, TASKS[task])));
  return {
    converted: answer.converted === 1,
    messages: utf8.decode(M.HEAPU8.subarray(answer.messages[0], answer.messages[0] + answer.messages[1])),
    data: copyBytes(M, answer.data),
  };
}

async function run(id, task, file) {
  const started = performance.now();
  const M = await loadCore();
  const head = new Uint8Array(await file.slice(0, 1024).arrayBuffer());
  const info = describe(M, head, file.size);
  postMessage({ id, type: 'info', info });
  const done = { id, type: 'done', info, converted: false, messages: '' };

  // What the conversion would hold, and what holds the messages when that
  // is too much: reading alone, or, when the header is no Xim header, the
  // header alone, which is all the program reads of such a file.
  let input = file;
  let runTask = task;
  if (info.header && info.needed > BUDGET) {
    done.tooLarge = true;
    if (info.neededToRead > BUDGET) return done;
    runTask = 'readOnly';
  } else if (!info.header && file.size > BUDGET) {
    input = new Blob([head]);
  }

  const at = await readInto(M, id, input);
  if (!at) return { ...done, tooLarge: true };
  postMessage({ id, type: 'progress', stage: 'converting' });
  const read = performance.now();
  let result;
  try {
    result = convert(M, at, input.size, runTask);
  } finally {
    M._ximweb_free(at);
  }
  done.messages = result.messages;
  done.timing = { read: read - started, convert: performance.now() - read };
  if (runTask === 'readOnly' || !result.converted) return done;

  done.converted = true;
  done.data = result.data;
  if (task === 'colour') for (let i = 3; i < done.data.length; i += 4) done.data[i] = 255;
  return done;
}

onmessage = async ({ data: { id, task, file } }) => {
  let done;
  try {
    done = await run(id, task, file);
  } catch (error) {
    // The file could not be read, or the module stopped (it is started
    // afresh for the next file).
    done = { id, type: 'done', converted: false, messages: '', broken: true, error: String(error) };
  }
  const M = await loadCore().catch(() => null);
  done.heap = M ? M.HEAPU8.length : 0;
  postMessage(done, done.data ? [done.data.buffer] : []);
};
