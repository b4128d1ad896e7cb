// The official TypeScript SDK client doing what bench/mcp_client_bench.cpp does: warm echo
// latency (median, p99 over 1,000 sequential calls) and cold start (spawn, initialize, list
// tools; median of 10) against the reference "everything" server; over Streamable HTTP, the
// warm call and the start of a session.
// Usage: node sdk_client.mjs <path of server-everything's dist/index.js>
//        node sdk_client.mjs --http <address of server-everything's /mcp>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const http = process.argv[2] === '--http';
const entry = process.argv[http ? 3 : 2];
const now = () => Number(process.hrtime.bigint()) / 1e6;
const percentile = (values, p) => {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];
};
const open = async () => {
  const client = new Client({ name: 'sdk-bench', version: '1.0.0' });
  const transport = http
    ? new StreamableHTTPClientTransport(new URL(entry))
    : new StdioClientTransport({ command: 'node', args: [entry], stderr: 'ignore' });
  await client.connect(transport);
  return client;
};
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

const coldStarts = async () => {
  const cold = [];
  for (let i = 0; i < 10; i += 1) {
    const start = now();
    const client = await open();
    const { tools } = await client.listTools();
    cold.push(now() - start);
    if (!tools.length) throw new Error('no tools listed');
    await client.close();
    await settle(http ? 50 : 600);
  }
  return cold;
};

const cold = http ? [] : await coldStarts();

const client = await open();
await client.listTools();
for (let i = 0; i < 50; i += 1) await client.callTool({ name: 'echo', arguments: { message: 'warm-up' } });
const warm = [];
for (let i = 0; i < 1000; i += 1) {
  const start = now();
  const r = await client.callTool({ name: 'echo', arguments: { message: 'hello' } });
  warm.push((now() - start) * 1000);
  if (r.content[0].text !== 'Echo: hello') throw new Error('unexpected echo');
}
await client.close();

const f = (x, w) => x.toFixed(1).padStart(w);
if (http) {
  const sessions = await coldStarts();
  console.log(`ts-sdk    HTTP warm call: median ${f(percentile(warm, 0.5), 8)} us   p99 ${f(percentile(warm, 0.99), 8)} us   (1,000 calls)`);
  console.log(`ts-sdk    HTTP session start: median ${f(percentile(sessions, 0.5), 6)} ms   (connect, handshake, list tools; 10 runs)`);
} else {
  console.log(`ts-sdk    warm call: median ${f(percentile(warm, 0.5), 8)} us   p99 ${f(percentile(warm, 0.99), 8)} us   (1,000 calls)`);
  console.log(`ts-sdk    cold start: median ${f(percentile(cold, 0.5), 7)} ms   (spawn, initialize, list tools; 10 runs)`);
}
