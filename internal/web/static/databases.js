// The MySQL pages in the browser. The databases page ([data-db-list], [data-db-users],
// [data-db-procs]; the server searches and pages the lists, and the account filter applies when
// chosen through app.js's data-pick-submit): the upload that starts when a file is chosen, the
// name prefix of the chosen account, the privileges pre-filled from what the server says the
// chosen user holds on the chosen database, the password prompt and the process list polled
// while its tab is open. The server page: the question before the database root may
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
    const owner = part(root, 'create-owner');
    const prefix = part(root, 'prefix');
    if (owner && prefix) owner.addEventListener('change', () => (prefix.textContent = owner.value + '_'));
    // A row's chooser holds no form of its own: its file goes with the one upload form.
    const upload = root.querySelector('form#db-upload');
    for (const input of root.querySelectorAll('[data-db="upload"]')) {
      input.addEventListener('change', () => {
        if (!upload || !input.files || !input.files.length) return;
        upload.elements.namedItem('db').value = input.dataset.dbName;
        upload.elements.namedItem('file').files = input.files;
        upload.submit();
      });
    }
  }

  // --- users and privileges --------------------------------------------------------------------

  function wireUsers(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const grantDB = part(root, 'grant-db');
    const grantUser = part(root, 'grant-user');
    const boxes = Array.from(root.querySelectorAll('input[name="privs"]'));
    const all = part(root, 'select-all');
    const owner = part(root, 'user-owner');
    const prefix = part(root, 'user-prefix');
    if (owner && prefix) owner.addEventListener('change', () => (prefix.textContent = owner.value + '_'));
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
    if (grantDB) grantDB.addEventListener('change', prefill);
    if (grantUser) grantUser.addEventListener('change', prefill);
    if (all) all.addEventListener('change', () => boxes.forEach((b) => (b.checked = all.checked)));
    for (const form of root.querySelectorAll('form[data-db="password-form"]')) {
      form.addEventListener('submit', (e) => {
        // The question names the row's user, on the button that sent the form.
        const ask = (e.submitter && e.submitter.getAttribute('data-ask')) || form.getAttribute('data-ask');
        const pw = window.prompt(ask || '');
        if (!pw) {
          e.preventDefault();
          e.stopImmediatePropagation();
          return;
        }
        form.elements.namedItem('password').value = pw;
      });
    }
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
