// The statistics pages in the browser: the site page (cards, traffic and bandwidth charts, the
// panels as bars, drill-downs of one dimension over time and the countries on a world map), and
// the mail detail page, which asks its figures as JSON for the chosen range and draws the
// cards, two uPlot charts (selecting at least an hour narrows the range), the outcome, mailbox,
// size, storage and hour panels; and the Databases tab of the statistics page, filled once it
// is first shown from the inventory, load and size-history feeds (the owner select and the
// search, 300 ms after the last key, ask the inventory again; a row opens the database's load
// and its size chart). Loaded on demand (data-needs="stats"); no inline script (the panel's
// CSP runs none). A site page's Statistics tab draws its traffic, disk use, databases, PHP pool
// and slow traces the same way.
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
    return window.panelHBytes ? window.panelHBytes(n) : (Number(n) || 0) + ' B';
  }

  function num(n) {
    return (Number(n) || 0).toLocaleString();
  }

  function stamp(sec) {
    return new Date(sec * 1000).toLocaleString([], {dateStyle: 'medium', timeStyle: 'short'});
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

  // The range picker of a detail page: quick ranges, the last N hours, days or weeks, and two
  // local date-times applied only when the end is after the start.
  function wireRange(root, setRange) {
    const q = (s) => root.querySelector(s);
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
  }

  function rangeLabel(range) {
    const gran = range.to - range.from > 8 * DAY ? T('se.js.gran_daily', 'daily')
                                                 : T('se.js.gran_hourly', 'hourly');
    return stamp(range.from) + ' – ' + stamp(range.to) + ' · ' + gran;
  }

  function fetchJSON(url) {
    return fetch(url, {credentials: 'same-origin', headers: {Accept: 'application/json'}})
        .then((resp) => {
          if (!resp.ok || !(resp.headers.get('Content-Type') || '').includes('json')) {
            throw new Error(T('st.js.load_failed', 'The statistics could not be loaded.'));
          }
          return resp.json();
        });
  }

  // A regional-indicator flag of a two-letter country code; empty for anything else.
  function flag(cc) {
    if (!/^[A-Z]{2}$/.test(cc)) return '';
    return String.fromCodePoint(...[...cc].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
  }

  // Bars of a ranked list, the first limit of them (all when limit is 0).
  function kvBars(box, list, limit, label) {
    const items = limit > 0 ? (list || []).slice(0, limit) : list || [];
    if (!items.length) {
      box.replaceChildren(el('p', box.dataset.stEmpty || T('st.js.no_data', 'No data in this range.'), 'muted'));
      return;
    }
    bars(box, items.map((kv) => kv.count), items.map((kv) => (label ? label(kv.key) : kv.key)));
  }

  const PALETTE = ['#2f7de1', '#1f9d6a', '#d9822b', '#c23b5a', '#7a5cd6', '#1ea0b5', '#8c8c2e', '#666'];

  function lineChart(box, name, xs, series, fmt, charts, setRange) {
    if (!window.uPlot || !box) return;
    if (charts[name]) charts[name].destroy();
    const show = fmt || num;
    charts[name] = new window.uPlot({
      width: Math.max(280, box.clientWidth || 480),
      height: 220,
      series: [{}].concat(series.map((s, i) => ({label: s.label, stroke: PALETTE[i % PALETTE.length], width: 2,
                                                 value: (u, v) => (v == null ? '' : show(v))}))),
      axes: [{}, {size: 72, values: (u, vals) => vals.map((v) => show(v))}],
      cursor: {drag: {x: true, y: false}},
      hooks: {
        setSelect: [(u) => {
          if (!setRange || u.select.width < 2) return;
          const a = u.posToVal(u.select.left, 'x');
          const b = u.posToVal(u.select.left + u.select.width, 'x');
          u.setSelect({left: 0, width: 0, top: 0, height: 0}, false);
          if (b - a >= 60) setRange(a, b);
        }],
      },
    }, [xs].concat(series.map((s) => s.vals)), box);
  }

  function wireWeb(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const site = root.dataset.stSite;
    const q = (s) => root.querySelector(s);
    const err = q('[data-st-err]');
    const charts = {};
    let range = {from: Math.floor(Date.now() / 1000) - 7 * DAY, to: Math.floor(Date.now() / 1000)};
    let report = null;
    let seq = 0;
    const base = () => '/app/statistics?site=' + encodeURIComponent(site) + '&data=1&from=' +
        range.from + '&to=' + range.to;

    function setRange(from, to) {
      range = {from: Math.floor(from), to: Math.floor(to)};
      load();
    }

    function fail(e) {
      err.textContent = e.message;
      err.hidden = false;
    }

    function draw(r) {
      report = r;
      const card = (k, v) => (q('[data-st-card="' + k + '"]').textContent = v);
      card('human', num(r.human));
      card('uniq', num(r.uniq));
      card('bytes', bytes(r.bytes));
      card('hits', num(r.hits));
      card('bots', num(r.bots));
      card('botshare', r.hits ? Math.round((r.bots / r.hits) * 100) + '%' : '');
      const series = r.series || [];
      const xs = series.map((p) => p.t);
      lineChart(q('[data-st-chart="traffic"]'), 'traffic', xs,
                [{label: T('st.js.visits', 'Visits'), vals: series.map((p) => p.human)},
                 {label: T('st.js.unique', 'Unique visitors'), vals: series.map((p) => p.uniq)}],
                num, charts, setRange);
      lineChart(q('[data-st-chart="bytes"]'), 'bytes', xs,
                [{label: T('st.js.bandwidth', 'Bandwidth'), vals: series.map((p) => p.bytes)}],
                bytes, charts, setRange);
      const panel = (k) => q('[data-st-panel="' + k + '"]');
      if (panel('geo')) kvBars(panel('geo'), r.geo, 10, (cc) => (flag(cc) + ' ' + cc).trim());
      kvBars(panel('status'), r.status, 0);
      kvBars(panel('browsers'), r.browsers, 0);
      kvBars(panel('devices'), r.devices, 0);
      kvBars(panel('os'), r.os, 0);
      kvBars(panel('pages'), r.pages, 12);
      kvBars(panel('refs'), r.refs, 12);
    }

    function load() {
      q('[data-st-label]').textContent = rangeLabel(range);
      const mine = ++seq;
      fetchJSON(base()).then((r) => {
        if (mine !== seq) return;
        err.hidden = true;
        draw(r);
      }).catch((e) => mine === seq && fail(e));
    }

    function drill(button) {
      const dialog = q('[data-st-dim-dialog]');
      const body = q('[data-st-dim-body]');
      q('[data-st-dim-head]').textContent = button.dataset.stDimTitle;
      body.replaceChildren();
      const dims = button.dataset.stDim.split(' ');
      dialog.showModal();
      Promise.all(dims.map((d) => fetchJSON(base() + '&dim=' + encodeURIComponent(d)))).then((answers) => {
        answers.forEach((a, i) => {
          const box = el('div', undefined, 'st-chart');
          box.dataset.stDimChart = dims[i];
          body.append(box);
          const cats = a.cats || [];
          lineChart(box, 'dim-' + dims[i], a.times || [], cats.map((c) => ({label: c.key, vals: c.vals})), num, charts);
          const list = el('div', undefined, 'st-bars');
          body.append(list);
          kvBars(list, cats.map((c) => ({key: c.key, count: c.total})), 0);
        });
      }).catch((e) => body.replaceChildren(el('p', e.message, 'notice err')));
    }

    function openMap() {
      const dialog = q('[data-st-map-dialog]');
      const box = q('[data-st-map-box]');
      const list = q('[data-st-map-list]');
      const geo = ((report && report.geo) || []).filter((kv) => /^[A-Z]{2}$/.test(kv.key));
      box.replaceChildren();
      dialog.showModal();
      if (!geo.length) {
        list.replaceChildren(el('p', T('st.js.no_geo', 'No countries in this range.'), 'muted'));
        return;
      }
      kvBars(list, geo, 24, (cc) => (flag(cc) + ' ' + cc).trim());
      if (!window.svgMap) return;
      const values = {};
      geo.forEach((kv) => (values[kv.key] = {visits: kv.count}));
      // The map's pan-and-zoom part writes a style attribute on its drawing, which the page's
      // security policy refuses; while the map is built such writes go through the element's
      // style object instead, which the policy allows.
      const setAttribute = Element.prototype.setAttribute;
      Element.prototype.setAttribute = function (name, value) {
        if (String(name).toLowerCase() !== 'style') return setAttribute.call(this, name, value);
        this.style.cssText = value;
      };
      try {
        new window.svgMap({
          targetElementID: box.id,
          data: {data: {visits: {name: T('st.js.visits', 'Visits'), format: '{0}'}}, applyData: 'visits', values},
        });
      } finally {
        Element.prototype.setAttribute = setAttribute;
      }
    }

    root.querySelectorAll('[data-st-dim]').forEach((b) => b.addEventListener('click', () => drill(b)));
    const map = q('[data-st-map]');
    if (map) map.addEventListener('click', openMap);
    wireRange(root, setRange);
    load();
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
           (s) => [s.addr, bytes(s.bytes), s.quotaMB ? bytes(s.quotaMB * 1048576) : '—'],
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

    wireRange(root, setRange);
    load();
  }

  // The Databases tab. Every text but numbers comes from the page's own markup.
  function wireDB(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const q = (s) => root.querySelector(s);
    const form = q('[data-st-db-form]');
    const err = q('[data-st-db-err]');
    const dialog = q('[data-st-db-dialog]');
    const charts = {};
    let view = null;
    let load = null;  // the load feed of the scope: per-database activity
    let detail = null;
    let timer = 0;

    const base = '/app/statistics?tab=db';
    const owner = () => (form.owner && view && view.is_admin ? form.owner.value : '');
    const scope = () => '&owner=' + encodeURIComponent(owner());

    function fail(e) {
      err.textContent = e.message;
      err.hidden = false;
    }

    // Activity of a row from the load feed, by the name the engine's activity carries.
    function activity(engine, row) {
      const sum = load && (engine === 'mysql' ? load.mysql : load.pg);
      return ((sum && sum.activity) || []).find((a) => a.name === row.full) || null;
    }

    function fillRows(engine, list) {
      const body = q('[data-st-db-rows="' + engine + '"]');
      const showOwner = view.is_admin && !view.single;
      root.querySelectorAll('[data-st-db-table="' + engine + '"] [data-st-db-owner-col]')
          .forEach((th) => (th.hidden = !showOwner));
      body.replaceChildren();
      list.forEach((row) => {
        const tr = el('tr');
        const name = el('td', undefined, 'mono');
        const open = el('button', row.name, 'link-btn');
        open.type = 'button';
        open.addEventListener('click', () => openDetail(engine, row));
        name.append(open);
        tr.append(name);
        if (showOwner) tr.append(el('td', row.owner || '—'));
        if (engine === 'mysql') tr.append(el('td', num(row.tables), 'st-num'));
        tr.append(el('td', row.size, 'st-num'));
        const a = activity(engine, row);
        tr.append(el('td', a ? num(a.queries) : '—', 'st-num'));
        tr.append(el('td', a ? num(Math.round(a.total_ms)) : '—', 'st-num'));
        body.append(tr);
      });
    }

    function engineCard(engine, installed, list, total) {
      const card = q('[data-st-db-engine="' + engine + '"]');
      card.hidden = !installed;
      if (!installed) return;
      q('[data-st-db-total="' + engine + '"]').textContent = total ? '· ' + total : '';
      q('[data-st-db-empty="' + engine + '"]').hidden = list.length > 0;
      q('[data-st-db-wrap="' + engine + '"]').hidden = list.length === 0;
      fillRows(engine, list);
    }

    // One sample alone is drawn with an empty hour either side: uPlot would stretch its time
    // axis over years.
    function padded(xs, vals) {
      if (xs.length !== 1) return [xs, vals];
      return [[xs[0] - 3600, xs[0], xs[0] + 3600], [null, vals[0], null]];
    }

    function drawStore(v) {
      const box = q('[data-st-db-curve]');
      const vals = v.series_v || [];
      box.hidden = !(v.single && vals.length);
      if (box.hidden) return;
      const [xs, ys] = padded(v.series_t || [], vals);
      lineChart(q('[data-st-chart="dbstore"]'), 'dbstore', xs,
                [{label: q('#st-db-store-title').firstChild.textContent.trim(), vals: ys}],
                (mb) => bytes(mb * 1048576), charts);
    }

    function draw(v) {
      view = v;
      q('[data-st-db-loading]').hidden = true;
      q('[data-st-db-none]').hidden = v.installed;
      const sel = form.owner;
      const ownerBox = q('[data-st-db-owner]');
      ownerBox.hidden = !v.is_admin;
      if (v.is_admin && sel.options.length === 1) {
        (v.accounts || []).forEach((a) => {
          const o = el('option', a);
          o.value = a;
          sel.append(o);
        });
        sel.value = v.owner_filter || '';
      }
      engineCard('mysql', v.my_installed, v.my_rows || [], v.my_size);
      engineCard('pg', v.pg_installed, v.pg_rows || [], v.pg_size);
      // Sizes of every database come from the size collector's last pass: say when that was.
      const sized = q('[data-st-db-sized]');
      sized.hidden = !(v.pg_installed && v.pg_sized_at > 0);
      if (!sized.hidden) {
        const at = new Date(v.pg_sized_at * 1000);
        const t = q('[data-st-db-sized-at]');
        t.dateTime = at.toISOString();
        t.textContent = at.toLocaleString([], {dateStyle: 'short', timeStyle: 'short'});
      }
      const quota = q('[data-st-db-quota]');
      quota.hidden = !v.single || !v.my_installed;
      q('[data-st-db-quota-v]').textContent =
          v.quota_used + ' / ' + (v.quota_max > 0 ? v.quota_max : T('st.js.unlimited', 'unlimited'));
      const single = q('[data-st-db-single]');
      single.hidden = !v.single;
      if (v.single) {
        const largest = (v.my_largest || []).concat(v.pg_largest || []);
        const body = q('[data-st-db-largest]');
        rows(body, largest, (t) => [t.db, t.table, num(t.rows), t.size], body.dataset.stEmpty, 4);
        body.querySelectorAll('tr > td:nth-child(2)').forEach((td) => (td.className = 'mono'));
      }
      drawStore(v);
    }

    const latest = latestOnly(([v, l]) => {
      err.hidden = true;
      load = l;
      draw(v);
    }, fail);

    function reload() {
      const query = '&q=' + encodeURIComponent(form.q.value) + scope();
      latest(Promise.all([fetchJSON(base + '&data=1' + query),
                          fetchJSON(base + '&load=1' + scope()).catch(() => null)]));
    }

    function drawSize(s) {
      const vals = s.v || [];
      q('[data-st-db-nosize]').hidden = vals.length > 0;
      const box = q('[data-st-chart="dbsize"]');
      box.hidden = vals.length === 0;
      if (!vals.length) return;
      const [xs, ys] = padded(s.t || [], vals);
      lineChart(box, 'dbsize', xs, [{label: detail.row.name, vals: ys}], (mb) => bytes(mb * 1048576), charts);
    }

    function drawLoad(engine, l) {
      const sum = (l && (engine === 'mysql' ? l.mysql : l.pg)) || {};
      showUncollected(root, (k) => k === engine && sum);
      const act = (sum.activity || [])[0];
      const card = (k, v) => (q('[data-st-db-card="' + k + '"]').textContent = v);
      card('queries', act ? num(act.queries) : '—');
      card('avg', act && act.avg_ms ? act.avg_ms.toFixed(2) : '—');
      card('total', act ? num(Math.round(act.total_ms)) : '—');
      card('note', act ? act.note || '' : '');
      const slow = q('[data-st-db-slow]');
      rows(slow, sum.slow || [], (s) => [s.query, num(s.count), (s.avg_ms || 0).toFixed(2), num(Math.round(s.total_ms))],
           slow.dataset.stEmpty, 4);
      const hot = q('[data-st-db-hot]');
      const list = sum.hot || [];
      if (!list.length) hot.replaceChildren(el('p', hot.dataset.stEmpty, 'muted'));
      else bars(hot, list.map((h) => h.accesses), list.map((h) => h.table));
    }

    function loadDetail() {
      const d = detail;
      const span = Number(q('[data-st-db-range]').value) || 30 * DAY;
      const now = Math.floor(Date.now() / 1000);
      const key = d.engine === 'pg' ? 'pg:' + d.row.full : d.row.full;
      fetchJSON(base + '&sizeseries=1&db=' + encodeURIComponent(key) + '&from=' + (now - span) + '&to=' + now)
          .then((s) => detail === d && drawSize(s))
          .catch((e) => detail === d && fail(e));
    }

    function openDetail(engine, row) {
      detail = {engine, row};
      const d = detail;
      q('[data-st-db-detail-name]').textContent = row.full || row.name;
      q('[data-st-db-range]').value = String(30 * DAY);
      dialog.showModal();
      loadDetail();
      fetchJSON(base + '&load=1&db=' + encodeURIComponent(row.full) + scope())
          .then((l) => detail === d && drawLoad(engine, l))
          .catch((e) => detail === d && fail(e));
    }

    form.addEventListener('submit', (e) => e.preventDefault());
    form.q.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(reload, 300);
    });
    form.owner.addEventListener('change', reload);
    q('[data-st-db-range]').addEventListener('change', () => detail && loadDetail());
    dialog.addEventListener('close', () => (detail = null));

    // The tab's content loads when the tab is first shown.
    whenShown(root, reload);
  }

  // Shows the note of each engine ([data-db-uncollected]) whose load view (loadOf(engine))
  // says its server collects no statement statistics, so that empty lists read as that and not
  // as an idle server.
  function showUncollected(root, loadOf) {
    root.querySelectorAll('[data-db-uncollected]').forEach((p) => {
      const load = loadOf(p.dataset.dbUncollected);
      p.hidden = !(load && load.collecting === false);
    });
  }

  // A site's Statistics tab, filled from /app/sites/<id>/stats once it is first shown and again
  // for each range.
  function wireSiteStats(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const q = (s) => root.querySelector(s);
    const err = q('[data-st-err]');
    const charts = {};

    function show(sel, on) {
      const e = q(sel);
      if (e) e.hidden = !on;
    }

    function drawDB(db, php) {
      const source = q('[data-site-db-source]');
      source.textContent = db.detected && db.source ? '· ' + source.dataset.label + ' ' + db.source : '';
      const engines = [['mysql', 'MySQL'], ['pg', 'PostgreSQL']].filter(([k]) => db[k] && db[k].used);
      show('[data-site-db-fallback]', db.fallback && engines.length > 0);
      show('[data-site-db-none]', engines.length === 0);
      showUncollected(root, (k) => db[k] && db[k].used && db[k].load);
      const body = q('[data-site-db-rows]');
      const tables = q('[data-site-db-tables]');
      const slow = q('[data-site-db-slow]');
      [body, tables, slow].forEach((b) => b.replaceChildren());
      engines.forEach(([k, label]) => {
        const part = db[k];
        const acts = (part.load && part.load.activity) || [];
        (part.dbs || []).forEach((d) => {
          const a = acts.find((x) => x.name === d.name || x.name.endsWith('_' + d.name));
          const tr = el('tr');
          tr.append(el('td', d.name, 'mono'), el('td', label),
                    el('td', k === 'mysql' ? num(d.tables) : '—', 'st-num'), el('td', d.size, 'st-num'),
                    el('td', a ? num(a.queries) : '—', 'st-num'),
                    el('td', a ? num(Math.round(a.total_ms)) : '—', 'st-num'));
          body.append(tr);
        });
        (part.tables || []).forEach((t) => {
          const tr = el('tr');
          tr.append(el('td', t.db, 'mono'), el('td', t.table, 'mono'), el('td', num(t.rows), 'st-num'),
                    el('td', t.size, 'st-num'));
          tables.append(tr);
        });
        ((part.load && part.load.slow) || []).forEach((s) => {
          const tr = el('tr');
          tr.append(el('td', s.query, 'mono'), el('td', num(s.count), 'st-num'),
                    el('td', (s.avg_ms || 0).toFixed(2), 'st-num'));
          slow.append(tr);
        });
      });
      show('[data-site-db-wrap]', body.children.length > 0);
      show('[data-site-db-tables-head]', tables.children.length > 0);
      show('[data-site-db-tables-wrap]', tables.children.length > 0);
      show('[data-site-db-slow-head]', slow.children.length > 0);
      show('[data-site-db-slow-wrap]', slow.children.length > 0);

      show('[data-site-php]', php.is_php);
      if (!php.is_php) return;
      show('[data-site-pool-none]', !php.status);
      show('[data-site-pool]', !!php.status);
      root.querySelectorAll('[data-site-pool-v]').forEach((e) => {
        e.textContent = php.status ? num(php.status[e.dataset.sitePoolV]) : '—';
      });
      const traces = q('[data-site-slow]');
      traces.replaceChildren(...(php.slow || []).map((t) => el('pre', t, 'joblog')));
      show('[data-site-slow-none]', !(php.slow || []).length);
    }

    function draw(r) {
      const web = r.web || {};
      const card = (k, v) => (q('[data-st-card="' + k + '"]').textContent = v);
      card('human', num(web.human));
      card('uniq', num(web.uniq));
      card('bytes', bytes(web.bytes));
      // A tree too large to measure within the bound shows what was counted, as a lower bound.
      const atLeast = r.partial ? '\u2265 ' : '';
      card('disk', atLeast + r.disk);
      const files = q('[data-st-files]');
      files.textContent =
          atLeast + files.dataset[r.files === 1 ? 'single' : 'plural'].replace('{n}', num(r.files));
      const series = web.series || [];
      lineChart(q('[data-st-chart="traffic"]'), 'traffic', series.map((p) => p.t),
                [{label: T('st.js.visits', 'Visits'), vals: series.map((p) => p.human)},
                 {label: T('st.js.unique', 'Unique visitors'), vals: series.map((p) => p.uniq)}],
                num, charts);
      const panel = (k) => q('[data-st-panel="' + k + '"]');
      kvBars(panel('pages'), web.pages, 12);
      kvBars(panel('status'), web.status, 0);
      kvBars(panel('refs'), web.refs, 12);
      drawDB(r.db || {}, r.php || {});
    }

    const latest = latestOnly((r) => {
      err.hidden = true;
      draw(r);
    }, (e) => {
      err.textContent = e.message;
      err.hidden = false;
    });

    function load() {
      latest(fetchJSON(root.dataset.siteStats + '?range=' +
                       encodeURIComponent(q('[data-site-stats-range]').value)));
    }

    q('[data-site-stats-range]').addEventListener('change', load);
    whenShown(root, load);
  }

  // A handler of a promise's answer that keeps only the latest of the promises it was given:
  // an answer that arrives after a later request started is dropped.
  function latestOnly(onData, onError) {
    let seq = 0;
    return (promise) => {
      const mine = ++seq;
      return promise.then((r) => mine === seq && onData(r), (e) => mine === seq && onError(e));
    };
  }

  // Runs once when root is first shown (an x-show tab panel).
  function whenShown(root, fn) {
    const visible = () => !root.hasAttribute('x-cloak') && getComputedStyle(root).display !== 'none';
    if (visible()) return fn();
    const watch = new MutationObserver(() => {
      if (!visible()) return;
      watch.disconnect();
      fn();
    });
    watch.observe(root, {attributes: true, attributeFilter: ['style', 'x-cloak', 'hidden']});
  }

  function wire() {
    const dbTab = document.querySelector('[data-st-db]');
    if (dbTab) wireDB(dbTab);
    const siteTab = document.querySelector('[data-site-stats]');
    if (siteTab) wireSiteStats(siteTab);
    const detail = document.querySelector('[data-st-mail]');
    if (detail) wireMail(detail);
    const site = document.querySelector('[data-st-site]');
    if (site) wireWeb(site);
  }

  window.panelStats = {wire};
  // Fired once every library the page declares (uPlot too) has loaded, after each navigation.
  document.addEventListener('panel:libs-ready', wire);
})();
