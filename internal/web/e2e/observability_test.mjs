// The Monitoring page in headless Chromium, tab by tab, on a host with MariaDB, PostgreSQL, the
// mail stack and a log being written: each view shows what its endpoint answered — a process
// of the host and the per-account charts (system), a connection held open by this script (web),
// the mail queue's count with the message queued before the panel started (mail), a database
// created on each engine in its report and the trend series (databases), and on the logs tab a
// line appended to the log after its stream opened, again after leaving the tab and coming
// back, and the search hit for it. No tab holds a placeholder, no page logs a console error or
// sees an error status.
//
// The caller (cmd/panel's browser test) runs the panel on a host of its own and passes
// PANEL_URL and PANEL_USER, PANEL_PASSWORD (an administrator), PANEL_PID (the panel's process,
// whose mount namespace holds the log PANEL_LOG of source PANEL_LOG_SRC), PANEL_MYSQL_DB and
// PANEL_PG_DB (a database on each engine), PANEL_PROCESS (a command running on the host) and
// PANEL_QUEUED (the number of messages in the mail queue), and PANEL_SHOTS, a folder for a
// screenshot of each tab, when it keeps them. Exit status 77 (skipped) when
// Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import net from 'node:net';
import * as e2e from './harness.mjs';

const env = process.env;
e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD', 'PANEL_PID', 'PANEL_LOG', 'PANEL_LOG_SRC',
                'PANEL_MYSQL_DB', 'PANEL_PG_DB', 'PANEL_PROCESS', 'PANEL_QUEUED'],
               'PANEL_URL must name a running panel, PANEL_USER, PANEL_PASSWORD an administrator, ' +
               'PANEL_PID its process, PANEL_LOG and PANEL_LOG_SRC a log and its source, ' +
               'PANEL_MYSQL_DB, PANEL_PG_DB a database on each engine, PANEL_PROCESS a running ' +
               'command and PANEL_QUEUED the mail queue\'s count');

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

// Appends line to the log, in the panel's mount namespace.
function appendLog(line) {
  execFileSync('nsenter', ['-t', env.PANEL_PID, '-m', 'sh', '-c', 'printf "%s\\n" "$1" >> "$2"', 'sh',
                           line, env.PANEL_LOG]);
}

async function openTab(page, name) {
  await page.locator(`.tabs [role=tab]:has-text("${name}")`).first().click();
}

async function shot(page, name) {
  if (!env.PANEL_SHOTS) return;
  await page.screenshot({path: env.PANEL_SHOTS + '/' + name + '.png', fullPage: true});
}

function panel(page, id) {
  return page.locator('#' + id);
}

test('every tab of the Monitoring page shows what its endpoint answered', async (t) => {
  // A web connection to count: a listener on the web port of this network and one client on it.
  const server = net.createServer((s) => s.on('error', () => {}));
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(80, '127.0.0.1', resolve);
  });
  const client = net.connect(80, '127.0.0.1');
  await new Promise((resolve) => client.once('connect', resolve));
  t.after(() => {
    client.destroy();
    server.close();
  });

  const {page, problems} = await e2e.signedIn(t, browser, env.PANEL_USER, env.PANEL_PASSWORD);
  await page.goto(e2e.base + '/app/observability', {waitUntil: 'load'});

  // System: the live snapshot names a process of the host; the system log and the charts.
  const system = panel(page, 'obs-system');
  await system.locator('[data-obs-top-procs] tr td.obs-cmd').first().waitFor();
  await page.waitForFunction((cmd) => [...document.querySelectorAll('[data-obs-top-procs] td.obs-cmd')]
                                 .some((td) => td.textContent.includes(cmd)), env.PANEL_PROCESS);
  assert.match(await system.locator('[data-obs-top-cpu]').textContent(), /^\d+ %$/);
  await page.waitForFunction(() => document.querySelector('[data-obs-syslog]').textContent.trim() !== '' &&
                                   !document.querySelector('[data-obs-syslog]').textContent.includes('Loading'));
  await system.locator('[data-obs-charts] figure .uplot').first().waitFor();
  await shot(page, 'system');

  // Web: the connection this script holds is counted and listed.
  await openTab(page, 'Web');
  const web = panel(page, 'obs-web');
  await page.waitForFunction(() => Number(document.querySelector('[data-obs-conns-http]').textContent) >= 1);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-obs-conns-list="http"] td')]
                                 .some((td) => td.textContent === '127.0.0.1'));
  assert.equal(await web.isVisible(), true);
  await shot(page, 'web');

  // Mail: the overview of the installed stack with the queued message, linked to the queue.
  await openTab(page, 'Mail');
  const mail = panel(page, 'obs-mail');
  await mail.locator('[data-obs-mail-body]').waitFor();
  await page.waitForFunction((n) => document.querySelector('[data-obs-mail-queue]').textContent === n,
                             env.PANEL_QUEUED);
  assert.equal(await mail.locator('a.stat:has([data-obs-mail-queue])').getAttribute('href'),
               '/app/mailserver?tab=queue');
  await shot(page, 'mail');
  await mail.locator('[data-obs-sub="logs"]').click();
  await page.waitForFunction(() => !document.querySelector('[data-obs-maillog]').textContent.includes('Loading'));
  await mail.locator('[data-obs-sub="diag"]').click();
  await mail.locator('[data-obs-form="trace"] input[name=addr]').fill('nobody@nowhere.example');
  await mail.locator('[data-obs-form="trace"] button[type=submit]').click();
  await page.waitForFunction(() => document.querySelector('[data-obs-trace]').textContent.includes('nowhere.example'));
  await shot(page, 'mail-diagnostics');

  // Databases: each engine's report lists the database made for it, and the trend is drawn.
  await openTab(page, 'Databases');
  const dbs = panel(page, 'obs-databases');
  for (const [engine, db] of [['mysql', env.PANEL_MYSQL_DB], ['pg', env.PANEL_PG_DB]]) {
    await dbs.locator(`[data-obs-engine="${engine}"]`).click();
    await page.waitForFunction((name) => {
      const list = document.querySelector('[data-obs-db-list="largest_dbs"]');
      return list && [...list.querySelectorAll('td')].some((td) => td.textContent === name);
    }, db);
    await dbs.locator('[data-obs-charts] figure .uplot').first().waitFor();
    assert.ok(new URL(page.url()).searchParams.get('eng') === engine, engine + ' is not in the address');
    await shot(page, 'databases-' + engine);
  }

  // Logs: the source named in the address opens; a line appended after its stream opened shows.
  await page.goto(e2e.base + '/app/observability?tab=logs&src=' + env.PANEL_LOG_SRC, {waitUntil: 'load'});
  const logs = panel(page, 'obs-logs');
  const out = logs.locator('[data-obs-log-out]');
  await page.waitForFunction(() => document.querySelector('[data-obs-log-state]').textContent === 'live');
  await page.waitForFunction(() => document.querySelector('[data-obs-log-out]').textContent.includes('seeded line'));
  const first = 'obs-e2e appended ' + Date.now();
  appendLog(first);
  await page.waitForFunction((l) => document.querySelector('[data-obs-log-out]').textContent.includes(l), first);
  // Leaving the tab ends the stream; coming back opens it again, and a later line shows too.
  await openTab(page, 'Ports');
  await page.locator('#obs-ports-body tr').first().waitFor();
  await page.waitForFunction(() => document.querySelector('[data-obs-log-state]').textContent === '');
  await openTab(page, 'Logs');
  await page.waitForFunction((l) => document.querySelector('[data-obs-log-out]').textContent.includes(l), first);
  const second = 'obs-e2e after return ' + Date.now();
  appendLog(second);
  await page.waitForFunction((l) => document.querySelector('[data-obs-log-out]').textContent.includes(l), second);
  assert.equal((await out.textContent()).split(first).length, 2, 'the line shows once');

  // A rotation read and the download link of 5000 lines.
  const download = await logs.locator('[data-obs-log-download]').getAttribute('href');
  assert.match(download, /lines=5000&download=1$/);

  // The search finds the appended line in its source.
  await logs.locator('[data-obs-log-q]').fill(second);
  await logs.locator('[data-obs-form="logsearch"] button[type=submit]').click();
  await page.waitForFunction((l) => [...document.querySelectorAll('[data-obs-log-hits-body] td')]
                                 .some((td) => td.textContent === l), second);
  assert.equal(await logs.locator('[data-obs-log-hits-body] button[data-obs-src]').first().getAttribute('data-obs-src'),
               env.PANEL_LOG_SRC);
  await shot(page, 'logs');
  assert.deepEqual(problems, []);
});
