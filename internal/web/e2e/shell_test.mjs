// Headless-Chromium check of the browser shell: an administrator signs in, opens the WebShell
// tab of /app/shell, types a command into the terminal and sees its output; after a reload the
// earlier output is replayed. No console error and no error status on the way.
//
// The panel is started by the caller (cmd/panel's browser test) in a private mount namespace,
// which passes its address in PANEL_URL and an administrator in PANEL_USER and PANEL_PASSWORD.
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD'],
               'PANEL_URL must name a running panel, PANEL_USER and PANEL_PASSWORD an administrator');

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

async function openTerminal(page) {
  await page.goto(e2e.base + '/app/shell', {waitUntil: 'load'});
  await page.getByRole('tab', {name: 'WebShell'}).click();
  await page.waitForSelector('#webshell .xterm-rows');
}

const screen = (page) => page.locator('#webshell .xterm-rows').innerText();

test('the administrator types echo hi and sees it, and again after a reload', async (t) => {
  const context = await e2e.newContext(t, browser);
  const page = await context.newPage();
  const problems = await e2e.watch(page);
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  await openTerminal(page);
  await page.locator('#webshell').click();
  await page.keyboard.type('echo hi-$((6*7))');
  await page.keyboard.press('Enter');
  await page.waitForFunction(
      () => /hi-42/.test(document.querySelector('#webshell .xterm-rows').innerText), null,
      {timeout: 15000});

  await page.reload({waitUntil: 'load'});
  await openTerminal(page);
  await page.waitForFunction(
      () => /hi-42/.test(document.querySelector('#webshell .xterm-rows').innerText), null,
      {timeout: 15000});
  assert.match(await screen(page), /hi-42/);
  assert.deepEqual(problems, []);
});

// At a phone's width the shell page (its terminal and its SSH command line) and the SSH server
// page fit the screen: nothing scrolls sideways.
test('at a phone width the shell and SSH pages do not scroll sideways', async (t) => {
  const context = await e2e.newContext(t, browser);
  const page = await context.newPage();
  const problems = await e2e.watch(page);
  await page.setViewportSize({width: 390, height: 844});
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);
  const wide = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  await openTerminal(page);
  assert.ok(await wide() <= 1, `/app/shell is ${await wide()} px wider than the screen`);
  await page.goto(e2e.base + '/app/ssh', {waitUntil: 'load'});
  assert.ok(await wide() <= 1, `/app/ssh is ${await wide()} px wider than the screen`);
  assert.deepEqual(problems, []);
});
