// The service certificates page in the browser: the one dialog of the page in its three modes
// (settings of a chosen certificate, adding one, Let's Encrypt). Loaded on demand
// (data-needs="svcssl") and wired again after every page arrival; no inline script (the
// panel's CSP runs none). The forms are job forms (data-job): app.js posts them and follows the
// job; the button pressed names the job's title.
(function () {
  'use strict';

  const T = (key, fallback) => (window.T ? window.T(key) : '') || fallback;

  function wire(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const dataEl = document.getElementById('svcssl-data');
    let data = {};
    try {
      data = JSON.parse((dataEl && dataEl.textContent) || '{}') || {};
    } catch (e) {
      data = {};
    }
    const groups = Array.isArray(data.groups) ? data.groups : [];
    const dialog = root.querySelector('#svc-dialog');
    if (!dialog) return;
    const title = dialog.querySelector('#svc-dialog-title');
    const forms = Array.from(dialog.querySelectorAll('form[data-svc-mode]'));
    const settings = dialog.querySelector('form[data-svc-mode="settings"]');
    const pick = settings.querySelector('[data-svc-pick]');
    const btn = (name) => settings.querySelector('[data-svc-btn="' + name + '"]');
    const dlg = window.panelDialog(dialog, '[data-svc-close]');
    let group = null;

    const setLink = (name, part, on, cert) => {
      const a = btn(name);
      a.hidden = !on;
      a.href = on ? '/app/svcssl/download?cert=' + encodeURIComponent(cert.CertID) + '&part=' + part : '#';
    };

    function showCert() {
      const id = pick.value;
      const cert = ((group && group.Certs) || []).find((c) => c.CertID === id) || null;
      const texts = ['cert', 'key', 'chain'].map((n) => settings.elements.namedItem(n));
      texts.forEach((t) => (t.value = ''));
      const csr = settings.querySelector('[data-svc-csr]');
      csr.value = '';
      settings.querySelector('[data-svc-empty]').hidden = !!cert;
      pick.disabled = !cert;
      btn('activate').hidden = !cert || cert.Active || cert.IsCSR;
      btn('deactivate').hidden = !group || !group.SSLOn || !cert || !cert.Active;
      btn('save').hidden = !cert || cert.IsCSR;
      btn('complete').hidden = !cert || !cert.IsCSR;
      btn('delete').hidden = !cert;
      settings.querySelector('[data-svc-csrbox]').hidden = !cert || !cert.HasCSR;
      setLink('dlcsr', 'csr', !!cert && cert.IsCSR && cert.HasCSR, cert);
      setLink('download', 'crt', !!cert && !cert.IsCSR, cert);
      setLink('dlchain', 'chain', !!cert && !cert.IsCSR && cert.HasChain, cert);
      if (!cert) return;
      window.fetch('/app/svcssl/content?cert=' + encodeURIComponent(cert.CertID) + '&svc=' +
                   encodeURIComponent(group.SiteID), {credentials: 'same-origin'})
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

    function open(mode, svc, from) {
      group = groups.find((g) => g.SiteID === svc) || null;
      if (!group) return;
      const heads = {settings: T('svs.settings', 'Settings'), add: T('svs.add', 'Add certificate'),
                     le: T('svs.letsencrypt', "Let's Encrypt")};
      title.textContent = heads[mode] + ' — ' + group.SiteDomain;
      for (const f of forms) {
        f.hidden = f.getAttribute('data-svc-mode') !== mode;
        f.elements.namedItem('svc').value = svc;
      }
      if (mode === 'settings') {
        pick.replaceChildren();
        const certs = group.Certs || [];
        for (const c of certs) {
          const o = document.createElement('option');
          o.value = c.CertID;
          o.textContent = c.Label + ' (' + c.Type + ')' + (c.Active ? ' — ' + T('svs.active', 'active') : '');
          pick.appendChild(o);
        }
        const active = certs.find((c) => c.Active) || certs[0];
        if (active) pick.value = active.CertID;
        showCert();
      } else if (mode === 'le') {
        dialog.querySelector('[data-svc-wild]').hidden = !group.WildcardOK;
      }
      dlg.open(from);
    }

    root.addEventListener('click', (e) => {
      const b = e.target instanceof Element ? e.target.closest('[data-svc-open]') : null;
      if (!b) return;
      e.preventDefault();
      open(b.getAttribute('data-svc-open'), b.getAttribute('data-svc'), b);
    });
  }

  function init() {
    const root = document.getElementById('content');
    if (root && root.querySelector('#svc-dialog')) wire(root);
  }

  window.panelSvcSSL = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
