/*
 * Serves a test page over HTTP on the loopback address: one thread accepts connections and starts
 * a worker thread for each, and each worker reads one request, answers it and closes the
 * connection. POST requests under /report/ are stored by name and wake any test blocked in
 * wait_report. OPTIONS preflights get an empty 204, and every other request is answered by the
 * handler given at construction. The request log, the reports and the worker list share one mutex,
 * but the handler runs without it, so several workers may call it at once.
 */
#pragma once
// A small HTTP server on 127.0.0.1 for a test page of the shell: it hands the page its plan and
// takes its results.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/update_fixtures.hpp"

namespace vantor::test {

// The method and request target from the request line, such as "GET /plan.json"; headers and body
// are not carried.
struct PageRequest {
  std::string method;
  std::string path;
};

struct PageAnswer {
  int status = 200;
  std::string type = "text/plain";
  std::string body;
};

// HTTP on 127.0.0.1, a thread per connection (WebKit holds connections open in parallel).
// POST /report/<name> keeps its body for the test; every other request goes to the handler.
class PageServer {
 public:
  using Handler = std::function<PageAnswer(const PageRequest&)>;

  // listen_on_loopback fills in port_ before the accept thread starts, so origin() is usable as
  // soon as construction returns.
  explicit PageServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = listen_on_loopback(port_);
    cancel_ = g_cancellable_new();
    accepter_ = std::thread([this] { accept_loop(); });
  }
  // Cancelling first unblocks the pending accept and any blocked worker read or write, so the
  // joins can finish; the listener is closed only once no thread uses it.
  ~PageServer() {
    g_cancellable_cancel(cancel_);
    accepter_.join();
    for (auto& t : workers_) t.join();
    g_socket_listener_close(listener_);
    g_object_unref(listener_);
    g_object_unref(cancel_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // "GET /x.js" and the like, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::optional<std::string> wait_report(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns at once if the report already arrived, and the predicate also guards against
    // spurious wakeups. A later POST to the same name replaces the earlier body.
    if (!reported_.wait_for(lock, timeout, [&] { return reports_.count(name) != 0; })) return std::nullopt;
    return reports_[name];
  }
  std::optional<std::string> report(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(name);
    if (it == reports_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void accept_loop() {
    while (!g_cancellable_is_cancelled(cancel_)) {
      GSocketConnection* conn = g_socket_listener_accept(listener_, nullptr, cancel_, nullptr);
      // A null connection comes from cancellation or an accept error; the loop condition decides
      // whether to keep accepting.
      if (conn == nullptr) continue;
      std::lock_guard lock(mutex_);
      // Workers are joined only in the destructor, so this list grows by one thread per connection
      // for the server's whole life.
      workers_.emplace_back([this, conn] {
        serve(G_IO_STREAM(conn));
        g_object_unref(conn);
      });
    }
  }

  void serve(GIOStream* io) {
    GInputStream* in = g_io_stream_get_input_stream(io);
    std::string data;
    char buf[65536];
    size_t head_end;
    // Reads until the blank line that ends the headers; any bytes past it already belong to the
    // body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const gssize n = g_input_stream_read(in, buf, sizeof buf, cancel_, nullptr);
      if (n <= 0) return;
      data.append(buf, size_t(n));
    }
    const std::string head = data.substr(0, head_end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    size_t length = 0;
    // Searching a lowercased copy makes the header name case-insensitive. The offset 17 is the
    // length of "\r\ncontent-length:", and stoul skips the space before the digits.
    if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
      const gssize n = g_input_stream_read(in, buf, sizeof buf, cancel_, nullptr);
      if (n <= 0) return;
      body.append(buf, size_t(n));
    }
    PageRequest request;
    request.method = head.substr(0, head.find(' '));
    const size_t sp = head.find(' ');
    request.path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.method + " " + request.path);
    }
    PageAnswer answer;
    constexpr std::string_view kReport = "/report/";
    if (request.method == "OPTIONS") {
      answer.status = 204;
    } else if (request.method == "POST" && request.path.rfind(kReport, 0) == 0) {
      std::lock_guard lock(mutex_);
      reports_[request.path.substr(kReport.size())] = body;
      reported_.notify_all();
    } else {
      answer = handler_(request);
    }
    // Every answer closes the connection, so no client sends a second request on it; the CORS
    // headers let the page post from any origin.
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n" +
                       "Cache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\n" +
                       "Access-Control-Allow-Headers: *\r\nContent-Type: " + answer.type + "\r\n" +
                       "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    g_output_stream_write_all(g_io_stream_get_output_stream(io), text.data(), text.size(), nullptr, cancel_,
                              nullptr);
    g_io_stream_close(io, nullptr, nullptr);
  }

  Handler handler_;
  GSocketListener* listener_ = nullptr;
  GCancellable* cancel_ = nullptr;
  uint16_t port_ = 0;
  std::thread accepter_;
  mutable std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> reports_;
};

}  // namespace vantor::test
