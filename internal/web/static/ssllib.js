// The SSL overview in the browser: the filter box over both tables, the manager list's pages of
// 20 rows, and the one dialog of the "By site" rows in its three modes (settings of a chosen
// certificate with the certificates of other sites it can reuse, adding one, Let's Encrypt).
// Loaded on demand (data-needs="ssllib") and wired again after every page arrival; no inline
// script (the panel's CSP runs none). The dialog's forms are job forms (data-job) posted to
// /app/sites by app.js; the button pressed names the job.
(function () {
  'use strict';

  const PAGE = 20;
  const T = (key, fallback) => (window.T ? window.T(key) : '') || fallback;

  // The filter box and the manager's pager: rows carry their searchable text in data-filter.
  function wireList(root) {
    const box = root.querySelector('[data-ssl-filter]');
    const siteRows = Array.from(root.querySelectorAll('tr[data-ssl-row="site"]'));
    const certRows = Array.from(root.querySelectorAll('tr[data-ssl-row="cert"]'));
    const pager = root.querySelector('[data-ssl-pager]');
    const status = pager && pager.querySelector('[data-ssl-page]');
    const prev = pager && pager.querySelector('[data-ssl-prev]');
    const next = pager && pager.querySelector('[data-ssl-next]');
    const none = Array.from(root.querySelectorAll('[data-ssl-nomatch]'));
    let page = 0;

    function apply() {
      const words = ((box && box.value) || '').toLowerCase().split(/\s+/).filter(Boolean);
      const hit = (tr) => words.every((w) => (tr.getAttribute('data-filter') || '').includes(w));
      let shownSites = 0;
      for (const tr of siteRows) {
        tr.hidden = !hit(tr);
        if (!tr.hidden) shownSites++;
      }
      const matching = certRows.filter(hit);
      const pages = Math.max(1, Math.ceil(matching.length / PAGE));
      if (page >= pages) page = pages - 1;
      for (const tr of certRows) tr.hidden = true;
      matching.slice(page * PAGE, (page + 1) * PAGE).forEach((tr) => (tr.hidden = false));
      if (pager) {
        pager.hidden = matching.length <= PAGE;
        status.textContent = T('sslc.page_of', 'Page {n} of {m}').replace('{n}', page + 1).replace('{m}', pages);
        prev.disabled = page === 0;
        next.disabled = page >= pages - 1;
      }
      for (const el of none) {
        const which = el.getAttribute('data-ssl-nomatch');
        el.hidden = !words.length || (which === 'site' ? shownSites > 0 || !siteRows.length
                                                        : matching.length > 0 || !certRows.length);
      }
    }
    if (box) box.addEventListener('input', () => {
      page = 0;
      apply();
    });
    if (prev) prev.addEventListener('click', () => {
      page = Math.max(0, page - 1);
      apply();
    });
    if (next) next.addEventListener('click', () => {
      page += 1;
      apply();
    });
    apply();
  }

  function wireDialog(root) {
    const dataEl = document.getElementById('ssl-data');
    let data = {};
    try {
      data = JSON.parse((dataEl && dataEl.textContent) || '{}') || {};
    } catch (e) {
      data = {};
    }
    const groups = Array.isArray(data.sites) ? data.sites : [];
    const dialog = root.querySelector('#ssl-dialog');
    if (!dialog) return;
    const title = dialog.querySelector('#ssl-dialog-title');
    const forms = Array.from(dialog.querySelectorAll('form[data-ssl-mode]'));
    const settings = dialog.querySelector('form[data-ssl-mode="settings"]');
    const pick = settings.querySelector('[data-ssl-pick]');
    const btn = (name) => dialog.querySelector('[data-ssl-btn="' + name + '"]');
    const dlg = window.panelDialog(dialog, '[data-ssl-close]');
    let group = null;

    function showCert() {
      const id = pick.value;
      const cert = ((group && group.Certs) || []).find((c) => c.CertID === id) || null;
      const texts = ['cert', 'key', 'chain'].map((n) => settings.elements.namedItem(n));
      texts.forEach((t) => (t.value = ''));
      const csr = settings.querySelector('[data-ssl-csr]');
      csr.value = '';
      settings.querySelector('[data-ssl-empty]').hidden = !!cert;
      pick.disabled = !cert;
      btn('activate').hidden = !cert || cert.Active || cert.IsCSR;
      btn('deactivate').hidden = !group || !group.SSLOn || !cert || !cert.Active;
      btn('save').hidden = !cert || cert.IsCSR;
      btn('complete').hidden = !cert || !cert.IsCSR;
      btn('delete').hidden = !cert || cert.CertID === 'legacy';
      const mail = settings.querySelector('[data-ssl-mail]');
      mail.hidden = !cert || !cert.MailEligible;
      mail.querySelector('input').checked = false;
      settings.querySelector('[data-ssl-csrbox]').hidden = !cert || !cert.HasCSR;
      const zip = btn('download');
      zip.hidden = !cert || cert.IsCSR || cert.CertID === 'legacy';
      zip.href = zip.hidden ? '#' : '/app/ssl/download?site=' + encodeURIComponent(group.SiteID) +
                                        '&cert=' + encodeURIComponent(cert.CertID) + '&part=zip';
      if (!cert) return;
      window.fetch('/app/ssl/content?site=' + encodeURIComponent(group.SiteID) + '&cert=' +
                   encodeURIComponent(cert.CertID), {credentials: 'same-origin'})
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

    function fillReuse() {
      const box = dialog.querySelector('[data-ssl-reuse]');
      const list = box.querySelector('ul');
      list.replaceChildren();
      const rows = (group && group.Reusable) || [];
      box.hidden = !rows.length;
      const tpl = dialog.querySelector('template[data-ssl-reuse-row]');
      for (const r of rows) {
        const li = tpl.content.firstElementChild.cloneNode(true);
        li.querySelector('[data-ssl-reuse-label]').textContent =
            r.Label + ' — ' + r.SourceDomain + (r.Expires ? ' (' + r.Expires + ')' : '');
        li.querySelector('input[name="id"]').value = group.SiteID;
        li.querySelector('input[name="source"]').value = r.SourceID;
        li.querySelector('input[name="cert_id"]').value = r.CertID;
        list.appendChild(li);
      }
    }

    function fillNames() {
      const box = dialog.querySelector('[data-ssl-names]');
      box.replaceChildren();
      const tpl = dialog.querySelector('template[data-ssl-alias]');
      for (const a of (group.Aliases || [])) {
        const label = tpl.content.firstElementChild.cloneNode(true);
        const input = label.querySelector('input');
        input.value = a;
        input.checked = true;
        label.querySelector('[data-ssl-alias-name]').textContent = a;
        box.appendChild(label);
      }
      dialog.querySelector('[data-ssl-domain]').textContent = group.SiteDomain;
      const wild = dialog.querySelector('[data-ssl-wild]');
      wild.hidden = !group.WildcardOK;
      wild.querySelector('input').checked = false;
      wild.querySelector('[data-ssl-wild-name]').textContent = '*.' + group.SiteDomain;
    }

    function open(mode, site, from) {
      group = groups.find((g) => g.SiteID === site) || null;
      if (!group) return;
      const heads = {settings: T('sslc.settings', 'Settings'), add: T('sslc.add', 'Add certificate'),
                     le: T('sslc.letsencrypt', "Let's Encrypt")};
      title.textContent = heads[mode] + ' — ' + group.SiteDomain;
      for (const f of forms) {
        f.hidden = f.getAttribute('data-ssl-mode') !== mode;
        const id = f.elements.namedItem('id');
        if (id) id.value = site;
      }
      dialog.querySelector('[data-ssl-reuse]').hidden = mode !== 'settings';
      if (mode === 'settings') {
        pick.replaceChildren();
        const certs = group.Certs || [];
        for (const c of certs) {
          const o = document.createElement('option');
          o.value = c.CertID;
          o.textContent = (c.DropLabel || c.Label) + (c.Active ? ' — ' + T('sslc.active', 'active') : '');
          pick.appendChild(o);
        }
        const active = certs.find((c) => c.Active) || certs[0];
        if (active) pick.value = active.CertID;
        showCert();
        fillReuse();
      } else if (mode === 'le') {
        fillNames();
      }
      dlg.open(from);
    }

    root.addEventListener('click', (e) => {
      const b = e.target instanceof Element ? e.target.closest('[data-ssl-open]') : null;
      if (!b) return;
      e.preventDefault();
      open(b.getAttribute('data-ssl-open'), b.getAttribute('data-ssl-site'), b);
    });
  }

  function init() {
    const root = document.getElementById('content');
    if (!root || !root.querySelector('[data-ssl-lib]') || root.dataset.sslWired) return;
    root.dataset.sslWired = '1';
    wireList(root);
    wireDialog(root);
  }

  window.panelSSLLib = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
