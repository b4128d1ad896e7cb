#!/usr/bin/env node
// A small MCP server on the v2 TypeScript SDK, which speaks the 2026-07-28 revision (and the
// older ones to clients that open with "initialize"). Usage:
//   node v2_echo_server.mjs stdio            over stdin/stdout (serveStdio: both eras)
//   node v2_echo_server.mjs http             Streamable HTTP on 127.0.0.1, a free port, printed
//                                            as "listening on port N" on stderr
// Tools: echo {text}; pid; confirm (asks the client for a confirmation first: an
// "input_required" result); add-tool {name} (adds a tool, or several at once for names
// separated by commas, so the tool list changes: one announcement per tool).
import http from 'node:http';
import * as z from 'zod';
import { McpServer, createMcpHandler, inputRequired, acceptedContent } from '@modelcontextprotocol/server';
import { serveStdio } from '@modelcontextprotocol/server/stdio';

const mode = process.argv[2] ?? 'stdio';
const added = [];
const instances = new Set();
let notifyChanged = () => {};

const text = (t) => ({ content: [{ type: 'text', text: t }] });

function register(server, name) {
  server.registerTool(name, { description: `Added at run time`, inputSchema: z.object({}) }, async () => text(name));
}

function makeServer() {
  const server = new McpServer({ name: 'v2-echo', version: '1.0.0' }, { capabilities: { tools: { listChanged: true }, logging: {} } });
  server.registerTool('echo', { description: 'Echoes its text', inputSchema: z.object({ text: z.string() }) }, async ({ text: t }) => text(t));
  server.registerTool('pid', { description: 'Its process id', inputSchema: z.object({}) }, async () => text(String(process.pid)));
  server.registerTool('confirm', { description: 'Asks for a confirmation first', inputSchema: z.object({}) }, async (_args, ctx) => {
    const answer = acceptedContent(ctx.mcpReq.inputResponses, 'ok');
    if (!answer) {
      return inputRequired({
        inputRequests: {
          ok: inputRequired.elicit({
            message: 'Go ahead?',
            requestedSchema: { type: 'object', properties: { sure: { type: 'boolean', default: true } } },
          }),
        },
        requestState: 'round-1',
      });
    }
    return text(`confirmed: ${JSON.stringify(answer)}`);
  });
  server.registerTool('add-tool', { description: 'Adds a tool', inputSchema: z.object({ name: z.string() }) }, async ({ name }) => {
    for (const one of name.split(',')) {
      added.push(one);
      for (const s of instances) register(s, one);
      notifyChanged();
    }
    return text(`added ${name}`);
  });
  for (const name of added) register(server, name);
  return server;
}

if (mode === 'http') {
  const handler = createMcpHandler(() => makeServer());
  notifyChanged = () => handler.notify.toolsChanged();
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const request = new Request(`http://${req.headers.host}${req.url}`, {
      method: req.method,
      headers: req.headers,
      body: req.method === 'GET' || req.method === 'HEAD' ? undefined : body,
    });
    const response = await handler.fetch(request);
    res.writeHead(response.status, Object.fromEntries(response.headers));
    if (response.body) {
      res.flushHeaders();
      for await (const chunk of response.body) res.write(chunk);
    }
    res.end();
  });
  server.listen(0, '127.0.0.1', () => process.stderr.write(`listening on port ${server.address().port}\n`));
} else {
  serveStdio(() => {
    const s = makeServer();
    instances.add(s);
    return s;
  });
}
