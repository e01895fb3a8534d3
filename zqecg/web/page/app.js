// The ZQ ECG live monitor page: the stream of the monitor's WebSocket drawn on ECG paper at
// true scale, one card per wearer, and the records of the documents directory with playback.
'use strict';

(function () {
  const token = new URLSearchParams(location.search).get('token');
  const withToken = (path) => token ? path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token) : path;
  const $ = (id) => document.getElementById(id);

  // ---- Scale -------------------------------------------------------------------------------
  // A CSS millimetre is 96/25.4 CSS pixels; the calibration factor makes it a true one here.
  const CSS_PX_PER_MM = 96 / 25.4;
  let calibration = Number(localStorage.getItem('zq.calibration')) || 1;
  const pxPerMm = () => CSS_PX_PER_MM * calibration;
  let speed = Number(localStorage.getItem('zq.speed')) || 25;  // mm/s
  let gain = Number(localStorage.getItem('zq.gain')) || 10;    // mm/mV
  const STRIP_MM = 40;        // height of a strip: 4 mV at 10 mm/mV
  const PULSE_MM = 8;         // the calibration pulse's place at the left
  const BASELINE_MM = 24;     // the baseline, from the top: room for R waves above it
  const SWEEP_GAP_S = 0.12;   // the erased stretch ahead of the sweep

  let stream = { sampleRate: 200, baseline: 0, uvPerUnit: 4.4278 };

  // Paper drawn once per size into an offscreen canvas: 1 mm minor lines, 5 mm major lines.
  function drawPaper(ctx, width, height, dpr) {
    const mm = pxPerMm() * dpr;
    ctx.fillStyle = '#fff8f6';
    ctx.fillRect(0, 0, width, height);
    for (const major of [false, true]) {
      ctx.beginPath();
      ctx.strokeStyle = major ? '#e07a7a' : '#f4c4c4';
      ctx.lineWidth = major ? Math.max(1, Math.round(dpr)) : 1;
      const step = major ? 5 : 1;
      for (let i = 0; i * mm <= width + 1; i += step) {
        if (!major && i % 5 === 0) continue;
        const x = Math.round(i * mm) + 0.5;
        ctx.moveTo(x, 0); ctx.lineTo(x, height);
      }
      for (let j = 0; j * mm <= height + 1; j += step) {
        if (!major && j % 5 === 0) continue;
        const y = Math.round(j * mm) + 0.5;
        ctx.moveTo(0, y); ctx.lineTo(width, y);
      }
      ctx.stroke();
    }
  }

  // The 1 mV calibration pulse, 200 ms wide, standing on the baseline.
  function drawPulse(ctx, baselineY, dpr) {
    const mm = pxPerMm() * dpr;
    const x0 = 1.5 * mm, w = 0.2 * speed * mm, h = gain * mm;
    ctx.beginPath();
    ctx.strokeStyle = '#101010';
    ctx.lineWidth = Math.max(1.5, 1.5 * dpr);
    ctx.moveTo(x0 - 1 * mm, baselineY);
    ctx.lineTo(x0, baselineY); ctx.lineTo(x0, baselineY - h);
    ctx.lineTo(x0 + w, baselineY - h); ctx.lineTo(x0 + w, baselineY);
    ctx.lineTo(x0 + w + 1 * mm, baselineY);
    ctx.stroke();
  }

  // A strip of paper with a sweeping trace: samples are written at the sweep position, which
  // runs from left to right and starts over, erasing a short stretch ahead of itself.
  class Strip {
    constructor(canvas) {
      this.canvas = canvas;
      this.paper = document.createElement('canvas');
      this.values = new Float32Array(0);  // mV per column sample; NaN: nothing
      this.labels = [];  // the clinical class of the beat whose R peak is at a column
      this.size = 0;
      this.origin = undefined;  // the stream sample at the left edge of the first sweep
      this.written = -1;  // the last sample written, counted from the origin
      this.resize();
    }
    resize() {
      const dpr = window.devicePixelRatio || 1;
      const cssWidth = Math.max(60, this.canvas.parentElement.clientWidth);
      const cssHeight = STRIP_MM * pxPerMm();
      this.canvas.style.height = cssHeight + 'px';
      this.canvas.width = Math.round(cssWidth * dpr);
      this.canvas.height = Math.round(cssHeight * dpr);
      this.paper.width = this.canvas.width;
      this.paper.height = this.canvas.height;
      drawPaper(this.paper.getContext('2d'), this.paper.width, this.paper.height, dpr);
      this.dpr = dpr;
      const sweepMm = cssWidth / pxPerMm() - PULSE_MM;
      const size = Math.max(10, Math.floor(sweepMm / speed * stream.sampleRate));
      if (size !== this.size) {
        this.size = size;
        this.values = new Float32Array(size).fill(NaN);
        this.labels = new Array(size);
      }
    }
    clear() { this.values.fill(NaN); this.labels = new Array(this.size); this.origin = undefined; this.written = -1; }
    // The class of the beat whose R peak is sample t, while the strip still shows that sample
    // (the class comes some seconds after the beat).
    label(t, text) {
      if (this.origin === undefined) return;
      t -= this.origin;
      if (t < 0 || t > this.written || t <= this.written - this.size) return;
      this.labels[t % this.size] = text;
    }
    // Sample number t of the stream, in mV. The sweep starts at the left edge with the first
    // sample the strip is given.
    put(t, mv) {
      const n = this.size;
      if (this.origin === undefined) this.origin = t;
      t -= this.origin;
      if (t < 0 || t < this.written - n) return;  // older than what the strip shows
      if (this.written >= 0 && t > this.written + 1) {
        for (let k = this.written + 1; k < t && k <= this.written + n; ++k) this.values[k % n] = NaN;
      }
      this.values[t % n] = mv;
      this.labels[t % n] = undefined;
      const gap = Math.round(SWEEP_GAP_S * stream.sampleRate);
      for (let k = 1; k <= gap; ++k) { this.values[(t + k) % n] = NaN; this.labels[(t + k) % n] = undefined; }
      this.written = t;
    }
    draw() {
      const ctx = this.canvas.getContext('2d');
      const dpr = this.dpr, mm = pxPerMm() * dpr;
      ctx.drawImage(this.paper, 0, 0);
      const mid = Math.round(BASELINE_MM * mm);
      drawPulse(ctx, mid, dpr);
      const x0 = PULSE_MM * mm;
      const dx = mm * speed / stream.sampleRate;
      const ymm = gain * mm;
      ctx.beginPath();
      ctx.strokeStyle = '#101010';
      ctx.lineWidth = Math.max(1.5, 1.5 * dpr);
      ctx.lineJoin = 'round';
      let pen = false;
      for (let i = 0; i < this.size; ++i) {
        const v = this.values[i];
        if (Number.isNaN(v)) { pen = false; continue; }
        const x = x0 + i * dx, y = mid - v * ymm;
        if (pen) ctx.lineTo(x, y); else ctx.moveTo(x, y);
        pen = true;
      }
      ctx.stroke();
      // Beat marks: the clinical class above its R peak, ectopic beats in colour.
      ctx.font = `bold ${Math.round(3.2 * mm)}px sans-serif`;
      ctx.textAlign = 'center';
      for (let i = 0; i < this.size; ++i) {
        const l = this.labels[i];
        if (!l) continue;
        const x = x0 + i * dx;
        ctx.fillStyle = LABEL_COLOURS[l] || '#5d6675';
        ctx.fillText(l, x, 4 * mm);
        ctx.fillRect(x - 0.5 * dpr, 5 * mm, Math.max(1, dpr), 1.5 * mm);
      }
      ctx.textAlign = 'start';
      if (this.written >= 0) {  // the sweep's head
        const hx = x0 + (this.written % this.size) * dx;
        ctx.fillStyle = 'rgba(16,16,16,0.9)';
        ctx.beginPath(); ctx.arc(hx, mid - (this.values[this.written % this.size] || 0) * ymm, 2 * dpr, 0, 2 * Math.PI); ctx.fill();
      }
    }
  }

  // The clinical layer's classes: normal beats quiet, ectopic ones loud, dropped detections grey.
  const LABEL_COLOURS = { N: '#2f6f4f', S: '#c47a00', V: '#c62828', F: '#7b3fb1', Q: '#5d6675', X: '#9aa1ad' };
  const LABEL_WORDS = { N: 'normal', S: 'supraventricular ectopic', V: 'ventricular ectopic', F: 'fusion', Q: 'paced or unclassifiable', X: 'dropped as an artefact' };
  const LABEL_SHORT = { N: 'N normal', S: 'S (SVEB)', V: 'V (VEB)', F: 'F fusion', Q: 'Q other' };

  // ---- Wearers -----------------------------------------------------------------------------
  const LINK_WORDS = {
    idle: 'Waiting', searching: 'Searching for the recorder', connecting: 'Connecting',
    connected: 'Connected', stalled: 'Connected, but no data (stalled)', lost: 'Link lost, reconnecting',
  };
  const wearers = new Map();
  const mvOf = (s) => (s - stream.baseline) * stream.uvPerUnit / 1000;

  function stamp() {
    const d = new Date(), p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
  }

  function makeWearer(info) {
    const node = $('wearer-template').content.firstElementChild.cloneNode(true);
    node.dataset.wearer = info.id;
    node.dataset.link = 'idle';
    node.querySelector('.wearer-name').textContent = info.name;
    node.querySelector('.wearer-name').title = info.address;
    $('wearers').appendChild(node);
    const w = {
      info, node, strip: new Strip(node.querySelector('.strip')),
      pending: [],      // [t, value] not drawn yet
      head: -1,         // the next stream sample to draw (fractional)
      received: -1,     // the last sample received
      drawn: -1,        // the last sample drawn
      recording: null,
      values: {},
    };
    const nameInput = node.querySelector('.record-name');
    nameInput.value = (info.name + '-' + stamp()).replace(/[^A-Za-z0-9._-]+/g, '-');
    node.querySelector('.record-form').addEventListener('submit', (e) => {
      e.preventDefault();
      toggleRecording(w);
    });
    wearers.set(info.id, w);
    return w;
  }

  async function toggleRecording(w) {
    const state = w.node.querySelector('.record-state');
    state.classList.remove('bad');
    try {
      const path = `/api/wearers/${encodeURIComponent(w.info.id)}/` + (w.recording ? 'stop' : 'record');
      const body = w.recording ? '{}' : JSON.stringify({ name: w.node.querySelector('.record-name').value.trim() });
      const res = await fetch(withToken(path), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      const answer = await res.json();
      if (!res.ok) throw new Error(answer.error || res.statusText);
      if (answer.duration !== undefined) {
        state.textContent = `Saved ${answer.name}: ${answer.duration} s, heart rate ${answer.minHR}–${answer.maxHR}`;
        w.node.querySelector('.record-name').value = (w.info.name + '-' + stamp()).replace(/[^A-Za-z0-9._-]+/g, '-');
      }
    } catch (err) {
      state.textContent = String(err.message || err);
      state.classList.add('bad');
    }
  }

  function showRecording(w, name) {
    w.recording = name;
    const b = w.node.querySelector('.record-button');
    b.textContent = name ? 'Stop' : 'Record';
    b.classList.toggle('recording', !!name);
    w.node.querySelector('.record-name').disabled = !!name;
    w.node.classList.toggle('recording', !!name);
    if (name) w.node.querySelector('.record-state').textContent = `Recording ${name}`;
  }

  function showValues(w, v) {
    w.values = v;
    const n = (x, digits) => (x === undefined || x === null || x < 0) ? '--' : (digits ? Number(x).toFixed(digits) : String(x));
    const q = (c) => w.node.querySelector(c);
    q('.v-hr').textContent = v.heartRate > 0 ? String(v.heartRate) : '--';
    q('.v-rr').textContent = v.rr > 0 ? String(v.rr) : '--';
    q('.v-motion').textContent = v.motion || '--';
    q('.v-steps').textContent = n(v.steps);
    q('.v-energy').textContent = n(v.energy, 1);
    q('.v-battery').textContent = n(v.battery);
  }

  function addEvent(w, kind, name) {
    const list = w.node.querySelector('.events');
    const li = document.createElement('li');
    li.className = kind;
    const t = document.createElement('time');
    t.textContent = new Date().toLocaleTimeString();
    li.append(t, document.createTextNode(name));
    list.prepend(li);
    while (list.children.length > 30) list.lastChild.remove();
  }

  function onMessage(m) {
    if (m.type === 'hello') {
      stream = { sampleRate: m.sampleRate, baseline: m.baseline, uvPerUnit: m.uvPerUnit };
      $('wearers').replaceChildren();
      wearers.clear();
      for (const info of m.wearers) makeWearer(info);
      return;
    }
    const w = wearers.get(m.w);
    if (!w) return;
    switch (m.type) {
      case 'ecg':
        if (m.t !== w.received + 1 && w.received >= 0) w.jump = true;  // the server dropped a stretch
        for (let i = 0; i < m.s.length; ++i) w.pending.push(m.t + i, mvOf(m.s[i]));
        w.received = m.t + m.s.length - 1;
        // A tab that draws nothing (hidden, asleep) keeps only the newest samples: bounded memory for days.
        if (w.pending.length > 8 * MAX_BACKLOG) { w.pending.splice(0, w.pending.length - 2 * MAX_BACKLOG); w.jump = true; }
        break;
      case 'values': showValues(w, m); break;
      case 'link':
        w.node.dataset.link = m.state;
        w.node.querySelector('.link-words').textContent = LINK_WORDS[m.state] || m.state;
        break;
      case 'event': addEvent(w, m.kind, m.name); break;
      case 'recording': showRecording(w, m.name); break;
      case 'beat': {
        if (m.af !== undefined) {
          w.af = m.af;
          w.node.querySelector('.af-badge').classList.toggle('hidden', !m.af);
          w.node.classList.toggle('af', !!m.af);
        }
        const beat = w.node.querySelector('.v-beat');
        if (m.label) {
          // The clinical layer's decision on a beat of some seconds ago: its mark, class and the burden.
          w.clinical = true;
          w.strip.label(m.t, m.label);
          w.labelLag = w.received - m.t;  // samples between the beat and its class
          const ribbon = w.node.querySelector('.ribbon');
          ribbon.classList.remove('hidden');
          const li = document.createElement('li');
          li.className = m.label;
          li.textContent = m.label;
          li.title = `${m.label}: ${LABEL_WORDS[m.label] || ''}`;
          const list = ribbon.querySelector('.beats');
          list.append(li);
          while (list.children.length > 48) list.firstChild.remove();
          if (m.label !== 'X') {
            beat.textContent = LABEL_SHORT[m.label] || m.label;
            beat.title = LABEL_WORDS[m.label] || '';
            beat.dataset.label = m.label;
          }
          w.burden = { veb: m.vebBurden, sveb: m.svebBurden, beats: m.beats };
          const b = w.node.querySelector('.burden');
          b.classList.remove('hidden');
          b.querySelector('.v-burden').textContent = `VEB ${m.vebBurden.toFixed(1)} %  ·  SVEB ${m.svebBurden.toFixed(1)} %`;
          b.title = `of ${m.beats} beats since the monitor started`;
        } else if (!w.clinical) {
          beat.textContent = m.engineClass > 0 ? `class ${m.engineClass}` : '--';
        }
        break;
      }
    }
  }

  // ---- Drawing: the page's own clock plays the samples out ---------------------------------
  // The trace runs at paper speed, a little faster while samples wait (so it keeps up) and
  // jumps to the newest when it has fallen far behind (a stalled tab, a slow network): the lag
  // stays bounded whatever happens.
  const TARGET_BACKLOG = 8, MAX_BACKLOG = 100;
  let lastFrame = performance.now(), frameTimes = [], fps = 0;

  function frame(now) {
    const dt = Math.min(0.25, (now - lastFrame) / 1000);
    lastFrame = now;
    frameTimes.push(now);
    while (frameTimes.length && frameTimes[0] < now - 1000) frameTimes.shift();
    fps = frameTimes.length;
    for (const w of wearers.values()) {
      if (w.pending.length === 0) { w.strip.draw(); continue; }
      const firstT = w.pending[0];
      if (w.head < firstT) w.head = firstT;
      let backlog = w.received + 1 - w.head;
      if (backlog > MAX_BACKLOG || w.jump) {
        w.head = w.received + 1 - TARGET_BACKLOG;
        w.jump = false;
        backlog = TARGET_BACKLOG;
      }
      const rate = Math.min(3, Math.max(0.5, 1 + (backlog - TARGET_BACKLOG) / 40));
      w.head = Math.min(w.received + 1, w.head + dt * stream.sampleRate * rate);
      let i = 0;
      for (; i < w.pending.length && w.pending[i] < w.head; i += 2) {
        if (w.pending[i] >= w.head - MAX_BACKLOG * 2) w.strip.put(w.pending[i], w.pending[i + 1]);
        w.drawn = w.pending[i];
      }
      if (i) w.pending.splice(0, i);
      w.strip.draw();
    }
    requestAnimationFrame(frame);
  }

  // ---- The stream ------------------------------------------------------------------------
  let socket = null, retry = 1000;
  function connect() {
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + withToken('/ws');
    socket = new WebSocket(url);
    socket.onopen = () => {
      retry = 1000;
      $('server-state').textContent = 'Live';
      $('server-state').classList.remove('bad');
    };
    socket.onmessage = (e) => { try { onMessage(JSON.parse(e.data)); } catch (err) { console.warn('monitor: a message could not be read', err); } };
    socket.onclose = () => {
      $('server-state').textContent = 'The monitor is not reachable; trying again…';
      $('server-state').classList.add('bad');
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 15000);
    };
  }
  // What the page has drawn, for the monitor's latency figures.
  setInterval(() => {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    let sent = false;
    for (const w of wearers.values()) {
      if (w.drawn < 0) continue;
      socket.send(JSON.stringify({ type: 'drawn', w: w.info.id, t: w.drawn, fps }));
      sent = true;
    }
    // Something every half second even before a wearer streams, so the server's idle limit
    // never closes a page that is only waiting.
    if (!sent) socket.send('{"type":"alive"}');
  }, 500);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) for (const w of wearers.values()) w.jump = true;
  });

  // ---- Records and playback ----------------------------------------------------------------
  const player = { name: null, duration: 0, pos: 0, playing: false, chunk: null, loading: false, wanted: null };
  const playerStrip = { canvas: $('player-canvas'), paper: document.createElement('canvas') };

  async function loadRecords() {
    const body = $('record-table').querySelector('tbody');
    try {
      const res = await fetch(withToken('/api/records'));
      const list = await res.json();
      if (!res.ok) throw new Error(list.error || res.statusText);
      body.replaceChildren();
      if (list.length === 0) {
        const tr = body.insertRow(); const td = tr.insertCell(); td.colSpan = 6; td.textContent = 'No records yet.';
      }
      for (const r of list) {
        const tr = body.insertRow();
        tr.dataset.record = r.name;
        tr.insertCell().textContent = r.name;
        tr.insertCell().textContent = new Date(r.start).toLocaleString();
        tr.insertCell().textContent = formatDuration(r.duration);
        tr.insertCell().textContent = r.minHR ? `${r.minHR}–${r.maxHR} bpm` : '--';
        tr.insertCell().textContent = r.upload;
        const actions = tr.insertCell();
        const play = document.createElement('button');
        play.type = 'button'; play.textContent = 'Play';
        play.addEventListener('click', () => openRecord(r));
        actions.append(play);
        for (const [label, file] of [['PDF', 'report.pdf'], ['EDF+', 'export.edf']]) {
          const a = document.createElement('a');
          a.href = withToken(`/api/records/${encodeURIComponent(r.name)}/${file}`);
          a.textContent = label;
          a.download = `${r.name}.${file.split('.')[1]}`;
          if (r.upload === 'recording') a.classList.add('hidden');
          actions.append(a);
        }
      }
    } catch (err) {
      body.replaceChildren();
      const td = body.insertRow().insertCell(); td.colSpan = 6; td.textContent = 'The records could not be listed: ' + err.message;
    }
  }

  function formatDuration(s) {
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = Math.floor(s % 60);
    return h ? `${h} h ${m} min` : m ? `${m} min ${sec} s` : `${s.toFixed(1)} s`;
  }

  function windowSeconds() {
    return Math.max(1, (Math.max(60, playerStrip.canvas.parentElement.clientWidth) / pxPerMm() - PULSE_MM) / speed);
  }

  // Loads the 60 s from `from`; while one load runs, only the latest wish waits (fast scrolling
  // asks the server once per settled position, not once per movement).
  async function fetchChunk(from) {
    player.wanted = from;
    if (player.loading) return;
    player.loading = true;
    try {
      while (player.wanted !== null) {
        const at = player.wanted;
        player.wanted = null;
        const res = await fetch(withToken(`/api/records/${encodeURIComponent(player.name)}/ecg?from=${at.toFixed(2)}&seconds=60`));
        const c = await res.json();
        if (!res.ok) throw new Error(c.error || res.statusText);
        player.chunk = c;
        player.duration = c.duration;
        $('player-scroll').max = String(Math.max(0, c.duration - windowSeconds()));
        drawPlayer();
      }
    } catch (err) {
      player.wanted = null;
      $('player-time').textContent = 'Cannot play: ' + err.message;
    } finally {
      player.loading = false;
    }
  }

  async function openRecord(r) {
    player.name = r.name; player.pos = 0; player.playing = false; player.chunk = null;
    $('player').classList.remove('hidden');
    $('player-name').textContent = r.name;
    $('player-play').textContent = 'Play';
    $('player-scroll').value = '0';
    await fetchChunk(0);
    drawPlayer();
  }

  function drawPlayer() {
    const c = playerStrip.canvas, dpr = window.devicePixelRatio || 1;
    const cssWidth = Math.max(60, c.parentElement.clientWidth), cssHeight = STRIP_MM * pxPerMm();
    c.style.height = cssHeight + 'px';
    if (c.width !== Math.round(cssWidth * dpr) || c.height !== Math.round(cssHeight * dpr)) {
      c.width = Math.round(cssWidth * dpr); c.height = Math.round(cssHeight * dpr);
    }
    const ctx = c.getContext('2d');
    drawPaper(ctx, c.width, c.height, dpr);
    const mm = pxPerMm() * dpr, mid = Math.round(BASELINE_MM * mm);
    drawPulse(ctx, mid, dpr);
    const ch = player.chunk;
    const win = windowSeconds();
    $('player-time').textContent = `${player.pos.toFixed(1)} s of ${formatDuration(player.duration)}`;
    if (!ch) return;
    const rate = ch.sampleRate;
    const first = Math.round((player.pos - ch.from) * rate);
    const count = Math.round(win * rate);
    const dx = mm * speed / rate, ymm = gain * mm, x0 = PULSE_MM * mm;
    ctx.beginPath();
    ctx.strokeStyle = '#101010';
    ctx.lineWidth = Math.max(1.5, 1.5 * dpr);
    let pen = false;
    for (let i = 0; i < count; ++i) {
      const s = ch.samples[first + i];
      if (s === undefined) { pen = false; continue; }
      const x = x0 + i * dx, y = mid - (s - ch.baseline) * ch.uvPerUnit / 1000 * ymm;
      if (pen) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      pen = true;
    }
    ctx.stroke();
    // Second marks along the bottom.
    ctx.fillStyle = '#5d6675';
    ctx.font = `${Math.round(10 * dpr)}px sans-serif`;
    for (let s = Math.ceil(player.pos); s < player.pos + win; ++s)
      ctx.fillText(`${s} s`, x0 + (s - player.pos) * rate * dx + 2, c.height - 4 * dpr);
  }

  async function seek(pos) {
    const win = windowSeconds();
    player.pos = Math.max(0, Math.min(pos, Math.max(0, player.duration - win)));
    const ch = player.chunk;
    if (!ch || player.pos < ch.from || player.pos + win > ch.from + ch.samples.length / ch.sampleRate + 0.01) {
      if (!ch || player.pos + win <= player.duration) await fetchChunk(player.pos);
    }
    $('player-scroll').value = String(player.pos);
    drawPlayer();
  }

  let playLast = 0;
  function playStep(now) {
    if (!player.playing) return;
    const dt = playLast ? (now - playLast) / 1000 : 0;
    playLast = now;
    const next = player.pos + dt * Number($('player-rate').value);
    if (next >= player.duration - windowSeconds()) { player.playing = false; $('player-play').textContent = 'Play'; }
    seek(next).then(() => requestAnimationFrame(playStep));
  }
  $('player-play').addEventListener('click', () => {
    player.playing = !player.playing;
    $('player-play').textContent = player.playing ? 'Pause' : 'Play';
    playLast = 0;
    if (player.playing) requestAnimationFrame(playStep);
  });
  $('player-scroll').addEventListener('input', (e) => seek(Number(e.target.value)));

  // ---- Controls ------------------------------------------------------------------------------
  function rescale() {
    for (const w of wearers.values()) { w.strip.resize(); w.strip.clear(); }
    if (player.name) drawPlayer();
  }
  $('speed').value = String(speed);
  $('gain').value = String(gain);
  $('speed').addEventListener('change', (e) => { speed = Number(e.target.value); localStorage.setItem('zq.speed', speed); rescale(); });
  $('gain').addEventListener('change', (e) => { gain = Number(e.target.value); localStorage.setItem('zq.gain', gain); rescale(); });
  window.addEventListener('resize', rescale);

  for (const [tab, view] of [['tab-live', 'live'], ['tab-records', 'records']]) {
    $(tab).addEventListener('click', () => {
      for (const t of document.querySelectorAll('.tab')) t.classList.toggle('active', t.id === tab);
      for (const v of document.querySelectorAll('.view')) v.classList.toggle('hidden', v.id !== view);
      if (view === 'records') loadRecords();
      else rescale();
    });
  }

  function showRuler() {
    $('ruler').style.width = (50 * pxPerMm()) + 'px';
    $('ruler-factor').textContent = `1 mm = ${pxPerMm().toFixed(3)} CSS px (factor ${calibration.toFixed(4)}; device pixel ratio ${window.devicePixelRatio || 1})`;
  }
  $('calibrate').addEventListener('click', () => { $('ruler-mm').value = '50'; showRuler(); $('calibration').showModal(); });
  $('ruler-apply').addEventListener('click', () => {
    const measured = Number($('ruler-mm').value);
    if (measured >= 10 && measured <= 200) {
      calibration = calibration * 50 / measured;
      localStorage.setItem('zq.calibration', String(calibration));
      $('ruler-mm').value = '50';
      showRuler(); rescale();
    }
  });
  $('ruler-reset').addEventListener('click', () => {
    calibration = 1; localStorage.removeItem('zq.calibration'); showRuler(); rescale();
  });
  $('ruler-close').addEventListener('click', () => $('calibration').close());

  // For tests and benchmarks: what the page shows, in numbers.
  window.zqMonitor = {
    pxPerMm, speed: () => speed, gain: () => gain, fps: () => fps,
    wearers: () => [...wearers.values()].map((w) => ({
      id: w.info.id, name: w.info.name, drawn: w.drawn, link: w.node.dataset.link,
      heartRate: w.node.querySelector('.v-hr').textContent, recording: w.recording,
      af: !!w.af, burden: w.burden || null, marks: w.strip.labels.filter(Boolean).join(''),
      ribbon: [...w.node.querySelectorAll('.beats li')].map((li) => li.textContent).join(''), labelLag: w.labelLag ?? null,
    })),
  };

  connect();
  requestAnimationFrame(frame);
})();
