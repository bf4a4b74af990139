// Headless Chromium against a running panel: six tabs of one administrator open for a minute
// share one event stream. Every page watches topics (the bell, the status bar), and the server
// refuses a user's fifth stream, so the tabs must neither each open one nor push each other out:
// one tab holds the stream, none reopens it, every tab gets the live vitals, and when the
// holder closes another tab takes the stream over.
//
// The panel is started by the caller (cmd/panel's browser test), which passes its address in
// PANEL_URL and an administrator's session cookie ("panel_session=...") in PANEL_COOKIE.
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

const cookie = process.env.PANEL_COOKIE || '';
e2e.requireEnv(['PANEL_COOKIE'], 'PANEL_URL must name a running panel and PANEL_COOKIE an ' +
               "administrator's session");
const base = e2e.base;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

test('six tabs of one user share one event stream for a minute, and hand it on', async (t) => {
  const context = await e2e.newContext(t, browser);
  const [name, ...value] = cookie.split('=');
  await context.addCookies([{name, value: value.join('='), url: base}]);
  // Each page counts the vitals pictures it is given.
  await context.addInitScript(() => {
    window.vitalsSeen = 0;
    document.addEventListener('panel:vitals', () => { window.vitalsSeen++; });
  });
  const tabs = [];
  const opened = [];  // every request for the event stream: the tab that made it
  const refused = [];
  context.on('request', (r) => {
    if (new URL(r.url()).pathname === '/app/events') opened.push(tabs.indexOf(r.frame().page()));
  });
  context.on('response', (r) => {
    if (new URL(r.url()).pathname === '/app/events' && r.status() !== 200) {
      refused.push(`${r.status()} ${r.url()}`);
    }
  });
  const problems = [];
  for (const path of ['/app/dashboard', '/app/ui-kit', '/app/jobs', '/app/dashboard',
                      '/app/ui-kit', '/app/jobs']) {
    const page = await context.newPage();
    tabs.push(page);
    problems.push(await e2e.watch(page));
    const reply = await page.goto(base + path, {waitUntil: 'load'});
    assert.equal(reply.status(), 200, path);
    await page.waitForFunction(() => window.panelWatch);
  }
  const seen = () => Promise.all(tabs.map((p) => p.isClosed() ? -1 : p.evaluate(() => window.vitalsSeen)));
  // Every tab has had a picture of the vitals: the stream carries what they all watch.
  for (const page of tabs) await page.waitForFunction(() => window.vitalsSeen > 0);
  const holders = new Set(opened);
  assert.equal(holders.size, 1, `streams opened by tabs ${opened.join(', ')}`);
  const settled = opened.length;

  // A minute: no tab opens a stream, and the vitals (a picture every 5 s) reach every tab.
  const before = await seen();
  await sleep(60000);
  const after = await seen();
  assert.equal(opened.length, settled, `streams opened by tabs ${opened.join(', ')}`);
  for (const [i, n] of after.entries()) {
    assert.ok(n - before[i] >= 6, `tab ${i} saw ${n - before[i]} vitals pictures in a minute`);
  }

  // The holder closes: one other tab opens the stream, and the five left carry on.
  const holder = [...holders][0];
  await tabs[holder].close();
  for (let i = 0; i < 100 && opened.length === settled; i++) await sleep(100);
  const next = opened.slice(settled);
  assert.ok(next.length >= 1 && next.every((i) => i === next[0] && i !== holder),
            `streams opened by tabs ${next.join(', ')} after tab ${holder} closed`);
  const handed = await seen();
  await sleep(15000);
  const later = await seen();
  for (const [i, n] of later.entries()) {
    if (i !== holder) assert.ok(n > handed[i], `tab ${i} saw no vitals after the hand-over`);
  }
  assert.deepEqual(refused, []);
  assert.deepEqual(problems.flat(), []);
});
