/*
 * Produces the JavaScript that links the app's pages to the shell, and parses the messages that
 * script posts. bridge_script fills placeholders in a fixed script that defines a frozen,
 * non-writable global object with invoke, listen, once, unlisten, emit and emitTo. invoke sends a
 * command either as a WebKit message made of the key, the JSON-quoted command name and a JSON
 * body, or as a POST to the IPC origin with the key in a header; large byte arrays of non-plugin
 * commands travel in a packed binary body. The shell reaches back into the page with the short
 * scripts built here, which call the object's __deliver and __forget members and do nothing on
 * pages of another origin.
 */
#include "framework/bridge.hpp"

#include <nlohmann/json.hpp>

#include "framework/app_origin.hpp"

namespace vantor::fw {
namespace {

// No eval, no Function constructor: the policy forbids both.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  const SHELL_OBJECT = __SHELL_OBJECT__;
  if (Object.prototype.hasOwnProperty.call(window, SHELL_OBJECT)) return;
  const KEY = __KEY__;
  const PACKED_TYPE = __PACKED_TYPE__;
  const PACKED_MIN = __PACKED_MIN__;
  const WINDOW_LABEL = __WINDOW__;
  const WEBVIEW_LABEL = __WEBVIEW__;
  const handlers = new Map();
  // Taken before any page script runs.
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__HANDLER__;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const atob = window.atob.bind(window);
  const Encoder = window.TextEncoder;

  function settle(ok, text) {
    let value = null;
    if (text.length > 0) {
      try { value = JSON.parse(text); } catch (_) { value = text; }
    }
    if (ok) return value;
    throw value;
  }

  // A file's bytes of 64 KiB or more come as base64, or beforehand as bytes: WebKit carries the
  // same bytes as JSON numbers several times more slowly. The page sees the same array.
  function answered(answer) {
    if (typeof answer === 'string') return settle(true, answer);
    if (typeof answer.bytes === 'string') return fromBase64(answer.bytes);
    if (answer.delivered !== undefined) return fromDelivered(answer.delivered);
    return settle(answer.ok, answer.text);
  }

  function fromBase64(base64) {
    const text = atob(base64);
    const n = text.length;
    const bytes = new Array(n);
    for (let i = 0; i < n; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  }

  // Larger bytes still come from the shell's web-process extension, before the reply naming them.
  const delivered = new Map();
  function takeBytes(key, id, bytes) {
    if (key !== KEY || !(bytes instanceof Uint8Array)) return false;
    delivered.set(id, bytes);
    return true;
  }

  function fromDelivered(id) {
    const from = delivered.get(id);
    delivered.delete(id);
    if (from === undefined) throw 'The answer\'s bytes did not arrive';
    const n = from.length;
    const bytes = new Array(n);
    for (let i = 0; i < n; i++) bytes[i] = from[i];
    return bytes;
  }

  // Whether a value may be a large byte array: an array long enough, read by JSON.stringify as is.
  function mayBeBytes(value) {
    return Array.isArray(value) && value.length >= PACKED_MIN && value.toJSON === undefined;
  }

  // Copies an array of integers 0..255 into body at `at` with one typed-array copy; false when
  // an element is not one. Every other value comes out of the copy as a different number.
  function putBytes(value, n, body, at) {
    if (value.length !== n) return false;  // changed by a toJSON since it was measured
    body.set(value, at);
    for (let i = 0; i < n; i++) {
      if (value[i] !== body[at + i]) return false;
    }
    return true;
  }

  // The body of a packed call (see the shell's reader), or null when no argument is a large
  // byte array. The shell reads it as it would read JSON.stringify(args). The bytes go straight
  // into the body: a second copy of a large file costs as much again.
  function packedBody(args) {
    if (args === null || typeof args !== 'object' || Object.getPrototypeOf(args) !== Object.prototype ||
        args.toJSON !== undefined) return null;
    // [key, value, length or -1]: each value read once, as JSON.stringify reads it.
    const entries = [];
    let any = false;
    for (const key of Object.keys(args)) {
      const value = args[key];
      const n = mayBeBytes(value) ? value.length : -1;
      any = any || n >= 0;
      entries.push([key, value, n]);
    }
    if (!any) return null;
    const encoder = new Encoder();
    for (;;) {
      const packed = entries.filter((e) => e[2] >= 0);
      if (packed.length === 0) return null;
      const rest = Object.create(null);
      for (const [key, value, n] of entries) if (n < 0) rest[key] = value;
      const json = encoder.encode(JSON.stringify(rest));
      const keys = packed.map(([key]) => encoder.encode(key));
      let size = 4 + json.length;
      packed.forEach(([, , n], i) => { size += 8 + keys[i].length + n; });
      const body = new Uint8Array(size);
      const view = new DataView(body.buffer);
      let at = 0;
      const put = (part) => {
        view.setUint32(at, part.length, true);
        body.set(part, at + 4);
        at += 4 + part.length;
      };
      put(json);
      const refused = packed.find(([, value, n], i) => {
        put(keys[i]);
        view.setUint32(at, n, true);
        if (!putBytes(value, n, body, at + 4)) return true;
        at += 4 + n;
        return false;
      });
      if (refused === undefined) return body;
      refused[2] = -1;  // not bytes after all: it goes as JSON, and the body is laid out again
    }
  }

  function invoke(cmd, args, options) {
    const extra = options && options.headers;
    let body;
    let type;
    // Only the program's own commands read byte arrays.
    const packed = String(cmd).startsWith('plugin:') ? null : packedBody(args);
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      type = 'application/octet-stream';
      body = args;
    } else if (packed) {
      type = PACKED_TYPE;
      body = packed;
    } else {
      type = 'application/json';
      body = JSON.stringify(args === undefined ? {} : args);
      // A message is the quicker round trip; a large body moves faster as a POST.
      if (post && !extra && body.length <= __BODY_LIMIT__) {
        return post(KEY + JSON.stringify(String(cmd)) + body).then(answered);
      }
    }
    // Headers only for a POST: a message carries the key in its text.
    const headers = { [__KEY_HEADER__]: KEY, 'Content-Type': type };
    if (extra) {
      for (const [k, v] of Object.entries(extra)) headers[k] = v;
    }
    return fetch(__IPC_ORIGIN__ + '/' + encodeURIComponent(cmd), { method: 'POST', body, headers })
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

  Object.defineProperty(window, SHELL_OBJECT, {
    value: Object.freeze({
      invoke, listen, once, unlisten, emit, emitTo,
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label: WINDOW_LABEL }),
        currentWebview: Object.freeze({ label: WEBVIEW_LABEL, windowLabel: WINDOW_LABEL }),
      }),
      __deliver: deliver,
      __bytes: takeBytes,
      __forget: (id) => { delivered.delete(id); },
    }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

// Advancing by with.size() keeps inserted text from being searched again, so a replacement
// containing what cannot loop. Example: "aXa" with what "a" and with "aa" gives "aaXaa".
std::string replace_all(std::string s, std::string_view what, const std::string& with) {
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) {
    s.replace(pos, what.size(), with);
  }
  return s;
}

// A JSON string literal including its quotes, e.g. a"b becomes "a\"b"; the same text is a valid
// JavaScript string literal, which is how values are embedded in scripts.
std::string js_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// A script of the shell's runs in whatever page the webview shows by then: one that is not the
// app's own could define a bridge of its own to catch what the script carries.
std::string only_on_app_pages() { return "location.origin===" + js_string(kAppOrigin) + "&&"; }

}  // namespace

// Text values become JSON-quoted literals and the two limits become decimal digits. The resulting
// script returns at once when the shell object already exists on window, so running it again in a
// page changes nothing, and it captures the message channel, atob and TextEncoder at the moment it
// runs.
std::string bridge_script(std::string_view invoke_key, std::string_view window_label,
                          std::string_view webview_label) {
  std::string s(kBridge);
  // Inserted without quotes because the name is spliced into window.webkit.messageHandlers as a
  // dotted property name.
  s = replace_all(std::move(s), "__HANDLER__", std::string(kIpcMessageHandler));
  s = replace_all(std::move(s), "__IPC_ORIGIN__", js_string(kIpcOrigin));
  // A JSON body of at most this many characters goes by postMessage when no extra headers are
  // given; larger, binary or packed bodies go by a fetch POST.
  s = replace_all(std::move(s), "__BODY_LIMIT__", std::to_string(kIpcMessageBodyLimit));
  s = replace_all(std::move(s), "__PACKED_TYPE__", js_string(kPackedCallType));
  // Arrays at least this long are tried for the packed body; if any element is not an integer
  // 0..255 that argument falls back to JSON and the body is laid out again.
  s = replace_all(std::move(s), "__PACKED_MIN__", std::to_string(kPackedArrayMin));
  s = replace_all(std::move(s), "__SHELL_OBJECT__", js_string(context::kPageShellObject));
  s = replace_all(std::move(s), "__KEY_HEADER__", js_string(kInvokeKeyHeader));
  // The key precedes every posted message and rides in a header on every POST; the page's __bytes
  // also accepts bytes only with this key.
  s = replace_all(std::move(s), "__KEY__", js_string(invoke_key));
  s = replace_all(std::move(s), "__WINDOW__", js_string(window_label));
  s = replace_all(std::move(s), "__WEBVIEW__", js_string(webview_label));
  return s;
}

// payload_json and ids_json are inserted unquoted, so they must already be valid JSON, ids an
// array of listener ids. The page calls each listed handler whose registered event matches, and a
// handler's exception is rethrown from a timer so the others still run. Example: "e", "{}" and
// "[3]" end in .__deliver("e",{},[3]);.
std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::string_view ids_json) {
  std::string s = only_on_app_pages();
  const std::string shell = std::string("window.") + context::kPageShellObject;
  s += shell + "&&" + shell + ".__deliver(";
  s += js_string(event);
  s += ',';
  s += payload_json;
  s += ',';
  s += ids_json;
  s += ");";
  return s;
}

// Drops the bytes the page holds under id in its delivered map, where they otherwise stay until a
// reply naming that id reads them. Example: id 7 ends in .__forget(7);.
std::string forget_bytes_script(uint64_t id) {
  const std::string shell = std::string("window.") + context::kPageShellObject;
  return only_on_app_pages() + shell + "&&" + shell + ".__forget(" + std::to_string(id) + ");";
}

// Splits key, quoted command name and body; the key is cut off by size, not compared here.
// Example: key_size 3 and KEY"ping"{"a":1} give key KEY, name ping and body {"a":1}.
std::optional<MessageCall> parse_message_call(std::string_view text, size_t key_size) {
  if (text.size() < key_size + 2 || text[key_size] != '"') return std::nullopt;
  size_t end = key_size + 1;
  bool escaped = false;
  // A backslash skips the next character, so an escaped quote inside the name does not end it.
  for (; end < text.size(); ++end) {
    if (escaped) {
      escaped = false;
    } else if (text[end] == '\\') {
      escaped = true;
    } else if (text[end] == '"') {
      break;
    }
  }
  if (end == text.size()) return std::nullopt;
  const std::string_view quoted = text.substr(key_size, end + 1 - key_size);
  MessageCall call;
  call.key = std::string(text.substr(0, key_size));
  // Without backslashes the raw text between the quotes is the name; otherwise a non-throwing JSON
  // parse decodes it, and anything that is not a string is rejected.
  if (quoted.find('\\') == std::string_view::npos) {
    call.name = std::string(quoted.substr(1, quoted.size() - 2));
  } else {
    const nlohmann::json name = nlohmann::json::parse(quoted, nullptr, false);
    if (!name.is_string()) return std::nullopt;
    call.name = name.get<std::string>();
  }
  // The rest of the text, possibly empty, is the body, unchecked here.
  call.body = text.substr(end + 1);
  return call;
}

}  // namespace vantor::fw
