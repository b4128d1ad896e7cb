#!/usr/bin/env node
// A small legacy-era MCP server over Streamable HTTP for the failure paths of our client. No
// dependencies. Listens on 127.0.0.1 (a free port, printed as "listening on port N" on stderr)
// and reports what it sees as lines on stderr ("initialize session=...", "GET last-event-id=...",
// "cancelled id=...", "DELETE session=...").
//
// Flags: --json (answer requests with one JSON body instead of an event stream), --auth=TOKEN
// (requires "Authorization: Bearer TOKEN"), --stale=404|400 (how a session it no longer knows is
// refused: 404 as the protocol says, or 400 "No valid session ID" as the SDK's example servers
// do), --tls=CERT,KEY (HTTPS), --modern (speaks the 2026-07-28 revision: no sessions, and a
// broken answer stream cannot be resumed), --get-retry=MS (its own stream ends at once, asking
// for a reconnection after MS milliseconds).
// Tools: echo {text}; hang (never answers); drop (its answer stream breaks after a priming event;
// the answer waits for a GET that resumes from that event); headers (the request's headers);
// forget (drops every session, as a restart does); notify (a tool list change on the GET stream);
// stats (what it has seen); ping-flood (3,000 pings on the GET stream at once; stats counts the
// answers and the most connections open at a time); and hostile answers: huge-json (an 11 MiB JSON answer), huge-event
// (an 11 MiB event), endless-line (event data that never ends its line), garbage (bytes that
// are not HTTP), stall (accepts the request, never answers), deep (an answer nested 100,000
// deep), surrogate (an answer whose text ends in a lone surrogate escape, as a JavaScript string
// cut mid-emoji gives).
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import { randomUUID } from 'node:crypto';

const flags = new Map(
  process.argv.slice(2).map((a) => {
    const [k, v] = a.replace(/^--/, '').split('=');
    return [k, v === undefined ? true : v];
  }),
);
const log = (line) => process.stderr.write(line + '\n');
const sessions = new Set();
const streams = new Map(); // session -> GET response
const held = new Map(); // priming event id -> { id, answer }
const stats = { initialize: 0, gets: [], cancelled: [], deletes: 0, closedStreams: 0, pongs: 0, open: 0, mostOpen: 0 };
let eventSeq = 0;

const hostile = ['huge-json', 'huge-event', 'endless-line', 'garbage', 'stall', 'deep', 'surrogate'];
const tools = ['echo', 'hang', 'drop', 'headers', 'forget', 'notify', 'stats', 'ping-flood', ...hostile].map((name) => ({
  name,
  inputSchema: { type: 'object', properties: name === 'echo' ? { text: { type: 'string' } } : {} },
}));
const text = (t) => ({ content: [{ type: 'text', text: t }] });

function json(res, status, body, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
}

function answer(res, message, session) {
  const headers = session ? { 'mcp-session-id': session } : {};
  if (flags.get('json')) return json(res, 200, message, headers);
  res.writeHead(200, { 'content-type': 'text/event-stream', ...headers });
  res.write(`id: e${++eventSeq}\ndata: ${JSON.stringify(message)}\n\n`);
  res.end();
}

function call(req, res, msg, session) {
  const { name, arguments: args = {} } = msg.params ?? {};
  const reply = (result) => answer(res, { jsonrpc: '2.0', id: msg.id, result }, session);
  switch (name) {
    case 'echo':
      return reply(text(String(args.text ?? '')));
    case 'hang':
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(': waiting\n\n');
      res.on('close', () => {
        stats.closedStreams += 1;
        log(`stream closed id=${msg.id}`);
      });
      return undefined;
    case 'drop': {
      log(`drop id=${msg.id}`);
      if (flags.get('modern')) {
        if (stats.dropped) return reply(text('after the break'));
        stats.dropped = true;
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.write(': working\n\n');
        setTimeout(() => res.destroy(), 50);
        return undefined;
      }
      const id = `e${++eventSeq}`;
      held.set(id, { id: msg.id, answer: text('after the break') });
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(`id: ${id}\nretry: 300\ndata: \n\n`);
      setTimeout(() => {
        log('dropped the answer stream');
        res.destroy();
      }, 50);
      return undefined;
    }
    case 'headers':
      return reply(text(JSON.stringify(req.headers)));
    case 'forget':
      sessions.clear();
      return reply(text('forgotten'));
    case 'notify': {
      const stream = streams.get(session);
      if (stream) stream.write(`data: ${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' })}\n\n`);
      return reply(text(stream ? 'notified' : 'no stream'));
    }
    case 'ping-flood': {
      const stream = streams.get(session);
      if (stream) {
        let flood = '';
        for (let i = 0; i < 3000; i += 1) flood += `data: {"jsonrpc":"2.0","id":"p${i}","method":"ping"}\n\n`;
        stream.write(flood);
      }
      return reply(text(stream ? 'flooded' : 'no stream'));
    }
    case 'stats':
      return reply(text(JSON.stringify(stats)));
    case 'huge-json':
      return json(res, 200, { jsonrpc: '2.0', id: msg.id, result: text('x'.repeat(11 * 1024 * 1024)) });
    case 'huge-event':
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      return res.end(`data: ${JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: text('x'.repeat(11 * 1024 * 1024)) })}\n\n`);
    case 'endless-line': {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write('data: ');
      const chunk = 'y'.repeat(1024 * 1024);
      let sent = 0;
      const more = () => {
        while (sent < 64 && res.write(chunk)) sent += 1;
        if (sent < 64 && !res.destroyed) res.once('drain', more);
      };
      res.on('close', () => log(`endless line closed after ${sent} MiB`));
      return more();
    }
    case 'garbage':
      res.socket.end('NOT HTTP AT ALL\r\n\r\n');
      return undefined;
    case 'stall':
      return undefined;
    case 'surrogate':
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      return res.end(`data: {"jsonrpc":"2.0","id":${msg.id},"result":{"content":[{"type":"text","text":"cut \\ud83d"}]}}\n\n`);
    case 'deep':
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(`{"jsonrpc":"2.0","id":${msg.id},"result":${'['.repeat(100000)}${']'.repeat(100000)}}`);
    default:
      return reply({ ...text(`Unknown tool: ${name}`), isError: true });
  }
}

function staleSession(res) {
  if (flags.get('stale') === '400')
    return json(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'Bad Request: No valid session ID provided' }, id: null });
  return json(res, 404, { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
}

async function handle(req, res) {
  if (flags.get('auth') && req.headers.authorization !== `Bearer ${flags.get('auth')}`) {
    res.writeHead(401, { 'www-authenticate': 'Bearer realm="test"', 'content-type': 'text/plain' });
    return res.end('unauthorized');
  }
  const session = req.headers['mcp-session-id'];
  if (req.method === 'DELETE') {
    stats.deletes += 1;
    log(`DELETE session=${session}`);
    sessions.delete(session);
    res.writeHead(200);
    return res.end();
  }
  if (req.method === 'GET') {
    if (!sessions.has(session)) return staleSession(res);
    const last = req.headers['last-event-id'];
    stats.gets.push(last ?? null);
    log(`GET last-event-id=${last ?? ''}`);
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    if (flags.has('get-retry')) return res.end(`retry: ${flags.get('get-retry')}\n\n`);
    if (last && held.has(last)) {
      const { id, answer: result } = held.get(last);
      held.delete(last);
      res.write(`id: e${++eventSeq}\ndata: ${JSON.stringify({ jsonrpc: '2.0', id, result })}\n\n`);
      return res.end();
    }
    res.write(': stream open\n\n');
    streams.set(session, res);
    req.on('close', () => streams.delete(session));
    return undefined;
  }
  const chunks = [];
  for await (const c of req) chunks.push(c);
  let msg;
  try {
    msg = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  } catch {
    return json(res, 400, { jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' }, id: null });
  }
  if (flags.get('modern')) {
    if (msg.method === 'server/discover')
      return json(res, 200, { jsonrpc: '2.0', id: msg.id, result: { resultType: 'complete', supportedVersions: ['2026-07-28'], capabilities: { tools: {} } } });
    if (msg.id === undefined) {
      res.writeHead(202);
      return res.end();
    }
    if (msg.method === 'tools/list') return answer(res, { jsonrpc: '2.0', id: msg.id, result: { resultType: 'complete', tools } });
    if (msg.method === 'tools/call') return call(req, res, msg);
    return json(res, 404, { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
  }
  if (msg.method === 'initialize') {
    const id = randomUUID();
    sessions.add(id);
    stats.initialize += 1;
    log(`initialize session=${id}`);
    return answer(res, { jsonrpc: '2.0', id: msg.id, result: { protocolVersion: msg.params.protocolVersion, capabilities: { tools: { listChanged: true } }, serverInfo: { name: 'misbehaving-http', version: '1.0.0' } } }, id);
  }
  if (!sessions.has(session)) return staleSession(res);
  if (msg.id === undefined || msg.method === undefined) {
    if (String(msg.id).startsWith('p') && msg.result) stats.pongs += 1;
    if (msg.method === 'notifications/cancelled') {
      stats.cancelled.push(msg.params);
      log(`cancelled id=${msg.params.requestId}`);
    }
    res.writeHead(202);
    return res.end();
  }
  if (msg.method === 'tools/list') return answer(res, { jsonrpc: '2.0', id: msg.id, result: { tools } }, session);
  if (msg.method === 'tools/call') return call(req, res, msg, session);
  return json(res, 404, { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
}

const tls = flags.get('tls');
const server = tls
  ? https.createServer({ cert: fs.readFileSync(tls.split(',')[0]), key: fs.readFileSync(tls.split(',')[1]) }, handle)
  : http.createServer(handle);
server.on('connection', (socket) => {
  stats.open += 1;
  stats.mostOpen = Math.max(stats.mostOpen, stats.open);
  socket.on('close', () => (stats.open -= 1));
});
server.listen(0, '127.0.0.1', () => log(`listening on port ${server.address().port}`));
