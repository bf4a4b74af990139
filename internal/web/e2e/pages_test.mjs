// Headless-Chromium checks of pages served by a running panel: the sign-in page and, with a
// signed-in session, the UI kit page load without console errors; an administrator signs in
// through the form, is shown the frame and signs out again. Every request the pages make must be
// answered without a 4xx or 5xx status.
//
// The panel is started by the caller (cmd/panel's browser test), which passes its address in
// PANEL_URL and, for the checks that need them, an administrator's session cookie
// ("panel_session=...") in PANEL_COOKIE or an administrator's user name and password in
// PANEL_USER and PANEL_PASSWORD. Checks whose inputs are not given are skipped.
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, describe, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const chromiumPath = process.env.PANEL_CHROMIUM || '/usr/bin/chromium';
const base = process.env.PANEL_URL;
const cookie = process.env.PANEL_COOKIE || '';
const user = process.env.PANEL_USER || '';
const password = process.env.PANEL_PASSWORD || '';
if (!base || !(cookie.includes('=') || (user && password))) {
  console.error('PANEL_URL must name a running panel, and PANEL_COOKIE a session or ' +
                'PANEL_USER and PANEL_PASSWORD an administrator');
  process.exit(2);
}
const noSession = !cookie.includes('=') && 'no session cookie given (PANEL_COOKIE)';
const noAccount = !(user && password) && 'no account given (PANEL_USER, PANEL_PASSWORD)';
let chromium;
try {
  ({chromium} = await import('playwright-core'));
} catch {
  console.log('skipped: playwright-core missing (run scripts/setup)');
  process.exit(77);
}
if (!fs.existsSync(chromiumPath)) {
  console.log('skipped: chromium missing (run scripts/setup)');
  process.exit(77);
}

// Requests a page makes that are not the page's own: the browser asks for /favicon.ico by
// itself (no page refers to one), and the job feed and event stream belong to the jobs and
// events subsystem, whose routes answer 501 until it is built. Remove an entry when its route
// exists.
const NOT_PAGE_ASSETS = new Set(['/favicon.ico']);
const PENDING_ROUTES = new Set(['/app/jobs/feed', '/app/events']);
const excused = (url) => {
  const path = url ? new URL(url).pathname : '';
  return NOT_PAGE_ASSETS.has(path) || PENDING_ROUTES.has(path);
};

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

// Opens path in a fresh context (with the session when signedIn) and returns what went wrong:
// console errors, script errors, failed requests and error statuses.
async function visit(t, path, {signedIn = false} = {}) {
  // The panel's certificate is self-signed.
  const context = await browser.newContext({ignoreHTTPSErrors: true});
  t.after(() => context.close());
  if (signedIn) {
    const [name, ...value] = cookie.split('=');
    await context.addCookies([{name, value: value.join('='), url: base}]);
  }
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !excused(m.location().url)) {
      problems.push(`console: ${m.text()} (${m.location().url})`);
    }
  });
  page.on('requestfailed', (r) => {
    // A stream the page closes when it goes away is no failure.
    if (r.failure()?.errorText !== 'net::ERR_ABORTED') problems.push('failed: ' + r.url());
  });
  const loaded = [];
  page.on('response', (r) => {
    loaded.push(new URL(r.url()).pathname);
    const allowed = NOT_PAGE_ASSETS.has(new URL(r.url()).pathname) ||
                    (PENDING_ROUTES.has(new URL(r.url()).pathname) && r.status() === 501);
    if (r.status() >= 400 && !allowed) problems.push(`status ${r.status()}: ${r.url()}`);
  });
  const reply = await page.goto(base + path, {waitUntil: 'load'});
  assert.equal(reply.status(), 200, path);
  return {page, problems, loaded};
}

test('the sign-in page loads with all its assets', async (t) => {
  const {page, problems, loaded} = await visit(t, '/login');
  await page.waitForSelector('form#login-form input[name=username]');
  await page.evaluate(() => document.fonts.ready);
  assert.deepEqual(problems, []);
  assert.ok(loaded.some((p) => p === '/static/app.css'), loaded.join(' '));
});

describe('with a signed-in administrator\'s session', {skip: noSession}, () => {
  test('the UI kit page loads in the frame', async (t) => {
    const {page, problems, loaded} = await visit(t, '/app/ui-kit', {signedIn: true});
    assert.equal(new URL(page.url()).pathname, '/app/ui-kit');
    // The status bar asks for its figures once the page script runs.
    await page.waitForFunction(() => document.getElementById('sb-clock')?.textContent !== '');
    await page.waitForFunction(() => window.Alpine && window.htmx);
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(problems, []);
    for (const asset of ['/static/app.js', '/static/htmx.min.js', '/static/alpine.min.js',
                         '/app/sys/stats']) {
      assert.ok(loaded.includes(asset), `${asset} not requested: ${loaded.join(' ')}`);
    }
  });
});

describe('through the sign-in form', {skip: noAccount}, () => {
  test('an administrator signs in, sees the frame and signs out', async (t) => {
    const {page, problems} = await visit(t, '/login');
    await page.fill('#login-form input[name=username]', user);
    await page.fill('#login-form input[name=password]', password);
    await Promise.all([page.waitForURL((u) => u.pathname !== '/login', {waitUntil: 'load'}),
                       page.click('#login-form button[type=submit]')]);
    assert.equal(new URL(page.url()).pathname, '/app/dashboard');
    // The frame is in the served markup, so it is there once the page has loaded.
    const markup = (await page.content()).slice(0, 400);
    assert.ok(await page.locator('#sidebar a.nav-link').count() > 0, 'no sidebar: ' + markup);
    assert.equal(await page.locator('header.topbar button.signout').count(), 1, 'no top bar: ' + markup);
    assert.equal((await page.textContent('header.topbar .topbar-name')).trim(), user);
    // The page script has run and the status bar has its figures.
    await page.waitForFunction(() => document.getElementById('sb-clock')?.textContent !== '');

    await Promise.all([page.waitForURL((u) => u.pathname === '/login', {waitUntil: 'load'}),
                       page.click('header.topbar button.signout')]);
    await page.waitForSelector('form#login-form input[name=username]');
    // The session is gone, not only the page: the frame sends back to the sign-in page.
    await page.goto(base + '/app/dashboard', {waitUntil: 'load'});
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.deepEqual(problems, []);
  });
});
