// The kernel tuning page in the browser: a row's preset buttons put that preset into its input,
// the "fill all" buttons put one preset into every row that is not disabled, and the raw editor
// opens filled with one "key = value" line per non-empty input, in row order, then the extra
// keys of the applied set. A raw editor that the server sent back open (a refused apply) keeps
// its text. Loaded on demand (data-needs="syssettings"); no inline script (the panel's CSP runs
// none).
(function () {
  'use strict';

  const PRESETS = ['def', 'cons', 'bal', 'high'];

  function fillRow(row, preset) {
    const input = row.querySelector('input');
    if (!input || input.disabled || !PRESETS.includes(preset)) return;
    input.value = row.getAttribute('data-' + preset) || '';
    input.dispatchEvent(new Event('input', {bubbles: true}));
  }

  function rawText(root) {
    const lines = [];
    root.querySelectorAll('[data-core-row]').forEach((row) => {
      const input = row.querySelector('input');
      const value = input ? input.value.trim() : '';
      if (value !== '') lines.push(row.getAttribute('data-key') + ' = ' + value);
    });
    root.querySelectorAll('[data-core-extra]').forEach((tr) => {
      lines.push(tr.getAttribute('data-key') + ' = ' + (tr.getAttribute('data-val') || ''));
    });
    return lines.join('\n');
  }

  function openRaw(root) {
    const win = root.querySelector('#core-raw');
    const text = root.querySelector('#core-raw-text');
    if (!win || !text) return;
    text.value = rawText(root);
    text.removeAttribute('data-kept');
    win.hidden = false;
    text.focus();
  }

  function closeRaw(root) {
    const win = root.querySelector('#core-raw');
    if (win) win.hidden = true;
    const opener = root.querySelector('[data-core="raw-open"]');
    if (opener) opener.focus();
  }

  function wire(root) {
    if (root.dataset.coreWired) return;
    root.dataset.coreWired = '1';
    root.addEventListener('click', (e) => {
      const el = e.target instanceof Element ? e.target.closest('[data-core-preset], [data-core-fill], [data-core]') : null;
      if (!el) return;
      if (el.hasAttribute('data-core-preset')) {
        fillRow(el.closest('[data-core-row]'), el.getAttribute('data-core-preset'));
      } else if (el.hasAttribute('data-core-fill')) {
        const preset = el.getAttribute('data-core-fill');
        root.querySelectorAll('[data-core-row]').forEach((row) => fillRow(row, preset));
      } else if (el.getAttribute('data-core') === 'raw-open') {
        openRaw(root);
      } else if (el.getAttribute('data-core') === 'raw-close') {
        closeRaw(root);
      }
    });
    root.addEventListener('keydown', (e) => {
      const win = root.querySelector('#core-raw');
      if (e.key === 'Escape' && win && !win.hidden) closeRaw(root);
    });
    const kept = root.querySelector('#core-raw-text[data-kept]');
    if (kept) kept.focus();
  }

  function init() {
    const root = document.getElementById('content');
    if (root && root.querySelector('#core-form')) wire(root);
  }

  window.panelSysSettings = {init, rawText};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
