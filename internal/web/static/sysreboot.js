// The reboot page in the browser: the recurring form shows the weekday only for a weekly
// schedule and the day of the month only for a monthly one, and its save button's confirmation
// (data-confirm-tpl with {freq} and {time}) names the frequency and the time chosen. Loaded on
// demand (data-needs="sysreboot"); no inline script (the panel's CSP runs none).
(function () {
  'use strict';

  function sync(form) {
    const freq = form.querySelector('[data-reboot="freq"]');
    const time = form.querySelector('[data-reboot="rtime"]');
    const save = form.querySelector('[data-reboot="save"]');
    if (!freq) return;
    form.querySelectorAll('[data-reboot-for]').forEach((el) => {
      el.hidden = el.getAttribute('data-reboot-for') !== freq.value;
    });
    if (save) {
      const label = freq.selectedOptions.length ? freq.selectedOptions[0].textContent.trim() : freq.value;
      const tpl = save.getAttribute('data-confirm-tpl') || '';
      save.setAttribute('data-confirm', tpl.replace('{freq}', label).replace('{time}', time ? time.value : ''));
    }
  }

  function init() {
    const form = document.getElementById('reboot-rec');
    if (!form || form.dataset.rebootWired) return;
    form.dataset.rebootWired = '1';
    form.addEventListener('change', () => sync(form));
    form.addEventListener('input', () => sync(form));
    sync(form);
  }

  window.panelSysReboot = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
