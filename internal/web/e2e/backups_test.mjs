// The Backups page in headless Chromium: an administrator opens it on its first tab, which
// carries none of the other tabs' lists and a page of the account tasks, pages on through them
// and through the run history (each page taking its tab's place), shows the run history and the
// storage tab (each arrives as it is first shown, wired as the page is: the connection form's
// type switches its fields), and then makes a backup task with the page's main button, "New
// task".
//
// The caller (cmd/panel's browser test) runs the panel on a host of its own with PANEL_RUNS
// backup runs recorded, the newest named by PANEL_NEWEST_RUN, and PANEL_TASKS account tasks, the
// oldest created named PANEL_OLDEST_TASK, and passes PANEL_URL and PANEL_USER, PANEL_PASSWORD
// (an administrator).
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD', 'PANEL_RUNS', 'PANEL_NEWEST_RUN', 'PANEL_TASKS',
                'PANEL_OLDEST_TASK'],
               'PANEL_URL must name a running panel, PANEL_USER, PANEL_PASSWORD an administrator, ' +
               'PANEL_RUNS the number of runs recorded and PANEL_NEWEST_RUN the newest one\'s task, ' +
               'PANEL_TASKS the number of account tasks and PANEL_OLDEST_TASK the oldest one\'s name');

const PER_PAGE = 50;
const TASK = 'Nightly e2e accounts';

// Follows the "Next" link of a tab's pager and waits for the second page, of want rows, to take
// the tab's place (asked for by htmx, the address following).
async function nextPage(page, tab, want) {
  const answered = page.waitForResponse((r) => {
    const u = new URL(r.url());
    return u.searchParams.get('tab') === tab && u.searchParams.get('page') === '2' &&
           r.request().headers()['hx-target'] === 'bka-tab-' + tab;
  });
  await page.locator(`#bka-tab-${tab} .pager-next`).click();
  assert.equal((await answered).status(), 200);
  await page.waitForFunction(([id, n]) =>
    document.querySelectorAll(`#${id} table tbody tr`).length === n, ['bka-tab-' + tab, want]);
  assert.equal(await page.locator('#bka-tab-' + tab).count(), 1, `the ${tab} tab was nested`);
  assert.equal(await page.locator(`#bka-tab-${tab} .pager-label`).textContent(), 'Page 2 of 2');
  await page.waitForURL((u) => u.searchParams.get('tab') === tab && u.searchParams.get('page') === '2');
}

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

test('the tabs of the Backups page arrive when shown and a new task is saved', {timeout: 300000},
     async (t) => {
  const {page, problems} = await e2e.signedIn(t, browser, process.env.PANEL_USER,
                                              process.env.PANEL_PASSWORD);
  await page.goto(e2e.base + '/app/backups', {waitUntil: 'load'});
  const runsTab = page.locator('#bka-tab-runs');
  assert.equal(await page.locator('#bka-tab-runs table').count(), 0,
               'the first tab carried the run history');

  // The account tasks, a page at a time: the next page takes the tab's place.
  const tasks = Number(process.env.PANEL_TASKS);
  const taskRows = page.locator('#bka-tab-tasks table tbody tr');
  assert.equal(await taskRows.count(), Math.min(PER_PAGE, tasks));
  assert.equal((await page.locator('#bka-tasks-title .pill').textContent()).trim(), String(tasks));
  await nextPage(page, 'tasks', tasks - PER_PAGE);
  assert.match(await taskRows.last().textContent(), new RegExp(process.env.PANEL_OLDEST_TASK));

  // The run history: its first page, the newest run first, once the tab shows.
  const runsShown = page.waitForResponse((r) => new URL(r.url()).searchParams.get('tab') === 'runs' &&
                                                r.request().headers()['hx-request'] === 'true');
  await page.getByRole('tab', {name: 'Runs'}).click();
  assert.equal((await runsShown).status(), 200);
  const rows = page.locator('#bka-tab-runs table tbody tr');
  await rows.first().waitFor();
  assert.equal(await rows.count(), Math.min(PER_PAGE, Number(process.env.PANEL_RUNS)));
  assert.match(await rows.first().textContent(), new RegExp(process.env.PANEL_NEWEST_RUN));
  assert.equal(await runsTab.count(), 1, 'the runs tab was nested');
  assert.equal(new URL(page.url()).searchParams.get('tab'), 'runs');
  await nextPage(page, 'runs', Number(process.env.PANEL_RUNS) - PER_PAGE);
  assert.match(await rows.last().textContent(), /Seeded run 0\b/);

  // The storage tab: the connection form's fields follow its type, as on a page opened there.
  await page.getByRole('tab', {name: 'Storage'}).click();
  const connForm = page.locator('#bka-tab-storage form:has(input[name=action][value=conn-save])');
  await connForm.waitFor();
  await connForm.locator('select[name=dest_type]').selectOption('s3');
  await connForm.locator('input[name=dest_bucket]').waitFor({state: 'visible'});
  assert.equal(await connForm.locator('input[name=dest_share]').isVisible(), false);
  // Fields side by side are level: the port's hint does not push its input below the host's.
  await connForm.locator('select[name=dest_type]').selectOption('ftp');
  const host = connForm.locator('input[name=dest_host]');
  await host.waitFor({state: 'visible'});
  const [hostBox, portBox] = [await host.boundingBox(), await connForm.locator('input[name=dest_port]').boundingBox()];
  assert.ok(portBox.x > hostBox.x, 'Host and Port are not side by side');
  assert.equal(Math.round(portBox.y), Math.round(hostBox.y), 'Host and Port are not level');

  // Back on the first tab, shown again without a second request: the main button.
  await page.getByRole('tab', {name: 'Accounts backup'}).click();
  const newTask = page.locator('#bka-tab-tasks').getByRole('link', {name: 'New task'});
  await Promise.all([page.waitForURL((u) => u.searchParams.has('new')), newTask.click()]);
  const form = page.locator('form:has(input[name=action][value=task-save])');
  await form.waitFor();
  await form.locator('input[name=name]').fill(TASK);
  await form.locator('input[name=all_accounts]').check();
  await form.locator('select[name=dest_type]').selectOption('local');
  await form.locator('input[name=dest_path]').fill('/var/backups/e2e');
  await Promise.all([
    page.waitForURL((u) => u.searchParams.get('flash') === 'Backup task saved.', {waitUntil: 'load'}),
    form.getByRole('button', {name: 'Save'}).click(),
  ]);
  const saved = page.locator('#bka-tab-tasks table tbody tr', {hasText: TASK});
  await saved.waitFor();
  assert.equal(await saved.count(), 1);
  assert.deepEqual(problems, []);
});
