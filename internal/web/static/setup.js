// The first-run wizard in the browser: eleven screens of one form with Back, Continue and
// Finish; the fields that follow others (the nameservers follow the domain until edited, the
// Let's Encrypt contact follows the administrator's e-mail while empty, the webmail certificate
// follows the wildcard); the contact e-mail rule; the review. Finish posts the form and follows
// the setup job's stream: step lines start entries, "::ok::" and "::fail::" close them, a
// "::cred::" line shows the mailbox password once, and the firewall's "confirm within" line is
// confirmed at once, since this browser still reaches the panel. No inline script (CSP).
(function () {
  'use strict';

  const SCREENS = 11;
  const T = (key, params) => (window.T ? window.T(key, params) : key);
  const byId = (id) => document.getElementById(id);
  const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
  const STEP = /\[(\d+)\/(\d+)\]\s*(.*)$/;
  // The job log stamps lines that begin "==> " with the time after the marker.
  const CONFIRM = /^==> (?:\d\d:\d\d:\d\d\s+)?applied — confirm within/;

  function trimDot(s) {
    s = String(s || '').trim();
    return s.endsWith('.') ? s.slice(0, -1) : s;
  }
  function inDomain(host, domain) {
    host = trimDot(host);
    domain = trimDot(domain);
    return domain !== '' && (host === domain || host.endsWith('.' + domain));
  }
  // A name the master zone can be created under: labels of letters, digits and inner hyphens,
  // two at least, as the setup job requires.
  const FQDN = /^(?=.{1,253}$)[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+$/i;
  // The domain proposed for a host name: without its first label when it has three or more, the
  // name itself with two, nothing with one.
  function parentDomain(host) {
    const labels = trimDot(host).split('.').filter((l) => l !== '');
    if (labels.length >= 3) return labels.slice(1).join('.');
    return labels.length === 2 ? labels.join('.') : '';
  }
  function isIPv4(s) {
    const p = s.split('.');
    return p.length === 4 && p.every((x) => /^\d{1,3}$/.test(x) && Number(x) <= 255);
  }
  function isIP(s) {
    return isIPv4(s) || (/^[0-9a-fA-F:.]+$/.test(s) && s.includes(':'));
  }

  function wizard(root) {
    const form = byId('wiz-form');
    const field = (name) => form.elements.namedItem(name);
    const checked = (name) => {
      const el = form.querySelector('[name="' + name + '"]:checked');
      return el ? el.value : '';
    };
    const on = (name) => {
      const el = field(name);
      return !!(el && el.checked);
    };
    const screens = Array.from(form.querySelectorAll('.wiz-screen'));
    const marks = Array.from(root.querySelectorAll('[data-mark]'));
    let current = 0;

    // --- fields that follow others ---
    const domain = byId('wiz-domain');
    const ns1 = byId('wiz-ns1');
    const ns2 = byId('wiz-ns2');
    let nsEdited = false;
    let domainEdited = false;
    ns1.addEventListener('input', () => (nsEdited = true));
    ns2.addEventListener('input', () => (nsEdited = true));
    function followDomain() {
      if (nsEdited) return;
      const d = trimDot(domain.value);
      ns1.value = d ? 'ns1.' + d : '';
      ns2.value = d ? 'ns2.' + d : '';
    }
    domain.addEventListener('input', () => {
      domainEdited = true;
      followDomain();
      if (!byId('wiz-domain-err').hidden) domainOK();
    });
    field('hostname').addEventListener('input', () => {
      if (domainEdited) return;
      domain.value = parentDomain(field('hostname').value);
      followDomain();
    });
    const adminEmail = byId('wiz-admin-email');
    const acmeEmail = byId('wiz-acme-email');
    let acmeFollows = acmeEmail.value.trim() === '';
    acmeEmail.addEventListener('input', () => (acmeFollows = acmeEmail.value.trim() === ''));
    adminEmail.addEventListener('input', () => {
      if (acmeFollows) acmeEmail.value = adminEmail.value;
    });

    // --- addresses ---
    const rows = byId('wiz-ip-rows');
    const mainIP = byId('wiz-main-ip');
    function syncAddresses() {
      const used = [];
      for (const tr of rows.querySelectorAll('tr[data-ip]')) {
        const use = tr.querySelector('[data-use]');
        const shared = tr.querySelector('[data-shared]');
        shared.disabled = !use.checked;
        if (use.checked) used.push(tr.getAttribute('data-ip'));
      }
      const keep = mainIP.value;
      mainIP.textContent = '';
      for (const ip of used) mainIP.add(new Option(ip, ip, false, ip === keep));
      if (!used.includes(keep) && used.length) mainIP.value = used[0];
      for (const tr of rows.querySelectorAll('tr[data-ip]')) {
        tr.querySelector('[data-primary-tag]').hidden = tr.getAttribute('data-ip') !== mainIP.value;
      }
    }
    rows.addEventListener('change', syncAddresses);
    mainIP.addEventListener('change', syncAddresses);
    byId('wiz-add-ip').addEventListener('click', () => {
      const input = byId('wiz-new-ip');
      const ip = input.value.trim();
      const err = byId('wiz-new-ip-err');
      const known = Array.from(rows.querySelectorAll('tr[data-ip]')).some(
          (tr) => tr.getAttribute('data-ip') === ip);
      err.hidden = isIP(ip);
      if (!isIP(ip) || known) return;
      const none = rows.querySelector('.wiz-ip-none');
      if (none) none.remove();
      const tr = byId('wiz-ip-row').content.firstElementChild.cloneNode(true);
      tr.setAttribute('data-ip', ip);
      tr.querySelector('[data-addr]').textContent = ip;
      tr.querySelector('[data-use]').value = ip;
      tr.querySelector('[data-shared]').value = ip;
      rows.appendChild(tr);
      input.value = '';
      syncAddresses();
    });

    // --- what each choice shows ---
    function wildcardPossible() {
      return checked('ssl_mode') === 'le' && checked('dns_variant') !== '' &&
          trimDot(domain.value) !== '' && inDomain(field('hostname').value, domain.value);
    }
    function syncVisibility() {
      const mail = on('mail_install');
      byId('wiz-mail-opts').hidden = !mail;
      byId('wiz-webmail-host-wrap').hidden = !on('webmail_install');
      const mode = checked('ssl_mode');
      byId('wiz-le-opts').hidden = mode !== 'le';
      byId('wiz-own-opts').hidden = mode !== 'own';
      byId('wiz-services-row').hidden = mode === 'selfsigned';
      const possible = wildcardPossible();
      byId('wiz-wildcard-row').hidden = !possible;
      if (!possible) byId('wiz-wildcard').checked = false;
      byId('wiz-webmail-cert').hidden = !on('webmail_install');
      const wild = on('le_wildcard') && inDomain(field('webmail_host').value, domain.value);
      byId('wiz-webmail-cert-wild').hidden = !wild;
      const cert = checked('webmail_cert');
      if (wild && cert !== 'le') setRadio('webmail_cert', 'wildcard');
      else if (!wild && cert === 'wildcard') setRadio('webmail_cert', 'default');
    }
    function setRadio(name, value) {
      const el = form.querySelector('[name="' + name + '"][value="' + value + '"]');
      if (el) el.checked = true;
    }
    form.addEventListener('change', syncVisibility);
    form.addEventListener('input', syncVisibility);

    // --- the contact e-mail rule ---
    function acmeOK() {
      const ok = checked('ssl_mode') !== 'le' || EMAIL.test(acmeEmail.value.trim());
      byId('wiz-acme-err').hidden = ok;
      byId('wiz-acme-wrap').classList.toggle('has-error', !ok);
      acmeEmail.setAttribute('aria-invalid', ok ? 'false' : 'true');
      return ok;
    }
    acmeEmail.addEventListener('input', () => {
      if (!byId('wiz-acme-err').hidden) acmeOK();
    });

    // --- the master domain rule: empty (no zone, no mail domain) or a fully-qualified name ---
    function domainOK() {
      const d = trimDot(domain.value);
      const ok = d === '' || FQDN.test(d);
      byId('wiz-domain-err').hidden = ok;
      byId('wiz-domain-wrap').classList.toggle('has-error', !ok);
      domain.setAttribute('aria-invalid', ok ? 'false' : 'true');
      return ok;
    }

    // --- the nameserver rule: a nameserver named has an address, which the zones publish ---
    function nsOK() {
      let first = null;
      for (const n of ['1', '2']) {
        const ip = byId('wiz-ns' + n + '-ip');
        const ok = byId('wiz-ns' + n).value.trim() === '' || isIP(ip.value.trim());
        byId('wiz-ns' + n + '-ip-err').hidden = ok;
        byId('wiz-ns' + n + '-ip-wrap').classList.toggle('has-error', !ok);
        ip.setAttribute('aria-invalid', ok ? 'false' : 'true');
        if (!ok && !first) first = ip;
      }
      if (first) first.focus();
      return !first;
    }
    for (const n of ['1', '2']) {
      byId('wiz-ns' + n + '-ip').addEventListener('input', () => {
        if (!byId('wiz-ns' + n + '-ip-err').hidden) nsOK();
      });
    }

    // --- the review ---
    function review() {
      const set = (key, text) => {
        const dd = form.querySelector('[data-review="' + key + '"]');
        if (dd) dd.textContent = text || T('wiz.js.none');
      };
      const yes = (b) => (b ? T('wiz.js.yes') : T('wiz.js.no'));
      const title = (name) => {
        const el = form.querySelector('[name="' + name + '"]:checked');
        return el && el.value ? el.closest('label').querySelector('strong').textContent : '';
      };
      const name = [field('admin_first').value, field('admin_last').value].join(' ').trim();
      set('admin', [name, adminEmail.value.trim()].filter(Boolean).join(' · '));
      set('hostname', field('hostname').value.trim());
      const ips = Array.from(form.querySelectorAll('[name="ips"]:checked')).map((i) => i.value);
      set('ips', ips.map((ip) => (ip === mainIP.value ? ip + ' ★' : ip)).join(', '));
      set('domain', domain.value.trim());
      set('ns', [ns1.value.trim(), ns2.value.trim()].filter(Boolean).join(', '));
      set('web', title('web_variant'));
      set('php', yes(on('php_install')));
      set('db', title('db_engine'));
      set('dns', title('dns_variant'));
      set('mail', on('mail_install') ? [title('mail_stack'),
        on('webmail_install') ? T('wiz.js.webmail_on', {host: field('webmail_host').value.trim()}) : '']
          .filter(Boolean).join(' · ') : T('wiz.js.no'));
      set('ftp', yes(on('ftp_install')));
      set('firewall', title('firewall_preset'));
      set('ssl', title('ssl_mode'));
    }

    // --- moving between screens ---
    function show(n) {
      current = Math.max(0, Math.min(SCREENS - 1, n));
      screens.forEach((s, i) => (s.hidden = i !== current));
      marks.forEach((m, i) => {
        m.classList.toggle('current', i === current);
        m.classList.toggle('done', i < current);
        if (i === current) m.setAttribute('aria-current', 'step');
        else m.removeAttribute('aria-current');
      });
      byId('wiz-counter').textContent = T('wiz.js.counter', {n: current + 1, total: SCREENS});
      byId('wiz-back').disabled = current === 0;
      byId('wiz-next').hidden = current === SCREENS - 1;
      byId('wiz-finish').hidden = current !== SCREENS - 1;
      if (current === SCREENS - 1) review();
      const heading = screens[current].querySelector('h1, h2');
      if (heading) {
        heading.setAttribute('tabindex', '-1');
        heading.focus({preventScroll: true});
      }
    }
    byId('wiz-back').addEventListener('click', () => show(current - 1));
    byId('wiz-next').addEventListener('click', () => {
      if (current === 2 && !domainOK()) {
        domain.focus();
        return;
      }
      if (current === 2 && !nsOK()) return;
      if (current === 9 && !acmeOK()) {
        acmeEmail.focus();
        return;
      }
      show(current + 1);
    });
    form.addEventListener('keydown', (e) => {
      // Enter in a field moves on instead of finishing early.
      if (e.key === 'Enter' && e.target.tagName === 'INPUT' && current < SCREENS - 1) {
        e.preventDefault();
        byId('wiz-next').click();
      }
    });
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      if (!domainOK()) {
        show(2);
        domain.focus();
        return;
      }
      if (!nsOK()) {
        show(2);
        nsOK();
        return;
      }
      if (!acmeOK()) {
        show(9);
        acmeEmail.focus();
        return;
      }
      finish(form, root);
    });

    syncAddresses();
    syncVisibility();
    show(0);
  }

  // --- the run ---

  function finish(form, root) {
    const progress = byId('wiz-progress');
    form.hidden = true;
    progress.hidden = false;
    byId('wiz-run-title').focus();
    const run = {steps: [], failures: 0, log: byId('wiz-log'), confirmed: false};
    const host = (form.elements.namedItem('hostname').value || '').trim();
    const fetchOpts = {method: 'POST', body: new FormData(form),
      headers: {'X-Requested-With': 'fetch', 'X-CSRF-Token': window.panelCSRF ? window.panelCSRF() : ''},
      credentials: 'same-origin'};
    window.fetch('/app/setup', fetchOpts)
        .then((resp) => {
          if (!resp.ok) throw new Error(String(resp.status));
          return resp.json();
        })
        .then((data) => {
          if (!data || !data.job) throw new Error('no job');
          follow(run, data.job, host, root);
        })
        .catch(() => {
          addEntry(run, T('wiz.js.start_failed'));
          failLast(run, T('wiz.js.start_failed_reason'));
          done(run, false, host, root, '');
        });
  }

  function addEntry(run, label) {
    const li = document.createElement('li');
    li.className = 'wiz-step running';
    const name = document.createElement('span');
    name.className = 'wiz-step-label';
    name.textContent = label;
    const state = document.createElement('span');
    state.className = 'wiz-step-state';
    state.textContent = T('wiz.js.running');
    li.append(name, state);
    byId('wiz-steps').appendChild(li);
    run.steps.push(li);
  }
  // Closes the last entry when it still runs; with force, whatever it shows.
  function closeLast(run, cls, text, force) {
    const li = run.steps[run.steps.length - 1];
    if (!li || (!force && !li.classList.contains('running'))) return null;
    li.classList.remove('running', 'done', 'failed');
    li.classList.add(cls);
    li.querySelector('.wiz-step-state').textContent = text;
    return li;
  }
  // Closes the last entry as failed or skipped with the reason beside it.
  function closeWithReason(run, cls, text, reason) {
    const li = closeLast(run, cls, text);
    if (li && reason) {
      const why = document.createElement('span');
      why.className = 'wiz-step-reason';
      why.textContent = reason;
      li.appendChild(why);
    }
    return li;
  }
  function failLast(run, reason) {
    if (closeWithReason(run, 'failed', T('wiz.js.failed'), reason)) run.failures += 1;
  }
  function setBar(pct) {
    const bar = byId('wiz-bar');
    bar.style.width = pct + '%';
    bar.parentElement.setAttribute('aria-valuenow', String(pct));
  }

  function readLine(run, line) {
    run.log.appendChild(document.createTextNode(line + '\n'));
    const trimmed = line.trim();
    const m = STEP.exec(line);
    if (m) {
      const n = Number(m[1]);
      const total = Number(m[2]) || 1;
      setBar(Math.round((100 * (n - 1)) / total));
      addEntry(run, m[3].trim());
      return;
    }
    if (trimmed.startsWith('::ok::')) {
      closeLast(run, 'done', T('wiz.js.done'));
    } else if (trimmed.startsWith('::fail::')) {
      failLast(run, trimmed.slice('::fail::'.length).trim());
    } else if (trimmed.startsWith('::skip::')) {
      closeWithReason(run, 'skipped', T('wiz.js.skipped'), trimmed.slice('::skip::'.length).trim());
    } else if (trimmed.startsWith('::cred::')) {
      const parts = trimmed.slice('::cred::'.length).trim().split(/\s+/);
      if (parts.length >= 2) {
        byId('wiz-cred-addr').textContent = parts[0];
        byId('wiz-cred-pass').textContent = parts[1];
        byId('wiz-cred').hidden = false;
      }
    } else if (!run.confirmed && CONFIRM.test(trimmed)) {
      // This browser still reaches the panel through the new ruleset: that is what the
      // confirmation stands for.
      run.confirmed = true;
      const body = new URLSearchParams({action: 'confirm', tab: 'overview'});
      window.fetch('/app/firewall', {method: 'POST', body,
        headers: {'X-Requested-With': 'fetch', 'X-CSRF-Token': window.panelCSRF ? window.panelCSRF() : ''},
        credentials: 'same-origin'}).catch(() => {});
    }
  }

  function follow(run, id, host, root) {
    const es = new EventSource('/app/jobs/' + encodeURIComponent(id) + '/stream');
    es.onmessage = (e) => readLine(run, String(e.data));
    es.addEventListener('done', (e) => {
      es.close();
      const end = String(e.data || '');
      done(run, !end.startsWith('error') && !end.startsWith('failed'), host, root, end);
    });
  }

  // The end of the run. Every step the job closed keeps what it said; only one the job left
  // open (it ended inside it) is closed here, failed with the job's end when the job failed.
  function done(run, streamOK, host, root, end) {
    setBar(100);
    const last = run.steps[run.steps.length - 1];
    if (last && last.classList.contains('running')) {
      if (streamOK) closeLast(run, 'done', T('wiz.js.done'));
      else failLast(run, end || '');
    }
    const success = run.failures === 0 && streamOK;
    const title = byId('wiz-run-title');
    if (run.failures === 0) {
      title.textContent = T('wiz.js.all_aboard');
    } else {
      title.textContent = run.failures + ' ' + T('wiz.js.step') +
          (run.failures === 1 ? '' : T('wiz.js.plural_s')) + ' ' + T('wiz.js.need_attention');
    }
    byId('wiz-errors').hidden = success;
    // The address this browser reached the panel at works; the new name may not resolve yet.
    const open = byId('wiz-open');
    open.href = window.location.origin + '/app/dashboard';
    open.removeAttribute('aria-disabled');
    open.removeAttribute('data-disabled');
    const name = trimDot(host);
    const newName = byId('wiz-open-new');
    if (name && name.toLowerCase() !== window.location.hostname.toLowerCase()) {
      const port = root.getAttribute('data-port') || '8443';
      const link = newName.querySelector('a');
      link.href = 'https://' + name + ':' + port + '/app/dashboard';
      link.textContent = name;
      newName.hidden = false;
    }
  }

  function start() {
    const root = byId('wiz');
    if (!root || root.dataset.wired) return;
    root.dataset.wired = '1';
    const open = byId('wiz-open');
    open.addEventListener('click', (e) => {
      if (open.hasAttribute('data-disabled')) e.preventDefault();
    });
    wizard(root);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
