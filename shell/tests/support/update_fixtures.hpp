/*
 * Builds the processes, keys, certificates and servers the updater tests rely on. External tools
 * run through GSubprocess, and a failure to start or a non-zero exit becomes an exception.
 * TestServer owns a listener on a loopback port the system picks and one thread that handles a
 * connection at a time, over TLS when given a certificate. Tests set canned replies per path and
 * read back what arrived, all under one mutex. Replies can misbehave on purpose: no length, a cut
 * body, or a body sent byte by byte.
 */
#pragma once
// Fixtures for the updater tests: processes, minisign keys made with the minisign
// tool, a self-signed certificate made with openssl, and a small HTTP(S) server on
// 127.0.0.1 built on GIO's TLS support.
#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace vantor::test {

struct CommandResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Stdin is a pipe fed an empty string, so a tool that reads input sees end of file at once; a
// process that did not exit normally reports -1.
inline CommandResult run_command(const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) proc = g_subprocess_newv(
      args.data(),
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &error);
  if (proc == nullptr) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + error->message);
  g_autofree char* out = nullptr;
  g_autofree char* err = nullptr;
  // Both pipes are read to the end while waiting, so a process writing much output cannot stall on
  // a full pipe.
  if (!g_subprocess_communicate_utf8(proc, "", nullptr, &out, &err, &error)) {
    throw std::runtime_error(std::string("cannot run ") + argv[0] + ": " + error->message);
  }
  CommandResult r;
  r.exit_status = g_subprocess_get_if_exited(proc) ? g_subprocess_get_exit_status(proc) : -1;
  r.out = out ? out : "";
  r.err = err ? err : "";
  return r;
}

inline void run_checked(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  if (r.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

inline std::string base64(const std::string& bytes) {
  g_autofree char* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  return b;
}

// A password-less minisign key pair in its own folder.
class MinisignKey {
 public:
  MinisignKey() {
    // -W leaves the secret key without a password and -f overwrites, so construction never
    // prompts.
    run_checked({"minisign", "-G", "-W", "-f", "-p", pub_path(), "-s", sec_path()});
  }
  std::string pub_path() const { return (dir_.path() / "key.pub").string(); }
  std::string sec_path() const { return (dir_.path() / "key.sec").string(); }
  std::string pub_file() const { return read_file(pub_path()); }
  std::string pub_base64() const { return base64(pub_file()); }

  // The signature file text for `data`; prehashed unless `legacy`.
  std::string sign(const std::string& data, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1 file:update") const {
    // The counter gives each call its own message file and .sig, so no call overwrites an earlier
    // one; it is mutable so signing stays const.
    const auto file = dir_.path() / ("data" + std::to_string(counter_++));
    write_file(file, data);
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_path(), "-m", file.string(),
                                     "-x", file.string() + ".sig", "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    run_checked(argv);
    return read_file(file.string() + ".sig");
  }
  std::string sign_base64(const std::string& data, bool legacy = false,
                          const std::string& trusted_comment = "timestamp:1 file:update") const {
    return base64(sign(data, legacy, trusted_comment));
  }

 private:
  TempDir dir_;
  mutable int counter_ = 0;
};

// A self-signed certificate for 127.0.0.1, also usable as the trust anchor.
class TestCertificate {
 public:
  TestCertificate() {
    // -nodes leaves the private key unencrypted so it loads without a password, and the
    // subjectAltName IP entry lets a client match the certificate to 127.0.0.1.
    run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key_path(), "-out", cert_path(), "-days", "2", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1"});
  }
  std::string cert_path() const { return (dir_.path() / "cert.pem").string(); }
  std::string key_path() const { return (dir_.path() / "key.pem").string(); }

 private:
  TempDir dir_;
};

// A canned answer for one path, copied out for every request to that path, so it can be served any
// number of times.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool content_length = true;            // false: no length, the body ends with the connection
  std::optional<size_t> cut_after;       // announce the whole body, send only this many bytes
  std::optional<std::chrono::milliseconds> trickle;  // one byte of the body per interval
};

inline Reply redirect_to(const std::string& location) {
  Reply r;
  r.status = 302;
  r.headers.emplace_back("Location", location);
  return r;
}

struct SeenRequest {
  std::string path;
  std::string head;  // request line and headers
};

// A listener on 127.0.0.1 at a port the system picks; gives the port too.
inline GSocketListener* listen_on_loopback(uint16_t& port) {
  g_autoptr(GError) error = nullptr;
  GSocketListener* listener = g_socket_listener_new();
  g_autoptr(GInetAddress) loopback = g_inet_address_new_from_string("127.0.0.1");
  g_autoptr(GSocketAddress) addr = g_inet_socket_address_new(loopback, 0);
  g_autoptr(GSocketAddress) bound = nullptr;
  if (!g_socket_listener_add_address(listener, addr, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound,
                                     &error)) {
    g_object_unref(listener);
    throw std::runtime_error(std::string("listen: ") + error->message);
  }
  // Binding port 0 lets the system choose; the bound address reports the port actually given.
  port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  return listener;
}

// One connection at a time, "Connection: close" on every answer. Unknown paths get 404.
class TestServer {
 public:
  // The certificate and key are loaded before listening, so a bad file throws before any thread
  // starts.
  explicit TestServer(const TestCertificate* cert = nullptr) {
    g_autoptr(GError) error = nullptr;
    if (cert != nullptr) {
      cert_ = g_tls_certificate_new_from_files(cert->cert_path().c_str(), cert->key_path().c_str(), &error);
      if (cert_ == nullptr) throw std::runtime_error(std::string("certificate: ") + error->message);
    }
    listener_ = listen_on_loopback(port_);
    cancel_ = g_cancellable_new();
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    // Cancelling interrupts a blocking accept, handshake, read or trickle, so the join returns.
    g_cancellable_cancel(cancel_);
    thread_.join();
    g_socket_listener_close(listener_);
    g_object_unref(listener_);
    g_object_unref(cancel_);
    if (cert_ != nullptr) g_object_unref(cert_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const { return std::string(cert_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  std::vector<std::string> hits() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& r : seen_) paths.push_back(r.path);
    return paths;
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!g_cancellable_is_cancelled(cancel_)) {
      g_autoptr(GSocketConnection) conn = g_socket_listener_accept(listener_, nullptr, cancel_, nullptr);
      if (conn == nullptr) continue;
      // Connections are handled on the accept thread itself, so a slow reply such as a trickle
      // delays every later connection.
      handle(G_IO_STREAM(conn));
    }
  }

  void handle(GIOStream* base) {
    g_autoptr(GIOStream) io = nullptr;
    if (cert_ != nullptr) {
      io = g_tls_server_connection_new(base, cert_, nullptr);
      // A failed handshake drops the connection without recording a request.
      if (io == nullptr || !g_tls_connection_handshake(G_TLS_CONNECTION(io), cancel_, nullptr)) return;
    } else {
      // Taking a reference makes io owned in both branches, and g_autoptr releases it at return.
      io = G_IO_STREAM(g_object_ref(base));
    }
    GInputStream* in = g_io_stream_get_input_stream(io);
    GOutputStream* out = g_io_stream_get_output_stream(io);
    std::string head;
    char buf[4096];
    // Only the header block is read and any request body is left unread; reading stops after 64
    // KiB even with no blank line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const gssize n = g_input_stream_read(in, buf, sizeof buf, cancel_, nullptr);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    // The path is the request target as sent, query string included, so replies must be set for
    // that exact string.
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({path, head.substr(0, head.find("\r\n\r\n"))});
      auto it = replies_.find(path);
      if (it != replies_.end()) {
        // The reply is copied under the lock, so set() can change it while this copy is being
        // sent.
        reply = it->second;
      } else {
        reply.status = 404;
        reply.body = "not found";
      }
    }
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) text += k + ": " + v + "\r\n";
    // 204 answers never carry a length; with content_length off, the client finds the body's end
    // only when the connection closes.
    if (reply.content_length && reply.status != 204) text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    text += "\r\n";
    // A 1000-byte body with cut_after 10 announces Content-Length: 1000 but sends 10 bytes, then
    // closes.
    const size_t send = reply.cut_after ? std::min(*reply.cut_after, reply.body.size()) : reply.body.size();
    bool ok = g_output_stream_write_all(out, text.data(), text.size(), nullptr, cancel_, nullptr) &&
              g_output_stream_flush(out, cancel_, nullptr);
    if (reply.trickle) {
      // Until the client gives up (the write fails) or the server closes.
      for (size_t off = 0; ok && off < send; ++off) {
        ok = g_output_stream_write_all(out, reply.body.data() + off, 1, nullptr, cancel_, nullptr) &&
             g_output_stream_flush(out, cancel_, nullptr);
        // The pause after each byte checks for cancellation every 5 ms, so destroying the server
        // ends a trickle within about that time.
        const auto until = std::chrono::steady_clock::now() + *reply.trickle;
        while (ok && std::chrono::steady_clock::now() < until) {
          ok = !g_cancellable_is_cancelled(cancel_);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      g_io_stream_close(io, nullptr, nullptr);
      return;
    }
    // The body goes out in 16 KiB pieces, each flushed, and the first failed write stops the
    // sending.
    for (size_t off = 0; ok && off < send; off += 16384) {
      const size_t n = std::min<size_t>(16384, send - off);
      ok = g_output_stream_write_all(out, reply.body.data() + off, n, nullptr, cancel_, nullptr) &&
           g_output_stream_flush(out, cancel_, nullptr);
    }
    g_io_stream_close(io, nullptr, nullptr);
  }

  GTlsCertificate* cert_ = nullptr;
  GSocketListener* listener_ = nullptr;
  GCancellable* cancel_ = nullptr;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<SeenRequest> seen_;
};

// A port on 127.0.0.1 with nothing listening.
inline uint16_t closed_port() {
  // The socket is bound to get a free port and then closed at scope end without ever listening, so
  // nothing is left listening on that port.
  g_autoptr(GSocket) s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  g_autoptr(GInetAddress) loopback = g_inet_address_new_from_string("127.0.0.1");
  g_autoptr(GSocketAddress) addr = g_inet_socket_address_new(loopback, 0);
  g_socket_bind(s, addr, FALSE, nullptr);
  g_autoptr(GSocketAddress) local = g_socket_get_local_address(s, nullptr);
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
}

}  // namespace vantor::test
