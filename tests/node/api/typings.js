#!/usr/bin/env node
// api/sidecar.d.ts: TypeScript declarations of the sidecar's API, generated from
// api/sidecar.openrpc.json by the pinned @open-rpc/typings.
//
//   node typings.js          writes api/sidecar.d.ts
//   node typings.js --check  fails when api/sidecar.d.ts is not what the document gives, or
//                            when the TypeScript compiler rejects it as usage.ts uses it
//
// The generator covers methods only. The events are declared through one extra entry handed to
// it alone, "on_event" with the event union as its parameter: it comes out as `OnEvent`, the
// type of a handler of the "_event" notifications, and brings every event record with it (named
// so as not to shadow the DOM's `Event`).
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { need, DOCUMENT_PATH, loadDocument } = require('./openrpc');

const OpenRPCTypings = need('@open-rpc/typings').default;
const { parseOpenRPCDocument } = need('@open-rpc/schema-utils-js');

const OUTPUT = path.resolve(path.dirname(DOCUMENT_PATH), 'sidecar.d.ts');
const GENERATOR = `@open-rpc/typings ${require('@open-rpc/typings/package.json').version}`;

async function generate() {
  const document = loadDocument();
  document.methods.push({
    name: 'on_event',
    params: [{ name: 'event', schema: { $ref: '#/components/schemas/SidecarEvent' } }],
  });
  const parsed = await parseOpenRPCDocument(JSON.stringify(document));
  const body = new OpenRPCTypings(parsed).toString('typescript');
  return [
    `// Generated from sidecar.openrpc.json by ${GENERATOR}; do not edit.`,
    '// Regenerate with `node tests/node/api/typings.js` after changing the document.',
    '// Methods are function types named after the method (login: Login); `OnEvent` is the type',
    '// of a handler of the "_event" notifications, whose params are a `SidecarEvent`.',
    '',
    body.trimEnd(),
    '',
  ].join('\n');
}

// Compiles usage.ts, a front end's use of the declarations, and with it the declarations.
function typeCheck() {
  const tsc = require.resolve('typescript/bin/tsc');
  const usage = path.join(__dirname, 'usage.ts');
  const args = ['--noEmit', '--strict', '--target', 'es2020', '--pretty', 'false', usage];
  try {
    execFileSync(process.execPath, [tsc, ...args], { stdio: 'inherit' });
  } catch {
    console.error('api/sidecar.d.ts: the TypeScript compiler rejects it as usage.ts uses it');
    process.exit(1);
  }
}

async function main() {
  const text = await generate();
  const relative = 'api/sidecar.d.ts';
  if (process.argv.includes('--check')) {
    const committed = fs.existsSync(OUTPUT) ? fs.readFileSync(OUTPUT, 'utf8') : '';
    if (committed !== text) {
      console.error(`${relative} is stale: it is not what api/sidecar.openrpc.json gives.`);
      console.error('Regenerate it with `node tests/node/api/typings.js` and commit it.');
      process.exit(1);
    }
    typeCheck();
    console.log(`${relative}: current, and the TypeScript compiler accepts it as used in usage.ts`);
    return;
  }
  fs.writeFileSync(OUTPUT, text);
  console.log(`wrote ${relative}`);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
