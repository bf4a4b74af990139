// The first-run wizard in headless Chromium under the panel's security policy: the screens and
// their counter, the fields that follow others, the Let's Encrypt contact rule (Continue and
// Finish refuse a bad address, with the message beside the field), and Finish over a scripted
// job stream: step entries, a failed step with its reason, the mailbox password box, the
// firewall confirmation posted when the stream asks for it, and the end. The page is the
// panel's own; the submission and the stream are answered here, so that nothing is installed.
//
// The caller (cmd/panel's browser test) runs the panel and passes PANEL_URL and an
// administrator's session cookie in PANEL_COOKIE. Exit status 77 (skipped) when Chromium or
// playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

const cookie = process.env.PANEL_COOKIE || '';
e2e.requireEnv(cookie.includes('=') ? [] : ['PANEL_COOKIE'],
               'PANEL_URL must name a running panel and PANEL_COOKIE an administrator\'s session');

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

async function openWizard(t) {
  const context = await e2e.newContext(t, browser);
  const [name, ...value] = cookie.split('=');
  await context.addCookies([{name, value: value.join('='), url: e2e.base}]);
  const page = await context.newPage();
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

  await page.click('#wiz-next');
  await page.fill('#wiz-hostname', 'panel.example.test');
  await page.click('#wiz-next');
  // The nameservers follow the domain until they are edited.
  await page.fill('#wiz-domain', 'example.test');
  assert.equal(await page.inputValue('#wiz-ns1'), 'ns1.example.test');
  assert.equal(await page.inputValue('#wiz-ns2'), 'ns2.example.test');
  await page.fill('#wiz-ns2', 'dns2.example.test');
  await page.fill('#wiz-domain', 'example.org');
  assert.equal(await page.inputValue('#wiz-ns1'), 'ns1.example.test');
  await page.fill('#wiz-domain', 'example.test');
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
  await emit('==> 10:00:01  [1/3] Installing mail server');
  assert.equal(await page.getAttribute('.wiz-bar', 'aria-valuenow'), '0');
  await emit('Setting up exim4 ...');
  await emit('::ok::');
  await emit('==> 10:00:09  [2/3] Configuring mail for example.test');
  assert.equal(await page.getAttribute('.wiz-bar', 'aria-valuenow'), '33');
  await emit('::cred:: admin@example.test Xk7mPq2RtVw9ZaB3cD');
  await emit('::fail:: mail domain failed: reload dovecot: exit status 1');
  await emit('==> 10:00:12  [3/3] Applying firewall preset (strict)');
  const confirmed = page.waitForRequest((r) => r.url().endsWith('/app/firewall'));
  await emit('==> 10:00:13  applied — confirm within 60s or the firewall auto-reverts.');
  await confirmed;
  for (let i = 0; i < 400 && !posts.some((p) => p.firewall); i++) await page.waitForTimeout(50);
  await emit('::ok::');
  await emit('failed: 1 setup step(s) failed: mail domain', 'done');

  const steps = await page.$$eval('.wiz-step', (ls) => ls.map((l) => ({
    cls: l.className, label: l.querySelector('.wiz-step-label').textContent,
    reason: (l.querySelector('.wiz-step-reason') || {}).textContent || ''})));
  assert.deepEqual(steps.map((s) => s.label), ['Installing mail server',
    'Configuring mail for example.test', 'Applying firewall preset (strict)']);
  assert.match(steps[0].cls, /done/);
  assert.match(steps[1].cls, /failed/);
  assert.equal(steps[1].reason, 'mail domain failed: reload dovecot: exit status 1');
  assert.match(steps[2].cls, /failed/);  // the run had a failure: the last entry says so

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

  const port = new URL(e2e.base).port;
  assert.equal(await page.getAttribute('#wiz-open', 'aria-disabled'), null);
  assert.equal(await page.getAttribute('#wiz-open', 'href'),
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
