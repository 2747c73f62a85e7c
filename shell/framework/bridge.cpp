#include "framework/bridge.hpp"

#include <nlohmann/json.hpp>

namespace vantor::fw {
namespace {

// No eval, no Function constructor: the policy forbids both.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__vantorShell')) return;
  const KEY = __KEY__;
  const WINDOW_LABEL = __WINDOW__;
  const WEBVIEW_LABEL = __WEBVIEW__;
  const handlers = new Map();
  // Taken before any page script runs.
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__HANDLER__;
  const post = channel ? channel.postMessage.bind(channel) : null;

  function settle(ok, text) {
    let value = null;
    if (text.length > 0) {
      try { value = JSON.parse(text); } catch (_) { value = text; }
    }
    if (ok) return value;
    throw value;
  }

  function invoke(cmd, args, options) {
    const headers = { 'Vantor-Invoke-Key': KEY };
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      headers['Content-Type'] = 'application/octet-stream';
      body = args;
    } else {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(args === undefined ? {} : args);
      // A message is the quicker round trip; a large body moves faster as a POST.
      if (post && !(options && options.headers) && body.length <= __BODY_LIMIT__) {
        return post({ key: KEY, cmd: String(cmd), body }).then((answer) => settle(answer.ok, answer.text));
      }
    }
    if (options && options.headers) {
      for (const [k, v] of Object.entries(options.headers)) headers[k] = v;
    }
    return fetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body, headers })
      .then((response) => response.text().then((text) => settle(response.ok, text)));
  }

  function listen(event, handler, options) {
    const target = (options && options.target !== undefined) ? options.target : { kind: 'Any' };
    return invoke('plugin:event|listen', { event, target }).then((id) => {
      handlers.set(id, { event, handler });
      return () => unlisten(event, id);
    });
  }

  function once(event, handler, options) {
    let off = null;
    let fired = false;
    return listen(event, (e) => {
      if (fired) return;
      fired = true;
      if (off) off(); else Promise.resolve().then(() => off && off());
      handler(e);
    }, options).then((fn) => { off = fn; return fn; });
  }

  function unlisten(event, id) {
    if (!handlers.delete(id)) return Promise.resolve();
    return invoke('plugin:event|unlisten', { event, eventId: id }).then(() => undefined, () => undefined);
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload }).then(() => undefined);
  }

  function emitTo(target, event, payload) {
    const t = typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target;
    return invoke('plugin:event|emit_to', { target: t, event, payload }).then(() => undefined);
  }

  function deliver(event, payload, ids) {
    for (const id of ids) {
      const entry = handlers.get(id);
      if (!entry || entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (err) {
        setTimeout(() => { throw err; });
      }
    }
  }

  Object.defineProperty(window, '__vantorShell', {
    value: Object.freeze({
      invoke, listen, once, unlisten, emit, emitTo,
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label: WINDOW_LABEL }),
        currentWebview: Object.freeze({ label: WEBVIEW_LABEL, windowLabel: WINDOW_LABEL }),
      }),
      __deliver: deliver,
    }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

std::string replace_all(std::string s, std::string_view what, const std::string& with) {
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) {
    s.replace(pos, what.size(), with);
  }
  return s;
}

std::string js_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

}  // namespace

std::string bridge_script(std::string_view invoke_key, std::string_view window_label,
                          std::string_view webview_label) {
  std::string s(kBridge);
  s = replace_all(std::move(s), "__HANDLER__", std::string(kIpcMessageHandler));
  s = replace_all(std::move(s), "__BODY_LIMIT__", std::to_string(kIpcMessageBodyLimit));
  s = replace_all(std::move(s), "__KEY__", js_string(invoke_key));
  s = replace_all(std::move(s), "__WINDOW__", js_string(window_label));
  s = replace_all(std::move(s), "__WEBVIEW__", js_string(webview_label));
  return s;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::string_view ids_json) {
  std::string s = "window.__vantorShell&&window.__vantorShell.__deliver(";
  s += js_string(event);
  s += ',';
  s += payload_json;
  s += ',';
  s += ids_json;
  s += ");";
  return s;
}

}  // namespace vantor::fw
