// Load page: reports how long the page with its 50 scripts and styles took to
// reach its load event, then goes on to the next one.
(function () {
  'use strict';
  const base = 'http://127.0.0.1:' + window.BENCH.port;
  const program = window.__vantorShell ? 'shell' : 'floor';
  const post = (msg) => {
    msg.program = program;
    return fetch(base + '/msg', { method: 'POST', body: JSON.stringify(msg) }).then((r) => r.json());
  };
  window.addEventListener('load', () => setTimeout(async () => {
    const nav = performance.getEntriesByType('navigation')[0];
    const k = Number(/load-(\d+)\.html/.exec(location.pathname)[1]);
    const scripts = window.__benchScripts || 0;
    if (scripts !== 25 || document.styleSheets.length !== 25) {
      await post({ type: 'failed', error: `load page ${k}: ${scripts} scripts ran, ${document.styleSheets.length} styles` });
      return;
    }
    await post({ type: 'result', key: 'asset_load_ms', value: nav.loadEventStart });
    if (k === 1) await post({ type: 'result', key: 'asset_first_ms', value: nav.loadEventStart });
    if (k < window.BENCH.loadPages) {
      location.href = '/load-' + (k + 1) + '.html';
    } else {
      await post({ type: 'done' });
    }
  }, 0));
})();
