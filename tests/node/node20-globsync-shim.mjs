// Node 20 lacks fs.globSync (added in Node 22), which the conformance suite imports. This
// loader hook hands that package an fs that also has a small globSync, enough for the
// "**/name" patterns it uses. Use: node --import ./node20-globsync-shim.mjs <suite>
import fs from 'node:fs';
import { register } from 'node:module';

if (typeof fs.globSync !== 'function') {
  const shim = `
import fs from 'node:fs';
import path from 'node:path';
export * from 'node:fs';
export default fs;
export function globSync(pattern, options = {}) {
  const cwd = options.cwd ?? process.cwd();
  const parts = String(pattern).split('/');
  const name = parts[parts.length - 1];
  const deep = parts.includes('**');
  const re = new RegExp('^' + name.replace(/[.+^\${}()|[\\]\\\\]/g, '\\\\$&').replace(/\\*/g, '.*').replace(/\\?/g, '.') + '$');
  const out = [];
  const walk = (rel) => {
    let entries = [];
    try { entries = fs.readdirSync(path.join(cwd, rel), { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const r = rel ? rel + '/' + e.name : e.name;
      if (e.isDirectory()) { if (deep) walk(r); } else if (re.test(e.name)) out.push(r);
    }
  };
  walk('');
  return out;
}`;
  const url = 'data:text/javascript,' + encodeURIComponent(shim);
  const hooks = `
export async function resolve(specifier, context, next) {
  if ((specifier === 'fs' || specifier === 'node:fs') && context.parentURL &&
      context.parentURL.includes('/@modelcontextprotocol/conformance/'))
    return { url: ${JSON.stringify(url)}, shortCircuit: true };
  return next(specifier, context);
}`;
  register('data:text/javascript,' + encodeURIComponent(hooks));
}
