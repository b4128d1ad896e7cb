'use strict';
// The comparison peer of bench/sidecar_bench.cpp: a minimal JSON-RPC 2.0 server over WebSocket
// with the `ws` package, answering `ping` like the sidecar and broadcasting "_event"
// notifications to every client on `bench_broadcast`. Prints "PORT <n>" once it listens.
// Usage: node server.js [port]

const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] || 0);
const wss = new WebSocketServer({
  host: '127.0.0.1',
  port,
  perMessageDeflate: false,
  maxPayload: 16 * 1024 * 1024,
});
const clients = new Set();

function broadcast(event) {
  if (clients.size === 0) return;
  const text = JSON.stringify({ jsonrpc: '2.0', method: '_event', params: event });
  for (const client of clients) client.send(text);
}

const handlers = {
  ping: (params) => ({
    response: 'pong: ' + (typeof params === 'string' ? params : JSON.stringify(params)),
  }),
  bench_broadcast: (params) => {
    const count = params.count;
    for (let seq = 0; seq < count; seq++) {
      broadcast({ type: 'bench', payload: { seq, path: '/home/user/project/src/main.cpp' } });
    }
    return { queued: count };
  },
};

wss.on('connection', (ws) => {
  clients.add(ws);
  ws.on('close', () => clients.delete(ws));
  ws.on('error', () => clients.delete(ws));
  ws.on('message', (data) => {
    let request;
    try {
      request = JSON.parse(data.toString('utf8'));
    } catch {
      ws.send(JSON.stringify({ jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' } }));
      return;
    }
    const id = request.id ?? null;
    const handler = handlers[request.method];
    if (!handler) {
      ws.send(JSON.stringify({
        jsonrpc: '2.0', id, error: { code: -32601, message: `Method '${request.method}' not found` },
      }));
      return;
    }
    try {
      ws.send(JSON.stringify({ jsonrpc: '2.0', id, result: handler(request.params ?? null) }));
    } catch (e) {
      ws.send(JSON.stringify({ jsonrpc: '2.0', id, error: { code: -32000, message: String(e.message) } }));
    }
  });
});

wss.on('listening', () => {
  process.stdout.write(`PORT ${wss.address().port}\n`);
});

process.on('SIGTERM', () => process.exit(0));
