#!/usr/bin/env node
// A small MCP server over stdio for the failure paths of our client: it can print lines that
// are not JSON, crash in the middle of a call, never answer, answer late, ask the client
// things, and ignore SIGTERM. No dependencies.
//
// Flags: --protocol=V (answer initialize with V), --garbage-first (a non-JSON line before
// anything), --ignore-sigterm, --linger (keeps running after its input ends, until a
// signal), --exit-on-init (crash while initializing), --crlf (CRLF line
// ends), --pages=N (tools/list in N pages), --helpers=FILE (starts three sleepers: one in its
// process group, one in a session of its own, one whose parent ends at once; their ids go to
// FILE, one a line), --pid-file=FILE (its own id), --long-line (answers initialize with a line
// over 10 MiB), --hang-list (never answers tools/list), --deep-first=N (before anything, a log
// notification whose line nests N levels deep in all).
'use strict';

const childProcess = require('child_process');
const fs = require('fs');

const flags = new Map(
  process.argv.slice(2).map((a) => {
    const [k, v] = a.replace(/^--/, '').split('=');
    return [k, v === undefined ? true : v];
  }),
);
const eol = flags.get('crlf') ? '\r\n' : '\n';
const write = (msg) => process.stdout.write(JSON.stringify(msg) + eol);
const cancellations = [];
const waitingForClient = new Map();
let serverRequestSeq = 0;

if (flags.get('ignore-sigterm')) {
  process.on('SIGTERM', () => process.stderr.write('ignoring SIGTERM\n'));
  setInterval(() => {}, 1000);
}
if (flags.get('linger')) setInterval(() => {}, 1000);
if (flags.get('garbage-first')) process.stdout.write('this is not json' + eol);
if (flags.get('deep-first')) {
  // Written by hand: JSON.stringify itself recurses. The message and its params are two levels.
  const inner = Number(flags.get('deep-first')) - 2;
  process.stdout.write('{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","logger":"deep","data":' +
    '['.repeat(inner) + '1' + ']'.repeat(inner) + '}}' + eol);
}
if (flags.get('pid-file')) fs.writeFileSync(flags.get('pid-file'), String(process.pid));
if (flags.get('helpers')) {
  const file = flags.get('helpers');
  const quiet = { stdio: 'ignore' };
  const inGroup = childProcess.spawn('sleep', ['1000'], quiet);
  const ownSession = childProcess.spawn('sleep', ['1000'], { ...quiet, detached: true });
  // The shell starts the third in a new session and ends: only its start time is left to say
  // where it came from.
  const orphan = childProcess.spawnSync('sh', ['-c', 'setsid sleep 1000 >/dev/null 2>&1 & echo $!']);
  fs.writeFileSync(file, [inGroup.pid, ownSession.pid, String(orphan.stdout).trim()].join('\n') + '\n');
}

const tools = [
  { name: 'echo', description: 'Echoes its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'noise', inputSchema: { type: 'object' } },
  { name: 'crash', description: 'Exits in the middle of the call', inputSchema: { type: 'object' } },
  { name: 'hang', description: 'Never answers', inputSchema: { type: 'object' } },
  { name: 'slow', description: 'Answers after ms', inputSchema: { type: 'object' } },
  { name: 'log', description: 'Sends one log message', inputSchema: { type: 'object' } },
  { name: 'ask', description: 'Asks the client for a ping and a sampling message', inputSchema: { type: 'object' } },
  { name: 'notify', description: 'Sends a tool list change', inputSchema: { type: 'object' } },
  { name: 'fail', description: 'Returns an error result', inputSchema: { type: 'object' } },
  { name: 'env', description: 'Returns its environment', inputSchema: { type: 'object' } },
  { name: 'pid', description: 'Returns its process id', inputSchema: { type: 'object' } },
  { name: 'cancellations', description: 'Returns the cancellations received', inputSchema: { type: 'object' } },
  { name: 'flood', description: 'Sends log messages as fast as it can for ms, then answers', inputSchema: { type: 'object' } },
  { name: 'long', description: 'Writes a line over 10 MiB, then answers', inputSchema: { type: 'object' } },
  { name: 'surrogate', description: 'Answers with a string cut in the middle of an emoji', inputSchema: { type: 'object' } },
  { name: 'bad-bytes', description: 'Answers with bytes that are not UTF-8', inputSchema: { type: 'object' } },
];

const text = (t) => ({ content: [{ type: 'text', text: t }] });

function askClient(method, params) {
  serverRequestSeq += 1;
  const id = `srv-${serverRequestSeq}`;
  write({ jsonrpc: '2.0', id, method, params });
  return new Promise((resolve) => waitingForClient.set(id, resolve));
}

async function callTool(id, name, args) {
  switch (name) {
    case 'echo':
      return write({ jsonrpc: '2.0', id, result: text(String(args.text ?? '')) });
    case 'noise':
      process.stdout.write('debug: not a protocol line' + eol);
      process.stdout.write(JSON.stringify({ hello: 'no jsonrpc here' }) + eol);
      return write({ jsonrpc: '2.0', id, result: text('after noise') });
    case 'crash':
      process.stderr.write('fatal: simulated crash in the middle of a call\n');
      return process.exit(3);
    case 'hang':
      return undefined;
    case 'slow':
      return setTimeout(() => write({ jsonrpc: '2.0', id, result: text('late') }), Number(args.ms ?? 1000));
    case 'log':
      write({ jsonrpc: '2.0', method: 'notifications/message', params: args });
      return write({ jsonrpc: '2.0', id, result: text('logged') });
    case 'ask': {
      const answers = await Promise.all([askClient('ping', {}), askClient('sampling/createMessage', { messages: [], maxTokens: 1 })]);
      return write({ jsonrpc: '2.0', id, result: text(JSON.stringify(answers)) });
    }
    case 'notify':
      write({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      return write({ jsonrpc: '2.0', id, result: text('notified') });
    case 'fail':
      return write({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: 'it went wrong' }], isError: true } });
    case 'env':
      return write({ jsonrpc: '2.0', id, result: text(JSON.stringify(process.env)) });
    case 'pid':
      return write({ jsonrpc: '2.0', id, result: text(String(process.pid)) });
    case 'cancellations':
      return write({ jsonrpc: '2.0', id, result: text(JSON.stringify(cancellations)) });
    case 'flood':
      return flood(id, Number(args.ms ?? 1000));
    case 'long':
      process.stdout.write('x'.repeat(11 * 1024 * 1024) + eol);
      return write({ jsonrpc: '2.0', id, result: text('after the long line') });
    case 'surrogate':
      // JSON.stringify writes the lone half as the escape "\ud83d".
      return write({ jsonrpc: '2.0', id, result: text('cut ' + '\u{1F600}'.slice(0, 1)) });
    case 'bad-bytes':
      return process.stdout.write(Buffer.concat([
        Buffer.from(`{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":{"content":[{"type":"text","text":"a`),
        Buffer.from([0xff, 0xfe]),
        Buffer.from('b"}]}}' + eol),
      ]));
    default:
      return write({ jsonrpc: '2.0', id, error: { code: -32602, message: `Unknown tool: ${name}` } });
  }
}

// Log messages in batches as fast as the client reads them (a batch waits for the pipe to
// drain, as a sane writer does), other requests answered between batches.
function flood(id, ms) {
  const line = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', logger: 'flood', data: 'tick' } }) + eol;
  const batch = line.repeat(500);
  const end = Date.now() + ms;
  let sent = 0;
  const next = () => {
    if (Date.now() >= end) return write({ jsonrpc: '2.0', id, result: text(String(sent)) });
    sent += 500;
    if (process.stdout.write(batch)) setImmediate(next);
    else process.stdout.once('drain', next);
  };
  next();
}

function handle(msg) {
  if (msg.method === undefined) {
    const resolve = waitingForClient.get(msg.id);
    if (resolve) {
      waitingForClient.delete(msg.id);
      resolve(msg);
    }
    return;
  }
  switch (msg.method) {
    case 'initialize':
      if (flags.get('long-line')) return process.stdout.write('{"jsonrpc":"2.0","id":' + msg.id + ',"result":"' + 'x'.repeat(11 * 1024 * 1024) + '"}' + eol);
      if (flags.get('exit-on-init')) {
        process.stderr.write('cannot initialize: missing API token\n');
        process.exit(7);
      }
      return write({
        jsonrpc: '2.0',
        id: msg.id,
        result: {
          protocolVersion: flags.get('protocol') || msg.params.protocolVersion,
          capabilities: { tools: {}, logging: {} },
          serverInfo: { name: 'misbehaving', version: '1.0.0' },
          clientCapabilities: msg.params.capabilities,
        },
      });
    case 'notifications/initialized':
      return undefined;
    case 'notifications/cancelled':
      cancellations.push(msg.params);
      return undefined;
    case 'tools/list': {
      if (flags.get('hang-list')) return undefined;
      const pages = Number(flags.get('pages') || 1);
      const per = Math.ceil(tools.length / pages);
      const start = msg.params && msg.params.cursor ? Number(msg.params.cursor) : 0;
      const result = { tools: tools.slice(start, start + per) };
      if (start + per < tools.length) result.nextCursor = String(start + per);
      return write({ jsonrpc: '2.0', id: msg.id, result });
    }
    case 'tools/call':
      return callTool(msg.id, msg.params.name, msg.params.arguments || {});
    default:
      if (msg.id !== undefined) write({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
      return undefined;
  }
}

let buffered = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buffered += chunk;
  let nl;
  while ((nl = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    if (line.trim()) handle(JSON.parse(line));
  }
});
process.stdin.on('end', () => {
  if (!flags.get('ignore-sigterm') && !flags.get('linger')) process.exit(0);
});
