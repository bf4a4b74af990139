// The migration wizard's client island in headless Chromium: the administrator saves a
// connection to the source panel on the migration page, whose wizard the island takes over
// (the server-rendered wizard hidden); ticks alice and bob and continues; opens the web area of
// alice in the detail dialog and saves a decision there, and closes one of bob's with Escape;
// answers the server-wide question of alice's zone; goes on to the review and launches with
// "suspend" and the DNS remap of alice.example ticked. The steps change without a page load,
// each step passes the audit of every page (accessibility, no sideways scrolling, in both
// themes and at a phone's width), and no page shows a console error under the panel's security
// policy. With the island's bundle unreachable, the page shows the server-rendered wizard,
// which works alone.
//
// Environment: PANEL_URL, PANEL_USER and PANEL_PASSWORD (an administrator), PANEL_SOURCE_URL
// and PANEL_SOURCE_TOKEN (the source panel and a key of its administrator); PANEL_SHOTS, when
// set, a folder for the screenshots of each step's audit. The source lists alice, whose site
// alice.example runs a Node.js application this server has no runtime for and whose zone
// alice.example it has no DNS engine for, and bob.
import assert from 'node:assert/strict';
import test from 'node:test';
import {audit} from './audit.mjs';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD', 'PANEL_SOURCE_URL', 'PANEL_SOURCE_TOKEN'],
               'PANEL_URL, PANEL_USER, PANEL_PASSWORD, PANEL_SOURCE_URL and PANEL_SOURCE_TOKEN are needed');

// Audits the island's step (see audit.mjs), its screenshots named after the step.
async function auditStep(page, step) {
  assert.deepEqual(await audit(page, 'migrate', '/app/migrate/' + step), []);
}

test('an administrator walks the migration wizard in its island', {timeout: 300000}, async (t) => {
  const browser = await e2e.launch();
  t.after(() => browser.close());
  const page = await (await e2e.newContext(t, browser)).newPage();
  const problems = await e2e.watch(page);
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);

  // The connection: probed, then saved, which opens its wizard.
  await page.goto(e2e.base + '/app/migrate', {waitUntil: 'load'});
  const probe = page.locator('form:has(input[name=action][value=panel-probe])');
  await probe.locator('input[name=label]').fill('old box');
  await probe.locator('input[name=url]').fill(process.env.PANEL_SOURCE_URL);
  await probe.locator('input[name=token]').fill(process.env.PANEL_SOURCE_TOKEN);
  await Promise.all([page.waitForURL(/\/app\/migrate/, {waitUntil: 'load'}),
                     probe.locator('button[type=submit]').click()]);
  const save = page.locator('form:has(input[name=action][value=panel-save])');
  await Promise.all([page.waitForURL(/[?&]conn=/, {waitUntil: 'load'}),
                     save.locator('button[type=submit]').click()]);
  const wizardURL = page.url();

  // The island mounts over the server-rendered wizard.
  const island = page.locator('#island-transfer');
  const fallback = page.locator('[data-island-fallback="island-transfer"]');
  await island.locator('.wiz-island').waitFor();
  await fallback.waitFor({state: 'hidden'});
  assert.equal(await page.locator('#island-transfer-boot').getAttribute('type'), 'application/json');
  // Every step from here on changes in place: the page is never loaded again.
  await page.evaluate(() => { window.__sameDocument = true; });

  await island.getByRole('checkbox', {name: 'alice'}).check();
  await island.getByRole('checkbox', {name: 'bob'}).check();
  await island.getByText('2 / 2').waitFor();
  await auditStep(page, 'select');
  await island.getByRole('button', {name: 'Continue'}).click();
  const aliceCard = island.locator('.tr-work', {hasText: 'alice'});
  await aliceCard.waitFor();
  assert.equal(await island.locator('.tr-work').count(), 2);
  assert.equal(await island.locator('[aria-current=step]').innerText().then((s) => s.includes('Compatibility')), true);

  // The web area of alice in the detail dialog: the application's decision saved there.
  await aliceCard.locator('button[data-stack=web]').click();
  const dialog = page.getByRole('dialog');
  const answers = dialog.locator('form:has(input[name=action][value=wiz-account])');
  await answers.waitFor();
  await auditStep(page, 'detail');
  await answers.locator('input[name="ov.app.alice.example"][value=skip]').check();
  await answers.locator('button[type=submit]').click();
  await dialog.waitFor({state: 'detached'});
  assert.equal(await page.evaluate(() => document.activeElement?.dataset?.stack), 'web');
  // Escape closes a dialog and the focus goes back to the button that opened it.
  await island.locator('.tr-work', {hasText: 'bob'}).locator('button[data-stack=account]').click();
  await dialog.locator('form').first().waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({state: 'detached'});
  assert.deepEqual(await page.evaluate(() => [document.activeElement?.dataset?.account,
                                              document.activeElement?.dataset?.stack]),
                   ['bob', 'account']);

  // Compatibility leads to Configure, the step of its own on the rail, and Back from there to
  // Compatibility again.
  await island.getByRole('button', {name: 'Continue to Configure'}).click();
  await island.locator('[aria-current=step]', {hasText: 'Configure'}).waitFor();
  await island.getByRole('heading', {name: 'Configure each account'}).waitFor();
  await island.getByRole('button', {name: 'Back'}).click();
  await island.locator('[aria-current=step]', {hasText: 'Compatibility'}).waitFor();
  await island.getByRole('heading', {name: 'How the servers differ'}).waitFor();
  await island.getByRole('button', {name: 'Continue to Configure'}).click();
  await island.locator('[aria-current=step]', {hasText: 'Configure'}).waitFor();

  // The server-wide answer for alice's zone and the transfer options, then the review:
  // suspend comes pre-ticked from the batch.
  await island.getByLabel('DNS zones').selectOption('record');
  await island.getByRole('checkbox', {name: 'Suspend the accounts on the source afterwards'}).check();
  await auditStep(page, 'configure');
  await island.getByRole('button', {name: 'Save and review'}).click();
  await island.getByRole('heading', {name: 'Review and migrate'}).waitFor();
  const launch = island.locator('form.tr-launch');
  assert.equal(await launch.locator('.tr-review-row').count(), 2);
  await auditStep(page, 'review');
  assert.equal(await launch.locator('input[name=suspend]').isChecked(), true);
  await launch.getByRole('checkbox', {name: 'alice.example'}).check();
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  await Promise.all([page.waitForURL(/flash=started/, {waitUntil: 'load'}),
                     launch.getByRole('button', {name: 'Start migration'}).click()]);
  await page.getByText('Migration started — watch the progress below.').waitFor();
  assert.deepEqual(problems, []);

  // Without the island's bundle the server-rendered wizard shows and walks a step alone.
  const plain = await (await e2e.newContext(t, browser)).newPage();
  const bundle = (url) => new URL(url).pathname.startsWith('/static/islands/');
  const plainProblems = await e2e.watch(plain, (url) => !!url && bundle(url));
  await plain.route((url) => bundle(url.href), (route) => route.fulfill({status: 404, body: ''}));
  await e2e.signIn(plain, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  await plain.goto(wizardURL, {waitUntil: 'load'});
  const served = plain.locator('[data-island-fallback="island-transfer"]');
  assert.equal(await served.isVisible(), true);
  assert.equal(await plain.locator('#island-transfer').innerHTML(), '');
  const form = served.locator('form:has(input[name=action][value=wiz-assess])');
  await form.locator('input[name=sel][value=bob]').check();
  await Promise.all([plain.waitForURL(/step=compat/, {waitUntil: 'load'}),
                     form.locator('button[type=submit]').click()]);
  await served.locator('[aria-current=step]', {hasText: 'Compatibility'}).waitFor();
  assert.deepEqual(plainProblems, []);
});
