'use strict';
// The status page: it asks for the admin token once, keeps it in this tab's
// sessionStorage, and every second reads /metrics with it as a bearer token
// to show the backends and the process. Everything that comes from Melzo
// goes into the page as text (textContent, attribute values), never as
// markup, so no backend name can become part of the page.

const kRefreshMs = 1000;
const kHistoryLength = 180;  // one sample a second: three minutes
const kGraphHeight = 24;
const kTokenKey = 'melzo-admin-token';
const kInvalidToken = 'Invalid token!';
const kSvg = 'http://www.w3.org/2000/svg';
// Measures kept for the Performance API before the oldest are cleared.
const kMeasuresKept = 300;

const $ = (id) => document.getElementById(id);

// ---- The Prometheus text format, as /metrics writes it

// The value of a label from just after its opening quote: [value, index
// after the closing quote].
function readQuoted(line, at) {
  let value = '';
  for (;;) {
    const quote = line.indexOf('"', at);
    if (quote < 0) throw new Error('a label value has no closing quote');
    const slash = line.indexOf('\\', at);
    if (slash < 0 || slash > quote) return [value + line.slice(at, quote), quote + 1];
    const escaped = line[slash + 1];
    value += line.slice(at, slash) + (escaped === 'n' ? '\n' : escaped);
    at = slash + 2;
  }
}

// `name{label="value",...} number`: {name, labels, value}.
function parseSample(line) {
  const brace = line.indexOf('{');
  const space = line.indexOf(' ');
  const labels = {};
  if (brace < 0 || brace > space) {
    return {name: line.slice(0, space), labels, value: Number(line.slice(space + 1))};
  }
  let at = brace + 1;
  while (line[at] !== '}') {
    const equals = line.indexOf('="', at);
    if (equals < 0) throw new Error(`a malformed sample: ${line}`);
    const [value, end] = readQuoted(line, equals + 2);
    labels[line.slice(at, equals)] = value;
    at = line[end] === ',' ? end + 1 : end;
  }
  return {name: line.slice(0, brace), labels, value: Number(line.slice(at + 2))};
}

// A map from each family's name to its samples, in their order.
function parseMetrics(text) {
  const families = new Map();
  for (const line of text.split('\n')) {
    if (line === '' || line[0] === '#') continue;
    const sample = parseSample(line);
    let samples = families.get(sample.name);
    if (!samples) families.set(sample.name, samples = []);
    samples.push(sample);
  }
  return families;
}

// ---- One moment's figures

// A name that is not valid UTF-8 reads with replacement characters and
// comes with its bytes in hex, which tell it apart from similar names.
function backendKey(labels) {
  return labels.backend_hex === undefined ? `name:${labels.backend}` : `hex:${labels.backend_hex}`;
}

// [family, field, direction label of the series, if it has one]
const kBackendFields = [
  ['melzo_backend_open_connections', 'open'],
  ['melzo_backend_connections_total', 'connections'],
  ['melzo_backend_connect_failures_total', 'failures'],
  ['melzo_backend_recoveries_total', 'recoveries'],
  ['melzo_backend_relayed_bytes_total', 'toBackend', 'to_backend'],
  ['melzo_backend_relayed_bytes_total', 'toClient', 'to_client'],
];

function readBackends(families) {
  const backends = new Map();
  for (const {labels, value} of families.get('melzo_backend_up') || []) {
    backends.set(backendKey(labels), {
      name: labels.backend, hex: labels.backend_hex, up: value === 1,
      open: 0, connections: 0, failures: 0, recoveries: 0, toBackend: 0, toClient: 0,
    });
  }
  for (const [family, field, direction] of kBackendFields) {
    for (const {labels, value} of families.get(family) || []) {
      const backend = backends.get(backendKey(labels));
      if (backend && labels.direction === direction) backend[field] = value;
    }
  }
  return backends;
}

function readProcess(families) {
  const one = (name, labels = {}) => {
    const sample = (families.get(name) || []).find(
        (s) => Object.entries(labels).every(([k, v]) => s.labels[k] === v));
    return sample ? sample.value : undefined;
  };
  const sum = (name) => (families.get(name) || []).reduce((total, s) => total + s.value, 0);
  const build = (families.get('melzo_build_info') || [{labels: {}}])[0].labels;
  return {
    version: build.version, dataPath: build.data_path,
    startTime: one('process_start_time_seconds'),
    openRelays: one('melzo_open_relays'),
    accepted: one('melzo_clients_accepted_total'),
    refusedNoBackend: one('melzo_clients_refused_total', {reason: 'no_backend_online'}),
    refusedLocal: one('melzo_clients_refused_total', {reason: 'local_shortage'}),
    acceptErrors: one('melzo_accept_errors_total'),
    sweeps: one('melzo_recovery_sweeps_total'),
    lastSweepSeconds: one('melzo_recovery_last_sweep_duration_seconds'),
    adminRequests: sum('melzo_admin_requests_total'),
    resident: one('process_resident_memory_bytes'),
    openFds: one('process_open_fds'),
    maxFds: one('process_max_fds'),
  };
}

// `serverDate` is the reply's Date header, the clock that uptime is read by.
function readSnapshot(text, serverDate) {
  const families = parseMetrics(text);
  const parsed = Date.parse(serverDate);
  return {
    time: performance.now(),
    serverSeconds: (Number.isNaN(parsed) ? Date.now() : parsed) / 1000,
    backends: readBackends(families),
    process: readProcess(families),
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

// The open-connection counts of the last minutes, and whether the backend
// was failed at each, drawn as a line over red bands.
class History {
  constructor(parent) {
    this.open = new Float64Array(kHistoryLength);
    this.failed = new Uint8Array(kHistoryLength);
    this.samples = 0;
    this.svg = document.createElementNS(kSvg, 'svg');
    this.svg.setAttribute('viewBox', `0 0 ${kHistoryLength} ${kGraphHeight}`);
    this.svg.setAttribute('preserveAspectRatio', 'none');
    this.svg.setAttribute('aria-hidden', 'true');
    this.bands = document.createElementNS(kSvg, 'path');
    this.bands.setAttribute('class', 'failed-band');
    this.line = document.createElementNS(kSvg, 'path');
    this.line.setAttribute('class', 'open-line');
    this.svg.append(this.bands, this.line);
    this.cell = parent;
    parent.append(this.svg);
  }

  add(open, failed) {
    const at = this.samples % kHistoryLength;
    this.open[at] = open;
    this.failed[at] = failed ? 1 : 0;
    this.samples++;
  }

  // Oldest first, the newest at the right edge.
  forEach(visit) {
    const count = Math.min(this.samples, kHistoryLength);
    for (let i = 0; i < count; i++) {
      const at = (this.samples - count + i) % kHistoryLength;
      visit(kHistoryLength - count + i, this.open[at], this.failed[at]);
    }
  }

  draw() {
    let highest = 1;
    this.forEach((x, open) => { highest = Math.max(highest, open); });
    const usable = kGraphHeight - 2;
    let line = '', bands = '';
    this.forEach((x, open, failed) => {
      const y = (kGraphHeight - 1 - (open / highest) * usable).toFixed(1);
      line += `${line === '' ? 'M' : 'L'}${x} ${y}H${x + 1}`;
      if (failed) bands += `M${x} 0h1v${kGraphHeight}h-1z`;
    });
    this.line.setAttribute('d', line);
    this.bands.setAttribute('d', bands);
    this.cell.title = `The top of the graph: ${highest} open connections`;
  }
}

class BackendRow {
  constructor(backend, onDelete) {
    this.backend = backend;
    this.element = element('tr');
    this.element.setAttribute('role', 'row');
    this.cell('Backend', 'name').textContent = backend.name;
    this.state = element('span', 'state');
    this.stateText = new Text(this.state);
    this.cell('State').append(this.state);
    const open = this.cell('Open connections', 'number');
    const bar = element('span', 'bar');
    this.fill = element('span', 'fill');
    bar.append(this.fill);
    const count = element('span', 'count');
    this.open = new Text(count);
    open.append(bar, count);
    this.fraction = -1;
    this.connections = new Text(this.cell('New connections', 'number'));
    this.failures = new Text(this.cell('Connect failures', 'number'));
    this.recoveries = new Text(this.cell('Recoveries', 'number'));
    this.toBackend = new Text(this.cell('Bytes to backend', 'number'));
    this.toClient = new Text(this.cell('Bytes to client', 'number'));
    this.history = new History(this.cell('Last 3 min', 'history'));
    const remove = element('button', 'delete');
    remove.type = 'button';
    remove.textContent = 'Delete';
    remove.setAttribute('aria-label', `Delete ${backend.name}`);
    remove.addEventListener('click', () => onDelete(this.backend));
    this.cell('', 'actions').append(remove);
    this.visible = false;
  }

  cell(label, className) {
    const td = element('td', className);
    td.setAttribute('role', 'cell');
    td.dataset.label = label;
    this.element.append(td);
    return td;
  }

  update(now, before, seconds, busiest) {
    const word = now.up ? 'online' : 'failed';
    if (this.stateText.text !== word) {
      this.state.className = `state ${word}`;
      this.element.classList.toggle('is-failed', !now.up);
      this.stateText.set(word);
    }
    const fraction = now.open / busiest;
    if (fraction !== this.fraction) {
      this.fraction = fraction;
      this.fill.style.transform = `scaleX(${fraction})`;
    }
    this.open.set(formatCount(now.open));
    this.connections.set(formatRate(rate(now.connections, before?.connections, seconds)));
    this.failures.set(formatCount(now.failures));
    this.recoveries.set(formatCount(now.recoveries));
    this.toBackend.set(formatBytesRate(rate(now.toBackend, before?.toBackend, seconds)));
    this.toClient.set(formatBytesRate(rate(now.toClient, before?.toClient, seconds)));
    this.history.add(now.open, !now.up);
    if (this.visible) this.history.draw();
  }
}

function formatBytesRate(perSecond) {
  return perSecond === undefined ? '–' : `${formatBytes(perSecond)}/s`;
}

// What the page knows between refreshes.
const page = {
  token: sessionStorage.getItem(kTokenKey),
  rows: new Map(),   // backend key -> BackendRow
  before: null,      // the previous snapshot, for rates
  sweepSeenAt: undefined,  // when the sweep count was last seen to grow
  timer: 0,
  busy: false,
  again: false,
  measures: 0,
};

// Graphs are drawn only for rows on screen: with a thousand backends most
// rows are not, and their graphs are drawn when they scroll into view.
const rowsOnScreen = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const row = entry.target.backendRow;
    row.visible = entry.isIntersecting;
    if (row.visible) row.history.draw();
  }
});

function setMessage(id, text, trouble = false) {
  const shown = $(id);
  shown.textContent = text;
  shown.classList.toggle('trouble', trouble);
}

// ---- The token

function askForToken(message) {
  clearTimeout(page.timer);
  page.token = null;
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
  const init = {headers, cache: 'no-store'};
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

function showBackends(snapshot) {
  const tbody = $('backends').tBodies[0];
  for (const [key, row] of page.rows) {
    if (snapshot.backends.has(key)) continue;
    rowsOnScreen.unobserve(row.element);
    row.element.remove();
    page.rows.delete(key);
  }
  let busiest = 1;
  for (const backend of snapshot.backends.values()) busiest = Math.max(busiest, backend.open);
  const seconds = page.before ? (snapshot.time - page.before.time) / 1000 : undefined;
  // Rows stay where they are; only a new one is put in place, in the order
  // of the names.
  let next = tbody.firstChild;
  for (const [key, backend] of snapshot.backends) {
    let row = page.rows.get(key);
    if (!row) {
      row = new BackendRow(backend, deleteBackend);
      row.element.backendRow = row;
      page.rows.set(key, row);
      rowsOnScreen.observe(row.element);
    }
    if (row.element === next) {
      next = next.nextSibling;
    } else {
      tbody.insertBefore(row.element, next);
    }
    row.update(backend, page.before?.backends.get(key), seconds, busiest);
  }
  const count = snapshot.backends.size;
  $('backend-count').textContent = `(${count})`;
  $('no-backends').hidden = count > 0;
}

// The time of each refresh, for the Performance API: the update of the
// page ("melzo-update") and until the frame that shows it ("melzo-painted").
function measure(start) {
  if (++page.measures % kMeasuresKept === 0) {
    performance.clearMeasures('melzo-update');
    performance.clearMeasures('melzo-painted');
  }
  performance.measure('melzo-update', {start, end: performance.now()});
  requestAnimationFrame(() => setTimeout(() => {
    performance.measure('melzo-painted', {start, end: performance.now()});
  }));
}

function show(text, serverDate) {
  const start = performance.now();
  const snapshot = readSnapshot(text, serverDate);
  showProcess(snapshot);
  showBackends(snapshot);
  page.before = snapshot;
  $('login').hidden = true;
  $('dashboard').hidden = false;
  setMessage('connection', `Updated at ${new Date().toLocaleTimeString('en-GB')}, every second.`);
  measure(start);
}

async function fetchAndShow() {
  try {
    const answer = await send('/metrics');
    if (!answer) return;
    const [response, body] = answer;
    if (!response.ok) throw new Error(`/metrics answered ${response.status}: ${body}`);
    show(body, response.headers.get('Date'));
  } catch (error) {
    setMessage('connection', `Cannot read the figures (${error.message}); trying again.`, true);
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
    setMessage('change-message', `${done} ${backend.name}.`);
    refresh();
    return true;
  } catch (error) {
    setMessage('change-message', `Could not ${verb} ${backend.name}: ${error.message}`, true);
    return false;
  }
}

function deleteBackend(backend) {
  if (window.confirm(`Delete the backend ${backend.name}? Relays open to it go on.`)) {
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
$('add').addEventListener('submit', addBackend);
if (page.token) {
  refresh();
} else {
  askForToken('');
}
