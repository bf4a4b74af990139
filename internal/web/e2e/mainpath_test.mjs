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
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD'],
               'PANEL_URL must name a running panel and PANEL_USER, PANEL_PASSWORD an administrator');

const ACCOUNT = 'shopper';
const DOMAIN = 'shop.example.test';

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

test('an administrator installs nginx, creates an account and a PHP site, and it is served',
     {timeout: 600000}, async (t) => {
  const page = await (await e2e.newContext(t, browser)).newPage();
  const problems = await e2e.watch(page);
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  assert.equal(new URL(page.url()).pathname, '/app/dashboard');

  await e2e.installVariant(page, 'nginx');
  await page.waitForLoadState('load');
  await e2e.createAccount(page, ACCOUNT, 'Sh0pper e2e pass');
  await e2e.createPHPSite(page, DOMAIN, ACCOUNT);
  // Once its job has succeeded, the new site's editor takes the place of the blank form.
  await page.waitForURL((u) => u.pathname !== '/app/sites/new', {timeout: 30000});
  assert.match(new URL(page.url()).pathname, /^\/app\/sites\/[^/]+$/);
  assert.ok(await page.locator('#content', {hasText: DOMAIN}).count() > 0);

  // The web server answers for the new site with the site's own first page (PHP's index.php
  // when the owner uploads one), not with the default host's.
  const served = await e2e.siteServes(DOMAIN, `${DOMAIN} is live`);
  assert.equal(served.status, 200, served.body);
  assert.ok(served.body.includes(`${DOMAIN} is live`), served.body);
  const fallback = await e2e.fetchSite('unknown.example.test');
  assert.ok(!fallback.body.includes(`${DOMAIN} is live`), fallback.body);

  // The sites list shows it for its owner.
  await page.goto(e2e.base + '/app/sites', {waitUntil: 'load'});
  assert.ok(await page.locator('#sites-table', {hasText: DOMAIN}).count() > 0);
  assert.deepEqual(problems, []);
});
