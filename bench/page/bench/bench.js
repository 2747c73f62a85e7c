// Bench page: measures the program it runs in (the shell or the floor) and
// posts each figure to the driver's loopback server.
(function () {
  'use strict';
  const loadedAt = new Promise((resolve) => window.addEventListener('load', () => resolve(Date.now())));
  const base = 'http://127.0.0.1:' + window.BENCH.port;
  const shell = window.__vantorShell || null;
  const program = shell ? 'shell' : 'floor';

  function post(msg) {
    msg.program = program;
    return fetch(base + '/msg', { method: 'POST', body: JSON.stringify(msg) }).then((r) => r.json());
  }
  const result = (key, value) => post({ type: 'result', key, value });
  const status = (text) => {
    const el = document.getElementById('status');
    if (el) el.textContent = text;
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const notLanded = (e) => String(e).includes('not available yet');

  // The same two calls on both: a trivial command and one answering 1 MiB of JSON.
  function call(op) {
    if (shell) return shell.invoke(op === 'nop' ? 'plugin:app|version' : 'bench_json', {});
    return window.webkit.messageHandlers.floor.postMessage({ op })
      .then((v) => (op === 'json' ? JSON.parse(v) : v));
  }

  // performance.now() is clamped to about 1 ms here: time batches and give means.
  async function meanMs(n, fn) {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await fn();
    return (performance.now() - t0) / n;
  }
  async function timed(fn) {
    const t0 = performance.now();
    const value = await fn();
    return [performance.now() - t0, value];
  }
  // Milliseconds the shell spent in its IPC handler on the last call of that name.
  async function shellMs(name) {
    const times = await shell.invoke('bench_shell_times', {});
    return times[name];
  }

  // Calls per second with width calls always in flight.
  async function inflight(width, total) {
    let started = 0;
    const worker = async () => {
      while (started < total) {
        started++;
        await call('nop');
      }
    };
    const t0 = performance.now();
    await Promise.all(Array.from({ length: width }, worker));
    return total / ((performance.now() - t0) / 1000);
  }

  async function ipc(cfg) {
    status('ipc');
    await meanMs(200, () => call('nop'));
    await result('ipc_trivial_ms', await meanMs(2000, () => call('nop')));
    // A median needs per-call times the clamped clock cannot give: the median of batch means.
    for (let b = 0; b < 40; b++) await result('ipc_trivial_batch_ms', await meanMs(50, () => call('nop')));
    // CPU per call in each process: the driver reads the processes' schedstat around these.
    await post({ type: 'cpu', phase: 'begin' });
    for (let i = 0; i < cfg.cpuCalls; i++) await call('nop');
    await post({ type: 'cpu', phase: 'end', n: cfg.cpuCalls });
    // The best of three, as for the files: one collection or a neighbour's burst
    // otherwise decides the figure.
    let cps = 0;
    for (let rep = 0; rep < 3; rep++) cps = Math.max(cps, await inflight(64, 64 * 100));
    await result('ipc_inflight_cps', cps);
    if (shell) {
      // The transport alone: a call without the key is refused before any dispatch.
      const bare = () => fetch('ipc://localhost/plugin%3Aapp%7Cversion', { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } })
        .then((r) => r.text());
      await result('ipc_refused_ms', await meanMs(2000, bare));
    }
    const sample = await call('json');
    await result('ipc_json_bytes', JSON.stringify(sample).length);
    await result('ipc_json_ms', await meanMs(20, () => call('json')));
  }

  async function files(cfg) {
    status('files');
    window.__benchTiming = true;  // the bridge's own work is timed in these calls only
    try {
      await shell.invoke('tauri_register_allowed_folder_root', { path: cfg.folder });
      for (const mib of cfg.sizes) await fileSize(cfg, mib);
    } catch (e) {
      await result('files_error', notLanded(e) ? 'n/a (not landed)' : String(e));
    }
    window.__benchTiming = false;
  }

  // One size: the end-to-end times at every size, the breakdown at 16 MiB.
  async function fileSize(cfg, mib) {
    const detail = mib === 16;
    const bytes = new Uint8Array(mib << 20);
    for (let off = 0; off < bytes.length; off += 65536) crypto.getRandomValues(bytes.subarray(off, off + 65536));
    const arr = Array.from(bytes);
    const path = cfg.folder + '/file-' + mib + '.bin';
    const now = () => performance.timeOrigin + performance.now();
    // As many attempts as the floor's raw transfers get, in the same order (the writes, then the
    // reads): the driver takes the fastest of each.
    for (let rep = 0; rep < 3; rep++) {
      await post({ type: 'cpu', phase: 'begin' });
      const calledAt = now();
      const [writeMs] = await timed(() => shell.invoke('tauri_write_file_bytes', { path, bytes: arr }));
      const answeredAt = now();
      await post({ type: 'cpu', phase: 'end', n: 1, key: 'write_' + mib });
      const writeBridgeMs = window.__benchBridgeMs;
      await result('write_e2e_ms_' + mib, writeMs);
      await result('write_convert_ms_' + mib, writeBridgeMs);
      if (detail) {
        const times = await shell.invoke('bench_shell_times', {});
        const name = 'tauri_write_file_bytes';
        await result('write_to_handler_ms', times['began:' + name] - calledAt - writeBridgeMs);
        await result('write_from_handler_ms', answeredAt - times['ended:' + name]);
        await result('write_bridge_ms', writeBridgeMs);
        await result('write_e2e_ms', writeMs);
        await result('write_shell_ms', times[name]);
        await result('write_body_ms', times['body:' + name]);
        await result('write_kernel_ms', times['kernel:' + name]);
      }
    }
    let back = null;
    for (let rep = 0; rep < 3; rep++) {
      back = null;
      let readMs;
      [readMs, back] = await timed(() => shell.invoke('tauri_read_file_bytes', { path }));
      const readBridgeMs = window.__benchBridgeMs;
      await result('read_e2e_ms_' + mib, readMs);
      if (detail) {
        await result('read_bridge_ms', readBridgeMs);
        await result('read_e2e_ms', readMs);
        await result('read_shell_ms', await shellMs('tauri_read_file_bytes'));
      }
      let same = Array.isArray(back) && back.length === arr.length;
      for (let i = 0; same && i < arr.length; i++) same = back[i] === arr[i];
      if (!same) throw new Error('the file read back differs from the one written');
    }
    // The page's own JSON work: what the same arguments and answer cost as JSON text in the page
    // (the bridge sends large bytes another way). Apart from the timed calls, whose time its
    // garbage would lengthen.
    if (detail) {
      let t0 = performance.now();
      JSON.stringify({ path, bytes: arr });
      await result('write_page_json_ms', performance.now() - t0);
      const text = JSON.stringify(back);
      t0 = performance.now();
      JSON.parse(text);
      await result('read_page_json_ms', performance.now() - t0);
    }
  }

  // The floor's fastest raw transfers of the same bytes, from and to the same plain arrays the
  // shell's page passes and receives. Write: the array to bytes, a binary POST body, and the file
  // written as the shell writes it (a temporary, fsync, rename). Read: the quicker of a reply's
  // string and a scheme's response, and the array built from it. The transfer alone is kept too.
  async function raw(cfg) {
    status('raw');
    const floor = window.webkit.messageHandlers.floor;
    for (const mib of cfg.sizes) {
      const n = mib << 20;
      const random = new Uint8Array(n);
      for (let off = 0; off < n; off += 65536) crypto.getRandomValues(random.subarray(off, off + 65536));
      const arr = Array.from(random);
      const sink = '/sink?path=' + encodeURIComponent(cfg.folder + '/raw-' + mib + '.bin');
      // Every attempt is reported: the driver takes the fastest, and the median beside it. The
      // write's parts: the array to bytes, the POST of those bytes, the disk's write and fsync.
      for (let rep = 0; rep < 3; rep++) {
        let convertMs = 0;
        await post({ type: 'cpu', phase: 'begin' });
        const [ms, got] = await timed(() => {
          const t0 = performance.now();
          const body = new Uint8Array(arr);
          convertMs = performance.now() - t0;
          return fetch(sink, { method: 'POST', body }).then((r) => r.text());
        });
        await post({ type: 'cpu', phase: 'end', n: 1, key: 'write_' + mib });
        const [count, diskMs] = got.split(' ').map(Number);
        if (count !== n) throw new Error('the sink got ' + got + ' of ' + n + ' bytes');
        await result('raw_up_ms_' + mib, ms);
        await result('raw_up_convert_ms_' + mib, convertMs);
        await result('raw_up_disk_ms_' + mib, diskMs);
        const bytes = new Uint8Array(n);
        const [bare] = await timed(() => fetch('/sink', { method: 'POST', body: bytes }).then((r) => r.text()));
        await result('raw_up_bare_ms_' + mib, bare);
      }
      for (let rep = 0; rep < 3; rep++) {
        let text = null;
        const [bare] = await timed(async () => { text = await floor.postMessage({ op: 'source', n }); });
        await result('raw_down_bare_ms_' + mib, bare);
        const [ms, got] = await timed(async () => {
          const s = await floor.postMessage({ op: 'source', n });
          const a = new Array(s.length);
          for (let i = 0; i < s.length; i++) a[i] = s.charCodeAt(i);
          return a;
        });
        if (text.length !== n || got.length !== n) throw new Error('the reply carried ' + got.length + ' of ' + n + ' bytes');
        await result('raw_down_ms_' + mib, ms);
        // A scheme's answer moves at half a reply's speed (8 KiB a main-loop turn): checked where it is cheap.
        if (mib > 4) continue;
        const [ms2, back] = await timed(() => fetch('/source?n=' + n).then((r) => r.arrayBuffer()).then((buffer) => {
          const u8 = new Uint8Array(buffer);
          const a = new Array(u8.length);
          for (let i = 0; i < u8.length; i++) a[i] = u8[i];
          return a;
        }));
        if (back.length !== n) throw new Error('the scheme carried ' + back.length + ' of ' + n + ' bytes');
        await result('raw_down_ms_' + mib, ms2);
      }
    }
  }

  async function watcher(cfg) {
    status('watcher');
    if (!shell) {
      const r = await window.webkit.messageHandlers.floor.postMessage({ op: 'walk', path: cfg.tree });
      await result('walk_files', r.files);
      await result('walk_ms', r.ms);
      return;
    }
    try {
      await shell.invoke('tauri_start_folder_watcher', { workspaceId: 'bench', folderPath: cfg.tree });
    } catch (e) {
      await result('watch_error', notLanded(e) ? 'n/a (not landed)' : String(e));
      return;
    }
    await result('walk_ms', await shellMs('tauri_start_folder_watcher'));
    let wake = null;
    const seen = [];
    const off = await shell.listen('vantor-folder-sync-change', () => {
      seen.push(Date.now());
      if (wake) wake();
    });
    for (let i = 0; i < 5; i++) {
      const before = seen.length;
      const arrived = new Promise((resolve) => { wake = resolve; });
      const { at } = await post({ type: 'touch', n: i });
      await Promise.race([arrived, sleep(5000)]);
      if (seen.length === before) {
        await result('watch_error', 'no event within 5 s of a write');
        break;
      }
      await result('watch_delay_ms', seen[before] - at - cfg.settleMs);
      await sleep(300);
    }
    off();
    await shell.invoke('tauri_stop_folder_watcher', { workspaceId: 'bench' });
  }

  async function run() {
    const at = await loadedAt;
    const cfg = await post({ type: 'loaded', at });  // answered once the driver has measured memory
    await ipc(cfg);
    if (shell) await files(cfg); else await raw(cfg);
    await watcher(cfg);
    status('loading');
    location.href = '/load-1.html';
  }
  run().catch((e) => post({ type: 'failed', error: String((e && e.stack) || e) }));
})();
