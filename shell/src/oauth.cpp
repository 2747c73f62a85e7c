#include "src/oauth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "src/native_log.hpp"
#include "src/url.hpp"

namespace vantor::oauth {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

fw::Error system_error(int code) { return fw::err(std::system_category().message(code)); }

// ---- UTF-8 and white space

// Decodes the code point at s[i] and advances i; nothing (i unchanged) on an
// invalid sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!next_code_point(s, i)) return false;
  }
  return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Splits s into its code points as [begin, end) byte ranges with a white-space
// flag; a byte that starts no valid sequence counts as one non-space unit.
struct Unit {
  std::size_t begin, end;
  bool space;
};
std::vector<Unit> units(std::string_view s) {
  std::vector<Unit> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t begin = i;
    auto cp = next_code_point(s, i);
    if (!cp) ++i;
    out.push_back({begin, i, cp && is_white_space(*cp)});
  }
  return out;
}

std::string normalize_provider(std::string_view raw) {
  auto us = units(raw);
  auto first = std::find_if(us.begin(), us.end(), [](const Unit& u) { return !u.space; });
  if (first == us.end()) return {};
  auto last = std::find_if(us.rbegin(), us.rend(), [](const Unit& u) { return !u.space; });
  std::string out(raw.substr(first->begin, last->end - first->begin));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::optional<std::size_t> start;
  for (const Unit& u : units(s)) {
    if (u.space) {
      if (start) words.push_back(s.substr(*start, u.begin - *start));
      start.reset();
    } else if (!start) {
      start = u.begin;
    }
  }
  if (start) words.push_back(s.substr(*start));
  return words;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

// ---- The answer page

std::string page(std::string_view title, std::string_view message) {
  std::string html;
  html += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  html += "<title>";
  html += title;
  html += "</title><style>";
  html += ":root{color-scheme:dark}";
  html +=
      "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#111;"
      "color:#f4f1eb;font:15px/1.5 ui-sans-serif,system-ui,-apple-system,BlinkMacSystemFont,"
      "\"Segoe UI\",sans-serif}";
  html +=
      ".card{max-width:28rem;margin:1.5rem;padding:1.25rem 1.5rem;"
      "border:1px solid rgba(255,255,255,.12);border-radius:18px;background:rgba(255,255,255,.04)}";
  html += "h1{font-size:1rem;margin:0 0 .5rem}";
  html += "p{margin:0;color:rgba(244,241,235,.76)}";
  html += "</style></head><body><div class=\"card\"><h1>";
  html += title;
  html += "</h1><p>";
  html += message;
  html += "</p></div></body></html>";
  return html;
}

// ---- Connection I/O, all bounded by a deadline

int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until fd is ready for events or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, poll_timeout(deadline));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    // A time-out or an interruption: the deadline decides.
  }
}

// Reads up to and including the first line feed (or to the end of the stream).
std::optional<std::string> read_request_line(int fd, Clock::time_point deadline, std::size_t max_len) {
  std::string line;
  std::array<char, 8192> chunk;
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (n == 0) return line;
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    auto lf = got.find('\n');
    if (lf != std::string_view::npos) got = got.substr(0, lf + 1);
    if (line.size() + got.size() > max_len) return std::nullopt;
    line += got;
    if (lf != std::string_view::npos) return line;
  }
}

void send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline)) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads and drops what is waiting; false once the peer has closed or failed.
bool drain_available(int fd) {
  std::array<char, 8192> sink;
  for (;;) {
    ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Closing with unread bytes in the receive queue sends a reset, and a browser
// may then drop the page it already received. So: drop the unread request,
// send our FIN, and give the peer a moment to close its side.
void close_gracefully(fw::Fd conn, milliseconds linger) {
  if (!drain_available(conn.get())) return;
  ::shutdown(conn.get(), SHUT_WR);
  auto deadline = Clock::now() + linger;
  while (wait_ready(conn.get(), POLLIN, deadline)) {
    if (!drain_available(conn.get())) return;
  }
}

// Accept failures that belong to one pending connection, not to the socket.
bool is_transient_accept_error(int e) {
  switch (e) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

fw::Result<CallbackTarget> resolve_callback_target(const std::string& provider_arg,
                                                   const std::optional<std::string>& flow,
                                                   const std::optional<std::string>& callback_token) {
  std::string provider = normalize_provider(provider_arg);
  if (!flow) {
    if (!one_of(provider, {"apple", "github", "google", "microsoft"}) || callback_token) {
      return fw::err("Desktop account OAuth provider is not supported.");
    }
    return CallbackTarget{provider, "/auth/oauth/" + provider + "/callback"};
  }
  std::string prefix;
  if (*flow == "integration" && one_of(provider, {"github", "google_calendar", "microsoft_calendar"})) {
    prefix = "/integrations/oauth";
  } else if (*flow == "calendar" && one_of(provider, {"google", "microsoft"})) {
    prefix = "/integrations/calendar";
  } else {
    return fw::err("Desktop OAuth provider is not supported for this flow.");
  }
  const std::string token = callback_token.value_or("");
  if (token.size() != 43 || !is_valid_callback_token(token)) {
    return fw::err("Desktop OAuth callback token is invalid.");
  }
  return CallbackTarget{provider, prefix + "/" + provider + "/" + token + "/callback"};
}

bool is_valid_callback_token(std::string_view token) {
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

Json CallbackPayload::to_json() const {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["provider"] = provider;
  out["state"] = text(state);
  out["code"] = text(code);
  out["error"] = text(error);
  out["errorDescription"] = text(error_description);
  return out;
}

std::optional<CallbackPayload> judge_request_line(std::string_view line, std::string_view expected_path,
                                                  const std::string& provider) {
  if (!is_valid_utf8(line)) return std::nullopt;
  auto words = split_white_space(line);
  if (words.size() < 3 || words[0] != "GET" || !words[2].starts_with("HTTP/")) return std::nullopt;
  // The target is appended to the origin rather than resolved against it, so
  // only an origin-form target can reach the callback path.
  auto parsed = url::parse("http://127.0.0.1" + std::string(words[1]));
  if (!parsed || parsed->pathname() != expected_path) return std::nullopt;

  CallbackPayload payload{provider, {}, {}, {}, {}};
  for (auto& [name, value] : url::parse_form_urlencoded(parsed->query.value_or(""))) {
    if (name == "state") {
      payload.state = std::move(value);
    } else if (name == "code") {
      payload.code = std::move(value);
    } else if (name == "error") {
      payload.error = std::move(value);
    } else if (name == "error_description") {
      payload.error_description = std::move(value);
    }
  }
  return payload;
}

std::string http_answer(bool success) {
  std::string body = success ? page("Vantor sign-in complete",
                                    "You can close this browser window and continue in Vantor.")
                             : page("Vantor sign-in needs attention",
                                    "Vantor could not read this sign-in callback. Return to the app "
                                    "and try again.");
  std::string out;
  out += "HTTP/1.1 200 OK\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

fw::Result<BoundListener> bind_oauth_loopback_listener() {
  fw::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return system_error(errno);
  int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return system_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return system_error(errno);
  }
  if (::listen(sock.get(), 128) != 0) return system_error(errno);

  int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) return system_error(errno);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return system_error(errno);
  }
  return BoundListener{std::move(sock), ntohs(local.sin_port)};
}

void run_oauth_loopback_listener(Listener listener) {
  const auto start = Clock::now();
  const int lfd = listener.socket.get();
  const std::string success_answer = http_answer(true);
  const std::string failure_answer = http_answer(false);

  for (;;) {
    if (Clock::now() - start > listener.limits.lifetime) return;

    fw::Fd conn(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      int e = errno;
      if (e == EINTR || is_transient_accept_error(e)) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return;
      // Nothing waiting: sleep up to 100 ms, woken early by a new connection.
      auto wake = std::min(Clock::now() + milliseconds(100), start + listener.limits.lifetime + milliseconds(1));
      pollfd p{lfd, POLLIN, 0};
      ::poll(&p, 1, poll_timeout(wake));
      continue;
    }

    const auto deadline = Clock::now() + listener.limits.request_deadline;
    std::optional<CallbackPayload> payload;
    if (auto line = read_request_line(conn.get(), deadline, listener.limits.max_request_line)) {
      payload = judge_request_line(*line, listener.path, listener.provider);
    }
    send_all(conn.get(), payload ? success_answer : failure_answer, deadline);
    if (!payload) {
      close_gracefully(std::move(conn), listener.limits.close_linger);
      continue;
    }
    if (listener.hooks.show_main_window) listener.hooks.show_main_window();
    if (listener.hooks.emit_callback) listener.hooks.emit_callback(payload->to_json());
    close_gracefully(std::move(conn), listener.limits.close_linger);
    return;
  }
}

fw::Result<Json> start_oauth_callback_listener(const std::string& provider,
                                               const std::optional<std::string>& flow,
                                               const std::optional<std::string>& callback_token,
                                               ListenerHooks hooks, ListenerLimits limits) {
  auto target = resolve_callback_target(provider, flow, callback_token);
  if (!target) return std::move(target).take_error();
  auto bound = bind_oauth_loopback_listener();
  if (!bound) return std::move(bound).take_error();

  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(bound->port) + target->path;
  Listener listener{std::move(bound->socket), std::move(target->provider), std::move(target->path),
                    std::move(hooks), limits};
  try {
    std::thread([l = std::move(listener)]() mutable { run_oauth_loopback_listener(std::move(l)); })
        .detach();
  } catch (const std::system_error& e) {
    // The listener record went with the failed thread, socket included.
    return fw::err(e.code().message());
  }
  append_native_log("info", "auth", "Started desktop OAuth loopback callback listener");
  Json answer = Json::object();
  answer["redirectUri"] = redirect_uri;
  return answer;
}

}  // namespace vantor::oauth
