// Headless-Chromium checks of the shared client script against a static page (fixture.html)
// that loads app.js, htmx and Alpine.js the way the frame does. The panel is not running:
// every request of the page is answered here, and EventSource is replaced by a fake the tests
// drive, so the live-stream behaviour is checked without timing games.
//
// Exit status 77 (skipped) when Chromium or the vendor files are missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const chromiumPath = process.env.PANEL_CHROMIUM || '/usr/bin/chromium';
const files = {
  '/static/boot.js': path.join(root, 'internal/web/static/boot.js'),
  '/static/app.js': path.join(root, 'internal/web/static/app.js'),
  '/static/svccontrol.js': path.join(root, 'internal/web/static/svccontrol.js'),
  '/static/app.css': path.join(root, 'internal/web/static/app.css'),
  '/static/htmx.min.js': path.join(root, 'node_modules/htmx.org/dist/htmx.min.js'),
  '/static/alpine.min.js': path.join(root, 'node_modules/@alpinejs/csp/dist/cdn.min.js'),
  '/static/uplot.js': path.join(root, 'node_modules/uplot/dist/uPlot.iife.min.js'),
  '/static/uplot.css': path.join(root, 'node_modules/uplot/dist/uPlot.min.css'),
  '/app/dashboard': path.join(here, 'fixture.html'),
};
for (const w of [400, 500, 600, 700]) {
  files[`/static/fonts/space-grotesk-${w}.woff2`] = path.join(
      root, `node_modules/@fontsource/space-grotesk/files/space-grotesk-latin-${w}-normal.woff2`);
}
if (!fs.existsSync(chromiumPath) || !Object.values(files).every((f) => fs.existsSync(f))) {
  console.log('skipped: chromium or vendor files missing (run scripts/setup)');
  process.exit(77);
}
const {chromium} = await import('playwright-core');

const ORIGIN = 'http://panel.test';
// The panel's policy: a violation is reported on the console, which fails the test.
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'; " +
    "object-src 'none'; base-uri 'none'; form-action 'self'";
const TYPES = {'.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.woff2': 'font/woff2'};

// Replaces EventSource with a recorder: window.__es lists every stream the page opened.
function fakeEventSource() {
  window.__es = [];
  class FakeEventSource extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      this.readyState = 1;
      this.onmessage = null;
      window.__es.push(this);
    }
    close() {
      this.readyState = 2;
    }
    emit(type, data, id) {
      const e = new MessageEvent(type, {data, lastEventId: id == null ? '' : String(id)});
      if (type === 'message' && this.onmessage) this.onmessage(e);
      else this.dispatchEvent(e);
    }
  }
  FakeEventSource.CONNECTING = 0;
  FakeEventSource.OPEN = 1;
  FakeEventSource.CLOSED = 2;
  window.EventSource = FakeEventSource;
}

const SITES_PAGE = `<!doctype html><html><head><title>Sites · Brelvane</title></head><body>
<main id="content" data-needs="uplot"><h1>Sites</h1>
<table class="tbl"><thead><tr><th>Domain</th></tr></thead><tbody><tr><td>a.test</td></tr></tbody></table>
</main></body></html>`;

// The fixture's head declares an administrator; this keeps the flag false.
function asAccountUser() {
  Object.defineProperty(window, 'PANEL_IS_ADMIN', {get: () => false, set: () => {}});
}

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => {
  await browser.close();
});

// Opens the fixture; api maps a path to a handler(route, request) or a JSON value. With tabs, as
// many pages of one browser context open it, each ready before the next opens; on origin, which
// must be an https one for the pages to be secure contexts (Web Locks are only there).
async function openPanel(t, {api = {}, viewport, init, origin = ORIGIN, tabs = 1} = {}) {
  const context = await browser.newContext({viewport: viewport || {width: 1280, height: 800}});
  t.after(() => context.close());
  const problems = [];
  const requests = [];
  await context.addInitScript(fakeEventSource);
  if (init) await context.addInitScript(init);
  const feed = {jobs: [], now: Math.floor(Date.now() / 1000)};
  const defaults = {
    '/app/sys/stats': {scope: 'server', up: '3 days', load: '0.10  0.20  0.30', mem_free: '2.0 GB',
                       mem_total: '8.0 GB', mem_pct: 85, disk_free: '10 GB', disk_total: '40 GB',
                       disk_pct: 95, conns: 7, clock: '23:59:58', disk_dev: '/dev/sda1',
                       disks: [{dev: '/dev/sda1', mount: '/', free: '10 GB', total: '40 GB', pct: 75}]},
    '/app/jobs/feed': feed,
    '/app/sites': (route) => route.fulfill({contentType: 'text/html', body: SITES_PAGE}),
    '/favicon.ico': (route) => route.fulfill({status: 204}),
  };
  const handlers = Object.assign({}, defaults, api);
  await context.route(origin + '/**', (route, request) => {
    const url = new URL(request.url());
    requests.push({method: request.method(), path: url.pathname, url: request.url(),
                   headers: request.headers(), body: request.postData()});
    const h = handlers[url.pathname];
    if (typeof h === 'function') return h(route, request);
    if (h !== undefined) return route.fulfill({contentType: 'application/json', body: JSON.stringify(h)});
    const file = files[url.pathname];
    if (file) {
      return route.fulfill({contentType: TYPES[path.extname(file)] || 'text/html',
                            headers: {'Content-Security-Policy': CSP}, body: fs.readFileSync(file)});
    }
    problems.push('unrouted: ' + url.pathname);
    return route.fulfill({status: 404, body: 'not found'});
  });
  const pages = [];
  for (let i = 0; i < tabs; i++) {
    const page = await context.newPage();
    page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push('console: ' + m.text());
    });
    await page.goto(origin + '/app/dashboard');
    await page.waitForFunction(() => window.Alpine && window.htmx && window.panelWatch);
    pages.push(page);
  }
  return {page: pages[0], pages, problems, requests, feed};
}

test('the page loads app.js, htmx and Alpine without errors', async (t) => {
  const {page, problems} = await openPanel(t);
  await page.waitForFunction(() => document.getElementById('sb-conn').textContent === '7');
  assert.equal(await page.textContent('#sb-mem'), '2.0 GB / 8.0 GB');
  assert.deepEqual(await page.$eval('#sb-mem', (el) => [...el.classList]), ['sb-v', 'v-warm']);
  assert.deepEqual(await page.$eval('#sb-disk', (el) => [...el.classList]), ['sb-v', 'v-hot']);
  // The clock ticks on by itself after the figures arrive (past midnight on a slow machine).
  assert.match(await page.textContent('#sb-clock'), /^(23:59:5[89]|00:00:0\d)$/);
  assert.match(await page.textContent('#sb-disk-pop'), /\/dev\/sda1\/10 GB \/ 40 GB75%/);
  // Administrators follow the vitals topic on the shared stream (the status bar and the bell may
  // subscribe in separate ticks on a slow machine: the stream that carries both).
  await page.waitForFunction(() => (window.__live = window.__es.find(
      (e) => e.readyState === 1 && /vitals/.test(e.url) && /notify/.test(e.url))));
  assert.equal(await page.evaluate(() => window.__live.url), '/app/events?t=vitals,notify');
  await page.evaluate(() => window.__live.emit('vitals', JSON.stringify(
      {scope: 'server', mem_free: '1.0 GB', mem_total: '8.0 GB', mem_pct: 10, clock: '10:00:00'}), 3));
  assert.equal(await page.textContent('#sb-mem'), '1.0 GB / 8.0 GB');
  assert.deepEqual(await page.$eval('#sb-mem', (el) => [...el.classList]), ['sb-v']);
  if (process.env.PANEL_SCREENSHOTS) {
    for (const theme of ['light', 'dark']) {
      await page.evaluate((th) => document.documentElement.setAttribute('data-theme', th), theme);
      await page.screenshot({path: path.join(process.env.PANEL_SCREENSHOTS, theme + '.png')});
    }
  }
  assert.deepEqual(problems, []);
});

// An account user's bar, whose memory item carries the words for a figure the service manager
// does not give (as the frame renders it for accounts).
function asAccountUserWithMemoryWords() {
  Object.defineProperty(window, 'PANEL_IS_ADMIN', {get: () => false, set: () => {}});
  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('sb-mem').setAttribute('data-unmeasured', 'not measured on this host');
  });
}

test("an account's memory without a figure is said to be not measured, never 0", async (t) => {
  const own = {scope: 'user', mem_total: '512.0 MiB', disk_used: '1.0 GiB', disk_total: '2.0 GiB',
               disk_pct: 50, clock: '10:00:00'};
  const cases = [
    {name: 'not measured', stats: {mem_used: '', mem_pct: 0, mem_measured: false},
     want: 'not measured on this host'},
    {name: 'measured', stats: {mem_used: '256.0 MiB', mem_pct: 50, mem_measured: true},
     want: '256.0 MiB / 512.0 MiB'},
  ];
  for (const c of cases) {
    const {page, problems} = await openPanel(t, {
      init: asAccountUserWithMemoryWords,
      api: {'/app/sys/stats': Object.assign({}, own, c.stats)},
    });
    await page.waitForFunction(() => document.getElementById('sb-disk').textContent !== '—');
    assert.equal(await page.textContent('#sb-mem'), c.want, c.name);
    assert.deepEqual(problems, [], c.name);
  }
});

test('POST forms carry the CSRF token once, GET forms never', async (t) => {
  const {page, requests} = await openPanel(t, {
    api: {
      '/app/formpost': (route) => route.fulfill({contentType: 'text/html', body: 'ok'}),
      '/app/formget': (route) => route.fulfill({contentType: 'text/html', body: 'ok'}),
    },
  });
  const cases = [
    {name: 'plain POST form', form: '#postform', path: '/app/formpost', body: 'a=1&csrf=tok-123'},
    {name: 'form with its own csrf', form: '#hascsrf', path: '/app/formpost', body: 'csrf=mine'},
  ];
  for (const c of cases) {
    await page.goto(ORIGIN + '/app/dashboard');
    await page.waitForFunction(() => window.panelWatch);
    await Promise.all([page.waitForURL('**' + c.path), page.click(c.form + ' button')]);
    const last = requests.filter((r) => r.path === c.path).pop();
    assert.equal(last.body, c.body, c.name);
  }
  await page.goto(ORIGIN + '/app/dashboard');
  await page.waitForFunction(() => window.panelWatch);
  await Promise.all([page.waitForURL('**/app/formget?q=x'), page.click('#getform button')]);
  await page.goto(ORIGIN + '/app/dashboard');
  await page.waitForFunction(() => window.panelWatch);
  // form.submit() bypasses the submit event and is stamped all the same.
  await Promise.all([page.waitForURL('**/app/formpost'),
                     page.evaluate(() => document.getElementById('postform').submit())]);
  assert.equal(requests.filter((r) => r.path === '/app/formpost').pop().body, 'a=1&csrf=tok-123');
});

test('panelFetch marks state-changing requests only', async (t) => {
  const {page, requests} = await openPanel(t, {api: {'/app/x': {ok: true}}});
  await page.evaluate(async () => {
    await panelFetch('/app/x');
    await panelFetch('/app/x', {method: 'POST', headers: {'X-Requested-With': 'custom'}});
  });
  const [get, post] = requests.filter((r) => r.path === '/app/x');
  assert.equal(get.headers['x-csrf-token'], undefined);
  assert.equal(post.headers['x-csrf-token'], 'tok-123');
  assert.equal(post.headers['x-requested-with'], 'custom');
});

test('one event stream per tab, reopened with the highest id seen', async (t) => {
  const {page} = await openPanel(t, {init: asAccountUser});
  // Account users poll the status bar; the bell watches notify.
  await page.waitForFunction(() => window.__es.length === 1);
  const urls = await page.evaluate(async () => {
    window.got = [];
    const handler = (topic, payload) => window.got.push([topic, payload]);
    window.offA = panelWatch('svc', handler);
    window.offB = panelWatch(['top', 'conns'], handler);
    window.offC = panelWatch('fw', handler);
    await new Promise((r) => setTimeout(r, 60));
    return window.__es.map((e) => e.url);
  });
  assert.equal(urls.length, 2, 'three subscriptions within 20 ms open one new stream');
  assert.equal(urls[1], '/app/events?t=notify,svc,top,conns,fw');
  const result = await page.evaluate(async () => {
    const es = window.__es[1];
    es.emit('svc', '{"ok":true}', 40);
    es.emit('top', 'not json', 12);
    es.emit('hello', '{"version":"1.0.1"}');
    window.offC();
    await new Promise((r) => setTimeout(r, 60));
    return {closed: es.readyState, url: window.__es[2].url};
  });
  assert.equal(result.closed, 2);
  assert.equal(result.url, '/app/events?t=notify,svc,top,conns&since=40');
  const got = await page.evaluate(() => window.got);
  assert.deepEqual(got, [['svc', {ok: true}], ['top', null]]);
  // Dropping every topic closes the stream and opens none.
  const open = await page.evaluate(async () => {
    window.offA();
    window.offB();
    document.querySelector('[x-data="notifCenter()"]').remove();
    await new Promise((r) => setTimeout(r, 60));
    return window.__es.length;
  });
  assert.equal(open, 4);
});

test('hello with another version and gap become document events', async (t) => {
  const {page} = await openPanel(t);
  // The status bar and the bell may subscribe in separate ticks on a slow machine, so wait for
  // the stream that carries both rather than for the first one opened.
  await page.waitForFunction(() => (window.__live = window.__es.find(
      (e) => e.readyState === 1 && /vitals/.test(e.url) && /notify/.test(e.url))));
  const seen = await page.evaluate(() => {
    const seen = [];
    document.addEventListener('panel:version-changed', (e) => seen.push('v:' + e.detail.version));
    document.addEventListener('panel:gap', () => seen.push('gap'));
    const es = window.__live;
    es.emit('hello', '{"version":"1.0.0"}');
    es.emit('hello', '{"version":"1.1.0"}');
    es.emit('gap', '{"reload":true}');
    return seen;
  });
  assert.deepEqual(seen, ['v:1.1.0', 'gap']);
});

test('the tabs of one browser share one stream, and another tab takes it over', async (t) => {
  const {pages, problems} = await openPanel(t, {origin: 'https://panel.test', tabs: 3});
  // The tabs that hold a stream, and the open one's address.
  const streams = () => Promise.all(pages.map((p) => p.isClosed() ? null : p.evaluate(() => {
    const open = window.__es.filter((e) => e.readyState === 1);
    return {opened: window.__es.length, url: open.length === 1 ? open[0].url : open.length};
  })));
  const holderOf = async () => (await streams()).findIndex((s) => s && s.opened > 0 && s.url !== 0);
  for (const p of pages) {
    await p.evaluate(() => {
      window.got = [];
      for (const name of ['panel:vitals', 'panel:svc', 'panel:version-changed']) {
        document.addEventListener(name, (e) => window.got.push([name.slice(6), e.detail]));
      }
    });
  }
  await pages[0].waitForFunction(() => window.__es.some((e) => e.readyState === 1));
  await new Promise((r) => setTimeout(r, 200));
  // The first tab holds the one stream; the two that opened later joined it without a reopen.
  assert.deepEqual(await streams(), [{opened: 1, url: '/app/events?t=vitals,notify'},
                                     {opened: 0, url: 0}, {opened: 0, url: 0}]);

  // A topic watched in another tab is carried by the holder's stream, resumed where it was.
  await pages[0].evaluate(() => window.__es[0].emit('vitals', JSON.stringify(
      {scope: 'server', mem_free: '1.0 GB', mem_total: '8.0 GB', mem_pct: 10, clock: '10:00:00'}), 5));
  await pages[1].evaluate(() => { window.offSvc = panelWatch('svc', () => {}); });
  await pages[0].waitForFunction(() => window.__es.length === 2 && window.__es[1].readyState === 1);
  assert.deepEqual((await streams())[0], {opened: 2, url: '/app/events?t=vitals,notify,svc&since=5'});
  await pages[0].evaluate(() => {
    window.__es[1].emit('svc', '[{"group":"web"}]', 7);
    window.__es[1].emit('hello', '{"version":"1.2.0"}');
  });
  for (const [i, p] of pages.entries()) {
    await p.waitForFunction(() => window.got.length === 3);
    assert.deepEqual(await p.evaluate(() => window.got.map(([n]) => n)),
                     ['vitals', 'svc', 'version-changed'], `tab ${i}`);
    assert.equal(await p.textContent('#sb-mem'), '1.0 GB / 8.0 GB', `tab ${i}`);
  }
  // A tab that starts watching a status topic the stream carries already is handed its newest
  // picture, and the stream stays as it is.
  await pages[2].evaluate(() => {
    window.svcSeen = [];
    panelWatch('svc', (topic, payload) => window.svcSeen.push(payload));
  });
  await pages[2].waitForFunction(() => window.svcSeen.length === 1);
  assert.deepEqual(await pages[2].evaluate(() => window.svcSeen), [[{group: 'web'}]]);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal((await streams())[0].opened, 2);

  // The holder goes: another tab opens the stream for every tab's topics, after the highest id
  // seen, and hands its events to the tab that is left.
  await pages[0].close();
  await pages[1].waitForFunction(() => window.__es.some((e) => e.readyState === 1), null, {timeout: 10000})
      .catch(() => pages[2].waitForFunction(() => window.__es.some((e) => e.readyState === 1)));
  const next = await holderOf();
  assert.ok(next === 1 || next === 2, JSON.stringify(await streams()));
  const other = pages[3 - next];
  await pages[next].waitForFunction(
      () => window.__es.filter((e) => e.readyState === 1).map((e) => e.url).join() ===
            '/app/events?t=vitals,notify,svc&since=7');
  assert.equal(await other.evaluate(() => window.__es.length), 0);
  await pages[next].evaluate(() => window.__es.find((e) => e.readyState === 1).emit('vitals', JSON.stringify(
      {scope: 'server', mem_free: '3.0 GB', mem_total: '8.0 GB', mem_pct: 10, clock: '10:00:05'}), 9));
  await other.waitForFunction(() => document.getElementById('sb-mem').textContent === '3.0 GB / 8.0 GB');
  assert.deepEqual(problems, []);
});

test('job logs stream into the log and settle the status pill', async (t) => {
  const {page} = await openPanel(t);
  const cases = [
    {name: 'success', done: 'success', pill: 'done', cls: 'on', ok: true},
    {name: 'success with text', done: 'success: 3 sites', pill: 'done', cls: 'on', ok: true},
    {name: 'failed', done: 'failed: disk full', pill: 'failed', cls: 'err', ok: false},
    {name: 'success after a warning', done: 'success', warn: true, pill: 'done with warnings',
     cls: 'warn', ok: true},
  ];
  for (const c of cases) {
    const r = await page.evaluate(async ({done, warn}) => {
      const log = document.createElement('pre');
      const pill = document.createElement('span');
      pill.className = 'pill';
      document.body.append(log, pill);
      let result = null;
      const progress = [];
      const es = panelStreamLog(log, pill, '9', {onDone: (ok) => (result = ok),
                                                  onProgress: (p) => progress.push(p)});
      es.emit('state', 'queued');
      const queued = pill.textContent + '/' + pill.className;
      es.emit('message', 'line one');
      es.emit('message', 'Transferred: 1.5 MiB / 10 MiB, 15%, 2.0 MiB/s, ETA 4s');
      if (warn) es.emit('message', '!! clamd is not running');
      es.emit('done', done);
      await new Promise((r) => requestAnimationFrame(r));
      return {queued, url: es.url, log: log.textContent, pill: pill.textContent,
              cls: pill.className, result, closed: es.readyState, progress};
    }, {done: c.done, warn: !!c.warn});
    assert.equal(r.url, '/app/jobs/9/stream', c.name);
    assert.equal(r.queued, 'queued…/pill updating', c.name);
    assert.equal(r.log, 'line one\nTransferred: 1.5 MiB / 10 MiB, 15%, 2.0 MiB/s, ETA 4s\n' +
                 (c.warn ? '!! clamd is not running\n' : ''), c.name);
    assert.equal(r.pill, c.pill, c.name);
    assert.equal(r.cls, 'pill ' + c.cls, c.name);
    assert.equal(r.result, c.ok, c.name);
    assert.equal(r.closed, 2, c.name);
    assert.deepEqual(r.progress, [{pct: 15, done: '1.5 MiB', total: '10 MiB', speed: '2.0 MiB/s',
                                   eta: '4s'}], c.name);
  }
});

test('a job form follows its job in the dialog', async (t) => {
  const {page, requests} = await openPanel(t, {
    init: () => Object.defineProperty(window, 'PANEL_JOBMODAL', {get: () => true, set: () => {}}),
    api: {'/app/run': {job: '7'}},
  });
  await page.click('#jobbtn');
  await page.waitForFunction(() => window.__es.some((e) => e.url === '/app/jobs/7/stream'));
  const run = requests.find((r) => r.path === '/app/run');
  assert.equal(run.method, 'POST');
  assert.equal(run.headers['x-requested-with'], 'fetch');
  assert.equal(run.body, 'what=all&csrf=tok-123');
  assert.equal(await page.isVisible('#jobmodal'), true);
  assert.equal(await page.textContent('#jm-title'), 'Rebuild');
  assert.equal(await page.$eval('#jobbtn', (b) => b.disabled), true);
  await page.evaluate(() => {
    const es = window.__es.find((e) => e.url === '/app/jobs/7/stream');
    es.emit('message', ' 42% 12 MB / 30 MB 1.1 MB/s ETA 00:16');
    es.emit('done', 'success');
  });
  await page.waitForFunction(() => document.getElementById('jm-close').textContent === 'Close');
  // The log's last figure was 42 %: the finished job's bar is full.
  assert.equal(await page.textContent('#jm-pct'), '100%');
  assert.equal(await page.$eval('#jm-bar', (b) => b.value), 100);
  assert.equal(await page.textContent('#jm-detail'), '12 MB / 30 MB  ·  1.1 MB/s  ·  ETA 00:16');
  // 1600 ms after the end the dialog closes and the page reloads on the return tab.
  await page.waitForURL('**/app/dashboard?tab=logs', {timeout: 5000});
});

test('a failed job stays in its dialog on the error until the user closes it', async (t) => {
  const {page} = await openPanel(t, {
    init: () => Object.defineProperty(window, 'PANEL_JOBMODAL', {get: () => true, set: () => {}}),
    api: {'/app/run': {job: '9'}},
  });
  await page.click('#jobbtn');
  await page.waitForFunction(() => window.__es.some((e) => e.url === '/app/jobs/9/stream'));
  // The spinner replaced the text; the button keeps its name.
  assert.equal(await page.getAttribute('#jobbtn', 'aria-label'), 'Rebuild');
  await page.evaluate(() => {
    const es = window.__es.find((e) => e.url === '/app/jobs/9/stream');
    es.emit('message', 'checking the domain');
    es.emit('message', 'error: example.test is already a site of bob');
    es.emit('done', 'failed: example.test is already a site of bob');
  });
  await page.waitForFunction(() => document.getElementById('jm-close').textContent === 'Close');
  await page.waitForTimeout(2200);
  assert.equal(await page.isVisible('#jobmodal'), true, 'the dialog closed on its own');
  assert.match(await page.textContent('#jm-log'), /already a site of bob/);
  assert.equal(await page.textContent('#jm-status'), 'failed');
  assert.equal(new URL(page.url()).pathname, '/app/dashboard');
  await page.click('#jm-close');
  await page.waitForURL('**/app/dashboard?tab=logs');
});

test('a job that succeeded with warnings says so and stays in its dialog', async (t) => {
  const {page} = await openPanel(t, {
    init: () => Object.defineProperty(window, 'PANEL_JOBMODAL', {get: () => true, set: () => {}}),
    api: {'/app/run': {job: '11'}},
  });
  await page.click('#jobbtn');
  await page.waitForFunction(() => window.__es.some((e) => e.url === '/app/jobs/11/stream'));
  await page.evaluate(() => {
    const es = window.__es.find((e) => e.url === '/app/jobs/11/stream');
    es.emit('message', ' 1% unpacking');
    es.emit('message', '!! no virus signatures are on this host yet');
    es.emit('done', 'success');
  });
  await page.waitForFunction(() => document.getElementById('jm-close').textContent === 'Close');
  assert.equal(await page.textContent('#jm-status'), 'done with warnings');
  assert.equal(await page.textContent('#jm-pct'), '100%');
  // Past the 1600 ms after which a clean success closes, it is still open on the warning.
  await page.waitForTimeout(2200);
  assert.equal(await page.isVisible('#jobmodal'), true, 'the dialog closed on its own');
  await page.click('#jm-close');
  await page.waitForURL('**/app/dashboard?tab=logs');
});

test('a job whose answer names the page it made goes there, also when closed by hand', async (t) => {
  const {page} = await openPanel(t, {
    init: () => Object.defineProperty(window, 'PANEL_JOBMODAL', {get: () => true, set: () => {}}),
    api: {'/app/run': {job: '12', url: '/app/sites/new.example.test?job=12'},
          '/app/sites/new.example.test': (route) => route.fulfill({contentType: 'text/html', body: SITES_PAGE})},
  });
  await page.click('#jobbtn');
  await page.waitForFunction(() => window.__es.some((e) => e.url === '/app/jobs/12/stream'));
  await page.evaluate(() => {
    const es = window.__es.find((e) => e.url === '/app/jobs/12/stream');
    es.emit('message', '!! the certificate is self-signed for now');
    es.emit('done', 'success');
  });
  await page.waitForFunction(() => document.getElementById('jm-close').textContent === 'Close');
  await page.click('#jm-close');
  await page.waitForURL('**/app/sites/new.example.test?job=12');
});

// A panel page that serves the record editor's script, with the English texts of the scripts.
async function openRecordEditorPanel(t) {
  const catalog = JSON.parse(fs.readFileSync(path.join(root, 'internal/i18n/catalog/en.json'), 'utf8'));
  const texts = Object.fromEntries(Object.entries(catalog).filter(([k]) => k.includes('.js.')));
  const opened = await openPanel(t, {
    api: {'/static/dns_records.js': (route) => route.fulfill({
      contentType: 'text/javascript', headers: {'Content-Security-Policy': CSP},
      body: fs.readFileSync(path.join(root, 'internal/web/static/dns_records.js'))})},
  });
  await opened.page.evaluate((t) => Object.assign(window.I18N, t), texts);
  return opened;
}

test('the DNS record editor says beside each wrong field what it takes', async (t) => {
  const {page, problems} = await openRecordEditorPanel(t);
  await page.evaluate(() => {
    const records = [{name: 'www', type: 'A', ttl: 300, content: '192.0.2.300'},
                     {name: '@', type: 'MX', ttl: 300, content: '10 mail'},
                     {name: '@', type: 'CNAME', ttl: 300, content: 'other.example.'},
                     {name: 'ok', type: 'A', ttl: 300, content: '192.0.2.7'}];
    document.getElementById('content').insertAdjacentHTML('beforeend',
        '<form id="recs" method="post" action="/app/domains/example.test" data-record-editor>' +
        '<input type="hidden" name="records" value=""><script type="application/json" data-rec="data"></script>' +
        '<table><tbody data-rec="rows"></tbody></table>' +
        '<p class="notice err" role="alert" data-rec="errors" hidden></p>' +
        '<button type="button" data-rec="add">Add</button><button type="submit" id="recs-go">Apply</button></form>');
    document.querySelector('#recs [data-rec="data"]').textContent = JSON.stringify(records);
  });
  await page.addScriptTag({url: '/static/dns_records.js'});
  await page.click('#recs-go');
  const rows = await page.$$eval('#recs [data-rec-row]', (trs) => trs.map((tr) => ({
    wrong: tr.getAttribute('aria-invalid'),
    why: (tr.querySelector('[data-rec-why]') || {}).textContent || '',
    marked: Array.from(tr.querySelectorAll('[aria-invalid="true"]')).map((i) => i.getAttribute('aria-label')),
  })));
  assert.deepEqual(rows, [
    {wrong: 'true', why: 'IPv4: Enter an IPv4 address, such as 192.0.2.10.', marked: ['IPv4']},
    {wrong: 'true', why: 'Host: Enter a host name with a dot, such as mail.example.com.', marked: ['Host']},
    {wrong: 'true', why: 'An NS or CNAME record needs a name other than @.', marked: ['Name']},
    {wrong: 'false', why: '', marked: []},
  ]);
  assert.equal(await page.textContent('#recs [data-rec="errors"]'),
               'Rows to fix: 3 — each says what is wrong beside the field.');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'IPv4');
  // Each reason is the description of the field it is about.
  const described = await page.$$eval('#recs [aria-invalid="true"][aria-describedby]',
      (els) => els.map((e) => document.getElementById(e.getAttribute('aria-describedby')).textContent));
  assert.equal(described.length, 3);
  // Mended, the form posts the records.
  await page.fill('#recs [data-rec-row]:nth-child(1) [aria-label="IPv4"]', '192.0.2.30');
  await page.fill('#recs [data-rec-row]:nth-child(2) [aria-label="Host"]', 'mail.example.test.');
  await page.fill('#recs [data-rec-row]:nth-child(3) [aria-label="Name"]', 'shop');
  await page.evaluate(() => document.getElementById('recs').addEventListener('submit', (e) => {
    window.__posted = document.querySelector('#recs input[name=records]').value;
    e.preventDefault();
  }));
  await page.click('#recs-go');
  const posted = JSON.parse(await page.evaluate(() => window.__posted));
  assert.equal(posted.length, 4);
  assert.equal(await page.isHidden('#recs [data-rec="errors"]'), true);
  assert.equal(await page.$$eval('#recs [data-rec-why]', (e) => e.length), 0);
  assert.deepEqual(problems, []);
});

test('the DNS record editor posts the rows of its page beside what the page showed', async (t) => {
  const {page, problems} = await openRecordEditorPanel(t);
  const records = [];
  for (let i = 51; i <= 100; i++) records.push({name: 'host' + i, type: 'A', ttl: 300, content: '192.0.2.' + i});
  await page.evaluate((records) => {
    document.getElementById('content').insertAdjacentHTML('beforeend',
        '<form id="recs" method="post" action="/app/domains/example.test?page=2" data-record-editor>' +
        '<input type="hidden" name="records"><input type="hidden" name="shown">' +
        '<script type="application/json" data-rec="data"></script>' +
        '<table><tbody data-rec="rows"></tbody></table>' +
        '<p class="notice err" role="alert" data-rec="errors" hidden></p>' +
        '<button type="button" data-rec="add">Add</button><button type="submit" id="recs-go">Apply</button></form>');
    document.querySelector('#recs [data-rec="data"]').textContent = JSON.stringify(records);
  }, records);
  await page.addScriptTag({url: '/static/dns_records.js'});
  await page.evaluate(() => document.getElementById('recs').addEventListener('submit', (e) => {
    if (!e.defaultPrevented) window.__posted = document.querySelector('#recs input[name=records]').value;
    e.preventDefault();
  }));
  // Every row of the page is shown: the search and the other pages are the server's.
  assert.equal(await page.$$eval('#recs [data-rec-row]:not([hidden])', (trs) => trs.length), 50);
  await page.click('#recs [data-rec-row]:nth-child(10) button');
  await page.fill('#recs [data-rec-row]:nth-child(1) [aria-label="IPv4"]', '192.0.2.999');
  await page.click('#recs [data-rec="add"]');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Name');
  await page.fill('#recs [data-rec-row]:last-child [aria-label="Name"]', 'added');
  await page.fill('#recs [data-rec-row]:last-child [aria-label="IPv4"]', '192.0.2.200');
  // The wrong row is the one focused, and nothing is posted.
  await page.click('#recs-go');
  assert.equal(await page.evaluate(() => window.__posted), undefined);
  assert.equal(await page.evaluate(() => document.activeElement.closest('tr').querySelector('[aria-label="Name"]').value), 'host51');
  await page.fill('#recs [data-rec-row]:nth-child(1) [aria-label="IPv4"]', '192.0.2.151');
  await page.click('#recs-go');
  const posted = JSON.parse(await page.evaluate(() => window.__posted));
  assert.equal(posted.length, 50);
  assert.equal(posted[0].content, '192.0.2.151');
  assert.equal(posted.some((r) => r.name === 'host60'), false);
  assert.deepEqual(posted.at(-1), {name: 'added', type: 'A', ttl: 300, content: '192.0.2.200'});
  // What the page showed goes with them, as it was before the edits.
  assert.deepEqual(JSON.parse(await page.inputValue('#recs input[name=shown]')), records);
  // After a refused save the editor starts from the rows as submitted, and what the page
  // showed is written apart.
  await page.evaluate((records) => {
    const form = document.createElement('form');
    form.id = 'again';
    form.setAttribute('data-record-editor', '');
    form.innerHTML = '<input type="hidden" name="records"><input type="hidden" name="shown">' +
        '<script type="application/json" data-rec="data">[{"name":"host51","type":"A","ttl":300,"content":"192.0.2.77"}]</script>' +
        '<script type="application/json" data-rec="shown"></script>' +
        '<table><tbody data-rec="rows"></tbody></table><p data-rec="errors" hidden></p>' +
        '<button type="button" data-rec="add">Add</button><button type="submit" id="again-go">Apply</button>';
    form.querySelector('[data-rec="shown"]').textContent = JSON.stringify(records);
    form.addEventListener('submit', (e) => e.preventDefault());
    document.getElementById('content').appendChild(form);
    window.panelRecordEditor.init();
  }, records);
  await page.click('#again-go');
  assert.deepEqual(JSON.parse(await page.inputValue('#again input[name=records]')),
                   [{name: 'host51', type: 'A', ttl: 300, content: '192.0.2.77'}]);
  assert.deepEqual(JSON.parse(await page.inputValue('#again input[name=shown]')), records);
  assert.deepEqual(problems, []);
});

test('an account picker past fifty accounts suggests what the server finds for the text typed', async (t) => {
  const {page, problems, requests} = await openPanel(t, {
    api: {'/app/accounts/suggest': (route) => {
      const q = new URL(route.request().url()).searchParams.get('q');
      return route.fulfill({contentType: 'application/json',
                            body: JSON.stringify({names: q === 'sho' ? ['shop1', 'shop2'] : [], more: false})});
    }},
  });
  await page.evaluate(() => document.getElementById('content').insertAdjacentHTML('beforeend',
      '<label>Account <input id="pick" type="text" name="owner" list="pick-suggest" data-account-suggest="owners"></label>' +
      '<datalist id="pick-suggest"></datalist>'));
  await page.type('#pick', 'sho');
  await page.waitForFunction(() => document.querySelectorAll('#pick-suggest option').length === 2);
  assert.deepEqual(await page.$$eval('#pick-suggest option', (o) => o.map((e) => e.value)), ['shop1', 'shop2']);
  // The question names the picker's kind and what was typed.
  const asked = requests.filter((r) => r.path === '/app/accounts/suggest').map((r) => new URL(r.url).search);
  assert.equal(asked.at(-1), '?kind=owners&q=sho');
  await page.fill('#pick', 'zzz');
  await page.waitForFunction(() => document.querySelectorAll('#pick-suggest option').length === 0);
  assert.deepEqual(problems, []);
});

test('a picker of a page\'s own list asks that page, and a picker whose choice applies sends its form', async (t) => {
  const {page, problems, requests} = await openPanel(t, {
    api: {'/app/databases': (route) => route.fulfill({contentType: 'application/json',
                                                      body: JSON.stringify({names: ['bob_shop'], more: false})})},
  });
  await page.evaluate(() => {
    document.getElementById('content').insertAdjacentHTML('beforeend',
        '<input id="grant" type="text" name="db" list="grant-suggest" data-suggest-src="/app/databases?suggest=databases">' +
        '<datalist id="grant-suggest"></datalist>' +
        '<form id="chosen" method="get" action="/app/cron"><select id="owner" name="owner" data-pick-submit>' +
        '<option value="ann">ann</option><option value="bob">bob</option></select></form>' +
        '<form id="typed" method="get" action="/app/cron"><input id="who" type="text" name="owner" data-pick-submit>' +
        '<input id="other" name="q"></form>');
    window.__sent = [];
    for (const id of ['chosen', 'typed']) {
      document.getElementById(id).addEventListener('submit', (e) => {
        window.__sent.push(id + ':' + new FormData(e.target).get('owner'));
        e.preventDefault();
      });
    }
  });
  await page.type('#grant', 'shop');
  await page.waitForFunction(() => document.querySelectorAll('#grant-suggest option').length === 1);
  const asked = requests.filter((r) => r.path === '/app/databases').map((r) => new URL(r.url).search);
  assert.equal(asked.at(-1), '?suggest=databases&q=shop');
  // A select sends on its choice; a field once it is left, not on each key stroke.
  await page.selectOption('#owner', 'bob');
  await page.type('#who', 'carol');
  assert.deepEqual(await page.evaluate(() => window.__sent), ['chosen:bob']);
  await page.click('#other');
  await page.waitForFunction(() => window.__sent.length === 2);
  assert.deepEqual(await page.evaluate(() => window.__sent), ['chosen:bob', 'typed:carol']);
  assert.deepEqual(problems, []);
});

test('a destructive form asks first, naming what was typed, and a no sends nothing', async (t) => {
  const {page, requests} = await openPanel(t, {api: {'/app/block': {job: '13'}}});
  await page.evaluate(() => document.getElementById('content').insertAdjacentHTML('beforeend',
      '<form id="blockform" method="post" action="/app/block" data-job="Block address" ' +
      'data-confirm="Block {ip}? Every connection from it is dropped." data-confirm-fields>' +
      '<input name="ip" value=" 198.51.100.7 "><button type="submit" id="blockbtn">Block</button></form>'));
  const asked = [];
  let answer = false;
  page.on('dialog', (d) => {
    asked.push(d.message());
    return answer ? d.accept() : d.dismiss();
  });
  await page.click('#blockbtn');
  await page.waitForFunction(() => true);
  assert.deepEqual(asked, ['Block 198.51.100.7? Every connection from it is dropped.']);
  assert.equal(requests.filter((r) => r.path === '/app/block').length, 0, 'declined, nothing is sent');
  answer = true;
  await page.click('#blockbtn');
  await page.waitForFunction(() => window.__es.some((e) => e.url === '/app/jobs/13/stream'));
  assert.equal(requests.filter((r) => r.path === '/app/block').length, 1);
});

test('a new password field generates a strong password, shown once with a copy button', async (t) => {
  const {page, problems} = await openPanel(t);
  await page.evaluate(() => document.getElementById('content').insertAdjacentHTML('beforeend',
      '<form id="pwform" method="post" action="/app/formpost">' +
      '<input type="password" name="password" minlength="8" autocomplete="new-password" aria-label="Password">' +
      '<input type="password" name="confirm" autocomplete="new-password" aria-label="Confirm">' +
      '<input type="password" name="current" autocomplete="current-password" aria-label="Current"></form>'));
  const generate = page.locator('#pwform').getByRole('button', {name: 'Generate'});
  await generate.waitFor();
  assert.equal(await generate.count(), 1, 'one button for the field and its confirmation');
  await generate.click();
  const values = await page.$$eval('#pwform input', (ins) => ins.map((i) => [i.name, i.type, i.value]));
  const pw = values[0][2];
  assert.match(pw, /^[A-Za-z0-9_.+-]{20}$/);
  assert.deepEqual(values, [['password', 'text', pw], ['confirm', 'text', pw], ['current', 'password', '']]);
  assert.equal(await page.textContent('#pwform .rec-val'), pw);
  await page.locator('#pwform').getByRole('button', {name: 'Copy'}).waitFor();
  await generate.click();
  assert.notEqual(await page.inputValue('#pwform input[name=password]'), pw, 'each click makes a new one');
  assert.equal(await page.locator('#pwform .rec').count(), 1);
  assert.deepEqual(problems, []);
});

test('a new password typed twice goes only when both copies agree, the second never posted', async (t) => {
  const {page, problems} = await openPanel(t);
  // The account answers of the migration's detail, as the server renders them.
  await page.evaluate(() => document.getElementById('content').insertAdjacentHTML('beforeend',
      '<form id="passform" method="post" action="/app/formpost">' +
      '<div x-data="newPassword">' +
      '<select name="ov.pass" aria-label="Login password"><option value="" selected>Keep</option>' +
      '<option value="set">Set</option></select>' +
      '<div x-show="chosen" x-cloak>' +
      '<input type="password" name="ov.passval" minlength="8" autocomplete="new-password" ' +
      'aria-label="New password" x-ref="first" :disabled="!chosen" @input="compare">' +
      '<input type="password" minlength="8" autocomplete="new-password" aria-label="Again" ' +
      'x-ref="again" data-differ="The two copies differ." :disabled="!chosen" @input="compare">' +
      '</div></div></form>'));
  const form = page.locator('#passform');
  const first = form.getByLabel('New password');
  const again = form.getByLabel('Again');
  await first.waitFor({state: 'hidden'});
  assert.equal(await first.isDisabled(), true, 'kept: nothing of the fields is posted');
  await form.getByLabel('Login password').selectOption('set');
  await first.waitFor();
  const state = () => page.$eval('#passform', (f) => ({
    valid: f.checkValidity(),
    message: f.querySelector('[data-differ]').validationMessage,
    posted: [...new FormData(f).keys()],
  }));
  await first.fill('Tr1cky-pass');
  await again.fill('Tr1cky-past');
  assert.deepEqual(await state(),
                   {valid: false, message: 'The two copies differ.', posted: ['ov.pass', 'ov.passval']});
  await again.fill('Tr1cky-pass');
  assert.deepEqual(await state(), {valid: true, message: '', posted: ['ov.pass', 'ov.passval']});
  // Changing the first copy afterwards counts as much as the second.
  await first.fill('Tr1cky-pass2');
  assert.equal((await state()).valid, false);
  // A generated password fills both copies, which then agree.
  await form.getByRole('button', {name: 'Generate'}).click();
  assert.equal((await state()).valid, true);
  await form.getByLabel('Login password').selectOption('');
  await first.waitFor({state: 'hidden'});
  assert.deepEqual((await state()).posted, ['ov.pass']);
  assert.deepEqual(problems, []);
});

test('a list search hides the rows that do not hold what is typed', async (t) => {
  const {page, problems} = await openPanel(t);
  await page.evaluate(() => {
    const rows = ['info@shop.test', 'sales@shop.test', 'info@blog.test'].map((a) => `<tr><td>${a}</td></tr>`).join('');
    document.getElementById('content').insertAdjacentHTML('beforeend',
        '<div class="list-search"><input type="search" aria-label="Search mailboxes" data-list-filter="#boxes">' +
        '<p data-list-none hidden role="status">Nothing in the list matches.</p></div>' +
        `<table id="boxes"><tbody>${rows}</tbody></table>`);
  });
  const visible = () => page.$$eval('#boxes tr:not([hidden])', (trs) => trs.map((r) => r.textContent));
  const search = page.getByRole('searchbox', {name: 'Search mailboxes'});
  await search.fill('INFO@');
  assert.deepEqual(await visible(), ['info@shop.test', 'info@blog.test']);
  assert.equal(await page.isHidden('[data-list-none]'), true);
  await search.fill('nobody');
  assert.deepEqual(await visible(), []);
  assert.equal(await page.isVisible('[data-list-none]'), true);
  await search.fill('');
  assert.equal((await visible()).length, 3);
  assert.deepEqual(problems, []);
});

// A form whose action rides on the button pressed: whichever script sends it, the request names
// that button (the fixture answers every post with a job).
test('a script-sent form posts the name and value of the button that sent it', async (t) => {
  const {page, requests} = await openPanel(t, {api: {'/app/pick': {job: '21'}}});
  const buttons = (id) => '<input name="ref" value="r1">' +
      `<button type="submit" name="action" value="first" id="${id}-1">First</button>` +
      `<button type="submit" name="action" value="second" id="${id}-2" data-confirm="Sure?">Second</button>`;
  await page.evaluate((html) => {
    document.getElementById('content').insertAdjacentHTML('beforeend', html);
    const cloud = document.getElementById('cloud');
    cloud.addEventListener('submit', (e) => window.panelCloudDownload(e, cloud));
  }, '<form id="plain" method="post" action="/app/pick" data-job="Pick">' + buttons('plain') + '</form>' +
     '<form id="comp" method="post" action="/app/pick" data-job="Pick" x-data="stackForms" @submit="submit">' +
     buttons('comp') + '</form>' +
     '<form id="cloud" method="post" action="/app/pick" data-title="Fetch">' + buttons('cloud') + '</form>');
  page.on('dialog', (d) => d.accept());
  const cases = [
    {name: 'job form, first button', press: () => page.click('#plain-1'), action: 'first'},
    {name: 'job form, button that asks first', press: () => page.click('#plain-2'), action: 'second'},
    {name: 'job form sent with Enter', press: () => page.press('#plain input[name=ref]', 'Enter'),
     action: 'first'},
    {name: 'component form', press: () => page.click('#comp-2'), action: 'second'},
    {name: 'download form', press: () => page.click('#cloud-2'), action: 'second'},
  ];
  for (const c of cases) {
    const before = requests.filter((r) => r.path === '/app/pick').length;
    await c.press();
    await page.waitForFunction((n) => window.__es.filter((e) => e.url === '/app/jobs/21/stream').length > n,
                               before);
    const sent = new URLSearchParams(requests.filter((r) => r.path === '/app/pick').pop().body);
    assert.deepEqual(sent.getAll('action'), [c.action], c.name);
    assert.equal(sent.get('ref'), 'r1', c.name);
    await page.evaluate(() => window.__es.forEach((e) => e.close()));
  }
});

// Without the dialog, as with it, a job goes where its answer leads once it has succeeded (a new
// site's editor), and otherwise back to the page's tab, where its outcome shows.
test('a job form without the dialog toasts and follows its job to where it leads', async (t) => {
  const cases = [
    {name: 'failed', answer: {job: '8'}, end: 'failed', lands: '**/app/dashboard?tab=logs'},
    {name: 'succeeded without a page of its own', answer: {job: '8'}, end: 'success',
     lands: '**/app/dashboard?tab=logs'},
    {name: 'failed with a page of its own', answer: {job: '8', url: '/app/sites/new.example.test?job=8'},
     end: 'failed', lands: '**/app/dashboard?tab=logs'},
    {name: 'succeeded with a page of its own', answer: {job: '8', url: '/app/sites/new.example.test?job=8'},
     end: 'success', lands: '**/app/sites/new.example.test?job=8'},
  ];
  for (const c of cases) {
    const {page} = await openPanel(t, {api: {
      '/app/run': c.answer,
      '/app/sites/new.example.test': (route) => route.fulfill({contentType: 'text/html', body: SITES_PAGE}),
    }});
    await page.click('#jobbtn');
    await page.waitForSelector('.toast');
    assert.equal(await page.textContent('.toast'), 'Rebuild — started', c.name);
    await page.evaluate((end) => window.__es.find((e) => e.url === '/app/jobs/8/stream').emit('done', end), c.end);
    await page.waitForURL(c.lands, {timeout: 5000});
  }
});

test('a job form whose request fails toasts and frees the button', async (t) => {
  const {page} = await openPanel(t, {
    api: {'/app/run': (route) => route.fulfill({status: 500, body: 'boom'})},
  });
  await page.click('#jobbtn');
  await page.waitForSelector('.toast.err');
  assert.equal(await page.textContent('.toast.err'), 'Could not start');
  assert.equal(await page.$eval('#jobbtn', (b) => b.disabled), false);
  assert.equal(await page.textContent('#jobbtn'), 'Rebuild');
});

test('the sidebar state is stored on wide screens only', async (t) => {
  const cases = [
    {name: 'wide', width: 1200, stored: '1'},
    {name: 'exactly 860 px', width: 860, stored: null},
  ];
  for (const c of cases) {
    const {page} = await openPanel(t, {viewport: {width: c.width, height: 700}});
    const before = await page.evaluate(() => document.documentElement.classList.contains('nav-collapsed'));
    await page.click('.nav-toggle');
    const r = await page.evaluate(() => ({
      collapsed: document.documentElement.classList.contains('nav-collapsed'),
      stored: localStorage.getItem('nav:collapsed'),
    }));
    assert.equal(r.collapsed, !before, c.name);
    assert.equal(r.stored, c.stored, c.name);
  }
});

test('the drawer closes when the page outside it is clicked', async (t) => {
  const {page} = await openPanel(t, {viewport: {width: 600, height: 700}});
  await page.evaluate(() => document.documentElement.classList.add('nav-collapsed'));
  await page.click('.nav-toggle');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('nav-collapsed')), false);
  await page.mouse.click(590, 650);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('nav-collapsed')), true);
});

test('a page script\'s dialog keeps the focus inside and gives it back when it closes', async (t) => {
  const {page, problems} = await openPanel(t);
  await page.evaluate(() => {
    document.getElementById('content').insertAdjacentHTML('beforeend',
        '<button id="opener">Open</button>' +
        '<div id="dlg" role="dialog" hidden><button data-x-close>Close</button>' +
        '<form id="f"><input id="first" name="a"><button id="go" data-title="Apply it">Go</button></form></div>');
    window.__dlg = window.panelDialog(document.getElementById('dlg'), '[data-x-close]');
    document.getElementById('opener').focus();
    window.__dlg.open(document.getElementById('opener'));
  });
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
  assert.equal(await focused(), 'first');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'go');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Close');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'go');
  await page.evaluate(() => document.getElementById('f').addEventListener('submit', (e) => e.preventDefault()));
  await page.click('#go');
  assert.equal(await page.getAttribute('#f', 'data-job'), 'Apply it');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('dlg').hidden), true);
  assert.equal(await focused(), 'opener');
  await page.evaluate(() => window.__dlg.open(document.getElementById('opener')));
  await page.click('[data-x-close]');
  assert.equal(await page.evaluate(() => document.getElementById('dlg').hidden), true);
  assert.deepEqual(problems, []);
});

test('sidebar groups remember their state; accordion blocks close siblings', async (t) => {
  const {page} = await openPanel(t);
  await page.click('#t-accounts');
  assert.equal(await page.getAttribute('#g-accounts', 'class'), 'nav-group open');
  await page.click('#t-system');
  const r = await page.evaluate(() => ({
    accounts: document.getElementById('g-accounts').classList.contains('open'),
    system: document.getElementById('g-system').classList.contains('open'),
    storedAccounts: localStorage.getItem('nav:g:accounts'),
    storedSystem: localStorage.getItem('nav:g:system'),
  }));
  assert.deepEqual(r, {accounts: false, system: true, storedAccounts: '0', storedSystem: '1'});
  // A stored state wins over the server's default after a reload.
  await page.reload();
  await page.waitForFunction(() => window.Alpine && document.getElementById('g-system').classList.contains('open'));
  assert.equal(await page.evaluate(() => document.getElementById('g-accounts').classList.contains('open')), false);
});

test('boosted navigation swaps the content, ends page watchers and marks the entry', async (t) => {
  const {page} = await openPanel(t);
  await page.waitForFunction(() => window.__es.some(
      (e) => e.readyState === 1 && /vitals/.test(e.url) && /notify/.test(e.url)));
  await page.evaluate(() => {
    window.ticks = 0;
    window.ready = 0;
    panelInterval(() => window.ticks++, 10);
    panelWatch('svc', () => {});
    document.addEventListener('panel:libs-ready', () => window.ready++);
  });
  await page.waitForFunction(() => window.__es.some((e) => e.readyState === 1 && /svc/.test(e.url)));
  await page.click('a[href="/app/sites"] >> nth=0', {force: true}).catch(async () => {
    await page.evaluate(() => document.querySelector('a[href="/app/sites"]').click());
  });
  await page.waitForFunction(() => document.querySelector('#content h1').textContent === 'Sites');
  await page.waitForFunction(() => window.ready === 1 && window.uPlot);
  const r = await page.evaluate(async () => {
    const ticks = window.ticks;
    await new Promise((res) => setTimeout(res, 80));
    return {
      title: document.title,
      stopped: window.ticks === ticks,
      active: [...document.querySelectorAll('#sidebar a.active')].map((a) => a.getAttribute('href')),
      wwwOpen: document.getElementById('g-www').classList.contains('open'),
      label: document.querySelector('#content td').getAttribute('data-label'),
      streams: window.__es.map((e) => [e.url, e.readyState]),
    };
  });
  assert.equal(r.title, 'Sites · Brelvane');
  assert.equal(r.stopped, true);
  assert.deepEqual(r.active, ['/app/sites']);
  assert.equal(r.wwwOpen, true);
  assert.equal(r.label, 'Domain');
  assert.deepEqual(r.streams.at(-1), ['/app/events?t=vitals,notify', 1]);
});

test('notifications announce only recently finished jobs', async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const {page} = await openPanel(t, {
    // The panel was last open here a minute ago.
    init: `localStorage.setItem('notifLast', '${now - 60}')`,
    api: {
      '/app/jobs/feed': {now, jobs: [
        {id: '1', title: 'Old backup', result: 'success', status: 'Done', running: false, fin: now - 200},
        {id: '2', title: 'Renew certs', result: 'error', status: 'Failed', running: false, fin: now - 10},
        {id: '3', title: 'Running', result: '', status: 'Running…', running: true, fin: 0},
      ]},
    },
  });
  await page.waitForSelector('.toast');
  const r = await page.evaluate(() => ({
    toasts: [...document.querySelectorAll('.toast')].map((el) => [el.textContent, el.className]),
    seen: Object.keys(JSON.parse(localStorage.getItem('notifSeen'))).sort(),
    badge: document.querySelector('.notif-badge').textContent,
  }));
  assert.deepEqual(r.toasts, [['Renew certs — Failed', 'toast err show']]);
  assert.deepEqual(r.seen, ['1', '2']);
  assert.equal(r.badge, '3');
});

test('a first visit announces none of the jobs that finished before it', async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const {page} = await openPanel(t, {
    api: {
      '/app/jobs/feed': {now, jobs: [
        {id: '7', title: 'Create account', result: 'success', status: 'Done', running: false, fin: now - 20},
      ]},
    },
  });
  await page.waitForFunction(() => localStorage.getItem('notifSeen') !== null);
  await page.waitForTimeout(100);
  const r = await page.evaluate(() => ({
    toasts: document.querySelectorAll('.toast').length,
    seen: Object.keys(JSON.parse(localStorage.getItem('notifSeen'))),
    last: Number(localStorage.getItem('notifLast')),
    badge: document.querySelector('.notif-badge').textContent,
  }));
  assert.equal(r.toasts, 0);
  assert.deepEqual(r.seen, ['7']);
  assert.equal(r.last, now);
  // It is listed in the bell all the same.
  assert.equal(r.badge, '1');
});

test('tables get cell labels and override rows follow their box', async (t) => {
  const {page} = await openPanel(t);
  const labels = await page.$$eval('#tbl tbody td', (tds) => tds.map((td) => td.getAttribute('data-label')));
  assert.deepEqual(labels, ['Account', 'Plan', null]);
  // Rows a script fills for a table whose column it hid (the owner, for one account) are
  // labelled by the columns shown.
  const filled = await page.evaluate(() => new Promise((done) => {
    document.getElementById('content').insertAdjacentHTML('beforeend',
        '<table class="tbl" id="hid"><thead><tr><th>Database</th><th hidden>Owner</th><th>Size</th></tr></thead>' +
        '<tbody></tbody></table>');
    document.querySelector('#hid tbody').innerHTML = '<tr><td>olive_shop</td><td>16.0 KiB</td></tr>';
    requestAnimationFrame(() => requestAnimationFrame(() =>
      done(Array.from(document.querySelectorAll('#hid tbody td'), (td) => td.getAttribute('data-label')))));
  }));
  assert.deepEqual(filled, ['Database', 'Size']);
  assert.equal(await page.getAttribute('#ovrow', 'class'), 'ov-row follows-plan');
  await page.fill('#ovval', '5');
  assert.equal(await page.getAttribute('#ovrow', 'class'), 'ov-row');
  assert.equal(await page.isChecked('input[name="ov_sites"]'), true);
});

test('small shared helpers', async (t) => {
  const {page} = await openPanel(t);
  const r = await page.evaluate(async () => {
    const bytes = [0, 1023, 1024, 1536, 102400, 1048575, 1048576, 2 ** 30 - 1, 2 ** 30, 2 ** 40,
                   2 ** 50, 2 ** 60].map(panelHBytes);
    panelToggleTheme();
    const theme = [document.documentElement.dataset.theme, localStorage.getItem('panel-theme')];
    await panelNeed('nothing-like-this');
    return {
      bytes,
      theme,
      t: [T('demo.js.hello', {name: 'Ann'}), T('missing.key')],
      csrf: panelCSRF(),
    };
  });
  // The server's units (base::humanBytes), the unit chosen before rounding.
  assert.deepEqual(r.bytes, ['0 B', '1023 B', '1.0 KiB', '1.5 KiB', '100.0 KiB', '1024.0 KiB',
                             '1.0 MiB', '1024.0 MiB', '1.0 GiB', '1.0 TiB', '1.0 PiB', '1.0 EiB']);
  assert.deepEqual(r.theme, ['dark', 'dark']);
  assert.deepEqual(r.t, ['Hello Ann, Ann!', 'missing.key']);
  assert.equal(r.csrf, 'tok-123');
});

// The service control page drawn with its rows read at 1000 (nginx running), then pictures of
// the "svc" topic in the order a stream can bring them: the newest picture of a pass that began
// before the page read its rows (during the restart that drew the page) first, then newer and
// older ones. Only a picture begun no earlier than the rows shown is painted.
test('service control paints only pictures of the units newer than its rows', async (t) => {
  const {page, problems} = await openPanel(t);
  await page.evaluate(() => {
    const c = document.getElementById('content');
    c.setAttribute('data-svc-read', '1000');
    c.setAttribute('data-status-ok', 'Läuft');
    c.setAttribute('data-status-err', 'Gestoppt');
    c.insertAdjacentHTML('beforeend', '<table class="svc-table"><tbody><tr class="svc-row" data-unit="nginx">' +
        '<td><span data-role="lamp" class="ok"></span></td><td data-role="status" class="ok">Läuft</td>' +
        '<td><button data-role="start" disabled>Start</button><button data-role="stop">Stop</button></td>' +
        '</tr></tbody></table>');
  });
  await page.addScriptTag({url: '/static/svccontrol.js'});
  await page.waitForFunction(() => (window.__svc = window.__es.find((e) => e.readyState === 1 && /svc/.test(e.url))));
  const picture = (began, active) => JSON.stringify({began, groups: [{svcs: [
    {unit: 'nginx', status: active ? 'Running' : 'Stopped', statusClass: active ? 'ok' : 'err', active}]}]});
  const cases = [
    {name: 'a pass begun before the rows were read', began: 999, active: false, shown: 'Läuft'},
    {name: 'a pass begun as they were read', began: 1000, active: true, shown: 'Läuft'},
    {name: 'a later pass', began: 1500, active: false, shown: 'Gestoppt'},
    {name: 'a pass begun before the one painted, ending after it', began: 1400, active: true, shown: 'Gestoppt'},
    {name: 'a picture without its start', began: null, active: true, shown: 'Gestoppt'},
    {name: 'the next pass', began: 4500, active: true, shown: 'Läuft'},
  ];
  for (const c of cases) {
    const row = await page.evaluate((data) => {
      window.__svc.emit('svc', data);
      const tr = document.querySelector('tr.svc-row');
      return {status: tr.querySelector('[data-role="status"]').textContent,
              lamp: tr.querySelector('[data-role="lamp"]').className,
              start: tr.querySelector('[data-role="start"]').disabled,
              stop: tr.querySelector('[data-role="stop"]').disabled};
    }, picture(c.began, c.active));
    const running = c.shown === 'Läuft';
    assert.deepEqual(row, {status: c.shown, lamp: running ? 'ok' : 'err', start: running, stop: !running}, c.name);
  }
  assert.deepEqual(problems, []);
});

test('toasts raised by the server through HX-Trigger appear', async (t) => {
  const {page} = await openPanel(t, {
    api: {'/app/hx': (route) => route.fulfill({status: 200, contentType: 'text/html', body: '',
                                                headers: {'HX-Trigger': '{"panel:toast":{"kind":"ok","message":"Saved"}}'}})},
  });
  await page.evaluate(() => htmx.ajax('POST', '/app/hx', {target: '#page-notice', swap: 'none'}));
  await page.waitForSelector('.toast.ok');
  assert.equal(await page.textContent('.toast.ok'), 'Saved');
});
