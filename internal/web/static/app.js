// Brelvane Panel: the script every page loads (deferred, before htmx and Alpine.js).
//
// It holds what all pages share: the CSRF token on state-changing requests, the shell (sidebar,
// top bar, notification bell, status bar) kept alive across boosted navigation into #content,
// page libraries loaded on demand, one event stream per tab for all live topics, job log
// streaming and job-starting forms, toasts, and the theme and sidebar state. Pages inject their
// data inline and name the Alpine components defined here; everything is a plain global so that
// markup can call it without a build step.
//
// Lifetimes: "page" timers and subscriptions end when #content is replaced; "shell" ones live as
// long as the tab.
(function () {
  'use strict';

  const NARROW = '(max-width: 860px)';

  // ---------------------------------------------------------------------------------------------
  // Small helpers

  const byId = (id) => document.getElementById(id);

  // Local storage may be missing or refuse writes (private windows, quotas); the server's
  // defaults apply then.
  const store = {
    get(key) {
      try {
        return window.localStorage.getItem(key);
      } catch (e) {
        return null;
      }
    },
    set(key, value) {
      try {
        window.localStorage.setItem(key, value);
      } catch (e) {
        /* storage unavailable: keep the server's defaults */
      }
    },
    getJSON(key) {
      try {
        const v = JSON.parse(this.get(key) || '{}');
        return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
      } catch (e) {
        return {};
      }
    },
  };

  const isNarrow = () => window.matchMedia(NARROW).matches;
  const fire = (name, detail) => document.dispatchEvent(new CustomEvent(name, {detail}));
  const parseJSON = (text) => {
    try {
      return JSON.parse(text);
    } catch (e) {
      return null;
    }
  };

  // The client message of key, or the English text when the page's dictionary has none.
  function msg(key, english) {
    const d = window.I18N || {};
    return typeof d[key] === 'string' && d[key] !== '' ? d[key] : english;
  }

  function T(key, params) {
    const d = window.I18N || {};
    let text = typeof d[key] === 'string' && d[key] !== '' ? d[key] : key;
    if (params && typeof params === 'object') {
      for (const name of Object.keys(params)) {
        text = text.split('{' + name + '}').join(String(params[name]));
      }
    }
    return text;
  }

  // The server's byte unit (base::humanBytes): below 1024 the number and " B", else one
  // decimal in the largest power of 1024 not above the count, KiB to EiB.
  function panelHBytes(n) {
    n = Math.trunc(Number(n) || 0);
    if (n < 1024) return n + ' B';
    const units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
    let div = 1024;
    let i = 0;
    let q = Math.floor(n / 1024);
    while (q >= 1024 && i < units.length - 1) {
      q = Math.floor(q / 1024);
      div *= 1024;
      i++;
    }
    return (n / div).toFixed(1) + ' ' + units[i];
  }

  // Reloads the page, on tab when one is given.
  function reloadOnTab(tab) {
    const u = new URL(window.location.href);
    if (tab) u.searchParams.set('tab', tab);
    u.searchParams.delete('job');
    if (u.href === window.location.href) window.location.reload();
    else window.location.assign(u.href);
  }

  // ---------------------------------------------------------------------------------------------
  // CSRF

  function panelCSRF() {
    return typeof window.PANEL_CSRF === 'string' ? window.PANEL_CSRF : '';
  }

  function panelFetch(url, options) {
    const opts = Object.assign({}, options || {});
    const method = (opts.method || 'GET').toUpperCase();
    if (method !== 'GET' && method !== 'HEAD') {
      const headers = new Headers({'X-CSRF-Token': panelCSRF(), 'X-Requested-With': 'fetch'});
      new Headers(opts.headers || {}).forEach((v, k) => headers.set(k, v));
      opts.headers = headers;
    }
    if (!opts.credentials) opts.credentials = 'same-origin';
    return window.fetch(url, opts);
  }

  function stampForm(form) {
    if (!(form instanceof HTMLFormElement)) return;
    if ((form.getAttribute('method') || 'get').toLowerCase() !== 'post') return;
    if (form.elements.namedItem('csrf')) return;
    const input = document.createElement('input');
    input.type = 'hidden';
    input.name = 'csrf';
    input.value = panelCSRF();
    form.appendChild(input);
  }

  document.addEventListener('submit', (e) => stampForm(e.target), true);
  // form.submit() fires no submit event, so it is stamped here instead.
  const nativeSubmit = HTMLFormElement.prototype.submit;
  HTMLFormElement.prototype.submit = function () {
    stampForm(this);
    return nativeSubmit.call(this);
  };

  // htmx requests that change state (hx-post on a button, hx-delete...) carry the header too.
  document.addEventListener('htmx:configRequest', (e) => {
    const verb = String(e.detail.verb || '').toUpperCase();
    if (verb && verb !== 'GET' && verb !== 'HEAD') e.detail.headers['X-CSRF-Token'] = panelCSRF();
  });

  // ---------------------------------------------------------------------------------------------
  // Timers

  const pageTimers = new Set();

  function panelInterval(fn, ms) {
    const id = window.setInterval(fn, ms);
    pageTimers.add(id);
    return id;
  }

  function panelShellInterval(fn, ms) {
    return window.setInterval(fn, ms);
  }

  // ---------------------------------------------------------------------------------------------
  // Libraries on demand

  const LIBS = {
    uplot: {css: ['/static/uplot.css'], js: ['/static/uplot.js'], ready: () => !!window.uPlot},
    xterm: {
      css: ['/static/xterm.css'],
      js: ['/static/xterm.js', '/static/xterm-addon-fit.js'],
      ready: () => !!window.Terminal,
    },
    svgmap: {
      css: ['/static/svgmap.css'],
      js: ['/static/svg-pan-zoom.js', '/static/svgmap.js'],
      ready: () => !!window.svgMap,
    },
    dnsrecords: {css: [], js: ['/static/dns_records.js'], ready: () => !!window.panelRecordEditor},
    databases: {css: [], js: ['/static/databases.js'], ready: () => !!window.panelDatabases},
    svcssl: {css: [], js: ['/static/svcssl.js'], ready: () => !!window.panelSvcSSL},
    ssllib: {css: [], js: ['/static/ssllib.js'], ready: () => !!window.panelSSLLib},
    mailqueue: {css: [], js: ['/static/mailqueue.js'], ready: () => !!window.panelMailQueue},
    mailfilters: {css: [], js: ['/static/mailfilters.js'], ready: () => !!window.panelMailFilters},
    firewall: {css: [], js: ['/static/firewall.js'], ready: () => !!window.panelFirewall},
    files: {css: [], js: ['/static/files.js'], ready: () => !!window.panelFiles},
    stats: {css: [], js: ['/static/stats.js'], ready: () => !!window.panelStats},
    appchart: {css: [], js: ['/static/appchart.js'], ready: () => !!window.panelAppChart},
    ssh: {css: [], js: ['/static/ssh.js'], ready: () => !!window.panelSSH},
    shell: {css: [], js: ['/static/shell.js'], ready: () => !!window.panelShell},
    antivirus: {css: [], js: ['/static/antivirus.js'], ready: () => !!window.panelAntivirus},
    backups: {css: [], js: ['/static/backups.js'], ready: () => !!window.panelBackups},
    svccontrol: {css: [], js: ['/static/svccontrol.js'], ready: () => !!window.panelSvcControl},
    observability: {css: [], js: ['/static/observability.js'], ready: () => !!window.panelObservability},
    connbrowse: {css: [], js: ['/static/serverpick.js', '/static/connbrowse.js'],
                 ready: () => !!window.panelConnBrowse},
    serverpick: {css: [], js: ['/static/serverpick.js'], ready: () => !!window.panelServerPick},
    healthcheck: {css: [], js: ['/static/healthcheck.js'], ready: () => !!window.panelHealthCheck},
    updates: {css: [], js: ['/static/updates.js'], ready: () => !!window.panelUpdates},
    syssettings: {css: [], js: ['/static/syssettings.js'], ready: () => !!window.panelSysSettings},
    sysreboot: {css: [], js: ['/static/sysreboot.js'], ready: () => !!window.panelSysReboot},
  };
  const libLoads = new Map(); // name -> promise of a load in progress or done

  function onPage(selector, url) {
    return Array.from(document.querySelectorAll(selector)).some(
        (el) => new URL(el.getAttribute(selector.startsWith('link') ? 'href' : 'src'),
                        window.location.href).pathname === url);
  }

  function loadTag(kind, url) {
    if (kind === 'css' && onPage('link[rel="stylesheet"][href]', url)) return Promise.resolve();
    if (kind === 'js' && onPage('script[src]', url)) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const el = document.createElement(kind === 'css' ? 'link' : 'script');
      if (kind === 'css') {
        el.rel = 'stylesheet';
        el.href = url;
      } else {
        el.src = url;
        el.async = false;
      }
      el.onload = () => resolve();
      el.onerror = () => {
        el.remove();
        reject(new Error('could not load ' + url));
      };
      document.head.appendChild(el);
    });
  }

  function panelNeed(name) {
    const lib = LIBS[name];
    if (!lib || lib.ready()) return Promise.resolve();
    if (libLoads.has(name)) return libLoads.get(name);
    const p = Promise.all(lib.css.map((u) => loadTag('css', u)))
                  .then(() => lib.js.reduce((chain, u) => chain.then(() => loadTag('js', u)),
                                            Promise.resolve()))
                  .then(() => {
                    if (!lib.ready()) throw new Error(name + ' did not initialise');
                  });
    libLoads.set(name, p);
    p.catch(() => libLoads.delete(name));  // the next call retries
    return p;
  }

  function loadDeclaredLibs() {
    const el = document.querySelector('[data-needs]') || byId('content');
    const names = ((el && el.getAttribute('data-needs')) || '').split(/[\s,]+/).filter(Boolean);
    Promise.all(names.map(panelNeed)).then(() => fire('panel:libs-ready'), () => {});
  }

  // ---------------------------------------------------------------------------------------------
  // Live updates: one event stream per browser, multiplexing every topic its tabs watch.
  //
  // The server allows a user four streams and every page watches something (the bell at least),
  // so tabs must not hold one each. The tabs of one sign-in elect a holder with a Web Lock: the
  // holder opens the stream for the union of the tabs' topics and hands every frame to the others
  // over a BroadcastChannel. When the holder goes (closed, navigated away, crashed), the browser
  // frees the lock, the next tab in line takes the stream over and resumes after the highest
  // event id it saw. Without those two interfaces each tab keeps a stream of its own.

  // The status topics: a stream opens with their newest picture, so the holder hands the newest
  // one seen to a tab that starts watching them.
  const PICTURE_TOPICS = new Set(['svc', 'vitals', 'top', 'conns', 'mailq', 'dash', 'fw']);

  const live = {
    counts: new Map(),  // topic -> number of watchers in this tab
    source: null,       // the stream, in the tab that holds it
    carried: '',        // the topics the open stream was opened for, comma-joined
    pending: 0,         // reconnect timer
    retry: 0,           // retry timer after the server refused the stream
    backoff: 0,
    lastId: 0,          // highest event id seen; never lowered
    version: typeof window.PANEL_VERSION === 'string' ? window.PANEL_VERSION : '',
    channel: null,      // to the other tabs of this sign-in; null when every tab streams alone
    holder: false,      // whether this tab holds the stream (always, when alone)
    tab: Math.random().toString(36).slice(2) + Date.now().toString(36),
    peers: new Map(),   // in the holder: tab -> the topics that tab watches
    latest: new Map(),  // status topic -> its newest frame, for the holder to hand on
  };
  const pageSubs = new Set();

  function liveSchedule() {
    if (!live.pending) live.pending = window.setTimeout(liveSettle, 20);
  }

  function liveClose() {
    if (live.source) live.source.close();
    live.source = null;
    live.carried = '';
  }

  const ownTopics = () => Array.from(live.counts.keys());

  // What the stream must carry: this tab's topics, then those of the others.
  function wantedTopics() {
    const all = new Set(ownTopics());
    for (const topics of live.peers.values()) topics.forEach((t) => all.add(t));
    return Array.from(all);
  }

  // Runs 20 ms after the last change of the watched topics: the holder reopens the stream when
  // it must carry other topics; another tab tells the holder what it now watches.
  function liveSettle() {
    live.pending = 0;
    if (!live.holder) {
      live.channel.postMessage({kind: 'watch', tab: live.tab, topics: ownTopics()});
      return;
    }
    const topics = wantedTopics();
    if (!topics.length) {
      window.clearTimeout(live.retry);
      live.retry = 0;
      liveClose();
      return;
    }
    if (live.source && live.carried === topics.join(',')) return;
    liveReconnect(topics);
  }

  // One frame of the stream, in every tab: the holder's own and those it hands over.
  function liveDeliver(type, data, id) {
    if (id > live.lastId) live.lastId = id;
    if (PICTURE_TOPICS.has(type)) live.latest.set(type, {type, data, id});
    if (type === 'hello') {
      const hello = parseJSON(data);
      const v = hello && typeof hello.version === 'string' ? hello.version : '';
      if (live.version && v && v !== live.version) fire('panel:version-changed', hello);
      if (v) live.version = v;
    } else if (type === 'gap') {
      fire('panel:gap');
    } else {
      fire('panel:' + type, parseJSON(data));
    }
  }

  function liveFrame(type, data, id) {
    liveDeliver(type, data, id);
    if (live.channel) live.channel.postMessage({kind: 'frame', type, data, id});
  }

  function liveReconnect(topics) {
    window.clearTimeout(live.retry);
    live.retry = 0;
    liveClose();
    let url = '/app/events?t=' + topics.map(encodeURIComponent).join(',');
    if (live.lastId > 0) url += '&since=' + live.lastId;
    const es = new EventSource(url);
    live.source = es;
    live.carried = topics.join(',');
    const onFrame = (e) => liveFrame(e.type, e.data, parseInt(e.lastEventId, 10) || 0);
    topics.forEach((t) => es.addEventListener(t, onFrame));
    es.addEventListener('gap', onFrame);
    es.addEventListener('hello', (e) => {
      live.backoff = 0;
      onFrame(e);
    });
    es.addEventListener('error', () => {
      // The browser retries dropped connections itself; a refused stream (400, 429) is closed
      // for good, so try again later while someone still watches.
      if (es.readyState !== EventSource.CLOSED || live.source !== es) return;
      liveClose();
      live.backoff = Math.min((live.backoff || 2500) * 2, 60000);
      live.retry = window.setTimeout(liveSettle, live.backoff);
    });
  }

  function liveMessage(m) {
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'frame' && !live.holder && (!m.to || m.to === live.tab)) {
      liveDeliver(m.type, m.data, m.id);
    } else if (m.kind === 'ask' && !live.holder) {
      liveSchedule();
    } else if (m.kind === 'watch' && live.holder && Array.isArray(m.topics)) {
      const before = live.peers.get(m.tab) || [];
      if (m.topics.length) live.peers.set(m.tab, m.topics);
      else live.peers.delete(m.tab);
      for (const t of m.topics) {
        const frame = live.latest.get(t);
        if (!frame || before.includes(t)) continue;
        live.channel.postMessage(Object.assign({kind: 'frame', to: m.tab}, frame));
      }
      liveSchedule();
    } else if (m.kind === 'leave' && live.holder) {
      live.peers.delete(m.tab);
      liveSchedule();
    }
  }

  function liveShare() {
    if (typeof window.BroadcastChannel !== 'function' || !navigator.locks) {
      live.holder = true;
      return;
    }
    const name = 'panel-events:' + (window.PANEL_CSRF || '');
    live.channel = new BroadcastChannel(name);
    live.channel.onmessage = (e) => liveMessage(e.data);
    window.addEventListener('pagehide', () => {
      if (!live.holder) live.channel.postMessage({kind: 'leave', tab: live.tab});
    });
    // Back from the back-forward cache: the holder dropped this tab's topics when it left.
    window.addEventListener('pageshow', (e) => {
      if (e.persisted && !live.holder) liveSchedule();
    });
    // Held until the tab goes: the callback's promise never settles.
    navigator.locks.request(name, () => {
      live.holder = true;
      live.peers.clear();
      live.channel.postMessage({kind: 'ask'});
      liveSchedule();
      return new Promise(() => {});
    });
  }
  liveShare();

  function panelWatch(topics, handler, options) {
    const list = (Array.isArray(topics) ? topics : String(topics || '').split(/[\s,]+/))
                     .filter(Boolean);
    const listeners = list.map((t) => {
      const fn = (e) => handler(t, e.detail);
      document.addEventListener('panel:' + t, fn);
      live.counts.set(t, (live.counts.get(t) || 0) + 1);
      return [t, fn];
    });
    liveSchedule();
    let done = false;
    const unsubscribe = () => {
      if (done) return;
      done = true;
      pageSubs.delete(unsubscribe);
      for (const [t, fn] of listeners) {
        document.removeEventListener('panel:' + t, fn);
        const n = (live.counts.get(t) || 1) - 1;
        if (n > 0) live.counts.set(t, n);
        else live.counts.delete(t);
      }
      liveSchedule();
    };
    if (!(options && options.shell)) pageSubs.add(unsubscribe);
    return unsubscribe;
  }

  // ---------------------------------------------------------------------------------------------
  // Toasts

  function panelToast(message, kind) {
    if (!message) return;
    let box = byId('toasts');
    if (!box) {
      box = document.createElement('div');
      box.id = 'toasts';
      box.setAttribute('role', 'status');
      box.setAttribute('aria-live', 'polite');
      document.body.appendChild(box);
    }
    const t = document.createElement('div');
    t.className = 'toast' + (kind ? ' ' + kind : '');
    if (kind === 'err') t.setAttribute('role', 'alert');
    t.textContent = String(message);
    box.appendChild(t);
    window.requestAnimationFrame(() => t.classList.add('show'));
    window.setTimeout(() => {
      t.classList.remove('show');
      window.setTimeout(() => t.remove(), 250);
    }, 2600);
  }

  document.addEventListener('panel:toast', (e) => {
    const d = e.detail || {};
    panelToast(d.message || d.msg, d.kind || '');
  });

  // ---------------------------------------------------------------------------------------------
  // Job log streaming

  // "12.5 MiB / 40 MiB, 31%, 2.1 MiB/s, ETA 13s" and the like: percentage of 1 to 3 digits,
  // optional sizes, speed and remaining time.
  const RE_PCT = /(?:^|[^\d.])(\d{1,3})(?:\.\d+)?\s?%/;
  const SIZE = '\\d+(?:[.,]\\d+)?\\s?[KMGTPE]?i?B';
  const RE_SIZES = new RegExp('(' + SIZE + ')\\s*/\\s*(' + SIZE + ')', 'i');
  const RE_SPEED = new RegExp('(' + SIZE + '/s)', 'i');
  const RE_ETA = /ETA[:\s]+([0-9][0-9hms:.]*|-)/i;

  function parseProgress(line) {
    const m = RE_PCT.exec(line);
    if (!m) return null;
    const pct = parseInt(m[1], 10);
    if (pct > 100) return null;
    const sizes = RE_SIZES.exec(line);
    const speed = RE_SPEED.exec(line);
    const eta = RE_ETA.exec(line);
    return {
      pct,
      done: sizes ? sizes[1] : '',
      total: sizes ? sizes[2] : '',
      speed: speed ? speed[1] : '',
      eta: eta ? eta[1] : '',
    };
  }

  function setPill(el, text, cls) {
    if (!el) return;
    el.textContent = text;
    el.classList.remove('on', 'err', 'warn', 'updating');
    if (cls) el.classList.add(cls);
  }

  const MAX_LOG_NODES = 6000;

  // Streams the log of job id into logEl (may be null) and its state into statusEl. Options:
  // onProgress(progress), onState(state), onDone(ok, data, warned). A job that succeeded after
  // writing warning lines ("!! ") reads "done with warnings". Returns the EventSource.
  function panelStreamLog(logEl, statusEl, id, options) {
    const opts = options || {};
    const es = new EventSource('/app/jobs/' + encodeURIComponent(id) + '/stream');
    let warned = false;
    let buf = [];
    let frame = 0;
    const flush = () => {
      frame = 0;
      if (!buf.length || !logEl) {
        buf = [];
        return;
      }
      logEl.appendChild(document.createTextNode(buf.join('\n') + '\n'));
      buf = [];
      while (logEl.childNodes.length > MAX_LOG_NODES) logEl.removeChild(logEl.firstChild);
      logEl.scrollTop = logEl.scrollHeight;
    };
    es.onmessage = (e) => {
      buf.push(e.data);
      if (String(e.data).startsWith('!! ')) warned = true;
      if (opts.onProgress) {
        const p = parseProgress(e.data);
        if (p) opts.onProgress(p);
      }
      if (!frame) frame = window.requestAnimationFrame(flush);
    };
    es.addEventListener('state', (e) => {
      if (e.data === 'queued') setPill(statusEl, msg('job.js.queued', 'queued…'), 'updating');
      else if (e.data === 'running') setPill(statusEl, msg('job.js.running', 'running…'), 'on');
      if (opts.onState) opts.onState(e.data);
    });
    es.addEventListener('done', (e) => {
      if (frame) window.cancelAnimationFrame(frame);
      flush();
      const data = String(e.data || '');
      const ok = data.startsWith('success');
      if (!ok) setPill(statusEl, msg('job.js.failed', 'failed'), 'err');
      else if (warned) setPill(statusEl, msg('job.js.done_warnings', 'done with warnings'), 'warn');
      else setPill(statusEl, msg('job.js.done', 'done'), 'on');
      es.close();
      if (opts.onDone) opts.onDone(ok, data, warned);
    });
    return es;
  }

  // ---------------------------------------------------------------------------------------------
  // Job-starting forms and the job dialog

  const run = {
    button: null,     // submit button showing the spinner
    buttonHTML: '',
    buttonStyle: '',
    buttonLabel: null,
    source: null,     // stream followed by the dialog
    ended: false,
    tab: '',
    modalTexts: null, // the dialog's server-rendered (translated) texts
  };

  function startSpinner(form, submitter) {
    stopSpinner();
    const btn = submitter ||
        form.querySelector('button[type="submit"], input[type="submit"], button:not([type])');
    if (!btn) return;
    run.button = btn;
    run.buttonHTML = btn.innerHTML;
    run.buttonStyle = btn.style.cssText;
    const r = btn.getBoundingClientRect();
    btn.style.width = r.width + 'px';
    btn.style.height = r.height + 'px';
    btn.classList.add('loading');
    // The spinner takes the place of the text: the button keeps its name for assistive tools.
    run.buttonLabel = btn.getAttribute('aria-label');
    if (run.buttonLabel === null) {
      const name = (btn.textContent || btn.value || '').trim();
      if (name) btn.setAttribute('aria-label', name);
    }
    if (btn.tagName === 'BUTTON') btn.innerHTML = '<span class="spinner" aria-hidden="true"></span>';
    btn.disabled = true;
    btn.setAttribute('aria-busy', 'true');
  }

  function stopSpinner() {
    const btn = run.button;
    if (!btn) return;
    run.button = null;
    btn.classList.remove('loading');
    if (btn.tagName === 'BUTTON') btn.innerHTML = run.buttonHTML;
    // Through the style object: the security policy refuses style attributes set as text.
    btn.style.cssText = run.buttonStyle;
    btn.disabled = false;
    btn.removeAttribute('aria-busy');
    if (run.buttonLabel === null) btn.removeAttribute('aria-label');
    else btn.setAttribute('aria-label', run.buttonLabel);
  }

  function askNotifyPermission() {
    try {
      if ('Notification' in window && window.Notification.permission === 'default') {
        window.Notification.requestPermission();
      }
    } catch (e) {
      /* notifications unsupported */
    }
  }

  // Posts form's fields and the name and value of the button that sent it (the action, a row's
  // site) as a script request; resolves to {redirect}, {json} or rejects.
  function postForm(form, submitter) {
    const data = new FormData(form);
    // By hand: the spinner has disabled the button by now, and the form's data leaves out a
    // disabled button.
    if (submitter && submitter.name) data.append(submitter.name, submitter.value);
    const body = new URLSearchParams();
    for (const [k, v] of data) if (typeof v === 'string') body.append(k, v);
    const action = form.getAttribute('action') || window.location.href;
    return panelFetch(action, {
             method: 'POST',
             body,
             redirect: 'manual',
             headers: {'Content-Type': 'application/x-www-form-urlencoded'},
           })
        .then((res) => {
          if (res.type === 'opaqueredirect' || (res.status >= 300 && res.status < 400)) {
            return {redirect: true};
          }
          const type = res.headers.get('Content-Type') || '';
          // A refused form: the page comes back with the input kept and the reason shown.
          if (res.status === 422 && type.includes('html')) return res.text().then((html) => ({refused: html}));
          if (!res.ok) throw new Error('HTTP ' + res.status);
          if (!type.includes('json')) return {json: null};
          return res.json().then((json) => ({json}), () => ({json: null}));
        });
  }

  // Follows a job without the dialog; done(ok) runs once when it has ended.
  function followQuietly(id, done) {
    let finished = false;
    const finish = (ok) => {
      if (finished) return;
      finished = true;
      done(ok);
    };
    const es = panelStreamLog(null, null, id, {onDone: (ok) => finish(ok)});
    es.addEventListener('error', () => {
      if (finished) return;
      es.close();
      // One look at the feed, so that a spinner never stays forever.
      window.fetch('/app/jobs/feed', {credentials: 'same-origin'})
          .then((r) => r.json())
          .then((feed) => {
            const job = ((feed && feed.jobs) || []).find((j) => String(j.id) === String(id));
            if (!job || !job.running) finish(!!job && job.result !== 'error');
            else window.setTimeout(() => followQuietly(id, finish), 5000);
          })
          .catch(() => finish(false));
    });
  }

  // Follows a job without the dialog to where it leads: followUrl (a new site's editor) once it
  // has succeeded, else the page again on returnTab, where its outcome shows.
  function followQuietlyTo(id, returnTab, followUrl) {
    followQuietly(id, (ok) => {
      if (ok && followUrl) window.location.assign(followUrl);
      else reloadOnTab(returnTab);
    });
  }

  // Sends form as a job; submitter is the button that sent it, when one did.
  function panelRunJob(form, title, returnTab, submitter) {
    submitter = submitter || null;
    askNotifyPermission();
    startSpinner(form, submitter);
    const started = (title || '') + msg('jobm.js.started', ' — started');
    postForm(form, submitter)
        .then((res) => {
          if (res.redirect) {
            window.location.reload();
            return;
          }
          if (res.refused !== undefined) {
            stopSpinner();
            showRefused(res.refused);
            return;
          }
          const json = res.json || {};
          if (json.job) {
            if (window.PANEL_JOBMODAL && byId('jobmodal')) {
              panelOpenJob(json.job, title, returnTab, json.url || '');
            } else {
              panelToast(started, '');
              followQuietlyTo(json.job, returnTab, json.url || '');
            }
          } else if (json.url) {
            window.location.assign(json.url);
          } else {
            panelToast(started, '');
            stopSpinner();
          }
        })
        .catch(() => {
          panelToast(msg('jobm.js.could_not_start', 'Could not start'), 'err');
          stopSpinner();
        });
    return false;
  }

  // Puts the content of a refused form's page in place of the current one, the focus on the
  // first field marked wrong (else the reason).
  function showRefused(html) {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const fresh = doc.getElementById('content');
    const content = byId('content');
    if (!fresh || !content) {
      panelToast(msg('jobm.js.could_not_start', 'Could not start'), 'err');
      return;
    }
    endPage();
    const node = document.importNode(fresh, true);
    content.replaceWith(node);
    if (window.htmx) window.htmx.process(node);
    pageArrived();
    const wrong = node.querySelector('[aria-invalid="true"]') || node.querySelector('.notice.err, .field-error');
    if (wrong) {
      if (!wrong.matches('input, select, textarea')) wrong.setAttribute('tabindex', '-1');
      wrong.focus();
    }
  }

  function modalTexts() {
    if (!run.modalTexts) {
      const text = (id, english) => ((byId(id) && byId(id).textContent.trim()) || english);
      run.modalTexts = {
        title: text('jm-title', 'Working…'),
        running: text('jm-status', 'running…'),
        hide: text('jm-close', 'Hide'),
      };
    }
    return run.modalTexts;
  }

  function showModal(modal, on) {
    modal.hidden = !on;
    modal.classList.toggle('open', on);
    modal.setAttribute('aria-hidden', on ? 'false' : 'true');
  }

  function panelOpenJob(id, title, returnTab, followUrl) {
    const modal = byId('jobmodal');
    if (!modal) {
      followQuietlyTo(id, returnTab, followUrl);
      return;
    }
    const texts = modalTexts();
    if (run.source) run.source.close();
    run.ended = false;
    run.followUrl = '';
    run.tab = returnTab || '';
    const log = byId('jm-log');
    const status = byId('jm-status');
    const close = byId('jm-close');
    const progress = byId('jm-progress');
    if (byId('jm-title')) byId('jm-title').textContent = title || texts.title;
    setPill(status, texts.running, 'on');
    if (log) log.textContent = '';
    if (close) close.textContent = texts.hide;
    if (progress) progress.hidden = true;
    showModal(modal, true);
    if (close) close.focus();
    run.source = panelStreamLog(log, status, id, {
      onProgress(p) {
        if (!progress) return;
        progress.hidden = false;
        const bar = byId('jm-bar');
        if (bar) {
          if ('value' in bar) bar.value = p.pct;
          else bar.style.width = p.pct + '%';
        }
        if (byId('jm-pct')) byId('jm-pct').textContent = p.pct + '%';
        const parts = [];
        if (p.done && p.total) parts.push(p.done + ' / ' + p.total);
        if (p.speed) parts.push(p.speed);
        if (p.eta) parts.push('ETA ' + p.eta);
        if (byId('jm-detail')) byId('jm-detail').textContent = parts.join('  ·  ');
      },
      onDone(ok, data, warned) {
        run.ended = true;
        run.source = null;
        // Where a succeeded job leads (a new site's editor), also when its window is closed by
        // hand.
        run.followUrl = ok ? followUrl : '';
        if (close) close.textContent = msg('jobm.js.close', 'Close');
        // A finished job's bar is full, whatever the last figure its log printed.
        if (ok && progress && !progress.hidden) {
          const bar = byId('jm-bar');
          if (bar) {
            if ('value' in bar) bar.value = 100;
            else bar.style.width = '100%';
          }
          if (byId('jm-pct')) byId('jm-pct').textContent = '100%';
        }
        // A failed job, or one that warned, stays on screen with its last lines (the reason) in
        // view until the user closes it.
        if (!ok || warned) {
          if (log) log.scrollTop = log.scrollHeight;
          if (close) close.focus();
          return;
        }
        window.setTimeout(() => {
          if (modal.hidden) return;
          if (ok && followUrl) window.location.assign(followUrl);
          else panelJobClose();
        }, 1600);
      },
    });
  }

  function panelJobClose() {
    const modal = byId('jobmodal');
    if (run.source) run.source.close();
    run.source = null;
    if (modal) showModal(modal, false);
    if (run.ended && run.followUrl) {
      window.location.assign(run.followUrl);
      return;
    }
    // A panel update restarts the server, so the end of its job never arrives.
    if (run.ended || window.location.pathname.startsWith('/app/updates')) reloadOnTab(run.tab);
    else stopSpinner();
  }

  // Follows a job that prepares a download, then opens url.
  function panelDownloadJob(id, title, url) {
    if (window.PANEL_JOBMODAL && byId('jobmodal')) {
      panelOpenJob(id, title, '', url);
      return;
    }
    if (title) panelToast(title + msg('jobm.js.started', ' — started'), '');
    followQuietly(id, (ok) => {
      stopSpinner();
      if (ok) window.location.assign(url);
      else panelToast((title ? title + ' — ' : '') + msg('job.js.failed', 'failed'), 'err');
    });
  }

  function panelCloudDownload(event, form) {
    if (event) event.preventDefault();
    form = form || (event && event.currentTarget);
    const submitter = (event && event.submitter) || null;
    const title = form.getAttribute('data-title') || '';
    const fail = () => {
      stopSpinner();
      panelToast(msg('bk.js.download_failed', 'Could not start download'), 'err');
    };
    startSpinner(form, submitter);
    postForm(form, submitter)
        .then((res) => {
          const json = res.json || {};
          if (json.job) panelDownloadJob(json.job, title, json.url || '');
          else if (json.url) window.location.assign(json.url);
          else fail();
        })
        .catch(fail);
    return false;
  }

  // ---------------------------------------------------------------------------------------------
  // Theme and sidebar

  function panelToggleTheme() {
    const root = document.documentElement;
    const current = root.getAttribute('data-theme') ||
        (window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
    const next = current === 'dark' ? 'light' : 'dark';
    root.setAttribute('data-theme', next);
    store.set('panel-theme', next);
  }

  function panelToggleNav() {
    const collapsed = document.documentElement.classList.toggle('nav-collapsed');
    // On a narrow screen the sidebar is a drawer: its state is never stored.
    if (!isNarrow()) store.set('nav:collapsed', collapsed ? '1' : '0');
  }

  function sidebarEl() {
    return byId('sidebar') || document.querySelector('.sidebar');
  }

  // The drawer closes after a menu entry is chosen and when the area outside it is clicked, but
  // not on the click that opened it. (A flag reset by a timer missed clicks: the browser may
  // handle the next click before the timer.)
  document.addEventListener('click', (e) => {
    if (!isNarrow() || e.target.closest('[data-panel-action="toggle-nav"]')) return;
    const root = document.documentElement;
    if (root.classList.contains('nav-collapsed')) return;
    const side = sidebarEl();
    if (!side) return;
    const inside = side.contains(e.target);
    if (!inside || e.target.closest('a[href]')) root.classList.add('nav-collapsed');
  });

  // Sidebar groups and blocks. The component drives the class "open" on its root and on its
  // own chevrons and toggles, so the markup only has to name it. The root is kept here because
  // Alpine resolves this.$el to the element whose handler called a method.
  function navComponent(kind, id, serverOpen, accordion) {
    const key = (kind === 'block' ? 'nav:b:' : 'nav:g:') + id;
    let root = null;
    return {
      open: !!serverOpen,
      navId: id,
      accordion: !!accordion,
      init() {
        const el = (root = this.$el);
        el.setAttribute('data-nav-kind', kind);
        el.setAttribute('data-nav-id', id);
        el.panelNav = this;
        const stored = store.get(key);
        if (holdsActive(el)) this.open = true;
        else if (stored !== null) this.open = stored === '1';
        this.paint();
        this.$watch('open', () => this.paint());
        if (kind === 'block' && this.accordion) {
          const onOpen = (e) => this.closeSiblings(e.detail && e.detail.el);
          document.addEventListener('nav:group-open', onOpen);
          this.destroy = () => document.removeEventListener('nav:group-open', onOpen);
        }
      },
      toggle() {
        this.setOpen(!this.open, true);
      },
      setOpen(open, remember) {
        this.open = open;
        if (remember) store.set(key, open ? '1' : '0');
        if (open && kind === 'group') fire('nav:group-open', {id, el: root});
      },
      paint() {
        const el = root;
        el.classList.toggle('open', this.open);
        for (const c of ownParts(el, '.nav-chevron, [aria-expanded]')) {
          if (c.hasAttribute('aria-expanded')) c.setAttribute('aria-expanded', String(this.open));
          if (c.matches('.nav-chevron')) c.classList.toggle('open', this.open);
        }
      },
      closeSiblings(opened) {
        if (!opened || !root.contains(opened)) return;
        for (const g of ownParts(root, '[data-nav-kind="group"]')) {
          if (g !== opened && g.panelNav && g.panelNav.open) g.panelNav.setOpen(false, true);
        }
      },
    };
  }

  // Elements matching selector whose nearest sidebar component is el itself.
  function ownParts(el, selector) {
    return Array.from(el.querySelectorAll(selector))
        .filter((c) => c.parentElement.closest('[data-nav-kind]') === el);
  }

  function holdsActive(el) {
    return !!el.querySelector('a.nav-link.active, a[aria-current="page"]');
  }

  function navGroup(id, serverOpen) {
    return navComponent('group', id, serverOpen, false);
  }

  function navBlock(id, serverOpen, accordion) {
    return navComponent('block', id, serverOpen, accordion);
  }

  // After boosted navigation: mark the entry of the current path and open what holds it.
  function highlightNav() {
    const side = sidebarEl();
    if (!side) return;
    const path = window.location.pathname;
    const active = [];
    for (const a of side.querySelectorAll('a.nav-link[href]')) {
      const on = a.getAttribute('href') !== '#' &&
          new URL(a.href, window.location.href).pathname === path;
      a.classList.toggle('active', on);
      if (on) {
        active.push(a);
        a.setAttribute('aria-current', 'page');
      } else {
        a.removeAttribute('aria-current');
      }
    }
    for (const a of active) {
      for (let el = a.parentElement; el && el !== side; el = el.parentElement) {
        if (!el.hasAttribute('data-nav-kind')) continue;
        if (el.panelNav && !el.panelNav.open) el.panelNav.setOpen(true, false);
        el.classList.add('open');
        for (const c of ownParts(el, '.nav-chevron')) c.classList.add('open');
      }
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Tabs and dialogs (Alpine components)

  function tabComponent(member, param, def, extra) {
    const fromQuery = new URLSearchParams(window.location.search).get(param);
    const own = extra && typeof extra.init === 'function' ? extra.init : null;
    const base = {};
    if (extra) Object.defineProperties(base, Object.getOwnPropertyDescriptors(extra));
    base[member] = fromQuery || def || '';
    base.init = function () {
      this.$watch(member, (v) => {
        const u = new URL(window.location.href);
        if (v) u.searchParams.set(param, v);
        else u.searchParams.delete(param);
        window.history.replaceState(window.history.state, '', u.href);
      });
      if (own) return own.call(this);
    };
    return base;
  }

  function panelTabs(def, extra, param) {
    return tabComponent('tab', param || 'tab', def, extra);
  }

  function panelSubTab(param, def, extra) {
    return tabComponent('sub', param, def, extra);
  }

  const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), ' +
      'select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

  function panelModal() {
    let root = null;
    let opener = null;
    return {
      open: false,
      init() {
        root = this.$el;
        this.$watch('open', (on) => {
          if (on) {
            opener = document.activeElement;
            this.$nextTick(() => {
              const first = this.focusables()[0];
              if (first) first.focus();
            });
          } else if (opener && document.contains(opener)) {
            opener.focus();
            opener = null;
          }
        });
        root.addEventListener('keydown', (e) => this.onKey(e));
      },
      show() {
        this.open = true;
      },
      close() {
        this.open = false;
      },
      dialog() {
        return root.querySelector('[role="dialog"], [aria-modal="true"], .modal') || root;
      },
      focusables() {
        return Array.from(this.dialog().querySelectorAll(FOCUSABLE))
            .filter((el) => el.offsetParent !== null || el === document.activeElement);
      },
      onKey(e) {
        if (!this.open) return;
        if (e.key === 'Escape') {
          e.preventDefault();
          this.close();
          return;
        }
        if (e.key !== 'Tab') return;
        const items = this.focusables();
        if (!items.length) return;
        const first = items[0];
        const last = items[items.length - 1];
        if (e.shiftKey && (document.activeElement === first ||
                           !this.dialog().contains(document.activeElement))) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && document.activeElement === last) {
          e.preventDefault();
          first.focus();
        }
      },
    };
  }

  // A dialog of a page's own script, shown by clearing its hidden attribute: Escape and its close
  // buttons (closeSel) hide it again and give the focus back to what opened it, Tab stays
  // inside, and a pressed button[data-title] names its form's job.
  function panelDialog(dialog, closeSel) {
    let opener = null;
    const visible = () => Array.from(dialog.querySelectorAll(FOCUSABLE)).filter((el) => el.offsetParent !== null);
    const close = () => {
      dialog.hidden = true;
      if (opener && document.contains(opener)) opener.focus();
      opener = null;
    };
    dialog.querySelectorAll(closeSel).forEach((b) => b.addEventListener('click', close));
    dialog.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close();
      } else if (e.key === 'Tab') {
        const items = visible();
        if (!items.length) return;
        const first = items[0];
        const last = items[items.length - 1];
        if (e.shiftKey && document.activeElement === first) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && document.activeElement === last) {
          e.preventDefault();
          first.focus();
        }
      }
    });
    dialog.addEventListener('click', (e) => {
      const b = e.target instanceof Element ? e.target.closest('button[data-title]') : null;
      if (b && b.form) b.form.setAttribute('data-job', b.getAttribute('data-title'));
    }, true);
    return {
      open(from) {
        opener = from;
        dialog.hidden = false;
        const first = visible().find((el) => !el.matches(closeSel));
        if (first) first.focus();
      },
      close,
    };
  }

  // The certificate dialog of a page's rows (the SSL overview's sites, the service certificates'
  // services), in three modes: the settings of a chosen certificate, adding one, Let's Encrypt.
  // Its parts carry the page's prefix p: #p-dialog with #p-dialog-title and [data-p-close], one
  // form[data-p-mode] a mode, the settings form's [data-p-pick] with [data-p-btn="name"],
  // [data-p-csr], [data-p-csrbox] and [data-p-empty]; the rows' buttons [data-p-open="mode"]
  // name their group in o.keyAttr. The groups are o.groupsKey of the JSON in #o.dataId, each with
  // SiteID, SiteDomain, SSLOn and Certs. The dialog's title is the pressed button's text (the
  // page's language) with the group's name, and its data-active the mark of the active
  // certificate. o.idField names the forms' field of the group; o.optionLabel(cert) names a
  // certificate's choice; o.canDelete(cert) whether it may go; o.contentURL(group, cert) where its
  // PEM texts come from; o.showCert(cert, group, btn) and o.onOpen(mode, group) do what the page
  // adds.
  function panelCertDialog(root, o) {
    const p = o.prefix;
    const dialog = root.querySelector('#' + p + '-dialog');
    if (!dialog) return;
    const dataEl = byId(o.dataId);
    let data = {};
    try {
      data = JSON.parse((dataEl && dataEl.textContent) || '{}') || {};
    } catch (e) {
      data = {};
    }
    const groups = Array.isArray(data[o.groupsKey]) ? data[o.groupsKey] : [];
    const title = dialog.querySelector('#' + p + '-dialog-title');
    const forms = Array.from(dialog.querySelectorAll('form[data-' + p + '-mode]'));
    const settings = dialog.querySelector('form[data-' + p + '-mode="settings"]');
    const part = (name) => settings.querySelector('[data-' + p + '-' + name + ']');
    const pick = part('pick');
    const btn = (name) => dialog.querySelector('[data-' + p + '-btn="' + name + '"]');
    const dlg = panelDialog(dialog, '[data-' + p + '-close]');
    let group = null;

    function showCert() {
      const id = pick.value;
      const cert = ((group && group.Certs) || []).find((c) => c.CertID === id) || null;
      const texts = ['cert', 'key', 'chain'].map((n) => settings.elements.namedItem(n));
      texts.forEach((t) => (t.value = ''));
      const csr = part('csr');
      csr.value = '';
      part('empty').hidden = !!cert;
      pick.disabled = !cert;
      btn('activate').hidden = !cert || cert.Active || cert.IsCSR;
      btn('deactivate').hidden = !group || !group.SSLOn || !cert || !cert.Active;
      btn('save').hidden = !cert || cert.IsCSR;
      btn('complete').hidden = !cert || !cert.IsCSR;
      btn('delete').hidden = !cert || !o.canDelete(cert);
      part('csrbox').hidden = !cert || !cert.HasCSR;
      o.showCert(cert, group, btn);
      if (!cert) return;
      window.fetch(o.contentURL(group, cert), {credentials: 'same-origin'})
          .then((r) => (r.ok ? r.json() : null))
          .then((c) => {
            if (!c || pick.value !== id) return;
            texts[0].value = c.cert || '';
            texts[1].value = c.key || '';
            texts[2].value = c.chain || '';
            csr.value = c.csr || '';
          }, () => {});
    }
    pick.addEventListener('change', showCert);

    function open(mode, key, from) {
      group = groups.find((g) => g.SiteID === key) || null;
      if (!group) return;
      title.textContent = from.textContent.trim() + ' — ' + group.SiteDomain;
      for (const f of forms) {
        f.hidden = f.getAttribute('data-' + p + '-mode') !== mode;
        const field = f.elements.namedItem(o.idField);
        if (field) field.value = key;
      }
      if (mode === 'settings') {
        pick.replaceChildren();
        const certs = group.Certs || [];
        for (const c of certs) {
          const opt = document.createElement('option');
          opt.value = c.CertID;
          opt.textContent = o.optionLabel(c) + (c.Active ? ' — ' + dialog.getAttribute('data-active') : '');
          pick.appendChild(opt);
        }
        const active = certs.find((c) => c.Active) || certs[0];
        if (active) pick.value = active.CertID;
        showCert();
      }
      o.onOpen(mode, group);
      dlg.open(from);
    }

    root.addEventListener('click', (e) => {
      const b = e.target instanceof Element ? e.target.closest('[data-' + p + '-open]') : null;
      if (!b) return;
      e.preventDefault();
      open(b.getAttribute('data-' + p + '-open'), b.getAttribute(o.keyAttr), b);
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Tables on a phone and account override rows

  function labelTables(root) {
    for (const table of (root || document).querySelectorAll('table.tbl')) {
      const headRow = table.tHead && table.tHead.rows[table.tHead.rows.length - 1];
      if (!headRow) continue;
      // A column a script hides (the owner, for one account) has no cells in the rows.
      const labels = Array.from(headRow.cells).filter((th) => !th.hidden)
                         .map((th) => th.textContent.replace(/\s+/g, ' ').trim());
      for (const body of table.tBodies) {
        for (const row of body.rows) {
          if (row.cells.length !== labels.length) continue;
          Array.from(row.cells).forEach((td, i) => {
            if (td.getAttribute('data-label') !== labels[i]) td.setAttribute('data-label', labels[i]);
          });
        }
      }
    }
  }

  function ovBox(row) {
    return row && row.querySelector('input[type="checkbox"][name^="ov_"]');
  }

  function wireOverrides(root) {
    for (const row of (root || document).querySelectorAll('table.ov-table tr')) {
      const box = ovBox(row);
      if (box) row.classList.toggle('follows-plan', !box.checked);
    }
  }

  function onOverrideEdit(e) {
    const t = e.target;
    if (!(t instanceof HTMLElement) || !t.closest('table.ov-table')) return;
    const row = t.closest('tr');
    const box = ovBox(row);
    if (!box) return;
    if (t !== box) box.checked = true;
    row.classList.toggle('follows-plan', !box.checked);
  }
  document.addEventListener('input', onOverrideEdit);
  document.addEventListener('change', onOverrideEdit);

  let tableObserver = null;
  let relabelFrame = 0;

  function observeContent() {
    if (!window.MutationObserver) return;
    if (!tableObserver) {
      tableObserver = new MutationObserver(() => {
        if (relabelFrame) return;
        relabelFrame = window.requestAnimationFrame(() => {
          relabelFrame = 0;
          const content = byId('content');
          labelTables(content);
          wireOverrides(content);
          wirePasswordGenerators(content);
        });
      });
    }
    tableObserver.disconnect();
    const content = byId('content');
    if (content) tableObserver.observe(content, {childList: true, subtree: true});
  }

  // ---------------------------------------------------------------------------------------------
  // Clipboard

  function copyRec(button) {
    const rec = button && button.closest('.rec');
    const val = rec && rec.querySelector('.rec-val');
    if (!val) return;
    const text = val.textContent.trim();
    const select = () => {
      const range = document.createRange();
      range.selectNodeContents(val);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    };
    if (!navigator.clipboard || !window.isSecureContext) {
      select();
      return;
    }
    navigator.clipboard.writeText(text).then(() => {
      if (!button.dataset.label) button.dataset.label = button.textContent;
      // A button named for what it copies says "Copied" to a screen reader too.
      if (button.hasAttribute('aria-label') && !button.dataset.aria) {
        button.dataset.aria = button.getAttribute('aria-label');
      }
      button.textContent = T('mail.js.copied');
      if (button.dataset.aria) button.setAttribute('aria-label', T('mail.js.copied'));
      button.classList.add('rec-copied');
      window.clearTimeout(button.copyTimer);
      button.copyTimer = window.setTimeout(() => {
        button.textContent = button.dataset.label;
        if (button.dataset.aria) button.setAttribute('aria-label', button.dataset.aria);
        button.classList.remove('rec-copied');
      }, 1300);
    }, select);
  }

  // ---------------------------------------------------------------------------------------------
  // Status bar of the top bar

  let sysbarStarted = false;

  function panelSysbarInit() {
    const clock = byId('sb-clock');
    if (!clock || sysbarStarted) return;
    sysbarStarted = true;
    let base = null;  // [seconds of the day at receipt, time of receipt]

    const set = (id, text) => {
      const el = byId(id);
      if (!el) return;
      const target = el.querySelector('.sb-v, [data-v]') || el;
      target.textContent = text;
    };
    const tone = (id, pct, warm, hot) => {
      const el = byId(id);
      if (!el) return;
      el.classList.toggle(warm, pct >= 80 && pct < 90);
      el.classList.toggle(hot, pct >= 90);
    };
    const meter = (id, pct) => {
      const el = byId(id);
      if (!el) return;
      const clamped = Math.max(0, Math.min(100, pct));
      if (el.tagName === 'METER' || el.tagName === 'PROGRESS') el.value = clamped;
      else (el.querySelector('.fill, span, i') || el).style.width = clamped + '%';
      tone(id, pct, 'warm', 'hot');
    };
    const tick = () => {
      if (!base) return;
      const s = (base[0] + Math.floor((Date.now() - base[1]) / 1000)) % 86400;
      const two = (n) => String(n).padStart(2, '0');
      clock.textContent = two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' +
          two(s % 60);
    };
    const show = (p) => {
      if (!p || typeof p !== 'object') return;
      const user = p.scope === 'user';
      set('sb-up', p.up || '');
      set('sb-load', p.load || '');
      const pair = (a, b) => (a && b ? a + ' / ' + b : '—');
      // Where the service manager gives no figure for the account, the bar says so rather than
      // show nothing used.
      const memEl = byId('sb-mem');
      const unmeasured = user && p.mem_measured === false && memEl &&
          memEl.getAttribute('data-unmeasured');
      set('sb-mem', unmeasured || pair(user ? p.mem_used : p.mem_free, p.mem_total));
      set('sb-disk', pair(user ? p.disk_used : p.disk_free, p.disk_total));
      // An account's resource without a limit has nothing to show against.
      for (const [id, total] of [['sb-mem', p.mem_total], ['sb-disk', p.disk_total]]) {
        const item = byId(id) && byId(id).closest('.sb-item');
        if (item) item.hidden = user && !total;
      }
      set('sb-conn', String(p.conns || 0));
      tone('sb-mem', p.mem_pct || 0, 'v-warm', 'v-hot');
      tone('sb-disk', p.disk_pct || 0, 'v-warm', 'v-hot');
      meter('sb-mem-bar', p.mem_pct || 0);
      meter('sb-disk-bar', p.disk_pct || 0);
      const pop = byId('sb-disk-pop');
      if (pop && Array.isArray(p.disks)) {
        const rows = p.disks.map((d) => {
          const row = document.createElement('div');
          row.className = 'sb-fs' + (d.pct >= 90 ? ' v-hot' : d.pct >= 80 ? ' v-warm' : '');
          for (const [cls, text] of [['sb-fs-dev', d.dev], ['sb-fs-mount', d.mount],
                                     ['sb-fs-size', d.free + ' / ' + d.total],
                                     ['sb-fs-pct', d.pct + '%']]) {
            const cell = document.createElement('span');
            cell.className = cls;
            cell.textContent = text;
            row.appendChild(cell);
          }
          return row;
        });
        pop.replaceChildren(...rows);
      }
      const m = /^(\d{1,2}):(\d{2}):(\d{2})$/.exec(p.clock || '');
      if (m) {
        base = [(+m[1]) * 3600 + (+m[2]) * 60 + (+m[3]), Date.now()];
        tick();
      }
    };
    const read = () => window.fetch('/app/sys/stats', {credentials: 'same-origin'})
                           .then((r) => (r.ok ? r.json() : null))
                           .then(show, () => {});
    read();
    if (window.PANEL_IS_ADMIN) panelWatch('vitals', (t, p) => show(p), {shell: true});
    else panelShellInterval(read, 15000);
    panelShellInterval(tick, 1000);
  }

  // ---------------------------------------------------------------------------------------------
  // Notification centre (the bell of the top bar)

  const SEEN_KEEP = 400;
  const READ_KEEP = 500;
  const READ_LINGER = 900;  // seconds a read notification stays listed
  const ANNOUNCE_WINDOW = 120;

  // Keeps the newest keep entries of an id -> seconds map.
  function trimMap(map, keep) {
    const ids = Object.keys(map);
    if (ids.length <= keep) return map;
    ids.sort((a, b) => map[b] - map[a]);
    const out = {};
    for (const id of ids.slice(0, keep)) out[id] = map[id];
    return out;
  }

  function notifTone(result) {
    if (result === 'error') return 'err';
    if (result === 'warning') return 'warn';
    return '';
  }

  function notifCenter() {
    return {
      open: false,
      items: [],
      unread: 0,
      now: 0,
      loading: false,
      init() {
        this.load();
        panelWatch('notify', () => this.load(), {shell: true});
        panelShellInterval(() => this.load(), 60000);
      },
      toggle() {
        this.open = !this.open;
      },
      close() {
        this.open = false;
      },
      load() {
        if (this.loading) return;
        this.loading = true;
        window.fetch('/app/jobs/feed', {credentials: 'same-origin'})
            .then((r) => (r.ok ? r.json() : null))
            .then((feed) => feed && this.apply(feed), () => {})
            .finally(() => (this.loading = false));
      },
      apply(feed) {
        const now = Number(feed.now) || Math.floor(Date.now() / 1000);
        const jobs = Array.isArray(feed.jobs) ? feed.jobs : [];
        const seen = store.getJSON('notifSeen');
        const read = store.getJSON('notifRead');
        // Only what finished since the panel was last open here is news: a browser that never
        // read the feed (a fresh sign-in on a new machine) announces nothing of the past.
        const last = Number(store.get('notifLast')) || now;
        for (const j of jobs) {
          const id = String(j.id);
          if (j.running || !j.fin || seen[id]) continue;
          seen[id] = now;
          if (!this.open && j.fin > last - 1 && now - j.fin <= ANNOUNCE_WINDOW) this.announce(j);
        }
        store.set('notifSeen', JSON.stringify(trimMap(seen, SEEN_KEEP)));
        store.set('notifLast', String(now));
        this.now = now;
        this.items = jobs
                         .filter((j) => {
                           const at = read[String(j.id)];
                           return !at || now - at < READ_LINGER;
                         })
                         .map((j) => Object.assign({}, j, {
                                href: '/app/jobs/' + encodeURIComponent(j.id),
                                read: !!read[String(j.id)],
                                tone: notifTone(j.result),
                              }));
        this.unread = this.items.filter((it) => !it.read).length;
      },
      announce(j) {
        const text = j.title + ' — ' + j.status;
        panelToast(text, notifTone(j.result));
        try {
          if ('Notification' in window && window.Notification.permission === 'granted') {
            new window.Notification('Brelvane Panel', {body: text, tag: 'job-' + j.id});
          }
        } catch (e) {
          /* desktop notifications unsupported */
        }
      },
      markRead(item) {
        const read = store.getJSON('notifRead');
        const now = this.now || Math.floor(Date.now() / 1000);
        for (const it of item ? [item] : this.items) {
          if (!read[String(it.id)]) read[String(it.id)] = now;
          it.read = true;
        }
        store.set('notifRead', JSON.stringify(trimMap(read, READ_KEEP)));
        this.unread = this.items.filter((it) => !it.read).length;
      },
      clear() {
        panelFetch('/app/jobs/clear', {method: 'POST'})
            .then((r) => {
              if (!r.ok) return;
              this.items = [];
              this.unread = 0;
            }, () => {});
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Job history and detail: the log window, the live result of unfinished rows, deletion

  function jobsHistory() {
    let root = null;
    let source = null;
    const part = (role) => root && root.querySelector('[data-role="' + role + '"]');
    const pill = (result) => {
      const cls = {queued: 'updating', running: 'on', success: 'on', warning: 'warn'}[result];
      const span = document.createElement('span');
      span.className = 'pill ' + (cls || 'err');
      span.textContent = msg('job.js.' + (cls ? result : 'error'), result);
      return span;
    };
    return {
      init() {
        root = this.$el;
        if (!root.querySelector('tr[data-running]')) return;
        const refresh = () => this.refresh();
        panelInterval(refresh, 3000);
        panelWatch('job', refresh);
      },
      refresh() {
        const rows = root.querySelectorAll('tr[data-running]');
        if (!rows.length) return;
        window.fetch('/app/jobs/feed', {credentials: 'same-origin'})
            .then((r) => (r.ok ? r.json() : null))
            .then((feed) => {
              const jobs = (feed && Array.isArray(feed.jobs)) ? feed.jobs : [];
              for (const row of rows) {
                const job = jobs.find((j) => String(j.id) === row.getAttribute('data-job'));
                if (!job || job.running) continue;
                row.removeAttribute('data-running');
                const cell = row.querySelector('[data-role="result"]');
                if (cell) cell.replaceChildren(pill(job.result));
              }
            }, () => {});
      },
      openLog(e) {
        const btn = e.currentTarget;
        const id = btn.getAttribute('data-id');
        const win = part('logwin');
        const text = part('logtext');
        if (!win || !text || !id) return;
        if (source) source.close();
        source = null;
        part('logtitle').textContent = btn.getAttribute('data-title') || id;
        setPill(part('logstatus'), '', '');
        text.textContent = text.getAttribute('data-loading') || '';
        win.hidden = false;
        const row = btn.closest('tr');
        const running = btn.hasAttribute('data-running') || (row && row.hasAttribute('data-running'));
        if (running) {
          text.textContent = '';
          source = panelStreamLog(text, part('logstatus'), id, {onDone: () => (source = null)});
          return;
        }
        const fmt = root.getAttribute('data-fmt') || 'raw';
        window.fetch('/app/jobs/' + encodeURIComponent(id) + '/log?fmt=' + encodeURIComponent(fmt),
                     {credentials: 'same-origin'})
            .then((r) => (r.ok ? r.text() : Promise.reject(new Error('HTTP ' + r.status))))
            .then((body) => (text.textContent = body || text.getAttribute('data-empty') || ''),
                  () => (text.textContent = msg('job.js.no_log', 'No log available.')));
      },
      closeLog() {
        if (source) source.close();
        source = null;
        const win = part('logwin');
        if (win) win.hidden = true;
      },
      selected() {
        return Array.from(root.querySelectorAll('input[name="id"]:checked')).map((b) => b.value);
      },
      count() {
        const n = part('selcount');
        if (n) n.textContent = String(this.selected().length);
      },
      remove(body, question) {
        if (!window.confirm(question)) return;
        panelFetch('/app/jobs/delete', {
          method: 'POST',
          body,
          headers: {'Content-Type': 'application/x-www-form-urlencoded'},
        })
            .then((r) => {
              if (!r.ok) throw new Error('HTTP ' + r.status);
              window.location.reload();
            })
            .catch(() => panelToast(root.getAttribute('data-failed') || 'Delete failed', 'err'));
      },
      deleteSelected() {
        const ids = this.selected();
        if (!ids.length) return;
        const body = new URLSearchParams();
        for (const id of ids) body.append('id', id);
        this.remove(body, (root.getAttribute('data-confirm-n') || '{n}').split('{n}').join(ids.length));
      },
      deleteAll() {
        const body = new URLSearchParams({all: '1', user: root.getAttribute('data-filter') || 'all'});
        this.remove(body, root.getAttribute('data-confirm-all') || '');
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Web stack forms: job forms (data-job, with an optional data-confirm question) follow their
  // job as everywhere; fields marked data-follows are usable only while their switch is on;
  // page editors save or reset a page from script and show a toast.

  function stackForms() {
    let root = null;
    const toastText = (btn, key, english) =>
        (btn && btn.getAttribute('data-done')) || msg(key, english);
    return {
      init() {
        root = this.$el;
      },
      submit: submitDeclaredForm,
      follow(e) {
        const box = e.currentTarget;
        for (const el of root.querySelectorAll('[data-follows="' + box.name + '"]')) el.disabled = !box.checked;
      },
      page(e) {
        const btn = e.currentTarget;
        const form = btn.closest('form');
        if (!form || !root) return;
        const reset = btn.getAttribute('data-reset') !== null;
        const ask = btn.getAttribute('data-confirm');
        if (reset && ask && !window.confirm(ask)) return;
        const body = new FormData(form);
        body.set('action', btn.value);
        panelFetch(form.getAttribute('action') || '/app/stack', {method: 'POST', body})
            .then((res) => {
              if (!res.ok) throw new Error('HTTP ' + res.status);
              return reset ? res.text() : '';
            })
            .then((text) => {
              const area = form.querySelector('textarea[name="html"]');
              if (reset && area) area.value = text;
              panelToast(toastText(btn, 'stk.js.saved', 'Saved'), 'ok');
            })
            .catch(() => panelToast(msg('stk.js.failed', 'Could not save'), 'err'));
      },
    };
  }

  // The firewall's CRS rule editor: the file's text (its override when there is one) is loaded
  // when the editor first opens.
  function wafCRSEditor() {
    return {
      load(e) {
        const box = e.currentTarget;
        const area = box.querySelector('textarea[name="content"]');
        if (!box.open || !area || area.dataset.loaded) return;
        panelFetch('/app/waf?crsfile=' + encodeURIComponent(box.getAttribute('data-file') || ''))
            .then((res) => {
              if (!res.ok) throw new Error('HTTP ' + res.status);
              return res.text();
            })
            .then((text) => {
              area.value = text;
              area.dataset.loaded = '1';
            })
            .catch(() => (area.value = box.getAttribute('data-fail') || '# could not load file'));
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Dashboard: meter widths, and the administrator's live section fed by the "dash" topic

  function dashLive() {
    let root = null;
    let board = {};
    let chosen = 'cpu';
    const part = (role) => root.querySelector('[data-role="' + role + '"]');
    const width = (el, pct) => (el.style.width = Math.max(0, Math.min(100, Number(pct) || 0)) + '%');
    const gauge = (key, big, detail, tone, pct) => {
      const b = root.querySelector('[data-g="' + key + '"]');
      const d = root.querySelector('[data-d="' + key + '"]');
      const m = root.querySelector('[data-m="' + key + '"]');
      if (b) {
        b.textContent = big;
        b.classList.remove('warn', 'danger');
        if (tone && tone !== 'ok') b.classList.add(tone);
      }
      if (d) d.textContent = detail;
      if (m) width(m, pct);
    };
    const data = (name) => root.getAttribute('data-' + name) || '';
    return {
      init() {
        root = this.$el;
        root.querySelectorAll('.meter-fill[data-pct]').forEach((el) => width(el, el.getAttribute('data-pct')));
        if (!part('chips')) return;
        panelWatch('dash', (t, p) => this.show(p || {}));
      },
      show(p) {
        const groups = Array.isArray(p.services) ? p.services : [];
        const svcs = [];
        for (const g of groups) for (const s of (g.svcs || [])) svcs.push(s);
        // Down first, then running, then what is off or not installed.
        const order = (s) => ({err: 0, warn: 1, ok: 2}[s.statusClass] ?? 3);
        svcs.sort((a, b) => order(a) - order(b));
        part('up').textContent = String(svcs.filter((s) => s.active).length);
        part('down').textContent = String(svcs.filter((s) => s.statusClass === 'err').length);
        part('chips').replaceChildren(...svcs.map((s) => {
          const chip = document.createElement('span');
          // Running is green, down red, starting amber; disabled and not installed are grey.
          const tone = {ok: 'on', err: 'err', warn: 'warn'}[s.statusClass] || 'off';
          chip.className = 'pill chip ' + tone;
          chip.title = s.unit + ' — ' + s.status;
          chip.textContent = s.label;
          if (tone !== 'on' && s.status) {
            const state = document.createElement('span');
            state.className = 'chip-state';
            state.textContent = String(s.status).toLowerCase();
            chip.append(' ', state);
          }
          return chip;
        }));
        const m = p.metrics || {};
        gauge('mem', (m.memPct || 0) + '%', (m.memUsed || '—') + ' / ' + (m.memTotal || '—'), m.memTone, m.memPct);
        gauge('disk', (m.diskPct || 0) + '%', (m.diskUsed || '—') + ' / ' + (m.diskTotal || '—'), m.diskTone, m.diskPct);
        gauge('load', String(m.load || '—').trim().split(/\s+/)[0], m.load || '', m.loadTone, 0);
        gauge('uptime', m.uptime || '—', (m.cores || 0) + ' ' + data('cores'), '', 0);
        gauge('sql', m.sqlQps || '—', (m.sqlConns || 0) + ' ' + data('conns'), '', 0);
        gauge('pg', m.pgQps || '—', (m.pgConns || 0) + ' ' + data('conns') +
              (m.pgConnPct ? ' · ' + m.pgConnPct + '%' : ''), '', 0);
        gauge('dns', m.dnsQps || '—', data('auth-dns'), '', 0);
        gauge('blocked', String(m.blockedIps || 0), data('fw'), '', 0);
        gauge('ftp', String(m.ftpConns || 0), (m.ftpAccts || 0) + ' ' + data('accounts'), '', 0);
        root.querySelectorAll('[data-show="pgInstalled"]').forEach((el) => (el.hidden = !m.pgInstalled));
        board = p.topAccounts || {};
        this.paint();
      },
      metric(e) {
        this.choose(e.currentTarget);
      },
      choose(btn) {
        chosen = btn.getAttribute('data-metric') || 'cpu';
        root.querySelectorAll('[data-metric]').forEach((b) => {
          const on = b === btn;
          b.classList.toggle('active', on);
          b.setAttribute('aria-selected', on ? 'true' : 'false');
          b.tabIndex = on ? 0 : -1;
        });
        const panel = byId(btn.getAttribute('aria-controls') || '');
        if (panel && btn.id) panel.setAttribute('aria-labelledby', btn.id);
        part('rank').textContent = btn.getAttribute('data-rank') || '';
        part('cap').textContent = btn.getAttribute('data-cap') || '';
        this.paint();
      },
      // Arrow keys, Home and End move between the metric tabs, as in any tab list.
      tabKey(e) {
        const tabs = Array.from(root.querySelectorAll('[role="tab"][data-metric]'));
        const at = tabs.indexOf(document.activeElement);
        if (at < 0) return;
        const next = {ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1}[e.key];
        if (next === undefined) return;
        e.preventDefault();
        const btn = tabs[(next + tabs.length) % tabs.length];
        btn.focus();
        this.choose(btn);
      },
      paint() {
        const rows = Array.isArray(board[chosen]) ? board[chosen] : [];
        // A list missing from a payload that has the others is a figure this host cannot give.
        const tab = root.querySelector('[data-metric="' + chosen + '"]');
        const unmeasured = Object.keys(board).length > 0 && !(chosen in board) && tab &&
          tab.getAttribute('data-unmeasured');
        const list = part('board');
        const cell = (cls, ...content) => {
          const td = document.createElement('td');
          td.className = cls;
          td.append(...content);
          return td;
        };
        if (!rows.length) {
          const tr = document.createElement('tr');
          const td = cell('muted', unmeasured || data('none'));
          td.colSpan = 3;
          tr.append(td);
          list.replaceChildren(tr);
          return;
        }
        list.replaceChildren(...rows.map((r) => {
          const tr = document.createElement('tr');
          const meter = document.createElement('span');
          meter.className = 'meter';
          const fill = document.createElement('span');
          fill.className = 'meter-fill';
          width(fill, r.pct);
          meter.appendChild(fill);
          tr.append(cell('rank-label', r.label), cell('rank-bar', meter),
                    cell('rank-value mono', r.value));
          return tr;
        }));
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Boosted navigation

  function isContentSwap(detail) {
    const t = detail && detail.target;
    return !!t && t.id === 'content';
  }

  function decodeTitle(html) {
    const m = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(html || '');
    if (!m) return null;
    const ta = document.createElement('textarea');
    ta.innerHTML = m[1];
    return ta.value.trim();
  }

  function endPage() {
    for (const id of pageTimers) window.clearInterval(id);
    pageTimers.clear();
    for (const unsubscribe of Array.from(pageSubs)) unsubscribe();
  }

  // A strong random password from the browser's generator: letters and digits with a few signs
  // that no shell, URL or configuration file takes for syntax.
  function strongPassword(length) {
    const alphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789-_.+';
    const out = [];
    const buf = new Uint8Array(1);
    // Bytes past the largest multiple of the alphabet's size are dropped: no letter is likelier.
    const limit = 256 - (256 % alphabet.length);
    while (out.length < length) {
      window.crypto.getRandomValues(buf);
      if (buf[0] < limit) out.push(alphabet[buf[0] % alphabet.length]);
    }
    return out.join('');
  }

  // Every field for a new password gets a "Generate" button: the password it makes shows in
  // the field (and its confirmation) once, with a copy button, before the form is sent.
  function wirePasswordGenerators(root) {
    if (!root || !window.crypto || !window.crypto.getRandomValues) return;
    const fields = root.querySelectorAll('input[type="password"][autocomplete="new-password"]:not([data-no-generate])');
    for (const input of fields) {
      if (input.dataset.generator) continue;
      input.dataset.generator = '1';
      const form = input.form;
      // A confirmation field follows the first one and gets the same value, no button of its own.
      const first = form && form.querySelector('input[autocomplete="new-password"]');
      if (first && first !== input && first.dataset.generator) continue;
      const box = document.createElement('div');
      box.className = 'pw-gen';
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn sm';
      button.textContent = msg('ui.js.generate', 'Generate');
      box.appendChild(button);
      input.insertAdjacentElement('afterend', box);
      button.addEventListener('click', () => {
        const pw = strongPassword(Math.max(20, input.minLength || 0));
        const targets = form ? form.querySelectorAll('input[autocomplete="new-password"]') : [input];
        for (const f of targets) {
          f.value = pw;
          f.type = 'text';
          f.dispatchEvent(new Event('input', {bubbles: true}));
        }
        let shown = box.querySelector('.rec');
        if (!shown) {
          shown = document.createElement('div');
          shown.className = 'rec';
          const val = document.createElement('code');
          val.className = 'rec-val';
          const copy = document.createElement('button');
          copy.type = 'button';
          copy.className = 'btn sm';
          copy.setAttribute('data-panel-action', 'copy-rec');
          copy.textContent = msg('ui.js.copy', 'Copy');
          shown.append(val, copy);
          const note = document.createElement('p');
          note.className = 'field-hint';
          note.textContent = msg('ui.js.generated_note', 'Copy it now: the panel does not show it again.');
          box.append(shown, note);
        }
        shown.querySelector('.rec-val').textContent = pw;
        input.focus();
      });
    }
  }

  function pageArrived() {
    highlightNav();
    loadDeclaredLibs();
    followJobCard();
    const content = byId('content');
    labelTables(content);
    wireOverrides(content);
    wirePasswordGenerators(content);
    observeContent();
  }

  document.addEventListener('htmx:beforeSwap', (e) => {
    const d = e.detail;
    // A refused form (422) carries the fragment that explains why: show it.
    if (d.xhr && d.xhr.status === 422) {
      d.shouldSwap = true;
      d.isError = false;
    }
    // A page the user may not open, or that is not there, answers with its error page in the
    // frame: show it as any other page.
    if (d.boosted && d.xhr && [403, 404, 501].includes(d.xhr.status) && isContentSwap(d)) {
      d.shouldSwap = true;
      d.isError = false;
    }
    if (!d.shouldSwap || !isContentSwap(d)) return;
    const title = decodeTitle(d.serverResponse !== undefined ? d.serverResponse
                                                             : d.xhr && d.xhr.responseText);
    if (title) document.title = title;
    endPage();
  });

  document.addEventListener('htmx:afterSettle', (e) => {
    if (isContentSwap(e.detail) || (e.detail && e.detail.boosted)) pageArrived();
  });

  // Back and forward restore a page from htmx's history cache.
  document.addEventListener('htmx:historyRestore', () => {
    endPage();
    pageArrived();
  });

  // ---------------------------------------------------------------------------------------------
  // Sites: the form's type fields and the Logs tab's live viewer (an event stream of the chosen
  // log, the newest 2000 lines kept).

  // The site form's type: each type shows its own fields only.
  function siteType(initial) {
    return {type: initial || 'php-fpm'};
  }

  // The Application tab's live state: app-status every 4 seconds while the tab is shown.
  function siteAppStatus() {
    let timer = 0;
    return {
      state: '',
      pill: 'off',
      sub: '',
      restarts: 0,
      mem: '—',
      pid: '—',
      init() {
        this.state = this.$el.dataset.off;
        this.$watch('tab', (t) => (t === 'app' ? this.start() : this.stop()));
        if (this.tab === 'app') this.start();
      },
      start() {
        this.stop();
        this.poll();
        timer = panelInterval(() => this.poll(), 4000);
      },
      stop() {
        if (timer) window.clearInterval(timer);
        timer = 0;
      },
      poll() {
        panelFetch(this.$el.dataset.url)
            .then((res) => (res.ok ? res.json() : null))
            .then((st) => {
              if (!st || !st.app) return;
              this.state = st.active ? this.$el.dataset.on : this.$el.dataset.off;
              this.pill = st.active ? 'on' : 'off';
              this.sub = st.sub || '';
              this.restarts = st.restarts || 0;
              this.mem = st.mem ? (window.panelHBytes ? window.panelHBytes(st.mem) : st.mem + ' B') : '—';
              this.pid = st.pid || '—';
            })
            .catch(() => {});
      },
      destroy() {
        this.stop();
      },
    };
  }

  function siteLogView() {
    let source = null;
    let lines = [];
    return {
      which: new URL(window.location.href).searchParams.get('log') || 'access',
      live: false,
      init() {
        const sel = this.$el.querySelector('select');
        if (sel && ![...sel.options].some((o) => o.value === this.which)) this.which = sel.value;
        this.$watch('tab', (t) => (t === 'logs' ? this.open() : this.close()));
        if (this.tab === 'logs') this.open();
      },
      url() {
        return this.$el.dataset.base + encodeURIComponent(this.which);
      },
      downloadURL() {
        return this.url() + '?download=1';
      },
      open() {
        this.close();
        const u = new URL(window.location.href);
        u.searchParams.set('log', this.which);
        window.history.replaceState(window.history.state, '', u.href);
        lines = [];
        this.paint();
        if (this.which.endsWith('.log.gz')) {
          // An archive does not grow: one plain read.
          panelFetch(this.url())
              .then((res) => (res.ok ? res.text() : ''))
              .then((text) => {
                lines = text.split('\n').slice(-2000);
                this.paint();
              });
          return;
        }
        source = new EventSource(this.url());
        source.onopen = () => (this.live = true);
        source.onerror = () => (this.live = false);
        source.onmessage = (e) => {
          lines.push(e.data);
          if (lines.length > 2000) lines = lines.slice(lines.length - 2000);
          this.paint();
        };
      },
      close() {
        if (source) source.close();
        source = null;
        this.live = false;
      },
      clear() {
        lines = [];
        this.paint();
      },
      paint() {
        const out = this.$refs.out;
        if (!out) return;
        out.textContent = lines.join('\n');
        out.scrollTop = out.scrollHeight;
      },
      destroy() {
        this.close();
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Cron page: the schedule builder (its controls write the raw expression; typing into the raw
  // field switches to the advanced mode), the preview in words, the run-log viewer, the run
  // forms (data-job) and the confirmations (data-confirm).

  const cronNum = (s) => /^[0-9]+$/.test(s);
  const cronPad = (s) => (String(s).length < 2 ? '0' + s : String(s));

  function cronHuman(expr) {
    const s = (expr || '').trim();
    if (!s) return '—';
    const macros = {
      '@daily': 'm_daily', '@midnight': 'm_daily', '@hourly': 'm_hourly', '@weekly': 'm_weekly',
      '@monthly': 'm_monthly', '@yearly': 'm_yearly', '@annually': 'm_yearly', '@reboot': 'm_reboot',
    };
    if (macros[s]) return T('cron.js.' + macros[s]);
    const f = s.split(/\s+/);
    if (f.length !== 5) return s;
    const restStar = f[1] === '*' && f[2] === '*' && f[3] === '*' && f[4] === '*';
    if (f[0].startsWith('*/') && cronNum(f[0].slice(2)) && restStar) return T('cron.js.p_minutes', {n: f[0].slice(2)});
    if (f[0] === '*' && restStar) return T('cron.js.p_everymin');
    if (cronNum(f[0]) && restStar) return T('cron.js.p_hourly', {m: cronPad(f[0])});
    if (!cronNum(f[0]) || !cronNum(f[1])) return s;
    const at = cronPad(f[1]) + ':' + cronPad(f[0]);
    if (f[2] === '*' && f[3] === '*' && f[4] === '*') return T('cron.js.p_daily', {at});
    if (f[2] === '*' && f[3] === '*' && cronNum(f[4])) {
      return T('cron.js.p_weekly', {day: T('cron.js.wd' + (parseInt(f[4], 10) % 7)), at});
    }
    if (cronNum(f[2]) && f[3] === '*' && f[4] === '*') return T('cron.js.p_monthly', {d: f[2], at});
    return s;
  }

  // The mode and control values a schedule reads as.
  function cronParse(expr) {
    const s = (expr || '').trim();
    if (s === '@reboot') return {mode: 'reboot'};
    const f = s.split(/\s+/);
    if (f.length !== 5) return {mode: 'advanced'};
    const star = (i) => f[i] === '*';
    const time = () => cronPad(f[1]) + ':' + cronPad(f[0]);
    if (f[0].startsWith('*/') && cronNum(f[0].slice(2)) && star(1) && star(2) && star(3) && star(4)) {
      return {mode: 'minutes', n: f[0].slice(2)};
    }
    if (!cronNum(f[0])) return {mode: 'advanced'};
    if (star(1) && star(2) && star(3) && star(4)) return {mode: 'hourly', minute: f[0]};
    if (!cronNum(f[1])) return {mode: 'advanced'};
    if (star(2) && star(3) && star(4)) return {mode: 'daily', time: time()};
    if (star(2) && star(3) && cronNum(f[4])) return {mode: 'weekly', time: time(), weekday: String(parseInt(f[4], 10) % 7)};
    if (cronNum(f[2]) && star(3) && star(4)) return {mode: 'monthly', time: time(), dom: f[2]};
    return {mode: 'advanced'};
  }

  function cronBuild(mode, v) {
    const int = (x, def, lo, hi) => {
      const n = parseInt(x, 10);
      return String(Math.min(hi, Math.max(lo, isNaN(n) ? def : n)));
    };
    const hm = () => {
      const m = /^(\d{1,2}):(\d{2})/.exec(v.time || '') || [null, '3', '0'];
      return int(m[2], 0, 0, 59) + ' ' + int(m[1], 3, 0, 23);
    };
    switch (mode) {
      case 'minutes': return '*/' + int(v.n, 15, 1, 59) + ' * * * *';
      case 'hourly': return int(v.minute, 0, 0, 59) + ' * * * *';
      case 'daily': return hm() + ' * * *';
      case 'weekly': return hm() + ' * * ' + int(v.weekday, 1, 0, 6);
      case 'monthly': return hm() + ' ' + int(v.dom, 1, 1, 31) + ' * *';
      case 'reboot': return '@reboot';
      default: return null;
    }
  }

  function cronPage() {
    let root = null;
    let viewer = null;
    const part = (el, name) => el && el.querySelector('[data-b="' + name + '"], [data-v="' + name + '"]');

    function wireBuilder(b) {
      const raw = part(b, 'raw');
      const mode = part(b, 'mode');
      if (!raw || !mode) return;
      const show = () => {
        for (const el of b.querySelectorAll('[data-show]')) {
          el.hidden = el.getAttribute('data-show').split(' ').indexOf(mode.value) < 0;
        }
        part(b, 'preview').textContent = cronHuman(raw.value);
      };
      const parsed = cronParse(raw.value || '0 3 * * *');
      mode.value = parsed.mode;
      for (const k of ['n', 'minute', 'time', 'weekday', 'dom']) {
        if (parsed[k] !== undefined && part(b, k)) part(b, k).value = parsed[k];
      }
      const rebuild = () => {
        const v = {};
        for (const k of ['n', 'minute', 'time', 'weekday', 'dom']) v[k] = part(b, k) ? part(b, k).value : '';
        const expr = cronBuild(mode.value, v);
        if (expr !== null) raw.value = expr;
        show();
      };
      b.addEventListener('input', (e) => {
        if (e.target === raw) {
          mode.value = 'advanced';
          show();
        } else if (e.target !== mode) {
          rebuild();
        }
      });
      mode.addEventListener('change', rebuild);
      show();
    }

    function showLog(id, epoch) {
      const out = part(viewer, 'out');
      out.textContent = msg('cron.js.loading', 'Loading…');
      const q = new URLSearchParams({owner: viewer.getAttribute('data-owner') || '', id, run: String(epoch)});
      panelFetch('/app/cron/log?' + q.toString())
          .then((res) => {
            if (!res.ok) throw new Error('HTTP ' + res.status);
            return res.text();
          })
          .then((text) => (out.textContent = text || msg('cron.js.no_output', '(no output)')))
          .catch(() => (out.textContent = msg('cron.js.log_failed', 'Could not load that log.')));
    }

    function openViewer(id, wanted) {
      if (!viewer) return;
      viewer.hidden = false;
      viewer.setAttribute('data-id', id);
      const sel = part(viewer, 'runs');
      const out = part(viewer, 'out');
      sel.textContent = '';
      out.textContent = msg('cron.js.loading', 'Loading…');
      const q = new URLSearchParams({owner: viewer.getAttribute('data-owner') || '', id});
      panelFetch('/app/cron/runs?' + q.toString())
          .then((res) => {
            if (!res.ok) throw new Error('HTTP ' + res.status);
            return res.json();
          })
          .then((data) => {
            const runs = (data && data.runs) || [];
            if (!runs.length) {
              out.textContent = msg('cron.js.no_runs', 'No runs recorded yet.');
              return;
            }
            for (const r of runs) {
              const o = document.createElement('option');
              o.value = String(r.epoch);
              let label = r.when;
              if (r.rc === 0) label += ' ' + msg('cron.js.ok', 'ok');
              else if (r.rc > 0) label += ' ' + msg('cron.js.exit', 'exit') + ' ' + r.rc;
              o.textContent = label;
              sel.appendChild(o);
            }
            const pick = runs.find((r) => String(r.epoch) === String(wanted)) || runs[0];
            sel.value = String(pick.epoch);
            showLog(id, pick.epoch);
          })
          .catch(() => (out.textContent = msg('cron.js.runs_failed', 'Could not load the run list.')));
      viewer.scrollIntoView({block: 'nearest'});
    }

    return {
      init() {
        root = this.$el;
        viewer = root.querySelector('[data-cron-viewer]');
        for (const b of root.querySelectorAll('[data-cron-builder]')) wireBuilder(b);
        root.addEventListener('click', (e) => {
          const btn = e.target.closest('[data-cron-log]');
          if (btn) openViewer(btn.getAttribute('data-cron-log'), btn.getAttribute('data-run'));
          if (viewer && e.target.closest('[data-v="close"]')) viewer.hidden = true;
        });
        if (viewer) {
          part(viewer, 'runs').addEventListener('change', (e) => showLog(viewer.getAttribute('data-id'), e.target.value));
        }
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Markup behaviour without inline script: the panel's Content-Security-Policy runs no inline
  // script or event attribute, so buttons name an action (data-panel-action) and forms declare
  // a confirmation (data-confirm, on the form or its submit button) or the job they start
  // (data-job, data-tab).

  const ACTIONS = {
    'toggle-theme': panelToggleTheme,
    'toggle-nav': panelToggleNav,
    'job-close': panelJobClose,
    'copy-rec': copyRec,
  };

  document.addEventListener('click', (e) => {
    const el = e.target instanceof Element ? e.target.closest('[data-panel-action]') : null;
    const action = el && ACTIONS[el.getAttribute('data-panel-action')];
    if (!action) return;
    e.preventDefault();
    action(el);
  });

  // Runs once per submission, whether a component's @submit or the document's listener sees
  // it first; a component that handled the submission itself (it prevented the default) is
  // left alone.
  function submitDeclaredForm(e) {
    const form = e.target;
    if (e.panelDeclared || e.defaultPrevented || !(form instanceof HTMLFormElement)) return;
    e.panelDeclared = true;
    let ask = (e.submitter && e.submitter.getAttribute('data-confirm')) ||
        form.getAttribute('data-confirm');
    // A question about what was typed (data-confirm-fields): each {field} names a field of the
    // form and reads its value.
    if (ask && form.hasAttribute('data-confirm-fields')) {
      ask = ask.replace(/\{([a-z_]+)\}/g, (m, n) =>
          (form.elements[n] && 'value' in form.elements[n] ? form.elements[n].value.trim() : m));
    }
    if (ask && !window.confirm(ask)) {
      e.preventDefault();
      return;
    }
    const title = form.getAttribute('data-job');
    if (title === null) return;
    e.preventDefault();
    panelRunJob(form, title, form.getAttribute('data-tab') || '', e.submitter);
  }
  document.addEventListener('submit', submitDeclaredForm);

  // A search box over a list on the page (data-list-filter names its table): rows that do not
  // hold the text typed are hidden, and a note says when none does.
  document.addEventListener('input', (e) => {
    const box = e.target;
    if (!(box instanceof HTMLInputElement) || !box.hasAttribute('data-list-filter')) return;
    const table = document.querySelector(box.getAttribute('data-list-filter'));
    if (!table || !table.tBodies[0]) return;
    const q = box.value.trim().toLowerCase();
    let shown = 0;
    for (const row of table.tBodies[0].rows) {
      row.hidden = q !== '' && !row.textContent.toLowerCase().includes(q);
      if (!row.hidden) shown++;
    }
    const none = box.parentElement && box.parentElement.querySelector('[data-list-none]');
    if (none) none.hidden = shown > 0;
  });

  // A picker past fifty names (ui/account_pick): a text field whose datalist holds the server's
  // suggestions for what was typed (from the accounts' endpoint for its kind, or the page's own
  // source in data-suggest-src), asked for a moment after the last key stroke; an answer that
  // arrives after a newer question is dropped.
  const suggestTimers = new WeakMap();
  const suggestURL = (box, typed) => {
    const src = box.getAttribute('data-suggest-src');
    if (src) return src + (src.includes('?') ? '&' : '?') + 'q=' + encodeURIComponent(typed);
    return '/app/accounts/suggest?kind=' +
        encodeURIComponent(box.getAttribute('data-account-suggest')) + '&q=' + encodeURIComponent(typed);
  };
  document.addEventListener('input', (e) => {
    const box = e.target;
    if (!(box instanceof HTMLInputElement) ||
        !(box.hasAttribute('data-account-suggest') || box.hasAttribute('data-suggest-src'))) return;
    window.clearTimeout(suggestTimers.get(box));
    suggestTimers.set(box, window.setTimeout(() => {
      const typed = box.value.trim();
      box.dataset.suggestFor = typed;
      fetch(suggestURL(box, typed), {credentials: 'same-origin', headers: {Accept: 'application/json'}})
          .then((res) => (res.ok ? res.json() : {names: []}))
          .then((answer) => {
            if (box.dataset.suggestFor !== typed || !box.list) return;
            box.list.replaceChildren(...(answer.names || []).map((name) => {
              const opt = document.createElement('option');
              opt.value = name;
              return opt;
            }));
          })
          .catch(() => {});
    }, 150));
  });

  // A picker whose choice applies at once (data-pick-submit) sends its form when the choice
  // changes: a select on each choice, a search field when it is left or Enter is pressed on it.
  document.addEventListener('change', (e) => {
    const pick = e.target;
    if (!(pick instanceof HTMLElement) || !pick.hasAttribute('data-pick-submit') || !pick.form) return;
    pick.form.requestSubmit();
  });

  // A switch whose turning on needs a second thought (data-confirm-on holds the question):
  // declined, it stays off.
  document.addEventListener('change', (e) => {
    const box = e.target;
    if (!(box instanceof HTMLInputElement) || !box.checked) return;
    const ask = box.getAttribute('data-confirm-on');
    if (ask && !window.confirm(ask)) box.checked = false;
  });

  // The sidebar's groups as the user left them (the server opens the one holding the page).
  function restoreNav() {
    const restore = (attr, prefix) => {
      for (const el of document.querySelectorAll('#sidebar [' + attr + ']')) {
        const stored = store.get(prefix + el.getAttribute(attr));
        if (stored === null) continue;
        if (stored === '1') el.classList.add('open');
        else if (!el.querySelector('.nav-link.active')) el.classList.remove('open');
      }
    };
    restore('data-nav-block', 'nav:b:');
    restore('data-nav-group', 'nav:g:');
  }

  // A page that started a job shows its log in the job card until the job ends.
  function followJobCard() {
    const card = byId('jobcard');
    const id = card && card.getAttribute('data-job-id');
    if (!id || card.panelFollowed) return;
    card.panelFollowed = true;
    window.setTimeout(() => card.scrollIntoView({behavior: 'smooth', block: 'start'}), 120);
    panelStreamLog(byId('joblog'), byId('jobstatus'), id, {
      onDone(ok) {
        if (ok) refreshMarked();
        const refresh = byId('jobrefresh');
        if (!refresh) return;
        refresh.href = window.location.href;
        refresh.hidden = false;
      },
    });
  }

  // After the page's job has succeeded, the parts of the page marked data-job-refresh (a list
  // the job changed) are read again and replaced, while the job card stays.
  function refreshMarked() {
    const marked = Array.from(document.querySelectorAll('#content [data-job-refresh][id]'));
    if (!marked.length) return;
    const url = new URL(window.location.href);
    url.searchParams.delete('job');
    window.fetch(url.pathname + url.search, {credentials: 'same-origin'})
        .then((r) => (r.ok ? r.text() : null))
        .then((html) => {
          if (!html) return;
          const doc = new DOMParser().parseFromString(html, 'text/html');
          for (const el of marked) {
            const fresh = doc.getElementById(el.id);
            if (!fresh || !el.isConnected) continue;
            const node = document.importNode(fresh, true);
            el.replaceWith(node);
            if (window.htmx) window.htmx.process(node);
            labelTables(node);
          }
        }, () => {});
  }

  // The sign-in captcha is a proof of work: find n in 0..maxnumber whose SHA-256 of salt+n is
  // the challenge, then hand the signed challenge and n back with the form.
  async function solveSignInCaptcha() {
    const field = byId('login-captcha');
    const button = byId('login-submit');
    if (!field || !button || !window.crypto || !window.crypto.subtle) return;
    const hint = byId('login-captcha-hint');
    try {
      const res = await window.fetch('/login/captcha', {credentials: 'same-origin', cache: 'no-store'});
      if (!res.ok) return;
      const c = await res.json();
      const enc = new TextEncoder();
      for (let n = 0; n <= c.maxnumber; n++) {
        const digest = await window.crypto.subtle.digest('SHA-256', enc.encode(c.salt + n));
        const hex = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
        if (hex !== c.challenge) continue;
        field.value = window.btoa(JSON.stringify({algorithm: c.algorithm, challenge: c.challenge,
                                                  number: n, salt: c.salt, signature: c.signature}));
        button.disabled = false;
        if (hint) hint.hidden = true;
        return;
      }
    } catch (e) {
      /* the form stays disabled; a reload fetches a new challenge */
    }
  }

  // A field's value copied to the clipboard by the button beside it.
  function copyField() {
    return {
      copied: false,
      copy() {
        const input = this.$el.parentElement && this.$el.parentElement.querySelector('input');
        if (!input || !navigator.clipboard) return;
        navigator.clipboard.writeText(input.value).then(() => (this.copied = true), () => {});
      },
    };
  }

  // A new password typed twice (the migration's account answers): the fields show only while
  // the choice before them is "set", and the second copy, which has no name and is never
  // posted, keeps the form from going while it differs from the first.
  function newPassword() {
    return {
      chosen: false,
      init() {
        const choice = this.$el.querySelector('select');
        if (!choice) return;
        this.chosen = choice.value === 'set';
        choice.addEventListener('change', () => (this.chosen = choice.value === 'set'));
      },
      compare() {
        const again = this.$refs.again;
        again.setCustomValidity(again.value === this.$refs.first.value ? '' : again.dataset.differ);
      },
    };
  }

  // The network page's pending-change banner: counts the seconds down to the automatic revert
  // (data-secs), then offers a reload to show what the revert left.
  function netRevertBanner() {
    return {
      secs: 0,
      timer: null,
      init() {
        this.secs = parseInt(this.$el.getAttribute('data-secs') || '0', 10) || 0;
        this.timer = setInterval(() => {
          if (this.secs > 0) this.secs--;
          if (this.secs === 0) clearInterval(this.timer);
        }, 1000);
      },
      destroy() {
        clearInterval(this.timer);
      },
      get expired() {
        return this.secs === 0;
      },
    };
  }

  // The network page's interface dialog: the address fields follow the IPv4 method, the probe
  // target follows "verify"; on submission the typed name of a new bond or bridge and the ticked
  // members go into the hidden fields the server reads, and the job is titled after the name.
  function netIfaceForm() {
    return {
      method: '',
      verify: false,
      init() {
        this.method = this.$el.getAttribute('data-method') || 'manual';
        this.verify = this.$el.getAttribute('data-verify') === '1';
      },
      collect() {
        const form = this.$el;
        const name = form.querySelector('[data-net-name]');
        const typed = form.querySelector('[data-net-cname]');
        if (name && typed) {
          name.value = typed.value.trim();
          form.setAttribute('data-job', 'Create ' + name.value);
        }
        const members = form.querySelector('[data-net-members]');
        if (members) {
          members.value = Array.from(form.querySelectorAll('[data-net-member]:checked'))
              .map((box) => box.value).join(',');
        }
      },
    };
  }

  // ---------------------------------------------------------------------------------------------
  // Globals and start

  // Alpine.js is the CSP build, which calls no global: every component is registered by name.
  const COMPONENTS = {
    panelTabs,
    panelSubTab,
    navGroup,
    navBlock,
    panelModal,
    notifCenter,
    jobsHistory,
    dashLive,
    siteType,
    siteLogView,
    siteAppStatus,
    stackForms,
    cronPage,
    wafCRSEditor,
    copyField,
    newPassword,
    netRevertBanner,
    netIfaceForm,
  };
  Object.assign(window, {
    T,
    panelCSRF,
    panelFetch,
    panelNeed,
    panelInterval,
    panelShellInterval,
    panelWatch,
    panelToast,
    panelToggleTheme,
    panelToggleNav,
    panelDialog,
    panelCertDialog,
    panelStreamLog,
    panelRunJob,
    panelOpenJob,
    panelJobClose,
    panelDownloadJob,
    panelCloudDownload,
    panelHBytes,
    copyRec,
    panelSysbarInit,
    ...COMPONENTS,
  });
  document.addEventListener('alpine:init', () => {
    for (const [name, component] of Object.entries(COMPONENTS)) window.Alpine.data(name, component);
  });

  function start() {
    restoreNav();
    followJobCard();
    solveSignInCaptcha();
    panelSysbarInit();
    loadDeclaredLibs();
    labelTables(byId('content'));
    observeContent();
    wireOverrides(byId('content'));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
