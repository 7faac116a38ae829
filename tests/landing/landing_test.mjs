// Drives the landing page served by the service in a real headless Chromium,
// and reads the deployments' event stream from a page with fetch, as the
// host's interface does.
//
//   node tests/landing/landing_test.mjs --server <binary> --package-id <id> --fallback-domain <domain>
//
// The service is started on a free 127.0.0.1 port with a fresh data dir.
// Chromium maps every host name to 127.0.0.1, so the page can be opened
// under any host name; navigations to https:// are intercepted and answered
// locally (there is no network), and the recorded URL is what gets checked.
//
// Set LANDING_SCREENSHOT=1 to write tests/landing/screenshot.png.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const CHROMIUM = '/usr/bin/chromium';
const TARGET_PATH = '/setting/model-store?view=deployment&package=';
const HEALTH_DEADLINE_MS = 20000;

function usage(msg) {
  if (msg) console.error('error: ' + msg);
  console.error('usage: node landing_test.mjs --server <binary> --package-id <id> --fallback-domain <domain>');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = {};
  const names = { '--server': 'server', '--package-id': 'packageId', '--fallback-domain': 'fallbackDomain' };
  for (let i = 0; i < argv.length; i++) {
    const key = names[argv[i]];
    if (!key) usage('unknown argument ' + argv[i]);
    if (i + 1 >= argv.length) usage(argv[i] + ' needs a value');
    opts[key] = argv[++i];
  }
  for (const [flag, key] of Object.entries(names)) {
    if (!opts[key]) usage('missing ' + flag);
  }
  return opts;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the service and resolves once /api/v1/health answers 200.
async function startService(binary, port, dataDir) {
  const env = { ...process.env };
  delete env.HALDOR_BACKEND_URL;
  const child = spawn(binary, ['-port', String(port), '-data-dir', dataDir], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const keep = (chunk) => {
    output += chunk.toString();
    if (output.length > 16000) output = output.slice(-16000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exited = null;
  let spawnError = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  child.on('error', (err) => { spawnError = err; });

  const service = { child, output: () => output, exited: () => exited };
  const deadline = Date.now() + HEALTH_DEADLINE_MS;
  for (;;) {
    if (spawnError) throw new Error('cannot start ' + binary + ': ' + spawnError.message);
    if (exited) {
      throw new Error('service exited before becoming healthy (code ' + exited.code +
        ', signal ' + exited.signal + ')\n--- service output ---\n' + output);
    }
    try {
      const res = await fetch('http://127.0.0.1:' + port + '/api/v1/health', { signal: AbortSignal.timeout(2000) });
      await res.arrayBuffer();
      if (res.status === 200) return service;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await stopService(service);
      throw new Error('service did not answer /api/v1/health with 200 in time\n--- service output ---\n' + output);
    }
    await sleep(100);
  }
}

async function stopService(service) {
  if (!service || service.exited()) return;
  const gone = new Promise((resolve) => service.child.once('exit', resolve));
  service.child.kill('SIGTERM');
  const timer = setTimeout(() => { if (!service.exited()) service.child.kill('SIGKILL'); }, 5000);
  await gone;
  clearTimeout(timer);
}

function expectedUrl(boxDomain, packageId) {
  return 'https://ai.' + boxDomain + TARGET_PATH + packageId;
}

// Each host is opened as http://<host>:<port>/; `box` is the box domain the
// button must send the user to. Chromium canonicalises the URL before the
// page sees it (lower-cased host), but keeps leading and trailing dots.
function cases(fallback) {
  return [
    { host: 'app.mybox.example', box: 'mybox.example' },
    { host: 'tavu.home.box.example', box: 'home.box.example' },
    { host: 'APP.MyBox.Example', box: 'mybox.example' },
    { host: 'localhost', box: fallback, why: 'no dot' },
    // Loopback is the only address opened here; every IPv4 literal takes the
    // same branch as "192.168.1.20" would.
    { host: '127.0.0.1', box: fallback, why: 'IPv4 literal' },
    { host: '1.2.3.4.example', box: '2.3.4.example', why: 'numeric labels of a name are no IPv4 literal' },
    { host: 'app.box.nbrapp', box: fallback, why: '.nbrapp suffix' },
    { host: 'app.nbrapp.example', box: 'nbrapp.example', why: '.nbrapp only counts as a suffix' },
    { host: 'tavu.', box: fallback, why: 'only dot is the last character' },
    { host: '.tavu', box: fallback, why: 'only dot is the first character' },
  ];
}

async function checkHttp(port, opts) {
  const res = await fetch('http://127.0.0.1:' + port + '/');
  const body = await res.text();
  const problems = [];
  if (res.status !== 200) problems.push('status ' + res.status + ', want 200');
  const ct = res.headers.get('content-type');
  if (ct !== 'text/html; charset=utf-8') problems.push('content-type ' + JSON.stringify(ct) + ', want "text/html; charset=utf-8"');
  if (body.includes('@NBX_')) problems.push('page still contains an unconfigured @NBX_ placeholder');
  if (!body.includes('"' + opts.packageId + '"')) problems.push('page does not carry package id ' + opts.packageId);
  if (!body.includes('"' + opts.fallbackDomain + '"')) problems.push('page does not carry fallback domain ' + opts.fallbackDomain);
  return problems;
}

// Checks the parts of the look a person notices first, in the rendered page.
async function checkLook(page) {
  const problems = [];
  const got = await page.evaluate(() => {
    const btn = document.getElementById('continue-install');
    const p = document.querySelector('p');
    const bs = getComputedStyle(btn);
    const rect = btn.getBoundingClientRect();
    const prect = p.getBoundingClientRect();
    return {
      lang: document.documentElement.lang,
      title: document.title,
      text: p.textContent.trim(),
      label: btn.textContent.trim(),
      bodyBg: getComputedStyle(document.body).backgroundColor,
      btnBg: bs.backgroundColor,
      btnColor: bs.color,
      btnRadius: bs.borderTopLeftRadius,
      btnBorder: bs.borderTopStyle,
      btnCenterX: rect.left + rect.width / 2,
      textCenterY: (prect.top + rect.bottom) / 2,
      vw: window.innerWidth,
      vh: window.innerHeight,
    };
  });
  const want = {
    lang: 'zh-CN',
    title: 'Tavu 5.2 Brisk',
    text: '安装 Tavu 5.2 Brisk 模型需要跳转到 Haldor 继续安装',
    label: '继续安装',
    bodyBg: 'rgb(255, 255, 255)',
    btnBg: 'rgb(69, 106, 255)',
    btnColor: 'rgb(255, 255, 255)',
    btnRadius: '8px',
    btnBorder: 'none',
  };
  for (const [k, v] of Object.entries(want)) {
    if (got[k] !== v) problems.push(k + ' is ' + JSON.stringify(got[k]) + ', want ' + JSON.stringify(v));
  }
  if (Math.abs(got.btnCenterX - got.vw / 2) > 2) problems.push('button is not horizontally centred');
  if (Math.abs(got.textCenterY - got.vh / 2) > 2) problems.push('content is not vertically centred');
  return problems;
}

// A record of the stream's user, stored before the service starts.
const STREAM_USER = 'browser';
const STREAM_RECORD = 'b0b0b0b0b0b0b0b0b0b0b0b0';

function seedRecords(dataDir) {
  const record = {
    id: STREAM_RECORD, modelName: 'Tavu 5.2 Brisk', serialNumber: 'R5K-0001',
    deviceName: '客厅算力舱', deviceModel: 'R5000', status: 'succeeded', stage: 'ready',
    message: '模型服务已就绪', startedAt: '2026-01-05T08:00:00Z', progress: 100,
    logs: [{ timestamp: '2026-01-05T08:00:00Z', message: '等待部署' }], userId: STREAM_USER,
  };
  fs.writeFileSync(path.join(dataDir, 'deployments.json'), JSON.stringify([record]));
}

// In the page: opens the stream with fetch (EventSource cannot send the
// identity header), renames the record once the snapshot is in, and reads on
// until the change arrives. The events seen, as {event, id, data}.
async function checkEventStream(browser, port) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto('http://127.0.0.1:' + port + '/');
    const events = await page.evaluate(async ({ user, record }) => {
      const headers = { 'X-NB-User-ID': user };
      const answer = await fetch('/api/v1/deployments/events', { headers });
      const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
      const seen = [];
      let buffer = '';
      const deadline = Date.now() + 10000;
      while (!seen.some((e) => e.event === 'record') && Date.now() < deadline) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const fields = Object.fromEntries(block.split('\n').filter((l) => !l.startsWith(':'))
            .map((l) => [l.slice(0, l.indexOf(': ')), l.slice(l.indexOf(': ') + 2)]));
          if (!fields.data) continue;
          seen.push({ event: fields.event, id: fields.id, data: JSON.parse(fields.data) });
          if (fields.event === 'snapshot') {
            await fetch('/api/v1/deployments/' + record, {
              method: 'PATCH', headers: { ...headers, 'Content-Type': 'application/json' },
              body: JSON.stringify({ deviceName: '书房算力舱' }),
            });
          }
        }
      }
      await reader.cancel();
      return { status: answer.status, type: answer.headers.get('content-type'), seen };
    }, { user: STREAM_USER, record: STREAM_RECORD });
    const problems = [];
    if (events.status !== 200 || events.type !== 'text/event-stream') {
      problems.push('answered ' + events.status + ' ' + events.type);
    }
    const [snapshot, change] = events.seen;
    if (!snapshot || snapshot.event !== 'snapshot' || snapshot.data.length !== 1 ||
        snapshot.data[0].id !== STREAM_RECORD) {
      problems.push('no snapshot of the record first: ' + JSON.stringify(snapshot));
    }
    if (!change || change.event !== 'record' || change.data.deviceName !== '书房算力舱') {
      problems.push('no record event with the new name: ' + JSON.stringify(change));
    }
    return problems;
  } finally {
    await context.close();
  }
}

async function runCase(browser, port, opts, c, { look, screenshot }) {
  const problems = [];
  const context = await browser.newContext({ viewport: { width: 1024, height: 640 } });
  try {
    const page = await context.newPage();
    const navigations = [];
    const requests = [];
    const pageErrors = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.route((url) => url.protocol === 'https:', (route) => {
      navigations.push(route.request().url());
      route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
    });

    const start = new URL('http://' + c.host + ':' + port + '/').href;
    const res = await page.goto(start);
    if (!res || res.status() !== 200) {
      return ['opening ' + start + ' gave ' + (res ? res.status() : 'no response')];
    }
    await page.waitForLoadState('networkidle');
    const hostname = await page.evaluate(() => location.hostname);
    if (navigations.length) problems.push('navigated on page load alone: ' + navigations.join(', '));
    if (pageErrors.length) problems.push('script errors on load: ' + pageErrors.join('; '));
    const foreign = requests.filter((u) => u !== start);
    if (foreign.length) problems.push('page loaded more than itself: ' + foreign.join(', '));
    if (problems.length) return problems;

    if (look) problems.push(...await checkLook(page));
    if (screenshot) await page.screenshot({ path: screenshot });

    const want = expectedUrl(c.box, opts.packageId);
    await page.click('#continue-install');
    await page.waitForURL((u) => u.protocol === 'https:', { timeout: 10000 }).catch(() => {});
    if (navigations.length !== 1 || navigations[0] !== want) {
      problems.push('page hostname ' + JSON.stringify(hostname) + ': navigated to ' +
        JSON.stringify(navigations) + ', want [' + JSON.stringify(want) + ']');
    }
    if (pageErrors.length) problems.push('script errors on click: ' + pageErrors.join('; '));
    return problems;
  } finally {
    await context.close();
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!fs.existsSync(opts.server)) usage('no such server binary: ' + opts.server);
  if (!fs.existsSync(CHROMIUM)) {
    console.error('error: ' + CHROMIUM + ' is missing (apt-get install -y --no-install-recommends chromium)');
    process.exit(2);
  }

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'landing-test-'));
  const dataDir = path.join(tmp, 'data');
  fs.mkdirSync(dataDir);
  seedRecords(dataDir);

  let service = null;
  let browser = null;
  let passed = 0;
  let failed = 0;
  const report = (name, problems) => {
    if (problems.length === 0) {
      passed++;
      console.log('ok   ' + name);
    } else {
      failed++;
      console.log('FAIL ' + name);
      for (const p of problems) console.log('     ' + p);
    }
  };

  // Last-resort cleanup if the run is interrupted or dies outside the
  // try/finally below (the browser is closed by playwright on exit).
  const cleanupNow = () => {
    if (service && !service.exited()) service.child.kill('SIGKILL');
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  process.once('exit', cleanupNow);
  process.once('SIGINT', () => process.exit(130));
  process.once('SIGTERM', () => process.exit(143));

  try {
    const port = await freePort();
    service = await startService(opts.server, port, dataDir);

    report('GET / serves the configured page as text/html; charset=utf-8', await checkHttp(port, opts));

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--no-proxy-server',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--host-resolver-rules=MAP * 127.0.0.1',
      ],
    });

    const screenshot = process.env.LANDING_SCREENSHOT ? path.join(HERE, 'screenshot.png') : null;
    let first = true;
    for (const c of cases(opts.fallbackDomain)) {
      // The first case also checks the rendered look (and takes the screenshot if asked).
      const name = c.host + ' -> ' + c.box + (c.why ? ' (' + c.why + ')' : '') + (first ? ' + look' : '');
      let problems;
      try {
        problems = await runCase(browser, port, opts, c, { look: first, screenshot: first ? screenshot : null });
      } catch (err) {
        problems = ['error: ' + err.message.split('\n')[0]];
      }
      report(name, problems);
      first = false;
    }

    let streamProblems;
    try {
      streamProblems = await checkEventStream(browser, port);
    } catch (err) {
      streamProblems = ['error: ' + err.message.split('\n')[0]];
    }
    report('a page reads the event stream with fetch: the snapshot, then a change', streamProblems);

    if (service.exited()) {
      report('service still running after the browser cases', ['service exited early\n' + service.output()]);
    }
  } catch (err) {
    failed++;
    console.log('FAIL setup: ' + err.message);
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stopService(service).catch(() => {});
    fs.rmSync(tmp, { recursive: true, force: true });
  }

  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed === 0 ? 0 : 1);
}

main();
