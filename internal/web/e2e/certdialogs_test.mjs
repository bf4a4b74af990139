// The certificate dialogs in headless Chromium: on the SSL overview an account owner opens the
// settings, add and Let's Encrypt dialogs of its site's row from their buttons, and on the
// service certificates page an administrator opens the same three of a service's row. Each
// dialog shows its mode's form under the row's name and closes on Escape, giving the focus back
// to the button.
//
// The caller (cmd/panel's browser test) runs the panel on a host of its own with the record of
// the site PANEL_SITE of the account PANEL_OWNER kept in a store of its own beside the panel's
// (PANEL_ROOT/later), and passes PANEL_URL, PANEL_ROOT and PANEL_USER, PANEL_PASSWORD (an
// administrator); the first test creates the account, then moves the record into the panel's
// store, as a name that owns records is never given to a new account.
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD', 'PANEL_OWNER', 'PANEL_SITE', 'PANEL_ROOT'],
               'PANEL_URL must name a running panel, PANEL_USER, PANEL_PASSWORD an administrator ' +
               'and PANEL_SITE a site recorded for the account PANEL_OWNER');

const OWNER = process.env.PANEL_OWNER;
const OWNER_PASSWORD = 'Cert dialogs e2e pass';
const SITE = process.env.PANEL_SITE;

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });


// Opens each mode's dialog (prefix p: #p-dialog, form[data-p-mode]) from its button in the row
// (rowButton(mode) a locator) and checks its title, its one visible form and its closing.
async function opensEachDialog(page, p, rowButton, heads, name) {
  const dialog = page.locator(`#${p}-dialog`);
  for (const [mode, head] of Object.entries(heads)) {
    const button = rowButton(mode);
    await button.click();
    await dialog.waitFor({state: 'visible'});
    assert.equal((await page.textContent(`#${p}-dialog-title`)).trim(), `${head} — ${name}`, mode);
    const shown = await page.$$eval(`#${p}-dialog form[data-${p}-mode]`, (forms, attr) =>
        forms.filter((f) => !f.hidden).map((f) => f.getAttribute(attr)), `data-${p}-mode`);
    assert.deepEqual(shown, [mode], `the forms shown for ${mode}`);
    await page.keyboard.press('Escape');
    await dialog.waitFor({state: 'hidden'});
    assert.equal(await button.evaluate((b) => b === document.activeElement), true,
                 `the focus went back to the ${mode} button`);
  }
}

test('an account owner opens the three certificate dialogs of its site on the SSL overview',
     async (t) => {
  const admin = await e2e.signedIn(t, browser, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  await e2e.createAccount(admin.page, OWNER, OWNER_PASSWORD);
  // The owner's site, recorded beside the panel's store before it started, goes in now.
  const sites = path.join(process.env.PANEL_ROOT, 'state', 'sites');
  fs.mkdirSync(sites, {recursive: true});
  fs.renameSync(path.join(process.env.PANEL_ROOT, 'later', 'state', 'sites', SITE + '.toml'),
                path.join(sites, SITE + '.toml'));
  const {page, problems} = await e2e.signedIn(t, browser, OWNER, OWNER_PASSWORD);
  await page.goto(e2e.base + '/app/ssl', {waitUntil: 'load'});
  await opensEachDialog(
      page, 'ssl', (mode) => page.locator(`[data-ssl-open="${mode}"][data-ssl-site="${SITE}"]`),
      {settings: 'Settings', add: 'Add', le: "Let's Encrypt"}, SITE);
  assert.deepEqual([...admin.problems, ...problems], []);
});

test('an administrator opens the three certificate dialogs of a service', async (t) => {
  const {page, problems} =
      await e2e.signedIn(t, browser, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  await page.goto(e2e.base + '/app/svcssl', {waitUntil: 'load'});
  const first = page.locator('[data-svc-open="settings"]').first();
  const svc = await first.getAttribute('data-svc');
  const row = await page.$eval('#svcssl-data', (el, id) => JSON.parse(el.textContent).groups
                                   .find((g) => g.SiteID === id).SiteDomain, svc);
  await opensEachDialog(
      page, 'svc', (mode) => page.locator(`[data-svc-open="${mode}"][data-svc="${svc}"]`),
      {settings: 'Settings', add: 'Add certificate', le: "Let's Encrypt"}, row);
  assert.deepEqual(problems, []);
});
