// The mail consoles in headless Chromium. On the mail server page's queue tab an administrator
// finds the message the MTA holds in its queue, holds it, releases it and deletes it, each
// after the page's confirmation, and a listing that fails is shown as an error. On the
// mailboxes page the filter editor turns a rule typed into its form rows into a saved filter,
// shows it again after the reload, and a rule the server cannot take comes back refused with
// its reason and the input as typed.
//
// The caller (cmd/panel's browser test) runs the panel on a host of its own whose Exim queue
// holds one message from PANEL_QUEUE_SENDER, and whose records hold the administrator's
// mailbox PANEL_MAILBOX; it passes PANEL_URL and PANEL_USER, PANEL_PASSWORD (an administrator),
// and PANEL_SHOTS, a folder for a screenshot of the editor, when it keeps one.
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD', 'PANEL_QUEUE_SENDER', 'PANEL_MAILBOX'],
               'PANEL_URL must name a running panel, PANEL_USER, PANEL_PASSWORD an administrator, ' +
               'PANEL_QUEUE_SENDER the sender of the one queued message and PANEL_MAILBOX an ' +
               "administrator's mailbox");

const SENDER = process.env.PANEL_QUEUE_SENDER;
const MAILBOX = process.env.PANEL_MAILBOX;

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

// allowed(url, status) as e2e.watch takes it.
async function signedIn(t, allowed) {
  const page = await (await e2e.newContext(t, browser)).newPage();
  const problems = await e2e.watch(page, allowed);
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  return {page, problems};
}

test('the queue console lists, holds, releases and deletes a queued message', async (t) => {
  // Once the message is gone the listing is made to fail, and the console says why.
  let failing = false;
  const failedListing = (url, status) =>
    failing && new URL(url).pathname === '/app/observability-mail-queue' &&
    (status === 502 || status === 0);
  const {page, problems} = await signedIn(t, failedListing);
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.message()); d.accept(); });
  await page.goto(e2e.base + '/app/mailserver?tab=queue', {waitUntil: 'load'});
  const queue = page.locator('#mail-queue');
  const row = queue.locator('[data-mq-rows] tr', {hasText: SENDER});
  await row.waitFor({state: 'visible', timeout: 30000});
  assert.match(await queue.locator('[data-mq-summary]').textContent(), /in queue: 1 · shown: 1/);
  const state = () => row.locator('td').nth(1);
  assert.equal((await state().textContent()).trim(), 'active');

  await row.getByRole('button', {name: 'hold'}).click();
  await page.waitForFunction((s) => {
    const r = [...document.querySelectorAll('[data-mq-rows] tr')].find((tr) => tr.textContent.includes(s));
    return r && r.children[1].textContent.trim() === 'hold';
  }, SENDER, {timeout: 30000});
  await row.getByRole('button', {name: 'release'}).click();
  await page.waitForFunction((s) => {
    const r = [...document.querySelectorAll('[data-mq-rows] tr')].find((tr) => tr.textContent.includes(s));
    return r && r.children[1].textContent.trim() === 'active';
  }, SENDER, {timeout: 30000});
  await row.getByRole('button', {name: 'delete'}).click();
  await queue.getByText('The queue is empty.').waitFor({state: 'visible', timeout: 30000});
  assert.match(await queue.locator('[data-mq-summary]').textContent(), /in queue: 0/);
  assert.equal(asked.length, 3, 'each action asked first: ' + asked.join(' | '));

  // A failed listing is shown as an error, in the error colours, not as a plain notice.
  failing = true;
  await page.route('**/app/observability-mail-queue?*',
                   (route) => route.fulfill({status: 502, body: 'the queue cannot be read'}));
  const failure = queue.locator('[data-mq-err]');
  await failure.waitFor({state: 'visible', timeout: 30000});
  assert.equal((await failure.textContent()).trim(), 'the queue cannot be read');
  const inErrorColours = await failure.evaluate((box) => {
    const probe = document.createElement('span');
    probe.style.color = 'var(--err)';
    document.body.append(probe);
    const want = getComputedStyle(probe).color;
    probe.remove();
    return getComputedStyle(box).color === want;
  });
  assert.ok(inErrorColours, 'the failure is drawn in the error colour');
  assert.deepEqual(problems, []);
});

test('the filter editor saves a rule from its form and refuses one it cannot take', async (t) => {
  // The refusal is the page answering 422 (its console notes it as a failed load).
  const refusal = (url, status) =>
    new URL(url).pathname === '/app/mailboxes' && (status === 422 || status === 0);
  const {page, problems} = await signedIn(t, refusal);
  await page.goto(e2e.base + '/app/mailboxes', {waitUntil: 'load'});
  const row = page.locator('tr', {hasText: MAILBOX});
  // The mailbox's changes are made in its editor, opened from its row.
  const box = page.locator('#mailbox-edit');
  const open = async () => {
    if (!(await box.isVisible())) {
      await Promise.all([page.waitForNavigation({waitUntil: 'load'}),
                         row.getByRole('link', {name: 'Manage'}).click()]);
    }
    return box.locator('[data-mf-rules]');
  };
  let editor = await open();
  await editor.getByText('No rules yet.').waitFor({state: 'visible'});
  await editor.getByRole('button', {name: 'Add rule'}).click();
  const card = editor.locator('.mf-rule').first();
  assert.equal((await card.locator('[data-mf-title]').textContent()).trim(), 'Rule 1');
  await card.getByLabel('Field').selectOption('subject');
  await card.getByLabel('Text').fill('invoice');
  await card.getByRole('button', {name: 'Add condition'}).click();
  await card.locator('.mf-cond').nth(1).getByLabel('Text').fill('billing@');
  await card.getByLabel('Apply when').selectOption('any');
  await card.getByLabel('Then').selectOption('fileinto');
  await card.getByRole('textbox', {name: 'Folder'}).fill('Invoices');
  await card.getByLabel('Stop after this rule').check();
  await box.getByLabel('Subject', {exact: true}).fill('Away this week');
  await Promise.all([page.waitForNavigation({waitUntil: 'load'}),
                     box.getByRole('button', {name: 'Save filters'}).click()]);
  await page.getByText(`Filters updated for ${MAILBOX}.`).waitFor({state: 'visible'});

  // The saved rule comes back into the form as it was typed.
  editor = await open();
  const saved = editor.locator('.mf-rule');
  assert.equal(await saved.count(), 1);
  assert.equal(await saved.getByLabel('Apply when').inputValue(), 'any');
  assert.equal(await saved.locator('.mf-cond').count(), 2);
  assert.equal(await saved.locator('.mf-cond').first().getByLabel('Field').inputValue(), 'subject');
  assert.equal(await saved.locator('.mf-cond').first().getByLabel('Text').inputValue(), 'invoice');
  assert.equal(await saved.getByRole('textbox', {name: 'Folder'}).inputValue(), 'Invoices');
  assert.equal(await saved.getByLabel('Stop after this rule').isChecked(), true);
  if (process.env.PANEL_SHOTS) {
    await box.scrollIntoViewIfNeeded();
    await page.screenshot({path: process.env.PANEL_SHOTS + '/filter-editor.png', fullPage: true});
  }

  // A folder the server cannot take is refused with its reason; nothing typed is lost.
  await saved.getByRole('textbox', {name: 'Folder'}).fill('../Invoices');
  await Promise.all([page.waitForNavigation({waitUntil: 'load'}),
                     box.getByRole('button', {name: 'Save filters'}).click()]);
  await page.getByText('Rule 1: the folder name must begin with a letter or digit',
                       {exact: false}).waitFor({state: 'visible'});
  editor = box.locator('[data-mf-rules]');
  assert.equal(await box.isVisible(), true);
  assert.equal(await editor.locator('.mf-rule').getByRole('textbox', {name: 'Folder'}).inputValue(), '../Invoices');
  assert.equal(await editor.locator('.mf-cond').nth(1).getByLabel('Text').inputValue(), 'billing@');
  assert.deepEqual(problems, []);
});
