// The first minutes of a new administrator on a host without any web server, in headless
// Chromium: signing in lands on the first-run wizard, whose Finish with everything off leads to
// a laid-out dashboard (not on a page that is not there), whose
// web stack row says that no web server is installed and leads to the stack page; the stack
// page offers the install. An account is created, and a site whose domain cannot be used is
// refused on its form, which keeps what was typed and says why beside the field. Every page
// passes the audit of audit.mjs and loads without console errors or error statuses.
//
// The caller (cmd/panel's browser test) runs the panel on a host of its own whose web servers
// have been removed and passes PANEL_URL and PANEL_USER, PANEL_PASSWORD (an administrator).
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';
import {audit} from './audit.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD'],
               'PANEL_URL must name a running panel and PANEL_USER, PANEL_PASSWORD an administrator');

const ACCOUNT = 'firstcust';
// Whether a field is shown once the page has reacted to a change (Alpine updates on its next
// tick, so a look right after the change may see the old state).
async function shownAfterChange(field, want) {
  await field.waitFor({state: want ? 'visible' : 'hidden', timeout: 5000}).catch(() => {});
  return field.isVisible();
}

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

// The number of columns of the grid element selector is laid out in.
const columns = (page, selector) => page.$eval(selector, (el) =>
  getComputedStyle(el).gridTemplateColumns.split(' ').filter((c) => c !== '').length);

test('a new administrator reaches a usable dashboard and a refused site keeps its form',
     {timeout: 300000}, async (t) => {
  const page = await (await e2e.newContext(t, browser)).newPage();
  // The refused create answers 422 on purpose (the console notes it as status 0).
  const problems = await e2e.watch(page, (url, status) => [0, 422].includes(status) &&
                                                          url.endsWith('/app/sites'));
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  // A fresh host starts at the wizard; Finish with everything off runs a setup job that installs
  // nothing, and "Open panel" leads to the dashboard.
  assert.equal(new URL(page.url()).pathname, '/app/setup');
  await page.waitForFunction(() => document.getElementById('wiz').dataset.wired === '1');
  const found = await audit(page, 'firstrun', '/app/setup');
  await page.click('#wiz-next');
  await page.fill('#wiz-hostname', '');
  for (let i = 1; i < 10; i++) {
    const screen = await page.$eval('.wiz-screen:not([hidden])', (s) => s.dataset.screen);
    if (screen === '3') await page.uncheck('input[name=php_install]');
    if (screen === '8') await page.check('input[name=firewall_preset][value=off]');
    if (screen === '9') await page.check('input[name=ssl_mode][value=selfsigned]');
    await page.click('#wiz-next');
  }
  await page.click('#wiz-finish');
  await page.waitForSelector('#wiz-open:not([aria-disabled])', {timeout: 120000});
  assert.match(await page.textContent('#wiz-run-title'), /All aboard/);
  assert.match(await page.textContent('#wiz-log'), /Setup complete\. Welcome aboard\./);
  await Promise.all([page.waitForURL((u) => u.pathname === '/app/dashboard', {waitUntil: 'load'}),
                     page.click('#wiz-open')]);
  await page.waitForFunction(() => window.Alpine && window.htmx);
  found.push(...await audit(page, 'firstrun', '/app/dashboard'));

  // Laid out: the count cards four across, label and number apart, the meters visible.
  assert.equal(await columns(page, '.dash-cards'), 4);
  const card = await page.$eval('.dash-stat', (el) => {
    const label = el.querySelector('.stat-label').getBoundingClientRect();
    const value = el.querySelector('.stat-value').getBoundingClientRect();
    return {apart: value.top >= label.bottom - 1, height: el.getBoundingClientRect().height};
  });
  assert.ok(card.apart, 'the label runs into the number');
  assert.ok(card.height < 120, `a count card is ${card.height}px high`);
  await page.waitForFunction(() => document.querySelector('[data-role="chips"] .pill') ||
                                   document.querySelector('[data-g="mem"]').textContent !== '—');
  const meter = await page.$eval('.dash-gauge .meter', (el) => el.getBoundingClientRect());
  assert.ok(meter.height >= 4 && meter.width >= 40, `meter ${meter.width}x${meter.height}`);
  await page.setViewportSize({width: 390, height: 844});
  assert.equal(await columns(page, '.dash-cards'), 2);
  await page.setViewportSize({width: 1280, height: 800});

  // The web stack row says what is missing and leads to where it is installed.
  const server = page.locator('.dash-server');
  assert.match(await server.textContent(), /No web server installed/);
  await Promise.all([page.waitForURL((u) => u.pathname === '/app/stack', {waitUntil: 'load'}),
                     server.locator('a[href="/app/stack"]').click()]);
  await page.waitForFunction(() => window.Alpine && window.htmx);
  assert.ok(await page.locator('form:has(input[name=action][value=install])').count() > 0,
            'the stack page offers no install');
  found.push(...await audit(page, 'firstrun', '/app/stack'));

  // The metric tabs of the leader board move with the arrow keys.
  await page.goto(e2e.base + '/app/dashboard', {waitUntil: 'load'});
  await page.waitForFunction(() => window.Alpine && window.htmx);
  await page.focus('#dash-m-cpu');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dash-m-mem');
  assert.equal(await page.getAttribute('#dash-m-mem', 'aria-selected'), 'true');
  assert.equal(await page.getAttribute('#dash-m-cpu', 'aria-selected'), 'false');

  // A site whose domain cannot be used is refused on its form.
  await e2e.createAccount(page, ACCOUNT, 'F1rst cust pass');
  await page.goto(e2e.base + '/app/sites/new', {waitUntil: 'load'});
  await page.waitForFunction(() => window.Alpine && window.htmx);
  const form = page.locator('form:has(input[name=action][value=create])');
  // Each type shows its own fields only.
  assert.equal(await form.locator('input[name=proxy_pass]').isVisible(), false);
  assert.equal(await form.locator('select[name=php_version]').isVisible(), true);
  await form.locator('select[name=type]').selectOption('proxy');
  assert.equal(await shownAfterChange(form.locator('input[name=proxy_pass]'), true), true);
  assert.equal(await shownAfterChange(form.locator('select[name=php_version]'), false), false);
  assert.equal(await shownAfterChange(form.locator('input[name=redirect_to]'), false), false);

  await form.locator('input[name=domain]').fill('bad_name.example.test');
  await form.locator('select[name=owner]').selectOption(ACCOUNT);
  await form.locator('input[name=proxy_pass]').fill('http://127.0.0.1:3000');
  await form.locator('button[type=submit]').click();
  const error = page.locator('#site-domain-err');
  await error.waitFor({timeout: 10000});
  assert.match(await error.textContent(), /bad_name\.example\.test is not a valid domain name/);
  assert.equal(new URL(page.url()).pathname, '/app/sites/new');
  const kept = page.locator('form:has(input[name=action][value=create])');
  assert.equal(await kept.locator('input[name=domain]').inputValue(), 'bad_name.example.test');
  assert.equal(await kept.locator('select[name=owner]').inputValue(), ACCOUNT);
  assert.equal(await kept.locator('select[name=type]').inputValue(), 'proxy');
  assert.equal(await kept.locator('input[name=proxy_pass]').inputValue(), 'http://127.0.0.1:3000');
  assert.equal(await kept.locator('input[name=domain]').getAttribute('aria-invalid'), 'true');
  assert.equal(await page.locator('#jobmodal').isVisible(), false, 'a job was started');
  assert.equal(await page.locator('.toast', {hasText: /not a valid domain|Could not start/}).count(), 0,
               'the error went to a toast');
  // The page still works after the swap: the type switch shows its fields again.
  await kept.locator('select[name=type]').selectOption('redirect');
  assert.equal(await shownAfterChange(kept.locator('input[name=redirect_to]'), true), true);
  found.push(...await audit(page, 'firstrun', '/app/sites/new'));

  assert.deepEqual(problems, []);
  assert.deepEqual(found, []);
});
