// The Users pages in headless Chromium: an administrator creates an account (following its job),
// finds it by searching, sorts and pages the list, opens the account, suspends it and deletes
// it with the typed confirmation. The list's search, sort and paging answer as htmx partials
// that replace the table card in place.
//
// The caller (cmd/panel's browser test) runs the panel on a host of its own with the accounts
// seed01 … seedNN already recorded (PANEL_SEEDED of them, more than one page) and passes
// PANEL_URL and PANEL_USER, PANEL_PASSWORD (an administrator).
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD', 'PANEL_SEEDED'],
               'PANEL_URL must name a running panel, PANEL_USER, PANEL_PASSWORD an administrator ' +
               'and PANEL_SEEDED the number of accounts recorded');

const ACCOUNT = 'carol';
const seeded = Number(process.env.PANEL_SEEDED);
const PER_PAGE = 25;

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

// The user names in the list's rows, in order.
const rows = (page) => page.$$eval('#users-table tbody tr td:first-child strong',
                                   (cells) => cells.map((c) => c.textContent.trim()));

// Runs step (which makes the list ask for a partial) and waits for the table card it brings.
async function swapTable(page, step) {
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/app/users' &&
                                             r.request().headers()['hx-request'] === 'true');
  await step();
  const reply = await answer;
  assert.equal(reply.status(), 200);
  await page.waitForLoadState('load');
  await page.waitForTimeout(100);
  // The card replaced itself rather than filling itself with a second one.
  assert.equal(await page.locator('#users-table').count(), 1, 'the table card was nested');
  assert.equal(await page.locator('#users-table #users-table').count(), 0,
               'the table card was nested');
}

test('an administrator creates, finds, sorts, pages, suspends and deletes an account',
     {timeout: 300000}, async (t) => {
  const page = await (await e2e.newContext(t, browser)).newPage();
  const problems = await e2e.watch(page);
  page.on('dialog', (d) => d.accept());
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);

  const created = await e2e.createAccount(page, ACCOUNT, 'C4rol e2e pass');
  assert.match(created.log, new RegExp(`Account ${ACCOUNT} created \\(uid \\d+\\)\\.`));
  // The list under the job card takes the new account in without a reload.
  await page.waitForFunction((name) => [...document.querySelectorAll('#users-table tbody strong')]
                                           .some((s) => s.textContent.trim() === name),
                             ACCOUNT, {timeout: 10000});
  assert.equal(await page.locator('#jobcard').count(), 1, 'the job card went away');
  const total = seeded + 1;
  await page.goto(e2e.base + '/app/users', {waitUntil: 'load'});
  assert.equal((await page.textContent('#users-table .card-title .pill')).trim(), String(total));
  assert.equal((await rows(page)).length, PER_PAGE);

  // Search narrows the list to the match, and the address says so.
  await swapTable(page, async () => {
    await page.fill('#users-table input[name=q]', ACCOUNT);
    await page.click('#users-table .table-search button[type=submit]');
  });
  assert.deepEqual(await rows(page), [ACCOUNT]);
  assert.equal(new URL(page.url()).searchParams.get('q'), ACCOUNT);
  await swapTable(page, () => page.click('#users-table .table-search a'));
  assert.equal((await rows(page)).length, PER_PAGE);

  // Sorting by user name, ascending and then descending.
  const userColumn = page.locator('#users-table thead th.sortable a', {hasText: /^User/});
  await swapTable(page, () => userColumn.click());
  let names = await rows(page);
  if (names[0] !== 'carol') {
    // The list was sorted by user already; the first click turned it around.
    await swapTable(page, () => userColumn.click());
    names = await rows(page);
  }
  assert.deepEqual(names, [...names].sort());
  assert.equal(names[0], ACCOUNT);
  assert.equal(await page.getAttribute('#users-table thead th[aria-sort]', 'aria-sort'), 'ascending');
  await swapTable(page, () => userColumn.click());
  names = await rows(page);
  assert.deepEqual(names, [...names].sort().reverse());
  assert.equal(await page.getAttribute('#users-table thead th[aria-sort]', 'aria-sort'), 'descending');

  // The second page holds the rest, in the same order, and leads back to the first.
  await swapTable(page, () => page.click('#users-table .pager-next'));
  const second = await rows(page);
  assert.equal(second.length, total - PER_PAGE);
  assert.deepEqual(second, [...second].sort().reverse());
  assert.ok(second.every((n) => n < names[names.length - 1]), second.join(' '));
  assert.equal(new URL(page.url()).searchParams.get('page'), '2');
  await swapTable(page, () => page.click('#users-table .pager-prev'));
  assert.deepEqual(await rows(page), names);

  // The detail page, and suspending the account from its form.
  await page.goto(e2e.base + '/app/users?q=' + ACCOUNT, {waitUntil: 'load'});
  await Promise.all([page.waitForURL((u) => u.pathname === `/app/users/${ACCOUNT}`),
                     page.click(`#users-table a[href="/app/users/${ACCOUNT}"]`)]);
  assert.equal(await page.$eval('#content h1', (h) => h.firstChild.textContent.trim()), ACCOUNT);
  const form = page.locator('form.account-form');
  await form.locator('input[name=suspended]').check({force: true});
  await Promise.all([page.waitForLoadState('load'),
                     form.locator('button[type=submit]').first().click()]);
  if (await page.locator('#jobcard, #jobmodal:not([hidden])').count()) {
    const suspended = await e2e.jobOutcome(page);
    assert.equal(suspended.status, 'done', suspended.log);
  }
  await page.goto(e2e.base + `/app/users/${ACCOUNT}`, {waitUntil: 'load'});
  assert.ok(await page.locator('#content h1 .pill', {hasText: 'Suspended'}).count() > 0,
            await page.textContent('#content h1'));
  assert.ok(await page.locator('input[name=suspended]').isChecked());
  await page.goto(e2e.base + '/app/users?q=' + ACCOUNT, {waitUntil: 'load'});
  assert.ok(await page.locator('#users-table tbody tr .pill', {hasText: 'Suspended'}).count() > 0);

  // Deleting needs the account's name typed: another name does not send the form.
  await page.goto(e2e.base + `/app/users/${ACCOUNT}`, {waitUntil: 'load'});
  const danger = page.locator('details.danger-zone');
  await danger.locator('summary').click();
  const del = danger.locator('form');
  await del.locator('input[name=confirm_name]').fill('carl');
  await del.locator('button[type=submit]').click();
  await page.waitForTimeout(200);
  assert.equal(new URL(page.url()).pathname, `/app/users/${ACCOUNT}`);
  assert.equal(await del.locator('input[name=confirm_name]').evaluate((i) => i.validity.valid), false);
  await del.locator('input[name=confirm_name]').fill(ACCOUNT);
  await Promise.all([page.waitForURL((u) => u.pathname === '/app/users', {waitUntil: 'load'}),
                     del.locator('button[type=submit]').click()]);
  assert.ok(await page.locator('#page-notice, .notice.ok', {hasText: `Account ${ACCOUNT} deleted.`}).count() > 0,
            await page.textContent('#content'));
  await page.goto(e2e.base + '/app/users?q=' + ACCOUNT, {waitUntil: 'load'});
  assert.deepEqual(await rows(page), []);
  await page.goto(e2e.base + '/app/users', {waitUntil: 'load'});
  assert.equal((await page.textContent('#users-table .card-title .pill')).trim(), String(seeded));
  assert.deepEqual(problems, []);
});
