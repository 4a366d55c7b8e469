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

  function addFiles(files) {
    for (const file of files) cards.push(makeCard(file));
    updateSummary();
  }

  function makeCard(file) {
    const card = { file, state: 'reading', closed: false, info: null, started: performance.now() };
    const root = element('li', 'card');
    root.dataset.state = 'reading';
    card.root = root;

    const head = element('div', 'card-head');
    const title = element('h2', null, file.name);
    title.id = `card-${cards.length + 1}-${Date.now()}`;
    root.setAttribute('aria-labelledby', title.id);
    const state = element('span', 'state', 'Waiting…');
    state.setAttribute('role', 'status');
    head.append(title, state, button('×', () => closeCard(card), `Close ${file.name}`));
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
    const zoom = button('Actual size', () => {
      const actual = view.classList.toggle('actual');
      zoom.setAttribute('aria-pressed', String(actual));
    });
    zoom.setAttribute('aria-pressed', 'false');
    const alphaLabel = element('label');
    const alphaOnly = element('input');
    alphaOnly.type = 'checkbox';
    alphaOnly.setAttribute('role', 'switch');
    alphaLabel.append(alphaOnly, ' Alpha plane alone');
    alphaLabel.hidden = true;
    alphaOnly.addEventListener('change', () => show(card, alphaOnly.checked ? 'alpha' : 'show'));
    controls.append(zoom, alphaLabel);

    const facts = element('dl', 'facts');
    facts.hidden = true;
    const depthNote = element('p', 'note');
    depthNote.hidden = true;
    const problem = element('p', 'note problem');
    problem.hidden = true;
    const messagesLabel = element('p', 'messages-label', 'Messages, as the command line prints them:');
    const messages = element('pre', 'messages');
    messages.setAttribute('aria-label', `Messages for ${file.name}`);
    messagesLabel.hidden = messages.hidden = true;

    const saves = element('div', 'saves');
    saves.hidden = true;
    const name = baseName(file.name);
    saves.append(
      button('Save PNG', () => save(card, 'png', `${name}.png`), `Save ${file.name} as PNG`),
      button('Save PPM', () => save(card, 'ppm', `${name}.ppm`), `Save ${file.name} as PPM`),
      button('Save PGM (alpha)', () => save(card, 'pgm', `${name}.pgm`), `Save the alpha plane of ${file.name} as PGM`),
    );

    root.append(head, progress, view, controls, depthNote, facts, problem, messagesLabel, messages, saves);
    Object.assign(card, { state, progress, view, canvas: null, controls, alphaLabel, alphaOnly, facts, depthNote, problem, messages, messagesLabel, saves });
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

  function finish(card, done) {
    if (card.closed) return;
    card.progress.hidden = true;
    const info = done.info || card.info;
    card.messages.textContent = done.messages;
    card.messages.hidden = card.messagesLabel.hidden = done.messages === '';
    if (done.tooLarge) {
      card.problem.textContent =
        `This image needs about ${megabytes(info.needed)} of memory to convert here, more than this page can hold ` +
        `(${megabytes(info.budget)}); the command line converts it: ximconv FILE > FILE.ppm`;
      card.problem.hidden = false;
      setState(card, 'failed', 'Too large for this page');
      return;
    }
    if (done.broken) {
      card.problem.textContent = `This file could not be converted here: ${done.error}`;
      card.problem.hidden = false;
      setState(card, 'failed', 'Failed');
      return;
    }
    if (!done.converted) {
      setState(card, 'failed', 'Failed');
      return;
    }
    const damaged = card.file.size < info.fullSize;
    setState(card, damaged ? 'damaged' : 'converted', damaged ? 'Damaged: ends early' : 'Converted');
    if (info.maxval !== 255) {
      card.depthNote.textContent =
        `Shown, and saved as PNG, scaled to 8 bits per channel; PPM and PGM keep the file's ${info.bits} bits ` +
        `(maxval ${info.maxval}).`;
      card.depthNote.hidden = false;
    }
    card.alphaLabel.hidden = info.kind !== 'rgba';
    card.view.classList.toggle('checker', info.kind === 'rgba');
    card.saves.hidden = false;
    card.saves.firstChild.hidden = info.width * info.height === 0;
    draw(card, done.data, info);
    card.root.dataset.drawnMs = (performance.now() - card.started).toFixed(1);
    if (done.timing) card.root.dataset.convertMs = done.timing.convert.toFixed(1);
  }

  function draw(card, pixels, info) {
    const { width, height } = info;
    if (width * height === 0) {
      card.problem.textContent = 'The image has no pixels to show.';
      card.problem.hidden = false;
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
    } catch {
      card.problem.textContent = 'This image is too large for the browser to draw; it can still be saved.';
      card.problem.hidden = false;
    }
  }

  function show(card, task) {
    card.alphaOnly.disabled = true;
    ask(card, task, {
      onDone: (done) => {
        card.alphaOnly.disabled = false;
        if (done.converted) draw(card, done.data, card.info);
        card.view.classList.toggle('checker', task === 'show');
      },
    }, true);
  }

  // What a save gives: the bytes of a PPM or PGM image, or a PNG file.
  function fetchSaved(card, task) {
    return new Promise((resolve) => {
      ask(card, task, {
        onDone: (done) => {
          if (!done.converted) resolve(null);
          else resolve(done.blob || new Blob([done.data], { type: 'application/octet-stream' }));
        },
      }, true);
    });
  }

  async function save(card, task, name) {
    const blob = await fetchSaved(card, task);
    if (blob) download(blob, name);
  }

  saveAll.addEventListener('click', async () => {
    const ready = cards.filter((c) => (c.root.dataset.state === 'converted' || c.root.dataset.state === 'damaged') && c.info.width * c.info.height > 0);
    if (!ready.length) return;
    saveAll.disabled = true;
    const files = {};
    const used = new Set();
    for (const [i, card] of ready.entries()) {
      summary.textContent = `Making PNG files for the zip archive: ${i + 1} of ${ready.length}…`;
      const blob = await fetchSaved(card, 'png');
      if (!blob) continue;
      let name = `${baseName(card.file.name)}.png`;
      for (let n = 2; used.has(name); ++n) name = `${baseName(card.file.name)} (${n}).png`;
      used.add(name);
      // PNG is compressed already: stored as it is.
      files[name] = [new Uint8Array(await blob.arrayBuffer()), { level: 0 }];
    }
    download(new Blob([fflate.zipSync(files)], { type: 'application/zip' }), 'ximconv-images.zip');
    saveAll.disabled = false;
    updateSummary();
  });

  function closeCard(card) {
    card.closed = true;
    forget(card);
    // Releases the pixels now rather than when the collector gets to them.
    if (card.canvas) card.canvas.width = card.canvas.height = 0;
    card.root.remove();
    cards.splice(cards.indexOf(card), 1);
    updateSummary();
  }
  document.getElementById('close-all').addEventListener('click', () => {
    for (const card of [...cards]) closeCard(card);
    chooser.focus();
  });

  function updateSummary() {
    batch.hidden = cards.length === 0;
    const count = (state) => cards.filter((c) => c.root.dataset.state === state).length;
    const pending = cards.length - count('converted') - count('damaged') - count('failed');
    let text = `${count('converted')} converted, ${count('damaged')} damaged, ${count('failed')} failed`;
    if (pending) text += `; ${pending} still to go`;
    summary.textContent = text;
    saveAll.disabled = count('converted') + count('damaged') === 0;
  }

  chooser.addEventListener('change', () => {
    addFiles(chooser.files);
    chooser.value = '';
  });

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
    if (event.dataTransfer?.files.length) addFiles(event.dataTransfer.files);
  });
})();
