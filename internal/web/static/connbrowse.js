// The connection browser of the backup pages: lists a folder of the chosen saved or cloud
// connection through /app/backups/conn-browse, walks folders, and hands the archive picked to
// the download form, which starts the download job and follows it to the restore step. Names
// come from a remote and are shown as text only. Loaded on demand (data-needs="connbrowse"),
// after serverpick.js, whose list of a folder's entries it shows.
(function () {
  'use strict';

  function wire(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const t = (k) => root.getAttribute('data-t-' + k) || '';
    const select = root.querySelector('[data-browse-conn]');
    const list = root.querySelector('[data-browse-list]');
    const where = root.querySelector('[data-browse-path]');
    const status = root.querySelector('[data-browse-status]');
    const form = root.querySelector('[data-browse-form]');
    const picked = root.querySelector('[data-browse-picked]');
    const submit = form.querySelector('button[type="submit"]');
    let seq = 0;

    function pick(conn, path) {
      form.elements.conn.value = conn;
      form.elements.path.value = path;
      picked.textContent = path || '—';
      submit.disabled = !path;
    }

    function show(conn, res) {
      list.replaceChildren();
      if (res.error) {
        status.textContent = t('failed') + ' ' + res.error;
        return;
      }
      where.textContent = res.provider + ': /' + (res.path || '');
      status.textContent = res.entries.length ? '' : t('empty');
      window.panelServerPick.fill(list, res.entries, res.at_root ? null : res.up, t,
                                  (p) => load(conn, p), (p) => pick(conn, p));
    }

    function load(conn, path) {
      pick(conn, '');
      list.replaceChildren();
      if (!conn) {
        where.textContent = '';
        status.textContent = '';
        return;
      }
      const mine = ++seq;
      status.textContent = t('loading');
      const q = new URLSearchParams({conn});
      if (path !== null) q.set('path', path);
      window.panelFetch('/app/backups/conn-browse?' + q.toString())
          .then((r) => r.json())
          .then((res) => {
            if (mine === seq) show(conn, res);
          })
          .catch((e) => {
            if (mine === seq) status.textContent = t('failed') + ' ' + e.message;
          });
    }

    select.addEventListener('change', () => load(select.value, null));
    form.addEventListener('submit', (event) => {
      if (!form.elements.path.value) {
        event.preventDefault();
        return;
      }
      window.panelCloudDownload(event, form);
    });
  }

  function init() {
    document.querySelectorAll('[data-conn-browser]').forEach(wire);
  }

  window.panelConnBrowse = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
