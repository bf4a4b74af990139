// The server-file picker of the restore forms: lists a folder of this server through
// /app/backups/browse (its folders and the files of the picker's kind, data-kind), walks
// folders, and puts the file picked into the form's path field, which stays editable and tells
// the form's own script (an input event) so that a passphrase field can follow the name. Names
// are shown as text only. Loaded on demand (data-needs="serverpick"); its list of a folder's
// entries (panelServerPick.fill) serves the connection browser too.
(function () {
  'use strict';

  function entryButton(label, onClick, cls) {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn sm ' + (cls || '');
    b.textContent = label;
    b.addEventListener('click', onClick);
    li.appendChild(b);
    return li;
  }

  // Fills list with the entries of a browse reply: "up one folder" when up is not null, the
  // folders (open), then the files (pick) with their sizes. t gives the texts.
  function fill(list, entries, up, t, open, pick) {
    list.replaceChildren();
    if (up !== null) list.appendChild(entryButton('↑ ' + t('up'), () => open(up), 'ghost'));
    for (const e of entries) {
      if (e.is_dir) {
        list.appendChild(entryButton('📁 ' + e.name, () => open(e.path), 'ghost'));
      } else {
        list.appendChild(entryButton(e.name + (e.size ? ' · ' + e.size : ''),
                                     () => pick(e.path), 'ghost mono'));
      }
    }
  }

  function wire(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const t = (k) => root.getAttribute('data-t-' + k) || '';
    const kind = root.getAttribute('data-kind') || '';
    const list = root.querySelector('[data-picker-list]');
    const where = root.querySelector('[data-picker-path]');
    const status = root.querySelector('[data-picker-status]');
    const form = root.closest('form');
    const field = form ? form.elements.namedItem(root.getAttribute('data-field') || 'path') : null;
    let seq = 0;

    function pick(path) {
      if (!field) return;
      field.value = path;
      field.dispatchEvent(new Event('input', {bubbles: true}));
    }

    function show(res) {
      list.replaceChildren();
      where.textContent = res.dir || '';
      if (res.error) {
        status.textContent = t('failed') + ' ' + res.error;
        return;
      }
      status.textContent = res.entries.length ? '' : t('empty');
      fill(list, res.entries, res.up || null, t, load, pick);
    }

    function load(dir) {
      const mine = ++seq;
      status.textContent = t('loading');
      const q = new URLSearchParams({dir: dir || ''});
      if (kind) q.set('kind', kind);
      window.panelFetch('/app/backups/browse?' + q.toString())
          .then((r) => r.json())
          .then((res) => {
            if (mine === seq) show(res);
          })
          .catch((e) => {
            if (mine === seq) status.textContent = t('failed') + ' ' + e.message;
          });
    }

    root.querySelectorAll('[data-picker-go]').forEach((b) => {
      b.addEventListener('click', () => load(b.getAttribute('data-picker-go')));
    });
    load(root.getAttribute('data-start') || '');
  }

  function init() {
    document.querySelectorAll('[data-server-picker]').forEach(wire);
  }

  window.panelServerPick = {init, fill};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
