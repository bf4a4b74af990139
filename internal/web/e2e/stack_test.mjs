// The web stack page in headless Chromium: with nginx serving a PHP site, an administrator
// switches to nginx in front of Apache and back to nginx alone, watching each switch's live
// log in the page's job dialog; the site answers through each arrangement.
//
// The caller (cmd/panel's browser test) runs the panel, this script and the web servers in one
// throw-away network namespace and passes PANEL_URL and PANEL_USER, PANEL_PASSWORD (an
// administrator). Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD'],
               'PANEL_URL must name a running panel and PANEL_USER, PANEL_PASSWORD an administrator');

const ACCOUNT = 'stacker';
const DOMAIN = 'stack.example.test';
const LIVE = `${DOMAIN} is live`;
// Apache's port behind a front server, as configured by default.
const BACKEND_PORT = 8080;

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

test('an administrator switches the web server arrangement and the site stays served',
     {timeout: 900000}, async (t) => {
  const page = await (await e2e.newContext(t, browser)).newPage();
  const problems = await e2e.watch(page);
  // A switch asks first.
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.message()); d.accept(); });
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  await e2e.installVariant(page, 'nginx');
  await e2e.createAccount(page, ACCOUNT, 'St4cker e2e pass');
  await e2e.createPHPSite(page, DOMAIN, ACCOUNT);
  let served = await e2e.siteServes(DOMAIN, LIVE);
  assert.ok(served.body.includes(LIVE), served.body);
  assert.match(served.server, /nginx/);

  for (const variant of ['nginx-apache', 'nginx']) {
    const switched = await e2e.installVariant(page, variant);
    assert.equal(asked.length > 0, true, `switching to ${variant} did not ask first`);
    asked.length = 0;
    // The dialog showed the log while the job ran, and the log tells of the switch.
    assert.ok(switched.live, `no live log while switching to ${variant}: ${switched.log}`);
    assert.match(switched.log, /switching: removing current variant/);
    // The page marks the new arrangement active: the one card without a switch form.
    await page.goto(e2e.base + '/app/stack', {waitUntil: 'load'});
    assert.equal(await page.locator('.stack-variant.active').count(), 1);
    assert.equal(await page.locator(`input[name=variant][value="${variant}"]`).count(), 0);
    served = await e2e.siteServes(DOMAIN, LIVE);
    assert.equal(served.status, 200, `through ${variant}: ${served.body}`);
    assert.ok(served.body.includes(LIVE), `through ${variant}: ${served.body}`);
    // Behind nginx, Apache answers for the site on its backend port; alone, nginx has no
    // backend.
    const backend = await e2e.fetchSite(DOMAIN, BACKEND_PORT).catch((e) => ({status: 0, body: String(e)}));
    if (variant === 'nginx-apache') {
      assert.ok(backend.body.includes(LIVE), `Apache on ${BACKEND_PORT}: ${backend.status} ${backend.body}`);
      assert.match(backend.server, /Apache/);
    } else {
      assert.equal(backend.status, 0, `still a backend on ${BACKEND_PORT}: ${backend.body}`);
    }
  }
  assert.deepEqual(problems, []);
});
