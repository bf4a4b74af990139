// The statistics pages in the browser: the owner selector of the list that submits on change,
// and the mail detail page, which asks its figures as JSON for the chosen range and draws the
// cards, two uPlot charts (selecting at least an hour narrows the range), the outcome, mailbox,
// size, storage and hour panels. Loaded on demand (data-needs="stats"); no inline script (the
// panel's CSP runs none).
(function () {
  'use strict';

  const T = (key, fallback) => (window.T ? window.T(key) : '') || fallback;
  const DAY = 86400;

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  function bytes(n) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let v = Number(n) || 0;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    return (i === 0 ? String(v) : v.toFixed(1)) + ' ' + units[i];
  }

  function num(n) {
    return (Number(n) || 0).toLocaleString();
  }

  function stamp(sec) {
    return new Date(sec * 1000).toLocaleString([], {dateStyle: 'medium', timeStyle: 'short'});
  }

  function wireAutosubmit(root) {
    root.querySelectorAll('[data-stats-autosubmit]').forEach((sel) => {
      if (sel.dataset.wired) return;
      sel.dataset.wired = '1';
      sel.addEventListener('change', () => sel.form && sel.form.requestSubmit());
    });
  }

  function bars(box, values, labels) {
    box.replaceChildren();
    const max = Math.max(1, ...values);
    values.forEach((v, i) => {
      const row = el('div', undefined, 'st-bar');
      row.append(el('span', labels[i], 'st-bar-label'));
      const track = el('span', undefined, 'st-bar-track');
      const fill = el('span', undefined, 'st-bar-fill');
      fill.style.width = Math.round((v / max) * 100) + '%';
      track.append(fill);
      row.append(track, el('span', num(v), 'st-bar-value'));
      box.append(row);
    });
  }

  function rows(body, list, cells, empty, span) {
    body.replaceChildren();
    if (!list.length) {
      const tr = el('tr');
      const td = el('td', empty, 'muted');
      td.colSpan = span;
      tr.append(td);
      body.append(tr);
      return;
    }
    list.forEach((item) => {
      const tr = el('tr');
      cells(item).forEach((c, i) => tr.append(el('td', c, i ? 'st-num' : 'mono')));
      body.append(tr);
    });
  }

  function wireMail(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const domain = root.dataset.stMail;
    const q = (s) => root.querySelector(s);
    const err = q('[data-st-err]');
    const label = q('[data-st-label]');
    const charts = {};
    let range = {from: Math.floor(Date.now() / 1000) - 7 * DAY, to: Math.floor(Date.now() / 1000)};
    let seq = 0;

    function setRange(from, to) {
      range = {from: Math.floor(from), to: Math.floor(to)};
      load();
    }

    function chart(name, series, data) {
      const box = q('[data-st-chart="' + name + '"]');
      if (!window.uPlot || !box) return;
      if (charts[name]) charts[name].destroy();
      const fmt = name === 'bytes' ? (u, v) => (v == null ? '' : bytes(v)) : (u, v) => (v == null ? '' : num(v));
      charts[name] = new window.uPlot({
        width: Math.max(280, box.clientWidth || 480),
        height: 220,
        series: [{}].concat(series.map((s) => ({label: s[0], stroke: s[1], width: 2, value: fmt}))),
        axes: [{}, {values: (u, vals) => vals.map((v) => (name === 'bytes' ? bytes(v) : num(v)))}],
        cursor: {drag: {x: true, y: false}},
        hooks: {
          setSelect: [(u) => {
            if (u.select.width < 2) return;
            const a = u.posToVal(u.select.left, 'x');
            const b = u.posToVal(u.select.left + u.select.width, 'x');
            u.setSelect({left: 0, width: 0, top: 0, height: 0}, false);
            if (b - a >= 3600) setRange(a, b);
          }],
        },
      }, data, box);
    }

    function draw(r) {
      const card = (k, v) => (q('[data-st-card="' + k + '"]').textContent = v);
      card('recv', num(r.recv));
      card('sent', num(r.sent));
      card('data', bytes((r.recvBytes || 0) + (r.sentBytes || 0)));
      card('rejected', num(r.rejected));
      card('spam', r.spam ? num(r.spam) + ' ' + T('mail.st.js.spam', 'spam') : '');
      card('bounced', num((r.bounced || 0) + (r.deferred || 0)));

      const series = r.series || [];
      const xs = series.map((p) => p.t);
      chart('msgs', [[T('mail.st.js.received', 'Received'), '#2f7de1'], [T('mail.st.js.sent', 'Sent'), '#1f9d6a']],
            [xs, series.map((p) => p.recv), series.map((p) => p.sent)]);
      chart('bytes', [[T('mail.st.js.received', 'Received'), '#2f7de1'], [T('mail.st.js.sent', 'Sent'), '#1f9d6a']],
            [xs, series.map((p) => p.recvBytes), series.map((p) => p.sentBytes)]);

      const outcomes = q('[data-st-outcomes]');
      outcomes.replaceChildren();
      [['mail.st.js.delivered', 'Delivered', r.delivered], ['mail.st.js.deferred', 'Deferred', r.deferred],
       ['mail.st.js.bounced', 'Bounced', r.bounced], ['mail.st.js.rejected', 'Rejected', r.rejected],
       ['mail.st.js.spam_rejected', 'Rejected as spam', r.spam]].forEach(([k, f, v]) => {
        const kv = el('div', undefined, 'kv');
        kv.append(el('span', T(k, f), 'kv-k'), el('strong', num(v), 'kv-v'));
        outcomes.append(kv);
      });

      rows(q('[data-st-boxes]'), r.boxes || [], (b) => [b.addr, num(b.recv), num(b.sent)],
           T('mail.st.js.no_boxes', 'No mailbox activity yet.'), 3);
      rows(q('[data-st-storage]'), r.storage || [],
           (s) => [s.addr, bytes(s.bytes), s.quotaMB ? s.quotaMB + ' MB' : '—'],
           T('mail.st.js.no_mailboxes', 'No mailboxes.'), 3);
      bars(q('[data-st-bars="sizes"]'), r.sizes || [], r.sizeLabels || []);
      bars(q('[data-st-bars="hourly"]'), r.hourly || [],
           Array.from({length: 24}, (_, h) => String(h).padStart(2, '0')));
    }

    function load() {
      const gran = range.to - range.from > 8 * DAY ? T('se.js.gran_daily', 'daily')
                                                   : T('se.js.gran_hourly', 'hourly');
      label.textContent = stamp(range.from) + ' – ' + stamp(range.to) + ' · ' + gran;
      const url = '/app/statistics?tab=mail&domain=' + encodeURIComponent(domain) +
          '&data=1&from=' + range.from + '&to=' + range.to;
      const mine = ++seq;
      fetch(url, {credentials: 'same-origin', headers: {Accept: 'application/json'}})
          .then((resp) => {
            if (!resp.ok || !(resp.headers.get('Content-Type') || '').includes('json')) {
              throw new Error(T('mail.st.js.load_failed', 'The statistics could not be loaded.'));
            }
            return resp.json();
          })
          .then((r) => {
            if (mine !== seq) return;
            err.hidden = true;
            draw(r);
          })
          .catch((e) => {
            if (mine !== seq) return;
            err.textContent = e.message;
            err.hidden = false;
          });
    }

    q('[data-st-quick]').addEventListener('change', (e) => {
      const now = Math.floor(Date.now() / 1000);
      setRange(now - Number(e.target.value), now);
    });
    q('[data-st-last]').addEventListener('submit', (e) => {
      e.preventDefault();
      const f = e.target;
      const n = Math.max(1, Math.floor(Number(f.n.value) || 1));
      const now = Math.floor(Date.now() / 1000);
      setRange(now - n * Number(f.unit.value), now);
    });
    q('[data-st-abs]').addEventListener('submit', (e) => {
      e.preventDefault();
      const f = e.target;
      const a = Date.parse(f.from.value);
      const b = Date.parse(f.to.value);
      const bad = !(a > 0 && b > 0 && b > a);
      q('[data-st-abs-err]').hidden = !bad;
      if (!bad) setRange(a / 1000, b / 1000);
    });
    load();
  }

  function wire() {
    wireAutosubmit(document);
    const detail = document.querySelector('[data-st-mail]');
    if (detail) wireMail(detail);
  }

  window.panelStats = {wire};
  // Fired once every library the page declares (uPlot too) has loaded, after each navigation.
  document.addEventListener('panel:libs-ready', wire);
})();
