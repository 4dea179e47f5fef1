// The interface's budgets, measured (not asserted):
//  1. the compressed size of the whole script and style sheet (gzip and the
//     asset store's Brotli);
//  2. first paint of the unlock screen in the browser mode (`quillet-cli ui`
//     on a sealed profile), from the start of the page load;
//  3. opening a conversation of 5,000 messages and scrolling it from the
//     newest to the oldest message: time to the first rendered messages,
//     rows in the document, and frame times while scrolling.
// The third part serves the built page with a scripted bridge of the same
// HTTP transport, so the figure is the page's own rendering cost, not the
// engine's. Usage:
//   QUILLET_CLI=build/cli/quillet-cli QUILLET_DEVNET=build/devnet/quillet-devnet node bench/ui/bench.mjs
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const top = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = createRequire(join(top, 'tests', 'ui', 'package.json'))('playwright-core');
const dist = join(top, 'client', 'ui', 'dist');
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const pct = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * p))];

function sizes() {
  const files = ['assets/main.js', 'assets/main.css'].map((f) => readFileSync(join(dist, f)));
  const raw = files.reduce((n, b) => n + b.length, 0);
  const gzip = files.reduce((n, b) => n + zlib.gzipSync(b, { level: 9 }).length, 0);
  const brotli = files.reduce(
    (n, b) => n + zlib.brotliCompressSync(b, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
    0,
  );
  return { raw, gzip, brotli };
}

function start(cmd, args, pattern, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env } });
  let out = '';
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (b) => {
      out += b;
      const m = pattern.exec(out);
      if (m) resolve({ child, m });
    });
    child.stderr.on('data', (b) => (out += b));
    child.on('exit', (c) => reject(new Error(`${cmd} ended (${c}):\n${out}`)));
  });
}

function run(cmd, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
    child.stdin.end();
    child.on('exit', (c) => (c === 0 ? resolve() : reject(new Error(`${cmd} ${args.join(' ')}: ${c}`))));
  });
}

async function firstPaint(browser) {
  const cli = process.env.QUILLET_CLI;
  const devnet = process.env.QUILLET_DEVNET;
  if (!cli || !devnet) return null;
  const tmp = mkdtempSync(join(tmpdir(), 'ql-bench-'));
  const procs = [];
  try {
    const d = await start(devnet, ['--listen', '127.0.0.1:0', '--data', join(tmp, 'devnet'), '--pow-bits', '8'], /listening on (\S+)\n/);
    procs.push(d.child);
    const service = 'http://' + d.m[1];
    const profile = join(tmp, 'profile');
    await run(cli, ['--profile', profile, '--service', service, 'new'], { QUILLET_PASSCODE: 'bench passcode 1' });
    const ui = await start(cli, ['--profile', profile, '--service', service, 'ui', '--port', '0'], /(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
    procs.push(ui.child);
    const paints = [];
    const fcps = [];
    const works = [];
    for (let i = 0; i < 11; i++) {
      const context = await browser.newContext({ viewport: { width: 1000, height: 720 } });
      const page = await context.newPage();
      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable');
      await page.addInitScript(() => {
        new MutationObserver((_, obs) => {
          if ([...document.querySelectorAll('h1')].some((h) => h.textContent === 'Unlock')) {
            requestAnimationFrame(() => {
              window.__unlockPainted = performance.now();
            });
            obs.disconnect();
          }
        }).observe(document, { childList: true, subtree: true });
      });
      await page.goto(ui.m[1]);
      await page.waitForFunction(() => window.__unlockPainted !== undefined);
      const r = await page.evaluate(() => ({
        unlock: window.__unlockPainted,
        fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      }));
      const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
      if (i > 0) {
        // The first load warms the server and the browser; it is not counted.
        paints.push(r.unlock);
        fcps.push(r.fcp);
        works.push((m.ScriptDuration + m.LayoutDuration + m.RecalcStyleDuration) * 1000);
      }
      await context.close();
    }
    return { unlockMedian: median(paints), unlockMax: Math.max(...paints), fcpMedian: median(fcps), workMedian: median(works) };
  } finally {
    for (const p of procs) p.kill('SIGTERM');
    rmSync(tmp, { recursive: true, force: true });
  }
}

/** Serves the built page with a scripted bridge holding one conversation of `count` messages. */
function scriptedBridge(count) {
  const now = Date.now();
  const owner = 'ab'.repeat(32);
  const msgs = Array.from({ length: count }, (_, i) => ({
    id: i.toString(16).padStart(32, '0'),
    from: i % 3 === 0 ? 'me' : owner,
    name: 'bob-123',
    mine: i % 3 === 0,
    text: i % 5 === 0 ? `Message ${i}: ` + 'a longer line of text that wraps in the bubble. '.repeat(1 + (i % 4)) : `Message ${i}`,
    t: now - (count - i) * 30_000,
    arrived: now,
    state: i % 3 === 0 ? 'sent' : null,
    note: false,
  }));
  const convo = {
    id: 'd:' + owner, kind: 'dm', title: '@bob-123', peer: owner, updated: now, unread: 0, request: false, count, sending: 0, failed: 0,
    last: { text: msgs[count - 1].text, mine: false, t: now, note: false }, blocked: false, members: [], admin: false,
    settings: { timerSeconds: 108000, timerOff: false, screenshotProtection: false }, mine: { timerOff: false, screenshotProtection: false },
  };
  const view = {
    phase: 'ready', started: true, mode: 'desktop', host: { notify: false, contentProtection: false, openExternal: false },
    testnet: true, network: 'bench', config: null, siteUrl: 'https://quillet.invalid',
    status: { online: true, synced: true, lastError: '', credits: 100 },
    me: { owner: 'cd'.repeat(32), name: 'ann', plus: false, names: [], inviteLink: null }, tokens: 10, convos: [convo],
    contacts: { [owner]: { name: 'bob-123', plus: false } }, orders: [], cover: { on: true, perDay: 4 }, notify: null,
    blocked: [], pool: null, tor: { available: false, wanted: false, state: 'off', error: '' }, indexers: [],
  };
  const results = {
    view: () => view,
    messages: (p) => {
      const end = p.before ? msgs.findIndex((m) => m.id === p.before) : msgs.length;
      const s = Math.max(0, end - (p.limit ?? 50));
      return { messages: msgs.slice(s, end), more: s > 0 };
    },
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write('data: ' + JSON.stringify({ event: 'view', view }) + '\n\n');
      return;
    }
    if (url.pathname === '/bridge') {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        const call = JSON.parse(body);
        const f = results[call.method];
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ id: call.id, result: f ? f(call.params ?? {}) : null }));
      });
      return;
    }
    const path = url.pathname === '/' ? '/index.html' : url.pathname;
    try {
      const body = readFileSync(join(dist, path));
      const type = path.endsWith('.js') ? 'text/javascript' : path.endsWith('.css') ? 'text/css' : 'text/html';
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function bigConversation(browser) {
  const server = await scriptedBridge(5000);
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 720 } });
    await page.goto(`http://127.0.0.1:${server.address().port}/?token=bench`);
    await page.locator('.item').first().waitFor();
    // The page's own work (script, layout, style) as the browser counts it:
    // less dependent on a busy machine than wall-clock frame times.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const work = async () => {
      const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
      return (m.ScriptDuration + m.LayoutDuration + m.RecalcStyleDuration) * 1000;
    };
    const w0 = await work();
    const t0 = await page.evaluate(() => performance.now());
    await page.locator('.item').first().click();
    await page.locator('.bubble', { hasText: 'Message 4999' }).waitFor();
    const open = (await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))))) - t0;
    const openWork = (await work()) - w0;
    const rowsOpen = await page.locator('.messages [data-key]').count();
    const w1 = await work();
    // Scroll from the newest message to the oldest, 400 px a frame, recording frame times.
    const scroll = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const el = document.querySelector('.messages');
          const frames = [];
          let last = performance.now();
          let maxRows = 0;
          let still = 0;
          const step = () => {
            const now = performance.now();
            frames.push(now - last);
            last = now;
            maxRows = Math.max(maxRows, el.querySelectorAll('[data-key]').length);
            const before = el.scrollTop;
            el.scrollTop = Math.max(0, el.scrollTop - 400);
            still = el.scrollTop === before && before === 0 ? still + 1 : 0;
            const oldest = el.querySelector('[data-key="' + (0).toString(16).padStart(32, '0') + '"]');
            if ((oldest && el.scrollTop === 0) || still > 120 || frames.length > 5000) {
              resolve({ frames: frames.slice(1), maxRows, reachedOldest: !!oldest });
            } else requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
    );
    const scrollWork = (await work()) - w1;
    await page.close();
    const f = scroll.frames;
    return {
      openMs: open,
      openWork,
      scrollWorkPerFrame: scrollWork / scroll.frames.length,
      rowsOpen,
      maxRowsScrolling: scroll.maxRows,
      reachedOldest: scroll.reachedOldest,
      frames: f.length,
      frameP50: pct(f, 0.5),
      frameP95: pct(f, 0.95),
      frameMax: Math.max(...f),
      // A frame longer than 1.5 intervals of 60 Hz missed its slot.
      dropped: f.filter((x) => x > 25).length,
    };
  } finally {
    server.close();
  }
}

const browser = await chromium.launch({
  executablePath: process.env.QUILLET_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
});
try {
  const s = sizes();
  console.log(`script + style: ${s.raw} bytes, gzip ${s.gzip} bytes (${(s.gzip / 1024).toFixed(1)} KB), brotli ${s.brotli} bytes (${(s.brotli / 1024).toFixed(1)} KB); budget 150 KB compressed`);
  const fp = await firstPaint(browser);
  if (fp) {
    console.log(`unlock screen painted: median ${fp.unlockMedian.toFixed(0)} ms, max ${fp.unlockMax.toFixed(0)} ms after the load started (first contentful paint median ${fp.fcpMedian.toFixed(0)} ms; the page's own script, layout and style ${fp.workMedian.toFixed(0)} ms); budget 300 ms`);
  } else {
    console.log('unlock screen: skipped (set QUILLET_CLI and QUILLET_DEVNET)');
  }
  const c = await bigConversation(browser);
  console.log(
    `5,000 messages: opened in ${c.openMs.toFixed(0)} ms (page work ${c.openWork.toFixed(0)} ms) with ${c.rowsOpen} rows in the document; ` +
      `scroll page work ${c.scrollWorkPerFrame.toFixed(1)} ms a frame; scrolled to the oldest (${c.reachedOldest ? 'reached' : 'NOT reached'}) ` +
      `in ${c.frames} frames, at most ${c.maxRowsScrolling} rows at once; frame time p50 ${c.frameP50.toFixed(1)} ms, p95 ${c.frameP95.toFixed(1)} ms, max ${c.frameMax.toFixed(1)} ms; ${c.dropped} frames over 25 ms`,
  );
} finally {
  await browser.close();
}
