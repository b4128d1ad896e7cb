// The console page in a real browser, against the real corvane-dev-service and ws_sidecar: Debian's
// chromium driven by the pinned playwright-core. Saves a screenshot of each panel into the
// artifacts folder. Exit status 0 when every step passed, 1 on a failure, 77 (skipped) when the
// browser cannot start here.
//
//   node console_page_test.js --dev-service PATH --sidecar PATH --data tests/data --artifacts DIR
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const SKIP = 77;
const WAIT = 45000;  // a bound, not a duration: sanitizer builds start slowly
const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const need of ['dev-service', 'sidecar', 'data', 'artifacts']) {
    if (!out[need]) throw new Error(`missing --${need}`);
    out[need] = path.resolve(out[need]);
  }
  return out;
}

// A child program whose output lines are watched for a pattern.
class Program {
  constructor(name, file, argv, options) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.child = spawn(file, argv, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
      this.child.on('error', (err) => { this.lines.push(`cannot start: ${err.message}`); resolve({ code: -1, error: err.message }); });
    });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      readline.createInterface({ input: stream }).on('line', (line) => {
        this.lines.push(line);
        for (const w of this.waiters.slice()) {
          const m = line.match(w.pattern);
          if (m) { this.waiters = this.waiters.filter((x) => x !== w); w.resolve(m); }
        }
      });
    }
  }

  waitFor(pattern, ms = WAIT) {
    for (const line of this.lines) {
      const m = line.match(pattern);
      if (m) return Promise.resolve(m);
    }
    return new Promise((resolve, reject) => {
      const w = { pattern, resolve };
      this.waiters.push(w);
      setTimeout(() => reject(new Error(`${this.name}: no line matching ${pattern} within ${ms} ms`)), ms);
    });
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 20000);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }

  tail(n = 30) {
    return this.lines.slice(-n).join('\n');
  }
}

let passed = 0;
let failed = 0;

async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    passed++;
    console.log(`ok    ${name} (${Date.now() - started} ms)`);
  } catch (err) {
    failed++;
    console.log(`FAIL  ${name}: ${err.message}`);
  }
}

async function main() {
  const opt = args();
  let playwright;
  try {
    playwright = require('playwright-core');
  } catch (err) {
    console.log(`playwright-core is missing: run \`npm ci\` in tests/node (${err.message})`);
    return 1;
  }
  if (!fs.existsSync(CHROMIUM)) {
    console.log(`SKIPPED: ${CHROMIUM} is not installed (scripts/install-deps.sh installs chromium)`);
    return SKIP;
  }

  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-console-'));
  const workspace = path.join(root, 'workspace');
  fs.mkdirSync(path.join(workspace, 'docs'), { recursive: true });
  fs.copyFileSync(path.join(opt.data, 'office', 'notes.docx'), path.join(workspace, 'docs', 'notes.docx'));
  fs.writeFileSync(path.join(workspace, 'README.md'), '# A workspace for the console test\n');
  const mcpFile = path.join(root, 'mcp.json');
  const everything = path.join(__dirname, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
  fs.writeFileSync(mcpFile, JSON.stringify({
    mcpServers: { everything: { command: process.execPath, args: [everything], env: {} } },
  }, null, 2));
  fs.mkdirSync(opt.artifacts, { recursive: true });

  const env = { ...process.env, CORVANE_MCP_CONFIG: mcpFile, HOME: root };
  for (const k of Object.keys(env)) if (k.startsWith('CORVANE_API') || k.startsWith('CORVX_')) delete env[k];
  const programs = [];
  let context;
  try {
    const sidecar = new Program('ws_sidecar', opt.sidecar, ['--port', '0'], { cwd: root, env });
    programs.push(sidecar);
    const sidecarPort = (await sidecar.waitFor(/listening on 127\.0\.0\.1:(\d+)/))[1];
    const service = new Program('corvane-dev-service', opt['dev-service'],
      ['--port', '0', '--sidecar-url', `ws://127.0.0.1:${sidecarPort}`], { cwd: root, env });
    programs.push(service);
    const pageUrl = (await service.waitFor(/^Console:\s+(http:\/\/127\.0\.0\.1:\d+\/)/))[1];

    try {
      context = await playwright.chromium.launchPersistentContext(path.join(root, 'profile'), {
        executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: { width: 1400, height: 900 },
      });
    } catch (err) {
      console.log(`SKIPPED: chromium cannot start here: ${err.message.split('\n')[0]}`);
      return SKIP;
    }
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    const shot = (name) => page.screenshot({ path: path.join(opt.artifacts, `${name}.png`), fullPage: true });
    const text = (sel) => page.locator(sel).innerText();
    const panel = (name) => page.click(`#tabs button[data-panel="${name}"]`);

    await page.goto(pageUrl);

    await step('the page logs in at ws_sidecar and shows the edge connected', async () => {
      await page.waitForFunction(() => document.querySelector('#chip-login').textContent.includes('logged in'), null, { timeout: WAIT });
      await page.waitForFunction(() => /Edge: connected · edge-/.test(document.querySelector('#chip-edge').textContent), null, { timeout: WAIT });
    });

    const runBlock = async (command, runs) => {
      await page.fill('#term-command', command);
      await page.click('#term-form button[type="submit"]');
      await page.waitForFunction((n) => document.querySelectorAll('#term-screen .term-done, #term-screen .term-failed').length >= n,
        runs, { timeout: WAIT });
    };

    await step('a shell block prints hello and its done message in the terminal', async () => {
      await panel('terminal');
      await runBlock("printf 'hello\\n'", 1);
      const screen = await text('#term-screen');
      if (!/^hello$/m.test(screen)) throw new Error(`no line "hello" in the terminal:\n${screen}`);
      if (!screen.includes('done · exit code 0')) throw new Error(`no done message:\n${screen}`);
    });

    await step('text typed into a running block reaches it', async () => {
      await page.fill('#term-command', 'read line; echo "got: $line"');
      await page.click('#term-form button[type="submit"]');
      await page.waitForFunction(() => document.querySelector('#term-status').textContent.startsWith('Running'), null, { timeout: WAIT });
      await page.fill('#term-input', 'typed in the page');
      await page.press('#term-input', 'Enter');
      await page.waitForFunction(() => document.querySelectorAll('#term-screen .term-done').length >= 2, null, { timeout: WAIT });
      const screen = await text('#term-screen');
      if (!/^got: typed in the page$/m.test(screen)) throw new Error(`no echo of the input:\n${screen}`);
    });

    await step('the colours of a block show as colours', async () => {
      await runBlock("printf '\\033[32mgreen\\033[0m and plain\\n'; exit 3", 3);
      const green = await page.locator('#term-screen span.fg2').first().innerText();
      if (green !== 'green') throw new Error(`the coloured text is "${green}"`);
      const screen = await text('#term-screen');
      if (!screen.includes('done · exit code 3')) throw new Error(`no exit code 3:\n${screen}`);
      await shot('terminal');
    });

    await step('a new workspace is synchronised into the mirror', async () => {
      await panel('workspaces');
      await page.fill('#ws-add-path', workspace);
      await page.click('#ws-add-form button[type="submit"]');
      await page.waitForFunction(() => document.querySelector('#mirror-table').textContent.includes('README.md'), null, { timeout: WAIT });
    });

    await step('a file created in the workspace reaches the mirror and the change feed within 2 s', async () => {
      const created = Date.now();
      fs.writeFileSync(path.join(workspace, 'created-by-the-test.txt'), 'made while the console watched\n');
      await page.waitForFunction(() =>
        document.querySelector('#mirror-table').textContent.includes('created-by-the-test.txt') &&
        document.querySelector('#mirror-feed').textContent.includes('created-by-the-test.txt'), null, { timeout: WAIT });
      const took = Date.now() - created;
      console.log(`      the new file was shown after ${took} ms`);
      if (took > 2000) throw new Error(`the change took ${took} ms to show`);
      await shot('workspaces');
    });

    await step('opening a Word document shows its XML text', async () => {
      await panel('files');
      await page.fill('#files-path', `${workspace}/docs/`);
      await page.click('#files-browse-form button[type="submit"]');
      await page.waitForFunction(() => document.querySelector('#files-listing').textContent.includes('notes.docx'), null, { timeout: WAIT });
      await page.click('#files-listing button.file');
      await page.waitForFunction(() => document.querySelector('#files-content').value.includes('<w:document'), null, { timeout: WAIT });
      const meta = await text('#files-meta');
      if (!meta.includes('docx-xml')) throw new Error(`the file is shown as "${meta}"`);
      const expected = fs.readFileSync(path.join(opt.data, 'office', 'notes.expected.txt'), 'utf8');
      const content = await page.locator('#files-content').inputValue();
      const word = expected.match(/<w:t[^>]*>([^<]+)<\/w:t>/);
      if (word && !content.includes(word[1])) throw new Error(`the text "${word[1]}" is missing`);
      await shot('files');
    });

    await step('an edge function returns its result', async () => {
      await panel('functions');
      await page.waitForFunction(() => document.querySelector('#fn-name').options.length > 0, null, { timeout: WAIT });
      await page.selectOption('#fn-name', 'get_system_info');
      await page.click('#fn-call');
      await page.waitForFunction(() => document.querySelector('#fn-result').textContent.includes('"system"'), null, { timeout: WAIT });
      await shot('functions');
    });

    await step('the MCP server of the test peers is READY and a tool call returns', async () => {
      await panel('mcp');
      await page.waitForFunction(() => {
        const rows = [...document.querySelectorAll('#mcp-servers tbody tr')];
        return rows.some((r) => r.textContent.includes('everything') && r.querySelector('.badge.ready'));
      }, null, { timeout: WAIT });
      const option = await page.locator('#mcp-tool option', { hasText: /› echo$/ }).first().getAttribute('value');
      await page.selectOption('#mcp-tool', option);
      await page.fill('#mcp-args', JSON.stringify({ message: 'hello from the console' }));
      await page.click('#mcp-call');
      await page.waitForFunction(() => document.querySelector('#mcp-result').textContent.includes('hello from the console'), null, { timeout: WAIT });
      await shot('mcp');
    });

    await step('the context request lists the workspace files', async () => {
      await panel('context');
      await page.fill('#ctx-path', workspace);
      await page.click('#ctx-form button[type="submit"]');
      await page.waitForFunction(() => document.querySelector('#ctx-project').textContent.includes('README.md'), null, { timeout: WAIT });
      await shot('context');
    });

    await step('the raw composer sends a message and shows the reply', async () => {
      await panel('composer');
      await page.selectOption('#raw-template', 'ctx:julia_request');
      await page.click('#raw-send');
      await page.waitForFunction(() => document.querySelector('#raw-replies').textContent.includes('ctx:julia_result'), null, { timeout: WAIT });
      await shot('composer');
    });

    await step('the sidecar events and the service traffic are listed', async () => {
      await panel('events');
      await page.fill('#events-filter', 'file_sync');
      const shown = await page.locator('#events-log details:not([hidden])').count();
      if (shown === 0) throw new Error('no file_sync event');
      await page.locator('#events-log details:not([hidden])').first().click();
      await shot('events');
      await panel('traffic');
      await page.locator('#traffic-log details').first().click();
      await shot('traffic');
    });

    await step('the page raised no script error', async () => {
      if (pageErrors.length) throw new Error(pageErrors.join('; '));
    });

    await step('both programs end cleanly on SIGTERM', async () => {
      await context.close();
      context = null;
      for (const p of programs.reverse()) {
        const r = await p.stop();
        if (r.code !== 0) throw new Error(`${p.name} ended with ${JSON.stringify(r)}:\n${p.tail()}`);
      }
    });
  } finally {
    if (context) await context.close().catch(() => {});
    for (const p of programs) await p.stop().catch(() => {});
    if (failed) for (const p of programs) console.log(`--- last lines of ${p.name}:\n${p.tail()}`);
    fs.rmSync(root, { recursive: true, force: true });
  }
  console.log(`screenshots: ${opt.artifacts}`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

main().then((code) => process.exit(code), (err) => {
  console.log(`FAIL  ${err.stack || err.message}`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
