// Restores in headless Chromium on a host of its own: an account owner backs up from My Backups
// and restores the stored archive with "Restore now", then again from the dry run's "Restore
// with these choices"; an administrator restores the same archive from the Restore tab through
// "Restore now" on its analysis. Each restore's job is followed to its end (in the job dialog,
// or as an owner's page follows it when the plan shows outcomes only), and a file of the home,
// changed after the backup, must be back as it was.
//
// The caller (cmd/panel's browser test) passes PANEL_URL, PANEL_USER, PANEL_PASSWORD (an
// administrator) and PANEL_PID, the panel's process, whose mount namespace holds the homes.
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD', 'PANEL_PID'],
               'PANEL_URL must name a running panel, PANEL_USER, PANEL_PASSWORD an administrator ' +
               'and PANEL_PID its process');

const OWNER = 'restorer';
const OWNER_PASSWORD = 'R3storer e2e pass';
const MARKER = `/home/${OWNER}/e2e-marker.txt`;
const BACKED_UP = 'as it was backed up';

// A shell command run in the panel's mount namespace (the homes are there); its output.
const onHost = (command) => execFileSync(
    'nsenter', ['-t', process.env.PANEL_PID, '-m', '--', 'sh', '-c', command], {encoding: 'utf8'});
const writeMarker = (text) =>
  onHost(`printf %s '${text}' > ${MARKER} && chown ${OWNER}: ${MARKER}`);
const marker = () => onHost(`cat ${MARKER}`);

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

// A page signed in as user, with what goes wrong on it; its questions are answered yes.
async function signedIn(t, user, password) {
  const signed = await e2e.signedIn(t, browser, user, password);
  signed.page.on('dialog', (d) => d.accept());
  return signed;
}

// The jobs of the session of page, as its job feed lists them.
async function feedJobs(page) {
  const feed = await (await page.request.get(e2e.base + '/app/jobs/feed')).json();
  return feed.jobs || [];
}

// Presses button, which starts a job, and follows it to its end, which must be success: in the
// job dialog where the page has one (an administrator's), else as the page does for an account
// whose plan shows only outcomes (a toast, then a reload when the job has ended; its result is
// read from the job feed). Its log where the page shows one; problems (of e2e.watch) must stay
// empty.
async function followJob(page, button, problems) {
  const before = new Set((await feedJobs(page)).map((j) => String(j.id)));
  if (await page.evaluate(() => window.PANEL_JOBMODAL)) {
    await button.click();
    await page.waitForSelector('#jobmodal:not([hidden])');
    const outcome = await e2e.jobOutcome(page);
    assert.equal(outcome.status, 'done', outcome.log);
    return outcome.log;
  }
  // The page reloads itself once the job has ended; a refused form answers with an error status.
  const settled = () => {};  // the wait that did not win ends with the page
  const reloaded = page.waitForEvent('load', {timeout: 300000});
  const refused = page.waitForResponse((r) => r.status() >= 400, {timeout: 300000});
  reloaded.catch(settled);
  refused.catch(settled);
  await button.click();
  await Promise.race([reloaded, refused]);
  assert.deepEqual(problems, []);
  const ended = (await feedJobs(page)).find((j) => !before.has(String(j.id)));
  assert.ok(ended && !ended.running, JSON.stringify(ended));
  assert.equal(ended.result, 'success', ended.status);
  return '';
}

// Presses button, which starts a restore, and follows its job to its end: the file changed
// since the backup is back as it was.
async function restoresTheMarker(page, button, changed, problems) {
  writeMarker(changed);
  const log = await followJob(page, button, problems);
  if (log) assert.match(log, /restore complete/);
  assert.equal(marker(), BACKED_UP, log);
}

test('an owner and an administrator restore a stored archive, each job followed to its end',
     {timeout: 900000}, async (t) => {
  const admin = await signedIn(t, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  await e2e.createAccount(admin.page, OWNER, OWNER_PASSWORD);
  writeMarker(BACKED_UP);

  const owner = await signedIn(t, OWNER, OWNER_PASSWORD);
  const {page} = owner;
  await page.goto(e2e.base + '/app/mybackups', {waitUntil: 'load'});
  const backUp = page.locator('form:has(input[name=action][value=backup-run]) button[type=submit]');
  await followJob(page, backUp, owner.problems);
  const archives =
      onHost(`ls /home/${OWNER}/backups`).split('\n').filter((n) => n.endsWith('.tar.gz'));
  assert.equal(archives.length, 1, archives.join(' '));
  const archive = `/home/${OWNER}/backups/${archives[0]}`;

  // My Backups → Restore → Restore on the stored archive → Restore now. The analysis has an
  // address of its own.
  const analyse = async () => {
    await page.goto(e2e.base + '/app/mybackups?tab=restore', {waitUntil: 'load'});
    const stored = page.locator('form:has(input[name=action][value=backup-analyze])');
    await Promise.all([
      page.waitForURL((u) => u.searchParams.has('analyse'), {waitUntil: 'load'}),
      stored.locator('button[type=submit]').click(),
    ]);
    await page.locator('section.restore-analysis').waitFor();
  };
  await analyse();
  await restoresTheMarker(page, page.locator('button[name=action][value=backup-restore]'),
                          'changed once', owner.problems);

  // The dry run's plan names the chosen mode, stays the same when loaded again and leads to the
  // restore with the same choices.
  await analyse();
  await page.locator('input[name=clean_mode][value=merge]').check();
  await Promise.all([
    page.waitForURL((u) => u.searchParams.get('plan') === '1', {waitUntil: 'load'}),
    page.locator('button[name=action][value=backup-dryrun]').click(),
  ]);
  const plan = page.locator('section.restore-plan');
  for (let load = 0; load < 2; load++) {
    await plan.waitFor();
    const text = await plan.textContent();
    assert.match(text, /Home directory\s*— merge — the backup's files are written over/, text);
    assert.match(text, /Nothing has been changed/);
    if (load === 0) await page.reload({waitUntil: 'load'});
  }
  // Back is the analysis, and Forward the plan again, each shown without sending anything (a
  // page the browser keeps answers with no response).
  const back = await page.goBack({waitUntil: 'load'});
  if (back) assert.equal(back.status(), 200);
  await page.locator('section.restore-analysis').waitFor();
  const forward = await page.goForward({waitUntil: 'load'});
  if (forward) assert.equal(forward.status(), 200);
  await plan.waitFor();
  assert.equal(await plan.locator('input[name=clean_mode]').inputValue(), 'merge');
  await restoresTheMarker(page, plan.getByRole('button', {name: 'Restore with these choices'}),
                          'changed twice', owner.problems);
  assert.deepEqual(owner.problems, []);

  // The administrator: Backups → Restore → an archive on the server → Analyze → Restore now.
  const adm = admin.page;
  await adm.goto(e2e.base + '/app/backups?tab=restore', {waitUntil: 'load'});
  const serverFile = adm.locator('form:has(input[name=action][value=analyze-server])');
  await serverFile.locator('input[name=path]').fill(archive);
  await Promise.all([
    adm.waitForURL((u) => u.searchParams.has('analyse'), {waitUntil: 'load'}),
    serverFile.locator('button[type=submit]').click(),
  ]);
  await adm.locator('section.restore-analysis').waitFor();
  await restoresTheMarker(adm, adm.locator('button[name=action][value=restore]'), 'changed thrice',
                          admin.problems);
  assert.deepEqual(admin.problems, []);
});
