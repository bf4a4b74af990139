// The Monitoring page's frame in the browser: the ports tab loads /app/observability-ports the
// first time it is shown and again on its refresh button, and draws one row per listening
// socket with its exposure. The other tabs belong to the scripts of their subsystems. Loaded on
// demand (data-needs="observability"); no inline script (the panel's CSP runs none).
(function () {
  'use strict';

  const TONES = {exposed: 'err', filtered: 'warn', local: 'on'};

  function cell(text, cls) {
    const td = document.createElement('td');
    if (cls) td.className = cls;
    td.textContent = text == null ? '' : String(text);
    return td;
  }

  function note(body, text) {
    const tr = document.createElement('tr');
    const td = cell(text, 'muted');
    td.colSpan = 6;
    tr.append(td);
    body.replaceChildren(tr);
  }

  function loadPorts(root) {
    const table = root.querySelector('table.obs-ports');
    const body = root.querySelector('#obs-ports-body');
    if (!table || !body) return;
    note(body, table.getAttribute('data-loading'));
    fetch('/app/observability-ports', {credentials: 'same-origin', headers: {'X-Requested-With': 'fetch'}})
        .then((r) => {
          if (!r.ok) throw new Error(String(r.status));
          return r.json();
        })
        .then((d) => {
          const rows = (d && Array.isArray(d.rows)) ? d.rows : [];
          if (!rows.length) return note(body, table.getAttribute('data-empty'));
          body.replaceChildren(...rows.map((p) => {
            const tr = document.createElement('tr');
            const exposure = document.createElement('td');
            const pill = document.createElement('span');
            pill.className = 'pill ' + (TONES[p.Exposure] || 'off');
            pill.textContent = p.ExposureLabel || p.Exposure || '';
            exposure.append(pill);
            tr.append(cell(p.Proto, 'mono'), cell(p.Port, 'mono'), cell(p.Scope || p.Address, 'mono'),
                      cell(p.Process + (p.PID ? ' (' + p.PID + ')' : '')), cell(p.Unit, 'mono'), exposure);
            return tr;
          }));
        })
        .catch(() => note(body, table.getAttribute('data-fail')));
  }

  function wire(root) {
    if (root.dataset.obsWired) return;
    root.dataset.obsWired = '1';
    const panel = root.querySelector('#obs-ports');
    let loaded = false;
    const showing = () => panel && panel.offsetParent !== null;
    const maybeLoad = () => {
      if (loaded || !showing()) return;
      loaded = true;
      loadPorts(root);
    };
    root.addEventListener('click', (e) => {
      const el = e.target instanceof Element ? e.target.closest('[data-obs="ports-refresh"]') : null;
      if (el) return loadPorts(root);
      // A tab button shows its panel after Alpine's update.
      if (e.target instanceof Element && e.target.closest('[role="tab"]')) window.setTimeout(maybeLoad, 0);
    });
    maybeLoad();
  }

  function init() {
    const root = document.getElementById('content');
    if (root && root.querySelector('#obs-ports')) wire(root);
  }

  window.panelObservability = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
