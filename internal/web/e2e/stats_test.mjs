// The statistics charts in headless Chromium: on the statistics page's Databases tab an
// administrator narrows the view to the account PANEL_OWNER, whose database storage the
// account metrics recorded, and the storage curve is drawn; on the Statistics tab of the site
// PANEL_SITE the traffic chart is drawn from the site's feed and its one file counted in words
// that agree with the number; and the site's visitor analytics
// page draws its traffic and bandwidth charts, keeps its dialogs closed until asked, and,
// with the country table placed before the panel started and the site's access log counted
// by the first collection pass, lists the visitors' countries and opens them on the world
// map. No page may log a console error or see an error status.
//
// The caller (cmd/panel's browser test) runs the panel on a host of its own with the account,
// its metrics day file and the site recorded beforehand, and passes PANEL_URL and PANEL_USER,
// PANEL_PASSWORD (an administrator), PANEL_COUNTRY, the country of the site's logged visitors,
// and PANEL_SHOTS, a folder for a screenshot of each tab,
// when it keeps them. Exit status 77 (skipped) when Chromium or playwright-core
// is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD', 'PANEL_OWNER', 'PANEL_SITE', 'PANEL_COUNTRY'],
               'PANEL_URL must name a running panel, PANEL_USER, PANEL_PASSWORD an administrator, ' +
               'PANEL_OWNER an account with database storage metrics, PANEL_SITE a site and ' +
               'PANEL_COUNTRY the country of its logged visitors');

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

async function shot(page, name) {
  if (!process.env.PANEL_SHOTS) return;
  await page.screenshot({path: process.env.PANEL_SHOTS + '/' + name + '.png', fullPage: true});
}

async function signedIn(t) {
  const page = await (await e2e.newContext(t, browser)).newPage();
  const problems = await e2e.watch(page);
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  return {page, problems};
}

test('the Databases tab draws an account\'s storage curve', async (t) => {
  const {page, problems} = await signedIn(t);
  await page.goto(e2e.base + '/app/statistics?tab=db', {waitUntil: 'load'});
  const tab = page.locator('[data-st-db]');
  await tab.locator('[data-st-db-loading]').waitFor({state: 'hidden'});
  // No database server runs here: the tab says so.
  await tab.locator('[data-st-db-none]').waitFor({state: 'visible'});
  await tab.locator('select[name=owner]').selectOption(process.env.PANEL_OWNER);
  await tab.locator('[data-st-chart="dbstore"] .uplot').waitFor({state: 'visible'});
  assert.equal(await tab.locator('[data-st-db-single]').isVisible(), true);
  await shot(page, 'databases-tab');
  assert.deepEqual(problems, []);
});

test('a site\'s Statistics tab draws its traffic', async (t) => {
  const {page, problems} = await signedIn(t);
  await page.goto(e2e.base + '/app/sites/' + process.env.PANEL_SITE + '?tab=stats',
                  {waitUntil: 'load'});
  const tab = page.locator('[data-site-stats]');
  await tab.locator('[data-st-chart="traffic"] .uplot').waitFor({state: 'visible'});
  assert.equal((await tab.locator('[data-st-card="disk"]').textContent()).trim(), '0 B');
  // Its one empty page, counted in words that agree with the number.
  assert.equal((await tab.locator('.stat:has([data-st-card="disk"]) .stat-sub').textContent()).trim(),
               '1 file');
  // A static site has no pool card.
  assert.equal(await tab.locator('[data-site-php]').isVisible(), false);
  await shot(page, 'site-statistics-tab');
  assert.deepEqual(problems, []);
});

test('a site\'s analytics page draws its charts and opens the country map', async (t) => {
  const {page, problems} = await signedIn(t);
  const url = e2e.base + '/app/statistics?site=' + encodeURIComponent(process.env.PANEL_SITE);
  const geo = page.locator('[data-st-panel="geo"]');
  // The first collection pass runs as the panel starts; the page shows what it has counted.
  const deadline = Date.now() + 60000;
  for (;;) {
    await page.goto(url, {waitUntil: 'load'});
    await page.locator('[data-st-chart="traffic"] .uplot').waitFor({state: 'visible'});
    if ((await geo.textContent()).includes(process.env.PANEL_COUNTRY)) break;
    assert.ok(Date.now() < deadline, 'the site\'s countries never appeared');
    await page.waitForTimeout(1000);
  }
  await page.locator('[data-st-chart="bytes"] .uplot').waitFor({state: 'visible'});
  assert.notEqual((await page.locator('[data-st-card="human"]').textContent()).trim(), '0');
  // The panels that list every category: the visitors' browser, status class and system.
  for (const [panel, want] of [['browsers', 'Firefox'], ['status', '2xx'], ['os', 'iOS']]) {
    assert.ok((await page.locator('[data-st-panel="' + panel + '"]').textContent()).includes(want),
              panel + ' does not list ' + want);
  }
  // Closed dialogs take no room and hide nothing.
  for (const d of ['[data-st-map-dialog]', '[data-st-dim-dialog]']) {
    assert.equal(await page.locator(d).isVisible(), false, d + ' shows while closed');
  }
  await page.locator('[data-st-map]').click();
  const dialog = page.locator('[data-st-map-dialog]');
  await dialog.waitFor({state: 'visible'});
  await dialog.locator('[data-st-map-box] svg').first().waitFor({state: 'visible'});
  assert.ok((await dialog.locator('[data-st-map-list]').textContent()).includes(process.env.PANEL_COUNTRY));
  await shot(page, 'site-analytics-map');
  await dialog.locator('form[method=dialog] button').click();
  await dialog.waitFor({state: 'hidden'});
  // A panel's drill-down opens its categories over time.
  await page.locator('[data-st-dim]').first().click();
  await page.locator('[data-st-dim-dialog] [data-st-dim-chart] .uplot').first().waitFor({state: 'visible'});
  await shot(page, 'site-analytics-drill');
  assert.deepEqual(problems, []);
});
