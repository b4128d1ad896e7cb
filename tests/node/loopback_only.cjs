// Preloaded (node --require) into a server that would listen on every interface: it listens on
// 127.0.0.1 only, on the port it asked for (0: any free one), and prints "listening on port N"
// on stderr, so a test can find it. A server that ends up anywhere else is stopped at once.
'use strict';
const net = require('net');

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function patchedListen(...args) {
  if (args[0] !== null && typeof args[0] === 'object') {
    args[0] = { ...args[0], host: '127.0.0.1' };
  } else if (typeof args[0] === 'number' || typeof args[0] === 'string') {
    const callbacks = args.slice(1).filter((a) => typeof a === 'function');
    args = [Number(args[0]), '127.0.0.1', ...callbacks];
  }
  this.once('listening', () => {
    const address = this.address();
    if (!address || address.address !== '127.0.0.1') {
      process.stderr.write(`refusing to listen on ${JSON.stringify(address)}\n`);
      process.exit(70);
    }
    process.stderr.write(`listening on port ${address.port}\n`);
  });
  return listen.apply(this, args);
};
