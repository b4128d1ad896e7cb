// The console page: plays the desktop front end (JSON-RPC to ws_sidecar) and the service's agent
// (messages to the edge through the development service's own WebSocket).
'use strict';

const $ = (id) => document.getElementById(id);
const MAX_LOG = 2000;

const state = {
  hello: null,          // the service's greeting: key, addresses
  service: null,        // WebSocket to the development service
  sidecar: null,        // WebSocket to ws_sidecar
  sidecarOpen: false,
  edge: { connected: false },
  serviceConfig: {},    // the configuration the service holds for the current edge
  edgeConfig: null,     // the edge's own record, from the sidecar's edge:config_update
  mirror: new Map(),    // path -> entry
  refs: new Map(),      // console request ref -> {resolve, reject}
  nextRef: 1,
  rpc: new Map(),       // JSON-RPC id -> {resolve, reject}
  nextRpc: 1,
  waiters: [],          // {match, resolve, timer}
  blocks: new Map(),    // blockId -> {command}
  runningBlock: null,
  nextId: 1,
  rawSince: false,
};

function uid(prefix) {
  return `${prefix}-${Date.now().toString(36)}-${(state.nextId++).toString(36)}`;
}

function timeText(ms) {
  const d = ms ? new Date(ms) : new Date();
  return d.toLocaleTimeString([], { hour12: false }) + '.' + String(d.getMilliseconds()).padStart(3, '0');
}

function showError(panel, text) {
  const el = $(`${panel}-error`);
  if (!el) return;
  el.textContent = text ? `${timeText()} — ${text}` : '';
}

function setChip(id, text, kind) {
  const chip = $(id);
  chip.textContent = text;
  chip.className = `chip ${kind || ''}`;
}

function pretty(value) {
  return JSON.stringify(value, null, 2);
}

// --- tabs ---

function showPanel(name) {
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.panel === name);
  for (const p of document.querySelectorAll('.panel')) p.classList.toggle('active', p.id === `panel-${name}`);
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
  if (name === 'functions' && !$('fn-name').options.length) refreshFunctions();
}

// --- logs with expandable JSON ---

function appendLog(container, { title, detail, cls, text }) {
  const item = document.createElement('details');
  item.className = `entry ${cls || ''}`;
  item.dataset.text = (text || title).toLowerCase();
  const summary = document.createElement('summary');
  summary.textContent = title;
  item.appendChild(summary);
  // The JSON is laid out when the entry is opened: a long log stays cheap.
  item.addEventListener('toggle', () => {
    if (item.open && !item.querySelector('pre')) {
      const pre = document.createElement('pre');
      pre.textContent = typeof detail === 'string' ? detail : pretty(detail);
      item.appendChild(pre);
    }
  });
  container.prepend(item);
  while (container.childElementCount > MAX_LOG) container.removeChild(container.lastChild);
  return item;
}

function applyFilter(container, filter) {
  const f = filter.trim().toLowerCase();
  for (const item of container.children) item.hidden = f !== '' && !item.dataset.text.includes(f);
}

function bump(badge) {
  const el = $(badge);
  el.textContent = String(Number(el.textContent) + 1);
}

// --- the development service's WebSocket ---

function connectService() {
  const ws = new WebSocket(`ws://${location.host}/console/ws`);
  state.service = ws;
  ws.onopen = () => setChip('chip-service', `Service: ${location.host}`, 'ok');
  ws.onclose = () => {
    setChip('chip-service', 'Service: disconnected, retrying…', 'bad');
    for (const [, p] of state.refs) p.reject(new Error('The connection to the service ended'));
    state.refs.clear();
    setTimeout(connectService, 2000);
  };
  ws.onmessage = (e) => {
    let event;
    try { event = JSON.parse(e.data); } catch { return; }
    onServiceEvent(event);
  };
}

function serviceRequest(op, fields) {
  return new Promise((resolve, reject) => {
    const ws = state.service;
    if (!ws || ws.readyState !== WebSocket.OPEN) {
      reject(new Error('Not connected to the development service'));
      return;
    }
    const ref = state.nextRef++;
    state.refs.set(ref, { resolve, reject });
    ws.send(JSON.stringify({ op, ref, ...fields }));
  });
}

function sendToEdge(message) {
  return serviceRequest('send', { message });
}

// The first message from the edge that `match` accepts, within `ms`.
function waitForEdge(match, ms = 30000) {
  return new Promise((resolve, reject) => {
    const waiter = { match, resolve };
    waiter.timer = setTimeout(() => {
      state.waiters = state.waiters.filter((w) => w !== waiter);
      reject(new Error(`No answer from the edge within ${ms / 1000} s`));
    }, ms);
    state.waiters.push(waiter);
  });
}

// Sends a request that carries `requestId` and waits for the reply of one of `replyTypes`.
async function edgeRequest(type, payload, replyTypes, ms) {
  const requestId = payload.requestId || uid('req');
  const message = { type, payload: { ...payload, requestId } };
  const reply = waitForEdge(
    (m) => replyTypes.includes(m.type) && m.payload && m.payload.requestId === requestId, ms);
  try {
    await sendToEdge(message);
  } catch (err) {
    reply.catch(() => {});
    throw err;
  }
  return reply;
}

function onServiceEvent(event) {
  switch (event.kind) {
    case 'hello':
      state.hello = event;
      $('about-addresses').textContent =
        `This service: ${event.serviceUrl}  ·  ws_sidecar: ${event.sidecarUrl}`;
      setEdge(event.edge);
      if (event.config) setServiceConfig(event.config);
      state.mirror.clear();
      for (const entry of event.mirror || []) state.mirror.set(entry.path, entry);
      renderMirror();
      if (!state.sidecar) connectSidecar();
      break;
    case 'edge':
      setEdge(event.edge);
      break;
    case 'config':
      if (!state.edge.edgeId || event.edgeId === state.edge.edgeId) setServiceConfig(event.config);
      break;
    case 'message':
      onTraffic(event);
      break;
    case 'rest':
      appendLog($('traffic-log'), {
        title: `${timeText(event.at)}  REST  ${event.method} ${event.path} → ${event.status}`,
        detail: event, cls: event.status >= 400 ? 'bad' : 'rest',
      });
      bump('traffic-badge');
      break;
    case 'mirror':
      onMirror(event);
      break;
    case 'ok':
    case 'mirror_file': {
      const p = state.refs.get(event.ref);
      if (p) { state.refs.delete(event.ref); p.resolve(event); }
      break;
    }
    case 'error': {
      const p = state.refs.get(event.ref);
      if (p) { state.refs.delete(event.ref); p.reject(new Error(event.message)); }
      else showError('composer', event.message);
      break;
    }
    default:
      break;
  }
}

function setEdge(edge) {
  state.edge = edge || { connected: false };
  if (state.edge.connected) setChip('chip-edge', `Edge: connected · ${state.edge.edgeId}`, 'ok');
  else setChip('chip-edge', 'Edge: not connected', 'bad');
}

function setServiceConfig(config) {
  state.serviceConfig = config || {};
  renderWorkspaces();
  renderMcp();
}

function onTraffic(event) {
  const m = event.message;
  const arrow = event.direction === 'in' ? '←' : '→';
  const title = m ? `${timeText(event.at)}  ${arrow} ${m.type}` : `${timeText(event.at)}  ${arrow} (not JSON)`;
  appendLog($('traffic-log'), {
    title, detail: m || event.invalid, cls: event.direction,
    text: `${title} ${JSON.stringify(m || event.invalid)}`.slice(0, 4000),
  });
  applyFilter($('traffic-log'), $('traffic-filter').value);
  bump('traffic-badge');
  if (event.direction !== 'in' || !m) return;
  if (state.rawSince) appendLog($('raw-replies'), { title, detail: m, cls: 'in' });
  for (const w of state.waiters.slice()) {
    if (w.match(m)) {
      clearTimeout(w.timer);
      state.waiters = state.waiters.filter((x) => x !== w);
      w.resolve(m);
    }
  }
  onBlockMessage(m);
}

// --- ws_sidecar: the desktop front end's side ---

function connectSidecar() {
  const url = state.hello.sidecarUrl;
  let ws;
  try { ws = new WebSocket(url); } catch (err) {
    setChip('chip-sidecar', `Sidecar: ${err.message}`, 'bad');
    return;
  }
  state.sidecar = ws;
  ws.onopen = () => {
    state.sidecarOpen = true;
    setChip('chip-sidecar', `Sidecar: ${url.replace(/^wss?:\/\//, '')}`, 'ok');
    login();
  };
  ws.onclose = () => {
    state.sidecarOpen = false;
    for (const [, p] of state.rpc) p.reject(new Error('The connection to ws_sidecar ended'));
    state.rpc.clear();
    setChip('chip-sidecar', 'Sidecar: not reachable, retrying…', 'bad');
    setChip('chip-login', 'Login: —', '');
    setTimeout(connectSidecar, 2000);
  };
  ws.onmessage = (e) => {
    let msg;
    try { msg = JSON.parse(e.data); } catch { return; }
    if (msg.method === '_event') { onSidecarEvent(msg.params || {}); return; }
    const p = state.rpc.get(msg.id);
    if (!p) return;
    state.rpc.delete(msg.id);
    if (msg.error) p.reject(new Error(`${msg.error.message} (${msg.error.code})`));
    else p.resolve(msg.result);
  };
}

function rpc(method, params) {
  return new Promise((resolve, reject) => {
    const ws = state.sidecar;
    if (!ws || ws.readyState !== WebSocket.OPEN) {
      reject(new Error('Not connected to ws_sidecar'));
      return;
    }
    const id = state.nextRpc++;
    state.rpc.set(id, { resolve, reject });
    ws.send(JSON.stringify({ jsonrpc: '2.0', method, params, id }));
  });
}

async function login() {
  if (!state.hello) return;
  setChip('chip-login', 'Login: sending…', 'wait');
  try {
    const result = await rpc('login', { apiKey: state.hello.apiKey, apiUrl: state.hello.serviceUrl });
    if (result.status === 'validating') setChip('chip-login', 'Login: validating…', 'wait');
    else if (result.status === 'success') setChip('chip-login', 'Login: logged in', 'ok');
    else setChip('chip-login', `Login: ${result.message}`, 'bad');
  } catch (err) {
    setChip('chip-login', `Login: ${err.message}`, 'bad');
  }
}

function onSidecarEvent(event) {
  const type = event.type || 'unknown';
  let title = `${timeText(event.timestamp)}  ${type}`;
  const p = event.payload || {};
  if (type === 'ws_message' && p.type) title += `  ${p.type}`;
  if (type === 'file_sync') title += `  ${p.action} ${p.path}`;
  if (type === 'auth_error') title += `  ${p.message}`;
  appendLog($('events-log'), {
    title, detail: event, cls: type.startsWith('auth_error') ? 'bad' : '',
    text: `${title} ${JSON.stringify(event)}`.slice(0, 4000),
  });
  applyFilter($('events-log'), $('events-filter').value);
  bump('events-badge');
  if (type === 'auth_success') setChip('chip-login', 'Login: logged in', 'ok');
  if (type === 'auth_error') setChip('chip-login', `Login: ${p.message}`, 'bad');
  if (type === 'edge:config_update') { state.edgeConfig = p; renderMcp(); }
}

// --- terminal ---

let terminal;

function runBlock(e) {
  e.preventDefault();
  showError('terminal', '');
  const command = $('term-command').value;
  const cwd = $('term-cwd').value.trim();
  const timeout = Number($('term-timeout').value) || 120;
  const blockId = uid('block');
  state.blocks.set(blockId, { command });
  state.runningBlock = blockId;
  terminal.note(`$ ${command}${cwd ? `   (in ${cwd})` : ''}`, 'term-command');
  $('term-status').textContent = `Starting ${blockId}…`;
  sendToEdge({
    type: 'block:execute',
    payload: { blockId, messageId: uid('msg'), content: command, todoId: 'dev-todo', rootPath: cwd, timeout },
  }).catch((err) => {
    showError('terminal', err.message);
    $('term-status').textContent = 'Not started.';
    terminal.note(`not sent: ${err.message}`, 'term-error');
  });
}

function onBlockMessage(m) {
  const p = m.payload || {};
  const block = state.blocks.get(p.blockId);
  if (!block) return;
  switch (m.type) {
    case 'block:sh_msg_start':
      $('term-status').textContent = `Running ${p.blockId} …`;
      $('term-status').className = 'status running';
      break;
    case 'block:sh_msg_result':
      terminal.write(String(p.content ?? ''));
      break;
    case 'block:sh_done': {
      const code = p.return_code;
      terminal.note(`${code === 0 ? '✔' : '✘'} done · exit code ${code}`, code === 0 ? 'term-done' : 'term-failed');
      $('term-status').textContent = `Done: ${p.blockId} ended with exit code ${code}.`;
      $('term-status').className = `status ${code === 0 ? 'ok' : 'bad'}`;
      if (state.runningBlock === p.blockId) state.runningBlock = null;
      break;
    }
    case 'block:error_result':
      terminal.note(String(p.error).split('\n')[0], 'term-error');
      showError('terminal', String(p.error).split('\n')[0]);
      break;
    default:
      break;
  }
}

function typeIntoBlock(text) {
  showError('terminal', '');
  const blockId = state.runningBlock;
  if (!blockId) { showError('terminal', 'No block is running'); return; }
  sendToEdge({ type: 'block:keyboard', payload: { blockId, content: text, todoId: 'dev-todo' } })
    .catch((err) => showError('terminal', err.message));
}

// --- files ---

function listingEntry(path, isFolder) {
  const a = document.createElement('button');
  a.type = 'button';
  a.className = isFolder ? 'folder' : 'file';
  a.textContent = path.split('/').filter(Boolean).pop() + (isFolder ? '/' : '');
  a.title = path;
  a.addEventListener('click', () => (isFolder ? browse(`${path.replace(/\/$/, '')}/`) : openFile(path)));
  return a;
}

async function browse(path) {
  showError('files', '');
  if (path !== undefined) $('files-path').value = path;
  let p = $('files-path').value.trim();
  if (p && !p.endsWith('/')) p += '/';
  const listing = $('files-listing');
  try {
    const reply = await edgeRequest('edge:get_folders', { edgeId: state.edge.edgeId, path: p || '.' },
      ['edge:get_folders_response']);
    const r = reply.payload;
    listing.replaceChildren();
    if (r.error) { showError('files', r.error); return; }
    const head = document.createElement('div');
    head.className = 'listing-head';
    head.textContent = r.actualPath || p;
    listing.appendChild(head);
    if (r.actualPath && r.actualPath !== '/') {
      const up = r.actualPath.replace(/\/[^/]*\/?$/, '') || '/';
      const upButton = listingEntry(up, true);
      upButton.textContent = '../';
      listing.appendChild(upButton);
    }
    for (const f of r.folders || []) listing.appendChild(listingEntry(f, true));
    for (const f of r.files || []) listing.appendChild(listingEntry(f, false));
    if (!(r.folders || []).length && !(r.files || []).length) {
      const empty = document.createElement('p');
      empty.className = 'hint';
      empty.textContent = 'Empty folder.';
      listing.appendChild(empty);
    }
  } catch (err) {
    showError('files', err.message);
  }
}

async function listForTodo() {
  showError('files', '');
  const path = $('files-path').value.trim() || '.';
  const requestId = uid('req');
  try {
    const reply = waitForEdge((m) =>
      (m.type === 'edge:dir_response' && m.payload.todoId === requestId) ||
      (m.type === 'block:error_result' && m.payload.blockId === requestId));
    await sendToEdge({ type: 'edge:dir', payload: { requestId, path, todoId: requestId } })
      .catch((err) => { reply.catch(() => {}); throw err; });
    const r = (await reply).payload;
    if (r.error) { showError('files', String(r.error).split('\n')[0]); return; }
    const listing = $('files-listing');
    listing.replaceChildren();
    const head = document.createElement('div');
    head.className = 'listing-head';
    head.textContent = `${path} (edge:dir, unsorted)`;
    listing.appendChild(head);
    for (const entry of r.paths || []) {
      const row = document.createElement('div');
      row.className = 'plain';
      row.textContent = entry;
      listing.appendChild(row);
    }
  } catch (err) {
    showError('files', err.message);
  }
}

function rootOf(path) {
  const roots = (state.serviceConfig.workspacepaths || []).filter(
    (w) => path === w || path.startsWith(w.endsWith('/') ? w : `${w}/`));
  return roots.sort((a, b) => b.length - a.length)[0] || '';
}

async function openFile(path) {
  showError('files', '');
  if (path !== undefined) $('files-open-path').value = path;
  const p = $('files-open-path').value.trim();
  if (!p) { showError('files', 'Name a file to open'); return; }
  $('files-meta').textContent = `Reading ${p} …`;
  try {
    const reply = await edgeRequest('file:chunk_request', { path: p, rootPath: rootOf(p) },
      ['file:chunk_result']);
    const r = reply.payload;
    if (r.error) {
      $('files-meta').textContent = '';
      showError('files', String(r.error).split('\n')[0]);
      return;
    }
    $('files-content').value = r.content ?? '';
    $('files-content').dataset.path = r.full_path || p;
    const kind = r.content_type ? ` · ${r.content_type}` : ' · folder';
    $('files-meta').textContent = `${r.full_path || p}${kind} · ${(r.content || '').length} characters`;
  } catch (err) {
    $('files-meta').textContent = '';
    showError('files', err.message);
  }
}

async function saveFile() {
  showError('files', '');
  const p = $('files-content').dataset.path || $('files-open-path').value.trim();
  if (!p) { showError('files', 'Open a file first, or name one'); return; }
  const blockId = uid('save');
  const requestId = uid('req');
  try {
    // A failure may come as block:error_result, which names the block but not the request.
    const answer = waitForEdge((m) =>
      (m.type === 'block:save_result' && m.payload.requestId === requestId) ||
      (m.type === 'block:error_result' && m.payload.blockId === blockId));
    await sendToEdge({ type: 'block:save', payload: {
      blockId, todoId: 'dev-todo', filepath: p, rootPath: rootOf(p), content: $('files-content').value, requestId,
    } }).catch((err) => { answer.catch(() => {}); throw err; });
    const reply = await answer;
    const result = String(reply.payload.result ?? reply.payload.error ?? '');
    if (reply.type === 'block:error_result' || result.startsWith('ERROR')) showError('files', result.split('\n')[0]);
    else $('files-meta').textContent = `Saved · ${result.split('\n')[0]}`;
  } catch (err) {
    showError('files', err.message);
  }
}

// --- workspaces and the mirror ---

function workspaces() {
  return Array.isArray(state.serviceConfig.workspacepaths) ? state.serviceConfig.workspacepaths : [];
}

function renderWorkspaces() {
  const list = $('ws-list');
  list.replaceChildren();
  const all = workspaces();
  if (!all.length) {
    const li = document.createElement('li');
    li.className = 'hint';
    li.textContent = 'No workspace yet.';
    list.appendChild(li);
  }
  for (const w of all) {
    const li = document.createElement('li');
    const name = document.createElement('span');
    name.className = 'path';
    name.textContent = w;
    const files = [...state.mirror.values()].filter((e) => e.workspace === w.replace(/\/+$/, '') || e.workspace === w);
    const status = document.createElement('span');
    status.className = 'sync';
    const done = state.syncDone && state.syncDone[w.replace(/\/+$/, '')];
    status.textContent = `${files.length} file${files.length === 1 ? '' : 's'} mirrored` + (done ? ' · initial sync done' : '');
    if (done) status.title = `The edge's counters: ${JSON.stringify(done)}`;
    const sync = document.createElement('button');
    sync.type = 'button';
    sync.textContent = 'Sync';
    sync.title = 'Sends a context request for the folder, which starts its synchronisation';
    sync.addEventListener('click', () => startSync(w));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => removeWorkspace(w));
    li.append(name, status, sync, remove);
    list.appendChild(li);
  }
}

async function startSync(path) {
  try {
    await edgeRequest('ctx:workspace_request', { userId: 'dev-user', agentId: 'dev-agent', path },
      ['ctx:workspace_result'], 120000);
  } catch (err) {
    showError('workspaces', err.message);
  }
}

async function addWorkspace(e) {
  e.preventDefault();
  showError('workspaces', '');
  const path = $('ws-add-path').value.trim();
  if (!path) { showError('workspaces', 'Name a folder'); return; }
  if (!path.startsWith('/') && !/^[A-Za-z]:[\\/]/.test(path)) { showError('workspaces', 'An absolute path, please'); return; }
  const next = workspaces().includes(path) ? workspaces() : [...workspaces(), path];
  try {
    await serviceRequest('update_config', { changes: { workspacepaths: next } });
    $('ws-add-path').value = '';
    await startSync(path);
  } catch (err) {
    showError('workspaces', err.message);
  }
}

async function removeWorkspace(path) {
  showError('workspaces', '');
  try {
    await serviceRequest('update_config', { changes: { workspacepaths: workspaces().filter((w) => w !== path) } });
  } catch (err) {
    showError('workspaces', err.message);
  }
}

function sizeText(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

function renderMirror() {
  const body = $('mirror-table').querySelector('tbody');
  body.replaceChildren();
  const entries = [...state.mirror.values()].sort((a, b) => a.path.localeCompare(b.path));
  for (const e of entries) {
    const tr = document.createElement('tr');
    const rel = e.workspace && e.path.startsWith(e.workspace) ? e.path.slice(e.workspace.length).replace(/^\//, '') : e.path;
    const cells = [rel, sizeText(e.size), e.digest.slice(0, 12), timeText(e.time)];
    cells.forEach((text, i) => {
      const td = document.createElement('td');
      td.textContent = text;
      if (i === 0) { td.title = e.path; td.className = 'path'; }
      if (i === 2) td.title = e.digest;
      tr.appendChild(td);
    });
    tr.addEventListener('click', () => viewMirrorFile(e.path));
    body.appendChild(tr);
  }
  $('mirror-count').textContent = `${entries.length} file${entries.length === 1 ? '' : 's'}`;
  renderWorkspaces();
}

function feed(text, cls) {
  const li = document.createElement('li');
  li.className = cls || '';
  li.textContent = `${timeText()}  ${text}`;
  $('mirror-feed').prepend(li);
  while ($('mirror-feed').childElementCount > 500) $('mirror-feed').lastChild.remove();
}

function onMirror(event) {
  if (event.op === 'put') {
    state.mirror.set(event.entry.path, event.entry);
    feed(`${event.entry.action === 'create' ? 'synced' : 'changed'}  ${event.entry.path}  (${sizeText(event.entry.size)})`, 'put');
  } else if (event.op === 'delete') {
    state.mirror.delete(event.path);
    feed(`deleted  ${event.path}`, 'delete');
  } else if (event.op === 'done') {
    state.syncDone = state.syncDone || {};
    state.syncDone[event.workspace.replace(/\/+$/, '')] = event.stats || {};
    feed(`initial sync done  ${event.workspace}  ${JSON.stringify(event.stats || {})}`, 'done');
  } else if (event.op === 'snapshot') {
    state.mirror.clear();
    for (const entry of event.entries || []) state.mirror.set(entry.path, entry);
  }
  renderMirror();
}

async function viewMirrorFile(path) {
  const view = $('mirror-view');
  try {
    const r = await serviceRequest('mirror_file', { path });
    view.hidden = false;
    view.textContent = `${r.path}  ·  ${sizeText(r.size)}  ·  SHA-256 ${r.digest}\n\n` +
      (r.contentKept ? r.content : '(content not kept: the mirror is full)');
  } catch (err) {
    showError('workspaces', err.message);
  }
}

// --- edge functions ---

// The JSON object typed into `textarea`, or undefined (with the error shown in `panel`).
function readArgs(panel, textarea) {
  let args;
  try { args = JSON.parse($(textarea).value || '{}'); } catch (err) {
    showError(panel, `The arguments are not JSON: ${err.message}`);
    return undefined;
  }
  if (args === null || typeof args !== 'object' || Array.isArray(args)) {
    showError(panel, 'The arguments are a JSON object');
    return undefined;
  }
  return args;
}

async function callFunction(functionName, args, asFront) {
  const payload = { functionName, args, edgeId: state.edge.edgeId };
  if (!asFront) payload.agentId = 'dev-agent';
  const reply = await edgeRequest(asFront ? 'FUNCTION_CALL_REQUEST_FRONT' : 'FUNCTION_CALL_REQUEST_AGENT',
    payload, ['FUNCTION_CALL_RESULT_AGENT', 'FUNCTION_CALL_RESULT_FRONT'], 130000);
  return reply.payload;
}

async function refreshFunctions() {
  showError('functions', '');
  try {
    const r = await callFunction('list_available_functions', {}, false);
    if (!r.success) { showError('functions', String(r.error).split('\n')[0]); return; }
    const select = $('fn-name');
    const current = select.value;
    select.replaceChildren();
    for (const name of r.result.functions) select.add(new Option(name, name));
    if (current) select.value = current;
  } catch (err) {
    showError('functions', err.message);
  }
}

async function callSelectedFunction() {
  showError('functions', '');
  const args = readArgs('functions', 'fn-args');
  if (args === undefined) return;
  const name = $('fn-name').value;
  if (!name) { showError('functions', 'Pick a function (Refresh list fetches them)'); return; }
  $('fn-status').textContent = `Calling ${name} …`;
  $('fn-result').textContent = '';
  try {
    const r = await callFunction(name, args, $('fn-front').checked);
    $('fn-status').textContent = r.success ? `${name}: success` : `${name}: failed`;
    $('fn-status').className = `status ${r.success ? 'ok' : 'bad'}`;
    $('fn-result').textContent = r.success ? pretty(r.result) : '';
    if (!r.success) showError('functions', String(r.error).split('\n')[0]);
  } catch (err) {
    $('fn-status').textContent = '';
    showError('functions', err.message);
  }
}

// --- MCP ---

function installedMcps() {
  const cfg = state.edgeConfig && state.edgeConfig.installedMCPs ? state.edgeConfig : state.serviceConfig;
  const mcps = cfg && cfg.installedMCPs;
  return mcps && typeof mcps === 'object' ? mcps : {};
}

function renderMcp() {
  const body = $('mcp-servers').querySelector('tbody');
  const select = $('mcp-tool');
  const chosen = select.value;
  body.replaceChildren();
  select.replaceChildren();
  const servers = Object.entries(installedMcps());
  if (!servers.length) {
    const tr = document.createElement('tr');
    const td = document.createElement('td');
    td.colSpan = 3;
    td.className = 'hint';
    td.textContent = 'No MCP server reported yet.';
    tr.appendChild(td);
    body.appendChild(tr);
  }
  for (const [id, server] of servers) {
    const tr = document.createElement('tr');
    const name = document.createElement('td');
    name.textContent = id;
    const status = document.createElement('td');
    const badge = document.createElement('span');
    badge.className = `badge ${String(server.status || '').toLowerCase()}`;
    badge.textContent = server.status || '?';
    status.appendChild(badge);
    if (server.error) status.append(` ${server.error}`);
    const tools = document.createElement('td');
    const list = Array.isArray(server.tools) ? server.tools : [];
    tools.textContent = list.length ? `${list.length}: ${list.map((t) => t.name).join(', ')}` : '—';
    tools.className = 'tools';
    tr.append(name, status, tools);
    body.appendChild(tr);
    for (const t of list) select.add(new Option(`${id} › ${t.name}`, t.name));
  }
  if (chosen) select.value = chosen;
}

async function callTool() {
  showError('mcp', '');
  const args = readArgs('mcp', 'mcp-args');
  if (args === undefined) return;
  const tool = $('mcp-tool').value;
  if (!tool) { showError('mcp', 'No tool to call yet'); return; }
  $('mcp-status').textContent = `Calling ${tool} …`;
  $('mcp-result').textContent = '';
  try {
    const r = await callFunction('mcp_call_tool', { tool_name: tool, arguments: args }, false);
    if (!r.success) {
      $('mcp-status').textContent = `${tool}: failed`;
      showError('mcp', String(r.error).split('\n')[0]);
      return;
    }
    const ok = r.result && r.result.success !== false;
    $('mcp-status').textContent = ok ? `${tool}: returned` : `${tool}: the tool failed`;
    $('mcp-status').className = `status ${ok ? 'ok' : 'bad'}`;
    if (!ok) showError('mcp', String(r.result.error));
    $('mcp-result').textContent = pretty(r.result);
  } catch (err) {
    $('mcp-status').textContent = '';
    showError('mcp', err.message);
  }
}

async function reloadMcp() {
  showError('mcp', '');
  try {
    const r = await rpc('refresh_mcp_config', {});
    $('mcp-status').textContent = r.message;
    if (r.status !== 'success') showError('mcp', r.message);
  } catch (err) {
    showError('mcp', err.message);
  }
}

// --- context request ---

function fillList(id, countId, items) {
  const ul = $(id);
  ul.replaceChildren();
  for (const item of (items || []).slice(0, 2000)) {
    const li = document.createElement('li');
    li.textContent = typeof item === 'string' ? item : JSON.stringify(item);
    ul.appendChild(li);
  }
  $(countId).textContent = `${(items || []).length}`;
}

async function requestContext(e) {
  e.preventDefault();
  showError('context', '');
  const path = $('ctx-path').value.trim() || workspaces()[0] || '.';
  $('ctx-path').value = path;
  try {
    const reply = await edgeRequest('ctx:workspace_request', { userId: 'dev-user', agentId: 'dev-agent', path },
      ['ctx:workspace_result'], 120000);
    const r = reply.payload;
    fillList('ctx-project', 'ctx-count-project', r.project_files);
    fillList('ctx-files', 'ctx-count-files', r.filtered_files);
    fillList('ctx-dirs', 'ctx-count-dirs', r.filtered_dirs);
  } catch (err) {
    showError('context', err.message);
  }
}

// --- raw messages ---

const TEMPLATES = {
  'block:execute': { blockId: 'b1', messageId: 'm1', content: 'ls -la', todoId: 'dev-todo', rootPath: '', timeout: 120 },
  'block:keyboard': { blockId: 'b1', content: 'y\n', todoId: 'dev-todo' },
  'block:refresh': { blockId: 'b1', todoId: 'dev-todo', data: '' },
  'block:save': { blockId: 'b2', todoId: 'dev-todo', filepath: 'notes.txt', rootPath: '/path/to/workspace', content: 'hello\n', requestId: 'r1' },
  'edge:get_folders': { requestId: 'r1', path: '~/' },
  'edge:dir': { requestId: 'r1', path: '.', todoId: 'dev-todo' },
  'edge:cd': { requestId: 'r1', path: '~' },
  'file:chunk_request': { path: 'README.md', rootPath: '/path/to/workspace', fallbackRootPaths: [], requestId: 'r1' },
  'frontend:file_chunk_request': { path: 'README.md', rootPath: '/path/to/workspace', requestId: 'r1' },
  'ctx:workspace_request': { userId: 'dev-user', agentId: 'dev-agent', path: '/path/to/workspace', requestId: 'r1' },
  'ctx:julia_request': { requestId: 'r1', query: 'x', todoId: 'dev-todo' },
  'task_action:new': { taskId: 't1', agentId: 'dev-agent' },
  FUNCTION_CALL_REQUEST_AGENT: { requestId: 'r1', functionName: 'get_system_info', args: {}, agentId: 'dev-agent' },
  FUNCTION_CALL_REQUEST_FRONT: { requestId: 'r1', functionName: 'get_current_directory', args: {} },
  'edge:config_update': { name: 'My dev edge' },
  ERROR: { message: 'Something went wrong' },
};

function fillTemplate() {
  const type = $('raw-template').value;
  const payload = { ...TEMPLATES[type] };
  if ('edgeId' in payload || type.startsWith('FUNCTION') || type === 'edge:config_update' || type === 'task_action:new') payload.edgeId = state.edge.edgeId || '';
  $('raw-message').value = pretty({ type, payload });
}

async function sendRaw() {
  showError('composer', '');
  let message;
  try { message = JSON.parse($('raw-message').value); } catch (err) {
    showError('composer', `Not JSON: ${err.message}`);
    return;
  }
  $('raw-replies').replaceChildren();
  state.rawSince = true;
  try {
    await sendToEdge(message);
    $('raw-status').textContent = `Sent ${message.type} at ${timeText()}`;
  } catch (err) {
    showError('composer', err.message);
  }
}

// --- start ---

function start() {
  terminal = new AnsiRenderer($('term-screen'));
  for (const b of document.querySelectorAll('#tabs button')) b.addEventListener('click', () => showPanel(b.dataset.panel));
  $('btn-login').addEventListener('click', login);
  $('term-form').addEventListener('submit', runBlock);
  $('term-input-form').addEventListener('submit', (e) => {
    e.preventDefault();
    typeIntoBlock(`${$('term-input').value}\n`);
    $('term-input').value = '';
  });
  $('term-ctrlc').addEventListener('click', () => typeIntoBlock('\x03'));
  $('files-browse-form').addEventListener('submit', (e) => { e.preventDefault(); browse(); });
  $('files-dir').addEventListener('click', listForTodo);
  $('files-open-form').addEventListener('submit', (e) => { e.preventDefault(); openFile(); });
  $('files-save').addEventListener('click', saveFile);
  $('ws-add-form').addEventListener('submit', addWorkspace);
  $('fn-refresh').addEventListener('click', refreshFunctions);
  $('fn-call').addEventListener('click', callSelectedFunction);
  $('mcp-call').addEventListener('click', callTool);
  $('mcp-reload').addEventListener('click', reloadMcp);
  $('ctx-form').addEventListener('submit', requestContext);
  for (const type of Object.keys(TEMPLATES)) $('raw-template').add(new Option(type, type));
  $('raw-template').addEventListener('change', fillTemplate);
  fillTemplate();
  $('raw-send').addEventListener('click', sendRaw);
  $('events-filter').addEventListener('input', () => applyFilter($('events-log'), $('events-filter').value));
  $('traffic-filter').addEventListener('input', () => applyFilter($('traffic-log'), $('traffic-filter').value));
  $('events-clear').addEventListener('click', () => { $('events-log').replaceChildren(); $('events-badge').textContent = '0'; });
  $('traffic-clear').addEventListener('click', () => { $('traffic-log').replaceChildren(); $('traffic-badge').textContent = '0'; });
  const initial = location.hash.slice(1);
  if (initial && $(`panel-${initial}`)) showPanel(initial);
  connectService();
}

document.addEventListener('DOMContentLoaded', start);
