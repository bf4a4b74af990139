// The service control page in the browser: the force box sets the force field and the
// confirmation of every stop and restart form, the Log buttons open the journal window
// (/app/observability-log), and the rows on the page repaint from the "svc" topic (status lamp,
// status text in the page's language, Start and Stop). Rows are never added or removed live. Loaded on demand
// (data-needs="svccontrol"); no inline script (the panel's CSP runs none).
//
// A picture says when its pass began to read the units (began), on the clock of the page's
// data-svc-read. A pass that began while a unit restarted can end after the restart's own page
// was drawn, and the stream opens with the newest picture, which can be as old: a picture is
// painted only when it began no earlier than the rows shown, and each one painted moves that mark.
(function () {
  'use strict';

  const CLASSES = ['ok', 'err', 'off', 'warn'];

  function setForce(root, on) {
    root.querySelectorAll('form[data-svc-force]').forEach((form) => {
      const field = form.querySelector('input[name="force"]');
      if (field) field.value = on ? '1' : '';
      form.setAttribute('data-confirm', form.getAttribute(on ? 'data-confirm-force' : 'data-confirm-plain') || '');
    });
  }

  function restyle(el, cls) {
    if (!el) return;
    CLASSES.forEach((c) => el.classList.remove(c));
    if (cls) el.classList.add(cls);
  }

  function repaint(root, picture) {
    const groups = picture && picture.groups;
    const began = Number(picture && picture.began);
    if (!Array.isArray(groups) || !Number.isFinite(began)) return;
    if (began < Number(root.getAttribute('data-svc-read') || 0)) return;
    root.setAttribute('data-svc-read', String(began));
    for (const g of groups) {
      for (const s of (g && g.svcs) || []) {
        const row = Array.from(root.querySelectorAll('tr.svc-row')).find((tr) => tr.getAttribute('data-unit') === s.unit);
        if (!row) continue;
        restyle(row.querySelector('[data-role="lamp"]'), s.statusClass);
        const status = row.querySelector('[data-role="status"]');
        restyle(status, s.statusClass);
        // The topic speaks English; the page's own words for the three states come first.
        if (status) status.textContent = root.getAttribute('data-status-' + s.statusClass) || s.status || '';
        const start = row.querySelector('[data-role="start"]');
        if (start) start.disabled = !!s.active;
        const stop = row.querySelector('[data-role="stop"]');
        if (stop) stop.disabled = !s.active;
      }
    }
  }

  function openLog(root, unit, label) {
    const win = root.querySelector('#svc-log');
    const body = root.querySelector('#svc-log-body');
    const title = root.querySelector('#svc-log-title');
    if (!win || !body) return;
    if (title) title.textContent = label + ' (' + unit + ')';
    body.textContent = body.getAttribute('data-loading') || '';
    win.hidden = false;
    const x = win.querySelector('.modal-x');
    if (x) x.focus();
    fetch('/app/observability-log?unit=' + encodeURIComponent(unit), {credentials: 'same-origin'})
        .then((r) => r.text().then((text) => {
          if (!r.ok) throw new Error(text);
          body.textContent = text;
          body.scrollTop = body.scrollHeight;
        }))
        .catch(() => (body.textContent = body.getAttribute('data-fail') || ''));
  }

  function wire(root) {
    if (root.dataset.svcWired) return;
    root.dataset.svcWired = '1';
    const force = root.querySelector('#svc-force');
    if (force) {
      setForce(root, force.checked);
      force.addEventListener('change', () => setForce(root, force.checked));
    }
    root.addEventListener('click', (e) => {
      const el = e.target instanceof Element ? e.target.closest('[data-svc]') : null;
      if (!el) return;
      const what = el.getAttribute('data-svc');
      if (what === 'log') openLog(root, el.getAttribute('data-unit') || '', el.getAttribute('data-label') || '');
      if (what === 'close') {
        const win = root.querySelector('#svc-log');
        if (win) win.hidden = true;
      }
    });
    root.addEventListener('keydown', (e) => {
      const win = root.querySelector('#svc-log');
      if (e.key === 'Escape' && win && !win.hidden) win.hidden = true;
    });
    if (typeof window.panelWatch === 'function') window.panelWatch('svc', (t, p) => repaint(root, p));
  }

  function init() {
    const root = document.getElementById('content');
    if (root && root.querySelector('tr.svc-row, #svc-force')) wire(root);
  }

  window.panelSvcControl = {init, repaint};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
