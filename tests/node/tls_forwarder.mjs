#!/usr/bin/env node
// Puts TLS in front of a plain local server: node tls_forwarder.mjs CERT KEY PORT listens on
// 127.0.0.1 (a free port, printed as "listening on port N" on stderr) and forwards each
// connection's bytes to 127.0.0.1:PORT.
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [cert, key, port] = process.argv.slice(2);
const server = tls.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (client) => {
  const upstream = net.connect(Number(port), '127.0.0.1');
  client.pipe(upstream).pipe(client);
  const end = () => {
    client.destroy();
    upstream.destroy();
  };
  client.on('error', end);
  upstream.on('error', end);
  client.on('close', end);
  upstream.on('close', end);
});
server.listen(0, '127.0.0.1', () => process.stderr.write(`listening on port ${server.address().port}\n`));
