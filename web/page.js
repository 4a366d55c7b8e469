// The page: a card for each file given to it, filled by the worker, which
// converts one file at a time so that a batch of any length never holds
// more than one conversion's memory.
'use strict';
(() => {
  // A worker whose module has grown past this is started afresh before the
  // next task, since a module's memory never shrinks.
  const RESTART_ABOVE = 256 << 20;

  const cardsList = document.getElementById('cards');
  const chooser = document.getElementById('files');
  const folderChooser = document.getElementById('folder');
  const filterEmpty = document.getElementById('filter-empty');
  const batch = document.getElementById('batch');
  const summary = document.getElementById('summary');
  const saveAll = document.getElementById('save-all');
  const overlay = document.getElementById('drop-overlay');

  // The worker and its queue of tasks, each {card, task, file, onInfo,
  // onProgress, onDone}.
  const workerUrl = URL.createObjectURL(new Blob([XIMCONV_WORKER_SOURCE], { type: 'text/javascript' }));
  let worker = null;
  const queue = [];
  let running = null;
  let nextId = 1;

  function startWorker() {
    worker = new Worker(workerUrl);
    worker.onmessage = ({ data }) => {
      if (!running || data.id !== running.id) return;
      if (data.type === 'info') {
        running.onInfo?.(data.info);
      } else if (data.type === 'progress') {
        running.onProgress?.(data);
      } else {
        const job = running;
        running = null;
        if (data.broken || data.heap > RESTART_ABOVE) stopWorker();
        job.onDone(data);
        pump();
      }
    };
    worker.onerror = (event) => {
      event.preventDefault();
      const job = running;
      running = null;
      stopWorker();
      job?.onDone({ converted: false, messages: '', broken: true, error: event.message || 'the converter stopped' });
      pump();
    };
  }
  function stopWorker() {
    worker?.terminate();
    worker = null;
  }
  function pump() {
    while (!running && queue.length) {
      const job = queue.shift();
      if (job.card.closed) continue;
      if (!worker) startWorker();
      running = job;
      job.id = nextId++;
      worker.postMessage({ id: job.id, task: job.task, file: job.card.file });
    }
  }
  // Saving is what someone waits for: it goes before the conversions
  // still queued.
  function ask(card, task, handlers, urgent = false) {
    const job = { card, task, ...handlers };
    if (urgent) queue.unshift(job);
    else queue.push(job);
    pump();
  }
  function forget(card) {
    for (let i = queue.length - 1; i >= 0; --i) if (queue[i].card === card) queue.splice(i, 1);
    if (running?.card === card) {
      // The only way to stop a conversion is to stop its worker.
      running = null;
      stopWorker();
      pump();
    }
  }

  // Small builders that set text, never markup.
  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function button(text, onClick, label) {
    const node = element('button', 'button', text);
    node.type = 'button';
    if (label) node.setAttribute('aria-label', label);
    node.addEventListener('click', onClick);
    return node;
  }
  function megabytes(bytes) {
    if (bytes >= 2 ** 30) return `${(bytes / 2 ** 30).toFixed(1)} GB`;
    return `${Math.max(1, Math.round(bytes / 2 ** 20))} MB`;
  }
  function describeKind(info) {
    if (info.kind === 'colormapped') return `colour-mapped, ${info.colors} colour${info.colors === 1 ? '' : 's'}`;
    if (info.kind === 'rgb') return 'RGB';
    if (info.kind === 'rgba') return 'RGBA';
    return `unknown (${info.channels} channels of ${info.bits} bits)`;
  }
  function baseName(name) {
    return name.replace(/\.xim$/i, '') || name;
  }
  const isXim = (name) => /\.xim$/i.test(name);
  // Names sorted as a person reads them: "scan 2" before "scan 10".
  const byName = (a, b) => a.localeCompare(b, undefined, { numeric: true });
  // A long name or path breaks after its separators, where a reader expects
  // it to, rather than at any letter; <wbr> adds no text.
  function breakableName(node, name) {
    for (const part of name.split(/(?<=[/\\_.\-])/)) {
      if (node.childNodes.length) node.append(element('wbr'));
      node.append(part);
    }
    return node;
  }
  // "0.006", "12", "0.3": enough figures to show how little a file holds.
  function percent(fraction) {
    const value = 100 * fraction;
    if (value >= 10) return value.toFixed(0);
    if (value >= 1) return value.toFixed(1);
    if (value < 0.0001) return 'less than 0.0001';
    return value.toPrecision(1);
  }
  function download(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = element('a');
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  const cards = [];

  // Each of `files` is {file, path}: the path is the file's name, or its
  // place in the folder it came from.
  function addFiles(files) {
    for (const { file, path } of files) cards.push(makeCard(file, path));
    updateSummary();
  }

  function makeCard(file, path = file.name) {
    const card = { file, path, state: 'reading', closed: false, info: null, note: '', started: performance.now() };
    const root = element('li', 'card');
    root.dataset.state = 'reading';
    // Focus comes here when the card before it is closed.
    root.tabIndex = -1;
    card.root = root;

    const head = element('div', 'card-head');
    const title = breakableName(element('h2'), path);
    title.id = `card-${nextCardId++}`;
    root.setAttribute('aria-labelledby', title.id);
    const state = element('span', 'state', 'Waiting…');
    state.setAttribute('role', 'status');
    head.append(title, state, button('×', () => closeCard(card), `Close ${path}`));
    head.lastChild.classList.add('close');

    const progress = element('progress');
    progress.max = 1;
    progress.value = 0;
    progress.setAttribute('aria-label', `Reading ${file.name}`);

    // The canvas is made when there are pixels to draw, so that only cards
    // with an image hold one.
    const view = element('div', 'view');
    view.hidden = true;

    const controls = element('div', 'controls');
    controls.hidden = true;
    const zoomGroup = element('div', 'zoom');
    zoomGroup.setAttribute('role', 'group');
    zoomGroup.setAttribute('aria-label', `Zoom for ${path}`);
    for (const [text, zoom, label] of ZOOMS) {
      const choice = button(text, () => setZoom(card, zoom), label);
      choice.dataset.zoom = zoom;
      choice.setAttribute('aria-pressed', String(zoom === 'fit'));
      zoomGroup.append(choice);
    }
    // Two views besides the image as it is, for an image with an alpha
    // plane: its colour without the alpha, and the alpha alone in grey.
    const planeSwitch = (text, mode) => {
      const label = element('label', 'switch');
      const input = element('input');
      input.type = 'checkbox';
      input.setAttribute('role', 'switch');
      input.dataset.mode = mode;
      label.append(input, ` ${text}`);
      input.addEventListener('change', () => {
        for (const other of card.switches) if (other !== input) other.checked = false;
        show(card, input.checked ? mode : 'show');
      });
      return label;
    };
    const planeSwitches = element('div', 'switches');
    planeSwitches.append(planeSwitch('Colour only', 'colour'), planeSwitch('Alpha plane alone', 'alpha'));
    planeSwitches.hidden = true;
    controls.append(zoomGroup, planeSwitches);

    const facts = element('dl', 'facts');
    facts.hidden = true;
    const depthNote = element('p', 'note');
    depthNote.hidden = true;
    const problem = element('p', 'note problem');
    problem.hidden = true;
    const messagesLabel = element('p', 'messages-label', 'Messages:');
    const messages = element('pre', 'messages');
    messages.setAttribute('aria-label', `Messages for ${path}`);
    messagesLabel.hidden = messages.hidden = true;

    const saves = element('div', 'saves');
    saves.hidden = true;
    const name = baseName(file.name);
    const savePgm = button('Save PGM (alpha)', () => save(card, 'pgm', `${name}.pgm`), `Save the alpha plane of ${path} as PGM`);
    saves.append(
      button('Save PNG', () => save(card, 'png', `${name}.png`), `Save ${path} as PNG`),
      button('Save PPM', () => save(card, 'ppm', `${name}.ppm`), `Save ${path} as PPM`),
      savePgm,
    );

    root.append(head, progress, view, controls, depthNote, facts, problem, messagesLabel, messages, saves);
    const switches = [...planeSwitches.querySelectorAll('input')];
    Object.assign(card, {
      state, progress, view, canvas: null, controls, zoomGroup, zoom: 'fit', planeSwitches, switches, mode: 'show',
      facts, depthNote, problem, messages, messagesLabel, saves, savePgm,
    });
    cardsList.append(root);

    ask(card, 'show', {
      onInfo: (info) => showFacts(card, info),
      onProgress: (p) => showProgress(card, p),
      onDone: (done) => finish(card, done),
    });
    return card;
  }

  function showProgress(card, p) {
    if (p.stage === 'reading') {
      card.progress.value = p.done / Math.max(p.total, 1);
      card.state.textContent = `Reading… ${Math.floor((100 * p.done) / Math.max(p.total, 1))}%`;
    } else {
      card.progress.removeAttribute('value');
      card.progress.setAttribute('aria-label', `Converting ${card.file.name}`);
      card.state.textContent = 'Converting…';
    }
  }

  function showFacts(card, info) {
    card.info = info;
    if (!info.header) return;
    const rows = [
      ['Size', `${info.width} × ${info.height} pixels`],
      ['Kind', describeKind(info)],
      ['Bits per channel', String(info.bits)],
      ['Bytes per line', String(info.bytesPerLine)],
      ['Author', info.author],
      ['Date', info.date],
      ['Program', info.program],
    ];
    card.facts.replaceChildren();
    for (const [term, value] of rows) {
      card.facts.append(element('dt', null, term), element('dd', null, value === '' ? '(none)' : value));
    }
    card.facts.hidden = false;
  }

  function setState(card, state, text) {
    card.state.textContent = text;
    card.root.dataset.state = state;
    card.state.className = 'state';
    updateSummary();
  }
  function setProblem(card, text) {
    card.note = text;
    card.problem.textContent = text;
    card.problem.hidden = false;
  }

  function finish(card, done) {
    if (card.closed) return;
    card.progress.hidden = true;
    const info = done.info || card.info;
    card.messages.textContent = done.messages;
    card.messages.hidden = card.messagesLabel.hidden = done.messages === '';
    if (done.tooLarge) {
      // A header's numbers can claim far more than a file holds: that is
      // what is wrong with such a file, not the page's memory.
      const claimed = info.fullSize - 1024;
      const held = Math.max(0, card.file.size - 1024);
      if (held < claimed / 2) {
        setProblem(card, `Not converted: the header claims ${info.width} × ${info.height} pixels; ` +
          `the file holds ${percent(held / claimed)}% of them.`);
        setState(card, 'failed', 'Failed: far shorter than its header says');
        return;
      }
      setProblem(card,
        `This image needs about ${megabytes(info.needed)} of memory to convert here, more than this page can hold ` +
        `(${megabytes(info.budget)}); the command line converts it: ximconv FILE > FILE.ppm`);
      setState(card, 'failed', 'Too large for this page');
      return;
    }
    if (done.broken) {
      setProblem(card, `This file could not be converted here: ${done.error}`);
      setState(card, 'failed', 'Failed');
      return;
    }
    if (!done.converted) {
      setState(card, 'failed', 'Failed');
      return;
    }
    const damaged = card.file.size < info.fullSize;
    setState(card, damaged ? 'damaged' : 'converted', damaged ? 'Damaged: ends early' : 'Converted');
    const keep = info.kind === 'rgba' ? 'PPM and PGM keep' : 'PPM keeps';
    if (info.maxval > 255) {
      card.depthNote.textContent =
        `Its samples are bytes, 0 to 255, under a maxval of ${info.maxval} (${info.bits} bits), which viewers show ` +
        `nearly black; shown here with 255 as full brightness. ${keep} the samples and maxval as they are; ` +
        `the PNG image holds each as 16 bits, v × 65535 / ${info.maxval}, with an sBIT chunk of ${info.bits} bits.`;
      card.depthNote.hidden = false;
    } else if (info.maxval !== 255) {
      card.depthNote.textContent =
        `Shown scaled to 8 bits per channel; ${keep} the file's ${info.bits} bits (maxval ${info.maxval}), ` +
        `and the PNG image its samples scaled to 8 bits with an sBIT chunk of ${info.bits} bits.`;
      card.depthNote.hidden = false;
    }
    card.planeSwitches.hidden = info.kind !== 'rgba';
    card.view.classList.toggle('checker', info.kind === 'rgba');
    card.saves.hidden = false;
    card.saves.firstChild.hidden = info.width * info.height === 0;
    // Only an image with an alpha plane has an alpha image to save.
    card.savePgm.hidden = info.kind !== 'rgba';
    draw(card, done.data, info);
    card.root.dataset.drawnMs = (performance.now() - card.started).toFixed(1);
    if (done.timing) card.root.dataset.convertMs = done.timing.convert.toFixed(1);
  }

  function draw(card, pixels, info) {
    const { width, height } = info;
    if (width * height === 0) {
      setProblem(card, 'The image has no pixels to show.');
      return;
    }
    if (!card.canvas) {
      card.canvas = element('canvas');
      card.canvas.setAttribute('role', 'img');
      card.canvas.setAttribute('aria-label', `${card.file.name}: ${width} × ${height} pixels`);
      card.view.append(card.canvas);
    }
    try {
      card.canvas.width = width;
      card.canvas.height = height;
      const context = card.canvas.getContext('2d');
      if (!context || card.canvas.width !== width) throw new Error('canvas too large');
      context.putImageData(new ImageData(new Uint8ClampedArray(pixels.buffer), width, height), 0, 0);
      card.view.hidden = false;
      card.controls.hidden = false;
      applyZoom(card);
    } catch {
      setProblem(card, 'This image is too large for the browser to draw; it can still be saved.');
    }
  }

  // Fit: the whole image in the card, at most as tall as most of the
  // window, enlarged or made smaller; the others are image pixels to a
  // screen pixel, the view scrolling where the image is larger than it.
  // Enlarged pixels stay square and sharp.
  const ZOOMS = [
    ['Fit', 'fit', 'Fit the image to the card'],
    ['1:1', '1', 'Actual size'],
    ['2×', '2', 'Twice the size'],
    ['4×', '4', 'Four times the size'],
    ['8×', '8', 'Eight times the size'],
  ];
  function setZoom(card, zoom) {
    card.zoom = zoom;
    for (const choice of card.zoomGroup.children) choice.setAttribute('aria-pressed', String(choice.dataset.zoom === zoom));
    applyZoom(card);
  }
  function applyZoom(card) {
    const canvas = card.canvas;
    if (!canvas || !canvas.width) return;
    let scale;
    if (card.zoom === 'fit') {
      const room = card.root.clientWidth - 2 * parseFloat(getComputedStyle(card.root).paddingLeft) - 2;
      scale = Math.min(room / canvas.width, (0.7 * window.innerHeight) / canvas.height);
      if (!(scale > 0)) scale = 1;
    } else {
      scale = Number(card.zoom);
    }
    card.view.dataset.zoom = card.zoom;
    canvas.style.width = `${canvas.width * scale}px`;
    canvas.style.height = `${canvas.height * scale}px`;
    canvas.classList.toggle('sharp', scale >= 1);
  }
  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      for (const card of cards) if (card.zoom === 'fit') applyZoom(card);
    }, 100);
  });

  function show(card, task) {
    for (const input of card.switches) input.disabled = true;
    ask(card, task, {
      onDone: (done) => {
        for (const input of card.switches) input.disabled = false;
        if (done.converted) draw(card, done.data, card.info);
        card.mode = task;
        card.view.classList.toggle('checker', task === 'show');
      },
    }, true);
  }

  // What a save gives: the bytes of the command line's PPM, PGM or PNG
  // image, made by the library in the worker; the canvas only shows.
  function fetchSaved(card, task) {
    return new Promise((resolve) => {
      ask(card, task, {
        onDone: (done) => {
          if (!done.converted) resolve(null);
          else resolve(new Blob([done.data], { type: task === 'png' ? 'image/png' : 'application/octet-stream' }));
        },
      }, true);
    });
  }

  async function save(card, task, name) {
    const blob = await fetchSaved(card, task);
    if (blob) download(blob, name);
  }

  // What the report says of each file: its state, what its header says,
  // the messages, and the PNG the zip holds for it.
  const REPORT_FIELDS = ['path', 'state', 'status', 'png', 'bytes', 'width', 'height', 'kind', 'bits', 'maxval',
    'bytesPerLine', 'colors', 'author', 'date', 'program', 'note', 'messages'];
  function reportEntry(card, png) {
    const info = card.info?.header ? card.info : null;
    const entry = {
      path: card.path,
      state: ['converted', 'damaged', 'failed'].includes(card.root.dataset.state) ? card.root.dataset.state : 'not finished',
      status: card.state.textContent,
      png: png || '',
      bytes: card.file.size,
    };
    for (const key of ['width', 'height', 'kind', 'bits', 'maxval', 'bytesPerLine', 'colors', 'author', 'date', 'program']) {
      entry[key] = info ? info[key] : null;
    }
    if (info && info.kind !== 'colormapped') entry.colors = null;
    entry.note = card.note;
    entry.messages = card.messages.textContent;
    return entry;
  }
  function csvField(value) {
    const text = value === null || value === undefined ? '' : String(value);
    return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  }
  function reportCsv(entries) {
    const lines = [REPORT_FIELDS, ...entries.map((e) => REPORT_FIELDS.map((key) => e[key]))];
    return lines.map((fields) => fields.map(csvField).join(',')).join('\r\n') + '\r\n';
  }

  // The zip: a PNG for each image, in the folders the files came from, and
  // the report of every file, failures included.
  saveAll.addEventListener('click', async () => {
    const all = [...cards];
    const ready = all.filter((c) => (c.root.dataset.state === 'converted' || c.root.dataset.state === 'damaged') && c.info.width * c.info.height > 0);
    saveAll.disabled = true;
    const files = {};
    // Names that differ only in case would overwrite each other where the
    // zip is unpacked on most computers.
    const used = new Set(['report.csv', 'report.json']);
    const saved = new Map();
    for (const [i, card] of ready.entries()) {
      summary.textContent = `Making PNG files for the zip archive: ${i + 1} of ${ready.length}…`;
      const blob = await fetchSaved(card, 'png');
      if (!blob) continue;
      const stem = baseName(card.path);
      let name = `${stem}.png`;
      for (let n = 2; used.has(name.toLowerCase()); ++n) name = `${stem} (${n}).png`;
      used.add(name.toLowerCase());
      saved.set(card, name);
      // PNG is compressed already: stored as it is.
      files[name] = [new Uint8Array(await blob.arrayBuffer()), { level: 0 }];
    }
    const entries = all.map((card) => reportEntry(card, saved.get(card)));
    const text = new TextEncoder();
    files['report.csv'] = text.encode(reportCsv(entries));
    files['report.json'] = text.encode(`${JSON.stringify({ files: entries }, null, 2)}\n`);
    download(new Blob([fflate.zipSync(files)], { type: 'application/zip' }), 'ximconv-images.zip');
    saveAll.disabled = false;
    updateSummary();
  });

  function closeCard(card, moveFocus = true) {
    card.closed = true;
    forget(card);
    // Releases the pixels now rather than when the collector gets to them.
    if (card.canvas) card.canvas.width = card.canvas.height = 0;
    const at = cards.indexOf(card);
    card.root.remove();
    cards.splice(at, 1);
    updateSummary();
    if (moveFocus) {
      // Focus goes on to the next card shown, or back to the one before.
      const shown = (c) => !c.root.hidden;
      const next = cards.slice(at).find(shown) || cards.slice(0, at).reverse().find(shown);
      (next ? next.root : chooser).focus();
    }
  }
  document.getElementById('close-all').addEventListener('click', () => {
    for (const card of [...cards]) closeCard(card, false);
    chooser.focus();
  });

  function updateSummary() {
    batch.hidden = cards.length === 0;
    const count = (state) => cards.filter((c) => c.root.dataset.state === state).length;
    const pending = cards.length - count('converted') - count('damaged') - count('failed');
    let text = `${count('converted')} converted, ${count('damaged')} damaged, ${count('failed')} failed`;
    if (pending) text += `; ${pending} still to go`;
    summary.textContent = text;
    saveAll.disabled = cards.length === 0;
    const counts = { all: cards.length, damaged: count('damaged'), failed: count('failed') };
    for (const input of filterInputs) input.nextElementSibling.textContent = `${FILTER_NAMES[input.value]} (${counts[input.value]})`;
    applyFilter();
  }

  // The filter shows all cards, or only the damaged or the failed ones.
  const FILTER_NAMES = { all: 'All', damaged: 'Damaged', failed: 'Failed' };
  const filterInputs = [...document.querySelectorAll('#filter input')];
  const chosenFilter = () => filterInputs.find((input) => input.checked)?.value || 'all';
  function applyFilter() {
    const filter = chosenFilter();
    let shown = 0;
    for (const card of cards) {
      card.root.hidden = filter !== 'all' && card.root.dataset.state !== filter;
      if (!card.root.hidden) ++shown;
    }
    filterEmpty.hidden = shown > 0 || cards.length === 0;
    filterEmpty.textContent = `No ${filter} files.`;
  }
  for (const input of filterInputs) {
    input.addEventListener('change', () => {
      applyFilter();
      for (const card of cards) if (!card.root.hidden && card.zoom === 'fit') applyZoom(card);
    });
  }
  let nextCardId = 1;

  chooser.addEventListener('change', () => {
    addFiles([...chooser.files].map((file) => ({ file, path: file.name })));
    chooser.value = '';
  });
  // A chosen folder gives its .xim files, at any depth, by their paths.
  folderChooser.addEventListener('change', () => {
    const files = [...folderChooser.files]
      .filter((file) => isXim(file.name))
      .map((file) => ({ file, path: file.webkitRelativePath || file.name }))
      .sort((a, b) => byName(a.path, b.path));
    addFiles(files);
    folderChooser.value = '';
  });

  // What was dropped, in the order given: each file as it is, and each
  // folder's .xim files, at any depth, in the order of their names. Each
  // dropped item is read as a file system handle where the browser gives
  // one (Chromium does, even for a page opened from disk), else as an
  // entry, else as the plain file it also is.
  async function droppedFiles(items) {
    const found = [];
    const sorted = (children) => children.sort((a, b) => byName(a.name, b.name));
    const visitHandle = async (handle, where, inFolder) => {
      const path = where ? `${where}/${handle.name}` : handle.name;
      if (handle.kind === 'directory') {
        const children = [];
        for await (const child of handle.values()) children.push(child);
        for (const child of sorted(children)) await visitHandle(child, path, true);
      } else if (!inFolder || isXim(handle.name)) {
        found.push({ file: await handle.getFile(), path });
      }
    };
    const readAll = async (directory) => {
      const reader = directory.createReader();
      const all = [];
      // A reader gives a folder's entries a batch at a time.
      for (;;) {
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (!batch.length) return sorted(all);
        all.push(...batch);
      }
    };
    const visitEntry = async (entry, inFolder) => {
      if (entry.isDirectory) {
        for (const child of await readAll(entry)) await visitEntry(child, true);
      } else if (!inFolder || isXim(entry.name)) {
        const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
        found.push({ file, path: entry.fullPath.replace(/^\//, '') });
      }
    };
    for (const { handle, entry, file } of items) {
      const before = found.length;
      try {
        const opened = await handle;
        if (!opened) throw new Error('no handle');
        await visitHandle(opened, '', false);
        continue;
      } catch {
        found.length = before;
      }
      try {
        if (!entry) throw new Error('no entry');
        await visitEntry(entry, false);
        continue;
      } catch {
        found.length = before;
      }
      if (file) found.push({ file, path: file.name });
    }
    return found;
  }

  // Files dropped anywhere on the page; the overlay shows while they are
  // dragged over it.
  let dragDepth = 0;
  const carriesFiles = (event) => [...(event.dataTransfer?.types || [])].includes('Files');
  document.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) return;
    ++dragDepth;
    overlay.hidden = false;
  });
  document.addEventListener('dragleave', () => {
    if (dragDepth > 0 && --dragDepth === 0) overlay.hidden = true;
  });
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    dragDepth = 0;
    overlay.hidden = true;
    // The items last only as long as the event: all they give is taken
    // now, and read after.
    const items = [];
    for (const item of event.dataTransfer?.items || []) {
      if (item.kind !== 'file') continue;
      const handle = item.getAsFileSystemHandle?.().catch(() => null) ?? null;
      items.push({ handle, entry: item.webkitGetAsEntry?.() ?? null, file: item.getAsFile() });
    }
    if (!items.length) return;
    droppedFiles(items).then(addFiles, (error) => {
      summary.textContent = `The dropped files could not be read: ${error.message || error}`;
      batch.hidden = false;
    });
  });
})();
