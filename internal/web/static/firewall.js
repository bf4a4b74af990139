// The firewall page in the browser: the countdown of a pending change (at 0 the page reloads on
// the overview, where the rolled-back state shows), the live status line and the XDP line fed
// by the topic "fw", the rule form's port field (off for icmp and all) and the quick-allow
// buttons. Loaded on demand (data-needs="firewall") and wired again after every page arrival;
// no inline script (the panel's CSP runs none).
(function () {
  'use strict';

  let countdown = 0;
  let unwatch = null;

  function pill(label, tone) {
    const s = document.createElement('span');
    s.className = 'pill ' + tone;
    s.textContent = label;
    return s;
  }

  function showStatus(el, st) {
    const d = el.dataset;
    el.textContent = '';
    const active = st ? !!st.active : d.enabled === 'true';
    const enabled = st ? !!st.enabled : d.enabled === 'true';
    const pending = st ? Number(st.pendingSecs) || 0 : 0;
    const preset = (st && st.preset) || d.preset || '';
    if (active && pending > 0) {
      el.append(pill(d.tAwaitingA, 'warn'), ' ' + pending + ' ' + d.tAwaitingB);
    } else if (active) {
      const name = document.createElement('span');
      name.className = 'mono';
      name.textContent = preset;
      el.append(pill(d.tActive, 'on'), ' ', name);
    } else if (enabled) {
      el.append(pill(d.tNotActive, 'err'));
    } else {
      el.append(pill(d.tOff, 'off'));
    }
  }

  function showXDP(el, x) {
    const d = el.dataset;
    if (!x || !x.on) {
      el.textContent = d.tBefore + ' ' + d.tOff;
      return;
    }
    el.textContent = d.tOn + ' ' + (x.ifaces || []).join(', ') + ' · ' + d.tMode + ' ' +
        (x.mode || '') + ' · ' + (x.dropped || 0) + ' ' + d.tDropped;
  }

  function wireRuleForm(form) {
    const proto = form.querySelector('[data-fw-proto]');
    const port = form.querySelector('input[name="r_port"]');
    const action = form.querySelector('select[name="r_action"]');
    if (!proto || !port) return;
    const sync = () => {
      port.disabled = proto.value === 'icmp' || proto.value === 'all';
    };
    proto.addEventListener('change', sync);
    sync();
    form.querySelectorAll('[data-fw-quick]').forEach((b) => b.addEventListener('click', () => {
      if (action) action.value = 'allow';
      proto.value = 'tcp';
      sync();
      port.value = b.getAttribute('data-fw-quick');
      port.focus();
    }));
  }

  function wire() {
    const root = document.getElementById('content');
    if (!root || root.dataset.fwWired) return;
    root.dataset.fwWired = '1';
    window.clearInterval(countdown);
    const box = root.querySelector('[data-fw-pending]');
    const left = root.querySelector('[data-fw-countdown]');
    if (box && left) {
      let secs = Number(box.getAttribute('data-fw-pending')) || 0;
      countdown = window.setInterval(() => {
        secs -= 1;
        left.textContent = String(Math.max(secs, 0));
        if (secs <= 0) {
          window.clearInterval(countdown);
          window.location.assign('/app/firewall?tab=overview');
        }
      }, 1000);
    }
    const status = root.querySelector('[data-fw-status]');
    const xdp = root.querySelector('[data-fw-xdp]');
    if (xdp) showXDP(xdp, null);
    if (unwatch) unwatch();
    if ((status || xdp) && window.panelWatch) {
      unwatch = window.panelWatch('fw', (topic, st) => {
        if (status) showStatus(status, st || {});
        if (xdp) showXDP(xdp, st && st.xdp);
      });
    }
    const rule = root.querySelector('[data-fw-rule-form]');
    if (rule) wireRuleForm(rule);
  }

  window.panelFirewall = {wire};
  document.addEventListener('panel:libs-ready', wire);
  wire();
})();
