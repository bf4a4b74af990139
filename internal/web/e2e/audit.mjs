// What every page of the shell owes its users whatever the screen, checked in headless Chromium:
// in the light and the dark theme, at desktop width and at a phone's 390 px, the page has no
// accessibility violation that axe-core rates serious or critical and no content wider than the
// screen; it shows no key of the message catalogue in place of its text, breaks no word of its
// content inside, and its buttons and the headings of its forms keep their distance from the
// field or button before them. A
// screenshot of each state is kept in PANEL_SHOTS (when set) so that anyone can look at what
// the run saw.
//
//   const found = await audit(page, 'admin', '/app/users');  // a list of problems as text
import fs from 'node:fs';
import path from 'node:path';
import {createRequire} from 'node:module';

const require = createRequire(import.meta.url);
let axeSource = null;
try {
  axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
} catch {
  axeSource = null;
}
// Whether axe-core is there; without it the accessibility part is not checked (scripts/setup
// installs it with the other npm packages).
export const haveAxe = axeSource !== null;

export const shotsDir = process.env.PANEL_SHOTS || '';

// The keys of the message catalogue: one shown as text is a message the page never looked up.
const catalogueKeys = Object.keys(JSON.parse(
    fs.readFileSync(new URL('../../i18n/catalog/en.json', import.meta.url), 'utf8')));

// The catalogue keys among the words the page shows or speaks: its text and the labels,
// titles and placeholders of its elements; as text.
async function rawKeys(page) {
  const words = await page.evaluate(() => {
    const out = new Set();
    const add = (text) => {
      for (const w of (text || '').split(/[\s"'“”‘’()\[\],;:!?]+/)) out.add(w.replace(/\.+$/, ''));
    };
    add(document.body.innerText);
    add(document.title);
    for (const el of document.querySelectorAll('[aria-label], [title], [placeholder], [alt]')) {
      for (const a of ['aria-label', 'title', 'placeholder', 'alt']) add(el.getAttribute(a));
    }
    return [...out];
  });
  const keys = new Set(catalogueKeys);
  return words.filter((w) => keys.has(w)).map((w) => `shows the catalogue key ${w}`);
}

// In the forms of the page, a submit button or a heading placed below the element before it,
// whose distance from it is less than its minimum; as text.
export function crampedInForms() {
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const before = (el) => {
    let p = el.previousElementSibling;
    while (p && !shown(p)) p = p.previousElementSibling;
    return p;
  };
  const cramped = [];
  const rules = [['button[type=submit], .btn[type=submit]', 8], ['h2, h3', 12]];
  for (const form of document.querySelectorAll('#content form')) {
    if (!shown(form)) continue;
    for (const [selector, min] of rules) {
      for (const el of form.querySelectorAll(selector)) {
        if (!shown(el)) continue;
        // The element as a block of the form, such as a button in its row.
        let block = el;
        while (block.parentElement !== form && block.parentElement) block = block.parentElement;
        const prev = before(block);
        if (!prev) continue;
        const gap = block.getBoundingClientRect().top - prev.getBoundingClientRect().bottom;
        // Side by side rather than one below the other.
        if (gap < -1) continue;
        if (gap < min) cramped.push(`${el.tagName} "${el.textContent.trim()}" ${gap}px below ${prev.className || prev.tagName}`);
      }
    }
  }
  return cramped;
}

// Buttons of the page's content that touch another button beside or below them, or sit right
// under a field; as text. Links styled as text, pills, the summaries of disclosures, tab bars
// and the rows of a list (a folder tree, a file list, a database tree) are left out.
export function touchingButtons() {
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const buttons = [...document.querySelectorAll('#content :is(button, .btn)')].filter(
      (b) => shown(b) && !b.closest('.tabs, [role=tablist], [role=tree], [data-fm-tree], .file-list, li, .sr-only') && !b.matches('summary, .pill, .link-btn, .linklike, .tab'));
  const fields = [...document.querySelectorAll('#content :is(input:not([type=hidden], [type=checkbox], [type=radio]), select, textarea)')]
      .filter((f) => shown(f) && !f.closest('.sr-only'));
  const name = (el) => `${el.tagName.toLowerCase()} "${(el.textContent || el.getAttribute('name') || '').trim().slice(0, 30)}"`;
  const out = [];
  for (const b of buttons) {
    const r = b.getBoundingClientRect();
    for (const o of [...buttons, ...fields]) {
      if (o === b || o.contains(b) || b.contains(o)) continue;
      const q = o.getBoundingClientRect();
      const acrossX = Math.min(r.right, q.right) - Math.max(r.left, q.left) > 1;
      const acrossY = Math.min(r.bottom, q.bottom) - Math.max(r.top, q.top) > 1;
      const below = r.top - q.bottom;  // b under o
      const beside = r.left - q.right;  // b right of o
      const isButton = buttons.includes(o);
      if (acrossX && below >= 0 && below < (isButton ? 2 : 4)) out.push(`${name(b)} ${Math.round(below)}px under ${name(o)}`);
      else if (isButton && acrossY && beside >= 0 && beside < 2) out.push(`${name(b)} ${Math.round(beside)}px beside ${name(o)}`);
    }
    if (out.length >= 6) break;
  }
  return out;
}

// The badges of the frame (the count of unread notifications) whose text has less than 4.5:1
// contrast with their own background in theme; as text. axe-core leaves a badge laid over its
// button for a person to judge, so the walk measures it.
export function faintBadges(theme) {
  const rgb = (c) => (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number);
  const lum = ([r, g, b]) => {
    const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  };
  const out = [];
  for (const b of document.querySelectorAll('.notif-badge')) {
    if (b.getClientRects().length === 0) continue;
    const st = getComputedStyle(b);
    const [l1, l2] = [lum(rgb(st.color)), lum(rgb(st.backgroundColor))].sort((x, y) => y - x);
    const ratio = (l1 + 0.05) / (l2 + 0.05);
    if (ratio < 4.5) out.push(`${theme}: the badge "${b.textContent.trim()}" reads ${ratio.toFixed(1)}:1 (${st.color} on ${st.backgroundColor})`);
  }
  return out;
}

// The words of the page's content that a line break cuts inside ("DATABA SE"), each with its
// element, as text: at a phone's width a label or a value must move whole to the next line. A
// token longer than fits a narrow column anyway (a key, an address with its path) and the text
// of fields and preformatted blocks are left out.
export function brokenWords() {
  const out = [];
  const content = document.getElementById('content');
  if (!content) return out;
  const walker = document.createTreeWalker(content, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let node = walker.nextNode(); node && out.length < 8; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || el.closest('pre, textarea, [hidden], template, script, style')) continue;
    if (el.getClientRects().length === 0) continue;
    // A word is what lies between blanks (and hyphens, where a line may break), of a length
    // that fits a line.
    for (const m of node.data.matchAll(/[^\s\u00ad-]{2,24}(?![^\s\u00ad-])/gu)) {
      if (m.index > 0 && !/[\s\u00ad-]/u.test(node.data[m.index - 1])) continue;
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0)
                               .map((r) => Math.round(r.top)));
      if (tops.size > 1) {
        const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
        out.push(`"${m[0]}" in ${el.tagName.toLowerCase()}${cls}`);
        break;
      }
    }
  }
  return out;
}

export const viewports = [
  {name: 'desktop', width: 1280, height: 800},
  {name: 'phone', width: 390, height: 844},
];
export const themes = ['light', 'dark'];

// The file name of a screenshot of path in a state.
function shotName(who, pathname, state) {
  const slug = pathname.replace(/^\/+/, '').replace(/[^A-Za-z0-9._-]+/g, '_') || 'root';
  return path.join(shotsDir, who, `${slug}--${state}.png`);
}

// The elements wider than the screen that make it scroll sideways, as text; none when it does
// not.
function overflowing() {
  const doc = document.documentElement;
  if (doc.scrollWidth <= doc.clientWidth + 1) return [];
  const out = [];
  for (const el of document.querySelectorAll('body *')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.right <= doc.clientWidth + 1) continue;
    // Only the outermost culprit: its ancestors fit.
    let p = el.parentElement, inside = false;
    while (p && p !== document.body) {
      if (p.getBoundingClientRect().right > doc.clientWidth + 1) { inside = true; break; }
      const ox = getComputedStyle(p).overflowX;
      if (ox === 'auto' || ox === 'scroll' || ox === 'hidden') { inside = true; break; }
      p = p.parentElement;
    }
    if (inside) continue;
    const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
    out.push(`${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${cls} reaches ${Math.round(r.right)}px`);
    if (out.length >= 5) break;
  }
  return out.length ? out : [`the page is ${doc.scrollWidth}px wide`];
}

// The serious and critical axe-core violations of the page, each as text.
async function axeViolations(page) {
  if (!haveAxe) return [];
  // The script is evaluated through the browser's debugging protocol, which the page's
  // security policy does not govern, so the policy stays as strict as the panel sends it.
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource + '\n;0');
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, {
      resultTypes: ['violations'],
      runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']},
    });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.help} — ` +
                    v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(', '));
  });
  return result;
}

// The tables of the served page (html, as the server sent it) that a script does not fill and
// that came without a single row and without the empty state (the ui/empty partial) or a note
// right after them: a list shown as a bare table head. Each is named by its column heads. A
// table in a hidden element or a template is left out, and so is one whose body a script finds
// by an id or data attribute.
export async function bareTables(page, html) {
  return page.evaluate((text) => {
    const doc = new DOMParser().parseFromString(text, 'text/html');
    const out = [];
    for (const table of doc.querySelectorAll('#content table')) {
      if (table.closest('[hidden], template, dialog')) continue;
      const bodies = [...table.tBodies];
      if (bodies.length === 0 || bodies.some((b) => b.attributes.length > 0 || b.rows.length > 0)) {
        continue;
      }
      // What follows the table, or the wrapper it alone fills.
      let shown = table;
      while (!shown.nextElementSibling && shown.parentElement?.children.length === 1) {
        shown = shown.parentElement;
      }
      if (shown.nextElementSibling?.matches('.empty, p.muted, .notice')) continue;
      const heads = [...table.querySelectorAll('thead th')].map((th) => th.textContent.trim());
      out.push(heads.filter(Boolean).join(' | ') || table.outerHTML.slice(0, 80));
    }
    return out;
  }, html);
}

// Checks page (loaded at its path) in every theme and screen width and returns the problems
// found, each naming the path and the state. who names the signed-in role in the screenshot
// folder. The page is left at desktop width in its own theme.
export async function audit(page, who, pathname) {
  const problems = (await rawKeys(page)).map((k) => `${pathname}: ${k}`);
  // Without transitions a colour is measured as the theme sets it, not half-way to it.
  await page.emulateMedia({reducedMotion: 'reduce'});
  const original = await page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    collapsed: document.documentElement.classList.contains('nav-collapsed'),
  }));
  for (const vp of viewports) {
    await page.setViewportSize({width: vp.width, height: vp.height});
    // As a page loaded at that width starts: on a phone the sidebar is a closed drawer.
    await page.evaluate((narrow) => {
      if (narrow) document.documentElement.classList.add('nav-collapsed');
    }, vp.width <= 860);
    for (const theme of themes) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      // Until the transitions of the theme and the layout have ended (endless animations, such
      // as a spinner's, aside), so that nothing is measured half-way.
      await page.waitForFunction(() => document.getAnimations().every(
          (a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));
      const state = `${vp.name}-${theme}`;
      for (const v of await axeViolations(page)) problems.push(`${pathname} ${state}: ${v}`);
      for (const b of await page.evaluate(faintBadges, state)) problems.push(`${pathname} ${b}`);
      for (const o of await page.evaluate(overflowing)) {
        problems.push(`${pathname} ${state}: scrolls sideways: ${o}`);
      }
      if (theme === themes[0]) {
        for (const c of await page.evaluate(crampedInForms)) {
          problems.push(`${pathname} ${state}: cramped in its form: ${c}`);
        }
        for (const b of await page.evaluate(touchingButtons)) {
          problems.push(`${pathname} ${state}: a button too close: ${b}`);
        }
        for (const b of await page.evaluate(brokenWords)) {
          problems.push(`${pathname} ${state}: breaks a word inside: ${b}`);
        }
      }
      if (shotsDir) {
        const file = shotName(who, pathname, state);
        fs.mkdirSync(path.dirname(file), {recursive: true});
        await page.screenshot({path: file, fullPage: vp.name === 'desktop'});
      }
    }
  }
  await page.setViewportSize({width: viewports[0].width, height: viewports[0].height});
  await page.evaluate((o) => {
    document.documentElement.setAttribute('data-theme', o.theme);
    document.documentElement.classList.toggle('nav-collapsed', o.collapsed);
  }, original);
  return problems;
}
