// The service certificates page in the browser: the one dialog of the page in its three modes
// (settings of a chosen certificate, adding one, Let's Encrypt), app.js's certificate dialog
// with the service's download links. Loaded on demand (data-needs="svcssl") and wired again
// after every page arrival; no inline script (the panel's CSP runs none). The forms are job
// forms (data-job): app.js posts them and follows the job; the button pressed names the job's
// title.
(function () {
  'use strict';

  function wire(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const setLink = (a, part, on, cert) => {
      a.hidden = !on;
      a.href = on ? '/app/svcssl/download?cert=' + encodeURIComponent(cert.CertID) + '&part=' + part : '#';
    };
    window.panelCertDialog(root, {
      prefix: 'svc',
      dataId: 'svcssl-data',
      groupsKey: 'groups',
      idField: 'svc',
      keyAttr: 'data-svc',
      optionLabel: (c) => c.Label + ' (' + c.Type + ')',
      canDelete: () => true,
      contentURL: (group, cert) => '/app/svcssl/content?cert=' + encodeURIComponent(cert.CertID) +
                                   '&svc=' + encodeURIComponent(group.SiteID),
      showCert(cert, group, btn) {
        setLink(btn('dlcsr'), 'csr', !!cert && cert.IsCSR && cert.HasCSR, cert);
        setLink(btn('download'), 'crt', !!cert && !cert.IsCSR, cert);
        setLink(btn('dlchain'), 'chain', !!cert && !cert.IsCSR && cert.HasChain, cert);
      },
      onOpen(mode, group) {
        if (mode === 'le') root.querySelector('[data-svc-wild]').hidden = !group.WildcardOK;
      },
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
