// The SSL overview in the browser: the filter box over both tables, the manager list's pages of
// 20 rows, and the one dialog of the "By site" rows in its three modes (settings of a chosen
// certificate with the certificates of other sites it can reuse, adding one, Let's Encrypt):
// app.js's certificate dialog with the site's reuse list, mail switch, archive and names.
// Loaded on demand (data-needs="ssllib") and wired again after every page arrival; no inline
// script (the panel's CSP runs none). The dialog's forms are job forms (data-job) posted to
// /app/sites by app.js; the button pressed names the job.
(function () {
  'use strict';

  const PAGE = 20;

  // The filter box and the manager's pager: rows carry their searchable text in data-filter, the
  // pager its "Page {n} of {m}" in data-page-of.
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
        status.textContent = pager.getAttribute('data-page-of').replace('{n}', page + 1).replace('{m}', pages);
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
    const dialog = root.querySelector('#ssl-dialog');
    if (!dialog) return;
    let group = null;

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

    window.panelCertDialog(root, {
      prefix: 'ssl',
      dataId: 'ssl-data',
      groupsKey: 'sites',
      idField: 'id',
      keyAttr: 'data-ssl-site',
      optionLabel: (c) => c.DropLabel || c.Label,
      canDelete: (cert) => cert.CertID !== 'legacy',
      contentURL: (site, cert) => '/app/ssl/content?site=' + encodeURIComponent(site.SiteID) +
                                  '&cert=' + encodeURIComponent(cert.CertID),
      showCert(cert, site, btn) {
        const mail = dialog.querySelector('[data-ssl-mail]');
        mail.hidden = !cert || !cert.MailEligible;
        mail.querySelector('input').checked = false;
        const zip = btn('download');
        zip.hidden = !cert || cert.IsCSR || cert.CertID === 'legacy';
        zip.href = zip.hidden ? '#' : '/app/ssl/download?site=' + encodeURIComponent(site.SiteID) +
                                          '&cert=' + encodeURIComponent(cert.CertID) + '&part=zip';
      },
      onOpen(mode, site) {
        group = site;
        dialog.querySelector('[data-ssl-reuse]').hidden = mode !== 'settings';
        if (mode === 'settings') fillReuse();
        else if (mode === 'le') fillNames();
      },
    });
  }

  function init() {
    const root = document.getElementById('content');
    // The page marks its #content itself.
    if (!root || !root.matches('[data-ssl-lib]') || root.dataset.sslWired) return;
    root.dataset.sslWired = '1';
    wireList(root);
    wireDialog(root);
  }

  window.panelSSLLib = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
