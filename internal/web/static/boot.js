// Brelvane Panel: the first script of every page, run in <head> before the page is drawn.
//
// It reads the page's data block (#panel-boot, JSON written by the server) into the globals the
// page script uses, and sets the theme and the sidebar's collapsed state before first paint so
// that a page never flashes in the wrong theme. Pages carry no inline script: the panel's
// Content-Security-Policy runs scripts of its own origin only.
(function () {
  'use strict';
  var boot = {};
  var block = document.getElementById('panel-boot');
  try {
    boot = JSON.parse(block ? block.textContent : '{}') || {};
  } catch (e) {
    boot = {};
  }
  window.I18N = boot.i18n || {};
  window.PANEL_CSRF = typeof boot.csrf === 'string' ? boot.csrf : '';
  window.PANEL_IS_ADMIN = !!boot.isAdmin;
  window.PANEL_VERSION = typeof boot.version === 'string' ? boot.version : '';
  window.PANEL_JOBMODAL = !!boot.jobModal;

  var root = document.documentElement, theme = null, collapsed = null;
  try {
    theme = localStorage.getItem('panel-theme');
    collapsed = localStorage.getItem('nav:collapsed');
  } catch (e) {
    /* storage unavailable: the system's preference and the server's layout apply */
  }
  if (theme !== 'dark' && theme !== 'light') {
    theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ?
        'dark' : 'light';
  }
  root.setAttribute('data-theme', theme);
  var narrow = window.matchMedia && window.matchMedia('(max-width: 860px)').matches;
  if (narrow || collapsed === '1') root.classList.add('nav-collapsed');

  // A notice handed over in the query is shown once: a reload must not show it again.
  if (window.history && history.replaceState && window.URLSearchParams) {
    var url = new URL(location.href), changed = false;
    ['flash', 'err', 'ok', 'msg'].forEach(function (k) {
      if (url.searchParams.has(k)) {
        url.searchParams.delete(k);
        changed = true;
      }
    });
    if (changed) history.replaceState(history.state, '', url.pathname + url.search + url.hash);
  }
})();
