// The SQL studio in headless Chromium, on a host whose MariaDB runs: the administrator makes the
// account bob; bob makes the database bob_shop and a database user on the Databases page, where
// the administrator's account filter applies when bob is picked; bob opens /app/sql, picks
// bob_shop in the tree, edits a cell of a table (seen again after a reload), adds a column in the
// table designer, runs a script in the console and sees its rows and its error; opens the
// relation diagram, imports a small CSV into a table, exports the table's data with the export
// options, imports a dump into the database and makes a second database, into which a file
// chosen in its row's Upload on the Databases page is imported; with the session cookie gone,
// the next request of the studio sends the page to /login?next=. No page shows a console error
// under the panel's security policy.
//
// Environment: PANEL_URL, PANEL_USER and PANEL_PASSWORD (an administrator).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';
import {audit} from './audit.mjs';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD'], 'PANEL_URL, PANEL_USER and PANEL_PASSWORD are needed');
const bobPassword = 'Studio-e2e-pw-41';

async function postForm(page, path, fields) {
  const csrf = await page.evaluate(() => JSON.parse(document.getElementById('panel-boot').textContent).csrf);
  const body = new URLSearchParams([['csrf', csrf], ...fields]).toString();
  const r = await page.request.post(e2e.base + path, {
    headers: {'Content-Type': 'application/x-www-form-urlencoded'}, data: body, maxRedirects: 0});
  assert.ok([200, 303].includes(r.status()), `${path}: ${r.status()}`);
}

test('an account user browses, edits and queries its database in the studio', {timeout: 600000}, async (t) => {
  const browser = await e2e.launch();
  t.after(() => browser.close());

  const admin = await (await e2e.newContext(t, browser)).newPage();
  const adminProblems = await e2e.watch(admin);
  await e2e.signIn(admin, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  await e2e.createAccount(admin, 'bob', bobPassword);
  assert.deepEqual(adminProblems, []);

  const context = await e2e.newContext(t, browser);
  const page = await context.newPage();
  // The studio's one request after the cookie is gone is answered by the sign-in redirect.
  const problems = await e2e.watch(page);
  await e2e.signIn(page, 'bob', bobPassword);
  // The first database from the empty list's button and the create form it opens.
  await page.goto(e2e.base + '/app/databases', {waitUntil: 'load'});
  await page.locator('.empty').getByRole('link', {name: 'Create database'}).click();
  const createForm = page.locator('#db-create-form');
  await createForm.waitFor();
  await createForm.locator('input[name=name]').fill('shop');
  await createForm.getByRole('button', {name: 'Create'}).click();
  const shopRow = (p) => p.locator('tr', {has: p.locator('[data-db-name="bob_shop"]')});
  await shopRow(page).waitFor();
  await postForm(page, '/app/databases', [['action', 'user-create'], ['tab', 'users'], ['name', 'web'],
                                          ['password', 'Web-pw-e2e-77']]);
  await postForm(page, '/app/databases', [['action', 'grant'], ['tab', 'users'], ['db', 'bob_shop'],
                                          ['user', 'bob_web'], ...['SELECT', 'INSERT', 'UPDATE', 'DELETE',
                                                                   'CREATE', 'ALTER', 'REFERENCES'].map((p) => ['privs', p])]);

  // The administrator's account filter on the Databases page applies as soon as an account is
  // picked.
  await admin.goto(e2e.base + '/app/databases', {waitUntil: 'load'});
  await admin.locator('#db-filter-databases').selectOption('bob');
  await admin.waitForURL((url) => url.searchParams.get('owner') === 'bob');
  await shopRow(admin).waitFor();
  assert.equal(await admin.locator('#db-filter-databases').inputValue(), 'bob');
  assert.deepEqual(adminProblems, []);

  await page.goto(e2e.base + '/app/sql', {waitUntil: 'load'});
  const tree = page.locator('.sqls-tree');
  await tree.getByRole('button', {name: 'bob_shop'}).waitFor();
  assert.deepEqual(await tree.locator('.sqls-db').allInnerTexts(), ['▸ bob_shop']);

  // A table made from the console.
  await page.getByRole('button', {name: '＋ SQL console'}).click();
  const pane = page.locator('.sqls-pane:not([hidden])');
  await pane.locator('select').selectOption('bob_shop');
  await pane.locator('textarea').fill(
      "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20)); INSERT INTO items VALUES (1,'apple'),(2,'pear')");
  await pane.getByRole('button', {name: 'Run'}).click();
  await pane.locator('output.notice.ok').nth(1).waitFor();

  // Edit a cell of the table, opened from the tree.
  await tree.getByRole('button', {name: 'bob_shop'}).click();
  await tree.locator('.sqls-table', {hasText: 'items'}).click();
  const grid = page.locator('.sqls-pane:not([hidden]) .sqls-grid');
  await grid.locator('td', {hasText: 'pear'}).dblclick();
  await grid.locator('input').fill('plum');
  await grid.locator('input').press('Enter');
  await grid.locator('td', {hasText: 'plum'}).waitFor();
  await page.reload({waitUntil: 'load'});
  await tree.getByRole('button', {name: 'bob_shop'}).click();
  await tree.locator('.sqls-table', {hasText: 'items'}).click();
  await page.locator('.sqls-pane:not([hidden]) .sqls-grid td', {hasText: 'plum'}).waitFor();

  // The table designer: a column added to the table is listed with the others.
  const tablePane = page.locator('.sqls-pane:not([hidden])');
  await tablePane.getByRole('button', {name: 'Structure'}).click();
  const addCol = tablePane.getByRole('form', {name: 'Add column'});
  await addCol.getByLabel('Name').fill('note');
  await addCol.getByLabel('Type').selectOption('VARCHAR');
  await addCol.getByLabel('Length').fill('30');
  await addCol.getByRole('button', {name: 'Add column'}).click();
  await tablePane.locator('.sqls-design td', {hasText: 'note'}).waitFor();
  assert.deepEqual(await tablePane.locator('.sqls-design tbody td:first-child').allInnerTexts(),
                   ['id', 'name', 'note']);
  await tablePane.getByRole('button', {name: 'Data'}).click();

  // A script with a failing statement: the rows of the first, the error of the second.
  // A console opened from the tab bar starts on the database last opened in the tree.
  await page.getByRole('button', {name: '＋ SQL console'}).click();
  const con = page.locator('.sqls-pane:not([hidden])');
  assert.equal(await con.locator('select').inputValue(), 'bob_shop');
  await con.locator('textarea').fill('SELECT name FROM items ORDER BY id; SELEC 2; SELECT 3');
  await con.getByRole('button', {name: 'Run'}).click();
  await con.locator('.sqls-result').nth(1).waitFor();
  assert.equal(await con.locator('.sqls-result').count(), 2);
  assert.deepEqual(await con.locator('.sqls-result').first().locator('td').allInnerTexts(), ['apple', 'plum']);
  assert.equal(await con.locator('.sqls-result').first().locator('.sqls-count').innerText(), '2 rows');
  assert.match(await con.locator('.sqls-result').nth(1).innerText(), /^Error: /);
  assert.deepEqual(problems, []);

  // The relation diagram of a table that refers to items; the keyboard opens a table from it.
  await con.locator('textarea').fill(
      'CREATE TABLE orders (id INT PRIMARY KEY, item_id INT, qty INT, FOREIGN KEY (item_id) REFERENCES items (id))');
  await con.getByRole('button', {name: 'Run'}).click();
  await con.locator('output.notice.ok').waitFor();
  // The tree shows what the console made.
  await tree.locator('.sqls-table', {hasText: 'orders'}).waitFor();
  await tree.getByRole('button', {name: 'Relations'}).click();
  const er = page.locator('.sqls-pane:not([hidden]) .sqls-er');
  await er.getByText('2 tables, 1 links').waitFor();
  assert.equal(await er.locator('.sqls-er-link').count(), 1);
  assert.deepEqual(await er.locator('.sqls-er-list td').allInnerTexts(), ['orders.item_id', 'items.id']);
  const zoom = er.getByRole('group', {name: 'Relations'}).getByRole('button').nth(1);
  const before = await zoom.innerText();
  await er.getByRole('button', {name: '+', exact: true}).click();
  assert.notEqual(await zoom.innerText(), before);
  await er.getByRole('button', {name: 'orders'}).first().focus();
  await page.keyboard.press('Enter');
  const orders = page.locator('.sqls-pane:not([hidden])');
  await orders.locator('.sqls-grid').waitFor();

  // A small CSV into orders: the row whose item does not exist is refused and named, the others
  // go in, the empty cell as NULL.
  await orders.getByRole('button', {name: 'Import', exact: true}).click();
  const imp = page.getByRole('dialog', {name: 'Import into orders'});
  await imp.getByLabel('File').setInputFiles({name: 'orders.csv', mimeType: 'text/csv',
                                              buffer: Buffer.from('ID,item_id,qty\n1,1,5\n2,2,\n3,99,1\n')});
  await imp.getByText('Matched 3 columns: id, item_id, qty').waitFor();
  await imp.getByLabel('Empty cells become NULL').check();
  await imp.getByRole('button', {name: 'Import', exact: true}).click();
  await imp.getByRole('status').filter({hasText: 'Inserted 2 rows'}).waitFor();
  assert.match(await imp.getByRole('alert').innerText(), /^Import failed: Row 3: .*foreign key/i);
  assert.match(await imp.locator('.jm-detail').innerText(), /Imported 3 of 3 rows/);
  await page.keyboard.press('Escape');
  await imp.waitFor({state: 'detached'});
  await orders.locator('.sqls-grid tbody tr').nth(1).waitFor();
  assert.deepEqual((await orders.locator('.sqls-grid tbody tr').nth(1).locator('td').allInnerTexts()).slice(0, 3),
                   ['2', '2', 'NULL']);

  // Export of the table's data alone, uncompressed.
  await orders.getByRole('button', {name: 'Export', exact: true}).click();
  const ex = page.getByRole('dialog', {name: 'Export this table'});
  await ex.getByLabel('Data', {exact: true}).check();
  await ex.getByLabel('Compress (gzip)').uncheck();
  const [download] = await Promise.all([page.waitForEvent('download'),
                                        ex.getByRole('button', {name: 'Download'}).click()]);
  assert.equal(download.suggestedFilename(), 'bob_shop.orders.sql');
  const dump = fs.readFileSync(await download.path(), 'utf8');
  assert.match(dump, /INSERT INTO `orders` VALUES/);
  assert.doesNotMatch(dump, /CREATE TABLE/);
  await ex.waitFor({state: 'detached'});

  // A dump file into the database, from the tree.
  await tree.getByRole('button', {name: 'Import', exact: true}).click();
  const dbImp = page.getByRole('dialog', {name: 'Import into bob_shop'});
  await dbImp.getByLabel('File').setInputFiles({name: 'notes.sql', mimeType: 'application/sql',
                                                buffer: Buffer.from('CREATE TABLE notes (id INT PRIMARY KEY);\nINSERT INTO notes VALUES (1);\n')});
  await dbImp.getByRole('button', {name: 'Import', exact: true}).click();
  await dbImp.getByRole('status').filter({hasText: 'Imported'}).waitFor();
  await dbImp.locator('.modal-actions').getByRole('button', {name: 'Close'}).click();
  await tree.locator('.sqls-table', {hasText: 'notes'}).waitFor();

  // A new database is named after the account, as the studio says.
  await tree.getByRole('button', {name: '＋DB'}).click();
  const newDB = page.getByRole('dialog', {name: 'New database'});
  await newDB.getByRole('button', {name: 'Create'}).click();
  await newDB.getByRole('alert').filter({hasText: 'Enter a database name.'}).waitFor();
  await newDB.getByLabel('Name').fill('blog');
  await newDB.getByRole('button', {name: 'Create'}).click();
  await page.getByRole('status').filter({hasText: 'Created as bob_blog — prefixed to your account.'}).waitFor();
  await tree.getByRole('button', {name: 'bob_blog', exact: true}).waitFor();
  assert.deepEqual(problems, []);

  // A file chosen in a row's Upload on the Databases page goes into that row's database through
  // the page's one upload form, as soon as it is chosen; the row then counts the new table.
  const dbs = await context.newPage();
  const dbsProblems = await e2e.watch(dbs);
  await dbs.goto(e2e.base + '/app/databases', {waitUntil: 'load'});
  const blogRow = dbs.locator('tr', {has: dbs.locator('[data-db-name="bob_blog"]')});
  await Promise.all([
    dbs.waitForEvent('load'),
    blogRow.locator('input[type=file]').setInputFiles(
        {name: 'posts.sql', mimeType: 'application/sql', buffer: Buffer.from('CREATE TABLE posts (id INT PRIMARY KEY);\n')}),
  ]);
  assert.equal((await dbs.locator('output.notice.ok').innerText()).trim(), 'Imported into bob_blog');
  assert.equal(await blogRow.locator('td.num').first().innerText(), '1');
  await dbs.close();
  assert.deepEqual(dbsProblems, []);

  // With its tabs open the studio has nothing assistive technology rates serious or critical, in
  // either theme and width, and a tab closes from the keyboard as with its ×.
  assert.deepEqual(await audit(page, 'owner', '/app/sql'), []);
  const tabCount = await page.getByRole('tab').count();
  await page.getByRole('button', {name: '＋ SQL console'}).click();
  await page.waitForFunction((n) => document.querySelectorAll('[role=tab]').length === n + 1, tabCount);
  await page.getByRole('tab').last().focus();
  await page.keyboard.press('Delete');
  await page.waitForFunction((n) => document.querySelectorAll('[role=tab]').length === n, tabCount);

  // At a phone's width the work area takes the screen and the tree is a drawer: opened from the
  // tab bar, shut by picking a table.
  const phone = await context.newPage();
  const phoneProblems = await e2e.watch(phone);
  await phone.setViewportSize({width: 390, height: 844});
  await phone.goto(e2e.base + '/app/sql', {waitUntil: 'load'});
  const phoneTree = phone.locator('.sqls-tree');
  const drawerBtn = phone.getByRole('button', {name: '☰ Databases'});
  await drawerBtn.waitFor();
  assert.equal(await phoneTree.isVisible(), false, 'the tree is shut at first');
  const work = await phone.locator('.sqls-work').boundingBox();
  assert.ok(work.width > 300, `the work area is ${work.width}px wide`);
  await drawerBtn.click();
  await phoneTree.getByRole('button', {name: 'bob_shop'}).click();
  await phoneTree.locator('.sqls-table', {hasText: 'items'}).click();
  await phone.getByRole('tab', {name: 'items'}).waitFor();
  assert.equal(await phoneTree.isVisible(), false, 'picking a table shuts the drawer');
  assert.equal(await drawerBtn.getAttribute('aria-expanded'), 'false');
  assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1),
            'the studio does not scroll sideways');
  await phone.close();
  assert.deepEqual(phoneProblems, []);

  // The session is gone: the next request of the studio leads to the sign-in page.
  await page.getByRole('tab', {name: /^SQL console/}).click();
  await context.clearCookies();
  await Promise.all([page.waitForURL((u) => u.pathname === '/login', {waitUntil: 'load'}),
                     con.getByRole('button', {name: 'Run'}).click()]);
  assert.equal(new URL(page.url()).searchParams.get('next'), '/app/sql');
});
