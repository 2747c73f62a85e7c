// The start page: shows that the shell's bridge answers.
(function () {
  'use strict';
  function show(id, text) {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  }
  function start(tries) {
    const shell = window.__vantorShell;
    if (!shell) {
      if (tries < 20) setTimeout(() => start(tries + 1), 100);
      return;
    }
    show('bridge', 'ready');
    show('window', shell.metadata.currentWindow.label);
    shell.invoke('plugin:app|version', {}).then((v) => show('version', v), (e) => show('version', String(e)));
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => start(0));
  } else {
    start(0);
  }
})();
