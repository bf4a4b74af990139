// The queue tab of the mail server page in the browser: lists the MTA's queue from
// /app/observability-mail-queue, every 5 s while the tab is shown and no message is open, pages
// through the list, shows one message, and runs the queue actions and rspamd training after a
// confirmation. Loaded on demand (data-needs="mailqueue"); no inline script (the panel's CSP
// runs none).
(function () {
  'use strict';

  const T = (key, fallback) => (window.T ? window.T(key) : '') || fallback;
  const PAGE = 50;
  const CONFIRM = {
    flush: ['obs.mq.js.confirm_flush', 'Try to deliver this message now?'],
    requeue: ['obs.mq.js.confirm_requeue', 'Requeue this message?'],
    hold: ['obs.mq.js.confirm_hold',
           'Hold this message? It stays in the queue and is not delivered until it is released.'],
    release: ['obs.mq.js.confirm_release', 'Release this message for delivery?'],
    delete: ['obs.mq.js.confirm_delete', 'Delete this message from the queue?'],
    'flush-all': ['obs.mq.js.confirm_flush_all', 'Try to deliver every queued message now?'],
    'requeue-deferred': ['obs.mq.js.confirm_requeue_deferred', 'Requeue every deferred message?'],
    'delete-deferred': ['obs.mq.js.confirm_delete_deferred', 'Delete every deferred message?'],
    'delete-all': ['obs.mq.js.confirm_delete_all', 'Delete every message in the queue?'],
  };

  function csrf() {
    return typeof window.PANEL_CSRF === 'string' ? window.PANEL_CSRF : '';
  }

  function post(url, fields) {
    const body = new URLSearchParams(fields);
    return fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'X-CSRF-Token': csrf(), 'X-Requested-With': 'fetch'},
      body,
    }).then((r) => r.text().then((t) => {
      if (!r.ok) throw new Error(t.trim() || r.statusText);
      return t;
    }));
  }

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  function size(n) {
    if (!n) return '—';
    return window.panelHBytes ? window.panelHBytes(n) : n + ' B';
  }

  function wire(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const q = (s) => root.querySelector(s);
    const filters = q('[data-mq-filters]');
    const rows = q('[data-mq-rows]');
    const view = q('[data-mq-view]');
    let msgs = [];
    let last = {};
    let page = 0;
    let timer = 0;
    let openId = '';

    function say(err) {
      const box = q('[data-mq-err]');
      box.textContent = err || '';
      box.hidden = !err;
    }

    function render(data) {
      last = data;
      msgs = Array.isArray(data.msgs) ? data.msgs : [];
      say(data.err || '');
      q('[data-mq-capped]').hidden = !data.capped;
      q('[data-mq-summary]').textContent =
          (data.mta || '') + ' · ' + T('obs.mq.js.total', 'in queue') + ': ' + (data.total || 0) +
          ' · ' + T('obs.mq.js.shown', 'shown') + ': ' + (data.shown || 0);
      const pages = Math.max(1, Math.ceil(msgs.length / PAGE));
      if (page >= pages) page = pages - 1;
      rows.replaceChildren();
      if (!msgs.length) {
        const tr = el('tr');
        const td = el('td', T('obs.mq.js.empty', 'The queue is empty.'), 'muted');
        td.colSpan = 7;
        tr.append(td);
        rows.append(tr);
      }
      for (const m of msgs.slice(page * PAGE, page * PAGE + PAGE)) {
        const tr = el('tr');
        const id = el('td');
        const link = el('button', m.id, 'btn sm ghost mono');
        link.type = 'button';
        link.dataset.mqShow = m.id;
        id.append(link);
        tr.append(id, el('td', m.queue), el('td', m.sender, 'mono'),
                  el('td', (m.rcpts || []).join(', '), 'mono'), el('td', size(m.size)),
                  el('td', m.reason || '', 'muted'));
        const acts = el('td', undefined, 'row-actions');
        for (const op of ['flush', 'hold', 'release', 'delete']) {
          const b = el('button', T('obs.mq.js.op_' + op, op), 'btn sm' + (op === 'delete' ? ' danger' : ''));
          b.type = 'button';
          b.dataset.mqOp = op;
          b.dataset.mqId = m.id;
          acts.append(b);
        }
        tr.append(acts);
        rows.append(tr);
      }
      q('[data-mq-pager]').hidden = pages < 2;
      q('[data-mq-pageinfo]').textContent = (page + 1) + ' / ' + pages;
      const list = q('[data-mq-reasons]');
      list.replaceChildren();
      const reasons = Array.isArray(data.reasons) ? data.reasons : [];
      if (!reasons.length) list.append(el('li', T('obs.js.mq_no_reasons', 'No deferral reasons.'), 'muted'));
      for (const r of reasons) list.append(el('li', r.count + ' × ' + r.reason));
    }

    function load() {
      const fd = new FormData(filters);
      const url = '/app/observability-mail-queue?filter=' + encodeURIComponent(fd.get('filter') || '') +
                  '&status=' + encodeURIComponent(fd.get('status') || 'all');
      return fetch(url, {credentials: 'same-origin'})
          .then((r) => (r.ok ? r.json() : r.text().then((t) => Promise.reject(new Error(t)))))
          .then(render, (e) => say(e.message));
    }

    function visible() {
      return document.contains(root) && root.offsetParent !== null;
    }

    function tick() {
      timer = 0;
      if (!document.contains(root)) return;
      const next = () => {
        timer = window.setTimeout(tick, 5000);
      };
      if (visible() && !openId && !document.hidden) {
        load().finally(next);
      } else {
        next();
      }
    }

    function act(op, id) {
      const c = CONFIRM[op];
      if (c && !window.confirm(T(c[0], c[1]))) return;
      post('/app/observability-mail-action', {op, id: id || ''}).then(load, (e) => say(e.message));
    }

    function show(id) {
      openId = id;
      q('[data-mq-view-id]').textContent = id;
      const text = q('[data-mq-view-text]');
      text.textContent = T('obs.js.mq_loading', 'Loading…');
      view.hidden = false;
      fetch('/app/observability-mail-msg?id=' + encodeURIComponent(id), {credentials: 'same-origin'})
          .then((r) => r.text().then((t) => {
            text.textContent = t;
          }));
      text.focus();
    }

    root.addEventListener('click', (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (!t) return;
      const b = t.closest('button');
      if (!b || !root.contains(b)) return;
      if (b.dataset.mqOp) return act(b.dataset.mqOp, b.dataset.mqId);
      if (b.dataset.mqBulk) return act(b.dataset.mqBulk, '');
      if (b.dataset.mqShow) return show(b.dataset.mqShow);
      if (b.dataset.mqPage) {
        page = Math.max(0, page + Number(b.dataset.mqPage));
        // Another page of the same listing: its totals and reasons stay as they were.
        return render(last);
      }
      if (b.hasAttribute('data-mq-close')) {
        view.hidden = true;
        openId = '';
        return load();
      }
      if (b.dataset.mqLearn) {
        if (!openId) return;
        post('/app/observability-mail-learn', {id: openId, kind: b.dataset.mqLearn})
            .then(() => window.alert(T('obs.mq.js.learned', 'Trained rspamd on this message.')),
                  () => window.alert(T('obs.mq.js.learn_fail', 'Could not train rspamd.')));
      }
    });
    filters.addEventListener('submit', (e) => {
      e.preventDefault();
      page = 0;
      load();
    });
    filters.addEventListener('change', () => {
      page = 0;
      load();
    });
    tick();
  }

  function init() {
    const root = document.querySelector('[data-mailqueue]');
    if (root) wire(root);
  }

  window.panelMailQueue = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
