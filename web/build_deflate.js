// Makes the script that the page's WebAssembly module runs before its own:
// pako's zlib modules (deflate, its trees, the CRC-32 and Adler-32, the
// stream and the constants), which the PNG writer calls from
// lib/png_deflate_web.cpp, as one object, `ximconvDeflate`.
//
//   node build_deflate.js PAKO_DIR OUTPUT_JS
//
// pako's own bundles export its Deflate class alone; the writer needs
// zlib's calls themselves, with a dictionary and a sync flush on each band,
// and the checksums. Its modules are CommonJS files that require each
// other by relative name, so each is wrapped in a function and given a
// `require` that answers with the others; nothing is fetched and nothing
// global is touched, in a worker or in node.
'use strict';
const fs = require('fs');
const path = require('path');

const [pakoDir, output] = process.argv.slice(2);
if (!output) {
  console.error('usage: node build_deflate.js PAKO_DIR OUTPUT_JS');
  process.exit(2);
}
const modules = ['deflate', 'trees', 'crc32', 'adler32', 'messages', 'constants', 'zstream'];
const version = JSON.parse(fs.readFileSync(path.join(pakoDir, 'package.json'), 'utf8')).version;

const wrapped = modules.map((name) => {
  const source = fs.readFileSync(path.join(pakoDir, 'lib', 'zlib', `${name}.js`), 'utf8');
  for (const [, wanted] of source.matchAll(/require\(\s*'([^']*)'\s*\)/g)) {
    if (!modules.includes(wanted.replace(/^\.\//, ''))) {
      console.error(`pako's ${name}.js requires ${wanted}, which is not among the modules bundled`);
      process.exit(1);
    }
  }
  return `  ${JSON.stringify(`./${name}`)}: function (module, exports, require) {\n${source}\n  },`;
});

const script = `// pako ${version}'s zlib modules, (MIT AND Zlib), for the PNG writer.
var ximconvDeflate = (function () {
  const sources = {
${wrapped.join('\n')}
  };
  const loaded = {};
  const require = (name) => {
    if (!loaded[name]) {
      const module = { exports: {} };
      loaded[name] = module;
      sources[name](module, module.exports, require);
    }
    return loaded[name].exports;
  };
  return {
    deflate: require('./deflate'),
    ZStream: require('./zstream'),
    crc32: require('./crc32'),
    adler32: require('./adler32'),
    constants: require('./constants'),
    deflated: null,
  };
})();
`;
fs.writeFileSync(output, script);
