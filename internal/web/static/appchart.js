// The Application tab's resource chart: asks the site's app-metrics series of the last hour
// and draws its CPU and memory with uPlot, or says that no sample exists yet. Loaded on demand
// (data-needs="uplot appchart"); the texts come from the figure's data attributes.
(function () {
  'use strict';

  function draw(fig, r) {
    const box = fig.querySelector('[data-app-plot]');
    const empty = fig.querySelector('[data-app-empty]');
    if (!box || !empty) return;
    const t = (r && r.t) || [];
    if (!t.length || !window.uPlot) {
      box.hidden = true;
      empty.textContent = fig.dataset.empty || '';
      empty.hidden = false;
      return;
    }
    empty.hidden = true;
    box.hidden = false;
    if (fig.plot) fig.plot.destroy();
    fig.plot = new window.uPlot({
      width: Math.max(280, box.clientWidth || fig.clientWidth || 480),
      height: 220,
      series: [
        {},
        {label: fig.dataset.cpu, stroke: '#2f7ed8', width: 2, scale: 'cpu'},
        {label: fig.dataset.mem, stroke: '#8a5cd1', width: 2, scale: 'mem'},
      ],
      axes: [{}, {scale: 'cpu'}, {scale: 'mem', side: 1, grid: {show: false}}],
    }, [t, r.cpu || [], r.mem || []], box);
  }

  function load(fig) {
    const url = fig.dataset.url;
    if (!url) return;
    fetch(url, {credentials: 'same-origin', headers: {Accept: 'application/json'}})
        .then((res) => (res.ok ? res.json() : null))
        .then((r) => draw(fig, r), () => draw(fig, null));
  }

  function wire() {
    document.querySelectorAll('[data-app-chart]').forEach((fig) => {
      if (fig.dataset.wired) return;
      fig.dataset.wired = '1';
      load(fig);
    });
  }

  window.panelAppChart = {wire};
  // Fired once every library the page declares (uPlot too) has loaded, after each navigation.
  document.addEventListener('panel:libs-ready', wire);
})();
