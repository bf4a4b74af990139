// The file manager in the browser: an explorer (folder tree, path bar, list or icon view,
// sorting, a search, a pager, a text editor, uploads by picker or drop, moves by dragging onto a
// folder) over the file API of one root (<base>/list, read, op, upload, avscan). The server
// sorts, searches and pages the folder: a page holds one screen of entries however big the
// folder is. Loaded on demand (data-needs="files") and wired again after every page arrival; no
// inline script (the panel's CSP runs none). The folder shown is kept in the address as
// ?fmpath=. On a site's Files tab (data-fm-ftp) rows can be selected and an FTP connector dialog
// copies between a remote FTP folder and the site.
(function () {
  'use strict';

  const T = (key, fallback) => (window.T ? window.T(key) : '') || fallback;
  const VIEW_KEY = 'panel-fm-view';

  function human(n) {
    return window.panelHBytes ? window.panelHBytes(n) : n + ' B';
  }

  function join(dir, name) {
    return dir ? dir + '/' + name : name;
  }

  function parent(path) {
    const i = path.lastIndexOf('/');
    return i < 0 ? '' : path.slice(0, i);
  }

  function wire(root) {
    if (root.dataset.wired) return;
    root.dataset.wired = '1';
    const base = root.getAttribute('data-fm-base');
    const user = root.getAttribute('data-fm-user') || '';
    const label = root.getAttribute('data-fm-label') || '/';
    const rows = root.querySelector('[data-fm-rows]');
    const table = root.querySelector('[data-fm-table]');
    const empty = root.querySelector('[data-fm-empty]');
    const status = root.querySelector('[data-fm-status]');
    const crumbs = root.querySelector('[data-fm-crumbs]');
    const tree = root.querySelector('[data-fm-tree]');
    const viewBtn = root.querySelector('[data-fm-view-btn]');
    const none = root.querySelector('[data-fm-none]');
    const search = root.querySelector('[data-fm-search]');
    const pager = root.querySelector('[data-fm-pager]');
    const pageLabel = root.querySelector('[data-fm-page]');
    const editor = document.getElementById('fm-editor');
    const ftpBase = root.getAttribute('data-fm-ftp') || '';
    const state = {path: '', entries: [], sort: 'name', desc: false, q: '', page: 1, pages: 1,
                   found: 0, total: 0, folders: new Map(), editing: '', picked: new Set()};
    let view = 'list';
    try {
      view = window.localStorage.getItem(VIEW_KEY) === 'icons' ? 'icons' : 'list';
    } catch (e) {
      view = 'list';
    }

    const url = (op, params) => {
      const q = new URLSearchParams(params || {});
      if (user) q.set('user', user);
      return base + '/' + op + '?' + q.toString();
    };
    const fail = (res) =>
      res.text().then((t) => window.panelToast((t || res.statusText).trim(), 'err'));
    const post = (op, fields) => {
      const body = new URLSearchParams(fields);
      return window.panelFetch(url(op), {method: 'POST', body}).then((res) => {
        if (!res.ok) return fail(res).then(() => false);
        return true;
      });
    };

    function applyView() {
      table.classList.toggle('fm-icons', view === 'icons');
      viewBtn.setAttribute('aria-pressed', view === 'icons' ? 'true' : 'false');
      viewBtn.textContent = view === 'icons' ? T('fm.js.list', 'List') : T('fm.js.icons', 'Icons');
    }

    function button(text, action, path, extra) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn sm' + (extra ? ' ' + extra : '');
      b.textContent = text;
      b.dataset.fmAct = action;
      b.dataset.fmPath = path;
      return b;
    }

    function renderRows() {
      rows.textContent = '';
      for (const e of state.entries) {
        const path = join(state.path, e.name);
        const tr = document.createElement('tr');
        tr.draggable = true;
        tr.dataset.fmPath = path;
        if (e.dir) tr.dataset.fmFolder = path;
        if (ftpBase) {
          const pick = document.createElement('td');
          const box = document.createElement('input');
          box.type = 'checkbox';
          box.dataset.fmPick = path;
          box.checked = state.picked.has(path);
          box.setAttribute('aria-label', T('fm.js.select', 'Select') + ' ' + e.name);
          pick.appendChild(box);
          tr.appendChild(pick);
        }
        const name = document.createElement('td');
        name.setAttribute('data-label', T('fm.js.name', 'Name'));
        const open = button((e.dir ? '📁 ' : '📄 ') + e.name, e.dir ? 'open' : 'edit', path, 'fm-name');
        open.title = e.dir ? T('fm.js.open', 'Open') : T('fm.js.edit', 'Edit');
        name.appendChild(open);
        const size = document.createElement('td');
        size.setAttribute('data-label', T('fm.js.size', 'Size'));
        size.textContent = e.dir ? '—' : human(e.size);
        const mtime = document.createElement('td');
        mtime.setAttribute('data-label', T('fm.js.modified', 'Modified'));
        mtime.className = 'mono';
        mtime.textContent = e.mtime;
        const acts = document.createElement('td');
        acts.className = 'row-actions';
        if (!e.dir) {
          const dl = document.createElement('a');
          dl.className = 'btn sm';
          dl.href = url('read', {path, download: '1'});
          dl.textContent = T('fm.js.download', 'Download');
          acts.appendChild(dl);
        }
        acts.appendChild(button(T('fm.js.rename', 'Rename'), 'rename', path));
        acts.appendChild(button(T('fm.js.copy_to', 'Copy to…'), 'copy', path));
        acts.appendChild(button(T('fm.js.move_to', 'Move to…'), 'move', path));
        acts.appendChild(button(T('fm.js.scan', 'Scan'), 'scan', path));
        acts.appendChild(button(T('fm.js.delete', 'Delete'), 'delete', path, 'danger'));
        for (const b of acts.querySelectorAll('button, a')) {
          const sr = document.createElement('span');
          sr.className = 'sr-only';
          sr.textContent = ' ' + e.name;
          b.appendChild(sr);
        }
        tr.append(name, size, mtime, acts);
        rows.appendChild(tr);
      }
      empty.hidden = state.total > 0;
      none.hidden = state.total === 0 || state.found > 0;
      for (const th of root.querySelectorAll('[data-fm-sort]')) {
        const on = th.getAttribute('data-fm-sort') === state.sort;
        th.closest('th').setAttribute('aria-sort', on ? (state.desc ? 'descending' : 'ascending') : 'none');
      }
      renderPager();
    }

    function renderPager() {
      pager.hidden = state.pages <= 1;
      const text = pageLabel.getAttribute('data-fm-page-of')
          .replace('{page}', String(state.page)).replace('{pages}', String(state.pages));
      pageLabel.textContent = text;
      pager.setAttribute('aria-label', text);
      pager.querySelector('[data-fm="prev"]').hidden = state.page <= 1;
      pager.querySelector('[data-fm="next"]').hidden = state.page >= state.pages;
    }

    function renderCrumbs() {
      crumbs.textContent = '';
      const parts = state.path ? state.path.split('/') : [];
      const add = (text, path) => {
        const b = button(text, 'open', path, 'fm-crumb');
        if (path === state.path) b.setAttribute('aria-current', 'location');
        crumbs.appendChild(b);
      };
      add(label, '');
      parts.forEach((p, i) => add(p, parts.slice(0, i + 1).join('/')));
    }

    // The tree: the root, every folder on the way to the current one, and the subfolders of
    // each as far as they have been listed.
    function renderTree() {
      const build = (path, name) => {
        const li = document.createElement('li');
        const b = button('📁 ' + name, 'open', path, 'fm-node');
        if (path === state.path) b.setAttribute('aria-current', 'location');
        li.appendChild(b);
        const kids = state.folders.get(path);
        const onWay = path === '' || state.path === path || state.path.startsWith(path + '/');
        if (kids && onWay && kids.length) {
          const ul = document.createElement('ul');
          for (const k of kids) ul.appendChild(build(join(path, k), k));
          li.appendChild(ul);
        }
        return li;
      };
      tree.textContent = '';
      const ul = document.createElement('ul');
      ul.appendChild(build('', label));
      tree.appendChild(ul);
    }

    // Lists a page of the folder path: another folder starts unsearched at its first page.
    function load(path) {
      const other = path !== state.path;
      const params = {path, page: other ? '1' : String(state.page)};
      if (state.q && !other) params.q = state.q;
      if (state.sort !== 'name') params.sort = state.sort;
      if (state.desc) params.dir = 'desc';
      status.textContent = T('fm.js.working', 'Working…');
      return window.fetch(url('list', params), {credentials: 'same-origin'})
          .then((res) => {
            if (!res.ok) return fail(res).then(() => null);
            return res.json();
          })
          .then((data) => {
            status.textContent = '';
            if (!data) return;
            if (state.path !== data.path) state.picked.clear();
            if (other) {
              state.q = '';
              search.elements.q.value = '';
            }
            state.path = data.path;
            state.entries = data.entries || [];
            state.total = data.total || 0;
            state.found = data.found || 0;
            state.page = data.page || 1;
            state.pages = data.pages || 1;
            // The tree shows the subfolders of the folder's first page in name order (folders
            // lead every page), or of whichever first page came before that one.
            const plain = !state.q && state.page === 1;
            if (plain && ((state.sort === 'name' && !state.desc) || !state.folders.has(state.path)))
              state.folders.set(state.path, state.entries.filter((e) => e.dir).map((e) => e.name));
            const u = new URL(window.location.href);
            if (state.path) u.searchParams.set('fmpath', state.path);
            else u.searchParams.delete('fmpath');
            window.history.replaceState(window.history.state, '', u.href);
            renderRows();
            renderCrumbs();
            renderTree();
            if (ftp) ftp.localChanged();
          })
          .catch(() => {
            status.textContent = '';
            window.panelToast(T('fm.js.failed', 'The folder could not be read.'), 'err');
          });
    }
    const reload = () => load(state.path);

    function upload(fileList) {
      if (!fileList || !fileList.length) return;
      const body = new FormData();
      body.append('path', state.path);
      for (const f of fileList) body.append('files', f, f.name);
      status.textContent = T('fm.js.working', 'Working…');
      window.panelFetch(url('upload'), {method: 'POST', body})
          .then((res) => (res.ok ? null : fail(res)))
          .then(reload);
    }

    function openEditor(path) {
      window.fetch(url('read', {path}), {credentials: 'same-origin'}).then((res) => {
        if (!res.ok) return fail(res);
        return res.text().then((text) => {
          state.editing = path;
          editor.querySelector('[data-fm-editor-name]').textContent = path;
          editor.querySelector('[data-fm-text]').value = text;
          editor.hidden = false;
          editor.querySelector('[data-fm-text]').focus();
        });
      });
    }
    const closeEditor = () => {
      editor.hidden = true;
      state.editing = '';
    };

    function act(action, path) {
      const name = path.slice(path.lastIndexOf('/') + 1);
      if (action === 'open') return load(path);
      if (action === 'edit') return openEditor(path);
      if (action === 'delete') {
        if (!window.confirm(T('fm.js.confirm_del', 'Delete {name}?').replace('{name}', name))) return;
        return post('op', {op: 'delete', path}).then(reload);
      }
      if (action === 'rename') {
        const to = window.prompt(T('fm.js.rename', 'Rename'), name);
        if (to === null || to === name) return;
        return post('op', {op: 'rename', path, name: to}).then(reload);
      }
      if (action === 'copy' || action === 'move') {
        const question = action === 'copy' ? T('fm.js.copy_to', 'Copy to…') : T('fm.js.move_to', 'Move to…');
        const dest = window.prompt(question, state.path);
        if (dest === null) return;
        return post('op', {op: action, path, dest: dest.trim() || state.path}).then(reload);
      }
      if (action === 'scan') {
        const body = new URLSearchParams({path});
        return window.panelFetch(url('avscan'), {method: 'POST', body})
            .then((res) => res.json())
            .then((j) => window.panelToast(j.error || T('fm.js.scan_av', 'Scan started') + ' (' + j.id + ')',
                                           j.error ? 'err' : ''));
      }
    }

    root.addEventListener('click', (e) => {
      const el = e.target instanceof Element ? e.target.closest('[data-fm-act], [data-fm], [data-fm-sort]') : null;
      if (!el) return;
      if (el.dataset.fmAct) return act(el.dataset.fmAct, el.dataset.fmPath || '');
      const sort = el.getAttribute('data-fm-sort');
      if (sort) {
        state.desc = state.sort === sort ? !state.desc : false;
        state.sort = sort;
        state.page = 1;
        return reload();
      }
      const cmd = el.getAttribute('data-fm');
      if (cmd === 'up') return load(parent(state.path));
      if (cmd === 'prev' || cmd === 'next') {
        state.page += cmd === 'next' ? 1 : -1;
        return reload();
      }
      if (cmd === 'ftp' && ftp) return ftp.open();
      if (cmd === 'refresh') return reload();
      if (cmd === 'view') {
        view = view === 'icons' ? 'list' : 'icons';
        try {
          window.localStorage.setItem(VIEW_KEY, view);
        } catch (err) {
          // a browser without storage keeps the choice for this page only
        }
        return applyView();
      }
      if (cmd === 'mkdir' || cmd === 'newfile') {
        const name = window.prompt(cmd === 'mkdir' ? T('fm.js.new_folder', 'New folder') : T('fm.js.new_file', 'New file'));
        if (!name) return;
        return post('op', {op: cmd, path: state.path, name}).then(reload);
      }
    });
    root.addEventListener('change', (e) => {
      const box = e.target instanceof Element ? e.target.closest('[data-fm-pick]') : null;
      if (!box) return;
      if (box.checked) state.picked.add(box.dataset.fmPick);
      else state.picked.delete(box.dataset.fmPick);
      if (ftp) ftp.localChanged();
    });
    const find = (e) => {
      e.preventDefault();
      state.q = search.elements.q.value.trim();
      state.page = 1;
      reload();
    };
    search.addEventListener('submit', find);
    // Clearing the field shows the whole folder again.
    search.elements.q.addEventListener('search', (e) => {
      if (!e.target.value && state.q) find(e);
    });
    root.querySelector('[data-fm-files]').addEventListener('change', (e) => {
      upload(e.target.files);
      e.target.value = '';
    });

    // Dragging an entry onto a folder moves it there; dropping files from the desktop uploads
    // them into the folder shown.
    root.addEventListener('dragstart', (e) => {
      const tr = e.target instanceof Element ? e.target.closest('tr[data-fm-path]') : null;
      if (tr) e.dataTransfer.setData('text/x-panel-fm', tr.dataset.fmPath);
    });
    const drop = root.querySelector('[data-fm-drop]');
    drop.addEventListener('dragover', (e) => {
      e.preventDefault();
      drop.classList.add('fm-over');
    });
    drop.addEventListener('dragleave', () => drop.classList.remove('fm-over'));
    drop.addEventListener('drop', (e) => {
      e.preventDefault();
      drop.classList.remove('fm-over');
      const moved = e.dataTransfer.getData('text/x-panel-fm');
      if (moved) {
        const folder = e.target instanceof Element ? e.target.closest('tr[data-fm-folder]') : null;
        if (folder && folder.dataset.fmFolder !== moved)
          post('op', {op: 'move', path: moved, dest: folder.dataset.fmFolder}).then(reload);
        return;
      }
      upload(e.dataTransfer.files);
    });

    editor.addEventListener('click', (e) => {
      const el = e.target instanceof Element ? e.target : null;
      if (!el) return;
      if (el.closest('[data-fm-close]')) return closeEditor();
      if (el.closest('[data-fm-save]')) {
        const content = editor.querySelector('[data-fm-text]').value;
        post('op', {op: 'save', path: state.editing, content}).then((ok) => {
          if (!ok) return;
          window.panelToast(T('fm.js.saved', 'Saved.'), '');
          closeEditor();
          reload();
        });
      }
    });
    editor.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') closeEditor();
    });

    const ftp = ftpBase ? connector(ftpBase, state, reload, button) : null;

    applyView();
    const start = new URL(window.location.href).searchParams.get('fmpath');
    load(start !== null ? start : root.getAttribute('data-fm-start') || '');
  }

  // The FTP connector of a site's Files tab: lists a remote folder, pulls remote entries into
  // the local folder shown and pushes the selected local entries into the remote folder. The
  // credentials are read from the dialog for every request.
  function connector(base, local, reloadLocal, button) {
    const dlg = document.getElementById('fm-ftp');
    if (!dlg) return null;
    const form = dlg.querySelector('[data-ftp-form]');
    const rows = dlg.querySelector('[data-ftp-rows]');
    const crumbs = dlg.querySelector('[data-ftp-crumbs]');
    const status = dlg.querySelector('[data-ftp-status]');
    const land = dlg.querySelector('[data-ftp-land]');
    const pushBtn = dlg.querySelector('[data-ftp-push]');
    const remote = {path: '', connected: false};

    const creds = () => ({
      host: form.elements.host.value.trim(),
      port: parseInt(form.elements.port.value, 10) || 0,
      user: form.elements.user.value,
      pass: form.elements.pass.value,
    });
    const call = (op, fields) => {
      status.textContent = T('fm.js.working', 'Working…');
      return window.panelFetch(base + '/' + op, {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(Object.assign(creds(), fields)),
      }).then((res) => {
        status.textContent = '';
        if (res.ok) return res;
        return res.text().then((t) => {
          window.panelToast((t || res.statusText).trim(), 'err');
          return null;
        });
      }).catch(() => {
        status.textContent = '';
        window.panelToast(T('fm.js.failed', 'The folder could not be read.'), 'err');
        return null;
      });
    };
    const remoteJoin = (dir, name) => (dir ? dir.replace(/\/+$/, '') + '/' + name : name);

    function localChanged() {
      land.textContent = T('fm.js.downloads_land', 'Downloads land in:') + ' ' +
          (local.path || T('fm.js.site_root', 'the site root'));
      pushBtn.disabled = !remote.connected || local.picked.size === 0;
    }

    function renderCrumbs() {
      crumbs.textContent = '';
      const abs = remote.path.startsWith('/');
      const parts = remote.path.split('/').filter(Boolean);
      const add = (text, path) => {
        const b = button(text, 'ftp-open', path, 'fm-crumb');
        if (path === remote.path) b.setAttribute('aria-current', 'location');
        crumbs.appendChild(b);
      };
      add(abs ? '/' : '~', abs ? '/' : '');
      parts.forEach((p, i) => add(p, (abs ? '/' : '') + parts.slice(0, i + 1).join('/')));
    }

    function list(path) {
      return call('list', {path}).then((res) => (res ? res.json() : null)).then((data) => {
        if (!data) return;
        remote.connected = true;
        remote.path = data.path;
        rows.textContent = '';
        const entries = (data.entries || []).slice().sort((a, b) => {
          if (a.dir !== b.dir) return a.dir ? -1 : 1;
          return a.name.toLowerCase().localeCompare(b.name.toLowerCase());
        });
        for (const e of entries) {
          const path = remoteJoin(remote.path, e.name);
          const tr = document.createElement('tr');
          const name = document.createElement('td');
          name.setAttribute('data-label', T('fm.js.name', 'Name'));
          if (e.dir) {
            name.appendChild(button('📁 ' + e.name, 'ftp-open', path, 'fm-name'));
          } else {
            name.textContent = '📄 ' + e.name;
          }
          const size = document.createElement('td');
          size.setAttribute('data-label', T('fm.js.size', 'Size'));
          size.textContent = e.dir ? '—' : human(e.size);
          const mtime = document.createElement('td');
          mtime.setAttribute('data-label', T('fm.js.modified', 'Modified'));
          mtime.className = 'mono';
          mtime.textContent = e.mtime;
          const acts = document.createElement('td');
          acts.className = 'row-actions';
          const pull = button(e.dir ? T('fm.js.dl_folder', '⬇ Download folder') : T('fm.js.dl_file', '⬇ Download'),
                              e.dir ? 'ftp-pull-dir' : 'ftp-pull', path);
          const sr = document.createElement('span');
          sr.className = 'sr-only';
          sr.textContent = ' ' + e.name;
          pull.appendChild(sr);
          acts.appendChild(pull);
          tr.append(name, size, mtime, acts);
          rows.appendChild(tr);
        }
        renderCrumbs();
        localChanged();
      });
    }

    function pull(path, isDir) {
      return call('pull', {path, isDir, dest: local.path}).then((res) => {
        if (!res) return;
        window.panelToast(T('fm.js.pulled', 'Downloaded into the site.'), '');
        reloadLocal();
      });
    }

    function push() {
      const names = Array.from(local.picked);
      if (!names.length) return;
      return call('push', {path: remote.path, names}).then((res) => {
        if (!res) return;
        window.panelToast(T('fm.js.pushed', 'Uploaded to the server.'), '');
        list(remote.path);
      });
    }

    const close = () => {
      dlg.hidden = true;
    };
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      list('');
    });
    pushBtn.addEventListener('click', push);
    dlg.addEventListener('click', (e) => {
      const el = e.target instanceof Element ? e.target : null;
      if (!el) return;
      if (el.closest('[data-ftp-close]')) return close();
      const b = el.closest('[data-fm-act]');
      if (!b) return;
      const act = b.dataset.fmAct;
      if (act === 'ftp-open') return list(b.dataset.fmPath);
      if (act === 'ftp-pull') return pull(b.dataset.fmPath, false);
      if (act === 'ftp-pull-dir') return pull(b.dataset.fmPath, true);
    });
    dlg.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') close();
    });

    return {
      open() {
        dlg.hidden = false;
        localChanged();
        form.elements.host.focus();
      },
      localChanged,
    };
  }

  function init() {
    const root = document.getElementById('fm');
    if (root) wire(root);
  }

  window.panelFiles = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
