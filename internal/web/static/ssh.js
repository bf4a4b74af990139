// The SSH page in the browser: the confirmation countdown (reloading at zero), the presets that
// fill the form (listing what they changed, with a way back), the recommendation buttons, the
// algorithm presets and the warning shown when the port is about to move. Nothing is applied
// until the form is sent. Loaded on demand (data-needs="ssh"); no inline script.
(function () {
  'use strict';

  function countdown(box) {
    if (box.dataset.wired) return;
    box.dataset.wired = '1';
    let left = parseInt(box.getAttribute('data-ssh-countdown'), 10) || 0;
    const out = box.querySelector('[data-ssh-secs]');
    const tick = () => {
      left -= 1;
      if (out) out.textContent = String(Math.max(left, 0));
      if (left <= 0) {
        window.clearInterval(id);
        window.location.reload();
      }
    };
    const id = window.panelInterval ? window.panelInterval(tick, 1000) : window.setInterval(tick, 1000);
  }

  function syncRec(row) {
    const rec = row.querySelector('[data-ssh-rec]');
    const field = row.querySelector('[name]');
    if (!rec || !field) return;
    const same = field.value === rec.getAttribute('data-ssh-rec');
    rec.querySelector('.ssh-rec-ok').hidden = !same;
    rec.querySelector('.ssh-rec-no').hidden = same;
  }

  function wireForm(form) {
    if (form.dataset.wired) return;
    form.dataset.wired = '1';
    const rows = Array.from(form.querySelectorAll('[data-ssh-opt]'));
    const fieldOf = (key) => form.querySelector('[name="' + key + '"]');

    for (const row of rows) {
      const field = row.querySelector('[name]');
      if (field) field.addEventListener('input', () => syncRec(row));
      if (field) field.addEventListener('change', () => syncRec(row));
      const use = row.querySelector('[data-ssh-use-rec]');
      if (use && field) {
        use.addEventListener('click', () => {
          field.value = row.querySelector('[data-ssh-rec]').getAttribute('data-ssh-rec');
          syncRec(row);
        });
      }
    }

    const changes = form.querySelector('[data-ssh-changes]');
    const list = form.querySelector('[data-ssh-change-list]');
    let undo = [];
    for (const btn of form.querySelectorAll('[data-ssh-preset]')) {
      btn.addEventListener('click', () => {
        const values = JSON.parse(btn.getAttribute('data-ssh-preset') || '{}');
        undo = [];
        list.textContent = '';
        for (const [key, value] of Object.entries(values)) {
          const field = fieldOf(key);
          if (!field || field.value === value) continue;
          undo.push([field, field.value]);
          const li = document.createElement('li');
          const label = field.closest('[data-ssh-opt]').querySelector('.field-label');
          li.textContent = (label ? label.firstChild.textContent.trim() : key) + ': ' +
              (field.value || '—') + ' → ' + value;
          list.appendChild(li);
          field.value = value;
          syncRec(field.closest('[data-ssh-opt]'));
        }
        changes.hidden = undo.length === 0;
      });
    }
    const back = form.querySelector('[data-ssh-undo]');
    if (back) {
      back.addEventListener('click', () => {
        for (const [field, value] of undo) {
          field.value = value;
          syncRec(field.closest('[data-ssh-opt]'));
        }
        undo = [];
        changes.hidden = true;
      });
    }

    for (const btn of form.querySelectorAll('[data-ssh-crypto]')) {
      btn.addEventListener('click', () => {
        fieldOf('ciphers').value = btn.getAttribute('data-ciphers');
        fieldOf('macs').value = btn.getAttribute('data-macs');
        fieldOf('kexalgorithms').value = btn.getAttribute('data-kex');
        form.querySelector('.ssh-algo-fields').open = true;
      });
    }

    const port = form.querySelector('[data-ssh-port-field]');
    const warn = form.querySelector('[data-ssh-port-warn]');
    const showWarn = () => {
      warn.hidden = port.value === '' || port.value === form.getAttribute('data-ssh-port');
    };
    port.addEventListener('input', showWarn);
    showWarn();
  }

  function init() {
    const box = document.querySelector('[data-ssh-countdown]');
    if (box) countdown(box);
    const form = document.querySelector('[data-ssh-form]');
    if (form) wireForm(form);
  }

  window.panelSSH = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
