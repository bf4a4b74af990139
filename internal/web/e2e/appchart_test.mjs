// A site's Application tab in headless Chromium: the chart of the application's CPU and memory
// over the last hour, drawn from the samples its collector keeps, and the note in its place for
// an application without samples yet.
//
// The caller (cmd/panel's browser test) runs the panel on a host of its own with two Node
// application sites recorded, PANEL_CHARTED with an hour of samples and PANEL_UNCHARTED with
// none, and passes PANEL_URL and PANEL_USER, PANEL_PASSWORD (an administrator).
// Exit status 77 (skipped) when Chromium or playwright-core is missing.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import * as e2e from './harness.mjs';

e2e.requireEnv(['PANEL_USER', 'PANEL_PASSWORD', 'PANEL_CHARTED', 'PANEL_UNCHARTED'],
               'PANEL_URL must name a running panel, PANEL_USER, PANEL_PASSWORD an administrator ' +
               'and PANEL_CHARTED, PANEL_UNCHARTED the application sites');

let browser;
before(async () => { browser = await e2e.launch(); });
after(async () => { await browser.close(); });

// Opens the Application tab of site and waits until its chart figure has settled: drawn, or
// its note shown.
async function appTab(page, site) {
  const series = page.waitForResponse((r) => new URL(r.url()).pathname ===
                                             `/app/sites/${site}/app-metrics`);
  await page.goto(`${e2e.base}/app/sites/${site}?tab=app`, {waitUntil: 'load'});
  const reply = await series;
  assert.equal(reply.status(), 200);
  await page.waitForFunction(() => {
    const fig = document.querySelector('figure[data-app-chart]');
    return fig && (fig.querySelector('[data-app-plot] canvas') ||
                   !fig.querySelector('[data-app-empty]').hidden);
  }, null, {timeout: 15000});
  return reply.json();
}

test('the Application tab charts the CPU and memory of the last hour', async (t) => {
  const page = await (await e2e.newContext(t, browser)).newPage();
  const problems = await e2e.watch(page);
  await e2e.signIn(page, process.env.PANEL_USER, process.env.PANEL_PASSWORD);

  const charted = await appTab(page, process.env.PANEL_CHARTED);
  assert.ok(charted.t.length > 0, 'the series has buckets');
  const fig = page.locator('figure[data-app-chart]');
  assert.equal(await fig.locator('[data-app-plot] canvas').count(), 1, 'one chart drawn');
  assert.ok(await fig.locator('[data-app-plot]').isVisible());
  assert.ok(await fig.locator('[data-app-empty]').isHidden());
  // The legend names both series, and the plot is as wide as the figure allows, not collapsed.
  const legend = await fig.locator('.u-legend').innerText();
  assert.match(legend, /CPU/);
  assert.match(legend, /[Mm]emory/);
  const box = await fig.locator('[data-app-plot] canvas').boundingBox();
  assert.ok(box && box.width >= 280 && box.height >= 150, JSON.stringify(box));

  const empty = await appTab(page, process.env.PANEL_UNCHARTED);
  assert.deepEqual(empty.t, []);
  const note = page.locator('figure[data-app-chart] [data-app-empty]');
  assert.ok(await note.isVisible(), 'the note stands in for the chart');
  assert.notEqual((await note.innerText()).trim(), '');
  assert.ok(!(await note.innerText()).includes('mon.'), 'a text, not a catalogue key');
  assert.equal(await page.locator('figure[data-app-chart] canvas').count(), 0);
  assert.deepEqual(problems, []);
});
