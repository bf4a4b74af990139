// The first-run wizard in headless Chromium under the panel's security policy: the screens and
// their counter (each with its h1), the fields that follow others (the master domain follows the
// host name typed, the nameservers the domain), the master domain and Let's Encrypt contact
// rules (Continue and Finish refuse a bad value, with the message beside the field), and Finish
// over a scripted job stream: step entries, a failed and a skipped step each with its reason and
// only the failed one red, the mailbox password box, the firewall confirmation posted when the
// stream asks for it, and the end, whose "Open panel" opens the address in use with the new name
// beside it. The page is the panel's own; in those tests the submission and the stream are
// answered here, so that nothing is installed. The last test walks the fresh host's set-up to its
// end for real (everything off, no host name and no address, so that the host is not touched),
// presses "Open panel" and finds /app/setup saying that set-up has run.
//
// The caller (cmd/panel's browser test) runs the panel on a fresh host of its own (no web server,
// so that the panel is not taken for one in use) and passes PANEL_URL and an administrator's
// PANEL_USER and PANEL_PASSWORD. Exit status 77 (skipped) when Chromium or playwright-core is
// missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD'],
               'PANEL_URL must name a fresh panel and PANEL_USER, PANEL_PASSWORD an administrator');

// Replaces EventSource with a recorder the test drives: window.__es lists the streams opened.
function fakeEventSource() {
  window.__es = [];
  class FakeEventSource extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      this.onmessage = null;
      window.__es.push(this);
    }
    close() { this.closed = true; }
    emit(type, data) {
      const e = new MessageEvent(type, {data});
      if (type === 'message' && this.onmessage) this.onmessage(e);
      else this.dispatchEvent(e);
    }
  }
  window.EventSource = FakeEventSource;
}

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

// A page of a new context signed in as the administrator.
async function signedIn(t) {
  const page = await (await e2e.newContext(t, browser)).newPage();
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  return page;
}

async function openWizard(t) {
  const page = await signedIn(t);
  await page.addInitScript(fakeEventSource);
  const problems = await e2e.watch(page);
  const posts = [];
  await page.route('**/app/setup', (route, request) => {
    if (request.method() !== 'POST') return route.continue();
    posts.push({headers: request.headers(), body: request.postData() || ''});
    return route.fulfill({contentType: 'application/json', body: '{"job":"j42"}'});
  });
  await page.route('**/app/firewall', (route, request) => {
    posts.push({firewall: true, headers: request.headers(), body: request.postData() || ''});
    return route.fulfill({contentType: 'application/json', body: '{"job":"j43"}'});
  });
  const reply = await page.goto(e2e.base + '/app/setup', {waitUntil: 'load'});
  assert.equal(reply.status(), 200);
  await page.waitForFunction(() => document.getElementById('wiz').dataset.wired === '1');
  return {page, problems, posts};
}

const counter = (page) => page.textContent('#wiz-counter');
const shownScreen = (page) => page.$eval('.wiz-screen:not([hidden])', (s) => s.dataset.screen);
// Continues until screen n shows.
async function goTo(page, n) {
  while (Number(await shownScreen(page)) < n) await page.click('#wiz-next');
}

test('the wizard moves through its screens and keeps its rules', {timeout: 120000}, async (t) => {
  const {page, problems} = await openWizard(t);
  assert.match(await page.textContent('.wiz-eyebrow'), /Brelvane · first run/);
  assert.equal((await counter(page)).trim(), 'Step 1 of 11');
  assert.equal(await page.isDisabled('#wiz-back'), true);

  // While the contact e-mail is empty it follows the administrator's.
  assert.equal(await page.inputValue('input[name=acme_email]'), '');
  await page.fill('#wiz-admin-email', 'ops@example.test');
  assert.equal(await page.inputValue('input[name=acme_email]'), 'ops@example.test');

  // Each screen has its h1 (only one screen shows at a time).
  assert.deepEqual(await page.$$eval('.wiz-screen', (ss) => ss.map((x) => !!x.querySelector('h1'))),
                   new Array(11).fill(true));

  // The master domain follows the host name typed: its parent domain, nothing for one label.
  await page.click('#wiz-next');
  for (const [host, domain] of [['sb-browser', ''], ['panel.example.test', 'example.test'],
                                ['a.b.example.test', 'b.example.test'], ['example.test', 'example.test'],
                                ['panel.example.test', 'example.test']]) {
    await page.fill('#wiz-hostname', host);
    assert.equal(await page.inputValue('#wiz-domain'), domain, host);
    assert.equal(await page.inputValue('#wiz-ns1'), domain ? 'ns1.' + domain : '', host);
  }
  await page.click('#wiz-next');
  // A domain the zone step would refuse stops Continue and Finish on its own screen.
  for (const bad of ['sb-browser', 'exa mple.test', '-x.example.test', 'example..test']) {
    await page.fill('#wiz-domain', bad);
    await page.click('#wiz-next');
    assert.equal(await shownScreen(page), '2', bad);
    assert.equal(await page.isVisible('#wiz-domain-err'), true, bad);
    assert.equal(await page.getAttribute('#wiz-domain', 'aria-invalid'), 'true');
  }
  await page.fill('#wiz-domain', '');
  assert.equal(await page.isVisible('#wiz-domain-err'), false, 'an empty domain is allowed');
  // The nameservers follow the domain until they are edited; a typed domain stays typed.
  await page.fill('#wiz-domain', 'example.test');
  await page.click('#wiz-back');
  await page.fill('#wiz-hostname', 'panel.other.test');
  assert.equal(await page.inputValue('#wiz-domain'), 'example.test');
  await page.fill('#wiz-hostname', 'panel.example.test');
  await page.click('#wiz-next');
  assert.equal(await page.inputValue('#wiz-ns1'), 'ns1.example.test');
  assert.equal(await page.inputValue('#wiz-ns2'), 'ns2.example.test');
  await page.fill('#wiz-ns2', 'dns2.example.test');
  await page.fill('#wiz-domain', 'example.org');
  assert.equal(await page.inputValue('#wiz-ns1'), 'ns1.example.test');
  await page.fill('#wiz-domain', 'example.test');
  // A nameserver named without an address (this host has none to offer) stops Continue on its
  // screen, the reason beside each address missing or wrong.
  await page.fill('#wiz-ns1-ip', '');
  await page.fill('#wiz-ns2-ip', '192.0.2.300');
  await page.click('#wiz-next');
  assert.equal(await shownScreen(page), '2');
  for (const n of ['1', '2']) {
    assert.equal(await page.isVisible(`#wiz-ns${n}-ip-err`), true, `ns${n}`);
    assert.equal(await page.getAttribute(`#wiz-ns${n}-ip`, 'aria-invalid'), 'true', `ns${n}`);
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'wiz-ns1-ip');
  await page.fill('#wiz-ns1-ip', '192.0.2.53');
  await page.fill('#wiz-ns2-ip', '2001:db8::53');
  assert.equal(await page.isVisible('#wiz-ns1-ip-err'), false);
  await goTo(page, 9);
  assert.equal((await counter(page)).trim(), 'Step 10 of 11');

  // Let's Encrypt with a bad contact: Continue refuses, the message stands beside the field.
  await page.check('input[name=ssl_mode][value=le]');
  await page.fill('input[name=acme_email]', 'not an address');
  await page.click('#wiz-next');
  assert.equal(await shownScreen(page), '9');
  assert.equal(await page.isVisible('#wiz-acme-err'), true);
  assert.match(await page.textContent('#wiz-acme-err'), /valid e-mail/);
  assert.equal(await page.getAttribute('input[name=acme_email]', 'aria-invalid'), 'true');
  // The wildcard needs a DNS engine: none was chosen.
  assert.equal(await page.isVisible('#wiz-wildcard-row'), false);

  // Finish sends a bad address back to this screen too.
  await page.fill('input[name=acme_email]', 'ops@example.test');
  await page.click('#wiz-next');
  assert.equal(await shownScreen(page), '10');
  assert.match(await page.textContent('[data-review="hostname"]'), /panel\.example\.test/);
  await page.click('#wiz-back');
  await page.fill('input[name=acme_email]', 'ops@');
  await page.click('#wiz-next');
  assert.equal(await shownScreen(page), '9');
  assert.deepEqual(problems, []);
});

test('Finish follows the setup job and confirms the firewall', {timeout: 120000}, async (t) => {
  const {page, problems, posts} = await openWizard(t);
  await goTo(page, 1);
  await page.fill('#wiz-hostname', 'panel.example.test');
  await goTo(page, 2);
  await page.fill('#wiz-ns1-ip', '192.0.2.53');
  await page.fill('#wiz-ns2-ip', '192.0.2.54');
  await goTo(page, 8);
  await page.check('input[name=firewall_preset][value=strict]');
  await goTo(page, 9);
  await page.check('input[name=ssl_mode][value=selfsigned]');
  await goTo(page, 10);
  await page.click('#wiz-finish');
  await page.waitForFunction(() => window.__es.length === 1);
  assert.equal(posts.length, 1);
  assert.equal(posts[0].headers['x-requested-with'], 'fetch');
  assert.ok(posts[0].headers['x-csrf-token'], 'no CSRF header');
  assert.match(posts[0].body, /name="hostname"\r\n\r\npanel\.example\.test/);
  assert.match(posts[0].body, /name="firewall_preset"\r\n\r\nstrict/);
  assert.equal(await page.evaluate(() => window.__es[0].url), '/app/jobs/j42/stream');
  assert.equal(await page.isVisible('#wiz-progress'), true);
  assert.equal(await page.getAttribute('#wiz-open', 'aria-disabled'), 'true');

  const emit = (data, type = 'message') =>
    page.evaluate(([d, ty]) => window.__es[0].emit(ty, d), [data, type]);
  await emit('==> 10:00:01  [1/4] Installing mail server');
  assert.equal(await page.getAttribute('.wiz-bar', 'aria-valuenow'), '0');
  await emit('Setting up exim4 ...');
  await emit('::ok::');
  await emit('==> 10:00:09  [2/4] Configuring mail for example.test');
  assert.equal(await page.getAttribute('.wiz-bar', 'aria-valuenow'), '25');
  await emit('::cred:: admin@example.test Xk7mPq2RtVw9ZaB3cD');
  await emit('::fail:: mail domain failed: reload dovecot: exit status 1');
  await emit('==> 10:00:12  [3/4] Applying firewall preset (strict)');
  const confirmed = page.waitForRequest((r) => r.url().endsWith('/app/firewall'));
  await emit('==> 10:00:13  applied — confirm within 60s or the firewall auto-reverts.');
  await confirmed;
  for (let i = 0; i < 400 && !posts.some((p) => p.firewall); i++) await page.waitForTimeout(50);
  await emit('::ok::');
  await emit('==> 10:00:20  [4/4] Installing SSL certificate for panel.example.test');
  const why = 'SSL certificate skipped: panel.example.test does not point to this server in public ' +
      'DNS after 120s: 1.1.1.1 gave no answer';
  await emit('::skip:: ' + why);
  await emit('failed: 1 setup step(s) failed: mail domain', 'done');

  // Only the step that failed is red, with its reason; the skipped one says why, the others are done.
  const steps = await page.$$eval('.wiz-step', (ls) => ls.map((l) => ({
    cls: l.className, label: l.querySelector('.wiz-step-label').textContent,
    state: l.querySelector('.wiz-step-state').textContent,
    reason: (l.querySelector('.wiz-step-reason') || {}).textContent || ''})));
  assert.deepEqual(steps.map((s) => s.label), ['Installing mail server',
    'Configuring mail for example.test', 'Applying firewall preset (strict)',
    'Installing SSL certificate for panel.example.test']);
  assert.deepEqual(steps.map((s) => s.cls.replace('wiz-step', '').trim()),
                   ['done', 'failed', 'done', 'skipped']);
  assert.deepEqual(steps.map((s) => s.state), ['done', 'failed', 'done', 'skipped']);
  assert.equal(steps[1].reason, 'mail domain failed: reload dovecot: exit status 1');
  assert.equal(steps[3].reason, why);
  assert.deepEqual([steps[0].reason, steps[2].reason], ['', '']);

  assert.equal(await page.textContent('#wiz-cred-addr'), 'admin@example.test');
  assert.equal(await page.textContent('#wiz-cred-pass'), 'Xk7mPq2RtVw9ZaB3cD');
  assert.equal(await page.isVisible('#wiz-cred'), true);
  assert.equal(await page.textContent('#wiz-run-title'), '1 step need attention');
  assert.equal(await page.isVisible('#wiz-errors'), true);
  assert.equal(await page.getAttribute('.wiz-bar', 'aria-valuenow'), '100');

  const confirm = posts.find((p) => p.firewall);
  assert.ok(confirm, 'the firewall was not confirmed');
  assert.match(confirm.body, /action=confirm/);
  assert.equal(confirm.headers['x-requested-with'], 'fetch');
  assert.ok(confirm.headers['x-csrf-token']);
  assert.equal(posts.filter((p) => p.firewall).length, 1);

  // "Open panel" opens the address in use; the new name, which a fresh host may not resolve
  // yet, is a link beside it.
  const port = await page.getAttribute('#wiz', 'data-port');
  assert.equal(await page.getAttribute('#wiz-open', 'aria-disabled'), null);
  assert.equal(await page.getAttribute('#wiz-open', 'href'), new URL(e2e.base).origin + '/app/dashboard');
  assert.equal(await page.isVisible('#wiz-open-new'), true);
  assert.equal(await page.textContent('#wiz-open-new a'), 'panel.example.test');
  assert.equal(await page.getAttribute('#wiz-open-new a', 'href'),
               `https://panel.example.test:${port}/app/dashboard`);
  assert.match(await page.textContent('#wiz-log'), /Setting up exim4/);
  assert.deepEqual(problems, []);
});

test('a refused start shows one failed entry', {timeout: 60000}, async (t) => {
  const {page} = await openWizard(t);
  await page.unroute('**/app/setup');
  await page.route('**/app/setup', (route, request) =>
    request.method() === 'POST' ? route.fulfill({status: 409, body: 'Setup is already complete'})
                                : route.continue());
  await goTo(page, 10);
  await page.click('#wiz-finish');
  await page.waitForSelector('.wiz-step.failed');
  assert.equal(await page.textContent('.wiz-step-label'), 'Starting the setup');
  assert.match(await page.textContent('.wiz-step-reason'), /did not start the setup/);
});

// Last, since it sets the panel up: the fresh host's set-up for real, with everything off and
// neither a host name nor an address (so that the host's name and hosts file stay as they are),
// pressed to its end; "Open panel" opens the dashboard at the address in use, and /app/setup
// then says set-up has run and leads to the settings.
test('a fresh host is set up to its end and the panel opens', {timeout: 180000}, async (t) => {
  const page = await signedIn(t);
  const problems = await e2e.watch(page);
  await page.goto(e2e.base + '/app/setup', {waitUntil: 'load'});
  await page.waitForFunction(() => document.getElementById('wiz').dataset.wired === '1');
  await goTo(page, 1);
  await page.fill('#wiz-hostname', '');
  for (const use of await page.$$('#wiz-ip-rows [data-use]')) await use.uncheck();
  await goTo(page, 2);
  assert.equal(await page.inputValue('#wiz-domain'), '');
  await goTo(page, 3);
  await page.uncheck('input[name=php_install]');
  await goTo(page, 8);
  await page.check('input[name=firewall_preset][value=off]');
  await goTo(page, 9);
  await page.check('input[name=ssl_mode][value=selfsigned]');
  await goTo(page, 10);
  await page.click('#wiz-finish');
  await page.waitForSelector('#wiz-open:not([aria-disabled])', {timeout: 120000});
  assert.match(await page.textContent('#wiz-run-title'), /All aboard/);
  assert.match(await page.textContent('#wiz-log'), /Setup complete\. Welcome aboard\./);
  assert.equal(await page.$$eval('.wiz-step.failed', (ls) => ls.length), 0);
  assert.equal(await page.isVisible('#wiz-errors'), false);
  assert.equal(await page.isVisible('#wiz-open-new'), false, 'no new name was given');
  await Promise.all([page.waitForURL((u) => u.pathname === '/app/dashboard', {waitUntil: 'load'}),
                     page.click('#wiz-open')]);
  assert.equal(new URL(page.url()).origin, new URL(e2e.base).origin);

  const after = await page.goto(e2e.base + '/app/setup', {waitUntil: 'load'});
  assert.equal(after.status(), 200);
  assert.equal(await page.textContent('h1'), 'This panel is set up');
  assert.equal(await page.$('#wiz-form'), null);
  await Promise.all([page.waitForURL((u) => u.pathname === '/app/settings', {waitUntil: 'load'}),
                     page.click('a[href="/app/settings"]')]);
  assert.deepEqual(problems, []);
});
