// The browser terminal of the shell page: xterm.js with its fit add-on over the WebSocket
// /app/shell/ws. Keystrokes go out as "i" + data and size changes as "r" + {"Cols","Rows"};
// whatever the socket sends is written to the terminal. Loaded on demand
// (data-needs="xterm shell") and wired again after every page arrival; no inline script (the
// panel's CSP runs none).
(function () {
  'use strict';

  function wire(el) {
    if (el.dataset.wired || !window.Terminal || !window.FitAddon) return;
    el.dataset.wired = '1';
    const term = new window.Terminal({cursorBlink: true, fontSize: 14, scrollback: 5000});
    const fit = new window.FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(el);
    let ws = null;

    const refit = () => {
      if (el.offsetWidth > 0 && el.offsetHeight > 0) fit.fit();
    };
    const sendSize = () => {
      if (ws && ws.readyState === WebSocket.OPEN)
        ws.send('r' + JSON.stringify({Cols: term.cols, Rows: term.rows}));
    };

    function connect() {
      const proto = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
      const sock = new WebSocket(proto + '//' + window.location.host + '/app/shell/ws');
      sock.binaryType = 'arraybuffer';
      sock.onopen = () => {
        refit();
        sendSize();
        term.focus();
      };
      sock.onmessage = (e) => term.write(typeof e.data === 'string' ? e.data : new Uint8Array(e.data));
      sock.onclose = () => {
        if (ws !== sock) return;
        term.write('\r\n\x1b[90m' + (el.dataset.disconnected || '*** disconnected ***') + '\x1b[0m\r\n');
      };
      ws = sock;
    }

    term.onData((d) => {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send('i' + d);
    });
    term.onResize(sendSize);
    // The terminal may start in a hidden tab: fit it whenever its box changes.
    new ResizeObserver(refit).observe(el);

    const again = document.querySelector('[data-webshell-reconnect]');
    if (again) {
      again.addEventListener('click', () => {
        const old = ws;
        ws = null;
        if (old) old.close();
        term.reset();
        connect();
      });
    }
    // Leaving the page (a boosted navigation swaps the content) closes the socket; the shell
    // stays and the next visit replays its output.
    const leave = () => {
      if (el.isConnected) return;
      document.removeEventListener('htmx:afterSwap', leave);
      const old = ws;
      ws = null;
      if (old) old.close();
      term.dispose();
    };
    document.addEventListener('htmx:afterSwap', leave);
    connect();
  }

  // A page that arrived by a boosted navigation keeps the policy of the document it replaced,
  // which blocks the terminal's styles: load the shell page as a document of its own.
  function ownDocument() {
    const nav = performance.getEntriesByType('navigation')[0];
    const first = nav ? new URL(nav.name).pathname : window.location.pathname;
    if (first === window.location.pathname) return true;
    window.location.reload();
    return false;
  }

  function init() {
    const el = document.querySelector('[data-webshell]');
    if (el && !el.dataset.wired && ownDocument()) wire(el);
  }

  window.panelShell = {init};
  document.addEventListener('panel:libs-ready', init);
  init();
})();
