// The first hour of a new administrator, in headless Chromium: sign in, install nginx from the
// web stack page, create a hosting account on the Users page, create a PHP site for it, and
// fetch the site from the web server. Each job is followed in the page's live job dialog until
// it ends; every page must load without console errors, script errors or error statuses.
//
// The caller (cmd/panel's browser test) runs the panel, this script and the web server in one
// throw-away network namespace and passes PANEL_URL, PANEL_USER and PANEL_PASSWORD (an
// administrator) and PANEL_SITE_PORT (where the web server listens, 80 by default).
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';

const chromiumPath = process.env.PANEL_CHROMIUM || '/usr/bin/chromium';
const base = process.env.PANEL_URL;
const user = process.env.PANEL_USER || '';
const password = process.env.PANEL_PASSWORD || '';
const sitePort = Number(process.env.PANEL_SITE_PORT || 80);
if (!base || !user || !password) {
  console.error('PANEL_URL must name a running panel and PANEL_USER, PANEL_PASSWORD an administrator');
  process.exit(2);
}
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

const ACCOUNT = 'shopper';
const DOMAIN = 'shop.example.test';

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

// GET http://127.0.0.1:<sitePort>/ for host; the status and body.
function fetchSite(host) {
  return new Promise((resolve, reject) => {
    const req = http.get({host: '127.0.0.1', port: sitePort, path: '/', headers: {Host: host}},
                         (res) => {
                           let body = '';
                           res.setEncoding('utf8');
                           res.on('data', (d) => { body += d; });
                           res.on('end', () => resolve({status: res.statusCode, body}));
                         });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('timed out')));
  });
}

// Waits until the job a form started has ended, as the page shows it: in the live job dialog,
// or in the job card of the page the form led to. Its status text and log.
async function jobOutcome(page) {
  const ended = (s) => s === 'done' || s === 'failed';
  const handle = await page.waitForFunction(() => {
    const modal = document.getElementById('jobmodal');
    const inModal = modal && !modal.hidden;
    const status = document.getElementById(inModal ? 'jm-status' : 'jobstatus');
    const text = status ? status.textContent.trim() : '';
    if (text !== 'done' && text !== 'failed') return null;
    return {status: text, log: document.getElementById(inModal ? 'jm-log' : 'joblog').textContent};
  }, null, {timeout: 240000, polling: 200});
  const outcome = await handle.jsonValue();
  assert.ok(ended(outcome.status));
  return outcome;
}

test('an administrator installs nginx, creates an account and a PHP site, and it is served',
     {timeout: 600000}, async (t) => {
  const context = await browser.newContext({ignoreHTTPSErrors: true});
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  // The browser asks for /favicon.ico by itself; no page refers to one.
  const favicon = (url) => url && new URL(url).pathname === '/favicon.ico';
  page.on('console', (m) => {
    if (m.type() === 'error' && !favicon(m.location().url)) {
      problems.push(`console: ${m.text()} (${m.location().url})`);
    }
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !favicon(r.url())) problems.push(`status ${r.status()}: ${r.url()}`);
  });

  await page.goto(base + '/login', {waitUntil: 'load'});
  await page.fill('#login-form input[name=username]', user);
  await page.fill('#login-form input[name=password]', password);
  await Promise.all([page.waitForURL((u) => u.pathname === '/app/dashboard'),
                     page.click('#login-form button[type=submit]')]);

  await page.goto(base + '/app/stack', {waitUntil: 'load'});
  const install = page.locator('form:has(input[name=action][value=install]):has(input[name=variant][value=nginx])');
  assert.equal(await install.count(), 1, 'no nginx install form');
  await install.locator('button[type=submit]').click();
  const installed = await jobOutcome(page);
  assert.equal(installed.status, 'done', installed.log);
  await page.waitForLoadState('load');

  await page.goto(base + '/app/users', {waitUntil: 'load'});
  const create = page.locator('#users-create form');
  await create.locator('input[name=username]').fill(ACCOUNT);
  await create.locator('input[name=password]').fill('Sh0pper e2e pass');
  await create.locator('button[type=submit]').click();
  const account = await jobOutcome(page);
  assert.equal(account.status, 'done', account.log);

  await page.goto(base + '/app/sites/new', {waitUntil: 'load'});
  const form = page.locator('form:has(input[name=action][value=create])');
  await form.locator('input[name=domain]').fill(DOMAIN);
  await form.locator('select[name=owner]').selectOption(ACCOUNT);
  await form.locator('select[name=type]').selectOption('php-fpm');
  await form.locator('button[type=submit]').click();
  const site = await jobOutcome(page);
  assert.equal(site.status, 'done', site.log);

  // The web server answers for the new site with the site's own first page (PHP's index.php
  // when the owner uploads one), not with the default host's. A reload takes effect when
  // nginx's new workers have started, a moment after the job.
  let served;
  for (let i = 0; i < 50; i++) {
    served = await fetchSite(DOMAIN);
    if (served.body.includes(`${DOMAIN} is live`)) break;
    await new Promise((done) => setTimeout(done, 200));
  }
  assert.equal(served.status, 200, served.body);
  assert.ok(served.body.includes(`${DOMAIN} is live`), served.body);
  const fallback = await fetchSite('unknown.example.test');
  assert.ok(!fallback.body.includes(`${DOMAIN} is live`), fallback.body);

  // The sites list shows it for its owner.
  await page.goto(base + '/app/sites', {waitUntil: 'load'});
  assert.ok(await page.locator('#sites-table', {hasText: DOMAIN}).count() > 0);
  assert.deepEqual(problems, []);
});
