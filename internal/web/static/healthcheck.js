// The health check page in the browser: shows the schedule form's fields for the chosen
// schedule, lists the last audit's results (read from /app/integrity-data, asked with
// X-Requested-With) by category with each check's title, hint and status, starts an audit as
// a job (a POST there) whose log the card shows as it comes, each result with the count done
// ("[12/29] …"), and then the new results, and posts a result's repair to /app/integrity-repair
// through the page frame's job runner after a confirmation. Loaded on demand
// (data-needs="healthcheck"); no inline script.
(function () {
  'use strict';

  const CATS = ['network', 'services', 'packages', 'config', 'versions', 'tls', 'storage', 'security'];
  const T = (key, params) => {
    const d = window.I18N || {};
    let text = typeof d[key] === 'string' && d[key] !== '' ? d[key] : key;
    for (const name of Object.keys(params || {})) text = text.split('{' + name + '}').join(String(params[name]));
    return text;
  };
  // The catalog text of key, or the fallback key's when the catalog has none.
  const TOr = (key, fallback, params) => {
    const text = T(key, params);
    return text === key ? T(fallback, params) : text;
  };
  const byId = (id) => document.getElementById(id);

  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function pill(text, tone) {
    return el('span', {class: 'pill' + (tone ? ' ' + tone : '')}, text);
  }

  const TONES = {fail: 'err', warn: 'warn', ok: 'on'};

  function initSchedule() {
    const form = byId('hc-sched');
    if (!form) return;
    const sel = form.querySelector('select[name="schedule"]');
    const apply = () => {
      form.querySelectorAll('[data-hc-show]').forEach((box) => {
        box.hidden = !box.getAttribute('data-hc-show').split(' ').includes(sel.value);
      });
    };
    sel.addEventListener('change', apply);
    apply();
  }

  function repair(row, title) {
    const ask = TOr('integ.js.fixq.' + row.fixId, 'integ.js.repair_q', {name: title});
    if (!window.confirm(ask)) return;
    const card = byId('hc-integrity');
    const form = el('form', {method: 'post', action: '/app/integrity-repair', hidden: ''});
    const add = (name, value) => {
      const i = el('input', {type: 'hidden', name: name});
      i.value = value;
      form.appendChild(i);
    };
    add('csrf', card.getAttribute('data-csrf') || '');
    add('fix', row.fixId);
    add('arg', row.fixArg || '');
    document.body.appendChild(form);
    window.panelRunJob(form, title, 'integrity');
  }

  function renderRows(view) {
    const box = byId('hc-results');
    box.replaceChildren();
    if (!view) return;
    const th = (k) => box.getAttribute('data-th-' + k);
    for (const group of view.categories || []) {
      if (!CATS.includes(group.category)) continue;
      const hid = 'hc-cat-' + group.category;
      box.appendChild(el('h3', {id: hid, class: 'card-subtitle'}, T('integ.js.cat.' + group.category)));
      const wrap = el('div', {class: 'table-wrap'});
      const table = el('table', {class: 'tbl', 'aria-labelledby': hid});
      const head = el('tr');
      for (const k of ['check', 'status', 'detail', 'action']) head.appendChild(el('th', {scope: 'col'}, th(k)));
      table.appendChild(el('thead')).appendChild(head);
      const body = el('tbody');
      for (const row of group.rows || []) {
        const title = T('integ.js.' + row.id + '.title');
        const tr = el('tr');
        const check = el('td');
        check.appendChild(el('div', {}, title));
        check.appendChild(el('small', {class: 'muted'}, T('integ.js.' + row.id + '.hint')));
        tr.appendChild(check);
        const st = el('td');
        st.appendChild(pill(T('integ.js.st.' + row.status), TONES[row.status] || ''));
        tr.appendChild(st);
        const detail = row.detail || '';
        const dt = el('td', {class: 'mono hc-detail', title: detail}, detail || '\u2014');
        tr.appendChild(dt);
        const act = el('td');
        if (row.fixId) {
          const b = el('button', {type: 'button', class: 'btn small'},
                       TOr('integ.js.fix.' + row.fixId, 'integ.js.repair'));
          b.addEventListener('click', () => repair(row, title));
          act.appendChild(b);
        }
        tr.appendChild(act);
        body.appendChild(tr);
      }
      table.appendChild(body);
      wrap.appendChild(table);
      box.appendChild(wrap);
    }
  }

  function renderPills(card, view) {
    const pills = byId('hc-pills');
    pills.replaceChildren();
    if (view) {
      const s = view.summary || {};
      if (s.fail) pills.appendChild(pill(s.fail + ' ' + T('integ.js.fail'), 'err'));
      if (s.warn) pills.appendChild(pill(s.warn + ' ' + T('integ.js.warn'), 'warn'));
      pills.appendChild(pill((s.ok || 0) + ' ' + T('integ.js.ok'), 'on'));
      pills.appendChild(el('span', {class: 'muted'}, ' ' + (view.ranAt || '')));
      return;
    }
    if (!card.getAttribute('data-last-run')) return;
    const fail = Number(card.getAttribute('data-last-fail')) || 0;
    const warn = Number(card.getAttribute('data-last-warn')) || 0;
    if (fail) pills.appendChild(pill(fail + ' ' + T('integ.js.fail'), 'err'));
    if (warn) pills.appendChild(pill(warn + ' ' + T('integ.js.warn'), 'warn'));
    pills.appendChild(el('span', {class: 'muted'}, ' ' + card.getAttribute('data-last-label')));
  }

  function healthCheck(first) {
    const card = byId('hc-integrity');
    if (!card) return;
    const btn = byId('hc-run');
    const log = byId('hc-log');
    const state = {view: null, running: false};
    const draw = () => {
      btn.disabled = state.running;
      byId('hc-idle').hidden = state.running || !!state.view;
      log.hidden = !state.running;
      renderPills(card, state.running ? null : state.view);
      if (state.running) byId('hc-pills').replaceChildren();
      renderRows(state.running ? null : state.view);
    };
    const load = () =>
      fetch('/app/integrity-data', {credentials: 'same-origin', headers: {'X-Requested-With': 'fetch'}})
          .then((r) => (r.ok ? r.json() : null))
          .then((v) => { state.view = v && v.categories ? v : null; }, () => {});
    const run = () => {
      state.running = true;
      log.replaceChildren();
      draw();
      const finish = () => load().finally(() => {
        state.running = false;
        draw();
      });
      window.panelFetch('/app/integrity-data', {method: 'POST', body: new URLSearchParams()})
          .then((r) => (r.ok ? r.json() : {}))
          .then((reply) => {
            if (!reply.job) return finish();
            window.panelStreamLog(log, null, reply.job, {onDone: finish});
          }, finish);
    };
    btn.addEventListener('click', run);
    draw();
    if (first) run();
    else load().then(draw);
  }

  function init() {
    initSchedule();
    const card = byId('hc-integrity');
    if (card) healthCheck(card.getAttribute('data-first') === '1');
  }

  window.panelHealthCheck = {init, healthCheck};
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
