// The file manager in headless Chromium over a folder bigger than one page: the server sends a
// page at a time, folders first in natural order; the pager walks it, a search narrows it (and
// says when nothing matches), a size order turns round on a second click with the folders still
// leading, and the folder tree shows the subfolders.
//
// The caller (cmd/panel's browser test) runs the panel on a host of its own with the account
// PANEL_FM_ACCOUNT recorded, whose home holds the folder "many": f1.txt … f118.txt (file n of n
// bytes) and the empty folders sub9 and Sub10. It passes PANEL_URL and PANEL_USER,
// PANEL_PASSWORD (an administrator).
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD', 'PANEL_FM_ACCOUNT'],
               'PANEL_URL must name a running panel, PANEL_USER, PANEL_PASSWORD an administrator ' +
               'and PANEL_FM_ACCOUNT the account whose home holds the folder "many"');

const ACCOUNT = process.env.PANEL_FM_ACCOUNT;
const PER_PAGE = 50;

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

// The entry names of the rows shown, in order.
const rows = (page) => page.$$eval('#fm [data-fm-rows] tr[data-fm-path]',
                                   (trs) => trs.map((tr) => tr.dataset.fmPath.split('/').pop()));
const files = (...numbers) => numbers.map((n) => `f${n}.txt`);

// Runs step (which makes the explorer ask for a listing) and waits until the answer is shown.
async function listed(page, step) {
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/app/files/list');
  await step();
  assert.equal((await answer).status(), 200);
  await page.waitForFunction(() => document.querySelector('#fm [data-fm-status]').textContent === '');
}

const pagerText = (page) => page.textContent('#fm [data-fm-page]');
const shown = (page, selector) => page.isVisible('#fm ' + selector);

test('a big folder pages, searches and sorts on the server', {timeout: 120000}, async (t) => {
  const page = await (await e2e.newContext(t, browser)).newPage();
  const problems = await e2e.watch(page);
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);

  await listed(page, () => page.goto(`${e2e.base}/app/files?user=${encodeURIComponent(ACCOUNT)}`,
                                     {waitUntil: 'load'}));
  await listed(page, () => page.click('#fm [data-fm-rows] [data-fm-path="many"].fm-name'));
  let names = await rows(page);
  assert.equal(names.length, PER_PAGE);
  assert.deepEqual(names.slice(0, 4), ['sub9', 'Sub10', ...files(1, 2)]);
  assert.deepEqual(names.slice(-1), files(48));
  assert.equal(await pagerText(page), 'Page 1 of 3');
  assert.ok(!(await shown(page, '[data-fm="prev"]')), 'a previous page before the first');
  // The tree holds the folder's subfolders.
  const tree = await page.$$eval('#fm [data-fm-tree] .fm-node', (bs) => bs.map((b) => b.textContent));
  assert.ok(tree.includes('📁 sub9') && tree.includes('📁 Sub10'), tree.join(', '));

  await listed(page, () => page.click('#fm [data-fm="next"]'));
  assert.deepEqual((await rows(page)).slice(0, 2), files(49, 50));
  assert.equal(await pagerText(page), 'Page 2 of 3');
  await listed(page, () => page.click('#fm [data-fm="next"]'));
  names = await rows(page);
  assert.deepEqual([names.length, names[0], names[19]], [20, ...files(99, 118)]);
  assert.ok(!(await shown(page, '[data-fm="next"]')), 'a next page after the last');

  // A search starts at its first page and holds what it finds only.
  const search = async (text) => {
    await page.fill('#fm [data-fm-search] input[name=q]', text);
    await listed(page, () => page.click('#fm [data-fm-search] button[type=submit]'));
  };
  await search('F11');
  assert.deepEqual(await rows(page), files(11, 110, 111, 112, 113, 114, 115, 116, 117, 118));
  assert.ok(!(await shown(page, '[data-fm-pager]')), 'a pager for one page');
  await search('nothing');
  assert.deepEqual(await rows(page), []);
  assert.ok(await shown(page, '[data-fm-none]'), 'no word that nothing matches');
  assert.ok(!(await shown(page, '[data-fm-empty]')), 'a folder with entries called empty');
  await search('');
  assert.equal((await rows(page)).length, PER_PAGE);
  assert.equal(await pagerText(page), 'Page 1 of 3');

  // By size: the smallest first, then turned round; the folders lead both ways.
  const bySize = '#fm [data-fm-sort="size"]';
  await listed(page, () => page.click(bySize));
  assert.deepEqual((await rows(page)).slice(2, 4), files(1, 2));
  await listed(page, () => page.click(bySize));
  assert.deepEqual((await rows(page)).slice(0, 4), ['Sub10', 'sub9', ...files(118, 117)]);
  assert.equal(await page.$eval(bySize, (b) => b.closest('th').getAttribute('aria-sort')),
               'descending');

  // An empty folder says so, and another folder starts unsearched at its first page.
  await listed(page, () => page.click('#fm [data-fm-rows] [data-fm-path="many/sub9"].fm-name'));
  assert.deepEqual(await rows(page), []);
  assert.ok(await shown(page, '[data-fm-empty]'), 'an empty folder not called empty');
  assert.ok(!(await shown(page, '[data-fm-none]')), 'an empty folder called unmatched');
  assert.equal(new URL(page.url()).searchParams.get('fmpath'), 'many/sub9');
  await listed(page, () => page.click('#fm [data-fm="up"]'));
  assert.equal((await rows(page)).length, PER_PAGE);

  assert.deepEqual(problems, []);
});
