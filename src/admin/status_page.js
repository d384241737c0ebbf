'use strict';
// The status page: it asks for the admin token once, keeps it in this tab's
// sessionStorage, and every second reads /status/figures (the figures it
// shows, as JSON) with it as a bearer token to show the backends and the
// process. Everything that comes from Melzo
// goes into the page as text (textContent, attribute values), never as
// markup, so no backend name can become part of the page.

const kRefreshMs = 1000;
const kFiguresPath = '/status/figures';
// A Melzo that stopped answering shows as one that cannot be reached.
const kRequestTimeoutMs = 15000;
// As Melzo keeps it: a sample every ten seconds, for half an hour.
const kHistoryLength = 180;
const kHistoryIntervalSeconds = 10;
const kGraphHeight = 24;
const kTokenKey = 'melzo-admin-token';
const kInvalidToken = 'Invalid token!';
const kSvg = 'http://www.w3.org/2000/svg';
// Measures kept for the Performance API before the oldest are cleared.
const kMeasuresKept = 300;

const $ = (id) => document.getElementById(id);

// ---- One moment's figures

// A name that is not valid UTF-8 reads with replacement characters and
// comes with its bytes in hex, which tell it apart from similar names.
function backendKey(labels) {
  return labels.backend_hex === undefined ? `name:${labels.backend}` : `hex:${labels.backend_hex}`;
}

// /status/figures, asked for what changed since the snapshot this page read
// last: the process's figures by name, and each backend whose figures
// changed as an array of them (every backend when Melzo no longer keeps
// that snapshot, or none was read yet). `serverDate` is the reply's Date
// header, the clock that uptime is read by.
function readSnapshot(text, serverDate) {
  const figures = JSON.parse(text);
  const parsed = Date.parse(serverDate);
  return {
    time: performance.now(),
    serverSeconds: (Number.isNaN(parsed) ? Date.now() : parsed) / 1000,
    number: figures.snapshot,
    changesOnly: figures.since !== undefined && figures.since === page.snapshot,
    count: figures.count,
    backends: figures.backends,
    process: figures.process,
  };
}

function backendOf([name, hexName, up, open, connections, failures, recoveries, toBackend, toClient,
  stateSince, draining, weight, error, checksPassed, checksFailed, slowStart]) {
  return {
    name, hex: hexName ?? undefined, up: up === 1, open, connections, failures, recoveries,
    toBackend, toClient, stateSince, draining: draining === 1, weight: weight ?? 1,
    error: error ?? undefined, checksPassed, checksFailed, slowStart: slowStart === 1,
  };
}

// Per second from `before` to `now`; a counter that went down started again
// from zero (its backend was deleted and added again).
function rate(now, before, seconds) {
  if (before === undefined || now === undefined || !(seconds > 0)) return undefined;
  return (now >= before ? now - before : now) / seconds;
}

// ---- How figures read

const kWhole = new Intl.NumberFormat('en', {maximumFractionDigits: 0});

function formatCount(n) {
  return n === undefined ? '–' : kWhole.format(n);
}

function formatRate(perSecond) {
  if (perSecond === undefined) return '–';
  return `${perSecond < 10 ? perSecond.toFixed(1) : kWhole.format(perSecond)}/s`;
}

function formatBytes(n) {
  if (n === undefined) return '–';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit++;
  }
  return `${unit === 0 ? Math.round(n) : n.toFixed(1)} ${units[unit]}`;
}

function formatDuration(seconds) {
  if (seconds === undefined || !(seconds >= 0)) return '–';
  const s = Math.floor(seconds);
  const days = Math.floor(s / 86400), hours = Math.floor(s / 3600) % 24;
  const minutes = Math.floor(s / 60) % 60, rest = s % 60;
  if (days > 0) return `${days} d ${hours} h`;
  if (hours > 0) return `${hours} h ${minutes} min`;
  if (minutes > 0) return `${minutes} min ${rest} s`;
  return `${rest} s`;
}

// ---- Names and addresses

// A bidi control turns the text after it around on screen ("\u202eevil.com:80"
// would read "08:moc.live"), so it shows as its escape.
const kBidiControls = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

function displayName(name) {
  return name.replace(kBidiControls,
      (c) => `\\u${c.codePointAt(0).toString(16).padStart(4, '0')}`);
}

// The eight groups of an IPv6 address, or null.
function ipv6Groups(text) {
  if (!/^[0-9a-fA-F:.]+$/.test(text)) return null;
  const halves = text.split('::');
  if (halves.length > 2) return null;
  const groups = (half) => {
    if (half === '') return [];
    const parts = half.split(':');
    const last = parts[parts.length - 1];
    if (last.includes('.')) {
      const v4 = ipv4Octets(last);
      if (!v4) return null;
      parts.splice(-1, 1, ((v4[0] << 8) | v4[1]).toString(16), ((v4[2] << 8) | v4[3]).toString(16));
    }
    return parts.every((p) => /^[0-9a-fA-F]{1,4}$/.test(p)) ? parts.map((p) => parseInt(p, 16)) : null;
  };
  const head = groups(halves[0]), tail = halves.length === 2 ? groups(halves[1]) : [];
  if (!head || !tail) return null;
  if (halves.length === 1) return head.length === 8 ? head : null;
  const missing = 8 - head.length - tail.length;
  return missing >= 1 ? [...head, ...new Array(missing).fill(0), ...tail] : null;
}

function ipv4Octets(text) {
  const match = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
  if (!match) return null;
  const octets = match.slice(1).map(Number);
  return octets.every((o) => o < 256) ? octets : null;
}

// How an address sorts: IPv4 addresses first, then IPv6, each by number and
// then port; then host names, by their text.
function addressKey(name) {
  const colon = name.lastIndexOf(':');
  const host = name.slice(0, colon), port = name.slice(colon + 1);
  if (colon > 0 && /^\d{1,5}$/.test(port)) {
    const v4 = ipv4Octets(host);
    if (v4) return {rank: 0, numbers: [...v4, Number(port)], name};
    const v6 = host.startsWith('[') && host.endsWith(']') ? ipv6Groups(host.slice(1, -1)) : null;
    if (v6) return {rank: 1, numbers: [...v6, Number(port)], name};
  }
  return {rank: 2, numbers: [], name};
}

function compareAddresses(a, b) {
  if (a.rank !== b.rank) return a.rank - b.rank;
  for (let i = 0; i < a.numbers.length; i++) {
    if (a.numbers[i] !== b.numbers[i]) return a.numbers[i] - b.numbers[i];
  }
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

// ---- The page

function element(tag, className) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  return made;
}

// A text that is written to the page only when it changes, so a refresh
// that changes little costs the page little.
class Text {
  constructor(parent) {
    this.node = document.createTextNode('');
    this.text = '';
    parent.append(this.node);
  }

  set(text) {
    if (text === this.text) return;
    this.text = text;
    this.node.data = text;
  }
}

// The open-connection counts of the last half hour, one per slot of the
// sampling interval, and whether the backend was failed in each. Slots
// count intervals since the epoch, by Melzo's clock, so the history Melzo
// kept and the figures read since line up. Entry i of every backend's
// history is of the same slot, page.slots[i], so that a history is one
// small array: 720 bytes a backend.
const kFailedBit = 0x80000000;
const kMostOpen = 0x7ffffffe;

class History {
  constructor() {
    // Open connections + 1, with kFailedBit; 0 where the slot has no sample.
    this.samples = new Uint32Array(kHistoryLength);
    this.version = 0;  // grows with every change, so that a graph knows to draw again
  }

  // A slot shows the most open connections seen in it, and failed if the
  // backend was failed at any time seen: Melzo's sample at its start and
  // the figures read during it. A slot outside the window is left out.
  put(slot, open, failed) {
    const at = slot % kHistoryLength;
    if (page.slots[at] !== slot) return;
    const before = this.samples[at];
    const most = Math.max((before & ~kFailedBit) >>> 0, Math.min(open, kMostOpen) + 1);
    const after = (most | (failed || before & kFailedBit ? kFailedBit : 0)) >>> 0;
    if (after === before) return;
    this.samples[at] = after;
    this.version++;
  }

  // What Melzo kept: {first_slot, open: [n or null], failed: [[slot, slots]]}.
  load(past) {
    past.open.forEach((open, i) => {
      if (open !== null) this.put(past.first_slot + i, open, false);
    });
    for (const [first, count] of past.failed) {
      for (let slot = first; slot < first + count; slot++) this.put(slot, 0, true);
    }
  }

  // The window's slots, oldest first, the one of `last` at the right edge.
  forEach(last, visit) {
    for (let x = 0; x < kHistoryLength; x++) {
      const slot = last - kHistoryLength + 1 + x;
      const at = slot % kHistoryLength;
      const sample = this.samples[at];
      if (page.slots[at] === slot && sample !== 0) {
        visit(x, ((sample & ~kFailedBit) >>> 0) - 1, (sample & kFailedBit) !== 0);
      }
    }
  }

  highest() {
    let highest = 0;
    for (const sample of this.samples) highest = Math.max(highest, ((sample & ~kFailedBit) >>> 0) - 1);
    return highest;
  }
}

// A history drawn as a line over red bands where the backend was failed.
class Graph {
  constructor(parent) {
    this.svg = document.createElementNS(kSvg, 'svg');
    this.svg.setAttribute('viewBox', `0 0 ${kHistoryLength} ${kGraphHeight}`);
    this.svg.setAttribute('preserveAspectRatio', 'none');
    this.svg.setAttribute('aria-hidden', 'true');
    this.bands = document.createElementNS(kSvg, 'path');
    this.bands.setAttribute('class', 'failed-band');
    this.line = document.createElementNS(kSvg, 'path');
    this.line.setAttribute('class', 'open-line');
    this.svg.append(this.bands, this.line);
    this.drawn = {history: null, version: -1, last: 0, top: 0};
    parent.append(this.svg);
  }

  // Every row's graph has the same top, `top` open connections.
  draw(history, last, top) {
    const drawn = this.drawn;
    if (drawn.history === history && drawn.version === history.version && drawn.last === last &&
        drawn.top === top) {
      return;
    }
    Object.assign(drawn, {history, version: history.version, last, top});
    const usable = kGraphHeight - 2;
    let line = '', bands = '', previous = -2;
    history.forEach(last, (x, open, failed) => {
      const y = (kGraphHeight - 1 - (open / top) * usable).toFixed(1);
      line += `${previous === x - 1 ? 'L' : 'M'}${x} ${y}H${x + 1}`;
      previous = x;
      if (failed) bands += `M${x} 0h1v${kGraphHeight}h-1z`;
    });
    this.line.setAttribute('d', line);
    this.bands.setAttribute('d', bands);
  }
}

// One backend as the page knows it, whether or not its row is on screen.
class BackendRow {
  constructor(backend) {
    this.backend = backend;
    this.name = displayName(backend.name);
    this.address = addressKey(backend.name);
    this.search = backend.name.toLowerCase();
    this.figures = undefined;  // as last read
    this.values = {};
    this.history = new History();
    this.read = 0;  // the refresh that last read its figures
  }

  // The figures read now; those of a backend that did not change since the
  // last refresh are read again as they were, its rates falling to nothing.
  update(now, seconds, serverSeconds) {
    const before = this.figures;
    this.figures = now;
    const v = this.values;
    v.up = now.up;
    v.open = now.open;
    v.stateSince = now.stateSince;
    v.connections = rate(now.connections, before?.connections, seconds);
    v.failures = now.failures;
    v.recoveries = now.recoveries;
    v.toBackend = rate(now.toBackend, before?.toBackend, seconds);
    v.toClient = rate(now.toClient, before?.toClient, seconds);
    v.error = now.error;
    v.draining = now.draining;
    v.weight = now.weight;
    v.slowStart = now.slowStart;
    v.checksPassed = now.checksPassed;
    v.checksFailed = now.checksFailed;
    this.history.put(slotOf(serverSeconds), now.open, !now.up);
  }

  // Its rates are known and nothing, so they stay so until it changes.
  settled() {
    const v = this.values;
    return v.connections === 0 && v.toBackend === 0 && v.toClient === 0;
  }
}

// How long a backend has been in its state, by Melzo's clock.
function stateAge(v) {
  return v.stateSince === undefined ? undefined : Math.max(0, page.serverSeconds - v.stateSince);
}

// ---- A backend's row on screen

// The cells of a backend's row, in the order of the table's head: each
// column makes its cell's content once (what `make` returns is what `show`
// is given) and shows in it whichever backend the row stands for. Every
// cell of a row is made here, so a new column is one entry here and one
// header in the page.
function textColumn(label, className, format) {
  return {label, className, make: (td) => new Text(td), show: (text, row) => text.set(format(row.values))};
}

// A text that may be cut short on screen, whole in the cell's tooltip.
function longTextColumn(label, className, words) {
  return {label, className, make: (td) => ({td, text: new Text(td)}),
    show: (cell, row) => {
      const text = words(row);
      cell.text.set(text);
      if (cell.td.title !== text) cell.td.title = text;
    }};
}

const kColumns = [
  longTextColumn('Backend', 'name', (row) => row.name),
  {label: 'State', make: makeState, show: showState},
  textColumn('In state for', 'number', (v) => formatDuration(stateAge(v))),
  {label: 'Open connections', className: 'number', make: makeOpenBar, show: showOpenBar},
  textColumn('New connections', 'number', (v) => formatRate(v.connections)),
  textColumn('Connect failures', 'number', (v) => formatCount(v.failures)),
  longTextColumn('Last connect error', 'error', (row) => row.values.error ?? ''),
  textColumn('Recoveries', 'number', (v) => formatCount(v.recoveries)),
  textColumn('Bytes to backend', 'number', (v) => formatBytesRate(v.toBackend)),
  textColumn('Bytes to client', 'number', (v) => formatBytesRate(v.toClient)),
  {label: 'Last 30 min', className: 'history', make: (td) => new Graph(td),
    show: (graph, row) => graph.draw(row.history, page.graph.last, page.graph.top)},
  {label: '', className: 'actions', make: makeActions, show: showActions},
];

function makeState(td, view) {
  const state = element('span', 'state');
  const note = element('span', 'controls-note');
  td.append(state, note);
  return {view, state, text: new Text(state), note: new Text(note)};
}

// Where health checks or slow start are on, a mark while in the slow-start
// window and the checks' results on the state; beside it, the operator's
// drain and a weight other than 1.
function showState(cell, row) {
  const v = row.values;
  const word = v.up ? 'online' : 'failed';
  const shown = v.up && v.slowStart ? 'online, slow start' : word;
  if (cell.text.text !== shown) {
    cell.state.className = `state ${word}`;
    cell.view.element.classList.toggle('is-failed', !v.up);
    cell.text.set(shown);
  }
  const checks = v.checksPassed === undefined ? '' :
    `Health checks: ${formatCount(v.checksPassed)} passed, ${formatCount(v.checksFailed)} failed`;
  if (cell.state.title !== checks) cell.state.title = checks;
  const weight = v.weight === 1 ? '' : ` weight ${v.weight}`;
  cell.note.set(`${v.draining ? 'draining' : ''}${weight}`);
}

function makeOpenBar(td) {
  const bar = element('span', 'bar');
  const fill = element('span', 'fill');
  bar.append(fill);
  const count = element('span', 'count');
  td.append(bar, count);
  return {fill, fraction: -1, count: new Text(count)};
}

function showOpenBar(cell, row) {
  const fraction = row.values.open / page.busiest;
  if (fraction !== cell.fraction) {
    cell.fraction = fraction;
    cell.fill.style.transform = `scaleX(${fraction})`;
  }
  cell.count.set(formatCount(row.values.open));
}

// The button that drains the backend or makes it ready, and its delete.
function makeActions(td, view) {
  const drain = element('button', 'drain');
  drain.type = 'button';
  drain.addEventListener('click', () => setDrain(view.row.backend, !view.row.values.draining));
  const remove = element('button', 'delete');
  remove.type = 'button';
  remove.textContent = 'Delete';
  remove.addEventListener('click', () => deleteBackend(view.row.backend));
  td.append(drain, remove);
  return {drain, remove};
}

function setLabel(button, label) {
  if (button.getAttribute('aria-label') !== label) button.setAttribute('aria-label', label);
}

function showActions(buttons, row) {
  const draining = row.values.draining;
  const text = draining ? 'Ready' : 'Drain';
  if (buttons.drain.textContent !== text) buttons.drain.textContent = text;
  setLabel(buttons.drain, `${draining ? 'Make ready' : 'Drain'} ${row.name}`);
  setLabel(buttons.remove, `Delete ${row.name}`);
}

// One row of the table, showing whichever backend is at its place in the
// list; the page keeps only as many as fit on screen.
class RowView {
  constructor() {
    this.element = element('tr');
    this.element.setAttribute('role', 'row');
    this.row = null;
    this.cells = kColumns.map((column) => {
      const td = element('td', column.className);
      td.setAttribute('role', 'cell');
      td.dataset.label = column.label;
      this.element.append(td);
      return column.make(td, this);
    });
  }

  show(row) {
    this.row = row;
    kColumns.forEach((column, i) => column.show(this.cells[i], row));
  }
}

function slotOf(serverSeconds) {
  return Math.floor(serverSeconds / kHistoryIntervalSeconds);
}

function formatBytesRate(perSecond) {
  return perSecond === undefined ? '–' : `${formatBytes(perSecond)}/s`;
}

// What the page knows between refreshes.
const page = {
  token: sessionStorage.getItem(kTokenKey),
  rows: new Map(),   // backend key -> BackendRow
  shown: [],         // the rows the filter and the search let through, in order
  shownValid: false, // false once rows, the filter or the search changed
  views: [],         // the RowViews on screen, the first showing shown[firstShown]
  firstShown: 0,
  rowPitch: 33,      // px from one row's top to the next one's
  pitchKnown: false, // measured since the layout last changed
  windowAsked: false,
  busiest: 1,        // the most open connections of any backend now
  before: null,      // the previous snapshot, for rates
  snapshot: undefined,  // the number of the last one Melzo sent, whose changes to ask for
  serverSeconds: 0,  // Melzo's clock at the last one
  refreshes: 0,
  unsettled: [],     // the rows whose rates were not known to be nothing at the last refresh
  sweepSeenAt: undefined,  // when the sweep count was last seen to grow
  timer: 0,
  filter: 'all',     // 'all', 'online' or 'failed'
  search: '',        // lower case
  sort: {column: 'state', descending: false},  // failed first
  lastData: undefined,  // Date.now() of the last figures read
  staleTimer: 0,
  busy: false,
  again: false,
  past: null,        // backend key -> what Melzo kept of it, until its row is made
  slots: new Float64Array(kHistoryLength).fill(-1),  // the slot each history entry is of
  graph: {last: -1, top: 1},  // the newest slot shown, and the open connections at the top
  // The whole process on the same slots: the most open relays seen in each,
  // and the clients accepted in each; NaN where a slot has no figure.
  process: {relays: new Float64Array(kHistoryLength).fill(NaN),
    accepted: new Float64Array(kHistoryLength).fill(NaN)},
  processPast: null, // what Melzo kept of the process, until it is shown
  measures: 0,
};

function setMessage(id, text, trouble = false) {
  const shown = $(id);
  shown.textContent = text;
  shown.classList.toggle('trouble', trouble);
}

// ---- The token

function askForToken(message) {
  clearTimeout(page.timer);
  live();
  $('forget').hidden = true;
  page.token = null;
  page.past = null;
  sessionStorage.removeItem(kTokenKey);
  $('dashboard').hidden = true;
  $('login').hidden = false;
  setMessage('login-message', message, message !== '');
  setMessage('connection', 'Waiting for the admin token.');
  $('token').focus();
}

// A header carries bytes; the token goes as its UTF-8 bytes, as Melzo
// holds it.
function headerBytes(text) {
  return String.fromCharCode(...new TextEncoder().encode(text));
}

function refusedToken(response, body) {
  return response.status === 400 && body === kInvalidToken;
}

const kRefusedMessage = 'Melzo refused that token (Invalid token!). Enter the admin token ' +
    'again. A Melzo started without MELZO_TOKEN refuses every token.';

// One admin request with the token; resolves to [response, body], or to
// null once the token was refused (and asked for again).
async function send(path, form) {
  const token = page.token;
  const headers = {Authorization: `Bearer ${headerBytes(token)}`};
  const init = {headers, cache: 'no-store', signal: AbortSignal.timeout(kRequestTimeoutMs)};
  if (form !== undefined) {
    init.method = 'POST';
    headers['Content-Type'] = 'application/x-www-form-urlencoded';
    init.body = form;
  }
  const response = await fetch(path, init);
  const body = await response.text();
  if (refusedToken(response, body)) {
    // A token typed in meanwhile is not the one refused.
    if (page.token === token) askForToken(kRefusedMessage);
    return null;
  }
  return [response, body];
}

// ---- Every second

function showProcess(snapshot) {
  const now = snapshot.process;
  const before = page.before?.process;
  const seconds = page.before ? (snapshot.time - page.before.time) / 1000 : undefined;
  const perSecond = (field) =>
    `${formatRate(rate(now[field], before?.[field], seconds))} (${formatCount(now[field])} in all)`;
  $('version').textContent = now.version ?? '–';
  $('data-path').textContent = now.dataPath ?? '–';
  $('uptime').textContent = formatDuration(snapshot.serverSeconds - now.startTime);
  $('open-relays').textContent = formatCount(now.openRelays);
  $('accepted').textContent = perSecond('accepted');
  $('refused-no-backend').textContent = perSecond('refusedNoBackend');
  $('refused-local').textContent = perSecond('refusedLocal');
  $('accept-errors').textContent = formatCount(now.acceptErrors);
  $('admin-requests').textContent = perSecond('adminRequests');
  $('wrong-tokens').textContent = formatCount(now.wrongTokens || 0);
  $('memory').textContent = formatBytes(now.resident);
  $('descriptors').textContent = `${formatCount(now.openFds)} of ${formatCount(now.maxFds)}`;
  if (before && now.sweeps > before.sweeps) page.sweepSeenAt = snapshot.time;
  let sweep = 'none yet';
  if (now.sweeps > 0) {
    sweep = `took ${(now.lastSweepSeconds * 1000).toFixed(1)} ms (${formatCount(now.sweeps)} in all)`;
    if (page.sweepSeenAt !== undefined) {
      sweep = `${formatDuration((snapshot.time - page.sweepSeenAt) / 1000)} ago, ${sweep}`;
    }
  }
  $('last-sweep').textContent = sweep;
}

// A figure of the process in slot `slot`, where it is in the window.
function noteProcess(series, slot, combine) {
  const at = slot % kHistoryLength;
  if (page.slots[at] === slot) series[at] = combine(series[at]);
}

function showProcessGraph(snapshot) {
  const {relays, accepted} = page.process;
  const past = page.processPast;
  if (past) {
    // A sample holds the clients accepted in the interval it ends.
    past.open_relays.forEach((n, i) => {
      if (n !== null) noteProcess(relays, past.first_slot + i, (was) => Math.max(n, was || 0));
    });
    past.clients_accepted.forEach((n, i) => {
      if (n !== null) noteProcess(accepted, past.first_slot + i - 1, () => n);
    });
    page.processPast = null;
  }
  const now = snapshot.process, before = page.before?.process;
  const last = page.graph.last;
  noteProcess(relays, last, (was) => Math.max(now.openRelays ?? 0, was || 0));
  if (before && now.accepted >= before.accepted) {
    noteProcess(accepted, last, (was) => (was || 0) + now.accepted - before.accepted);
  }
  drawProcessGraph(last);
}

function drawProcessGraph(last) {
  const {relays, accepted} = page.process;
  const height = 48, usable = height - 2;
  const inWindow = (visit) => {
    for (let x = 0; x < kHistoryLength; x++) {
      const slot = last - kHistoryLength + 1 + x;
      const at = slot % kHistoryLength;
      if (page.slots[at] === slot) visit(x, relays[at], accepted[at]);
    }
  };
  let topRelays = 1, topAccepted = 1;
  inWindow((x, r, a) => {
    if (r > topRelays) topRelays = r;
    if (a > topAccepted) topAccepted = a;
  });
  let line = '', bars = '', previous = -2;
  inWindow((x, r, a) => {
    if (!Number.isNaN(r)) {
      line += `${previous === x - 1 ? 'L' : 'M'}${x} ${(height - 1 - (r / topRelays) * usable).toFixed(1)}H${x + 1}`;
      previous = x;
    }
    if (a > 0) bars += `M${x} ${height}v-${((a / topAccepted) * usable).toFixed(1)}h0.8V${height}z`;
  });
  const graph = $('process-graph');
  graph.querySelector('.open-line').setAttribute('d', line);
  graph.querySelector('.accepted-bars').setAttribute('d', bars);
  $('process-graph-top').textContent =
      `top: ${formatCount(topRelays)} open, ${formatCount(topAccepted)} accepted`;
}

// Shows the backends read, and says whether the page now holds every
// backend as Melzo has them.
function showBackends(snapshot, newSlot) {
  const read = ++page.refreshes;
  const seconds = page.before ? (snapshot.time - page.before.time) / 1000 : undefined;
  const unsettled = [];
  for (const figures of snapshot.backends) {
    const backend = backendOf(figures);
    const key = backendKey({backend: backend.name, backend_hex: backend.hex});
    let row = page.rows.get(key);
    if (!row) {
      row = new BackendRow(backend);
      const past = page.past?.get(key);
      if (past) row.history.load(past);
      page.rows.set(key, row);
      page.shownValid = false;
    }
    row.update(backend, seconds, snapshot.serverSeconds);
    row.read = read;
    if (!row.settled()) unsettled.push(row);
  }
  if (snapshot.changesOnly) {
    for (const row of page.unsettled) {
      if (row.read === read) continue;
      row.update(row.figures, seconds, snapshot.serverSeconds);
      row.read = read;
    }
  } else {
    for (const [key, row] of page.rows) {
      if (row.read === read) continue;
      page.rows.delete(key);
      page.shownValid = false;
    }
  }
  page.unsettled = unsettled;
  page.past = new Map();  // what Melzo kept serves only the rows of the first showing
  let busiest = 1;
  const slot = slotOf(snapshot.serverSeconds);
  for (const row of page.rows.values()) {
    busiest = Math.max(busiest, row.values.open);
    // A backend that did not change is in the new slot as it was.
    if (newSlot && row.read !== read) row.history.put(slot, row.values.open, !row.values.up);
  }
  page.busiest = busiest;
  scaleGraphs(newSlot, busiest);
  const count = page.rows.size;
  $('backend-count').textContent = `(${formatCount(count)})`;
  $('no-backends').hidden = count > 0;
  arrange();
  // A backend deleted since goes unseen in the changes; the count tells.
  return !snapshot.changesOnly || count === snapshot.count;
}

// Makes `last` the newest slot of every history: the entries of slots that
// leave the window are cleared for the slots that come in. True when the
// window moved.
function moveWindow(last) {
  const graph = page.graph;
  if (last === graph.last) return false;
  const anew = graph.last < 0 || last < graph.last || last - graph.last >= kHistoryLength;
  const first = anew ? last - kHistoryLength + 1 : graph.last + 1;
  for (let slot = first; slot <= last; slot++) {
    const at = slot % kHistoryLength;
    page.slots[at] = slot;
    page.process.relays[at] = page.process.accepted[at] = NaN;
    if (!anew) for (const row of page.rows.values()) row.history.samples[at] = 0;
  }
  if (anew) for (const row of page.rows.values()) row.history.samples.fill(0);
  graph.last = last;
  return true;
}

// One scale for every row's graph: the most open connections any backend
// had in the window. Samples leave the window only when a slot begins, so
// only then are all rows looked through again.
function scaleGraphs(newSlot, busiest) {
  const graph = page.graph;
  if (newSlot) {
    graph.top = 1;
    for (const row of page.rows.values()) graph.top = Math.max(graph.top, row.history.highest());
  }
  graph.top = Math.max(graph.top, busiest);
  $('graph-top').textContent = `top: ${formatCount(graph.top)}`;
}

function matches(row) {
  if (page.filter === 'online' && !row.values.up) return false;
  if (page.filter === 'failed' && row.values.up) return false;
  return page.search === '' || row.search.includes(page.search);
}

// A figure not known yet sorts below every known one.
function compareRows(a, b) {
  const {column, descending} = page.sort;
  let order = 0;
  if (column === 'state') {
    order = (a.values.up ? 1 : 0) - (b.values.up ? 1 : 0);
  } else if (column === 'since') {
    order = (stateAge(a.values) ?? -1) - (stateAge(b.values) ?? -1);
  } else if (column !== 'name') {
    order = (a.values[column] ?? -1) - (b.values[column] ?? -1);
  }
  if (order === 0 && column !== 'name') return compareAddresses(a.address, b.address);
  if (order === 0) order = compareAddresses(a.address, b.address);
  return descending ? -order : order;
}

// Puts the rows that the filter and the search let through in the order
// asked for. The list is sorted again from its last order, which a refresh
// seldom changes much, so that the sort takes little more than one pass.
function arrange() {
  let online = 0;
  for (const row of page.rows.values()) if (row.values.up) online++;
  // A row whose state changed may have left a filter, or come into it.
  if (!page.shownValid || page.filter !== 'all') {
    page.shown = [];
    for (const row of page.rows.values()) if (matches(row)) page.shown.push(row);
    page.shownValid = true;
  }
  const shown = page.shown;
  shown.sort(compareRows);
  const counts = {all: page.rows.size, online, failed: page.rows.size - online};
  for (const button of $('filters').querySelectorAll('button')) {
    button.querySelector('.figure').textContent = formatCount(counts[button.dataset.filter]);
    button.setAttribute('aria-pressed', String(button.dataset.filter === page.filter));
  }
  for (const th of $('backends').tHead.querySelectorAll('th[data-sort]')) {
    const sorted = th.dataset.sort === page.sort.column;
    th.setAttribute('aria-sort', !sorted ? 'none' : page.sort.descending ? 'descending' : 'ascending');
  }
  $('none-shown').hidden = shown.length > 0 || page.rows.size === 0;
  showTotals(shown);
  showWindow();
}

// Only the rows on screen, and a few either side, are in the page: with
// 10,000 backends a refresh updates some forty rows, not all of them. The
// body's padding keeps the place of the others, so the page scrolls as if
// every row were there. Rows are all of one height, which the page
// measures once the layout changes.
const kRowsBeyondScreen = 10;

function showWindow() {
  const tbody = $('backends').tBodies[0];
  const shown = page.shown;
  const top = tbody.getBoundingClientRect().top;
  const pitch = page.rowPitch;
  const first = Math.min(Math.max(0, Math.floor(-top / pitch) - kRowsBeyondScreen), shown.length);
  const end = Math.min(Math.max(first, Math.ceil((window.innerHeight - top) / pitch) + kRowsBeyondScreen),
      shown.length);
  const views = page.views;
  while (views.length < end - first) {
    views.push(new RowView());
    tbody.append(views[views.length - 1].element);
  }
  while (views.length > end - first) views.pop().element.remove();
  for (let i = 0; i < views.length; i++) views[i].show(shown[first + i]);
  page.firstShown = first;
  tbody.style.paddingTop = `${first * pitch}px`;
  tbody.style.paddingBottom = `${(shown.length - end) * pitch}px`;
  if (!page.pitchKnown && views.length >= 2) measureRows();
}

function measureRows() {
  const pitch = page.views[1].element.getBoundingClientRect().top -
      page.views[0].element.getBoundingClientRect().top;
  page.pitchKnown = true;
  if (pitch > 0 && Math.abs(pitch - page.rowPitch) > 0.01) {
    page.rowPitch = pitch;
    showWindowSoon();
  }
}

// Once per frame at most, however fast the page scrolls.
function showWindowSoon() {
  if (page.windowAsked) return;
  page.windowAsked = true;
  requestAnimationFrame(() => {
    page.windowAsked = false;
    showWindow();
  });
}

function showTotals(shown) {
  const sum = (field) => {
    let total = 0, known = false;
    for (const row of shown) {
      if (row.values[field] === undefined) continue;
      total += row.values[field];
      known = true;
    }
    return known ? total : undefined;
  };
  $('total-label').textContent = `Total of ${formatCount(shown.length)} shown`;
  $('total-open').textContent = formatCount(sum('open'));
  $('total-connections').textContent = formatRate(sum('connections'));
  $('total-failures').textContent = formatCount(sum('failures'));
  $('total-recoveries').textContent = formatCount(sum('recoveries'));
  $('total-to-backend').textContent = formatBytesRate(sum('toBackend'));
  $('total-to-client').textContent = formatBytesRate(sum('toClient'));
}

function sortBy(column) {
  page.shownValid = false;
  if (page.sort.column === column) {
    page.sort.descending = !page.sort.descending;
  } else {
    // Names from A, figures from the highest.
    page.sort = {column, descending: column !== 'name' && column !== 'state'};
  }
  arrange();
}

// ---- Figures that stopped coming

const kClock = new Intl.DateTimeFormat('en-GB', {hour: '2-digit', minute: '2-digit', second: '2-digit'});

// Every figure on the page is greyed and struck out at once, and a line
// fixed on screen says since when nothing came, until figures come again.
function stale(reason) {
  $('dashboard').classList.add('stale');
  const say = () => {
    const since = page.lastData === undefined ? 'no data yet' :
        `no data since ${kClock.format(page.lastData)} ` +
        `(${formatDuration((Date.now() - page.lastData) / 1000)})`;
    $('stale').textContent = `${since[0].toUpperCase()}${since.slice(1)}: ${reason}`;
  };
  say();
  $('stale').hidden = false;
  clearInterval(page.staleTimer);
  page.staleTimer = setInterval(say, 1000);
}

function live() {
  clearInterval(page.staleTimer);
  $('dashboard').classList.remove('stale');
  $('stale').hidden = true;
}

// The time of each refresh, for the Performance API: reading the figures
// ("melzo-parse"), that and the update of the page ("melzo-update"), and
// until the frame that shows it ("melzo-painted").
function measure(start, parsed) {
  if (++page.measures % kMeasuresKept === 0) {
    for (const name of ['melzo-parse', 'melzo-update', 'melzo-painted']) performance.clearMeasures(name);
  }
  performance.measure('melzo-parse', {start, end: parsed});
  performance.measure('melzo-update', {start, end: performance.now()});
  requestAnimationFrame(() => setTimeout(() => {
    performance.measure('melzo-painted', {start, end: performance.now()});
  }));
}

function show(text, serverDate) {
  const start = performance.now();
  const snapshot = readSnapshot(text, serverDate);
  const parsed = performance.now();
  // Shown first, so that the rows on screen are those of the list's place.
  $('login').hidden = true;
  $('dashboard').hidden = false;
  $('forget').hidden = false;
  page.serverSeconds = snapshot.serverSeconds;
  const newSlot = moveWindow(slotOf(snapshot.serverSeconds));
  showProcess(snapshot);
  showProcessGraph(snapshot);
  const whole = showBackends(snapshot, newSlot);
  page.before = snapshot;
  // Otherwise the next refresh, at once, reads every backend.
  page.snapshot = whole ? snapshot.number : undefined;
  if (!whole) page.again = true;
  page.lastData = Date.now();
  live();
  setMessage('connection', `Updated at ${new Date().toLocaleTimeString('en-GB')}, every second.`);
  measure(start, parsed);
}

// What Melzo kept of each backend's last half hour, for the graphs of a page
// just opened; without it they begin empty.
async function loadHistory() {
  page.past = new Map();
  try {
    const answer = await send('/status/history');
    if (!answer || !answer[0].ok) return;
    const kept = JSON.parse(answer[1]);
    page.processPast = kept.process;
    for (const past of kept.backends) page.past.set(backendKey(past), past);
  } catch (error) {
    // The figures' own request says what is wrong, if anything is.
  }
}

async function fetchAndShow() {
  try {
    const answer = await send(`${kFiguresPath}?since=${page.snapshot ?? 0}`);
    if (!answer) return;
    const [response, body] = answer;
    if (!response.ok) throw new Error(`${kFiguresPath} answered ${response.status}: ${body}`);
    // Asked for once the token is known to be right.
    if (page.past === null) await loadHistory();
    if (!page.token) return;
    show(body, response.headers.get('Date'));
  } catch (error) {
    const reason = `Cannot read the figures (${error.message}); trying again.`;
    setMessage('connection', reason, true);
    stale(reason);
  }
}

// One refresh at a time; one asked for meanwhile follows at once.
async function refresh() {
  if (page.busy) {
    page.again = true;
    return;
  }
  page.busy = true;
  clearTimeout(page.timer);
  const began = performance.now();
  await fetchAndShow();
  page.busy = false;
  if (!page.token) return;
  if (page.again) {
    page.again = false;
    refresh();
    return;
  }
  page.timer = setTimeout(refresh, Math.max(0, kRefreshMs - (performance.now() - began)));
}

// ---- Changes

// A name that is not UTF-8 goes back as its own bytes, which only its hex
// form gives.
function backendForm(backend) {
  if (backend.hex !== undefined) return `backend=${backend.hex.replace(/../g, '%$&')}`;
  return new URLSearchParams({backend: backend.name}).toString();
}

async function change(verb, backend) {
  const done = verb === 'add' ? 'Added' : 'Deleted';
  try {
    const answer = await send(`/backend/${verb}`, backendForm(backend));
    if (!answer) return false;
    const [response, body] = answer;
    if (!response.ok) throw new Error(body);
    setMessage('change-message', `${done} ${displayName(backend.name)}.`);
    refresh();
    return true;
  } catch (error) {
    setMessage('change-message', `Could not ${verb} ${displayName(backend.name)}: ${error.message}`,
        true);
    return false;
  }
}

async function setDrain(backend, drain) {
  const state = drain ? 'drain' : 'ready';
  try {
    const answer = await send('/backend/state', `${backendForm(backend)}&state=${state}`);
    if (!answer) return;
    const [response, body] = answer;
    if (!response.ok) throw new Error(body);
    setMessage('change-message', `${drain ? 'Draining' : 'Ready:'} ${displayName(backend.name)}.`);
    refresh();
  } catch (error) {
    setMessage('change-message', `Could not set ${displayName(backend.name)} to ${state}: ` +
        error.message, true);
  }
}

function deleteBackend(backend) {
  if (window.confirm(`Delete the backend ${displayName(backend.name)}? Relays open to it go on.`)) {
    change('delete', backend);
  }
}

async function addBackend(event) {
  event.preventDefault();
  const input = $('new-backend');
  if (input.value === '') {
    setMessage('change-message', 'Enter the address to add, as host:port.', true);
    return;
  }
  if (await change('add', {name: input.value})) input.value = '';
}

function logIn(event) {
  event.preventDefault();
  const input = $('token');
  if (input.value === '') {
    setMessage('login-message', 'Enter the admin token.', true);
    return;
  }
  // A header's value loses blanks at its ends and cannot hold a line break.
  if (/^[ \t]|[ \t]$|[\0\r\n]/.test(input.value)) {
    setMessage('login-message', 'This page cannot send a token that begins or ends with a ' +
        'blank or holds a line break; use the form value token= with curl instead.', true);
    return;
  }
  page.token = input.value;
  sessionStorage.setItem(kTokenKey, page.token);
  input.value = '';
  setMessage('login-message', '');
  setMessage('connection', 'Checking the token…');
  refresh();
}

$('login').addEventListener('submit', logIn);
$('forget').addEventListener('click', () => askForToken(''));
$('filters').addEventListener('click', (event) => {
  const button = event.target.closest('button');
  if (!button) return;
  page.filter = button.dataset.filter;
  page.shownValid = false;
  arrange();
});
$('search').addEventListener('input', (event) => {
  page.search = event.target.value.toLowerCase();
  page.shownValid = false;
  arrange();
});
$('backends').tHead.addEventListener('click', (event) => {
  const th = event.target.closest('th[data-sort]');
  if (th) sortBy(th.dataset.sort);
});
$('add').addEventListener('submit', addBackend);
window.addEventListener('scroll', showWindowSoon, {passive: true});
window.addEventListener('resize', () => {
  page.pitchKnown = false;
  showWindowSoon();
});
if (page.token) {
  refresh();
} else {
  askForToken('');
}
