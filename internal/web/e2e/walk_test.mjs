// Every page of the shell, in headless Chromium, as an administrator and as an account user:
// each entry of the sidebar the user is shown, every tab link found on those pages (and on the
// pages those lead to) and every tab button clicked, each pane it shows audited as a page. No
// page may report a script error, a console error, a violation of the security policy or an
// error status, and each page and pane must pass the audit of audit.mjs (axe-core serious or
// critical violations, sideways scrolling, catalogue keys shown as text, cramped forms) in
// both themes at desktop and phone width; a list the server sends without rows says so in
// words, and every share in the status bar says whether it is the free or the used part. A
// page the user may not open and one that does not exist answer in the frame, with a heading
// and a way back. Then the main action of service control pressed with its verdict checked
// against the row, a scan schedule of the antivirus page added and opened again, the backup form
// of My Backups, and what the stylesheet owes the pages: the skip link, the distance of submit
// buttons and headings in forms from the field before them, and the underline of a link in
// running text.
//
// With PANEL_SHOTS naming a directory, the screenshots of the audit are kept there. PANEL_ROLE
// ("admin" or "user") runs only that role's walk, so that each fits the time of one test.
//
// The caller (cmd/panel's browser test) runs the panel on a host of its own and passes PANEL_URL
// and PANEL_USER, PANEL_PASSWORD (an administrator); the account user is created here.
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';
import {audit, bareTables, crampedInForms, haveAxe, shotsDir} from './audit.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD'],
               'PANEL_URL must name a running panel and PANEL_USER, PANEL_PASSWORD an administrator');

const ACCOUNT = 'walker';
const ACCOUNT_PASSWORD = 'W4lker e2e pass';
// The owner's domain, whose zone this host serves, and the host of it the owner's new site takes.
const ZONE = 'walker.example.test';
const SITE_HOST = 'shop';
const role = process.env.PANEL_ROLE || '';
const skipUnless = (r) => (role && role !== r ? `only the ${role} walk runs` : false);

// The job forms of an account owner, who sees no job window (the outcome level of the default
// plan): the page, what to fill in, where the form posts, and where the job's answer leads once
// it has succeeded.
const ownerJobForms = [
  {name: 'Create site', path: '/app/sites/new', form: 'form:has(input[name=action][value=create])',
   posts: '/app/sites',
   fill: async (form) => {
     await form.locator('input[name=host]').fill(SITE_HOST);
     await form.locator('select[name=domain_zone]').selectOption(ZONE);
   },
   leads: (u) => u.pathname === `/app/sites/${SITE_HOST}.${ZONE}`},
  {name: 'Back up now', path: '/app/mybackups?tab=backup', form: 'form:has(input[name=action][value=backup-run])',
   posts: '/app/mybackups',
   fill: async () => {}, leads: (u) => u.pathname === '/app/mybackups' && u.searchParams.get('tab') === 'backup'},
];

// Presses the main button of the job form c as the owner of page and follows it to where its
// answer leads; the job's outcome as that page shows it.
async function pressOwnerJobForm(page, c) {
  await page.goto(e2e.base + c.path, {waitUntil: 'load'});
  await settle(page);
  const form = page.locator(c.form);
  assert.equal(await form.count(), 1, `${c.name}: no form`);
  await c.fill(form);
  // The page the job leads to may be the one it started from (a tab reloaded): a new document.
  await Promise.all([page.waitForEvent('load', {timeout: 300000}),
                     form.locator('button[type=submit]').click()]);
  assert.ok(c.leads(new URL(page.url())), `${c.name}: led to ${page.url()}`);
  await settle(page);
}

// Submits form (a locator) whose answer is a page of its own (no job), which must not refuse it.
async function submitAndLoad(page, form) {
  const [reply] = await Promise.all([page.waitForNavigation({waitUntil: 'load'}),
                                     form.locator('button[type=submit]').click()]);
  assert.equal(reply.status(), 200, await page.textContent('#content'));
}

// A cron job of the owner's, so that each walk audits a row of the cron list with its buttons.
async function addOwnersCronJob(page) {
  await page.goto(e2e.base + `/app/cron?new=1&owner=${ACCOUNT}`, {waitUntil: 'load'});
  const form = page.locator('form:has(input[name=action][value=save])').first();
  await form.locator('[name=command]').fill('true');
  await submitAndLoad(page, form);
}

// What a new customer's host has before the owner makes a site, each set up by the
// administrator on its page: a web server, a DNS server with a nameserver, and a zone of the
// owner's, so that the new-site form offers a domain and its job can serve the site.
async function prepareOwnersHost(page) {
  await e2e.installVariant(page, 'nginx');
  await page.waitForLoadState('load');
  await page.goto(e2e.base + '/app/dnssys?tab=engine', {waitUntil: 'load'});
  await e2e.runJob(page, page.locator(
      'form:has(input[name=action][value=install]):has(input[name=engine][value=bind])'));
  await page.waitForLoadState('load');
  await page.goto(e2e.base + '/app/dnssys?tab=nameservers', {waitUntil: 'load'});
  const ns = page.locator('form.dns-ns-add');
  await ns.locator('input[name=hostname]').fill(`ns1.${ZONE}`);
  await ns.locator('input[name=ip]').fill('192.0.2.53');
  await submitAndLoad(page, ns);
  await page.goto(e2e.base + '/app/domains', {waitUntil: 'load'});
  const zone = page.locator('form.dom-create');
  await zone.locator('input[name=name]').fill(ZONE);
  await zone.locator('[name=owner]').selectOption(ACCOUNT);
  await submitAndLoad(page, zone);
  const said = await page.textContent('main');
  assert.ok(said.includes(`Zone ${ZONE} created.`), said);
}

let browser;
before(async () => {
  browser = await e2e.launch();
  const context = await browser.newContext({ignoreHTTPSErrors: true});
  const page = await context.newPage();
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  await e2e.createAccount(page, ACCOUNT, ACCOUNT_PASSWORD);
  await addOwnersCronJob(page);
  if (role !== 'admin') await prepareOwnersHost(page);
  await context.close();
  // An unread notification for the owner too (the administrator's is the account's job), so
  // that each walk audits the frame with its badge.
  if (role !== 'admin') {
    const owner = await browser.newContext({ignoreHTTPSErrors: true});
    const ownerPage = await owner.newPage();
    await e2e.signIn(ownerPage, ACCOUNT, ACCOUNT_PASSWORD);
    await pressOwnerJobForm(ownerPage, ownerJobForms.find((c) => c.name === 'Back up now'));
    await owner.close();
  }
});
after(async () => {
  await browser.close();
  if (shotsDir) console.log(`screenshots of the pages: ${shotsDir}`);
  if (!haveAxe) console.log('axe-core missing: accessibility not checked (run scripts/setup)');
});

// A page of browser signed in as user, with what goes wrong on it.
async function signedIn(t, user, password) {
  const page = await (await e2e.newContext(t, browser)).newPage();
  const problems = await e2e.watch(page, expectedErrors);
  await e2e.signIn(page, user, password);
  assert.equal(new URL(page.url()).pathname, '/app/dashboard');
  // The frame is audited with an unread notification, whose badge must read in either theme.
  await page.locator('.notif-badge').waitFor({state: 'visible'});
  return {page, problems};
}

// Waits until the page's script has started and its partials have come: the event stream
// stays open, so the network never goes idle, but htmx marks each request it has in flight.
async function settle(page) {
  await page.waitForFunction(() => window.Alpine && window.htmx);
  await page.evaluate(() => new Promise((done) => {
    requestAnimationFrame(() => requestAnimationFrame(done));
  }));
  await page.waitForFunction(() => document.readyState === 'complete' &&
                                   !document.querySelector('.htmx-request') &&
                                   document.fonts.status === 'loaded');
  // The health check runs by itself on its first visit; its page is audited once the check has
  // ended, so that what is audited (its results) does not hang on the speed of the host.
  await page.waitForFunction(() => !document.querySelector('#hc-run[disabled]'), null,
                             {timeout: 300000});
}

// Visits every sidebar entry of page and the tab links found on the way, auditing each page
// and clicking each tab button; the paths visited, each with the status of its answer, and what
// the audits found. who names the role in the screenshots' folder.
async function walk(page, who) {
  await page.goto(e2e.base + '/app/dashboard', {waitUntil: 'load'});
  const hrefs = (sel) => page.$$eval(sel, (as) => as.map((a) => a.getAttribute('href')));
  const queue = [...new Set(await hrefs('#sidebar a.nav-link[href]'))];
  assert.ok(queue.length > 0, 'no sidebar entries');
  const statuses = {};
  const audited = [];
  // Opens path and audits it and the pane of each of its tab buttons; queues its tab links.
  const visit = async (path) => {
    const reply = await page.goto(e2e.base + path, {waitUntil: 'load'});
    statuses[path] = reply.status();
    const html = await reply.text();
    await settle(page);
    const found = await auditWithHiddenStates(page, who, path);
    for (const table of await bareTables(page, html)) {
      found.push(`${path}: a list without rows shows no empty state: ${table}`);
    }
    for (const href of await hrefs('#content .tabs a.tab[href]')) {
      if (href.startsWith('/app/') && !queue.includes(href)) queue.push(href);
    }
    const buttons = page.locator('#content .tabs button.tab:visible');
    for (let b = 0; b < await buttons.count(); b++) {
      const button = buttons.nth(b);
      const label = (await button.textContent()).trim();
      // The pane it shows, as a page of its own.
      const name = `${path} tab ${label}`;
      found.push(...await again(page, name, () => showPane(page, button, who, name)));
    }
    return found;
  };
  for (let i = 0; i < queue.length; i++) {
    try {
      audited.push(...await visit(queue[i]));
    } catch (e) {
      e.message = `${queue[i]}: ${e.message} (now at ${page.url()})`;
      throw e;
    }
  }
  return {statuses, audited};
}

// The findings of check on the pane name of page, run once more when the page reloaded itself
// meanwhile (a job or a live event of its own), which shows the first tab again; it says so with
// the address it came to.
async function again(page, name, check) {
  try {
    return await check();
  } catch (e) {
    if (!/context was destroyed|navigat/i.test(e.message)) throw e;
    console.log(`${name} reloaded itself during its check (now at ${page.url()}): ${e.message}`);
    await page.waitForLoadState('load');
    await settle(page);
    return check();
  }
}

// States of a page that it does not open on, set by the walk where the page has them and audited
// as states of their own: each destination form on a remote type (FTP, with its Test connection
// under the folder), and the SSH options set away from their recommendations (each with its
// "Use it"). Each sets its state on the fields page shows and says whether it changed one.
const hiddenStates = [
  {name: 'a destination on FTP',
   set: (page) => page.evaluate(() => {
     const types = [...document.querySelectorAll('#content select[name=dest_type]')].filter(
         (s) => s.getClientRects().length > 0 && s.value !== 'ftp' && s.querySelector('option[value=ftp]'));
     for (const s of types) {
       s.value = 'ftp';
       s.dispatchEvent(new Event('change', {bubbles: true}));
     }
     return types.length > 0;
   })},
  {name: 'the SSH options off their recommendations',
   set: (page) => page.evaluate(() => {
     const matching = [...document.querySelectorAll('#content [data-ssh-opt]:has([data-ssh-rec]) [name]')].filter(
         (f) => f.getClientRects().length > 0 &&
                f.value === f.closest('[data-ssh-opt]').querySelector('[data-ssh-rec]').dataset.sshRec);
     for (const f of matching) {
       // The system default (a blank) is never the recommendation itself.
       f.value = '';
       f.dispatchEvent(new Event('change', {bubbles: true}));
     }
     return matching.length > 0;
   })},
];

// The audit of page as name, and of each hidden state it has.
async function auditWithHiddenStates(page, who, name) {
  const found = await audit(page, who, name);
  for (const state of hiddenStates) {
    if (!await state.set(page)) continue;
    await settle(page);
    found.push(...await audit(page, who, `${name} with ${state.name}`));
  }
  return found;
}

// Clicks the tab button and audits the pane it shows.
async function showPane(page, button, who, name) {
  await button.click();
  // Until the page shows the tab as chosen (a button that stays unmarked, 10 s at most).
  await button.evaluate((el) => new Promise((done) => {
    const chosen = () => el.classList.contains('active') ||
                         el.getAttribute('aria-selected') === 'true';
    if (chosen()) return done();
    const seen = new MutationObserver(() => { if (chosen()) { seen.disconnect(); done(); } });
    seen.observe(el, {attributes: true});
    setTimeout(() => { seen.disconnect(); done(); }, 10000);
  }));
  await settle(page);
  return auditWithHiddenStates(page, who, name);
}

// Opens path, which must answer status inside the frame: the sidebar, a heading, a link back to
// the dashboard and a document with a title and a language; the audit's findings.
async function framedError(page, who, path, status) {
  const reply = await page.goto(e2e.base + path, {waitUntil: 'load'});
  assert.equal(reply.status(), status, path);
  await settle(page);
  assert.ok(await page.locator('#sidebar a.nav-link').count() > 0, `${path}: no sidebar`);
  assert.ok((await page.textContent('#content h1')).trim() !== '', `${path}: no heading`);
  assert.ok(await page.locator('#content a[href="/app/dashboard"]').count() > 0, `${path}: no way back`);
  assert.notEqual(await page.title(), '', `${path}: no title`);
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  return audit(page, who, path);
}

// The error statuses of the pages the walk opens on purpose, and the console's note of them
// (status 0).
const expectedErrors = (url, status) =>
  ([0, 404].includes(status) && url.endsWith('/app/no-such-page')) ||
  ([0, 403].includes(status) && url.endsWith('/app/users'));

// The paths whose page did not answer 200 (after redirects).
const failing = (statuses) => Object.entries(statuses).filter(([, s]) => s !== 200);

// The items of the status bar that show a share ("a / b"), memory and disk, whose label does
// not say whether it is the free or the used part; as text.
const unnamedShares = (page) => page.$$eval('#sysbar .sb-item:is(:has(#sb-mem), :has(#sb-disk))',
    (items) => items.filter((i) => !/\b(free|used)\b/i.test(i.querySelector('.sb-k')?.textContent || ''))
                   .map((i) => i.textContent.trim()));

test('an administrator visits every page of the shell cleanly',
     {timeout: 1400000, skip: skipUnless('admin')}, async (t) => {
  const {page, problems} = await signedIn(t, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  const {statuses, audited} = await walk(page, 'admin');
  audited.push(...await framedError(page, 'admin', '/app/no-such-page', 404));
  for (const path of ['/app/users', '/app/stack', '/app/apache?tab=security', '/app/profile']) {
    assert.ok(path in statuses, `${path} not visited: ${Object.keys(statuses).join(' ')}`);
  }
  assert.deepEqual(failing(statuses), []);
  // Every finding, where an assertion's message would cut the list short.
  for (const found of [...problems, ...audited]) console.log(found);
  assert.deepEqual({problems, audited, shares: await unnamedShares(page)},
                   {problems: [], audited: [], shares: []});
});

test('an account user visits every page of the shell cleanly',
     {timeout: 1400000, skip: skipUnless('user')}, async (t) => {
  const {page, problems} = await signedIn(t, ACCOUNT, ACCOUNT_PASSWORD);
  const {statuses, audited} = await walk(page, 'user');
  assert.ok('/app/sites' in statuses, Object.keys(statuses).join(' '));
  assert.ok(!('/app/users' in statuses), 'an account user is shown the Users page');
  // Every link of the frame leads to a page the user may open.
  const frameLinks = await page.$$eval('#sidebar a[href^="/app/"], header.topbar a[href^="/app/"]',
                                       (as) => [...new Set(as.map((a) => a.getAttribute('href')))]);
  for (const href of frameLinks) {
    const reply = await page.goto(e2e.base + href, {waitUntil: 'load'});
    assert.equal(reply.status(), 200, `the frame links to ${href}`);
  }
  audited.push(...await framedError(page, 'user', '/app/users', 403));
  assert.deepEqual(failing(statuses), []);
  // Every finding, where an assertion's message would cut the list short.
  for (const found of [...problems, ...audited]) console.log(found);
  assert.deepEqual({problems, audited, shares: await unnamedShares(page)},
                   {problems: [], audited: [], shares: []});
});

// Restart, the main action of service control, on the row of a unit the panel manages: the
// page comes back with a verdict naming the unit, and the row's status agrees with it. The
// tables of the groups line their status columns up.
test('an administrator restarts a service from service control',
     {timeout: 120000, skip: skipUnless('admin')}, async (t) => {
  const {page, problems} = await signedIn(t, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  await page.goto(e2e.base + '/app/svccontrol', {waitUntil: 'load'});
  await settle(page);
  const lefts = await page.$$eval('.svc-table thead th:nth-child(2)', (ths) => ths
      .filter((th) => th.getClientRects().length > 0)
      .map((th) => Math.round(th.getBoundingClientRect().left)));
  assert.ok(lefts.length > 1, `${lefts.length} service tables shown`);
  assert.equal(new Set(lefts).size, 1, `the status columns start at ${lefts.join(', ')} px`);

  const row = page.locator('.svc-row:visible').first();
  const unit = await row.getAttribute('data-unit');
  page.once('dialog', (d) => d.accept());
  await Promise.all([
    page.waitForURL((u) => u.searchParams.has('flash') || u.searchParams.has('err'), {waitUntil: 'load'}),
    row.locator('form:has(input[name=action][value=restart]) button[type=submit]').click(),
  ]);
  await settle(page);
  const verdict = page.locator('#page-notice .notice').first();
  const said = (await verdict.textContent()).trim();
  assert.ok(said.includes(unit), `the verdict "${said}" does not name ${unit}`);
  const running = await page.getAttribute('#content', 'data-status-ok');
  const status = (await page.locator(`.svc-row[data-unit="${unit}"] [data-role=status]`).textContent()).trim();
  const ok = await verdict.evaluate((n) => n.classList.contains('ok'));
  assert.equal(status === running, ok, `the row reads "${status}" under the verdict "${said}"`);
  assert.deepEqual(problems, []);
});

// The Schedule tab of the antivirus page, its main action: a schedule added through the editor
// is listed once the page comes back, and its Edit button opens the editor on it.
test('an administrator adds an antivirus scan schedule and opens it again',
     {timeout: 300000, skip: skipUnless('admin')}, async (t) => {
  const {page, problems} = await signedIn(t, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  await page.goto(e2e.base + '/app/mailav?tab=schedule', {waitUntil: 'load'});
  await settle(page);
  await page.click('#av-schedule [data-av-sched="new"]');
  const form = page.locator('#av-sched-form');
  await form.locator('input[name=name]').fill('Walk nightly');
  await form.locator('select[name=target]').selectOption('homes');
  await form.locator('button[type=submit]').click();
  const row = page.locator('#av-sched-table tbody tr', {hasText: 'Walk nightly'});
  await row.waitFor();
  await settle(page);
  await row.locator('[data-av-sched="edit"]').click();
  await form.waitFor({state: 'visible'});
  assert.equal(await form.locator('input[name=name]').inputValue(), 'Walk nightly');
  assert.equal(await form.locator('select[name=target]').inputValue(), 'homes');
  assert.deepEqual(problems, []);
});

// My Backups asks for a passphrase only once Encrypt is ticked, and its button keeps its
// distance from the fields.
test('the backup form of My Backups asks for a passphrase only to encrypt',
     {skip: skipUnless('user')}, async (t) => {
  const {page, problems} = await signedIn(t, ACCOUNT, ACCOUNT_PASSWORD);
  await page.goto(e2e.base + '/app/mybackups?tab=backup', {waitUntil: 'load'});
  await settle(page);
  const form = page.locator('form:has(input[name=action][value=backup-run])');
  const passphrase = form.locator('input[name=passphrase]');
  assert.equal(await passphrase.isVisible(), false, 'the passphrase shows while Encrypt is off');
  await form.locator('input[name=encrypt]').check();
  await passphrase.waitFor({state: 'visible'});
  assert.deepEqual(await page.evaluate(crampedInForms), []);
  assert.deepEqual(problems, []);
});

// Without the job window, each job form of an owner goes where its job's answer leads once the
// job has succeeded: a new site's editor, the tab of the backups. The page shows the job's
// outcome, and nothing is sent twice.
test('an owner\'s job forms lead where their jobs\' answers say',
     {timeout: 900000, skip: skipUnless('user')}, async (t) => {
  const {page, problems} = await signedIn(t, ACCOUNT, ACCOUNT_PASSWORD);
  assert.equal(await page.evaluate(() => window.PANEL_JOBMODAL), false, 'the owner sees the job window');
  for (const c of ownerJobForms) {
    const posts = [];
    const count = (r) => { if (r.method() === 'POST' && new URL(r.url()).pathname === c.posts) posts.push(r.url()); };
    page.on('request', count);
    await pressOwnerJobForm(page, c);
    page.off('request', count);
    assert.equal(posts.length, 1, `${c.name}: posted ${posts.length} times`);
    // The job the form started, the newest of the owner's, has ended well.
    const job = await page.evaluate(() => fetch('/app/jobs/feed').then((r) => r.json()).then(
        (feed) => feed.jobs.filter((j) => !String(j.id).startsWith('n-')).sort((a, b) => (b.running ? 1 : 0) - (a.running ? 1 : 0) || b.fin - a.fin)[0]));
    assert.ok(job && !job.running && job.result !== 'error', `${c.name}: ${JSON.stringify(job)}`);
  }
  assert.deepEqual(problems, []);
});

// A save answers with its page, which says what was done; a reload of that answer shows the
// same page again and posts nothing.
const saves = [
  {name: 'cron Save of an account', who: 'admin', path: `/app/cron?new=1&owner=${ACCOUNT}`,
   form: 'form:has(input[name=action][value=save])',
   fill: (form) => form.locator('[name=command]').fill('true'), said: 'Cron job saved.'},
  {name: 'the job settings of an administrator', who: 'admin', path: '/app/jobs?tab=settings',
   form: 'form:has(input[name=notifications])', fill: async () => {}, said: 'Preferences saved.'},
  {name: 'the job settings of an owner', who: 'user', path: '/app/jobs?tab=settings',
   form: 'form:has(input[name=notifications])', fill: async () => {}, said: 'Preferences saved.'},
];
for (const who of ['admin', 'user']) {
  test(`the saves of ${who === 'admin' ? 'an administrator' : 'an owner'} reload without posting again`,
       {skip: skipUnless(who)}, async (t) => {
    const {page, problems} = who === 'admin'
        ? await signedIn(t, process.env.PANEL_USER, process.env.PANEL_PASSWORD)
        : await signedIn(t, ACCOUNT, ACCOUNT_PASSWORD);
    for (const c of saves.filter((c) => c.who === who)) {
      await page.goto(e2e.base + c.path, {waitUntil: 'load'});
      await settle(page);
      const form = page.locator(c.form).first();
      await c.fill(form);
      await Promise.all([page.waitForURL((u) => u.searchParams.has('flash'), {waitUntil: 'load'}),
                         form.locator('button[type=submit]').first().click()]);
      await settle(page);
      assert.match(await page.textContent('main'), new RegExp(c.said.replace('.', '\\.')), c.name);
      // Each reload asks for the page the answer named again (its notice shown once: the frame
      // takes it out of the address) and posts nothing.
      const at = new URL(page.url()).pathname;
      for (let load = 1; load <= 2; load++) {
        const posts = [];
        const count = (r) => { if (r.method() === 'POST') posts.push(r.url()); };
        page.on('request', count);
        const reply = await page.reload({waitUntil: 'load'});
        await settle(page);
        page.off('request', count);
        assert.deepEqual(posts, [], `${c.name}: reload ${load} posted`);
        assert.equal(reply.status(), 200, `${c.name}: reload ${load}`);
        assert.equal(new URL(page.url()).pathname, at, `${c.name}: reload ${load}`);
      }
    }
    assert.deepEqual(problems, []);
  });
}

// An administrator's page refuses an owner's large form without reading it, and the browser
// shows the refusal's page, not a network error: over HTTP/2 the stream is ended only after the
// answer, which the browser reads although its upload was cut short.
test('an owner\'s large form to an administrator\'s page shows the refusal',
     {skip: skipUnless('user')}, async (t) => {
  const page = await (await e2e.newContext(t, browser)).newPage();
  await e2e.signIn(page, ACCOUNT, ACCOUNT_PASSWORD);
  const [reply] = await Promise.all([
    page.waitForNavigation({waitUntil: 'load'}),
    page.evaluate((size) => {
      const form = Object.assign(document.createElement('form'),
                                 {method: 'post', action: '/app/users', enctype: 'multipart/form-data'});
      form.append(Object.assign(document.createElement('textarea'), {name: 'notes', value: 'x'.repeat(size)}));
      document.body.append(form);
      form.submit();
    }, 8 << 20),
  ]);
  assert.equal(reply.status(), 403);
  assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol), 'h2');
  assert.match(await page.title(), /^Not allowed/);
});

test('the stylesheet spaces forms, marks links and offers the skip link',
     {skip: skipUnless('admin')}, async (t) => {
  const {page: admin} = await signedIn(t, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  for (const path of ['/app/profile', '/app/loginprotect', '/app/api']) {
    await admin.goto(e2e.base + path, {waitUntil: 'load'});
    await settle(admin);
    const panes = admin.locator('#content .tabs button.tab');
    for (let b = 0; b < Math.max(1, await panes.count()); b++) {
      if (await panes.count()) await panes.nth(b).click();
      assert.deepEqual(await admin.evaluate(crampedInForms), [], `${path} tab ${b}`);
    }
  }

  // A link inside running text is told from its text by more than colour.
  await admin.goto(e2e.base + '/app/loginprotect', {waitUntil: 'load'});
  const enrol = admin.locator('#content p a[href="/app/profile?tab=security"]');
  assert.equal(await enrol.count(), 1);
  assert.match(await enrol.evaluate((a) => getComputedStyle(a).textDecorationLine), /underline/);

  // The first Tab press reaches the skip link, shown only then; following it, the next Tab
  // reaches the page's own controls instead of the sidebar's.
  const page = admin;
  await page.goto(e2e.base + '/app/profile', {waitUntil: 'load'});
  await settle(page);
  const skip = page.locator('a.skip-link');
  assert.equal(await skip.getAttribute('href'), '#content');
  const onScreen = () => skip.evaluate((a) => {
    const r = a.getBoundingClientRect();
    return r.bottom > 0 && r.right > 0 && r.top < innerHeight && getComputedStyle(a).opacity !== '0';
  });
  assert.equal(await onScreen(), false, 'the skip link shows before it has the focus');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link');
  assert.equal(await onScreen(), true, 'the focused skip link is not shown');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.ok(await page.evaluate(() => document.getElementById('content').contains(document.activeElement)),
            await page.evaluate(() => document.activeElement.outerHTML.slice(0, 200)));
});
