// The antivirus page and the scan log in the browser: starts scans, polls each running scan
// every second (/app/scans?scan=ID) and redraws its card, shows the raw log (polled every 1.5 s
// while its scan runs; lines ending in " FOUND" or " ERROR" marked), the details window with
// quarantine and restore, the scan actions, and the Schedule tab's table and editor (rows
// reloaded every 8 s while the editor is closed). Loaded on demand (data-needs="antivirus"); no
// inline script (the panel's CSP runs none).
(function () {
  'use strict';

  const API = '/app/scans';
  const T = (key, params) => {
    const d = window.I18N || {};
    let text = typeof d[key] === 'string' && d[key] !== '' ? d[key] : key;
    for (const name of Object.keys(params || {})) text = text.split('{' + name + '}').join(String(params[name]));
    return text;
  };
  const byId = (id) => document.getElementById(id);
  const csrf = () => (typeof window.PANEL_CSRF === 'string' ? window.PANEL_CSRF : '');

  function post(fields) {
    return fetch(API, {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'X-CSRF-Token': csrf(), 'X-Requested-With': 'fetch'},
      body: new URLSearchParams(Object.assign({csrf: csrf()}, fields)),
    }).then((r) => r.json());
  }
  const get = (query) => fetch(API + '?' + query, {credentials: 'same-origin',
    headers: {'X-Requested-With': 'fetch'}}).then((r) => r.json());

  function showErr(el, text) {
    if (!el) return;
    el.textContent = text || '';
    el.hidden = !text;
  }

  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // --- windows ---------------------------------------------------------------------------

  let openWin = null;
  let rawTimer = 0;
  function openWindow(id) {
    closeWindow();
    openWin = byId(id);
    if (!openWin) return;
    openWin.hidden = false;
    const x = openWin.querySelector('.modal-x');
    if (x) x.focus();
  }
  function closeWindow() {
    if (openWin) openWin.hidden = true;
    openWin = null;
    window.clearTimeout(rawTimer);
  }

  function showRawLog(id) {
    openWindow('av-rawlog');
    const body = byId('av-rawlog-body');
    const load = () => get('rawlog=' + encodeURIComponent(id)).then((d) => {
      body.textContent = '';
      for (const line of d.log || []) {
        const mark = / (FOUND|ERROR)$/.test(line);
        body.appendChild(el('span', mark ? {class: 'err'} : {}, line + '\n'));
      }
      if (d.status === 'running' && openWin === byId('av-rawlog')) rawTimer = window.setTimeout(load, 1500);
    });
    load();
  }

  function showDetails(id) {
    openWindow('av-details');
    showErr(byId('av-details-err'), '');
    get('scan=' + encodeURIComponent(id)).then((s) => {
      const body = byId('av-details-body');
      body.textContent = '';
      if (!s) return;
      const kv = el('dl', {class: 'kv-list'});
      for (const [k, v] of [['av.js.path', s.path], ['av.js.files_scanned', s.scanned],
        ['av.js.result', s.status + (s.err ? ': ' + s.err : '')]]) {
        kv.appendChild(el('dt', {}, T(k)));
        kv.appendChild(el('dd', {}, String(v)));
      }
      body.appendChild(kv);
      if (!s.findings || !s.findings.length) {
        body.appendChild(el('p', {class: 'muted'}, T('av.js.no_findings')));
        return;
      }
      const tbl = el('table', {class: 'tbl'});
      const head = el('tr');
      for (const k of ['av.js.file', 'av.js.threat', '']) head.appendChild(el('th', {}, k ? T(k) : ''));
      tbl.appendChild(el('thead')).appendChild(head);
      const tb = tbl.appendChild(el('tbody'));
      for (const f of s.findings) {
        const tr = tb.appendChild(el('tr'));
        tr.appendChild(el('td', {class: 'mono'}, f.file));
        tr.appendChild(el('td', {}, f.threat));
        const td = tr.appendChild(el('td'));
        if (f.quarantined) {
          td.appendChild(el('span', {class: 'pill warn'}, T('av.js.quarantined')));
          td.appendChild(findingButton('restore_finding', 'av.js.restore', s.id, f.file));
        } else if (f.quarantinable) {
          td.appendChild(findingButton('quarantine_finding', 'av.js.quarantine', s.id, f.file));
        } else {
          td.appendChild(el('span', {class: 'muted'}, T('av.js.reported')));
        }
      }
      body.appendChild(tbl);
    });
  }

  function findingButton(action, label, id, file) {
    const b = el('button', {type: 'button', class: 'btn sm'}, T(label));
    b.addEventListener('click', () => {
      b.disabled = true;
      post({action, id, file}).then((d) => {
        if (d && d.error) showErr(byId('av-details-err'), d.error);
        showDetails(id);
      });
    });
    return b;
  }

  // --- scans -----------------------------------------------------------------------------

  function scanAction(action, id) {
    return post({action, id}).then((d) => {
      if (d && d.error) window.alert(d.error);
      window.location.reload();
    });
  }

  // A running card refreshes until its scan ends; then the page shows the finished card.
  function pollCard(card) {
    const id = card.getAttribute('data-scan-id');
    get('scan=' + encodeURIComponent(id)).then((s) => {
      if (!s || s.status !== 'running') return window.location.reload();
      const bar = card.querySelector('progress');
      const note = card.querySelector('p.muted');
      if (s.total > 0 && bar) {
        const pct = Math.min(100, Math.round((s.scanned * 100) / s.total));
        bar.max = 100;
        bar.value = pct;
        if (note) note.textContent = T('av.js.scan_counts', {scanned: s.scanned, total: s.total, pct}) +
          ' · ' + T('av.js.scan_found', {n: s.infected});
      }
      window.setTimeout(() => pollCard(card), 1000);
    }, () => window.setTimeout(() => pollCard(card), 1000));
  }

  function initScans() {
    const form = byId('av-scan-form');
    if (form) {
      const user = byId('av-scan-user');
      const path = byId('av-scan-path');
      const button = form.querySelector('[type="submit"]');
      // A path, or an account whose home the server scans when the path is left empty (the
      // search field past fifty accounts knows no homes).
      const sync = () => { button.disabled = !path.value.trim() && !user.value.trim(); };
      user.addEventListener('change', () => {
        const opt = user.selectedOptions && user.selectedOptions[0];
        if (opt && opt.getAttribute('data-home')) path.value = opt.getAttribute('data-home');
        sync();
      });
      user.addEventListener('input', sync);
      path.addEventListener('input', sync);
      sync();
      form.addEventListener('submit', (e) => {
        e.preventDefault();
        button.disabled = true;
        post({action: 'scan', path: path.value, owner: user.value}).then((d) => {
          if (d && d.error) {
            showErr(byId('av-scan-err'), d.error);
            sync();
            return;
          }
          window.location.href = '/app/mailav?tab=scan';
        });
      });
    }
    for (const card of document.querySelectorAll('.scan-card[data-status="running"]')) {
      window.setTimeout(() => pollCard(card), 1000);
    }
    const clear = byId('scl-clear');
    if (clear) {
      clear.addEventListener('submit', (e) => {
        e.preventDefault();
        if (!window.confirm(clear.getAttribute('data-confirm'))) return;
        post({action: 'clear_scans'}).then(() => window.location.reload());
      });
    }
  }

  // --- schedules -------------------------------------------------------------------------

  let rows = [];
  function initSchedules() {
    const data = byId('av-sched-rows');
    if (!data) return;
    try { rows = JSON.parse(data.textContent) || []; } catch (e) { rows = []; }
    const form = byId('av-sched-form');
    const refresh = () => {
      if (form.hidden) {
        get('scheds=1').then((r) => {
          const changed = JSON.stringify(r || []) !== JSON.stringify(rows);
          if (changed && form.hidden) window.location.reload();
        }).catch(() => {});
      }
      window.setTimeout(refresh, 8000);
    };
    window.setTimeout(refresh, 8000);
    const sync = () => {
      const f = form.elements;
      const target = f.target.value;
      const freq = f.freq.value;
      f.user.closest('label').hidden = target !== 'user';
      f.paths.closest('label').hidden = target !== 'paths';
      f.weekday.closest('label').hidden = freq !== 'weekly';
      f.dom.closest('label').hidden = freq !== 'monthly';
      f.hour.closest('label').hidden = freq === 'hourly' || freq === 'off';
    };
    form.addEventListener('change', sync);
    const edit = (s) => {
      const f = form.elements;
      f.id.value = s.id || '';
      f.name.value = s.name || '';
      f.target.value = s.target || 'homes';
      if (s.user) f.user.value = s.user;
      f.paths.value = (s.paths || []).join('\n');
      f.freq.value = s.freq || 'daily';
      f.weekday.value = String(s.weekday === undefined ? 1 : s.weekday);
      f.dom.value = String(s.dom || 1);
      f.hour.value = String(s.hour === undefined ? 3 : s.hour);
      f.minute.value = String(s.minute || 0);
      f.enabled.checked = s.enabled !== false;
      showErr(byId('av-sched-form-err'), '');
      form.hidden = false;
      sync();
      f.name.focus();
    };
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const fields = Object.fromEntries(new FormData(form).entries());
      if (!String(fields.name || '').trim()) return showErr(byId('av-sched-form-err'), T('av.js.err_name_required'));
      post(fields).then((d) => {
        if (d && d.error) return showErr(byId('av-sched-form-err'), d.error);
        window.location.href = '/app/mailav?tab=schedule';
      });
    });
    document.addEventListener('click', (e) => {
      const b = e.target.closest('[data-av-sched]');
      if (!b) return;
      const what = b.getAttribute('data-av-sched');
      const id = b.getAttribute('data-id');
      if (what === 'new') return edit({});
      if (what === 'cancel') { form.hidden = true; return; }
      if (what === 'edit') return edit(rows.find((r) => r.id === id) || {});
      if (what === 'sched_delete' &&
          !window.confirm(T('av.js.confirm_delete_sched', {name: b.getAttribute('data-name')}))) return;
      const label = b.textContent;
      if (what === 'sched_run') b.textContent = T('av.js.starting');
      b.disabled = true;
      post({action: what, id}).then((d) => {
        if (d && d.error) {
          b.textContent = label;
          b.disabled = false;
          return showErr(byId('av-sched-err'), d.error);
        }
        window.location.href = '/app/mailav?tab=' + (what === 'sched_run' ? 'scan' : 'schedule');
      });
    });
  }

  function init() {
    document.addEventListener('click', (e) => {
      const b = e.target.closest('[data-av]');
      if (!b) return;
      const what = b.getAttribute('data-av');
      const id = b.getAttribute('data-id');
      if (what === 'close') return closeWindow();
      if (what === 'rawlog') return showRawLog(id);
      if (what === 'details') return showDetails(id);
      if (what === 'stop_scan' && !window.confirm(T('av.js.confirm_stop'))) return;
      const ask = b.getAttribute('data-confirm');
      if (ask && !window.confirm(ask)) return;
      b.disabled = true;
      scanAction(what, id);
    });
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeWindow(); });
    initScans();
    initSchedules();
  }

  window.panelAntivirus = {init};
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
