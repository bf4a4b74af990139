// The Updates page in the browser: "Check for updates" (a job of the lane "updates", followed
// quietly, after which the card is fetched again as a fragment), the selection of system
// packages for "Update selected", and the self-update window, which starts the updater and
// follows its log across the panel's restart. Loaded on demand (data-needs="updates"); no
// inline script (the panel's CSP runs none).
(function () {
  'use strict';

  const byId = (id) => document.getElementById(id);
  const text = (name, fallback) => {
    const el = byId('upd-texts');
    return (el && el.dataset[name]) || fallback;
  };

  function openTab() {
    const card = byId('updates-card');
    const u = new URL(window.location.href);
    return u.searchParams.get('tab') || (card && card.getAttribute('data-tab')) || 'system';
  }

  function setChecking(on) {
    const btn = byId('upd-check');
    const hint = byId('upd-refreshing');
    if (!btn) return;
    btn.disabled = on;
    btn.classList.toggle('loading', on);
    if (on) btn.setAttribute('aria-busy', 'true');
    else btn.removeAttribute('aria-busy');
    // The button as the page draws it in either state: a spinner before the label while busy.
    const label = document.createTextNode(
        on ? text('checking', 'Checking…') : text('check', 'Check for updates'));
    if (on) {
      const spin = document.createElement('span');
      spin.className = 'spinner';
      spin.setAttribute('aria-hidden', 'true');
      btn.replaceChildren(spin, label);
    } else {
      btn.replaceChildren(label);
    }
    if (hint) hint.hidden = !on;
  }

  function reloadCard() {
    return window.fetch('/app/updates?fragment=1&tab=' + encodeURIComponent(openTab()),
                        {credentials: 'same-origin', headers: {'X-Requested-With': 'fetch'}})
        .then((r) => {
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.text();
        })
        .then((html) => {
          const doc = new DOMParser().parseFromString(html, 'text/html');
          const fresh = doc.getElementById('updates-card');
          const card = byId('updates-card');
          if (fresh && card) card.replaceWith(document.importNode(fresh, true));
          bindSelection();
          bindPanelUpdate();
        })
        .finally(() => setChecking(false));
  }

  // Follows the check's job; its lines are not shown. When it ends (or its stream fails, after
  // 1.5 s) the card is fetched again.
  function followCheck(id) {
    setChecking(true);
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      reloadCard().catch(() => window.panelToast(text('checkFailed', 'Could not check for updates'), 'err'));
    };
    const es = window.panelStreamLog(null, null, id, {onDone: finish});
    es.addEventListener('error', () => {
      if (done) return;
      es.close();
      window.setTimeout(finish, 1500);
    });
  }

  function startCheck() {
    setChecking(true);
    window.panelFetch('/app/updates', {method: 'POST', body: new URLSearchParams({action: 'refresh'})})
        .then((r) => {
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.json();
        })
        .then((reply) => followCheck(reply.job))
        .catch(() => {
          setChecking(false);
          window.panelToast(text('checkFailed', 'Could not check for updates'), 'err');
        });
  }

  function bindSelection() {
    const table = byId('upd-packages');
    const btn = byId('upd-selected-btn');
    const field = byId('upd-selected');
    const form = byId('upd-selected-form');
    if (!btn || !field || !form) return;
    const picks = () => Array.from(document.querySelectorAll('#upd-packages .upd-pick'));
    const update = () => {
      const names = picks().filter((p) => p.checked).map((p) => p.value);
      field.value = names.join(' ');
      btn.disabled = names.length === 0;
      btn.textContent = names.length ? text('updateN', 'Update ') + names.length + text('updateNSuffix', ' selected')
                                     : text('updateSelected', 'Update selected');
      form.setAttribute('data-confirm',
                        text('confirmSelected', 'Update {n} selected packages now?').split('{n}').join(String(names.length)));
    };
    if (table) {
      table.addEventListener('change', (e) => {
        if (e.target && e.target.id === 'upd-all') for (const p of picks()) p.checked = e.target.checked;
        update();
      });
    }
    update();
  }

  // The self-update window: the updater's log, its tail first, over an event stream that the
  // browser reconnects by itself while the panel restarts.
  function runSelfUpdate() {
    if (!window.confirm(text('confirmPanel', 'Update the panel now?'))) return;
    const box = byId('upd-selfupdate');
    const log = byId('upd-su-log');
    const state = byId('upd-su-state');
    if (!box || !log || !state) return;
    log.textContent = '';
    box.hidden = false;
    const closeBtn = byId('upd-su-close');
    if (closeBtn) closeBtn.focus();
    window.panelFetch('/app/updates', {method: 'POST', body: new URLSearchParams({action: 'update_panel'})})
        .then((r) => r.json())
        .then((reply) => {
          if (reply.error) {
            state.textContent = reply.error;
            state.classList.add('notice', 'err');
            return;
          }
          follow(log, state);
        })
        .catch((err) => {
          state.textContent = String(err);
        });
  }

  function follow(log, state) {
    const es = new EventSource('/app/updates/selfupdate-stream');
    let seen = 0;
    es.onmessage = (e) => {
      const line = e.data;
      // After a reconnect the stream starts again from the log's tail: skip what is shown.
      const lines = log.textContent ? log.textContent.split('\n') : [];
      if (seen < lines.length && lines[seen] === line) {
        seen++;
        return;
      }
      log.textContent += (log.textContent ? '\n' : '') + line;
      seen = log.textContent.split('\n').length;
      log.scrollTop = log.scrollHeight;
      if (line.includes('=== self-update OK')) {
        state.textContent = text('complete', 'Update complete');
        es.close();
      } else if (line.includes('ROLLBACK FAILED')) {
        state.textContent = text('rollbackFailed', 'The rollback failed');
        es.close();
      } else if (line.startsWith('!! self-update failed') && line.includes('— rolled back to')) {
        state.textContent = text('rolledBack', 'Rolled back');
        es.close();
      } else if (line.startsWith('!! ') && line.includes('not updating')) {
        state.textContent = text('notUpdated', 'Nothing was changed');
        es.close();
      }
    };
    es.onerror = () => {
      state.textContent = text('restarting', 'The panel is restarting…');
      seen = 0;
    };
  }

  function bindPanelUpdate() {
    const btn = byId('upd-panel-update');
    if (btn) btn.addEventListener('click', runSelfUpdate);
  }

  function start() {
    const check = byId('upd-check');
    if (!check || check.dataset.bound) return;
    check.dataset.bound = '1';
    check.addEventListener('click', startCheck);
    const close = byId('upd-su-close');
    if (close) close.addEventListener('click', () => { byId('upd-selfupdate').hidden = true; });
    bindSelection();
    bindPanelUpdate();
    if (check.dataset.checking) followCheck(check.dataset.checking);
  }

  window.panelUpdates = {start};
  start();
  document.addEventListener('panel:libs-ready', start);
})();
