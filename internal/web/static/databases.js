// The MySQL pages in the browser. The databases page ([data-db-list], [data-db-users],
// [data-db-procs]): the database list's filter, search and pager, the upload that starts when a
// file is chosen, the users of the chosen account, the privileges pre-filled from what the
// server says the chosen user holds on the chosen database, the password prompt and the process
// list polled while its tab is open. The server page: the question before the database root may
// connect from the network (dbConnsConfirm).
// Loaded on demand (data-needs="databases") and wired again after every page arrival; no
// inline script (the panel's CSP runs none).
(function () {
  'use strict';

  const T = (key, fallback) => (window.T ? window.T(key) : '') || fallback;
  const part = (root, n) => root.querySelector('[data-db="' + n + '"]');

  // --- databases -------------------------------------------------------------------------------

  function wireList(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const rows = Array.from(root.querySelectorAll('[data-db-row]'));
    let page = 0;
    const perPage = () => parseInt((part(root, 'per-page') || {}).value || '25', 10) || 25;
    const show = () => {
      const q = ((part(root, 'search') || {}).value || '').trim().toLowerCase();
      const owner = (part(root, 'owner-filter') || {}).value || '';
      const hits = rows.filter((r) => r.getAttribute('data-db-row').toLowerCase().includes(q) &&
          (!owner || r.getAttribute('data-owner') === owner));
      const size = perPage();
      const pages = Math.max(1, Math.ceil(hits.length / size));
      page = Math.min(page, pages - 1);
      for (const r of rows) r.hidden = true;
      hits.slice(page * size, page * size + size).forEach((r) => (r.hidden = false));
      const pager = part(root, 'pager');
      if (pager) pager.hidden = hits.length <= 10;
      const label = part(root, 'page');
      if (label) label.textContent = T('db.js.page_a', 'Page') + ' ' + (page + 1) + ' ' + T('db.js.page_of', 'of') + ' ' + pages;
      const count = part(root, 'count');
      if (count) count.textContent = hits.length + ' ' + T('db.js.total', 'total');
      if (part(root, 'prev')) part(root, 'prev').disabled = page === 0;
      if (part(root, 'next')) part(root, 'next').disabled = page >= pages - 1;
      const empty = part(root, 'empty');
      if (empty) empty.hidden = hits.length > 0;
    };
    for (const n of ['search', 'owner-filter', 'per-page']) {
      const el = part(root, n);
      if (el) el.addEventListener(n === 'search' ? 'input' : 'change', () => { page = 0; show(); });
    }
    if (part(root, 'prev')) part(root, 'prev').addEventListener('click', () => { page--; show(); });
    if (part(root, 'next')) part(root, 'next').addEventListener('click', () => { page++; show(); });
    const owner = part(root, 'create-owner');
    const prefix = part(root, 'prefix');
    if (owner && prefix) owner.addEventListener('change', () => (prefix.textContent = owner.value + '_'));
    for (const input of root.querySelectorAll('[data-db="upload"]')) {
      input.addEventListener('change', () => {
        if (input.files && input.files.length) input.form.submit();
      });
    }
    show();
  }

  // --- users and privileges --------------------------------------------------------------------

  function wireUsers(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const rows = Array.from(root.querySelectorAll('[data-db-user]'));
    const account = part(root, 'users-account');
    const grantDB = part(root, 'grant-db');
    const grantUser = part(root, 'grant-user');
    const boxes = Array.from(root.querySelectorAll('input[name="privs"]'));
    const all = part(root, 'select-all');
    const show = () => {
      const q = ((part(root, 'users-search') || {}).value || '').trim().toLowerCase();
      const owner = account ? account.value : '';
      let shown = 0;
      for (const r of rows) {
        r.hidden = !(r.getAttribute('data-db-user').toLowerCase().includes(q) &&
            (!owner || r.getAttribute('data-owner') === owner));
        if (!r.hidden) shown++;
      }
      const empty = part(root, 'users-empty');
      if (empty) empty.hidden = shown > 0;
      for (const sel of [grantDB, grantUser]) {
        if (!sel) continue;
        for (const opt of sel.options) {
          if (!opt.value) continue;
          opt.hidden = !!owner && opt.getAttribute('data-owner') !== owner;
          if (opt.hidden && opt.selected) sel.value = '';
        }
      }
      if (owner) {
        const hidden = part(root, 'user-owner');
        const prefix = part(root, 'user-prefix');
        if (hidden) hidden.value = owner;
        if (prefix) prefix.textContent = owner + '_';
      }
    };
    // What the chosen user holds on the chosen database, asked of the server for this pair
    // only; an answer for a pair no longer chosen is dropped.
    let asked = '';
    const prefill = () => {
      if (!grantDB || !grantUser || !grantDB.value || !grantUser.value) return;
      const pair = '?privs=' + encodeURIComponent(grantDB.value) + '&user=' + encodeURIComponent(grantUser.value);
      asked = pair;
      window.fetch('/app/databases' + pair, {credentials: 'same-origin', headers: {Accept: 'application/json'}})
          .then((r) => (r.ok ? r.json() : null))
          .then((reply) => {
            if (!reply || asked !== pair) return;
            const held = reply.privs || [];
            for (const b of boxes) b.checked = held.includes(b.value);
            if (all) all.checked = boxes.length > 0 && boxes.every((b) => b.checked);
          })
          .catch(() => {});
    };
    if (account) account.addEventListener('change', show);
    if (part(root, 'users-search')) part(root, 'users-search').addEventListener('input', show);
    if (grantDB) grantDB.addEventListener('change', prefill);
    if (grantUser) grantUser.addEventListener('change', prefill);
    if (all) all.addEventListener('change', () => boxes.forEach((b) => (b.checked = all.checked)));
    for (const form of root.querySelectorAll('form[data-db="password-form"]')) {
      form.addEventListener('submit', (e) => {
        const pw = window.prompt(form.getAttribute('data-ask') || '');
        if (!pw) {
          e.preventDefault();
          e.stopImmediatePropagation();
          return;
        }
        form.elements.namedItem('password').value = pw;
      });
    }
    show();
  }

  // --- processes -------------------------------------------------------------------------------

  function cell(text, cls) {
    const td = document.createElement('td');
    td.textContent = text === '' || text === null || text === undefined ? '—' : String(text);
    if (cls) td.className = cls;
    return td;
  }

  function wireProcs(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const admin = root.getAttribute('data-admin') === '1';
    let busy = false;
    const render = (reply) => {
      const err = part(root, 'proc-error');
      part(root, 'proc-loading').hidden = true;
      err.hidden = !reply.error;
      err.textContent = reply.error || '';
      const rows = reply.rows || [];
      part(root, 'proc-empty').hidden = !!reply.error || rows.length > 0;
      part(root, 'proc-table').hidden = rows.length === 0;
      part(root, 'proc-count').textContent = reply.error ? '' : rows.length + ' ' + T('db.js.active', 'active connection(s)');
      const body = part(root, 'proc-rows');
      body.replaceChildren(...rows.map((p) => {
        const tr = document.createElement('tr');
        tr.append(cell(p.id, 'mono'), cell(p.user, 'mono'));
        if (admin) tr.append(cell(String(p.host || '').replace(/:\d+$/, ''), 'mono'));
        const slow = p.command === 'Query' && p.time >= 5;
        tr.append(cell(p.db, 'mono'), cell(p.command), cell(p.time, 'num' + (slow ? ' text-danger' : '')),
            cell(p.state), cell(p.info, 'mono'));
        return tr;
      }));
    };
    const poll = () => {
      if (!document.contains(root)) {
        window.clearInterval(timer);
        return;
      }
      // Only while the tab is shown.
      if (busy || root.offsetParent === null) return;
      busy = true;
      window.fetch('/app/databases/processlist', {credentials: 'same-origin', headers: {Accept: 'application/json'}})
          .then((r) => (r.ok ? r.json() : null))
          .then((reply) => { if (reply) render(reply); })
          .catch(() => {})
          .finally(() => { busy = false; });
    };
    const timer = window.setInterval(poll, 2500);
    for (const tab of document.querySelectorAll('#content [role="tab"]')) {
      tab.addEventListener('click', () => window.setTimeout(poll, 0));
    }
    poll();
  }

  // --- the server page -------------------------------------------------------------------------

  // Switching root_remote on asks first; the form then runs as a job as every job form does.
  function dbConnsConfirm(form) {
    if (form.dataset.wired) return;
    form.dataset.wired = '1';
    const box = form.querySelector('input[name="root_remote"]');
    const was = box && box.checked;
    form.addEventListener('submit', (e) => {
      if (box && box.checked && !was && !window.confirm(form.getAttribute('data-root-confirm') || '')) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    }, true);
  }

  function init() {
    document.querySelectorAll('[data-db-list]').forEach(wireList);
    document.querySelectorAll('[data-db-users]').forEach(wireUsers);
    document.querySelectorAll('[data-db-procs]').forEach(wireProcs);
    document.querySelectorAll('form[data-db-conns]').forEach(dbConnsConfirm);
  }

  window.panelDatabases = {init, dbConnsConfirm};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
