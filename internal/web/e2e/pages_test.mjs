// Headless-Chromium checks of pages served by a running panel: the sign-in page and, with a
// signed-in session, the UI kit page load without console errors and the e-mail settings take a
// From with a display name; an administrator signs in through the form, is shown the frame and
// signs out again. Every request the pages make must be answered without a 4xx or 5xx status.
//
// The panel is started by the caller (cmd/panel's browser test), which passes its address in
// PANEL_URL and, for the checks that need them, an administrator's session cookie
// ("panel_session=...") in PANEL_COOKIE or an administrator's user name and password in
// PANEL_USER and PANEL_PASSWORD. Checks whose inputs are not given are skipped.
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, describe, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

const cookie = process.env.PANEL_COOKIE || '';
const user = process.env.PANEL_USER || '';
const password = process.env.PANEL_PASSWORD || '';
e2e.requireEnv(cookie.includes('=') ? [] : ['PANEL_USER', 'PANEL_PASSWORD'],
               'PANEL_URL must name a running panel, and PANEL_COOKIE a session or ' +
               'PANEL_USER and PANEL_PASSWORD an administrator');
const noSession = !cookie.includes('=') && 'no session cookie given (PANEL_COOKIE)';
const noAccount = !(user && password) && 'no account given (PANEL_USER, PANEL_PASSWORD)';
const base = e2e.base;

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

// Opens path in a fresh context (with the session when signedIn) and returns what went wrong
// (see e2e.watch) and the paths the page loaded.
async function visit(t, path, {signedIn = false} = {}) {
  const context = await e2e.newContext(t, browser);
  if (signedIn) {
    const [name, ...value] = cookie.split('=');
    await context.addCookies([{name, value: value.join('='), url: base}]);
  }
  const page = await context.newPage();
  const problems = await e2e.watch(page);
  const loaded = [];
  page.on('response', (r) => loaded.push(new URL(r.url()).pathname));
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

describe('with a signed-in administrator\'s session, a refused form', {skip: noSession}, () => {
  test('keeps what was typed in the nameserver form and says why beside the field', async (t) => {
    const {page, problems} = await visit(t, '/app/dnssys?tab=nameservers', {signedIn: true});
    const form = page.locator('form.dns-ns-add');
    await form.locator('input[name=hostname]').fill('ns1.example.test');
    await form.locator('input[name=ip]').fill('192.0.2.999');
    await Promise.all([page.waitForLoadState('load'), form.getByRole('button', {name: 'Add nameserver'}).click()]);
    await page.locator('form.dns-ns-add .field-error').waitFor();
    assert.equal(await page.inputValue('form.dns-ns-add input[name=hostname]'), 'ns1.example.test');
    assert.equal(await page.inputValue('form.dns-ns-add input[name=ip]'), '192.0.2.999');
    const label = page.locator('form.dns-ns-add label.has-error');
    assert.equal(await label.count(), 1);
    assert.equal(await label.locator('input').getAttribute('name'), 'ip');
    assert.match(await label.locator('.field-error').innerText(), /192\.0\.2\.999/);
    // The refusal answers 422 by design; nothing else the page loads fails.
    assert.deepEqual(problems.filter((p) => !p.includes('/app/dnssys')), []);
  });
});

describe('with a signed-in administrator\'s session, the e-mail settings', {skip: noSession}, () => {
  // The From field takes what the server takes, a display name included, and a From saved so
  // leaves the form free to be saved again.
  test('save a From with a display name, twice', async (t) => {
    const from = 'Panel <panel@example.com>';
    const {page, problems} = await visit(t, '/app/settings?tab=email', {signedIn: true});
    for (const round of ['first', 'second']) {
      const form = page.locator('form:has(input[name=mail_from])');
      if (round === 'first') await form.locator('input[name=mail_from]').fill(from);
      assert.equal(await form.locator('input[name=mail_from]').evaluate((i) => i.checkValidity()),
                   true, round);
      await Promise.all([page.waitForEvent('load'),
                         form.locator('button[type=submit]').click()]);
      assert.equal(await page.inputValue('form:has(input[name=mail_from]) input[name=mail_from]'),
                   from, round);
    }
    assert.deepEqual(problems, []);
  });
});

describe('through the sign-in form', {skip: noAccount}, () => {
  test('an administrator signs in, sees the frame and signs out', async (t) => {
    const {page, problems} = await visit(t, '/login');
    await e2e.signIn(page, user, password);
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
