// What the page scripts that drive a running panel in headless Chromium share: the browser
// (exit status 77, skipped, when Chromium or playwright-core is missing), the watch that
// collects what went wrong on a page, signing in through the form, following a job in the page
// and fetching a site from the web server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';

const chromiumPath = process.env.PANEL_CHROMIUM || '/usr/bin/chromium';
export const base = process.env.PANEL_URL;

// PANEL_URL and the environment variables names must be set; otherwise exit status 2, printing
// why.
export function requireEnv(names, why) {
  if (!base || names.some((n) => !process.env[n])) {
    console.error(why);
    process.exit(2);
  }
}

let chromium;
try {
  ({chromium} = await import('playwright-core'));
} catch {
  console.log('skipped: playwright-core missing (run scripts/setup)');
  process.exit(77);
}
if (!fs.existsSync(chromiumPath)) {
  console.log('skipped: chromium missing (run scripts/setup)');
  process.exit(77);
}

export function launch() {
  return chromium.launch({
    executablePath: chromiumPath,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A fresh context of browser (the panel's certificate is self-signed), closed when test t ends.
// What its pages wait for (a navigation, an element, a full-page screenshot) may take a minute
// at five times the processors in load; the bound is for what never comes.
export async function newContext(t, browser) {
  const context = await browser.newContext({ignoreHTTPSErrors: true});
  context.setDefaultTimeout(120000);
  t.after(() => context.close());
  return context;
}

// Collects what goes wrong on page from now on: script errors, console errors, violations of
// the security policy, failed requests and error statuses. A response for which
// allowed(url, status) holds is not counted. The list it returns grows as the page runs.
export async function watch(page, allowed = () => false) {
  const problems = [];
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'} ` +
                    `(${e.sourceFile}:${e.lineNumber})`);
    });
  });
  page.on('pageerror', (e) => problems.push(`pageerror on ${page.url()}: ${e.message}`));
  page.on('console', (m) => {
    const at = m.location().url;
    if (m.type() === 'error' && !allowed(at, 0)) {
      problems.push(`console on ${page.url()}: ${m.text()} (${at})`);
    }
  });
  page.on('requestfailed', (r) => {
    // A stream the page closes when it goes away is no failure.
    if (r.failure()?.errorText !== 'net::ERR_ABORTED') problems.push('failed: ' + r.url());
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !allowed(r.url(), r.status())) {
      problems.push(`status ${r.status()}: ${r.url()}`);
    }
  });
  return problems;
}

// Signs user in through the sign-in form of page and waits for the page it leads to.
export async function signIn(page, user, password) {
  await page.goto(base + '/login', {waitUntil: 'load'});
  await page.fill('#login-form input[name=username]', user);
  await page.fill('#login-form input[name=password]', password);
  await Promise.all([page.waitForURL((u) => u.pathname !== '/login', {waitUntil: 'load'}),
                     page.click('#login-form button[type=submit]')]);
}

// A page of a fresh context of browser signed in as user, watched for problems (see watch) from
// the start; closed when test t ends.
export async function signedIn(t, browser, user, password) {
  const page = await (await newContext(t, browser)).newPage();
  const problems = await watch(page);
  await signIn(page, user, password);
  return {page, problems};
}

// Waits until the job a form started has ended, as the page shows it: in the live job dialog,
// or in the job card of the page the form led to. Its status text and log, and whether the log
// showed lines while the job was still running.
export async function jobOutcome(page) {
  const handle = await page.waitForFunction(() => {
    const modal = document.getElementById('jobmodal');
    const inModal = modal && !modal.hidden;
    const status = document.getElementById(inModal ? 'jm-status' : 'jobstatus');
    const log = document.getElementById(inModal ? 'jm-log' : 'joblog');
    const text = status ? status.textContent.trim() : '';
    const ended = ['done', 'done with warnings', 'failed'].includes(text);
    if (log && log.textContent.trim() !== '' && !ended) window.panelLogWhileRunning = true;
    if (!ended) return null;
    return {status: text, log: log.textContent, live: !!window.panelLogWhileRunning};
  }, null, {timeout: 300000, polling: 100});
  const outcome = await handle.jsonValue();
  await page.evaluate(() => { delete window.panelLogWhileRunning; });
  return outcome;
}

// Submits form (a locator) and follows the job it starts to its end, which must be success.
export async function runJob(page, form) {
  await form.locator('button[type=submit]').click();
  const outcome = await jobOutcome(page);
  assert.equal(outcome.status, 'done', outcome.log);
  return outcome;
}

// GET http://127.0.0.1:<port>/ for host; the status and body.
export function fetchSite(host, port = Number(process.env.PANEL_SITE_PORT || 80)) {
  return new Promise((resolve, reject) => {
    const req = http.get({host: '127.0.0.1', port, path: '/', headers: {Host: host}}, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({status: res.statusCode, body, server: res.headers.server}));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('timed out')));
  });
}

// Waits until the web server answers for host with a body holding text (a reload takes effect
// when the new workers have started, a moment after the job); the last answer.
export async function siteServes(host, text) {
  let served;
  for (let i = 0; i < 50; i++) {
    try {
      served = await fetchSite(host);
      if (served.status === 200 && served.body.includes(text)) break;
    } catch (e) {
      served = {status: 0, body: String(e)};
    }
    await new Promise((done) => setTimeout(done, 200));
  }
  return served;
}

// Steps of the main path, each through its page and followed to the end of its job.

// Installs (or switches to) the web server arrangement variant on the stack page.
export async function installVariant(page, variant) {
  await page.goto(base + '/app/stack', {waitUntil: 'load'});
  const form = page.locator(
      `form:has(input[name=action][value=install]):has(input[name=variant][value="${variant}"])`);
  assert.equal(await form.count(), 1, `no ${variant} install form`);
  return runJob(page, form);
}

// Creates the hosting account name with password on the Users page.
export async function createAccount(page, name, password) {
  await page.goto(base + '/app/users', {waitUntil: 'load'});
  const form = page.locator('#users-create form');
  await form.locator('input[name=username]').fill(name);
  await form.locator('input[name=password]').fill(password);
  return runJob(page, form);
}

// Creates the PHP site domain of owner on the new-site page.
export async function createPHPSite(page, domain, owner) {
  await page.goto(base + '/app/sites/new', {waitUntil: 'load'});
  const form = page.locator('form:has(input[name=action][value=create])');
  await form.locator('input[name=domain]').fill(domain);
  await form.locator('select[name=owner]').selectOption(owner);
  await form.locator('select[name=type]').selectOption('php-fpm');
  return runJob(page, form);
}
