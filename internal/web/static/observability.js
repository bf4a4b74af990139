// The Monitoring page's views. Each tab's view starts when its panel shows and stops when it is
// left, so that the live topics it watches (top, conns, mailq) and the log stream it follows run
// only while somebody looks:
// - system: the "top" topic (CPU, cores, memory, load, uptime, tasks, processes), the system
//   log window and the per-account resource charts over a chosen range;
// - web: the "conns" topic and the web and FTP connection lists;
// - mail: the "mailq" topic's overview, the mail log and the diagnostics (rspamd counters, the
//   route of an address);
// - databases: the MySQL or PostgreSQL report and its trend charts, at the engine and sub-view
//   the page was opened with;
// - ports: the listening sockets with their exposure;
// - logs: a source's rotations, its live stream or a read of 2000 lines, a download of 5000,
//   and the search over every log.
// The words come from data-t-* attributes of the template. Loaded on demand
// (data-needs="uplot observability"); no inline script (the panel's CSP runs none).
(function () {
  'use strict';

  const PALETTE = ['#2f7de1', '#1f9d6a', '#d9822b', '#c23b5a', '#7a5cd6', '#1ea0b5', '#8c8c2e', '#666'];
  const LOG_LINES = 2000;

  // ---------------------------------------------------------------------------------------------
  // Small helpers

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = String(text);
    return e;
  }

  function cell(text, cls) {
    return el('td', text == null || text === '' ? '—' : text, cls);
  }

  function noteRow(body, cols, text) {
    const tr = document.createElement('tr');
    const td = el('td', text, 'muted');
    td.colSpan = cols;
    tr.append(td);
    body.replaceChildren(tr);
  }

  function fetchOK(url, init) {
    return fetch(url, Object.assign({credentials: 'same-origin', headers: {'X-Requested-With': 'fetch'}}, init || {}))
        .then((r) => {
          if (!r.ok) throw new Error(String(r.status));
          return r;
        });
  }
  const getJSON = (url) => fetchOK(url).then((r) => r.json());
  const getText = (url) => fetchOK(url).then((r) => r.text());

  const bytes = (n) => (window.panelHBytes ? window.panelHBytes(Number(n) || 0) : String(n) + ' B');
  const pct = (n) => (Math.round((Number(n) || 0) * 10) / 10) + ' %';
  const count = (n) => (Number(n) || 0).toLocaleString();

  function duration(secs) {
    let s = Math.max(0, Math.floor(Number(secs) || 0));
    const d = Math.floor(s / 86400);
    s -= d * 86400;
    const h = Math.floor(s / 3600);
    const m = Math.floor((s - h * 3600) / 60);
    if (d > 0) return d + 'd ' + h + 'h';
    if (h > 0) return h + 'h ' + m + 'm';
    return m + 'm';
  }

  function setText(root, sel, text) {
    const e = root.querySelector(sel);
    if (e) e.textContent = text == null ? '' : String(text);
  }

  // A time-series chart of xs against the named series (each {label, vals}) in box, replacing
  // the chart held under name in charts.
  function lineChart(box, name, xs, series, fmt, charts) {
    if (charts[name]) charts[name].destroy();
    delete charts[name];
    if (!box) return;
    // This script may run before the chart library it is declared with has loaded.
    if (!window.uPlot) {
      if (window.panelNeed) {
        window.panelNeed('uplot').then(() => box.isConnected && lineChart(box, name, xs, series, fmt, charts), () => {});
      }
      return;
    }
    // One sample alone is drawn with an empty hour either side: uPlot would stretch its time
    // axis over years.
    if (xs.length === 1) {
      xs = [xs[0] - 3600, xs[0], xs[0] + 3600];
      series = series.map((s) => ({label: s.label, vals: [null, s.vals[0], null]}));
    }
    const show = fmt || ((v) => String(Math.round(v * 10) / 10));
    const width = () => Math.max(240, box.clientWidth || 480);
    const plot = new window.uPlot({
      width: width(),
      height: 200,
      series: [{}].concat(series.map((s, i) => ({label: s.label, stroke: PALETTE[i % PALETTE.length], width: 2,
                                                 value: (u, v) => (v == null ? '' : show(v))}))),
      axes: [{}, {size: 72, values: (u, vals) => vals.map((v) => show(v))}],
    }, [xs].concat(series.map((s) => s.vals)), box);
    // The chart follows its box: a narrower window (or a panel shown later) redraws it to fit.
    const resize = window.ResizeObserver ? new window.ResizeObserver(() => {
      if (box.clientWidth && Math.abs(plot.width - width()) > 1) plot.setSize({width: width(), height: 200});
    }) : null;
    if (resize) resize.observe(box);
    charts[name] = {
      destroy() {
        if (resize) resize.disconnect();
        plot.destroy();
      },
    };
  }

  function figure(title, name) {
    const fig = el('figure', null, 'obs-chart');
    fig.dataset.obsChart = name;
    fig.append(el('figcaption', title, 'card-title'));
    const box = el('div');
    fig.append(box);
    return {fig, box};
  }

  // Asks url for the last span of seconds the card's range names and has draw(d, t, box) add a
  // figure per series of the answer d (t its times) to the card's charts; the card's note says
  // meanwhile that it loads, then that there is no data or that the answer failed. An answer
  // for which current() no longer holds is dropped.
  function loadCharts(card, url, texts, charts, draw, current = () => true) {
    const note = card.querySelector('[data-obs-charts-note]');
    const box = card.querySelector('[data-obs-charts]');
    const span = Number(card.querySelector('[data-obs-charts-range]').value) || 21600;
    const to = Math.floor(Date.now() / 1000);
    note.textContent = texts.loading;
    note.hidden = false;
    getJSON(url + '?from=' + (to - span) + '&to=' + to)
        .then((d) => {
          if (!current()) return;
          destroyCharts(charts);
          box.replaceChildren();
          const t = (d && d.t) || [];
          if (t.length) draw(d, t, box);
          note.textContent = texts.nodata;
          note.hidden = box.children.length > 0;
        })
        .catch(() => {
          if (current()) note.textContent = texts.fail;
        });
  }

  function destroyCharts(charts) {
    for (const k of Object.keys(charts)) {
      charts[k].destroy();
      delete charts[k];
    }
  }

  // A table of rows of objects, one column per member of the first row.
  function objectTable(rows) {
    const table = el('table', null, 'tbl');
    const keys = Object.keys(rows[0] || {});
    const head = document.createElement('tr');
    keys.forEach((k) => head.append(el('th', k.replace(/_/g, ' '))));
    table.createTHead().append(head);
    const body = table.createTBody();
    rows.forEach((r) => {
      const tr = document.createElement('tr');
      keys.forEach((k) => {
        const v = r[k];
        tr.append(cell(v !== null && typeof v === 'object' ? JSON.stringify(v) : v,
                       typeof v === 'number' ? 'ta-right' : ''));
      });
      body.append(tr);
    });
    return table;
  }

  // ---------------------------------------------------------------------------------------------
  // System: the live snapshot, the system log and the account resources

  function systemView(root, texts) {
    const panel = root.querySelector('#obs-system');
    const metrics = panel.querySelector('[data-obs-metrics]');
    const charts = {};
    let unwatch = null;
    let syslogLoaded = false;

    function drawTop(d) {
      if (!d) return;
      setText(panel, '[data-obs-top-state]', '');
      setText(panel, '[data-obs-top-cpu]', (d.cpu || 0) + ' %');
      setText(panel, '[data-obs-top-mem]', (d.memPct || 0) + ' %');
      setText(panel, '[data-obs-top-memsub]', (d.memUsed || '') + ' / ' + (d.memTot || ''));
      setText(panel, '[data-obs-top-load]', d.load || '—');
      setText(panel, '[data-obs-top-uptime]', d.uptime || '—');
      setText(panel, '[data-obs-top-tasks]', d.tasks || 0);
      const running = panel.querySelector('[data-obs-top-running]');
      if (running) running.textContent = (running.dataset.t || '{n}').replace('{n}', d.running || 0);
      const cores = panel.querySelector('[data-obs-top-cores]');
      cores.replaceChildren(...(d.cores || []).map((c, i) => {
        const row = el('div', null, 'usage-row');
        row.append(el('span', 'CPU ' + i, 'usage-label'));
        const meter = el('span', null, 'meter' + (c >= 90 ? ' danger' : c >= 70 ? ' warn' : ' ok'));
        meter.setAttribute('role', 'meter');
        meter.setAttribute('aria-label', 'CPU ' + i);
        meter.setAttribute('aria-valuemin', '0');
        meter.setAttribute('aria-valuemax', '100');
        meter.setAttribute('aria-valuenow', String(c));
        const fill = el('span', null, 'meter-fill');
        fill.style.width = Math.min(100, Math.max(0, c)) + '%';
        meter.append(fill);
        row.append(meter, el('span', c + ' %', 'small'));
        return row;
      }));
      const body = panel.querySelector('[data-obs-top-procs]');
      const procs = (d.procs || []).slice(0, 60);
      if (!procs.length) return noteRow(body, 5, texts.nodata);
      body.replaceChildren(...procs.map((p) => {
        const tr = document.createElement('tr');
        tr.append(cell(p.pid, 'mono'), cell(p.user), cell((p.cpu || 0).toFixed(1), 'ta-right'),
                  cell((p.mem || 0).toFixed(1), 'ta-right'), cell(p.cmd, 'mono obs-cmd'));
        return tr;
      }));
    }

    function loadSyslog() {
      const out = panel.querySelector('[data-obs-syslog]');
      out.textContent = texts.loading;
      getText('/app/observability-syslog')
          .then((text) => {
            out.textContent = text;
            out.scrollTop = out.scrollHeight;
          })
          .catch(() => (out.textContent = texts.fail));
    }

    // Every member other than the times and the users is a measure: a map of account to values.
    function loadMetrics() {
      loadCharts(metrics, '/app/observability-metrics', texts, charts, (d, t, box) => {
        // The series come in MiB (memory, disk, database storage), KiB (traffic) and
        // percent (CPU); another measure is drawn as its plain numbers.
        const mib = (v) => bytes(v * 1048576);
        const units = {cpu: pct, mem: mib, disk: mib, traffic: (v) => bytes(v * 1024), dbStorage: mib};
        for (const key of Object.keys(d)) {
          const m = d[key];
          if (key === 't' || key === 'users' || !m || typeof m !== 'object' || Array.isArray(m)) continue;
          const users = Object.keys(m);
          if (!users.length) continue;
          const title = metrics.getAttribute('data-t-' + key.toLowerCase()) || key;
          const {fig, box: plot} = figure(title, key);
          box.append(fig);
          // A measure with no figure yet (the disk use before its first pass, the memory
          // where the service manager gives none) says so rather than drawing 0.
          if (!users.some((u) => (m[u] || []).some((v) => v !== null))) {
            plot.append(el('p', metrics.dataset.tUnmeasured, 'muted'));
            continue;
          }
          lineChart(plot, key, t, users.map((u) => ({label: u, vals: m[u]})), units[key], charts);
        }
      });
    }

    metrics.querySelector('[data-obs-charts-range]').addEventListener('change', loadMetrics);
    panel.addEventListener('click', (e) => {
      if (e.target instanceof Element && e.target.closest('[data-obs-action="syslog"]')) loadSyslog();
    });

    return {
      start() {
        unwatch = window.panelWatch('top', (t, d) => drawTop(d));
        if (!syslogLoaded) {
          syslogLoaded = true;
          loadSyslog();
        }
        loadMetrics();
      },
      stop() {
        if (unwatch) unwatch();
        unwatch = null;
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Web: connection counts and their lists

  function webView(root, texts) {
    const panel = root.querySelector('#obs-web');
    let unwatch = null;
    let last = '';
    let pending = 0;

    function loadList(kind) {
      const body = panel.querySelector('[data-obs-conns-list="' + kind + '"]');
      getJSON('/app/observability-conns?d=' + kind)
          .then((d) => {
            const list = (d && d.list) || [];
            if (!list.length) return noteRow(body, 2, texts.none);
            body.replaceChildren(...list.map((c) => {
              const tr = document.createElement('tr');
              tr.append(cell(c.ip, 'mono'), cell(kind === 'ftp' ? c.user : c.site));
              return tr;
            }));
          })
          .catch(() => noteRow(body, 2, texts.fail));
    }
    function loadLists() {
      loadList('http');
      loadList('ftp');
    }

    function drawCounts(d) {
      if (!d) return;
      setText(panel, '[data-obs-conns-http]', d.http || 0);
      setText(panel, '[data-obs-conns-ftp]', d.ftp || 0);
      // The lists follow the counts, at most once a topic period.
      const now = (d.http || 0) + '/' + (d.ftp || 0);
      if (now === last) return;
      last = now;
      window.clearTimeout(pending);
      pending = window.setTimeout(loadLists, 300);
    }

    panel.addEventListener('click', (e) => {
      if (e.target instanceof Element && e.target.closest('[data-obs-action="conns"]')) {
        getJSON('/app/observability-conns').then(drawCounts, () => {});
        loadLists();
      }
    });

    return {
      start() {
        last = '';
        loadLists();
        unwatch = window.panelWatch('conns', (t, d) => drawCounts(d));
      },
      stop() {
        window.clearTimeout(pending);
        if (unwatch) unwatch();
        unwatch = null;
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Mail: the overview, the mail log and the diagnostics

  function mailView(root, texts) {
    const panel = root.querySelector('#obs-mail');
    const charts = {};
    let unwatch = null;
    let sub = 'overview';
    const loaded = new Set();

    function drawOverview(d) {
      const note = panel.querySelector('[data-obs-mail-note]');
      const body = panel.querySelector('[data-obs-mail-body]');
      if (!d || !d.installed) {
        note.textContent = panel.dataset.tNotinstalled;
        note.hidden = false;
        body.hidden = true;
        return;
      }
      note.hidden = true;
      body.hidden = false;
      setText(panel, '[data-obs-mail-queue]', d.queue < 0 ? '?' : count(d.queue));
      const qd = panel.querySelector('[data-obs-mail-qdeferred]');
      qd.textContent = d.queue < 0 ? panel.dataset.tUnknown
                                   : d.queue_deferred >= 0 ? qd.dataset.t.replace('{n}', count(d.queue_deferred)) : '';
      setText(panel, '[data-obs-mail-domains]', count(d.domains));
      setText(panel, '[data-obs-mail-mailboxes]', count(d.mailboxes));
      setText(panel, '[data-obs-mail-recv]', count(d.recv));
      setText(panel, '[data-obs-mail-recvbytes]', bytes(d.recv_bytes));
      setText(panel, '[data-obs-mail-sent]', count(d.sent));
      setText(panel, '[data-obs-mail-sentbytes]', bytes(d.sent_bytes));
      setText(panel, '[data-obs-mail-deferred]', count(d.deferred));
      setText(panel, '[data-obs-mail-authfails]', count(d.auth_fails));
      const svc = panel.querySelector('[data-obs-mail-services]');
      svc.replaceChildren(...(d.services || []).map((s) => {
        const tone = s.state === 'active' ? 'on' : s.state === 'failed' ? 'err' : 'off';
        return el('span', s.name + ': ' + (s.state || '—'), 'pill ' + tone);
      }));
      const top = panel.querySelector('[data-obs-mail-top]');
      const doms = d.top_domains || [];
      if (!doms.length) noteRow(top, 3, texts.nodata);
      else {
        top.replaceChildren(...doms.map((x) => {
          const tr = document.createElement('tr');
          tr.append(cell(x.domain), cell(count(x.recv), 'ta-right'), cell(count(x.sent), 'ta-right'));
          return tr;
        }));
      }
      const chart = panel.querySelector('[data-obs-mail-chart]');
      const series = d.series || [];
      if (!series.length) {
        destroyCharts(charts);
        chart.replaceChildren(el('p', texts.nodata, 'muted'));
        return;
      }
      if (!charts.traffic) chart.replaceChildren();
      lineChart(chart, 'traffic', series.map((p) => p.t),
                [{label: chart.dataset.tRecv, vals: series.map((p) => p.recv)},
                 {label: chart.dataset.tSent, vals: series.map((p) => p.sent)}], count, charts);
    }

    function loadLog(q) {
      const out = panel.querySelector('[data-obs-maillog]');
      out.textContent = texts.loading;
      getText('/app/observability-mail-log?q=' + encodeURIComponent(q || ''))
          .then((text) => {
            out.textContent = text.trim() ? text : texts.nodata;
            out.scrollTop = out.scrollHeight;
          })
          .catch(() => (out.textContent = texts.fail));
    }

    function loadSpam() {
      const note = panel.querySelector('[data-obs-spam-note]');
      const body = panel.querySelector('[data-obs-spam]');
      note.textContent = texts.loading;
      getJSON('/app/observability-mail-spam')
          .then((d) => {
            note.textContent = (d && d.err) || '';
            const fields = (d && d.fields) || [];
            if (!fields.length) return noteRow(body, 2, texts.nodata);
            body.replaceChildren(...fields.map((f) => {
              const tr = document.createElement('tr');
              tr.append(cell(f.reason), cell(count(f.count), 'ta-right'));
              return tr;
            }));
          })
          .catch(() => (note.textContent = texts.fail));
    }

    function trace(addr) {
      const list = panel.querySelector('[data-obs-trace]');
      list.replaceChildren(el('li', texts.loading, 'muted'));
      getJSON('/app/observability-mail-trace?addr=' + encodeURIComponent(addr))
          .then((d) => list.replaceChildren(...((d && d.lines) || []).map((l) => el('li', l))))
          .catch(() => list.replaceChildren(el('li', texts.fail, 'text-err')));
    }

    function showSub(name) {
      sub = name;
      panel.querySelectorAll('[data-obs-sub]').forEach((b) => {
        const on = b.dataset.obsSub === name;
        b.classList.toggle('active', on);
        b.setAttribute('aria-selected', on ? 'true' : 'false');
      });
      panel.querySelectorAll('[data-obs-sub-panel]').forEach((p) => (p.hidden = p.dataset.obsSubPanel !== name));
      if (loaded.has(name)) return;
      loaded.add(name);
      if (name === 'logs') loadLog('');
      if (name === 'diag') loadSpam();
    }

    panel.addEventListener('click', (e) => {
      const b = e.target instanceof Element ? e.target.closest('[data-obs-sub]') : null;
      if (b) showSub(b.dataset.obsSub);
    });
    panel.addEventListener('submit', (e) => {
      const form = e.target;
      if (!(form instanceof HTMLFormElement) || !form.dataset.obsForm) return;
      e.preventDefault();
      if (form.dataset.obsForm === 'maillog') loadLog(form.elements.q.value.trim());
      if (form.dataset.obsForm === 'trace') trace(form.elements.addr.value.trim());
    });

    return {
      start() {
        showSub(sub);
        unwatch = window.panelWatch('mailq', (t, d) => drawOverview(d));
      },
      stop() {
        if (unwatch) unwatch();
        unwatch = null;
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Databases: the engine's report and its trend charts

  const FACTS = {
    mysql: (d) => [
      ['obs-db-uptime', duration(d.uptime)],
      ['obs-db-conns', count(d.conns) + ' / ' + count(d.max_conns)],
      ['obs-db-running', count(d.running)],
      ['obs-db-qps', (Math.round((d.qps || 0) * 10) / 10)],
      ['obs-db-bufhit', pct(d.buf_hit)],
      ['obs-db-bufsize', bytes(d.buf_size)],
      ['obs-db-slow', count(d.slow)],
      ['obs-db-count', count(d.db_count)],
      ['obs-db-size', d.size || bytes(d.size_bytes)],
    ],
    pg: (d) => [
      ['obs-db-uptime', duration(d.uptime)],
      ['obs-db-conns', count(d.conns) + ' / ' + count(d.max_conns)],
      ['obs-db-cachehit', pct(d.cache_hit)],
      ['obs-db-rollback', pct(d.rollback_ratio)],
      ['obs-db-commits', count(d.commits)],
      ['obs-db-deadlocks', count(d.deadlocks)],
      ['obs-db-tempbytes', bytes(d.temp_bytes)],
      ['obs-db-count', count(d.db_count)],
      ['obs-db-size', d.size || bytes(d.size_bytes)],
    ],
  };
  const LISTS = {
    mysql: ['largest_dbs', 'largest_tables', 'procs', 'slow_queries', 'lock_waits', 'long_trx',
            'schema_act', 'table_act', 'unused_idx', 'no_pk', 'fragmented'],
    pg: ['largest_dbs', 'largest_tables', 'activity', 'conn_states', 'db_activity', 'long_tx',
         'slow_queries', 'seq_scan', 'unused_idx', 'locks'],
  };
  const TRENDS = {
    mysql: [['my_qps', ['my_qps']], ['my_rw', ['my_reads', 'my_writes']],
            ['my_threads', ['my_conns', 'my_running']], ['my_cache_hit', ['my_cache_hit']]],
    pg: [['pg_tps', ['pg_tps']], ['pg_conns', ['pg_conns']], ['pg_cache_hit', ['pg_cache_hit']]],
  };

  function databasesView(root, texts) {
    const panel = root.querySelector('#obs-databases');
    const report = panel.querySelector('[data-obs-db-report]');
    const trend = panel.querySelector('[data-obs-trend]');
    const lists = panel.querySelector('[data-obs-db-lists]');
    const charts = {};
    let engine = panel.dataset.engine === 'pg' ? 'pg' : 'mysql';
    let sub = panel.dataset.sub || '';
    let seq = 0;

    function label(key) {
      return lists.getAttribute('data-t-' + key) || report.getAttribute('data-t-' + key) || key;
    }

    function drawReport(d) {
      const note = report.querySelector('[data-obs-db-note]');
      const body = report.querySelector('[data-obs-db-body]');
      if (!d || !d.installed) {
        note.textContent = panel.dataset.tNotinstalled.replace('{engine}', panel.getAttribute('data-t-' + engine));
        note.hidden = false;
        body.hidden = true;
        return;
      }
      note.hidden = true;
      body.hidden = false;
      setText(report, '[data-obs-db-version]', (d.version || '') + (d.distro ? ' (' + d.distro + ')' : ''));
      const facts = report.querySelector('[data-obs-db-facts]');
      facts.replaceChildren(...FACTS[engine](d).map(([key, value]) => {
        const stat = el('div', null, 'stat');
        stat.append(el('div', value == null || value === '' ? '—' : value, 'stat-value'),
                    el('div', report.getAttribute('data-t-' + key) || key, 'stat-label'));
        return stat;
      }));
      report.querySelector('[data-obs-pgss]').hidden = engine !== 'pg' || !!d.pgss_ready;
      lists.replaceChildren(...LISTS[engine].map((key) => {
        const sec = el('section', null, 'obs-db-list');
        sec.id = 'obs-db-' + key;
        sec.dataset.obsDbList = key;
        sec.append(el('h3', label(key)));
        const rows = Array.isArray(d[key]) ? d[key] : [];
        sec.append(rows.length ? objectTable(rows) : el('p', texts.none, 'muted'));
        return sec;
      }));
      if (sub) {
        const at = lists.querySelector('[data-obs-db-list="' + sub + '"]') ||
            (sub === 'trends' || sub === 'trend' ? trend : null);
        if (at) at.scrollIntoView({block: 'start'});
        sub = '';  // once, as the page was opened
      }
    }

    function loadReport() {
      const n = ++seq;
      const note = report.querySelector('[data-obs-db-note]');
      note.textContent = texts.loading;
      note.hidden = false;
      report.querySelector('[data-obs-db-body]').hidden = true;
      getJSON('/app/observability-' + engine)
          .then((d) => {
            if (n === seq) drawReport(d);
          })
          .catch(() => {
            if (n === seq) note.textContent = texts.fail;
          });
    }

    function loadTrend() {
      const n = seq;
      loadCharts(trend, '/app/observability-dbmetrics', texts, charts, (d, t, box) => {
        for (const [name, keys] of TRENDS[engine]) {
          const {fig, box: plot} = figure(trend.getAttribute('data-t-' + name) || name, name);
          box.append(fig);
          const fmt = name.endsWith('cache_hit') ? pct : null;
          lineChart(plot, name, t, keys.map((k) => ({label: trend.getAttribute('data-t-' + k) || k, vals: d[k] || []})),
                    fmt, charts);
        }
      }, () => n === seq);
    }

    function showEngine(name) {
      engine = name === 'pg' ? 'pg' : 'mysql';
      panel.querySelectorAll('[data-obs-engine]').forEach((b) => {
        const on = b.dataset.obsEngine === engine;
        b.classList.toggle('active', on);
        b.setAttribute('aria-selected', on ? 'true' : 'false');
      });
      const u = new URL(window.location.href);
      if (u.searchParams.get('tab') === 'databases' || u.searchParams.get('eng')) {
        u.searchParams.set('eng', engine);
        window.history.replaceState(window.history.state, '', u.href);
      }
      loadReport();
      loadTrend();
    }

    panel.addEventListener('click', (e) => {
      if (!(e.target instanceof Element)) return;
      const b = e.target.closest('[data-obs-engine]');
      if (b) return showEngine(b.dataset.obsEngine);
      if (e.target.closest('[data-obs-action="db"]')) loadReport();
    });
    trend.querySelector('[data-obs-charts-range]').addEventListener('change', loadTrend);

    return {
      start() {
        showEngine(engine);
      },
      stop() {
        seq++;  // answers still on their way are dropped
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Ports

  const TONES = {exposed: 'err', filtered: 'warn', local: 'on'};

  function portsView(root) {
    const table = root.querySelector('table.obs-ports');
    const body = root.querySelector('#obs-ports-body');
    let loaded = false;

    function note(text) {
      noteRow(body, 6, text);
    }

    function load() {
      note(table.getAttribute('data-loading'));
      getJSON('/app/observability-ports')
          .then((d) => {
            const rows = (d && Array.isArray(d.rows)) ? d.rows : [];
            if (!rows.length) return note(table.getAttribute('data-empty'));
            body.replaceChildren(...rows.map((p) => {
              const tr = document.createElement('tr');
              const exposure = document.createElement('td');
              const pill = el('span', p.ExposureLabel || p.Exposure || '', 'pill ' + (TONES[p.Exposure] || 'off'));
              exposure.append(pill);
              tr.append(el('td', p.Proto, 'mono'), el('td', p.Port, 'mono'), el('td', p.Scope || p.Address, 'mono'),
                        el('td', p.Process + (p.PID ? ' (' + p.PID + ')' : '')), el('td', p.Unit, 'mono'), exposure);
              return tr;
            }));
          })
          .catch(() => note(table.getAttribute('data-fail')));
    }

    root.querySelector('#obs-ports').addEventListener('click', (e) => {
      if (e.target instanceof Element && e.target.closest('[data-obs="ports-refresh"]')) load();
    });

    return {
      start() {
        if (loaded) return;
        loaded = true;
        load();
      },
      stop() {},
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Logs: one source at a time, live or read, and the search

  function logsView(root, texts) {
    const panel = root.querySelector('#obs-logs');
    const q = (s) => panel.querySelector(s);
    const out = q('[data-obs-log-out]');
    if (!out) return {start() {}, stop() {}};  // no source on this host
    const rot = q('[data-obs-log-rot]');
    const state = q('[data-obs-log-state]');
    const note = q('[data-obs-log-note]');
    let src = '';
    let source = null;
    let lines = [];
    let shown = false;
    let seq = 0;

    function paint() {
      out.textContent = lines.join('\n');
      out.scrollTop = out.scrollHeight;
    }

    function closeStream() {
      if (source) source.close();
      source = null;
      state.textContent = '';
    }

    function openStream() {
      closeStream();
      lines = [];
      paint();
      const es = new EventSource('/app/logs/stream?src=' + encodeURIComponent(src));
      source = es;
      state.textContent = panel.dataset.tLive;
      es.onopen = () => (state.textContent = panel.dataset.tLive);
      es.onerror = () => {
        if (es.readyState === EventSource.CLOSED) state.textContent = panel.dataset.tPaused;
      };
      es.onmessage = (e) => {
        lines.push(e.data);
        if (lines.length > LOG_LINES) lines = lines.slice(lines.length - LOG_LINES);
        paint();
      };
    }

    function readURL(count, download) {
      return '/app/logs/read?src=' + encodeURIComponent(src) + '&rot=' + encodeURIComponent(rot.value || 'live') +
          '&lines=' + count + (download ? '&download=1' : '');
    }

    // The choice of rotation: "live" follows the stream, any other reads its last lines.
    function show() {
      const n = ++seq;
      q('[data-obs-log-download]').href = readURL(5000, true);
      if (rot.value === 'live' || !rot.value) return openStream();
      closeStream();
      out.textContent = texts.loading;
      getText(readURL(LOG_LINES, false))
          .then((text) => {
            if (n !== seq) return;
            lines = text.split('\n');
            paint();
          })
          .catch(() => {
            if (n === seq) out.textContent = texts.fail;
          });
    }

    function pick(id) {
      const btn = panel.querySelector('[data-obs-src="' + CSS.escape(id) + '"]');
      if (!btn) return;
      src = id;
      panel.querySelectorAll('[data-obs-src]').forEach((b) => b.closest('li').classList.toggle('active', b === btn));
      q('[data-obs-log-name]').textContent = btn.textContent;
      q('[data-obs-log-head]').hidden = false;
      note.hidden = true;
      const u = new URL(window.location.href);
      u.searchParams.set('src', id);
      window.history.replaceState(window.history.state, '', u.href);
      const n = ++seq;
      getJSON('/app/logs/rotations?src=' + encodeURIComponent(id))
          .then((d) => {
            if (n !== seq) return;
            const rots = (d && d.rotations) || [];
            rot.replaceChildren(...rots.map((r) => {
              const o = el('option', r.label);
              o.value = r.key;
              return o;
            }));
            if (!rots.length) rot.append(Object.assign(el('option', panel.dataset.tLive), {value: 'live'}));
            if (shown) show();
          })
          .catch(() => {
            if (n === seq) out.textContent = texts.fail;
          });
    }

    function search(query) {
      const box = q('[data-obs-log-hits]');
      const hitsNote = q('[data-obs-log-hits-note]');
      const body = q('[data-obs-log-hits-body]');
      box.hidden = false;
      if (query.length < 2) {
        hitsNote.textContent = panel.dataset.tShort;
        body.replaceChildren();
        return;
      }
      hitsNote.textContent = texts.loading;
      const here = q('[data-obs-log-here]').checked && src;
      getJSON('/app/logs/search?q=' + encodeURIComponent(query) + (here ? '&src=' + encodeURIComponent(src) : ''))
          .then((d) => {
            const hits = (d && d.hits) || [];
            hitsNote.textContent = d && d.note ? d.note : !hits.length ? panel.dataset.tNohits
                                                                      : d.truncated ? panel.dataset.tTruncated : '';
            body.replaceChildren(...hits.map((h) => {
              const tr = document.createElement('tr');
              const where = document.createElement('td');
              const b = el('button', h.label || h.src, 'linklike');
              b.type = 'button';
              b.dataset.obsSrc = h.src;
              where.append(b);
              tr.append(where, el('td', h.line, 'mono obs-line'));
              return tr;
            }));
          })
          .catch(() => (hitsNote.textContent = texts.fail));
    }

    panel.addEventListener('click', (e) => {
      const b = e.target instanceof Element ? e.target.closest('[data-obs-src]') : null;
      if (b) pick(b.dataset.obsSrc);
    });
    rot.addEventListener('change', show);
    panel.addEventListener('submit', (e) => {
      const form = e.target;
      if (!(form instanceof HTMLFormElement) || form.dataset.obsForm !== 'logsearch') return;
      e.preventDefault();
      search(form.elements.q.value.trim());
    });

    const first = new URL(window.location.href).searchParams.get('src');
    if (first) pick(first);

    return {
      start() {
        shown = true;
        // Coming back: the stream starts again from the log's recent window.
        if (src && rot.options.length) show();
      },
      stop() {
        shown = false;
        seq++;
        closeStream();
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // The page: every tab's view follows whether its panel shows

  let current = null;
  // The page roots already wired; a root restored from the history cache is a new element.
  const wired = new WeakSet();

  function wire(root) {
    const texts = {
      loading: root.dataset.tLoading,
      fail: root.dataset.tFail,
      nodata: root.dataset.tNodata,
      none: root.dataset.tNone,
    };
    const views = [
      ['#obs-system', systemView(root, texts)],
      ['#obs-web', webView(root, texts)],
      ['#obs-mail', mailView(root, texts)],
      ['#obs-databases', databasesView(root, texts)],
      ['#obs-ports', portsView(root)],
      ['#obs-logs', logsView(root, texts)],
    ].map(([sel, view]) => ({panel: root.querySelector(sel), view, on: false}));

    function sync() {
      for (const v of views) {
        const visible = root.isConnected && !!v.panel && v.panel.offsetParent !== null;
        if (visible === v.on) continue;
        v.on = visible;
        if (visible) v.view.start();
        else v.view.stop();
      }
    }
    // x-show sets the panels' style; x-cloak goes once Alpine has started.
    const observer = new MutationObserver(sync);
    views.forEach((v) => v.panel && observer.observe(v.panel, {attributes: true, attributeFilter: ['style', 'x-cloak', 'hidden']}));
    sync();
    return {
      root,
      stop() {
        observer.disconnect();
        for (const v of views) {
          if (v.on) v.view.stop();
          v.on = false;
        }
      },
    };
  }

  function init() {
    if (current && !current.root.isConnected) {
      current.stop();
      current = null;
    }
    const root = document.getElementById('content');
    if (!root || !root.querySelector('#obs-system') || wired.has(root)) return;
    wired.add(root);
    current = wire(root);
  }

  // Leaving the page: its streams and topics end with it.
  document.addEventListener('htmx:beforeSwap', (e) => {
    const d = e.detail || {};
    if (current && d.shouldSwap && d.target && d.target.id === 'content') {
      current.stop();
      current = null;
    }
  });

  window.panelObservability = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
