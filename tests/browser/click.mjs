// The mail administration page in a real browser: headless Chromium driven by playwright-core.
// Starts the program on a free port, opens "/", follows the link to mailadm, clicks the counter
// twice and expects "Clicked 2 times!" with no console error (a wrong integrity value or a
// missing asset would show up as one). The pages' script and style sheets must arrive
// compressed, in the best coding the browser offered, and the versioned ones with a year's
// Cache-Control, which the second page uses: it takes them from the browser's cache. Keeps a
// screenshot in test-artifacts/.
//
//   node tests/browser/click.mjs <path of the quorvel program>
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const program = process.argv[2] ?? join(root, 'build', 'quorvel');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function startService(port) {
  const child = spawn(program, [], {
    env: { ...process.env, EV_HTTP: `127.0.0.1:${port}`, EV_TRACE_ENDPOINT: '' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const listening = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "Listen on" in 10 s:\n${log}`)), 10000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      if (log.includes('Listen on')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', (code) => reject(new Error(`program exited with ${code}:\n${log}`)));
  });
  return { child, listening, log: () => log };
}

async function main() {
  const port = await freePort();
  const service = startService(port);
  const profile = mkdtempSync(join(tmpdir(), 'quorvel-chromium-'));
  let context;
  const problems = [];
  try {
    await service.listening;
    // "Listen on" comes just before the listener serves: wait for a first whole answer.
    for (let i = 0; ; i++) {
      try {
        if ((await fetch(`http://127.0.0.1:${port}/`)).ok) break;
      } catch (err) {
        if (i >= 100) throw new Error(`no answer on port ${port}: ${err}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    // A fresh profile directory each run (playwright passes it as --user-data-dir).
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
    const page = await context.newPage();
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
    });
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('requestfailed', (req) => {
      // The avatars below /img/common/ are not served, by design; anything else must load.
      if (!req.url().includes('/img/common/')) problems.push(`request failed: ${req.url()}`);
    });
    // What the browser asked for and received, per asset of the two pages.
    const received = [];
    page.on('response', (res) => {
      if (res.status() >= 400 && !res.url().includes('/img/common/')) {
        problems.push(`HTTP ${res.status()}: ${res.url()}`);
      }
      received.push(Promise.all([res.request().allHeaders(), res.allHeaders()])
        .then(([req, got]) => ({ url: res.url(), req, got })));
    });

    // Which requests the browser answered from its own cache.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const urls = new Map();
    const fromCache = [];
    cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
    cdp.on('Network.requestServedFromCache', (e) => fromCache.push(urls.get(e.requestId)));

    const base = `http://127.0.0.1:${port}`;
    await page.goto(`${base}/`);
    if ((await page.title()) !== 'quorvel') throw new Error(`index title: ${await page.title()}`);
    await Promise.all([page.waitForURL(`${base}/mailadm/`), page.click('nav a[href="/mailadm/"]')]);
    if ((await page.title()) !== 'mailadm') throw new Error(`mailadm title: ${await page.title()}`);

    await page.click('text=Click Me!');
    await page.waitForSelector('text=Clicked 1 times!', { timeout: 5000 });
    await page.click('text=Clicked 1 times!');
    await page.waitForSelector('text=Clicked 2 times!', { timeout: 5000 });
    const hx = await page.getAttribute('#main button', 'hx-get');
    if (hx !== '/mailadm/clicked?times=3') throw new Error(`next request: ${hx}`);
    // The style sheets were applied: the navigation has the layout's background colour.
    const navColour = await page.$eval('#nav', (el) => getComputedStyle(el).backgroundColor);
    if (navColour !== 'rgb(37, 42, 58)') throw new Error(`#nav background: ${navColour}`);

    // The compressed forms the browser was offered: brotli where it asked for it, else gzip.
    // The first answer of each path: a later one may come from the browser's cache, which keeps
    // the answer's headers but not the request's.
    const seen = new Map();
    for (const r of await Promise.all(received)) {
      const path = new URL(r.url).pathname;
      if (!seen.has(path)) seen.set(path, r);
    }
    const immutable = 'public, max-age=31536000, immutable';
    const brief = 'public, max-age=300';
    for (const [path, cache] of [['/htmx@1.9.2.js', immutable], ['/pure-min@3.0.0.css', immutable],
                                 ['/layout.css', brief], ['/', brief], ['/mailadm/', 'no-store']]) {
      const r = seen.get(path);
      if (!r) throw new Error(`the browser never loaded ${path}`);
      const offered = (r.req['accept-encoding'] ?? '').split(',').map((c) => c.trim());
      const want = path === '/mailadm/' ? undefined
        : offered.includes('br') ? 'br' : offered.includes('gzip') ? 'gzip' : undefined;
      if (r.got['content-encoding'] !== want) {
        throw new Error(`${path}: content-encoding ${r.got['content-encoding']}, want ${want} ` +
                        `(accept-encoding: ${r.req['accept-encoding']})`);
      }
      if (path !== '/mailadm/' && !/accept-encoding/i.test(r.got.vary ?? '')) {
        throw new Error(`${path}: vary ${r.got.vary}`);
      }
      if (r.got['cache-control'] !== cache) {
        throw new Error(`${path}: cache-control ${r.got['cache-control']}, want ${cache}`);
      }
      console.log(`${path}: accept-encoding "${r.req['accept-encoding']}" -> ` +
                  `content-encoding ${r.got['content-encoding'] ?? 'none'}`);
    }
    if (!seen.get('/htmx@1.9.2.js').got['content-encoding']) {
      throw new Error('the script arrived uncompressed');
    }
    // The second page takes the versioned files from the cache, without asking the server.
    for (const path of ['/htmx@1.9.2.js', '/pure-min@3.0.0.css']) {
      if (!fromCache.includes(`${base}${path}`)) {
        throw new Error(`${path} not reused from the cache; from the cache: ${fromCache}`);
      }
    }

    const artifacts = join(root, 'test-artifacts');
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, 'mailadm-clicked-2.png'), fullPage: true });

    // Avatar images fail to load by design; Chromium reports each as a console error.
    const real = problems.filter((p) => !p.includes('/img/common/') &&
                                        !/Failed to load resource.*404/.test(p));
    if (real.length) throw new Error(`browser problems:\n${real.join('\n')}`);
    console.log('ok: "Clicked 2 times!" with no console error');
  } finally {
    if (context) await context.close();
    service.child.kill('SIGINT');
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(`FAIL: ${err.stack ?? err}`);
  process.exit(1);
});
