// The Backups page in the browser: "Test connection" sends the destination fields of its form
// to /app/backups/test-dest and says what came back beside the button; an upload form
// (data-upload) is sent with the CSRF header, so that the server streams the archive to disk
// rather than reading the form first, and shows its progress, then the page that answers. A
// tab other than the one the page opened on arrives when first shown (htmx, into
// #bka-tab-<name>) and is wired as the page was, with the connection browser and the server
// file picker it may hold. Loaded on demand (data-needs="backups"); no inline script.
(function () {
  'use strict';

  function wire(btn) {
    if (btn.dataset.wired) return;
    btn.dataset.wired = '1';
    const out = btn.parentElement.querySelector('[data-test-dest-result]');
    btn.addEventListener('click', () => {
      const form = btn.closest('form');
      if (!form) return;
      const body = new URLSearchParams();
      for (const [k, v] of new FormData(form)) {
        if (k.startsWith('dest_') && typeof v === 'string') body.append(k, v);
      }
      btn.disabled = true;
      if (out) out.textContent = '…';
      window.panelFetch('/app/backups/test-dest', {
        method: 'POST',
        headers: {'Content-Type': 'application/x-www-form-urlencoded'},
        body: body.toString(),
      }).then((r) => r.json()).then((res) => {
        if (!out) return;
        out.textContent = res.ok ? btn.getAttribute('data-ok')
                                 : btn.getAttribute('data-fail') + ' ' + (res.err || '');
      }).catch((e) => {
        if (out) out.textContent = btn.getAttribute('data-fail') + ' ' + e.message;
      }).finally(() => {
        btn.disabled = false;
      });
    });
  }

  function wireUpload(form) {
    if (form.dataset.wired) return;
    form.dataset.wired = '1';
    const bar = form.querySelector('[data-upload-progress]');
    const status = form.querySelector('[data-upload-status]');
    form.addEventListener('submit', (e) => {
      if (e.defaultPrevented) return;
      e.preventDefault();
      const xhr = new XMLHttpRequest();
      xhr.open('POST', form.getAttribute('action') || window.location.href);
      xhr.setRequestHeader('X-CSRF-Token', window.PANEL_CSRF || '');
      xhr.upload.addEventListener('progress', (ev) => {
        if (!bar || !ev.lengthComputable) return;
        bar.hidden = false;
        bar.value = Math.round((ev.loaded / ev.total) * 100);
      });
      xhr.addEventListener('load', () => {
        // The answer is the page itself: the analysis, or the form with its message.
        document.open();
        document.write(xhr.responseText);
        document.close();
      });
      xhr.addEventListener('error', () => {
        if (bar) bar.hidden = true;
        if (status) status.textContent = status.getAttribute('data-failed') || '';
      });
      form.querySelectorAll('button[type=submit]').forEach((b) => { b.disabled = true; });
      xhr.send(new FormData(form));
    });
  }

  function init() {
    document.querySelectorAll('[data-test-dest]').forEach(wire);
    document.querySelectorAll('form[data-upload]').forEach(wireUpload);
  }

  window.panelBackups = {init};
  document.addEventListener('panel:libs-ready', init);
  document.addEventListener('htmx:afterSettle', (e) => {
    const tab = e.detail && e.detail.target;
    if (!tab || !tab.id || !tab.id.startsWith('bka-tab-')) return;
    init();
    if (window.panelConnBrowse) window.panelConnBrowse.init();
    if (window.panelServerPick) window.panelServerPick.init();
  });
  init();
})();
